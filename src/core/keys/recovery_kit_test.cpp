/*
 * Pins the byte layouts of the enrolment metadata, the bundle and the kit file, then takes whole
 * kits through building, reading, tampering and re-derivation on a fake threshold vault. The wire
 * tests compare the encoder with bytes written out by hand, and cut or splice those bytes at fixed
 * offsets, so a layout change has to be made in sampleWire and in the offsets together. The
 * fixture tests build a kit from the vault's password and device binding and compare what is read
 * back with what the vault was created with. Refusals are mostly compared by message text, and one
 * test pins the exception classes as well.
 */
#include "core/keys/recovery_kit.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/cbf_box.h"
#include "core/keys/password_kdf_cost_for_tests.h"
#include "core/keys/threshold_fixture.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;

const char* const kSignDid = "did:key:zDnaerDaTF5BXEavCrfRZEk316dpbLsfPDZ3WJ5hRTPFU2169";
const char* const kAgreeMultikey = "zDnaerx9CtbPJ1q36T5Ln5wYt3MQYeGRG5ehnPAmxcf5mDZpv";

// Neighbouring fields hold different values so that a swap shows up in the bytes: the three
// threshold counters are 2, 3 and 4, and the base64 fields decode to 01 02, then 03, 04, 05, 06
// and 07. sampleWire spells out the same values, so the two change together.
EnrollmentMeta sampleMeta() {
  EnrollmentMeta m;
  m.identity = {1, "000102030405060708090a0b0c0d0e0f", "Vault"};
  m.threshold.polynomialVersion = 2;
  m.threshold.rotationEpoch = 3;
  m.threshold.fastUnlockRevocationEpoch = 4;
  m.threshold.passwordShareCiphertextB64 = "AQI=";
  m.threshold.passwordShareIvB64 = "Aw==";
  m.threshold.passwordShareCipherFormat = 1;
  m.did.rotationEpoch = 3;
  m.did.keyDid = kSignDid;
  m.did.agreePublicKeyMultibase = kAgreeMultikey;
  m.did.signWrappedPrivateKey = "BA==";
  m.did.signWrappedPrivateKeyIv = "BQ==";
  m.did.agreeWrappedPrivateKey = "Bg==";
  m.did.agreeWrappedPrivateKeyIv = "Bw==";
  // The order is version, rotation epoch, polynomial version, two hashes, MAC, time. The time
  // needs five bytes, so a field cut to 32 bits would lose its leading 01.
  m.thresholdIntegrity = {2, 3, 2, util::base64Encode(Bytes(32, 0xA1)), util::base64Encode(Bytes(32, 0xB2)),
                          util::base64Encode(Bytes(32, 0xC3)), 0x0102030405};
  return m;
}

// The wire form written out field by field.
Bytes sampleWire() {
  Bytes b;
  auto u8 = [&](std::uint64_t v) { b.push_back(std::uint8_t(v)); };
  // Writes the low `n` bytes of `v`, highest first: be(57, 2) shifts by 8 and then by 0, giving 00
  // 39.
  auto be = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) u8(v >> (8 * i));
  };
  auto raw = [&](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
  // Texts carry a two-byte length and blobs a four-byte one; the offsets in the splicing tests
  // depend on this difference.
  auto text = [&](const std::string& s) { be(s.size(), 2); raw(obx::toBytes(s)); };
  auto blob = [&](const Bytes& x) { be(x.size(), 4); raw(x); };
  u8(5);                                                   // version
  raw(util::hexDecode("000102030405060708090a0b0c0d0e0f"));  // salt
  text("Vault");
  // The comma operator runs left to right, so several writes on one line still land in the order
  // written.
  u8(2), u8(3);                    // k, n
  be(2, 4), be(3, 4), be(4, 4);    // polynomialVersion, rotationEpoch, fastUnlockRevocationEpoch
  blob({1, 2}), blob({3});         // password share ciphertext, IV
  u8(1);                           // cipher format
  be(3, 4);                        // did rotationEpoch
  text(kSignDid);
  text(kAgreeMultikey);
  blob({4}), blob({5}), blob({6}), blob({7});
  be(3, 4), be(2, 4);              // integrity rotationEpoch, polynomialVersion
  u8(1);                           // integrity present
  blob(Bytes(32, 0xA1)), blob(Bytes(32, 0xB2));
  be(0x0102030405, 8);             // computedAt
  u8(2);                           // integrity version
  blob(Bytes(32, 0xC3));           // mac
  return b;
}

