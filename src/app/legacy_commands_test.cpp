// The digital legacy through the commands: an owner's plan for a contact from creation to a built
// file, activation and the heartbeat of the next unlock, then the executor's side reading, opening
// (without an unlocked vault) and importing a released file. With the loopback fake relay on a fixed
// clock: cloud delivery, the heartbeats each unlock sends (also while the relay is down, and for a
// paused plan), the relay's release, revocation, and a release reaching the executor's inbox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/relay_parts.h"
#include "app/running_program_for_tests.h"
#include "core/contacts/service/contact_store.h"
#include "core/events/clock_and_ids.h"
#include "core/legacy/legacy_package.h"
#include "core/legacy/service/legacy_plans.h"
#include "fake_legacy.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using platform::Json;

// Googletest builds a fresh fixture object for each test, so each test has its own program and its
// own vault with one contact. The program is started in SetUp rather than in the constructor
// because the skip and the ASSERT leave by a plain return, which ends a void function but could
// not stop a test from a constructor.
struct LegacyProgram : ::testing::Test, testing::RunningProgram {
  LegacyProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    // A skip here returns before start(), yet googletest still calls TearDown, so stop() also has
    // to cope with a program that was not started.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    // Creating the vault leaves it unlocked, which is why the contact can be written next and the
    // tests can call vault commands without an unlock of their own.
    vaultId = ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "pw 1234"}})
                  .value("vaultId", "");
    // The contact goes straight into the vault database, with a fixed id that the tests can name
    // as contactId.
    onCore([&] {
      core::contacts::SecureContact jane;
      jane.id = "c-jane";
      jane.displayName = "Jane Doe";
      jane.trustState = "verified";
      jane.createdAt = jane.updatedAt = 1;
      core::contacts::insertSecureContact(engine().sqlClient().openVaultDb(vaultId), jane);
      return 0;
    });
  }
  void TearDown() override { stop(); }

  std::string vaultId;
};

