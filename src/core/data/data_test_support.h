// Test fixture: an app-data folder in a fresh temp directory with the SQL service, transaction
// slots, file-system service, layout and a vault SQL client over them; plus a host decorator that
// records which host calls the client made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/data/app_data_layout.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/util/error.h"
#include "core/util/error_for_tests.h"
#include "platform/fs/app_data_dir.h"
#include "platform/fs/temp_dir_for_tests.h"

namespace obx::core::data::testing_support {

// Wraps another host and passes each call on with its arguments unchanged, adding one text entry
// to calls, so a test can check the order of calls as well as their SQL. Apart from txBegin, an
// entry is added before the call is forwarded, so a call that throws is still listed.
class RecordingHost : public VaultSqlHost {
 public:
  explicit RecordingHost(VaultSqlHost& inner) : inner_(inner) {}
  std::vector<std::string> calls;

  std::string load(const std::string& db) override {
    calls.push_back("load");
    return inner_.load(db);
  }
  SqlExecuteResult execute(const std::string& db, std::string_view sql, SqlArgs v) override {
    calls.push_back("execute " + std::string(sql));
    return inner_.execute(db, sql, v);
  }
  SqlRows select(const std::string& db, std::string_view sql, SqlArgs v) override {
    calls.push_back("select " + std::string(sql));
    return inner_.select(db, sql, v);
  }
  void closeAll() override {
    calls.push_back("close");
    inner_.closeAll();
  }
  uint64_t txBegin(const std::string& db) override {
    // The id exists only once the inner host has answered, so this entry is added afterwards and a
    // begin that throws leaves none.
    auto id = inner_.txBegin(db);
    calls.push_back("tx_begin " + std::to_string(id));
    return id;
  }
  SqlExecuteResult txExecute(uint64_t id, std::string_view sql, SqlArgs v) override {
    calls.push_back("tx_execute " + std::to_string(id) + " " + std::string(sql));
    return inner_.txExecute(id, sql, v);
  }
  SqlRows txSelect(uint64_t id, std::string_view sql, SqlArgs v) override {
    calls.push_back("tx_select " + std::to_string(id) + " " + std::string(sql));
    return inner_.txSelect(id, sql, v);
  }
  void txCommit(uint64_t id) override {
    calls.push_back("tx_commit " + std::to_string(id));
    inner_.txCommit(id);
  }
  void txRollback(uint64_t id) override {
    calls.push_back("tx_rollback " + std::to_string(id));
    inner_.txRollback(id);
  }
  void readSnapshot(const std::string& db, const std::function<void(const SnapshotReader&)>& fn) override {
    calls.push_back("snapshot begin");
    // The reader given to fn is wrapped too, so selects made inside the snapshot are listed
    // between "snapshot begin" and "snapshot end".
    inner_.readSnapshot(db, [&](const SnapshotReader& reader) {
      fn([&](std::string_view sql, SqlArgs v) {
        calls.push_back("snapshot_select " + std::string(sql));
        return reader(sql, v);
      });
    });
    // Reached only on a normal return: if fn or the snapshot throws, the list has a begin without
    // an end.
    calls.push_back("snapshot end");
  }

 private:
  // Not owned; the wrapped host must outlive this object.
  VaultSqlHost& inner_;
};

// Members are built in declaration order and later ones hold on to earlier ones, so the order must
// stay as it is. Destruction runs backwards: the client goes first and the temp directory last.
struct DataEnv {
  obx::platform::testing_support::TempDir dir;
  obx::platform::SqlService service{obx::platform::vaultDatabasesFolder(dir.path())};
  obx::platform::SqlTransactions transactions{service};
  PlatformSqlHost platformHost{service, transactions};
  // The client below is given this host rather than platformHost, which is what makes its calls
  // show up in host.calls.
  RecordingHost host{platformHost};
  obx::platform::FsService fs{dir.path()};
  AppDataLayout layout{fs};
  VaultSqlClient client{host, layout, VaultSqlClientOptions{std::chrono::milliseconds(100)}};

  // Only builds the path and creates nothing: "v1a" gives obx/vaults/v1a.db under the temp
  // directory.
  std::filesystem::path dbFile(const std::string& vaultId) const {
    return dir.path() / "obx" / "vaults" / (vaultId + ".db");
  }
};

}  // namespace obx::core::data::testing_support

namespace obx::core::data {

// The message of the error a call throws, or "<no error>" when it throws none.
inline std::string errorOf(const std::function<void()>& fn) {
  return core::testing_support::thrownMessage<Error>(fn, "<no error>");
}

}  // namespace obx::core::data
