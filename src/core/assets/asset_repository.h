// The only code that reads and writes `asset_items` rows: rows as full records and list rows, the
// list reads over the shared filter SQL of the vault layer, and the transactional writes that the
// item service and the sync merge use. Writes keep the search text current in the same
// transaction (search/search_text.h).
//
// The `...InSession` writes run through the caller's session, inside its transaction; the others
// open their own transaction on the vault's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/vaults/asset_list_query.h"

namespace obx::core::assets {

using Json = nlohmann::json;
using vaults::AssetListFilters;
using vaults::AssetListRow;

// A whole `asset_items` row; the search text and search blob are never read back.
struct AssetItem {
  std::string id;
  std::string category;
  std::string title;
  std::string encryptedPayload;  // Base64 of the sealed payload
  std::string iv;                // Base64
  std::optional<std::string> payloadCekWrapCiphertext;
  std::optional<std::string> payloadCekWrapIv;
  int64_t updatedAt = 0;
  std::optional<int64_t> trashedAt;
  std::optional<int64_t> archivedAt;
  std::optional<std::string> listPreview;

  bool operator==(const AssetItem&) const = default;
  bool live() const { return !trashedAt && !archivedAt; }
  AssetListRow toListRow() const;
  // Every member; the unset optional ones as null.
  Json toJson() const;
};

// What the service derives from a decrypted payload for the list and the search.
struct ItemProjection {
  std::optional<std::string> searchBlob;
  std::optional<std::string> listPreview;
};

inline constexpr int64_t kListAssetItemsPageSize = 500;

// Reads.
std::optional<AssetItem> getAssetItem(const data::VaultDbSession& session, std::string_view id);

}  // namespace obx::core::assets
