/*
 * Exercises how a passwordless default vault is provisioned, opened again with its device secret,
 * and moved behind a platform authenticator and back. The environment supplies the service under
 * test together with its index, metadata, secret store, session and authenticator. Many tests
 * provision first, which records an unlock in the session; that first record then holds the key
 * material later unlocks are compared with. Failure tests compare the exception text with named
 * constants, then look at the index, the secrets and the files for leftovers or damage.
 */
#include "core/vaults/default_vault.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/keys/vault_did.h"
#include "core/vaults/vaults_test_support.h"

namespace obx::core::vaults {
namespace {

using testing_support::VaultsEnv;

// Turns a thrown exception into its text, so one EXPECT_EQ checks both that a call fails and why.
// A call that does not throw yields the placeholder, which shows up as a readable mismatch.
std::string anyErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Copies the secret into plain Bytes because the tests compare it with EXPECT_EQ. The copy stays
// usable after a temporary secret passed in has been destroyed.
Bytes bytesOf(const crypto::SecretBytes& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

// googletest builds a new fixture object for each test, so no vault, secret or recorded unlock
// carries over from one test to the next.
struct DefaultVaultTest : ::testing::Test {
  VaultsEnv env;

  // Uses EXPECT and an empty id on failure, since the ASSERT macros return without a value and so
  // cannot be used in a function that returns a string. The unlock made here becomes
  // `env.session.unlocks[0]`.
  std::string provisionOne() {
    auto provisioned = env.defaults.ensureDefaultVaultProvision("obx://localhost/");
    EXPECT_TRUE(provisioned);
    return provisioned ? provisioned->vaultId : "";
  }
};

TEST_F(DefaultVaultTest, FirstStartCreatesAndOpensOneDefaultVault) {
  auto provisioned = env.defaults.ensureDefaultVaultProvision("obx://localhost/");
  ASSERT_TRUE(provisioned);
  const std::string id = provisioned->vaultId;
  EXPECT_EQ(provisioned->displayName, "Default");
  // The vault id is not an independent value: deriving it again from the key DID has to give the
  // same string.
  EXPECT_EQ(id, deriveVaultIdFromKeyDid(provisioned->keyDid));

  const auto entries = env.index.listLocalVaultIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_EQ(entries[0].vaultKind, "default");
  EXPECT_EQ(entries[0].defaultVaultBiometricEnabled, false);
  EXPECT_EQ(entries[0].keyDid, provisioned->keyDid);
  EXPECT_EQ(env.index.getVaultProfiles().size(), 1u);

  // The session got the vault, opened without a password.
  ASSERT_EQ(env.session.unlocks.size(), 1u);
  // This reference points into the session's vector, where recording another unlock could move the
  // elements. It is last used before the second provisioning call below.
  const auto& unlock = env.session.unlocks[0];
  EXPECT_EQ(unlock.vaultId, id);
  EXPECT_EQ(unlock.displayName, "Default");
  // The passwordless path reports "webauthn" as its method even while biometric protection is off.
  EXPECT_EQ(unlock.method, "webauthn");
  EXPECT_EQ(unlock.keyDid, provisioned->keyDid);
  ASSERT_EQ(unlock.material.size(), 32u);

  // The material is wrapped under the stored 32-byte device secret, and only there.
  const Bytes* secret = env.secrets.find(kDefaultVaultSecretKind, id);
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->size(), 32u);
  auto meta = env.meta.getVaultMeta(id);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["vaultKind"], "default");
  EXPECT_EQ((*meta)["onboardingGuideStatus"], "pending");
  // Round trip: the stored secret and the stored metadata alone give back exactly the key material
  // the session received.
  EXPECT_EQ(bytesOf(unwrapDefaultVaultKeyMaterial(id, *meta, *secret)), unlock.material);
  EXPECT_FALSE(meta->contains("passwordVerifierCiphertext"));
  EXPECT_EQ(meta->value("keyDid", ""), provisioned->keyDid);
  // The DID private keys open under the vault key.
  auto did = keys::unwrapVaultKeyDidPrivateKeys(keys::importVaultKey(unlock.material), *meta);
  EXPECT_EQ(did.keyDid, provisioned->keyDid);

