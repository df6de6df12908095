// The payload checks of the three program messages applied at once, in the order the handlers make
// them (the first failing check names the refusal), and the decrypted wrapper's reader.
#include "core/programs/program_message_payloads.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::programs {
namespace {

using Json = nlohmann::json;

// The three encrypted-data texts, shared by the payloads below. Each has its own one-letter value,
// so a reader that mixed up two of the fields would show it in the salt check further down.
const Json kV2v = {{"v2vCiphertext", "c"}, {"v2vIv", "i"}, {"v2vSalt", "s"}};

// `a` is taken by value, so the base payload of a test stays as it was for the next case. Keys of
// `b` replace those of `a` at the top level only: merging {"lastSeq": "5"} into the slice turns
// the number 5 into a text and leaves the rest alone.
Json merged(Json a, const Json& b) {
  for (const auto& [k, v] : b.items()) a[k] = v;
  return a;
}

Json envelope(const char* type, const Json& payload) { return {{"messageType", type}, {"payload", payload}}; }

// Turns a refusal into a text that can be compared. A reader that accepts its input gives
// "(read)", which equals none of the expected refusals, so the case fails with a clear message.
// Exceptions other than core::Error pass through and fail the test itself.
std::string refusalOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const Error& e) {
    // The code is checked here, so each refusal in the tables is covered without naming it there.
    // It has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(e.code(), kProgramMessageInvalidCode) << e.what();
    return e.what();
  }
  return "(read)";
}

TEST(ProgramMessagePayloads, EachReaderRefusesItsFirstFailingCheck) {
  // The three bases are complete, and most cases below spoil one thing in a copy. The bases differ
  // in their ids: an ack needs no delegationId, and only the slice carries lastSeq.
  const Json slice = merged({{"issuanceId", "i"}, {"programId", "p"}, {"delegationId", "d"}, {"lastSeq", 5}}, kV2v);
  const Json redeem = merged({{"threadId", "t"}, {"issuanceId", "i"}, {"delegationId", "d"}}, kV2v);
  const Json ack = merged({{"threadId", "t"}, {"issuanceId", "i"}}, kV2v);
  const std::optional<std::string> sender = "did:key:zS";
  // The lambdas hold references to the bases and the sender, so they may run only inside this
  // test. For lastSeq, the text "5", -1, 1.5 and 9007199254740992 (2^53, one more than the largest
  // safe integer of JavaScript) all give the payload refusal. A missing salt or a numeric IV gives
  // the "missing encrypted data" text instead, which keeps the two checks apart.
  const struct {
    const char* name;
    std::function<void()> read;
    const char* refusal;
  } cases[] = {
      {"slice type", [&] { readSliceSyncEnvelope(envelope(kRedeemType, slice), sender); }, "Invalid program slice sync envelope."},
      {"slice no payload", [&] { readSliceSyncEnvelope({{"messageType", kSliceSyncType}}, sender); },
       "Invalid program slice sync payload."},
      {"slice lastSeq text", [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, merged(slice, {{"lastSeq", "5"}})), sender); },
       "Invalid program slice sync payload."},
      {"slice lastSeq negative",
       [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, merged(slice, {{"lastSeq", -1}})), sender); },
       "Invalid program slice sync payload."},
      {"slice lastSeq fraction",
       [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, merged(slice, {{"lastSeq", 1.5}})), sender); },
       "Invalid program slice sync payload."},
      {"slice lastSeq past 2^53",
       [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, merged(slice, {{"lastSeq", 9007199254740992ULL}})), sender); },
       "Invalid program slice sync payload."},
      {"slice program id number",
       [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, merged(slice, {{"programId", 1}})), sender); },
       "Invalid program slice sync payload."},
      {"slice missing salt", [&] { Json p = slice; p.erase("v2vSalt"); readSliceSyncEnvelope(envelope(kSliceSyncType, p), sender); },
       "Program slice sync payload is missing encrypted data."},
      {"slice no sender", [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, slice), std::nullopt); },
       "Program slice sync has no sender Key DID."},
      {"slice empty sender", [&] { readSliceSyncEnvelope(envelope(kSliceSyncType, slice), std::string()); },
       "Program slice sync has no sender Key DID."},
      {"redeem type", [&] { readRedeemEnvelope(envelope(kRedeemAckType, redeem), sender); }, "Invalid program redeem envelope."},
      {"redeem no delegation", [&] { Json p = redeem; p.erase("delegationId"); readRedeemEnvelope(envelope(kRedeemType, p), sender); },
       "Invalid program redeem payload."},
      {"redeem iv number", [&] { readRedeemEnvelope(envelope(kRedeemType, merged(redeem, {{"v2vIv", 3}})), sender); },
       "Program redeem payload is missing encrypted data."},
      {"redeem no sender", [&] { readRedeemEnvelope(envelope(kRedeemType, redeem), std::nullopt); },
       "Program redeem has no sender Key DID."},
      {"ack type", [&] { readRedeemAckEnvelope(envelope(kSliceSyncType, ack), sender); }, "Invalid program redeem ack envelope."},
      {"ack payload a list", [&] { readRedeemAckEnvelope(envelope(kRedeemAckType, Json::array()), sender); },
       "Invalid program redeem ack payload."},
      {"ack no ciphertext", [&] { Json p = ack; p.erase("v2vCiphertext"); readRedeemAckEnvelope(envelope(kRedeemAckType, p), sender); },
       "Program redeem ack payload is missing encrypted data."},
      {"ack no sender", [&] { readRedeemAckEnvelope(envelope(kRedeemAckType, ack), std::nullopt); },
       "Program redeem ack has no sender Key DID."},
  };
  // The expectation does not stop the loop, so one run reports every row that fails, each by its
  // name.
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.read), c.refusal) << c.name;

  // The same bases are accepted when unchanged, which shows that the refusals above come from the
  // spoiled part and not from the base.
  const auto read = readSliceSyncEnvelope(envelope(kSliceSyncType, slice), sender);
  EXPECT_EQ(read.lastSeq, 5);
  EXPECT_EQ(read.senderKeyDid, "did:key:zS");
  EXPECT_EQ(readRedeemEnvelope(envelope(kRedeemType, redeem), sender).delegationId, "d");
  EXPECT_EQ(readRedeemAckEnvelope(envelope(kRedeemAckType, ack), sender).ciphertext.salt, "s");
}

