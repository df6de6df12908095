/*
 * Tests sealing, parsing, naming and opening of legacy files, the package rules, the key-name
 * guard and the relay's request builders and answer readers. A separate JavaScript peer opens a
 * file made here and makes one that is opened here, so format and key derivation are held to more
 * than a round trip through the same code. Most of the file tests start from one package fixture
 * and a fixed time in milliseconds. The throttle reads its clock through a reference to a test's
 * variable, so changing that variable moves time without waiting.
 */
#include <gtest/gtest.h>

#include "core/crypto/node_peer_for_tests.h"
#include "core/legacy/legacy_package.h"
#include "core/legacy/legacy_relay.h"

namespace obx::core::legacy {
namespace {

using crypto::testing::runWebCryptoPeer;
using nlohmann::json;

constexpr const char* kPeer = "src/core/legacy/testdata/legacy_file_peer.mjs";
// The literal is split after the umlaut because a hex escape takes in all hex digits that follow;
// joined, the "c" of "ck" would become part of the escape. The non-ASCII letter makes both sides
// derive the key from the same UTF-8 bytes.
constexpr const char* kPassphrase = "gl\xc3\xbc" "ck auf, 12 Birken";
constexpr std::int64_t kNow = 1700000000000;

// The values hold an accent, quotes, a newline, a tab and a control character, so the JSON writers
// on both sides must agree on their escapes.
LegacyPackage package() {
  LegacyPackage p;
  p.createdAt = kNow - 5;
  p.senderKeyDid = "did:key:zDnaeOwner";
  // Keep field names in alphabetical order: nlohmann::json sorts object members, so a package that
  // passed through it would otherwise come back with its fields in another order and compare
  // unequal.
  p.itemSnapshots = {{"bank", "Caf\xc3\xa9 account", {{"bankName", "Zeta \"Bank\""}, {"iban", "DE89 3704"}}},
                     {"note", "Letter", {{"body", "line 1\nline 2\t\x01"}}}};
  return p;
}

// The clock keeps a reference to the caller's variable, which therefore has to outlive the
// throttle.
sharing::PassphraseAttemptThrottle throttleAt(std::int64_t& now) {
  return sharing::PassphraseAttemptThrottle([&now] { return now; });
}

// Gives "code: text" of a thrown Error, so one comparison covers both, or "no error" when nothing
// is thrown. Other exception types pass through and fail the test.
std::string codeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.code() + ": " + e.what();
  }
  return "no error";
}

