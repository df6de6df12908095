// Feeds arbitrary bytes to the reader of a message fetched from the share relay, as a relay (or anyone
// who can post to this vault's Key DID) would send them. Refusals must be obx::core::Error; a
// candidate must carry the three encrypted texts and this vault as recipient.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/inbox/inbox_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::inbox;
  const InboxTransportContext context{"v", "did:key:zMe", nullptr};
  const RelayInboxShare share{"share-1", std::string("did:key:zSender"), 5,
                              std::string(reinterpret_cast<const char*>(data), size)};
  try {
    const InboxCandidate c = relayShareCandidate(context, share);
    const auto& payload = c.envelope["payload"];
    if (c.recipientDid != context.recipientDid || !payload["v2vCiphertext"].is_string() ||
        !payload["v2vIv"].is_string() || !payload["v2vSalt"].is_string()) {
      std::abort();
    }
    (void)c.envelope.dump();
  } catch (const obx::core::Error&) {
  }
  return 0;
}
