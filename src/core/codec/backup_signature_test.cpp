/*
 * Signs small containers in memory, changes them and checks which error verification reports, down
 * to code, reason and detail text. Layout splits a container into header bytes, section table and
 * payload area; a test alters one of these and build() joins them again without renewing hashes or
 * signature, so the change reaches the verifier as it is. section11 writes a signature section
 * field by field, and sigFailure states the expected error. The fixture's fixed key and device id
 * keep the inputs repeatable, while the last test reads a stored batch and its signer from disk.
 */
#include "core/codec/backup_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/codec/backup_test_support.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using namespace backup_testing;
using nlohmann::json;

// A container taken apart into its header, table and payload area, to be changed and put together.
struct Layout {
  // Ends just before the u16 section count, which build() writes anew from entries.size().
  Bytes head;  // the first 27 header bytes
  std::vector<BackupSectionEntry> entries;
  // Entry offsets count from the start of this area, not of the container. A new table entry of 10
  // bytes thus shifts the payloads without changing any offset: with five entries the area starts
  // at 27 + 2 + 50 = 79, with six at 89.
  Bytes area;

  static Layout of(ByteView container) {
    const BackupContainerHeader h = readBackupContainerHeader(container);
    return {Bytes(container.begin(), container.begin() + 27), h.sections,
            Bytes(container.begin() + static_cast<std::ptrdiff_t>(h.payloadsStart), container.end())};
  }
  // Returns the first entry of that id, as a reference into entries that a later push_back may
  // invalidate. An absent id throws, so a test with a wrong id fails instead of changing nothing.
  BackupSectionEntry& entry(std::uint8_t id) {
    for (auto& e : entries)
      if (e.sectionId == id) return e;
    throw std::logic_error("no such section");
  }
  // Adds a payload at the end of the area under a new entry (or moves the entry of `id` there).
  void put(std::uint8_t id, const Bytes& payload, bool replace) {
    // The offset is the area's size before the insert below, so the entry has to be made first.
    // With 500 bytes in the area and a payload of 20, it becomes offset 500 and length 20.
    BackupSectionEntry e{id, 0, static_cast<std::uint32_t>(area.size()), static_cast<std::uint32_t>(payload.size())};
    area.insert(area.end(), payload.begin(), payload.end());
    if (replace) {
      // The former payload stays in the area with no entry pointing to it. Hashes are taken by
      // table entry, so these leftover bytes disturb no check.
      entry(id) = e;
    } else {
      entries.push_back(e);
    }
  }
  Bytes build() const {
    CbfWriter w;
    w.pushBytes(head);
    // Order and widths must match what readBackupContainerHeader reads: the count, then 1 + 1 + 4
    // + 4 bytes for each entry. The entries are written in their present order, repeated ids
    // included.
    w.pushU16(entries.size());
    for (const auto& e : entries) {
      w.pushU8(e.sectionId);
      w.pushU8(e.sectionFlags);
      w.pushU32(e.offset);
      w.pushU32(e.length);
    }
    w.pushBytes(area);
    return w.take();
  }
};

// Writes the values unchecked, which lets a test store version 2, suite 2 or a manifest that is
// not JSON. The length prefixes come from the arguments, so a manifest that grew or shrank still
// leaves the fields after it readable.
Bytes section11(std::uint8_t version, std::string_view manifest, std::uint8_t suite, std::string_view keyDid,
                ByteView signature) {
  CbfWriter w;
  w.pushU8(version);
  w.pushUtf8WithU16Len(manifest);
  w.pushU8(suite);
  w.pushUtf8WithU16Len(keyDid);
  w.pushU16(signature.size());
  w.pushBytes(signature);
  return w.take();
}

class BatchSignature : public ::testing::Test {
 protected:
  // A fixed private scalar, so the public key is the same in each run. Members are initialised in
  // the order of declaration and jwk reads this one, so key has to stay ahead of it.
  crypto::PrivateKey key = crypto::PrivateKey::fromRaw(crypto::KeyAlgorithm::P256, Bytes(32, 0x11));
  // Plain text that is not derived from key: verification compares it with the vault's Key DID and
  // does not check that it encodes the public key.
  std::string keyDid = "did:key:zDnaeBatchSigner";
  std::string device = uuidN(900);
  json jwk = key.publicKey().jwk();