// The file made here is the file a JavaScript implementation makes (two-space JSON, members in order)
// and opens there; one made there opens here into the same package.
TEST(LegacyFileInterop, FilesOpenBothWaysAndReadTheSame) {
  const LegacyFile file = buildLegacyFile(kPassphrase, package(), kNow + 60'000, kNow);
  const std::string text = legacyFileText(file);
  // One peer run does three jobs, answered in request order: open our file, try it with a wrong
  // passphrase, build a file. The package is parsed again because the request is plain json, which
  // sorts members by name; the peer has to restore the order itself.
  const json results = runWebCryptoPeer(
      json::array({{{"op", "open"}, {"passphrase", kPassphrase}, {"text", text}},
                   {{"op", "open"}, {"passphrase", "wrong"}, {"text", text}},
                   {{"op", "build"},
                    {"passphrase", kPassphrase},
                    {"pkg", json::parse(legacyPackageToJson(package()).dump())},
                    {"releaseNotBeforeAt", kNow - 1},
                    {"createdAt", kNow - 2}}}),
      kPeer);
  ASSERT_FALSE(results[0].contains("error")) << results[0].dump();
  EXPECT_EQ(results[0]["sameText"], true);
  // Compares the decrypted text itself, so the sealed JSON is fixed as the compact dump with its
  // member order, not merely as an equal object.
  EXPECT_EQ(results[0]["plainText"], legacyPackageToJson(package()).dump());
  EXPECT_EQ(results[1]["error"], "decrypt failed");

  const std::string theirs = results[2]["text"];
  const LegacyFile parsed = parseLegacyFile(theirs);
  // Writing the parsed file again must give the peer's text byte for byte, which shows that
  // parsing loses nothing and that both writers format alike.
  EXPECT_EQ(legacyFileText(parsed), theirs);
  std::int64_t now = kNow;
  auto throttle = throttleAt(now);
  // The peer's file was released at kNow - 1, so it is already due at kNow.
  EXPECT_EQ(openLegacyPackage(kPassphrase, parsed, kNow, throttle), package());
}

TEST(LegacyFile, TextHasTheMembersInOrderWithTwoSpaces) {
  LegacyFile file{kNow + 1, kNow, "Y3Q=", "aXY=", "00112233445566778899aabbccddeeff"};
  EXPECT_EQ(legacyFileText(file),
            "{\n  \"version\": 1,\n  \"format\": \"obx-share\",\n  \"kind\": \"legacy\",\n"
            "  \"releaseNotBeforeAt\": 1700000000001,\n  \"createdAt\": 1700000000000,\n  \"ciphertext\": \"Y3Q=\",\n"
            "  \"iv\": \"aXY=\",\n  \"saltHex\": \"00112233445566778899aabbccddeeff\",\n  \"kdf\": {\n"
            "    \"iterations\": 100000,\n    \"hash\": \"SHA-256\",\n    \"info\": \"obx:share-link:aesgcm\"\n  }\n}");
  // A run gives a single "-": the two spaces become one, the slash another.
  EXPECT_EQ(legacyFileDownloadName("Jane  Doe/2", kNow), "obx-legacy-Jane-Doe-2-1700000000000.obxlegacy");
  // Both letters are outside ASCII, so nothing is left of the name and "legacy" stands in for it.
  EXPECT_EQ(legacyFileDownloadName("\xc3\xa9\xc3\xa9", 5), "obx-legacy-legacy-5.obxlegacy");
  // Hyphens are allowed characters, so the inner "--" stays as it is; just the ends are trimmed.
  EXPECT_EQ(legacyNameSlug("--a--b--"), "a--b");
}

TEST(LegacyFile, ParsingRefusesWhatIsNotALegacyFile) {
  const json good = json::parse(legacyFileText(LegacyFile{1, 2, "Y3Q=", "aXY=", "00"}));
  // Each variant changes one member of a good file, so a refusal can be traced to that member.
  const auto variant = [&](const std::function<void(json&)>& change) {
    json copy = good;
    change(copy);
    return copy.dump();
  };
  const std::string notJson = "Invalid legacy file. Expected JSON.";
  const std::string unrecognized = "Unrecognized legacy format. Use an Obx .obxlegacy export.";
  // The 300 nested arrays are well-formed JSON but too deep for the parser, and so count as not
  // JSON. "[]" parses and fails on its shape. The kdf cases show that an added member is refused
  // as well as a changed one, and version "1" that text does not pass for a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", notJson},
      {std::string(300, '[') + std::string(300, ']'), notJson},
      {"[]", unrecognized},
      {variant([](json& f) { f["kdf"]["iterations"] = 200000; }), unrecognized},
      {variant([](json& f) { f["kdf"]["extra"] = 1; }), unrecognized},
      {variant([](json& f) { f["kdf"]["hash"] = "SHA-1"; }), unrecognized},
      {variant([](json& f) { f["version"] = 2; }), unrecognized},
      {variant([](json& f) { f["version"] = "1"; }), unrecognized},
      {variant([](json& f) { f["kind"] = "share"; }), unrecognized},
      {variant([](json& f) { f["releaseNotBeforeAt"] = "soon"; }), unrecognized},
      {variant([](json& f) { f.erase("iv"); }), unrecognized},
  };
  for (const auto& [text, expected] : cases) {
    try {
      parseLegacyFile(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), expected) << text;
    }
  }
  // A salt of one byte parses: its length is no part of the format check.
  EXPECT_EQ(parseLegacyFile(good.dump()).saltHex, "00");
}

