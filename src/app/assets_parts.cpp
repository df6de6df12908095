#include "app/assets_parts.h"

#include "app/engine.h"
#include "core/events/clock_and_ids.h"

namespace obx::app {

AssetsParts::AssetsParts(Engine& engine) {
  expiry_ = std::make_unique<core::assets::ExpiryReminderService>(core::assets::ExpiryReminderContext{
      engine.sqlClient(),
      [&engine](const std::string& vaultId) {
        auto meta = engine.vaultMeta().getVaultMeta(vaultId);
        return meta ? *meta : nlohmann::json::object();
      },
      [&engine] { return engine.featureToggles().isFeatureEnabled("expiryReminders"); },
      [&engine] { return engine.deviceKv().read(core::assets::kExpiryNotificationPrefsKey); },
      [] { return core::events::nowMs(); }});
  items_ = std::make_unique<core::assets::AssetItemService>(core::assets::AssetItemServiceContext{
      engine.sqlClient(),
      engine.events(),
      engine.activityLog(),
      engine.writer(),
      engine.templates(),
      engine.syncRecorder(),
      [&engine] { return engine.unlockedVault(); },
      [&engine]() -> const core::keys::AesKey* { return engine.sessionParts().session().getVaultKey(); },
      [] { return core::events::nowMs(); },
      [] { return core::events::newUuidV4(); },
      // The write has committed by now: a reminder that cannot be rescheduled must not turn it into
      // a failure, and the next reschedule (unlock, settings, any expiry change) replaces them all.
      [expiry = expiry_.get()](const std::string& vaultId) {
        try {
          expiry->rescheduleExpiryReminders(vaultId);
        } catch (const std::exception&) {
        }
      },
      &engine.blobs(),
      [&engine](const std::string& vaultId, const std::string& itemId, const std::string& from) {
        engine.activeVaultStore().onAssetItemCategoryChanging(vaultId, itemId, from);
      }});
  auto unlocked = [&engine] { return engine.sessionParts().session().getVaultKey() != nullptr; };
  auto vaultKey = [&engine]() -> const core::keys::AesKey* { return engine.sessionParts().session().getVaultKey(); };
  health_ = std::make_unique<core::assets::HealthService>(core::assets::HealthServiceContext{
      engine.sqlClient(), *items_, engine.templates(), engine.events(), engine.writer(),
      [&engine] { return engine.unlockedVault(); }, unlocked,
      [&engine](const std::string& vaultId) {
        auto meta = engine.vaultMeta().getVaultMeta(vaultId);
        return meta ? *meta : nlohmann::json::object();
      },
      [&engine](const std::string& vaultId, const nlohmann::json& patch) { engine.vaultMeta().updateVaultMeta(vaultId, patch); },
      [] { return core::events::nowMs(); },
      // A zero-delay timer: the next page runs on a later turn of the engine strand.
      [&engine](std::function<void()> next) { engine.sessionParts().timers().schedule(std::chrono::milliseconds(0), std::move(next)); }});
  duplicates_ = std::make_unique<core::assets::DuplicateHintService>(core::assets::DuplicateHintContext{
      engine.sqlClient(), *items_, engine.templates(), engine.events(), engine.writer(),
      [&engine] { return engine.unlockedVault(); }, vaultKey,
      [&engine] { return engine.featureToggles().isFeatureEnabled("duplicateWarnings"); },
      [] { return core::events::nowMs(); }});
  // A lock stops a running scan quietly and forgets the findings, which name records by title; the
  // next unlock starts from nothing too.
  auto& session = engine.sessionParts().session();
  session.addTeardownStep([health = health_.get()](const std::optional<std::string>&) { health->resetHealthState(); });
  session.addUnlockStep([health = health_.get()](const std::string&, bool) { health->resetHealthState(); });
}

}  // namespace obx::app
