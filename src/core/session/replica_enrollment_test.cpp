/*
 * Exercises enrolment, key recovery and hand-off between simulated devices that each have their
 * own stores, clock and session. The Linking tests let device A create a threshold vault and pass
 * kits, setup codes or links to B; the Handoff tests do the same for a vault whose identity
 * follows from password and salt. Besides the returned results, they check what stays behind after
 * a refusal: whether the vault is listed, holds a device share or is unlocked. Errors are compared
 * by their message through errorOf.
 */
#include "core/session/replica_enrollment.h"

#include <gtest/gtest.h>

#include "core/codec/universal_link.h"
#include "core/keys/shamir.h"
#include "core/keys/vault_did.h"
#include "core/session/password_unlock.h"
#include "core/session/session_test_support.h"
#include "core/session/threshold_vault.h"
#include "core/sync/replica_devices.h"

namespace obx::core::session {
namespace {

using testing_support::FakeDeviceSecrets;
using testing_support::SessionEnv;

// Gives the exception's message, or an empty string when nothing was thrown, so an expected ""
// means success. Anything not derived from std::exception passes through and fails the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One device: its folder, device secrets, session and the services over them.
struct Device {
  // Members are initialized in the order they are declared, and the services below are built from
  // the earlier ones, so this order has to be kept.
  SessionEnv env;
  FakeDeviceSecrets secrets;
  vaults::UnsupportedPrfAuthenticator authenticator;
  DeviceShareBindings bindings{env.keys(), secrets, authenticator};
  ThresholdVaults vaults{{env.keys(), env.index, env.client, bindings, &env.log, {}}};
  ManualTimers timers;
  VaultSession session{timers, env.writer};
  PasswordUnlockServices unlockServices{env.keys(), env.index, bindings, &env.log};
  std::vector<std::string> registered;
  // The hook captures this and appends to registered, so a Device has to stay where it was built;
  // registered is declared first so that it exists before the hook can run.
  ReplicaEnrollment enrollment{{env.keys(), env.metaStore, env.index, bindings, session,
                                [this](const std::string& vaultId) { registered.push_back(vaultId); }}};

  Device() { session.setSecurityLog(&env.log); }
  // False both for a vault that is not here and for one without a share; listed() tells the two
  // apart.
  bool hasShare(const std::string& vaultId) {
    const auto meta = env.metaStore.getVaultMeta(vaultId);
    return meta && hasDeviceThresholdShare(*meta);
  }
  bool listed(const std::string& vaultId) { return env.index.getLocalVaultIndexEntry(vaultId).has_value(); }
};

// Device A creates a vault and saves its kit; device B links from it.
struct Linking : ::testing::Test {
  Device a, b;
  // Uses a, so it has to stay declared after it. GoogleTest builds a new fixture for each test, so
  // each one starts with a fresh vault and two fresh devices.
  ThresholdVaultCreated created = a.vaults.createThresholdVaultWithPassword("Home", "correct horse");
  std::string vaultId = created.vaultId;

