// The item service over a fresh vault database, a test key and recording neighbours, shared by the
// tests of the service and of the tools built on it.
#pragma once

#include <gtest/gtest.h>

#include "core/assets/asset_item_service.h"
#include "core/crypto/crypto.h"
#include "core/data/data_test_support.h"

namespace obx::core::assets::testing_support {

// Every call the service makes of its sync neighbours, in order.
struct RecordingSyncPort : ItemSyncPort {
  std::vector<std::string> calls;
  bool cloud = false;
  void scheduleSyncAfterLocalChange(const std::string&) override { calls.push_back("syncNow"); }
  void scheduleSyncIfEnabled(const std::string&) override { calls.push_back("syncIfEnabled"); }
  bool isCloudSyncEnabled(const std::string&) override { return cloud; }
  void recordSyncTombstone(const std::string&, std::string_view kind, std::string_view, int64_t at) override {
    calls.push_back("syncTombstone " + std::string(kind) + " " + std::to_string(at));
  }
  void recordEntityTombstone(const data::VaultDbSession& tx, std::string_view type, std::string_view id,
                             int64_t at) override {
    upsertEntityTombstone(tx, type, id, at);
    calls.push_back("entityTombstone " + std::string(type) + " " + std::to_string(at));
  }
  void recordLocalItemEdit(const std::string&, const std::string&, int64_t at) override {
    calls.push_back("localEdit " + std::to_string(at));
  }
};

struct ServiceEnv : ::testing::Test {
  ServiceEnv() {
    writer.setVaultDatabasePathResolver([this](std::string_view id) { return data.dbFile(std::string(id)).string(); });
    data.client.openVaultDb(vaultId);
    writer.acquire(vaultId);
    templates.loadCategoryTemplates(vaultId);
    unsubscribe = bus.subscribe([this](const events::VaultEventEnvelope& e) {
      if (e.type() != "WriterLockAcquired") published.push_back(std::string(e.type()));
    });
  }
  ~ServiceEnv() override { unsubscribe(); }

  data::testing_support::DataEnv data;
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  std::string vaultId = "vaultitems";
  events::SecurityActivityLog activity{[this](const std::string& id) { return data.client.openVaultDb(id); },
                                       [this] { return std::optional<std::string>(vaultId); }, writer};
  templates::CategoryTemplateStore templates{data.client};
  RecordingSyncPort sync;
  keys::AesKey key{crypto::randomSecret(32)};
  bool locked = false;
  int64_t now = 1700000000000;
  int ids = 0;
  std::vector<std::string> published;
  events::Unsubscribe unsubscribe;
  std::vector<std::string> reminders;
  AssetItemService service{AssetItemServiceContext{
      data.client, bus, activity, writer, templates, sync, [this] { return std::optional<std::string>(vaultId); },
      [this]() -> const keys::AesKey* { return locked ? nullptr : &key; }, [this] { return ++now; },
      [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++ids); },
      [this](const std::string& id) { reminders.push_back(id); }, {}}};

  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }
};

}  // namespace obx::core::assets::testing_support
