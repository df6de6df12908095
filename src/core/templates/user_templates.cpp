/*
 * Saves, deletes and imports the user's own templates and display presets in a vault. Saving and
 * importing build a complete row, with its ownership members set here and not taken from the
 * input, and pass it to the store; the repository answers whether a slug is free. An import first
 * parses the whole text, then branches on the artifact kind. Deletions and preset writes go
 * straight to a repository, so they end with a reload of the store.
 */
#include "core/templates/user_templates.h"

#include <algorithm>

#include "core/templates/category_template.h"
#include "core/templates/display_profiles.h"
#include "core/templates/template_artifact.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using json = nlohmann::json;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Missing, null and blank text all become null, so a row holds one form of "not set". Other text
// is returned as it is, with any outer spaces.
json orNull(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos)
    return nullptr;
  return *it;
}

// Anything but an integer, including the text "3", falls back to 2. Rows made from packs default
// to 1 instead.
json schemaVersionOf(const json& object) {
  const auto it = object.find("payloadSchemaVersion");
  return it != object.end() && it->is_number_integer() ? *it : json(2);
}

// The profile only when set and not the plain form; the bindings only with a profile and at least one.
void putChrome(json& row, const json& source) {
  json profile = orNull(source, "displayProfile");
  if (profile.is_string() && profile.get<std::string>() == kDefaultDisplayProfile) profile = nullptr;
  json bindings = orNull(source, "displayBindings");
  // The profile is settled first because bindings are dropped without one. Both members are
  // written in every case, as null when unset.
  if (profile.is_null() || !bindings.is_array() || bindings.empty()) bindings = nullptr;
  row["displayProfile"] = profile;
  row["displayBindings"] = bindings;
}

// Checks an imported category against the vault and the stored-template reader; returns the row to upsert.
json importedCategoryRow(const CategoryTemplateRepository& repository, const std::string& vaultId,
                         const json& category, const json& envelope) {
  const std::string slug = category.at("slug").get<std::string>();
  // An import may replace a template the user owns, in which case the reserved-slug checks are
  // skipped; a row from another source, or with none given, refuses it. A slug new to the vault
  // goes through the full check for creation.
  if (const auto existing = repository.getCategoryTemplate(vaultId, slug)) {
    if ((*existing).value("source", std::string()) != "user")
      throw core::Error(kCategorySlugInUseCode, "Category slug \"" + slug + "\" is already in use");
  } else {
    assertCategorySlugAvailable(repository, vaultId, slug, "create");
  }
  // The fields must also be readable by the stored-template reader; testing it here refuses them
  // before anything is written.
  if (!parseTemplateFieldsJson(category.at("fields")))
    throw core::Error(kTemplateInvalidCode, "Invalid category template");
  // A pack id starting with "user-" is kept; with any other, the category pet-record gets
  // "user-pet-record". Either way the stored id has the user prefix.
  const std::string packId = envelope.at("packId").get<std::string>();
  json row{{"slug", slug},
           {"label", category.at("label")},
           {"description", orNull(category, "description")},
           {"source", "user"},
           {"enabled", true},
           {"fields", category.at("fields")},
           {"displayProfile", orNull(category, "displayProfile")},
           {"displayBindings", orNull(category, "displayBindings")},
           {"payloadSchemaVersion", schemaVersionOf(category)},
           {"packId", packId.rfind("user-", 0) == 0 ? packId : "user-" + slug},
           {"packVersion", envelope.at("version")},
           {"publisher", "user"}};
  return row;
}

// Unlike a category row, a preset keeps the publisher and pack id from the file; any publisher but
// "user" marks it as "imported".
json importedPresetRow(const json& preset, const json& envelope) {
  const std::string publisher = envelope.at("publisher").get<std::string>();
  return json{{"presetId", preset.at("presetId")},
              {"label", preset.at("label")},
              {"description", orNull(preset, "description")},
              {"displayProfile", preset.at("displayProfile")},
              {"displayBindings", preset.at("displayBindings")},
              {"recommendedFields", orNull(preset, "recommendedFields")},
              {"source", publisher == "user" ? "user" : "imported"},
              {"packId", envelope.at("packId")},
              {"packVersion", envelope.at("version")},
              {"publisher", publisher}};
}

}  // namespace

// Checks the form of the slug, then the two reserved lists, and asks the repository last. Mode
// "edit" only lifts the in-use refusal, and only for a row whose source is "user"; reserved slugs
// are refused in both modes.
void assertCategorySlugAvailable(const CategoryTemplateRepository& repository, const std::string& vaultId,
                                 const std::string& slug, std::string_view mode) {
  if (!isValidCategorySlug(slug)) throw core::Error(kCategorySlugInvalidCode, "Invalid category slug \"" + slug + "\"");
  if (contains(kReservedTemplateSlugs, slug))
    throw core::Error(kCategorySlugReservedCode, "Slug \"" + slug + "\" is reserved for a built-in template");
  if (contains(kRetiredBuiltinTemplateSlugs, slug))
    throw core::Error(kCategorySlugReservedCode, "Slug \"" + slug + "\" is reserved for an official template pack");
  const auto existing = repository.getCategoryTemplate(vaultId, slug);
  if (existing && !(mode == "edit" && (*existing).value("source", std::string()) == "user"))
    throw core::Error(kCategorySlugInUseCode, "Category slug \"" + slug + "\" is already in use");
}

