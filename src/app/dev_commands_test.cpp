// The developer tools' "dev.*" commands through the running program on a fresh data folder: tags and
// assignments of one seeded record, the count range, the production refusal of every tool, 1,000
// records counted with sqlite3 (rows, search rows, links) while another command is answered mid-run,
// a seeded record opened through the item service, contacts with did:key DIDs, pending inbox rows,
// the contact and inbox lists the engine holds reading the seeded rows, and the search timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/running_program_for_tests.h"
#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/dev/dev_seeders.h"
#include "core/keys/p256.h"

namespace obx::app {
namespace {

using platform::Json;

struct DevCommands : ::testing::Test {
  void SetUp() override { vaultId = program.createHomeVault(); }
  std::string sql(const std::string& statement) {
    std::string out = core::contacts::testing::runSqliteTool(
        program.onCore([&] { return program.engine().vaultDatabasePath(vaultId); }), statement);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  testing::RunningProgram program;
  std::string vaultId;
};

TEST_F(DevCommands, OneRecordInAnEmptyVaultMakesTwentySeedTagsAndAssignsThree) {
  EXPECT_EQ(program.ok("dev.seedManyAssets", {{"count", 1}}), (Json{{"count", 1}}));
  EXPECT_EQ(sql("SELECT name FROM vault_tags ORDER BY CAST(substr(name, 10) AS INTEGER)"),
            "seed-tag-1\nseed-tag-2\nseed-tag-3\nseed-tag-4\nseed-tag-5\nseed-tag-6\nseed-tag-7\nseed-tag-8\n"
            "seed-tag-9\nseed-tag-10\nseed-tag-11\nseed-tag-12\nseed-tag-13\nseed-tag-14\nseed-tag-15\nseed-tag-16\n"
            "seed-tag-17\nseed-tag-18\nseed-tag-19\nseed-tag-20");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_tag_assignments WHERE entity_type = 'asset_item'"), "3");
  EXPECT_EQ(sql("SELECT tit, cat FROM asset_items"), "Seed credential 1|credential");
  // The search row holds the title and the names of the record's tags.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items_search_fts WHERE asset_items_search_fts MATCH 'seed'"), "1");
  EXPECT_EQ(program.ok("dev.seedManyAssets", {{"count", 1}, {"tagsPerItem", 0}}), (Json{{"count", 1}}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_tags"), "20");
}

TEST_F(DevCommands, CountsOutsideTheRangeAreRefused) {
  const std::pair<const char*, Json> cases[] = {
      {"dev.seedManyAssets", 0},           {"dev.seedManyAssets", 100001},
      {"dev.seedManyAssets", -5},          {"dev.seedManyAssets", "10"},
      {"dev.seedManyAssets", nullptr},     {"dev.seedManyAssets", 1.5},
      {"dev.seedManyContacts", 0},         {"dev.seedManyContacts", 10001},
      {"dev.seedManyInboxMessages", 0},    {"dev.seedManyInboxMessages", 10001},
  };
  for (const auto& [command, count] : cases) {
    const Json error = program.error(command, count.is_null() ? Json::object() : Json{{"count", count}});
    EXPECT_EQ(error.value("code", ""), "invalid_count") << command << " " << count;
    EXPECT_EQ(error.value("message", ""), std::string(command) == "dev.seedManyAssets"
                                              ? "Count must be between 1 and 100,000."
                                              : "Count must be between 1 and 10,000.")
        << command;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items"), "0");
}

TEST_F(DevCommands, AProductionBuildRefusesEveryToolWithItsText) {
  program.onCore([&] {
    program.engine().setBuildEnvironmentForTests(core::events::BuildEnvironment::Production);
    return true;
  });
  const std::pair<const char*, const char*> cases[] = {
      {"dev.seedManyAssets", "seedManyAssets is only available in development builds."},
      {"dev.seedManyContacts", "seedManyContacts is only available in development builds."},
      {"dev.seedManyInboxMessages", "seedManyInboxMessages is only available in development builds."},
      {"dev.benchAssetSearch", "benchAssetSearch is only available in development builds."},
  };
  for (const auto& [command, text] : cases) {
    const Json error = program.error(command, {{"count", 10}, {"textQuery", "seed"}});
    EXPECT_EQ(error.value("message", ""), text);
    EXPECT_EQ(error.value("code", ""), "dev_tools_unavailable");
  }
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM asset_items) + (SELECT COUNT(*) FROM secure_contacts) + "
                "(SELECT COUNT(*) FROM vault_inbox_messages)"),
            "0");
}

TEST_F(DevCommands, ALockedVaultIsRefused) {
  program.ok("session.lock");
  for (const char* command : {"dev.seedManyAssets", "dev.seedManyContacts", "dev.seedManyInboxMessages"}) {
    EXPECT_EQ(program.error(command, {{"count", 3}}).value("code", ""), "vault_locked") << command;
  }
}

TEST_F(DevCommands, AThousandRecordsAreWrittenInBatchesWhileOtherCommandsAreAnswered) {
  // A command sent once the first batch is in must be answered before the run reports its end.
  std::atomic<int64_t> doneWhenAnswered{-1};
  std::thread other([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (program.uiEvents("dev-seed-progress").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    program.ok("session.getSessionState");
    const auto progress = program.uiEvents("dev-seed-progress");
    doneWhenAnswered = progress.empty() ? -1 : progress.back().value("done", int64_t{-1});
  });
  const Json answer = program.ok("dev.seedManyAssets", {{"count", 1000}});
  other.join();
  EXPECT_EQ(answer, (Json{{"count", 1000}}));
  EXPECT_GE(doneWhenAnswered.load(), 50);
  EXPECT_LT(doneWhenAnswered.load(), 1000);

  const auto progress = program.uiEvents("dev-seed-progress");
  ASSERT_EQ(progress.size(), 20u);
  EXPECT_EQ(progress.front(), (Json{{"kind", "assets"}, {"done", 50}, {"total", 1000}}));
  EXPECT_EQ(progress.back(), (Json{{"kind", "assets"}, {"done", 1000}, {"total", 1000}}));

  EXPECT_EQ(sql("SELECT COUNT(*), SUM(cat = 'credential'), SUM(cat = 'note'), COUNT(DISTINCT enc) FROM asset_items"),
            "1000|500|500|2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items_search_fts"), "1000");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_tag_assignments"), "3000");
  // Every record but the first links to the one before it, stored as the ordered pair.
  EXPECT_EQ(sql("SELECT COUNT(*), SUM(source_item_id < target_item_id) FROM asset_item_links"), "999|999");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_tag_assignments g JOIN vault_tags t ON t.id = g.tag_id "
                "WHERE t.name = 'seed-tag-7'"),
            "150");
  // The search rows hold the titles and the tag names.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items_search_fts WHERE asset_items_search_fts MATCH 'credential'"), "500");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items_search_fts WHERE asset_items_search_fts MATCH 'tag'"), "1000");

