// One language's message catalogue: nested groups and sections of texts addressed by dotted keys
// ("assets.form.totp.countdown"). Only texts count as results: a key that names a section, or a
// value that is not text, finds nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace obx::core::i18n {

class Catalogue {
 public:
  // Parses a catalogue from its JSON text. Throws obx::core::Error("catalogue_invalid", ...) when
  // the text is not JSON or not an object. Values that are neither objects nor texts are ignored.
  static std::shared_ptr<const Catalogue> parse(std::string_view json);

  // The text under the key, or nothing when the key names no text.
  std::optional<std::string_view> find(std::string_view key) const;

  // Every text key, sorted.
  std::vector<std::string> keys() const;

  std::size_t size() const { return texts_.size(); }

 private:
  std::unordered_map<std::string, std::string> texts_;
};

}  // namespace obx::core::i18n
