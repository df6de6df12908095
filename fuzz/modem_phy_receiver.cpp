// Feeds arbitrary finite audio (optionally a real PHY burst with damage on top) to the PHY receiver,
// in pieces, at one of several capture rates. A receiver must never throw on finite samples, and
// whatever it returns has the decoded shape.
#include <cstdlib>
#include <span>

#include "modem_audio_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::nearby::modem;
  const auto in = obx::fuzz::modemAudioInput(data, size, false);
  PxpPhyReceiver receiver(in.profile);
  const std::span<const float> audio(in.samples);
  for (std::size_t at = 0; at < audio.size(); at += in.piece) {
    for (const PhyDecode& d : receiver.push(audio.subspan(at, std::min(in.piece, audio.size() - at)), in.captureRate)) {
      if (d.header.size() != 30 || d.parentBytes.size() > 192 || d.authTag.size() != 16) std::abort();
    }
  }
  return 0;
}
