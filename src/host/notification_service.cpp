/*
 * Answers the page's notification and window commands and keeps one timer running for scheduled
 * reminders. Command handlers check their arguments, call the shared NotificationCenter and, after
 * changing the schedule, call armNotificationTimer. When the timer fires, a task posted with
 * postMain shows what is due and arms it again, so the loop goes on while something is pending.
 */
#include "host/notification_service.h"

#include "host/desktop_services.h"
#include "host/desktop_shell.h"
#include "host/notification_center.h"
#include "platform/application.h"
#include "platform/asio.h"
#include "platform/desktop_services.h"

namespace obx::host {

using platform::Call;
using platform::Json;

namespace {

// The result is a reference, so the fallback must outlive the call, hence the static object. A
// payload that is not Json reads like {}, which readIds answers with its usual argument error.
const Json& payloadOf(const Call& call) {
  static const Json kEmpty = Json::object();
  const Json* payload = std::get_if<Json>(&call.request->payload);
  return payload != nullptr ? *payload : kEmpty;
}

// All or nothing: one bad entry refuses the whole list before anything is cancelled. An empty
// array gives an empty list.
Result<std::vector<std::uint32_t>> readIds(const Json& payload) {
  auto found = payload.is_object() ? payload.find("notifications") : payload.end();
  if (!payload.is_object() || found == payload.end() || !found->is_array()) {
    return fail("invalid args `notifications`: expected a list of notification ids");
  }
  std::vector<std::uint32_t> ids;
  for (const Json& id : *found) {
    // The type test comes first because get would throw on a string. The range is checked in 64
    // bits before narrowing: 4294967295 passes, while 4294967297 would otherwise wrap to 1 and
    // name a different notification.
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > 0xFFFFFFFFLL) {
      return fail("invalid args `notifications`: expected a list of notification ids");
    }
    ids.push_back(static_cast<std::uint32_t>(id.get<std::int64_t>()));
  }
  return ids;
}

}  // namespace

std::int64_t systemClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void armNotificationTimer(platform::Application& app) {
  if (!app.state().has<NotificationTimer>()) return;
  auto& slot = app.state<NotificationTimer>();
  // No value means there is nothing to wait for. With the 60 s cap, a reminder an hour away is
  // reached through a chain of shorter waits.
  std::optional<std::chrono::milliseconds> delay = app.state<NotificationCenter>().nextWakeDelay(kNotificationWakeCap);
  std::lock_guard lock(slot.mutex);
  if (!slot.timer) slot.timer = std::make_unique<platform::asio::steady_timer>(app.runtime().io());
  // Ends an earlier wait, whose handler then gets an error and returns. This comes before the
  // check of delay so that a schedule that has just become empty leaves no wait behind.
  slot.timer->cancel();
  if (!delay) return;
  slot.timer->expires_after(*delay);
  slot.timer->async_wait([&app](const boost::system::error_code& error) {
    if (error) return;  // cancelled: a newer arming took over
    // The wait's handler only posts. In the posted task fireDue goes first, so the next delay is
    // computed from what is still pending.
    app.postMain([&app] {
      app.state<NotificationCenter>().fireDue();
      armNotificationTimer(app);
    });
  });
}

void startNotifications(platform::Application& app) {
  NotificationCenter& center = app.state<NotificationCenter>();
  // Set before load and fireDue, so a button pressed on a reminder shown at start already finds
  // its listener.
  center.setActionListener([&app](const NotificationActionEvent& event) {
    if (event.foreground) showMainWindow(app);
    app.emitTo("main", kNotificationActionEvent, event.toJson());
  });
  center.load();
  center.fireDue();
  armNotificationTimer(app);
}

std::unique_ptr<platform::HostService> makeNotificationService() {
  auto service = std::make_unique<platform::HostService>("notification");
  platform::CommandTable& commands = service->commands();
  const auto notify = [](Call& call) -> Result<Json> {
    // Arguments are checked before the desktop, so a malformed request gets its own error even
    // where there is no notifier.
    auto request = readNotificationRequest(payloadOf(call), systemClockMillis());
    if (!request) return fail(request.error());
    if (!call.app.state<platform::DesktopServicesSlot>().current().notifier) return fail(kDesktopOnly);
    NotificationCenter& center = call.app.state<NotificationCenter>();
    if (!request.value().kept) {
      auto shown = center.showNow(request.value().notification);
      if (!shown) return fail(shown.error());
      return Json(nullptr);
    }
    // Only a kept request changes the schedule, so only this branch re-arms: the new entry may be
    // due before the one being waited for.
    auto scheduled = center.schedule(std::move(request).value().notification);
    if (!scheduled) return fail(scheduled.error());
    armNotificationTimer(call.app);
    return Json(nullptr);
  };
  commands.sync("notify", notify);
  commands.sync("show", notify);
  commands.sync("cancel", [](Call& call) -> Result<Json> {
    auto ids = readIds(payloadOf(call));
    if (!ids) return fail(ids.error());
    auto cancelled = call.app.state<NotificationCenter>().cancel(ids.value());
    if (!cancelled) return fail(cancelled.error());
    armNotificationTimer(call.app);
    return Json(nullptr);
  });
  commands.sync("get_pending", [](Call& call) -> Result<Json> {
    return pendingToJson(call.app.state<NotificationCenter>().pending());
  });
  commands.sync("register_action_types", [](Call& call) -> Result<Json> {
    auto types = readActionTypes(payloadOf(call));
    if (!types) return fail(types.error());
    auto registered = call.app.state<NotificationCenter>().registerActionTypes(types.value());
    if (!registered) return fail(registered.error());
    return Json(nullptr);
  });
  // request_permission prompts nobody: like the other permission commands it reports
  // notifierAvailable at the moment of the call.
  const auto state = [](Call& call) { return call.app.state<NotificationCenter>().notifierAvailable() ? "granted" : "denied"; };
  commands.sync("is_permission_granted",
                [](Call& call) -> Result<Json> { return Json(call.app.state<NotificationCenter>().notifierAvailable()); });
  commands.sync("request_permission", [state](Call& call) -> Result<Json> { return Json(state(call)); });
  commands.sync("permission_state", [state](Call& call) -> Result<Json> { return Json(state(call)); });
  commands.sync("check_permissions", [state](Call& call) -> Result<Json> { return Json{{"display", state(call)}}; });
  return service;
}

std::unique_ptr<platform::HostService> makeWindowService() {
  auto service = std::make_unique<platform::HostService>("window");
  platform::CommandTable& commands = service->commands();
  commands.sync("set_badge_count", [](Call& call) -> Result<Json> {
    auto count = call.args().optionalAny("count");
    if (!count) return fail(count.error());
    // Stays empty without a value and for zero or less: 3 passes 3 to setCount, while 0 and -2
    // pass nullopt.
    std::optional<std::int64_t> shown;
    if (count.value()) {
      const Json& value = *count.value();
      if (!value.is_number_integer()) return fail("invalid args `count`: expected an integer or null");
      if (value.get<std::int64_t>() > 0) shown = value.get<std::int64_t>();
    }
    if (!call.app.state().has<platform::DesktopServicesSlot>()) return fail(kDesktopOnly);
    auto badge = call.app.state<platform::DesktopServicesSlot>().current().badge;
    if (!badge) return fail(kDesktopOnly);
    auto set = badge->setCount(shown);
    if (!set) return fail(set.error());
    return Json(nullptr);
  });
  commands.sync("set_overlay_icon", [](Call&) -> Result<Json> { return fail(kWindowsOnly); });
  return service;
}

}  // namespace obx::host
