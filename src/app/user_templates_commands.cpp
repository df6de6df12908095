// The vault's own templates for the screens: saving and deleting a custom category, and template
// files in and out. An export answers the file's name, media type and text; the desktop host's
// save dialog (or the browser's download) writes it. Changes need the unlocked vault and its
// writer role; exports read the unlocked vault.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/i18n/translator.h"
#include "core/templates/display_preset_repository.h"
#include "core/templates/template_artifact.h"
#include "core/templates/user_templates.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace templates = core::templates;

// Throws vault_locked when no vault is unlocked. Otherwise it has the templates loaded for that
// vault before handing back its id, so callers can go straight to the repository.
std::string unlockedVaultWithTemplates(Engine& engine) {
  const auto vaultId = engine.unlockedVault();
  if (!vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  engine.templates().ensureLoaded(*vaultId);
  return *vaultId;
}

std::string writableVaultWithTemplates(Engine& engine) {
  // The lock check runs first, so a locked vault answers vault_locked and never
  // templates_read_only.
  const std::string vaultId = unlockedVaultWithTemplates(engine);
  if (engine.writer().role() != core::events::WriterRole::Writer)
    throw core::i18n::catalogueError("templates_read_only", "settings.templates.readOnly");
  return vaultId;
}

Json fileJson(const templates::TemplateFile& file) {
  return Json{{"fileName", file.fileName}, {"mediaType", file.mediaType}, {"text", file.text}};
}

// The slug's stored template (any source), or template_not_found.
Json storedTemplate(Engine& engine, const std::string& slug) {
  const std::string vaultId = unlockedVaultWithTemplates(engine);
  // The lookup is by vault id and slug together, so a slug is only found within the unlocked
  // vault.
  const auto row = engine.templates().repository().getCategoryTemplate(vaultId, slug);
  if (!row) throw core::Error(templates::kTemplateNotFoundCode, "Template \"" + slug + "\" not found");
  return *row;
}

// The stored handler holds its own copy of the shared pointer, which keeps the engine alive as
// long as the command can be called; the body only borrows a reference for the call.
template <typename F>
void userTemplatesCommand(platform::CommandTable& table, std::shared_ptr<Engine> engine, const char* name, F body) {
  table.core(std::string("userTemplates.") + name,
             [engine, body](Call& call) -> Result<Json> { return body(*engine, call); });
}

}  // namespace

// The handlers report failure in two ways: a bad argument is returned through fail, while the
// vault and role checks throw.
void registerUserTemplatesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  userTemplatesCommand(table, engine, "saveUserCategoryTemplate", [](Engine& e, Call& call) -> Result<Json> {
    auto input = call.args().any("template");
    if (!input) return fail(input.error());
    auto mode = call.args().text("mode");
    if (!mode) return fail(mode.error());
    // The match is exact, so "Edit" is refused just like an unknown word.
    if (mode.value() != "create" && mode.value() != "edit") return fail("invalid_args", "invalid args `mode`: create or edit");
    // Taken only after the arguments have passed, so a malformed call gets its argument error even
    // while the vault is locked.
    const std::string vaultId = writableVaultWithTemplates(e);
    return templates::saveUserCategoryTemplate(e.templates(), vaultId, input.value(), mode.value());
  });
  userTemplatesCommand(table, engine, "deleteUserCategoryTemplate", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    const std::string vaultId = writableVaultWithTemplates(e);
    const auto result = templates::deleteUserCategoryTemplate(e.templates(), vaultId, slug.value());
    Json out{{"deleted", result.deleted}};
    // The key is left out when there is no reason, so readers must test for its presence.
    if (result.reason) out["reason"] = *result.reason;
    return out;
  });
  userTemplatesCommand(table, engine, "importTemplateArtifactFile", [](Engine& e, Call& call) -> Result<Json> {
    auto text = call.args().text("text");
    if (!text) return fail(text.error());
    const std::string vaultId = writableVaultWithTemplates(e);
    const templates::DisplayPresetRepository presets(e.sqlClient());
    return templates::importTemplateArtifactFile(e.templates(), presets, vaultId, text.value()).toJson();
  });
  userTemplatesCommand(table, engine, "exportCategoryTemplateFile", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    // Goes through the unlocked-vault check alone, so a vault without the writer role can still
    // export.
    return fileJson(templates::exportCategoryTemplateFile(storedTemplate(e, slug.value())));
  });
  userTemplatesCommand(table, engine, "exportTemplateBundleFile", [](Engine& e, Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return fail(slug.error());
    return fileJson(templates::exportTemplateBundleFile(storedTemplate(e, slug.value())));
  });
  // The preset either stored in the vault (presetId) or given whole (preset, from the author form).
  userTemplatesCommand(table, engine, "exportDisplayPresetFile", [](Engine& e, Call& call) -> Result<Json> {
    auto given = call.args().optionalAny("preset");
    if (!given) return fail(given.error());
    Json preset;
    // A given preset wins: presetId is then not read, and this branch needs no unlocked vault.
    if (given.value()) {
      preset = *given.value();
      // A value that is not an object goes to the validator as it stands, because setting a key on
      // it below would raise the JSON library's own type error or, for null, quietly turn it into
      // an object.
      if (!preset.is_object()) templates::assertValidDisplayPreset(preset);
      // Validation runs on a copy marked as a user preset, so a missing or different source in the
      // input does not decide the outcome. The export below still receives the preset with the
      // source it came with.
      Json checked = preset;
      checked["source"] = "user";
      templates::assertValidDisplayPreset(checked);
    } else {
      auto presetId = call.args().text("presetId");
      if (!presetId) return fail(presetId.error());
      const std::string vaultId = unlockedVaultWithTemplates(e);
      auto stored = templates::DisplayPresetRepository(e.sqlClient()).getDisplayPreset(vaultId, presetId.value());
      if (!stored) return fail(templates::kTemplateNotFoundCode, "Preset \"" + presetId.value() + "\" not found");
      preset = *stored;
    }
    std::optional<templates::ArtifactMeta> meta;
    auto metaArg = call.args().optionalAny("meta");
    if (!metaArg) return fail(metaArg.error());
    // Meta that is absent or not an object, such as a plain string, is ignored rather than
    // refused, and the export gets an empty optional.
    if (metaArg.value() && metaArg.value()->is_object()) {
      const Json& m = *metaArg.value();
      // A missing key and a value of another type both become an empty string, so {"version": 2}
      // yields "".
      const auto text = [&m](const char* key) {
        const auto found = m.find(key);
        return found != m.end() && found->is_string() ? found->get<std::string>() : std::string();
      };
      // The second value is fixed and cannot be set by the caller: {"packId": "a", "version": 2}
      // gives "a", "user", "", "".
      meta = templates::ArtifactMeta{text("packId"), "user", text("displayName"), text("version")};
    }
    return fileJson(templates::exportDisplayPresetFile(preset, meta));
  });
}

}  // namespace obx::app
