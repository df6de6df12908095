/*
 * Looks for message and phy bursts in a recorded buffer, and describes the stages of a burst it
 * builds. Both sliding decoders share one search, which starts a fresh receiver at stepped offsets
 * and stops at the first decode; the ranking runs both for two profiles and adds a label from the
 * band energies. Buffers are taken to be at the modem's rate, since offsets are converted to time
 * with it.
 */
#include "core/nearby/pxp_audio_dev.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "core/nearby/audio_engine.h"
#include "core/nearby/modem/bursts.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {

namespace {

constexpr std::size_t kAnalyserBlock = 256;

template <typename Receiver>
std::optional<SlidingDecode> slide(std::span<const float> samples, const char* kind, int profile,
                                   const std::function<std::unique_ptr<Receiver>()>& fresh,
                                   const std::function<std::optional<Bytes>(Receiver&, std::span<const float>, bool)>& feed) {
  // Offsets grow, so the result comes from the earliest window that decodes. An empty buffer
  // enters no window and gives nullopt.
  for (std::size_t offset = 0; offset <= kSlidingLastOffset && offset < samples.size(); offset += kSlidingStepSamples) {
    const std::size_t end = std::min(samples.size(), offset + kSlidingWindowSamples);
    // A new receiver per window, so nothing heard from an earlier offset carries over.
    std::unique_ptr<Receiver> receiver = fresh();
    for (std::size_t at = offset; at < end; at += kSlidingPieceSamples) {
      const std::size_t n = std::min(kSlidingPieceSamples, end - at);
      // The flag marks the window's last piece, including a short one cut off by the end of the
      // buffer.
      std::optional<Bytes> decoded = feed(*receiver, samples.subspan(at, n), at + n >= end);
      if (decoded) return SlidingDecode{kind, profile, offset, std::move(*decoded)};
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json msgBurstStages(ByteView wire, int profile) {
  const modem::MsgBurstStages stages = [&] {
    auto built = modem::buildMsgBurst(wire, profile);
    // A wire that cannot be built into a burst throws with the builder's own error.
    if (!built) throw modem::PxpAudioError(modem::pxp_audio_code::kInvalidPayload, built.error());
    return std::move(built.value());
  }();
  nlohmann::json convolution = nlohmann::json::array();
  for (const auto& block : stages.convolutionBlocks) convolution.push_back(block.size());
  nlohmann::json interleaver = nlohmann::json::array();
  for (const auto& block : stages.interleaverBlocks) interleaver.push_back(block.size());
  return {{"header", util::hexEncode(stages.header)},
          {"headerInterleaverBits", stages.headerInterleaverBits.size()},
          {"sourceBlockLengths", stages.sourceBlockLengths},
          {"rsBlocks", stages.shortenedRsBlocks.size()},
          {"convolutionBits", convolution},
          {"interleaverBits", interleaver},
          {"samples", stages.burstPcm.size()},
          {"durationMs", static_cast<double>(stages.burstPcm.size()) * 1000.0 / modem::kPxpSampleRate}};
}

std::optional<SlidingDecode> decodeMsgBufferSliding(std::span<const float> samples, int profile) {
  return slide<modem::MsgAudioReceiver>(
      samples, "msg", profile, [profile] { return std::make_unique<modem::MsgAudioReceiver>(profile); },
      [](modem::MsgAudioReceiver& receiver, std::span<const float> piece, bool last) -> std::optional<Bytes> {
        receiver.pushSamples(piece);
        // On the last piece the events come from flush() instead of takeEvents(). Events with a
        // failed checksum are passed over and the search goes on.
        for (auto& event : last ? receiver.flush() : receiver.takeEvents()) {
          if (event.eventType == modem::MsgAudioEvent::Type::Msg && event.crcOk) return std::move(event.msgWire);
        }
        return std::nullopt;
      });
}

std::optional<SlidingDecode> decodePhyBufferSliding(std::span<const float> samples, int profile) {
  return slide<modem::PxpPhyReceiver>(
      samples, "phy", profile, [profile] { return std::make_unique<modem::PxpPhyReceiver>(profile); },
      [](modem::PxpPhyReceiver& receiver, std::span<const float> piece, bool) -> std::optional<Bytes> {
        // The first decode wins; its parts are joined as header, parent bytes and tag, with no
        // lengths between them.
        for (auto& decode : receiver.push(piece)) {
          Bytes out = decode.header;
          out.insert(out.end(), decode.parentBytes.begin(), decode.parentBytes.end());
          out.insert(out.end(), decode.authTag.begin(), decode.authTag.end());
          return out;
        }
        return std::nullopt;
      });
}

std::string captureBandLabel(std::span<const float> samples) {
  PxpBandAnalyser analyser(modem::kPxpSampleRate);
  double peak[3] = {0, 0, 0};
  // A tail shorter than 256 samples is left out: 600 samples give two blocks. A buffer under 256
  // gives none, so both peaks stay 0 and the label is mixed.
  for (std::size_t at = 0; at + kAnalyserBlock <= samples.size(); at += kAnalyserBlock) {
    analyser.push(samples.subspan(at, kAnalyserBlock));
    for (int profile : {1, 2}) peak[profile] = std::max(peak[profile], analyser.inBandEnergy(profile));
  }
  // One band must exceed three times the other: peaks of 0.9 and 0.2 give ultrasonic (0.9 > 0.6),
  // while 0.5 and 0.2 give mixed.
  if (peak[1] > 3 * peak[2]) return "ultrasonic";
  if (peak[2] > 3 * peak[1]) return "audible";
  return "mixed";
}

nlohmann::json rankCaptureDecodes(std::span<const float> samples, int preferredProfile) {
  const int other = preferredProfile == 2 ? 1 : 2;
  nlohmann::json decodes = nlohmann::json::array();
  for (int profile : {preferredProfile, other}) {
    // Both decoders run before the loop body starts, so a message hit does not spare the phy
    // search. Results stay in search order: preferred profile first, message before phy.
    for (auto decode : {decodeMsgBufferSliding(samples, profile), decodePhyBufferSliding(samples, profile)}) {
      if (!decode) continue;
      decodes.push_back({{"kind", decode->kind},
                         {"profile", decode->profile},
                         {"offsetMs", static_cast<double>(decode->offsetSamples) * 1000.0 / modem::kPxpSampleRate},
                         {"hex", util::hexEncode(decode->bytes)}});
    }
  }
  return {{"label", captureBandLabel(samples)}, {"decodes", decodes}};
}

}  // namespace obx::core::nearby
