// Share packages through their boxes and share files: each delivery round trip (fields, object
// fields, files, a delegated manifest), the opening refusals, the envelope from bytes, text and
// JSON, the download name, the ingest candidate, the attempt throttle on a fixed clock, the secret
// generator on a scripted byte source and the item snapshot helpers.
#include <gtest/gtest.h>

#include <deque>

#include "core/codec/cbf_box.h"
#include "core/codec/share_file.h"
#include "core/crypto/crypto.h"
#include "core/sharing/item_snapshot.h"
#include "core/sharing/share_box.h"
#include "core/util/encoding.h"
#include "core/sharing/sharing_test_support.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;

using testing::errorOf;

// A vault template of its own (an object-kind field among plain ones) before the built-ins.
TemplateLookup lookup() {
  // Each call builds a fresh template, so tests share no state through it. "notes" and
  // "validityPeriod" are not marked required, which leaves a package free to lack either.
  auto license = std::make_shared<const Json>(Json::parse(R"({"slug": "license", "label": "License",
    "fields": [{"type": "title", "required": true}, {"type": "validityPeriod"}, {"type": "notes"}]})"));
  // The lambda captures the shared pointer by value, so the template lives as long as the returned
  // lookup. Returning null for another slug is what lets "note" and "credential" fall through to
  // the built-in templates.
  return templateLookupWithBuiltins([license](std::string_view slug) -> templates::TemplatePtr {
    return slug == "license" ? license : nullptr;
  });
}

// The attachment sizes have to agree with their Base64 text: "aGk=" is the 2 bytes of "hi" and
// "AAEC" is the 3 bytes 00 01 02. Change one together with the other, since round trips compare
// the whole package.
SharePackage notePackage() {
  SharePackage p;
  p.mode = "file";
  p.createdAt = 1700000000000;
  p.itemSnapshot = {"note", "Trip / plans (2024)", {{"body", "Bring \xe2\x98\x82"}}};
  p.attachments = std::vector<InlineAttachment>{{"a.txt", "text/plain", 2, "aGk="}, {"b.bin", "application/pdf", 3, "AAEC"}};
  return p;
}

// Mode and creation time are not in the payload, so reading takes them from this context. They
// must repeat the values in notePackage(), or the equality checks on the read package fail.
SharePackageContext fileContext() { return {"file", 1700000000000, std::nullopt, std::nullopt}; }

// Comparing whole packages covers category, title, fields and attachments at once, so a field
// added to SharePackage and its equality is covered here too.
TEST(ShareBox, EachDeliveryRoundTrips) {
  const SharePackage package = notePackage();
  const ShareEnvelope open = buildOpenShareFile(package, lookup(), 1700000000000);
  EXPECT_EQ(open.keyDelivery, KeyDelivery::Open);
  EXPECT_EQ(openShareEnvelope(open, lookup(), fileContext()), package);

  // The clock stands still at 0. One throttle serves both the passphrase and the key attempt, and
  // as both succeed it does not lock.
  PassphraseAttemptThrottle throttle([] { return std::int64_t{0}; });
  const ShareEnvelope locked = buildPassphraseShareFile("correct horse battery", package, lookup(), 1700000000000);
  EXPECT_EQ(locked.keyDelivery, KeyDelivery::Passphrase);
  ASSERT_TRUE(locked.saltHex);
  // The salt is 16 bytes, written as two hex digits each: 32 characters.
  EXPECT_EQ(locked.saltHex->size(), 32u);
  EXPECT_EQ(openShareEnvelopeWithPassphrase(locked, "correct horse battery", throttle, lookup(), fileContext()), package);

  const FragmentKeyShareFile fragment = buildFragmentKeyShareFile(package, lookup(), 1700000000000);
  // The fragment key is the AES-256 key itself, so its decoded text must be exactly 32 bytes.
  EXPECT_EQ(util::base64UrlDecode(fragment.keyBase64Url).size(), 32u);
  EXPECT_EQ(openShareEnvelopeWithKey(fragment.envelope, fragment.keyBase64Url, throttle, lookup(), fileContext()), package);
}

