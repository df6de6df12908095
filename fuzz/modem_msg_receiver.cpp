// Feeds arbitrary finite audio (optionally a real MSG-Audio burst with damage on top) to the MSG
// receiver in pieces, then flushes. It must never throw on finite samples; a decoded message must
// carry a wire of an allowed size.
#include <cstdlib>
#include <span>

#include "modem_audio_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::nearby::modem;
  const auto in = obx::fuzz::modemAudioInput(data, size, true);
  MsgAudioReceiver receiver(in.profile);
  const std::span<const float> audio(in.samples);
  for (std::size_t at = 0; at < audio.size(); at += in.piece) receiver.pushSamples(audio.subspan(at, std::min(in.piece, audio.size() - at)));
  for (const MsgAudioEvent& e : receiver.flush()) {
    if (e.eventType == MsgAudioEvent::Type::Msg && !isMsgAudioWireSize(e.msgWire.size())) std::abort();
    if (e.eventType == MsgAudioEvent::Type::Error && e.error.empty()) std::abort();
  }
  return 0;
}