TEST(EnrollmentWire, ByteLayoutAndRoundTrip) {
  const Bytes wire = encodeEnrollmentMetaWire(sampleMeta());
  // Compared as hex so that a mismatch prints readable bytes.
  EXPECT_EQ(util::hexEncode(wire), util::hexEncode(sampleWire()));
  const EnrollmentMeta back = decodeEnrollmentMetaWire(wire);
  // Compared with the normalised sample, not the raw one, because decoding also fills in public
  // key fields that are not on the wire.
  EXPECT_EQ(back, normalizeEnrollmentMetaPortable(sampleMeta()));
  // Eight characters is the length of "did:key:", so the signing key is the DID without its
  // prefix.
  EXPECT_EQ(back.did.signPublicKeyMultibase, std::string(kSignDid).substr(8));
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(back.did.agreePublicKeyJwkJson->rfind(R"({"kty":"EC","crv":"P-256","x":")", 0), 0u);
  EXPECT_EQ(back.thresholdIntegrity.v, 2);
  // The fields filled in by decoding must not leak into the bytes when the result is encoded
  // again.
  EXPECT_EQ(encodeEnrollmentMetaWire(back), wire);
}

TEST(EnrollmentWire, IntegrityPresenceAndVersion) {
  EnrollmentMeta noRecord = sampleMeta();
  // A zero time means there is no integrity record: the hashes come back empty and the version as
  // 1, although the sample says 2. The rotation epoch survives because it is written ahead of the
  // presence flag.
  noRecord.thresholdIntegrity.computedAt = 0;
  const auto decoded = decodeEnrollmentMetaWire(encodeEnrollmentMetaWire(noRecord));
  EXPECT_EQ(decoded.thresholdIntegrity.v, 1);
  EXPECT_EQ(decoded.thresholdIntegrity.thresholdHashB64, "");
  EXPECT_EQ(decoded.thresholdIntegrity.computedAt, 0);
  EXPECT_EQ(decoded.thresholdIntegrity.rotationEpoch, 3);

  Bytes v3 = sampleWire();
  // 37 is 1 version byte, 4 length bytes and 32 MAC bytes, the tail of the sample.
  v3.resize(v3.size() - 37);  // drop the version byte and the MAC blob
  v3.push_back(3);            // any version but 2 reads as 1, without MAC
  const auto old = decodeEnrollmentMetaWire(v3);
  EXPECT_EQ(old.thresholdIntegrity.v, 1);
  EXPECT_EQ(old.thresholdIntegrity.macB64, "");
}

TEST(EnrollmentWire, RefusalsCarryTheirTexts) {
  auto withName = [](const std::string& name) {
    EnrollmentMeta m = sampleMeta();
    m.identity.displayName = name;
    return m;
  };
  // Splices a name in by hand, since the encoder refuses the invalid ones. The first 17 bytes are
  // version and salt; after the new length and name, the copy resumes behind the old 2-byte length
  // and the 5 bytes of "Vault". A 65-character name gets the length 00 41.
  auto wireWithName = [](const std::string& name) {
    Bytes b = sampleWire();
    Bytes out(b.begin(), b.begin() + 17);
    out.push_back(std::uint8_t(name.size() >> 8));
    out.push_back(std::uint8_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), b.begin() + 17 + 2 + 5, b.end());
    return out;
  };
  Bytes trailing = sampleWire();
  trailing.push_back(0);
  Bytes version4 = sampleWire();
  version4[0] = 4;
  EnrollmentMeta shortSalt = sampleMeta();
  shortSalt.identity.saltHex = "0001";
  EnrollmentMeta notDidKey = sampleMeta();
  notDidKey.did.keyDid = "did:web:example.com";
  EnrollmentMeta noAgree = sampleMeta();
  noAgree.did.agreePublicKeyMultibase.reset();
  EnrollmentMeta noWrapped = sampleMeta();
  // An empty string counts as missing, just as the reset optional above does.
  noWrapped.did.agreeWrappedPrivateKeyIv = "";
  const std::string name65(65, 'n');
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* text;
  };
  const Case cases[] = {
      {"version 4", [&] { decodeEnrollmentMetaWire(version4); }, "Unsupported enrollment metadata wire version."},
      {"trailing byte", [&] { decodeEnrollmentMetaWire(trailing); }, "Trailing bytes in enrollment metadata wire."},
      {"name 65 encode", [&] { encodeEnrollmentMetaWire(withName(name65)); },
       "Enrollment metadata has an invalid vault display name."},
      {"name 65 decode", [&] { decodeEnrollmentMetaWire(wireWithName(name65)); },
       "Enrollment metadata has an invalid vault display name."},
      {"blank name", [&] { encodeEnrollmentMetaWire(withName("   ")); },
       "Enrollment metadata has an invalid vault display name."},
      {"salt 2 bytes", [&] { encodeEnrollmentMetaWire(shortSalt); }, "Enrollment salt must be 16 bytes."},
      {"did:web", [&] { encodeEnrollmentMetaWire(notDidKey); }, "Enrollment Key DID must use did:key format."},
      {"no agree key", [&] { encodeEnrollmentMetaWire(noAgree); },
       "Enrollment metadata is missing agree public key multibase."},
      {"no wrapped IV", [&] { encodeEnrollmentMetaWire(noWrapped); },
       "Enrollment metadata is missing wrapped Key DID private keys."},
      {"rehydrate without DID", [] { EnrollmentMeta m = sampleMeta(); m.did.keyDid.reset(); rehydrateEnrollmentMetaDid(m); },
       "Enrollment metadata is missing Key DID."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.run), c.text) << c.name;

  // The decoder keeps the trimmed name; 64 characters pass.
  EXPECT_EQ(decodeEnrollmentMetaWire(wireWithName("  My vault \t")).identity.displayName, "My vault");
  // The longest name allowed; the table above refuses one character more.
  EXPECT_EQ(decodeEnrollmentMetaWire(wireWithName(std::string(64, 'n'))).identity.displayName.size(), 64u);
  // 64 characters that take more UTF-8 bytes still count as 64.
  std::string wide;
  // Each round adds one two-byte character, so the name is 128 bytes long but 64 characters, and a
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  EXPECT_NO_THROW(encodeEnrollmentMetaWire(withName(wide)));

  // Every truncation fails cleanly.
  const Bytes wire = sampleWire();
  // Cuts after each byte from 1 up to one short of the full length, so that every field and every
  // length prefix is broken at least once.
  for (std::size_t n = 1; n < wire.size(); ++n) {
    const std::string text = errorText([&] { decodeEnrollmentMetaWire(ByteView(wire).first(n)); });
    EXPECT_EQ(text, "Unexpected end of wire payload.") << n;
  }
}