  // Replaces the batch's attachments with one that has a 40-byte blob, so the container holds an
  // attachment index (section 3) and frames (section 4) beside sections 1, 2 and 10.
  Bytes unsignedContainer(const ReplicaBatch& batch = sampleBatch()) {
    ReplicaBatch b = batch;
    b.attachments = {};
    ReplicaAttachment a;
    a.id = uuidN(80);
    a.assetItemId = uuidN(1);
    a.chunkCount = 1;
    b.attachments.push_back(a);
    const AttachmentBlobMap blobs = {{uuidN(80), Bytes(40, 9)}};
    BackupEncodeOptions options;
    options.embedAttachmentBlobs = true;
    options.attachmentBlobs = &blobs;
    return encodeBackupContainer(b, options);
  }
  Bytes sign(ByteView container) { return signBackupContainer(container, {&key, keyDid, device}); }
  Bytes signedContainer() { return sign(unsignedContainer()); }
  // Uses the Key DID and JWK that belong to the signer, so a failure comes from the container and
  // not from the arguments.
  Failure verifyFailure(ByteView container) {
    return failureOf([&] { verifyBackupContainer(container, keyDid, jwk); });
  }
};

// Follows the constructor of BatchSignatureError, whose message is the reason when no detail is
// given: sigFailure(kSigKeyDidMismatch) expects "key_did_mismatch" as reason and as detail.
Failure sigFailure(const char* reason, std::string detail = "") {
  return {kBatchSignatureVerifyFailed, reason, detail.empty() ? reason : detail};
}

TEST_F(BatchSignature, SigningAppendsOneSectionWhoseManifestMatchesTheSections) {
  const Bytes plain = unsignedContainer();
  const Bytes signedBytes = sign(plain);
  const BackupContainerHeader before = readBackupContainerHeader(plain);
  const BackupContainerHeader after = readBackupContainerHeader(signedBytes);
  ASSERT_EQ(after.sections.size(), before.sections.size() + 1);
  EXPECT_EQ(after.sections.back().sectionId, kBackupSectionSignature);
  // The new payload begins where the unsigned payload area ended, so the earlier sections keep
  // their offsets although the table grew by one entry.
  EXPECT_EQ(after.sections.back().offset, plain.size() - before.payloadsStart);

  const std::optional<BackupSignature> sig = readBackupSignature(signedBytes);
  ASSERT_TRUE(sig.has_value());
  const std::vector<BackupSectionHash> hashes = hashBackupSections(signedBytes, after);
  // Signing leaves the payloads alone and section 11 is not hashed, so both containers give the
  // same list.
  EXPECT_EQ(hashes, hashBackupSections(plain, before));
  EXPECT_EQ(sig->manifest.sectionHashes, hashes);
  std::vector<std::int64_t> ids;
  for (const auto& h : hashes) ids.push_back(h.id);
  // Ordered by number: sorted as text, 10 would come before 2.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 10}));
  EXPECT_NO_THROW(checkBackupManifest(sig->manifest, after, hashes));

  EXPECT_EQ(sig->version, 1);
  EXPECT_EQ(sig->sigSuite, 1);
  EXPECT_EQ(sig->keyDid, keyDid);
  EXPECT_EQ(sig->sigBytes.size(), 64u);
  // The header keeps whole seconds, so this equality needs a sample time without milliseconds:
  // 1765972809 x 1000 is 1765972809000.
  EXPECT_EQ(sig->manifest.exportedAt, sampleBatch().exportedAt);
  // The signature covers this text byte for byte. A change in member order, spacing or number
  // format would make batches signed before it fail to verify, so the full text is pinned here.
  EXPECT_EQ(sig->manifestBytes,
            R"({"v":1,"keyDid":"did:key:zDnaeBatchSigner","snapshotKind":"delta","sinceWatermark":1765972740000,)"
            R"("batchWatermark":1765972800005,"exportedAt":1765972809000,"originDeviceReplicaId":")" + device +
                R"(","sectionHashes":[{"id":1,"sha256":")" + hashes[0].sha256 + R"("},{"id":2,"sha256":")" +
                hashes[1].sha256 + R"("},{"id":3,"sha256":")" + hashes[2].sha256 + R"("},{"id":4,"sha256":")" +
                hashes[3].sha256 + R"("},{"id":10,"sha256":")" + hashes[4].sha256 + R"("}]})");

  const VerifiedBackup verified = verifyBackupContainer(signedBytes, keyDid, jwk);
  EXPECT_EQ(verified.keyDid, keyDid);
  EXPECT_EQ(verified.originDeviceReplicaId, device);
  // The JWK may come as its stored text too.
  EXPECT_NO_THROW(verifyBackupContainer(signedBytes, keyDid, json(jwk.dump())));
  // Decoding the signed container gives the same batch: section 11 adds nothing to the data.
  EXPECT_EQ(decodeBackupContainer(signedBytes).batch, decodeBackupContainer(plain).batch);
}

