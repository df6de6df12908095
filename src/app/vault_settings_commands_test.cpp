// The vault settings' engine commands over a fresh application-data folder and the session's test
// keyring: removing a vault with its master password ("vaults.deleteVaultWithMasterPassword") and the
// security activity log ("activity.*"), read back from the files and with the sqlite3 tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/running_program_for_tests.h"
#include "host/startup.h"
#include "platform/sql/sql_errors.h"
#include "platform/sql/sqlite_pool.h"

namespace obx::app {
namespace {

using namespace std::chrono_literals;
using platform::Json;
namespace fs = std::filesystem;

// A statement waits 300 ms for a free connection instead of 30 s, so a test can run a vault's pool
// out of connections and see the time-out at once.
struct VaultSettingsProgram : ::testing::Test, testing::RunningProgram {
  VaultSettingsProgram() : testing::RunningProgram(false, Grants::EveryEngineCommand, host::SqlTimings{2000ms, 1000ms, 300ms}) {}

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
  }
  void TearDown() override { stop(); }

  std::string create(const std::string& name, const std::string& password) {
    return ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", password}})["vaultId"];
  }
  fs::path database(const std::string& vaultId) { return engine().vaultDatabasePath(vaultId); }
  fs::path attachments(const std::string& vaultId) { return dataDir.path() / "obx" / "vaults" / vaultId / "attachments"; }
  std::set<std::string> listed() {
    std::set<std::string> ids;
    for (const auto& entry : onCore([&] { return engine().vaultIndex().listLocalVaultIndex(); })) ids.insert(entry.id);
    return ids;
  }
  platform::Reply remove(const std::string& vaultId, const std::string& password) {
    return invoke("vaults.deleteVaultWithMasterPassword", {{"vaultId", vaultId}, {"masterPassword", password}});
  }
  // The vault and its files are all still there.
  void expectKept(const std::string& vaultId) {
    EXPECT_TRUE(fs::exists(database(vaultId)));
    EXPECT_TRUE(listed().count(vaultId));
  }
};

TEST_F(VaultSettingsProgram, RemovingAVaultNeedsItsMasterPasswordAndTheLastOneIsReplaced) {
  const std::string vaultId = create("Home", "correct horse");
  onCore([&] { engine().blobs().putBlob(vaultId, "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f.0", "frame"); });
  ASSERT_TRUE(fs::is_directory(attachments(vaultId)));

  struct Refused {
    std::string vaultId;
    std::string password;
    std::string code;
  };
  const std::string unknown = "0b7e6a1c2d3f4a5b8c9de0f1a2b3c4d5";
  for (const Refused& c : std::vector<Refused>{{vaultId, "", "master_password_required"},
                                               {vaultId, "wrong horse", "incorrect_password"},
                                               {vaultId, "Correct horse", "incorrect_password"},
                                               {unknown, "correct horse", "no_local_vault"}}) {
    SCOPED_TRACE(c.password);
    const auto reply = remove(c.vaultId, c.password);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], c.code) << reply.value;
    expectKept(vaultId);
    EXPECT_TRUE(fs::is_directory(attachments(vaultId)));
  }
  EXPECT_EQ(remove(vaultId, "wrong horse").value["message"], "Incorrect master password.");
  // Nothing was made for the id that is not a vault here.
  EXPECT_FALSE(fs::exists(database(unknown)));

  const auto reply = remove(vaultId, "correct horse");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["wasActive"], true);
  ASSERT_TRUE(reply.value["reprovisioned"].is_object()) << reply.value;
  const std::string fresh = reply.value["reprovisioned"]["vaultId"];
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(database(vaultId).string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(attachments(vaultId).parent_path()));
  EXPECT_EQ(listed(), std::set<std::string>{fresh});
  EXPECT_TRUE(fs::exists(database(fresh)));
  EXPECT_EQ(ok("session.getSessionState")["vaultId"], fresh);
}

// A busy database is no reason to skip the password: the statements of the check run out of time
// waiting for a connection, and the vault and its files stay. Once the database is free again the
// same call removes it.
TEST_F(VaultSettingsProgram, ATimeOutWhileCheckingKeepsTheVault) {
  const std::string keep = create("Other", "other horse");
  const std::string vaultId = create("Home", "correct horse");
  const std::string loaded = onCore([&] { return engine().sqlClient().openVaultDb(vaultId).path(); });
  const auto pool = engine().hostStorage().sql->loadedPool(loaded);
  std::vector<platform::SqlitePool::Lease> held;
  std::string exhausted;
  for (int i = 0; i < 64 && exhausted.empty(); ++i) {
    try {
      held.push_back(pool->acquire());
    } catch (const platform::SqlError& e) {
      exhausted = e.code();
    }
  }
  ASSERT_EQ(exhausted, "timed_out");

  const auto reply = remove(vaultId, "correct horse");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "timed_out") << reply.value;
  expectKept(vaultId);
  expectKept(keep);

  held.clear();
  ASSERT_TRUE(remove(vaultId, "correct horse").ok);
  EXPECT_FALSE(fs::exists(database(vaultId)));
  EXPECT_EQ(listed(), std::set<std::string>{keep});
}

