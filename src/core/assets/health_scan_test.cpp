/*
 * Checks the weak-password rules and preference parsing on their own, then runs the scanner
 * against a test vault. Time, metadata, the lock state and the task loop are plain fields of the
 * fixture that the service reaches through its hooks, so a test steers a scan by changing them.
 * Starting a scan only queues work; it moves on when a test drains the loop or runs a single turn
 * by hand. Findings are then read from the held result, and the saved counts from the metadata
 * object and the completion events.
 */
#include "core/assets/health_scan.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/assets/item_service_test_env.h"
#include "core/data/row_readers.h"

namespace obx::core::assets {
namespace {

TEST(WeakPassword, RuleTable) {
  struct Case {
    std::string password;
    bool weak;
  };
  // Rows sit on both sides of each limit: one character class is weak at 11 and accepted at 12,
  // three classes are weak at 8 and accepted at 10. "PassWord123" has 11 characters in three
  // classes, so only the list match can make it weak. "é" takes two bytes in UTF-8, so comparing
  // single bytes would not see one character repeated.
  const Case cases[] = {
      {"", false},                          // reported as empty instead
      {"Ab3$xy9", true},                    // 7 characters
      {"qzmvtrplkhd", true},                // 11 lower-case letters: one class under 12
      {"qzMvtRplKh", false},                // 10 characters, lower and upper case
      {"qzmvtrplkhdw", false},              // 12 lower-case letters, not listed
      {"12345678901234567890123", true},    // all digits, whatever the length
      {"80417", true},
      {std::string(25, 'k'), true}, // one letter repeated
      {"PassWord123", true},                // a listed password in other case
      {"IloveYou", true},
      {"zq8Kp2Lm", true},                   // 8 characters, three classes: still under 10
      {"zq8Kp2Lm4n", false},                // 10 characters, three classes
      {"qzmvtrplkhdwqzmvtrpl", false},      // 20 lower-case letters
      {"ééééééééé", true},                  // one (non-ASCII) character repeated
  };
  for (const auto& c : cases) EXPECT_EQ(isWeakPassword(c.password), c.weak) << c.password;
}

TEST(WeakPassword, CommonListHas305DistinctLowerCaseEntriesOf4To13Characters) {
  const auto& list = commonPasswords();
  EXPECT_EQ(list.size(), 305u);
  // string_view orders by content, so the set drops repeated entries and an equal size means there
  // are none.
  EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), 305u);
  for (auto entry : list) {
    EXPECT_GE(entry.size(), 4u) << entry;
    EXPECT_LE(entry.size(), 13u) << entry;
    for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
    EXPECT_TRUE(isWeakPassword(entry)) << entry;
  }
}

TEST(HealthPrefs, DamagedFieldsReadAsDefaultsAndPatchesAreChecked) {
  // One field has the wrong type and one is a number outside the accepted values. The two good
  // fields beside them must still be read, so a bad field does not reset the rest.
  const auto prefs = readHealthPrefs(Json{{"healthReportEnabled", "yes"}, {"healthStaleThresholdMonths", -4},
                                          {"healthAutoScanOnOpen", false}, {"healthLastScanAt", 5}});
  EXPECT_TRUE(prefs.healthReportEnabled);
  EXPECT_EQ(prefs.healthStaleThresholdMonths, 12);
  EXPECT_FALSE(prefs.healthAutoScanOnOpen);
  EXPECT_EQ(prefs.healthLastScanAt, 5);
  EXPECT_TRUE(readHealthPrefs(Json("garbage")).healthReportEnabled);
  EXPECT_THROW(checkedHealthPrefsPatch(Json{{"healthStaleThresholdMonths", 5}}), Error);
  // The last-scan time can be read from the metadata but is refused in a patch.
  EXPECT_THROW(checkedHealthPrefsPatch(Json{{"healthLastScanAt", 5}}), Error);
  EXPECT_EQ(checkedHealthPrefsPatch(Json{{"healthStaleThresholdMonths", 24}}), (Json{{"healthStaleThresholdMonths", 24}}));
}

constexpr int64_t kDay = 86'400'000;

struct HealthEnv : testing_support::ServiceEnv {
  std::deque<std::function<void()>> loop;
  Json meta = Json::object();
  int64_t scanNow = 1'700'001'000'000;  // shortly after the records are made
  std::vector<Json> completed;
  // Declared after the vector it fills, so that vector exists before an event can arrive. The
  // returned handle has to be called to end the subscription.
  events::Unsubscribe onCompleted = bus.subscribe([this](const events::VaultEventEnvelope& e) {
    if (e.type() == "VaultHealthScanCompleted") completed.push_back(e.payload);
  });
  // The context keeps references to the base fixture's objects, and the hooks read the fields at
  // call time, so setting `locked` or `meta` in a test takes effect at the service's next look.
  HealthService health{HealthServiceContext{
      data.client, service, templates, bus, writer, [this] { return std::optional<std::string>(vaultId); },
      [this] { return !locked; }, [this](const std::string&) { return meta; },
      [this](const std::string&, const Json& patch) { meta.update(patch); }, [this] { return scanNow; },
      [this](std::function<void()> fn) { loop.push_back(std::move(fn)); }}};

