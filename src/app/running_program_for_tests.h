// The running program as main() assembles it — host, engine and their commands — over a temporary
// application-data folder and a fake web view. Command tests drive it through the bridge, as the page
// does, and read what the page was sent. Window "main" may call every engine command here, also those
// no screen calls yet (the page's own grants are checked by the program's grant test). Its password
// derivations run the cheap test count of PBKDF2 iterations (password_kdf_cost_for_tests.h): the
// vaults are made and opened by this one program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/engine_startup.h"
#include "core/keys/password_kdf_cost_for_tests.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::app::testing {

class RunningProgram {
 public:
  using Json = platform::Json;

  enum class Grants { EveryEngineCommand, AsShipped };

  // Starts at once unless told otherwise (test fixtures start it in SetUp). `sqlTimings`: the
  // program's own unless a test of locks running out shortens them.
  explicit RunningProgram(bool startNow = true, Grants grants = Grants::EveryEngineCommand,
                          host::SqlTimings sqlTimings = {})
      : grants_(grants), sqlTimings_(sqlTimings) {
    if (startNow) start();
  }
  virtual ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Builds and runs the program; false (with a test failure) when it does not start.
  bool start() {
    ::setenv("OBX_DATA_DIR", dataDir.path().c_str(), 1);
    platform::AppBuilder builder;
    host::registerHost(builder, {"/usr/bin/obx-vault"}, nullptr, engineStartup(&log), sqlTimings_,
                       makeLanSync ? makeLanSync() : nullptr);
    auto backend = std::make_unique<platform::testing::FakeBackend>();
    if (beforeReady) backend->beforeReady(beforeReady);
    delivered = backend->log();
    platform::AppContext context = host::buildContext(nullptr, appPermissionEntries());
    if (grants_ == Grants::EveryEngineCommand) {
      platform::CommandTable engineCommands;
      registerAppCommands(engineCommands, nullptr);
      platform::testing::grantToMain(context.access, engineCommands.names());
    }
    app = std::move(builder.build(std::move(context), std::move(backend))).value();
    const bool started = app->run(host::onRunEvent).ok();
    EXPECT_TRUE(started);
    return started;
  }
  void stop() {
    if (!app) return;
    app.reset();
    ::unsetenv("OBX_DATA_DIR");
  }

  Engine& engine() { return app->state<Engine>(); }

  platform::Reply invoke(const std::string& command, Json args = Json::object(),
                         platform::Origin origin = platform::Origin::Local) {
    return platform::testing::invokeAndWait(*app, {command, std::move(args), "main", origin});
  }
  // The answer of a command that must succeed.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto reply = invoke(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  // Makes the vault most program tests work in ("Home", master password "pw-1"), left unlocked; its id.
  std::string createHomeVault() {
    return ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "pw-1"}})
        .value("vaultId", "");
  }
  // The error value of a command that must fail.
  Json error(const std::string& command, Json args = Json::object()) {
    auto reply = invoke(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command;
    return reply.value;
  }
  // The error text of a command that must fail.
  std::string errorOf(const std::string& command, Json args = Json::object()) {
    const Json value = error(command, std::move(args));
    return value.is_object() ? value.value("message", value.dump()) : value.dump();
  }

  // Payloads of the events named `name` that reached window "main", oldest first.
  std::vector<Json> uiEvents(const std::string& name) const {
    std::vector<Json> out;
    std::lock_guard lock(delivered->mutex);
    for (const auto& event : delivered->delivered) {
      if (event.window == "main" && event.event == name) out.push_back(event.payload);
    }
    return out;
  }

  // Runs `fn` on the core strand, where the engine's state lives, and answers its result.
  template <typename F>
  auto onCore(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    app->runtime().postCore([&task] { task(); });
    return done.get();
  }

  core::keys::PasswordKdfCostForTests kdfCost;
  platform::testing_support::TempDir dataDir;
  std::ostringstream log;
  // What the page does while the program starts, before its windows are ready (see FakeBackend).
  std::function<void(platform::Application&)> beforeReady;
  // The LAN sync host's state for each start (the program's own when unset: every interface, port 3847).
  std::function<std::shared_ptr<host::lan_sync::LanSyncState>()> makeLanSync;
  std::shared_ptr<platform::testing::FakeBackend::Log> delivered;
  std::unique_ptr<platform::Application> app;

 private:
  Grants grants_;
  host::SqlTimings sqlTimings_;
};

}  // namespace obx::app::testing
