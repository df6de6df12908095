// What the record encoding needs of the field registry: field type ids, their append-only numeric
// indexes, and the parts of a field type definition that decide how a value is written.
// `FieldRegistry` is the interface; `StaticFieldRegistry` holds a fixed table (tests, tools, and
// any caller that builds the table once).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace obx::core::codec {

struct FieldSubKey {
  std::string storageKey;
};

struct FieldTypeDefinition {
  std::string id;
  std::string dataKind;       // "object" for values made of sub-values
  std::string storageTarget;  // "item.title" for the record title, which is never in a payload
  bool alwaysRequired = false;
  std::vector<FieldSubKey> objectSchema;  // ordered sub-keys of an object value
};

// A field of a category template.
struct TemplateField {
  std::string type;  // field type id
  bool required = false;
};

class FieldRegistry {
 public:
  virtual ~FieldRegistry() = default;
  virtual std::optional<std::uint32_t> fieldIndexOfType(std::string_view typeId) const = 0;
  virtual std::optional<std::string> fieldTypeIdOfIndex(std::uint32_t index) const = 0;
  virtual const FieldTypeDefinition* getFieldTypeDefinition(std::string_view typeId) const = 0;
};

class StaticFieldRegistry : public FieldRegistry {
 public:
  struct Entry {
    std::uint32_t index;
    FieldTypeDefinition definition;
  };
  explicit StaticFieldRegistry(std::vector<Entry> entries);

  std::optional<std::uint32_t> fieldIndexOfType(std::string_view typeId) const override;
  std::optional<std::string> fieldTypeIdOfIndex(std::uint32_t index) const override;
  const FieldTypeDefinition* getFieldTypeDefinition(std::string_view typeId) const override;

 private:
  std::map<std::string, Entry, std::less<>> byId_;
  std::map<std::uint32_t, std::string> byIndex_;
};

// True when the type is always required or the template marks the field required.
bool isTemplateFieldRequired(const FieldRegistry& registry, const TemplateField& field);

// A copy of `value` with every schema storage key present; non-text values and missing keys become
// the empty text; anything but an object yields an object of empty texts.
nlohmann::json normalizeObjectFieldValue(const FieldTypeDefinition& definition, const nlohmann::json& value);

}  // namespace obx::core::codec
