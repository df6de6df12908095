#include "app/engine_startup.h"

#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/engine.h"
#include "app/host_reminder_notifier.h"
#include "app/micro_app_sdk_host.h"
#include "core/inbox/inbox_store.h"
#include "host/notification_service.h"
#include "host/storage_services.h"

namespace obx::app {

host::EngineHooks engineStartup(std::ostream* log) {
  host::EngineHooks hooks;
  hooks.install = [](platform::AppBuilder& builder, platform::CommandTable& table) {
    const platform::ManagedState& state = builder.managedState();
    HostStorage storage{state.shared<platform::SqlService>(), state.shared<platform::SqlTransactions>(),
                        state.shared<platform::FsService>(), state.shared<platform::KvStoreService>(),
                        state.shared<host::SecretStore>()};
    auto engine = std::make_shared<Engine>(std::move(storage));
    if (state.has<host::PickedFiles>()) {
      auto picked = state.shared<host::PickedFiles>();
      engine->setPickedFileCheck([picked](std::string_view path) { return picked->picked(path); });
    }
    builder.manage(engine);
    // The web view backends serve the unlocked vault's micro-app files to their frames through this.
    builder.manage(std::make_shared<platform::MicroAppAssetSlot>(platform::MicroAppAssetSlot{microAppAssetProvider(engine)}));
    registerAppCommands(table, std::move(engine));
  };
  // The engine starts on the core strand, as the strand's first task: a page served at once (browser
  // mode) may send its first requests while the program starts, and they wait behind the start
  // instead of running beside it on a vault list, a vault database or an interrupted deletion that
  // is still being settled. Everything that touches the engine's state happens here, on the strand.
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  hooks.start = [started](platform::Application& app) {
    std::optional<std::string> problem;
    try {
      Engine& engine = app.state<Engine>();
      engine.sessionParts().useTimers(std::make_shared<StrandTimers>(app.runtime().coreStrand()));
      problem = engine.start();
      engine.forwardVaultEvents([&app](std::string_view eventName, const nlohmann::json& envelope) {
        app.emitTo("main", std::string(eventName), envelope);
      });
      startLegacyHeartbeats(app.state().shared<Engine>(), app);
      engine.forwardMergeNotices([&app](const nlohmann::json& payload) {
        app.emitTo("main", std::string(kMergeNoticesEvent), payload);
      });
      engine.activeVaultStore().setChangeListener([&app](const core::vaults::ActiveVaultStore& store) {
        app.emitTo("main", core::vaults::kActiveVaultStateEvent, store.toJson());
      });
      engine.contactList().setChangeListener([&app](const core::contacts::ContactListStore& list) {
        app.emitTo("main", core::contacts::kContactListStateEvent, list.toJson());
      });
      engine.inboxList().setChangeListener([&app](const core::inbox::InboxListStore& list) {
        app.emitTo("main", core::inbox::kInboxListStateEvent, list.toJson());
      });
      // The pending inbox count of the unlocked vault follows every inbox change and sync merge.
      engine.events().subscribe([&app, &engine](const core::events::VaultEventEnvelope& envelope) {
        const std::string_view type = envelope.type();
        if (type.rfind("Inbox", 0) != 0 && type != "SyncInboxMerged") return;
        if (engine.unlockedVault() != envelope.vaultId) return;
        const int64_t count = core::inbox::countPendingInboxMessages(engine.sqlClient().openVaultDb(envelope.vaultId));
        app.emitTo("main", core::inbox::kInboxPendingCountEvent,
                   nlohmann::json{{"vaultId", envelope.vaultId}, {"count", count}});
      });
      if (app.state().has<host::NotificationCenter>()) {
        // Expiry reminders go to the host's scheduled notifications; a dismissed one is forgotten.
        host::NotificationCenter& center = app.state<host::NotificationCenter>();
        engine.assets().useReminderNotifier(
            std::make_shared<HostReminderNotifier>(center, [&app] { host::armNotificationTimer(app); }));
        center.addActionObserver([&app](const host::NotificationActionEvent& event) {
          if (event.actionId != "dismiss" || event.notification.actionTypeId != kReminderActionType) return;
          const auto jobId = event.notification.extra.value("jobId", std::string());
          if (jobId.empty()) return;
          app.runtime().postCore([&app, jobId] { app.state<Engine>().assets().expiry().dismissJob(jobId); });
        });
      }
      engine.attach(app);
      SessionParts& session = engine.sessionParts();
      session.session().addStateListener([&app, &session](const core::session::SessionState&) {
        app.emitTo("main", std::string(kSessionStateEvent), session.stateJson());
      });
    } catch (const std::exception& error) {
      // Nothing may leave a task of the strand; the set-up reports it.
      if (!problem) problem = std::string("the engine could not start: ") + error.what();
    }
    started->set_value(std::move(problem));
  };
  // The set-up goes on once the engine has started and is attached, and says what went wrong.
  hooks.attach = [log, done = started->get_future().share()](platform::Application&) -> Result<void> {
    if (const auto& problem = done.get()) (log != nullptr ? *log : std::cerr) << "obx-vault: " << *problem << std::endl;
    return {};
  };
  // A page that goes away (reload, navigation, closed view) cannot be relied on to say so itself: its
  // last message may never leave it. The main window's page leaving locks the vault as a page hide does.
  hooks.windowEvent = [](platform::Application& app, std::string_view label, platform::WindowEvent event) {
    if (event == platform::WindowEvent::Focused && label == "main") {
      app.runtime().postCore([&app] { app.state<Engine>().windowFocused(); });
      return;
    }
    if (event != platform::WindowEvent::PageGone || label != "main") return;
    app.runtime().postCore([&app] {
      // An unacknowledged recovery kit keeps the vault open, or the kit would be lost with the lock.
      SessionParts& session = app.state<Engine>().sessionParts();
      if (!session.recoveryKitPending()) session.session().lockOnPageHide();
    });
  };
  return hooks;
}

}  // namespace obx::app
