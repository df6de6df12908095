// Links between two records (undirected, stored once with the smaller id first), where a record came
// from (its origin row), and the local-midnight helper of the draft schedule picker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::assets {

struct AssetItemLink {
  std::string id;
  std::string sourceItemId;
  std::string targetItemId;
  int64_t createdAt = 0;
  bool operator==(const AssetItemLink&) const = default;
  nlohmann::json toJson() const;
};

// The pair in text order; equal ids stay as they are.
std::pair<std::string, std::string> orderedLinkPair(std::string_view a, std::string_view b);

std::optional<AssetItemLink> getItemLink(const data::VaultDbSession& s, std::string_view id);
// Null for equal ids.
std::optional<AssetItemLink> findItemLinkBetween(const data::VaultDbSession& s, std::string_view a, std::string_view b);
// Orders the pair; "Cannot link an item to itself." for equal ids; the pair's existing link when
// there is one, else the inserted one.
AssetItemLink insertItemLink(const data::VaultDbSession& s, const AssetItemLink& link);
bool deleteItemLink(const data::VaultDbSession& s, std::string_view id);
int64_t countItemLinksOfItem(const data::VaultDbSession& s, std::string_view itemId);
std::vector<AssetItemLink> listItemLinksOfItem(const data::VaultDbSession& s, std::string_view itemId);
std::vector<AssetItemLink> listItemLinks(const data::VaultDbSession& s);
std::vector<AssetItemLink> listItemLinksSince(const data::VaultDbSession& s, int64_t watermark);
// Orders the pair; a self link is ignored. A known id takes the incoming pair and time only when
// the incoming time is later. A pair already stored under another id keeps the stored link: the
// pair is one relation whatever id a peer gave it.
void upsertItemLinkFromSync(const data::VaultDbSession& s, const AssetItemLink& link);

struct AssetItemOrigin {
  std::string itemId;
  std::string source = "manual";
  nlohmann::json detail = nlohmann::json::object();
  int64_t createdAt = 0;
  nlohmann::json toJson() const;
};

std::optional<AssetItemOrigin> getItemOrigin(const data::VaultDbSession& s, std::string_view itemId);
// The stored origin, else source "manual" with an empty detail and time 0.
AssetItemOrigin getItemOriginOrManual(const data::VaultDbSession& s, std::string_view itemId);
std::vector<AssetItemOrigin> listItemOrigins(const data::VaultDbSession& s);
std::vector<AssetItemOrigin> listItemOriginsSince(const data::VaultDbSession& s, int64_t watermark);
// A known item takes the incoming source, detail and time only when the incoming time is later.
void upsertItemOriginFromSync(const data::VaultDbSession& s, const AssetItemOrigin& origin);
// The item accepted from that inbox message, if any.
std::optional<std::string> findItemOriginForInboxMessage(const data::VaultDbSession& s, std::string_view messageId);

// Milliseconds since the epoch of 00:00 local time (the process's time zone) on that day; month
// 1-12. Throws for a date that does not exist.
int64_t localMidnightMs(int year, int month, int day);

}  // namespace obx::core::assets
