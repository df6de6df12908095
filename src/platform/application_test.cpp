/*
 * Exercises the command bridge, the managed state, the builder and the application's start-up
 * against a fake window backend. Most cases fill a command table, build an application around it
 * with an explicit access list, send requests and compare the replies as JSON. Handlers write to
 * counters or vectors captured by reference from the test body, which shows whether a refused call
 * still reached a handler. The last cases build or run the application directly to look at
 * failures and ordering during start-up.
 */
#include "platform/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/util/error.h"
#include "core/util/outside_text_error.h"
#include "platform/testing/fake_backend.h"

namespace obx::platform {
namespace {

using testing::FakeBackend;
using testing::invokeAndWait;

// The application owns the backend; `backend` is a plain pointer into it and is valid only as long
// as `app` lives.
struct Built {
  std::unique_ptr<Application> app;
  FakeBackend* backend;
};

// Builds an application with one window, "main", the given commands and the given grants. The raw
// backend pointer is taken before ownership moves into build(), because the unique_ptr is empty
// afterwards.
Built buildApp(CommandTable dispatcher, AccessControl access) {
  AppBuilder builder;
  builder.invokeHandler(std::move(dispatcher));
  AppContext context;
  context.windows.push_back(WindowConfig{.label = "main"});
  context.access = std::move(access);
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* raw = backend.get();
  auto app = builder.build(std::move(context), std::move(backend));
  // ASSERT_TRUE would not compile here, since it returns without a value and this function returns
  // one; EXPECT_TRUE reports the build error and goes on.
  EXPECT_TRUE(app.ok()) << app.error();
  return {std::move(app).value(), raw};
}

// Grants each command to local callers in the window "main" only, so a request from another window
// or from a remote origin stays refused even for a listed command.
AccessControl grantToMain(std::initializer_list<const char*> commands) {
  AccessControl access;
  for (const char* command : commands) access.grant(command, Grant{Origin::Local, "main"});
  return access;
}

// Shows that permission is checked before the command is looked up: a name that is not granted
// gets the ACL text whether or not a handler exists, and "not found" appears only for granted
// names.
TEST(CommandBridge, ChecksPermissionsBeforeDispatch) {
  int ran = 0;
  CommandTable table;
  table.sync("granted_cmd", [&ran](Call&) -> Result<Json> {
    ++ran;
    return Json("done");
  });
  table.sync("ungranted_cmd", [&ran](Call&) -> Result<Json> {
    ++ran;
    return Json("must not run");
  });
  // Three of the grants name commands that nothing handles, to reach the "not found" answer behind
  // the permission check: one plain name, one in an existing plugin and one in a plugin that does
  // not exist.
  auto built = buildApp(std::move(table), grantToMain({"granted_cmd", "granted_unhandled", "plugin:path|join",
                                                      "plugin:path|missing", "plugin:nosuch|cmd"}));
  Application& app = *built.app;

  struct Case {
    InvokeRequest request;
    bool ok;
    Json value;
  };
  // Fields left out of a request keep their defaults, which must amount to a local call from
  // "main", as the bare "granted_cmd" succeeds. The refused variants change one thing each: the
  // letter case, the origin or the window.
  const std::vector<Case> cases = {
      {{"granted_cmd"}, true, "done"},
      {{"ungranted_cmd"}, false, "Command ungranted_cmd not allowed by ACL"},
      {{"granted_unhandled"}, false, "Command granted_unhandled not found"},
      {{"Granted_cmd"}, false, "Command Granted_cmd not allowed by ACL"},
      {{"granted_cmd", Json::object(), "main", Origin::Remote}, false, "Command granted_cmd not allowed by ACL"},
      {{"granted_cmd", Json::object(), "other"}, false, "Command granted_cmd not allowed by ACL"},
      {{"plugin:path|join", Json{{"paths", {"a", "b"}}}}, true, "a/b"},
      {{"plugin:path|missing"}, false, "Command plugin:path|missing not found"},
      {{"plugin:nosuch|cmd"}, false, "Command plugin:nosuch|cmd not found"},
      {{"plugin:path|normalize", Json{{"path", "a"}}}, false, "Command plugin:path|normalize not allowed by ACL"},
  };
  for (const Case& c : cases) {
    Reply reply = invokeAndWait(app, c.request);
    EXPECT_EQ(reply.ok, c.ok) << c.request.command;
    EXPECT_EQ(reply.value, c.value) << c.request.command;
  }
  // Both handlers share the counter, so 1 means that only the first case ran its handler; the
  // remote, wrong-window and ungranted requests ran none.
  EXPECT_EQ(ran, 1);
}

// The depth limit counts the arguments object itself. With nested(255) under "value" the whole is
// 1 + 255 = 256 levels and passes; nested(256) makes 257 and is refused before the handler runs.
TEST(CommandBridge, ArgumentsDeeperThanOutsideTextMayBeReachNoHandler) {
  int ran = 0;
  CommandTable table;
  table.sync("keep", [&ran](Call& call) -> Result<Json> {
    ++ran;
    return call.args().any("value");
  });
  auto built = buildApp(std::move(table), grantToMain({"keep", "plugin:event|emit"}));
  std::vector<Json> heard;
  built.app->listen("x", [&heard](const Json& payload) { heard.push_back(payload); });
  // Built by the parser directly (it does not recurse), as a value of any in-process caller could be.
  const auto nested = [](std::size_t depth) {
    // A depth of 3 gives "[[[]]]", an empty array inside two others.
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  const std::string tooDeep = "JSON nested deeper than 256 levels";
  struct Case {
    InvokeRequest request;
    bool ok;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"keep", Json{{"value", nested(255)}}}, true, ""},
      {{"keep", Json{{"value", nested(256)}}}, false, "invalid args for command `keep`: " + tooDeep},
      {{"keep", Json{{"value", nested(1000)}}}, false, tooDeep},
      {{"plugin:event|emit", Json{{"event", "x"}, {"payload", nested(1000)}}}, false, tooDeep},
      {{"plugin:event|emit", Json{{"event", "x"}, {"payload", nested(3)}}}, true, ""},
  };
  for (const Case& c : cases) {
    Reply reply = invokeAndWait(*built.app, c.request);
    EXPECT_EQ(reply.ok, c.ok) << c.request.command;
    if (!c.ok) {
      // The expected text is searched for inside the reply rather than compared whole, so one
      // constant serves both the plain command and the plugin command, whatever prefix each puts
      // before it.
      EXPECT_NE(reply.value.get<std::string>().find(c.says), std::string::npos) << reply.value;
    }
  }
  // Of the three "keep" requests only the one at exactly 256 levels got through.
  EXPECT_EQ(ran, 1);
  // The size is asserted, not just expected, because the next line reads the first element and
  // must not run on an empty vector.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], nested(3));
}

// Runs handlers in each mode and checks what an exception becomes. A plain exception from a sync
// command arrives as its text, while core commands answer with a {code, message} object.
TEST(CommandBridge, RunsEachModeAndNeverThrowsAcross) {
  CommandTable table;
  // The call is taken by value because the coroutine may be suspended and resumed after the
  // caller's own copy is gone. With n = 21 it answers 42; without "n" the reader's error is
  // returned as the failure.
  table.async("async_cmd", [](Call call) -> asio::awaitable<Result<Json>> {
    auto value = call.args().u64("n");
    if (!value) co_return fail(value.error());
    co_return Json(value.value() * 2);
  });
  table.core("core_cmd", [](Call&) -> Result<Json> { throw core::Error("not_ready", "The vault is locked."); });
  table.core("core_ok", [](Call& call) -> Result<Json> { return Json(call.request->command); });
  table.sync("throws", [](Call&) -> Result<Json> { throw std::runtime_error("boom"); });
  // An engine command's own fault and a text from outside the program never reach the page as text.
  table.core("core_fault", [](Call&) -> Result<Json> { return Json(Json::object()).at("missing"); });
  // The code survives but the text does not: the reply carries "constraint_failed" with the
  // general message, so nothing of the database's wording shows.
  table.core("core_outside", [](Call&) -> Result<Json> {
    throw core::OutsideTextError("constraint_failed", "error returned from database: (code: 787) FOREIGN KEY");
  });
  // An error without a code from a core command is given "operation_failed" and keeps its message,
  // unlike the outside text above, whose message is replaced.
  table.core("core_uncoded", [](Call&) -> Result<Json> { throw core::Error("Text is required."); });
  auto built = buildApp(std::move(table), grantToMain({"async_cmd", "core_cmd", "core_ok", "throws", "core_fault",
                                                       "core_outside", "core_uncoded"}));

  Reply doubled = invokeAndWait(*built.app, {"async_cmd", Json{{"n", 21}}});
  EXPECT_TRUE(doubled.ok);
  EXPECT_EQ(doubled.value, 42);
  Reply badArgs = invokeAndWait(*built.app, {"async_cmd", Json::object()});
  EXPECT_EQ(badArgs.value, "invalid args `n` for command `async_cmd`: command async_cmd missing required key n");
  Reply coreError = invokeAndWait(*built.app, {"core_cmd"});
  EXPECT_FALSE(coreError.ok);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(coreError.value, (Json{{"code", "not_ready"}, {"message", "The vault is locked."}}));
  EXPECT_EQ(invokeAndWait(*built.app, {"core_ok"}).value, "core_ok");
  Reply thrown = invokeAndWait(*built.app, {"throws"});
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value, "boom");
  EXPECT_EQ(invokeAndWait(*built.app, {"core_fault"}).value,
            (Json{{"code", "internal_error"}, {"message", "Something went wrong."}}));
  EXPECT_EQ(invokeAndWait(*built.app, {"core_outside"}).value,
            (Json{{"code", "constraint_failed"}, {"message", "Something went wrong."}}));
  EXPECT_EQ(invokeAndWait(*built.app, {"core_uncoded"}).value,
            (Json{{"code", "operation_failed"}, {"message", "Text is required."}}));
}

