/*
 * Keeps a table of field types in two maps, one keyed by type id and one by numeric index, both
 * filled in the constructor and unchanged afterwards. The free functions use a type's definition
 * to decide whether a field is required and to fill out object values.
 */
#include "core/codec/field_registry.h"

namespace obx::core::codec {

StaticFieldRegistry::StaticFieldRegistry(std::vector<Entry> entries) {
  for (auto& e : entries) {
    // The id is copied out before the entry is moved. With duplicates, byIndex_ keeps the last id
    // and byId_ the first entry.
    byIndex_[e.index] = e.definition.id;
    std::string id = e.definition.id;
    byId_.emplace(std::move(id), std::move(e));
  }
}

std::optional<std::uint32_t> StaticFieldRegistry::fieldIndexOfType(std::string_view typeId) const {
  auto it = byId_.find(typeId);
  if (it == byId_.end()) return std::nullopt;
  return it->second.index;
}

std::optional<std::string> StaticFieldRegistry::fieldTypeIdOfIndex(std::uint32_t index) const {
  auto it = byIndex_.find(index);
  if (it == byIndex_.end()) return std::nullopt;
  return it->second;
}

const FieldTypeDefinition* StaticFieldRegistry::getFieldTypeDefinition(std::string_view typeId) const {
  auto it = byId_.find(typeId);
  return it == byId_.end() ? nullptr : &it->second.definition;
}

bool isTemplateFieldRequired(const FieldRegistry& registry, const TemplateField& field) {
  const FieldTypeDefinition* def = registry.getFieldTypeDefinition(field.type);
  return (def && def->alwaysRequired) || field.required;
}

nlohmann::json normalizeObjectFieldValue(const FieldTypeDefinition& definition, const nlohmann::json& value) {
  nlohmann::json out = value.is_object() ? value : nlohmann::json::object();
  for (auto& [key, v] : out.items())
    if (!v.is_string()) v = "";
  for (const auto& sub : definition.objectSchema)
    if (!out.contains(sub.storageKey)) out[sub.storageKey] = "";
  return out;
}

}  // namespace obx::core::codec
