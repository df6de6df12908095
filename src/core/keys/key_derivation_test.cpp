/*
 * Checks key derivation and record encryption against fixed vectors, against Node's WebCrypto and
 * through round trips. The vectors and the script spell out labels and the iteration count as
 * literals, so a changed constant shows up as a mismatch instead of altering both sides. One test
 * lowers the process-wide PBKDF2 count through PasswordKdfCostForTests; the others that compare
 * real password keys need the full count in force. Error cases compare the exact message text,
 * because callers are promised one wording for each kind of failure.
 */
#include "core/keys/key_derivation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/keys/password_kdf_cost_for_tests.h"
#include "core/keys/test_oracles.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;

std::string hexOf(ByteView b) { return util::hexEncode(b); }

// Each label is an input to HKDF, so editing one yields a different key and whatever was sealed
// under the former key no longer opens.
TEST(KeyDerivation, LabelsAndConstants) {
  const std::pair<const char*, const char*> labels[] = {
      {kMasterKekLabel, "obx/v1/master-kek"},
      {kVaultDidSignLabel, "obx/v1/vault-did/ecdsa/sign"},
      {kVaultDidAgreeLabel, "obx/v1/vault-did/ecdh/agree"},
      {kWebauthnUnlockLabel, "obx:webauthn-unlock:v1"},
      {kNativeBiometricUnlockLabel, "obx:native-biometric-unlock:v1"},
      {kShareDevWebauthnLabel, "obx:share-dev:webauthn-prf:v1"},
      {kShareDevNativeBiometricLabel, "obx:share-dev:native-biometric:v1"},
      {kShareDevSoftwareLabel, "obx:share-dev:software-local:v1"},
      {kDefaultVaultWrapLabel, "obx:default-vault:wrap:v1"},
  };
  for (const auto& [value, expected] : labels) EXPECT_STREQ(value, expected);
  // The length pins the text's size only: 30 is "obx/v1/" (7) plus "threshold-integrity" (19) plus
  // "/mac" (4).
  EXPECT_EQ(std::string(kThresholdIntegrityMacLabel).size(), 30u);
  EXPECT_EQ(std::string(kVerifierPlaintext).size(), 24u);
  EXPECT_EQ(kPbkdf2Iterations, 100000u);
}

// Hand-checked with Python's hashlib/hmac (PBKDF2-HMAC-SHA-256, HKDF-SHA-256 with an empty salt).
TEST(KeyDerivation, PasswordBitsAndMasterKekVectors) {
  // `bits` is the PBKDF2 result and `kek` the HKDF result made from it, so a mismatch shows which
  // of the two stages changed. The second password has a space at each end and a two-byte letter,
  // which catches trimming or re-encoding.
  struct Case {
    const char* password;
    const char* saltHex;
    const char* bits;
    const char* kek;
  };
  const Case cases[] = {
      {"correct horse battery staple", "000102030405060708090a0b0c0d0e0f",
       "49d49c25f597846209f0d92e7770ab64e1c75e94b4ce6c509265ee67175d2a1e",
       "171b2dd81bc81e1a04f02c23bd4200242b5025e64f6e80924f75135673e97635"},
      {" p\xC3\xA4ssword ", "ffeeddccbbaa99887766554433221100",
       "7aa8a4fe1644327cc0c9d3f877b3ea1af03788541008e0dc4ca527a85e8488de",
       "e4ce7f0be64f4ae2aa0bda6ccf7aee3f9385ff77547dd72f4d08d1661da1e458"},
  };
  for (const auto& c : cases) {
    const Bytes salt = saltFromHex(c.saltHex);
    EXPECT_EQ(hexOf(derivePasswordBits(c.password, salt)), c.bits);
    EXPECT_EQ(hexOf(deriveMasterKek(c.password, salt).bytes()), c.kek);
    // Compared with `bits`, not `kek`: derivePasswordKey uses the PBKDF2 output directly as the
    // key, without the HKDF step.
    EXPECT_EQ(hexOf(derivePasswordKey(c.password, salt).bytes()), c.bits);
  }
}

