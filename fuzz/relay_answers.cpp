// Feeds arbitrary bytes to the readers of the cloud API's answers (the share relay's routes and the
// support route), as anything that answers at its address would send them, under a 200 and a 500 status. Refusals must be
// obx::core::Error; what a reader accepts must hold what the route gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sharing/relay_client.h"
#include "core/support/bug_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::sharing;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const unsigned status : {200u, 500u}) {
    const RelayAnswer answer{status, body};
    try {
      for (const auto& entry : parseRelayInbox(answer)) {
        if (entry.id.empty()) std::abort();
      }
    } catch (const obx::core::Error&) {
    }
    try {
      const auto limits = parseRelayLimits(answer);
      if (limits.ttlMaxDays <= 0 || limits.maxBytes <= 0) std::abort();
    } catch (const obx::core::Error&) {
    }
    try {
      if (parseCreatedRelayShare(answer).shareId.empty()) std::abort();
    } catch (const obx::core::Error&) {
    }
    try {
      (void)parseRelayShareStatus(answer);
    } catch (const obx::core::Error&) {
    }
    try {
      if (parseCloudSessionToken(answer).empty()) std::abort();
    } catch (const obx::core::Error&) {
    }
    const auto report = obx::core::support::readBugReportAnswer(status, body);
    if (report.referenceCode ? report.referenceCode->empty() : report.error.empty()) std::abort();
  }
  (void)relayShareIdOfTransportRef(body);
  return 0;
}
