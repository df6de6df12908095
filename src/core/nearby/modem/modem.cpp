/*
 * Joins the public modem calls to the burst builders and the demodulator. Sending checks the
 * arguments, builds the burst and turns a module failure into an exception. Receiving runs audio
 * through an optional resampler into a Demodulator, which works with a BurstKind: acceptHeader
 * stores what the header says and returns the payload size in coded bits, and payloadReceived uses
 * that stored state to undo the coding. Results wait in the kind object until the receiver hands
 * them over and empties the list.
 */
#include "core/nearby/modem/modem.h"

#include <cmath>

#include "core/nearby/modem/bursts.h"
#include "core/nearby/modem/demodulator.h"
#include "core/nearby/modem/fec.h"
#include "core/nearby/modem/headers.h"

namespace obx::core::nearby::modem {

namespace {

constexpr std::size_t kRefusalLog = 32;

// Callers pass their own prefix because the PHY and MSG functions word the same error differently.
// Some call it just for the throw and ignore the spec.
const ProfileSpec& requireProfile(int profile, const char* prefix) {
  const ProfileSpec* spec = profileSpec(profile);
  if (spec == nullptr) throw PxpAudioError(pxp_audio_code::kInvalidProfile, prefix + std::to_string(profile));
  return *spec;
}

// The border between the two error styles: inside, failures travel as Result texts; past this
// point they are exceptions with the module error code.
template <typename T>
T moduleValue(Result<T> result) {
  if (!result.ok()) throw PxpAudioError(pxp_audio_code::kModuleError, result.error());
  return std::move(result).value();
}

// Soft values of one interleaved, convolution-coded block of `bytes` bytes (padded to 256 bits).
Result<Bytes> decodeCodedBlock(std::span<const float> padded, std::size_t bytes) {
  const std::vector<float> ordered = deinterleave(padded);
  // Deinterleaving needs the whole padded block, Viterbi the exact coded length, because the code
  // ends in state 0 right after its flush bits. A 30-byte block has 492 coded bits in 512, so the
  // last 20 values are cut off.
  return viterbiDecode(std::span<const float>(ordered).first(convCodedBits(bytes)));
}

// Decodes PHY bursts. payloadReceived relies on header_ and fragmentLen_ from the last accepted
// header, so the two calls must come in that order for the same burst.
class PhyKindDecoder final : public BurstKind {
 public:
  PhyKindDecoder(int profile, std::optional<Bytes> sid) : profile_(profile), sid_(std::move(sid)) {}

  std::size_t headerBytes() const override { return kPhyHeaderBytes; }

  Result<std::size_t> acceptHeader(ByteView header) override {
    auto fields = checkPhyHeader(header, profile_, sid_);
    if (!fields.ok()) return fail(fields.error());
    // Stored after the check has passed, so a refused header does not replace the previous one.
    header_.assign(header.begin(), header.end());
    fragmentLen_ = static_cast<std::size_t>(fields.value().fragmentLen);
    return paddedBits(phyPayloadCodedBits(fragmentLen_));
  }

  void payloadReceived(std::span<const float> soft, double, double) override {
    auto coded = decodeCodedBlock(soft, fragmentLen_ + kPhyPayloadOverhead + kRsParityBytes);
    if (!coded.ok()) return burstRefused(coded.error());
    // The Viterbi stage picks a likeliest path and cannot tell that it is wrong. Reed-Solomon
    // repairs the byte errors it leaves, and the CRC below catches a block repaired into the wrong
    // data.
    auto rs = rsDecode(coded.value());
    if (!rs.ok()) return burstRefused(rs.error());
    const Bytes& input = rs.value().data;
    // The CRC runs over header bytes 0 to 27 and then the payload without its own two bytes, so a
    // payload paired with another header's fields fails even when its own bytes are intact.
    Bytes covered(header_.begin(), header_.begin() + kPhyHeaderCrcOffset);
    covered.insert(covered.end(), input.begin(), input.end() - 2);
    const std::uint16_t stored = static_cast<std::uint16_t>(input[input.size() - 2] | (input[input.size() - 1] << 8));
    if (crc16CcittFalse(covered) != stored) return burstRefused("payload CRC mismatch");
    PhyDecode decode;
    decode.header = header_;
    // The RS data is the fragment, then the tag, then the two CRC bytes. The tag is passed on as
    // received and compared with nothing here.
    decode.parentBytes.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(fragmentLen_));
    decode.authTag.assign(input.begin() + static_cast<std::ptrdiff_t>(fragmentLen_), input.end() - 2);
    decoded.push_back(std::move(decode));
  }

  void burstRefused(const std::string& text) override {
    // Drops the oldest text at 32, so a receiver left running on noise does not grow without
    // bound.
    if (refusals.size() == kRefusalLog) refusals.erase(refusals.begin());
    refusals.push_back(text);
  }

  std::vector<PhyDecode> decoded;
  std::vector<std::string> refusals;