TEST_F(LegacyProgram, AnOwnerBuildsAndActivatesAPlanAndEachUnlockPushesTheReleaseBack) {
  EXPECT_TRUE(ok("legacy.getLegacyPlan").is_null());
  const std::string itemId =
      ok("assets.createAssetItem", {{"category", "note"}, {"title", "Will"}, {"payload", {{"body", "drawer"}}}})
          .value("id", "");
  const Json draft = ok("legacy.createLegacyPlan",
                        {{"contactId", "c-jane"}, {"inactivityThresholdDays", 90}, {"legacyPassphraseHint", "the cat"}});
  const std::string planId = draft["id"];
  EXPECT_EQ(draft["status"], "draft");
  // The draft already counts as the vault's current plan, so a second create is refused until the
  // first plan has ended.
  EXPECT_EQ(error("legacy.createLegacyPlan", {{"contactId", "c-jane"}})["code"], "legacy_plan_refused");
  // The refusal comes from the prepare step of the activation, before a relay request could be
  // made.
  EXPECT_EQ(error("legacy.activateLegacyPlan", {{"planId", planId}})["message"],
            "Build the legacy package before activating.");
  ok("legacy.setLegacyPlanItems", {{"planId", planId}, {"selection", {{"assetItemIds", {itemId}}}}});
  EXPECT_EQ(error("legacy.buildLegacyPackage", {{"planId", planId}, {"passphrase", ""}})["code"],
            "legacy_passphrase_required");
  // The vault's own master password is never the passphrase an executor gets; nothing is built.
  EXPECT_EQ(error("legacy.buildLegacyPackage", {{"planId", planId}, {"passphrase", "pw 1234"}})["code"],
            "legacy_passphrase_is_master");
  // The master password is compared in the same core step that would build, and before the build,
  // so the refused call leaves no build time on the plan.
  EXPECT_TRUE(ok("legacy.getLegacyPlan")["packageBuiltAt"].is_null());

  // download is left out, which the command reads as true; that is why the plan is expected to
  // carry an export time below.
  const Json built = ok("legacy.buildLegacyPackage", {{"planId", planId}, {"passphrase", "a long legacy passphrase"}});
  const std::string fileText = built["fileText"];
  // rfind with position 0 can match at the very start only, so this is a starts-with test and
  // leaves the rest of the name open.
  EXPECT_EQ(built["fileName"].get<std::string>().rfind("obx-legacy-legacy-plan-", 0), 0u);
  EXPECT_TRUE(built["plan"]["fileExportedAt"].is_number());
  const Json summary = ok("legacy.parseLegacyFile", {{"fileText", fileText}});
  EXPECT_EQ(summary["releaseDue"], false);
  // The clock runs freely in this test, so equal times show that the file takes the release time
  // stored with the draft and does not count a new one at the moment of building.
  EXPECT_EQ(summary["releaseNotBeforeAt"], draft["releaseNotBeforeAt"]);

  // No fileText is passed: this plan was created without a delivery mode, and its activation has
  // nothing to upload.
  const Json active = ok("legacy.activateLegacyPlan", {{"planId", planId}});
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(error("legacy.setLegacyPlanThreshold", {{"planId", planId}, {"days", 180}})["message"],
            "Pause the active plan before making changes.");
  const Json instructions = ok("legacy.buildLegacyInstructions", {{"origin", "https://vault.example"}});
  const std::string text = instructions["text"];
  // The name is looked up through the plan's contactId and the 1 is the size of the plan's item
  // selection, so this line ties the sheet to the contact and to setLegacyPlanItems.
  EXPECT_NE(text.find("Designated contact: Jane Doe\nVault items included: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- Hint for executor: the cat\n"), std::string::npos);
  EXPECT_NE(text.find("1. Visit https://vault.example/legacy/import\n"), std::string::npos);
  EXPECT_EQ(instructions["fileName"], "obx-legacy-instructions-Jane-Doe.txt");

  // The next unlock is a heartbeat: the release moves with it.
  const int64_t releaseBefore = active["releaseNotBeforeAt"];
  // The unlock step records the heartbeat in the vault before the unlock returns, and leaves just
  // the relay traffic to the background, so the plan can be read at once without waiting. The
  // strict comparisons need the real clock to have moved by at least a millisecond since
  // activation.
  ok("session.lock");
  ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw 1234"}});
  const Json after = ok("legacy.getLegacyPlan");
  EXPECT_GT(after["lastHeartbeatAt"].get<int64_t>(), active["lastHeartbeatAt"].get<int64_t>());
  EXPECT_GT(after["releaseNotBeforeAt"].get<int64_t>(), releaseBefore);

  EXPECT_EQ(ok("legacy.pauseLegacyPlan", {{"planId", planId}})["status"], "paused");
  EXPECT_EQ(ok("legacy.revokeLegacyPlan", {{"planId", planId}})["status"], "revoked");
  // A revoked plan is no longer the current one, so the command answers null as it did before the
  // first plan existed.
  EXPECT_TRUE(ok("legacy.getLegacyPlan").is_null());
  const Json activity = ok("activity.listSecurityActivity", {{"vaultId", vaultId}});
  EXPECT_NE(activity.dump().find("legacy_plan_activated"), std::string::npos);
}

TEST_F(LegacyProgram, AnExecutorOpensAReleasedFileWithoutAVaultAndImportsItIntoOne) {
  core::legacy::LegacyPackage package;
  package.createdAt = 1;
  package.itemSnapshots = {{"note", "Letter", {{"body", "for you"}}}};
  // The third argument is the release time in milliseconds since 1970: 1 is long past, so this
  // file is due, while INT64_MAX / 2 below lies beyond what a real clock reaches.
  const std::string due = core::legacy::legacyFileText(core::legacy::buildLegacyFile("right phrase", package, 1, 2));
  const std::string ahead =
      core::legacy::legacyFileText(core::legacy::buildLegacyFile("right phrase", package, INT64_MAX / 2, 2));

  ok("session.lock");
  EXPECT_EQ(ok("legacy.parseLegacyFile", {{"fileText", due}})["releaseDue"], true);
  EXPECT_EQ(error("legacy.parseLegacyFile", {{"fileText", "{}"}})["code"], "legacy_file_unrecognized");
  // The passphrase is the right one, so the refusal can come from the release time alone.
  EXPECT_EQ(error("legacy.openLegacyFile", {{"fileText", ahead}, {"passphrase", "right phrase"}})["message"],
            "This legacy package is not yet eligible for release.");
  EXPECT_EQ(error("legacy.openLegacyFile", {{"fileText", due}, {"passphrase", "wrong"}})["code"],
            "legacy_wrong_passphrase");
  // This follows a wrong attempt on the same file, so it also shows that a single failure does not
  // lock the executor out.
  const Json opened = ok("legacy.openLegacyFile", {{"fileText", due}, {"passphrase", "right phrase"}});
  EXPECT_EQ(opened["itemSnapshots"][0]["title"], "Letter");
  EXPECT_EQ(opened["itemSnapshots"][0]["fields"][0], (Json{{"key", "body"}, {"value", "for you"}}));
  // The field viewer's inputs come with it, without a vault: the record payload and its template.
  EXPECT_EQ(opened["itemSnapshots"][0]["payload"]["body"], "for you");
  // With no vault unlocked, packageJson loads the built-in templates into the registry, and the
  // category "note" is found there.
  EXPECT_EQ(opened["itemSnapshots"][0]["template"]["slug"], "note");
  // The import asks for an unlocked vault before it parses or opens the file, so the locked case
  // ends before the passphrase is tried.
  EXPECT_EQ(error("legacy.importLegacyFile", {{"fileText", due}, {"passphrase", "right phrase"}})["code"],
            "vault_locked");

  ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw 1234"}});
  const Json imported = ok("legacy.importLegacyFile", {{"fileText", due}, {"passphrase", "right phrase"}});
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["title"], "Letter");
  // The vault was empty before, so a count of one shows that opening the file and the refused
  // import stored nothing.
  EXPECT_EQ(ok("assets.countAssetItems"), Json(1));
}

