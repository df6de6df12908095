// Feeds arbitrary finite audio (optionally a real MSG-Audio burst with damage on top) to the MSG
// receiver in pieces at the input's capture rate (resampled on the way in), asking for events after
// every piece as a listener does, then flushes. It must never throw on finite samples; a decoded
// message must carry a wire of an allowed size.
#include <cstdlib>
#include <span>

#include "modem_audio_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::nearby::modem;
  const auto in = obx::fuzz::modemAudioInput(data, size, true);
  MsgAudioReceiver receiver(in.profile);
  const std::span<const float> audio(in.samples);
  const auto check = [](const std::vector<MsgAudioEvent>& events) {
    for (const MsgAudioEvent& e : events) {
      if (e.eventType == MsgAudioEvent::Type::Msg && !isMsgAudioWireSize(e.msgWire.size())) std::abort();
      if (e.eventType == MsgAudioEvent::Type::Error && e.error.empty()) std::abort();
    }
  };
  for (std::size_t at = 0; at < audio.size(); at += in.piece) {
    receiver.pushSamples(audio.subspan(at, std::min(in.piece, audio.size() - at)), in.captureRate);
    check(receiver.takeEvents());
  }
  check(receiver.flush());
  return 0;
}
