/*
 * Maps the feed, entry and subscription rows of the vault database to structs and JSON, and holds
 * the SQL that reads and writes them. One column list per table fixes the order shared by its
 * SELECTs, its row reader and its INSERTs. Local writes stamp updated_at and read the row back.
 * The updated-since lists select rows by that stamp, and the sync and replica upserts compare it,
 * so the newer copy of a row wins and their bool result tells whether the incoming one was
 * applied.
 */
#include "core/feeds/feed_repositories.h"

#include "core/data/row_readers.h"
#include "core/util/error.h"

namespace obx::core::feeds {
namespace {

using data::SqlArg;
using data::SqlRow;
using Json = nlohmann::json;

// The order is binding: readFeed reads these 13 columns by index 0 to 12, and both INSERTs into
// feeds bind their 13 values in the same order. A new column needs a change in all of those
// places.
constexpr const char* kFeedColumns =
    "feed_id, role, publisher_key_did, title, description, audience_mode, audience_tags_json, schema_version, "
    "status, archived_at, feed_relay_channel_id, created_at, updated_at";
// 14 columns, read by readSubscription as index 0 to 13 and bound in this order by both
// subscription INSERTs.
constexpr const char* kSubscriptionColumns =
    "id, feed_id, publisher_key_did, subscriber_key_did, status, thread_id, contact_id, subscribed_at, declined_at, "
    "revoked_at, feed_relay_channel_id, last_relay_published_at, created_at, updated_at";
// 11 columns, read by readEntry as index 0 to 10 and bound in this order by both entry INSERTs.
constexpr const char* kEntryColumns =
    "feed_id, entry_id, publisher_key_did, encrypted_payload, published_at, revoked_at, read_at, pinned_at, "
    "synced_via, created_at, updated_at";

Feed readFeed(const SqlRow& row) {
  Feed f;
  f.feedId = data::rowString(row, 0, "feed_id");
  f.role = data::rowString(row, 1, "role");
  f.publisherKeyDid = data::rowString(row, 2, "publisher_key_did");
  f.title = data::rowString(row, 3, "title");
  f.description = data::rowOptionalString(row, 4, "description");
  f.audienceMode = data::rowOptionalString(row, 5, "audience_mode");
  f.audienceTagsJson = data::rowOptionalString(row, 6, "audience_tags_json");
  // The field has 16 bits, so the column must stay within 0 to 65535 to come back unchanged.
  f.schemaVersion = static_cast<std::uint16_t>(data::rowInteger(row, 7, "schema_version"));
  f.status = data::rowString(row, 8, "status");
  f.archivedAt = data::rowNullableInteger(row, 9, "archived_at");
  f.feedRelayChannelId = data::rowOptionalString(row, 10, "feed_relay_channel_id");
  f.createdAt = data::rowInteger(row, 11, "created_at");
  f.updatedAt = data::rowInteger(row, 12, "updated_at");
  return f;
}

FeedSubscription readSubscription(const SqlRow& row) {
  FeedSubscription s;
  s.id = data::rowString(row, 0, "id");
  s.feedId = data::rowString(row, 1, "feed_id");
  s.publisherKeyDid = data::rowString(row, 2, "publisher_key_did");
  s.subscriberKeyDid = data::rowString(row, 3, "subscriber_key_did");
  s.status = data::rowString(row, 4, "status");
  s.threadId = data::rowString(row, 5, "thread_id");
  s.contactId = data::rowOptionalString(row, 6, "contact_id");
  s.subscribedAt = data::rowNullableInteger(row, 7, "subscribed_at");
  s.declinedAt = data::rowNullableInteger(row, 8, "declined_at");
  s.revokedAt = data::rowNullableInteger(row, 9, "revoked_at");
  s.feedRelayChannelId = data::rowOptionalString(row, 10, "feed_relay_channel_id");
  s.lastRelayPublishedAt = data::rowNullableInteger(row, 11, "last_relay_published_at");
  s.createdAt = data::rowInteger(row, 12, "created_at");
  s.updatedAt = data::rowInteger(row, 13, "updated_at");
  return s;
}

FeedEntry readEntry(const SqlRow& row) {
  FeedEntry e;
  e.feedId = data::rowString(row, 0, "feed_id");
  e.entryId = data::rowString(row, 1, "entry_id");
  e.publisherKeyDid = data::rowString(row, 2, "publisher_key_did");
  // The payload stays encrypted here; no function of the repository opens it.
  e.encryptedPayload = data::rowString(row, 3, "encrypted_payload");
  e.publishedAt = data::rowInteger(row, 4, "published_at");
  e.revokedAt = data::rowNullableInteger(row, 5, "revoked_at");
  e.readAt = data::rowNullableInteger(row, 6, "read_at");
  e.pinnedAt = data::rowNullableInteger(row, 7, "pinned_at");
  e.syncedVia = data::rowOptionalString(row, 8, "synced_via");
  e.createdAt = data::rowInteger(row, 9, "created_at");
  e.updatedAt = data::rowInteger(row, 10, "updated_at");
  return e;
}

// The SET list of a partial update: each given column, then updated_at.
class SetList {
 public:
  // Appends "column = ?" and its value together, so placeholders and arguments stay in step. A
  // title and no status, followed by updated_at, give "title = ?, updated_at = ?" with two
  // arguments. The column name goes into the SQL text as it is, so it must be a literal, never
  // input.
  template <typename V>
  void add(const char* column, const std::optional<V>& value) {
    // A column without a value is left out of the statement and keeps what the row holds.
    if (!value) return;
    sql_ += sql_.empty() ? "" : ", ";
    sql_ += column;
    sql_ += " = ?";
    args_.emplace_back(*value);
  }
  bool empty() const { return sql_.empty(); }
  std::string sql() const { return sql_; }
  // Handed out by reference so that callers can append the values of the WHERE clause. That must
  // come after the last add, since arguments bind by position.
  std::vector<SqlArg>& args() { return args_; }