TEST_F(LegacyProgram, TheRelayPageRefusesTheUnlockedVaultsMasterPasswordAsThePassphrase) {
  core::legacy::LegacyPackage package;
  package.createdAt = 1;
  package.itemSnapshots = {{"note", "Letter", {{"body", "for you"}}}};
  // A package whose passphrase happens to be the executor's own master password.
  const std::string due = core::legacy::legacyFileText(core::legacy::buildLegacyFile("pw 1234", package, 1, 2));
  const Json refuse = {{"fileText", due}, {"passphrase", "pw 1234"}, {"refuseMasterPassword", true}};

  EXPECT_EQ(error("legacy.openLegacyFile", refuse)["code"], "legacy_passphrase_is_master");
  // The number 1 is not taken as true. The passphrase does equal the master password here, so a
  // lenient reading of the flag would have given legacy_passphrase_is_master instead.
  EXPECT_EQ(error("legacy.openLegacyFile", {{"fileText", due}, {"passphrase", "pw 1234"}, {"refuseMasterPassword", 1}})["code"],
            "invalid_arguments");
  // The import page asks no such thing, and a locked program knows no master password to compare.
  EXPECT_EQ(ok("legacy.openLegacyFile", {{"fileText", due}, {"passphrase", "pw 1234"}})["itemSnapshots"].size(), 1u);
  ok("session.lock");
  EXPECT_EQ(ok("legacy.openLegacyFile", refuse)["itemSnapshots"].size(), 1u);
}


// ---- over the fake legacy relay, on a fixed clock ----

constexpr int64_t kT0 = 1'800'000'000'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDay = 86'400'000;
constexpr const char* kPhrase = "a long legacy passphrase";

