/*
 * Exercises persisting, releasing and clearing device shares against a fake secret store, a fake
 * authenticator and a test metadata store. Two binding objects share that state, one without PRF
 * support and one with it, so the same vault can be bound either way. Most checks compare error
 * texts or the resulting metadata fields, and a release that returns the original share data
 * proves that key, additional data and format fit together.
 */
#include "core/session/device_share.h"

#include <gtest/gtest.h>

#include "core/keys/shamir.h"
#include "core/session/session_test_support.h"

namespace obx::core::session {
namespace {

using testing_support::FakeDeviceSecrets;
using testing_support::SaltedPrfAuthenticator;
using testing_support::SessionEnv;

// Member order matters: the two binding objects are built from env and refer to the secrets and
// authenticators, so those must be declared first. The vault record made in SetUp is what lets
// meta() dereference its result without a check.
struct DeviceShareTest : ::testing::Test {
  SessionEnv env;
  FakeDeviceSecrets secrets;
  vaults::UnsupportedPrfAuthenticator noPrf;
  SaltedPrfAuthenticator prf;
  DeviceShareBindings software{env.keys(), secrets, noPrf};
  DeviceShareBindings platform{env.keys(), secrets, prf};
  std::string vaultId = "vShare";
  keys::ThresholdShare share{2, crypto::randomBytes(32)};

  // Without a threshold section the release reads rotation epoch 0: bindings here use it too.
  void SetUp() override { env.index.createVaultRecord("Share", vaultId); }