TEST(EnrollmentWire, EmptyWireFieldsOnDecode) {
  // An empty keyDid text, an empty agreement key and an empty wrapped key each have their text.
  Bytes b = sampleWire();
  // Offset of the DID's length prefix: version 1, salt 16, name 2 + 5, k and n 2, three counters
  // 12, ciphertext blob 6, IV blob 5, format 1, DID epoch 4, which makes 54.
  const std::size_t didAt = 1 + 16 + 2 + 5 + 2 + 12 + 6 + 5 + 1 + 4;
  Bytes emptyDid(b.begin(), b.begin() + didAt);
  emptyDid.push_back(0), emptyDid.push_back(0);
  // Resumes behind the old prefix and the 57 characters of the DID, leaving the rest of the wire
  // intact so that only the empty DID can be the cause.
  emptyDid.insert(emptyDid.end(), b.begin() + didAt + 2 + 57, b.end());
  EXPECT_EQ(errorText([&] { decodeEnrollmentMetaWire(emptyDid); }), "Enrollment metadata is missing Key DID.");
}

TEST(RecoveryKitFileName, Slugs) {
  // A run of other characters becomes one hyphen, so " / " and the accented letter with " & " each
  // shrink to "-", while underscores and hyphens stay. An empty name falls back to "vault", and
  // the 43-character name is cut to 40.
  const std::pair<const char*, const char*> cases[] = {
      {"My vault / 2024", "My-vault-2024.obxrecovery"},
      {"", "vault.obxrecovery"},
      {"Caf\xC3\xA9 & co", "Caf-co.obxrecovery"},
      {"a_b-c", "a_b-c.obxrecovery"},
      {"0123456789012345678901234567890123456789XYZ", "0123456789012345678901234567890123456789.obxrecovery"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(recoveryKitDownloadFilename(name), file) << name;
  EXPECT_STREQ(kRecoveryKitMediaType, "application/octet-stream");
}

class RecoveryKitTest : public ::testing::Test {
 protected:
  PasswordKdfCostForTests kdfCost;  // the kits are built and read here
  FakeKeyServices fake;
  testing::FakeDeviceShareBinding binding;
  // Needs `fake` and `binding` already constructed, so it has to stay below them.
  testing::ThresholdVault vault = testing::createThresholdVault(fake, binding, "My vault / 2024");
  KeyServices services = fake.services();
};

TEST_F(RecoveryKitTest, BuiltKitReadsBackAndOpensWithThePassword) {
  const Bytes kit = buildRecoveryKitFromPassword(services, binding, vault.vaultId, vault.password);
  ASSERT_EQ(obx::toString(ByteView(kit).first(4)), "OBXR");
  EXPECT_EQ(kit[4], 1);
  const RecoveryKit parsed = parseRecoveryKitBytes(kit);
  EXPECT_EQ(parsed.exportedAtSec, fake.now / 1000);
  EXPECT_EQ(parsed.recoveryShare.index, 3);
  EXPECT_EQ(parsed.recoveryShare.data, vault.recoveryShare.data);
  EXPECT_EQ(parsed.enrollmentMeta.identity.displayName, "My vault / 2024");
  EXPECT_EQ(parsed.enrollmentMeta.did.keyDid, vault.didKeys.keyDid);
  EXPECT_NO_THROW(validateEnrollmentMetaForEnroll(parsed.enrollmentMeta));
  // The kit's password share and recovery share rebuild the key material; its MAC verifies.
  const auto& t = parsed.enrollmentMeta.threshold;
  // The salt, ciphertext and counters come from the parsed kit. The vault id is taken from the
  // vault because the enrolment metadata does not carry one.
  const auto pwShare = decryptPasswordShare(
      vault.password, saltFromHex(parsed.enrollmentMeta.identity.saltHex),
      {t.passwordShareCiphertextB64, t.passwordShareIvB64, t.passwordShareCipherFormat},
      {vault.vaultId, t.polynomialVersion, t.rotationEpoch});
  // Password share and recovery share are enough; the device share plays no part here.
  EXPECT_EQ(reconstructVaultKeyMaterial({pwShare, parsed.recoveryShare}), vault.material);
  // Re-deriving twice without a password change gives the same share.
  EXPECT_EQ(rederiveRecoveryShare(services, binding, vault.vaultId, vault.password).recoveryShare.data,
            rederiveRecoveryShare(services, binding, vault.vaultId, vault.password).recoveryShare.data);
  EXPECT_EQ(errorText([&] { rederiveRecoveryShare(services, binding, vault.vaultId, "nope"); }),
            "Incorrect master password.");
  // The setup code carries the same sealed box.
  const auto enroll = decodeReplicaEnrollFromCbfBox(recoveryKitCbfBoxBytes(kit));
  EXPECT_EQ(enroll.enrollmentMeta, parsed.enrollmentMeta);
}

TEST_F(RecoveryKitTest, TruncatedTamperedAndForeignKitsFail) {
  const Bytes kit = buildRecoveryKitFromPassword(services, binding, vault.vaultId, vault.password);
  // Truncation: never a crash, never a kit.
  for (std::size_t n = 0; n < kit.size(); n += 7) {
    EXPECT_THROW(parseRecoveryKitBytes(ByteView(kit).first(n)), Error) << n;
  }
  EXPECT_EQ(errorText([&] { parseRecoveryKitBytes(ByteView(kit).first(3)); }), "Invalid recovery kit file.");
  // Eight bytes include the whole magic, so this gets past the first test and fails on the 9-byte
  // header.
  EXPECT_EQ(errorText([&] { parseRecoveryKitBytes(ByteView(kit).first(8)); }), "Recovery file too short.");
  Bytes v2 = kit;
  v2[4] = 2;
  EXPECT_EQ(errorText([&] { parseRecoveryKitBytes(v2); }), "Unsupported recovery kit version.");
  // Foreign files: a backup container, random bytes.
  Bytes backup = kit;
  backup[3] = 'B';
  EXPECT_EQ(errorText([&] { parseRecoveryKitBytes(backup); }), "Invalid recovery kit file.");
  // Random bytes would have to match all four magic bytes, a chance of one in 2^32, to give
  // another message.
  EXPECT_EQ(errorText([&] { parseRecoveryKitBytes(crypto::randomBytes(200)); }), "Invalid recovery kit file.");

  // Tampering with the password share inside the metadata: the kit parses, the check refuses it.
  RecoveryKit parsed = parseRecoveryKitBytes(kit);
  std::string ct = parsed.enrollmentMeta.threshold.passwordShareCiphertextB64;
  // Picks a letter that differs from the present one and is still valid base64, so the refusal
  // comes from the hash and not from decoding.
  ct[2] = ct[2] == 'A' ? 'B' : 'A';
  parsed.enrollmentMeta.threshold.passwordShareCiphertextB64 = ct;
  EXPECT_EQ(errorText([&] { validateEnrollmentMetaForEnroll(parsed.enrollmentMeta); }), kIntegrityFailed);
  // Flipping any byte of the file either fails to read or fails the check (or touches only the
  // name, the time or the share, which the reader cannot tell).
  int refused = 0;
  for (std::size_t i = 0; i < kit.size(); ++i) {
    // A fresh copy each round, so exactly one byte differs from the good kit.
    Bytes t = kit;
    t[i] ^= 0x40;
    try {
      validateEnrollmentMetaForEnroll(parseRecoveryKitBytes(t).enrollmentMeta);
    } catch (const Error&) {
      ++refused;
    }
  }
  // A lower bound, not an exact count, because some flips go unnoticed. In a kit of 1000 bytes,
  // more than 750 flips would have to be refused.
  EXPECT_GT(refused, static_cast<int>(kit.size() * 3 / 4));
}

TEST_F(RecoveryKitTest, KitOfAnOlderSplitIsOutdatedAndIdentityIsRequired) {
  const RecoveryKit parsed = parseRecoveryKitBytes(buildRecoveryKitFromPassword(services, binding, vault.vaultId, vault.password));
  ThresholdSection newer = parsed.enrollmentMeta.threshold;
  newer.polynomialVersion = 2;
  EXPECT_EQ(errorText([&] { assertRecoveryKitCurrent(parsed.enrollmentMeta.threshold, newer); }), kRecoveryKitOutdated);
  // Has no threshold fields and no DID. The one-byte salt does no harm: the first call throws
  // before parsing it, and the second asks only that it is not empty.
  fake.meta.records["plain"] = json{{"vaultId", "plain"}, {"displayName", "Plain"}, {"saltHex", "00"}, {"createdAt", 1}};
  EXPECT_EQ(errorText([&] { rederiveRecoveryShare(services, binding, "plain", "pw"); }),
            "Recovery kit export is only available for threshold vaults.");
  EXPECT_EQ(errorText([&] { buildEnrollmentMetaFromVault(services, "plain"); }), "Vault Key DID metadata is missing.");
  // The DID is still missing too, but identity is checked first, so its message is the one
  // reported.
  fake.meta.records["plain"].erase("displayName");
  EXPECT_EQ(errorText([&] { buildEnrollmentMetaFromVault(services, "plain"); }), "Vault identity metadata is missing.");
}

TEST_F(RecoveryKitTest, PortableSectionsKeepAVersionTwoRecordAgainstAnOldKit) {
  RecoveryKit parsed = parseRecoveryKitBytes(buildRecoveryKitFromPassword(services, binding, vault.vaultId, vault.password));
  // Turns the fresh record into the older form, version 1 without a MAC, while the vault's own
  // record stays at version 2.
  parsed.enrollmentMeta.thresholdIntegrity.v = 1;
  parsed.enrollmentMeta.thresholdIntegrity.macB64.clear();
  PortableSectionsOptions options{vault.vaultId, std::string("Here"), 42, fake.meta.records[vault.vaultId]};
  const json sections = enrollmentMetaToPortableSections(parsed.enrollmentMeta, options, 7);
  // Name and creation time come from the options, not from the kit, whose name was "My vault /
  // 2024"; the salt is the kit's.
  EXPECT_EQ(sections["identity"], (json{{"v", 1}, {"vaultId", vault.vaultId}, {"displayName", "Here"},
                                        {"saltHex", bytesToHex(vault.salt)}, {"createdAt", 42}}));
  // The vault's current version 2 record wins, so importing an old kit does not take the MAC away.
  EXPECT_EQ(sections["threshold.integrity"]["v"], 2);
  EXPECT_EQ(sections["threshold.integrity"]["macB64"], fake.meta.records[vault.vaultId]["thresholdIntegrityMacB64"]);
  // A new replica (no current record) takes the kit's old record as it is.
  options.currentMeta.reset();
  EXPECT_EQ(enrollmentMetaToPortableSections(parsed.enrollmentMeta, options, 7)["threshold.integrity"]["v"], 1);
}

TEST(RecoveryEnrollBundleCodec, LayoutAndTrailingBytes) {
  const Bytes bundle = encodeRecoveryEnrollBundle({3, Bytes(32, 0xEE), Bytes{1, 2, 3}});
  // 33 as 00 21, counting the index byte, followed by the index 03.
  EXPECT_EQ(util::hexEncode(ByteView(bundle).first(3)), "002103");
  // 35 is the 2-byte length, the index byte and 32 share bytes, so the metadata length starts
  // here.
  EXPECT_EQ(util::hexEncode(ByteView(bundle).subspan(35)), "00000003010203");
  const auto decoded = decodeRecoveryEnrollBundle(bundle);
  EXPECT_EQ(decoded.sharePayload.size(), 33u);
  EXPECT_EQ(decoded.enrollmentMetaBytes, (Bytes{1, 2, 3}));
  Bytes extra = bundle;
  extra.push_back(0);
  EXPECT_EQ(errorText([&] { decodeRecoveryEnrollBundle(extra); }), "Trailing bytes in RecoveryEnrollBundle.");
  const Bytes file = encodeRecoveryKitFile({0x01020304, Bytes{9}});
  // The adjacent literals join into one string: magic and version, time, box bytes.
  EXPECT_EQ(util::hexEncode(file), "4f42585201" "01020304" "09");
  EXPECT_EQ(decodeRecoveryKitFile(file).exportedAtSec, 0x01020304u);
}

// The kit's failures carry the container family's classes: header and bundle faults are box
// errors, a foreign magic a binary one.
TEST(RecoveryKitFileCodec, ErrorClasses) {
  const Bytes file = encodeRecoveryKitFile({7, Bytes{9}});
  Bytes version2 = file;
  version2[4] = 2;
  Bytes foreign = file;
  foreign[3] = 'S';
  Bytes trailing = encodeRecoveryEnrollBundle({1, Bytes(4, 1), Bytes{}});
  trailing.push_back(0);
  // Handlers are tried in order, so the general one must stay last or it would take the two
  // specific classes. A call that does not throw gives an empty string, which matches no row.
  const auto classOf = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const codec::CbfBoxError& e) {
      return std::string("CbfBoxError: ") + e.what();
    } catch (const codec::CbfBinaryError& e) {
      return std::string("CbfBinaryError: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "";
  };
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* error;
  };
  // The first three rows go to the file decoder and the last to the bundle decoder. Only the
  // foreign magic expects the binary class.
  const Case cases[] = {
      {"8 bytes", [&] { decodeRecoveryKitFile(ByteView(file).first(8)); }, "CbfBoxError: Recovery file too short."},
      {"version 2", [&] { decodeRecoveryKitFile(version2); }, "CbfBoxError: Unsupported recovery kit version."},
      {"other magic", [&] { decodeRecoveryKitFile(foreign); }, "CbfBinaryError: Unrecognized recovery kit format."},
      {"bundle trailing byte", [&] { decodeRecoveryEnrollBundle(trailing); },
       "CbfBoxError: Trailing bytes in RecoveryEnrollBundle."},
  };
  for (const auto& c : cases) EXPECT_EQ(classOf(c.call), c.error) << c.what;
}

}  // namespace
}  // namespace obx::core::keys