// Waits (at most ten seconds) for what the heartbeat after an unlock does in the background.
bool settlesInTime(const std::function<bool()>& done) {
  // The steady clock is independent of the clock the tests set, so the time limit runs in real
  // time even while the program's clock stands still.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so a state already reached returns at once, and
  // one last test follows the final sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One person's program with a vault of their own, left unlocked.
struct LegacyVault : testing::RunningProgram {
  // Build this inside a test body, not as a fixture member: a member would be constructed before
  // SetUp, and so before the skip check, the relay address and the fixed clock are in place.
  explicit LegacyVault(const std::string& name) : password("pw " + name) {
    vaultId = ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", password}})
                  .value("vaultId", "");
    keyDid = onCore([&] { return engine().vaultMeta().getVaultMeta(vaultId)->value("keyDid", std::string()); });
  }
  // The unlock returns before its relay work is done, so callers wait with settlesInTime for
  // whatever they expect at the relay or in the stored outcome.
  void relock() {
    ok("session.lock");
    ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", password}});
  }
  void addContact(const std::string& id, const std::string& name, std::optional<std::string> remoteKeyDid) {
    onCore([&] {
      core::contacts::SecureContact c;
      c.id = id;
      c.displayName = name;
      c.trustState = "verified";
      c.remoteKeyDid = remoteKeyDid;
      c.createdAt = c.updatedAt = 1;
      core::contacts::insertSecureContact(engine().sqlClient().openVaultDb(vaultId), c);
      return 0;
    });
  }
  // Gives null while the section does not exist. Looking up a key in that temporary null also
  // yields null instead of throwing, so a wait may poll pendingHeartbeat before anything was
  // stored.
  Json legacyPrefs() {
    return onCore([&] {
      return engine().vaultMeta().getMetaSection(vaultId, core::legacy::kLegacyPrefsKey).value_or(Json(nullptr));
    });
  }
  // Reads the row itself because legacy.getLegacyPlan answers null once a plan is released or
  // revoked. An unknown id gives an empty text.
  std::string planStatus(const std::string& planId) {
    return onCore([&] {
      const auto rows = engine().sqlClient().openVaultDb(vaultId).query(
          "SELECT status FROM legacy_emergency_plans WHERE id = ?", {planId});
      return rows.empty() ? std::string() : std::string(rows[0].text(0).value_or(""));
    });
  }
  // A built and activated plan for the contact holding one note; the plan.
  Json activePlan(const std::string& contactId, const std::string& mode) {
    const std::string itemId =
        ok("assets.createAssetItem", {{"category", "note"}, {"title", "Will"}, {"payload", {{"body", "drawer"}}}})
            .value("id", "");
    const std::string planId =
        ok("legacy.createLegacyPlan", {{"contactId", contactId}, {"deliveryMode", mode}, {"inactivityThresholdDays", 90}})
            .value("id", "");
    ok("legacy.setLegacyPlanItems", {{"planId", planId}, {"selection", {{"assetItemIds", {itemId}}}}});
    // The passphrase is kPhrase, so tests can open or accept the result with it. The built text is
    // handed on to the activation, which needs it for the upload in the relay modes.
    const Json built = ok("legacy.buildLegacyPackage", {{"planId", planId}, {"passphrase", kPhrase}, {"download", false}});
    return ok("legacy.activateLegacyPlan", {{"planId", planId}, {"fileText", built["fileText"]}});
  }
  std::string password;
  std::string vaultId;
  std::string keyDid;
};

// Holds the relay and the clock but no program, so a test can run several people's programs
// against the same relay.
struct LegacyOverRelay : ::testing::Test {
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
    at(kT0);
  }
  void TearDown() override {
    ::unsetenv(RelayParts::kTestBaseVariable);
    // The test's programs are locals of its body and are gone by now. Without this reset the fixed
    // time would carry over into later tests of the same process.
    core::events::setClockForTesting({});
  }
  // Both clocks, the program's and the relay's.
  void at(int64_t ms) {
    // The time is captured by value and stands still until the next call. The relay must move with
    // it, since it judges by its own clock whether a copy is due.
    core::events::setClockForTesting([ms] { return ms; });
    relay.setNow(ms);
  }
  std::vector<obx::testing::FakeLegacy::Heartbeat> heartbeats() { return relay.legacy().heartbeats(); }

  obx::testing::FakeRelay relay;
};

using Beat = obx::testing::FakeLegacy::Heartbeat;

