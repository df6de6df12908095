// Test fixture of the sync engine: one vault (one Key DID) on two devices, each with its own
// database folder, metadata, bus, writer role and blob store, and the sqlite3 tool on each database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/assets/asset_repository.h"
#include "core/data/data_test_support.h"
#include "core/keys/vault_did.h"
#include "core/sync/replica_sync.h"
#include "core/sync/sync_recorder.h"
#include "core/sync/sync_test_support.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::sync::testing_support {

struct Device {
  Device(const keys::VaultKeyDidKeys& identity, std::string vaultIdIn)
      : keys(identity), vaultId(std::move(vaultIdIn)) {
    writer.setVaultDatabasePathResolver([this](std::string_view id) { return data.dbFile(std::string(id)).string(); });
    meta.upsertVaultMeta(vaultId, {{"vaultId", vaultId},
                                   {"displayName", "Home"},
                                   {"saltHex", "00112233445566778899aabbccddeeff"},
                                   {"createdAt", 1},
                                   {"keyDid", keys.keyDid},
                                   {"keyDidSignPublicKeyJwkJson", keys.signPublicKeyJwk.dump()}});
    writer.acquire(vaultId);
  }
  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }
  std::string sqlite(const std::string& sql) { return sqliteTool(data.dbFile(vaultId).string(), sql); }
  // A record as sync carries it: opaque sealed texts, the given times.
  void putItem(const std::string& id, int64_t updatedAt, std::optional<int64_t> archivedAt = std::nullopt,
               std::optional<int64_t> trashedAt = std::nullopt, const std::string& payload = "c2VhbGVk",
               const std::string& category = "note") {
    assets::AssetItem item;
    item.id = id;
    item.category = category;
    item.title = "Title " + id;
    item.encryptedPayload = payload;
    item.iv = "aXY=";
    item.updatedAt = updatedAt;
    item.archivedAt = archivedAt;
    item.trashedAt = trashedAt;
    assets::upsertAssetItemFromSync(session(), item);
  }

  // This device's own save of an item at `at`, and a deletion recorded at `at`.
  void markLocalEdit(const std::string& itemId, int64_t at) {
    auto s = session();
    s.withTransaction([&] { recorder.recordLocalItemEdit(s, vaultId, itemId, at); });
  }
  void recordFloor(std::string_view type, const std::string& id, int64_t at) {
    auto s = session();
    s.withTransaction([&] { upsertEntityTombstone(s, type, id, at); });
  }

  const keys::VaultKeyDidKeys& keys;
  std::string vaultId;
  data::testing_support::DataEnv data;
  int64_t now = 1700000000000;
  int ids = 0;
  vaults::VaultMetaStore meta{data.client, [this] { return now; }};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  data::BlobStore blobs{data.layout};
  bool locked = false;
  SyncRecorder recorder{[this] { return now; }};
  SyncServices services{data.client, meta, bus, writer, nullptr, &blobs, [this] { return now; },
                        [this] { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(++ids % 10); },
                        [this]() -> const keys::VaultKeyDidKeys* { return locked ? nullptr : &keys; }};
};

// One vault on two devices.
struct TwoDevices : ::testing::Test {
  keys::VaultKeyDidKeys identity = keys::generateRandomVaultKeyDid();
  std::string vaultId = vaults::deriveVaultIdFromKeyDid(identity.keyDid);
  Device a{identity, vaultId};
  Device b{identity, vaultId};
};

}  // namespace obx::core::sync::testing_support
