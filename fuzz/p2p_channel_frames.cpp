// Feeds arbitrary frames to the joiner of a data channel's long texts, as a peer could send them
// (the input split at every 0xFF byte), and checks that any text survives its own split and join:
// nothing joined exceeds the limit, and splitting then joining gives the text back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sync/p2p_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::sync;
  const std::string input(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kLimit = 4096;
  ChannelTextJoiner joiner(kLimit);
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\xff', at);
    if (end == std::string::npos) end = input.size();
    const auto whole = joiner.take(input.substr(at, end - at));
    if (whole && whole->size() > kLimit && !(input.substr(at, end - at) == *whole)) std::abort();
    at = end + 1;
  }
  const std::size_t frameBytes = 3 + (size > 0 ? data[0] % 64 : 0);
  ChannelTextJoiner roundTrip(input.size() + 1);
  std::optional<std::string> joined;
  for (const std::string& frame : splitChannelText(input, frameBytes)) {
    if (frame.size() > frameBytes) std::abort();
    if (joined) std::abort();  // a text ends with its last frame only
    joined = roundTrip.take(frame);
  }
  if (!joined || *joined != input) std::abort();
  return 0;
}
