// The acoustic modem: bytes to bursts of 48 kHz sound and back.
//
// Two kinds of burst share one waveform (see waveform.h): the PHY data burst of the audio link (a
// 30-byte header, up to 192 fragment bytes and a 16-byte tag) and the MSG-Audio burst (one message
// wire frame of 8 to 1,536 bytes). Profile 1 sounds at 12-16 kHz, profile 2 at 1.2-3 kHz.
//
// Every function here throws PxpAudioError: invalid_profile, invalid_payload, payload_too_large for
// the checks of these functions, wasm_error with the module's text for anything the encoders or
// receivers refuse. Receivers never throw on audio they cannot decode; they throw only for
// non-finite samples (or an impossible capture rate), and keep nothing of such a push.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/nearby/modem/pxp_audio_error.h"
#include "core/util/bytes.h"

namespace obx::core::nearby::modem {

inline constexpr int kPxpSampleRate = 48000;  // PXP_SAMPLE_RATE

std::string_view pxpAudioVersion();  // "2.0.0-phy-rev2"

// The 3,072-sample acquisition chirp (speaker warm-up, the high-frequency self-test).
std::vector<float> encodePhyChirp(int profile);

std::vector<float> encodePhyDataBurst(ByteView header, ByteView parentBytes, ByteView authTag, int profile);

struct MsgAudioBurst {
  std::vector<float> samples;
  int profileId = 1;
  std::size_t wireByteLength = 0;
};
bool isMsgAudioWireSize(std::size_t bytes);
MsgAudioBurst encodeMsgAudioBurst(ByteView wire, int profile = 1);

// Windowed-sinc resampling of a whole signal (64 taps, Kaiser beta 8.6).
std::vector<float> resampleSinc64(std::span<const float> samples, double fromRate, double toRate);

struct PhyDecode {
  Bytes header;       // 30 bytes
  Bytes parentBytes;  // at most 192
  Bytes authTag;      // 16
};
// Keeps only entries of the right shape.
std::vector<PhyDecode> parsePxpPhyDecodes(std::vector<PhyDecode> decodes);

// Finds and decodes PHY bursts of one profile in captured audio, optionally only those of one SID.
class PxpPhyReceiver {
 public:
  PxpPhyReceiver(int profile, std::optional<ByteView> expectedSid = std::nullopt);
  ~PxpPhyReceiver();
  PxpPhyReceiver(const PxpPhyReceiver&) = delete;
  PxpPhyReceiver& operator=(const PxpPhyReceiver&) = delete;

  // Audio at the capture rate (resampled to 48 kHz, state kept across pushes); returns the bursts
  // completed by this push.
  std::vector<PhyDecode> push(std::span<const float> samples, double captureSampleRate = kPxpSampleRate);
  void reset();
  // Why recent bursts were dropped (newest last, at most 32): for diagnostics and tests.
  const std::vector<std::string>& refusals() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct MsgAudioEvent {
  enum class Type { Msg, Error };
  Type eventType = Type::Error;
  Bytes msgWire;  // Msg: the decoded wire
  bool crcOk = false;
  std::string error;  // Error: the module's text
  std::size_t fecCorrectedBytes = 0;
  double cfoHz = 0.0;
  double meanSubcarrierSnr = 0.0;  // dB, from the training symbols
};

// Finds and decodes MSG-Audio bursts of one profile in 48 kHz audio.
class MsgAudioReceiver {
 public:
  explicit MsgAudioReceiver(int profile);
  ~MsgAudioReceiver();
  MsgAudioReceiver(const MsgAudioReceiver&) = delete;
  MsgAudioReceiver& operator=(const MsgAudioReceiver&) = delete;

  void pushSamples(std::span<const float> samples);
  // Audio at the capture rate: resampled to 48 kHz first (state kept across pushes), as a device
  // whose microphone runs at 44.1 kHz delivers it.
  void pushSamples(std::span<const float> samples, double captureSampleRate);
  // The events gathered so far, without completing a burst in progress (a listener asks after every
  // block).
  std::vector<MsgAudioEvent> takeEvents();
  // Decodes what is buffered (a burst cut short is completed with silence) and returns the events
  // gathered since the last flush.
  std::vector<MsgAudioEvent> flush();
  // flush(), then the wire of the first decoded message whose CRC matched.
  std::optional<Bytes> decodeWire();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace obx::core::nearby::modem