// The values here go through the reader unjudged, and checkSliceSyncValues judges them in a second
// step.
TEST(ProgramMessagePayloads, SliceValuesAndGrantAreTakenAsTheyComeAndCheckedLater) {
  // lastSeq is 7.0 on purpose: a floating-point number with a whole value is accepted and read as
  // 7, while 1.5 is refused in the test above. The null delegationValidUntil must read as no
  // value, not as an error or 0.
  const Json payload = merged({{"issuanceId", "i"},
                               {"programId", "p"},
                               {"delegationId", "d"},
                               {"lastSeq", 7.0},
                               {"syncKind", "full"},
                               {"programKind", "points"},
                               {"issuanceStatus", "active"},
                               {"verifierKeyDid", "did:key:zV"},
                               {"delegationScopes", {"sync_slices", "redeem"}},
                               {"delegationValidUntil", nullptr},
                               {"delegationCreatedAt", 11}},
                              kV2v);
  const auto read = readSliceSyncEnvelope(envelope(kSliceSyncType, payload), std::string("did:key:zI"));
  EXPECT_EQ(read.lastSeq, 7);
  EXPECT_EQ(read.status, std::optional<std::string>("active"));  // the link form's name
  EXPECT_EQ(read.delegationScopes, (std::vector<std::string>{"sync_slices", "redeem"}));
  EXPECT_TRUE(read.scopesReadable);
  EXPECT_FALSE(read.delegationValidUntil);
  EXPECT_EQ(read.delegationCreatedAt, std::optional<std::int64_t>(11));
  // There is no expectation around this call because a refusal would throw and fail the test.
  checkSliceSyncValues(read);
  // "status" wins over the link form's name.
  EXPECT_EQ(readSliceSyncEnvelope(envelope(kSliceSyncType, merged(payload, {{"status", "redeemed"}})), std::string("x")).status,
            std::optional<std::string>("redeemed"));
  // One entry that is not a text makes the whole list unreadable: "redeem" is dropped along with
  // the 1, so no partial grant is left to act on.
  const auto mixed = readSliceSyncEnvelope(envelope(kSliceSyncType, merged(payload, {{"delegationScopes", {"redeem", 1}}})),
                                           std::string("x"));
  EXPECT_FALSE(mixed.scopesReadable);
  EXPECT_TRUE(mixed.delegationScopes.empty());

  // A null programKind is refused like an unknown one. The "lost" patch goes through
  // "issuanceStatus", which reaches the status check because this payload has no "status" key.
  const struct {
    Json patch;
    const char* refusal;
  } values[] = {
      {{{"programKind", "loyalty"}}, "Invalid program kind in slice sync payload."},
      {{{"programKind", nullptr}}, "Invalid program kind in slice sync payload."},
      {{{"issuanceStatus", "lost"}}, "Invalid issuance status in slice sync payload."},
  };
  for (const auto& v : values) {
    // The read stands outside refusalOf, so the refusal compared below can come only from the
    // value check. A reader that refused these values early would fail the test here.
    const auto bad = readSliceSyncEnvelope(envelope(kSliceSyncType, merged(payload, v.patch)), std::string("x"));
    EXPECT_EQ(refusalOf([&] { checkSliceSyncValues(bad); }), v.refusal) << v.patch.dump();
  }
}

TEST(ProgramMessagePayloads, TheWrapperHoldsOneBoxInBase64) {
  // 250 does not fit in seven bits, so the round trip also covers a byte outside ASCII.
  const Bytes box = {1, 2, 3, 250};
  EXPECT_EQ(readSignedBoxWrapper(signedBoxWrapperText(box), kRedeemWrapperTexts), box);
  // "[1]" parses as JSON but is no object, so it gets the format text. An object gets the
  // structure text when the key is missing, holds a number or holds characters outside the Base64
  // alphabet.
  const struct {
    const char* text;
    const char* refusal;
  } cases[] = {
      {"not json", "Invalid decrypted program redeem format."},
      {"[1]", "Invalid decrypted program redeem format."},
      {"{\"cbfBoxBase64\": 5}", "Invalid signed program redeem structure."},
      {"{\"box\": \"AQI=\"}", "Invalid signed program redeem structure."},
      {"{\"cbfBoxBase64\": \"***\"}", "Invalid signed program redeem structure."},
      {"{\"cbfBoxBase64\": \"\"}", "Invalid signed program redeem structure."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf([&] { readSignedBoxWrapper(c.text, kRedeemWrapperTexts); }), c.refusal) << c.text;
  }
  // With another set of texts the refusal changes too, so the wording comes from the argument and
  // is not fixed in the reader.
  EXPECT_EQ(refusalOf([] { readSignedBoxWrapper("{}", kSliceSyncWrapperTexts); }), "Invalid signed slice sync structure.");
}

}  // namespace
}  // namespace obx::core::programs
