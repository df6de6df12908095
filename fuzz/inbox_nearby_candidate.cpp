// Feeds arbitrary text to the reader of a nearby inbox candidate, as the nearby exchange passes the
// application body of a peer. Refusals must be obx::core::Error; a candidate must be addressed to
// this vault and stored under one of the two nearby transports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/inbox/inbox_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::inbox;
  const InboxTransportContext context{"v", "did:key:zMe", nullptr};
  try {
    const auto c = nearbyCandidate(context, nlohmann::json(std::string(reinterpret_cast<const char*>(data), size)));
    if (c && (c->recipientDid != context.recipientDid ||
              (c->transportKind != kTransportPxp && c->transportKind != kTransportPxpBulk))) {
      std::abort();
    }
  } catch (const obx::core::Error&) {
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot become a JSON string value to begin with.
  }
  return 0;
}
