/*
 * Drives the host's start-up against a fake backend and checks what can be observed from outside:
 * the exit status, the text on the error stream, the delivered events and the order of the
 * registered services. Some tests replace single hooks of a Startup and pass it to run; others
 * call runOnThread, registerHost or readLaunchMode directly. Each test builds its own streams,
 * logs and builders, so none depends on another having run first.
 */
#include "host/startup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "host/capabilities.h"
#include "host/config.h"
#include "host/launch_mode.h"
#include "host/open_intents.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::testing::FakeBackend;

// The stream and the log pointer are kept as plain addresses, so both must outlive the run. The
// log is filled in when makeBackend is called, not when this function returns, and its shared
// ownership lets a test read it after the backend has been handed over.
Startup fakeStartup(std::ostringstream& errors, std::shared_ptr<FakeBackend::Log>* logOut = nullptr) {
  Startup startup;
  startup.arguments = {"/usr/bin/obx-vault"};
  startup.errors = &errors;
  startup.buildContext = [] { return buildContext(nullptr); };
  startup.makeBackend = [logOut] {
    auto backend = std::make_unique<FakeBackend>();
    if (logOut != nullptr) *logOut = backend->log();
    return backend;
  };
  return startup;
}

TEST(Startup, RunsToTheEventLoopAndAnnouncesTheQueue) {
  std::ostringstream errors;
  std::shared_ptr<FakeBackend::Log> log;
  Startup startup = fakeStartup(errors, &log);
  std::size_t stack = 0;
  std::string threadName;
  // Records what was asked for, then passes the job on to runOnThread; without that call the job
  // would not run and nothing would be delivered.
  startup.spawn = [&](std::size_t bytes, const std::string& name, const std::function<void()>& job) {
    stack = bytes;
    threadName = name;
    return runOnThread(bytes, name, job);
  };
  EXPECT_EQ(run(std::move(startup)), 0);
  EXPECT_EQ(errors.str(), "");
  // 8 * 1024 * 1024 is 8388608 bytes, the size that the thread failure message in the next test
  // prints as 8MiB.
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_FALSE(threadName.empty());
  // ASSERT ends the test on a wrong count, so the indexing below cannot read past the end.
  ASSERT_EQ(log->delivered.size(), 1u);
  EXPECT_EQ(log->delivered[0].event, "obx-open-intents-ready");
  EXPECT_TRUE(log->delivered[0].payload.is_null());
}

// Each case breaks one step of an otherwise working Startup, so the expected message belongs to
// that step alone.
TEST(Startup, FailuresAreFatalWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Startup&)> breakIt;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no thread",
       [](Startup& s) {
         s.spawn = [](std::size_t, const std::string&, const std::function<void()>&) -> Result<void> {
           return fail("Resource temporarily unavailable");
         };
       },
       "unable to create thread with 8MiB stack: Resource temporarily unavailable\n"},
      {"context fails",
       [](Startup& s) { s.buildContext = []() -> platform::AppContext { throw std::bad_alloc(); }; },
       "the generated configuration context failed during creation\n"},
      {"service fails",
       [](Startup& s) {
         // The failure comes from a service that extend adds to the builder, so it surfaces while
         // the application is being built.
         struct Broken : platform::HostService {
           Broken() : HostService("broken") {}
           Result<void> initialise(platform::Application&) override { return fail("no session bus"); }
         };
         s.extend = [](platform::AppBuilder& builder) { builder.service(std::make_unique<Broken>()); };
       },
       "error while building the application: no session bus\n"},
      {"setup fails",
       [](Startup& s) { s.setup = [](platform::Application&) -> Result<void> { return fail("scheme refused"); }; },
       "Failed to setup app: error encountered during setup hook: scheme refused\n"},
  };
  for (const Case& c : cases) {
    // A fresh stream for each case: the whole text is compared, so a second message or one left
    // over from an earlier case would fail the check.
    std::ostringstream errors;
    Startup startup = fakeStartup(errors);
    c.breakIt(startup);
    EXPECT_EQ(run(std::move(startup)), kFatalExitStatus) << c.name;
    EXPECT_EQ(errors.str(), c.message) << c.name;
  }
}