 private:
  std::string sql_;
  std::vector<SqlArg> args_;
};

// An absent value becomes JSON null, so the object has the same keys whether or not the field is
// set.
Json optionalJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json feedToJson(const Feed& f) {
  return Json{{"feedId", f.feedId},
              {"role", f.role},
              {"publisherKeyDid", f.publisherKeyDid},
              {"title", f.title},
              {"description", optionalJson(f.description)},
              {"audienceMode", optionalJson(f.audienceMode)},
              {"audienceTagsJson", optionalJson(f.audienceTagsJson)},
              {"schemaVersion", f.schemaVersion},
              {"status", f.status},
              {"archivedAt", optionalJson(f.archivedAt)},
              {"feedRelayChannelId", optionalJson(f.feedRelayChannelId)},
              {"createdAt", f.createdAt},
              {"updatedAt", f.updatedAt}};
}

Json feedSubscriptionToJson(const FeedSubscription& s) {
  return Json{{"id", s.id},
              {"feedId", s.feedId},
              {"publisherKeyDid", s.publisherKeyDid},
              {"subscriberKeyDid", s.subscriberKeyDid},
              {"status", s.status},
              {"threadId", s.threadId},
              {"contactId", optionalJson(s.contactId)},
              {"subscribedAt", optionalJson(s.subscribedAt)},
              {"declinedAt", optionalJson(s.declinedAt)},
              {"revokedAt", optionalJson(s.revokedAt)},
              {"feedRelayChannelId", optionalJson(s.feedRelayChannelId)},
              {"lastRelayPublishedAt", optionalJson(s.lastRelayPublishedAt)},
              {"createdAt", s.createdAt},
              {"updatedAt", s.updatedAt}};
}

// encryptedPayload goes out as stored, so a reader of this JSON still needs the feed's content
// key.
Json feedEntryToJson(const FeedEntry& e) {
  return Json{{"feedId", e.feedId},
              {"entryId", e.entryId},
              {"publisherKeyDid", e.publisherKeyDid},
              {"encryptedPayload", e.encryptedPayload},
              {"publishedAt", e.publishedAt},
              {"revokedAt", optionalJson(e.revokedAt)},
              {"readAt", optionalJson(e.readAt)},
              {"pinnedAt", optionalJson(e.pinnedAt)},
              {"syncedVia", optionalJson(e.syncedVia)},
              {"createdAt", e.createdAt},
              {"updatedAt", e.updatedAt}};
}

// ---- feeds --------------------------------------------------------------------------------------

Feed insertFeed(const data::VaultDbSession& s, const Feed& f) {
  // A schemaVersion of 0 is stored as 1. There is no conflict clause, so a feed_id already in the
  // table is refused by its unique constraint instead of being overwritten.
  s.execute(std::string("INSERT INTO feeds (") + kFeedColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {f.feedId, f.role, f.publisherKeyDid, f.title, f.description, f.audienceMode, f.audienceTagsJson,
             static_cast<std::int64_t>(f.schemaVersion == 0 ? 1 : f.schemaVersion), f.status, f.archivedAt,
             f.feedRelayChannelId, f.createdAt, f.updatedAt});
  // The row is read back so the caller gets what the table holds, such as schemaVersion 1 where 0
  // was passed in.
  auto stored = getFeed(s, f.feedId);
  if (!stored) throw Error(kFailedToCreateFeed);
  return *stored;
}

std::optional<Feed> getFeed(const data::VaultDbSession& s, const std::string& feedId) {
  return data::readFirstSqlRow<Feed>(s.query(std::string("SELECT ") + kFeedColumns + " FROM feeds WHERE feed_id = ?", {feedId}),
                         readFeed);
}

// Most recently updated first; feed_id settles ties, so equal timestamps still give a fixed order.
std::vector<Feed> listFeedsByRole(const data::VaultDbSession& s, const std::string& role) {
  return data::readSqlRows<Feed>(s.query(std::string("SELECT ") + kFeedColumns +
                                   " FROM feeds WHERE role = ? ORDER BY updated_at DESC, feed_id",
                               {role}),
                       readFeed);
}

std::optional<Feed> updateFeed(const data::VaultDbSession& s, const std::string& feedId, const FeedPatch& patch,
                               std::int64_t updatedAt) {
  // An empty patch writes nothing and leaves updated_at alone, so the feed does not show up as
  // changed in listFeedsUpdatedSince.
  if (!patch.empty()) {
    SetList set;
    set.add("title", patch.title);
    set.add("description", patch.description);
    set.add("status", patch.status);
    set.add("archived_at", patch.archivedAt);
    set.add("feed_relay_channel_id", patch.feedRelayChannelId);
    // Any real change moves updated_at, which the updated-since list and the sync upsert both
    // depend on. The value is wrapped because add takes an optional.
    set.add("updated_at", std::optional<std::int64_t>(updatedAt));
    // The id belongs to the last placeholder. A patch of title and status gives "UPDATE feeds SET
    // title = ?, status = ?, updated_at = ? WHERE feed_id = ?" with four arguments in that order.
    set.args().emplace_back(feedId);
    s.execute("UPDATE feeds SET " + set.sql() + " WHERE feed_id = ?", set.args());
  }
  // For an unknown id the UPDATE matches no row and this read returns nothing.
  return getFeed(s, feedId);
}

// The comparison is strict: with a watermark of 100, a row stamped 100 is left out and one stamped
// 101 is returned. Rows come oldest change first, so the last one carries the highest updated_at.
std::vector<Feed> listFeedsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark) {
  return data::readSqlRows<Feed>(s.query(std::string("SELECT ") + kFeedColumns +
                                   " FROM feeds WHERE updated_at > ? ORDER BY updated_at, feed_id",
                               {watermark}),
                       readFeed);
}

// Inserts the feed or overwrites the stored one unless that is newer. With a stored updated_at of
// 200, an incoming 150 changes nothing and returns false, while an incoming 200 is applied and
// returns true. created_at is not in the update list, so an existing row keeps its own.
bool upsertFeedFromSync(const data::VaultDbSession& s, const Feed& f) {
  s.execute(std::string("INSERT INTO feeds (") + kFeedColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(feed_id) DO UPDATE SET "
                "role = excluded.role, publisher_key_did = excluded.publisher_key_did, title = excluded.title, "
                "description = excluded.description, audience_mode = excluded.audience_mode, "
                "audience_tags_json = excluded.audience_tags_json, schema_version = excluded.schema_version, "
                "status = excluded.status, archived_at = excluded.archived_at, "
                "feed_relay_channel_id = excluded.feed_relay_channel_id, updated_at = excluded.updated_at "
                "WHERE excluded.updated_at >= feeds.updated_at",
            {f.feedId, f.role, f.publisherKeyDid, f.title, f.description, f.audienceMode, f.audienceTagsJson,
             static_cast<std::int64_t>(f.schemaVersion == 0 ? 1 : f.schemaVersion), f.status, f.archivedAt,
             f.feedRelayChannelId, f.createdAt, f.updatedAt});
  // The count is zero when the WHERE of the update turned the incoming row down. Read it before
  // running another statement on the session.
  return s.rowsAffected() > 0;
}

// ---- entries --------------------------------------------------------------------------------------

FeedEntry upsertFeedEntry(const data::VaultDbSession& s, const FeedEntry& e) {
  // An existing entry is rewritten when the incoming one is published no earlier, or when it
  // carries a revocation. Stored at 500, an incoming entry of 400 is ignored, but one of 400 with
  // revoked_at 450 is applied: MAX keeps 500 and revoked_at becomes 450. COALESCE keeps an earlier
  // revocation when the incoming entry has none, so publishing again does not undo it. read_at,
  // pinned_at and created_at are not updated, so the reader's own marks survive.
  s.execute(std::string("INSERT INTO feed_entries (") + kEntryColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(feed_id, entry_id) DO UPDATE SET "
                "publisher_key_did = excluded.publisher_key_did, encrypted_payload = excluded.encrypted_payload, "
                "published_at = MAX(feed_entries.published_at, excluded.published_at), "
                "revoked_at = COALESCE(excluded.revoked_at, feed_entries.revoked_at), "
                "synced_via = COALESCE(excluded.synced_via, feed_entries.synced_via), "
                "updated_at = excluded.updated_at "
                "WHERE excluded.published_at >= feed_entries.published_at OR excluded.revoked_at IS NOT NULL",
            {e.feedId, e.entryId, e.publisherKeyDid, e.encryptedPayload, e.publishedAt, e.revokedAt, e.readAt,
             e.pinnedAt, e.syncedVia, e.createdAt, e.updatedAt});
  // When the incoming entry was ignored, this returns the stored row, which can differ from the
  // argument.
  auto stored = getFeedEntry(s, e.feedId, e.entryId);
  if (!stored) throw Error(kFailedToUpsertEntry);
  return *stored;
}

std::optional<FeedEntry> getFeedEntry(const data::VaultDbSession& s, const std::string& feedId,
                                      const std::string& entryId) {
  return data::readFirstSqlRow<FeedEntry>(
      s.query(std::string("SELECT ") + kEntryColumns + " FROM feed_entries WHERE feed_id = ? AND entry_id = ?",
              {feedId, entryId}),
      readEntry);
}

// Newest first. The entry_id tie-break keeps pages from overlapping when entries share a
// published_at: limit 20 with offset 20 gives the 21st to the 40th entry.
std::vector<FeedEntry> listFeedEntriesByFeed(const data::VaultDbSession& s, const std::string& feedId,
                                             std::int64_t limit, std::int64_t offset) {
  return data::readSqlRows<FeedEntry>(
      s.query(std::string("SELECT ") + kEntryColumns +
                  " FROM feed_entries WHERE feed_id = ? ORDER BY published_at DESC, entry_id LIMIT ? OFFSET ?",
              {feedId, limit, offset}),
      readEntry);
}

// Overwrites an earlier revocation time as well. revokedAt is the time recorded for the
// revocation, while now marks the row as changed for listFeedEntriesUpdatedSince. The payload
// stays in the row, and an unknown entry gives nothing.
std::optional<FeedEntry> setFeedEntryRevokedAt(const data::VaultDbSession& s, const std::string& feedId,
                                               const std::string& entryId, std::int64_t revokedAt, std::int64_t now) {
  s.execute("UPDATE feed_entries SET revoked_at = ?, updated_at = ? WHERE feed_id = ? AND entry_id = ?",
            {revokedAt, now, feedId, entryId});
  return getFeedEntry(s, feedId, entryId);
}

std::optional<FeedEntry> updateFeedEntryReadPin(const data::VaultDbSession& s, const std::string& feedId,
                                                const std::string& entryId, const ReadPinPatch& patch,
                                                std::int64_t now) {
  // With neither mark given nothing is written and updated_at stays, so the call is just a read.
  if (patch.readAt || patch.pinnedAt) {
    SetList set;
    set.add("read_at", patch.readAt);
    set.add("pinned_at", patch.pinnedAt);
    set.add("updated_at", std::optional<std::int64_t>(now));
    // Feed id first, then entry id, matching the two placeholders of the WHERE clause.
    set.args().emplace_back(feedId);
    set.args().emplace_back(entryId);
    s.execute("UPDATE feed_entries SET " + set.sql() + " WHERE feed_id = ? AND entry_id = ?", set.args());
  }
  return getFeedEntry(s, feedId, entryId);
}

// Strictly after the watermark and oldest change first. It includes entries whose only change is a
// read or pin mark, since updateFeedEntryReadPin moves updated_at too.
std::vector<FeedEntry> listFeedEntriesUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark) {
  return data::readSqlRows<FeedEntry>(s.query(std::string("SELECT ") + kEntryColumns +
                                        " FROM feed_entries WHERE updated_at > ? ORDER BY updated_at, feed_id, entry_id",
                                    {watermark}),
                            readEntry);
}

