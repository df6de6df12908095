/*
 * Drives FastUnlock through enrolment, unlock, expiry, revocation and authenticator failure, with
 * a fake authenticator and a clock that the tests move by hand. The fixture tests start by
 * creating a threshold vault and taking its writer role, because enrolment needs a writable vault.
 * Successful unlocks are checked against the key material returned at creation, and refusals by
 * their exact message text. The last test checks the mapping from error codes to catalogue keys
 * and needs no vault.
 */
#include "core/session/fast_unlock.h"

#include <gtest/gtest.h>

#include "core/session/session_test_support.h"
#include "core/session/threshold_vault.h"

namespace obx::core::session {
namespace {

using testing_support::FakeDeviceSecrets;
using testing_support::SaltedPrfAuthenticator;
using testing_support::SessionEnv;

// Must be 64-bit: 30 days come to 2,592,000,000 ms, above the 2,147,483,647 a 32-bit int can hold.
constexpr std::int64_t kDayMs = 86400000;

// The two bindings differ only in their authenticator, so one vault can have a PRF device share
// and another a software one. `fast` keeps the working authenticator throughout, which lets it
// enrol a vault of either kind. Members are initialised in declaration order, so env, secrets and
// the authenticators must stay above the objects built from them.
struct FastUnlockTest : ::testing::Test {
  SessionEnv env;
  FakeDeviceSecrets secrets;
  SaltedPrfAuthenticator prf;
  vaults::UnsupportedPrfAuthenticator noPrf;
  DeviceShareBindings prfBindings{env.keys(), secrets, prf};
  DeviceShareBindings softwareBindings{env.keys(), secrets, noPrf};
  FastUnlock fast{env.keys(), prfBindings, prf, &env.log, env.writer};
  ManualTimers timers;
  VaultSession session{timers, env.writer};

