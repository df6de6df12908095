/*
 * Runs the password unlock, verifier and check functions against fake services, starting each test
 * from a record that has a salt but no verifier, key wrap or Vault Key DID. The unlock tests add
 * one kind of proof (verifier, DID, decryption callback, new-vault flag) and watch whether the
 * call throws, returns or stores a wrap. Unlocks read the record through a live reference, so a
 * wrap stored by one call changes the path of the next and the order of calls within a test
 * matters.
 */
#include "core/keys/password_vault.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/keys/fake_services.h"
#include "core/keys/password_kdf_cost_for_tests.h"
#include "core/keys/vault_did.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;

class PasswordVault : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the fakes and destroyed after them, covering each
  // derivation in the test bodies.
  PasswordKdfCostForTests kdfCost;  // every key here is derived and checked here
  FakeKeyServices fake;
  KeyServices services = fake.services();
  Bytes salt = saltFromHex("00112233445566778899aabbccddeeff");
  std::string id = "pw-vault";

  void SetUp() override {
    fake.meta.records[id] = json{{"vaultId", id}, {"displayName", "Old"}, {"saltHex", bytesToHex(salt)}, {"createdAt", 1}};
  }
  json& meta() { return fake.meta.records[id]; }
  bool hasWrap() { return meta().contains("wrappedVaultKeyByPasswordCiphertextB64"); }
};

TEST_F(PasswordVault, VerifierGuardsTheFirstWrapAndTheWrapPathFollows) {
  setPasswordVerifier(services, id, derivePasswordKey("right", salt));
  ASSERT_EQ(fake.events.published.size(), 1u);
  EXPECT_EQ(fake.events.published[0]["type"], "VaultPasswordVerifierSet");
  EXPECT_EQ(fake.events.published[0]["verifierIv"], meta()["verifierIv"]);

  // A copy, not a reference: comparing it afterwards shows that a failed unlock wrote nothing to
  // the record.
  const json before = meta();
  EXPECT_EQ(errorText([&] { unlockPasswordVaultKey(services, id, "wrong", salt, meta()); }), "Incorrect master password.");
  EXPECT_EQ(meta(), before);

  const auto first = unlockPasswordVaultKey(services, id, "right", salt, meta());
  EXPECT_TRUE(hasWrap());
  EXPECT_EQ(first.vaultKeyMaterial, derivePasswordBits("right", salt));
  // Next unlock takes the wrap path: same material; a wrong password fails at the wrap.
  const auto second = unlockPasswordVaultKey(services, id, "right", salt, meta());
  EXPECT_EQ(second.vaultKeyMaterial, first.vaultKeyMaterial);
  EXPECT_EQ(errorText([&] { unlockPasswordVaultKey(services, id, "wrong", salt, meta()); }), "Incorrect master password.");
  // Takes no services, so the material can come only from the password, the salt and the wrap
  // already in the metadata.
  EXPECT_EQ(resolvePasswordVaultKeyMaterial("right", salt, meta()), first.vaultKeyMaterial);
}

TEST_F(PasswordVault, WithoutVerifierAWrongPasswordIsNeverMadePermanent) {
  // Proven by the Vault Key DID the vault already carries.
  meta()["keyDid"] = derivePasswordVaultKeyDid("right", bytesToHex(salt)).keyDid;
  EXPECT_EQ(errorText([&] { unlockPasswordVaultKey(services, id, "typo", salt, meta()); }), "Incorrect master password.");
  EXPECT_FALSE(hasWrap());
  unlockPasswordVaultKey(services, id, "right", salt, meta());
  EXPECT_TRUE(hasWrap());
}

TEST_F(PasswordVault, WithoutVerifierOrDidADecryptionCheckProvesThePassword) {
  const AesKey rightKey = importVaultKey(derivePasswordBits("right", salt));
  const auto item = encryptString(rightKey, "an item");
  PasswordUnlockOptions options;
  // A failed decryption becomes false instead of escaping, so the unlock itself decides the
  // outcome and reports its own message.
  options.proveVaultKey = [&](const AesKey& candidate) {
    try {
      return decryptString(candidate, item.ciphertext, item.iv) == "an item";
    } catch (const Error&) {
      return false;
    }
  };
  EXPECT_EQ(errorText([&] { unlockPasswordVaultKey(services, id, "typo", salt, meta(), options); }),
            "Incorrect master password.");
  EXPECT_FALSE(hasWrap());
  // Nothing to prove against: the key is returned but no wrap is stored yet.
  EXPECT_FALSE(unlockPasswordVaultKey(services, id, "typo", salt, meta()).passwordProven);
  EXPECT_FALSE(hasWrap());
  // The unproven "typo" above left nothing behind, so the right password can still be proven and
  // stored.
  EXPECT_TRUE(unlockPasswordVaultKey(services, id, "right", salt, meta(), options).passwordProven);
  EXPECT_TRUE(hasWrap());
}

TEST_F(PasswordVault, NewDecoyVaultGetsRandomMaterialAndAWrap) {
  PasswordUnlockOptions options;
  options.isNewVault = true;
  const auto created = unlockPasswordVaultKey(services, id, "1234", salt, meta(), options);
  EXPECT_NE(created.vaultKeyMaterial, derivePasswordBits("1234", salt));
  // Called without options on purpose: the random material cannot be derived from the password, so
  // getting it back shows the first call stored a wrap.
  EXPECT_EQ(unlockPasswordVaultKey(services, id, "1234", salt, meta()).vaultKeyMaterial, created.vaultKeyMaterial);
}

TEST_F(PasswordVault, VerifyAndCheckMasterPassword) {
  // No verifier: any password is accepted by verify, check says false.
  EXPECT_NO_THROW(verifyMasterPassword(services, id, nullptr, {std::string("anything"), salt, false}));
  EXPECT_FALSE(checkMasterPassword(services, id, "anything", salt));

  setPasswordVerifier(services, id, derivePasswordKey("right", salt));
  EXPECT_TRUE(checkMasterPassword(services, id, "right", salt));
  // One trailing space is a different password: input is not trimmed before derivation.
  EXPECT_FALSE(checkMasterPassword(services, id, "right ", salt));
  EXPECT_NO_THROW(verifyMasterPassword(services, id, nullptr, {std::string("right"), salt, false}));
  EXPECT_EQ(errorText([&] { verifyMasterPassword(services, id, nullptr, {std::string("wrong"), salt, false}); }),
            "Incorrect master password.");

  // An older vault whose verifier was made under its operational key.
  const AesKey operational = importVaultKey(Bytes(32, 0x33));
  // Replaces the verifier made for "right". From here that password no longer matches, so a pass
  // has to come from the key handed in as fallback.
  setPasswordVerifier(services, id, operational);
  EXPECT_NO_THROW(verifyMasterPassword(services, id, &operational, {std::string("right"), salt, true}));
  // With no password given, the key is checked directly and the legacy flag can stay false.
  EXPECT_NO_THROW(verifyMasterPassword(services, id, &operational, {}));
  const AesKey other = importVaultKey(Bytes(32, 0x34));
  EXPECT_EQ(errorText([&] { verifyMasterPassword(services, id, &other, {std::string("right"), salt, true}); }),
            "Incorrect master password.");
}

}  // namespace
}  // namespace obx::core::keys
