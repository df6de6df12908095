/*
 * Assembles the native host and runs it. Control starts in run: registerHost fills the builder
 * with state, services, commands and hooks, a separate thread produces the configuration context,
 * and the builder turns both into an application whose main loop gives the exit status. The set-up
 * hook queues the launch's files and links, and the Ready event later tells the page to fetch
 * them. Services and engine share objects through shared pointers made once in registerHost, so
 * its registration order and its moves must be kept when it is changed.
 */
#include "host/startup.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "host/config.h"
#include "host/desktop_services.h"
#include "host/desktop_shell.h"
#include "host/device_secrets.h"
#include "host/deep_link.h"
#include "host/dispatcher.h"
#include "host/lan_sync/lan_sync.h"
#include "host/notification_center.h"
#include "host/notification_service.h"
#include "host/open_intents.h"
#include "host/sql_tx.h"
#include "host/storage_services.h"
#include "host/updater/updater_service.h"
#include "platform/fs/app_data_dir.h"
#include "platform/fs/fs_service.h"
#include "platform/desktop_services.h"
#include "platform/save_dialog.h"
#include "platform/store/kv_store.h"

namespace obx::host {

namespace {

// Points at the caller's function instead of copying it, so the caller has to stay in place until
// the thread has ended; runOnThread does so by joining.
struct ThreadJob {
  const std::function<void()>* job;
  std::string name;
};

// Entry point in the form pthread_create expects. A name over the limit would be rejected as a
// whole, so it is cut: "obx-config-build" has 16 characters and becomes "obx-config-buil".
void* runThreadJob(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  // Thread names are limited to 15 bytes.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  try {
    (*job->job)();
  } catch (...) {
    // The job reports its own failures; nothing may escape a thread.
  }
  return nullptr;
}

// A service of the program's own that only carries a name: its commands belong to the dispatcher.
std::unique_ptr<platform::HostService> namedService(const char* name) {
  return std::make_unique<platform::HostService>(name);
}

}  // namespace

// pthread is used directly because std::thread offers no way to set the stack size. An error means
// the job never ran; success says only that the thread ended, since an exception from the job is
// swallowed.
Result<void> runOnThread(std::size_t stackBytes, const std::string& name, const std::function<void()>& job) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error != 0) return fail(std::strerror(error));
  ThreadJob threadJob{&job, name};
  pthread_t thread;
  error = pthread_create(&thread, &attributes, runThreadJob, &threadJob);
  // The attributes are needed only for the creation, so they are released before the result is
  // checked, on both outcomes.
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(std::strerror(error));
  pthread_join(thread, nullptr);
  return {};
}

void registerHost(platform::AppBuilder& builder, const std::vector<std::string>& arguments, platform::SetupHook setup,
                  EngineHooks engine, SqlTimings sqlTimings, std::shared_ptr<lan_sync::LanSyncState> lanSync) {
  // Checked before anything is registered, so refused timings leave the builder untouched. Equal
  // values are refused as well: with both at 5 seconds, a waiting writer could give up just as the
  // idle transaction is rolled back.
  if (sqlTimings.pageIdleLimit >= sqlTimings.busyTimeout) {
    throw std::invalid_argument("The page-idle limit of SQL transactions must be shorter than the busy timeout.");
  }
  // Managed state, in this order: the open-intent queue, the SQL transaction slots, the desktop-shell
  // state, the shared LAN-sync state.
  builder.manage(std::make_shared<OpenIntentQueue>());
  // run calls this before the context exists, so the identifier is taken from the build settings.
  const std::filesystem::path appData = platform::resolveAppDataDir(buildSettings().identifier);
  platform::PoolOptions pool;
  pool.busyTimeout = sqlTimings.busyTimeout;
  pool.acquireTimeout = sqlTimings.acquireTimeout;
  // This one service goes to the transaction slots, the managed state and the "sql" host service,
  // so a database loaded by the page is also known to its transactions.
  auto sql = std::make_shared<platform::SqlService>(platform::vaultDatabasesFolder(appData), pool);
  manageSql(builder, sql, sqlTimings.pageIdleLimit);
  builder.manage(std::make_shared<DesktopShellState>());
  builder.manage<SecretStore>(secretServiceStore());
  builder.manage(std::make_shared<platform::SaveDialogSlot>());
  auto desktopServices = std::make_shared<platform::DesktopServicesSlot>();
  builder.manage(desktopServices);
  // The notifier is looked up in the slot at each call, not taken now, so one that is put there
  // later is still found. The captured pointer keeps the slot alive.
  builder.manage(std::make_shared<NotificationCenter>(
      appData / kNotificationScheduleFile, [desktopServices] { return desktopServices->current().notifier; },
      systemClockMillis, nullptr));
  builder.manage(std::make_shared<NotificationTimer>());
  builder.manage(std::make_shared<DeepLinkState>());
  builder.manage(lanSync ? std::move(lanSync) : std::make_shared<lan_sync::LanSyncState>());
  builder.manage(std::make_shared<lan_sync::LanSyncBridgeHub>());
  // The file and key-value store services, shared by the page's services and the engine.
  auto files = std::make_shared<platform::FsService>(appData);
  auto stores = std::make_shared<platform::KvStoreService>(*files);
  builder.manage(files);
  builder.manage(stores);

  // Host services, in the order they are initialised: single instance, global shortcut, keep awake,
  // updater, process, "silent-device-secret", "screen-capture", deep link, notification, window,
  // opener, SQL, file system, key-value store, dialog.
  builder.service(makeGlobalShortcutService());
  builder.service(makeKeepAwakeService());
  builder.service(makeClipboardService());
  builder.service(updater::makeUpdaterService());
  builder.service(makeProcessService());
  builder.service(namedService("silent-device-secret"));
  builder.service(namedService("screen-capture"));
  builder.service(makeDeepLinkService());
  builder.service(makeNotificationService());
  builder.service(makeWindowService());
  builder.service(makeOpenerService());
  builder.service(sqlHostService(sql));
  // File and store handles of the page share one table of resource ids ("plugin:resources|close").
  auto pageResources = makePageResources();
  // The files the user picks in the open dialog are the only ones outside "obx" the page may read.
  auto pickedFiles = std::make_shared<PickedFiles>();
  builder.manage(pickedFiles);  // the engine reads picked files too (attachments from the open dialog)
  builder.service(fsHostService(files, pageResources, pickedFiles));
  builder.service(storeHostService(stores, pageResources));
  builder.service(resourcesHostService(pageResources));
  builder.service(makeDialogService(pickedFiles));

  platform::CommandTable commands = ownCommands();
  // Has to come before the table is moved into the builder, or the engine's commands would be
  // added to a table nobody uses.
  if (engine.install) engine.install(builder, commands);
  builder.invokeHandler(std::move(commands));
  if (engine.windowEvent) {
    // The host handles the event first, so the engine sees the state after the host's own changes.
    builder.onWindowEvent([engineSees = std::move(engine.windowEvent)](platform::Application& app, std::string_view label,
                                                                      platform::WindowEvent event) {
      onWindowEvent(app, label, event);
      engineSees(app, label, event);
    });
  } else {
    builder.onWindowEvent(onWindowEvent);
  }
  // The default is filled in before the engine's attach is wrapped around the hook; otherwise the
  // wrapper would hold an empty function and fail when called.
  if (!setup) setup = [arguments](platform::Application& app) { return setupApp(app, arguments); };
  if (engine.start) builder.coreStart(std::move(engine.start));
  if (engine.attach) {
    // The wrapper owns both hooks. When attach fails, its error becomes the result of the set-up
    // and the inner hook is not run.
    setup = [attach = std::move(engine.attach), setup = std::move(setup)](platform::Application& app) -> Result<void> {
      auto attached = attach(app);
      if (!attached) return attached;
      return setup(app);
    };
  }
  builder.setup(std::move(setup));
}

