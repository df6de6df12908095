// URLs the page asks the opener to open: the first line of the input is an allowed pattern, the rest
// the URL. Whatever passes has a scheme, no white space and no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/url_scope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string pattern = newline == std::string::npos ? "https://*" : input.substr(0, newline);
  const std::string url = newline == std::string::npos ? input : input.substr(newline + 1);
  const std::vector<std::string> fixed = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (const auto& allow : {fixed, std::vector<std::string>{pattern}}) {
    if (!obx::host::checkUrlScope(allow, {}, url)) continue;
    if (url.find(':') == std::string::npos || url.front() == ':') std::abort();
    for (unsigned char c : url) {
      if (c <= 0x20 || c == 0x7f) std::abort();
    }
  }
  // A denying pattern that matches everything refuses everything.
  if (obx::host::checkUrlScope({"*"}, {"*"}, url)) std::abort();
  return 0;
}
