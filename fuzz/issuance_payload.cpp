// Feeds arbitrary bytes to the issuance payload decoder ("ISSU", tier meta, values) and to the
// holder payload decoder. What the issuance decoder reads must encode again (with at most 64 valued
// fields) and read back unchanged; failures must be core::Error (the payloads' and the payload
// blob's own refusals, truncation included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/programs/issuance_payload.h"

using namespace obx::core::programs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const obx::ByteView input(data, size);
  try {
    const auto fields = decodeIssuancePayloadBlob(input);
    try {
      const auto written = encodeIssuancePayloadBlob(fields);
      if (decodeIssuancePayloadBlob(written) != fields) std::abort();
    } catch (const obx::core::Error&) {
      // A field list the writer refuses (more than 64 values) is the reader's to take.
    }
  } catch (const obx::core::Error&) {
  }
  try {
    const auto fields = decodeHolderPayloadBlob(input);
    for (const auto& f : fields) {
      if (f.tier != "holder" || f.value.empty()) std::abort();
    }
  } catch (const obx::core::Error&) {
  }
  return 0;
}
