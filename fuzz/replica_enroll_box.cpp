// Feeds arbitrary bytes to the reader of a setup code's sealed box (the box, the bundle, the share
// and the enrolment metadata) and runs the enrolment check on what it reads. Any input must either
// read or fail with obx::core::Error.
#include <cstddef>
#include <cstdint>

#include "core/keys/recovery_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto enroll = obx::core::keys::decodeReplicaEnrollFromCbfBox({data, size});
    (void)obx::core::keys::validateEnrollmentMetaForEnroll(enroll.enrollmentMeta);
    obx::core::keys::zeroize(enroll.recoveryShare);
  } catch (const obx::core::Error&) {
  }
  return 0;
}
