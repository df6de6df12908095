// Feeds arbitrary bytes to the payload blob decoder (strict and lenient) and the length walker,
// against the small test registry. Failures must be PayloadBlobError or CbfBinaryError, and a
// walked length never exceeds the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/payload_blob.h"
#include "core/codec/test_field_registry.h"

using namespace obx::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& registry = testing::testFieldRegistry();
  const obx::ByteView input(data, size);
  PayloadBlobExpectation expectation;
  expectation.payloadKind = size > 0 ? data[0] : 1;
  expectation.templateFields = {{"title"}, {"accountNumber", true}, {"validity"}, {"notes"}};
  for (bool strict : {true, false}) {
    expectation.strictExtensions = strict;
    try {
      (void)decodePayloadBlob(registry, expectation, input);
    } catch (const PayloadBlobError&) {
    } catch (const CbfBinaryError&) {
    }
  }
  try {
    if (payloadBlobLength(registry, input) > size) std::abort();
  } catch (const PayloadBlobError&) {
  } catch (const CbfBinaryError&) {
  }
  return 0;
}
