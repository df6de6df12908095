/*
 * These tests drive a real VaultSession with a hand-moved clock and check what it leaves on the
 * event bus, in the activity log and in its own getters. Most open a vault through the fixture,
 * which calls unlock() and announceVaultUnlock() directly, then move time or request locks. The
 * expected times follow from one schedule: the warning comes 270 s after the last activity and the
 * lock at 300 s. Steps and listeners that append to local vectors make the order of the teardown,
 * the release and the service stops visible.
 */
#include "core/session/vault_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/events/bus.h"
#include "core/session/session_port.h"
#include "core/session/session_test_support.h"

namespace obx::core::session {
namespace {

using namespace std::chrono_literals;
using testing_support::SessionEnv;

// Sets neither key material nor signing keys, so a session opened from it holds just a fresh
// random vault key.
SessionUnlock unlockOf(const std::string& vaultId, const std::string& name = "Home") {
  SessionUnlock u;
  u.vaultKey = keys::importVaultKey(crypto::randomBytes(32));
  u.vaultId = vaultId;
  u.displayName = name;
  return u;
}

struct VaultSessionTest : ::testing::Test {
  SessionEnv env;
  ManualTimers timers;
  // Declared last so that it is destroyed first: it keeps references to the timers and to the
  // writer election in env.
  VaultSession session{timers, env.writer};

  // Without a log set here, announceVaultUnlock() would skip its record and the log checks below
  // would find no "vault_unlocked".
  void SetUp() override { session.setSecurityLog(&env.log); }

