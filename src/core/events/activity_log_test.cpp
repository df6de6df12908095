/*
 * Checks the detail filter and the entry descriptions as plain functions over case tables, then
 * drives the recorders against a vault database and reads the results back through the log's own
 * listing. The fixture shares a movable clock, an active-vault value and one writer election with
 * the log, so a test sets an entry's age, the target of the item recorders or the writer role
 * directly. Listings come newest first, so index 0 is the latest entry. Changing retention and
 * clearing need the writer role to be acquired beforehand; recording does not.
 */
#include "core/events/activity_log.h"

#include <gtest/gtest.h>

#include <string>

#include "core/data/data_test_support.h"
#include "core/events/clock_and_ids.h"
#include "core/events/bus.h"
#include "core/events/writer.h"

namespace obx::core::events {
namespace {

using Json = nlohmann::json;
// One day in milliseconds (24 * 60 * 60 * 1000), the unit of `now`.
constexpr std::int64_t kDay = 86'400'000;

// Member order matters: `writer` is built from `bus`, and `log` keeps a reference to `writer`, so
// each is constructed after what it uses and destroyed before it.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads the member on each call, so a test moves time by changing `now` without
    // installing the clock again.
    setClockForTesting([this] { return now; });
    writer.setVaultDatabasePathResolver(
        [this](std::string_view id) { return env.dbFile(std::string(id)).string(); });
  }
  void TearDown() override {
    // `log` is declared after `writer` and dies first, so the election must drop its pointer to
    // the log before the members are destroyed.
    writer.setSecurityLog(nullptr);
    writer.reset();
    // The installed clock captures this fixture and would dangle once the fixture is gone.
    setClockForTesting(nullptr);
  }

  std::vector<SecurityActivityEntry> all() { return log.listAllSecurityActivity("vaultA"); }
  // Works on the database behind the log's back, for states the log itself would not produce.
  void sql(const std::string& statement) { env.client.openVaultDb("vaultA").runStatement(statement); }

  std::int64_t now = 1'700'000'000'000;
  // Empty means no vault is active. The log asks for it through a lambda, so an assignment counts
  // from the next recorder call.
  std::optional<std::string> active;
  data::testing_support::DataEnv env;
  VaultEventBus bus;
  WriterElection writer{bus};
  SecurityActivityLog log{[this](const std::string& id) { return env.client.openVaultDb(id); },
                          [this] { return active; }, writer};
};