TEST(LegacyFile, OpensOnlyAfterItsReleaseAndThrottlesWrongPassphrases) {
  // Two clocks are at work: the time passed to openLegacyPackage decides the release, while the
  // throttle reads now, which stands still until it is moved below.
  std::int64_t now = kNow;
  auto throttle = throttleAt(now);
  const LegacyFile file = buildLegacyFile(kPassphrase, package(), kNow + 60'000, kNow);
  // A minute ahead: refused whatever the passphrase, and not counted.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(codeOf([&] { openLegacyPackage(kPassphrase, file, kNow, throttle); }),
              std::string(kLegacyNotYetReleasedCode) + ": " + kLegacyNotYetReleasedText);
  }
  const std::int64_t due = kNow + 60'000;
  // Four failures stay one below the limit of five. If the success after them did not clear the
  // count, the first wrong try of the next loop would be the fifth and the second would already be
  // throttled.
  for (int i = 0; i < 4; ++i) EXPECT_THROW(openLegacyPackage("wrong", file, due, throttle), Error);
  EXPECT_EQ(openLegacyPackage(kPassphrase, file, due, throttle), package());  // clears the count
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(codeOf([&] { openLegacyPackage("wrong", file, due, throttle); }),
              std::string(kLegacyWrongPassphraseCode) + ": " + kLegacyWrongPassphraseText);
  }
  // After five failures even the right passphrase is turned away. rfind with position 0 tests for
  // a prefix, leaving the rest of the message open.
  EXPECT_EQ(codeOf([&] { openLegacyPackage(kPassphrase, file, due, throttle); }).rfind("too_many_attempts", 0), 0u);
  // Thirty seconds on the throttle's clock are enough to end the lock.
  now += 30'000;
  EXPECT_EQ(openLegacyPackage(kPassphrase, file, due, throttle), package());

  LegacyFile badSalt = file;
  // Not hex, so the salt fails before any key is derived and keeps its own code instead of the
  // wrong-passphrase one.
  badSalt.saltHex = "zz";
  EXPECT_EQ(codeOf([&] { openLegacyPackage(kPassphrase, badSalt, due, throttle); }),
            std::string(kLegacySaltInvalidCode) + ": Invalid legacy file salt.");
}

// Packages sealed by someone else under the right passphrase still have to be packages.
TEST(LegacyFile, ASealedTextThatIsNotAPackageIsTheWrongPassphraseText) {
  const json base = json::parse(legacyPackageToJson(package()).dump());
  const auto variant = [&](const std::function<void(json&)>& change) {
    json copy = base;
    change(copy);
    return copy;
  };
  // Each entry breaks one rule of the package; the last breaks it in the second item, so checking
  // the first item alone would not do.
  const std::vector<json> refused = {
      json::array(),
      variant([](json& p) { p["schemaVersion"] = 2; }),
      variant([](json& p) { p["messageTypeUri"] = "obx:share"; }),
      variant([](json& p) { p["createdAt"] = "x"; }),
      variant([](json& p) { p["itemSnapshots"] = json::array(); }),
      variant([](json& p) { p["itemSnapshots"][0]["fields"] = json::array(); }),
      variant([](json& p) { p["itemSnapshots"][1]["title"] = 5; }),
  };
  for (const auto& pkg : refused) EXPECT_THROW(legacyPackageFromJson(pkg), Error) << pkg.dump();
  // Two deviations that are tolerated: a sender that is not text is dropped, and so is a field
  // whose value is not text. Of bankName, iban and pin, two fields remain.
  const LegacyPackage kept = legacyPackageFromJson(variant([](json& p) {
    p["senderKeyDid"] = 7;
    p["itemSnapshots"][0]["fields"]["pin"] = 1234;
  }));
  EXPECT_FALSE(kept.senderKeyDid.has_value());
  EXPECT_EQ(kept.itemSnapshots[0].fields.size(), 2u);  // the number is dropped
}

