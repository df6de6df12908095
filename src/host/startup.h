// Start-up of the native host: managed state and host services in their fixed order, the command
// dispatcher and the set-up hook, the configuration built on a thread of its own with an 8 MiB stack,
// then the application and its main loop until exit.
//
// Failures are fatal: one message on the error stream and exit status 101.
//   - the configuration thread cannot be made: "unable to create thread with 8MiB stack: <reason>"
//   - building the configuration fails on its thread: "the generated configuration context failed
//     during creation"
//   - building the application fails: "error while building the application: <text>"
//   - the set-up hook fails: "Failed to setup app: error encountered during setup hook: <text>"
// Every step that can fail is a seam of Startup, so tests can drive each path.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "platform/application.h"
#include "platform/sql/sql_transactions.h"
#include "platform/sql/sqlite_pool.h"

namespace obx::host {

namespace lan_sync {
class LanSyncState;
}

inline constexpr int kFatalExitStatus = 101;
inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Runs `job` on a new thread with the given stack size and name, and waits for it. The error is the
// operating system's reason when the thread cannot be made.
Result<void> runOnThread(std::size_t stackBytes, const std::string& name, const std::function<void()>& job);

// The engine's part of start-up, supplied by the program: `install` adds the engine's managed state and
// its commands to the program's command table (after the host's own state, services and commands);
// `start` is the core strand's first task (platform::Application::run), so every engine command runs
// after it, also one a page sends before the set-up; `attach` runs at the start of the set-up hook,
// once the windows exist. `windowEvent` sees every window event after the host has handled it.
struct EngineHooks {
  std::function<void(platform::AppBuilder&, platform::CommandTable&)> install;
  platform::CoreStartHook start;
  platform::SetupHook attach;
  platform::WindowEventHandler windowEvent;
};

// How long the SQL service's connections wait for another connection's lock, how long a page's
// transaction may sit idle before it is rolled back, and how long a statement waits for a free
// connection. The program keeps the defaults; a test of what happens when they run out may shorten them. The idle limit must stay below the busy timeout, so that
// a writer already waiting for an abandoned page transaction gets through.
struct SqlTimings {
  std::chrono::milliseconds busyTimeout = platform::kSqliteBusyTimeout;
  std::chrono::milliseconds pageIdleLimit = platform::SqlTransactions::kPageIdleLimit;
  // How long a statement waits for a free connection of a database's pool.
  std::chrono::milliseconds acquireTimeout = platform::PoolOptions{}.acquireTimeout;
};

struct Startup {
  std::vector<std::string> arguments;  // the launch arguments, the program's path first
  std::ostream* errors = nullptr;      // defaults to std::cerr
  std::function<Result<void>(std::size_t, const std::string&, const std::function<void()>&)> spawn = runOnThread;
  std::function<platform::AppContext()> buildContext;
  std::function<std::unique_ptr<platform::WebViewBackend>()> makeBackend;
  platform::SetupHook setup;                            // defaults to setupApp
  std::function<void(platform::AppBuilder&)> extend;    // more services or state, after the standard ones
  EngineHooks engine;
};

// Registers the managed state, the host services in their order, the dispatcher (with the engine's
// commands) and the set-up hook. Managed state includes the storage services the engine shares:
// platform::SqlService, platform::SqlTransactions, platform::FsService (over the application-data
// folder) and platform::KvStoreService. Throws std::invalid_argument for timings whose idle limit is
// not below their busy timeout. `lanSync`: the LAN sync host's state, made with its defaults (every
// IPv4 interface, port 3847) unless a test gives its own (loopback, a free port).
void registerHost(platform::AppBuilder& builder, const std::vector<std::string>& arguments,
                  platform::SetupHook setup = nullptr, EngineHooks engine = {}, SqlTimings sqlTimings = {},
                  std::shared_ptr<lan_sync::LanSyncState> lanSync = nullptr);

// The set-up hook: queues the launch's files and links, then sets up the desktop shell.
Result<void> setupApp(platform::Application& app, const std::vector<std::string>& arguments);

// The run-event handler: announces the open-intent queue when the application is ready.
void onRunEvent(platform::Application& app, platform::RunEvent event);

// Returns the process exit status.
int run(Startup startup);

}  // namespace obx::host