// Works on the payload alone, without a box, so a failure here points to the payload's writing or
// reading and not to encryption.
TEST(ShareBox, PayloadDetails) {
  SharePackage p;
  p.mode = "link";
  // A title of nothing but spaces is replaced by "Shared item". Of the two fields given, only
  // validityPeriod comes back.
  p.itemSnapshot = {"license", "  ", {{"validityPeriod", R"({"startDate":"2024-01-01","endDate":""})"}, {"notes", ""}}};
  const SharePackage back = sharePackageFromPayload(sharePayloadFromPackage(p, lookup()), lookup(), {"link", 1});
  EXPECT_EQ(back.itemSnapshot.title, "Shared item");
  ASSERT_EQ(back.itemSnapshot.fields.size(), 1u);
  // Both sides are parsed before comparing because the text may return with other key order or
  // spacing; nlohmann::json sorts object keys, which would put endDate before startDate.
  EXPECT_EQ(Json::parse(back.itemSnapshot.fields[0].second), Json::parse(R"({"startDate":"2024-01-01","endDate":""})"));

  SharePackage delegated = notePackage();
  // With the attachments removed, the manifest is the only extra content. It must return in its
  // own field and must not show up as an attachment.
  delegated.attachments.reset();
  delegated.delegatedManifest = Json{{"kind", "delegated_share_v1"}, {"blobs", Json::array()}};
  const SharePackage readDelegated =
      sharePackageFromPayload(sharePayloadFromPackage(delegated, lookup()), lookup(), fileContext());
  EXPECT_EQ(readDelegated.delegatedManifest, delegated.delegatedManifest);
  EXPECT_FALSE(readDelegated.attachments);

  SharePackage unknown = notePackage();
  unknown.itemSnapshot.category = "no-such-category";
  EXPECT_EQ(errorOf([&] { sharePayloadFromPackage(unknown, lookup()); }), "Unknown category template.");
  // The payload is written with a lookup that knows "license" and read with one that has only the
  // built-ins. That is the case of a recipient whose vault lacks the sender's template, and it has
  // a different error text from the writing side.
  const Bytes licensePayload = sharePayloadFromPackage(p, lookup());
  EXPECT_EQ(errorOf([&] { sharePackageFromPayload(licensePayload, templateLookupWithBuiltins({}), fileContext()); }),
            "Unknown category in share payload.");
}

TEST(ShareBox, OpeningRefusals) {
  const SharePackage package = notePackage();
  // All key and passphrase cases below share this throttle, whose clock never moves. There are
  // five such attempts, and the fifth failure is the one that locks, still reporting its own
  // error. A further throttled case could get the "Too many attempts" text instead, so give it a
  // throttle of its own.
  PassphraseAttemptThrottle throttle([] { return std::int64_t{0}; });
  const ShareEnvelope locked = buildPassphraseShareFile("correct horse battery", package, lookup(), 1);
  const FragmentKeyShareFile fragment = buildFragmentKeyShareFile(package, lookup(), 1);
  ShareEnvelope damagedOpen = buildOpenShareFile(package, lookup(), 1);
  // Dropping the last byte leaves a box that is cut short. An open box has no key to blame, so the
  // message speaks only of corruption.
  damagedOpen.cbfBoxBytes.resize(damagedOpen.cbfBoxBytes.size() - 1);
  // The length is right, 32 bytes, so this key passes the length check and fails only when the box
  // is decrypted. The 31-byte and 33-byte keys are refused earlier, with another text.
  const std::string otherKey = util::base64UrlEncode(Bytes(32, 9));
  struct Case {
    const char* what;
    std::function<void()> open;
    const char* error;
  };
  const Case cases[] = {
      {"damaged open box", [&] { openShareEnvelope(damagedOpen, lookup(), fileContext()); }, "Corrupted share file."},
      {"31-byte key", [&] { openShareEnvelopeWithKey(fragment.envelope, util::base64UrlEncode(Bytes(31, 1)), throttle, lookup(), fileContext()); },
       "Invalid share link key."},
      {"33-byte key", [&] { openShareEnvelopeWithKey(fragment.envelope, util::base64UrlEncode(Bytes(33, 1)), throttle, lookup(), fileContext()); },
       "Invalid share link key."},
      {"key not Base64url", [&] { openShareEnvelopeWithKey(fragment.envelope, "***", throttle, lookup(), fileContext()); },
       "Invalid share link key."},
      {"wrong key", [&] { openShareEnvelopeWithKey(fragment.envelope, otherKey, throttle, lookup(), fileContext()); },
       "Wrong key or corrupted share file."},
      {"wrong passphrase", [&] { openShareEnvelopeWithPassphrase(locked, "wrong", throttle, lookup(), fileContext()); },
       "Wrong passphrase or corrupted share file."},
      {"passphrase key of an open box", [&] { deriveSharePassphraseKey("x", buildOpenShareFile(package, lookup(), 1).cbfBoxBytes); },
       "Share file does not use passphrase delivery."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.open), c.error) << c.what;

  // A 15-byte salt is one short of the required 16. Sealing reports it with the general encryption
  // error, not with a text about the salt.
  ShareSealOptions badSalt;
  badSalt.delivery = KeyDelivery::Passphrase;
  badSalt.passphrase = "pw";
  badSalt.salt = Bytes(15, 1);
  EXPECT_EQ(errorOf([&] { buildSharePackageBox(package, badSalt, lookup()); }), "Could not encrypt share package.");
  badSalt.salt = Bytes(16, 1);
  const Bytes box = buildSharePackageBox(package, badSalt, lookup()).cbfBoxBytes;
  // The given salt is stored unchanged as the box's key material. That is why the derivation on
  // the next line needs only the passphrase and the box.
  EXPECT_EQ(codec::parseCbfBoxHeader(box).keyMaterial, Bytes(16, 1));
  EXPECT_EQ(deriveSharePassphraseKey("pw", box).view().size(), 32u);
}