// Takes over the whole state of the incoming row, unlike upsertFeedEntry, and decides by
// updated_at instead of published_at. Nulls are copied as well: if the stored row has read_at 70
// and updated_at 80, an incoming row with no read_at and updated_at 90 clears the mark. Only
// created_at keeps its stored value.
bool upsertFeedEntryReplicaRow(const data::VaultDbSession& s, const FeedEntry& e) {
  s.execute(std::string("INSERT INTO feed_entries (") + kEntryColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(feed_id, entry_id) DO UPDATE SET "
                "publisher_key_did = excluded.publisher_key_did, encrypted_payload = excluded.encrypted_payload, "
                "published_at = excluded.published_at, revoked_at = excluded.revoked_at, read_at = excluded.read_at, "
                "pinned_at = excluded.pinned_at, synced_via = excluded.synced_via, updated_at = excluded.updated_at "
                "WHERE excluded.updated_at >= feed_entries.updated_at",
            {e.feedId, e.entryId, e.publisherKeyDid, e.encryptedPayload, e.publishedAt, e.revokedAt, e.readAt,
             e.pinnedAt, e.syncedVia, e.createdAt, e.updatedAt});
  // False means the stored row was newer and stayed as it was.
  return s.rowsAffected() > 0;
}

// ---- subscriptions ---------------------------------------------------------------------------------