  // The newest record (index 0) opens through the item service: the shared payload binds no record id.
  const std::string newest = sql("SELECT id FROM asset_items ORDER BY uat DESC LIMIT 1");
  const std::string oldest = sql("SELECT id FROM asset_items ORDER BY uat ASC LIMIT 1");
  for (const std::string& id : {newest, oldest}) {
    const Json opened = program.ok("assets.decryptAssetPayloadWithExtras", {{"id", id}});
    EXPECT_TRUE(opened["payload"].is_object()) << opened.dump();
  }
  EXPECT_EQ(program.ok("assets.getAssetItem", {{"id", newest}})["title"], "Seed credential 1");
  EXPECT_EQ(program.ok("assets.countAssetItems"), 1000);

  const Json bench = program.ok("dev.benchAssetSearch", {{"textQuery", "  seed  "}});
  EXPECT_EQ(bench["textQuery"], "seed");
  EXPECT_EQ(bench["totalCount"], 1000);
  EXPECT_EQ(bench["pageSize"], 50);
  EXPECT_GE(bench["countMs"].get<double>(), 0.0);
}

TEST_F(DevCommands, ContactsCarryValidDidKeysAndInboxRowsArePending) {
  EXPECT_EQ(program.ok("dev.seedManyContacts", {{"count", 10}}), (Json{{"count", 10}}));
  const std::string rows = sql("SELECT display_name || ' ' || primary_did || ' ' || trust_state || ' ' || source "
                               "FROM secure_contacts ORDER BY created_at");
  std::istringstream lines(rows);
  std::string line;
  int n = 0;
  std::set<std::string> dids;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, did, trust, source;
    fields >> name >> did >> trust >> source;
    EXPECT_EQ(name, "Dev-Contact-" + std::to_string(n++));
    EXPECT_EQ(trust, "unverified");
    EXPECT_EQ(source, "manual");
    ASSERT_EQ(did.rfind("did:key:z", 0), 0u) << did;
    // A valid did:key: its multikey decodes to a point that imports as a P-256 public key.
    EXPECT_NO_THROW(core::keys::importCompressedP256PublicKey(core::keys::p256MultikeyDecode(did.substr(8)))) << did;
    dids.insert(did);
  }
  EXPECT_EQ(n, 10);
  EXPECT_EQ(dids.size(), 10u);

