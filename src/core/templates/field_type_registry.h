// The field type registry: the fixed catalogue of the 121 field types (119 in the encrypted
// payload, `title` in the record row, `fieldSet` naming a record's extra fields), read once from
// the built-in data file "field_types.json", checked, and never changed afterwards.
//
// Each payload type has a permanent payload field index (append-only: the stored format names
// fields by it). The data holds six field data packs (core, it-assets, financial, medical,
// automotive, retail), each a manifest of payload rows, plus one definition per type.
// Loading runs every consistency check; the first failure stops the load with its message
// ("Invalid field registry manifest: <path>: <message>" or "Invalid FIELD_TYPE_REGISTRY: ...").
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_registry.h"
#include "core/templates/field_rules.h"

namespace obx::core::templates {

struct FieldTypeDef {
  codec::FieldTypeDefinition codec;  // id, data kind, storage target, always required, sub-keys
  std::optional<std::string> storageKey;
  std::string editor;
  std::string registryGroup;
  std::optional<std::string> defaultLabelKey;
  std::optional<std::string> optionsRef;
  std::vector<std::string> normalize;
  nlohmann::json validate = nlohmann::json::array();
  nlohmann::json definition;  // the whole definition as stored (capabilities, share, hints...)

  const std::string& id() const { return codec.id; }
};

struct FieldRegistryPayloadRow {
  std::uint32_t fieldIndex = 0;
  std::string fieldTypeId;
  std::string packId;
  int registryVersionIntroduced = 1;
};

struct FieldRegistryManifest {
  int registryVersion = 0;
  nlohmann::json meta = nlohmann::json::array();
  std::vector<FieldRegistryPayloadRow> payloadRows;
};

// Merges manifests in order: the highest version, the first manifest's fieldSet meta rows and
// every payload row. Throws core::Error for none or a malformed one.
FieldRegistryManifest mergeFieldRegistryManifests(const nlohmann::json& manifests);

class FieldTypeRegistry final : public codec::FieldRegistry {
 public:
  // Parses and checks `data` ({manifests, definitions}); throws core::Error with the load message.
  static FieldTypeRegistry load(const nlohmann::json& data);

  int registryVersion() const { return manifest_.registryVersion; }
  const FieldTypeDef* getDefinition(std::string_view id) const;
  bool isKnownFieldType(std::string_view id) const { return getDefinition(id) != nullptr; }
  // Every type but `title` and `fieldSet`, core types in index order, then the other packs'.
  std::vector<const FieldTypeDef*> listAuthorableFieldTypes() const;
  // True only where the named capability is the value true.
  bool fieldTypeHasCapability(std::string_view id, std::string_view capability) const;
  const FieldRegistryManifest& manifest() const { return manifest_; }

  std::optional<std::uint32_t> fieldIndexOfType(std::string_view typeId) const override;
  std::optional<std::string> fieldTypeIdOfIndex(std::uint32_t index) const override;
  const codec::FieldTypeDefinition* getFieldTypeDefinition(std::string_view typeId) const override;

 private:
  FieldRegistryManifest manifest_;
  std::vector<FieldTypeDef> definitions_;  // in data order
  std::map<std::string, std::size_t, std::less<>> byId_;
  std::map<std::string, std::uint32_t, std::less<>> indexById_;
  std::map<std::uint32_t, std::string> idByIndex_;
};

// The program's registry, from the built-in data (loaded and checked on first use).
const FieldTypeRegistry& fieldTypeRegistry();

// The value after the type's normalise ops; evaluation of its rule blocks on that value.
std::string normalizeFieldValue(const FieldTypeDef& type, const std::string& value);
FieldValidationResult validateFieldValue(const FieldTypeDef& type, const std::string& value);

}  // namespace obx::core::templates
