/*
 * Runs threshold vaults through creation, unlocking, password changes and the conversion of a
 * passwordless default vault, then looks at what is left in storage. One fixture joins the vault
 * service, the password unlock and the session over the same metadata, index and device secrets,
 * so what one writes the others read back. Success is judged by results: which password opens the
 * vault, which device secrets remain, and whether the recovery share and the device share still
 * rebuild the original key material. Failures are injected into host calls and the secret store to
 * show that an operation takes effect as a whole or leaves the former state usable. The closing
 * test needs no fixture and maps failure codes to what the user is shown.
 */
#include "core/session/threshold_vault.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/keys/shamir.h"
#include "core/session/password_unlock.h"
#include "core/session/session_port.h"
#include "core/session/session_test_support.h"
#include "core/vaults/default_vault.h"

namespace obx::core::session {
namespace {

using testing_support::FakeDeviceSecrets;
using testing_support::SessionEnv;

// The exact text matters: opensWith tells a refused password from other failures by comparing it.
const std::string kIncorrect = "Incorrect master password.";

// Members are built in declaration order and later ones take earlier ones: bindings needs env,
// secrets and authenticator, while vaults and unlockServices need bindings. Keep that order when
// adding a member.
struct ThresholdVaultTest : ::testing::Test {
  SessionEnv env;
  FakeDeviceSecrets secrets;
  vaults::UnsupportedPrfAuthenticator authenticator;
  DeviceShareBindings bindings{env.keys(), secrets, authenticator};
  ThresholdVaults vaults{{env.keys(), env.index, env.client, bindings, &env.log, {}}};
  // Nothing in these tests advances this clock, so an idle lock cannot fire in the middle of one.
  ManualTimers timers;
  VaultSession session{timers, env.writer};
  PasswordUnlockServices unlockServices{env.keys(), env.index, bindings, &env.log};

  // Gives the session the same log that vaults and unlockServices use, so logKinds shows their
  // entries in one sequence.
  void SetUp() override { session.setSecurityLog(&env.log); }

  // Turns a thrown failure into its text. An empty result means that nothing was thrown, so an
  // exception with an empty text would pass for success.
  static std::string errorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Throws when the password is refused. On success the session stays unlocked, and the caller has
  // to lock it.
  void unlock(const std::string& vaultId, const std::string& password) {
    unlockWithMasterPassword(unlockServices, session, vaultId, password);
  }

  // Whether the password opens the vault now; anything but a wrong password fails the test.
  bool opensWith(const std::string& vaultId, const std::string& password) {
    const std::string error = errorOf([&] { unlock(vaultId, password); });
    if (error.empty()) {
      // Locking at once lets the next attempt start from a locked session. A refused attempt locks
      // nothing, so callers lock the session before they ask.
      session.lock();
      return true;
    }
    EXPECT_EQ(error, kIncorrect) << password;
    return false;
  }

  // Hands the creation's key to the session as the create screen does (no password derivation).
  void openCreated(const ThresholdVaultCreated& created) {
    SessionUnlock u;
    // Cloned because the creation's result is const and is used again later, to compare its
    // material or to open the vault a second time.
    u.vaultKey = created.vaultKey.clone();
    u.vaultId = created.vaultId;
    u.displayName = created.displayName;
    u.vaultKeyMaterial = created.vaultKeyMaterial.view();
    session.unlock(std::move(u));
    // A password change needs the writer role, so it has to be granted here. ASSERT leaves only
    // this helper; the calling test would run on.
    ASSERT_EQ(session.announceVaultUnlock(created.vaultId, created.displayName), "writer");
  }

  Bytes materialOf(const ThresholdVaultCreated& created) {
    return Bytes(created.vaultKeyMaterial.view().begin(), created.vaultKeyMaterial.view().end());
  }

