/*
 * Checks pack manifests and serves the packs embedded in the program. The embedded JSON is parsed
 * once, and the core pack and the sorted official list are taken from it on first use, each
 * manifest passing validation before it is handed out; one that fails throws. The references and
 * pointers returned for built-in packs lead into function-local statics, so callers may keep them
 * while the program runs. Rows for storage combine one category with the identity of its manifest.
 */
#include "core/templates/template_packs.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/templates/display_profiles.h"
#include "core/templates/embedded_data.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// Anything that is not a string counts as blank, so a packId of 5 is reported as missing, just
// like "" or "  ".
bool isBlankText(const json& value) {
  if (!value.is_string()) return true;
  const auto& text = value.get_ref<const std::string&>();
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Whole numbers written as floats count too: 3.0 passes and 3.5 does not. The finite test is
// needed because an infinite value equals its own floor.
bool isJsonInteger(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return true;
  return value.is_number_float() && std::isfinite(value.get<double>()) && std::floor(value.get<double>()) == value.get<double>();
}

const json& packData() {
  static const json data = json::parse(embeddedTemplateData("template_packs.json").value_or("{}"));
  return data;
}

// The built-in packs are part of the program: a manifest that does not check is a build defect.
const json& checked(const json& manifest) {
  assertValidTemplatePack(manifest);
  return manifest;
}

// The presence test comes first because the const operator[] of the JSON library must not be used
// with a key the object lacks.
json valueOrNull(const json& object, const char* key) { return object.contains(key) ? object[key] : json(); }

}  // namespace

// Gathers errors instead of stopping at the first, except where later checks would have nothing to
// read. The order of the checks matters, since assertValidTemplatePack reports only the first
// error.
TemplateValidation validateTemplatePack(const json& manifest) {
  TemplateValidation result;
  auto& errors = result.errors;
  if (!manifest.is_object()) {
    errors.push_back({"", "Pack must be an object"});
    result.ok = false;
    return result;
  }
  for (const char* member : {"packId", "publisher", "displayName", "version"})
    if (!manifest.contains(member) || isBlankText(manifest[member])) errors.push_back({member, std::string(member) + " is required"});
  // A missing protocol becomes null here and gets the "must be an integer" message; 2 is an
  // integer and gets "Unsupported templateProtocol 2".
  const json protocol = valueOrNull(manifest, "templateProtocol");
  if (!isJsonInteger(protocol))
    errors.push_back({"templateProtocol", "templateProtocol must be an integer"});
  else if (protocol.get<double>() != kTemplateProtocol)
    errors.push_back({"templateProtocol", "Unsupported templateProtocol " + std::to_string(protocol.get<long long>()) +
                                              " (required 3)"});
  // Returns at once, because the loop below needs an array; the errors found so far are kept.
  if (!manifest.contains("categories") || !manifest["categories"].is_array() || manifest["categories"].empty()) {
    errors.push_back({"categories", "At least one category is required"});
    result.ok = false;
    return result;
  }
  std::set<std::string> slugs;
  const json& categories = manifest["categories"];
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const std::string path = "categories[" + std::to_string(i) + "]";
    const TemplateValidation category = validateCategoryTemplate(categories[i], path, displayBindingsCheck());
    errors.insert(errors.end(), category.errors.begin(), category.errors.end());
    // The slug is read only from a category that passed its own check. With "vpn" listed twice the
    // second insert fails, so the error names categories[1] and the first entry stays without one.
    if (category.ok && !slugs.insert(categories[i]["slug"].get<std::string>()).second)
      errors.push_back({path + ".slug", "Duplicate category slug \"" + categories[i]["slug"].get<std::string>() + "\""});
  }
  result.ok = errors.empty();
  return result;
}

// Hands back its own argument so that a check can be chained, and the result lives only as long as
// the manifest passed in. An error about the whole pack has an empty path and is thrown without
// the "path: " prefix.
const json& assertValidTemplatePack(const json& manifest) {
  const TemplateValidation result = validateTemplatePack(manifest);
  if (result.ok) return manifest;
  if (result.errors.empty()) throw core::Error("template_pack_invalid", "Invalid template pack");
  const TemplateError& first = result.errors.front();
  throw core::Error("template_pack_invalid", first.path.empty() ? first.message : first.path + ": " + first.message);
}

const json& coreTemplatePack() {
  static const json& core = checked(packData()["core"]);
  return core;
}

const std::vector<OfficialTemplatePack>& listBundledOptionalPacks() {
  static const std::vector<OfficialTemplatePack> packs = [] {
    std::vector<OfficialTemplatePack> out;
    for (const auto& entry : packData()["official"]) {
      OfficialTemplatePack pack;
      pack.packId = entry["packId"];
      pack.displayName = entry["displayName"];
      pack.version = entry["version"];
      pack.publisher = entry["publisher"];
      // Copied into the entry only after the check, so a bad manifest throws before the list
      // exists.
      pack.manifest = checked(entry["manifest"]);
      pack.rolloutPriority = entry["rolloutPriority"];
      pack.recommended = entry.value("recommended", false);
      if (entry.contains("settingsSection")) pack.settingsSection = entry["settingsSection"].get<std::string>();
      out.push_back(std::move(pack));
    }
    // The stable sort keeps the data file's order for packs of equal priority.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rolloutPriority < b.rolloutPriority; });
    return out;
  }();
  return packs;
}

const OfficialTemplatePack* findOfficialTemplatePack(std::string_view packId) {
  for (const auto& pack : listBundledOptionalPacks())
    if (pack.packId == packId) return &pack;
  return nullptr;
}

// Members that may be absent become null, or 1 for payloadSchemaVersion. The slug, label and
// fields and the manifest's packId, version and publisher are read without a presence test, so the
// caller must pass data that has them.
json templateRowOfPackCategory(const json& manifest, const json& category, const std::string& source) {
  return {{"slug", category["slug"]},
          {"label", category["label"]},
          {"description", valueOrNull(category, "description")},
          {"source", source},
          {"enabled", true},
          {"fields", category["fields"]},
          {"displayProfile", valueOrNull(category, "displayProfile")},
          {"displayBindings", valueOrNull(category, "displayBindings")},
          {"payloadSchemaVersion", category.contains("payloadSchemaVersion") ? category["payloadSchemaVersion"] : json(1)},
          {"packId", manifest["packId"]},
          {"packVersion", manifest["version"]},
          {"publisher", manifest["publisher"]}};
}

// Builds new rows on each call, so a caller may change them without touching the embedded pack.
std::vector<json> builtinResolvedTemplates() {
  std::vector<json> rows;
  const json& core = coreTemplatePack();
  for (const auto& category : core["categories"]) {
    json row = templateRowOfPackCategory(core, category, "builtin");
    row["createdAt"] = 0;
    row["updatedAt"] = 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace obx::core::templates
