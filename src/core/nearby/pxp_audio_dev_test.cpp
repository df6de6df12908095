/*
 * Synthetic captures are made by placing one encoded MSG-Audio burst between stretches of silence,
 * and the sliding decoder, band label, ranking and stage report are checked against what went in.
 * No recording is involved, so every expected offset, label and byte follows from the profile and
 * lead length a test picks.
 */
#include "core/nearby/pxp_audio_dev.h"

#include <gtest/gtest.h>

#include "core/util/encoding.h"

namespace obx::core::nearby {
namespace audio_dev_test {

Bytes devWire(std::size_t size) {
  Bytes wire(size);
  // The step 11 is odd, so no value recurs within 256 bytes and a shifted or reordered decode
  // cannot pass as equal.
  for (std::size_t i = 0; i < size; ++i) wire[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return wire;
}

std::vector<float> captureWith(const Bytes& wire, int profile, std::size_t leadSamples, std::size_t tailSamples) {
  std::vector<float> capture(leadSamples, 0.0f);
  const auto burst = modem::encodeMsgAudioBurst(wire, profile).samples;
  capture.insert(capture.end(), burst.begin(), burst.end());
  capture.insert(capture.end(), tailSamples, 0.0f);
  return capture;
}

TEST(PxpAudioDev, SlidingDecodeFindsTheBurstInAWindowAndLabelsTheBand) {
  const Bytes wire = devWire(40);
  struct Case {
    int profile;
    std::size_t lead;
    const char* label;
  };
  // A burst 5 s into the capture is cut short by the first window; a later one holds it whole.
  for (const Case& c : {Case{2, 1'000, "audible"}, Case{1, 240'000, "ultrasonic"}}) {
    SCOPED_TRACE(c.profile);
    const auto capture = captureWith(wire, c.profile, c.lead, 2'400);
    const auto decode = decodeMsgBufferSliding(capture, c.profile);
    ASSERT_TRUE(decode);
    EXPECT_EQ(decode->bytes, wire);
    // A lead of 1,000 samples must decode at offset 0, one of 240,000 only at a later offset;
    // 200,000 merely separates the two cases.
    EXPECT_EQ(decode->offsetSamples > 0, c.lead > 200'000);
    EXPECT_EQ(captureBandLabel(capture), c.label);
  }
  // With both band peaks at zero, neither is more than three times the other.
  EXPECT_EQ(captureBandLabel(std::vector<float>(24'000, 0.0f)), "mixed");
}

TEST(PxpAudioDev, RankingTriesThePreferredProfileFirst) {
  const Bytes wire = devWire(12);
  const auto capture = captureWith(wire, 1, 0, 0);
  // The capture holds a profile 1 burst, so preferring profile 2 must still end in that single
  // decode.
  for (int preferred : {1, 2}) {
    const auto ranked = rankCaptureDecodes(capture, preferred);
    ASSERT_EQ(ranked["decodes"].size(), 1u);
    EXPECT_EQ(ranked["decodes"][0]["profile"], 1);
    EXPECT_EQ(ranked["decodes"][0]["kind"], "msg");
    EXPECT_EQ(ranked["decodes"][0]["hex"], util::hexEncode(wire));
    EXPECT_EQ(ranked["label"], "ultrasonic");
  }
}

TEST(PxpAudioDev, StagesOfAnMsgBurst) {
  const auto stages = msgBurstStages(devWire(300), 1);
  // 32 hex digits stand for 16 header bytes.
  EXPECT_EQ(stages["header"].get<std::string>().size(), 32u);
  EXPECT_GT(stages["samples"].get<std::size_t>(), 0u);
  EXPECT_EQ(stages["rsBlocks"].get<std::size_t>(), stages["sourceBlockLengths"].size());
  // Seven bytes is one below the shortest wire accepted.
  EXPECT_THROW(msgBurstStages(devWire(7), 1), std::exception);
}

}  // namespace audio_dev_test
}  // namespace obx::core::nearby
