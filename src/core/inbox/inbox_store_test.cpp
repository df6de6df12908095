// The inbox store on a fixed clock, read back through the sqlite3 tool where the stored form matters:
// what is kept encrypted, expiry at the boundary, history pruning by age, list filters and the
// readers' tables.
#include <gtest/gtest.h>

#include "core/inbox/inbox_envelope.h"
#include "core/inbox/inbox_store.h"
#include "core/inbox/inbox_test_support.h"
#include "core/keys/key_derivation.h"

namespace obx::core::inbox {
namespace {

using testing::errorOf;
using testing::InboxDbEnv;

// Status, expiry and transport reference stay unset, so a message built here is stored as pending,
// has no time to expire at and does not collide with others built the same way. Tests override
// just the fields they are about.
NewInboxMessage message(std::string id, int64_t receivedAt = 1) {
  NewInboxMessage m;
  m.id = std::move(id);
  m.messageType = std::string(kTypeAssetShare);
  m.recipientDid = "did:key:zMe";
  m.receivedAt = receivedAt;
  m.transportKind = std::string(kTransportQrPayload);
  return m;
}

// Keeps the order of the rows, so comparing against a literal list checks the sorting as well as
// the selection.
std::vector<std::string> ids(const std::vector<VaultInboxMessageListRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Writes a sealed envelope and a sealed fragment, then looks at the row twice: as raw text through
// the sqlite3 tool, and through the store's own readers with the key.
TEST(InboxStore, KeepsEnvelopeAndFragmentEncryptedAndThePreviewReadable) {
  InboxDbEnv env;
  const auto s = env.session();
  const keys::AesKey key = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  const Json envelope = {{"schemaVersion", 1}, {"messageType", "asset_share_pending"}, {"payload", {{"secret", "s3cr3t-envelope"}}}};
  const auto sealed = encryptInboxEnvelope(key, envelope);
  auto m = message("m1");
  m.envelopeCiphertext = sealed.ciphertext;
  m.envelopeIv = sealed.iv;
  m.preview = InboxMessagePreview{"login", "Bank", "Encrypted quick share", std::nullopt, std::nullopt, std::nullopt};
  const auto stored = insertInboxMessage(s, m, env.now);
  const auto fragment = keys::encryptString(key, "#k=fragment-secret-key");
  storeInboxShareFragmentAtRest(s, "m1", {fragment.ciphertext, fragment.iv}, env.now + 1);

  // Dumps all columns as text. Both search strings are part of the plaintexts sealed above, so
  // finding either one would mean that a column holds unsealed data.
  const std::string onDisk = env.sqlite("SELECT * FROM vault_inbox_messages;");
  EXPECT_EQ(onDisk.find("s3cr3t-envelope"), std::string::npos);
  EXPECT_EQ(onDisk.find("fragment-secret-key"), std::string::npos);
  // The stored keys come out in alphabetical order, not in the order of the struct's fields, and
  // the three absent fields are left out instead of being written as null.
  EXPECT_EQ(env.sqlite("SELECT preview_json FROM vault_inbox_messages;"),
            "{\"category\":\"login\",\"summary\":\"Encrypted quick share\",\"titleHint\":\"Bank\"}\n");

  // Decrypts from what the insert returned, which is the row read back, so this also covers the
  // trip of ciphertext and IV through the table.
  EXPECT_EQ(decryptInboxEnvelope(key, *stored.envelopeCiphertext, *stored.envelopeIv), envelope);
  const auto kept = loadInboxShareFragmentAtRest(s, "m1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(keys::decryptString(key, kept->ciphertext, kept->iv), "#k=fragment-secret-key");
  EXPECT_EQ(stored.status, "pending");
  EXPECT_EQ(stored.createdAt, env.now);

  // Another key keeps the decryption failure; a sealed non-object is no envelope.
  const keys::AesKey other = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  std::string code;
  errorOf([&] { decryptInboxEnvelope(other, *stored.envelopeCiphertext, *stored.envelopeIv); }, &code);
  EXPECT_EQ(code, "decryption_failed");
  // Sealed with the right key, so decryption itself succeeds and the error comes from the check
  // that the decrypted JSON is an object.
  const auto array = keys::encryptString(key, "[1]");
  EXPECT_EQ(errorOf([&] { decryptInboxEnvelope(key, array.ciphertext, array.iv); }), "Invalid inbox envelope.");

  // Finishing the message drops the kept fragment.
  updateInboxMessageStatus(s, "m1", kStatusDeclined, env.now + 2);
  EXPECT_FALSE(loadInboxShareFragmentAtRest(s, "m1"));
  EXPECT_EQ(getInboxMessageById(s, "m1")->dispositionAt, env.now + 2);
}

// Three rows expire exactly at `env.now` and a fourth has no expiry. The sweep runs at that
// instant and again one millisecond later, which pins the comparison as strictly before:
// 1700000000000 is not yet past at 1700000000000, but is at 1700000000001.
TEST(InboxStore, ExpiresPendingAndOpenedRowsOnlyOnceTheirTimeHasPassed) {
  InboxDbEnv env;
  const auto s = env.session();
  for (const auto& [id, status] : {std::pair{"pending", "pending"}, {"opened", "opened"}, {"accepted", "accepted"}}) {
    auto m = message(id);
    m.status = status;
    m.expiresAt = env.now;
    insertInboxMessage(s, m, 1);
  }
  insertInboxMessage(s, message("never"), 1);

  EXPECT_TRUE(expireStaleInboxMessages(s, env.now).empty());
  // The rows were inserted with a clock of 1, so four rows still carrying that value show that the
  // sweep at the boundary wrote to none of them.
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM vault_inbox_messages WHERE updated_at = 1;"), "4\n");
  // The ids are compared in order: "opened" comes first although "pending" was inserted before it.
  EXPECT_EQ(expireStaleInboxMessages(s, env.now + 1), (std::vector<std::string>{"opened", "pending"}));
  // The tool prints null as nothing between the bars. The accepted row keeps its status past its
  // expiry, and its empty last column shows that inserting a row as finished does not set a
  // disposition time; the sweep does set one on the rows it expires.
  EXPECT_EQ(env.sqlite("SELECT id, status, disposition_at FROM vault_inbox_messages ORDER BY id;"),
            "accepted|accepted|\nnever|pending|\nopened|expired|1700000000001\npending|expired|1700000000001\n");
}

TEST(InboxStore, PrunesFinishedHistoryToTwoHundredByDispositionElseUpdateTime) {
  InboxDbEnv env;
  const auto s = env.session();
  // 201 finished rows aged 1..201 (the odd ones by disposition time, the even ones by update time
  // only), newer than a year; one pending row older than all of them.
  std::string sql = "INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at,"
                    " disposition_at, transport_kind, created_at, updated_at) VALUES ('live', 't', 'pending', 'r', 0,"
                    " NULL, 'qr_payload', 0, 0)";
  // Row i gets the age base + i, at most about 1000 seconds before `env.now`. That is far inside
  // the one-year limit, so the first prune can delete by row count alone.
  const int64_t base = env.now - 1000000;
  for (int i = 1; i <= 201; ++i) {
    const std::string age = std::to_string(base + i);
    // Odd rows get `env.now` as update time, which makes the two columns disagree. Sorting by
    // `updated_at` alone would make f2 the oldest, and so would sorting by `disposition_at` with
    // nulls first; f1 is the right answer just when the fallback is applied row by row.
    sql += ", ('f" + std::to_string(i) + "', 't', 'declined', 'r', 0, " + (i % 2 ? age : "NULL") +
           ", 'qr_payload', 0, " + (i % 2 ? std::to_string(env.now) : age) + ")";
  }
  ASSERT_EQ(env.sqlite(sql + ";"), "");
  // Row f2 is aged by its update time only and is the second oldest: f1 goes first.
  EXPECT_EQ(pruneInboxHistory(s, env.now), (std::vector<std::string>{"f1"}));
  // Exactly 200 finished rows are within the limit, so a second run deletes nothing. The total of
  // 201 below includes the pending row, which does not count towards the 200.
  EXPECT_TRUE(pruneInboxHistory(s, env.now).empty());
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM vault_inbox_messages;"), "201\n");
  // A year later every finished row is past the cut-off; the pending one stays.
  EXPECT_EQ(pruneInboxHistory(s, env.now + kPruneTerminalOlderThanMs).size(), 200u);
  EXPECT_EQ(env.sqlite("SELECT id FROM vault_inbox_messages;"), "live\n");
}

// Two rows are far below the 200 limit, so age alone decides. The cut-off is 1700000000000 -
// 31536000000 = 1668464000000, and both rows count as aged 1. The update time of "old-disposition"
// lies after the clock, so it is deleted only because its disposition time takes precedence.
TEST(InboxStore, AgesAFinishedRowWithoutDispositionTimeByItsUpdateTime) {
  InboxDbEnv env;
  const auto s = env.session();
  ASSERT_EQ(env.sqlite("INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at,"
                       " disposition_at, transport_kind, created_at, updated_at) VALUES"
                       " ('old-update', 't', 'failed', 'r', 0, NULL, 'k', 0, 1),"
                       " ('old-disposition', 't', 'failed', 'r', 0, 1, 'k', 0, 1800000000000);"),
            "");
  EXPECT_EQ(pruneInboxHistory(s, env.now), (std::vector<std::string>{"old-disposition", "old-update"}));
}

TEST(InboxStore, TextFilterMatchesSenderOrPreviewAndItsWildcardsOnlyThemselves) {
  InboxDbEnv env;
  const auto s = env.session();
  // `at` serves as both receive time and insert clock, so a later call gives a newer row, which
  // the lists below return earlier.
  auto add = [&](const char* id, const char* title, std::optional<std::string> sender, int64_t at) {
    auto m = message(id, at);
    m.senderDid = std::move(sender);
    m.preview = InboxMessagePreview{};
    m.preview->titleHint = title;
    insertInboxMessage(s, m, at);
  };
  add("percent", "Up 100% now", std::nullopt, 1);
  add("plain", "Up 1000 now", std::nullopt, 2);
  add("under", "a_b", std::nullopt, 3);
  add("axb", "axb", std::nullopt, 4);
  add("sender", "nothing", "did:key:zALICE", 5);

  struct Case {
    const char* text;
    std::vector<std::string> ids;
  };
  // The rows come in pairs that an unescaped wildcard would confuse: "100%" would also find "Up
  // 1000 now", and "a_b" would also find "axb". "  alice " finds the sender through trimming and
  // ignoring case, and an empty text leaves the list unfiltered.
  const Case cases[] = {
      {"%", {"percent"}},
      {"100%", {"percent"}},
      {"_", {"under"}},
      {"a_b", {"under"}},
      {"  alice ", {"sender"}},
      {"UP 10", {"plain", "percent"}},
      {"", {"sender", "axb", "under", "plain", "percent"}},
  };
  for (const auto& c : cases) {
    InboxListFilters filters;
    filters.textQuery = c.text;
    EXPECT_EQ(ids(listInboxMessagesPage(s, filters, 50, 0)), c.ids) << c.text;
    EXPECT_EQ(countInboxMessages(s, filters), static_cast<int64_t>(c.ids.size())) << c.text;
  }
  // A blank text finds nothing in the search, whereas the same blank text in the list filters
  // above returns all rows.
  EXPECT_TRUE(searchInboxMessages(s, "  ", {}).empty());
  EXPECT_EQ(countInboxMessagesSearch(s, "%", {}), 1);
}

TEST(InboxStore, ListFiltersTagsAndPaging) {
  InboxDbEnv env;
  const auto s = env.session();
  const struct {
    const char* id;
    std::string_view type;
    std::string_view status;
  } rows[] = {{"a", kTypeAssetShare, kStatusPending}, {"b", kTypeSignRequest, kStatusOpened},
              {"c", kTypeLegacyRelease, kStatusAccepted}, {"d", kTypeAssetShare, kStatusFailed}};
  int64_t at = 0;
  for (const auto& r : rows) {
    auto m = message(r.id, ++at);
    m.messageType = std::string(r.type);
    m.status = std::string(r.status);
    insertInboxMessage(s, m, at);
  }
  // The third assignment reuses the id "b" for another entity type. A tag filter that matched on
  // the id alone would wrongly add message b to the "t1" results.
  ASSERT_EQ(env.sqlite("INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES"
                       " ('t1', 'Work', 'work', 1, 1);"
                       "INSERT INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES"
                       " ('t1', 'inbox_message', 'a', 1), ('t1', 'inbox_message', 'c', 1), ('t1', 'asset_item', 'b', 1);"),
            "");
  // The type filters ignore status, so "asset_share" returns the failed d as well as the pending
  // a. "pending" leaves out the opened b, and "history" holds just the finished c and d.
  const struct {
    const char* filter;
    std::vector<std::string> tags;
    std::vector<std::string> ids;
  } cases[] = {
      {"all", {}, {"d", "c", "b", "a"}},       {"pending", {}, {"a"}},
      {"asset_share", {}, {"d", "a"}},         {"sign_request", {}, {"b"}},
      {"legacy_release", {}, {"c"}},           {"history", {}, {"d", "c"}},
      {"all", {"t1"}, {"c", "a"}},             {"history", {"t1"}, {"c"}},
  };
  for (const auto& c : cases) {
    InboxListFilters filters{c.filter, "", c.tags, "any"};
    EXPECT_EQ(ids(listInboxMessagesPage(s, filters, 50, 0)), c.ids) << c.filter;
    EXPECT_EQ(countInboxMessages(s, filters), static_cast<int64_t>(c.ids.size())) << c.filter;
  }
  // The full order is d, c, b, a, so skipping one row and taking two gives c, b.
  EXPECT_EQ(ids(listInboxMessagesPage(s, {}, 2, 1)), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(countPendingInboxMessages(s), 1);
  // Tagged rows: pending first, then newest.
  std::vector<std::string> byTag;
  // Sorting by receive time alone would give c, a, since a was received at 1 and c at 3; a leads
  // because it is pending.
  for (const auto& m : listInboxMessagesByTag(s, {"t1"})) byTag.push_back(m.id);
  EXPECT_EQ(byTag, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(countInboxMessagesByTag(s, {"t1"}), 2);
  // No tags means no rows here, while in the list filters an empty tag list means no restriction.
  EXPECT_TRUE(listInboxMessagesByTag(s, {}).empty());
  std::string code;
  errorOf([&] { listInboxMessagesPage(s, {"nope", "", {}, "any"}, 5, 0); }, &code);
  EXPECT_EQ(code, "inbox_filter_invalid");
}

TEST(InboxStore, StatusChangesOpeningRemovalAndTheDedupeIndex) {
  InboxDbEnv env;
  const auto s = env.session();
  auto withRef = message("r1");
  withRef.transportRefJson = R"({"deepLinkId":"x"})";
  insertInboxMessage(s, withRef, 10);
  auto again = message("r2");
  again.transportRefJson = withRef.transportRefJson;
  std::string code;
  // The second insert has a new id but the same transport kind and reference text, so it is the
  // pair that must be unique. r2 is not stored.
  errorOf([&] { insertInboxMessage(s, again, 11); }, &code);
  EXPECT_EQ(code, "constraint_failed");
  insertInboxMessage(s, message("n1"), 12);
  insertInboxMessage(s, message("n2"), 13);  // two null references do not collide
  EXPECT_EQ(findInboxMessageByTransportRef(s, kTransportQrPayload, R"({"deepLinkId":"x"})")->id, "r1");
  EXPECT_FALSE(findInboxMessageByTransportRef(s, kTransportShareFile, R"({"deepLinkId":"x"})"));

  markInboxMessageOpened(s, "r1", 20);
  markInboxMessageOpened(s, "r1", 30);  // already opened: unchanged
  EXPECT_EQ(getInboxMessageById(s, "r1")->openedAt, 20);
  // Passing no `openedAt` must leave the stored 20 alone, which is checked below together with the
  // update time of 40 that the later opening at 50 must not move.
  updateInboxMessageStatus(s, "r1", kStatusFailed, 40, std::nullopt, std::string(kErrImportFailed));
  markInboxMessageOpened(s, "r1", 50);  // finished: unchanged
  const auto failed = *getInboxMessageById(s, "r1");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.errorCode, "import_failed");
  EXPECT_EQ(failed.openedAt, 20);
  EXPECT_EQ(failed.updatedAt, 40);

  EXPECT_EQ(errorOf([&] { removeInboxMessageFromHistory(s, "n1"); }), "Only finished inbox messages can be removed.");
  EXPECT_EQ(errorOf([&] { removeInboxMessageFromHistory(s, "zz"); }), "Inbox message not found.");
  removeInboxMessageFromHistory(s, "r1");
  EXPECT_FALSE(getInboxMessageById(s, "r1"));

  // Sync import overwrites what it carries and keeps the creation time.
  auto copy = *getInboxMessageById(s, "n1");
  copy.status = std::string(kStatusAccepted);
  copy.createdAt = 999;
  copy.updatedAt = 77;
  // The given clock of 80 does not end up in the row: `updated_at` is taken from the message (77),
  // while `created_at` stays at the 12 of the first insert and the message's 999 is dropped.
  upsertInboxMessage(s, copy, 80);
  EXPECT_EQ(env.sqlite("SELECT status, created_at, updated_at FROM vault_inbox_messages WHERE id = 'n1';"),
            "accepted|12|77\n");
  std::vector<std::string> since;
  // n2 was last changed at 13 and n1 now at 77, so n2 comes first although it was inserted later.
  for (const auto& m : listInboxMessagesUpdatedSince(s, 12)) since.push_back(m.id);
  EXPECT_EQ(since, (std::vector<std::string>{"n2", "n1"}));
}

TEST(InboxStore, ReadsOnlyValidPreviewsErrorCodesAndBulkProgress) {
  InboxDbEnv env;
  const auto s = env.session();
  // A preview is filtered field by field: the label 3 is dropped and "PIN" stays, and a preview
  // with nothing usable left reads as null. Bulk progress is all or nothing, so one missing count
  // or a count given as a string makes the whole value null. An unknown error code also reads as
  // null.
  const struct {
    const char* preview;
    const char* errorCode;
    const char* progress;
    const char* expected;  // preview, error code and progress as read, in JSON
  } cases[] = {
      {R"({"fieldLabels":[1,2]})", "decrypt_failed", R"({"receivedChunks":1,"totalChunks":2,"attachmentCount":1})",
       R"({"bulkProgress":{"attachmentCount":1.0,"receivedChunks":1.0,"totalChunks":2.0},"errorCode":"decrypt_failed","preview":null})"},
      {R"({"fieldLabels":["PIN",3],"feedId":"f"})", "made_up_code", R"({"receivedChunks":1,"totalChunks":2})",
       R"({"bulkProgress":null,"errorCode":null,"preview":{"feedId":"f","fieldLabels":["PIN"]}})"},
      {"not json", "feed_subscription_inactive", "[]",
       R"({"bulkProgress":null,"errorCode":"feed_subscription_inactive","preview":null})"},
      {R"({"summary":7,"category":"note"})", "", R"({"receivedChunks":"1","totalChunks":2,"attachmentCount":1})",
       R"({"bulkProgress":null,"errorCode":null,"preview":{"category":"note"}})"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(i++);
    // Written as another device's sync would leave them, bypassing the writers.
    s.execute("INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at, transport_kind,"
              " preview_json, error_code, bulk_progress_json, created_at, updated_at)"
              " VALUES (?, 't', 'pending', 'r', 0, 'k', ?, ?, ?, 0, 0)",
              {id, c.preview, c.errorCode, c.progress});
    const Json read = getInboxMessageById(s, id)->toJson();
    // JSON numbers compare by value, so it does not matter whether a count is read as 1 or 1.0.
    EXPECT_EQ(Json({{"preview", read["preview"]}, {"errorCode", read["errorCode"]}, {"bulkProgress", read["bulkProgress"]}}),
              Json::parse(c.expected))
        << c.preview;
  }
}

}  // namespace
}  // namespace obx::core::inbox
