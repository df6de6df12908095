/*
 * Looks up texts in the loaded catalogues and switches the current language. A switch goes through
 * loadLocaleCatalog, which asks the source for JSON, parses it and keeps the result for later
 * lookups. mutex_ guards the maps, the current code, the switching flag and the listener, and is
 * released while the source or the listener runs. The English catalogue is set once in the
 * constructor, so it is read without the lock.
 */
#include "core/i18n/translator.h"

#include "core/i18n/embedded_catalogues.h"
#include "core/i18n/locale.h"
#include "core/i18n/message_format.h"
#include "core/util/error.h"

namespace obx::core::i18n {

CatalogueSource embeddedCatalogues() {
  return [](std::string_view code) -> std::string {
    auto text = embeddedCatalogueText(code);
    if (!text) throw Error("locale_load_failed", "No built-in language pack for " + std::string(code));
    return std::move(*text);
  };
}

// Initialisation follows the order of declaration: source_ must come before english_, which calls
// it after the parameter has been moved from. A supported start language is only recorded, not
// loaded, so its lookups give English texts until it is.
Translator::Translator(CatalogueSource source, std::string locale)
    : source_(std::move(source)),
      english_(Catalogue::parse(source_(kEnglish))),
      locale_(isSupportedLocale(locale) ? std::move(locale) : std::string(kEnglish)) {
  loaded_.emplace(std::string(kEnglish), english_);
}

std::string Translator::translate(std::string_view key, const nlohmann::json& values) const {
  return translateWithLocale(getUiLocale(), key, values);
}

std::string Translator::translateWithLocale(std::string_view locale, std::string_view key,
                                            const nlohmann::json& values) const {
  // Holding the shared pointer keeps the catalogue alive while the view returned by find is in
  // use.
  std::shared_ptr<const Catalogue> catalogue = getLoadedLocaleCatalog(locale);
  if (!catalogue) catalogue = english_;
  std::optional<std::string_view> text = catalogue->find(key);
  if (!text) text = english_->find(key);
  if (!text) return std::string(key);
  // Null values skip formatting altogether, so placeholders remain in the result.
  if (values.is_null()) return std::string(*text);
  return formatMessage(*text, values, locale);
}

std::string Translator::getUiLocale() const {
  std::lock_guard lock(mutex_);
  return locale_;
}

bool Translator::isUiLocaleSwitching() const {
  std::lock_guard lock(mutex_);
  return switching_;
}

void Translator::onLocaleChanged(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

bool Translator::setUiLocale(std::string_view code) {
  {
    std::lock_guard lock(mutex_);
    // A second switch is refused rather than queued, and this comes before the test for the
    // current language.
    if (switching_) return false;
    if (code == locale_) return true;
    switching_ = true;
  }
  bool ok = true;
  try {
    loadLocaleCatalog(code);
  } catch (const std::exception&) {
    ok = false;
  }
  std::function<void(const std::string&)> listener;
  std::string current;
  {
    std::lock_guard lock(mutex_);
    if (ok) locale_ = std::string(code);
    switching_ = false;
    listener = listener_;
    current = locale_;
  }
  // The listener is called from a copy after the lock is released. mutex_ is not recursive, so a
  // listener that calls getUiLocale would otherwise deadlock; with switching_ already cleared it
  // may even start another switch.
  if (ok && listener) listener(current);
  return ok;
}

std::shared_ptr<const Catalogue> Translator::loadLocaleCatalog(std::string_view code) {
  if (!isSupportedLocale(code)) {
    throw Error("unsupported_locale", "Unsupported language: " + std::string(code));
  }
  std::unique_lock lock(mutex_);
  if (auto it = loaded_.find(code); it != loaded_.end()) return it->second;
  Load load;
  if (auto it = inFlight_.find(code); it != inFlight_.end()) {
    load = it->second;
    lock.unlock();
  } else {
    // This caller performs the load; callers that come meanwhile wait on the same result.
    std::promise<std::shared_ptr<const Catalogue>> promise;
    load = promise.get_future().share();
    // Registered under the same lock that found neither a loaded catalogue nor a running load, so
    // two callers cannot both become the loader.
    inFlight_.emplace(std::string(code), load);
    lock.unlock();
    std::shared_ptr<const Catalogue> catalogue;
    std::exception_ptr failure;
    try {
      catalogue = Catalogue::parse(source_(code));
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // Leaving inFlight_ and entering loaded_ happen under one lock, so no caller can slip between
    // them and load again. After a failure nothing is stored and the next call tries afresh.
    // Callers already waiting hold their own copy of the future.
    inFlight_.erase(std::string(code));
    if (catalogue) loaded_.emplace(std::string(code), catalogue);
    lock.unlock();
    if (failure) promise.set_exception(failure);
    else promise.set_value(std::move(catalogue));
  }
  try {
    // The loader and the waiting callers all take the result here, so a failure is rethrown to
    // each of them.
    return load.get();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("locale_load_failed",
                "The language pack " + std::string(code) + " could not be loaded: " + e.what());
  }
}

// Never starts a load; nullptr means the language is not loaded yet.
std::shared_ptr<const Catalogue> Translator::getLoadedLocaleCatalog(std::string_view code) const {
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(code);
  return it == loaded_.end() ? nullptr : it->second;
}

std::shared_ptr<const Catalogue> Translator::getEnglishCatalog() const { return english_; }

Translator& translator() {
  // Built on first use, and the language guarantees that concurrent first calls create only one
  // instance.
  static Translator instance;
  return instance;
}

Error catalogueError(std::string code, std::string_view key, const nlohmann::json& values) {
  return Error(std::move(code), translator().translate(key, values));
}

}  // namespace obx::core::i18n