FeedSubscription insertFeedSubscription(const data::VaultDbSession& s, const FeedSubscription& r) {
  // Feed and subscriber form a unique pair, so a second subscription for the same pair is refused
  // even under a new id. Look for an existing one with getFeedSubscriptionByFeedAndSubscriber
  // first.
  s.execute(std::string("INSERT INTO feed_subscriptions (") + kSubscriptionColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {r.id, r.feedId, r.publisherKeyDid, r.subscriberKeyDid, r.status, r.threadId, r.contactId, r.subscribedAt,
             r.declinedAt, r.revokedAt, r.feedRelayChannelId, r.lastRelayPublishedAt, r.createdAt, r.updatedAt});
  auto stored = getFeedSubscriptionById(s, r.id);
  if (!stored) throw Error(kFailedToCreateSubscription);
  return *stored;
}

std::optional<FeedSubscription> getFeedSubscriptionById(const data::VaultDbSession& s, const std::string& id) {
  return data::readFirstSqlRow<FeedSubscription>(
      s.query(std::string("SELECT ") + kSubscriptionColumns + " FROM feed_subscriptions WHERE id = ?", {id}),
      readSubscription);
}

// Matches a subscription in any status, so callers must check status themselves. The pair is
// unique, so there is at most one row.
std::optional<FeedSubscription> getFeedSubscriptionByFeedAndSubscriber(const data::VaultDbSession& s,
                                                                       const std::string& feedId,
                                                                       const std::string& subscriberKeyDid) {
  return data::readFirstSqlRow<FeedSubscription>(
      s.query(std::string("SELECT ") + kSubscriptionColumns +
                  " FROM feed_subscriptions WHERE feed_id = ? AND subscriber_key_did = ?",
              {feedId, subscriberKeyDid}),
      readSubscription);
}

