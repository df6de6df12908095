// The item service's links between two items. A link is one undirected row; the repository orders
// the pair and answers the stored row when the pair already exists, so a concurrent creation of the
// same pair (another window, a sync merge) yields one link and one event.
#include <map>

#include "core/assets/asset_item_service.h"
#include "core/assets/links_and_origins.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"

namespace obx::core::assets {

Json LinkedItem::toJson() const {
  return {{"id", id}, {"title", title}, {"category", category}, {"linkId", linkId}};
}

AssetItemLink AssetItemService::createItemLink(std::string_view a, std::string_view b) {
  const Open open = openVault(true);
  if (a == b) throw i18n::catalogueError("item_link_self", "assets.linked.error.self");
  requireItem(open, a);
  requireItem(open, b);
  if (auto existing = findItemLinkBetween(open.session, a, b)) return *existing;

  const AssetItemLink fresh{ctx_.newId(), std::string(a), std::string(b), ctx_.clock()};
  AssetItemLink stored;
  open.session.withTransaction([&] {
    // Counted inside the write so that two creations cannot both pass the check.
    if (countItemLinksOfItem(open.session, a) >= kItemLinkLimit ||
        countItemLinksOfItem(open.session, b) >= kItemLinkLimit)
      throw i18n::catalogueError("item_link_limit", "assets.linked.error.limit", Json{{"max", kItemLinkLimit}});
    stored = insertItemLink(open.session, fresh);
    if (stored.id == fresh.id) ctx_.sync.recordChange(open.session, open.vaultId);
  });
  // Only a row this call wrote is news; a pair that appeared meanwhile was announced by its writer.
  if (stored.id == fresh.id) {
    events::emitAssetItemLinkCreated(ctx_.bus, open.vaultId, stored.toJson());
  }
  return stored;
}

void AssetItemService::removeItemLink(std::string_view linkId) {
  const Open open = openVault(true);
  std::optional<AssetItemLink> link;
  bool deleted = false;
  const int64_t removedAt = ctx_.clock();
  open.session.withTransaction([&] {
    link = getItemLink(open.session, linkId);
    deleted = link && deleteItemLink(open.session, linkId);
    if (deleted) ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindItemLink, link->id, removedAt);
  });
  if (!deleted) throw i18n::catalogueError("item_link_not_found", "assets.linked.error.notFound");
  events::emitAssetItemLinkRemoved(ctx_.bus, open.vaultId, link->id, link->sourceItemId, link->targetItemId, removedAt);
}

std::vector<LinkedItem> AssetItemService::listLinkedItems(std::string_view itemId) {
  const Open open = openVault(false);
  const auto links = listItemLinksOfItem(open.session, itemId);
  if (links.empty()) return {};
  std::vector<std::string> others;
  others.reserve(links.size());
  for (const auto& link : links) others.push_back(link.sourceItemId == itemId ? link.targetItemId : link.sourceItemId);
  std::map<std::string, AssetItem, std::less<>> byId;
  for (auto& item : listAssetItemsByIds(open.session, others)) byId.emplace(item.id, std::move(item));
  std::vector<LinkedItem> out;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto found = byId.find(others[i]);
    if (found == byId.end()) continue;
    out.push_back(LinkedItem{found->second.id, found->second.title, found->second.category, links[i].id});
  }
  return out;
}

}  // namespace obx::core::assets
