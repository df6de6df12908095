// Presentation mode of one record: the fields it may show (hard-blocked ones marked), the saved
// choice of fields per record, and every text the dialog shows or copies, with secrets masked
// unless revealed. The page holds the decrypted payload it presents; nothing here leaves the device.
#include <map>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "core/assets/item_presentation.h"
#include "core/assets/presentation_masks.h"
#include "core/events/clock_and_ids.h"
#include "core/sharing/share_box.h"
#include "core/templates/field_projection.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace assets = core::assets;
namespace templates = core::templates;

// Answers the page's requests about presenting one record: which fields can be chosen, the stored
// choice, and the values and texts built from a payload. Argument readers first turn loose JSON
// into typed lists, sets and maps, throwing `invalid_arguments` for a wrong container; the
// handlers then pass these to the mask and projection functions of core. No state is kept here
// between calls: the page sends the payload each time, and the stored choice is read from the
// vault's database. Handlers that look up a template or open that database call
// requireUnlockedVault first.
constexpr int64_t kPresentationSecretClearMs = 30000;

// Searches the engine's templates together with the built-in ones. An unknown category gives JSON
// null instead of an error, and the callers hand that null on to the projection functions.
Json presentationTemplateOf(Engine& engine, const std::string& category) {
  const auto lookup = core::sharing::templateLookupWithBuiltins(
      [&engine](std::string_view slug) { return engine.templates().findBySlug(slug); });
  const auto templ = lookup(category);
  return templ ? *templ : Json(nullptr);
}

// An absent argument gives an empty list. Order and duplicates are kept as sent, and one entry
// that is not a text rejects the whole list.
std::vector<std::string> presentationExtras(Call& call) {
  const auto extras = take(call.args().optionalAny("extraFieldTypes"));
  std::vector<std::string> out;
  if (!extras) return out;
  if (!extras->is_array()) throw core::Error("invalid_arguments", "`extraFieldTypes` must be a list of texts.");
  for (const auto& type : *extras) {
    if (!type.is_string()) throw core::Error("invalid_arguments", "`extraFieldTypes` must be a list of texts.");
    out.push_back(type.get<std::string>());
  }
  return out;
}

// Only the outer shape is checked, so a list, a text or null is refused here, while the contents
// are left to presentationFieldValues.
Json presentationPayloadArg(Call& call) {
  Json payload = take(call.args().any("payload"));
  if (!payload.is_object()) throw core::Error("invalid_arguments", "`payload` must be an object.");
  return payload;
}

// Entries that are not texts are skipped rather than refused, so a bad entry reveals nothing:
// ["a", 5, "a"] becomes the set {"a"}. An absent argument means that no secret is revealed.
std::set<std::string> presentationRevealedArg(Call& call) {
  const auto revealed = take(call.args().optionalAny("revealedFieldIds"));
  std::set<std::string> out;
  if (!revealed) return out;
  if (!revealed->is_array()) throw core::Error("invalid_arguments", "`revealedFieldIds` must be a list of texts.");
  for (const auto& id : *revealed)
    if (id.is_string()) out.insert(id.get<std::string>());
  return out;
}

// Skips labels that are not texts: {"a": "Name", "b": 1} keeps only the label of "a".
std::map<std::string, std::string> presentationLabelsArg(Call& call) {
  const auto labels = take(call.args().optionalAny("labels"));
  std::map<std::string, std::string> out;
  if (!labels) return out;
  if (!labels->is_object()) throw core::Error("invalid_arguments", "`labels` must be an object of texts.");
  for (auto it = labels->begin(); it != labels->end(); ++it)
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  return out;
}

// ordered_json keeps insertion order, so the copied text lists the fields in the order of the
// pairs; a plain nlohmann object would sort them by key.
nlohmann::ordered_json presentationValuesObject(const std::vector<std::pair<std::string, std::string>>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, value] : values) out[id] = value;
  return out;
}

// For command answers, where a value is looked up by field id; the ordered variant above is for
// texts, where the order shows.
Json presentationValuesMap(const std::vector<std::pair<std::string, std::string>>& values) {
  Json out = Json::object();
  for (const auto& [id, value] : values) out[id] = value;
  return out;
}

// The masked values as the QR carries them: the title first, then the chosen fields.
std::string presentationQrText(const std::string& title, const std::vector<std::pair<std::string, std::string>>& masked) {
  // nlohmann reads a brace list of pairs that begin with a text as an object, so this starts as an
  // object with one key. Title "Card" and the pair (name, Ann) give title first, then name.
  nlohmann::ordered_json out = {{"title", title}};
  for (const auto& [id, value] : masked) out[id] = value;
  return assets::presentationJson(out);
}

}  // namespace

void registerPresentationCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {category, extraFieldTypes?} -> {choices: [{id, hardBlocked}], defaultMask}
  addCoreCommand(table, "presentation.getPresentationFields", [engine](Call& call) {
    // Runs before the arguments are read, so a locked vault is reported ahead of a bad argument.
    // The returned vault id is not needed, since no database is opened here.
    requireUnlockedVault(*engine);
    const std::string category = take(call.args().text("category"));
    const auto extras = presentationExtras(call);
    const Json templ = presentationTemplateOf(*engine, category);
    Json choices = Json::array();
    // The choices and the default mask are computed from the same template and extras, so both
    // must be given the same input if either call changes.
    for (const auto& id : templates::fieldKeysForItem(templ, extras))
      choices.push_back({{"id", id}, {"hardBlocked", templates::isHardBlockedFieldType(id)}});
    return Json{{"choices", choices}, {"defaultMask", templates::defaultPresentationFieldMask(templ, extras)}};
  });

  // {assetItemId} -> the saved field ids, or null.
  addCoreCommand(table, "presentation.readPresentationMask", [engine](Call& call) {
    const std::string vaultId = requireUnlockedVault(*engine);
    const std::string itemId = take(call.args().text("assetItemId"));
    // The database opened is that of the vault requireUnlockedVault returned; the page names only
    // the record, not the vault.
    const auto mask = assets::readPresentationMask(engine->sqlClient().openVaultDb(vaultId), itemId);
    // A missing mask becomes null, while a mask without ids becomes an empty list, so the page can
    // tell the two apart.
    return mask ? Json(*mask) : Json(nullptr);
  });
  addCoreCommand(table, "presentation.savePresentationMask", [engine](Call& call) {
    const std::string vaultId = requireUnlockedVault(*engine);
    const std::string itemId = take(call.args().text("assetItemId"));
    const auto fieldIds = take(call.args().textList("fieldIds"));
    // The ids are passed on without a look at the template; whether a field may go into a QR is
    // decided when that text is built.
    assets::savePresentationMask(engine->sqlClient().openVaultDb(vaultId), itemId, fieldIds, core::events::nowMs());
    return Json(nullptr);
  });
  addCoreCommand(table, "presentation.deletePresentationMask", [engine](Call& call) {
    const std::string vaultId = requireUnlockedVault(*engine);
    const std::string itemId = take(call.args().text("assetItemId"));
    assets::deletePresentationMask(engine->sqlClient().openVaultDb(vaultId), itemId);
    return Json(nullptr);
  });

  // {payload, fieldIds, revealedFieldIds?} -> {shown, masked} (field id -> value, empty ones left out),
  // shown with the revealed secrets in clear, masked without.
  addCoreCommand(table, "presentation.presentationFieldValues", [](Call& call) {
    const Json payload = presentationPayloadArg(call);
    const auto fieldIds = take(call.args().textList("fieldIds"));
    const auto revealed = presentationRevealedArg(call);
    // includeSecrets must stay false, or the revealed set would no longer decide anything. With
    // secrets a and b chosen and only a revealed, `shown` has a in clear and b masked, while
    // `masked` hides both.
    const auto shown = assets::presentationFieldValues(payload, fieldIds, {.includeSecrets = false, .revealedFieldIds = revealed});
    const auto masked = assets::presentationFieldValues(payload, fieldIds);
    return Json{{"shown", presentationValuesMap(shown)}, {"masked", presentationValuesMap(masked)}};
  });

  // {mode: "redacted" | "allVisible" | "json" | "qr", category, title, payload, fieldIds, labels?}
  // -> {text, clearAfterMs, messageKey}. "qr" refuses a field that may not leave the record
  // ("Field \"<id>\" cannot be included in this export.").
  addCoreCommand(table, "presentation.presentationText", [engine](Call& call) {
    const std::string mode = take(call.args().text("mode"));
    const std::string title = take(call.args().text("title"));
    const Json payload = presentationPayloadArg(call);
    const auto fieldIds = take(call.args().textList("fieldIds"));
    // Computed for every mode: "redacted", "json" and "qr" use these values as they are, and only
    // "allVisible" builds a second set with the secrets in clear.
    const auto masked = assets::presentationFieldValues(payload, fieldIds);
    // Both plain texts ask to be cleared after 30000 ms, the redacted one too; only the values and
    // the message differ.
    if (mode == "redacted" || mode == "allVisible") {
      const bool all = mode == "allVisible";
      const auto values = all ? assets::presentationFieldValues(payload, fieldIds, {.includeSecrets = true}) : masked;
      return Json{{"text", assets::presentationPlainText(title, values, presentationLabelsArg(call))},
                  {"clearAfterMs", kPresentationSecretClearMs},
                  {"messageKey", all ? "presentation.copyWithSecrets" : "presentation.copyRedactedDone"}};
    }
    if (mode == "json") {
      // Looks at the chosen ids, not at the values, which are masked either way. One secret field
      // among them gives 30000 ms and the message about clearing; none gives 0.
      const bool secret = assets::hasSecretPresentationField(fieldIds);
      return Json{{"text", assets::presentationJson(presentationValuesObject(masked))},
                  {"clearAfterMs", secret ? kPresentationSecretClearMs : 0},
                  {"messageKey", secret ? "presentation.copyJsonWithClear" : "presentation.copyJsonDone"}};
    }
    if (mode == "qr") {
      // Only this mode needs the vault and the category, because only it looks up the template.
      // The other modes work from the arguments alone.
      requireUnlockedVault(*engine);
      const std::string category = take(call.args().text("category"));
      // Must come before the text is built: one blocked field refuses the whole QR, even though
      // its value would be masked.
      templates::assertNoHardBlockedFields(presentationTemplateOf(*engine, category), fieldIds);
      return Json{{"text", presentationQrText(title, masked)}, {"clearAfterMs", 0}, {"messageKey", nullptr}};
    }
    // Reached only after title, payload and field ids were accepted, so a mistake in those is
    // reported before an unknown mode.
    throw core::Error("invalid_arguments", "`mode` must be \"redacted\", \"allVisible\", \"json\" or \"qr\".");
  });
}

}  // namespace obx::app