// Runs the derivations in a second implementation and has it open a ciphertext sealed here.
// WebCrypto expects the GCM tag at the end of the ciphertext, so a successful decryption also
// confirms the stored layout.
TEST(KeyDerivation, NodeWebCryptoDerivesTheSameKeysAndOpensOurCiphertexts) {
  const std::string password = " Pass\xC3\xA9 word ";
  const Bytes salt = saltFromHex("0f0e0d0c0b0a09080706050403020100");
  const Bytes secret(32, 0x42);
  const AesKey kek = deriveMasterKek(password, salt);
  // The script repeats "aad|1" as its additional data; if the two differed, its decrypt call would
  // reject the ciphertext.
  const auto sealed = encryptBytesToBase64(kek, obx::asBytes("share bytes"), obx::asBytes(std::string_view("aad|1")));
  const json input{{"password", password},
                   {"salt", hexOf(salt)},
                   {"secret", hexOf(secret)},
                   {"vaultId", "vault-1"},
                   {"ciphertext", sealed.ciphertext},
                   {"iv", sealed.iv}};
  // The script derives with 100000 iterations whatever this process uses, so the comparison of
  // `bits` and `kek` holds only while no lowered count is in force.
  const json out = testing::runNode(R"JS(
const enc = new TextEncoder();
const base = await subtle.importKey('raw', enc.encode(INPUT.password), 'PBKDF2', false, ['deriveBits']);
const bits = await subtle.deriveBits({name: 'PBKDF2', hash: 'SHA-256', salt: unhex(INPUT.salt), iterations: 100000}, base, 256);
const hkdf = async (ikm, label) => {
  const k = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return hex(await subtle.deriveBits({name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: enc.encode(label)}, k, 256));
};
const kekHex = await hkdf(bits, 'obx/v1/master-kek');
const kek = await subtle.importKey('raw', unhex(kekHex), 'AES-GCM', false, ['decrypt']);
const plain = await subtle.decrypt({name: 'AES-GCM', iv: unb64(INPUT.iv), additionalData: enc.encode('aad|1')}, kek, unb64(INPUT.ciphertext));
const s = unhex(INPUT.secret);
console.log(JSON.stringify({
  bits: hex(bits), kek: kekHex, plain: new TextDecoder().decode(plain),
  webauthn: await hkdf(s, 'obx:webauthn-unlock:v1'),
  native: await hkdf(s, 'obx:native-biometric-unlock:v1'),
  devWebauthn: await hkdf(s, 'obx:share-dev:webauthn-prf:v1'),
  devNative: await hkdf(s, 'obx:share-dev:native-biometric:v1'),
  devSoftware: await hkdf(s, 'obx:share-dev:software-local:v1'),
  defaultVault: await hkdf(s, 'obx:default-vault:wrap:v1|' + INPUT.vaultId),
}));
)JS",
                                    input);
  // Stops with the whole output printed, so the comparisons below do not run on fields that are
  // absent.
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["bits"], hexOf(derivePasswordBits(password, salt)));
  EXPECT_EQ(out["kek"], hexOf(kek.bytes()));
  EXPECT_EQ(out["plain"], "share bytes");
  EXPECT_EQ(out["webauthn"], hexOf(deriveWebauthnUnlockKey(secret).bytes()));
  EXPECT_EQ(out["native"], hexOf(deriveNativeBiometricUnlockKey(secret).bytes()));
  EXPECT_EQ(out["devWebauthn"], hexOf(deriveShareDevWebauthnKey(secret).bytes()));
  EXPECT_EQ(out["devNative"], hexOf(deriveShareDevNativeBiometricKey(secret).bytes()));
  EXPECT_EQ(out["devSoftware"], hexOf(deriveShareDevSoftwareKey(secret).bytes()));
  EXPECT_EQ(out["defaultVault"], hexOf(deriveDefaultVaultWrapKey(secret, "vault-1").bytes()));
}

