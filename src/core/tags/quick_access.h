// Quick access: pinned items (at most 12), pinned tags (at most 8) and the 15 items opened most
// recently, in three small tables of the vault database that sync does not carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/tags/tag_service.h"
#include "core/util/error.h"

namespace obx::core::tags {

inline constexpr int64_t kMaxPinnedItems = 12;
inline constexpr int64_t kMaxPinnedTags = 8;
inline constexpr int64_t kRecentItemsLimit = 15;
inline constexpr int64_t kRecentAccessThrottleMs = 30000;

// The repository's refusals; the service turns the limit ones into catalogue texts.
class PinLimitError : public Error {
 public:
  PinLimitError() : Error("pin_limit", "Maximum pinned items reached.") {}
};
class PinReorderError : public Error {
 public:
  PinReorderError() : Error("pin_reorder_mismatch", "Pinned item order does not match current pins.") {}
};
class TagPinLimitError : public Error {
 public:
  TagPinLimitError() : Error("tag_pin_limit", "Maximum pinned tags reached.") {}
};
class TagPinReorderError : public Error {
 public:
  TagPinReorderError() : Error("tag_pin_reorder_mismatch", "Pinned tag order does not match current pins.") {}
};

// The limit is checked before anything else, so re-pinning a pinned item also fails while 12 are
// pinned; a pinned item otherwise stays where it is; a new pin goes after the highest position.
void insertAssetPin(const data::VaultDbSession& s, std::string_view assetItemId, int64_t now);
void deleteAssetPin(const data::VaultDbSession& s, std::string_view assetItemId);
std::vector<std::string> listPinnedItemIds(const data::VaultDbSession& s);
// `ids` must be the current pins, each once, in their new order; one transaction.
void reorderAssetPins(const data::VaultDbSession& s, const std::vector<std::string>& ids);

void insertTagPin(const data::VaultDbSession& s, std::string_view tagId, int64_t now);
void deleteTagPin(const data::VaultDbSession& s, std::string_view tagId);
bool isTagPinned(const data::VaultDbSession& s, std::string_view tagId);
std::vector<std::string> listPinnedTagIds(const data::VaultDbSession& s);
void reorderTagPins(const data::VaultDbSession& s, const std::vector<std::string>& ids);

struct RecentTouch {
  bool touched = false;
  int64_t accessedAt = 0;
};
// Less than 30 s after the stored access: untouched, with the stored time. Otherwise the access is
// stored and all but the 15 newest rows are dropped.
RecentTouch touchRecentAccess(const data::VaultDbSession& s, std::string_view assetItemId, int64_t now);
void deleteRecentAccess(const data::VaultDbSession& s, std::string_view assetItemId);
std::vector<std::string> listRecentItemIds(const data::VaultDbSession& s, int64_t limit = kRecentItemsLimit);
void clearRecentAccess(const data::VaultDbSession& s);

// The quick-access panel's entry: {id, category, title}.
struct QuickAccessItem {
  std::string id;
  std::string category;
  std::string title;
  Json toJson() const { return Json{{"id", id}, {"category", category}, {"title", title}}; }
};
struct QuickAccessLists {
  std::vector<QuickAccessItem> pinned;  // pin order
  std::vector<QuickAccessItem> recent;  // newest first, pinned ones left out
  std::vector<std::string> pinnedIds;   // every pin, listed or not
  Json toJson() const;
};

// The pin and recent-access service over the active vault (the same context as the tag service).
class QuickAccessService {
 public:
  explicit QuickAccessService(TagServiceContext context) : ctx_(std::move(context)) {}

  // A full list becomes "quickAccess.pinLimit"; publishes AssetPinned also for a pinned item.
  void pinAssetItem(std::string_view assetItemId);
  void unpinAssetItem(std::string_view assetItemId);
  // `pinnedNow` is what the screen shows: true unpins, false pins.
  void setItemPinned(std::string_view assetItemId, bool pinnedNow);
  // Allowed without the writer role; publishes AssetRecentAccess only for a recorded access.
  RecentTouch noteRecentAccess(std::string_view assetItemId);
  void clearRecentItems();
  void reorderPinnedItems(const std::vector<std::string>& ids);

  // A full list becomes "tags.pinLimit".
  void pinTag(std::string_view tagId);
  void unpinTag(std::string_view tagId);
  void setTagPinned(std::string_view tagId, bool pinnedNow);
  void reorderPinnedTags(const std::vector<std::string>& ids);
  std::vector<std::string> listPinnedTagIdsInVault();

  // The panel's lists: live items only (neither trashed nor archived), the travel filter (as
  // vaults::activeTravelModeFilter gives it, or null) applied.
  QuickAccessLists loadQuickAccess(const Json& travelFilter);

 private:
  TagServiceContext ctx_;
};

}  // namespace obx::core::tags
