// Launch arguments and forwarded arguments of a second launch are outside input: every argument goes
// through the open-intent parser and file URLs through the local-path conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/open_intents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string argument(reinterpret_cast<const char*>(data), size);
  obx::host::parseOpenIntentArg(argument);
  if (auto path = obx::host::fileUrlToPath(argument)) {
    // A converted path is absolute, has no empty, "." or ".." segment and no NUL byte.
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos ||
        path->find("//") != std::string::npos || path->find("/./") != std::string::npos ||
        path->find("/../") != std::string::npos || path->back() == '/') {
      std::abort();
    }
  }
  return 0;
}
