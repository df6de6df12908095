// Feeds arbitrary bytes to the reader of a decrypted presentation sign request, as any sender who
// knows the vault's Key DID can write it. Refusals must be obx::core::Error with the request's code;
// an accepted request lists only texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/inbox/sign_request.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::inbox;
  try {
    const PresentationSignRequest request =
        parsePresentationSignRequestText(std::string_view(reinterpret_cast<const char*>(data), size));
    std::size_t total = request.requestId.size() + request.assetId.size() + request.challengeNonce.size();
    for (const auto& id : request.fieldIds) total += id.size();
    if (total > size) std::abort();
  } catch (const obx::core::Error& e) {
    if (e.code() != kSignRequestInvalidCode) std::abort();
  }
  return 0;
}