TEST(ShareEnvelope, FromBytesTextAndJson) {
  const ShareEnvelope open = buildOpenShareFile(notePackage(), lookup(), 1700000000000);
  // The share file stores whole seconds while envelopes use milliseconds. This time differs from
  // both the envelope's 1700000000000 and the 42 passed below, so the checks show which source was
  // used.
  const Bytes file = codec::encodeShareFile(1600000000, open.cbfBoxBytes);
  const std::string unrecognized = "Unrecognized share format. Use an Obx .obxshare export.";

  // A bare box is received now; a share file keeps its own time.
  EXPECT_EQ(shareEnvelopeFromBytes(open.cbfBoxBytes, 42).createdAt, 42);
  // 1600000000 s becomes 1600000000000 ms, and the 42 is ignored.
  EXPECT_EQ(shareEnvelopeFromBytes(file, 42).createdAt, 1600000000000);
  EXPECT_EQ(shareEnvelopeFromBytes(file, 42).cbfBoxBytes, open.cbfBoxBytes);

  // This box is properly sealed and encrypted, but its key kind is not one of the three share
  // deliveries. It must be refused by kind, with the same text as bytes that are no box at all.
  codec::CbfSealOptions vaultKeyBox;
  vaultKeyBox.keyKind = codec::kKeyKindVaultKey;
  vaultKeyBox.encrypt = true;
  const Bytes key(32, 3);
  // The options hold only a view, so `key` must stay alive until the box is sealed.
  vaultKeyBox.encryptionKey = ByteView(key);
  const Bytes foreignBox = codec::sealCbfBox(codec::createCbfCrypto(), Bytes{1}, vaultKeyBox);
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string error;
  };
  // The first three cases differ in how far the bytes resemble a share, yet give one text. The
  // JSON text starts with two spaces to show that leading blanks do not hide the "{". The envelope
  // cases each break one rule: no box, an unknown delivery name, and a time given as a string.
  const std::vector<Case> cases = {
      {"random bytes", [] { shareEnvelopeFromBytes(Bytes{1, 2, 3, 4, 5}, 1); }, unrecognized},
      {"share file header only", [&] { shareEnvelopeFromBytes(ByteView(file).first(9), 1); }, unrecognized},
      {"box of another key kind", [&] { shareEnvelopeFromBytes(foreignBox, 1); }, unrecognized},
      {"JSON text", [] { shareEnvelopeFromShareFileText("  {\"v\":1}", 1); },
       "JSON share files are no longer supported. Use OBXS binary format."},
      {"not Base64", [] { shareEnvelopeFromShareFileText("%%%", 1); }, "Invalid share file."},
      {"JSON without box", [] { shareEnvelopeFromJson(Json{{"createdAt", 1}, {"keyDelivery", "open"}}); },
       "Invalid share envelope data."},
      {"JSON delivery unknown", [] { shareEnvelopeFromJson(Json{{"createdAt", 1}, {"keyDelivery", "qr"}, {"cbfBoxBase64", ""}}); },
       "Invalid share envelope data."},
      {"JSON time as text", [] { shareEnvelopeFromJson(Json{{"createdAt", "1"}, {"keyDelivery", "open"}, {"cbfBoxBase64", ""}}); },
       "Invalid share envelope data."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.read), c.error) << c.what;

  const std::string text = util::base64Encode(file);
  // Spaces around the text and a line break after the tenth character must not matter, as pasted
  // Base64 is often wrapped.
  EXPECT_EQ(shareEnvelopeFromShareFileText(" " + text.substr(0, 10) + "\n" + text.substr(10) + " ", 1),
            shareEnvelopeFromBytes(file, 1));
  // A passphrase envelope is used because it alone carries saltHex, so the optional JSON key is
  // part of the round trip.
  const ShareEnvelope locked = buildPassphraseShareFile("pw-for-json-test", notePackage(), lookup(), 5);
  EXPECT_EQ(shareEnvelopeFromJson(shareEnvelopeToJson(locked)), locked);
  EXPECT_EQ(shareEnvelopeToJson(locked)["keyDelivery"], "passphrase");
}

