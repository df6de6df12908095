/*
 * Checks the schema set-up through real database opens: which objects a new vault gets, which
 * stored versions are accepted or refused, and how the constraints behave. Each test builds its
 * own DataEnv, so no database is shared between tests. The version tests open a vault, change its
 * version row, close it and open it again, because the check runs as part of opening. The last
 * test reads the file with the sqlite3 command-line tool as an independent reader.
 */
#include "core/data/schema.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/data/data_test_support.h"
#include "core/util/error.h"

namespace obx::core::data {
namespace {

using nlohmann::json;
using testing_support::DataEnv;

// Gives the error text of a failed open, or "<opened>", which no schema message equals. `code` is
// written only on failure, so callers pass in an empty string and compare with "" for success.
// After a success the vault stays open.
std::string openError(DataEnv& env, const std::string& vaultId, std::string* code = nullptr) {
  try {
    env.client.openVaultDb(vaultId);
  } catch (const Error& e) {
    if (code != nullptr) *code = e.code();
    return e.what();
  }
  return "<opened>";
}

int firstCount(const VaultDbSession& s, const std::string& table) {
  return s.queryRows("SELECT count(*) FROM " + table)[0][0].get<int>();
}

TEST(VaultSchema, NewDatabaseGetsEveryObjectAndVersion59) {
  DataEnv env;
  auto session = env.client.openVaultDb("v1abc");
  auto count = [&](const char* sql) { return session.queryRows(sql)[0][0].get<int>(); };
  // FTS5 keeps its data in extra tables named after the virtual table, so the second pattern
  // leaves out those as well as the virtual table, which is checked on its own below.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                  "AND name NOT LIKE 'asset_items_search_fts%'"),
            46);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'asset_items_search_fts' AND sql LIKE '%fts5%'"), 1);
  // The name pattern skips the indexes SQLite creates by itself for PRIMARY KEY and UNIQUE
  // columns.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 52);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' AND sql LIKE 'CREATE UNIQUE%'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
  EXPECT_EQ(session.queryRows("SELECT version FROM schema_version"), json::parse("[[59]]"));
  // The joined CREATE text of every object acts as a fingerprint; any object added or altered by
  // the second open would change it.
  const std::string before = session.queryRows("SELECT group_concat(sql, ';') FROM sqlite_master")[0][0];