  // The material rebuilt from the recovery share and this device's share as stored now.
  Bytes rebuiltWithRecoveryShare(const std::string& vaultId, const keys::ThresholdShare& recovery) {
    const auto meta = env.metaStore.getVaultMeta(vaultId);
    // The metadata is read on each call, so after a password change this releases the share that
    // belongs to the new polynomial. The vault must exist, as the optional is not checked.
    const keys::ThresholdShare device = bindings.releaseShareDevFromDevice(vaultId, *meta);
    // Two shares are enough, so no password takes part. Both must lie on the same polynomial: a
    // recovery share from before a change would not give the material together with a newer device
    // share.
    return keys::reconstructVaultKeyMaterial({recovery, device});
  }
};

TEST_F(ThresholdVaultTest, CreatedVaultOpensOnlyWithItsPassword) {
  const ThresholdVaultCreated created = vaults.createThresholdVaultWithPassword("  Home  ", "correct horse");
  // The surrounding blanks are trimmed: "  Home  " is kept as "Home".
  EXPECT_EQ(created.displayName, "Home");
  EXPECT_EQ(created.deviceBindingMethod, "software-local");
  EXPECT_EQ(created.recoveryShare.index, 3);
  EXPECT_EQ(created.recoveryShare.data.size(), 32u);
  EXPECT_EQ(created.vaultId, vaults::deriveVaultIdFromKeyDid(created.didKeys.keyDid));

  const auto meta = env.metaStore.getVaultMeta(created.vaultId);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["thresholdPolynomialVersion"], 1);
  EXPECT_EQ((*meta)["thresholdRotationEpoch"], 1);
  // Read with a default because a fresh vault may leave this field out; the first password change
  // raises it to 1.
  EXPECT_EQ(meta->value("thresholdFastUnlockRevocationEpoch", 0), 0);
  EXPECT_EQ((*meta)["deviceThresholdMethod"], "software-local");
  EXPECT_EQ((*meta)["deviceThresholdSoftwareWrapKeyId"], "share-dev:" + created.vaultId);
  EXPECT_EQ((*meta)["keyDid"], created.didKeys.keyDid);
  EXPECT_NO_THROW(keys::assertThresholdMetaConsistent(*meta));
  // The account is the wrap key id checked above behind the prefix share-dev-wrap:. Comparing the
  // whole list also shows that the creation stored no other secret.
  EXPECT_EQ(secrets.accounts(), (std::vector<std::string>{"share-dev-wrap:share-dev:" + created.vaultId}));
  EXPECT_EQ(env.index.getLocalVaultIndexEntry(created.vaultId)->keyDid, created.didKeys.keyDid);
  for (const char* type : {"VaultKeyDidMaterialUpdated", "VaultPasswordVerifierSet"}) {
    // Only the presence of both events is checked, not their order or number.
    const auto types = env.eventTypes();
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }
  EXPECT_EQ(rebuiltWithRecoveryShare(created.vaultId, created.recoveryShare), materialOf(created));

