// Test fixture: one vault database in a fresh folder, the sqlite3 tool on its file, and a fixed clock.
#pragma once

#include <string>

#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/data/data_test_support.h"
#include "core/inbox/inbox_store.h"

namespace obx::core::inbox::testing {

using contacts::testing::errorOf;

struct InboxDbEnv {
  InboxDbEnv() { session(); }  // creates the database and its tables
  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }
  std::string sqlite(const std::string& sql) {
    return contacts::testing::runSqliteTool(data.dbFile(vaultId).string(), sql);
  }

  data::testing_support::DataEnv data;
  std::string vaultId = "v1inbox";
  int64_t now = 1700000000000;
};

}  // namespace obx::core::inbox::testing
