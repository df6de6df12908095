// The vault's own templates: custom categories a user designs (saved and deleted here) and the
// template files that bring templates and display presets in from another vault. Slugs are
// checked the same way for both, before anything is written.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/category_template_store.h"
#include "core/templates/display_preset_repository.h"

namespace obx::core::templates {

inline constexpr const char* kCategorySlugInvalidCode = "category_slug_invalid";
inline constexpr const char* kCategorySlugReservedCode = "category_slug_reserved";
inline constexpr const char* kTemplateInvalidCode = "template_invalid";

// "create" or "edit": editing accepts the user template of the same slug. Throws, in order,
// "Invalid category slug", "Slug \"<slug>\" is reserved for a built-in template", "... for an
// official template pack" and "Category slug \"<slug>\" is already in use".
void assertCategorySlugAvailable(const CategoryTemplateRepository& repository, const std::string& vaultId,
                                 const std::string& slug, std::string_view mode);

// input: {slug, label, description, fields, displayProfile, displayBindings, payloadSchemaVersion?}.
// Stores it as "user-<slug>" version "2.0.0" and registers it; returns the stored row.
nlohmann::json saveUserCategoryTemplate(CategoryTemplateStore& store, const std::string& vaultId,
                                        const nlohmann::json& input, std::string_view mode);
// Refused (deleted false, with the reason) when there is no such row, when it is not a user
// template, and while any record of the category exists, trashed and archived ones included.
TemplateDeleteResult deleteUserCategoryTemplate(CategoryTemplateStore& store, const std::string& vaultId,
                                                const std::string& slug);

struct TemplateImportResult {
  std::string kind;
  std::optional<nlohmann::json> categoryRow;
  std::vector<std::string> presetLabels;
  std::vector<std::string> warnings;
  nlohmann::json toJson() const;
};
// Reads and checks the file, then stores its content. A category or preset file is checked whole
// before anything is written; a bundle stores its categories, then its presets, one by one, and
// keeps what it stored when a later one is refused.
TemplateImportResult importTemplateArtifactFile(CategoryTemplateStore& store, const DisplayPresetRepository& presets,
                                                const std::string& vaultId, std::string_view text);

}  // namespace obx::core::templates
