// The page's "notification" and "window" services over the notification center and the desktop's
// launcher badge:
//   "notification": notify / show {id, title, body?, schedule?: {at: {date: ms}}, actionTypeId?,
//                   extra?} (also inside "options"): shown now, or kept until its time; cancel
//                   {notifications: [ids]}; get_pending -> [{id, title, body, schedule, actionTypeId,
//                   extra}]; register_action_types {types: [{id, actions: [{id, title, foreground?}]}]};
//                   is_permission_granted, request_permission, permission_state, check_permissions
//                   answer whether a notification server answers on the session bus now.
//                   A pressed button sends "obx-notification-action" {actionId, notification} to window
//                   "main", after showing the window for buttons that bring the program forward.
//   "window":       set_badge_count {count?: integer | null}: a positive count shows it on the
//                   launcher entry, anything else hides it; set_overlay_icon is not offered by this
//                   desktop and answers kWindowsOnly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/asio.h"
#include "platform/host_service.h"

namespace obx::platform {
class Application;
}

namespace obx::host {

inline constexpr const char* kWindowsOnly = "This window operation is only available on Windows.";
// The longest the host sleeps between looks at the schedule, so a changed clock or a suspended machine
// delays a reminder by at most this much.
inline constexpr std::chrono::milliseconds kNotificationWakeCap{60'000};

// Managed state: the one timer of the schedule, made on the application's runtime once it runs.
struct NotificationTimer {
  std::mutex mutex;
  std::unique_ptr<platform::asio::steady_timer> timer;
};

std::unique_ptr<platform::HostService> makeNotificationService();
std::unique_ptr<platform::HostService> makeWindowService();

// Loads the schedule, shows what became due while the program was not running, routes button presses
// to the page, and arms the timer. Part of the set-up hook.
void startNotifications(platform::Application& app);
// Re-arms the timer for the earliest pending notification (after every change of the schedule).
void armNotificationTimer(platform::Application& app);

std::int64_t systemClockMillis();

}  // namespace obx::host
