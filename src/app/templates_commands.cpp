// The record model for the screens: the unlocked vault's category templates and their lookups, the
// official packs (listed, enabled, disabled), display profiles and presets, and the per-field work
// the editors need (normalise, check, option lists, masks, the list preview and search text).
//
// Reads answer for the unlocked vault, loading its templates when an earlier load failed (the load's
// error is then the answer); before any vault is open they answer from the built-in templates.
// Changes need the unlocked vault and its writer role.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/i18n/translator.h"
#include "core/templates/category_template.h"
#include "core/templates/display_preset_repository.h"
#include "core/templates/display_profiles.h"
#include "core/templates/field_projection.h"
#include "core/templates/item_checks.h"
#include "core/templates/template_packs.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace templates = core::templates;

// The unlocked vault with its templates loaded; nothing before a vault is open (the registry then
// holds the built-in templates).
std::optional<std::string> readyVault(Engine& engine) {
  // The handlers here discard the returned id and call this for its effect on engine.templates(),
  // so it has to run before a handler's first lookup. An error thrown by ensureLoaded passes
  // through the handler and becomes its answer.
  const auto vaultId = engine.unlockedVault();
  if (!vaultId) {
    engine.templates().ensureBuiltinTemplatesInRegistry();
    return std::nullopt;
  }
  engine.templates().ensureLoaded(*vaultId);
  return vaultId;
}

// The unlocked vault, for changes: its templates loaded and this engine its writer.
std::string writableVault(Engine& engine) {
  // The lock is checked before the role, so an engine with no open vault answers vault_locked
  // whatever its role, and the load comes last, so a refused change loads nothing. Refusals are
  // thrown, not returned. Handlers read their arguments before calling this, so a missing argument
  // is reported even while the vault is locked.
  const auto vaultId = engine.unlockedVault();
  if (!vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  if (engine.writer().role() != core::events::WriterRole::Writer)
    throw core::i18n::catalogueError("templates_read_only", "settings.templates.readOnly");
  engine.templates().ensureLoaded(*vaultId);
  return *vaultId;
}

// Starting from Json::array() makes an empty list answer [] where a default Json would answer
// null. The pointers are dereferenced unchecked, so the list must hold no null; each template is
// copied into the answer.
Json templatesJson(const std::vector<templates::TemplatePtr>& list) {
  Json out = Json::array();
  for (const auto& templ : list) out.push_back(*templ);
  return out;
}

// The category's template (enabled or not) as the derivations take it: null when there is none.
Json templateOf(Engine& engine, const std::string& slug) {
  readyVault(engine);
  // findBySlug also finds disabled templates, unlike findEnabledBySlug, so the records of a
  // disabled category keep their fields, masks and labels.
  const auto templ = engine.templates().findBySlug(slug);
  return templ ? *templ : Json();
}

// The field type named by "fieldType" (one of the registry's), or the argument's error.
Result<const templates::FieldTypeDef*> fieldTypeArg(const Call& call) {
  // A missing argument keeps the error of the argument reader, while an id the registry does not
  // know gets field_type_unknown. Success therefore means a non-null pointer, which the handlers
  // dereference without another check. The definition belongs to the registry and must not be
  // freed.
  auto id = call.args().text("fieldType");
  if (!id) return id.failure();
  const auto* type = templates::fieldTypeRegistry().getDefinition(id.value());
  if (!type) return fail("field_type_unknown", "Unknown field type \"" + id.value() + "\"");
  return type;
}

// An optional list of texts (absent: empty).
Result<std::vector<std::string>> optionalTemplateTexts(const Call& call, std::string_view key) {
  // The key is read twice: the first read only tells absent from present, the second checks and
  // converts. A present value thus passes the same check as a required list, and only an absent
  // one turns into the empty list.
  auto value = call.args().optionalAny(key);
  if (!value) return value.failure();
  if (!value.value()) return std::vector<std::string>{};
  return call.args().textList(key);
}

// Every "templates.<name>" handler: arguments read through platform::Args, failures answered coded.
template <typename F>
void templatesCommand(platform::CommandTable& table, std::shared_ptr<Engine> engine, const char* name, F body) {
  // The lambda holds its own shared_ptr, so the engine lives at least as long as the registered
  // command, and body can take it as a plain reference. Handlers return argument errors as a
  // Result; the vault and template checks they call throw.
  table.core(std::string("templates.") + name, [engine, body](Call& call) -> Result<Json> { return body(*engine, call); });
}

}  // namespace