  EXPECT_EQ(errorOf([&] { unlock(created.vaultId, ""); }), "Master password is required.");
  EXPECT_FALSE(opensWith(created.vaultId, "wrong horse"));
  // Two attempts were refused but only one is logged: the empty password is turned away before it
  // counts as a failed unlock.
  EXPECT_EQ(env.logKinds(created.vaultId), (std::vector<std::string>{"unlock_failed"}));
  unlock(created.vaultId, "correct horse");
  EXPECT_TRUE(session.vaultIsUnlocked());
  EXPECT_EQ(session.getDisplayName(), "Home");
  const auto material = session.getSessionVaultKeyMaterial();
  ASSERT_TRUE(material);
  // The unlock has to arrive at the very material the creation handed out, not merely at some key
  // that opens.
  EXPECT_EQ(Bytes(material->view().begin(), material->view().end()), materialOf(created));
  ASSERT_NE(session.getVaultSigningKeys(), nullptr);
  EXPECT_EQ(session.getVaultSigningKeys()->keyDid, created.didKeys.keyDid);
  EXPECT_EQ(env.logKinds(created.vaultId), (std::vector<std::string>{"unlock_failed", "vault_unlocked"}));
}

// A shared password must not tie vaults together: the salts and the material differ, and since the
// vault id is derived from the key DID, the ids differ as well.
TEST_F(ThresholdVaultTest, TwoVaultsWithOnePasswordShareNothing) {
  const auto a = vaults.createThresholdVaultWithPassword("A", "same");
  const auto b = vaults.createThresholdVaultWithPassword("B", "same");
  EXPECT_NE(a.saltHex, b.saltHex);
  EXPECT_NE(materialOf(a), materialOf(b));
  EXPECT_NE(a.didKeys.keyDid, b.didKeys.keyDid);
  EXPECT_NE(a.vaultId, b.vaultId);
}

TEST_F(ThresholdVaultTest, RefusedOrFailedCreationLeavesNothingBehind) {
  vaults.createThresholdVaultWithPassword("Taken", "pw");
  const auto before = env.index.listLocalVaultIndex().size();
  // "taken" collides with "Taken", so names are compared without regard to case.
  EXPECT_EQ(errorOf([&] { vaults.createThresholdVaultWithPassword("taken", "pw"); }),
            "A vault with this name already exists on this device. Choose a different name.");
  // Three blanks trim down to an empty name, which falls below the minimum of one character.
  EXPECT_EQ(errorOf([&] { vaults.createThresholdVaultWithPassword("   ", "pw"); }), "Vault name must be 1–64 characters.");
  EXPECT_EQ(errorOf([&] { vaults.createThresholdVaultWithPassword("Fine", ""); }), "Master password is required.");
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), before);

  // Taken after the first creation, so the list already holds the device secret of "Taken", which
  // the failed creations must leave alone.
  const auto secretsBefore = secrets.accounts();
  secrets.failing = {"set"};
  EXPECT_EQ(errorOf([&] { vaults.createThresholdVaultWithPassword("Broken", "pw"); }),
            "Platform secure storage failure: injected");
  secrets.failing.clear();
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), before);
  EXPECT_EQ(secrets.accounts(), secretsBefore);

  env.host.arm(3);  // inside the one metadata transaction of the key sections
  const std::string error = errorOf([&] { vaults.createThresholdVaultWithPassword("Broken", "pw"); });
  // Ends the injection, so that the checks and the retry below run undisturbed.
  env.host.countOnly();
  EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), before);
  // If the device secret had been stored before the transaction failed, the creation must have
  // taken it back for the lists to match.
  EXPECT_EQ(secrets.accounts(), secretsBefore);
  // The name is free again.
  EXPECT_NO_THROW(vaults.createThresholdVaultWithPassword("Broken", "pw"));
}

// Vaults that carry no verifier: what a creation cut short, or a hand-edited file, looks like.
TEST_F(ThresholdVaultTest, AVaultWithoutVerifierOpensOnlyWhenItsPasswordIsProven) {
  const auto created = vaults.createThresholdVaultWithPassword("Stripped", "right");
  session.lock();
  // Takes away only the verifier. The other key records stay, and the right password has to be
  // proven through them.
  env.metaStore.updateVaultMeta(created.vaultId, Json{{"verifierCiphertext", nullptr}, {"verifierIv", nullptr}});

  // An older password vault with its Vault Key DID (derived from the password) and no verifier.
  const auto didRecord = env.index.createVaultRecord("Did only", "v1didonly");
  // The DID comes from "right" and the record's own salt, so repeating the derivation with a
  // candidate password can show whether it fits.
  env.metaStore.updateVaultMeta("v1didonly",
                                Json{{"keyDid", keys::derivePasswordVaultKeyDid("right", didRecord.saltHex).keyDid}});
  // Nothing but its identity: any password would give some key, none can be told right.
  env.index.createVaultRecord("Bare", "v1bare");

  struct Case {
    std::string vaultId;
    bool rightOpens;
  };
  for (const Case& c : {Case{created.vaultId, true}, Case{"v1didonly", true}, Case{"v1bare", false}}) {
    // Taken anew for each vault and compared after the wrong password only.
    const Json before = *env.metaStore.getVaultMeta(c.vaultId);
    EXPECT_FALSE(opensWith(c.vaultId, "wrong")) << c.vaultId;
    EXPECT_FALSE(session.vaultIsUnlocked()) << c.vaultId;
    // A refused password writes nothing into the vault's key records.
    EXPECT_EQ(*env.metaStore.getVaultMeta(c.vaultId), before) << c.vaultId;
    // The right password comes after the comparison, because opening an older vault may store a
    // wrap of its key and so change the metadata.
    EXPECT_EQ(opensWith(c.vaultId, "right"), c.rightOpens) << c.vaultId;
  }
  // Tried a second time on purpose: had the first refusal left a wrapped key behind, this attempt
  // could find it and open.
  EXPECT_FALSE(opensWith("v1bare", "right"));
  EXPECT_EQ(env.metaStore.getVaultMeta("v1bare")->count("wrappedVaultKeyByPasswordCiphertextB64"), 0u);
}