TEST(LegacyPackageGuard, RefusesKeyHierarchyNamesAtAnyDepth) {
  EXPECT_NO_THROW(assertLegacyPackageSafe(package()));
  LegacyPackage unsafe = package();
  // The names are added in the opposite order to the one in the message, so the list does not
  // follow the order of insertion.
  unsafe.itemSnapshots[1].fields.emplace_back("threshold", "2");
  unsafe.itemSnapshots[0].fields.emplace_back("masterPassword", "x");
  try {
    assertLegacyPackageSafe(unsafe);
    ADD_FAILURE() << "accepted";
  } catch (const LegacyPackageSafetyError& e) {
    EXPECT_STREQ(e.what(), "Legacy package must not contain threshold secrets (found: masterPassword, threshold).");
    EXPECT_EQ(e.code(), kLegacyPackageUnsafeCode);
  }
  // A value is not a name.
  LegacyPackage valueOnly = package();
  valueOnly.itemSnapshots[1].fields.emplace_back("hint", "masterPassword");
  EXPECT_NO_THROW(assertLegacyPackageSafe(valueOnly));
}

TEST(LegacyRelay, RequestsAndAnswers) {
  const auto create = legacyRelayCreateRequest({"Zg==", 20, 10, std::string("did:key:zR")});
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.path, "/v1/legacy-plans");
  EXPECT_TRUE(create.session);
  // The body is compared as parsed JSON, so its member order does not matter here.
  EXPECT_EQ(json::parse(create.body),
            (json{{"ciphertextBase64", "Zg=="}, {"releaseNotBeforeAt", 20}, {"lastHeartbeatAt", 10},
                  {"recipientKeyDid", "did:key:zR"}}));
  EXPECT_EQ(legacyRelayHeartbeatRequest("p-1", 1, 2).path, "/v1/legacy-plans/p-1/heartbeat");
  EXPECT_FALSE(legacyRelayFetchRequest("p-1", false).session);
  // The slash is refused, as it would otherwise change which path is requested.
  EXPECT_THROW(legacyRelayStatusRequest("../inbox"), Error);

  EXPECT_EQ(parseLegacyRelayPlanId({200, R"({"planId":"rp-9"})"}), "rp-9");
  EXPECT_THROW(parseLegacyRelayPlanId({200, R"({"planId":""})"}), Error);
  EXPECT_EQ(parseLegacyRelayReleasedAt({200, R"({"releasedAt":null})"}), std::nullopt);
  EXPECT_EQ(parseLegacyRelayReleasedAt({200, R"({"releasedAt":55})"}), 55);
  EXPECT_EQ(codeOf([] { parseLegacyRelayReleasedAt({423, "{}"}); }),
            std::string(kLegacyRelayLockedCode) + ": " + kLegacyRelayLockedText);
  EXPECT_EQ(codeOf([] { parseLegacyRelayReleasedAt({500, R"({"error":"Down for maintenance."})"}); }),
            "relay_request_failed: Down for maintenance.");
  EXPECT_EQ(codeOf([] { parseLegacyRelayReleasedAt({502, "<html>"}); }),
            "relay_request_failed: Legacy relay request failed.");
  // One of four entries survives: "b" has no release time, the third has no id, and 7 is not an
  // object. They are skipped without failing the inbox.
  EXPECT_EQ(parseLegacyRelayInbox({200, R"({"plans":[{"id":"a","releaseNotBeforeAt":5,"senderKeyDid":"did:key:zS"},
                                               {"id":"b"},{"releaseNotBeforeAt":1},7]})"}),
            (std::vector<LegacyRelayInboxPlan>{{"a", 5, std::string("did:key:zS")}}));
  // The same status 423 is a result when the flag is set and an error when it is not.
  const FetchedLegacyPlan locked = parseFetchedLegacyPlan({423, R"({"releaseNotBeforeAt":99})"}, true);
  ASSERT_TRUE(locked.locked.has_value());
  EXPECT_EQ((*locked.locked)["releaseNotBeforeAt"], 99);
  EXPECT_THROW(parseFetchedLegacyPlan({423, "{}"}, false), Error);
  EXPECT_EQ(parseFetchedLegacyPlan({200, "file"}, false).fileText, "file");
  EXPECT_EQ(legacyPlanIdOfTransportRef(R"({"planId":"rp"})"), "rp");
  EXPECT_EQ(legacyPlanIdOfTransportRef("[]"), std::nullopt);
}

}  // namespace
}  // namespace obx::core::legacy