  void openVault(const std::string& vaultId, const std::string& name = "Home") {
    // Skips lockBeforeUnlock(), so a test that opens a second vault has to lock the first one
    // itself. A failed assertion below leaves just this helper, not the calling test.
    session.unlock(unlockOf(vaultId, name));
    ASSERT_EQ(session.announceVaultUnlock(vaultId, name, "password"), "writer");
  }
};

TEST_F(VaultSessionTest, IdleWarningCountsDownThenLocksWithReasonIdle) {
  openVault("vIdle");
  struct Step {
    std::chrono::milliseconds at;
    bool unlocked;
    bool warning;
    int seconds;
  };
  // Times are absolute on the manual clock. The seconds shown are the time left rounded up: at
  // 270999 ms, 29001 ms remain and 30 is shown; at 271000 ms exactly 29 s remain. The last
  // millisecond, 299999, still shows 1 with the vault open.
  const std::vector<Step> timeline = {
      {0ms, true, false, 0},        {269999ms, true, false, 0}, {270000ms, true, true, 30},
      {270999ms, true, true, 30},   {271000ms, true, true, 29}, {285000ms, true, true, 15},
      {299000ms, true, true, 1},    {299999ms, true, true, 1},  {300000ms, false, false, 0},
      {400000ms, false, false, 0},
  };
  for (const auto& step : timeline) {
    // advance() takes a distance, so the time already passed is subtracted from the row's absolute
    // time.
    timers.advance(step.at - timers.now());
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(session.vaultIsUnlocked(), step.unlocked);
    EXPECT_EQ(session.isAutoLockWarningVisible(), step.warning);
    EXPECT_EQ(session.getAutoLockWarningSeconds(), step.seconds);
  }
  const auto locked = std::find_if(env.recorder.events.begin(), env.recorder.events.end(),
                                   [](const auto& e) { return e.type() == "VaultLocked"; });
  ASSERT_NE(locked, env.recorder.events.end());
  EXPECT_EQ(locked->payload["reason"], "idle");
  EXPECT_EQ(locked->payload["vaultId"], "vIdle");
  // No timer may outlive the lock, or it could fire into a later session.
  EXPECT_EQ(timers.pendingCount(), 0u);
  EXPECT_EQ(env.logKinds("vIdle"), (std::vector<std::string>{"vault_unlocked", "vault_locked"}));
}

TEST_F(VaultSessionTest, ActivityHidesTheWarningAndRestartsTheFullFiveMinutes) {
  openVault("vTouch");
  std::vector<SessionState> seen;
  // Added after the vault is open, so the unlock's own notification is not in the list.
  session.addStateListener([&](const SessionState& s) { seen.push_back(s); });
  timers.advance(280s);
  EXPECT_TRUE(session.isAutoLockWarningVisible());
  EXPECT_EQ(session.getAutoLockWarningSeconds(), 20);
  // Comes at 280 s, so the schedule moves to 280 + 270 = 550 s for the warning and 280 + 300 = 580
  // s for the lock. The advances below stop at 549, 550, 579 and 580 s.
  session.touchActivity();
  EXPECT_FALSE(session.isAutoLockWarningVisible());
  EXPECT_EQ(session.getAutoLockWarningSeconds(), 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().autoLockWarningVisible);
  timers.advance(269s);
  EXPECT_FALSE(session.isAutoLockWarningVisible());
  timers.advance(1s);
  EXPECT_TRUE(session.isAutoLockWarningVisible());
  EXPECT_EQ(session.getAutoLockWarningSeconds(), 30);
  timers.advance(29s);
  EXPECT_TRUE(session.vaultIsUnlocked());
  timers.advance(1s);
  EXPECT_FALSE(session.vaultIsUnlocked());
}

// A running batch keeps the vault open however long it takes; the idle time counts from its end.
TEST_F(VaultSessionTest, AHeldBatchKeepsTheSessionActiveAndTheIdleTimeStartsAtItsEnd) {
  openVault("vBatch");
  timers.advance(280s);
  ASSERT_TRUE(session.isAutoLockWarningVisible());
  {
    // Taken while the warning shows, which proves that a hold also ends a countdown already begun.
    auto import = session.holdActivity();
    EXPECT_FALSE(session.isAutoLockWarningVisible());
    // Batches keep arriving for twenty minutes: no warning, no lock.
    for (int batch = 0; batch < 5; ++batch) {
      // 240 s is below the 300 s after which a silent hold lapses, so each touch comes in time;
      // five rounds make 1200 s.
      timers.advance(240s);
      session.touchActivity();
      EXPECT_TRUE(session.vaultIsUnlocked());
      EXPECT_FALSE(session.isAutoLockWarningVisible());
    }
    timers.advance(200s);
    // A second holder ends first: the first still holds.
    session.holdActivity().end();
    // Now 200 + 90 = 290 s after the last touch: past the 270 s at which a session without a hold
    // would warn, yet short of the 300 s lapse.
    timers.advance(90s);
    EXPECT_FALSE(session.isAutoLockWarningVisible());
  }
  // The import ended now: the full five minutes from here.
  timers.advance(269s);
  EXPECT_FALSE(session.isAutoLockWarningVisible());
  timers.advance(1s);
  EXPECT_TRUE(session.isAutoLockWarningVisible());
  timers.advance(30s);
  EXPECT_FALSE(session.vaultIsUnlocked());
}

// A holder that stops showing signs of life (a page gone mid-import) cannot keep the vault open,
// and a hold from before a lock does not touch the next session.
TEST_F(VaultSessionTest, AnAbandonedHoldLapsesAndALockEndsEveryHold) {
  openVault("vLapse");
  auto abandoned = session.holdActivity();
  timers.advance(299s);
  EXPECT_FALSE(session.isAutoLockWarningVisible());
  timers.advance(1s);  // five minutes without a sign of life: the hold lapses, the countdown starts
  // Counted from the lapse at 300 s, the warning is due at 570 s and the lock at 600 s, so an
  // abandoned hold delays the lock by one idle period, not for good.
  timers.advance(270s);
  EXPECT_TRUE(session.isAutoLockWarningVisible());
  timers.advance(30s);
  EXPECT_FALSE(session.vaultIsUnlocked());

  openVault("vNext");
  // Moving the hold keeps its old generation: it still belongs to the session that timed out
  // above, while the next one belongs to vNext.
  auto stale = std::move(abandoned);
  auto held = session.holdActivity();
  session.lock();
  openVault("vAfterLock");
  timers.advance(100s);
  // Had either end() restarted the countdown here at 100 s, the lock would fall at 400 s. The
  // vault being locked at 100 + 200 = 300 s shows that neither did.
  stale.end();
  held.end();  // taken before the lock: the new session's countdown runs on untouched
  timers.advance(200s);
  EXPECT_FALSE(session.vaultIsUnlocked());
}

TEST_F(VaultSessionTest, ActivityWhileLockedStartsNoTimer) {
  // Covers a session that was never opened; the second touch below covers one that was opened and
  // then locked.
  session.touchActivity();
  EXPECT_EQ(timers.pendingCount(), 0u);
  openVault("vLocked");
  session.lock();
  session.touchActivity();
  EXPECT_EQ(timers.pendingCount(), 0u);
  timers.advance(600s);
  EXPECT_FALSE(session.isAutoLockWarningVisible());
}

TEST_F(VaultSessionTest, LockOverwritesTheVeryKeyAndMaterialBuffersWithZeros) {
  SessionUnlock u = unlockOf("vWipe");
  const Bytes material = crypto::randomBytes(32);
  // Only a view is passed, and unlock() makes the session's own copy of the bytes.
  u.vaultKeyMaterial = ByteView(material);
  u.signingKeys = keys::generateRandomVaultKeyDid();
  session.unlock(std::move(u));
  // The address is kept to show later that this very buffer was overwritten, not some copy of the
  // key.
  const std::uint8_t* keyBuffer = session.getVaultKey()->bytes().data();
  const auto copy = session.getSessionVaultKeyMaterial();
  ASSERT_TRUE(copy);
  EXPECT_EQ(Bytes(copy->view().begin(), copy->view().end()), material);
  EXPECT_NE(session.getVaultSigningKeys(), nullptr);

  std::vector<std::pair<const std::uint8_t*, Bytes>> wiped;
  // The bytes are copied inside the callback because the session releases the buffer right after
  // it returns.
  session.setWipeObserver([&](ByteView b) { wiped.emplace_back(b.data(), Bytes(b.begin(), b.end())); });
  session.lock();

  // One call for the key and one for the material, in the order wipeSecrets() handles them. Only
  // the key's address can be compared, as the material getter hands out clones.
  ASSERT_EQ(wiped.size(), 2u);
  EXPECT_EQ(wiped[0].first, keyBuffer);
  for (const auto& [where, bytes] : wiped) {
    EXPECT_EQ(bytes.size(), 32u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(session.getVaultKey(), nullptr);
  EXPECT_FALSE(session.getSessionVaultKeyMaterial());
  EXPECT_EQ(session.getVaultSigningKeys(), nullptr);
  EXPECT_FALSE(session.getActiveVaultId());
  EXPECT_FALSE(session.getDisplayName());
  // The caller's copy is its own.
  EXPECT_EQ(copy->size(), 32u);
}

TEST_F(VaultSessionTest, UnlockAnnouncesThenTwoLocksReleaseOnlyOnce) {
  openVault("vTwice", "Work");
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"WriterLockAcquired", "VaultUnlocked"}));
  EXPECT_EQ(env.recorder.events[1].payload["displayName"], "Work");
  EXPECT_EQ(env.recorder.events[1].payload["tabId"], events::getTabId());
  // Emptied so that the next comparison sees the events of the locks alone.
  env.recorder.events.clear();