TEST(KeyDerivation, PasswordsAreTakenExactlyAsGiven) {
  const Bytes salt = saltFromHex("000102030405060708090a0b0c0d0e0f");
  // Differs from `salt` in the lowest bit of the last byte alone, 0x0e against 0x0f.
  const Bytes otherSalt = saltFromHex("000102030405060708090a0b0c0d0e0e");
  const auto base = hexOf(deriveMasterKek("caf\xC3\xA9", salt).bytes());
  EXPECT_NE(base, hexOf(deriveMasterKek("caf\xC3\xA9", otherSalt).bytes()));
  EXPECT_NE(base, hexOf(deriveMasterKek("caf\xC3\xA9 ", salt).bytes()));
  // Both spellings display as the same word, but the bytes are C3 A9 in one and 65 CC 81 in the
  // other. Normalising passwords before derivation would make them equal and change the keys of
  // existing vaults.
  EXPECT_NE(base, hexOf(deriveMasterKek("cafe\xCC\x81", salt).bytes()));  // NFD form
}

// The program derives with kPbkdf2Iterations; tests may lower the count while they ask, and the real
// one is back once the last of them has gone, in whatever order they go.
TEST(KeyDerivation, TestsLowerTheIterationCountOnlyWhileTheyAsk) {
  const Bytes salt = saltFromHex("000102030405060708090a0b0c0d0e0f");
  // Calls the primitive with an explicit count, so the expected value does not depend on the
  // process-wide setting being tested.
  const auto pbkdf2 = [&](std::uint32_t iterations) {
    return hexOf(crypto::pbkdf2HmacSha256(obx::asBytes(std::string_view("pw")), salt, iterations, 32));
  };
  // Requires that no PasswordKdfCostForTests object is alive when the test starts.
  EXPECT_EQ(passwordKdfIterations(), kPbkdf2Iterations);
  // Held by pointer so that the first object can go before the second; plain scoped objects would
  // be destroyed in reverse order.
  auto first = std::make_unique<PasswordKdfCostForTests>();
  EXPECT_EQ(passwordKdfIterations(), kTestPbkdf2Iterations);
  EXPECT_EQ(hexOf(derivePasswordBits("pw", salt)), pbkdf2(kTestPbkdf2Iterations));
  auto second = std::make_unique<PasswordKdfCostForTests>(kTestPbkdf2Iterations);
  // A differing count is refused while two objects are alive. Were the refused object counted, the
  // tally would stay at one after both resets and the real count would not return below.
  EXPECT_EQ(errorText([] { PasswordKdfCostForTests other(2); }),
            "Another PBKDF2 iteration count is in force for the tests of this process.");
  first.reset();
  EXPECT_EQ(passwordKdfIterations(), kTestPbkdf2Iterations);
  second.reset();
  EXPECT_EQ(passwordKdfIterations(), kPbkdf2Iterations);
  EXPECT_EQ(hexOf(derivePasswordBits("pw", salt)), pbkdf2(kPbkdf2Iterations));
  {
    // With no other object alive, a new count is accepted, including the 2 refused above.
    PasswordKdfCostForTests two(2);
    EXPECT_EQ(hexOf(derivePasswordBits("pw", salt)), pbkdf2(2));
  }
  // Zero is refused for its own reason even though no other object is alive, and the real count
  // stays in place.
  EXPECT_EQ(errorText([] { PasswordKdfCostForTests none(0); }),
            "A password derivation needs at least one PBKDF2 iteration.");
  EXPECT_EQ(passwordKdfIterations(), kPbkdf2Iterations);
}

