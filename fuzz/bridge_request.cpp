// What a page sends to the bridge comes from outside: browser mode's POST bodies and the desktop web
// view's script messages. The first byte picks the reader, the rest is the text. Whatever is read is
// a command with an object of arguments no deeper than the bounded parse allows, and the depth scan
// agrees with the parsed value on every text that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/util/bounded_json.h"
#include "platform/bridge_message.h"

namespace {

void checkCall(const obx::platform::BridgeCall& call) {
  if (call.command.empty() || !call.args.is_object()) std::abort();
  if (obx::util::jsonValueDepth(call.args) > obx::util::kJsonMaxDepth) std::abort();
  if (!obx::util::dumpBoundedJson(call.args).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      auto call = obx::platform::readBridgeBody(data[0] % 3 == 0 ? "/ipc/invoke" : "/ipc/emit", text);
      if (call) checkCall(call.value());
      break;
    }
    default: {
      auto message = obx::platform::readPageMessage(text);
      if (message) checkCall(message.value().call);
      break;
    }
  }
  obx::util::JsonParse parsed = obx::util::parseBoundedJson(text);
  if (parsed) {
    const std::size_t depth = obx::util::jsonValueDepth(parsed.value);
    if (depth > obx::util::kJsonMaxDepth || depth != obx::util::jsonTextDepth(text)) std::abort();
  } else if (parsed.fault == obx::util::JsonFault::too_deep &&
             obx::util::jsonTextDepth(text) <= obx::util::kJsonMaxDepth) {
    std::abort();
  }
  return 0;
}
