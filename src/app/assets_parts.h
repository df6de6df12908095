// The records' part of the engine: the item service over the engine's storage, session, templates
// and tags, with the sync port it reports to.
#pragma once

#include <memory>

#include "core/assets/asset_item_service.h"
#include "core/assets/duplicate_hints.h"
#include "core/assets/expiry_reminders.h"
#include "core/assets/health_scan.h"

namespace obx::app {

class Engine;

class AssetsParts {
 public:
  explicit AssetsParts(Engine& engine);
  core::assets::AssetItemService& items() { return *items_; }
  core::assets::ExpiryReminderService& expiry() { return *expiry_; }
  core::assets::HealthService& health() { return *health_; }
  core::assets::DuplicateHintService& duplicates() { return *duplicates_; }
  // The host's scheduled notifications for the expiry reminders (kept alive here).
  void useReminderNotifier(std::shared_ptr<core::assets::ReminderNotifier> notifier) {
    reminderNotifier_ = std::move(notifier);
    expiry_->setNotifier(reminderNotifier_.get());
  }
  // The same notifier for the vaults' backup reminders; null until the host gave one.
  core::assets::ReminderNotifier* reminderNotifier() { return reminderNotifier_.get(); }

 private:
  std::shared_ptr<core::assets::ReminderNotifier> reminderNotifier_;
  std::unique_ptr<core::assets::ExpiryReminderService> expiry_;
  std::unique_ptr<core::assets::AssetItemService> items_;
  std::unique_ptr<core::assets::HealthService> health_;
  std::unique_ptr<core::assets::DuplicateHintService> duplicates_;
};

}  // namespace obx::app
