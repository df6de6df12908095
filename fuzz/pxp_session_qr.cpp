// Feeds arbitrary text to the nearby session-text parser (at a fixed clock) and arbitrary bytes to
// the bootstrap decoder. Any input must either parse or fail with a PxpError; whatever parses must
// build back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/nearby/bootstrap.h"
#include "core/nearby/pxp_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::nearby;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const ParsedPxpBootstrapQr parsed = parsePxpBootstrapQr(text, 1'760'000'000'000);
    const PxpBootstrap& b = parsed.bootstrap;
    PxpBootstrapFields fields;
    fields.sid = b.sidBytes;
    fields.initiatorPublicKey = b.initiatorPublicKey;
    fields.caps = b.caps;
    fields.expiresAtSec = b.expiresAtSec;
    fields.appHint = b.appHint;
    fields.audioProfile = b.audioProfile;
    fields.phyRev = b.phyRev;
    fields.bootstrapAuthenticator = b.bootstrapAuthenticator;
    if (buildPxpBootstrapQr(fields) != text) std::abort();
  } catch (const PxpError&) {
  }
  try {
    (void)decodePxpBootstrap({data, size});
  } catch (const PxpError&) {
  }
  (void)isPxpWireBytes({data, size});
  return 0;
}