// A host command's error reaches the page as {code, message} whenever it has a code, in every mode,
// returned or thrown; errors without a code, and the bridge's own refusals, stay their text.
TEST(CommandBridge, HostErrorsWithACodeArriveAsCodeAndMessage) {
  CommandTable table;
  table.sync("sync_coded", [](Call&) -> Result<Json> { return fail("database_locked", "database is locked"); });
  table.async("async_coded", [](Call) -> asio::awaitable<Result<Json>> {
    co_return fail("cannot_open", "unable to open database file");
  });
  table.sync("sync_thrown", [](Call&) -> Result<Json> { throw core::Error("not_ready", "Not ready."); });
  table.async("async_thrown", [](Call) -> asio::awaitable<Result<Json>> {
    throw core::Error("timed_out", "pool timed out");
    // Never reached, but the co_return is what makes this lambda a coroutine. Without it the throw
    // would leave the call itself instead of surfacing when the awaitable is awaited.
    co_return Json();
  });
  table.core("core_returned", [](Call&) -> Result<Json> { return fail("vault_locked", "Locked."); });
  table.sync("sync_plain", [](Call&) -> Result<Json> { return fail("no code here"); });
  table.sync("sync_thrown_plain", [](Call&) -> Result<Json> { throw core::Error("no code either"); });
  auto built = buildApp(std::move(table), grantToMain({"sync_coded", "async_coded", "sync_thrown", "async_thrown",
                                                      "core_returned", "sync_plain", "sync_thrown_plain"}));
  // The braced pairs become JSON objects with "code" and "message"; a plain string stays a string.
  // "not_granted" is in neither the table nor the grants and stands for the bridge's own refusals.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"sync_coded", {{"code", "database_locked"}, {"message", "database is locked"}}},
      {"async_coded", {{"code", "cannot_open"}, {"message", "unable to open database file"}}},
      {"sync_thrown", {{"code", "not_ready"}, {"message", "Not ready."}}},
      {"async_thrown", {{"code", "timed_out"}, {"message", "pool timed out"}}},
      {"core_returned", {{"code", "vault_locked"}, {"message", "Locked."}}},
      {"sync_plain", "no code here"},
      {"sync_thrown_plain", "no code either"},
      {"not_granted", "Command not_granted not allowed by ACL"},
  };
  for (const auto& [command, expected] : cases) {
    Reply reply = invokeAndWait(*built.app, {command});
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value, expected) << command;
  }
}

