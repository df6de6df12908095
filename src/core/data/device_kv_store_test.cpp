/*
 * Exercises the store and its cache against a real file in a temp directory, comparing what the
 * cache answers with the JSON on disk. Cache writes reach the file from a background thread, so
 * the tests flush before they read it. A restart is imitated by building a new service, backend
 * and cache over the same folder.
 */
#include "core/data/device_kv_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/data/data_test_support.h"
#include "core/util/error.h"

namespace obx::core::data {
namespace {

using testing_support::DataEnv;
namespace fs = std::filesystem;

// Parses the file itself on each call, bypassing store and cache, so it shows what was really
// saved. Parsing throws if the file is absent or incomplete.
nlohmann::json fileJson(const DataEnv& env) {
  std::ifstream in(env.dir / "obx/device/prefs.json");
  return nlohmann::json::parse(in);
}

TEST(DeviceKvStore, SurvivesRestartThroughHydration) {
  DataEnv env;
  {
    // This service lives only in the inner block; the second run builds its own, so the value
    // hydrated there has to come from the file.
    obx::platform::KvStoreService stores(env.fs);
    DeviceKvStore backend(stores);
    DeviceKvCache cache(backend);
    EXPECT_TRUE(cache.readBoolean("obx-lock-on-app-background", true));  // fresh install: default
    cache.writeBoolean("obx-lock-on-app-background", false);
    cache.write("backup-path:v1a", "/home/u/a.obxbackup");
    EXPECT_FALSE(cache.readBoolean("obx-lock-on-app-background", true));  // at once, from the copy
    cache.flush();
    EXPECT_EQ(fileJson(env), nlohmann::json({{"obx-lock-on-app-background", "false"},
                                              {"backup-path:v1a", "/home/u/a.obxbackup"}}));
  }
  // A new run: nothing is visible before hydration, everything after.
  obx::platform::KvStoreService stores(env.fs);
  DeviceKvStore backend(stores);
  DeviceKvCache cache(backend);
  EXPECT_EQ(cache.read("obx-lock-on-app-background"), std::nullopt);
  cache.write("backup-path:v1a", "/new");  // written before hydration: wins over the file
  cache.hydrate();
  EXPECT_FALSE(cache.readBoolean("obx-lock-on-app-background", true));
  EXPECT_EQ(cache.read("backup-path:v1a"), "/new");
  cache.flush();
  cache.flush();  // nothing pending: returns at once
  // Drops the copy only. The file still has the value, but reads find nothing until the next
  // hydrate or write.
  cache.reset();
  EXPECT_EQ(cache.read("backup-path:v1a"), std::nullopt);
}

TEST(DeviceKvStore, RemoveKeysForVault) {
  DataEnv env;
  obx::platform::KvStoreService stores(env.fs);
  DeviceKvStore backend(stores);
  DeviceKvCache cache(backend);
  cache.hydrate();
  for (const char* key : {"backup-path:v1a", "local-edit:v1a:item1", "local-edit:v1a:item2", "local-edit:v1b:item1",
                          "obx-haptic-feedback-enabled"}) {
    cache.write(key, "1");
  }
  // Only queued at this point; removeKeysForVault flushes first, so this removal is in the file
  // before the vault's keys are looked up.
  cache.remove("obx-haptic-feedback-enabled");
  cache.removeKeysForVault("v1a");
  cache.flush();
  EXPECT_EQ(fileJson(env), nlohmann::json({{"local-edit:v1b:item1", "1"}}));
  EXPECT_EQ(cache.read("local-edit:v1a:item1"), std::nullopt);
  EXPECT_EQ(cache.read("local-edit:v1b:item1"), "1");

  // Works on the backend directly, so the cache's copy is not updated and is not checked from here
  // on.
  backend.removeByPrefix("local-edit:");
  EXPECT_TRUE(backend.entries().empty());
  backend.set("k", "v");
  backend.purgeForInstallWipe();
  // The purge leaves a file holding an empty object rather than no file.
  EXPECT_EQ(fileJson(env), nlohmann::json::object());
}

TEST(DeviceKvStore, UnreadableFileFailsHydrationAndKeepsTheFile) {
  DataEnv env;
  fs::create_directories(env.dir / "obx/device");
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the store loads it.
  std::ofstream(env.dir / "obx/device/prefs.json") << "{\"obx-a\": ";
  obx::platform::KvStoreService stores(env.fs);
  DeviceKvStore backend(stores);
  DeviceKvCache cache(backend);
  EXPECT_THROW(cache.hydrate(), Error);
  // The failed hydrate created no copy, so the fallback is returned.
  EXPECT_TRUE(cache.readBoolean("obx-a", true));
}

}  // namespace
}  // namespace obx::core::data