// Handlers share one order of work: read the arguments and return at the first failure, then reach
// for the vault, then compute. Keep it when adding a command, since it decides which error a
// caller sees when several apply. The lambdas capture nothing and get the engine as a parameter.
void registerTemplatesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // ---- the vault's templates -------------------------------------------------------------------
  templatesCommand(table, engine, "getCategoryTemplates", [](Engine& e, Call&) -> Result<Json> {
    readyVault(e);
    // Before a vault is open "templates" holds the built-ins while "loaded" is false, so a false
    // value does not mean an empty list.
    return Json{{"revision", e.templates().revision()},
                {"loaded", e.templates().isLoaded()},
                {"templates", templatesJson(e.templates().allTemplates())},
                {"enabledSlugs", [&] {
                   // Only slugs are sent, as the whole objects are already in "templates"; a
                   // caller joins the two by slug. The lambda runs on the spot, so capturing by
                   // reference is fine.
                   Json slugs = Json::array();
                   for (const auto& t : e.templates().enabledTemplates()) slugs.push_back((*t)["slug"]);
                   return slugs;
                 }()}};
  });
  templatesCommand(table, engine, "resolveCategoryTemplate", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    // A slug without a template is answered with JSON null and counts as success, whereas
    // emptyPayloadForCategory below fails for such a slug.
    return templateOf(e, slug.value());
  });
  templatesCommand(table, engine, "listCategoryOptions", [](Engine& e, Call&) -> Result<Json> {
    readyVault(e);
    return e.templates().listCategoryOptions();
  });
  templatesCommand(table, engine, "getCategoryLabels", [](Engine& e, Call& call) -> Result<Json> {
    auto slugs = call.args().textList("slugs");
    if (!slugs) return fail(slugs.error());
    readyVault(e);
    // The answer is keyed by slug, so a slug given twice yields one entry, and an empty list
    // yields {}. Unknown slugs do not fail the call: their label is the slug itself and their
    // description is empty.
    Json out = Json::object();
    for (const auto& slug : slugs.value())
      out[slug] = {{"label", e.templates().categoryLabel(slug)}, {"description", e.templates().categoryDescription(slug)}};
    return out;
  });
  templatesCommand(table, engine, "templateFieldsForCategory", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    readyVault(e);
    return e.templates().templateFieldsForCategory(slug.value());
  });
  templatesCommand(table, engine, "emptyPayloadForCategory", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    readyVault(e);
    // There is no payload to build without a template, so an unknown slug raises an error here
    // that becomes the answer.
    return e.templates().emptyPayloadForCategory(slug.value());
  });

  // ---- packs -----------------------------------------------------------------------------------
  templatesCommand(table, engine, "listTemplatePacks", [](Engine& e, Call&) -> Result<Json> {
    readyVault(e);
    Json out = Json::array();
    for (const auto& pack : templates::listBundledOptionalPacks()) {
      Json slugs = Json::array();
      // A pack counts as enabled only if all its categories pass the test below, so one disabled
      // category out of two makes the whole pack answer false.
      bool enabled = true;
      for (const auto& category : pack.manifest["categories"]) {
        slugs.push_back(category["slug"]);
        const auto stored = e.templates().findEnabledBySlug(category["slug"].get<std::string>());
        // The null test must stay ahead of the dereferences: findEnabledBySlug gives null for a
        // slug that is disabled or not stored. Source and packId are compared because a user's
        // template may hold the same slug, and that must not make the pack look enabled.
        enabled = enabled && stored && (*stored)["source"] == "official" && (*stored)["packId"] == pack.packId;
      }
      // An absent settingsSection becomes null, so the key is present in each entry. Moving slugs
      // out is fine because the loop builds a new array for the next pack.
      Json entry = {{"packId", pack.packId},       {"displayName", pack.displayName},
                    {"version", pack.version},     {"publisher", pack.publisher},
                    {"rolloutPriority", pack.rolloutPriority}, {"recommended", pack.recommended},
                    {"settingsSection", pack.settingsSection ? Json(*pack.settingsSection) : Json()},
                    {"slugs", std::move(slugs)},   {"enabled", enabled}};
      out.push_back(std::move(entry));
    }
    return out;
  });
  templatesCommand(table, engine, "enableOfficialPack", [](Engine& e, Call& call) -> Result<Json> {
    auto packId = call.args().text("packId");
    if (!packId) return fail(packId.error());
    // The pack id is only looked up by the call after this one, so with a locked vault or a reader
    // role an unknown id is answered with that refusal and not with template_pack_unknown.
    const std::string vaultId = writableVault(e);
    return e.templates().enableOfficialPack(vaultId, packId.value());
  });
  templatesCommand(table, engine, "disableOfficialPackCategory", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    const std::string vaultId = writableVault(e);
    // The category is switched off, not deleted: its row stays in the vault, and templateOf keeps
    // finding the template.
    e.templates().disableOfficialPackCategory(vaultId, slug.value());
    return Json();
  });

  // ---- display profiles and presets ------------------------------------------------------------
  templatesCommand(table, engine, "listDisplayProfiles", [](Engine&, Call& call) -> Result<Json> {
    // This extra read keeps apart two cases that optionalTemplateTexts folds into an empty list.
    // Without "fieldTypes" all profiles are listed; with "fieldTypes": [] only those that
    // listCompatibleDisplayProfiles accepts for no fields at all.
    auto given = call.args().optionalAny("fieldTypes");
    if (!given) return given.failure();
    auto fields = optionalTemplateTexts(call, "fieldTypes");
    if (!fields) return fields.failure();
    std::optional<std::vector<std::string>> types;
    if (given.value()) types = fields.value();
    const auto compatible = types ? templates::listCompatibleDisplayProfiles(*types) : std::vector<std::string>{};
    Json out = Json::array();
    for (const auto& profile : templates::displayProfiles()) {
      // Testing types first matters: without a filter compatible is empty, and the search alone
      // would drop each profile. Skipping inside this loop also keeps the order of
      // displayProfiles().
      if (types && std::find(compatible.begin(), compatible.end(), profile.id) == compatible.end()) continue;
      Json slots = Json::array();
      for (const auto& slot : profile.slots)
        slots.push_back({{"id", slot.id}, {"allowedFieldTypes", slot.allowedFieldTypes}, {"role", slot.role},
                         {"required", slot.required}});
      out.push_back({{"id", profile.id},
                     {"defaultLabelKey", profile.defaultLabelKey},
                     {"surfaces", profile.surfaces},
                     {"aspectRatio", profile.aspectRatio ? Json(*profile.aspectRatio) : Json()},
                     {"slots", std::move(slots)},
                     {"overflow", "below"}});
    }
    return out;
  });
  templatesCommand(table, engine, "autoBindDisplayProfile", [](Engine&, Call& call) -> Result<Json> {
    auto profile = call.args().text("displayProfile");
    if (!profile) return fail(profile.error());
    auto fields = call.args().textList("fieldTypes");
    if (!fields) return fail(fields.error());
    return templates::displayBindingsToJson(templates::autoBindDisplayProfile(profile.value(), fields.value()));
  });
  templatesCommand(table, engine, "listDisplayPresets", [](Engine& e, Call&) -> Result<Json> {
    const auto vaultId = e.unlockedVault();
    if (!vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
    return Json(templates::DisplayPresetRepository(e.sqlClient()).listDisplayPresets(*vaultId));
  });
  templatesCommand(table, engine, "upsertDisplayPreset", [](Engine& e, Call& call) -> Result<Json> {
    auto preset = call.args().any("preset");
    if (!preset) return fail(preset.error());
    // Throws on a malformed preset before the vault is asked for, so the caller learns what is
    // wrong with the preset even while locked, and nothing invalid reaches the repository.
    templates::assertValidDisplayPreset(preset.value());
    const std::string vaultId = writableVault(e);
    return templates::DisplayPresetRepository(e.sqlClient()).upsertDisplayPreset(vaultId, preset.value());
  });

  // ---- field values ----------------------------------------------------------------------------
  templatesCommand(table, engine, "validateFieldValue", [](Engine&, Call& call) -> Result<Json> {
    auto type = fieldTypeArg(call);
    if (!type) return type.failure();
    auto value = call.args().text("value");
    if (!value) return fail(value.error());
    const auto result = templates::validateFieldValue(*type.value(), value.value());
    // A value that fails its check is still a successful command, with "ok" false and a message
    // key to show. The command itself fails only on its arguments, such as an unknown field type.
    if (result.ok) return Json{{"ok", true}};
    return Json{{"ok", false}, {"severity", result.severity}, {"messageKey", result.messageKey}};
  });
  // The editor's checks before a write, answered as sets: the editor shows them in its own order.
  templatesCommand(table, engine, "evaluateItemChecks", [](Engine&, Call& call) -> Result<Json> {
    auto category = call.args().text("category");
    if (!category) return fail(category.error());
    auto payload = call.args().any("payload");
    if (!payload) return fail(payload.error());
    // The report is not const because its payload is moved out below. That payload is the
    // normalised one, which the editor should go on with: a currencyCode of " usd" comes back as
    // "USD".
    auto report = templates::evaluateItemChecks(category.value(), payload.value());
    Json warnings = Json::array();
    for (const auto& kind : report.warnings) warnings.push_back(kind);
    return Json{{"payload", std::move(report.payload)}, {"blocking", report.blocking}, {"warnings", std::move(warnings)}};
  });
  templatesCommand(table, engine, "normalizeFieldValue", [](Engine&, Call& call) -> Result<Json> {
    auto type = fieldTypeArg(call);
    if (!type) return type.failure();
    auto value = call.args().text("value");
    if (!value) return fail(value.error());
    // Normalising tidies and does not judge: it answers the text alone, so a caller that needs a
    // verdict also runs validateFieldValue.
    return Json(templates::normalizeFieldValue(*type.value(), value.value()));
  });
  templatesCommand(table, engine, "fieldOptionList", [](Engine&, Call& call) -> Result<Json> {
    auto ref = call.args().text("optionsRef");
    if (!ref) return fail(ref.error());
    const auto* list = templates::fieldOptionList(ref.value());
    // Null means that no list has this name, which a caller can tell from a list without entries.
    return list ? Json(*list) : Json();
  });

  // ---- a record's fields: the template's placements with the record's extra field types ---------
  // The form draws what this answers and adds through the one rule that limits extra fields, so
  // the page keeps no copy of either. `template` is the template object the form shows (the
  // engine's own, or one a screen built from it).
  templatesCommand(table, engine, "itemFieldLayout", [](Engine&, Call& call) -> Result<Json> {
    auto templ = call.args().any("template");
    if (!templ) return fail(templ.error());
    auto extras = optionalTemplateTexts(call, "extraFieldTypes");
    if (!extras) return extras.failure();
    Json placements = Json::array();
    for (const auto& placement : templates::itemFieldPlacements(templ.value(), extras.value())) {
      const std::string type = placement.value("type", std::string());
      // "extension" is worked out from the template and not from the extras given, so a type that
      // the template already places is not marked as extra even if the record names it again. A
      // placement without a "type" is looked up as an empty text.
      placements.push_back({{"placement", placement}, {"extension", templates::isExtraFieldType(templ.value(), type)}});
    }
    return Json{{"placements", std::move(placements)},
                {"addableExtraFieldTypes", templates::addableExtraFieldTypes(templ.value(), extras.value())}};
  });
  templatesCommand(table, engine, "addExtraFieldType", [](Engine&, Call& call) -> Result<Json> {
    auto templ = call.args().any("template");
    if (!templ) return fail(templ.error());
    auto extras = optionalTemplateTexts(call, "extraFieldTypes");
    if (!extras) return extras.failure();
    auto type = call.args().text("fieldType");
    if (!type) return fail(type.error());
    // Nothing is stored: the answer is the new list of extras, which the caller passes in again
    // with its next call. A type that may not be added, or one beyond the limit, is refused by an
    // error.
    return Json(templates::addExtraFieldType(templ.value(), extras.value(), type.value()));
  });

  // ---- masks and projection --------------------------------------------------------------------
  templatesCommand(table, engine, "getFieldMasks", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("category");
    if (!slug) return fail(slug.error());
    auto extras = optionalTemplateTexts(call, "extras");
    if (!extras) return extras.failure();
    const auto& extraTypes = extras.value();
    // Fetched once so that the keys, both masks and the labels below all derive from the same
    // template.
    const Json templ = templateOf(e, slug.value());
    // Computed ahead of the answer because it is used twice, as the mask itself and as the input
    // for its labels; both then cover the same fields.
    const auto share = templates::defaultShareFieldMask(templ, extraTypes);
    return Json{{"fieldKeys", templates::fieldKeysForItem(templ, extraTypes)},
                {"defaultShareFieldMask", share},
                {"defaultPresentationFieldMask", templates::defaultPresentationFieldMask(templ, extraTypes)},
                {"shareFieldLabels", templates::fieldLabelsForMask(templ, share)}};
  });
  templatesCommand(table, engine, "fieldLabelsForMask", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("category");
    if (!slug) return fail(slug.error());
    auto mask = call.args().textList("mask");
    if (!mask) return fail(mask.error());
    return Json(templates::fieldLabelsForMask(templateOf(e, slug.value()), mask.value()));
  });
  templatesCommand(table, engine, "assertNoHardBlockedFields", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("category");
    if (!slug) return fail(slug.error());
    auto fields = call.args().textList("fields");
    if (!fields) return fail(fields.error());
    // Throws when a field is blocked, so reaching the null answer below means that the whole list
    // passed.
    templates::assertNoHardBlockedFields(templateOf(e, slug.value()), fields.value());
    return Json();
  });
  templatesCommand(table, engine, "formatReadonlySecretDisplay", [](Engine&, Call& call) -> Result<Json> {
    auto type = fieldTypeArg(call);
    if (!type) return type.failure();
    auto value = call.args().text("value");
    if (!value) return fail(value.error());
    auto revealed = call.args().boolean("revealed");
    if (!revealed) return fail(revealed.error());
    return Json(templates::formatReadonlySecretDisplay(type.value()->id(), value.value(), revealed.value()));
  });
  templatesCommand(table, engine, "computeItemProjection", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("category");
    if (!slug) return fail(slug.error());
    auto payload = call.args().any("payload");
    if (!payload) return fail(payload.error());
    auto title = call.args().optionalText("title");
    if (!title) return fail(title.error());
    auto extras = optionalTemplateTexts(call, "extras");
    if (!extras) return extras.failure();
    const auto& extraTypes = extras.value();
    // The title is optional and absent counts as empty text. The extras must be handed over with
    // the template, since fields added to a single record are not part of the category's template.
    const auto projection = templates::computeItemProjection(templateOf(e, slug.value()), payload.value(), extraTypes,
                                                             title.value().value_or(""));
    // A missing text is sent as null, which keeps it distinct from an empty one.
    return Json{{"searchBlob", projection.searchBlob ? Json(*projection.searchBlob) : Json()},
                {"listPreview", projection.listPreview ? Json(*projection.listPreview) : Json()}};
  });
}

}  // namespace obx::app