  ThresholdVaultCreated create(DeviceShareBindings& bindings, const std::string& name) {
    ThresholdVaults vaults({env.keys(), env.index, env.client, bindings, &env.log, {}});
    auto created = vaults.createThresholdVaultWithPassword(name, "master");
    env.writer.acquire(created.vaultId);
    return created;
  }
  Json meta(const std::string& id) { return *env.metaStore.getVaultMeta(id); }
  static Bytes bytesOf(const crypto::SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }
  // An empty result means nothing was thrown, so a comparison with a message also fails when the
  // call unexpectedly succeeds.
  static std::string errorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(FastUnlockTest, OpensTheVaultUntilItsDeadline) {
  const auto created = create(prfBindings, "Prf");
  const std::string id = created.vaultId;
  EXPECT_TRUE(fast.isPwShareFastUnlockSupported());
  // A PRF device share alone does not enrol fast unlock; that takes the separate call below.
  EXPECT_FALSE(fast.isPwShareFastUnlockUsable(id, meta(id)));
  EXPECT_EQ(errorOf([&] { fast.enrollPwShareFastUnlock(id, "Prf", "wrong"); }), "Incorrect master password.");
  fast.enrollPwShareFastUnlock(id, "Prf", "master");
  const Json m = meta(id);
  EXPECT_EQ(m["pwShareFastUnlockPasswordReentryRequiredAt"], env.now + 30 * kDayMs);
  // The device share was made with the same authenticator, so one credential serves both. The
  // software vault in the next test gives false here.
  EXPECT_TRUE(FastUnlock::sharesFastUnlockCredential(m));
  EXPECT_EQ(FastUnlock::pwShareFastUnlockMethod(m), "webauthn");
  EXPECT_TRUE(fast.isPwShareFastUnlockUsable(id, m));

  const auto unlocked = fast.unlockWithPwShareFastUnlock(id);
  EXPECT_EQ(bytesOf(unlocked.vaultKeyMaterial), bytesOf(created.vaultKeyMaterial));
  EXPECT_EQ(unlocked.didKeys.keyDid, created.didKeys.keyDid);

  // Lands exactly on the deadline, which already counts as expired: the record is usable only
  // while the clock is below it.
  env.now += 30 * kDayMs;
  EXPECT_EQ(errorOf([&] { fast.unlockWithPwShareFastUnlock(id); }), kFastUnlockExpired);
  // Enrolling again renews the deadline.
  fast.enrollPwShareFastUnlock(id, "Prf", "master");
  EXPECT_NO_THROW(fast.unlockWithPwShareFastUnlock(id));
}

TEST_F(FastUnlockTest, WorksBesideASoftwareDeviceShareAndIsRevokedByAPasswordChange) {
  const auto created = create(softwareBindings, "Soft");
  const std::string id = created.vaultId;
  fast.enrollPwShareFastUnlock(id, "Soft", "master");
  EXPECT_FALSE(FastUnlock::sharesFastUnlockCredential(meta(id)));
  EXPECT_EQ(bytesOf(fast.unlockWithPwShareFastUnlock(id).vaultKeyMaterial), bytesOf(created.vaultKeyMaterial));

  // A change with the stale record put back: the counters no longer match.
  const Json record = meta(id);
  SessionUnlock u;
  // Cloned because `created` is const and its key cannot be moved out; the key material below is
  // only a view into `created`, which outlives the session's unlock.
  u.vaultKey = created.vaultKey.clone();
  u.vaultId = id;
  u.displayName = "Soft";
  u.vaultKeyMaterial = created.vaultKeyMaterial.view();
  session.unlock(std::move(u));
  ThresholdVaults vaults({env.keys(), env.index, env.client, softwareBindings, &env.log, {}});
  EXPECT_TRUE(vaults.changeMasterPassword(session, {id, "next", std::nullopt, true}).hadBiometricFastUnlock);
  Json stale = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    // Position 0 makes this a prefix test. Only the fast-unlock fields go back, so the counters
    // and shares written by the password change stay in place and disagree with the old record.
    if (it.key().rfind("pwShareFastUnlock", 0) == 0) stale[it.key()] = *it;
  }
  env.metaStore.updateVaultMeta(id, stale);
  EXPECT_FALSE(fast.isPwShareFastUnlockUsable(id, meta(id)));
  const auto kinds = env.logKinds(id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pw_share_fast_unlock_reject_epoch_mismatch"), 1);
  // A counter mismatch gives the same text as a passed deadline, so the user is sent to the master
  // password either way.
  EXPECT_EQ(errorOf([&] { fast.unlockWithPwShareFastUnlock(id); }), kFastUnlockExpired);
}

TEST_F(FastUnlockTest, CancellationKeepsTheRecordOtherFailuresResetIt) {
  const auto created = create(prfBindings, "Fail");
  const std::string id = created.vaultId;
  fast.enrollPwShareFastUnlock(id, "Fail", "master");
  // Dismissed prompts, whatever the platform calls them, keep the record.
  for (const Error& dismissed : {Error("biometric_cancelled", "Biometric unlock was cancelled."),
                                 Error("biometric_not_allowed", "NotAllowedError"),
                                 Error("biometric_timed_out", "The operation either timed out or was not allowed.")}) {
    prf.failWith = dismissed;
    // The platform's own text comes through unchanged, without the reset suffix.
    EXPECT_EQ(errorOf([&] { fast.unlockWithPwShareFastUnlock(id); }), dismissed.what());
    EXPECT_TRUE(fast.isPwShareFastUnlockUsable(id, meta(id))) << dismissed.code();
  }
  // A failure without such a code resets it, even when its text reads like a cancellation.
  prf.failWith = Error("biometric_failed", "cancelled by the platform");
  // Caught by hand because the code matters here as well as the text; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    fast.unlockWithPwShareFastUnlock(id);
    ADD_FAILURE() << "unlocked";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "biometric_reset");
    // The message is the platform's text followed by kFastUnlockResetSuffix, which brings its own
    // leading space.
    EXPECT_STREQ(e.what(), "cancelled by the platform Biometric unlock was reset — use your master password.");
  }
  EXPECT_FALSE(meta(id).contains("pwShareFastUnlockCiphertextB64"));
  // With the authenticator working again, the refusal below can only come from the record having
  // been removed.
  prf.failWith.reset();
  EXPECT_EQ(errorOf([&] { fast.unlockWithPwShareFastUnlock(id); }), kFastUnlockExpired);
}

TEST_F(FastUnlockTest, NotOfferedWithoutPrfAndOnlyForThresholdVaults) {
  const auto created = create(softwareBindings, "NoPrf");
  FastUnlock desktop(env.keys(), softwareBindings, noPrf, &env.log, env.writer);
  EXPECT_FALSE(desktop.isPwShareFastUnlockSupported());
  EXPECT_EQ(errorOf([&] { desktop.enrollPwShareFastUnlock(created.vaultId, "NoPrf", "master"); }),
            "Biometric unlock requires a browser with WebAuthn PRF support.");
  // The refused enrolment must leave no partial record behind.
  EXPECT_FALSE(meta(created.vaultId).contains("pwShareFastUnlockCiphertextB64"));
  env.index.createVaultRecord("Plain", "vPlain");
  // Taking the writer role rules out a refusal for lack of write access, so the enrolment below
  // fails on the kind of vault alone.
  env.writer.acquire("vPlain");
  EXPECT_EQ(errorOf([&] { fast.enrollPwShareFastUnlock("vPlain", "Plain", "master"); }), kFastUnlockThresholdOnly);
  EXPECT_EQ(errorOf([&] { fast.unlockWithPwShareFastUnlock("vPlain"); }), kBiometricNotAvailableForVault);
}

TEST(BiometricErrorMessages, ByCode) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"biometric_cancelled", "entry.biometric.cancelled"},
      {"prf_unsupported", "entry.biometric.errors.prfUnsupported"},
      {"biometric_unsupported", "entry.biometric.unsupported"},
      {"keychain_unavailable", "entry.biometric.errors.keychainEntitlement"},
      {"biometric_not_allowed", "entry.biometric.errors.webauthnNotAllowed"},
      {"incorrect_password", "common.auth.incorrectPassword"},
      {"biometric_reset", "entry.biometric.reset"},
      {"biometric_not_enabled", "entry.biometric.notEnabled"},
      {"database_locked", std::nullopt},
      {"", std::nullopt},
      // Texts are never codes.
      {"Biometric unlock was cancelled.", std::nullopt},
      {"Incorrect master password.", std::nullopt},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(biometricErrorMessageKey(code), key) << code;
  EXPECT_TRUE(isBiometricCancelled("biometric_cancelled"));
  // The cancellation test above keeps the record for this code too, so keeping a record cannot
  // hang on this function alone.
  EXPECT_FALSE(isBiometricCancelled("biometric_not_allowed"));
  EXPECT_FALSE(isBiometricCancelled("Biometric unlock was cancelled."));
}

}  // namespace
}  // namespace obx::core::session