  session.lockVault("user");
  // This second lock does run, but the first one took the pending vault id, so it has nothing to
  // release and adds no event.
  session.lockVault("user");
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"WriterLockReleased", "VaultLocked"}));
  EXPECT_EQ(env.recorder.events[1].payload["reason"], "user");
  EXPECT_EQ(env.writer.role(), events::WriterRole::None);
  const auto entries = env.log.listAllSecurityActivity("vTwice");
  ASSERT_EQ(entries.size(), 2u);
  // This listing has the newest entry first, whereas logKinds() in the idle test gives the oldest
  // first.
  EXPECT_EQ(entries[0].eventType, "vault_locked");
  EXPECT_EQ(entries[1].eventType, "vault_unlocked");
  EXPECT_NE(entries[1].detailJson.value_or("").find("\"password\""), std::string::npos);
}

TEST_F(VaultSessionTest, TeardownAndServiceStepsRunInOrderAndFailuresDoNotStopTheLock) {
  std::vector<std::string> calls;
  session.addTeardownStep([&](const std::optional<std::string>& v) {
    calls.push_back("clear " + v.value_or("-"));
    // Throws after recording its call, so "clear2" appearing in the list proves that the loop went
    // on.
    throw std::runtime_error("cache failure");
  });
  session.addTeardownStep([&](const std::optional<std::string>& v) { calls.push_back("clear2 " + v.value_or("-")); });
  session.addLockServiceStep([&](const std::optional<std::string>& v) {
    EXPECT_FALSE(session.vaultIsUnlocked());
    calls.push_back("stop " + v.value_or("-"));
  });
  openVault("vSteps");
  session.lock();
  EXPECT_EQ(calls, (std::vector<std::string>{"clear vSteps", "clear2 vSteps", "stop vSteps"}));
  EXPECT_TRUE(session.lockSettled());
}

