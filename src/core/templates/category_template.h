// Category templates: the ordered field placements that describe one category of records, the
// rules that make a template valid (with their messages, in the order found), the normalising
// parser used when stored templates are read back, slugs, issuance tiers and fill rules, and the
// helpers that combine a template with a record's extra field types and payload.
//
// Templates travel as JSON objects with the system's member names ({slug, label, description,
// source, enabled, fields, displayProfile, displayBindings, payloadSchemaVersion, packId,
// packVersion, publisher, createdAt, updatedAt}); placements as {type, label, required?,
// placeholder?, passwordGenerator?, share?, display?, validation?, issuance?}.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/field_type_registry.h"

namespace obx::core::templates {

inline constexpr std::size_t kMaxExtraFieldTypes = 10;
inline const std::vector<std::string> kReservedTemplateSlugs = {"credential", "note"};
inline const std::vector<std::string> kRetiredBuiltinTemplateSlugs = {"crypto", "bank", "document"};
inline const std::vector<std::string> kIssuanceFieldTiers = {"holder", "verifier_display", "issuer_only",
                                                             "redemption_slice", "verify_slice"};

struct TemplateError {
  std::string path;
  std::string message;
  bool operator==(const TemplateError&) const = default;
};

struct TemplateValidation {
  bool ok = true;
  std::vector<TemplateError> errors;
};

// Further checks of a template (the display profile and its bindings) whose errors follow the
// template's own; set by the display profile code.
using TemplateExtraCheck = std::function<void(const nlohmann::json& templ, const std::string& path,
                                              std::vector<TemplateError>& errors)>;

bool isValidCategorySlug(std::string_view slug);
TemplateValidation validateCategoryTemplate(const nlohmann::json& templ, const std::string& path,
                                            const TemplateExtraCheck& extra = {});
// Throws core::Error ("<path>: <message>") with the first error; returns the template.
const nlohmann::json& assertValidCategoryTemplate(const nlohmann::json& templ,
                                                  const TemplateExtraCheck& extra = {});
// The normalised placements, or nothing when `value` is not a valid placement list.
std::optional<nlohmann::json> parseTemplateFieldsJson(const nlohmann::json& value);
bool isTemplateFieldRequired(const nlohmann::json& placement);
void assertValidProgramTemplate(const nlohmann::json& fields);

// ---- a template with a record's extra field types ----
std::vector<std::string> itemFieldTypes(const nlohmann::json& templ, const std::vector<std::string>& extras);
nlohmann::json itemFieldPlacements(const nlohmann::json& templ, const std::vector<std::string>& extras);
bool isExtraFieldType(const nlohmann::json& templ, std::string_view type);
std::vector<std::string> addableExtraFieldTypes(const nlohmann::json& templ,
                                                const std::vector<std::string>& extras);
std::vector<std::string> addExtraFieldType(const nlohmann::json& templ,
                                           const std::vector<std::string>& extras, const std::string& type);
std::vector<std::string> removeExtraFieldType(const std::vector<std::string>& extras, std::string_view type);

struct ItemFieldRow {
  std::string fieldTypeId;
  const FieldTypeDef* typeDef = nullptr;
  nlohmann::json placement;
  nlohmann::json value;
  bool isItemExtension = false;
};
std::vector<ItemFieldRow> buildItemFieldRows(const nlohmann::json& templ, const nlohmann::json& payload,
                                             const std::vector<std::string>& extras,
                                             const std::string& title);
std::string readTrimmedPayloadString(const nlohmann::json& payload, std::string_view key);
nlohmann::json buildEmptyPayload(const nlohmann::json& fields, const std::vector<std::string>& extras = {});

}  // namespace obx::core::templates