void enqueueOpenIntents(platform::Application& app, std::vector<OpenIntent> intents) {
  app.state<OpenIntentQueue>().enqueue(std::move(intents));
}

// The event carries no data: it is only a signal, and the intents stay in the queue.
void emitOpenIntentsReady(platform::Application& app) { app.emitTo("main", "obx-open-intents-ready", nullptr); }

Result<void> setupApp(platform::Application& app, const std::vector<std::string>& arguments) {
  std::vector<OpenIntent> intents = collectOpenIntents(arguments);
  // The links are read from the intents before the next line moves the list away. This runs for an
  // empty launch too.
  app.state<DeepLinkState>().setCurrent(schemeLinks(intents));
  if (!intents.empty()) enqueueOpenIntents(app, std::move(intents));
  startNotifications(app);
  return setupDesktopShell(app);
}

// Events other than Ready are ignored.
void onRunEvent(platform::Application& app, platform::RunEvent event) {
  if (event == platform::RunEvent::Ready) emitOpenIntentsReady(app);
}

int run(Startup startup) {
  std::ostream& errors = startup.errors != nullptr ? *startup.errors : std::cerr;

  platform::AppBuilder builder;
  registerHost(builder, startup.arguments, std::move(startup.setup), std::move(startup.engine));
  // Runs after the standard registration and before the build, the last point at which the builder
  // can still be added to.
  if (startup.extend) startup.extend(builder);

  std::optional<platform::AppContext> context;
  bool contextFailed = false;
  // The job writes to locals by reference and they are read right afterwards, so a replacement for
  // spawn must also wait until the job is done.
  Result<void> spawned = startup.spawn(kConfigThreadStack, "obx-config-build", [&] {
    try {
      context = startup.buildContext();
    } catch (...) {
      // The exception is turned into a flag here, because it could not cross the thread and
      // runOnThread would still report success.
      contextFailed = true;
    }
  });
  if (!spawned) {
    errors << "unable to create thread with 8MiB stack: " << spawned.error() << std::endl;
    return kFatalExitStatus;
  }
  // The second test also covers a spawn that reports success without having run the job.
  if (contextFailed || !context) {
    errors << "the generated configuration context failed during creation" << std::endl;
    return kFatalExitStatus;
  }

  // The backend is made only now, so a failed configuration ends the start-up before makeBackend
  // is called.
  auto built = builder.build(std::move(*context), startup.makeBackend());
  if (!built) {
    errors << "error while building the application: " << built.error() << std::endl;
    return kFatalExitStatus;
  }
  std::unique_ptr<platform::Application> app = std::move(built).value();
  Result<int> exitCode = app->run(onRunEvent);
  if (!exitCode) {
    // Printed as it stands, without the prefix that the build error gets.
    errors << exitCode.error() << std::endl;
    return kFatalExitStatus;
  }
  return exitCode.value();
}

}  // namespace obx::host
