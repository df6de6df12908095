// Pure helpers over a record's payload: the move of a payload to another category (with the
// values the target has no field for kept as migration notes), and the views of fields that
// screens present or sign (secrets masked unless revealed).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace obx::core::assets {

using Json = nlohmann::json;

struct MappedValue {
  std::string fromLabel;
  std::string toLabel;
  std::string valuePreview;
  bool operator==(const MappedValue&) const = default;
};

struct CategoryMigrationResult {
  Json payload = Json::object();
  std::vector<MappedValue> mapped;
  std::vector<std::string> unmappedKeys;
  std::vector<std::string> targetEmptyRequired;
  Json toJson() const;
};

inline constexpr std::string_view kMigrationNotesHeader = "--- Migration notes ---";

// The plain label of a field type: its label key without "field.", a space before each capital
// ("bankName" gives "bank Name"); the id when the type is unknown.
std::string migrationFieldLabel(std::string_view fieldTypeId);

// `targetFields` are the target template's placements; `emptyTarget` its empty payload;
// `payloadOrder` the payload's field order (the source template's fields, then its extra fields),
// which the migration notes follow. Throws "Cannot migrate to the same category." for the same category.
CategoryMigrationResult migratePayloadToCategory(std::string_view from, std::string_view to, const Json& payload,
                                                 const Json& targetFields, const Json& emptyTarget,
                                                 const std::vector<std::string>& payloadOrder = {});

// ---- presentation ----
bool isSecretFieldType(std::string_view fieldTypeId);
bool hasSecretPresentationField(const std::vector<std::string>& fieldTypeIds);
struct PresentationOptions {
  bool includeSecrets = false;
  std::set<std::string> revealedFieldIds;
};
// Field id -> value shown, in the order of `fieldIds` (empty values left out).
std::vector<std::pair<std::string, std::string>> presentationFieldValues(const Json& payload,
                                                                         const std::vector<std::string>& fieldIds,
                                                                         const PresentationOptions& options = {});
std::vector<std::pair<std::string, std::string>> redactFieldsForPresentation(const Json& payload,
                                                                             const std::vector<std::string>& fieldIds);
std::string presentationPlainText(std::string_view title,
                                  const std::vector<std::pair<std::string, std::string>>& values,
                                  const std::map<std::string, std::string>& labels);
std::string presentationJson(const Json& value);
// Keeps the members in the order they were added (the title first, then the fields as chosen).
std::string presentationJson(const nlohmann::ordered_json& value);
// Throws "Field \"<id>\" cannot be included in a signed presentation." for the first secret field.
void assertFieldsPresentable(const std::vector<std::string>& fieldTypeIds);

}  // namespace obx::core::assets
