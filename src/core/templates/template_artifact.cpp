/*
 * Reads template files into a checked envelope and builds the files that exports write. Reading
 * goes from text to JSON to a series of checks, where the first failure throws and a version
 * mismatch only adds a warning. Exporting goes the other way: a template row or preset is reduced
 * to its portable members, wrapped with pack details and protocol constants, and turned into
 * indented text with a file name. No state is kept between calls.
 */
#include "core/templates/template_artifact.h"

#include "core/templates/category_template.h"
#include "core/templates/display_profiles.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using json = nlohmann::json;

// Being noreturn, it lets the callers dereference an optional right after their check without an
// else branch.
[[noreturn]] void refuse(const std::string& text) { throw core::Error(kTemplateArtifactInvalidCode, text); }

// Empty text counts as blank too, since the search then finds nothing.
bool isBlankOrSpace(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string trimOuterSpace(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// An absent member, one that is not text and a blank one all give nothing, so callers report them
// alike as missing. Other texts come back trimmed: " 6 " becomes "6".
std::optional<std::string> nonBlankText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || isBlankOrSpace(it->get_ref<const std::string&>())) return std::nullopt;
  return trimOuterSpace(it->get_ref<const std::string&>());
}

// How a member's value reads in a refusal: a text as itself, an absent member as "undefined".
std::string shown(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "undefined";
  if (it->is_string()) return it->get<std::string>();
  // Values that are not text appear as JSON, so a number 7 is shown as 7 and a null as null.
  return it->dump();
}

// Builds a new object from the members it knows, so others in the file are dropped. The path, such
// as displayProfilePresets[0], goes in front of each refusal to show which preset failed.
json checkedPreset(const json& preset, const std::string& path) {
  if (!preset.is_object()) refuse(path + ": Preset must be an object");
  const auto presetId = nonBlankText(preset, "presetId");
  if (!presetId) refuse(path + ".presetId: presetId is required");
  const auto label = nonBlankText(preset, "label");
  if (!label) refuse(path + ".label: label is required");
  // A missing member becomes null here and then fails the text test below, so it needs no check of
  // its own.
  const json profile = preset.value("displayProfile", json());
  if (!profile.is_string() || !isKnownDisplayProfile(profile.get<std::string>()))
    refuse(path + ".displayProfile: Unknown or missing displayProfile");
  const json rawBindings = preset.value("displayBindings", json());
  const auto bindings = parseDisplayBindings(rawBindings);
  if (!bindings) refuse(path + ".displayBindings: displayBindings must be an array");
  // The check runs on the bindings as the file has them, while the kept preset gets the parsed
  // form. Only the first error is reported.
  const auto errors = validatePresetDisplayBindings(profile, rawBindings, path);
  if (!errors.empty()) refuse(errors.front().path + ": " + errors.front().message);
  json kept{{"presetId", *presetId}, {"label", *label}, {"displayProfile", profile},
            {"displayBindings", displayBindingsToJson(*bindings)}};
  // Optional, so a blank or wrongly typed description is left out rather than refused.
  if (auto description = nonBlankText(preset, "description")) kept["description"] = *description;
  // Entries that are not text are skipped: ["a", 5] is kept as ["a"]. If nothing remains, the
  // member is omitted altogether.
  if (const auto it = preset.find("recommendedFields"); it != preset.end() && it->is_array()) {
    json fields = json::array();
    for (const auto& field : *it)
      if (field.is_string()) fields.push_back(field);
    if (!fields.empty()) kept["recommendedFields"] = fields;
  }
  return kept;
}

// Leaves out displayProfileRegistryVersion, because it depends on the content; the builders add it
// where it applies.
json baseArtifact(const char* kind, const ArtifactMeta& meta) {
  return json{{"artifactKind", kind},
              {"packId", meta.packId},
              {"publisher", meta.publisher},
              {"displayName", meta.displayName},
              {"version", meta.version},
              {"templateProtocol", kTemplateProtocol},
              {"registryVersion", kArtifactRegistryVersion},
              {"minAppVersion", kArtifactMinAppVersion}};
}