// The publisher is part of the match: an entry that names another publisher for the same feed
// finds no subscription, and neither does one whose subscription is not active.
std::optional<FeedSubscription> getActiveFeedSubscriptionForIngest(const data::VaultDbSession& s,
                                                                   const std::string& feedId,
                                                                   const std::string& subscriberKeyDid,
                                                                   const std::string& publisherKeyDid) {
  return data::readFirstSqlRow<FeedSubscription>(
      s.query(std::string("SELECT ") + kSubscriptionColumns +
                  " FROM feed_subscriptions WHERE feed_id = ? AND subscriber_key_did = ? AND publisher_key_did = ? "
                  "AND status = 'active'",
              {feedId, subscriberKeyDid, publisherKeyDid}),
      readSubscription);
}

// Oldest subscription first, with id settling equal creation times.
std::vector<FeedSubscription> listActiveSubscriptionsForFeed(const data::VaultDbSession& s, const std::string& feedId) {
  return data::readSqlRows<FeedSubscription>(
      s.query(std::string("SELECT ") + kSubscriptionColumns +
                  " FROM feed_subscriptions WHERE feed_id = ? AND status = 'active' ORDER BY created_at, id",
              {feedId}),
      readSubscription);
}

// Covers all feeds of the vault. An empty channel id counts as no channel, just like NULL.
std::vector<FeedSubscription> listActiveSubscriptionsWithRelayChannel(const data::VaultDbSession& s) {
  return data::readSqlRows<FeedSubscription>(
      s.query(std::string("SELECT ") + kSubscriptionColumns +
              " FROM feed_subscriptions WHERE status = 'active' AND feed_relay_channel_id IS NOT NULL "
              "AND feed_relay_channel_id <> '' ORDER BY created_at, id"),
      readSubscription);
}