  Json meta() { return *env.metaStore.getVaultMeta(vaultId); }
  // Returns the exception's text, or an empty string when nothing was thrown, so comparing with ""
  // tells success from failure.
  static std::string errorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Walks one software binding through its life: refused, stored, released, then broken in two ways.
TEST_F(DeviceShareTest, SoftwareLocalBindingKeepsItsSecretInTheDeviceStore) {
  EXPECT_EQ(software.resolveShareDevBindingMethod(), "software-local");
  EXPECT_EQ(shareDevBindingStrength("software-local"), "degraded");
  EXPECT_EQ(shareDevBindingStrength("webauthn-prf"), "secure");
  // With PRF unsupported and software not allowed the build throws before anything is written,
  // which the next check confirms.
  EXPECT_EQ(errorOf([&] { software.persistShareDev(vaultId, share, {1, 0}, {"Share", false, std::nullopt}); }),
            kSecureBindingUnavailable);
  EXPECT_FALSE(hasDeviceThresholdShare(meta()));

  EXPECT_EQ(software.persistShareDev(vaultId, share, {1, 0}, {"Share", true, std::nullopt}), "software-local");
  const Json m = meta();
  EXPECT_TRUE(hasDeviceThresholdShare(m));
  EXPECT_EQ(m["deviceThresholdSoftwareWrapKeyId"], "share-dev:vShare");
  EXPECT_EQ(m["deviceThresholdShareDevCipherFormat"], 1);
  // The fake store lists an account as the kind, a colon and the key id, hence "share-dev"
  // appearing twice.
  EXPECT_EQ(secrets.accounts(), (std::vector<std::string>{"share-dev-wrap:share-dev:vShare"}));
  EXPECT_EQ(software.releaseShareDevFromDevice(vaultId, m).data, share.data);

  // The additional data binds the share to its vault and counters.
  Json otherCounters = m;
  // The share was sealed with polynomial version 1. Release now builds its additional data with 2,
  // so decryption fails although the key is right.
  otherCounters["deviceThresholdPolynomialVersion"] = 2;
  EXPECT_EQ(errorOf([&] { software.releaseShareDevFromDevice(vaultId, otherCounters); }), kCouldNotReleaseDeviceShare);

  // The metadata still names the key id, but the store no longer has it. This error keeps its own
  // text instead of becoming the general release failure.
  secrets.secrets.clear();
  EXPECT_EQ(errorOf([&] { software.releaseShareDevFromDevice(vaultId, m); }), kDeviceShareSoftwareKeyMissing);
}

// Starts each case from the same good software binding and damages one thing, checking both text
// and code. The cases also show which errors pass through release unchanged and which are folded
// into device_share_release_failed.
TEST_F(DeviceShareTest, ReleaseRefusalsCarryTheirTexts) {
  software.persistShareDev(vaultId, share, {1, 0}, {"Share", true, std::nullopt});
  const Json good = meta();
  // A null in the patch removes the field and any other value replaces it. An empty patch leaves
  // the metadata intact, as in the store failure case, where the fault comes from the store
  // instead.
  struct Case {
    const char* name;
    Json patch;
    std::string error;
    std::string code;
  };
  // The PRF case changes only the method: the good metadata comes from a software binding and
  // therefore has no credential id to find.
  const std::vector<Case> cases = {
      {"no ciphertext", {{"deviceThresholdShareDevCiphertextB64", ""}}, kDeviceShareNotAvailable, "device_share_unavailable"},
      {"no iv", {{"deviceThresholdShareDevIvB64", nullptr}}, kDeviceShareNotAvailable, "device_share_unavailable"},
      {"unknown format", {{"deviceThresholdShareDevCipherFormat", 7}}, "Unknown share cipher format.",
       "unknown_share_format"},
      {"native binding", {{"deviceThresholdMethod", "native-biometric"}},
       "Device share method \"native-biometric\" is not supported on this device.", "device_share_unavailable"},
      {"prf without credential", {{"deviceThresholdMethod", "webauthn-prf"}}, kDeviceShareCredentialMissing,
       "device_share_unavailable"},
      {"tampered", {{"deviceThresholdShareDevCiphertextB64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
       kCouldNotReleaseDeviceShare, "device_share_release_failed"},
      {"store failure", {}, kCouldNotReleaseDeviceShare, "device_share_release_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = good;
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) {
      if (it->is_null()) m.erase(it.key()); else m[it.key()] = *it;
    }
    // Makes the fake store's get throw. The list is cleared at the end of each round so the
    // failure cannot reach another case.
    if (std::string(c.name) == "store failure") secrets.failing = {"get"};
    try {
      software.releaseShareDevFromDevice(vaultId, m);
      ADD_FAILURE() << "released";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.code(), c.code);
    }
    secrets.failing.clear();
  }
}

// Builds a format 0 share by hand, sealing the same share under the stored secret but without
// additional data, then releases it twice.
TEST_F(DeviceShareTest, OlderShareWithoutAdditionalDataIsRewrittenOnFirstRelease) {
  software.persistShareDev(vaultId, share, {1, 0}, {"Share", true, std::nullopt});
  const auto secret = secrets.get(kShareDevWrapKind, "share-dev:vShare");
  Bytes encoded = keys::encodeThresholdShare(share);
  const auto legacy = keys::encryptBytesToBase64(keys::deriveShareDevSoftwareKey(*secret), encoded);
  env.metaStore.updateVaultMeta(vaultId, {{"deviceThresholdShareDevCiphertextB64", legacy.ciphertext},
                                          {"deviceThresholdShareDevIvB64", legacy.iv},
                                          {"deviceThresholdShareDevCipherFormat", 0}});
  // The first release reads format 0 and rewrites the metadata as a side effect, which is why
  // meta() is read again afterwards.
  EXPECT_EQ(software.releaseShareDevFromDevice(vaultId, meta()).data, share.data);
  const Json migrated = meta();
  EXPECT_EQ(migrated["deviceThresholdShareDevCipherFormat"], 1);
  EXPECT_NE(migrated["deviceThresholdShareDevCiphertextB64"], legacy.ciphertext);
  // This release takes the format 1 path, so it succeeds only if the rewritten ciphertext was
  // sealed with the additional data that release computes.
  EXPECT_EQ(software.releaseShareDevFromDevice(vaultId, migrated).data, share.data);
}

// Covers the PRF binding from storing to releasing, then what happens when the prompt fails. No
// software secret may appear as long as PRF works.
TEST_F(DeviceShareTest, PrfBindingUsesTheAuthenticatorsOutputAndFallsBackOnlyWhenAllowed) {
  EXPECT_EQ(platform.resolveShareDevBindingMethod(), "webauthn-prf");
  // Succeeds with software disallowed, because that option matters only when PRF is unsupported or
  // fails.
  EXPECT_EQ(platform.persistShareDev(vaultId, share, {1, 0}, {"Share", false, std::nullopt}), "webauthn-prf");
  const Json m = meta();
  EXPECT_EQ(m["deviceThresholdMethod"], "webauthn-prf");
  EXPECT_EQ(m["deviceThresholdCredentialIdB64url"], "cred-vShare");
  EXPECT_FALSE(m.contains("deviceThresholdSoftwareWrapKeyId"));
  EXPECT_TRUE(secrets.accounts().empty());
  // Released with a prompt, or with an output the caller already holds.
  EXPECT_EQ(platform.releaseShareDevFromDevice(vaultId, m).data, share.data);
  const auto output = SaltedPrfAuthenticator::outputFor(m["deviceThresholdCredentialIdB64url"], m["deviceThresholdPrfSaltB64"]);
  // The count is taken after the prompting release, so an unchanged value shows that the held
  // output was used without asking the authenticator.
  const int prompts = prf.prompts;
  EXPECT_EQ(platform.releaseShareDevFromDevice(vaultId, m, output.view()).data, share.data);
  EXPECT_EQ(prf.prompts, prompts);
  // Has the right length of 32 bytes but the wrong content, so the failure comes from decrypting
  // with a different key.
  const Bytes wrongOutput(32, 7);
  EXPECT_EQ(errorOf([&] { platform.releaseShareDevFromDevice(vaultId, m, ByteView(wrongOutput)); }),
            kCouldNotReleaseDeviceShare);
  // A second binding reuses the credential with a new salt.
  platform.persistShareDev(vaultId, share, {2, 2}, {"Share", false, std::nullopt});
  EXPECT_EQ(meta()["deviceThresholdCredentialIdB64url"], "cred-vShare");
  EXPECT_NE(meta()["deviceThresholdPrfSaltB64"], m["deviceThresholdPrfSaltB64"]);

  // The prompt's failure decides by its code: cancelled or refused ends the binding, anything else
  // falls back to the software binding where that is allowed.
  struct Case {
    Error failure;
    bool allowSoftware;
    std::string expected;  // method, or the error
  };
  // The pairs differ in one respect at a time: a translated text with the cancelled code still
  // ends the binding, while the cancelled text with an empty code falls back. Where software is
  // disallowed, the prompt's own error comes out rather than kSecureBindingUnavailable, since PRF
  // had already been chosen as the method.
  const std::vector<Case> cases = {
      {Error("biometric_cancelled", kBiometricCancelled), true, kBiometricCancelled},
      {Error("biometric_cancelled", "Abgebrochen"), true, "Abgebrochen"},
      {Error("biometric_not_allowed", "NotAllowedError"), true, "NotAllowedError"},
      {Error("biometric_unsupported", "Biometric unlock is not supported on this device."), true, "software-local"},
      {Error("biometric_unsupported", "Biometric unlock is not supported on this device."), false,
       "Biometric unlock is not supported on this device."},
      {Error("", kBiometricCancelled), true, "software-local"},
      {Error("biometric_failed", "NotAllowedError"), true, "software-local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.code() + ": " + c.failure.what());
    prf.failWith = c.failure;
    std::string outcome;
    const std::string error = errorOf([&] {
      // Cases run one after another on the same vault without a reset. That works because the
      // authenticator still reports PRF support, so each round tries the prompt first whatever the
      // last round stored.
      outcome = platform.persistShareDev("vShare", share, {3, 3}, {"Share", c.allowSoftware, std::nullopt});
    });
    EXPECT_EQ(error.empty() ? outcome : error, c.expected);
  }
}

// Checks both ways a secret leaves the store: rollback after a failed persist, and explicit
// clearing.
TEST_F(DeviceShareTest, AFailedMetadataWriteTakesTheNewSecretBack) {
  // The armed host makes the persist throw. Afterwards neither a secret nor share fields may
  // remain, and countOnly lets the following writes succeed.
  env.host.arm(2);
  EXPECT_NE(errorOf([&] { software.persistShareDev(vaultId, share, {1, 0}, {"Share", true, std::nullopt}); }), "");
  env.host.countOnly();
  EXPECT_TRUE(secrets.accounts().empty());
  EXPECT_FALSE(hasDeviceThresholdShare(meta()));

  // Uses a key id other than the default, so clearing has to go beyond "share-dev:vShare" to empty
  // the store.
  software.persistShareDev(vaultId, share, {1, 0}, {"Share", true, std::string("share-dev:vShare:9")});
  software.clearShareDevExternalBindingsForVault(vaultId, std::string("share-dev:vShare:9"));
  EXPECT_TRUE(secrets.accounts().empty());
  // Even when the store refuses each removal, clearing must return normally; it is declared
  // noexcept, so an escaping exception would end the process.
  secrets.failing = {"remove"};
  EXPECT_NO_THROW(software.clearShareDevExternalBindingsForVault(vaultId));
}

// Only the cancelled and not-allowed codes count as the user's refusal; an empty code does not.
TEST(DeviceBindingCancellation, RecognisedCodes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"biometric_cancelled", true},   {"biometric_not_allowed", true}, {"biometric_unsupported", false},
      {"biometric_failed", false},     {"", false},
      {"Biometric unlock was cancelled.", false},  // a text is never a code
  };
  for (const auto& [code, cancelled] : cases) EXPECT_EQ(isDeviceBindingCancelledError(code), cancelled) << code;
}

}  // namespace
}  // namespace obx::core::session
