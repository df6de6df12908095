/*
 * Exercises the password share encryption, the integrity record and the full threshold unlock. The
 * first tests call the functions directly and pin exact texts, since stored vaults depend on them.
 * The fixture-based ones create a vault in the in-memory store, alter its metadata and unlock it,
 * telling the stages of unlock apart by error text, by the number of metadata writes and by
 * whether the device share was released.
 */
#include "core/keys/threshold.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/keys/password_kdf_cost_for_tests.h"
#include "core/keys/threshold_fixture.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;
using testing::createThresholdVault;
using testing::FakeDeviceShareBinding;

// Pins the byte layout for several domains and roles, then gives each refusal exactly one bad
// field so the message identifies the check that fired.
TEST(ShareAad, TextCountersAndRefusals) {
  EXPECT_EQ(obx::toString(shareAadBytes("share_pw", "pw", {"v-1", 2, 3})), "obx:share-aead:v1|share_pw|v-1|pw|2|3");
  EXPECT_EQ(obx::toString(shareAadBytes("share_dev", "dev", {"v", 0, 0})), "obx:share-aead:v1|share_dev|v|dev|0|0");
  EXPECT_EQ(obx::toString(shareAadBytes("pw_share_fast_unlock", "pw", {"v", 1, 1})),
            "obx:share-aead:v1|pw_share_fast_unlock|v|pw|1|1");
  EXPECT_EQ(errorText([] { passwordShareAad({"", 1, 1}); }), "Invalid vaultId for share AAD.");
  EXPECT_EQ(errorText([] { passwordShareAad({"v", -1, 1}); }), "Invalid polynomialVersion for share AAD.");
  EXPECT_EQ(errorText([] { passwordShareAad({"v", 1, -1}); }), "Invalid rotationEpoch for share AAD.");

  // The JSON number 1.0 passes as format 1 because the comparison is numeric; the string "1" and
  // true are refused even though they look alike.
  const std::pair<json, int> formats[] = {{json(nullptr), 0}, {json(0), 0}, {json(1), 1}, {json(1.0), 1}};
  for (const auto& [value, expected] : formats) EXPECT_EQ(normalizeShareCipherFormat(value), expected) << value;
  for (const json& bad : {json(2), json("1"), json(true), json(0.5)}) {
    EXPECT_EQ(errorText([&] { normalizeShareCipherFormat(bad); }), "Unknown share cipher format.") << bad;
  }
}

TEST(PasswordShare, BoundToPasswordVaultAndCounters) {
  const Bytes salt = generateSalt();
  const AesKey kek = deriveMasterKek("pw", salt);
  const ThresholdShare share{1, Bytes(32, 0x11)};
  const auto sealed = encryptPasswordShareWithKek(kek, share, {"vault", 1, 2});
  EXPECT_EQ(sealed.cipherFormat, 1);
  const PasswordShareRecord record{sealed.ciphertextB64, sealed.ivB64, 1};
  const auto back = decryptPasswordShareWithKek(kek, record, {"vault", 1, 2});
  EXPECT_EQ(back.index, 1);
  EXPECT_EQ(back.data, share.data);

  // Each case changes one input of a record that has just opened correctly. Reading it as format 0
  // fails because the additional data used at sealing is then left out.
  const std::pair<const char*, std::function<void()>> refusals[] = {
      {"rotationEpoch 3", [&] { decryptPasswordShareWithKek(kek, record, {"vault", 1, 3}); }},
      {"polynomialVersion 2", [&] { decryptPasswordShareWithKek(kek, record, {"vault", 2, 2}); }},
      {"other vault", [&] { decryptPasswordShareWithKek(kek, record, {"vault2", 1, 2}); }},
      {"read as format 0", [&] { decryptPasswordShareWithKek(kek, {sealed.ciphertextB64, sealed.ivB64, 0}, {"vault", 1, 2}); }},
      {"wrong password", [&] { decryptPasswordShare("pW", salt, record, {"vault", 1, 2}); }},
  };
  for (const auto& [name, run] : refusals) EXPECT_EQ(errorText(run), "Incorrect master password.") << name;
  // Format 7 keeps its own message, because the format is checked before decryption errors are
  // turned into the password message.
  EXPECT_EQ(errorText([&] { decryptPasswordShareWithKek(kek, {sealed.ciphertextB64, sealed.ivB64, 7}, {"vault", 1, 2}); }),
            "Unknown share cipher format.");

  // An older record without additional data (format 0) still opens.
  Bytes bytes = encodeThresholdShare(share);
  const auto old = encryptBytesToBase64(kek, bytes);
  // The null format selects the path without additional data, so the context passed here plays no
  // part.
  EXPECT_EQ(decryptPasswordShareWithKek(kek, {old.ciphertext, old.iv, nullptr}, {"vault", 1, 2}).data, share.data);
}