TEST_F(VaultSessionTest, LockRequestedDuringALockRunsAfterIt) {
  std::vector<std::string> calls;
  bool requested = false;
  session.addLockServiceStep([&](const std::optional<std::string>& v) {
    calls.push_back("stop " + v.value_or("-"));
    // Every lock runs this step again, so without the flag each run would queue another lock and
    // the drain loop would not end.
    if (!requested) {
      requested = true;
      session.lockVault("user");
      calls.push_back("requested");
      EXPECT_FALSE(session.lockSettled());
    }
  });
  openVault("vQueue");
  session.lock();
  // "requested" stands before "stop -" because the nested lockVault() only queued its request. The
  // dash is the second run, which had no vault left to name.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop vQueue", "requested", "stop -"}));
  EXPECT_TRUE(session.lockSettled());
}

TEST_F(VaultSessionTest, UnlockDuringAReleaseKeepsTheNewSessionsServices) {
  int stops = 0;
  session.addLockServiceStep([&](const std::optional<std::string>&) { ++stops; });
  openVault("vOld");
  bool reopened = false;
  auto unsubscribe = env.bus.subscribe([&](const events::VaultEventEnvelope& e) {
    if (e.type() == "VaultLocked" && !reopened) {
      reopened = true;
      // Runs inside the writer release of the lock still in progress. The counter goes from 1 to
      // 2, so runLock() returns before the service steps and stops stays 0.
      session.unlock(unlockOf("vNew", "New"));
    }
  });
  session.lock();
  unsubscribe();
  EXPECT_TRUE(reopened);
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(session.vaultIsUnlocked());
  EXPECT_EQ(session.getActiveVaultId(), "vNew");
  EXPECT_EQ(session.unlockCounter(), 2u);
}

TEST_F(VaultSessionTest, PageHideClearsAtOnceAndLocksWithReasonUnload) {
  openVault("vHide");
  session.lockOnPageHide();
  EXPECT_FALSE(session.vaultIsUnlocked());
  const auto& last = env.recorder.events.back();
  EXPECT_EQ(last.type(), "VaultLocked");
  // The id was already cleared when the lock ran; the release still happened because
  // pendingTeardownVaultId_ had kept it.
  EXPECT_EQ(last.payload["reason"], "unload");
}