  ~HealthEnv() override { onCompleted(); }

  // Runs the engine loop until nothing is left; answers how many turns ran.
  int drain() {
    int turns = 0;
    while (!loop.empty()) {
      // Taken off the queue before it runs, because a scan step may append the next page. The loop
      // therefore also runs work queued while draining.
      auto fn = std::move(loop.front());
      loop.pop_front();
      fn();
      ++turns;
    }
    return turns;
  }
  // The default address keeps the missing_url finding out of tests that are about something else.
  std::string login(const std::string& title, const std::string& password, const std::string& url = "https://x.test") {
    return service.createAssetItem("credential", title, {{"username", "u"}, {"password", password}, {"url", url}}).id;
  }
  // Written straight to the table, because an update through the service would set its own time
  // instead of the chosen one.
  void setUpdatedAt(const std::string& id, int64_t at) {
    session().execute("UPDATE asset_items SET uat = ? WHERE id = ?", {at, id});
  }
  // Needs a held result, so call it only after a scan has finished.
  std::set<std::string> kindsOf(const std::string& id) {
    std::set<std::string> kinds;
    for (const auto& f : health.result()->findings)
      if (f.assetItemId == id) kinds.insert(f.findingKind);
    return kinds;
  }
  void scan() {
    health.startHealthScan();
    drain();
    ASSERT_FALSE(health.scanning());
    ASSERT_TRUE(health.result());
  }
};

TEST_F(HealthEnv, FindingsOfLoginsAndOtherRecords) {
  // Differs from the "No url" password in its last character only, so the two do not count as
  // reused.
  const auto strong = login("Strong", "Vq8#rT2m!xLp4z");
  const auto weak = login("Weak", "letmein");
  // Two spaces count as an empty password, not as a weak one.
  const auto empty = login("Empty", "  ");
  const auto noUrl = login("No url", "Vq8#rT2m!xLp4y", "");
  const auto note = service.createAssetItem("note", "Old note", {{"body", "x"}}).id;
  for (const auto& id : {strong, weak, empty, noUrl, note}) setUpdatedAt(id, scanNow - kDay);
  // 360 days is not over the 12 "months" of 30 days; 1 ms more is.
  setUpdatedAt(strong, scanNow - 360 * kDay);
  // The limit is 12 × 2,592,000,000 ms = 31,104,000,000 ms, exactly 360 days. The login at that
  // age is not stale; the note, 1 ms older, is.
  setUpdatedAt(note, scanNow - 360 * kDay - 1);
  scan();
  EXPECT_EQ(kindsOf(strong), std::set<std::string>{});
  EXPECT_EQ(kindsOf(weak), std::set<std::string>{"weak_password"});
  EXPECT_EQ(kindsOf(empty), std::set<std::string>{"empty_password"});
  EXPECT_EQ(kindsOf(noUrl), std::set<std::string>{"missing_url"});
  EXPECT_EQ(kindsOf(note), std::set<std::string>{"stale_entry"});
  EXPECT_EQ(health.result()->credentialCount, 4);
  EXPECT_EQ(health.result()->nonCredentialItemCount, 1);
  // One each of weak, empty, missing address and stale makes four.
  EXPECT_EQ(meta["healthLastScanFindingCount"], 4);
  EXPECT_EQ(meta["healthLastScanAt"], scanNow);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["findingCount"], 4);
}

TEST_F(HealthEnv, SharedPasswordGivesOneFindingOnTheSmallestId) {
  // The outer spaces differ among the first three logins, yet they must be grouped as one
  // password.
  const auto a = login("A", " Vq8#rT2m!xLp4z");
  const auto b = login("B", "Vq8#rT2m!xLp4z ");
  const auto c = login("C", "Vq8#rT2m!xLp4z");
  const auto other = login("D", "vq8#rT2m!xLp4z");  // differs in case: another password
  scan();
  std::vector<HealthFinding> reused;
  for (const auto& f : health.result()->findings)
    if (f.findingKind == "reused_password") reused.push_back(f);
  ASSERT_EQ(reused.size(), 1u);
  std::vector<std::string> ids{a, b, c};
  // Sorted here so the expectation does not depend on the order in which ids are handed out.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(reused[0].assetItemId, ids[0]);
  EXPECT_EQ(reused[0].relatedItemIds, (std::vector<std::string>{ids[1], ids[2]}));
  EXPECT_EQ(reused[0].relatedTitles.size(), 2u);
  EXPECT_TRUE(kindsOf(other).empty());
}

