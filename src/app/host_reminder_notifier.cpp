#include "app/host_reminder_notifier.h"

#include "core/util/error.h"

namespace obx::app {

host::NotificationActionType reminderActionType() {
  return {kReminderActionType, {{"view", "View", true}, {"dismiss", "Dismiss", false}}};
}

host::ScheduledNotification reminderNotification(std::uint32_t notificationId, const core::assets::ExpiryReminderJob& job) {
  host::ScheduledNotification notification;
  notification.id = notificationId;
  notification.title = job.title;
  notification.body = job.body;
  notification.fireAt = job.fireAt;
  notification.actionTypeId = kReminderActionType;
  notification.extra = job.kind == "backup"
                           ? nlohmann::json{{"kind", "backup"}, {"vaultId", job.vaultId}, {"jobId", job.id}}
                           : nlohmann::json{{"vaultId", job.vaultId}, {"assetItemId", job.assetItemId}, {"jobId", job.id}};
  notification.inMemoryOnly = true;
  return notification;
}

void HostReminderNotifier::schedule(std::uint32_t notificationId, const core::assets::ExpiryReminderJob& job) {
  // Registered at the first reminder, once the host has read its schedule file: registering writes
  // that file, which must not happen before it was read.
  if (!typeRegistered_) {
    auto registered = center_.registerActionTypes({reminderActionType()});
    if (!registered) throw core::Error("notification_failed", registered.error());
    typeRegistered_ = true;
  }
  auto scheduled = center_.schedule(reminderNotification(notificationId, job));
  if (!scheduled) throw core::Error("notification_failed", scheduled.error());
  if (rearm_) rearm_();
}

void HostReminderNotifier::cancel(std::uint32_t notificationId) {
  // A reminder kept in memory is gone once forgotten; a failure to save the file of the others changes
  // nothing for it.
  (void)center_.cancel({notificationId});
  if (rearm_) rearm_();
}

}  // namespace obx::app