  // The metadata is read from A's store at the time of the call, while the share is passed in. The
  // two have to come from the same split for the kit to work.
  Bytes kitBytes(const keys::ThresholdShare& share, const Bytes& material) {
    const auto meta = keys::buildEnrollmentMetaFromVault(a.env.keys(), vaultId);
    return keys::buildRecoveryKitBytes({share, meta, material, std::nullopt}, a.env.now);
  }
  // Pairs the share from the vault's creation with A's present metadata, so it gives a matching
  // kit only until the password is changed.
  Bytes kit() {
    return kitBytes(created.recoveryShare,
                    Bytes(created.vaultKeyMaterial.view().begin(), created.vaultKeyMaterial.view().end()));
  }
  // Has the same share, metadata and key material as the kit, but in the wire form that
  // replicaEnrollToBundle decodes.
  Bytes setupCode() {
    const auto meta = keys::buildEnrollmentMetaFromVault(a.env.keys(), vaultId);
    return keys::buildRecoveryEnrollWirePayload(
        {created.recoveryShare, meta, created.vaultKeyMaterial.view(), std::nullopt}, a.env.now);
  }
};

TEST_F(Linking, KitLinksTheVaultWhichThenUnlocksWithItsPassword) {
  const auto enrolled = b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(kit(), "correct horse", "Home on B");
  EXPECT_EQ(enrolled.vaultId, vaultId);
  EXPECT_EQ(enrolled.displayName, "Home on B");
  EXPECT_TRUE(enrolled.isNewReplica);
  EXPECT_EQ(enrolled.role, "writer");
  EXPECT_TRUE(b.session.vaultIsUnlocked());
  // Exactly one entry: the hook ran once, and for this vault.
  EXPECT_EQ(b.registered, std::vector<std::string>{vaultId});
  EXPECT_TRUE(b.hasShare(vaultId));
  // Same vault id, Key DID and salt as on A.
  const auto onA = *a.env.metaStore.getVaultMeta(vaultId);
  const auto onB = *b.env.metaStore.getVaultMeta(vaultId);
  for (const char* field : {"keyDid", "saltHex", "thresholdPolynomialVersion"}) EXPECT_EQ(onA[field], onB[field]) << field;
  b.session.lock();
  // No kit is passed here, so the unlock has to work from what enrolment left on B: the stored
  // metadata and B's own device share.
  unlockWithMasterPassword(b.unlockServices, b.session, vaultId, "correct horse");
  EXPECT_TRUE(b.session.vaultIsUnlocked());
  b.session.lock();
  EXPECT_EQ(errorOf([&] { unlockWithMasterPassword(b.unlockServices, b.session, vaultId, "wrong"); }),
            "Incorrect master password.");
}

TEST_F(Linking, EnrolmentCasesOnOneDevice) {
  // A wrong password leaves the vault listed without a share; the right one then goes on.
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(kit(), "wrong", "Home"); }),
            "Incorrect master password.");
  EXPECT_TRUE(b.listed(vaultId));
  EXPECT_FALSE(b.hasShare(vaultId));
  EXPECT_FALSE(b.session.vaultIsUnlocked());
  // The vault left by the failed attempt sends prepareLocalVault into its existing-vault branch,
  // so this success is not reported as a new replica.
  const auto second = b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(kit(), "correct horse", "Home");
  EXPECT_FALSE(second.isNewReplica);
  // Once enrolled, a further enrolment is refused and changes nothing.
  b.session.lock();
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(kit(), "correct horse", "Home"); }),
            kAlreadyEnrolled);
  // These bytes fail in the parser, before any vault is looked up, so the message is about the
  // file and not about the vault already being enrolled.
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(Bytes{1, 2, 3}, "pw", "Home"); }),
            "Invalid recovery kit file.");
}