// The expected value is compared as parsed JSON, so key order in the stored text does not matter.
// An expected nullopt means that no detail is stored at all, which differs from an empty object.
TEST(SecurityDetailFilterTest, AllowListsRedactionAndSize) {
  struct Case {
    const char* name;
    const char* kind;
    // A braced list made up only of pairs that start with a string becomes a JSON object; this is
    // why the case that is not a record has to build its array explicitly.
    Json detail;
    std::optional<Json> stored;
  } cases[] = {
      {"allowed keys kept",
       "vault_unlocked",
       {{"method", "password"}, {"tabId", "t1"}},
       Json{{"method", "password"}, {"tabId", "t1"}}},
      {"keys off the allow-list dropped",
       "vault_locked",
       {{"reason", "idle"}, {"tabId", "t1"}},
       Json{{"reason", "idle"}}},
      {"redacted even when allowed elsewhere",
       "share_outbox_created",
       {{"outboxId", "o1"}, {"keyDid", "did:key:z"}, {"password", "hunter2"}, {"latitude", 1.5}},
       Json{{"outboxId", "o1"}}},
      {"only a null value left", "vault_locked", {{"reason", nullptr}}, std::nullopt},
      {"no fields", "password_changed", Json::object(), std::nullopt},
      {"no detail", "password_changed", nullptr, std::nullopt},
      {"a kind without allowed keys", "password_changed", {{"reason", "x"}}, std::nullopt},
      {"not a record", "vault_locked", Json::array({"reason"}), std::nullopt},
      {"unknown kind", "teleported", {{"reason", "x"}}, std::nullopt},
      {"over 2048 bytes dropped whole",
       "share_outbox_created",
       {{"outboxId", "o1"}, {"assetTitle", std::string(2100, 'x')}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stored = filterSecurityDetail(c.kind, c.detail);
    // Stops at a mismatch, so that the dereference of the expected value below is valid whenever
    // something was stored.
    ASSERT_EQ(stored.has_value(), c.stored.has_value()) << c.name;
    if (stored) {
      EXPECT_EQ(Json::parse(*stored), *c.stored) << c.name;
    }
  }
  // The cap counts UTF-8 bytes of the JSON text: 2,048 passes, 2,049 does not.
  const std::string overhead = Json{{"mode", ""}}.dump();
  // The wrapper {"mode":""} takes 11 bytes, so 2,037 letters bring the text to exactly 2,048.
  const std::string fits(kSecurityLogDetailMaxBytes - overhead.size(), 'm');
  EXPECT_TRUE(filterSecurityDetail("travel_mode_enabled", {{"mode", fits}}));
  EXPECT_FALSE(filterSecurityDetail("travel_mode_enabled", {{"mode", fits + "m"}}));
  const std::string twoByteChars = "\xc3\xa9";  // é
  std::string accented;
  // 2,037 / 2 + 1 gives 1,019 characters of two bytes each: 2,038 bytes plus the wrapper's 11 make
  // 2,049. That is only 1,030 characters, so a limit counted in characters would let it pass.
  for (std::size_t i = 0; i < (kSecurityLogDetailMaxBytes - overhead.size()) / 2 + 1; ++i)
    accented += twoByteChars;
  EXPECT_FALSE(filterSecurityDetail("travel_mode_enabled", {{"mode", accented}}));
  // Pins the size of the kind table; adding or removing a kind means changing this number too.
  EXPECT_EQ(securityActivityKinds().size(), 36u);
}

// Covers the fallbacks as well as the normal texts: a missing detail, text that does not parse, an
// unknown reason or a count of the wrong type gives the default key or value, and an unknown kind
// gives "unknown".
TEST(SecurityDescriptionTest, MessageKeysAndParameters) {
  struct Case {
    const char* kind;
    // The raw column text, which may be malformed; nullopt stands for NULL.
    std::optional<std::string> detail;
    const char* key;
    Json params;
  } cases[] = {
      {"vault_unlocked", R"({"method":"webauthn"})", "unlockedWebauthn", Json::object()},
      {"vault_unlocked", R"({"method":"native_biometric"})", "unlockedNativeBiometric", Json::object()},
      {"vault_unlocked", std::nullopt, "unlockedPassword", Json::object()},
      {"vault_locked", std::nullopt, "lockedUser", Json::object()},
      {"vault_locked", R"({"reason":"idle"})", "lockedIdle", Json::object()},
      {"vault_locked", R"({"reason":"remote"})", "lockedRemote", Json::object()},
      {"vault_locked", R"({"reason":"meteor"})", "lockedUser", Json::object()},
      {"vault_locked", "not json", "lockedUser", Json::object()},
      {"unlock_failed", R"({"method":"duress"})", "unlockFailedDuress", Json::object()},
      {"unlock_failed", R"({"method":"password"})", "unlockFailed", Json::object()},
      {"backup_export_completed",
       R"({"itemCount":3})",
       "backupExportCompleted",
       {{"itemCount", 3}, {"attachmentCount", 0}}},
      {"share_outbox_created", std::nullopt, "shareCreated", {{"title", ""}}},
      {"share_outbox_revoked", R"({"assetTitle":"Car"})", "shareRevoked", {{"title", "Car"}}},
      {"legacy_plan_activated",
       R"({"contactDisplayName":"Ann"})",
       "legacyPlanActivated",
       {{"contact", "Ann"}}},
      {"lan_sync_session_completed",
       R"({"pulledItems":4,"pulledDeletes":"x"})",
       "lanSyncSessionCompleted",
       {{"pulled", 4}, {"deletes", 0}}},
      {"sync_merge_applied",
       R"({"updatedCount":2,"importUpdatedCount":3,"deletedCount":1})",
       "syncMergeApplied",
       {{"updated", 5}, {"deleted", 1}}},
      {"draft_published", R"({"source":"scheduled"})", "draftPublishedScheduled", Json::object()},
      {"draft_published", std::nullopt, "draftPublishedManual", Json::object()},
      {"replica_device_renamed", R"({"label":"Phone"})", "replicaDeviceRenamed", {{"label", "Phone"}}},
      {"pw_share_fast_unlock_reject_epoch_mismatch", std::nullopt, "pwShareFastUnlockRejectEpochMismatch",
       Json::object()},
      {"something_new", std::nullopt, "unknown", Json::object()},
  };
  for (const auto& c : cases) {
    const auto d = describeSecurityActivityEntry({"id", 1, c.kind, c.detail});
    EXPECT_EQ(d.messageKey, std::string("settings.securityActivity.") + c.key) << c.kind;
    // JSON numbers compare by value, so an integer here matches a count held as a double.
    EXPECT_EQ(d.params, c.params) << c.kind;
  }
}

// The clock stands still, so all four entries carry the same time, and the expected order holds
// only if the listing breaks ties by order of insertion.
TEST_F(ActivityLogTest, RecordersStoreTheirKindsAndDetails) {
  log.recordVaultUnlocked("vaultA");
  log.recordBackupExportCompleted("vaultA", 12, 3);
  log.recordShareOutboxCreated("vaultA", "o1", "v2v", "item1", std::string(3000, 't'));
  // The counts are updated 2, deleted 1, archived 0 and import-updated 3. The description adds the
  // first and last, hence 5 updated below.
  log.recordSyncMergeApplied("vaultA", {2, 1, 0, 3}, "cloud");
  const auto entries = all();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].eventType, "vault_unlocked");
  EXPECT_EQ(Json::parse(*entries[3].detailJson), (Json{{"method", "password"}}))
      << "no tab id when none given";
  EXPECT_EQ(Json::parse(*entries[2].detailJson), (Json{{"itemCount", 12}, {"attachmentCount", 3}}));
  EXPECT_EQ(entries[1].eventType, "share_outbox_created");
  EXPECT_FALSE(entries[1].detailJson) << "an oversized detail is dropped, the entry kept";
  EXPECT_EQ(describeSecurityActivityEntry(entries[1]).params, (Json{{"title", ""}}));
  EXPECT_EQ(describeSecurityActivityEntry(entries[0]).params, (Json{{"updated", 5}, {"deleted", 1}}));
  EXPECT_EQ(entries[0].occurredAt, now);
  EXPECT_EQ(entries[0].id.size(), 36u);
}