json saveUserCategoryTemplate(CategoryTemplateStore& store, const std::string& vaultId, const json& input,
                              std::string_view mode) {
  // Reports an empty slug because there is no text to quote when the member is missing or of
  // another type.
  if (!input.is_object() || !input.contains("slug") || !input["slug"].is_string())
    throw core::Error(kCategorySlugInvalidCode, "Invalid category slug \"\"");
  const std::string slug = input["slug"].get<std::string>();
  assertCategorySlugAvailable(store.repository(), vaultId, slug, mode);
  json fields = input.value("fields", json());
  // Stable, so the other rows keep their order: notes, title, pan becomes title, notes, pan. A
  // value that is not an array is left for the validation below.
  if (fields.is_array()) {
    // The title row leads every template, whatever order the rows were edited into.
    std::stable_partition(fields.begin(), fields.end(),
                          [](const json& f) { return f.is_object() && f.value("type", json()) == "title"; });
  }
  json row{{"slug", slug},
           {"label", input.value("label", json())},
           {"description", orNull(input, "description")},
           {"fields", fields},
           {"payloadSchemaVersion", schemaVersionOf(input)}};
  putChrome(row, input);
  // Validates the finished row, after the title move and the profile clean-up, so what is checked
  // is what gets stored.
  assertValidCategoryTemplate(row, displayBindingsCheck());
  // Set after validation and without looking at the input, so a caller cannot choose the source,
  // pack or publisher of a saved template.
  row["source"] = "user";
  row["enabled"] = true;
  row["packId"] = "user-" + slug;
  row["packVersion"] = "2.0.0";
  row["publisher"] = "user";
  return store.upsertTemplate(vaultId, row);
}

// An unknown slug or a template of another source is reported in the result and not thrown, so the
// caller has to read the deleted flag.
TemplateDeleteResult deleteUserCategoryTemplate(CategoryTemplateStore& store, const std::string& vaultId,
                                                const std::string& slug) {
  const auto existing = store.repository().getCategoryTemplate(vaultId, slug);
  if (!existing) return {false, "Template \"" + slug + "\" not found"};
  if ((*existing).value("source", std::string()) != "user") return {false, "Only custom templates can be deleted"};
  // The repository can still decline here; its result goes back unchanged, and the reload happens
  // only after a real deletion.
  auto result = store.repository().deleteCategoryTemplateIfUnused(vaultId, slug);
  // The registry follows the table: a reload drops the slug and moves the revision.
  if (result.deleted) store.reload(vaultId);
  return result;
}

// Preset labels appear for presets and bundles even when the list is empty; the category row
// appears only when one was stored.
json TemplateImportResult::toJson() const {
  json out{{"kind", kind}, {"warnings", warnings}};
  if (categoryRow) out["categoryRow"] = *categoryRow;
  if (kind != "categoryTemplate") out["presetLabels"] = presetLabels;
  return out;
}

TemplateImportResult importTemplateArtifactFile(CategoryTemplateStore& store, const DisplayPresetRepository& presets,
                                                const std::string& vaultId, std::string_view text) {
  // Throws on bad text or a bad artifact before any write. Version differences come back as
  // warnings and do not stop the import.
  const ParsedTemplateArtifact parsed = parseTemplateArtifactText(text);
  const json& envelope = parsed.envelope;
  TemplateImportResult result;
  result.kind = envelope.at("artifactKind").get<std::string>();
  result.warnings = parsed.warnings;
  const auto& repository = store.repository();

  if (result.kind == "categoryTemplate") {
    // A file of this kind reports one stored row, so any other number of categories is refused
    // before the first write.
    if (envelope.at("categories").size() != 1)
      throw core::Error(kTemplateArtifactInvalidCode, "Category template file must contain exactly one category");
    const json row = importedCategoryRow(repository, vaultId, envelope["categories"][0], envelope);
    result.categoryRow = store.upsertTemplate(vaultId, row);
    return result;
  }
  if (result.kind == "displayProfilePreset") {
    // Builds and checks all rows before storing the first, so one bad preset leaves the others
    // unwritten too.
    std::vector<json> rows;
    for (const auto& preset : envelope.at("displayProfilePresets")) {
      rows.push_back(importedPresetRow(preset, envelope));
      assertValidDisplayPreset(rows.back());
    }
    for (const auto& row : rows) result.presetLabels.push_back(presets.upsertDisplayPreset(vaultId, row).value("label", ""));
    store.reload(vaultId);  // readers of the presets see the revision move
    return result;
  }
  // A bundle: each category is checked and stored in turn, then each preset.
  for (const auto& category : envelope.at("categories"))
    result.categoryRow = store.upsertTemplate(vaultId, importedCategoryRow(repository, vaultId, category, envelope));
  // By now categoryRow holds the last category stored, since each one replaced the row before it;
  // the preset labels are collected from all presets.
  for (const auto& preset : envelope.at("displayProfilePresets"))
    result.presetLabels.push_back(presets.upsertDisplayPreset(vaultId, importedPresetRow(preset, envelope)).value("label", ""));
  // Presets are written past the store, so one reload after the last of them brings it up to date.
  store.reload(vaultId);
  return result;
}

}  // namespace obx::core::templates