TEST_F(Linking, SetupCodeExpiry) {
  struct Case {
    std::int64_t expiresAt;
    std::string error;
  };
  const std::int64_t now = b.env.now;
  // The two rows sit on either side of the strict comparison: with the clock at now, an expiry of
  // now - 1 is refused and an expiry of now still passes.
  const std::vector<Case> cases = {
      {now - 1, kSetupLinkExpired},  // expired by one millisecond
      {now, ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own device, because a vault enrolled by one row would change the outcome
    // of the next. Its clock is set to the same now that the expiries were computed from.
    Device fresh;
    fresh.env.now = now;
    // The bundle lives outside the lambda so that its share buffer can be inspected after the
    // call, whether that call succeeded or threw.
    auto bundle = ReplicaEnrollment::replicaEnrollToBundle(setupCode(), "correct horse", "Home", c.expiresAt);
    EXPECT_EQ(errorOf([&] { fresh.enrollment.enrollThresholdReplicaFromBundle(bundle); }), c.error) << c.expiresAt;
    EXPECT_EQ(fresh.listed(vaultId), c.error.empty());  // an expired code creates nothing
    // Every share buffer is wiped once the enrolment returns.
    EXPECT_TRUE(std::all_of(bundle.recoveryShare.data.begin(), bundle.recoveryShare.data.end(),
                            [](std::uint8_t v) { return v == 0; }));
  }
}

TEST_F(Linking, ResetWithDeviceAndKit) {
  a.session.lock();
  // Built before the password change below. kit() reads the metadata live, so calling it later
  // would not give an outdated kit.
  const Bytes firstKit = kit();
  const Bytes material(created.vaultKeyMaterial.view().begin(), created.vaultKeyMaterial.view().end());
  // This device's share plus the current kit rebuild the key.
  const auto recovered = a.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(firstKit));
  EXPECT_EQ(Bytes(recovered.vaultKeyMaterial.view().begin(), recovered.vaultKeyMaterial.view().end()), material);

  // After a password change the old kit is outdated and changes nothing.
  unlockWithMasterPassword(a.unlockServices, a.session, vaultId, "correct horse");
  // The change gives a new recovery share, which the current kit below needs; the vault key
  // material stays the same.
  const auto changed = a.vaults.changeMasterPassword(a.session, {vaultId, "new horse", std::string("correct horse")});
  a.session.lock();
  // Taken before the refused recovery, so the comparison after it shows that the vault's metadata
  // was left as it was.
  const auto before = a.env.metaStore.getVaultMeta(vaultId);
  EXPECT_EQ(errorOf([&] { a.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(firstKit)); }),
            keys::kRecoveryKitOutdated);
  EXPECT_EQ(a.env.metaStore.getVaultMeta(vaultId), before);
  const Bytes currentKit = kitBytes(changed.recoveryShare, material);
  EXPECT_NO_THROW(a.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(currentKit)));

  // Refusals in order: another vault's kit, a device without its share.
  Device other;
  const auto otherVault = other.vaults.createThresholdVaultWithPassword("Other", "pw");
  // The other device holds a share of its own threshold vault, so the first checks pass and the
  // refusal comes from comparing the Key DIDs.
  EXPECT_EQ(errorOf([&] {
              other.enrollment.recoverVaultKeyWithDeviceAndKit(otherVault.vaultId, keys::parseRecoveryKitBytes(currentKit));
            }),
            kKitDoesNotMatch);
  // This failure is the setup for the next check. Without it B would have no metadata for the
  // vault and recovery would stop one check earlier, with the message for vaults that are not
  // threshold vaults.
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(firstKit, "wrong", "Home"); }),
            "Incorrect master password.");  // B now holds the vault without a share
  // The first kit is outdated by now, but the missing device share is found before the kit is
  // looked at.
  EXPECT_EQ(errorOf([&] { b.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(firstKit)); }),
            kNoDeviceFactor);
}

// The enrolment link carries the kit's sealed box rebuilt from the password and this device's share.
TEST_F(Linking, EnrolmentLinkFromThePasswordLinksAnotherDevice) {
  const std::string link = sync::buildReplicaEnrollDeepLink(a.env.keys(), a.bindings, vaultId, "correct horse", "", a.env.now);
  const codec::ScannedPayload scanned = codec::classifyScannedPayload(link);
  // Fatal on a mismatch, because the lines below dereference the envelope.
  ASSERT_EQ(scanned.kind, codec::ScannedPayloadKind::VaultReplicaEnroll) << link;
  const auto* enroll = codec::replicaEnrollFromPayload(scanned.envelope->action, scanned.envelope->payload);
  ASSERT_NE(enroll, nullptr);
  // The link's expiry is counted from the clock value passed in when it was built.
  EXPECT_EQ(scanned.envelope->expiresAt, a.env.now + codec::kReplicaLinkLifetimeMs);
  auto bundle = ReplicaEnrollment::replicaEnrollToBundle(enroll->cbfBoxBytes, "correct horse", "Home", *scanned.envelope->expiresAt);
  // Both devices share one clock value, so the expiry set from A's time is judged at the same
  // moment on B.
  b.env.now = a.env.now;
  EXPECT_TRUE(b.enrollment.enrollThresholdReplicaFromBundle(bundle).isNewReplica);
  EXPECT_TRUE(b.hasShare(vaultId));

  // A wrong password builds nothing; a vault without a split has no enrolment link.
  EXPECT_EQ(errorOf([&] { sync::readReplicaEnrollFields(a.env.keys(), a.bindings, vaultId, "wrong"); }),
            "Incorrect master password.");
  Device other;
  // Created from a Key DID and a salt alone, with no threshold fields, so it is a vault without
  // shares.
  const std::string olderId = other.env.index.createVaultFromKeyMaterial(
      "Older", {{"keyDid", keys::derivePasswordVaultKeyDid("pw", "00112233445566778899aabbccddeeff").keyDid},
                {"saltHex", "00112233445566778899aabbccddeeff"}});
  EXPECT_EQ(errorOf([&] { sync::readReplicaEnrollFields(other.env.keys(), other.bindings, olderId, "pw"); }),
            sync::kEnrollThresholdOnly);
}

