#include "core/data/storage_adapter.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/data/data_test_support.h"

namespace obx::core::data {
namespace {

using testing_support::DataEnv;

struct AdapterEnv : DataEnv {
  obx::platform::KvStoreService stores{fs};
  StorageAdapter adapter{{host, fs, stores}};
};

TEST(StorageAdapter, SessionsAndCaches) {
  AdapterEnv env;
  EXPECT_EQ(env.adapter.getActiveVaultId(), std::nullopt);  // and creates no client
  env.host.calls.clear();
  auto count = [&](const std::string& vault) {
    return env.adapter.withVaultSession(vault, [](const VaultDbSession& s) {
      return s.queryRows("SELECT count(*) FROM vault_meta")[0][0].get<int>();
    });
  };
  EXPECT_EQ(count("v1a"), 0);
  EXPECT_EQ(count("v1a"), 0);
  EXPECT_EQ(std::count(env.host.calls.begin(), env.host.calls.end(), "load"), 1);  // opened once
  EXPECT_EQ(count("v1b"), 0);
  EXPECT_EQ(env.adapter.getActiveVaultId(), "v1b");

  auto blobs = env.adapter.getBlobStore();
  auto kv = env.adapter.getDeviceKvStore();
  auto client = env.adapter.getVaultSqlClient();
  EXPECT_EQ(env.adapter.getBlobStore(), blobs);
  env.adapter.resetStorageAdapterCaches();
  EXPECT_NE(env.adapter.getBlobStore(), blobs);
  EXPECT_NE(env.adapter.getDeviceKvStore(), kv);
  EXPECT_EQ(env.adapter.getVaultSqlClient(), client);  // the client's state is program-wide
  EXPECT_EQ(env.adapter.getActiveVaultId(), "v1b");

  env.adapter.releaseActiveVaultSql();
  EXPECT_EQ(env.adapter.getActiveVaultId(), std::nullopt);
  env.adapter.releaseActiveVaultSql();  // nothing open: still fine
}

// A release closes the database before it returns and on the caller's thread: a close left running
// in the background could close the pools of a vault opened after it.
TEST(StorageAdapter, ReleaseClosesBeforeItReturns) {
  struct ThreadRecordingHost : testing_support::RecordingHost {
    using RecordingHost::RecordingHost;
    std::vector<std::thread::id> closedOn;
    void closeAll() override {
      closedOn.push_back(std::this_thread::get_id());
      RecordingHost::closeAll();
    }
  };
  AdapterEnv env;
  ThreadRecordingHost host{env.platformHost};
  StorageAdapter adapter{{host, env.fs, env.stores}};
  adapter.withVaultSession("v1a", [](const VaultDbSession& s) { return s.queryRows("SELECT 1"); });
  adapter.releaseActiveVaultSql();
  ASSERT_EQ(host.closedOn.size(), 1u);
  EXPECT_EQ(host.closedOn[0], std::this_thread::get_id());

  // The next vault opened stays loaded and usable, and the queue was not reset under it.
  EXPECT_EQ(adapter.withVaultSession("v1b", [](const VaultDbSession& s) {
    return s.queryRows("SELECT count(*) FROM vault_meta")[0][0].get<int>();
  }), 0);
  EXPECT_EQ(adapter.getActiveVaultId(), "v1b");
}

}  // namespace
}  // namespace obx::core::data