 private:
  int profile_;
  std::optional<Bytes> sid_;
  Bytes header_;
  std::size_t fragmentLen_ = 0;
};

// Decodes MSG bursts. info_ from the accepted header fixes how the payload is cut up, and messages
// and refusals share one event list, which keeps them in the order they occurred.
class MsgKindDecoder final : public BurstKind {
 public:
  explicit MsgKindDecoder(int profile) : profile_(profile) {}

  std::size_t headerBytes() const override { return kMsgHeaderBytes; }

  Result<std::size_t> acceptHeader(ByteView header) override {
    auto info = checkMsgHeader(header, profile_);
    if (!info.ok()) return fail(info.error());
    info_ = info.value();
    std::size_t bits = 0;
    // Blocks are coded and padded one by one. A 300-byte wire splits into 223 and 77 bytes; with
    // parity that is 4,092 and 1,756 coded bits, padded to 4,096 and 1,792, so 5,888 in all.
    for (std::size_t length : blockLengths()) bits += paddedBits(convCodedBits(length + kRsParityBytes));
    return bits;
  }

  void payloadReceived(std::span<const float> soft, double cfoHz, double meanSnrDb) override {
    MsgAudioEvent event;
    event.cfoHz = cfoHz;
    event.meanSubcarrierSnr = meanSnrDb;
    std::size_t at = 0;
    for (std::size_t length : blockLengths()) {
      // Must be the same sum as in acceptHeader, or the offset would drift and later blocks would
      // start in the wrong place.
      const std::size_t bits = paddedBits(convCodedBits(length + kRsParityBytes));
      auto coded = decodeCodedBlock(soft.subspan(at, bits), length + kRsParityBytes);
      at += bits;
      // One lost block gives up the whole message: the partly filled event is dropped and an Error
      // event takes its place.
      if (!coded.ok()) return burstRefused(coded.error());
      auto rs = rsDecode(coded.value());
      if (!rs.ok()) return burstRefused(rs.error());
      event.fecCorrectedBytes += rs.value().correctedBytes;
      event.msgWire.insert(event.msgWire.end(), rs.value().data.begin(), rs.value().data.end());
    }
    if (event.msgWire.size() != info_.wireLength) return burstRefused("MSG wire length mismatch");
    // Covers the joined wire, so it also catches a block that Reed-Solomon accepted with wrong
    // contents.
    if (crc32c(event.msgWire) != info_.wireCrc32c) return burstRefused("MSG wire CRC-32C mismatch");
    event.eventType = MsgAudioEvent::Type::Msg;
    event.crcOk = true;
    events.push_back(std::move(event));
  }

  void burstRefused(const std::string& text) override {
    MsgAudioEvent event;
    event.eventType = MsgAudioEvent::Type::Error;
    event.error = text;
    events.push_back(std::move(event));
  }

  std::vector<MsgAudioEvent> events;

 private:
  std::vector<std::size_t> blockLengths() const {
    std::vector<std::size_t> lengths;
    // The last block takes the remainder; an exact multiple such as 446 gives 223 and 223, with no
    // empty block after them.
    for (std::size_t at = 0; at < info_.wireLength; at += kRsDataBytes) lengths.push_back(std::min(kRsDataBytes, info_.wireLength - at));
    return lengths;
  }

  int profile_;
  MsgHeaderInfo info_;
};

}  // namespace

std::string_view pxpAudioVersion() { return "2.0.0-phy-rev2"; }

std::vector<float> encodePhyChirp(int profile) { return chirpSamples(requireProfile(profile, "invalid audio profile: ")); }

std::vector<float> encodePhyDataBurst(ByteView header, ByteView parentBytes, ByteView authTag, int profile) {
  requireProfile(profile, "invalid audio profile: ");
  if (authTag.size() != kAuthTagBytes) throw PxpAudioError(pxp_audio_code::kInvalidPayload, "authTag must contain 16 bytes");
  return moduleValue(buildPhyBurst(header, parentBytes, authTag, profile)).burstPcm;
}

bool isMsgAudioWireSize(std::size_t bytes) { return bytes >= kMinMsgWireBytes && bytes <= kMaxMsgWireBytes; }

MsgAudioBurst encodeMsgAudioBurst(ByteView wire, int profile) {
  requireProfile(profile, "invalid MSG audio profile: ");
  // Wires under 8 bytes leave here too, with the same code and text.
  if (!isMsgAudioWireSize(wire.size())) throw PxpAudioError(pxp_audio_code::kPayloadTooLarge, "wire exceeds MSG-Audio size limit");
  MsgAudioBurst burst;
  burst.samples = moduleValue(buildMsgBurst(wire, profile)).burstPcm;
  burst.profileId = profile;
  burst.wireByteLength = wire.size();
  return burst;
}

std::vector<float> resampleSinc64(std::span<const float> samples, double fromRate, double toRate) {
  return moduleValue(resampleSinc64Raw(samples, fromRate, toRate));
}

std::vector<PhyDecode> parsePxpPhyDecodes(std::vector<PhyDecode> decodes) {
  std::erase_if(decodes, [](const PhyDecode& d) {
    return d.header.size() != kPhyHeaderBytes || d.parentBytes.size() > kMaxFragmentBytes || d.authTag.size() != kAuthTagBytes;
  });
  return decodes;
}