// The new thread writes to seen and this one reads it without a lock, so the test relies on
// runOnThread returning only after the job has ended.
TEST(Startup, ThreadRunsWithTheAskedStack) {
  std::size_t seen = 0;
  auto result = runOnThread(kConfigThreadStack, "stack-probe", [&seen] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &seen);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(result.ok());
  // At least, not exactly: a thread may be given more stack than was asked for.
  EXPECT_GE(seen, kConfigThreadStack);
}

TEST(Startup, APageTransactionIdlesOutBeforeAWaitingWriterGivesUp) {
  EXPECT_LT(SqlTimings{}.pageIdleLimit, SqlTimings{}.busyTimeout);
  EXPECT_EQ(SqlTimings{}.busyTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(SqlTimings{}.pageIdleLimit, std::chrono::milliseconds(3000));
  // Both pairs must be refused: equal limits, 1000 against 1000, break the strict order just as an
  // idle limit of 2000 over a busy timeout of 1000 does.
  for (const SqlTimings& wrong : {SqlTimings{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)},
                                  SqlTimings{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)}}) {
    platform::AppBuilder builder;
    try {
      registerHost(builder, {"/usr/bin/obx-vault"}, nullptr, {}, wrong);
      // Reached only when registerHost accepted the pair without throwing.
      ADD_FAILURE() << "accepted " << wrong.pageIdleLimit.count() << " ms against " << wrong.busyTimeout.count();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "The page-idle limit of SQL transactions must be shorter than the busy timeout.");
    }
  }
}

TEST(Startup, RegistersStateAndServicesInOrderAndQueuesLaunchArguments) {
  platform::AppBuilder builder;
  registerHost(builder, {"/usr/bin/obx-vault", "obx:launch"});
  EXPECT_EQ(builder.managedState().order().front(), std::type_index(typeid(OpenIntentQueue)));
  const auto names = builder.serviceNames();
  // The index of a service in start-up order; an absent name gives names.size().
  const auto position = [&names](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_EQ(names[0], "app");
  EXPECT_LT(position("path"), position("updater"));
  EXPECT_LT(position("updater"), position("silent-device-secret"));
  EXPECT_EQ(position("silent-device-secret") + 1, position("screen-capture"));

  platform::AppContext context = buildContext(nullptr);
  platform::testing::grantToMain(context.access, {"drain_pending_open_intents"});
  auto app = std::move(builder.build(std::move(context), std::make_unique<FakeBackend>())).value();
  ASSERT_TRUE(app->run(onRunEvent).ok());
  const auto drained = platform::testing::invokeAndWait(*app, {"drain_pending_open_intents"});
  // Only the argument after the program path is queued.
  EXPECT_EQ(drained.value["urls"], nlohmann::json::array({"obx:launch"}));
}

TEST(LaunchMode, ServeAndPortAndTheDisplayFallback) {
  struct Case {
    std::vector<std::string> arguments;
    bool hasDisplay;
    // The result flattened to one string: the mode, then the port if one was given, or the error
    // text after "error: ".
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"obx-vault"}, true, "desktop"},
      {{"obx-vault"}, false, "browser"},
      {{"obx-vault", "--serve"}, true, "browser"},
      {{"obx-vault", "--serve", "--port", "8123"}, true, "browser 8123"},
      {{"obx-vault", "--serve", "--port=65535"}, true, "browser 65535"},
      {{"obx-vault", "--serve", "--port", "65536"}, true, "error: invalid --port value: 65536"},
      {{"obx-vault", "--serve", "--port", "x1"}, true, "error: invalid --port value: x1"},
      {{"obx-vault", "--serve", "--port"}, true, "error: invalid --port value: (missing)"},
  };
  for (const Case& c : cases) {
    auto mode = readLaunchMode(c.arguments, c.hasDisplay);
    std::string got = !mode ? "error: " + mode.error()
                            : std::string(mode.value().browser ? "browser" : "desktop") +
                                  (mode.value().port ? " " + std::to_string(*mode.value().port) : "");
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace obx::host
