/*
 * Two links with mirrored keys are joined in memory, and the tests carry each burst and receipt
 * across by hand. A lost receipt is simply one that is not handed over, and time is a number
 * passed in, so repeats, deadlines and token moves are exact. The tests cover splitting and
 * reassembly, repeats, the attempt limit, refusals by error code, turns, and the change from
 * bootstrap to session keys. The responder speaks first in each exchange, because it starts with
 * the token.
 */
#include "core/nearby/pxp_audio_link.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/crypto.h"

namespace obx::core::nearby {
namespace audio_link_test {

using modem::PxpAudioError;

const Bytes kLinkSid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// One byte repeated 32 times: different fills give different keys, and the length is what the link
// demands.
crypto::SecretBytes key(std::uint8_t fill) { return crypto::SecretBytes(Bytes(32, fill)); }

// An initiator and a responder sharing bootstrap keys (and session keys once installed).
struct Pair {
  // Keys are given as transmit, then receive. The initiator sends with key 1 and the responder
  // receives with it; key 2 serves the other direction.
  PxpAudioLink initiator{{PxpLinkRole::Initiator, 1, kLinkSid, 0, key(1), key(2)}};
  PxpAudioLink responder{{PxpLinkRole::Responder, 1, kLinkSid, 0, key(2), key(1)}};

  // Mirrored in the same way: 3 from initiator to responder, 4 back.
  void installSession() {
    initiator.installSessionKeys(key(3), key(4));
    responder.installSessionKeys(key(4), key(3));
  }
};

// Drops the parsed fields, so the receiver has to read everything from the header bytes as it
// would after the modem.
PxpIncomingBurst asIncoming(const PxpLinkBurst& burst) { return {burst.header, burst.fragment, burst.tag}; }

Bytes linkFrame(std::size_t size) {
  Bytes frame(size);
  // The step 7 is odd, so values recur only after 256 bytes. Byte 0 is 3 and byte 192 is 67, so
  // swapped fragments would show in the comparison.
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return frame;
}

// Answers the code of the link error thrown, or an empty string when the action succeeds.
// Exceptions of other types pass through and fail the test.
std::string linkErrorCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const PxpAudioError& error) {
    return error.code();
  }
  return "";
}

// Sends a whole message from `from` to `to`, acknowledging every fragment; answers the deliveries.
std::vector<PxpLinkDelivery> transfer(PxpAudioLink& from, PxpAudioLink& to, const Bytes& frame,
                                      const std::string& retryId, PxpAuthPhase phase, std::int64_t nowMs = 0) {
  std::vector<PxpLinkDelivery> delivered;
  // Only the count is kept; the bursts come from recordAttempt so that every transmission is
  // counted.
  const std::size_t count = from.prepareSend(frame, retryId, phase).fragments.size();
  for (std::size_t i = 0; i < count; ++i) {
    const PxpLinkBurst burst = from.recordAttempt(retryId, static_cast<int>(i));
    PxpIncomingResult result = to.acceptIncoming(asIncoming(burst), nowMs);
    if (result.delivery) delivered.push_back(std::move(*result.delivery));
    // EXPECT is used because the ASSERT macros return without a value, which this function's
    // return type does not allow.
    EXPECT_TRUE(result.receipt.has_value());
    EXPECT_EQ(from.acceptReceiptInput(asIncoming(*result.receipt)), PxpReceiptKind::Ack);
  }
  // Frees the single outgoing slot; without it the next prepareSend under another id would be a
  // conflict.
  from.releaseRetry(retryId);
  return delivered;
}