TEST_F(ThresholdVaultTest, ChangeChecksItsPreconditions) {
  const auto created = vaults.createThresholdVaultWithPassword("Checks", "old");
  const std::string id = created.vaultId;
  struct Case {
    const char* name;
    // Holds in order the vault id, the new password, the current password and a flag that lets a
    // change go ahead without the current password, as the later tests do.
    ChangeMasterPasswordInput input;
    bool unlocked;
    std::string error;
  };
  // The first and the last case fail with the same text because in both the session does not hold
  // the writer role for the vault named in the input: once it is locked, once it has another vault
  // open.
  const std::vector<Case> cases = {
      {"locked", {id, "new", std::string("old"), false}, false, "This vault is open for editing in another tab."},
      {"no current password", {id, "new", std::nullopt, false}, true, "Current master password is required."},
      {"empty current password", {id, "new", std::string(""), false}, true, "Current master password is required."},
      {"wrong current password", {id, "new", std::string("nope"), false}, true, kIncorrect},
      {"another vault", {"vOther", "new", std::string("old"), false}, true,
       "This vault is open for editing in another tab."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unlocked) unlock(id, "old");
    EXPECT_EQ(errorOf([&] { vaults.changeMasterPassword(session, c.input); }), c.error);
    session.lock();
  }
  // Writer but not unlocked: the session's own refusal.
  env.writer.acquire(id);
  EXPECT_EQ(errorOf([&] { vaults.changeMasterPassword(session, {id, "new", std::string("old"), false}); }),
            "Vault must be unlocked to change the master password.");
  // Gives back the role taken by hand, so the last check starts like an ordinary unlock.
  env.writer.reset();
  // After all these refusals the old password still opens the vault, so none of them changed it
  // halfway.
  EXPECT_TRUE(opensWith(id, "old"));
}

