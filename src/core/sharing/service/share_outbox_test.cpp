// The share outbox on a fixed clock: dispositions from the relay's status per mode, the 30-second rule
// and `force`, pruning that keeps active entries, the expiring-soon count, a stored "pending" read as
// the mode's initial value, and the program redeem resend schedule.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/data/data_test_support.h"
#include "core/sharing/service/share_outbox.h"

namespace obx::core::sharing {
namespace {

// What the sqlite3 tool prints for `sql` on a database file (rows written and read without our code).
std::string sqliteTool(const std::string& path, const std::string& sql) {
  // The path stands in single quotes and the SQL in double quotes of one shell command, so SQL
  // text values here use single quotes, and a double quote, a dollar sign or a backtick in `sql`
  // would be read by the shell. Error output is folded into the result, so a check for an empty
  // string also fails on an SQL error.
  const std::string command = "sqlite3 '" + path + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// One vault on a fixed clock. `add` writes through the outbox functions, while `sqlite` goes to
// the database file directly, so a test can store or read raw values that those functions would
// convert. The constructor body runs after the members are initialised, which lets `session` use
// `data` and `vaultId`.
struct OutboxEnv {
  // The pruning test writes with the sqlite3 tool before it opens a session itself, so the vault
  // is opened here for its share_outbox table to be there.
  OutboxEnv() { session(); }
  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }
  std::string sqlite(const std::string& sql) {
    return sqliteTool(data.dbFile(vaultId).string(), sql);
  }
  // An empty disposition leaves the choice to the insert, which takes the mode's initial one.
  // `createdAt` is handed over as the insert's `now`; the entry's own createdAt field stays 0.
  ShareOutboxEntry add(std::string id, std::string mode, int64_t createdAt, std::string disposition = "",
                       std::optional<std::string> ref = std::nullopt) {
    ShareOutboxEntry e;
    e.id = std::move(id);
    e.mode = std::move(mode);
    e.itemId = "item-1";
    e.disposition = std::move(disposition);
    e.transportRefJson = std::move(ref);
    return insertShareOutboxEntry(session(), e, createdAt);
  }
  data::testing_support::DataEnv data;
  std::string vaultId = "v1outbox";
  int64_t now = 1700000000000;
};

// The values go in by position, so their order must match the members of RelayShareStatus. A
// nullopt stands for something the relay did not report.
RelayShareStatus status(std::optional<int64_t> revokedAt, std::optional<int64_t> expiresAt,
                        std::optional<std::string> ack, std::optional<int64_t> views, std::optional<int64_t> maxViews) {
  return {revokedAt, expiresAt, std::move(ack), views, maxViews};
}

TEST(ShareOutbox, DispositionOfARelayStatusPerMode) {
  const int64_t now = 1000;
  // Several rows meet two rules at once to pin their order: the link revoked at 7 has also used 1
  // of 1 views, yet is "revoked", and the v2v share that was fetched but expires at exactly `now`
  // is "expired". The file row carries an acknowledgement and 9 of 1 views and still stays as it
  // was, since those rules belong to the other modes.
  const struct {
    const char* mode;
    RelayShareStatus status;
    const char* expected;
  } cases[] = {
      {"hosted_link", status(std::nullopt, 5000, std::nullopt, 1, 1), "burned"},
      {"hosted_link", status(std::nullopt, 5000, std::nullopt, 1, std::nullopt), "delivered"},
      {"hosted_link", status(std::nullopt, 5000, std::nullopt, std::nullopt, 3), "active"},
      {"hosted_link", status(7, 5000, std::nullopt, 1, 1), "revoked"},
      {"v2v", status(std::nullopt, now, std::string("fetched"), std::nullopt, std::nullopt), "expired"},
      {"v2v", status(std::nullopt, 5000, std::string("fetched"), std::nullopt, std::nullopt), "delivered"},
      {"v2v", status(std::nullopt, 5000, std::string("accepted"), std::nullopt, std::nullopt), "accepted"},
      {"v2v", status(std::nullopt, 5000, std::string("declined"), std::nullopt, std::nullopt), "declined"},
      {"v2v", status(std::nullopt, 5000, std::string("other"), std::nullopt, std::nullopt), "active"},
      {"file", status(std::nullopt, 5000, std::string("accepted"), 9, 1), "active"},
  };
  for (const auto& c : cases) {
    // The current disposition passed in is "active", so an expected "active" means that the status
    // changed nothing, as with the unknown acknowledgement "other".
    EXPECT_EQ(dispositionForRelayStatus("active", c.status, c.mode, now), c.expected) << c.mode << " " << c.expected;
  }
}

TEST(ShareOutbox, RefreshAsksEachShareOnceIn30SecondsUnlessForced) {
  OutboxEnv env;
  // Of these five entries just h1 and v1 can be asked about: f1 and noref have no relay share id,
  // and "accepted" has already ended.
  env.add("h1", "hosted_link", env.now, "", R"({"relayShareId":"r1"})");
  env.add("v1", "v2v", env.now, "", R"({"relayShareId":"r2"})");
  env.add("f1", "file", env.now, "", R"({"fileCreatedAt":1})");
  env.add("ended", "v2v", env.now, "accepted", R"({"relayShareId":"r3"})");
  env.add("noref", "v2v", env.now, "");
  std::vector<std::string> asked;
  const RelayStatusFetcher fetch = [&](const std::string& id) {
    asked.push_back(id);
    // One view of at most one burns the link. The status for r2 has neither an acknowledgement nor
    // a view, so v1 stays active.
    if (id == "r1") return status(std::nullopt, env.now + 100000, std::nullopt, 1, 1);
    return status(std::nullopt, env.now + 100000, std::nullopt, std::nullopt, std::nullopt);
  };
  ShareOutboxStatusSync sync;
  const auto first = sync.syncShareOutboxStatuses(env.session(), fetch, false, env.now);
  // Both entries have the same creation time, and the one added later is asked first.
  EXPECT_EQ(asked, (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(first.updated, 2);  // both never refreshed before; one changed
  ASSERT_EQ(first.appliedChanges.size(), 1u);
  EXPECT_EQ(first.appliedChanges[0], (OutboxStatusChange{"h1", "burned", "active", env.now}));
  EXPECT_FALSE(first.offline);

  asked.clear();
  // One millisecond short of the interval.
  sync.syncShareOutboxStatuses(env.session(), fetch, false, env.now + 29999);
  EXPECT_TRUE(asked.empty());
  sync.syncShareOutboxStatuses(env.session(), fetch, true, env.now + 29999);
  EXPECT_EQ(asked, (std::vector<std::string>{"r2"}));  // the burned link has ended
  asked.clear();
  // The forced request recorded its attempt time too, so the interval counts from now + 29,999. At
  // now + 59,999 exactly 30,000 ms have passed, and that is enough.
  sync.syncShareOutboxStatuses(env.session(), fetch, false, env.now + 29999 + 30000);
  EXPECT_EQ(asked, (std::vector<std::string>{"r2"}));

  // A failed request marks the run offline and goes on; no relay at all asks nothing.
  const auto offline = sync.syncShareOutboxStatuses(
      env.session(), [](const std::string&) -> RelayShareStatus { throw Error("relay_unavailable", "x"); }, true,
      env.now + 100000);
  EXPECT_TRUE(offline.offline);
  EXPECT_TRUE(sync.syncShareOutboxStatuses(env.session(), {}, true, env.now).offline);
  // The last column is 1 for the two entries the relay answered for. The failed run left v1
  // active: without an answer the disposition does not move.
  EXPECT_EQ(env.sqlite("SELECT id, disposition, last_status_sync_at IS NOT NULL FROM share_outbox ORDER BY id;"),
            "ended|accepted|0\nf1|created|0\nh1|burned|1\nnoref|active|0\nv1|active|1\n");
}

TEST(ShareOutbox, PruningKeepsActiveEntriesAndStoredPendingReadsAsInitial) {
  OutboxEnv env;
  std::string sql = "INSERT INTO share_outbox (id, mode, item_id, created_at, disposition) VALUES";
  // The ids e1001 to e1201 are created one millisecond apart, all within the last second, so e1001
  // is the oldest and none falls under the one-year rule.
  for (int i = 1; i <= 201; ++i) {
    sql += std::string(i > 1 ? "," : "") + " ('e" + std::to_string(1000 + i) + "', 'v2v', 'x', " +
           std::to_string(env.now - 1000 + i) + ", 'declined')";
  }
  // These are older than all the declined rows, so pruning by age alone would take them before
  // e1001.
  for (int i = 1; i <= 5; ++i) {
    sql += ", ('a" + std::to_string(i) + "', 'v2v', 'x', " + std::to_string(env.now - 5000 + i) + ", 'active')";
  }
  // Both rows are far older than a year. The stored "pending" of a file counts as "created" and
  // may go; "delivered" counts as active and must stay.
  sql += ", ('old-file', 'file', 'x', 1, 'pending'), ('old-active', 'hosted_link', 'x', 1, 'delivered');";
  ASSERT_EQ(env.sqlite(sql), "");
  EXPECT_EQ(getShareOutboxEntry(env.session(), "old-file")->disposition, "created");
  // The table holds 201 + 5 + 2 = 208 rows. The age rule takes old-file, leaving 207, and the row
  // limit takes the seven oldest declined ones, e1001 to e1007. What remains is 194 declined, 5
  // active and 1 delivered.
  const auto removed = pruneShareOutbox(env.session(), env.now);
  // The year-old file entry, then the oldest ended ones down to 200 rows; active entries all stay.
  ASSERT_EQ(removed.size(), 8u);
  EXPECT_EQ(removed[0], "old-file");
  EXPECT_EQ(removed[1], "e1001");
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM share_outbox;"), "200\n");
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM share_outbox WHERE disposition IN ('active', 'delivered');"), "6\n");
  EXPECT_EQ(countShareOutbox(env.session(), "active"), 6);
  EXPECT_EQ(countShareOutbox(env.session(), "ended"), 194);
}

TEST(ShareOutbox, ExpiringSoonCountsActiveEntriesWithin48DaysAhead) {
  OutboxEnv env;
  const int64_t day = 86'400'000;
  // The window opens just after `now` and includes its far end: "edge" at exactly 48 days counts,
  // "late" is one millisecond beyond, and "past" expires at `now` itself. "ended" and "file" lie
  // inside the window but do not have an active disposition.
  const struct {
    const char* id;
    const char* disposition;
    int64_t expiresAt;
  } rows[] = {{"soon", "active", env.now + day},       {"edge", "delivered", env.now + 48 * day},
              {"late", "active", env.now + 48 * day + 1}, {"past", "active", env.now},
              {"ended", "revoked", env.now + day},     {"file", "created", env.now + day}};
  for (const auto& r : rows) {
    auto e = env.add(r.id, "hosted_link", env.now, r.disposition);
    // `add` takes no expiry, so it is written to the row afterwards.
    env.sqlite("UPDATE share_outbox SET expires_at = " + std::to_string(r.expiresAt) + " WHERE id = '" + r.id + "';");
  }
  EXPECT_EQ(countShareOutboxExpiringSoon(env.session(), env.now), 2);
}

TEST(ShareOutbox, RedeemsAreResentAt30And120And600SecondsThenExhausted) {
  OutboxEnv env;
  ShareOutboxEntry e;
  e.id = "redeem";
  e.mode = "v2v";
  e.itemId = "pass-1";
  e.disposition = "pending_ack";
  e.recipientDid = "did:key:zIssuer";
  // The redeem's own terms ride in the reference; the schedule keeps them.
  Json terms = programRedeemTransportRef("thread-1", env.now);
  terms["pointsDebit"] = 7;
  e.transportRefJson = terms.dump();
  insertShareOutboxEntry(env.session(), e, env.now);
  std::vector<std::string> sends;
  const RedeemResender resend = [&](const ShareOutboxEntry&, const std::string& thread) { sends.push_back(thread); };
  auto run = [&](int64_t at) { return resendPendingProgramRedeems(env.session(), resend, env.now + at); };

  // The steps come in pairs, one millisecond early and then on time, and must run in this order
  // because a send changes the stored schedule. Sends at 30,000, 150,000 and 750,000 bring the
  // count to 3; at 1,350,000 the entry is due again but ends without a send.
  const struct {
    int64_t at;
    int64_t sent;
    const char* disposition;
  } steps[] = {
      {29'999, 0, "pending_ack"},                  {30'000, 1, "pending_ack"},
      {30'000 + 119'999, 0, "pending_ack"},        {30'000 + 120'000, 1, "pending_ack"},
      {150'000 + 599'999, 0, "pending_ack"},       {150'000 + 600'000, 1, "pending_ack"},
      {750'000 + 599'999, 0, "pending_ack"},       {750'000 + 600'000, 0, "retry_exhausted"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(run(step.at), step.sent) << step.at;
    EXPECT_EQ(getShareOutboxEntry(env.session(), "redeem")->disposition, step.disposition) << step.at;
  }
  EXPECT_EQ(sends, (std::vector<std::string>{"thread-1", "thread-1", "thread-1"}));
  const Json kept = Json::parse(*getShareOutboxEntry(env.session(), "redeem")->transportRefJson);
  EXPECT_EQ(kept["pointsDebit"], 7);
  EXPECT_EQ(kept["retryCount"], 3);
  // A resend that fails leaves the entry as it was for the next run.
  e.id = "failing";
  // `e` still holds the first reference and "pending_ack", as the runs above changed just the
  // stored row. Its first resend is therefore due at 30,000 and the run at 40,000 picks it up,
  // while "redeem" has ended and is passed over.
  insertShareOutboxEntry(env.session(), e, env.now);
  const auto before = getShareOutboxEntry(env.session(), "failing")->transportRefJson;
  EXPECT_EQ(resendPendingProgramRedeems(
                env.session(), [](const ShareOutboxEntry&, const std::string&) { throw Error("relay_unavailable", "x"); },
                env.now + 40'000),
            0);
  EXPECT_EQ(getShareOutboxEntry(env.session(), "failing")->transportRefJson, before);
}

TEST(ShareOutbox, NearbyDeliveryRevocationAndTitles) {
  OutboxEnv env;
  env.add("v", "v2v", env.now);
  env.add("h", "hosted_link", env.now);
  // The first call moves the entry. The second finds it already delivered nearby, and the third
  // finds a hosted link, which is not a v2v entry.
  EXPECT_TRUE(markShareOutboxDeliveredNearby(env.session(), "v", env.now + 1));
  EXPECT_FALSE(markShareOutboxDeliveredNearby(env.session(), "v", env.now + 2));
  EXPECT_FALSE(markShareOutboxDeliveredNearby(env.session(), "h", env.now + 2));
  forgetFileShareOutboxEntry(env.session(), "h", env.now + 3);
  EXPECT_EQ(getShareOutboxEntry(env.session(), "h")->disposition, "active");
  revokeShareOutboxEntry(env.session(), "h", env.now + 4);
  const auto revoked = *getShareOutboxEntry(env.session(), "h");
  EXPECT_EQ(revoked.disposition, "revoked");
  EXPECT_EQ(revoked.revokedAt, env.now + 4);
  // The title sources are taken away one at a time, so each check shows the next fallback.
  ShareOutboxEntry titled = revoked;
  titled.assetTitleSnapshot = "Snapshot";
  titled.recipientHint = "link";
  EXPECT_EQ(shareOutboxEntryTitle(titled, std::string("Now")), "Now");
  EXPECT_EQ(shareOutboxEntryTitle(titled, std::nullopt), "Snapshot");
  titled.assetTitleSnapshot.reset();
  EXPECT_EQ(shareOutboxEntryTitle(titled, std::nullopt), "link");
  titled.recipientHint.reset();
  EXPECT_EQ(shareOutboxEntryTitle(titled, std::nullopt), "h");
}

}  // namespace
}  // namespace obx::core::sharing
