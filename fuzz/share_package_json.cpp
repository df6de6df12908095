// Feeds arbitrary text to the share package check as the page or a peer would send it: parsed with
// the bounded JSON reader, checked, written back and checked again to the same package. Failures
// must be obx::core::Error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sharing/share_package.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const obx::util::JsonParse parsed =
      obx::util::parseBoundedJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  try {
    const obx::core::sharing::SharePackage package = obx::core::sharing::validateSharePackage(parsed.value);
    if (obx::core::sharing::validateSharePackage(obx::core::sharing::sharePackageToJson(package)) != package) std::abort();
  } catch (const obx::core::Error&) {
  }
  return 0;
}
