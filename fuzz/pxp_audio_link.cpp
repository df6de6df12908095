// Feeds the audio link a sequence of bursts built from the input and signed with the peer's test
// key, so that authentication passes and reassembly, duplicates, grace and receipts are reached.
// Each burst takes 12 bytes of fields and then its fragment bytes:
//   0 op (bit 0-2 kind 1..5, bit 3 session keys, bit 4 last, bit 5 unsigned, bit 6 install session
//     keys first, bit 7 prepare a message of our own first) | 1-2 txSeq | 3-4 messageId |
//   5 fragmentIndex | 6 fragmentCount | 7-8 frameLen | 9 fragmentLen | 10-11 time step in ms
// Only the link's own coded errors may come out.
#include <cstdlib>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_audio_link.h"

namespace {

using namespace obx;
using namespace obx::core::nearby;
namespace crypto = obx::core::crypto;

crypto::SecretBytes testKey(std::uint8_t fill) { return crypto::SecretBytes(Bytes(32, fill)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes sid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PxpAudioLink link({PxpLinkRole::Initiator, 1, sid, 0, testKey(1), testKey(2)});
  std::int64_t now = 0;
  std::size_t at = 0;
  int ownMessages = 0;
  while (at + 12 <= size) {
    const std::uint8_t* f = data + at;
    at += 12;
    modem::PhyHeaderFields fields;
    fields.profile = 1;
    fields.kind = 1 + (f[0] & 7) % 5;
    fields.flags = ((f[0] & 8) ? modem::kFlagSessionKeys : 0) | ((f[0] & 16) ? modem::kFlagLastFragment : 0);
    fields.txSeq = f[1] | (f[2] << 8);
    fields.messageId = f[3] | (f[4] << 8);
    fields.sid = sid;
    fields.fragmentIndex = f[5];
    fields.fragmentCount = f[6];
    fields.frameLen = (f[7] | (f[8] << 8)) % 4097;
    fields.fragmentLen = std::min<int>(f[9] % 193, static_cast<int>(size - at));
    now += f[10] | (f[11] << 8);
    const Bytes fragment(data + at, data + at + fields.fragmentLen);
    at += static_cast<std::size_t>(fields.fragmentLen);
    try {
      if ((f[0] & 64) && !link.hasSessionKeys()) {
        link.installSessionKeys(testKey(3), testKey(4));
        link.beginBootstrapGrace("ack", now);
      }
      if ((f[0] & 128) && link.hasToken()) {
        link.prepareSend(fragment.empty() ? Bytes{1} : fragment, "own-" + std::to_string(ownMessages++),
                         (f[0] & 8) ? PxpAuthPhase::Session : PxpAuthPhase::Bootstrap);
        link.recordAttempt("own-" + std::to_string(ownMessages - 1), 0);
      }
      const Bytes header = modem::encodePhyHeader(fields);
      Bytes signedBytes(header.begin(), header.begin() + 28);
      signedBytes.insert(signedBytes.end(), fragment.begin(), fragment.end());
      const bool session = (fields.flags & modem::kFlagSessionKeys) != 0;
      const Bytes peerKey(32, session ? 4 : 2);
      Bytes tag = crypto::hmacSha256(peerKey, signedBytes);
      tag.resize(16);
      if (f[0] & 32) tag[0] ^= 1;
      const PxpIncomingBurst burst{header, fragment, tag};
      if (fields.kind == 2 || fields.kind == 3) {
        link.acceptReceiptInput(burst);
      } else {
        const PxpIncomingResult result = link.acceptIncoming(burst, now);
        if (result.delivery && (result.delivery->frame.empty() || result.delivery->frame.size() > 4096)) std::abort();
        if (result.receipt && result.receipt->header.size() != 30) std::abort();
      }
    } catch (const obx::core::Error&) {
    }
  }
  return 0;
}
