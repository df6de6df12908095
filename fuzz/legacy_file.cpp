// Feeds arbitrary text to the ".obxlegacy" file reader, to the package rules (as a decrypted package
// would reach them) and to the legacy relay's answer readers. Refusals must be obx::core::Error;
// what is accepted must write back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/legacy/legacy_package.h"
#include "core/legacy/legacy_relay.h"
#include "core/util/bounded_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::legacy;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const LegacyFile file = parseLegacyFile(text);
    if (!(parseLegacyFile(legacyFileText(file)) == file)) std::abort();
  } catch (const obx::core::Error&) {
  }
  const obx::util::JsonParse parsed = obx::util::parseBoundedJson(text);
  if (parsed) {
    try {
      const LegacyPackage package = legacyPackageFromJson(parsed.value);
      if (package.itemSnapshots.empty()) std::abort();
      assertLegacyPackageSafe(package);
    } catch (const obx::core::Error&) {
    }
  }
  for (const unsigned status : {200u, 423u, 500u}) {
    const obx::core::sharing::RelayAnswer answer{status, text};
    try {
      if (parseLegacyRelayPlanId(answer).empty()) std::abort();
    } catch (const obx::core::Error&) {
    }
    try {
      (void)parseLegacyRelayReleasedAt(answer);
    } catch (const obx::core::Error&) {
    }
    try {
      for (const auto& plan : parseLegacyRelayInbox(answer)) {
        if (plan.id.empty()) std::abort();
      }
    } catch (const obx::core::Error&) {
    }
    try {
      (void)parseFetchedLegacyPlan(answer, true);
    } catch (const obx::core::Error&) {
    }
  }
  (void)legacyPlanIdOfTransportRef(text);
  return 0;
}
