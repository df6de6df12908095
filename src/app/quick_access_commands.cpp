// Pins of items and tags and the items opened lately: the quick-access panel's lists in one call,
// pin, unpin, reorder, record an opening and clear the recent list. Changes reach the page as the
// pin, recent-access and tag-pin events.
#include <nlohmann/json.hpp>

#include "app/commands.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

// A handler over one id argument.
template <typename F>
platform::SyncHandler withId(std::shared_ptr<Engine> engine, const char* key, F fn) {
  return [engine, key, fn](Call& call) -> Result<Json> {
    auto id = call.args().text(key);
    if (!id) return id.failure();
    return fn(*engine, id.value());
  };
}

// A handler over an id and whether the screen shows it pinned now.
template <typename F>
platform::SyncHandler withIdAndPinned(std::shared_ptr<Engine> engine, const char* key, F fn) {
  return [engine, key, fn](Call& call) -> Result<Json> {
    auto id = call.args().text(key);
    if (!id) return id.failure();
    auto pinned = call.args().boolean("pinnedNow");
    if (!pinned) return pinned.failure();
    fn(*engine, id.value(), pinned.value());
    return Json(nullptr);
  };
}

// A handler over the list of ids in their new order.
template <typename F>
platform::SyncHandler withOrder(std::shared_ptr<Engine> engine, F fn) {
  return [engine, fn](Call& call) -> Result<Json> {
    auto ids = call.args().textList("ids");
    if (!ids) return ids.failure();
    fn(*engine, ids.value());
    return Json(nullptr);
  };
}

}  // namespace

void registerQuickAccessCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("quickAccess.loadQuickAccess", [engine](Call&) -> Result<Json> {
    const auto vaultId = engine->tags().context().activeVault();
    const Json travel = vaultId ? engine->travelFilter(*vaultId) : Json(nullptr);
    return engine->quickAccess().loadQuickAccess(travel).toJson();
  });
  table.core("quickAccess.pinAssetItem", withId(engine, "assetItemId", [](Engine& e, const std::string& id) {
               e.quickAccess().pinAssetItem(id);
               return Json(nullptr);
             }));
  table.core("quickAccess.unpinAssetItem", withId(engine, "assetItemId", [](Engine& e, const std::string& id) {
               e.quickAccess().unpinAssetItem(id);
               return Json(nullptr);
             }));
  table.core("quickAccess.setItemPinned",
             withIdAndPinned(engine, "assetItemId", [](Engine& e, const std::string& id, bool pinnedNow) {
               e.quickAccess().setItemPinned(id, pinnedNow);
             }));
  table.core("quickAccess.noteRecentAccess", withId(engine, "assetItemId", [](Engine& e, const std::string& id) {
               const auto touch = e.quickAccess().noteRecentAccess(id);
               return Json{{"touched", touch.touched}, {"accessedAt", touch.accessedAt}};
             }));
  table.core("quickAccess.clearRecentItems", [engine](Call&) -> Result<Json> {
    engine->quickAccess().clearRecentItems();
    return Json(nullptr);
  });
  table.core("quickAccess.reorderPinnedItems", withOrder(engine, [](Engine& e, const std::vector<std::string>& ids) {
               e.quickAccess().reorderPinnedItems(ids);
             }));
  table.core("quickAccess.pinTag", withId(engine, "tagId", [](Engine& e, const std::string& id) {
               e.quickAccess().pinTag(id);
               return Json(nullptr);
             }));
  table.core("quickAccess.unpinTag", withId(engine, "tagId", [](Engine& e, const std::string& id) {
               e.quickAccess().unpinTag(id);
               return Json(nullptr);
             }));
  table.core("quickAccess.setTagPinned", withIdAndPinned(engine, "tagId", [](Engine& e, const std::string& id, bool pinnedNow) {
               e.quickAccess().setTagPinned(id, pinnedNow);
             }));
  table.core("quickAccess.reorderPinnedTags", withOrder(engine, [](Engine& e, const std::vector<std::string>& ids) {
               e.quickAccess().reorderPinnedTags(ids);
             }));
}

}  // namespace obx::app