TEST_F(LegacyOverRelay, EachUnlockPushesTheRelayCopyBackAlsoAfterTheRelayWasDownAndWhilePaused) {
  LegacyVault owner("Owner");
  owner.addContact("c-jane", "Jane", std::nullopt);
  // 100 passes the command's own range check of 0 to 100000, so it is the plan service's threshold
  // rule that refuses it.
  EXPECT_EQ(owner.errorOf("legacy.createLegacyPlan", {{"contactId", "c-jane"}, {"inactivityThresholdDays", 100}}),
            "Invalid inactivity threshold.");

  // Activation uploads the built file with the new times before the plan turns active.
  const Json active = owner.activePlan("c-jane", "relay_gated");
  const std::string planId = active["id"];
  ASSERT_TRUE(active["relayShareId"].is_string()) << active.dump();
  const std::string relayId = active["relayShareId"];
  const auto uploaded = relay.legacy().plan(relayId);
  ASSERT_TRUE(uploaded.has_value());
  EXPECT_EQ(uploaded->ownerKeyDid, owner.keyDid);
  EXPECT_FALSE(uploaded->recipientKeyDid.has_value());
  EXPECT_EQ(uploaded->lastHeartbeatAt, kT0);
  // 90 days are 7,776,000,000 ms, so with the heartbeat at 1,800,000,000,000 the release falls at
  // 1,807,776,000,000.
  EXPECT_EQ(uploaded->releaseNotBeforeAt, kT0 + 90 * kDay);
  const auto file = core::legacy::parseLegacyFile(uploaded->bytes);
  // The time passed as now is exactly the release time, so this also fixes the boundary: a package
  // is due at that millisecond, not one later.
  EXPECT_EQ(core::legacy::openLegacyPackage(kPhrase, file, kT0 + 90 * kDay, owner.engine().shareAttempts())
                .itemSnapshots[0].title,
            "Will");

  // An unlock moves both times, here and at the relay.
  const int64_t t1 = kT0 + kHourMs;
  // The clock has to move before the relock, because the heartbeat takes its time during the
  // unlock.
  at(t1);
  owner.relock();
  ASSERT_TRUE(settlesInTime([&] { return heartbeats().size() == 1; }));
  EXPECT_EQ(heartbeats()[0], (Beat{relayId, t1, t1 + 90 * kDay}));
  const Json moved = owner.ok("legacy.getLegacyPlan");
  EXPECT_EQ(moved["lastHeartbeatAt"], t1);
  EXPECT_EQ(moved["releaseNotBeforeAt"], t1 + 90 * kDay);

  // The relay is down: the heartbeat is kept. The next unlock's newer one reaches the relay and
  // the kept one is never sent after it.
  const int64_t t2 = t1 + kHourMs;
  at(t2);
  // Must be set before the relock, which triggers the request. The 503 makes the heartbeat count
  // as not sent, and that outcome is what keeps it in the vault.
  relay.failNext("/v1/legacy-plans/" + relayId + "/heartbeat", 503);
  owner.relock();
  ASSERT_TRUE(settlesInTime([&] { return owner.legacyPrefs()["pendingHeartbeat"].is_object(); }));
  EXPECT_EQ(owner.legacyPrefs()["pendingHeartbeat"],
            (Json{{"planId", planId}, {"relayShareId", relayId}, {"lastHeartbeatAt", t2},
                  {"releaseNotBeforeAt", t2 + 90 * kDay}}));
  const int64_t t3 = t2 + kHourMs;
  at(t3);
  owner.relock();
  // Both conditions are needed: the relay has the heartbeat first, and the program clears the
  // pending entry in a later step, after the answer.
  ASSERT_TRUE(settlesInTime([&] { return heartbeats().size() == 2 && owner.legacyPrefs()["pendingHeartbeat"].is_null(); }))
      << owner.legacyPrefs().dump();
  EXPECT_EQ(heartbeats()[1], (Beat{relayId, t3, t3 + 90 * kDay}));
  EXPECT_EQ(relay.legacy().plan(relayId)->releaseNotBeforeAt, t3 + 90 * kDay);

  // Pausing does not reach the relay, so the paused plan's copy keeps taking heartbeats.
  EXPECT_EQ(owner.ok("legacy.pauseLegacyPlan", {{"planId", planId}})["status"], "paused");
  const int64_t t4 = t3 + kHourMs;
  at(t4);
  owner.relock();
  ASSERT_TRUE(settlesInTime([&] { return heartbeats().size() == 3; }));
  EXPECT_EQ(heartbeats()[2], (Beat{relayId, t4, t4 + 90 * kDay}));
  // A heartbeat moves the times of a paused plan but does not resume it.
  EXPECT_EQ(owner.ok("legacy.getLegacyPlan")["status"], "paused");
  EXPECT_EQ(owner.ok("legacy.getLegacyPlan")["lastHeartbeatAt"], t4);

  // The relay released the copy: the next unlock learns it and the plan is released.
  EXPECT_EQ(owner.ok("legacy.resumeLegacyPlan", {{"planId", planId}})["status"], "active");
  // The clock is nowhere near the 90 days, so the release comes from this call alone. At the next
  // unlock the program tries its heartbeat first and then asks for the status, and that second
  // question is what brings the release time back.
  relay.legacy().release(relayId);
  at(t4 + kHourMs);
  owner.relock();
  ASSERT_TRUE(settlesInTime([&] { return owner.planStatus(planId) == "released"; }));
  EXPECT_TRUE(owner.ok("legacy.getLegacyPlan").is_null());
  // Waits until nothing but v is left in the section, so no heartbeat stays stored for a plan that
  // has ended.
  ASSERT_TRUE(settlesInTime([&] { return owner.legacyPrefs() == Json{{"v", 1}}; })) << owner.legacyPrefs().dump();
  EXPECT_EQ(heartbeats().size(), 3u);  // a released copy takes no heartbeat

  // Revoking withdraws the relay copy.
  const Json second = owner.activePlan("c-jane", "relay_gated");
  const std::string secondRelayId = second["relayShareId"];
  EXPECT_EQ(owner.ok("legacy.revokeLegacyPlan", {{"planId", second["id"]}})["status"], "revoked");
  // The revoke command awaits the withdrawal before it answers, so no waiting is needed here.
  EXPECT_TRUE(relay.legacy().plan(secondRelayId)->deleted);
}