// There is no check for an empty patch, unlike updateFeed: updated_at is always in the list, so
// the statement stays valid and even an empty patch marks the row as changed.
std::optional<FeedSubscription> updateFeedSubscription(const data::VaultDbSession& s, const std::string& id,
                                                       const SubscriptionPatch& patch, std::int64_t updatedAt) {
  SetList set;
  set.add("status", patch.status);
  set.add("subscribed_at", patch.subscribedAt);
  set.add("declined_at", patch.declinedAt);
  set.add("revoked_at", patch.revokedAt);
  set.add("feed_relay_channel_id", patch.feedRelayChannelId);
  set.add("last_relay_published_at", patch.lastRelayPublishedAt);
  set.add("updated_at", std::optional<std::int64_t>(updatedAt));
  // Must follow the last add, because the id binds to the placeholder of the WHERE clause.
  set.args().emplace_back(id);
  s.execute("UPDATE feed_subscriptions SET " + set.sql() + " WHERE id = ?", set.args());
  return getFeedSubscriptionById(s, id);
}

// Strictly after the watermark, oldest change first and in any status, so declined and revoked
// subscriptions are listed too.
std::vector<FeedSubscription> listFeedSubscriptionsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark) {
  return data::readSqlRows<FeedSubscription>(
      s.query(std::string("SELECT ") + kSubscriptionColumns +
                  " FROM feed_subscriptions WHERE updated_at > ? ORDER BY updated_at, id",
              {watermark}),
      readSubscription);
}

// Merges by feed and subscriber. If the stored row has id "a" and updated_at 10, an incoming row
// with id "b" and updated_at 20 turns it into "b", and a lookup by "a" then finds nothing. With an
// incoming updated_at of 5 the row stays "a". Nulls of the incoming row replace stored values, and
// created_at is kept.
bool upsertFeedSubscriptionReplicaRow(const data::VaultDbSession& s, const FeedSubscription& r) {
  // A row of the same feed and subscriber under another id is the same subscription: the newer
  // one's id wins, so the unique pair never refuses a merge.
  s.execute(std::string("INSERT INTO feed_subscriptions (") + kSubscriptionColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(feed_id, subscriber_key_did) DO UPDATE SET "
                "id = excluded.id, publisher_key_did = excluded.publisher_key_did, status = excluded.status, "
                "thread_id = excluded.thread_id, contact_id = excluded.contact_id, "
                "subscribed_at = excluded.subscribed_at, declined_at = excluded.declined_at, "
                "revoked_at = excluded.revoked_at, feed_relay_channel_id = excluded.feed_relay_channel_id, "
                "last_relay_published_at = excluded.last_relay_published_at, updated_at = excluded.updated_at "
                "WHERE excluded.updated_at >= feed_subscriptions.updated_at",
            {r.id, r.feedId, r.publisherKeyDid, r.subscriberKeyDid, r.status, r.threadId, r.contactId, r.subscribedAt,
             r.declinedAt, r.revokedAt, r.feedRelayChannelId, r.lastRelayPublishedAt, r.createdAt, r.updatedAt});
  // True for a new row or an applied update, false when the stored row was newer, in which case
  // its id is unchanged as well.
  return s.rowsAffected() > 0;
}

}  // namespace obx::core::feeds