TEST_F(VaultSessionTest, DisplayNamePatchAndPassphraseCheckFollowTheActiveVault) {
  EXPECT_FALSE(session.sharePassphraseMatchesMasterPassword("pw"));
  openVault("vName", "Old");
  session.patchDisplayNameIfActive("other", "Nope");
  EXPECT_EQ(session.getDisplayName(), "Old");
  session.patchDisplayNameIfActive("vName", "New");
  EXPECT_EQ(session.getDisplayName(), "New");

  EXPECT_FALSE(session.sharePassphraseMatchesMasterPassword("pw"));  // no check installed
  session.setMasterPasswordCheck([](const std::string& vaultId, std::string_view p) {
    // Stands for a check that fails: the session must turn the exception into false, as the
    // function is noexcept.
    if (p == "boom") throw std::runtime_error("no verifier");
    return vaultId == "vName" && p == "master";
  });
  EXPECT_TRUE(session.sharePassphraseMatchesMasterPassword("master"));
  EXPECT_FALSE(session.sharePassphraseMatchesMasterPassword("other"));
  EXPECT_FALSE(session.sharePassphraseMatchesMasterPassword("boom"));
  session.lock();
  // The check is still installed and would accept this passphrase, but a locked session answers
  // false before calling it.
  EXPECT_FALSE(session.sharePassphraseMatchesMasterPassword("master"));
}

TEST_F(VaultSessionTest, PasswordlessUnlockThroughThePortIsAnnouncedAndMarked) {
  SessionPort port(session);
  vaults::UnlockedVault vault;
  vault.vaultId = "vPort";
  vault.displayName = "Default";
  vault.vaultKeyMaterial = crypto::randomSecret(32);
  vault.vaultKey = keys::importVaultKey(vault.vaultKeyMaterial);
  vault.didKeys = keys::generateRandomVaultKeyDid();
  // Copied now, because the vault is moved into the port on the next line.
  const std::string keyDid = vault.didKeys.keyDid;
  EXPECT_EQ(port.unlockWithoutPassword(std::move(vault), "webauthn"), "ok");
  EXPECT_EQ(port.getActiveVaultId(), "vPort");
  EXPECT_TRUE(session.unlockedWithBiometric());
  EXPECT_EQ(session.getVaultSigningKeys()->keyDid, keyDid);
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"WriterLockAcquired", "VaultUnlocked"}));
  const auto entries = env.log.listAllSecurityActivity("vPort");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].detailJson.value_or("").find("webauthn"), std::string::npos);
  port.lockVault("user");
  EXPECT_FALSE(port.getActiveVaultId());
  EXPECT_FALSE(session.unlockedWithBiometric());
}

TEST_F(VaultSessionTest, OpeningAnotherVaultLocksTheFirstFully) {
  std::vector<std::string> cleared;
  session.addTeardownStep([&](const std::optional<std::string>& v) { cleared.push_back(v.value_or("-")); });
  openVault("vFirst");
  session.lockBeforeUnlock();
  // Not announced, so the single VaultLocked counted below can only come from vFirst.
  session.unlock(unlockOf("vSecond"));
  EXPECT_EQ(cleared, (std::vector<std::string>{"vFirst"}));
  EXPECT_EQ(session.getActiveVaultId(), "vSecond");
  const auto types = env.eventTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "VaultLocked"), 1);
}

TEST(VaultSessionTimers, NoVaultOpensWithoutRunningTimers) {
  TimerSlot slot;
  events::VaultEventBus bus;
  events::WriterElection writer(bus);
  VaultSession session(slot, writer);
  // The timer reset throws before unlock() stores the key, which is why the session stays locked.
  // Constructing the session on the empty slot is fine.
  EXPECT_THROW(session.unlock(unlockOf("vNoTimers")), Error);
  EXPECT_FALSE(session.vaultIsUnlocked());
  auto manual = std::make_shared<ManualTimers>();
  slot.use(manual);
  session.unlock(unlockOf("vNoTimers"));
  EXPECT_EQ(manual->pendingCount(), 2u);
}

}  // namespace
}  // namespace obx::core::session
