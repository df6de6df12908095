// The feed tables through the repositories and the content keys in the vault metadata, read back with
// the sqlite3 tool: the entry merge rule, replica ties, empty patches, and key records as JSON strings
// of JSON text that the subscriber's copy wins over.
#include <gtest/gtest.h>

#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/crypto/crypto.h"
#include "core/data/data_test_support.h"
#include "core/feeds/feed_keys.h"
#include "core/feeds/feed_repositories.h"
#include "core/feeds/feed_wire.h"
#include "core/keys/key_derivation.h"

namespace obx::core::feeds {
namespace {

// Members are built in declaration order, so `env` must precede the store and the session that
// take its client. The store's clock lambda reads `now` at each call, so assigning `now` moves the
// time without rebuilding the store.
struct FeedTables : ::testing::Test {
  data::testing_support::DataEnv env;
  std::string vaultId = "v1feeds";
  std::int64_t now = 1000;
  vaults::VaultMetaStore meta{env.client, [this] { return now; }};
  data::VaultDbSession s = env.client.openVaultDb(vaultId);

  // Reads the database file with a separate tool instead of through session `s`, so a check does
  // not depend on the repository code under test. Columns come back joined by `|`, a null prints
  // as nothing and each row ends in a newline, which is why the expected texts contain `||`.
  std::string sqlite(const std::string& sql) {
    return contacts::testing::runSqliteTool(env.dbFile(vaultId).string(), sql);
  }
  // The feed and entry ids are fixed, so two entries built here address the same row and the
  // second one meets the merge rule. `updatedAt` is derived: entry(100) carries 101, a number
  // later tests rely on.
  static FeedEntry entry(std::int64_t publishedAt, std::optional<std::int64_t> revokedAt = std::nullopt,
                         std::string payload = "p") {
    FeedEntry e;
    e.feedId = "f1";
    e.entryId = "e1";
    e.publisherKeyDid = "did:key:zPub";
    e.encryptedPayload = std::move(payload);
    e.publishedAt = publishedAt;
    e.revokedAt = revokedAt;
    e.syncedVia = std::nullopt;
    e.createdAt = 1;
    e.updatedAt = publishedAt + 1;
    return e;
  }
};

TEST_F(FeedTables, EntryMergeRule) {
  struct Case {
    const char* name;
    FeedEntry incoming;
    const char* expected;  // payload|published_at|revoked_at|read_at|pinned_at|synced_via|created_at
  };
  // The one incoming entry that names a transport. The other cases bring none, so their
  // expectations keep the stored in_band.
  FeedEntry viaRelay = entry(200, std::nullopt, "new");
  viaRelay.syncedVia = "relay_feed";
  const std::vector<Case> cases{
      {"older and not revoking: ignored", entry(50, std::nullopt, "old"), "stored|100||7|8|in_band|1"},
      {"older but revoking: revocation taken, larger time kept", entry(50, 70, "old"), "old|100|70|7|8|in_band|1"},
      {"equal time: replaced", entry(100, std::nullopt, "same"), "same|100||7|8|in_band|1"},
      {"newer with a transport: taken", viaRelay, "new|200||7|8|relay_feed|1"},
  };
  for (const auto& c : cases) {
    // Emptying the table gives each case the same starting row; otherwise the result of one case
    // would be the stored row of the next.
    s.execute("DELETE FROM feed_entries");
    FeedEntry first = entry(100, std::nullopt, "stored");
    first.syncedVia = "in_band";
    upsertFeedEntry(s, first);
    // These two columns are set by plain SQL because the entry upsert leaves them alone on an
    // existing row. The 7 and 8 in every expectation show that a merge did not clear them.
    s.execute("UPDATE feed_entries SET read_at = 7, pinned_at = 8");
    FeedEntry incoming = c.incoming;
    // Differs from the stored 1, so the trailing 1 of each expectation proves that `created_at`
    // was kept.
    incoming.createdAt = 999;
    upsertFeedEntry(s, incoming);
    EXPECT_EQ(sqlite("SELECT encrypted_payload, published_at, revoked_at, read_at, pinned_at, synced_via, created_at "
                     "FROM feed_entries"),
              std::string(c.expected) + "\n")
        << c.name;
  }
}

TEST_F(FeedTables, ReplicaRowsReplaceOnTiesAndNeverGoBack) {
  Feed f;
  f.feedId = "f1";
  f.publisherKeyDid = "did:key:zPub";
  f.title = "News";
  f.createdAt = 1;
  f.updatedAt = 10;
  insertFeed(s, f);
  // `updatedAt` is still 10, equal to the stored row, so this write is a tie and must go through.
  f.title = "Tie";
  EXPECT_TRUE(upsertFeedFromSync(s, f));
  f.title = "Older";
  // 9 is below the stored 10, so the whole row is refused: title Tie stays, and `created_at` stays
  // 1 although 5 comes in.
  f.updatedAt = 9;
  f.createdAt = 5;
  EXPECT_FALSE(upsertFeedFromSync(s, f));
  EXPECT_EQ(sqlite("SELECT title, created_at, updated_at, schema_version FROM feeds"), "Tie|1|10|1\n");

  FeedEntry e = entry(100);
  upsertFeedEntry(s, e);  // updated_at 101
  // A replica row carries the read state as well, unlike the entry merge, so 55 has to arrive in
  // the table.
  e.readAt = 55;
  e.encryptedPayload = "tie";
  EXPECT_TRUE(upsertFeedEntryReplicaRow(s, e));
  // `publishedAt` is still 100, which the entry merge would accept as a tie. The replica path
  // decides by `updatedAt` instead, and 50 is older than the stored 101.
  e.updatedAt = 50;
  e.encryptedPayload = "older";
  EXPECT_FALSE(upsertFeedEntryReplicaRow(s, e));
  EXPECT_EQ(sqlite("SELECT encrypted_payload, read_at FROM feed_entries"), "tie|55\n");

  FeedSubscription sub;
  sub.id = "s1";
  sub.feedId = "f1";
  sub.publisherKeyDid = "did:key:zPub";
  sub.subscriberKeyDid = "did:key:zSub";
  sub.threadId = "t1";
  sub.createdAt = 1;
  sub.updatedAt = 10;
  insertFeedSubscription(s, sub);
  // The same subscription made on another device under another id: one row, the newer id.
  sub.id = "s2";
  sub.status = "active";
  EXPECT_TRUE(upsertFeedSubscriptionReplicaRow(s, sub));
  EXPECT_EQ(sqlite("SELECT id, status FROM feed_subscriptions"), "s2|active\n");
  // The watermark is exclusive: a row updated at 10 is listed after 9 but not after 10.
  EXPECT_EQ(listFeedSubscriptionsUpdatedSince(s, 9).size(), 1u);
  EXPECT_TRUE(listFeedSubscriptionsUpdatedSince(s, 10).empty());
}

TEST_F(FeedTables, EmptyPatchesReadWithoutWriting) {
  Feed f;
  f.feedId = "f1";
  f.publisherKeyDid = "did:key:zPub";
  f.title = "News";
  f.createdAt = 1;
  f.updatedAt = 10;
  insertFeed(s, f);
  // The time 500 is passed in but must not be stored, since an empty patch is a plain read.
  EXPECT_EQ(updateFeed(s, "f1", {}, 500)->updatedAt, 10);
  upsertFeedEntry(s, entry(100));
  EXPECT_EQ(updateFeedEntryReadPin(s, "f1", "e1", {}, 500)->updatedAt, 101);
  ReadPinPatch pin;
  // The outer optional says whether the column is written and the inner one holds the new value,
  // so an inner null would clear the pin. `readAt` has no outer value here and stays as it was.
  pin.pinnedAt = std::optional<std::int64_t>(42);
  const auto pinned = updateFeedEntryReadPin(s, "f1", "e1", pin, 500);
  EXPECT_EQ(pinned->pinnedAt, 42);
  EXPECT_EQ(pinned->readAt, std::nullopt);
  EXPECT_EQ(pinned->updatedAt, 500);
  FeedPatch archive;
  archive.status = "archived";
  archive.archivedAt = std::optional<std::int64_t>(77);
  EXPECT_EQ(updateFeed(s, "f1", archive, 600)->archivedAt, 77);
  EXPECT_EQ(sqlite("SELECT status, archived_at, updated_at FROM feeds"), "archived|77|600\n");
}

TEST_F(FeedTables, AWrongCellTypeFailsTheRead) {
  // SQLite keeps text that does not convert to a number even in an integer column, so the bad cell
  // is stored and the failure comes at the read.
  s.execute(
      "INSERT INTO feeds (feed_id, role, publisher_key_did, title, created_at, updated_at) "
      "VALUES ('f1', 'publisher', 'did', 'T', 'not a number', 1)");
  EXPECT_EQ(data::errorOf([&] { getFeed(s, "f1"); }),
            "Expected number at column 11 (created_at), got string");
}

TEST_F(FeedTables, KeyRecordsAreJsonStringsAndTheSubscriberKeyWins) {
  meta.upsertVaultMeta(vaultId, {{"vaultId", vaultId}, {"displayName", "V"}, {"saltHex", "00112233445566778899aabbccddeeff"},
                                 {"createdAt", 1}});
  const keys::AesKey vaultKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  FeedContentKeys keys(meta);
  const auto publisherKey = generateFeedContentKey();
  const auto subscriberKey = generateFeedContentKey();
  keys.store(vaultId, "f1", "publisher", vaultKey, publisherKey);
  // Stored as a JSON string whose text is the {ciphertext, iv} object, with no version member.
  const std::string raw = sqlite("SELECT payload_json FROM vault_meta WHERE store_key = 'feed.content_key.f1'");
  const auto outer = nlohmann::json::parse(raw);
  ASSERT_TRUE(outer.is_string());
  const auto inner = nlohmann::json::parse(outer.get<std::string>());
  EXPECT_EQ(inner.size(), 2u);
  EXPECT_TRUE(inner["ciphertext"].is_string());
  EXPECT_TRUE(inner["iv"].is_string());

  EXPECT_TRUE(crypto::constantTimeEqual(keys.resolve(vaultId, "f1", vaultKey), publisherKey));
  // Without this the next resolve could answer with the remembered publisher key and never look at
  // the subscriber's record.
  keys.clearCache();
  keys.store(vaultId, "f1", "subscriber", vaultKey, subscriberKey);
  EXPECT_TRUE(crypto::constantTimeEqual(keys.resolve(vaultId, "f1", vaultKey), subscriberKey));
  EXPECT_EQ(keys.cachedCount(), 1u);

  // A malformed or foreign record reads as absent; only resolving turns absence into the error.
  keys.clearCache();
  // Turns the records into bare JSON objects. parseFeedKeyRecord accepts only a string holding
  // JSON text, so it gives up before it looks at the members.
  s.execute("UPDATE vault_meta SET payload_json = '{\"ciphertext\":\"x\",\"iv\":\"y\"}' WHERE store_key LIKE 'feed.%'");
  EXPECT_FALSE(keys.load(vaultId, "f1", "subscriber", vaultKey).has_value());
  const keys::AesKey otherKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  // Well formed, but sealed under another vault key, so loading it with `vaultKey` fails at
  // decryption. Now neither role has a usable record, and resolving must throw.
  keys.store(vaultId, "f1", "publisher", otherKey, publisherKey);
  EXPECT_FALSE(keys.load(vaultId, "f1", "publisher", vaultKey).has_value());
  EXPECT_EQ(data::errorOf([&] { keys.resolve(vaultId, "f1", vaultKey); }), kFeedKeyUnavailable);

  // The sync listing wraps the row's value as it is stored.
  const auto rows = meta.listFeedMetaSectionsUpdatedSince(vaultId, 0);
  // Both key records are listed, the malformed one too, because the listing does not parse them.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].payload.contains("feedOpaque"));
}

}  // namespace
}  // namespace obx::core::feeds