TEST_F(BatchSignature, CanonicalTextEscapesAsJsonDoes) {
  BackupManifest m;
  m.keyDid = "a\"b\\c\n\x01\xc3\xa9";
  m.originDeviceReplicaId = "d";
  EXPECT_EQ(backupManifestJson(m),
            "{\"v\":1,\"keyDid\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\",\"snapshotKind\":\"full\",\"sinceWatermark\":0,"
            "\"batchWatermark\":0,\"exportedAt\":0,\"originDeviceReplicaId\":\"d\",\"sectionHashes\":[]}");
}

TEST_F(BatchSignature, SigningNeedsTheKeyAndAnUnsignedContainer) {
  EXPECT_EQ(failureOf([&] { signBackupContainer(unsignedContainer(), {nullptr, keyDid, device}); }),
            sigFailure(kSigBatchSignatureMissing, "Vault is locked."));
  // This refusal is a container error with an empty reason, not a signature failure, since nothing
  // is being verified.
  EXPECT_EQ(failureOf([&] { sign(signedContainer()); }),
            (Failure{kBackupInvalid, "", "Backup container is already signed."}));
}

TEST_F(BatchSignature, VerificationRefusals) {
  const Bytes good = signedContainer();
  const crypto::PrivateKey other = crypto::PrivateKey::fromRaw(crypto::KeyAlgorithm::P256, Bytes(32, 0x22));
  EXPECT_EQ(failureOf([&] { verifyBackupContainer(unsignedContainer(), keyDid, jwk); }),
            sigFailure(kSigBatchSignatureMissing));
  // The signature itself is good here; the manifest's Key DID is compared before the signature, so
  // the mismatch is what gets reported.
  EXPECT_EQ(failureOf([&] { verifyBackupContainer(good, "did:key:zSomeoneElse", jwk); }), sigFailure(kSigKeyDidMismatch));
  EXPECT_EQ(failureOf([&] { verifyBackupContainer(good, "", jwk); }),
            sigFailure(kSigKeyDidMismatch, "Vault metadata not found."));
  // The hashes and the Key DID agree, so the wrong public key is noticed only by the signature
  // check, which gives no detail text.
  EXPECT_EQ(failureOf([&] { verifyBackupContainer(good, keyDid, other.publicKey().jwk()); }),
            sigFailure(kSigSignatureInvalid));
  // Null, an empty text and an empty object all count as no key at all, which has its own detail
  // text.
  for (const json& missing : {json(), json(""), json::object()}) {
    EXPECT_EQ(failureOf([&] { verifyBackupContainer(good, keyDid, missing); }),
              sigFailure(kSigSignatureInvalid, "Missing sign public JWK."));
  }
  const crypto::PrivateKey ed = crypto::PrivateKey::generate(crypto::KeyAlgorithm::Ed25519);
  json noY = jwk;
  noY.erase("y");
  // A key of another type, an EC key without y and a text that does not parse: each is present but
  // unusable, so the detail differs from that of a missing key.
  for (const json& invalid : {ed.publicKey().jwk(), noY, json("{not json")}) {
    EXPECT_EQ(failureOf([&] { verifyBackupContainer(good, keyDid, invalid); }),
              sigFailure(kSigSignatureInvalid, "Invalid sign public JWK."));
  }
  // A container signed while locked never exists: the error names the missing signature.
  EXPECT_EQ(failureOf([&] { openSignedBackupContainer(unsignedContainer(), keyDid, jwk); }),
            sigFailure(kSigBatchSignatureMissing));
}