TEST_F(ThresholdVaultTest, ChangeRaisesCountersRevokesFastUnlockAndKeepsTheKey) {
  const auto created = vaults.createThresholdVaultWithPassword("Change", "old");
  const std::string id = created.vaultId;
  // Plants a fast unlock record for polynomial version 1, the version of a fresh vault, and a
  // pending push, so that the change has something to remove.
  env.metaStore.updateVaultMeta(id, {{"pwShareFastUnlockVaultId", id},
                                     {"pwShareFastUnlockCiphertextB64", "Y2lwaGVy"},
                                     {"pwShareFastUnlockIvB64", "aXZpdml2aXZpdml2"},
                                     {"pwShareFastUnlockPolynomialVersion", 1},
                                     {"syncEnabled", true},
                                     {"syncThresholdPushPending", true}});
  unlock(id, "old");
  // The new password equals the old one on purpose: the raised counters and the new shares must
  // come from the change itself, not from a different password.
  const MasterPasswordChanged changed = vaults.changeMasterPassword(session, {id, "old", std::string("old"), false});
  EXPECT_EQ(changed.polynomialVersion, 2);
  EXPECT_EQ(changed.rotationEpoch, 2);
  // Tells what was there before the change, since the record itself is gone from the metadata
  // afterwards.
  EXPECT_TRUE(changed.hadBiometricFastUnlock);
  EXPECT_FALSE(changed.legacyPlanNeedsReview);
  EXPECT_NE(changed.recoveryShare.data, created.recoveryShare.data);
  EXPECT_TRUE(session.vaultIsUnlocked());

  const auto meta = env.metaStore.getVaultMeta(id);
  EXPECT_EQ((*meta)["thresholdFastUnlockRevocationEpoch"], 1);
  EXPECT_EQ((*meta)["keyDidRotationEpoch"], 2);
  EXPECT_EQ((*meta)["deviceThresholdPolynomialVersion"], 2);
  EXPECT_FALSE(meta->contains("pwShareFastUnlockCiphertextB64"));
  EXPECT_FALSE(meta->contains("syncThresholdPushPending"));
  EXPECT_NO_THROW(keys::assertThresholdMetaConsistent(*meta));
  // The shares are new but the secret behind them is not: the new recovery share and the new
  // device share rebuild the material of the creation.
  EXPECT_EQ(rebuiltWithRecoveryShare(id, changed.recoveryShare), materialOf(created));
  // The old device secret is gone, the new one has its own key id.
  EXPECT_EQ(secrets.accounts(), (std::vector<std::string>{"share-dev-wrap:share-dev:" + id + ":2"}));
  const auto kinds = env.logKinds(id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "password_changed"), 1);

  // With the flag set, no current password is needed. Only this change brings in a different
  // password, so only now can the checks below tell old from new.
  const auto again = vaults.changeMasterPassword(session, {id, "newer", std::nullopt, true});
  EXPECT_EQ(again.polynomialVersion, 3);
  session.lock();
  EXPECT_FALSE(opensWith(id, "old"));
  EXPECT_TRUE(opensWith(id, "newer"));
}

// A failure at any point of the change: the vault opens with exactly one of the two passwords, the
// old one exactly when the change reported the failure, and a reported success carries a recovery
// share that rebuilds the key.
TEST_F(ThresholdVaultTest, ChangeSurvivesAFailureAtEveryStep) {
  // One undisturbed change on a vault of its own, to learn how many host calls a change makes and
  // so where failures can be placed.
  const auto probe = vaults.createThresholdVaultWithPassword("Probe", "old");
  openCreated(probe);
  env.host.countOnly();
  vaults.changeMasterPassword(session, {probe.vaultId, "new", std::nullopt, true});
  const int hostCalls = env.host.seen();
  session.lock();
  // Keeps the loop below from running over too few points. With 5 calls, for example, it would try
  // 7 injections: the two on the secret store and one for each call.
  ASSERT_GT(hostCalls, 3);

  // Describes one failure. A hostCall of 0 means that no host call fails, and an empty secretOp
  // that the secret store works.
  struct Injection {
    std::string name;
    int hostCall = 0;
    std::string secretOp;
  };
  std::vector<Injection> injections = {{"device secret write", 0, "set"}, {"old device secret removal", 0, "remove"}};
  for (int call = 1; call <= hostCalls; ++call) injections.push_back({"host call " + std::to_string(call), call, ""});

  int failures = 0;
  int successes = 0;
  for (const auto& injection : injections) {
    SCOPED_TRACE(injection.name);
    // Each injection gets a fresh vault, because a change that succeeds replaces the password. The
    // injection's name keeps the vault names apart, as a duplicate would be refused.
    const auto created = vaults.createThresholdVaultWithPassword("Vault " + injection.name, "old");
    const std::string id = created.vaultId;
    openCreated(created);
    // Armed only once the vault is created and open, as in the probe, so that call 1 is the first
    // host call of the change itself.
    if (!injection.secretOp.empty()) secrets.failing = {injection.secretOp};
    if (injection.hostCall > 0) env.host.arm(injection.hostCall);
    // Stays empty unless the change returns, which makes it the record of what was reported to the
    // caller.
    std::optional<MasterPasswordChanged> changed;
    const std::string error =
        errorOf([&] { changed = vaults.changeMasterPassword(session, {id, "new", std::nullopt, true}); });
    // Both injections end before the session is locked and the passwords are tried, or the checks
    // themselves could fail.
    env.host.countOnly();
    secrets.failing.clear();
    session.lock();

    const bool oldOpens = opensWith(id, "old");
    const bool newOpens = opensWith(id, "new");
    EXPECT_NE(oldOpens, newOpens);
    EXPECT_EQ(oldOpens, changed == std::nullopt) << error;
    // An injected failure may still end in a reported success. Then the new recovery share has to
    // work; after a reported failure the one from the creation must.
    if (changed) {
      ++successes;
      EXPECT_EQ(rebuiltWithRecoveryShare(id, changed->recoveryShare), materialOf(created));
    } else {
      ++failures;
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(rebuiltWithRecoveryShare(id, created.recoveryShare), materialOf(created));
      // Only the binding in use holds a secret.
      const auto accounts = secrets.accounts();
      // Filtered by id, since the store also holds the secrets of the vaults from earlier rounds.
      // The success branch has no such check, as a failed removal may leave the old secret in
      // place.
      EXPECT_EQ(std::count_if(accounts.begin(), accounts.end(),
                              [&](const std::string& a) { return a.find(id) != std::string::npos; }),
                1);
      // And a later change goes through.
      openCreated(created);
      EXPECT_NO_THROW(vaults.changeMasterPassword(session, {id, "new", std::nullopt, true}));
      session.lock();
    }
  }
  // Both branches must have run, or the checks inside them would have shown nothing.
  EXPECT_GT(failures, 1);
  EXPECT_GT(successes, 0);
}