// The demodulator is constructed with kind, so kind has to stay declared before it: members are
// initialised in declaration order and destroyed in reverse.
struct PxpPhyReceiver::State {
  State(const ProfileSpec& spec, std::optional<Bytes> sid) : kind(spec.id, std::move(sid)), demodulator(spec, kind) {}
  PhyKindDecoder kind;
  Demodulator demodulator;
  std::optional<StatefulResampler> resampler;
};

PxpPhyReceiver::PxpPhyReceiver(int profile, std::optional<ByteView> expectedSid) {
  const ProfileSpec& spec = requireProfile(profile, "invalid audio profile: ");
  std::optional<Bytes> sid;
  if (expectedSid) {
    if (expectedSid->size() != kSidBytes) throw PxpAudioError(pxp_audio_code::kInvalidPayload, "expectedSid must contain 12 raw bytes");
    // Copies the bytes, so the caller's view need not outlive the constructor.
    sid = Bytes(expectedSid->begin(), expectedSid->end());
  }
  state_ = std::make_unique<State>(spec, std::move(sid));
}

// Defined here because unique_ptr needs the complete State to delete it, and the header just
// declares that type.
PxpPhyReceiver::~PxpPhyReceiver() = default;

std::vector<PhyDecode> PxpPhyReceiver::push(std::span<const float> samples, double captureSampleRate) {
  State& st = *state_;
  if (captureSampleRate == kPxpSampleRate) {
    // At the modem's own rate the resampler would only low-pass at 22.5 kHz, far above both bands.
    for (float v : samples) {
      // The whole push is checked before the demodulator sees any of it, so a bad sample leaves
      // the state as it was.
      if (!std::isfinite(v)) throw PxpAudioError(pxp_audio_code::kModuleError, "invalid stateful resampler input");
    }
    // Drops the resampler's history, which would otherwise join old audio to new when the capture
    // rate changes back.
    st.resampler.reset();
    st.demodulator.push(samples);
  } else {
    if (!st.resampler || st.resampler->inRate() != captureSampleRate) st.resampler.emplace(captureSampleRate, kPxpSampleRate);
    const std::vector<float> resampled = moduleValue(st.resampler->push(samples));
    st.demodulator.push(resampled);
  }
  // The exchange leaves an empty list, so a burst is returned once.
  return parsePxpPhyDecodes(std::exchange(st.kind.decoded, {}));
}

// The refusal log survives a reset; undelivered bursts do not.
void PxpPhyReceiver::reset() {
  state_->demodulator.reset();
  state_->resampler.reset();
  state_->kind.decoded.clear();
}

// A reference to the live log: later pushes change it, and it ends with the receiver.
const std::vector<std::string>& PxpPhyReceiver::refusals() const { return state_->kind.refusals; }

struct MsgAudioReceiver::State {
  explicit State(const ProfileSpec& spec) : kind(spec.id), demodulator(spec, kind) {}
  MsgKindDecoder kind;
  Demodulator demodulator;
  std::optional<StatefulResampler> resampler;
};

MsgAudioReceiver::MsgAudioReceiver(int profile)
    : state_(std::make_unique<State>(requireProfile(profile, "invalid MSG audio profile: "))) {}

MsgAudioReceiver::~MsgAudioReceiver() = default;

void MsgAudioReceiver::pushSamples(std::span<const float> samples) {
  for (float v : samples) {
    if (!std::isfinite(v)) throw PxpAudioError(pxp_audio_code::kModuleError, "invalid MSG audio samples");
  }
  state_->demodulator.push(samples);
}

void MsgAudioReceiver::pushSamples(std::span<const float> samples, double captureSampleRate) {
  if (captureSampleRate == kPxpSampleRate) {
    state_->resampler.reset();
    // Goes through the other overload for its check on non-finite samples.
    pushSamples(samples);
    return;
  }
  if (!state_->resampler || state_->resampler->inRate() != captureSampleRate)
    state_->resampler.emplace(captureSampleRate, kPxpSampleRate);
  const std::vector<float> resampled = moduleValue(state_->resampler->push(samples));
  state_->demodulator.push(resampled);
}

std::vector<MsgAudioEvent> MsgAudioReceiver::takeEvents() { return std::exchange(state_->kind.events, {}); }

std::vector<MsgAudioEvent> MsgAudioReceiver::flush() {
  // No new samples, just the end mark, which makes the demodulator finish a burst in progress.
  state_->demodulator.push({}, true);
  return std::exchange(state_->kind.events, {});
}

std::optional<Bytes> MsgAudioReceiver::decodeWire() {
  for (MsgAudioEvent& event : flush()) {
    // The first match wins. flush() has already emptied the list, so errors and any further
    // messages are discarded with it.
    if (event.eventType == MsgAudioEvent::Type::Msg && event.crcOk && !event.msgWire.empty()) return std::move(event.msgWire);
  }
  return std::nullopt;
}

void MsgAudioReceiver::reset() {
  state_->demodulator.reset();
  state_->resampler.reset();
  state_->kind.events.clear();
}

}  // namespace obx::core::nearby::modem
