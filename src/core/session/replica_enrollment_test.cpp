#include "core/session/replica_enrollment.h"

#include <gtest/gtest.h>

#include "core/keys/shamir.h"
#include "core/session/password_unlock.h"
#include "core/session/session_test_support.h"
#include "core/session/threshold_vault.h"

namespace obx::core::session {
namespace {

using testing_support::FakeDeviceSecrets;
using testing_support::SessionEnv;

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
  SessionEnv env;
  FakeDeviceSecrets secrets;
  vaults::UnsupportedPrfAuthenticator authenticator;
  DeviceShareBindings bindings{env.keys(), secrets, authenticator};
  ThresholdVaults vaults{{env.keys(), env.index, env.client, bindings, &env.log, {}}};
  ManualTimers timers;
  VaultSession session{timers, env.writer};
  PasswordUnlockServices unlockServices{env.keys(), env.index, bindings, &env.log};
  std::vector<std::string> registered;
  ReplicaEnrollment enrollment{{env.keys(), env.metaStore, env.index, bindings, session,
                                [this](const std::string& vaultId) { registered.push_back(vaultId); }}};

  Device() { session.setSecurityLog(&env.log); }
  bool hasShare(const std::string& vaultId) {
    const auto meta = env.metaStore.getVaultMeta(vaultId);
    return meta && hasDeviceThresholdShare(*meta);
  }
  bool listed(const std::string& vaultId) { return env.index.getLocalVaultIndexEntry(vaultId).has_value(); }
};

// Device A creates a vault and saves its kit; device B links from it.
struct Linking : ::testing::Test {
  Device a, b;
  ThresholdVaultCreated created = a.vaults.createThresholdVaultWithPassword("Home", "correct horse");
  std::string vaultId = created.vaultId;

  Bytes kitBytes(const keys::ThresholdShare& share, const Bytes& material) {
    const auto meta = keys::buildEnrollmentMetaFromVault(a.env.keys(), vaultId);
    return keys::buildRecoveryKitBytes({share, meta, material, std::nullopt}, a.env.now);
  }
  Bytes kit() {
    return kitBytes(created.recoveryShare,
                    Bytes(created.vaultKeyMaterial.view().begin(), created.vaultKeyMaterial.view().end()));
  }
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
  EXPECT_EQ(b.registered, std::vector<std::string>{vaultId});
  EXPECT_TRUE(b.hasShare(vaultId));
  // Same vault id, Key DID and salt as on A.
  const auto onA = *a.env.metaStore.getVaultMeta(vaultId);
  const auto onB = *b.env.metaStore.getVaultMeta(vaultId);
  for (const char* field : {"keyDid", "saltHex", "thresholdPolynomialVersion"}) EXPECT_EQ(onA[field], onB[field]) << field;
  b.session.lock();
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
  const auto second = b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(kit(), "correct horse", "Home");
  EXPECT_FALSE(second.isNewReplica);
  // Once enrolled, a further enrolment is refused and changes nothing.
  b.session.lock();
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(kit(), "correct horse", "Home"); }),
            kAlreadyEnrolled);
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(Bytes{1, 2, 3}, "pw", "Home"); }),
            "Invalid recovery kit file.");
}

TEST_F(Linking, SetupCodeExpiry) {
  struct Case {
    std::int64_t expiresAt;
    std::string error;
  };
  const std::int64_t now = b.env.now;
  const std::vector<Case> cases = {
      {now - 1, kSetupLinkExpired},  // expired by one millisecond
      {now, ""},
  };
  for (const auto& c : cases) {
    Device fresh;
    fresh.env.now = now;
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
  const Bytes firstKit = kit();
  const Bytes material(created.vaultKeyMaterial.view().begin(), created.vaultKeyMaterial.view().end());
  // This device's share plus the current kit rebuild the key.
  const auto recovered = a.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(firstKit));
  EXPECT_EQ(Bytes(recovered.vaultKeyMaterial.view().begin(), recovered.vaultKeyMaterial.view().end()), material);

  // After a password change the old kit is outdated and changes nothing.
  unlockWithMasterPassword(a.unlockServices, a.session, vaultId, "correct horse");
  const auto changed = a.vaults.changeMasterPassword(a.session, {vaultId, "new horse", std::string("correct horse")});
  a.session.lock();
  const auto before = a.env.metaStore.getVaultMeta(vaultId);
  EXPECT_EQ(errorOf([&] { a.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(firstKit)); }),
            keys::kRecoveryKitOutdated);
  EXPECT_EQ(a.env.metaStore.getVaultMeta(vaultId), before);
  const Bytes currentKit = kitBytes(changed.recoveryShare, material);
  EXPECT_NO_THROW(a.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(currentKit)));

  // Refusals in order: another vault's kit, a device without its share.
  Device other;
  const auto otherVault = other.vaults.createThresholdVaultWithPassword("Other", "pw");
  EXPECT_EQ(errorOf([&] {
              other.enrollment.recoverVaultKeyWithDeviceAndKit(otherVault.vaultId, keys::parseRecoveryKitBytes(currentKit));
            }),
            kKitDoesNotMatch);
  EXPECT_EQ(errorOf([&] { b.enrollment.enrollThresholdReplicaFromRecoveryKitFile(firstKit, "wrong", "Home"); }),
            "Incorrect master password.");  // B now holds the vault without a share
  EXPECT_EQ(errorOf([&] { b.enrollment.recoverVaultKeyWithDeviceAndKit(vaultId, keys::parseRecoveryKitBytes(firstKit)); }),
            kNoDeviceFactor);
}

}  // namespace
}  // namespace obx::core::session
