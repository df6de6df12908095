// The bodies a peer sends once a nearby session stands: the inbox candidate, the bulk ready, the
// SDP messages and the micro-app hint, each parser and the routing over stub ports. Only coded
// refusals may come out; what is accepted has the promised shape.
#include <cstdlib>

#include "core/nearby/nearby_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::nearby;
  if (size == 0) return 0;
  const obx::ByteView body(data + 1, size - 1);
  static const char* kTypes[] = {kPxpAppContactInvite, kPxpAppInboxCandidate, kPxpAppWebrtcSdp, kPxpAppBulkReady,
                                 kPxpAppMicroAppSession};
  try {
    switch (data[0] % 6) {
      case 0: {
        const Json candidate = parseNearbyInboxCandidate(body);
        if (!nearbyCandidateToInboxWire(candidate)["id"].is_string()) std::abort();
        break;
      }
      case 1: {
        const BulkReady ready = parseBulkReady(body);
        if (parseBulkReady(obx::asBytes(bulkReadyToJson(ready).dump())).threadId != ready.threadId) std::abort();
        break;
      }
      case 2: {
        const WebrtcSdp sdp = parseWebrtcSdp(body);
        if (sdp.sdp.empty() || (sdp.type != "offer" && sdp.type != "answer")) std::abort();
        break;
      }
      case 3:
        if (parseMicroAppInstallHint(body).requiredMicroAppId.empty()) std::abort();
        break;
      default: {
        PxpPayloadStash stash;
        PxpRouteDeps deps;
        deps.stash = &stash;
        if (data[0] & 0x80) {
          deps.vaultKeyDid = [] { return std::optional<std::string>("did:key:zSelf"); };
          deps.hasContactWithDid = [](const std::string& did) { return did.size() % 2 == 0; };
          deps.persistInboxCandidate = [](const Json& wire, const std::string&, const std::string&,
                                          std::optional<std::string>) { return wire["id"].get<std::string>(); };
        }
        const PxpAppPayload payload{kTypes[(data[0] >> 3) % 5], obx::Bytes(body.begin(), body.end())};
        const PxpRoute route = routePxpAppPayload(payload, deps);
        (void)route.toJson().dump();
        if (route.stashedContactInvite && !stash.takeStashedPxpContactInvite()) std::abort();
      }
    }
  } catch (const PxpError&) {
  }
  return 0;
}
