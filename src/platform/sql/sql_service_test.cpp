/*
 * Checks the SQL service on real files: which database strings it opens, which statements it
 * refuses and which file modes it leaves behind. Each SqlScope test gets its own temporary folder,
 * with a vaults folder that exists only once a test or a load creates it and an outside folder
 * that refused calls must not change. The typed methods throw and invoke returns an error object;
 * outcomeOf reduces the throwing kind to a code, so tables of cases can be compared.
 */
#include "platform/sql/sql_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/fs/temp_dir_for_tests.h"
#include "platform/sql/sql_errors_for_tests.h"
#include "platform/sql/sql_transactions.h"

namespace obx::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// "ok" when the call returns.
std::string outcomeOf(const std::function<void()>& fn) {
  const std::string code = testing_support::sqlErrorCodeOf(fn);
  return code == "<no error>" ? "ok" : code;
}

unsigned fileModeOf(const fs::path& path) {
  struct stat st;
  // A failed stat answers 0, which is none of the modes expected below, so a missing file cannot
  // pass the comparison.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: st_mode 0100600 compares as 0600.
  return st.st_mode & 0777;
}

// The service over <temp>/vaults, with a folder and a file outside it to aim at.
class SqlScope : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside);
    std::ofstream(outside / "plain.db") << "";
  }
  TempDir dir;
  fs::path vaults = dir / "vaults";
  fs::path outside = dir / "outside";
  SqlService service{vaults};
};

TEST_F(SqlScope, OpensDatabasesOnlyBelowTheVaultsFolder) {
  fs::create_directories(vaults);
  // Both links sit below the vaults folder but lead out of it, so their path text alone looks
  // acceptable.
  fs::create_directory_symlink(outside, vaults / "linked");
  fs::create_symlink(outside / "plain.db", vaults / "link.db");
  fs::create_directories(vaults / "folder.db");
  const std::string root = vaults.string();
  struct Case {
    std::string db;
    std::string code;
  };
  // "/./x/../v5.db" reduces to v5.db directly in the folder. The "-sibling" case shares the
  // folder's leading characters without being below it, so a plain string prefix test would
  // wrongly accept it.
  const Case cases[] = {
      {"sqlite:v1.db", "ok"},
      {"sqlite://v2.db", "ok"},
      {"sqlite:nested/deeper/v3.db", "ok"},
      {"sqlite:" + root + "/v4.db", "ok"},
      {"sqlite:" + root + "/./x/../v5.db", "ok"},
      {"sqlite:" + (outside / "new.db").string(), "invalid_database_path"},
      {"sqlite:/etc/passwd", "invalid_database_path"},
      {"sqlite:../escape.db", "invalid_database_path"},
      {"sqlite:" + root + "/../escape.db", "invalid_database_path"},
      {"sqlite:" + root + "-sibling/x.db", "invalid_database_path"},
      {"sqlite:" + root, "invalid_database_path"},
      {"sqlite:" + root + "/", "invalid_database_path"},
      {"sqlite:.", "invalid_database_path"},
      {"sqlite:linked/through.db", "invalid_database_path"},
      {"sqlite:link.db", "invalid_database_path"},
      {"sqlite:folder.db", "invalid_database_path"},
      {"sqlite::memory:", "invalid_database_path"},
      {"sqlite:", "invalid_database_path"},
      {"postgres://x", "invalid_database_path"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomeOf([&] { service.load(c.db); }), c.code) << c.db;
  // The error code alone would not show that nothing was created before the refusal, so the
  // targets themselves are checked.
  EXPECT_FALSE(fs::exists(outside / "new.db"));
  EXPECT_FALSE(fs::exists(outside / "through.db"));
  EXPECT_FALSE(fs::exists(dir / "escape.db"));
  EXPECT_EQ(fs::file_size(outside / "plain.db"), 0u);
  // The refusal names no path.
  auto refused = service.invoke("load", {{"db", "sqlite:" + (outside / "new.db").string()}});
  EXPECT_EQ(refused.error(), "databases are opened only in the vaults folder");
  EXPECT_EQ(refused.errorCode(), "invalid_database_path");
}

TEST_F(SqlScope, StatementsStayInsideTheirOwnDatabase) {
  const std::string db = service.load("sqlite:v.db");
  service.execute(db, "CREATE TABLE secret (v TEXT); INSERT INTO secret VALUES ('x')", json::array());
  const std::string copy = (outside / "copy.db").string();
  SqlTransactions slots(service);
  // Belongs to window "main", so the execute and rollback calls below have to pass the same
  // window.
  const uint64_t tx = slots.begin(db, "main");
  struct Case {
    std::string sql;
    std::string code;
  };
  // The last case shows that a later statement of a string is authorized too, not only the first.
  const Case cases[] = {
      {"ATTACH DATABASE '" + copy + "' AS other", "not_authorized"},
      {"ATTACH ':memory:' AS other", "not_authorized"},
      {"DETACH DATABASE main", "not_authorized"},
      {"VACUUM INTO '" + copy + "'", "not_authorized"},
      {"SELECT load_extension('/tmp/x.so')", "not_authorized"},
      {"SELECT 1; ATTACH '" + copy + "' AS other", "not_authorized"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf([&] { service.execute(db, c.sql, json::array()); }), c.code) << c.sql;
    // Inside a transaction VACUUM fails before it is authorized; refused either way.
    EXPECT_NE(outcomeOf([&] { slots.execute(tx, c.sql, json::array(), "main"); }), "ok") << c.sql;
    auto answered = service.invoke("execute", {{"db", db}, {"query", c.sql}});
    EXPECT_EQ(answered.error().find(outside.string()), std::string::npos) << answered.error();
  }
  // Ended before the VACUUM below, which would otherwise wait on this transaction's write lock.
  slots.rollback(tx, "main");
  EXPECT_FALSE(fs::exists(copy));
  // The database's own work, compaction included, is untouched.
  EXPECT_EQ(outcomeOf([&] { service.execute(db, "VACUUM", json::array()); }), "ok");
  EXPECT_EQ(service.selectRows(db, "SELECT v FROM secret", json::array()), json::parse(R"([["x"]])"));
}

TEST_F(SqlScope, DatabaseFilesAreOwnerOnly) {
  const std::string fresh = service.load("sqlite:nested/fresh.db");
  // A database left world-readable by an earlier version is narrowed when it is opened.
  std::ofstream(vaults / "was-open.db") << "";
  fs::permissions(vaults / "was-open.db", fs::perms(0644));
  const std::string old = service.load("sqlite:was-open.db");
  for (const std::string& db : {fresh, old}) {
    service.execute(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)", json::array());
  }
  SqlTransactions slots(service);
  // The modes are read with a write still pending, while the -wal and -shm files are in use.
  const uint64_t tx = slots.begin(fresh);
  slots.execute(tx, "INSERT INTO t VALUES (2)", json::array());
  for (const fs::path& file : {vaults / "nested" / "fresh.db", vaults / "nested" / "fresh.db-wal",
                               vaults / "nested" / "fresh.db-shm", vaults / "was-open.db",
                               vaults / "was-open.db-wal"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fileModeOf(file), 0600u) << file;
  }
  slots.commit(tx);
  // A folder needs the execute bit to be entered, hence 0700 here against 0600 for files.
  EXPECT_EQ(fileModeOf(vaults), 0700u);
  EXPECT_EQ(fileModeOf(vaults / "nested"), 0700u);
}

}  // namespace
}  // namespace obx::platform
