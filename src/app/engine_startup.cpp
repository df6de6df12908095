#include "app/engine_startup.h"

#include <iostream>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/engine.h"
#include "app/host_reminder_notifier.h"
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
    registerAppCommands(table, std::move(engine));
  };
  hooks.attach = [log](platform::Application& app) -> Result<void> {
    Engine& engine = app.state<Engine>();
    // The session's timers first: the page's requests may already arrive while the engine starts.
    engine.sessionParts().useTimers(std::make_shared<StrandTimers>(app.runtime().coreStrand()));
    if (auto problem = engine.start()) (log != nullptr ? *log : std::cerr) << "obx-vault: " << *problem << std::endl;
    engine.forwardVaultEvents([&app](std::string_view eventName, const nlohmann::json& envelope) {
      app.emitTo("main", std::string(eventName), envelope);
    });
    engine.activeVaultStore().setChangeListener([&app](const core::vaults::ActiveVaultStore& store) {
      app.emitTo("main", core::vaults::kActiveVaultStateEvent, store.toJson());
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
    SessionParts& session = engine.sessionParts();
    session.session().addStateListener([&app, &session](const core::session::SessionState&) {
      app.emitTo("main", std::string(kSessionStateEvent), session.stateJson());
    });
    return {};
  };
  // A page that goes away (reload, navigation, closed view) cannot be relied on to say so itself: its
  // last message may never leave it. The main window's page leaving locks the vault as a page hide does.
  hooks.windowEvent = [](platform::Application& app, std::string_view label, platform::WindowEvent event) {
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