  // Opening again (after a close) creates nothing and leaves the version alone.
  env.client.closeActiveVaultDb();
  session = env.client.openVaultDb("v1abc");
  EXPECT_EQ(session.queryRows("SELECT version FROM schema_version"), json::parse("[[59]]"));
  EXPECT_EQ(session.queryRows("SELECT group_concat(sql, ';') FROM sqlite_master")[0][0], before);
}

TEST(VaultSchema, VersionRule) {
  struct Case {
    const char* setup;  // run on the database before the open
    std::string error;  // empty: opens
    json versionAfter;
    std::string code = "";
  };
  // The text '58' is stored as the number 58 because of the column's INTEGER affinity, so its
  // versionAfter is a number, while 'x' stays text. A deleted row is written back as 59.
  const Case cases[] = {
      {"UPDATE schema_version SET version = 58",
       "Vault schema v58 is outdated (current v59); recreate the vault database", 58, "schema_outdated"},
      {"UPDATE schema_version SET version = 60",
       "Vault schema v60 is newer than this app supports (v59); update the app", 60, "schema_too_new"},
      {"UPDATE schema_version SET version = '58'",
       "Vault schema v58 is outdated (current v59); recreate the vault database", 58, "schema_outdated"},
      {"UPDATE schema_version SET version = 'x'",
       "Vault schema vx is outdated (current v59); recreate the vault database", "x", "schema_outdated"},
      {"UPDATE schema_version SET version = '59'", "", 59},
      {"DELETE FROM schema_version", "", 59},
  };
  for (const auto& c : cases) {
    DataEnv env;
    // The first open creates the database at 59 before the setup statement changes it. The close
    // makes the next open run the check again.
    env.client.openVaultDb("v1abc").runStatement(c.setup);
    env.client.closeActiveVaultDb();
    for (int attempt = 0; attempt < 2; ++attempt) {  // a refused open is checked again next time
      std::string code;
      EXPECT_EQ(openError(env, "v1abc", &code), c.error.empty() ? "<opened>" : c.error) << c.setup;
      EXPECT_EQ(code, c.code) << c.setup;
      // A refused open must leave no vault active.
      EXPECT_EQ(env.client.getActiveVaultId().has_value(), c.error.empty()) << c.setup;
    }
  }
  // The refused database keeps its version: read it directly.
  for (const auto& c : cases) {
    if (c.error.empty()) continue;
    DataEnv env;
    env.client.openVaultDb("v1abc").runStatement(c.setup);
    env.client.closeActiveVaultDb();
    (void)openError(env, "v1abc");
    const std::string db = env.layout.vaultSqliteConnectionString("v1abc");
    // Goes through the service and not the client, so the version check doesn't run and the stored
    // value can be seen as it is.
    env.service.load(db);
    EXPECT_EQ(env.service.selectRows(db, "SELECT version FROM schema_version", json::array()), json::array({json::array({c.versionAfter})}));
  }
}

TEST(VaultSchema, ConstraintsAndCascades) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1abc");
  auto fails = [&](const char* sql) {
    try {
      s.runStatement(sql);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("<ok>");
  };
  // Both items are needed: the link below references 'a' and 'b', and foreign keys are enforced.
  s.runStatement("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('a', 'c', 't', 'e', 'i', 1), ('b', 'c', 't', 'e', 'i', 2)");
  s.runStatement("INSERT INTO asset_pins VALUES ('a', 0, 1)");
  s.runStatement("INSERT INTO asset_recent_access VALUES ('a', 1)");
  s.runStatement("INSERT INTO asset_item_drafts (item_id, cat, tit, enc, iv, uat) VALUES ('a', 'c', 't', 'e', 'i', 1)");
  s.runStatement("INSERT INTO asset_item_origin (item_id, source, created_at) VALUES ('a', 'manual', 1)");
  s.runStatement("INSERT INTO asset_presentation_masks VALUES ('a', '[]', 1)");
  s.runStatement("INSERT INTO asset_item_links VALUES ('l', 'a', 'b', 1)");
  s.runStatement("INSERT INTO asset_item_annotations VALUES ('n', 'a', 'k', 'x', 'i', 1, 1)");
  s.runStatement("INSERT INTO asset_custody_bindings (id, asset_item_id, issuer_key_did, custody_role, created_at, updated_at) VALUES ('cb', 'a', 'did', 'holder', 1, 1)");
  s.runStatement("INSERT INTO asset_attachments VALUES ('att', 'a', 'f', 'm', 1, 'iv', 'w', 'wi', 65536, 1, 'h', 1, 1, NULL, NULL)");
  s.runStatement("INSERT INTO asset_expiry_schedules (asset_item_id, category, expiry_date, updated_at) VALUES ('a', 'c', '2030-01-01', 1)");
  s.runStatement("INSERT INTO vault_tags VALUES ('t', 'T', 't', NULL, 1, 1)");
  s.runStatement("INSERT INTO vault_tag_assignments VALUES ('t', 'asset', 'a', 1)");
  s.runStatement("DELETE FROM asset_items WHERE id = 'a'");
  // SQLite's change count leaves out rows removed by a cascade, so only the item itself is
  // counted.
  EXPECT_EQ(s.rowsAffected(), 1u);
  for (const char* table : {"asset_pins", "asset_recent_access", "asset_item_drafts", "asset_item_origin",
                            "asset_presentation_masks", "asset_item_links", "asset_item_annotations",
                            "asset_custody_bindings"}) {
    EXPECT_EQ(firstCount(s, table), 0) << table;
  }
  // These rows outlive the item because their tables have no foreign key to asset_items. The tag
  // assignment references only its tag, which still exists.
  for (const char* table : {"asset_attachments", "asset_expiry_schedules", "vault_tag_assignments"}) {
    EXPECT_EQ(firstCount(s, table), 1) << table;
  }

  s.runStatement("INSERT INTO secure_contacts (id, display_name, created_at, updated_at) VALUES ('c1', 'C', 1, 1)");
  s.runStatement("INSERT INTO contact_profile_grants (id, contact_id, contact_key_did, field_keys, created_at, updated_at) VALUES ('g1', 'c1', 'd', '[]', 1, 1)");
  // The grant's reference to the contact has no ON DELETE action, so the contact can't be deleted
  // while a grant row exists.
  EXPECT_EQ(fails("DELETE FROM secure_contacts WHERE id = 'c1'"),
            "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  EXPECT_EQ(fails("INSERT INTO contact_profile_grants (id, contact_id, contact_key_did, field_keys, created_at, updated_at) VALUES ('g2', 'c1', 'd', '[]', 1, 1)"),
            "error returned from database: (code: 2067) UNIQUE constraint failed: contact_profile_grants.contact_id");
  // Revoking takes g1 out of the partial unique index, so the same insert that just failed now
  // succeeds.
  s.runStatement("UPDATE contact_profile_grants SET revoked_at = 5 WHERE id = 'g1'");
  EXPECT_EQ(fails("INSERT INTO contact_profile_grants (id, contact_id, contact_key_did, field_keys, created_at, updated_at) VALUES ('g2', 'c1', 'd', '[]', 1, 1)"), "<ok>");
  s.runStatement("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('c', 'c', 't', 'e', 'i', 2)");
  // 'c' sorts after 'b', which breaks the rule that the smaller id comes first.
  EXPECT_EQ(fails("INSERT INTO asset_item_links VALUES ('l2', 'c', 'b', 1)"),
            "error returned from database: (code: 275) CHECK constraint failed: source_item_id < target_item_id");
  EXPECT_EQ(fails("INSERT INTO category_templates (slug, label, source, fields_json, created_at, updated_at) VALUES ('s', 'l', 'other', '[]', 1, 1)"),
            "error returned from database: (code: 275) CHECK constraint failed: source IN ('builtin', 'user', 'official')");
  s.runStatement("INSERT INTO contact_profile_data (encrypted_payload, iv, updated_at) VALUES ('p', 'i', 1)");
  EXPECT_EQ(s.queryRows("SELECT id, field_version FROM contact_profile_data"), json::parse(R"([["singleton",1]])"));
}

TEST(VaultSchema, SqliteCliReadsWhatTheProgramWrote) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_FAIL() << "sqlite3 is missing: run scripts/setup";
  DataEnv env;
  auto s = env.client.openVaultDb("v1cli");
  s.withTransaction([&] {
    // The uat value doesn't fit in 32 bits, so the output below also shows that it was stored
    // whole.
    s.runStatement("INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   json::array({"r1", "login", "Bank", "e", "i", 1734300000123LL, "bank login alpha"}));
    // The search row reuses the item's rowid, which is what the join in the command relies on.
    s.runStatement("INSERT INTO asset_items_search_fts (rowid, stx) SELECT rowid, stx FROM asset_items WHERE id = ?",
                   json::array({"r1"}));
  });
  env.client.closeActiveVaultDb();
  const std::string file = env.dbFile("v1cli").string();
  // Standard error is merged into the output, so a failure of the tool shows up in the comparison.
  // The four results are the integrity check, the index count, the item found by searching for
  // 'alpha', and the version.
  const std::string cmd =
      "sqlite3 -batch -noheader '" + file +
      "' \"PRAGMA integrity_check; SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%';"
      " SELECT a.id || '|' || a.uat FROM asset_items_search_fts f JOIN asset_items a ON a.rowid = f.rowid"
      " WHERE asset_items_search_fts MATCH 'alpha'; SELECT version FROM schema_version;\" 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(out, "ok\n52\nr1|1734300000123\n59\n");
}

}  // namespace
}  // namespace obx::core::data