TEST_F(ActivityLogTest, ItemRecordersUseTheActiveVault) {
  log.recordItemTrashed("item1", "note");
  log.recordDraftPublished("item1", "manual");
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 0);
  // The two earlier calls were dropped, not queued: after this only the two new entries appear.
  active = "vaultA";
  log.recordItemTrashed("item1", "note");
  log.recordDraftPublished("item1", "scheduled");
  const auto entries = all();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].eventType, "item_trashed");
  EXPECT_EQ(Json::parse(*entries[1].detailJson), (Json{{"itemId", "item1"}, {"category", "note"}}));
  EXPECT_EQ(describeSecurityActivityEntry(entries[0]).messageKey,
            "settings.securityActivity.draftPublishedScheduled");
}

TEST_F(ActivityLogTest, CountLimitRemovesTheOldest) {
  for (int i = 0; i < 501; ++i) {
    // Gives each entry its own time, so which one is oldest is unambiguous.
    ++now;
    log.recordPasswordChanged("vaultA");
  }
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 500);
  const auto entries = all();
  // The entries were stamped start + 1 to start + 501. Dropping the first leaves start + 2 as the
  // oldest, which is now - 499.
  EXPECT_EQ(entries.back().occurredAt, now - 499) << "the first entry went";
  EXPECT_EQ(entries.front().occurredAt, now);

  // Offset 50 with limit 50 covers positions 50 to 99 of the full listing.
  const auto page = log.listSecurityActivity("vaultA", 50, 50);
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().id, entries[50].id);
  EXPECT_EQ(page.back().id, entries[99].id);
  EXPECT_EQ(log.listSecurityActivity("vaultA").size(), 50u);
}

TEST_F(ActivityLogTest, AgeLimitAppliesAtTheNextInsert) {
  log.recordPasswordChanged("vaultA");
  // One day past the default retention of 90 days.
  now += 91 * kDay;
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 1) << "nothing is pruned before the next insert";
  log.recordBackupExportCancelled("vaultA");
  auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventType, "backup_export_cancelled");

  ASSERT_EQ(writer.acquire("vaultA"), WriterRole::Writer);
  // At 31 days the remaining entry is still within the default 90 but past the 30 set next, so
  // only the new setting can remove it.
  now += 31 * kDay;
  log.setSecurityLogRetentionDays("vaultA", 30);
  EXPECT_EQ(log.getSecurityLogRetention("vaultA").retentionDays, 30);
  EXPECT_EQ(log.getSecurityLogRetention("vaultA").maxRows, 500);
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 1) << "changing the retention deletes nothing by itself";
  log.recordPasswordChanged("vaultA");
  // One entry was added and the 31-day-old one pruned; a count of 2 would mean the new retention
  // was not applied.
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 1);
}

