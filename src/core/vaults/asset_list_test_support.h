// Test helpers: realistic `asset_items` rows (with their full-text row), tag assignments and
// custody bindings written straight through the vault SQL client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::vaults::testing_support {

// Set `trashedAt` or `archivedAt` to take an item out of the live set. Presence is what counts, so
// a timestamp of 0 still marks it.
struct TestItem {
  std::string id;
  std::string category = "credential";
  std::string title;
  int64_t updatedAt = 0;
  std::optional<int64_t> trashedAt;
  std::optional<int64_t> archivedAt;
  std::optional<std::string> listPreview;
};

// Writes the items in one transaction.
inline void insertItems(data::VaultSqlClient& client, const std::string& vaultId, const std::vector<TestItem>& items) {
  auto s = client.openVaultDb(vaultId);
  // Turns an empty optional into a JSON null, so the parameter array keeps its twelve entries
  // whatever the item leaves unset.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  s.withTransaction([&] {
    for (const auto& item : items) {
      // The title is bound twice, for `tit` and `stx`, so the searchable text equals the title.
      // The encrypted columns get the same constants for each item.
      s.runStatement(
          "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx, sbl, lpr, tat, arc, payload_cek_wrap_ciphertext, "
          "payload_cek_wrap_iv) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?)",
          nlohmann::json::array({item.id, item.category, item.title, "c2VhbGVkLXBheWxvYWQtYnl0ZXM=",
                                 "bm9uY2UtMTJieXQ=", item.updatedAt, item.title, opt(item.listPreview),
                                 opt(item.trashedAt), opt(item.archivedAt), "d3JhcHBlZC1rZXk=", "d3JhcC1ub25jZQ=="}));
      // Only live items get a search row. It must follow the insert above, because the SELECT
      // copies the new row's rowid and so ties both rows together.
      if (!item.trashedAt && !item.archivedAt)
        s.runStatement(
            "INSERT INTO asset_items_search_fts (rowid, stx) SELECT rowid, stx FROM asset_items WHERE id = ?",
            nlohmann::json::array({item.id}));
    }
  });
}

inline void insertItem(data::VaultSqlClient& client, const std::string& vaultId, const TestItem& item) {
  insertItems(client, vaultId, {item});
}

// The tag id doubles as its name and normalized name. OR IGNORE lets several items share one tag,
// as later calls skip the existing tag row.
inline void tagItem(data::VaultSqlClient& client, const std::string& vaultId, const std::string& tagId,
                    const std::string& itemId) {
  auto s = client.openVaultDb(vaultId);
  s.runStatement(
      "INSERT OR IGNORE INTO vault_tags (id, name, name_normalized, color, created_at, updated_at) "
      "VALUES (?, ?, ?, NULL, 1, 1)",
      nlohmann::json::array({tagId, tagId, tagId}));
  s.runStatement(
      "INSERT INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES (?, 'asset_item', ?, 1)",
      nlohmann::json::array({tagId, itemId}));
}

// The binding id comes from the item id: "a1" gives "binding-a1", so a second call for the same
// item reuses that id.
inline void bindHolderWallet(data::VaultSqlClient& client, const std::string& vaultId, const std::string& itemId) {
  auto s = client.openVaultDb(vaultId);
  s.runStatement(
      "INSERT INTO asset_custody_bindings (id, asset_item_id, issuer_key_did, custody_role, created_at, updated_at) "
      "VALUES (?, ?, 'did:key:zIssuer', 'holder_wallet', 1, 1)",
      nlohmann::json::array({"binding-" + itemId, itemId}));
}

}  // namespace obx::core::vaults::testing_support
