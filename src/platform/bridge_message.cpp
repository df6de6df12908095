/*
 * Turns text sent by a page into a command call, or into an error text when its shape is wrong.
 * Both readers parse with the bounded JSON parser first, then check the fields they need, and move
 * arguments out of the parsed message rather than copying them. Emits from either source end in
 * the same command, built by one shared helper.
 */
#include "platform/bridge_message.h"

#include "core/util/bounded_json.h"
#include "platform/events.h"

namespace obx::platform {

namespace {

using Json = nlohmann::json;

// Expects `event` to have been checked by the caller. The payload is moved out of `message`, so it
// must not be read from there again; when absent, the "payload" key is left out rather than set to
// null.
BridgeCall emitCall(const Json& event, Json& message) {
  BridgeCall call;
  call.command = "plugin:event|emit";
  call.args = Json{{"event", event}};
  if (auto payload = message.find("payload"); payload != message.end()) call.args["payload"] = std::move(*payload);
  return call;
}

}  // namespace

Result<BridgeCall> readBridgeBody(std::string_view path, std::string_view body) {
  util::JsonParse parsed = util::parseBoundedJson(body);
  // Tested before the general parse failure so that too much nesting gets its own explanation
  // instead of "not valid JSON".
  if (parsed.fault == util::JsonFault::too_deep) {
    return fail("Bad request: the body is " + util::jsonFaultText(util::JsonFault::too_deep));
  }
  if (!parsed) return fail("Bad request: the body is not valid JSON");
  Json& message = parsed.value;
  if (!message.is_object()) return fail("Bad request: the body must be a JSON object");
  if (path == "/ipc/invoke") {
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
      return fail("Bad request: \"cmd\" must be a non-empty string");
    }
    BridgeCall call;
    call.command = cmd->get<std::string>();
    auto args = message.find("args");
    if (args != message.end() && args->is_object()) {
      call.args = std::move(*args);
    } else if (args != message.end() && !args->is_null()) {
      return fail("Bad request: \"args\" must be a JSON object");
    }
    return call;
  }
  if (path == "/ipc/emit") {
    auto event = message.find("event");
    if (event == message.end() || !event->is_string() || !isValidEventName(event->get_ref<const std::string&>())) {
      return fail("Bad request: \"event\" must be an event name (letters, digits, '-', '/', ':', '_')");
    }
    return emitCall(*event, message);
  }
  return fail("Not found");
}

Result<PageMessage> readPageMessage(std::string_view text) {
  util::JsonParse parsed = util::parseBoundedJson(text);
  if (parsed.fault == util::JsonFault::too_deep) {
    return fail("ignored a bridge message: " + util::jsonFaultText(util::JsonFault::too_deep));
  }
  Json& message = parsed.value;
  // The order matters: indexing a non-const object with a missing key would insert it, so
  // contains() has to come first.
  if (!parsed || !message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    return fail("ignored a bridge message that is not a JSON object with a \"kind\"");
  }
  const std::string kind = message["kind"].get<std::string>();
  PageMessage out;
  if (auto key = message.find("key"); key != message.end() && key->is_string()) out.key = key->get<std::string>();
  if (kind == "invoke") {
    auto id = message.find("id");
    auto cmd = message.find("cmd");
    // An id of 1.5 or "1" is refused, because only integers pass. An empty command name is let
    // through here, unlike in a POST body.
    if (id == message.end() || !id->is_number_integer() || cmd == message.end() || !cmd->is_string()) {
      return fail("ignored an invoke message without a numeric \"id\" and a \"cmd\"");
    }
    out.kind = PageMessage::Kind::invoke;
    out.id = id->get<std::int64_t>();
    out.call.command = cmd->get<std::string>();
    // Arguments that are not an object are read as none, as the page's bridge never sends other kinds.
    if (auto args = message.find("args"); args != message.end() && args->is_object()) out.call.args = std::move(*args);
    return out;
  }
  if (kind == "emit") {
    auto event = message.find("event");
    if (event == message.end() || !event->is_string()) return fail("ignored an emit message without an \"event\"");
    out.kind = PageMessage::Kind::emit;
    out.call = emitCall(*event, message);
    return out;
  }
  return fail("ignored a bridge message of unknown kind");
}

}  // namespace obx::platform
