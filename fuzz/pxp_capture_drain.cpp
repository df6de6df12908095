// Feeds arbitrary finite audio (optionally over a real PHY burst) through the transport's capture
// path: the ring, the modem receiver and the link that processes what was decoded. Nothing but the
// link's and the transport's coded errors may come out.
#include <cstdlib>
#include <span>

#include "core/crypto/secret_bytes.h"
#include "core/nearby/pxp_audio_link.h"
#include "core/nearby/pxp_capture.h"
#include "modem_audio_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx;
  using namespace obx::core::nearby;
  namespace crypto = obx::core::crypto;
  const auto in = obx::fuzz::modemAudioInput(data, size, false);
  const Bytes sid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PxpCaptureDecoder capture(in.profile, sid);
  PxpAudioLink link({PxpLinkRole::Initiator, in.profile, sid, 0, crypto::SecretBytes(Bytes(32, 1)),
                     crypto::SecretBytes(Bytes(32, 2))});
  const std::span<const float> audio(in.samples);
  for (std::size_t at = 0; at < audio.size(); at += in.piece) {
    capture.write(audio.subspan(at, std::min(in.piece, audio.size() - at)));
    if (capture.buffered() > kPxpCaptureRingSamples) std::abort();
    try {
      for (const modem::PhyDecode& d : capture.drain(in.captureRate)) {
        const PxpIncomingBurst burst{d.header, d.parentBytes, d.authTag};
        const auto kind = PxpAudioLink::burstKind(d.header);
        if (kind == modem::PhyKind::Ack || kind == modem::PhyKind::Nack)
          link.acceptReceiptInput(burst);
        else
          link.acceptIncoming(burst, 0);
      }
    } catch (const obx::core::Error&) {
    }
  }
  return 0;
}