// An older password vault, whose key and identity follow from its password and salt.
struct Handoff : ::testing::Test {
  static constexpr const char* kSalt = "00112233445566778899aabbccddeeff";
  Device a, b;
  // Derived from this password and kSalt, so a handoff() made with another password cannot match
  // it.
  std::string keyDid = keys::derivePasswordVaultKeyDid("older horse", kSalt).keyDid;

  // Static so that the captureless lambdas in the table of refused links can call it. The defaults
  // describe a link without expiry and with sync off.
  static ReplicaHandoff handoff(const std::string& keyDid, const std::string& password,
                                std::optional<std::int64_t> expiresAt = std::nullopt, bool syncEnabled = false) {
    ReplicaHandoff h;
    h.keyDid = keyDid;
    h.displayName = "Older";
    h.saltHex = kSalt;
    h.syncEnabled = syncEnabled;
    h.masterPassword = password;
    h.expiresAt = expiresAt;
    return h;
  }
};

TEST_F(Handoff, LinkFromOneDeviceOpensTheVaultOnAnotherAndAgainLater) {
  // A starts without the vault, so this first call creates it from the hand-off's material; the
  // rest of the test treats A as the device that has it.
  const auto first = a.enrollment.unlockVaultFromReplicaHandoff(handoff(keyDid, "older horse"));
  EXPECT_FALSE(first.existingVault);
  EXPECT_EQ(first.role, "writer");
  EXPECT_EQ(first.vaultId, vaults::deriveVaultIdFromKeyDid(keyDid));

  // What A's link carries: the vault, its salt and name, no key material.
  const sync::ReplicaHandoffFields fields = sync::readReplicaHandoffFields(a.env.index, a.env.metaStore, first.vaultId);
  EXPECT_EQ(fields.keyDid, keyDid);
  EXPECT_EQ(fields.saltHex, kSalt);
  EXPECT_EQ(fields.displayName, "Older");
  EXPECT_FALSE(fields.syncEnabled);
  const std::string link = sync::buildReplicaHandoffDeepLink(a.env.index, a.env.metaStore, first.vaultId, "", a.env.now);
  const codec::ScannedPayload scanned = codec::classifyScannedPayload(link);
  ASSERT_EQ(scanned.kind, codec::ScannedPayloadKind::VaultReplicaSetup) << link;
  const auto* setup = codec::replicaSetupFromPayload(scanned.envelope->action, scanned.envelope->payload);
  ASSERT_NE(setup, nullptr);
  // The name is the one stored on A, and the false at the end is the sync flag.
  EXPECT_EQ(*setup, (codec::ReplicaSetupPayload{keyDid, kSalt, "Older", false}));
  EXPECT_EQ(scanned.envelope->senderDid, keyDid);
  EXPECT_EQ(scanned.envelope->expiresAt, a.env.now + codec::kReplicaLinkLifetimeMs);

  // B takes it with the password: the same vault, opened, which later unlocks by its password alone.
  ReplicaHandoff onB = handoff(setup->keyDid, "older horse", scanned.envelope->expiresAt);
  // A name that differs from the link's shows that a new vault is named after the completed
  // hand-off and not after what A calls it.
  onB.displayName = "Older on B";
  b.env.now = a.env.now;
  const auto linked = b.enrollment.unlockVaultFromReplicaHandoff(onB);
  EXPECT_FALSE(linked.existingVault);
  EXPECT_EQ(linked.vaultId, first.vaultId);
  EXPECT_EQ(linked.displayName, "Older on B");
  // Fatal on null, because the next line reads through the pointer.
  ASSERT_TRUE(b.session.getVaultSigningKeys() != nullptr);
  EXPECT_EQ(b.session.getVaultSigningKeys()->keyDid, keyDid);
  b.session.lock();
  EXPECT_EQ(errorOf([&] { unlockWithMasterPassword(b.unlockServices, b.session, linked.vaultId, "wrong"); }),
            "Incorrect master password.");
  // Uses the password alone, without the link, so B has to have stored what a later unlock needs.
  unlockWithMasterPassword(b.unlockServices, b.session, linked.vaultId, "older horse");
  b.session.lock();

  // The same link again finds the vault here and keeps its name.
  const auto again = b.enrollment.unlockVaultFromReplicaHandoff(handoff(keyDid, "older horse"));
  // This time the password is checked against the vault's own records instead of being given a new
  // verifier.
  EXPECT_TRUE(again.existingVault);
  EXPECT_EQ(again.displayName, "Older on B");
  EXPECT_TRUE(b.session.vaultIsUnlocked());
}