// Every change after signing is caught, and by the check that owns it.
TEST_F(BatchSignature, TamperTable) {
  const Bytes good = signedContainer();
  const BackupSignature sig = *readBackupSignature(good);
  const auto flipInSection = [&](std::uint8_t id) {
    Layout l = Layout::of(good);
    const auto& e = l.entry(id);
    // Takes the middle byte of the section. XOR with 1 always changes the value, whatever the byte
    // was, and leaves table and length alone.
    l.area[e.offset + e.length / 2] ^= 0x01;
    return l.build();
  };
  // Works on the container directly, because these offsets lie within the 27 fixed header bytes;
  // 26 is the last of them.
  const auto flipHeader = [&](std::size_t offset) {
    Bytes c = good;
    c[offset] ^= 0x01;
    return c;
  };
  const auto withManifest = [&](const std::string& from, const std::string& to) {
    std::string text = sig.manifestBytes;
    const auto at = text.find(from);
    // A pattern that no longer occurs would leave the manifest as signed and test nothing, so it
    // stops the test instead.
    if (at == std::string::npos) throw std::logic_error("not in the manifest: " + from);
    text.replace(at, from.size(), to);
    Layout l = Layout::of(good);
    // The old signature and the section's own Key DID are kept, so the manifest text is the one
    // thing that differs.
    l.put(kBackupSectionSignature, section11(1, text, 1, sig.keyDid, sig.sigBytes), true);
    return l.build();
  };
  const auto withSection11 = [&](const Bytes& section) {
    Layout l = Layout::of(good);
    l.put(kBackupSectionSignature, section, true);
    return l.build();
  };
  Bytes flippedSignature = sig.sigBytes;
  // Byte 10 lies in r, the first half of the 64 bytes. The length stays right, so the section
  // still parses and the signature check has to refuse it.
  flippedSignature[10] ^= 0x80;
  // put() takes the payload's full size, so the added byte counts as part of section 11 and not as
  // leftover data in the area.
  Bytes trailing = section11(1, sig.manifestBytes, 1, sig.keyDid, sig.sigBytes);
  trailing.push_back(0);

  // The expected reasons also fix the order of the checks: section 11 is parsed, the manifest is
  // compared with header and hashes, then come the Key DID and the signature. A changed manifest
  // Key DID would break the signature too, yet key_did_mismatch is expected. The manifest's device
  // is compared with nothing, so there the signature has to catch the change.
  const struct {
    const char* what;
    Bytes container;
    Failure expected;
  } kCases[] = {
      {"a byte of the meta rows", flipInSection(1), sigFailure(kSigSectionHashMismatch)},
      {"a byte of the item slices", flipInSection(2), sigFailure(kSigSectionHashMismatch)},
      {"a byte of the attachment index", flipInSection(3), sigFailure(kSigSectionHashMismatch)},
      {"a byte of the attachment frames", flipInSection(4), sigFailure(kSigSectionHashMismatch)},
      {"a byte of the replica batch", flipInSection(10), sigFailure(kSigSectionHashMismatch)},
      {"the header's snapshot kind", flipHeader(6), sigFailure(kSigManifestHeaderMismatch, "snapshotKind mismatch")},
      {"the header's since-watermark", flipHeader(14), sigFailure(kSigManifestHeaderMismatch, "sinceWatermark mismatch")},
      {"the header's watermark", flipHeader(22), sigFailure(kSigManifestHeaderMismatch, "batchWatermark mismatch")},
      {"the header's export time", flipHeader(26), sigFailure(kSigManifestHeaderMismatch, "exportedAt mismatch")},
      {"the manifest's Key DID", withManifest("zDnaeBatchSigner", "zDnaeBatchSignes"), sigFailure(kSigKeyDidMismatch)},
      {"the manifest's device", withManifest(device, uuidN(901)), sigFailure(kSigSignatureInvalid)},
      {"a manifest hash", withManifest(sig.manifest.sectionHashes[4].sha256, std::string(64, '0')),
       sigFailure(kSigSectionHashMismatch)},
      {"the manifest's snapshot kind", withManifest("\"delta\"", "\"dElta\""),
       sigFailure(kSigInvalidManifestJson, "snapshotKind is not \"full\" or \"delta\".")},
      {"a manifest that is not JSON", withManifest("{\"v\"", "[\"v\""), sigFailure(kSigInvalidManifestJson)},
      {"the manifest's v", withManifest("\"v\":1", "\"v\":2"), sigFailure(kSigUnsupportedManifestVersion)},
      {"a watermark as text", withManifest("\"batchWatermark\":1765972800005", "\"batchWatermark\":\"1765972800005\""),
       sigFailure(kSigInvalidManifestJson, "batchWatermark is not a number.")},
      {"section 11 of version 2", withSection11(section11(2, sig.manifestBytes, 1, sig.keyDid, sig.sigBytes)),
       sigFailure(kSigUnsupportedManifestVersion)},
      {"another signature suite", withSection11(section11(1, sig.manifestBytes, 2, sig.keyDid, sig.sigBytes)),
       sigFailure(kSigUnsupportedSigSuite)},
      {"a byte of the signature", withSection11(section11(1, sig.manifestBytes, 1, sig.keyDid, flippedSignature)),
       sigFailure(kSigSignatureInvalid)},
      {"a byte after the signature", withSection11(trailing),
       sigFailure(kSigInvalidManifestJson, "Trailing bytes in section 11.")},
      {"the last byte cut off", Bytes(good.begin(), good.end() - 1),
       sigFailure(kSigInvalidManifestJson, "Unexpected end of section 11.")},
      {"two sections' places swapped", [&] {
         Layout l = Layout::of(good);
         // Offset and length move together while the ids stay, so section 1 now names the whole
         // payload of section 2 and the other way round. Both ranges are valid; only the hashes
         // show the swap.
         std::swap(l.entries[0].offset, l.entries[1].offset);
         std::swap(l.entries[0].length, l.entries[1].length);
         return l.build();
       }(),
       sigFailure(kSigSectionHashMismatch)},
      {"a second section 10 after the signed one", [&] {
         Layout l = Layout::of(good);
         // Repeated ids are refused with the container's own error code and no signature reason,
         // so the repeat is reported ahead of the manifest check.
         l.put(kBackupSectionReplicaBatch, emptyDeltaSection(), false);
         return l.build();
       }(),
       {kBackupSectionRepeated, "", "Backup section 10 appears more than once."}},
      {"a second section 11", [&] {
         Layout l = Layout::of(good);
         l.put(kBackupSectionSignature, section11(1, sig.manifestBytes, 1, sig.keyDid, sig.sigBytes), false);
         return l.build();
       }(),
       {kBackupSectionRepeated, "", "Backup section 11 appears more than once."}},
      {"section 1 dropped from the table", [&] {
         Layout l = Layout::of(good);
         // Only the table entry goes; the payload stays in the area. The manifest still lists id
         // 1, which no section answers to.
         l.entries.erase(l.entries.begin());
         return l.build();
       }(),
       sigFailure(kSigManifestSectionNotInContainer)},
      {"a section added", [&] {
         Layout l = Layout::of(good);
         // The id is in no manifest entry. The five signed sections still match their hashes, so
         // this needs a check from the container towards the manifest as well.
         l.put(7, Bytes{1, 2, 3}, false);
         return l.build();
       }(),
       sigFailure(kSigContainerSectionNotInManifest)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verifyFailure(c.container), c.expected);
    // Opening verifies first: a refused container is never decoded.
    EXPECT_EQ(failureOf([&] { openSignedBackupContainer(c.container, keyDid, jwk); }), c.expected);
  }

  // What is no tampering: the table in another order, section 11 of version 0, the manifest's
  // members stored in another order (the signature covers the canonical text).
  Layout reordered = Layout::of(good);
  // The hash list is sorted by id, so the order of the table does not reach the comparison.
  std::reverse(reordered.entries.begin(), reordered.entries.end());
  EXPECT_NO_THROW(verifyBackupContainer(reordered.build(), keyDid, jwk));
  EXPECT_NO_THROW(
      verifyBackupContainer(withSection11(section11(0, sig.manifestBytes, 1, sig.keyDid, sig.sigBytes)), keyDid, jwk));
  // ordered_json keeps members in insertion order, so the loop below yields the exact reverse of
  // the stored text. Plain json would sort them by name.
  nlohmann::ordered_json members = nlohmann::ordered_json::parse(sig.manifestBytes);
  nlohmann::ordered_json backwards = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : members.items()) keys.push_back(k);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) backwards[*k] = members[*k];
  EXPECT_NO_THROW(
      verifyBackupContainer(withSection11(section11(1, backwards.dump(), 1, sig.keyDid, sig.sigBytes)), keyDid, jwk));
}

