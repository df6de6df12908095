/*
 * Builds bursts of both kinds, distorts them with a simulated channel and checks what the
 * receivers make of them: the same bytes back, or a drop for one named reason. expectRoundTrip
 * runs the whole chain: random bytes are encoded, throughChannel damages, distorts and if asked
 * resamples the samples, and receivePhy or receiveMsg feeds them in small pieces. The PHY receiver
 * returns decodes from its pushes and lists its refusals, while the MSG receiver is read by a
 * flush at the end. Tests outside that chain build streams in which a burst must fail, or a
 * receiver must go on working afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/nearby/modem/bursts.h"
#include "core/nearby/modem/channel_simulator.h"
#include "core/nearby/modem/fec.h"
#include "core/nearby/modem/headers.h"
#include "core/nearby/modem/modem.h"
#include "core/nearby/modem/waveform.h"

namespace obx::core::nearby::modem {
namespace {

using testing::ChannelConditions;

Bytes sidOf(std::uint8_t fill) { return Bytes(kSidBytes, fill); }

// The generator is seeded afresh on each call, so the same length and seed give the same bytes and
// a failing case repeats. Two calls with one seed begin alike, so parts that must differ need
// different seeds.
Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A one-fragment data frame, or an ack when the fragment is empty.
Bytes phyHeader(int profile, std::size_t fragmentLen, const Bytes& sid) {
  PhyHeaderFields f;
  f.profile = profile;
  f.kind = fragmentLen == 0 ? static_cast<int>(PhyKind::Ack) : static_cast<int>(PhyKind::Data);
  f.flags = kFlagLastFragment | kFlagSessionKeys;
  f.txSeq = 513;
  f.messageId = 7;
  f.sid = sid;
  f.fragmentIndex = 0;
  f.fragmentCount = 1;
  // The frame is a single fragment, so both lengths are the same; a longer frame would contradict
  // index 0 of count 1.
  f.frameLen = static_cast<int>(fragmentLen);
  f.fragmentLen = static_cast<int>(fragmentLen);
  return encodePhyHeader(f);
}

struct PhyBurst {
  Bytes header, fragment, tag;
  std::vector<float> samples;
};

// The tag takes seed + 1, so it does not begin with the bytes of the fragment and a mix-up of the
// two shows. The parts are kept beside the samples to compare with what is decoded.
PhyBurst makePhyBurst(int profile, std::size_t fragmentLen, const Bytes& sid, std::uint32_t seed) {
  PhyBurst b;
  b.header = phyHeader(profile, fragmentLen, sid);
  b.fragment = randomBytes(fragmentLen, seed);
  b.tag = randomBytes(kAuthTagBytes, seed + 1);
  b.samples = encodePhyDataBurst(b.header, b.fragment, b.tag, profile);
  return b;
}

// Pushes in pieces of at most 4,096 samples, as the audio link does.
std::vector<PhyDecode> receivePhy(PxpPhyReceiver& receiver, std::span<const float> audio, double rate) {
  std::vector<PhyDecode> all;
  for (std::size_t at = 0; at < audio.size(); at += 4096) {
    // The last piece is whatever is left: 10,000 samples go in as 4,096, 4,096 and 1,808. The
    // receiver has to carry a burst across pushes, since chirp, training and headers alone take
    // 26,368 samples in profile 1.
    auto got = receiver.push(audio.subspan(at, std::min<std::size_t>(4096, audio.size() - at)), rate);
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

// Runs a whole recording through a fresh receiver and looks only at the events of the flush.
// `events` is overwritten, not appended to, so one vector can serve several calls; it is filled
// also when no message is found, so that a test can read the error.
std::optional<Bytes> receiveMsg(int profile, std::span<const float> audio, std::vector<MsgAudioEvent>* events = nullptr) {
  MsgAudioReceiver receiver(profile);
  for (std::size_t at = 0; at < audio.size(); at += 4096) receiver.pushSamples(audio.subspan(at, std::min<std::size_t>(4096, audio.size() - at)));
  auto flushed = receiver.flush();
  if (events) *events = flushed;
  for (auto& e : flushed) {
    // A message event counts only if its checksum held; the first such event wins.
    if (e.eventType == MsgAudioEvent::Type::Msg && e.crcOk) return e.msgWire;
  }
  return std::nullopt;
}

enum class Kind { Phy, Msg };
enum class Capture { At48k, At44k1 };

struct RoundTrip {
  const char* name;
  int profile;
  Kind kind;
  std::size_t bytes;  // fragment bytes or wire bytes
  ChannelConditions channel;
  // The header copy to ruin, 0 or 1; a negative value leaves both whole.
  int damagedHeaderCopy = -1;
  Capture capture = Capture::At48k;
};

std::string describe(const RoundTrip& c) { return std::string(c.name) + " / profile " + std::to_string(c.profile); }

std::vector<float> throughChannel(const RoundTrip& c, std::vector<float> burst) {
  const ProfileSpec& spec = *profileSpec(c.profile);
  // Damage comes before the channel because the offsets count from the start of the chirp, and
  // silence put in front would shift them. In profile 1, copy 1 starts at 3,136 + 704 + 11,264 =
  // 15,104 and runs for 32 x 352 = 11,264 samples.
  if (c.damagedHeaderCopy >= 0) {
    testing::damage(burst, spec.headerCopyStart(c.damagedHeaderCopy), spec.headerSymbols() * spec.symbolSamples(), 99);
  }
  auto audio = testing::simulateChannel(burst, c.channel);
  if (c.capture == Capture::At44k1) audio = testing::captureAtRate(audio, 44100.0);
  return audio;
}

// A failed ASSERT leaves only this function, so a table that calls it goes on with its next case;
// the trace names the case that failed.
void expectRoundTrip(const RoundTrip& c) {
  SCOPED_TRACE(describe(c));
  const double rate = c.capture == Capture::At44k1 ? 44100.0 : 48000.0;
  if (c.kind == Kind::Phy) {
    const PhyBurst burst = makePhyBurst(c.profile, c.bytes, sidOf(0x5A), 11);
    const auto audio = throughChannel(c, burst.samples);
    PxpPhyReceiver receiver(c.profile, ByteView(sidOf(0x5A)));
    const auto decoded = receivePhy(receiver, audio, rate);
    // Exactly one decode is asked for, so a burst reported twice fails just as a lost one does.
    // The last refusal, if there is one, is printed with the failure.
    ASSERT_EQ(decoded.size(), 1u) << (receiver.refusals().empty() ? "" : receiver.refusals().back());
    EXPECT_EQ(decoded[0].header, burst.header);
    EXPECT_EQ(decoded[0].parentBytes, burst.fragment);
    EXPECT_EQ(decoded[0].authTag, burst.tag);
  } else {
    ASSERT_EQ(c.capture, Capture::At48k);  // MSG-Audio takes 48 kHz audio only
    const Bytes wire = randomBytes(c.bytes, 23);
    const auto burst = encodeMsgAudioBurst(wire, c.profile);
    const auto audio = throughChannel(c, burst.samples);
    std::vector<MsgAudioEvent> events;
    const auto got = receiveMsg(c.profile, audio, &events);
    ASSERT_TRUE(got.has_value()) << (events.empty() ? "no event" : events.back().error);
    EXPECT_EQ(*got, wire);
  }
}

ChannelConditions noisy(double snrDb, std::uint32_t seed = 3) {
  ChannelConditions c;
  c.snrDb = snrDb;
  c.leadingSilence = 7000;
  c.seed = seed;
  return c;
}
// The largest offset used here, 60 Hz, is about a third of the spacing between bins (60 / 187.5 =
// 0.32).
ChannelConditions offset(double cfoHz) {
  ChannelConditions c = noisy(20.0);
  c.cfoHz = cfoHz;
  return c;
}
ChannelConditions drifting(double ppm) {
  ChannelConditions c = noisy(20.0);
  c.driftPpm = ppm;
  return c;
}
// An echo with gain 0.5 after 1 ms, which is 48 samples at 48 kHz. That is shorter than the cyclic
// prefix of either profile (96 and 128 samples), so the echo of one symbol ends inside the prefix
// of the next.
ChannelConditions echoing() {
  ChannelConditions c = noisy(15.0);
  c.echoDelayMs = 1.0;
  c.echoGain = 0.5;
  c.leadingSilence = 30000;
  return c;
}

// The lowest signal-to-noise ratio (burst power over white noise across 0-24 kHz) at which bursts
// decode reliably (40 of 40 seeded bursts of both kinds and profiles). Below it a payload symbol
// now and then loses pilot lock, which drops the burst: 39 of 40 decode at -4 dB, 35 of 40 at -5 dB.
constexpr double kSnrFloorDb = -3.0;

class ModemRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(ModemRoundTrip, ThroughTheChannel) {
  const int profile = GetParam();
  const RoundTrip table[] = {
      {"clean receipt", profile, Kind::Phy, 0, {}},
      {"clean full fragment", profile, Kind::Phy, 192, {}},
      {"clean message", profile, Kind::Msg, 300, {}},
      {"noise at the floor", profile, Kind::Phy, 192, noisy(kSnrFloorDb)},
      {"message noise at the floor", profile, Kind::Msg, 300, noisy(kSnrFloorDb, 4)},
      {"carrier +60 Hz", profile, Kind::Phy, 64, offset(60.0)},
      {"carrier -60 Hz", profile, Kind::Phy, 64, offset(-60.0)},
      {"message carrier -60 Hz", profile, Kind::Msg, 40, offset(-60.0)},
      {"drift +100 ppm", profile, Kind::Phy, 192, drifting(100.0)},
      {"drift -100 ppm", profile, Kind::Phy, 192, drifting(-100.0)},
      {"echo after silence", profile, Kind::Phy, 100, echoing()},
      {"first header copy damaged", profile, Kind::Phy, 100, noisy(20.0), 0},
      {"second header copy damaged", profile, Kind::Phy, 100, noisy(20.0), 1},
      {"message first header copy damaged", profile, Kind::Msg, 60, noisy(20.0), 0},
      {"captured at 44.1 kHz", profile, Kind::Phy, 100, noisy(20.0), -1, Capture::At44k1},
  };
  // Each case builds its own receiver, so none can lean on what an earlier one left behind.
  for (const RoundTrip& c : table) expectRoundTrip(c);
}

// 1 and 2 are the only ids profileSpec knows. Another value would give a null pointer, which
// throughChannel dereferences without a check.
INSTANTIATE_TEST_SUITE_P(BothProfiles, ModemRoundTrip, ::testing::Values(1, 2));

TEST(ModemRoundTripLong, FullMessageDriftingAtEachProfile) {
  // The longest bursts: 13 s (profile 1) and 28 s (profile 2) of audio, drifting by up to 142 samples.
  expectRoundTrip({"1,536-byte wire", 1, Kind::Msg, 1536, drifting(100.0)});
  // The drift changes sign between the two calls, so long bursts are tried both stretched and
  // squeezed.
  expectRoundTrip({"1,536-byte wire", 2, Kind::Msg, 1536, drifting(-100.0)});
}

TEST(ModemPhyReceiver, DropsAStrangersSidAndKeepsListening) {
  const Bytes ours = sidOf(0x11);
  const PhyBurst stranger = makePhyBurst(1, 20, sidOf(0x22), 5);
  const PhyBurst expected = makePhyBurst(1, 30, ours, 6);
  std::vector<float> stream = testing::simulateChannel(stranger.samples, noisy(20.0, 1));
  const auto second = testing::simulateChannel(expected.samples, noisy(20.0, 2));
  stream.insert(stream.end(), second.begin(), second.end());

  PxpPhyReceiver filtered(1, ByteView(ours));
  const auto decoded = receivePhy(filtered, stream, 48000.0);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].parentBytes, expected.fragment);
  EXPECT_EQ(filtered.refusals(), std::vector<std::string>{"wrong SID"});

  // Without a SID filter both bursts decode, which shows that the first was sound and was dropped
  // above for its SID alone.
  PxpPhyReceiver open(1);
  EXPECT_EQ(receivePhy(open, stream, 48000.0).size(), 2u);
}

// Bursts that are found but must be dropped, each for its own reason; the receiver carries on and
// decodes the good burst that follows.
TEST(ModemPhyReceiver, DropsBrokenBurstsWithTheirRefusal) {
  const ProfileSpec& spec = *profileSpec(1);
  const PhyBurst good = makePhyBurst(1, 24, sidOf(7), 12);
  const auto stages = buildPhyBurst(good.header, good.fragment, good.tag, 1).value();
  // A payload built by hand from its input: optionally with a wrong CRC or too many RS errors.
  auto handMade = [&](bool wrongCrc, std::size_t rsErrors) {
    Bytes input = stages.payloadInput;
    // The CRC fault goes in before RS coding, so the RS blocks are consistent and only the check
    // after them can notice it.
    if (wrongCrc) input.back() ^= 0x01;
    Bytes coded = rsEncode(input).value();
    // Errors go in between the RS and the convolutional coder, so the convolutional decoder passes
    // them on and the RS decoder meets exactly this number. The step of 3 gives each error its own
    // byte (17 errors hit bytes 0, 3, up to 48), and XOR with a nonzero value is sure to change
    // it.
    for (std::size_t i = 0; i < rsErrors; ++i) coded[3 * i] ^= 0x5A;
    // The header bits are those of the good burst, so the receiver gets as far as the payload.
    return assembleBurst(spec, stages.headerInterleaverBits, interleave(convEncode(coded)), "invalid burst amplitude").value();
  };
  Bytes badHeader = good.header;
  // One flipped bit puts the header at odds with its CRC. It is flipped before coding, so both
  // copies arrive intact and agree on the same bad header; the second copy cannot rescue the
  // burst.
  badHeader[28] ^= 0x01;
  auto damaged = [&](std::size_t from, std::size_t count) {
    auto burst = good.samples;
    testing::damage(burst, from, count, 31);
    return burst;
  };
  // Whole payload symbols up to the tail, with the bit count rounded up as appendCodedBlock does.
  const std::size_t payloadSamples = spec.symbolsForBits(stages.interleaverBits.size()) * spec.symbolSamples();
  // Each case spares what the receiver needs before the stage it aims at, so that the expected
  // refusal is the one to come up. The first, for example, ruins the two 352-sample training
  // symbols from sample 3,136 but leaves the chirp whole, so the burst is still found.
  const struct {
    const char* refusal;
    std::vector<float> burst;
  } cases[] = {
      {"training coherence failed", damaged(spec.trainingStart(), 2 * spec.symbolSamples())},
      {"header CRC mismatch", buildPhyBurst(badHeader, good.fragment, good.tag, 1).value().burstPcm},
      {"pilot lock lost", damaged(spec.payloadStart(), payloadSamples)},
      {"uncorrectable RS block", handMade(false, kRsCorrectableBytes + 1)},
      {"payload CRC mismatch", handMade(true, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::vector<float> stream = testing::simulateChannel(c.burst, noisy(30.0, 1));
    const auto after = testing::simulateChannel(good.samples, noisy(30.0, 2));
    stream.insert(stream.end(), after.begin(), after.end());
    PxpPhyReceiver receiver(1);
    const auto decoded = receivePhy(receiver, stream, 48000.0);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].parentBytes, good.fragment);
    // Comparing the whole list also catches a second refusal, such as one from a false start
    // inside the broken burst.
    EXPECT_EQ(receiver.refusals(), std::vector<std::string>{c.refusal});
  }
  // Sixteen RS errors are still corrected.
  PxpPhyReceiver receiver(1);
  // One error fewer than in the case above, so the two together pin the limit from both sides.
  EXPECT_EQ(receivePhy(receiver, testing::simulateChannel(handMade(false, kRsCorrectableBytes), {}), 48000.0).size(), 1u);
}

// SoX does the resampling here instead of the simulator's captureAtRate, so the receiver is also
// tried on audio from an independent resampler, passed through WAV files.
TEST(ModemPhyReceiver, DecodesABurstResampledTo44100BySox) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "modem-sox";
  std::filesystem::create_directories(dir);
  for (int profile : {1, 2}) {
    SCOPED_TRACE(profile);
    const PhyBurst burst = makePhyBurst(profile, 150, sidOf(0x33), 8);
    const auto played = testing::simulateChannel(burst.samples, noisy(30.0));
    const auto in = dir / ("burst" + std::to_string(profile) + "-48000.wav");
    const auto out = dir / ("burst" + std::to_string(profile) + "-44100.wav");
    testing::writeWav16(in, played, 48000);
    const std::string command = std::string(OBX_SOX) + " -q " + in.string() + " -r 44100 " + out.string();
    // A missing or failing program gives a nonzero status, so the test then fails and is not
    // skipped.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    int rate = 0;
    const auto captured = testing::readWav16(out, rate);
    ASSERT_EQ(rate, 44100);
    // 48,000 samples should become 44,100; two samples of slack allow for rounding at the ends.
    EXPECT_NEAR(static_cast<double>(captured.size()), played.size() * 44100.0 / 48000.0, 2.0);
    PxpPhyReceiver receiver(profile);
    const auto decoded = receivePhy(receiver, captured, 44100.0);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].parentBytes, burst.fragment);
  }
}

TEST(ModemPhyReceiver, NeverFailsOnNoiseAndRefusesNonFiniteSamples) {
  PxpPhyReceiver receiver(2);
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> audio(120000);
  for (float& v : audio) v = noise(rng);
  EXPECT_TRUE(receivePhy(receiver, audio, 48000.0).empty());
  // The same receiver hears the noise again, now declared as 16 kHz, so a change of rate must not
  // throw either.
  EXPECT_TRUE(receivePhy(receiver, audio, 16000.0).empty());

  const PhyBurst burst = makePhyBurst(2, 10, sidOf(1), 3);
  std::vector<float> poisoned = burst.samples;
  // One bad sample, here inside the chirp, is enough to have the whole push refused.
  poisoned[500] = std::numeric_limits<float>::quiet_NaN();
  for (double rate : {48000.0, 44100.0}) {
    PxpPhyReceiver fresh(2);
    try {
      fresh.push(poisoned, rate);
      ADD_FAILURE() << "non-finite samples were accepted";
    } catch (const PxpAudioError& e) {
      // The code is spelled out instead of taken from pxp_audio_code, so a change of that constant
      // fails here.
      EXPECT_EQ(e.code(), "wasm_error");
      EXPECT_STREQ(e.what(), "invalid stateful resampler input");
    }
    // Nothing of the refused push was kept: the clean burst alone decodes.
    auto audioAfter = testing::simulateChannel(burst.samples, {});
    // The samples must really be at the rate that is passed to the receiver with them.
    if (rate != 48000.0) audioAfter = testing::captureAtRate(audioAfter, rate);
    EXPECT_EQ(receivePhy(fresh, audioAfter, rate).size(), 1u);
  }
}

TEST(ModemPhyReceiver, ResetForgetsAHalfHeardBurst) {
  const PhyBurst burst = makePhyBurst(1, 0, sidOf(9), 1);
  const auto audio = testing::simulateChannel(burst.samples, {});
  PxpPhyReceiver receiver(1);
  const std::size_t half = audio.size() / 2;
  EXPECT_TRUE(receivePhy(receiver, std::span<const float>(audio).first(half), 48000.0).empty());
  // The chirp that marks a burst lies in the first half. Once that is forgotten, the second half
  // has no start to lock on to; without the reset the two halves would join into a full burst.
  receiver.reset();
  EXPECT_TRUE(receivePhy(receiver, std::span<const float>(audio).subspan(half), 48000.0).empty());
  // There is no second reset, so the leftover half must not hinder the next burst either.
  EXPECT_EQ(receivePhy(receiver, audio, 48000.0).size(), 1u);
}

TEST(ModemMsgReceiver, ReportsFailuresAsEventsAndRefusesNonFiniteSamples) {
  const Bytes wire = randomBytes(100, 3);
  auto burst = encodeMsgAudioBurst(wire, 1);
  // Both header copies destroyed: the burst is found but its header cannot be read.
  const ProfileSpec& spec = *profileSpec(1);
  auto damaged = burst.samples;
  // The copies lie end to end, so one run covers both: 22,528 samples from 3,840 up to the payload
  // at 26,368.
  testing::damage(damaged, spec.headerCopyStart(0), 2 * spec.headerSymbols() * spec.symbolSamples(), 5);
  std::vector<MsgAudioEvent> events;
  EXPECT_FALSE(receiveMsg(1, testing::simulateChannel(damaged, {}), &events).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, MsgAudioEvent::Type::Error);
  EXPECT_FALSE(events[0].error.empty());

  // A header that promises another wire's CRC-32C.
  const auto claimed = buildMsgBurst(randomBytes(100, 4), 1).value();
  const auto carried = buildMsgBurst(wire, 1).value();
  // Both wires are 100 bytes long, so the header of one fits the payload of the other and only the
  // checksum disagrees.
  const auto mismatched = assembleBurst(spec, claimed.headerInterleaverBits, carried.interleaverBlocks[0], "invalid MSG burst amplitude").value();
  EXPECT_FALSE(receiveMsg(1, testing::simulateChannel(mismatched, {}), &events).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, "MSG wire CRC-32C mismatch");

  MsgAudioReceiver receiver(1);
  std::vector<float> poisoned = burst.samples;
  poisoned[10] = std::numeric_limits<float>::infinity();
  // The receiver is used again after the throw, so the lines below also check that the refused
  // samples left nothing behind.
  EXPECT_THROW(receiver.pushSamples(poisoned), PxpAudioError);
  receiver.pushSamples(burst.samples);  // a burst ending right at its tail: flush completes it
  const auto decoded = receiver.decodeWire();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, wire);
  EXPECT_FALSE(receiver.decodeWire().has_value());  // the events were taken
}

TEST(ModemMsgReceiver, ReportsTheChannelOnDecodedMessages) {
  const Bytes wire = randomBytes(230, 8);
  const auto burst = encodeMsgAudioBurst(wire, 2);
  std::vector<MsgAudioEvent> events;
  ASSERT_TRUE(receiveMsg(2, testing::simulateChannel(burst.samples, offset(25.0)), &events).has_value());
  ASSERT_EQ(events.size(), 1u);
  // The estimate must land within 2 Hz of the offset the channel put in, about 1% of the bin
  // spacing.
  EXPECT_NEAR(events[0].cfoHz, 25.0, 2.0);
  EXPECT_GT(events[0].meanSubcarrierSnr, 10.0);
}

}  // namespace
}  // namespace obx::core::nearby::modem