// Both parts are needed: a profile without bindings, or with an empty list of them, does not count
// as chrome.
bool hasChrome(const json& category) {
  const auto profile = category.find("displayProfile");
  const auto bindings = category.find("displayBindings");
  // The type test must come before get_ref, which throws on a value of another type.
  return profile != category.end() && profile->is_string() && !profile->get_ref<const std::string&>().empty() &&
         bindings != category.end() && bindings->is_array() && !bindings->empty();
}

// Unlike nonBlankText, this neither trims nor rejects spaces; only an empty, missing or non-text
// member gives the fallback.
std::string textOr(const json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty() ? it->get<std::string>()
                                                                                            : fallback;
}

TemplateFile fileOf(const std::string& name, const json& artifact) {
  return {name + std::string(kTemplateFileExtension), std::string(kTemplateFileMediaType), templateArtifactText(artifact)};
}

}  // namespace

ParsedTemplateArtifact parseTemplateArtifact(const json& artifact) {
  if (!artifact.is_object()) refuse("Artifact must be a JSON object");
  ParsedTemplateArtifact out;
  // A kind that is not text becomes an empty string, which matches none of the three kinds and is
  // refused below.
  const json kindValue = artifact.value("artifactKind", json());
  const std::string kind = kindValue.is_string() ? kindValue.get<std::string>() : std::string();
  if (kind != "categoryTemplate" && kind != "displayProfilePreset" && kind != "bundle")
    refuse("artifactKind is required (categoryTemplate, displayProfilePreset, or bundle); got \"" +
           shown(artifact, "artifactKind") + "\"");
  // A bundle sets both flags, so it must pass the category checks and the preset checks.
  const bool hasCategories = kind != "displayProfilePreset";
  const bool hasPresets = kind != "categoryTemplate";

  // Compared as a number, so 3 and 3.0 both pass, while the text "3" is refused.
  const json protocol = artifact.value("templateProtocol", json());
  if (!protocol.is_number() || protocol.get<double>() != kTemplateProtocol)
    refuse("Unsupported templateProtocol (required 3)");

  const auto registryVersion = nonBlankText(artifact, "registryVersion");
  if (!registryVersion) refuse("registryVersion is required");
  // A different registry version does not stop the reading. The caller gets a warning, and the
  // envelope keeps the file's own version.
  if (*registryVersion != kArtifactRegistryVersion)
    out.warnings.push_back("registryVersion mismatch: file has \"" + *registryVersion + "\", app has \"6\"");

  // Required only where presets are present; a file of categories alone may omit it.
  if (hasPresets) {
    const auto profileVersion = nonBlankText(artifact, "displayProfileRegistryVersion");
    if (!profileVersion) refuse("displayProfileRegistryVersion is required");
    if (*profileVersion != kArtifactDisplayProfileRegistryVersion)
      out.warnings.push_back("displayProfileRegistryVersion mismatch: file has \"" + *profileVersion +
                             "\", app has \"1\"");
  }

  // The result is built from scratch, so a top-level member that is not copied below does not
  // reach the caller.
  json envelope{{"artifactKind", kind}, {"templateProtocol", kTemplateProtocol}, {"registryVersion", *registryVersion}};
  // The order of this list decides which missing member is reported first.
  for (const char* key : {"packId", "publisher", "displayName", "version", "minAppVersion"}) {
    const auto value = nonBlankText(artifact, key);
    if (!value) refuse(std::string(key) + " is required");
    envelope[key] = *value;
  }
  // Also runs for category files, where the member has not been checked. Numbers and booleans
  // become text, so 1 is stored as "1"; null, arrays and objects are left out.
  if (const auto it = artifact.find("displayProfileRegistryVersion"); it != artifact.end()) {
    if (it->is_string()) envelope["displayProfileRegistryVersion"] = it->get<std::string>();
    else if (it->is_boolean()) envelope["displayProfileRegistryVersion"] = it->get<bool>() ? "true" : "false";
    else if (it->is_number()) envelope["displayProfileRegistryVersion"] = it->dump();
  }

  if (hasCategories) {
    const json categories = artifact.value("categories", json());
    if (!categories.is_array() || categories.empty()) refuse("categories: At least one category is required");
    for (std::size_t i = 0; i < categories.size(); ++i) {
      const std::string path = "categories[" + std::to_string(i) + "]";
      // The path goes into the validator so that its errors name the category by its place in the
      // file.
      const auto result = validateCategoryTemplate(categories[i], path, displayBindingsCheck());
      if (!result.ok) {
        // Calling front() on an empty list is undefined, so a failure without details gets a
        // general text.
        if (result.errors.empty()) refuse("Invalid category");
        refuse(result.errors.front().path + ": " + result.errors.front().message);
      }
    }
    // Categories are stored as the file has them once all have passed, whereas presets are rebuilt
    // from their checked members.
    envelope["categories"] = categories;
  }
  if (hasPresets) {
    const json presets = artifact.value("displayProfilePresets", json());
    if (!presets.is_array() || presets.empty()) refuse("displayProfilePresets: At least one preset is required");
    // The presets are gathered in a separate array because checkedPreset returns a reduced copy
    // instead of changing its input.
    json kept = json::array();
    for (std::size_t i = 0; i < presets.size(); ++i)
      kept.push_back(checkedPreset(presets[i], "displayProfilePresets[" + std::to_string(i) + "]"));
    envelope["displayProfilePresets"] = kept;
  }
  out.envelope = std::move(envelope);
  return out;
}

