// The readers of the decrypted local hand-off texts, check by check, and the round trip of a hand-off
// through the target's DID document with the send limit on a fixed clock.
#include "core/inbox/local_send.h"

#include <gtest/gtest.h>

#include "core/keys/did_document.h"
#include "core/keys/vault_did.h"

namespace obx::core::inbox {
namespace {

// An empty result means fn returned without throwing, so comparing with "" asserts success. Only
// exceptions derived from std::exception are turned into text; anything else escapes and fails the
// test.
std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The accepted baseline. The cases below each change one member of it, so the message they get can
// be traced to that member alone.
Json goodHandoff() {
  return Json{{"schemaVersion", 1},
              {"kind", "text_note"},
              {"createdAt", 5},
              {"recipientKeyDid", "did:key:zTarget"},
              {"senderLabel", "receive_hub"},
              {"sharePackage",
               {{"schemaVersion", 1},
                {"mode", "link"},
                {"createdAt", 5},
                {"itemSnapshot", {{"category", "note"}, {"title", "T"}, {"fields", {{"body", "b"}}}}}}}};
}

TEST(LocalSendEnvelope, HandoffChecksInOrder) {
  EXPECT_EQ(parseLocalVaultHandoffText(goodHandoff().dump()).package.itemSnapshot.title, "T");
  struct Case {
    std::string text;
    std::string message;
  };
  // A null value removes the member instead of storing JSON null, which is how the missing
  // recipientKeyDid case is made.
  auto with = [](const char* key, Json value) {
    Json j = goodHandoff();
    if (value.is_null()) j.erase(key); else j[key] = value;
    return j.dump();
  };
  // The first two texts fail before any member is read: one is not JSON, the other is valid JSON
  // but not an object. A wrong type, as in createdAt "soon", and a missing member share the
  // envelope message, while version, kind, sender and package have their own.
  const std::vector<Case> cases = {
      {"not json", "Could not read local vault handoff."},
      {"[1]", "Invalid local vault handoff envelope."},
      {with("schemaVersion", 2), "Unsupported local vault handoff version."},
      {with("kind", "movie"), "Invalid local vault handoff kind."},
      {with("createdAt", "soon"), "Invalid local vault handoff envelope."},
      {with("recipientKeyDid", nullptr), "Invalid local vault handoff envelope."},
      {with("senderLabel", "elsewhere"), "Invalid local vault handoff sender."},
      {with("sharePackage", Json::array()), "Invalid share package."},
  };
  for (const auto& c : cases) {
    // Sixty characters are enough to tell the cases apart without printing the whole hand-off on a
    // failure.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(messageOf([&] { parseLocalVaultHandoffText(c.text); }), c.message);
  }
}

TEST(LocalSendEnvelope, PreUnlockWireChecksInOrder) {
  // Surrounding blanks are trimmed from rawWire, and a urlHash of blanks alone is read as absent
  // rather than as an empty text.
  const auto wire = parsePreUnlockWireText(R"({"schemaVersion":1,"rawWire":"  m-text ","urlHash":" ","createdAt":1})");
  EXPECT_EQ(wire.rawWire, "m-text");
  EXPECT_FALSE(wire.urlHash.has_value());
  // A rawWire that is blank after trimming is a payload error, whereas a missing createdAt is an
  // envelope error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "Could not read pre-unlock wire."},
      {"3", "Invalid pre-unlock wire envelope."},
      {R"({"schemaVersion":2,"rawWire":"x","createdAt":1})", "Unsupported pre-unlock wire version."},
      {R"({"schemaVersion":1,"rawWire":"  ","createdAt":1})", "Invalid pre-unlock wire payload."},
      {R"({"schemaVersion":1,"rawWire":"x"})", "Invalid pre-unlock wire envelope."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(messageOf([&] { parsePreUnlockWireText(text); }), message);
  }
}

TEST(LocalSend, AHandoffOpensOnlyWithTheTargetsAgreementKey) {
  const auto target = keys::generateRandomVaultKeyDid();
  // The JWKs go in as serialized JSON text, not as nested objects, because the metadata members
  // hold strings.
  Json meta = {{"keyDid", target.keyDid},
               {"keyDidSignPublicKeyMultibase", target.signPublicKeyMultibase},
               {"keyDidAgreePublicKeyMultibase", target.agreePublicKeyMultibase},
               {"keyDidSignPublicKeyJwkJson", target.signPublicKeyJwk.dump()},
               {"keyDidAgreePublicKeyJwkJson", target.agreePublicKeyJwk.dump()}};
  const auto resolved = localSendTargetFromMeta("v2", meta, std::nullopt);
  const auto encrypted = encryptLocalVaultHandoff(resolved.didDocument, goodHandoff());
  const auto package = parseLocalVaultHandoffText(goodHandoff().dump()).package;
  const auto row = localVaultSendRow(resolved, package, "send_hub", encrypted, 7, "id-1");
  // Carries over just the row members the reader is given here, so the hand-off has to open from
  // the id, the transport fields, the ciphertext and its IV.
  VaultInboxMessage stored;
  stored.id = row.id;
  stored.transportKind = row.transportKind;
  stored.transportRefJson = row.transportRefJson;
  stored.envelopeCiphertext = row.envelopeCiphertext;
  stored.envelopeIv = row.envelopeIv;
  EXPECT_EQ(row.senderDid, std::optional<std::string>("local:send-hub"));
  EXPECT_EQ(readLocalVaultHandoff(stored, *target.agreePrivateKey).kind, "text_note");
  // A second random identity has a different agreement key, so opening must fail. The kind of
  // exception is left open.
  const auto stranger = keys::generateRandomVaultKeyDid();
  EXPECT_ANY_THROW(readLocalVaultHandoff(stored, *stranger.agreePrivateKey));

  // Without the agreement key there is nothing to encrypt to, so the target is refused while it is
  // being resolved. The escaped bytes in the text are a UTF-8 em dash.
  meta.erase("keyDidAgreePublicKeyMultibase");
  EXPECT_EQ(messageOf([&] { localSendTargetFromMeta("v2", meta, std::nullopt); }),
            "Recipient vault is not ready \xE2\x80\x94 unlock once to finish setup.");
}

TEST(LocalSend, TwentySendsAnHourOnTheEnginesClock) {
  int64_t now = 1'000'000;
  // The clock captures now by reference, so assigning to now moves the limiter's time without
  // waiting.
  LocalSendLimiter limiter([&now] { return now; });
  for (int i = 0; i < 20; ++i) {
    limiter.assertAllowed();
    limiter.recordSend();
    now += 1000;
  }
  // Sends were recorded from 1,000,000 to 1,019,000 and now stands at 1,020,000, so all twenty
  // still count and the next one is refused.
  EXPECT_EQ(messageOf([&] { limiter.assertAllowed(); }), "Too many local sends. Try again later.");
  // At 4,600,000 the first send is exactly 3,600,000 ms old and no longer counts, which leaves
  // nineteen and room for one more. This pins the edge of the window.
  now = 1'000'000 + 3'600'000;  // the first send leaves the window
  EXPECT_EQ(messageOf([&] { limiter.assertAllowed(); }), "");
}

}  // namespace
}  // namespace obx::core::inbox
