// The tag hub: everything that carries one tag, one short section per kind of record, and the data
// behind the dashboard's tag list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/tags/tag_repository.h"

namespace obx::core::tags {

inline constexpr int64_t kTagHubSectionRows = 8;

// The first rows (at most 8) and the count of one kind of record carrying a tag.
struct TagHubSection {
  std::string entity;  // "asset", "contact" or "inbox"
  int64_t count = 0;
  Json rows = Json::array();
};

// Records other than items come from their own features; each source answers for its kind, or is
// left empty while that feature is not built or switched off.
using TagHubSectionSource =
    std::function<std::optional<TagHubSection>(const data::VaultDbSession& s, const VaultTag& tag)>;

struct TagHubOptions {
  Json travelFilter = nullptr;  // vaults::activeTravelModeFilter, or null
  TagHubSectionSource contacts;
  TagHubSectionSource inbox;
};

// {tag, sections (asset, contact, inbox: only those with records), isPinned}, or null when no tag
// has that name (in any case, with outer spaces). Item rows: {entity "asset", id, title, subtitle
// (the category's label), updatedAt, category, isPinned}, newest first.
Json loadTagHubData(const data::VaultDbSession& s, std::string_view name, const TagHubOptions& options);

// The shortened form of a DID in hub rows: unchanged up to 24 characters, else the first 14, "…"
// and the last 8.
std::string shortenDid(std::string_view did);

// What the dashboard tag list is built from: every tag, the usage of each (all kinds), and the
// pinned tag ids in pin order: {tags, usage: {tagId: usage}, pinnedIds}.
Json loadTagStoreData(const data::VaultDbSession& s);

}  // namespace obx::core::tags
