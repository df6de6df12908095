// Duplicate warnings for the item editor: the hints for a record about to be saved, the pairs the user
// silenced, and clearing them. Hints reach the page with their dismissal key only; the matched values
// stay in the engine, and dismissing finds the hints again for the same input rather than trusting
// values sent back.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/assets/duplicate_hints.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace assets = core::assets;

// Shared by finding and dismissing, so both read the same record in the same way. Category and
// title are required texts, though they may be empty; the other fields are optional, and one of
// the wrong type is ignored as if it were absent.
assets::DuplicateCheckInput readInput(const Json& value) {
  if (!value.is_object()) throw core::Error("invalid_args", "The record to check must be an object.");
  assets::DuplicateCheckInput input;
  auto textOf = [&](const char* name) -> std::string {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) throw core::Error("invalid_args", std::string("`") + name + "` must be a text.");
    return it->get<std::string>();
  };
  input.category = textOf("category");
  input.title = textOf("title");
  if (auto it = value.find("payload"); it != value.end() && it->is_object()) input.payload = *it;
  // Entries that are not texts are skipped one by one: ["url", 5] is read as ["url"].
  if (auto it = value.find("extraFieldTypes"); it != value.end() && it->is_array()) {
    std::vector<std::string> extras;
    for (const auto& type : *it)
      if (type.is_string()) extras.push_back(type.get<std::string>());
    input.extraFieldTypes = std::move(extras);
  }
  if (auto it = value.find("excludeItemId"); it != value.end() && it->is_string()) input.excludeItemId = it->get<std::string>();
  if (auto it = value.find("currentItemUpdatedAt"); it != value.end() && it->is_number_integer())
    input.currentItemUpdatedAt = it->get<int64_t>();
  return input;
}

// Copies the fields one by one, so a field added to the hint later stays in the engine until it is
// named here. The dismissal key is worked out by the service for each hint.
Json hintsJson(assets::DuplicateHintService& service, const std::vector<assets::DuplicateHint>& hints) {
  Json out = Json::array();
  for (const auto& hint : hints)
    out.push_back({{"kind", hint.kind},
                   {"otherAssetItemId", hint.otherAssetItemId},
                   {"otherTitle", hint.otherTitle},
                   {"messageKey", hint.messageKey},
                   {"dismissalKey", service.dismissalKeyOf(hint)}});
  return out;
}

}  // namespace

void registerDuplicatesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("duplicates.findDuplicateHints", [engine](Call& call) -> Result<Json> {
    auto& service = engine->assets().duplicates();
    const auto hints = service.findDuplicateHints(readInput(argValue(call.args().any("input"))));
    // The flag and the list come from the same search, so they cannot disagree.
    return Json{{"hints", hintsJson(service, hints)}, {"hasNonTitleHint", assets::hasNonTitleDuplicateHint(hints)}};
  });
  table.core("duplicates.dismissDuplicateHints", [engine](Call& call) -> Result<Json> {
    auto& service = engine->assets().duplicates();
    const auto input = readInput(argValue(call.args().any("input")));
    const auto keys = argValue(call.args().textList("dismissalKeys"));
    // With nothing to dismiss, the answer is an empty list and no search is run. The input has
    // been read by then, so a malformed record is still refused.
    if (keys.empty()) return Json::array();
    // The keys are handed over together with the hints found just now, so the page supplies only
    // keys and never the values behind them.
    return Json(service.dismissDuplicateHints(service.findDuplicateHints(input), keys, input));
  });
  table.core("duplicates.clearDuplicateHintDismissals", [engine](Call&) -> Result<Json> {
    engine->assets().duplicates().clearDuplicateHintDismissals();
    return Json(nullptr);
  });
  table.core("duplicates.getDuplicateSettings", [engine](Call&) -> Result<Json> {
    // Comes first because whether writing is allowed depends on which vault is unlocked. The two
    // answers are independent: the warnings can be on in a vault that cannot be written.
    const auto vaultId = requireUnlockedVault(*engine);
    return Json{{"featureOn", engine->featureToggles().isFeatureEnabled("duplicateWarnings")},
                {"canWrite", vaultWritable(*engine, vaultId)}};
  });
}

}  // namespace obx::app