// The check compares every recomputed hash of an id, so a list with one id twice cannot pass on the
// first of them.
TEST_F(BatchSignature, CheckRefusesAnyDisagreeingHashOfAListedId) {
  const Bytes good = signedContainer();
  const BackupContainerHeader header = readBackupContainerHeader(good);
  const BackupManifest manifest = readBackupSignature(good)->manifest;
  std::vector<BackupSectionHash> recomputed = hashBackupSections(good, header);
  // The list now holds six hashes against five in the manifest, with the true one for id 10 ahead
  // of this one.
  recomputed.push_back({10, std::string(64, 'f')});
  EXPECT_EQ(failureOf([&] { checkBackupManifest(manifest, header, recomputed); }), sigFailure(kSigSectionHashMismatch));
}

TEST_F(BatchSignature, OpeningDecodesOnlyAVerifiedContainerOfAKnownVersion) {
  const Bytes good = signedContainer();
  const OpenedBackup opened = openSignedBackupContainer(good, keyDid, jwk);
  EXPECT_EQ(opened.signer.originDeviceReplicaId, device);
  // Compares the items alone, because unsignedContainer gave the signed batch its own attachment.
  EXPECT_EQ(opened.decoded.batch.items, sampleBatch().items);

  // Signed as it is, a section 10 of a later version verifies and then fails as a version.
  Bytes laterSection = emptyDeltaSection();
  // The version is the first byte of section 10. It is set before signing, so the manifest hash
  // covers the changed byte and verification succeeds.
  laterSection[0] = 4;
  const Bytes later = sign(assembleContainer({{10, laterSection}}));
  EXPECT_NO_THROW(verifyBackupContainer(later, keyDid, jwk));
  EXPECT_EQ(failureOf([&] { openSignedBackupContainer(later, keyDid, jwk); }),
            (Failure{kReplicaBatchVersionUnsupported, "", "Unsupported replica batch section version."}));
  // The same with a broken signature fails on the signature.
  Bytes broken = later;
  // Falls on byte 61 of the signature. The container now has two faults, and reporting the
  // signature shows that the version was not looked at first.
  broken[broken.size() - 3] ^= 0x01;
  EXPECT_EQ(failureOf([&] { openSignedBackupContainer(broken, keyDid, jwk); }), sigFailure(kSigSignatureInvalid));
}