TEST(RecordCrypto, RoundTripsAndEveryFailureReadsTheSame) {
  const AesKey key = importVaultKey(Bytes(32, 7));
  const AesKey other = importVaultKey(Bytes(32, 8));
  const auto text = encryptString(key, "h\xC3\xA9llo");
  EXPECT_EQ(decryptString(key, text.ciphertext, text.iv), "h\xC3\xA9llo");
  // Decoded before measuring: 12 bytes take 16 Base64 characters.
  EXPECT_EQ(util::base64Decode(text.iv).size(), 12u);
  const Bytes aad = obx::toBytes("record-1");
  const auto withAad = encryptBytesToBase64(key, Bytes{1, 2, 3}, ByteView(aad));
  EXPECT_EQ(decryptBytes(key, withAad.ciphertext, withAad.iv, ByteView(aad)), (Bytes{1, 2, 3}));
  const auto raw = encryptBytes(key, Bytes{9});
  // encryptBytes returns raw ciphertext but a Base64 IV, so the ciphertext has to be encoded
  // before decryptBytes can take it.
  EXPECT_EQ(decryptBytes(key, util::base64Encode(raw.ciphertextBytes), raw.iv), Bytes{9});

  Bytes aadChanged = aad;
  // One flipped bit, with the length unchanged, is enough to fail authentication.
  aadChanged.back() ^= 1;
  std::string flipped = text.ciphertext;
  // Swaps one valid Base64 character for another, so decoding succeeds and the failure comes from
  // the tag check. Malformed Base64 has its own case below.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // Held as callables so that each failure happens inside errorText in the loop, with its name
  // printed on a mismatch.
  const std::pair<const char*, std::function<void()>> failures[] = {
      {"wrong key", [&] { decryptString(other, text.ciphertext, text.iv); }},
      {"changed byte", [&] { decryptString(key, flipped, text.iv); }},
      {"aad one byte off", [&] { decryptBytes(key, withAad.ciphertext, withAad.iv, ByteView(aadChanged)); }},
      {"aad missing", [&] { decryptBytes(key, withAad.ciphertext, withAad.iv); }},
      {"bad base64", [&] { decryptString(key, "%%%", text.iv); }},
      {"empty iv", [&] { decryptString(key, text.ciphertext, ""); }},
  };
  for (const auto& [name, run] : failures) {
    EXPECT_EQ(errorText(run), "Decryption failed. Wrong password or corrupted data.") << name;
  }
  // The same wrong-key failure reads differently here, because unwrapVaultKeyMaterial replaces the
  // general message.
  EXPECT_EQ(errorText([&] { unwrapVaultKeyMaterial(other, text.ciphertext, text.iv); }), "Incorrect master password.");
}

TEST(KeyDerivation, SaltHexAndBase64Helpers) {
  EXPECT_EQ(generateSalt().size(), 16u);
  // Two calls must give different random salts; 16 random bytes repeat by chance with odds of 1 in
  // 2^128.
  EXPECT_NE(generateSalt(), generateSalt());
  EXPECT_EQ(bytesToHex(Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
  // Upper-case digits are accepted on input, while bytesToHex writes lower case.
  EXPECT_EQ(saltFromHex("000102030405060708090A0B0C0D0E0F")[15], 0x0F);
  EXPECT_EQ(errorText([] { saltFromHex("0011"); }), "Invalid salt length");
  // An even number of valid digits, so nothing but the length can be the reason for refusal.
  EXPECT_EQ(errorText([] { saltFromHex(std::string(34, '0')); }), "Invalid salt length");
  EXPECT_EQ(errorText([] { importVaultKey(Bytes(31)); }), "Invalid vault key material length.");

  const std::pair<const char*, const char*> normalize[] = {
      {"-_8", "+/8="},             // Base64url without padding
      {"AQID\r\nBA", "AQIDBA=="},  // line-wrapped
      {"ab c", "ab+c"},            // "+" that became a space in a URL
      {"\tAQ", "AQ=="},
      {"", ""},
  };
  for (const auto& [in, out] : normalize) EXPECT_EQ(normalizeBase64(in), out) << in;
  // Traces the whole path: "-_8" becomes "+/8=", whose values 62, 63 and 60 are the bits 111110
  // 111111 111100. The first sixteen give FB FF and the last two are padding.
  EXPECT_EQ(base64ToBytes(normalizeBase64("-_8")), (Bytes{0xFB, 0xFF}));
  EXPECT_EQ(bytesToBase64(Bytes{0xFB, 0xFF}), "+/8=");
}

}  // namespace
}  // namespace obx::core::keys