TEST_F(ThresholdVaultTest, DefaultVaultGainsAMasterPasswordAllOrNothing) {
  SessionPort port(session);
  vaults::DefaultVaultProvisioning defaults(
      {env.index, env.metaStore, env.client, secrets, authenticator, port, [this] { return env.now; }});
  vaults::UnlockedVault vault = defaults.createDefaultVault();
  const std::string id = vault.vaultId;
  // Copied now, because the vault is moved into the session below and the material is compared
  // after the conversion.
  const Bytes material(vault.vaultKeyMaterial.view().begin(), vault.vaultKeyMaterial.view().end());
  ASSERT_TRUE(secrets.get(vaults::kDefaultVaultSecretKind, id));
  EXPECT_EQ(port.unlockWithoutPassword(std::move(vault), "webauthn"), "ok");

  // The session holds the default vault, so a request for this one is refused over the writer
  // role.
  const auto threshold = vaults.createThresholdVaultWithPassword("Other", "pw");
  EXPECT_EQ(errorOf([&] { vaults.enableDefaultVaultMasterPassword(session, threshold.vaultId, "pw"); }),
            "This vault is open for editing in another tab.");
  EXPECT_EQ(errorOf([&] { vaults.enableDefaultVaultMasterPassword(session, id, ""); }), "Master password is required.");

  // A failure inside the one write leaves the passwordless vault as it was.
  env.host.arm(4);
  EXPECT_NE(errorOf([&] { vaults.enableDefaultVaultMasterPassword(session, id, "first"); }), "");
  env.host.countOnly();
  EXPECT_EQ(env.metaStore.getVaultMeta(id)->value("vaultKind", ""), "default");
  // The failed attempt must not leave a device share secret behind for a vault that is still
  // passwordless.
  EXPECT_FALSE(secrets.get(kShareDevWrapKind, "share-dev:" + id));
  session.lock();
  vaults::UnlockedVault again = defaults.unlockPasswordlessDefaultVault(id);
  EXPECT_EQ(Bytes(again.vaultKeyMaterial.view().begin(), again.vaultKeyMaterial.view().end()), material);
  // Opening the default vault only yields its keys. Until the port hands them over, the session
  // stays locked and the change is refused.
  EXPECT_EQ(errorOf([&] { vaults.enableDefaultVaultMasterPassword(session, id, "first"); }),
            "This vault is open for editing in another tab.");
  port.unlockWithoutPassword(std::move(again), "webauthn");

  const auto enabled = vaults.enableDefaultVaultMasterPassword(session, id, "first");
  EXPECT_EQ(enabled.recoveryShare.index, 3);
  EXPECT_EQ(enabled.polynomialVersion, 1);
  EXPECT_EQ(enabled.rotationEpoch, 1);
  const auto meta = env.metaStore.getVaultMeta(id);
  EXPECT_EQ((*meta)["vaultKind"], "password");
  EXPECT_EQ((*meta)["defaultVaultPasswordEnabledAt"], env.now);
  // The wrap in the metadata and the secret on the device are what opened the vault without a
  // password, so both have to go.
  EXPECT_FALSE(meta->contains("defaultVaultWrapCiphertextB64"));
  EXPECT_NO_THROW(keys::assertThresholdMetaConsistent(*meta));
  EXPECT_FALSE(secrets.get(vaults::kDefaultVaultSecretKind, id));
  // The index keeps its own copy of the kind, which has to change together with the metadata.
  EXPECT_EQ(env.index.getLocalVaultIndexEntry(id)->vaultKind, "password");
  // The conversion puts the existing material into shares and does not replace it.
  EXPECT_EQ(rebuiltWithRecoveryShare(id, enabled.recoveryShare), material);
  const auto types = env.eventTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "DefaultVaultMasterPasswordEnabled"), types.end());

  EXPECT_EQ(errorOf([&] { vaults.enableDefaultVaultMasterPassword(session, id, "second"); }),
            "Master password can only be enabled on a passwordless default vault.");
  session.lock();
  // The refused second call must have left the first password in force.
  EXPECT_FALSE(opensWith(id, "second"));
  EXPECT_TRUE(opensWith(id, "first"));
  EXPECT_NE(errorOf([&] { defaults.unlockPasswordlessDefaultVault(id); }), "");
}

