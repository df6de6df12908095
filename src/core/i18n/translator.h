// The translation runtime: the current interface language, the catalogues loaded so far (English
// from the start, the others on first use, once) and the lookup with its fallbacks:
// the language's text, else the English text, else the key itself. Safe to use from any thread;
// concurrent loads of one language share a single load, and a failed load caches nothing.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/i18n/catalogue.h"
#include "core/util/error.h"

namespace obx::core::i18n {

// Supplies the JSON text of a language's catalogue; throws when the language cannot be loaded.
using CatalogueSource = std::function<std::string(std::string_view code)>;

// The catalogues built into the program.
CatalogueSource embeddedCatalogues();

class Translator {
 public:
  // English is loaded from `source` at once; a failure there throws (the program has no texts).
  explicit Translator(CatalogueSource source = embeddedCatalogues(), std::string locale = "en");

  std::string translate(std::string_view key, const nlohmann::json& values = nullptr) const;
  std::string translateWithLocale(std::string_view locale, std::string_view key,
                                  const nlohmann::json& values = nullptr) const;

  std::string getUiLocale() const;

  // Loads the language and makes it current. False when a switch is already under way or the
  // language cannot be loaded; nothing changes then. True at once for the current language.
  bool setUiLocale(std::string_view code);
  bool isUiLocaleSwitching() const;

  // Called with the new code after every successful change of language.
  void onLocaleChanged(std::function<void(const std::string&)> listener);

  // The catalogue of a supported language, loading it when needed. Throws obx::core::Error
  // ("unsupported_locale" or "locale_load_failed") when it cannot be had.
  std::shared_ptr<const Catalogue> loadLocaleCatalog(std::string_view code);
  std::shared_ptr<const Catalogue> getLoadedLocaleCatalog(std::string_view code) const;
  std::shared_ptr<const Catalogue> getEnglishCatalog() const;

 private:
  using Load = std::shared_future<std::shared_ptr<const Catalogue>>;

  CatalogueSource source_;
  std::shared_ptr<const Catalogue> english_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Catalogue>, std::less<>> loaded_;
  std::map<std::string, Load, std::less<>> inFlight_;
  std::string locale_;
  bool switching_ = false;
  std::function<void(const std::string&)> listener_;
};

// The program's translator, used for the catalogue texts of engine errors.
Translator& translator();

// An engine error whose message is the catalogue text of `key` in the current language, e.g.
// `throw catalogueError("vault_locked", "assets.error.vaultLocked");`.
obx::core::Error catalogueError(std::string code, std::string_view key, const nlohmann::json& values = nullptr);

}  // namespace obx::core::i18n