// Parsing runs with exceptions off and marks bad JSON as discarded, so syntax errors reach the
// caller as the same error type and code as the later checks.
ParsedTemplateArtifact parseTemplateArtifactText(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) refuse("Invalid template file. Expected JSON.");
  return parseTemplateArtifact(parsed);
}

json buildCategoryTemplateArtifact(const json& category, const ArtifactMeta& meta) {
  json artifact = baseArtifact("categoryTemplate", meta);
  // A category without chrome uses no display profile, so the file then names no version for it.
  if (hasChrome(category)) artifact["displayProfileRegistryVersion"] = kArtifactDisplayProfileRegistryVersion;
  artifact["categories"] = json::array({category});
  return artifact;
}

json buildDisplayProfilePresetArtifact(const json& preset, const ArtifactMeta& meta) {
  json artifact = baseArtifact("displayProfilePreset", meta);
  // Written without a condition, because parseTemplateArtifact refuses a file with presets that
  // lacks it.
  artifact["displayProfileRegistryVersion"] = kArtifactDisplayProfileRegistryVersion;
  artifact["displayProfilePresets"] = json::array({preset});
  return artifact;
}

// Takes one category and one preset, each wrapped in an array because the reader expects lists.
json buildTemplateBundleArtifact(const json& category, const json& preset, const ArtifactMeta& meta) {
  json artifact = baseArtifact("bundle", meta);
  artifact["displayProfileRegistryVersion"] = kArtifactDisplayProfileRegistryVersion;
  artifact["categories"] = json::array({category});
  artifact["displayProfilePresets"] = json::array({preset});
  return artifact;
}

// The slug, label and fields are required, and at() throws when one is missing. A missing
// payloadSchemaVersion becomes 2.
json artifactCategoryOf(const json& templ) {
  json category{{"slug", templ.at("slug")},
                {"label", templ.at("label")},
                {"payloadSchemaVersion", templ.value("payloadSchemaVersion", json(2))},
                {"fields", templ.at("fields")}};
  // Null members are skipped, so an unset column of the row does not appear in the file as an
  // explicit null.
  for (const char* key : {"description", "displayProfile", "displayBindings"})
    if (const auto it = templ.find(key); it != templ.end() && !it->is_null()) category[key] = *it;
  return category;
}

