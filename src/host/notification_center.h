// Scheduled desktop notifications with actions, for the page's reminders.
//
// The page registers action types (an id and its buttons) and schedules notifications by a numeric id
// with a firing time, an action type and free "extra" data. Everything pending and every registered
// type lives in one JSON file (replaced atomically at each change), so reminders survive a restart:
// what became due while the program was not running fires at the next start. While running, the host
// arms one timer for the earliest firing time (see NotificationCenter::nextWakeDelay).
//
// When the user presses a button, the center hands the action to its listener together with the
// notification's id, texts and extra data, and whether the button brings the program forward; the
// host shows the window for those and always passes the action on to the page.
//
// The file: {"version": 1, "actionTypes": [{"id", "actions": [{"id", "title", "foreground"}]}],
//            "pending": [{"id", "title", "body", "fireAt", "actionTypeId"?, "extra"}]}.
// A file that cannot be read as such is set aside as "<file>.unreadable" and the center starts empty,
// so one damaged write never blocks reminders for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/desktop_services.h"

namespace obx::host {

inline constexpr const char* kNotificationScheduleFile = "obx/device/scheduled-notifications.json";
inline constexpr const char* kNotificationActionEvent = "obx-notification-action";

struct NotificationButton {
  std::string id;
  std::string title;
  bool foreground = true;  // pressing it brings the program's window forward
  bool operator==(const NotificationButton&) const = default;
};

struct NotificationActionType {
  std::string id;
  std::vector<NotificationButton> actions;
  bool operator==(const NotificationActionType&) const = default;
};

struct ScheduledNotification {
  std::uint32_t id = 0;
  std::string title;
  std::string body;
  std::int64_t fireAt = 0;  // milliseconds since the epoch
  std::optional<std::string> actionTypeId;
  nlohmann::json extra = nlohmann::json::object();
  std::optional<std::string> icon;  // an icon name of the desktop's theme
  // Kept in memory only, never in the file: it fires only while this run of the program lasts (the
  // engine's expiry reminders, which it schedules anew at every unlock).
  bool inMemoryOnly = false;
  bool operator==(const ScheduledNotification&) const = default;
};

// What the user did: the button's id, the notification, and whether the button brings the window
// forward.
struct NotificationActionEvent {
  std::string actionId;
  ScheduledNotification notification;
  bool foreground = true;
  nlohmann::json toJson() const;  // {"actionId", "notification": {"id", "title", "body", "actionTypeId", "extra"}}
};

// Request parsing shared by the service: {"id"?, "title", "body"?, "icon"?, "schedule"?: {"at": {"date":
// ms, "repeating"?: false, "allowWhileIdle"?}}, "actionTypeId"?, "extra"?} (also inside "options"). A
// request without a schedule fires at `now`; one without an id is only shown, never kept (so a
// schedule needs an id). Repeating schedules are refused.
struct NotificationRequest {
  ScheduledNotification notification;
  bool kept = false;  // it has an id
};
Result<NotificationRequest> readNotificationRequest(const nlohmann::json& request, std::int64_t now);
// {"types": [{"id", "actions": [{"id", "title", "foreground"?}]}]}
Result<std::vector<NotificationActionType>> readActionTypes(const nlohmann::json& request);
nlohmann::json pendingToJson(const std::vector<ScheduledNotification>& pending);

class NotificationCenter {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch
  using ActionListener = std::function<void(const NotificationActionEvent&)>;

  // Where notifications are shown, asked at each showing (the desktop installs its notifier after
  // start-up; null: nothing is shown, the schedule is still kept).
  using NotifierSource = std::function<std::shared_ptr<platform::Notifier>()>;

  // `file`: the schedule file (absolute).
  NotificationCenter(std::filesystem::path file, NotifierSource notifier, Clock clock, ActionListener onAction);

  void setActionListener(ActionListener onAction);
  // Also told of every pressed button, after the listener (the engine forgets a dismissed reminder).
  void addActionObserver(ActionListener observer);

  // Reads the file (a missing file is an empty schedule).
  void load();

  // Replaces the types of the same ids; saved.
  Result<void> registerActionTypes(const std::vector<NotificationActionType>& types);
  // Replaces a pending notification of the same id; saved. One that is already due is shown at once.
  Result<void> schedule(ScheduledNotification notification);
  // Forgets the pending notifications of these ids (unknown ids are no error); saved.
  Result<void> cancel(const std::vector<std::uint32_t>& ids);
  std::vector<ScheduledNotification> pending() const;
  // Shows a notification at once, not kept; the error is the desktop's.
  Result<void> showNow(const ScheduledNotification& notification);

  // Shows every pending notification whose time has come (earliest first) and forgets it. Returns how
  // many were shown or failed to show (a failure is not retried: the reminder is gone either way, as
  // a notification the desktop dropped would be).
  std::size_t fireDue();

  // How long until the next pending notification is due (zero when one is due now), at most `cap`,
  // so that a clock change or a suspended machine is noticed; nullopt when nothing is pending.
  std::optional<std::chrono::milliseconds> nextWakeDelay(std::chrono::milliseconds cap) const;

  bool notifierAvailable() const;

 private:
  Result<void> saveLocked();
  Result<void> show(const ScheduledNotification& notification);

  std::filesystem::path file_;
  NotifierSource notifier_;
  Clock clock_;
  ActionListener onAction_;
  std::vector<ActionListener> observers_;
  mutable std::mutex mutex_;
  std::vector<NotificationActionType> types_;
  std::vector<ScheduledNotification> pending_;
};

}  // namespace obx::host