std::string fixtureSourceDir() {
  const char* env = std::getenv("OBX_SOURCE_DIR");
#ifdef OBX_SOURCE_DIR
  return env ? env : OBX_SOURCE_DIR;
#else
  return env ? env : ".";
#endif
}

Bytes readFixture(const std::string& name) {
  // A file that cannot be opened gives an empty result, not an exception, so callers have to check
  // for it.
  std::ifstream in(fixtureSourceDir() + "/tests/fixtures/replica-batch/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A batch signed by an earlier build, kept in the tree: this build verifies and reads it as it was.
TEST(StoredBatch, AnEarlierBuildsBatchVerifiesAndDecodes) {
  const Bytes stored = readFixture("signed-v3.obxbackup");
  ASSERT_FALSE(stored.empty());
  // Key DID and public key come from the stored file, not from the fixture key above. If that file
  // is absent, parsing the empty text throws and the test fails.
  const json signer = json::parse(toString(readFixture("signer.json")));
  const OpenedBackup opened =
      openSignedBackupContainer(stored, signer.at("keyDid").get<std::string>(), signer.at("signPublicKeyJwk"));
  EXPECT_EQ(opened.signer.originDeviceReplicaId, uuidN(901));
  // The whole batch is compared, so a field that decodes differently from before is noticed even
  // though the signature still verifies.
  EXPECT_EQ(opened.decoded.batch, storedFixtureBatch());
}

}  // namespace
}  // namespace obx::core::codec