TEST_F(LegacyOverRelay, AReleasedVaultInboxPlanReachesTheExecutorWhoAcceptsOrDeclinesIt) {
  // The executor comes first because the owner's contact needs the executor's keyDid, which the
  // relay then holds as the recipient of the copy.
  LegacyVault executor("Executor");
  LegacyVault owner("Owner");
  owner.addContact("c-exec", "Executor", executor.keyDid);

  const Json first = owner.activePlan("c-exec", "v2v_gated");
  const std::string firstRelayId = first["relayShareId"];
  EXPECT_EQ(relay.legacy().plan(firstRelayId)->recipientKeyDid, executor.keyDid);

  // Held by the relay: the executor's poll finds nothing to show.
  EXPECT_EQ(executor.ok("inbox.pollRelayInbox"), Json(0));
  // One day past the 90-day threshold. The owner does not unlock in between, so no heartbeat
  // pushes the release back.
  const int64_t released = kT0 + 91 * kDay;
  at(released);
  EXPECT_EQ(executor.ok("inbox.pollRelayInbox"), Json(1));
  EXPECT_EQ(executor.ok("inbox.pollRelayInbox"), Json(0));  // the same release once
  const Json listed = executor.ok("inbox.listInboxMessagesPage", {{"filters", {{"filter", "legacy_release"}}}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const Json message = executor.ok("inbox.getInboxMessageById", {{"messageId", listed[0]["id"]}});
  EXPECT_EQ(message["messageType"], "legacy_release_available");
  EXPECT_EQ(message["transportKind"], "relay_legacy");
  EXPECT_EQ(message["senderDid"], owner.keyDid);
  // The field holds JSON as text, so the comparison is with the dumped string and not with an
  // object.
  EXPECT_EQ(message["transportRefJson"], (Json{{"planId", firstRelayId}}.dump()));
  EXPECT_EQ(message["preview"]["summary"], "Digital legacy package available for import");
  const std::string messageId = message["id"];

  EXPECT_EQ(executor.error("inbox.acceptInboxMessage", {{"messageId", messageId}})["code"],
            "legacy_passphrase_required");
  // A wrong passphrase leaves the message open: nothing is imported, and the accept below still
  // succeeds on the same message.
  EXPECT_EQ(executor.errorOf("inbox.acceptInboxMessage", {{"messageId", messageId}, {"passphrase", "not it"}}),
            "Wrong passphrase or corrupted legacy file.");
  EXPECT_EQ(executor.ok("assets.countAssetItems"), Json(0));
  const Json accepted = executor.ok("inbox.acceptInboxMessage", {{"messageId", messageId}, {"passphrase", kPhrase}});
  ASSERT_EQ(accepted["importedItems"].size(), 1u) << accepted.dump();
  EXPECT_EQ(accepted["importedItems"][0]["title"], "Will");
  EXPECT_EQ(executor.ok("assets.countAssetItems"), Json(1));
  EXPECT_EQ(executor.ok("inbox.getInboxMessageById", {{"messageId", messageId}})["status"], "accepted");
  EXPECT_EQ(relay.legacy().plan(firstRelayId)->disposition, "accepted");

  // A second plan's release, declined.
  owner.ok("legacy.revokeLegacyPlan", {{"planId", first["id"]}});
  const Json second = owner.activePlan("c-exec", "v2v_gated");
  const std::string secondRelayId = second["relayShareId"];
  // The second plan was activated with the clock at released, so its 90 days count from there and
  // end one day before this moment.
  at(released + 91 * kDay);
  EXPECT_EQ(executor.ok("inbox.pollRelayInbox"), Json(1));
  // The accepted message is no longer pending, so the single row must be the second release.
  const Json again = executor.ok("inbox.listInboxMessagesPage", {{"filters", {{"filter", "pending"}}}});
  ASSERT_EQ(again.size(), 1u) << again.dump();
  EXPECT_EQ(executor.ok("inbox.declineInboxMessage", {{"messageId", again[0]["id"]}})["relayAcknowledged"], true);
  EXPECT_EQ(relay.legacy().plan(secondRelayId)->disposition, "declined");
  EXPECT_EQ(executor.ok("assets.countAssetItems"), Json(1));
}

}  // namespace
}  // namespace obx::app
