// The item service over a fresh vault database, a test key and recording neighbours, shared by the
// tests of the service and of the tools built on it.
#pragma once

#include <gtest/gtest.h>

#include "core/assets/asset_item_service.h"
#include "core/crypto/crypto.h"
#include "core/data/data_test_support.h"
#include "core/sync/sync_test_support.h"

namespace obx::core::assets::testing_support {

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
  // Vaults a sync was scheduled for, after each commit that recorded a change.
  std::vector<std::string> scheduled;
  sync::SyncRecorder sync{[this] { return now; }, [this](const std::string& id) { scheduled.push_back(id); }};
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
  // What the sqlite3 tool prints for `sql` on the vault's database file.
  std::string sqlite(const std::string& sql) {
    return sync::testing_support::sqliteTool(data.dbFile(vaultId).string(), sql);
  }
};

}  // namespace obx::core::assets::testing_support