// The expected JSON is spelled out in full because the stored hashes are taken over exactly these
// bytes: a renamed field, another order or a dropped null would invalidate existing records.
TEST(ThresholdIntegrity, CanonicalFormsAndMacInput) {
  ThresholdSection t;
  t.polynomialVersion = 1;
  t.rotationEpoch = 1;
  t.passwordShareCiphertextB64 = "Y3Q=";
  t.passwordShareIvB64 = "aXY=";
  t.passwordShareCipherFormat = 1;
  EXPECT_EQ(canonicalJson(thresholdSectionJson(t)),
            R"({"fastUnlockRevocationEpoch":0,"k":2,"n":3,"passwordShareCipherFormat":1,"passwordShareCiphertextB64":"Y3Q=",)"
            R"("passwordShareIvB64":"aXY=","polynomialVersion":1,"rotationEpoch":1,"v":1})");
  DidSection d;
  d.rotationEpoch = 1;
  d.keyDid = "did:key:zX";
  EXPECT_EQ(canonicalJson(didSectionJson(d)),
            R"({"agreePublicKeyJwkJson":null,"agreePublicKeyMultibase":null,"agreeWrappedPrivateKey":null,)"
            R"("agreeWrappedPrivateKeyIv":null,"keyDid":"did:key:zX","rotationEpoch":1,"signPublicKeyJwkJson":null,)"
            R"("signPublicKeyMultibase":null,"signWrappedPrivateKey":null,"signWrappedPrivateKeyIv":null,"v":1})");
  const auto record = computeThresholdIntegrity(t, d, Bytes(32, 9), 1234);
  EXPECT_EQ(record.v, 2);
  EXPECT_EQ(record.computedAt, 1234);
  EXPECT_EQ(record.thresholdHashB64,
            util::base64Encode(crypto::sha256(obx::asBytes(canonicalJson(thresholdSectionJson(t))))));
  const std::string input = thresholdIntegrityMacInput(record);
  // Keys come out sorted, so `didHashB64` opens the text and `v` closes it.
  EXPECT_EQ(input.rfind(R"({"didHashB64":")", 0), 0u);
  EXPECT_EQ(input.substr(input.size() - 6), R"("v":2})");
  // Derives the MAC key from its label directly, so the test also fixes which label the record
  // depends on.
  const SecretBytes macKey = hkdfLabel(Bytes(32, 9), kThresholdIntegrityMacLabel);
  EXPECT_EQ(record.macB64, util::base64Encode(crypto::hmacSha256(macKey, obx::asBytes(input))));
}

TEST(ThresholdIntegrity, EpochChecksAndKitCurrency) {
  struct Case {
    std::int64_t rotationEpoch, polynomialVersion, expected;
  };
  // A set epoch wins, so 3 with version 2 gives 3. An epoch of 0 falls back on the polynomial
  // version, so 0 with 1 gives 1 and 0 with 0 stays 0.
  for (const Case& c : {Case{3, 2, 3}, Case{0, 1, 1}, Case{0, 0, 0}}) {
    EXPECT_EQ(effectiveRotationEpoch(c.rotationEpoch, c.polynomialVersion), c.expected);
  }
  // Threshold rotationEpoch unset, polynomialVersion 1: did rotationEpoch 1 passes, 2 fails.
  json meta{{"thresholdPolynomialVersion", 1}, {"keyDidRotationEpoch", 1}};
  // This metadata has no integrity record, so getting the integrity error instead of the identity
  // one shows that the epochs were accepted.
  EXPECT_EQ(errorText([&] { assertThresholdMetaConsistent(meta); }), kIntegrityFailed);  // passes the epoch check
  meta["keyDidRotationEpoch"] = 2;
  EXPECT_EQ(errorText([&] { assertThresholdMetaConsistent(meta); }), kIdentityOutOfDate);

  ThresholdSection kit, vault;
  kit.polynomialVersion = 1;
  kit.rotationEpoch = 2;
  vault.polynomialVersion = 2;
  vault.rotationEpoch = 2;
  // The epochs are both 2 here, so only the polynomial versions, 1 against 2, can cause the
  // refusal.
  EXPECT_EQ(errorText([&] { assertRecoveryKitCurrent(kit, vault); }), kRecoveryKitOutdated);
  vault.polynomialVersion = 1;
  EXPECT_NO_THROW(assertRecoveryKitCurrent(kit, vault));
  // Now the polynomial versions agree and the epochs, 2 against 3, differ.
  vault.rotationEpoch = 3;
  EXPECT_EQ(errorText([&] { assertRecoveryKitCurrent(kit, vault); }), kRecoveryKitOutdated);
}

// Member order matters: the reduced KDF cost, the fake services and the binding have to exist
// before `vault`, whose initializer derives a key and writes through them.
class ThresholdUnlock : public ::testing::Test {
 protected:
  PasswordKdfCostForTests kdfCost;  // the vault is made and opened here
  FakeKeyServices fake;
  FakeDeviceShareBinding binding;
  testing::ThresholdVault vault = createThresholdVault(fake, binding);
  KeyServices services = fake.services();

  // Returns a reference to the stored record, so edits through it change what the next unlock
  // reads, and writes made by unlock show up in it.
  json& meta() { return fake.meta.records[vault.vaultId]; }
  ThresholdUnlocked unlock(const std::string& password) {
    return unlockThresholdVault(services, binding, {vault.vaultId, password, vault.salt, meta()});
  }
};

TEST_F(ThresholdUnlock, RightPasswordAndDeviceShareGiveKeyAndIdentity) {
  // Creating the vault already wrote metadata, so the test compares against this count and not
  // against zero.
  const int writesBefore = fake.meta.writes;
  const auto unlocked = unlock(vault.password);
  EXPECT_EQ(Bytes(unlocked.vaultKeyMaterial.view().begin(), unlocked.vaultKeyMaterial.view().end()), vault.material);
  EXPECT_EQ(unlocked.didKeys.keyDid, vault.didKeys.keyDid);
  EXPECT_EQ(unlocked.didKeys.signPrivateKey->publicKey(), vault.didKeys.signPrivateKey->publicKey());
  EXPECT_EQ(fake.meta.writes, writesBefore);  // a good v2 record and format 1: nothing to write
  EXPECT_EQ(errorText([&] { unlock("correct horsE"); }), "Incorrect master password.");
}

TEST_F(ThresholdUnlock, TamperedSectionFailsBeforeThePasswordIsTried) {
  std::string iv = meta()["thresholdPasswordShareIvB64"];
  // Changes the first base64 character to a different valid one, which alters the section while
  // the recorded hash stays the same.
  iv[0] = iv[0] == 'A' ? 'B' : 'A';
  meta()["thresholdPasswordShareIvB64"] = iv;
  // The password is wrong as well, so the integrity message proves that the metadata check came
  // first.
  EXPECT_EQ(errorText([&] { unlock("wrong password"); }), kIntegrityFailed);
  EXPECT_EQ(binding.releases, 0);
}

TEST_F(ThresholdUnlock, ForgedMacAndMissingRecordFail) {
  json forged = meta();
  // A well-formed MAC of 32 bytes passes the structure and hash checks and is only refused once
  // the shares have been combined. Removing the record's fields, as done further down, already
  // fails the structure check.
  forged["thresholdIntegrityMacB64"] = util::base64Encode(Bytes(32, 1));
  EXPECT_EQ(errorText([&] { unlockThresholdVault(services, binding, {vault.vaultId, vault.password, vault.salt, forged}); }),
            kIntegrityFailed);
  json none = meta();
  for (const char* f : {"thresholdIntegrityThresholdHashB64", "thresholdIntegrityDidHashB64", "thresholdIntegrityMacB64",
                        "thresholdIntegrityComputedAt"}) {
    none.erase(f);
  }
  EXPECT_EQ(errorText([&] { unlockThresholdVault(services, binding, {vault.vaultId, vault.password, vault.salt, none}); }),
            kIntegrityFailed);
}

TEST_F(ThresholdUnlock, DeviceShareMissingOrOutdated) {
  json noDevice = meta();
  // Device fields are not part of the hashed sections, so removing one leaves the integrity check
  // satisfied and unlock gets as far as the device share.
  noDevice.erase("deviceThresholdShareDevCiphertextB64");
  EXPECT_EQ(errorText([&] { unlockThresholdVault(services, binding, {vault.vaultId, vault.password, vault.salt, noDevice}); }),
            "Import a recovery kit (.obxrecovery) to unlock on this device.");
  // The vault's split is at version 1, so a device version of 0 marks the share as belonging to
  // another split.
  meta()["deviceThresholdPolynomialVersion"] = 0;
  EXPECT_EQ(errorText([&] { unlock(vault.password); }),
            "Device share is outdated. Import a current recovery kit or rotate on the original device.");
  EXPECT_EQ(binding.staleReports, std::vector<std::string>{vault.vaultId});
  // Neither the missing nor the outdated share led to a release.
  EXPECT_EQ(binding.releases, 0);
  json incomplete = meta();
  // The copy still carries the outdated device version, but the check for an incomplete vault runs
  // first and decides the message.
  incomplete["thresholdPasswordShareIvB64"] = "";
  EXPECT_EQ(errorText([&] { unlockThresholdVault(services, binding, {vault.vaultId, vault.password, vault.salt, incomplete}); }),
            "Threshold vault metadata is incomplete.");
}

TEST_F(ThresholdUnlock, VersionOneRecordAndFormatZeroShareAreUpgraded) {
  // Rewrite the vault as an older program left it: share without AAD, integrity without MAC.
  const AesKey kek = deriveMasterKek(vault.password, vault.salt);
  // A new split uses a new polynomial, so the password share and the device share must both be
  // replaced; one old and one new share would not give the key back.
  auto split = splitVaultKey(vault.material);
  const auto oldShare = encryptBytesToBase64(kek, encodeThresholdShare(split.shares[0]));
  binding.shares[vault.vaultId] = split.shares[1];
  meta()["thresholdPasswordShareCiphertextB64"] = oldShare.ciphertext;
  meta()["thresholdPasswordShareIvB64"] = oldShare.iv;
  meta().erase("thresholdPasswordShareCipherFormat");
  // Computed after the share fields are rewritten, so the hashes match them and only the record's
  // version is old.
  auto v1 = thresholdIntegrityToMetaFields(computeThresholdIntegrity(thresholdSectionFromMeta(meta()),
                                                                     didSectionFromMeta(meta()), vault.material, 5));
  // A null in the patch removes the stored MAC, which is what makes the record read as version 1.
  v1["thresholdIntegrityMacB64"] = nullptr;
  fake.meta.updateVaultMeta(vault.vaultId, v1);
  ASSERT_FALSE(meta().contains("thresholdIntegrityMacB64"));

  // This unlock goes through both upgrades: first the record gets a MAC, then the share is sealed
  // again with additional data and the record is recomputed over it.
  unlock(vault.password);
  EXPECT_EQ(meta()["thresholdPasswordShareCipherFormat"], 1);
  ASSERT_TRUE(meta().contains("thresholdIntegrityMacB64"));
  EXPECT_EQ(thresholdIntegrityFromMeta(meta())->v, 2);
  // The next unlock verifies the new MAC and writes nothing.
  const int writes = fake.meta.writes;
  unlock(vault.password);
  EXPECT_EQ(fake.meta.writes, writes);
}

TEST(IntegrityDowngrade, VersionOneNeverReplacesVersionTwo) {
  ThresholdIntegrity v2;
  v2.v = 2;
  v2.macB64 = "bWFj";
  ThresholdIntegrity v1;
  v1.v = 1;
  // With no record present a version 1 record is accepted; among these pairs only version 1 over
  // version 2 is refused.
  EXPECT_TRUE(thresholdIntegrityMayReplace(std::nullopt, v1));
  EXPECT_TRUE(thresholdIntegrityMayReplace(v1, v1));
  EXPECT_TRUE(thresholdIntegrityMayReplace(v1, v2));
  EXPECT_TRUE(thresholdIntegrityMayReplace(v2, v2));
  EXPECT_FALSE(thresholdIntegrityMayReplace(v2, v1));
}

TEST_F(ThresholdUnlock, StrippedRecordFromOutsideDoesNotDowngrade) {
  // Someone swaps in another password share and a MAC-less record whose hashes match it.
  auto other = splitVaultKey(Bytes(32, 0x66));
  json patch{{"thresholdPasswordShareCiphertextB64",
              encryptPasswordShare("attacker", vault.salt, other.shares[0], {vault.vaultId, 1, 1}).ciphertextB64}};
  json forged = meta();
  forged.update(patch);
  // Computed over the altered sections, so the hashes agree with the swapped share and only the
  // MAC could give the change away.
  auto record = computeThresholdIntegrity(thresholdSectionFromMeta(forged), didSectionFromMeta(forged), Bytes(32, 0), 9);
  patch.update(thresholdIntegrityToMetaFields(record));
  patch["thresholdIntegrityMacB64"] = nullptr;  // version 1
  // True means the integrity fields were taken out of the patch. The swapped ciphertext stays in
  // it and is written below, next to the record already stored.
  EXPECT_TRUE(dropIntegrityDowngrade(meta(), patch));
  EXPECT_FALSE(patch.contains("thresholdIntegrityThresholdHashB64"));
  fake.meta.updateVaultMeta(vault.vaultId, patch);
  // The kept version 2 record no longer matches the swapped section: refused.
  EXPECT_EQ(errorText([&] { unlock("attacker"); }), kIntegrityFailed);
  // A record with a MAC is not dropped.
  json genuine = thresholdIntegrityToMetaFields(computeThresholdIntegrity(thresholdSectionFromMeta(meta()),
                                                                          didSectionFromMeta(meta()), vault.material, 10));
  // This record keeps its MAC and so counts as version 2, which may replace the stored version 2
  // record.
  EXPECT_FALSE(dropIntegrityDowngrade(meta(), genuine));
}

}  // namespace
}  // namespace obx::core::keys