// Events sent by a page go two ways: to host listeners registered under the same name and to the
// windows, where the fake backend records them.
TEST(CommandBridge, EventsFromPagesReachHostListenersAndWindows) {
  auto built = buildApp(CommandTable(), grantToMain({"plugin:event|emit", "plugin:event|emit_to"}));
  Application& app = *built.app;
  std::vector<Json> heard;
  app.listen("obx-vault-unlocked-changed", [&heard](const Json& payload) { heard.push_back(payload); });

  EXPECT_TRUE(invokeAndWait(app, {"plugin:event|emit", Json{{"event", "obx-vault-unlocked-changed"}, {"payload", true}}}).ok);
  // No payload is given here, and the window still receives the event, with null as its payload,
  // as checked at the end.
  EXPECT_TRUE(invokeAndWait(app, {"plugin:event|emit_to", Json{{"target", "main"}, {"event", "x"}}}).ok);
  Reply badName = invokeAndWait(app, {"plugin:event|emit", Json{{"event", "bad name!"}}});
  EXPECT_FALSE(badName.ok);
  // A window label that does not exist makes emitTo report false and adds nothing to the backend's
  // record.
  EXPECT_FALSE(app.emitTo("elsewhere", "x", nullptr));

  EXPECT_EQ(heard, std::vector<Json>{true});
  auto delivered = built.backend->delivered();
  // Exactly two deliveries: the invalid event name and the unknown window left none. The assertion
  // also guards the two indexed reads below.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].event, "obx-vault-unlocked-changed");
  EXPECT_EQ(delivered[1].event, "x");
  EXPECT_TRUE(delivered[1].payload.is_null());
}