TEST(PxpAudioLink, FragmentsAndReassemblesFramesAndPassesTheToken) {
  struct Case {
    std::size_t size;
    std::size_t fragments;
    std::size_t lastLength;
  };
  // The sizes sit around the 192-byte limit: 193 leaves 1 byte for a second fragment, and 4,096 is
  // 21 times 192 plus 64, hence 22 fragments.
  for (const Case& c : {Case{1, 1, 1}, Case{192, 1, 192}, Case{193, 2, 1}, Case{300, 2, 108}, Case{4096, 22, 64}}) {
    SCOPED_TRACE(c.size);
    Pair pair;
    pair.installSession();
    const Bytes frame = linkFrame(c.size);
    // This first message is only inspected, so the reference must not be used after the release
    // below. Releasing it unsent leaves the token where it was, and transfer can prepare the same
    // frame again.
    const PxpLinkMessage& message = pair.responder.prepareSend(frame, "m", PxpAuthPhase::Session);
    ASSERT_EQ(message.fragments.size(), c.fragments);
    EXPECT_EQ(message.fragments.back().fragment.size(), c.lastLength);
    for (std::size_t i = 0; i + 1 < c.fragments; ++i) EXPECT_EQ(message.fragments[i].fragment.size(), 192u);
    pair.responder.releaseRetry("m");

    EXPECT_TRUE(pair.responder.hasToken());
    EXPECT_FALSE(pair.initiator.hasToken());
    const auto delivered = transfer(pair.responder, pair.initiator, frame, "m", PxpAuthPhase::Session);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].frame, frame);
    EXPECT_FALSE(delivered[0].duplicate);
    // The ack of the last fragment took the token from the sender; completing the message had
    // already given it to the receiver.
    EXPECT_FALSE(pair.responder.hasToken());
    EXPECT_TRUE(pair.initiator.hasToken());
  }
}

TEST(PxpAudioLink, RepeatsAreAcknowledgedAndAWholeRepeatComesBackAsDuplicate) {
  Pair pair;
  // 400 bytes split into 192, 192 and 16.
  const Bytes frame = linkFrame(400);
  const std::size_t count = pair.responder.prepareSend(frame, "m", PxpAuthPhase::Bootstrap).fragments.size();
  ASSERT_EQ(count, 3u);
  std::vector<PxpLinkDelivery> delivered;
  // The second pass sends the whole retained message again. The middle fragment then has three
  // attempts, and the last one reaches three with the extra repeat at the end, both below the
  // limit of four.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < count; ++i) {
      const PxpLinkBurst burst = pair.responder.recordAttempt("m", static_cast<int>(i));
      PxpIncomingResult result = pair.initiator.acceptIncoming(asIncoming(burst), 0);
      ASSERT_TRUE(result.receipt);
      if (result.delivery) delivered.push_back(*result.delivery);
      // The receipt of the middle fragment is lost once: the fragment goes again and is only
      // acknowledged, not delivered.
      if (pass == 0 && i == 1) {
        const PxpLinkBurst again = pair.responder.recordAttempt("m", 1);
        PxpIncomingResult repeat = pair.initiator.acceptIncoming(asIncoming(again), 0);
        EXPECT_TRUE(repeat.duplicateFragment);
        EXPECT_FALSE(repeat.delivery);
        ASSERT_TRUE(repeat.receipt);
        // A receipt echoes the fragment's own numbers and uses no new one, so both headers must be
        // equal byte for byte.
        EXPECT_EQ(repeat.receipt->header, result.receipt->header);
      }
      // At the end of the first pass this ack takes the responder's token, yet the second pass
      // works because recordAttempt does not ask for it.
      pair.responder.acceptReceiptInput(asIncoming(*result.receipt));
    }
  }
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(delivered[0].duplicate);
  EXPECT_TRUE(delivered[1].duplicate);
  EXPECT_EQ(delivered[1].frame, frame);
  // The lone repeat of a last fragment whose receipt was lost is acknowledged without delivery.
  const PxpLinkBurst last = pair.responder.recordAttempt("m", 2);
  // The second pass finished its replay, so no duplicate reassembly is open and index 2 cannot
  // start one.
  PxpIncomingResult repeat = pair.initiator.acceptIncoming(asIncoming(last), 0);
  EXPECT_TRUE(repeat.receipt);
  EXPECT_FALSE(repeat.delivery);
}

