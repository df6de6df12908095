// Display profiles: card and document layouts with named slots that a template binds to its
// fields ({slot, field, companionField?}); the fields no slot takes are shown below. The built-in
// profiles come from the data file "display_profiles.json"; "formStack" is the plain form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/category_template.h"

namespace obx::core::templates {

inline constexpr std::string_view kDefaultDisplayProfile = "formStack";

struct DisplayProfileSlot {
  std::string id;
  std::vector<std::string> allowedFieldTypes;  // empty: any field
  std::string role;                            // title, primarySecret, secondaryLine, date, brand, image
  bool required = false;
};

struct DisplayProfile {
  std::string id;
  std::string defaultLabelKey;
  std::vector<std::string> surfaces;
  std::optional<double> aspectRatio;
  std::vector<DisplayProfileSlot> slots;
};

struct DisplayBinding {
  std::string slot;
  std::string field;
  std::optional<std::string> companionField;
  bool operator==(const DisplayBinding&) const = default;
};

const std::vector<DisplayProfile>& displayProfiles();
// Throws core::Error "Unknown display profile: <id>".
const DisplayProfile& getDisplayProfile(std::string_view id);
bool isKnownDisplayProfile(std::string_view id);
std::string resolveDisplayProfileId(const nlohmann::json& value);
bool slotAllowsFieldType(const DisplayProfileSlot& slot, std::string_view type);
std::optional<std::vector<DisplayBinding>> parseDisplayBindings(const nlohmann::json& value);
nlohmann::json displayBindingsToJson(const std::vector<DisplayBinding>& bindings);

std::vector<TemplateError> validateTemplateDisplayBindings(const nlohmann::json& fields,
                                                           const nlohmann::json& displayProfile,
                                                           const nlohmann::json& displayBindings,
                                                           const std::string& path);
std::vector<TemplateError> validatePresetDisplayBindings(const nlohmann::json& displayProfile,
                                                         const nlohmann::json& displayBindings,
                                                         const std::string& path);
// The display checks as the template validation's extra step.
TemplateExtraCheck displayBindingsCheck();

std::vector<DisplayBinding> autoBindDisplayProfile(std::string_view profileId,
                                                   const std::vector<std::string>& fieldTypes);
std::vector<std::string> listCompatibleDisplayProfiles(const std::vector<std::string>& fieldTypes);

}  // namespace obx::core::templates
