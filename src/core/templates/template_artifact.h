// Template files (".obxtpl"): the JSON document that carries one category template, display
// presets, or a bundle of both from one vault to another. This is the checked reading of such a
// document, the builders of the three kinds and the file text and name an export writes. Storing
// an imported file is the store's work (template_files.h).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/template_protocol.h"

namespace obx::core::templates {

inline constexpr std::string_view kTemplateFileMediaType = "application/vnd.obx.template+json";
inline constexpr std::string_view kTemplateFileExtension = ".obxtpl";
inline constexpr std::string_view kArtifactRegistryVersion = "6";
inline constexpr std::string_view kArtifactDisplayProfileRegistryVersion = "1";
inline constexpr std::string_view kArtifactMinAppVersion = "0.2.0";
// Every refusal of a file carries this code; the text says which check failed.
inline constexpr const char* kTemplateArtifactInvalidCode = "template_artifact_invalid";

struct ParsedTemplateArtifact {
  nlohmann::json envelope;  // the checked artifact (texts trimmed, presets normalised)
  std::vector<std::string> warnings;
};

// Throws core::Error (kTemplateArtifactInvalidCode) with the first failed check, checks in a fixed order.
ParsedTemplateArtifact parseTemplateArtifact(const nlohmann::json& artifact);
// The file's text: JSON first ("Invalid template file. Expected JSON."), then the artifact checks.
ParsedTemplateArtifact parseTemplateArtifactText(std::string_view text);

struct ArtifactMeta {
  std::string packId;
  std::string publisher;
  std::string displayName;
  std::string version;
};

nlohmann::json buildCategoryTemplateArtifact(const nlohmann::json& category, const ArtifactMeta& meta);
nlohmann::json buildDisplayProfilePresetArtifact(const nlohmann::json& preset, const ArtifactMeta& meta);
nlohmann::json buildTemplateBundleArtifact(const nlohmann::json& category, const nlohmann::json& preset,
                                           const ArtifactMeta& meta);

// The category object a template row exports as (optional members left out when null).
nlohmann::json artifactCategoryOf(const nlohmann::json& templ);
// The preset derived from a template's display profile, or nothing without profile or bindings.
std::optional<nlohmann::json> templateChromePreset(const nlohmann::json& templ, const std::string& presetId);

struct TemplateFile {
  std::string fileName;
  std::string mediaType;
  std::string text;  // two-space indented JSON, UTF-8 kept as is
};
TemplateFile exportCategoryTemplateFile(const nlohmann::json& templ);
// Throws core::Error "Template has no display chrome to export as a bundle".
TemplateFile exportTemplateBundleFile(const nlohmann::json& templ);
TemplateFile exportDisplayPresetFile(const nlohmann::json& preset, const std::optional<ArtifactMeta>& meta = {});
std::string templateArtifactText(const nlohmann::json& artifact);

}  // namespace obx::core::templates
