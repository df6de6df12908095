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

TEST(StorageAdapter, WorkerTimeout) {
  EXPECT_EQ(StorageAdapter::withWorkerTimeout([] { return 5; }, std::chrono::milliseconds(1000)), 5);
  EXPECT_EQ(StorageAdapter::withWorkerTimeout([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
  auto slow = StorageAdapter::withWorkerTimeout(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 1;
      },
      std::chrono::milliseconds(20));
  EXPECT_EQ(slow, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the late operation end in the test
}

}  // namespace
}  // namespace obx::core::data
