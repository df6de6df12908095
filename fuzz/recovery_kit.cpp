// Feeds arbitrary bytes to the recovery-kit reader (file header, sealed box, bundle, share and
// enrolment metadata) and runs the enrolment check on what it reads. Any input must either read
// or fail with obx::core::Error.
#include <cstddef>
#include <cstdint>

#include "core/keys/recovery_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto kit = obx::core::keys::parseRecoveryKitBytes({data, size});
    (void)obx::core::keys::validateEnrollmentMetaForEnroll(kit.enrollmentMeta);
  } catch (const obx::core::Error&) {
  }
  return 0;
}