TEST(PxpAudioLink, AttemptsPerFragmentAreLimitedToFour) {
  Pair pair;
  pair.responder.prepareSend(linkFrame(10), "m", PxpAuthPhase::Bootstrap);
  // Uses up all four attempts of the only fragment; the fifth call below must fail.
  for (int i = 0; i < kPxpMaxFragmentAttempts; ++i) pair.responder.recordAttempt("m", 0);
  EXPECT_EQ(linkErrorCode([&] { pair.responder.recordAttempt("m", 0); }), "retry_exhausted");
  EXPECT_EQ(linkErrorCode([&] { pair.responder.recordAttempt("other", 0); }), "retry_invalid");
  // Ten bytes make one fragment, so index 1 is out of range. The index is checked before any
  // count, which gives a different code from the exhausted one.
  EXPECT_EQ(linkErrorCode([&] { pair.responder.recordAttempt("m", 1); }), "retry_invalid");
}

// Each case runs on a new pair and must end in the named error code. Steps before the last one
// have to succeed, because an earlier error would be reported in its place.
TEST(PxpAudioLink, RefusesWhatBreaksItsRules) {
  struct Case {
    const char* name;
    const char* code;
    std::function<void(Pair&)> act;
  };
  const std::vector<Case> cases = {
      {"no retry id", "retry_invalid", [](Pair& p) { p.responder.prepareSend(linkFrame(5), "", PxpAuthPhase::Bootstrap); }},
      {"empty frame", "frame_too_large", [](Pair& p) { p.responder.prepareSend({}, "m", PxpAuthPhase::Bootstrap); }},
      {"frame of 4,097 bytes", "frame_too_large",
       [](Pair& p) { p.responder.prepareSend(linkFrame(4097), "m", PxpAuthPhase::Bootstrap); }},
      {"without the token", "token_required",
       [](Pair& p) { p.initiator.prepareSend(linkFrame(5), "m", PxpAuthPhase::Bootstrap); }},
      {"session keys missing", "link_key_missing",
       [](Pair& p) { p.responder.prepareSend(linkFrame(5), "m", PxpAuthPhase::Session); }},
      {"other bytes under a retained id", "retry_conflict",
       [](Pair& p) {
         // Both frames fit the limits and share an id, so only the comparison with the retained
         // bytes can refuse the second.
         p.responder.prepareSend(linkFrame(5), "m", PxpAuthPhase::Bootstrap);
         p.responder.prepareSend(linkFrame(6), "m", PxpAuthPhase::Bootstrap);
       }},
      {"turn while retained", "frame_in_flight",
       [](Pair& p) {
         p.responder.prepareSend(linkFrame(5), "m", PxpAuthPhase::Bootstrap);
         p.responder.prepareTurn("t", PxpAuthPhase::Bootstrap);
       }},
      {"stranger's key", "link_auth_failed",
       [](Pair& p) {
         // Signs with key 9 where the initiator expects key 2. SID and profile agree, so the
         // refusal comes from the HMAC.
         PxpAudioLink stranger({PxpLinkRole::Responder, 1, kLinkSid, 0, key(9), key(1)});
         const PxpLinkBurst b = stranger.prepareTurn("t", PxpAuthPhase::Bootstrap).fragments[0];
         p.initiator.acceptIncoming(asIncoming(b), 0);
       }},
      {"another SID", "link_header_invalid",
       [](Pair& p) {
         // The keys are right here and only the SID differs, which is caught before any HMAC is
         // computed.
         PxpAudioLink other({PxpLinkRole::Responder, 1, Bytes(12, 7), 0, key(2), key(1)});
         const PxpLinkBurst b = other.prepareTurn("t", PxpAuthPhase::Bootstrap).fragments[0];
         p.initiator.acceptIncoming(asIncoming(b), 0);
       }},
      {"short header", "link_header_invalid",
       [](Pair& p) { p.initiator.acceptIncoming({Bytes(29), {}, Bytes(16)}, 0); }},
      {"receipt given to acceptIncoming", "receipt_misrouted",
       [](Pair& p) {
         // The receipt is genuine and passes authentication; it is refused for its kind alone.
         const PxpLinkBurst b = p.responder.prepareTurn("t", PxpAuthPhase::Bootstrap).fragments[0];
         const PxpIncomingResult r = p.initiator.acceptIncoming(asIncoming(b), 0);
         p.responder.acceptIncoming(asIncoming(*r.receipt), 0);
       }},
      {"receipt without a retained message", "receipt_invalid",
       [](Pair& p) {
         const PxpLinkBurst b = p.responder.prepareTurn("t", PxpAuthPhase::Bootstrap).fragments[0];
         const PxpIncomingResult r = p.initiator.acceptIncoming(asIncoming(b), 0);
         // With the turn released nothing awaits a receipt, although the burst itself is valid.
         p.responder.releaseRetry("t");
         p.responder.acceptReceiptInput(asIncoming(*r.receipt));
       }},
      {"fragments out of order", "link_reorder",
       [](Pair& p) {
         // 500 bytes make three fragments; starting with index 1 finds no open reassembly.
         const PxpLinkMessage& m = p.responder.prepareSend(linkFrame(500), "m", PxpAuthPhase::Bootstrap);
         p.initiator.acceptIncoming(asIncoming(m.fragments[1]), 0);
       }},
      {"changed bytes under a seen tuple", "link_conflict",
       [](Pair& p) {
         const PxpLinkBurst first = p.responder.prepareSend(linkFrame(50), "m", PxpAuthPhase::Bootstrap).fragments[0];
         p.initiator.acceptIncoming(asIncoming(first), 0);
         // Another link with the same keys reuses txSeq 0 and messageId 0 for other bytes.
         PxpAudioLink twin({PxpLinkRole::Responder, 1, kLinkSid, 0, key(2), key(1)});
         // Same tuple, valid tag, different bytes: authentication passes and only the stored
         // digest reveals the change.
         const PxpLinkBurst changed = twin.prepareSend(linkFrame(51), "m", PxpAuthPhase::Bootstrap).fragments[0];
         p.initiator.acceptIncoming(asIncoming(changed), 0);
       }},
      {"short key", "link_key_invalid",
       [](Pair&) { PxpAudioLink bad({PxpLinkRole::Responder, 1, kLinkSid, 0, crypto::SecretBytes(Bytes(16, 1)), key(1)}); }},
      {"SID of 11 bytes", "link_invalid",
       [](Pair&) { PxpAudioLink bad({PxpLinkRole::Responder, 1, Bytes(11, 1), 0, key(2), key(1)}); }},
      {"attempt 3", "link_invalid",
       [](Pair&) { PxpAudioLink bad({PxpLinkRole::Responder, 1, kLinkSid, 3, key(2), key(1)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that tokens, counters and caches do not carry over.
    Pair pair;
    EXPECT_EQ(linkErrorCode([&] { c.act(pair); }), c.code);
  }
}

TEST(PxpAudioLink, TurnsMoveTheToken) {
  Pair pair;
  const PxpLinkBurst turn = pair.responder.prepareTurn("t", PxpAuthPhase::Bootstrap).fragments[0];
  // Turns use the one id that ordinary messages cannot reach, since those end at 65534.
  EXPECT_EQ(turn.fields.messageId, 65535);
  const PxpIncomingResult result = pair.initiator.acceptIncoming(asIncoming(turn), 0);
  EXPECT_TRUE(result.turnReceived);
  EXPECT_TRUE(pair.initiator.hasToken());
  EXPECT_TRUE(pair.responder.hasToken());  // until the receipt arrives
  // The ack of the turn is what makes the sender give up the token, so a lost receipt leaves it
  // able to repeat the turn.
  pair.responder.acceptReceiptInput(asIncoming(*result.receipt));
  EXPECT_FALSE(pair.responder.hasToken());
}

TEST(PxpAudioLink, BootstrapBurstsAfterTheKeyChangeOnlyAsExactRepeatsWithinTheGrace) {
  // The initiator's ACK (bootstrap keys) reached the responder, whose receipt was lost.
  struct Case {
    const char* name;
    // The time at which the burst arrives, with the grace begun at 0 and ending at 10,000.
    std::int64_t at;
    bool exactRepeat;
    // Ends the grace early, so a repeat at 1,000 is refused although the deadline lies far ahead.
    bool closedByReceipt;
    const char* code;
  };
  for (const Case& c : {Case{"repeat inside the grace", 9'999, true, false, ""},
                        Case{"repeat after 10 s", 10'001, true, false, "bootstrap_expired"},
                        Case{"new bootstrap burst inside the grace", 5'000, false, false, "bootstrap_expired"},
                        Case{"repeat after the first session receipt", 1'000, true, true, "bootstrap_expired"}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // Completing this message gives the initiator the token it needs to send its ack.
    transfer(pair.responder, pair.initiator, linkFrame(80), "hello", PxpAuthPhase::Bootstrap);
    // A copy of the burst is kept here to be delivered a second time later; recordAttempt below
    // hands out the same bytes.
    const PxpLinkBurst ack = pair.initiator.prepareSend(linkFrame(48), "ack", PxpAuthPhase::Bootstrap).fragments[0];
    pair.responder.acceptIncoming(asIncoming(pair.initiator.recordAttempt("ack", 0)), 0);
    // The ack burst was signed before this, so it stays a bootstrap burst after the keys change.
    pair.installSession();
    pair.responder.beginBootstrapGrace("ack", 0);
    if (c.closedByReceipt) pair.responder.clearBootstrapGraceAfterReadyReceipt();
    const std::string code = linkErrorCode([&] {
      if (c.exactRepeat) {
        const PxpIncomingResult again = pair.responder.acceptIncoming(asIncoming(ack), c.at);
        EXPECT_TRUE(again.receipt);
        EXPECT_FALSE(again.delivery);
      } else {
        // The old message has to go first, or the new id would be a retry conflict. The initiator
        // still owns the token because the receipt never reached it.
        pair.initiator.releaseRetry("ack");
        // Takes the next txSeq, so the responder has no digest for it and refuses it even though
        // the grace is running.
        const PxpLinkBurst other = pair.initiator.prepareSend(linkFrame(20), "x", PxpAuthPhase::Bootstrap).fragments[0];
        pair.responder.acceptIncoming(asIncoming(other), c.at);
      }
    });
    EXPECT_EQ(code, c.code);
  }
}

TEST(PxpAudioLink, ReadyStandsInForTheReceiptOfTheRetainedAck) {
  Pair pair;
  transfer(pair.responder, pair.initiator, linkFrame(80), "hello", PxpAuthPhase::Bootstrap);
  // Having session keys does not change the ack, because each message names its own phase.
  pair.initiator.installSessionKeys(key(3), key(4));
  pair.initiator.prepareSend(linkFrame(48), "0:initiator:ack", PxpAuthPhase::Bootstrap);
  const PxpLinkBurst ack = pair.initiator.recordAttempt("0:initiator:ack", 0);
  pair.responder.acceptIncoming(asIncoming(ack), 0);  // its receipt is lost
  pair.responder.installSessionKeys(key(4), key(3));
  pair.responder.beginBootstrapGrace("0:initiator:ack", 0);
  // READY is signed with the session keys. The responder may send it because completing the ack
  // gave it the token, and the initiator can receive it while its own ack is still retained.
  const auto delivered = [&] {
    std::vector<PxpLinkDelivery> out;
    const PxpLinkBurst ready = pair.responder.prepareSend(linkFrame(31), "ready", PxpAuthPhase::Session).fragments[0];
    pair.responder.recordAttempt("ready", 0);
    PxpIncomingResult r = pair.initiator.acceptIncoming(asIncoming(ready), 0);
    if (r.delivery) out.push_back(*r.delivery);
    return out;
  }();
  ASSERT_EQ(delivered.size(), 1u);
  // The initiator began no grace, so no particular id is required and its retained bootstrap ack
  // is the one released.
  EXPECT_EQ(pair.initiator.acceptReadyAsImplicitBootstrapReceipt(), std::optional<std::string>("0:initiator:ack"));
  EXPECT_EQ(pair.initiator.retained(), nullptr);
  // READY completed after the ACK went out: the turn is the initiator's, to send READY's receipt.
  EXPECT_TRUE(pair.initiator.hasToken());
  // Nothing is retained any more, so a second READY has no message to stand in for.
  EXPECT_FALSE(pair.initiator.acceptReadyAsImplicitBootstrapReceipt());
}

}  // namespace audio_link_test
}  // namespace obx::core::nearby