  EXPECT_EQ(program.ok("dev.seedManyInboxMessages", {{"count", 10}}), (Json{{"count", 10}}));
  const std::string keyDid =
      program.onCore([&] { return program.engine().vaultMeta().getVaultMeta(vaultId)->value("keyDid", std::string()); });
  EXPECT_EQ(sql("SELECT COUNT(*), SUM(status = 'pending'), SUM(recipient_did = '" + keyDid +
                "'), COUNT(DISTINCT sender_did), SUM(transport_kind = 'local_mock') FROM vault_inbox_messages"),
            "10|10|10|1|10");
  EXPECT_EQ(sql("SELECT sender_did FROM vault_inbox_messages LIMIT 1"), core::dev::seedInboxSenderDid());
  EXPECT_EQ(program.ok("inbox.countPendingInboxMessages"), 10);
}

// The screens' lists live in the engine and follow the services' events; the seeders write past the
// services, so the lists already shown read again, and the page is told (the chrome's badge too).
TEST_F(DevCommands, SeededContactsAndMessagesReachTheListsAlreadyShown) {
  const Json inboxFilters = {{"filters", {{"filter", "all"}}}};
  const Json contactFilters = {{"filters", Json::object()}};
  EXPECT_EQ(program.ok("inbox.syncInboxListToFilters", inboxFilters)["totalCount"], 0);
  EXPECT_EQ(program.ok("contacts.syncContactListToFilters", contactFilters)["totalCount"], 0);

  program.ok("dev.seedManyInboxMessages", {{"count", 3}, {"prefix", "Stranger"}});
  program.ok("dev.seedManyContacts", {{"count", 2}, {"prefix", "Friend"}});

  // The same filters again: the lists are not read afresh for them, they hold the seeded rows already.
  const Json inbox = program.ok("inbox.syncInboxListToFilters", inboxFilters);
  EXPECT_EQ(inbox["totalCount"], 3);
  EXPECT_EQ(inbox["pendingCount"], 3);
  ASSERT_EQ(inbox["rows"].size(), 3u);
  EXPECT_EQ(inbox["rows"][0]["preview"]["titleHint"], "Stranger-2");
  EXPECT_EQ(program.uiEvents("obx-inbox-list-state").back()["totalCount"], 3);
  EXPECT_EQ(program.uiEvents("obx-inbox-pending-count").back(), (Json{{"vaultId", vaultId}, {"count", 3}}));
  const Json contacts = program.ok("contacts.syncContactListToFilters", contactFilters);
  EXPECT_EQ(contacts["totalCount"], 2);
  ASSERT_EQ(contacts["rows"].size(), 2u);
  EXPECT_EQ(contacts["rows"][0]["displayName"], "Friend-0");
  EXPECT_EQ(program.uiEvents("obx-contact-list-state").back()["totalCount"], 2);
}

}  // namespace
}  // namespace obx::app
