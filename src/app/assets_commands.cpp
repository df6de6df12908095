// The records of the unlocked vault for the page: the item service's operations, the repository's
// reads and the payload of one record at a time. Records answer with their sealed payload as
// stored (ciphertext); the vault key and content keys never leave the engine, and a decrypted
// payload is answered only for the one record asked for.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/travel_visibility.h"
#include "core/assets/search/search_text.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace assets = core::assets;

// Looks at the argument twice: first whether it was given at all, then through `textList` for the
// typed reading. A missing list and an empty one both come back empty, which suits creating a
// record; a patch must tell the two apart and uses `textListMember` instead.
std::vector<std::string> optionalTextList(const Call& call, std::string_view key) {
  auto present = argValue(call.args().optionalAny(key));
  if (!present) return {};
  return argValue(call.args().textList(key));
}

// Keeps three cases apart for a patch. A missing or null member gives `nullopt`, `[]` gives an
// engaged but empty list, and `["a"]` gives one entry. Merging the first two would turn "leave the
// tags alone" into "remove the tags".
std::optional<std::vector<std::string>> textListMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw core::Error("invalid_args", std::string("`") + key + "` must be a list of texts.");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One entry that is not text refuses the whole list; nothing collected so far is handed on.
    if (!v.is_string()) throw core::Error("invalid_args", std::string("`") + key + "` must be a list of texts.");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Turns the page's JSON into a typed patch in which an unset member stands for no change. Null
// counts as absent, so `{"title": null, "tagIds": []}` leaves the title unset but carries an empty
// tag list. Only the shapes are checked here; rules such as a blank title or an impossible date
// are left to the item service.
assets::AssetItemPatch readPatch(const Json& patch) {
  if (!patch.is_object()) throw core::Error("invalid_args", "`patch` must be an object.");
  // Unknown names are refused before anything is read. A misspelt `tagIDs` would otherwise pass as
  // an empty patch and the caller would be told the update worked. A new patch member has to be
  // added to this list as well as read below.
  for (const auto& [key, v] : patch.items())
    if (key != "title" && key != "payload" && key != "extraFieldTypes" && key != "tagIds")
      throw core::Error("invalid_args", "Unknown patch member: " + key);
  assets::AssetItemPatch out;
  if (auto it = patch.find("title"); it != patch.end() && !it->is_null()) {
    if (!it->is_string()) throw core::Error("invalid_args", "`title` must be text.");
    out.title = it->get<std::string>();
  }
  if (auto it = patch.find("payload"); it != patch.end() && !it->is_null()) {
    if (!it->is_object()) throw core::Error("invalid_args", "`payload` must be an object.");
    out.payload = *it;
  }
  out.extraFieldTypes = textListMember(patch, "extraFieldTypes");
  out.tagIds = textListMember(patch, "tagIds");
  return out;
}

// Builds the filters that the page listing and the count share. What the page sends is merged over
// the defaults, and the travel mode is set last.
assets::AssetListFilters readFilters(Engine& engine, const Call& call) {
  assets::AssetListFilters filters;
  if (auto given = argValue(call.args().optionalAny("filters")))
    filters = core::vaults::mergeAssetListFilters(filters, core::vaults::parseAssetListFilterPatch(*given));
  // This must stay after the merge: with a vault unlocked, the stored setting replaces whatever
  // travel mode the page's own filters carried. Without an unlocked vault nothing is set here, and
  // the callers stop at `activeSession`.
  if (auto vaultId = engine.unlockedVault()) {
    auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
    // A vault without stored meta is read as null here, so the pointer-like result is never
    // followed when empty.
    filters.travelMode = core::vaults::activeTravelModeFilter(meta ? *meta : Json(nullptr));
  }
  return filters;
}

// The unlocked vault's database ("Vault is locked." without one).
core::data::VaultDbSession activeSession(Engine& engine) {
  return engine.sqlClient().openVaultDb(engine.assets().items().getActiveAssetItemVault());
}

}  // namespace

TravelView travelView(Engine& engine) {
  // The vault id is read once and used for both parts, so the session and the travel filter belong
  // to the same vault.
  const std::string vaultId = engine.assets().items().getActiveAssetItemVault();
  return TravelView{engine.sqlClient().openVaultDb(vaultId), engine.travelFilter(vaultId)};
}