TEST(ShareFileDownload, NameAndBytes) {
  struct Case {
    const char* title;
    const char* name;
  };
  // In the first title " / " and " (" each become one "-", and the "-" made from ")" is trimmed
  // from the end. In the third, four non-ASCII bytes collapse into a single "-", which is trimmed
  // too, so the fallback "share" is used.
  const Case cases[] = {
      {"Trip / plans (2024)", "obx-share-Trip-plans-2024-1700000000123.obxshare"},
      {"--a--", "obx-share-a-1700000000123.obxshare"},
      {"\xc3\xa9\xc3\xa9", "obx-share-share-1700000000123.obxshare"},
      {"", "obx-share-share-1700000000123.obxshare"},
  };
  for (const auto& c : cases) EXPECT_EQ(shareFileDownloadName(c.title, 1700000000123), c.name) << c.title;

  const ShareEnvelope open = buildOpenShareFile(notePackage(), lookup(), 1700000000123);
  const ShareFileDownload download = shareFileDownload(open, "Trip");
  EXPECT_EQ(download.mimeType, "application/octet-stream");
  const codec::DecodedShareFile read = codec::decodeShareFile(download.bytes);
  // The file format keeps seconds, so the 123 ms are cut off: 1700000000123 becomes 1700000000.
  // Only the file name keeps the full milliseconds.
  EXPECT_EQ(read.createdAtSec, 1700000000u);
  EXPECT_EQ(Bytes(read.cbfBoxBytes.begin(), read.cbfBoxBytes.end()), open.cbfBoxBytes);
}

TEST(ShareFileCandidate, DescribesTheFile) {
  const ShareEnvelope fragment = buildFragmentKeyShareFile(notePackage(), lookup(), 1700000000000).envelope;
  const Bytes file = shareFileDownload(fragment, "x").bytes;
  // The receipt time 99 is deliberately far from the file's own time, because
  // transportRef.createdAt below must come from the file.
  const Json candidate = shareFileCandidate(file, "did:key:zMe", 99);
  EXPECT_EQ(candidate["messageType"], "asset_share_pending");
  EXPECT_EQ(candidate["recipientDid"], "did:key:zMe");
  EXPECT_EQ(candidate["transportKind"], "share_file");
  // The hash covers the whole share file as received, not just the box inside it.
  EXPECT_EQ(candidate["transportRef"]["fileHash"], util::hexEncode(crypto::sha256(file)));
  EXPECT_EQ(candidate["transportRef"]["createdAt"], 1700000000000);
  EXPECT_EQ(candidate["envelope"]["shareMode"], "file");
  // Despite its name, shareFileJson holds the Base64 text of the binary file.
  EXPECT_EQ(candidate["envelope"]["shareFileJson"], util::base64Encode(file));
  EXPECT_EQ(candidate["preview"]["summary"], "Encrypted .obxshare file \xe2\x80\x94 enter decryption key on accept");
}