// An empty type that serves only as a second, distinct key, since the state is looked up by type.
struct Marker {};

// Values are registered and fetched by their type, and order() lists the types as they were
// registered. Registering a second int throws, as does asking for a type that was never
// registered.
TEST(ManagedState, KeepsOrderAndRefusesASecondRegistration) {
  ManagedState state;
  state.manage(std::make_shared<int>(5));
  state.manage(std::make_shared<Marker>());
  EXPECT_EQ(state.get<int>(), 5);
  EXPECT_EQ(state.order()[0], std::type_index(typeid(int)));
  EXPECT_EQ(state.order()[1], std::type_index(typeid(Marker)));
  EXPECT_THROW(state.manage(std::make_shared<int>(6)), std::logic_error);
  EXPECT_THROW(state.get<double>(), std::logic_error);
}

// A service whose initialisation reports failure, used to show that the error comes out of
// build().
class FailingService : public HostService {
 public:
  FailingService() : HostService("failing") {}
  Result<void> initialise(Application&) override { return fail("no device"); }
};

// The three built-in services come before the added ones, which follow in the order they were
// added. The failed service's text becomes the build error unchanged, and no application is
// returned.
TEST(AppBuilder, ServicesComeInOrderAndAFailedOneFailsTheBuild) {
  AppBuilder builder;
  builder.service(std::make_unique<HostService>("first"));
  builder.service(std::make_unique<FailingService>());
  EXPECT_EQ(builder.serviceNames(), (std::vector<std::string>{"app", "event", "path", "first", "failing"}));
  auto built = builder.build(AppContext(), std::make_unique<FakeBackend>());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "no device");
}

// The setup hook runs inside run(), not build(), so the build succeeds here and run() returns the
// hook's error behind a fixed prefix. The Ready event must not have been sent by then.
TEST(Application, AFailingSetupHookStopsTheRun) {
  AppBuilder builder;
  builder.setup([](Application&) -> Result<void> { return fail("scheme refused"); });
  auto app = std::move(builder.build(AppContext(), std::make_unique<FakeBackend>())).value();
  bool ready = false;
  // The flag is combined with |= so that a later event of another kind cannot clear a Ready that
  // was seen.
  Result<int> result = app->run([&ready](Application&, RunEvent event) { ready |= event == RunEvent::Ready; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to setup app: error encountered during setup hook: scheme refused");
  EXPECT_FALSE(ready);
}

// A backend may pass requests on before the windows are ready (browser mode serves as soon as it
// listens): a core command that arrives then still runs after the core start hook, which was the
// core strand's first task.
TEST(Application, CoreCommandsRunAfterTheCoreStartHookAlsoWhenTheyArriveBeforeTheSetUp) {
  std::vector<std::string> order;  // written on the core strand only
  CommandTable table;
  table.core("early", [&order](Call&) -> Result<Json> {
    order.push_back("early");
    // The reply is the number of entries so far: 2 when the start hook came first, 1 if the
    // command had overtaken it.
    return Json(order.size());
  });
  AppBuilder builder;
  builder.invokeHandler(std::move(table));
  builder.coreStart([&order](Application&) { order.push_back("core start"); });
  bool setUp = false;
  builder.setup([&setUp](Application&) -> Result<void> {
    setUp = true;
    return {};
  });
  AppContext context;
  context.windows.push_back(WindowConfig{.label = "main"});
  context.access = grantToMain({"early"});
  auto backend = std::make_unique<FakeBackend>();
  // The promise is shared with the reply callback, so it stays alive for as long as the callback
  // does, even if the test body returns early.
  auto answer = std::make_shared<std::promise<Reply>>();
  std::future<Reply> early = answer->get_future();
  // Starts as true so that the check below also fails when the backend never runs the hook.
  bool setUpBeforeTheRequest = true;
  backend->beforeReady([&](Application& app) {
    setUpBeforeTheRequest = setUp;
    app.invoke({"early"}, [answer](Reply reply) { answer->set_value(std::move(reply)); });
  });
  auto app = std::move(builder.build(std::move(context), std::move(backend))).value();
  ASSERT_TRUE(app->run(nullptr).ok());
  EXPECT_FALSE(setUpBeforeTheRequest);
  // The answer may come from another thread after run() has returned, so the test waits for it;
  // the time limit turns a lost reply into a failure instead of a hang.
  ASSERT_EQ(early.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Reply reply = early.get();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"core start", "early"}));
}

}  // namespace
}  // namespace obx::platform
