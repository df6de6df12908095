// Feeds arbitrary bytes to the enrolment-metadata wire decoder. Any input must either decode or
// fail with obx::core::Error; what decodes must encode again, and that encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/keys/enrollment.h"

using obx::core::keys::decodeEnrollmentMetaWire;
using obx::core::keys::encodeEnrollmentMetaWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  obx::core::keys::EnrollmentMeta meta;
  try {
    meta = decodeEnrollmentMetaWire({data, size});
  } catch (const obx::core::Error&) {
    return 0;
  }
  // A decoded record is complete and valid: re-encoding it must succeed, and the encoding is a
  // fixed point (a record with the presence byte set but no time is written as absent once).
  const auto bytes = encodeEnrollmentMetaWire(meta);
  if (encodeEnrollmentMetaWire(decodeEnrollmentMetaWire(bytes)) != bytes) std::abort();
  return 0;
}