// Storage that no retry will read can never check a password: it is removed with any. Each case
// breaks a locked vault's database from outside, as a foreign file or a later version would.
TEST_F(VaultSettingsProgram, UnreadableStorageIsRemovedWithoutThePassword) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& database)> breakIt;
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& database) {
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(database.string() + suffix);
         std::ofstream(database, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       }},
      {"a newer schema",
       [](const fs::path& database) {
         const std::string command = "sqlite3 '" + database.string() + "' 'UPDATE schema_version SET version = 999'";
         ASSERT_EQ(std::system(command.c_str()), 0);
       }},
  };
  std::vector<std::string> broken;
  for (const Case& c : cases) broken.push_back(create(c.name, "first horse"));
  const std::string other = create("Other", "second horse");
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].breakIt(database(broken[i]));
    const auto reply = remove(broken[i], "not the password");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["reprovisioned"], nullptr);
    EXPECT_FALSE(fs::exists(database(broken[i])));
    EXPECT_FALSE(listed().count(broken[i]));
  }
  EXPECT_EQ(listed(), std::set<std::string>{other});
  EXPECT_EQ(ok("session.getSessionState")["vaultId"], other);
}

// The rows of the vault's log as the sqlite3 tool counts them.
long countedBySqlite(const fs::path& database) {
  const std::string command =
      "sqlite3 -readonly '" + database.string() + "' 'SELECT count(*) FROM vault_security_activity_log'";
  long count = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%ld", &count) != 1) count = -1;
    ::pclose(pipe);
  }
  return count;
}

TEST_F(VaultSettingsProgram, SecurityLogIsReadInPagesKeepsItsRetentionChoicesAndClears) {
  const std::string vaultId = create("Home", "correct horse");
  const Json args{{"vaultId", vaultId}};
  ok("activity.clearSecurityActivity", args);
  onCore([&] {
    for (int i = 0; i < 120; ++i) {
      engine().activityLog().recordSecurityActivity(vaultId, "item_trashed",
                                                    Json{{"itemId", "item-" + std::to_string(i)}, {"keyDid", "x"}});
    }
  });

  const Json opened = ok("activity.openSecurityActivity", args);
  EXPECT_EQ(opened["total"], 120);
  EXPECT_EQ(opened["retention"], (Json{{"retentionDays", 90}, {"maxRows", 500}}));
  ASSERT_EQ(opened["rows"].size(), 50u);
  const Json& first = opened["rows"][0];
  EXPECT_EQ(first["messageKey"], "settings.securityActivity.itemTrashed");
  EXPECT_EQ(first["eventType"], "item_trashed");
  EXPECT_EQ(Json::parse(first["detailJson"].get<std::string>()).count("keyDid"), 0u);

  std::set<std::string> ids;
  for (const auto& [offset, size] : std::vector<std::pair<int, std::size_t>>{{0, 50}, {50, 50}, {100, 20}, {120, 0}}) {
    SCOPED_TRACE(offset);
    const Json page = ok("activity.listSecurityActivity", {{"vaultId", vaultId}, {"offset", offset}});
    ASSERT_EQ(page.size(), size);
    for (const auto& row : page) ids.insert(row["id"]);
  }
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_EQ(ok("activity.listAllSecurityActivity", args).size(), 120u);
  EXPECT_EQ(ok("activity.countSecurityActivity", args), 120);

  struct Choice {
    Json days;
    int stored;
  };
  for (const Choice& c : std::vector<Choice>{{30, 30}, {90, 90}, {365, 365}, {45, 365}, {"30", 365}, {30.5, 365}}) {
    SCOPED_TRACE(c.days.dump());
    const Json retention = ok("activity.setSecurityLogRetentionDays", {{"vaultId", vaultId}, {"days", c.days}});
    EXPECT_EQ(retention["retentionDays"], c.stored);
    EXPECT_EQ(ok("activity.openSecurityActivity", args)["retention"]["retentionDays"], c.stored);
  }

  EXPECT_EQ(countedBySqlite(database(vaultId)), 120);
  ok("activity.clearSecurityActivity", args);
  EXPECT_EQ(countedBySqlite(database(vaultId)), 0);
  EXPECT_EQ(ok("activity.openSecurityActivity", args)["total"], 0);

  // Only the unlocked vault's log is read.
  ok("session.lock");
  const auto reply = invoke("activity.openSecurityActivity", args);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "vault_locked");
}

}  // namespace
}  // namespace obx::app
