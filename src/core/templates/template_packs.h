// Template packs: versioned manifests of categories from one publisher. The program carries the
// core pack (the built-in `credential` and `note` every vault holds) and 32 official packs of one
// category each, from the data file "template_packs.json"; every manifest is checked on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/templates/category_template.h"
#include "core/templates/template_protocol.h"

namespace obx::core::templates {

inline constexpr std::string_view kCorePackId = "obx-core-two";

struct OfficialTemplatePack {
  std::string packId;
  std::string displayName;
  std::string version;
  std::string publisher;
  nlohmann::json manifest;
  int rolloutPriority = 0;
  bool recommended = false;
  std::optional<std::string> settingsSection;  // infrastructure, financial, medical, automotive, retail
};

TemplateValidation validateTemplatePack(const nlohmann::json& manifest);
// Throws core::Error with the first error as "<path>: <message>" (or "Invalid template pack").
const nlohmann::json& assertValidTemplatePack(const nlohmann::json& manifest);

const nlohmann::json& coreTemplatePack();
// In rollout priority order.
const std::vector<OfficialTemplatePack>& listBundledOptionalPacks();
const OfficialTemplatePack* findOfficialTemplatePack(std::string_view packId);

// The stored form of a pack's category: {slug, label, description, source, enabled, fields,
// displayProfile, displayBindings, payloadSchemaVersion, packId, packVersion, publisher}.
nlohmann::json templateRowOfPackCategory(const nlohmann::json& manifest, const nlohmann::json& category,
                                         const std::string& source);
// The core pack's rows with createdAt and updatedAt 0.
std::vector<nlohmann::json> builtinResolvedTemplates();

}  // namespace obx::core::templates