// What the user sees of a failed opening is decided by the failure's code; its wording is irrelevant.
TEST(PasswordUnlockFailures, ClassifiedByCode) {
  struct Case {
    std::string code;
    std::string message;
    std::string shownCode;  // empty: the failure passes unchanged
    std::string shown;
  };
  const std::string recovery = "This vault needs its recovery kit (or the device share of this device) to unlock on this device.";
  // Rows with one code and different wordings must give the same result, while a familiar wording
  // under an empty or unrelated code must give none. A failed decryption is shown as a wrong
  // password.
  const Case cases[] = {
      {"incorrect_password", "Incorrect master password.", "incorrect_password", kIncorrect},
      {"incorrect_password", "Passwort falsch", "incorrect_password", kIncorrect},
      {"decryption_failed", "Decryption failed. Wrong password or corrupted data.", "incorrect_password", kIncorrect},
      {"decryption_failed", "AES-GCM tag mismatch", "incorrect_password", kIncorrect},
      {"recovery_share_required", "Import a recovery kit (.obxrecovery) to unlock on this device.",
       "recovery_share_required", recovery},
      {"recovery_share_required", "reworded", "recovery_share_required", recovery},
      {"", "Incorrect master password.", "", ""},
      {"", "Import a recovery kit (.obxrecovery) to unlock on this device.", "", ""},
      {"database_locked", "Decryption failed. Wrong password or corrupted data.", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + ": " + c.message);
    const auto shown = unlockFailureForUser(Error(c.code, c.message));
    // An empty shownCode expects no replacement error. A mismatch ends the whole test, because the
    // lines below read the value.
    ASSERT_EQ(shown.has_value(), !c.shownCode.empty());
    if (!shown) continue;
    EXPECT_EQ(shown->code(), c.shownCode);
    EXPECT_EQ(shown->what(), c.shown);
  }
}

}  // namespace
}  // namespace obx::core::session