// The caller chooses the preset's id; the label comes from the template, so "Login" gives "Login
// chrome".
std::optional<json> templateChromePreset(const json& templ, const std::string& presetId) {
  if (!hasChrome(templ)) return std::nullopt;
  json fields = json::array();
  // The title field is left out of the recommended fields; the others keep the template's order.
  for (const auto& field : templ.value("fields", json::array()))
    if (field.is_object() && field.value("type", std::string()) != "title") fields.push_back(field["type"]);
  // A missing description is written as null, which checkedPreset treats as absent when the file
  // is read back.
  return json{{"presetId", presetId},
              {"label", templ.value("label", std::string()) + " chrome"},
              {"description", templ.value("description", json())},
              {"displayProfile", templ["displayProfile"]},
              {"displayBindings", templ["displayBindings"]},
              {"recommendedFields", fields}};
}

// A template with its own pack details keeps them; otherwise they come from the slug. For "login"
// the pack is "user-login", the publisher "user", the version "2.0.0" and the file login.obxtpl.
TemplateFile exportCategoryTemplateFile(const json& templ) {
  const std::string slug = templ.at("slug").get<std::string>();
  const ArtifactMeta meta{textOr(templ, "packId", "user-" + slug), textOr(templ, "publisher", "user"),
                          templ.value("label", slug), textOr(templ, "packVersion", "2.0.0")};
  return fileOf(slug, buildCategoryTemplateArtifact(artifactCategoryOf(templ), meta));
}

TemplateFile exportTemplateBundleFile(const json& templ) {
  const std::string slug = templ.at("slug").get<std::string>();
  // For the slug "login" the preset is "login-chrome" and the file login-bundle.obxtpl, so the
  // bundle does not share a name with the plain category export.
  const auto preset = templateChromePreset(templ, slug + "-chrome");
  // Has its own error code because the template cannot be exported this way; no file was read and
  // found invalid.
  if (!preset) throw core::Error("template_no_chrome", "Template has no display chrome to export as a bundle");
  const ArtifactMeta meta{textOr(templ, "packId", "user-" + slug + "-bundle"), textOr(templ, "publisher", "user"),
                          templ.value("label", slug), textOr(templ, "packVersion", "2.0.0")};
  return fileOf(slug + "-bundle", buildTemplateBundleArtifact(artifactCategoryOf(templ), *preset, meta));
}

TemplateFile exportDisplayPresetFile(const json& preset, const std::optional<ArtifactMeta>& meta) {
  const std::string presetId = preset.at("presetId").get<std::string>();
  // These defaults hold when no meta is given; an empty text in a given meta does not replace its
  // default.
  ArtifactMeta filled{"user-preset-" + presetId, "user", preset.value("label", presetId), "1.0.0"};
  if (meta) {
    if (!meta->packId.empty()) filled.packId = meta->packId;
    if (!meta->displayName.empty()) filled.displayName = meta->displayName;
    if (!meta->version.empty()) filled.version = meta->version;
  }
  // Copies the required members with at(), which throws if one is missing. Of the rest, only a
  // description and recommended fields that are not null go into the file.
  json kept{{"presetId", presetId}, {"label", preset.at("label")}, {"displayProfile", preset.at("displayProfile")},
            {"displayBindings", preset.at("displayBindings")}};
  for (const char* key : {"description", "recommendedFields"})
    if (const auto it = preset.find(key); it != preset.end() && !it->is_null()) kept[key] = *it;
  return fileOf(presetId, buildDisplayProfilePresetArtifact(kept, filled));
}

// Invalid UTF-8 is written as the replacement character, where the default handler would throw and
// stop the export.
std::string templateArtifactText(const json& artifact) {
  // The layout of Python's json.dumps(indent=2, ensure_ascii=False), which other tools write too:
  // two-space indentation, ": " after keys, nothing after a line's comma, UTF-8 as is.
  return artifact.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace obx::core::templates