// Registers the record commands in two ways: those that change a record through `write`, which
// also restarts the idle countdown, and the rest straight on the table. Each handler holds the
// shared engine, so the engine lives at least as long as the registered commands.
void registerAssetsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // The service is looked up on every call rather than kept. The explicit reference return type
  // matters: without it the lambda would return by value and try to copy the service.
  auto service = [engine]() -> assets::AssetItemService& { return engine->assets().items(); };
  // A change of records asked for from the page is the user's activity like a key press: the idle
  // countdown starts again from its end, so records saved one after another keep the vault open.
  auto write = [&table, engine](std::string name, platform::SyncHandler handler) {
    // The stored handler captures the engine and the inner handler but not `table`, which `write`
    // holds by reference only while this function runs.
    table.core(std::move(name), [engine, handler = std::move(handler)](Call& call) -> Result<Json> {
      Result<Json> result = handler(call);
      // Runs after the handler so that the countdown starts from the end of the work. A handler
      // that throws does not get here; one that returns a `fail` result does.
      engine->sessionParts().session().touchActivity();
      return result;
    });
  };

  write("assets.createAssetItem", [service](Call& call) -> Result<Json> {
    const std::string category = argValue(call.args().text("category"));
    const std::string title = argValue(call.args().text("title"));
    const Json payload = argValue(call.args().any("payload"));
    if (!payload.is_object()) return fail("invalid_args", "`payload` must be an object.");
    // Without an `origin` argument the default-constructed value goes to the service, and such a
    // record is stored with source `manual` and an empty detail.
    assets::ItemOrigin origin;
    if (auto given = argValue(call.args().optionalAny("origin"))) {
      if (!given->is_object() || !given->contains("source") || !(*given)["source"].is_string())
        return fail("invalid_args", "`origin` must be {source, detail?}.");
      origin.source = (*given)["source"];
      // The detail is optional: when it is missing or not an object, the default detail stays and
      // the record is still created.
      if (auto d = given->find("detail"); d != given->end() && d->is_object()) origin.detail = *d;
    }
    return service()
        .createAssetItem(category, title, payload, optionalTextList(call, "tagIds"),
                         optionalTextList(call, "extraFieldTypes"), origin)
        .toJson();
  });
  write("assets.updateAssetItem", [service](Call& call) -> Result<Json> {
    const std::string id = argValue(call.args().text("id"));
    // The patch is read in full before the service is called, so a malformed one throws with the
    // record untouched. The answer is null; the new state travels in the `AssetItemUpdated` event.
    service().updateAssetItem(id, readPatch(argValue(call.args().any("patch"))));
    return Json(nullptr);
  });
  write("assets.changeAssetItemCategory", [service](Call& call) -> Result<Json> {
    const std::string id = argValue(call.args().text("id"));
    const std::string target = argValue(call.args().text("target"));
    return service().changeAssetItemCategory(id, target).toJson();
  });
  // Both names share one handler, so `deleteAssetItem` also only moves a record to the trash.
  // Final removal is `permanentDeleteAssetItem` or `emptyTrash`.
  for (const char* name : {"assets.trashAssetItem", "assets.deleteAssetItem"}) {
    write(name, [service](Call& call) -> Result<Json> {
      service().trashAssetItem(argValue(call.args().text("id")));
      return Json(nullptr);
    });
  }
  write("assets.restoreAssetItem", [service](Call& call) -> Result<Json> {
    return service().restoreAssetItem(argValue(call.args().text("id"))).toJson();
  });
  write("assets.archiveAssetItem", [service](Call& call) -> Result<Json> {
    service().archiveAssetItem(argValue(call.args().text("id")));
    return Json(nullptr);
  });
  write("assets.unarchiveAssetItem", [service](Call& call) -> Result<Json> {
    return service().unarchiveAssetItem(argValue(call.args().text("id"))).toJson();
  });
  write("assets.permanentDeleteAssetItem", [service](Call& call) -> Result<Json> {
    // Works on a trashed record; a live one is answered with "Asset not found."
    service().permanentDeleteAssetItem(argValue(call.args().text("id")));
    return Json(nullptr);
  });
  // The answer is the number of records removed, 0 for an empty trash.
  write("assets.emptyTrash", [service](Call&) -> Result<Json> { return Json(service().emptyTrash()); });
  table.core("assets.decryptAssetPayloadWithExtras", [service](Call& call) -> Result<Json> {
    auto& items = service();
    // The page sends an id, not ciphertext: the record is fetched first and its stored payload is
    // what gets opened.
    const auto opened = items.decryptAssetPayloadWithExtras(items.getActiveAssetItem(argValue(call.args().text("id"))));
    return Json{{"payload", opened.payload}, {"extraFieldTypes", opened.extraFieldTypes}};
  });
  table.core("assets.decryptAssetPayload", [service](Call& call) -> Result<Json> {
    auto& items = service();
    return items.decryptAssetPayload(items.getActiveAssetItem(argValue(call.args().text("id"))));
  });
  // Takes a plain payload and two category names but no record id, so the page can show what a
  // change of type would do to values before asking for it.
  table.core("assets.migratePayloadToCategory", [service](Call& call) -> Result<Json> {
    const std::string from = argValue(call.args().text("from"));
    const std::string to = argValue(call.args().text("to"));
    const Json payload = argValue(call.args().any("payload"));
    return service().migratePayloadToCategory(from, to, payload, optionalTextList(call, "extraFieldTypes")).toJson();
  });
  table.core("assets.rebuildExpirySchedules", [engine, service](Call&) -> Result<Json> {
    // The service wants the vault id as an argument here, so the lock is checked first and
    // answered as a `vault_locked` result.
    const auto vaultId = engine->unlockedVault();
    if (!vaultId) return fail("vault_locked", "Vault is locked.");
    const auto result = service().rebuildExpirySchedules(*vaultId);
    return Json{{"indexed", result.indexed}, {"removed", result.removed}};
  });

  // Links between two records (the linked-items panel).
  table.core("assets.createItemLink", [service](Call& call) -> Result<Json> {
    return service().createItemLink(argValue(call.args().text("itemA")), argValue(call.args().text("itemB"))).toJson();
  });
  table.core("assets.removeItemLink", [service](Call& call) -> Result<Json> {
    service().removeItemLink(argValue(call.args().text("linkId")));
    return Json(nullptr);
  });
  // A linked record that travel mode hides is left out, as it is from the list.
  table.core("assets.listLinkedItems", [engine, service](Call& call) -> Result<Json> {
    const auto linkedItems = service().listLinkedItems(argValue(call.args().text("itemId")));
    // One view is taken for the whole list, so every linked record is judged by the same filter.
    const TravelView view = travelView(*engine);
    Json out = Json::array();
    for (const auto& linked : linkedItems)
      if (view.shows(linked.id, linked.category, linked.title)) out.push_back(linked.toJson());
    return out;
  });

  // Reads of the repository.
  table.core("assets.getAssetItem", [service](Call& call) -> Result<Json> {
    return service().getActiveAssetItem(argValue(call.args().text("id"))).toJson();
  });
  // The detail pane's read: the record, or null when there is none, it lies in the trash or travel
  // mode hides it, so a hidden or trashed record reads as missing even when its id arrives by URL.
  table.core("assets.getVisibleAssetItem", [engine](Call& call) -> Result<Json> {
    const std::string id = argValue(call.args().text("id"));
    const std::string vaultId = engine->assets().items().getActiveAssetItemVault();
    const auto item = assets::getAssetItem(activeSession(*engine), id);
    // A trashed record still has its row, so finding one is not enough. Archived records pass this
    // check and stay visible.
    if (!item || item->trashedAt) return Json(nullptr);
    // A null filter means there is nothing to hide, and the record goes straight to the answer.
    const Json travel = engine->travelFilter(vaultId);
    if (!travel.is_null()) {
      // The record's tags are read only when hiding goes by tag. In the other modes the check gets
      // an empty list, which saves a query.
      const bool byTags = travel.value("filterMode", "") == "hide_tags";
      const auto tagIds = byTags ? engine->tags().getEntityTagIds("asset_item", id) : std::vector<std::string>{};
      if (!core::vaults::isVisibleInTravelMode(item->toListRow(), travel, tagIds)) return Json(nullptr);
    }
    return item->toJson();
  });
  table.core("assets.listAssetItemsPage", [engine](Call& call) -> Result<Json> {
    const auto filters = readFilters(*engine, call);
    // With neither argument given, the answer is the first 50 rows.
    const auto offset = static_cast<int64_t>(argValue(call.args().optionalU64("offset")).value_or(0));
    const auto limit = static_cast<int64_t>(argValue(call.args().optionalU64("limit")).value_or(50));
    Json rows = Json::array();
    for (const auto& row : assets::listAssetItemsPage(activeSession(*engine), filters, offset, limit))
      rows.push_back(row.toJson());
    return rows;
  });
  table.core("assets.countAssetItems", [engine](Call& call) -> Result<Json> {
    // Uses the same filters as the page listing, so the total agrees with the rows that paging
    // reaches, travel mode included.
    return Json(assets::countAssetItems(activeSession(*engine), readFilters(*engine, call)));
  });
  // The trash section's rows: what it shows of an item, never its sealed payload.
  table.core("assets.listTrashedAssetItems", [engine](Call&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& item : assets::listTrashedAssetItems(activeSession(*engine))) {
      // The full record is built but only five named members are copied. Picking by name keeps a
      // member added to `toJson` later out of this list until someone adds it here.
      const Json full = item.toJson();
      out.push_back(Json{{"id", full["id"]},
                         {"title", full["title"]},
                         {"category", full["category"]},
                         {"trashedAt", full["trashedAt"]},
                         {"updatedAt", full["updatedAt"]}});
    }
    return out;
  });
  table.core("assets.rebuildSearchIndex", [engine](Call&) -> Result<Json> {
    // The session is held in a variable because the transaction and the rebuild inside it must use
    // the same one.
    auto session = activeSession(*engine);
    session.withTransaction([&] { assets::rebuildSearchIndex(session); });
    return Json(nullptr);
  });
}

}  // namespace obx::app