TEST(PassphraseAttemptThrottle, LocksAfterFiveAndResetsOnSuccess) {
  // The throttle's clock reads this variable by reference, so adding to `now` moves time for it
  // without any waiting.
  std::int64_t now = 1000000;
  PassphraseAttemptThrottle throttle([&] { return now; });
  const ShareEnvelope locked = buildPassphraseShareFile("right passphrase", notePackage(), lookup(), 1);
  // Returns the error text, or an empty string when the envelope opens.
  const auto tryWith = [&](const char* passphrase) {
    return errorOf([&] { openShareEnvelopeWithPassphrase(locked, passphrase, throttle, lookup(), fileContext()); });
  };
  // Four wrong, then the right one: the count starts again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tryWith("wrong"), "Wrong passphrase or corrupted share file.");
  // Success must clear the count. If the four earlier failures still counted, the first wrong try
  // of the next loop would already lock.
  EXPECT_EQ(tryWith("right passphrase"), "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tryWith("wrong"), "Wrong passphrase or corrupted share file.");
  now += 1;
  EXPECT_EQ(tryWith("wrong"), "Wrong passphrase or corrupted share file.");  // the fifth locks
  // Locked: even the right passphrase is not tried, and key attempts are locked too.
  now += 500;
  // The lock began at 1000001 and lasts 30,000 ms. After 500 ms 29,500 ms remain, shown rounded up
  // as 30s; after another 29,000 ms only 500 ms remain, shown as 1s.
  EXPECT_EQ(tryWith("right passphrase"), "Too many attempts. Wait 30s and try again.");
  now += 29000;
  EXPECT_EQ(tryWith("right passphrase"), "Too many attempts. Wait 1s and try again.");
  const FragmentKeyShareFile fragment = buildFragmentKeyShareFile(notePackage(), lookup(), 1);
  try {
    // The key is the right one, so only the lock can refuse it. The failure on the next line is
    // needed because a call that throws nothing would otherwise pass unnoticed.
    openShareEnvelopeWithKey(fragment.envelope, fragment.keyBase64Url, throttle, lookup(), fileContext());
    ADD_FAILURE() << "a locked throttle let a key through";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kTooManyAttemptsCode);
  }
  now += 500;
  // Now is 1030001, exactly 30,000 ms after the lock began, and the box opens. The refused tries
  // in between have therefore not prolonged the lock.
  EXPECT_EQ(tryWith("right passphrase"), "");
}

TEST(ShareSecrets, ScriptedByteSource) {
  struct Case {
    SecretKind kind;
    std::vector<std::uint8_t> bytes;  // served in order
    std::string expected;
  };
  // Passphrase: 256 - 256 % 74 = 222, so 222..255 are skipped. Oob: 256 - 256 % 30 = 240.
  std::vector<std::uint8_t> passphraseBytes = {222, 255, 0, 73, 74, 221};
  for (int i = 0; i < 12; ++i) passphraseBytes.push_back(static_cast<std::uint8_t>(26 + i));
  // Modulo 30, the bytes 0 and 30 give "2", 29 and 239 give "Z", and 8..11 give "A" to "D". 240
  // and 255 are skipped, which leaves eight characters from ten bytes.
  std::vector<std::uint8_t> oobBytes = {240, 0, 29, 30, 239, 255, 8, 9, 10, 11};
  const Case cases[] = {
      {SecretKind::Passphrase, passphraseBytes, "a+a+ABCDEFGHIJKL"},
      {SecretKind::Oob, oobBytes, "2Z2ZABCD"},
  };
  for (const auto& c : cases) {
    std::deque<std::uint8_t> source(c.bytes.begin(), c.bytes.end());
    const RandomFill script = [&](std::span<std::uint8_t> out) {
      for (auto& b : out) {
        // The check must come before front(), which is undefined on an empty deque. ASSERT_FALSE
        // leaves only this lambda, so the generator itself carries on after a failure.
        ASSERT_FALSE(source.empty()) << "the generator drew more bytes than the script holds";
        b = source.front();
        source.pop_front();
      }
    };
    EXPECT_EQ(generateSharePassphrase(c.kind, script), c.expected);
    // Nothing may be left over: the generator has to draw exactly one byte per character plus one
    // for each skipped byte, 16 + 2 and 8 + 2.
    EXPECT_TRUE(source.empty());
  }
  // These runs use the default random source, so they check only what holds for any output: the
  // length and the permitted characters.
  for (int i = 0; i < 20; ++i) {
    const std::string oob = generateSharePassphrase(SecretKind::Oob);
    ASSERT_EQ(oob.size(), 8u);
    EXPECT_EQ(oob.find_first_of("01ILOU"), std::string::npos) << oob;
    const std::string passphrase = generateSharePassphrase(SecretKind::Passphrase);
    ASSERT_EQ(passphrase.size(), 16u);
    EXPECT_EQ(passphrase.find_first_not_of(kPassphraseAlphabet), std::string::npos) << passphrase;
  }
}