  // A vault exists now: nothing more is created.
  EXPECT_FALSE(env.defaults.ensureDefaultVaultProvision("obx://localhost/"));
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_EQ(env.secrets.secrets.size(), 1u);
}

TEST_F(DefaultVaultTest, ExcludedPagesAndOnboardingStatus) {
  struct Case {
    const char* url;
    bool excluded;
  };
  // The path alone decides, after scheme, host, query and fragment are set aside. Names must match
  // whole, so "/created" is not taken for "/create", and "/restore" counts only with one of the
  // listed steps behind it.
  const Case cases[] = {
      {"/create", true},
      {"/link", true},
      {"/recover", true},
      {"/restore/backup", true},
      {"obx://localhost/restore/replica?x=1", true},
      {"http://127.0.0.1:5173/link#frag", true},
      {"/", false},
      {"/unlock", false},
      {"/created", false},
      {"/restore", false},
      {"obx://localhost/?m=abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDefaultVaultProvisionExcludedPath(c.url), c.excluded) << c.url;

  // An excluded page stops provisioning before anything is written, hence the empty index and the
  // empty secret store.
  EXPECT_FALSE(env.defaults.ensureDefaultVaultProvision("obx://localhost/create"));
  EXPECT_TRUE(env.index.listLocalVaultIndex().empty());
  EXPECT_TRUE(env.secrets.secrets.empty());

  // A name without a value still counts. In the third URL "mm" is a different name, and "m=2"
  // stands after the "#", so it belongs to the fragment and not to the query.
  EXPECT_TRUE(urlHasQueryParameter("/?a=1&m=x", "m"));
  EXPECT_TRUE(urlHasQueryParameter("/?m", "m"));
  EXPECT_FALSE(urlHasQueryParameter("/?mm=1#m=2", "m"));
  // The page is allowed, but its `m` parameter makes the new vault start with the guide "skipped",
  // where a plain start URL gives "pending".
  auto provisioned = env.defaults.ensureDefaultVaultProvision("obx://localhost/?m=envelope");
  ASSERT_TRUE(provisioned);
  EXPECT_EQ((*env.meta.getVaultMeta(provisioned->vaultId))["onboardingGuideStatus"], "skipped");
}

// Files that cannot be opened may still hold someone's data: provisioning must leave them alone and
// make the new vault beside them.
TEST_F(DefaultVaultTest, UnopenableVaultFilesAreKeptAndANewVaultIsMadeBesideThem) {
  const std::string garbage = "this is not an SQLite database, but it may be recoverable";
  VaultsEnv::writeFile(env.dbFile("v1garbage"), garbage);
  // The second kind of unopenable file: still a valid SQLite database, with only its recorded
  // schema version changed to 60.
  env.client.openVaultDb("v1newer").runStatement("UPDATE schema_version SET version = 60");
  // Closed before the bytes are read, so the snapshot is not taken while this connection could
  // still write to the file.
  env.client.closeActiveVaultDb();
  const std::string newerBytes = VaultsEnv::readFile(env.dbFile("v1newer"));
  // An attachment in the folder of the unreadable vault shows whether provisioning would clear
  // away more than database files.
  VaultsEnv::writeFile(env.obxDir() / "vaults" / "v1garbage" / "attachments" / "a.bin", "blob");

  auto provisioned = env.defaults.ensureDefaultVaultProvision("/");
  ASSERT_TRUE(provisioned);
  EXPECT_EQ(VaultsEnv::readFile(env.dbFile("v1garbage")), garbage);
  EXPECT_EQ(VaultsEnv::readFile(env.dbFile("v1newer")), newerBytes);
  EXPECT_TRUE(std::filesystem::exists(env.obxDir() / "vaults" / "v1garbage" / "attachments" / "a.bin"));
  const auto entries = env.index.listLocalVaultIndex();
  // The kept files get no index entry; only the new vault is listed.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, provisioned->vaultId);
  EXPECT_TRUE(std::filesystem::exists(env.dbFile(provisioned->vaultId)));

  // The new vault opens again; the kept files do not disturb it.
  env.client.closeActiveVaultDb();
  // The right side was recorded during provisioning, so equality shows that the vault on disk,
  // opened afresh, yields the same key.
  EXPECT_EQ(bytesOf(env.defaults.unlockPasswordlessDefaultVault(provisioned->vaultId).vaultKeyMaterial),
            env.session.unlocks[0].material);
}

TEST_F(DefaultVaultTest, VaultFilesWithoutIndexAreListedInsteadOfProvisioning) {
  // Creating a vault and then dropping only its index entry leaves a database file that the index
  // does not know.
  env.index.createVaultRecord("Work", "v1work");
  env.index.removeLocalVaultIndex("v1work");
  ASSERT_TRUE(env.index.listLocalVaultIndex().empty());

  // The vault file found on disk counts as an existing vault: it is put back into the index and
  // nothing is provisioned, so no device secret is stored either.
  EXPECT_FALSE(env.defaults.ensureDefaultVaultProvision("/"));
  const auto entries = env.index.listLocalVaultIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "v1work");
  EXPECT_TRUE(env.secrets.secrets.empty());
}

TEST_F(DefaultVaultTest, ConcurrentCallsCreateOneVault) {
  // Each thread writes only its own optional, and both are read after the joins, so the test
  // itself adds no data race.
  std::optional<ProvisionedDefaultVault> a, b;
  std::thread first([&] { a = env.defaults.ensureDefaultVaultProvision("/"); });
  std::thread second([&] { b = env.defaults.ensureDefaultVaultProvision("/"); });
  first.join();
  second.join();
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_EQ(env.session.unlocks.size(), 1u);
  // Either call may come back empty because the other was first, or both may report the vault. So
  // at least one result is required, and two results must name the same id.
  EXPECT_TRUE(a || b);
  if (a && b) {
    EXPECT_EQ(a->vaultId, b->vaultId);
  }
}

TEST_F(DefaultVaultTest, CreationRetriesDiskErrorsAndTakesBackPartialVaults) {
  // A disk error (known by its code, whatever its text) is tried once more; the failed attempt leaves
  // nothing behind.
  env.secrets.failNextSet = Error("disk_io_error", "write failed");
  // The injected failure clears itself when thrown: the first attempt fails while storing its
  // secret, and the second succeeds within this same call.
  auto provisioned = env.defaults.ensureDefaultVaultProvision("/");
  ASSERT_TRUE(provisioned);
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_EQ(env.secrets.secrets.size(), 1u);
  // Counts only names whose extension is exactly ".db", so SQLite side files such as "x.db-wal"
  // are left out. A database left by the failed attempt under another id would make the count 2.
  std::size_t dbFiles = 0;
  for (const auto& e : std::filesystem::directory_iterator(env.obxDir() / "vaults"))
    dbFiles += e.path().extension() == ".db";
  EXPECT_EQ(dbFiles, 1u);

  // Any other error is reported at once, again without leftovers.
  VaultsEnv other;
  other.secrets.failNextSet = Error("secure_storage_failed", "Platform secure storage failure: the keyring is locked");
  EXPECT_EQ(anyErrorOf([&] { other.defaults.ensureDefaultVaultProvision("/"); }),
            "Platform secure storage failure: the keyring is locked");
  EXPECT_TRUE(other.index.listLocalVaultIndex().empty());
  EXPECT_TRUE(other.secrets.secrets.empty());
  // The folder may never have been made or may be empty. Existence is tested first because
  // `is_empty` throws for a missing path.
  EXPECT_TRUE(!std::filesystem::exists(other.obxDir() / "vaults") ||
              std::filesystem::is_empty(other.obxDir() / "vaults"));
  EXPECT_TRUE(other.session.unlocks.empty());
  // The next start provisions normally.
  EXPECT_TRUE(other.defaults.ensureDefaultVaultProvision("/"));
}

// Whether a failed creation is tried again is decided by the failure's code, not by its wording.
TEST(DefaultVaultCreationFailures, RetriedByCode) {
  struct Case {
    std::string code;
    std::string message;
    bool provisioned;  // after one failed attempt
  };
  // The text "disk I/O error" appears with three different codes and is retried only under
  // "disk_io_error", while the German wording with that code is retried as well. An empty code is
  // not retried, whatever the message says.
  const Case cases[] = {
      {"disk_io_error", "disk I/O error", true},
      {"disk_io_error", "E/A-Fehler", true},
      {"cannot_open", "unable to open database file", true},
      {"", "disk I/O error", false},
      {"", "Vault database could not be opened (SQLite 14)", false},
      {"database_corrupt", "disk I/O error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + ": " + c.message);
    // A new environment for each case, since a vault left by an earlier case would make
    // provisioning return empty for another reason.
    VaultsEnv env;
    env.secrets.failNextSet = Error(c.code, c.message);
    std::optional<ProvisionedDefaultVault> provisioned;
    std::string error;
    try {
      provisioned = env.defaults.ensureDefaultVaultProvision("/");
    } catch (const Error& e) {
      error = e.what();
    }
    // Exactly one outcome is expected: a vault with no error text, or the original message with an
    // empty index.
    EXPECT_EQ(provisioned.has_value(), c.provisioned);
    EXPECT_EQ(error, c.provisioned ? "" : c.message);
    EXPECT_EQ(env.index.listLocalVaultIndex().size(), c.provisioned ? 1u : 0u);
  }
}

TEST_F(DefaultVaultTest, CreateRefusesWhenAVaultExists) {
  env.index.createVaultRecord("Work", "v1work");
  // Calling creation directly while a vault exists throws, whereas `ensureDefaultVaultProvision`
  // reports the same situation with an empty result.
  EXPECT_EQ(anyErrorOf([&] { env.defaults.createDefaultVault(); }), kDefaultVaultProvisionAborted);
  VaultsEnv blocked;
  // The session turns the new vault down. The caller gets no result, yet the vault stays in the
  // index and is not rolled back.
  blocked.session.answer = "blocked";
  EXPECT_FALSE(blocked.defaults.ensureDefaultVaultProvision("/"));
  EXPECT_EQ(blocked.index.listLocalVaultIndex().size(), 1u);
}

TEST_F(DefaultVaultTest, OpensAgainWithTheDeviceSecretOnly) {
  const std::string id = provisionOne();
  // Closes the database provisioning left open, so the unlock has to open the file again.
  env.client.closeActiveVaultDb();
  UnlockedVault opened = env.defaults.unlockPasswordlessDefaultVault(id);
  EXPECT_EQ(opened.displayName, "Default");
  EXPECT_EQ(bytesOf(opened.vaultKeyMaterial), env.session.unlocks[0].material);
  EXPECT_EQ(opened.didKeys.keyDid, env.session.unlocks[0].keyDid);
  EXPECT_TRUE(opened.didKeys.signPrivateKey.has_value());
  // The opened vault is moved into the session, so every check on `opened` has to come before this
  // line. The returned string is the session's own answer.
  EXPECT_EQ(env.defaults.completeDefaultVaultUnlock(std::move(opened)), "ok");
  ASSERT_EQ(env.session.unlocks.size(), 2u);
  EXPECT_EQ(env.session.unlocks[1].method, "webauthn");
}

TEST_F(DefaultVaultTest, OpenFailures) {
  const std::string id = provisionOne();
  env.index.createVaultRecord("Work", "v1work");
  // A copy, not the pointer from `find`: the first case clears the map, which would leave that
  // pointer dangling.
  const Bytes secret = *env.secrets.find(kDefaultVaultSecretKind, id);

  struct Case {
    const char* what;
    // Runs inside the loop, just before the unlock, so building the table changes nothing.
    std::function<void()> arrange;
    std::string vaultId;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"secret removed outside the program", [&] { env.secrets.secrets.clear(); }, id, kDefaultVaultSecretUnavailable},
      {"another device's secret",
       [&] { env.secrets.secrets[{kDefaultVaultSecretKind, id}] = Bytes(32, 7); }, id, keys::kIncorrectMasterPassword},
      {"wrap removed",
       [&] { env.meta.updateVaultMeta(id, {{"defaultVaultWrapCiphertextB64", nullptr}}); }, id, kDefaultVaultWrapMissing},
      {"password vault", [] {}, "v1work", kNotPasswordlessDefaultVault},
      {"no such vault", [] {}, "v1missing", kNotPasswordlessDefaultVault},
      {"biometric protection on",
       [&] { env.meta.updateVaultMeta(id, {{"defaultVaultBiometricEnabled", true}}); }, id, kBiometricUnlockRequired},
  };
  // Each case damages one thing, checks the error, then puts back the secret and the saved
  // metadata. Without that, a later case could fail because of an earlier one's damage.
  for (const auto& c : cases) {
    const auto before = env.meta.getVaultMeta(id);
    c.arrange();
    EXPECT_EQ(anyErrorOf([&] { env.defaults.unlockPasswordlessDefaultVault(c.vaultId); }), c.error) << c.what;
    env.secrets.secrets[{kDefaultVaultSecretKind, id}] = secret;
    env.meta.upsertVaultMeta(id, *before);
  }
  // Opening still works at the end, so the failed attempts left no lasting harm and the restoring
  // above was complete.
  EXPECT_NO_THROW(env.defaults.unlockPasswordlessDefaultVault(id));
}

TEST_F(DefaultVaultTest, BiometricProtectionMovesTheSecretBehindTheAuthenticator) {
  const std::string id = provisionOne();
  // Copied before enabling, because enabling removes the entry this pointer refers to.
  const Bytes secret = *env.secrets.find(kDefaultVaultSecretKind, id);
  const Bytes material = env.session.unlocks[0].material;

  env.defaults.enableDefaultVaultBiometric(id, "Default");
  EXPECT_EQ(env.secrets.find(kDefaultVaultSecretKind, id), nullptr);
  auto meta = *env.meta.getVaultMeta(id);
  EXPECT_TRUE(isDefaultVaultBiometricEnabled(meta));
  // The fake authenticator names a new credential "cred-" plus the vault id, so this shows that
  // its id was stored.
  EXPECT_EQ(meta["defaultVaultBiometricCredentialIdB64url"], "cred-" + id);
  // The flag is kept both in the vault's metadata and in the index entry, and the two have to
  // agree after each switch.
  EXPECT_EQ(env.index.getLocalVaultIndexEntry(id)->defaultVaultBiometricEnabled, true);
  EXPECT_EQ(anyErrorOf([&] { env.defaults.unlockPasswordlessDefaultVault(id); }), kBiometricUnlockRequired);

  // Enabling again changes nothing (the plain secret is gone; a fresh one would lock the vault out).
  env.defaults.enableDefaultVaultBiometric(id, "Default");
  // The counter still reads 1, so the second call returned without asking the authenticator for a
  // credential.
  EXPECT_EQ(env.authenticator.created, 1);
  EXPECT_EQ(env.secrets.find(kDefaultVaultSecretKind, id), nullptr);

  EXPECT_EQ(bytesOf(env.defaults.unlockDefaultVaultWithBiometric(id).vaultKeyMaterial), material);
  env.authenticator.outputSeed ^= 1;  // another authenticator
  EXPECT_EQ(anyErrorOf([&] { env.defaults.unlockDefaultVaultWithBiometric(id); }), keys::kDecryptionFailed);
  // Disabling must first recover the device secret through the authenticator. When that fails the
  // flag stays on, since otherwise the vault would have neither a plain secret nor a biometric way
  // in.
  EXPECT_EQ(anyErrorOf([&] { env.defaults.disableDefaultVaultBiometric(id); }), keys::kDecryptionFailed);
  EXPECT_TRUE(isDefaultVaultBiometricEnabled(*env.meta.getVaultMeta(id)));
  // Flipping the same bit twice restores the seed: 0x5a becomes 0x5b and then 0x5a again.
  env.authenticator.outputSeed ^= 1;

  env.defaults.disableDefaultVaultBiometric(id);
  ASSERT_NE(env.secrets.find(kDefaultVaultSecretKind, id), nullptr);
  // The very same secret comes back, not a newly generated one.
  EXPECT_EQ(*env.secrets.find(kDefaultVaultSecretKind, id), secret);
  meta = *env.meta.getVaultMeta(id);
  // Disabling removes the fields altogether; a flag merely set to false would fail here.
  for (const char* f : {"defaultVaultBiometricEnabled", "defaultVaultBiometricCredentialIdB64url",
                        "defaultVaultBiometricPrfSaltB64", "defaultVaultBiometricDeviceSecretCiphertextB64",
                        "defaultVaultBiometricDeviceSecretIvB64"})
    EXPECT_FALSE(meta.contains(f)) << f;
  EXPECT_EQ(env.index.getLocalVaultIndexEntry(id)->defaultVaultBiometricEnabled, false);
  EXPECT_EQ(anyErrorOf([&] { env.defaults.unlockDefaultVaultWithBiometric(id); }), kBiometricNotEnabled);
  EXPECT_EQ(bytesOf(env.defaults.unlockPasswordlessDefaultVault(id).vaultKeyMaterial), material);
}

TEST_F(DefaultVaultTest, BiometricRefusals) {
  const std::string id = provisionOne();
  env.index.createVaultRecord("Work", "v1work");
  EXPECT_EQ(anyErrorOf([&] { env.defaults.enableDefaultVaultBiometric("v1work", "Work"); }), kBiometricOnlyForDefaultVaults);

  // The desktop web view has no PRF: refused, and the plain secret stays.
  env.authenticator.supported = false;
  EXPECT_FALSE(env.defaults.isBiometricUnlockAvailable());
  EXPECT_EQ(anyErrorOf([&] { env.defaults.enableDefaultVaultBiometric(id, "Default"); }), kPrfUnsupported);
  EXPECT_NE(env.secrets.find(kDefaultVaultSecretKind, id), nullptr);
  EXPECT_FALSE(isDefaultVaultBiometricEnabled(*env.meta.getVaultMeta(id)));

  UnsupportedPrfAuthenticator webkit;
  EXPECT_FALSE(webkit.isWebauthnPrfSupported());
  // The two operations refuse with different texts: creating a credential names the missing PRF,
  // while asking for output names biometrics as unsupported.
  EXPECT_EQ(anyErrorOf([&] { webkit.createOrReuseCredential(id, "Default", std::nullopt); }), kPrfUnsupported);
  EXPECT_EQ(anyErrorOf([&] { webkit.getPrfOutput("c", "s"); }), kBiometricUnsupported);

  // A secret that does not open the wrap is never moved behind the authenticator.
  env.authenticator.supported = true;
  // The right length but the wrong bytes, so only trying to open the wrap can reveal the mismatch.
  env.secrets.secrets[{kDefaultVaultSecretKind, id}] = Bytes(32, 1);
  EXPECT_EQ(anyErrorOf([&] { env.defaults.enableDefaultVaultBiometric(id, "Default"); }), keys::kIncorrectMasterPassword);
  EXPECT_FALSE(isDefaultVaultBiometricEnabled(*env.meta.getVaultMeta(id)));
}

TEST(DefaultVaultPredicates, OverFlatMetadata) {
  struct Case {
    Json meta;
    // Expected results in the order the loop checks them.
    bool isDefault, withoutPassword, offerBiometric, biometricOn;
  };
  // Dismissing the offer silences it, but having biometrics on does not. A wrap needs both
  // ciphertext and IV: with both, a vault of no stated kind opens without a password; with the
  // ciphertext alone it does not.
  const std::vector<Case> cases = {
      {{{"vaultKind", "default"}}, true, true, true, false},
      {{{"vaultKind", "default"}, {"defaultVaultBiometricOfferDismissedAt", 5}}, true, true, false, false},
      {{{"vaultKind", "default"}, {"defaultVaultBiometricEnabled", true}}, true, true, true, true},
      {{{"vaultKind", "password"}}, false, false, false, false},
      {Json::object(), false, false, false, false},
      {{{"defaultVaultWrapCiphertextB64", "c"}, {"defaultVaultWrapIvB64", "i"}}, false, true, false, false},
      {{{"defaultVaultWrapCiphertextB64", "c"}}, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDefaultVaultKind(c.meta), c.isDefault) << c.meta;
    EXPECT_EQ(canUnlockWithoutPassword(c.meta), c.withoutPassword) << c.meta;
    EXPECT_EQ(shouldOfferDefaultVaultBiometric(c.meta), c.offerBiometric) << c.meta;
    EXPECT_EQ(isDefaultVaultBiometricEnabled(c.meta), c.biometricOn) << c.meta;
  }
}

TEST_F(DefaultVaultTest, OfferDismissalAndWrapClearing) {
  const std::string id = provisionOne();
  EXPECT_TRUE(shouldOfferDefaultVaultBiometric(*env.meta.getVaultMeta(id)));
  env.defaults.dismissDefaultVaultBiometricOffer(id);
  auto meta = *env.meta.getVaultMeta(id);
  EXPECT_FALSE(shouldOfferDefaultVaultBiometric(meta));
  // The dismissal is stored as a time taken from the environment's clock, and the presence of that
  // field ends the offer.
  EXPECT_EQ(meta["defaultVaultBiometricOfferDismissedAt"], env.now);

  env.defaults.clearDefaultVaultWrap(id);
  meta = *env.meta.getVaultMeta(id);
  // Accepts a cleared wrap in either form, the field gone or left as an empty string.
  EXPECT_FALSE(meta.contains("defaultVaultWrapCiphertextB64") && !meta["defaultVaultWrapCiphertextB64"].get<std::string>().empty());
  // The device secret is still stored at this point, so the missing wrap alone causes the refusal.
  EXPECT_EQ(anyErrorOf([&] { env.defaults.unlockPasswordlessDefaultVault(id); }), kDefaultVaultWrapMissing);

  env.defaults.deleteDefaultVaultDeviceSecret(id);
  EXPECT_EQ(env.secrets.find(kDefaultVaultSecretKind, id), nullptr);
  env.defaults.forgetDefaultVaultDeviceSecret(id);  // nothing left: still fine
}

}  // namespace
}  // namespace obx::core::vaults
