/*
 * Gives pages two commands for sending events through the application, one to everybody and one to
 * a single target. Each checks its arguments in turn and answers with the first error, so nothing
 * is sent unless all of them are good; success answers null.
 */
#include <fmt/format.h>

#include "platform/application.h"
#include "platform/events.h"
#include "platform/services/core_services.h"

namespace obx::platform {

namespace {

// Both commands take the name through here, so they share one rule and one error text.
Result<std::string> eventName(const Args& args) {
  auto event = args.text("event");
  if (!event) return event;
  if (!isValidEventName(event.value())) {
    return fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  }
  return event;
}

}  // namespace

std::unique_ptr<HostService> makeEventService() {
  auto service = std::make_unique<HostService>("event");
  CommandTable& commands = service->commands();
  commands.sync("emit", [](Call& call) -> Result<Json> {
    const Args args = call.args();
    auto event = eventName(args);
    if (!event) return fail(event.error());
    auto payload = args.optionalAny("payload");
    if (!payload) return fail(payload.error());
    // A missing payload is not an error: a default Json goes out in its place.
    call.app.emit(event.value(), payload.value().value_or(Json()));
    return Json(nullptr);
  });
  commands.sync("emit_to", [](Call& call) -> Result<Json> {
    const Args args = call.args();
    // Read before the event name, so with both missing the error is about the target.
    auto target = args.text("target");
    if (!target) return fail(target.error());
    auto event = eventName(args);
    if (!event) return fail(event.error());
    auto payload = args.optionalAny("payload");
    if (!payload) return fail(payload.error());
    call.app.emitTo(target.value(), event.value(), payload.value().value_or(Json()));
    return Json(nullptr);
  });
  return service;
}

}  // namespace obx::platform