TEST(ShareSecrets, LengthRules) {
  struct Case {
    std::string text;
    SecretKind kind;
    bool valid;
  };
  // Passphrases are tried on both sides of each limit, 12 and 64; the Oob kind is tried only
  // around its minimum of 6.
  const Case cases[] = {
      {std::string(11, 'a'), SecretKind::Passphrase, false}, {std::string(12, 'a'), SecretKind::Passphrase, true},
      {std::string(64, 'a'), SecretKind::Passphrase, true},  {std::string(65, 'a'), SecretKind::Passphrase, false},
      {"ABCDE", SecretKind::Oob, false},                     {"ABCDEF", SecretKind::Oob, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSharePassphraseLengthValid(c.text, c.kind), c.valid) << c.text;
  // Twelve characters of two UTF-8 bytes each: twelve as the page counts them.
  std::string accented;
  for (int i = 0; i < 12; ++i) accented += "\xc3\xa9";
  EXPECT_TRUE(isSharePassphraseLengthValid(accented, SecretKind::Passphrase));
  // This is the case that tells characters from bytes: 22 bytes would be long enough, but they are
  // only 11 characters. The cut falls between two characters because each takes two bytes.
  EXPECT_FALSE(isSharePassphraseLengthValid(accented.substr(0, 22), SecretKind::Passphrase));
  EXPECT_EQ(minPassphraseLength(SecretKind::Oob), 6u);
  EXPECT_FALSE(isPassphraseNonEmpty(" \t\n"));
  EXPECT_TRUE(isPassphraseNonEmpty(" x "));
}

TEST(ItemSnapshot, MaskOrderBlockingAndPayload) {
  // `auto` copies the template. The copy is needed because the temporary lookup and the pointer it
  // returned are gone after this statement.
  const auto credential = *templateLookupWithBuiltins({})("credential");
  const Json payload = {{"username", "ann"}, {"url", "https://x"}, {"notes", ""}, {"password", "secret"}};
  // The result follows the order of the mask, url before username. The entries notes and nope drop
  // out without an error, and password stays out because the mask does not name it.
  const ItemSnapshot snapshot =
      buildShareItemSnapshot(credential, {"credential", "Mail"}, payload, {"url", "notes", "nope", "username"});
  EXPECT_EQ(snapshot.fields, (std::vector<std::pair<std::string, std::string>>{{"url", "https://x"}, {"username", "ann"}}));
  // One blocked field refuses the whole export, even though username alone would be accepted.
  EXPECT_EQ(errorOf([&] { buildShareItemSnapshot(credential, {"credential", "Mail"}, payload, {"username", "password"}); }),
            "Field \"password\" cannot be included in this export.");
  EXPECT_EQ(errorOf([&] { buildShareItemSnapshot(credential, {"credential", "Mail"}, payload, {"notes"}); }),
            "Select at least one field to share.");
  // The last argument permits an empty selection, so the same mask that failed above now gives a
  // snapshot without fields.
  EXPECT_TRUE(buildShareItemSnapshot(credential, {"credential", "Mail"}, payload, {"notes"}, true).fields.empty());

  const Json toPayload = sharedSnapshotToPayload(credential, snapshot);
  EXPECT_EQ(toPayload["url"], "https://x");
  EXPECT_EQ(toPayload["username"], "ann");
  // The snapshot has no notes field, so the key must have been added from the template.
  EXPECT_TRUE(toPayload.contains("notes"));

  const auto license = *lookup()("license");
  const Json licensePayload = sharedSnapshotToPayload(
      license, {"license", "L", {{"validityPeriod", R"({"startDate":"2024-01-01"})"}, {"notes", "n"}}});
  // The snapshot carries the object field as JSON text; indexing into it shows that it was parsed
  // back into an object.
  EXPECT_EQ(licensePayload["validityPeriod"]["startDate"], "2024-01-01");
  // Text that does not parse must not reach the payload as a plain string in an object field. What
  // takes its place is left open by this check.
  const Json unparsed = sharedSnapshotToPayload(license, {"license", "L", {{"validityPeriod", "{broken"}}});
  EXPECT_NE(unparsed["validityPeriod"], "{broken");
}

}  // namespace
}  // namespace obx::core::sharing
