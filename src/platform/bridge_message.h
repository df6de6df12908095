// What a page sends to the bridge, read from its text: the browser mode's POST bodies and the desktop
// web view's script messages. Both come from outside the program, so both are parsed through the one
// bounded JSON parse (core/util/bounded_json.h) and checked for shape before any of it is used.
//
// Kept free of Asio and the application so the fuzz build can compile it on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace obx::platform {

// One call: the command name and its arguments (always a JSON object).
struct BridgeCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// The body of POST /ipc/invoke {"cmd", "args"?} or POST /ipc/emit {"event", "payload"?} (an emit becomes
// "plugin:event|emit" with {"event", "payload"?}). The error is the 400 answer's text.
Result<BridgeCall> readBridgeBody(std::string_view path, std::string_view body);

// A desktop page's script message: {"kind":"invoke","id":<integer>,"cmd":<name>,"args":{...}?} or
// {"kind":"emit","event":<name>,"payload":<json>?}, each with the window's bridge key {"key":<text>}
// (empty when absent; the backend drops a message whose key is not the window's). The error is the
// text the backend logs.
struct PageMessage {
  enum class Kind { invoke, emit };
  Kind kind = Kind::invoke;
  std::int64_t id = 0;  // invoke only
  std::string key;
  BridgeCall call;
};
Result<PageMessage> readPageMessage(std::string_view text);

}  // namespace obx::platform