// Refusals before anything is created or opened.
TEST_F(Handoff, RefusedLinksCreateNothing) {
  struct Case {
    const char* name;
    // A function and not a stored hand-off: ReplicaHandoff can only be moved, while a vector
    // filled from a braced list copies its elements. It also lets each row use the clock of its
    // own device.
    ReplicaHandoff (*make)(const std::string& keyDid, std::int64_t now);
    std::string error;
  };
  // The rows follow the order of the checks, and each passes those before it. The wrong password
  // is the only row that gets as far as deriving a Key DID.
  const std::vector<Case> cases = {
      {"expired by one millisecond", [](const std::string& d, std::int64_t now) { return handoff(d, "older horse", now - 1); },
       kHandoffLinkExpired},
      {"not a did:key", [](const std::string&, std::int64_t) { return handoff("did:web:example.org", "older horse"); },
       kHandoffInvalidKeyDid},
      {"no password", [](const std::string& d, std::int64_t) { return handoff(d, ""); }, "Master password is required."},
      {"wrong password", [](const std::string& d, std::int64_t) { return handoff(d, "wrong horse"); },
       kHandoffIdentityMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device per row keeps the checks for an empty index independent of the other rows.
    Device fresh;
    EXPECT_EQ(errorOf([&] { fresh.enrollment.unlockVaultFromReplicaHandoff(c.make(keyDid, fresh.env.now)); }), c.error);
    // Looks at the whole list of profiles as well as the one expected id, so a vault created under
    // some other id would be noticed too.
    EXPECT_TRUE(fresh.env.index.getVaultProfiles().empty());
    EXPECT_FALSE(fresh.listed(vaults::deriveVaultIdFromKeyDid(keyDid)));
    EXPECT_FALSE(fresh.session.vaultIsUnlocked());
  }
  // A link valid to this very millisecond is taken.
  EXPECT_FALSE(a.enrollment.unlockVaultFromReplicaHandoff(handoff(keyDid, "older horse", a.env.now)).existingVault);
}

// Cloud sync on in the link: the vault is made and opened, then the cloud step fails (no service here).
TEST_F(Handoff, CloudSyncStepWithoutACloudService) {
  // The error is thrown after openSession, which is why the checks below find the vault listed and
  // the session open.
  EXPECT_EQ(errorOf([&] { a.enrollment.unlockVaultFromReplicaHandoff(handoff(keyDid, "older horse", std::nullopt, true)); }),
            kCloudSyncNotConfigured);
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(keyDid);
  EXPECT_TRUE(a.listed(vaultId));
  EXPECT_TRUE(a.session.vaultIsUnlocked());
  // The flag was stored with the vault, so a later hand-off to this device meets the same cloud
  // step even if its link has sync off.
  EXPECT_TRUE(sync::readReplicaHandoffFields(a.env.index, a.env.metaStore, vaultId).syncEnabled);
}

TEST_F(Handoff, FieldsOfAVaultThatCannotBeHandedOff) {
  // Nothing was created under this id, so the lookup itself is what fails.
  EXPECT_EQ(errorOf([&] { sync::readReplicaHandoffFields(a.env.index, a.env.metaStore, "not-here"); }), sync::kHandoffVaultNotFound);
  const auto created = a.vaults.createThresholdVaultWithPassword("Home", "pw");
  // The Key DID is spoiled in both places, emptied in the index and replaced by a malformed text
  // in the metadata, so neither can supply a valid one for the link.
  a.env.index.setLocalVaultIndexKeyDid(created.vaultId, "");
  a.env.metaStore.updateVaultMeta(created.vaultId, {{"keyDid", "not a did"}});
  EXPECT_EQ(errorOf([&] { sync::buildReplicaHandoffDeepLink(a.env.index, a.env.metaStore, created.vaultId, "", a.env.now); }),
            sync::kHandoffKeyDidMissing);
}

}  // namespace
}  // namespace obx::core::session