TEST_F(ActivityLogTest, RetentionSettings) {
  struct Case {
    // The section text as stored; a null pointer means no row. A version other than 1 discards the
    // whole section, while a bad value falls back for its own field.
    const char* section;
    double days;
    double rows;
  } cases[] = {
      {nullptr, 90, 500},
      {R"({"v":1,"retentionDays":30,"maxRows":10})", 30, 10},
      {R"({"v":2,"retentionDays":30,"maxRows":10})", 90, 500},
      {R"({"v":1,"retentionDays":"30","maxRows":null})", 90, 500},
      {"not json", 90, 500},
  };
  for (const auto& c : cases) {
    // Clears the previous case's row so that the plain INSERT below starts from none.
    sql("DELETE FROM vault_meta WHERE store_key = 'prefs.security'");
    if (c.section) {
      env.client.openVaultDb("vaultA").runStatement(
          "INSERT INTO vault_meta (store_key, payload_json, updated_at) VALUES ('prefs.security', ?, 0)",
          Json::array({c.section}));
    }
    const auto r = log.getSecurityLogRetention("vaultA");
    EXPECT_EQ(r.retentionDays, c.days) << (c.section ? c.section : "none");
    EXPECT_EQ(r.maxRows, c.rows) << (c.section ? c.section : "none");
  }

  ASSERT_EQ(writer.acquire("vaultA"), WriterRole::Writer);
  sql("DELETE FROM vault_meta WHERE store_key = 'prefs.security'");
  log.setSecurityLogRetentionDays("vaultA", 90);
  EXPECT_TRUE(env.client.openVaultDb("vaultA")
                  .queryRows("SELECT 1 FROM vault_meta WHERE store_key = 'prefs.security'")
                  .empty())
      << "all defaults: no section";
  // One value off its default writes the complete section, including the row limit and the
  // fast-unlock days at their defaults.
  log.setSecurityLogRetentionDays("vaultA", 365);
  const auto stored = env.client.openVaultDb("vaultA").queryRows(
      "SELECT payload_json FROM vault_meta WHERE store_key = 'prefs.security'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Json::parse(stored[0][0].get<std::string>()),
            (Json{{"v", 1}, {"retentionDays", 365}, {"maxRows", 500}, {"pwShareFastUnlockDays", 30}}));
}

// Zero is a finite number and is used as it stands. Pruning by count runs after the insert, so the
// new entry is removed along with the old one.
TEST_F(ActivityLogTest, ALimitOfZeroLeavesTheTableEmpty) {
  log.recordPasswordChanged("vaultA");
  env.client.openVaultDb("vaultA").runStatement(
      "INSERT INTO vault_meta (store_key, payload_json, updated_at) VALUES ('prefs.security', ?, 0)",
      Json::array({R"({"v":1,"maxRows":0})"}));
  log.recordPasswordChanged("vaultA");
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 0);
}

TEST_F(ActivityLogTest, RecordingNeverFailsAndAFailedRecordingChangesNothing) {
  log.recordPasswordChanged("vaultA");
  // Puts the first entry past 90 days, so the next insert has to delete it and run into the
  // trigger.
  now += 100 * kDay;
  // Pruning the old entry fails inside the transaction: the new entry must not stay behind.
  sql("CREATE TRIGGER refuse_prune BEFORE DELETE ON vault_security_activity_log BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  // RAISE(ABORT) undoes only the failing DELETE, so the inserted entry disappears only if the
  // whole transaction is rolled back.
  EXPECT_NO_THROW(log.recordBackupExportCancelled("vaultA"));
  auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventType, "password_changed");
  sql("DROP TRIGGER refuse_prune");

  // The opener always throws and the active vault is always set, so both the direct and the
  // active-vault recorders reach the failure. The recorders are noexcept: an exception that
  // escaped one would end the process instead of failing the expectation.
  SecurityActivityLog broken([](const std::string&) -> data::VaultDbSession { throw Error("disk gone"); },
                             [] { return std::optional<std::string>("vaultA"); }, writer);
  EXPECT_NO_THROW(broken.recordVaultLocked("vaultA", "idle"));
  EXPECT_NO_THROW(broken.recordItemArchived("item1", "note"));
  EXPECT_NO_THROW(log.recordPasswordChanged("not a safe id/.."));
}

TEST_F(ActivityLogTest, ClearingAndRetentionNeedTheWriterRole) {
  log.recordPasswordChanged("vaultA");
  EXPECT_THROW(log.clearSecurityActivity("vaultA"), VaultReadOnlyError);
  EXPECT_THROW(log.setSecurityLogRetentionDays("vaultA", 30), VaultReadOnlyError);
  // The entry was recorded without the writer role, and the two refused calls left it in place.
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 1);
  ASSERT_EQ(writer.acquire("vaultA"), WriterRole::Writer);
  log.clearSecurityActivity("vaultA");
  // Clearing adds no entry of its own.
  EXPECT_EQ(log.countSecurityActivity("vaultA"), 0);
}

TEST_F(ActivityLogTest, TheWritersLockIsRecorded) {
  writer.setSecurityLog(&log);
  ASSERT_EQ(log.countSecurityActivity("vaultA"), 0);  // the unlock has opened the vault's database
  ASSERT_EQ(writer.acquire("vaultA"), WriterRole::Writer);
  // Giving up the role makes the election record the lock, with the release reason passed through
  // as the detail.
  writer.release("vaultA", "idle");
  const auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventType, "vault_locked");
  EXPECT_EQ(Json::parse(*entries[0].detailJson), (Json{{"reason", "idle"}}));
  // The role is already gone, so this release adds nothing.
  writer.release("vaultA", "user");
  EXPECT_EQ(all().size(), 1u) << "only the writer's release records";
}

}  // namespace
}  // namespace obx::core::events
