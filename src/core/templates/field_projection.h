// What other features derive from a record's fields through the field types and the template's
// placements: share and presentation masks with hard blocking, last-four masking, the search text
// and list preview stored readable beside the encrypted payload, and the record's expiry date.
// Every function takes the category's template as a JSON object (null when the category has none).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::templates {

inline constexpr std::string_view kMaskShort = "\u2022\u2022\u2022\u2022";
inline constexpr std::string_view kMaskHidden = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

std::vector<std::string> fieldKeysForItem(const nlohmann::json& templ,
                                          const std::vector<std::string>& extras = {});
std::vector<std::string> defaultShareFieldMask(const nlohmann::json& templ,
                                               const std::vector<std::string>& extras = {});
std::vector<std::string> defaultPresentationFieldMask(const nlohmann::json& templ,
                                                      const std::vector<std::string>& extras = {});
std::vector<std::string> fieldLabelsForMask(const nlohmann::json& templ,
                                            const std::vector<std::string>& mask);
// Throws core::Error "Field \"<id>\" cannot be included in this export." for the first blocked field.
void assertNoHardBlockedFields(const nlohmann::json& templ, const std::vector<std::string>& fields);
bool isHardBlockedFieldType(std::string_view type);

std::string maskAccountLastFour(std::string_view value);
bool usesLastFourMask(std::string_view type);
std::string formatFieldForPresentation(std::string_view type, const std::string& value);
std::string formatReadonlySecretDisplay(std::string_view type, const std::string& value, bool revealed);

struct ItemProjection {
  std::optional<std::string> searchBlob;
  std::optional<std::string> listPreview;
};
ItemProjection computeItemProjection(const nlohmann::json& templ, const nlohmann::json& payload,
                                     const std::vector<std::string>& extras, const std::string& title);
bool itemHasFieldType(const nlohmann::json& templ, const nlohmann::json& payload,
                      const std::vector<std::string>& extras, std::string_view type,
                      const std::string& title);
std::vector<std::string> templateFieldTypes(const nlohmann::json& templ,
                                            const std::vector<std::string>& extras);

// YYYY-MM-DD naming a real calendar day.
bool isValidIsoDate(std::string_view text);

struct ItemExpiry {
  std::string expiryDate;
  std::optional<std::string> documentType;
};
std::optional<ItemExpiry> deriveItemExpiry(const nlohmann::json& payload);
// Throws core::Error "Invalid expiry date. Use YYYY-MM-DD." or "End date must be on or after start date.".
void validateExpiryFields(const nlohmann::json& payload);
struct ExpiryInfo {
  std::string expiryDate;
  std::string renewalNotes;
  std::string notes;
};
std::optional<ExpiryInfo> readExpiryInfo(const nlohmann::json& payload);

}  // namespace obx::core::templates