TEST_F(HealthEnv, DismissalHoldsUntilTheRecordIsUpdatedAndClearingBringsItBack) {
  const auto weak = login("Weak", "letmein");
  scan();
  health.dismissHealthFinding(weak, "weak_password");
  EXPECT_TRUE(kindsOf(weak).empty());  // gone from the held result at once
  scan();
  EXPECT_TRUE(kindsOf(weak).empty());
  service.updateAssetItem(weak, {.title = "Weak login"});
  const auto dismissedAt = data::rowInteger(session().query("SELECT dismissed_at FROM health_finding_dismissals")[0], 0);
  // Set relative to the stored dismissal time, so the lapse does not depend on how the service's
  // clock and the scan's clock compare. One millisecond later is enough.
  setUpdatedAt(weak, dismissedAt + 1);
  scan();
  EXPECT_EQ(kindsOf(weak), std::set<std::string>{"weak_password"});
  health.dismissHealthFinding(weak, "weak_password");
  health.clearHealthFindingDismissals();
  scan();
  EXPECT_EQ(kindsOf(weak), std::set<std::string>{"weak_password"});
  EXPECT_THROW(health.dismissHealthFinding(weak, "nonsense"), Error);
}

TEST_F(HealthEnv, YieldsBetweenPagesAndALockEndsTheScanQuietlyForgettingTheResult) {
  for (int i = 0; i < 250; ++i) login("L" + std::to_string(i), "letmein");
  scan();
  const Json previous = health.result()->toJson();
  EXPECT_EQ(health.result()->credentialCount, 250);

  health.startHealthScan();
  EXPECT_TRUE(health.scanning());
  // The total is known as soon as the scan starts, before the first page has run.
  EXPECT_EQ(health.progress()->total, 250);
  // Runs while still queued: appending to a deque leaves references to its elements valid, and the
  // pop then removes this step and not the new one.
  loop.front()();  // the first page of 100
  loop.pop_front();
  EXPECT_EQ(health.progress()->done, 100);
  EXPECT_EQ(loop.size(), 1u);  // the next page waits for the next turn of the loop
  health.startHealthScan();    // a second start while one runs does nothing
  EXPECT_EQ(loop.size(), 1u);
  locked = true;
  health.resetHealthState();  // the lock's teardown
  // The page queued before the reset is still in the loop. When it runs it must neither revive the
  // scan nor store a result.
  drain();
  EXPECT_FALSE(health.scanning());
  EXPECT_FALSE(health.error());
  EXPECT_FALSE(health.result()) << previous;
  // Only the first, finished scan announced itself.
  EXPECT_EQ(completed.size(), 1u);

  health.startHealthScan();  // still locked
  EXPECT_EQ(health.error(), "Vault is locked.");
  EXPECT_FALSE(health.result());
}

TEST_F(HealthEnv, AScanStoppedByTheLockBetweenPagesEndsWithoutError) {
  for (int i = 0; i < 150; ++i) login("L" + std::to_string(i), "Vq8#rT2m!xLp4z" + std::to_string(i));
  health.startHealthScan();
  loop.front()();
  loop.pop_front();
  locked = true;  // no teardown call: the next page sees the key gone
  drain();
  EXPECT_FALSE(health.scanning());
  EXPECT_FALSE(health.error());
  // The 100 records already checked are dropped; a partial scan never becomes the result.
  EXPECT_FALSE(health.result());
}

TEST_F(HealthEnv, UnreadableRecordIsCheckedForStalenessOnly) {
  const auto broken = login("Broken", "letmein");
  // The damaged payload hides the weak password, while the update time is a plain column and still
  // shows 400 days against the limit of 360.
  session().execute("UPDATE asset_items SET enc = 'AAAA', uat = ? WHERE id = ?", {scanNow - 400 * kDay, broken});
  scan();
  EXPECT_EQ(kindsOf(broken), std::set<std::string>{"stale_entry"});
  EXPECT_EQ(health.result()->credentialCount, 0);
  // Without a readable payload the record is counted among the non-credentials, although it was
  // created as a login.
  EXPECT_EQ(health.result()->nonCredentialItemCount, 1);
}

TEST_F(HealthEnv, ReportOffOrAutoScanDoneStartsNothing) {
  login("Weak", "letmein");
  meta["healthReportEnabled"] = false;
  // Refused because the report is off, and this must not use up the one automatic scan of the
  // unlock: the same call succeeds below once the report is on.
  health.autoScanHealthOnOpen();
  health.startHealthScan();
  EXPECT_FALSE(health.scanning());
  meta["healthReportEnabled"] = true;
  health.autoScanHealthOnOpen();
  drain();
  EXPECT_TRUE(health.result());
  health.autoScanHealthOnOpen();
  EXPECT_FALSE(health.scanning());  // once per unlock
}

}  // namespace
}  // namespace obx::core::assets
