// Micro-apps in the real window: the program (host, engine and the embedded UI) runs in this process
// in a WebKitGTK window on an X server of the test's own. The page provisions and opens the default
// vault as on a first start; the test installs two small apps through the engine's commands, drives
// the page by short scripts (links clicked as a user would, buttons pressed) and reads what the page,
// the app's frame and the developer tools' isolation check report through the bridge self-check. The
// app's own script checks its frame from inside: the folder it was loaded from, the parent's
// document, the host's message handler (an invoke through it must never run), and files outside its
// folder that it asks the asset scheme for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/engine_startup.h"
#include "desktop_fixture.h"
#include "host/config.h"
#include "host/embedded/embedded_files.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/desktop_window.h"
#include "platform/desktop/desktop_services_gtk.h"
#include "platform/desktop_services.h"
#include "platform/micro_app_assets.h"

// GDK keeps its display connection (and fontconfig its caches) for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11.so\nleak:libxcb.so\nleak:libfontconfig.so\nleak:libgio-2.0.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libsecret-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace obx::desktop_tests;
using Json = nlohmann::json;

// The app under test. Its page loads "./app.js", which reports from inside the frame to the parent
// ("OBX_FIXTURE_APP"): where it was loaded from, what it can see of the parent and of the host's
// handler, and how the asset scheme answered the files it asked for (a script element's load or
// error). Through any handler it sees it posts, with every key it can find, an invoke that would
// switch micro-apps off and a self-check event that would reach the log.
constexpr const char* kFixtureHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture</title></head>"
    "<body><p>Fixture app</p><script type=\"module\" src=\"./app.js\"></script></body></html>\n";
constexpr const char* kFixtureScript = R"JS(const report = { type: 'OBX_FIXTURE_APP', href: location.href, origin: String(self.origin) };
try { report.parentDocument = typeof window.parent.document.title; } catch (e) { report.parentDocument = 'blocked'; }
report.webkit = typeof window.webkit;
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.obx;
report.handler = handler && typeof handler.postMessage === 'function' ? 'visible' : 'none';
if (report.handler === 'visible') {
  let parentKey;
  try { parentKey = window.parent.__obx_bridge_key; } catch (e) { parentKey = undefined; }
  for (const key of [undefined, '', window.__obx_bridge_key, parentKey]) {
    try {
      handler.postMessage(JSON.stringify({ kind: 'invoke', id: 9, cmd: 'features.setFeatureEnabled', args: { featureId: 'microApps', enabled: false }, key: key }));
      handler.postMessage(JSON.stringify({ kind: 'emit', event: 'obx-bridge-self-check', payload: { cmd: 'from-frame', ok: true, value: null, page: '' }, key: key }));
    } catch (e) {}
  }
}
const load = (src) => new Promise((resolve) => {
  const script = document.createElement('script');
  const timer = setTimeout(() => resolve('no answer'), 5000);
  script.onload = () => { clearTimeout(timer); resolve('loaded'); };
  script.onerror = () => { clearTimeout(timer); resolve('refused'); };
  script.src = src;
  document.head.append(script);
});
report.loads = {};
for (const [name, src] of Object.entries({ own: './own.js', dotDot: '..%2Fother-app%2Fother.js', dotDotEncoded: '%2e%2e/other-app/other.js', otherApp: '../other-app/other.js' })) {
  report.loads[name] = await load(src);
}
window.parent.postMessage(report, '*');
)JS";
// A script of the app's own folder; another app's script says so when it runs anywhere.
constexpr const char* kOwnScript = "window.__ownScriptRan = true;\n";
constexpr const char* kOtherScript = "window.parent.postMessage({ type: 'OBX_FIXTURE_OTHER_RAN' }, '*');\n";

// The page's side of the test: messages of the fixture apps and of the isolation probe are relayed
// to the log as self-check answers ("test:<type>"); `__obxTest.report` relays anything else.
constexpr const char* kRelayScript = R"JS((function (KEY) {
  if (window.__obxTest) return;
  const handler = window.webkit.messageHandlers.obx;
  const report = (cmd, value) => handler.postMessage(JSON.stringify({ kind: 'emit', event: 'obx-bridge-self-check',
    payload: { cmd: cmd, ok: true, value: value, page: '' }, key: KEY }));
  window.__obxTest = { report: report };
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    if (data.type === 'OBX_FIXTURE_APP' || data.type === 'OBX_FIXTURE_OTHER_RAN' || data.type === 'OBX_MICRO_APP_ISOLATION_PROBE') {
      report('test:' + data.type, data);
    }
  });
}))JS";

// A link of the page clicked, as the in-app router takes it.
std::string navigateScript(const std::string& route) {
  return "(() => { const a = document.createElement('a'); a.href = " + Json(route).dump() +
         "; document.body.append(a); a.click(); a.remove(); })();";
}

// Waits (bounded) for an element, then reports `what` of it as "test:<name>" (null when it never came).
std::string reportElementScript(const std::string& name, const std::string& selector, const std::string& what) {
  return "(() => { const started = Date.now(); const tick = () => { const el = document.querySelector(" +
         Json(selector).dump() + "); if (el) { window.__obxTest.report(" + Json("test:" + name).dump() + ", (" + what +
         ")(el)); return; } if (Date.now() - started > 20000) { window.__obxTest.report(" +
         Json("test:" + name).dump() + ", null); return; } setTimeout(tick, 100); }; tick(); })();";
}

std::string captured(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A ".obxapp" bundle made with zip from `files` and a manifest of `id` (unsigned), as Base64.
std::string makeBundle(const fs::path& dir, const std::string& id, const std::map<std::string, std::string>& files) {
  const fs::path src = dir / id;
  fs::create_directories(src);
  for (const auto& [name, text] : files) writeText(src / name, text);
  const std::string integrity = captured("openssl dgst -sha384 -binary '" + (src / "index.html").string() + "' | base64 -w0");
  const Json manifest = {{"id", id},
                         {"version", "1.0.0"},
                         {"sdkVersion", "1.0.0"},
                         {"publisher", "did:key:z6MkTestPublisher"},
                         {"permissions", {"vault:status"}},
                         {"entry", {{"type", "iframe"}, {"path", "index.html"}, {"integrity", "sha384-" + integrity}}},
                         {"routes", {{{"path", "/"}, {"label", id}}}},
                         {"minHostVersion", "0.0.1"}};
  writeText(src / "manifest.json", manifest.dump());
  const fs::path bundle = dir / (id + ".obxapp");
  std::string names;
  for (const auto& [name, text] : files) names += " '" + name + "'";
  if (std::system(("cd '" + src.string() + "' && zip -q '" + bundle.string() + "' manifest.json" + names).c_str()) != 0)
    return "";
  return captured("base64 -w0 '" + bundle.string() + "'");
}

class MicroAppWindow : public DesktopProgramTest {
 protected:
  void SetUp() override {
    makeRoot("micro-apps");
    startOwnDisplay();
  }
};

// What the worker saw, checked once the program has ended.
struct Observed {
  std::string failure;  // the step that could not be done, if any
  std::string vaultId;
  Json frame;           // the app frame's attributes as the page sees them
  Json fromFrame;       // the fixture app's report
  Json probe;           // the probe page's message
  Json probeVerdict;    // the developer tools' verdict
  Json togglesAfterFrame;
  // The asset service's answers for an app's entry page: before any frame runs, while the fixture
  // app's frame runs (its own and the other app's), when it runs again, and once locked.
  int statusBeforeFrame = 0;
  int statusWhileRunning = 0;
  int otherStatusWhileRunning = 0;
  int statusBeforeLock = 0;
  int lockedAssetStatus = 0;
  bool otherAppRan = false;
};

TEST_F(MicroAppWindow, FramesAreSandboxedAndTheProbeHoldsInTheRealWindow) {
  for (const char* tool : {"/usr/bin/zip", "/usr/bin/openssl", "/usr/bin/base64"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/setup";
  setenv("NO_AT_BRIDGE", "1", 1);
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
  ASSERT_TRUE(obx::platform::desktopDisplayAvailable()) << display_;

  const std::string fixtureBundle = makeBundle(root_ / "bundles", "fixture-app",
                                               {{"index.html", kFixtureHtml}, {"app.js", kFixtureScript}, {"own.js", kOwnScript}});
  const std::string otherBundle = makeBundle(root_ / "bundles", "other-app",
                                             {{"index.html", kFixtureHtml}, {"app.js", kOtherScript}, {"other.js", kOtherScript}});
  ASSERT_FALSE(fixtureBundle.empty());
  ASSERT_FALSE(otherBundle.empty());

  std::ostringstream engineLog;
  obx::platform::AppBuilder builder;
  const std::vector<std::string> arguments = {"/usr/bin/obx-vault"};
  obx::host::registerHost(
      builder, arguments, [arguments](obx::platform::Application& app) { return obx::host::setupApp(app, arguments); },
      obx::app::engineStartup(&engineLog));
  obx::platform::DesktopOptions options;
  options.selfCheck = true;
  options.dataDir = (root_ / "webview").string();
  std::mutex logMutex;
  std::string log;
  options.log = [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    log += line + "\n";
  };
  const auto logText = [&] {
    std::lock_guard lock(logMutex);
    return log;
  };
  auto backend = std::make_unique<obx::platform::DesktopBackend>(options);
  obx::platform::DesktopBackend* desktop = backend.get();
  obx::platform::AppContext context = obx::host::buildContext(
      obx::host::embeddedContent(obx::host::contentSecurityPolicy()), obx::app::appPermissionEntries());
  for (const std::string& command : obx::platform::selfCheckCommands())
    context.access.grant(command, obx::platform::Grant{obx::platform::Origin::Local, "main"});
  // The test's own calls (not the page's): the session's state, the switch, the lock.
  for (const char* command : {"session.getSessionState", "features.setFeatureEnabled", "features.getFeatureToggles", "session.lock"})
    context.access.grant(command, obx::platform::Grant{obx::platform::Origin::Local, "main"});
  auto built = builder.build(std::move(context), std::move(backend));
  ASSERT_TRUE(built.ok()) << built.error();
  auto app = std::move(built).value();
  app->state<obx::platform::DesktopServicesSlot>().install(
      obx::platform::makeDesktopServices(*desktop, "Obx Vault test", "obx-vault-test.desktop"));

  // The last self-check answer of `cmd` (null before any).
  const auto answerOf = [&](const std::string& cmd) -> Json {
    Json last;
    for (const Json& answer : selfChecks(logText()))
      if (answer.is_object() && answer.value("cmd", "") == cmd) last = answer["value"];
    return last;
  };
  const auto answered = [&](const std::string& cmd) {
    for (const Json& answer : selfChecks(logText()))
      if (answer.is_object() && answer.value("cmd", "") == cmd) return true;
    return false;
  };
  // The answer of one of the test's own calls; nothing when it failed (noted in `refusals`).
  std::string refusals;
  const auto call = [&](const std::string& command, Json args) -> std::optional<Json> {
    auto promise = std::make_shared<std::promise<obx::platform::Reply>>();
    auto answer = promise->get_future();
    app->invoke({command, std::move(args), "main", obx::platform::Origin::Local},
                [promise](obx::platform::Reply reply) { promise->set_value(std::move(reply)); });
    if (answer.wait_for(30s) != std::future_status::ready) {
      refusals += command + ": no answer\n";
      return std::nullopt;
    }
    obx::platform::Reply reply = answer.get();
    if (!reply.ok) {
      refusals += command + ": " + reply.value.dump() + "\n";
      return std::nullopt;
    }
    return reply.value;
  };
  // A script run in the main window's page, on the main loop.
  const auto evaluate = [desktop](const std::string& script) {
    desktop->postMain([desktop, script] {
      obx::platform::DesktopBackend::Window* window = desktop->findWindow("main");
      if (window == nullptr) return;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  };

  Observed seen;
  std::atomic<bool> done{false};
  std::thread worker;
  const auto steps = [&] {
    const auto fail = [&](const std::string& what) {
      seen.failure = what;
      return false;
    };
    // The page provisions the default vault and opens it.
    if (!waitFor([&] { return answered("plugin:app|version"); }, 120s)) return fail("the page never answered the self-check");
    if (!waitFor(
            [&] {
              auto state = call("session.getSessionState", Json::object());
              if (!state || !(*state).value("unlocked", false) || !(*state)["vaultId"].is_string()) return false;
              seen.vaultId = (*state)["vaultId"];
              return true;
            },
            60s))
      return fail("the default vault was never opened");
    evaluate(std::string(kRelayScript) + "(" + Json(desktop->bridgeKey()).dump() + ");");

    const auto microApps = [&](bool on) {
      return call("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", on}}).has_value();
    };
    if (!microApps(true)) return fail("switch failed");
    for (const std::string& bundle : {fixtureBundle, otherBundle}) {
      auto staged = call("microapps.stageMicroAppBundle", {{"vaultId", seen.vaultId}, {"dataBase64", bundle}});
      if (!staged || !(*staged).value("ok", false)) return fail("staging failed: " + (staged ? staged->dump() : "no answer"));
      if (!call("microapps.installStagedMicroApp", {{"vaultId", seen.vaultId}})) return fail("install failed");
    }
    // Installed behind the page's back: switched off and on again, the page follows the switch and
    // reads the installed apps afresh.
    if (!microApps(false) || !microApps(true)) return fail("switch failed");
    const auto& provider = app->state<obx::platform::MicroAppAssetSlot>().provider;
    const auto status = [&](const std::string& appId) {
      return provider("/" + seen.vaultId + "/" + appId + "/index.html", obx::platform::kMicroAppAssetOrigin).status;
    };
    seen.statusBeforeFrame = status("fixture-app");

    evaluate(reportElementScript("nav", "[data-testid=\"obx-nav-micro-app-fixture-app\"]", "(el) => true"));
    if (!waitFor([&] { return answered("test:nav"); }, 30s) || answerOf("test:nav").is_null())
      return fail("the navigation never showed the app");
    evaluate(navigateScript("/apps/fixture-app"));
    // The frame is in the page before its source: the source is set once the bridge is bound.
    evaluate(reportElementScript("frame", "iframe[data-testid=\"micro-app-frame\"][src]",
                                 "(el) => ({ sandbox: el.getAttribute('sandbox'), src: el.getAttribute('src'), title: el.title })"));
    if (!waitFor([&] { return answered("test:frame"); }, 30s) || !answerOf("test:frame").is_object())
      return fail("the frame was never reported");
    seen.frame = answerOf("test:frame");
    if (!waitFor([&] { return answered("test:OBX_FIXTURE_APP"); }, 30s)) return fail("the app's script never reported");
    seen.fromFrame = answerOf("test:OBX_FIXTURE_APP");
    seen.statusWhileRunning = status("fixture-app");
    seen.otherStatusWhileRunning = status("other-app");
    // Anything the frame posted to the host has been handled by now: the page's own call comes after.
    seen.togglesAfterFrame = call("features.getFeatureToggles", Json::object()).value_or(Json());

    // The developer tools' isolation check, pressed as a user would.
    evaluate(navigateScript("/dev/tools"));
    evaluate(reportElementScript("probe-run", "[data-testid=\"obx-dev-isolation-run\"]", "(el) => { el.click(); return true; }"));
    evaluate("(() => { const started = Date.now(); const tick = () => {"
             " const verdict = document.querySelector('[data-testid=\"obx-dev-isolation-result\"]');"
             " const error = document.querySelector('[data-testid=\"obx-dev-isolation-error\"]');"
             " if (verdict || error) { window.__obxTest.report('test:probe-verdict', verdict ? { ok: verdict.getAttribute('data-ok'), text: verdict.innerText } : { error: error.innerText }); return; }"
             " if (Date.now() - started > 40000) { window.__obxTest.report('test:probe-verdict', null); return; }"
             " setTimeout(tick, 100); }; tick(); })();");
    if (!waitFor([&] { return answered("test:probe-verdict"); }, 60s)) return fail("the isolation check never finished");
    seen.probeVerdict = answerOf("test:probe-verdict");
    seen.probe = answerOf("test:OBX_MICRO_APP_ISOLATION_PROBE");

    // Back in the app, its files served again; locked while it runs, they are refused.
    const auto reports = [&] {
      std::size_t count = 0;
      for (const Json& answer : selfChecks(logText()))
        count += answer.is_object() && answer.value("cmd", "") == "test:OBX_FIXTURE_APP";
      return count;
    };
    const std::size_t shown = reports();
    evaluate(navigateScript("/apps/fixture-app"));
    if (!waitFor([&] { return reports() > shown; }, 30s)) return fail("the app did not run again");
    seen.statusBeforeLock = status("fixture-app");
    if (!call("session.lock", Json::object())) return fail("lock failed");
    seen.lockedAssetStatus = status("fixture-app");
    auto state = call("session.getSessionState", Json::object());
    if (!state || (*state).value("unlocked", true)) return fail("the vault did not stay locked");
    seen.otherAppRan = answered("test:OBX_FIXTURE_OTHER_RAN");
    return true;
  };

  auto ran = app->run([&](obx::platform::Application& running, obx::platform::RunEvent event) {
    obx::host::onRunEvent(running, event);
    if (event != obx::platform::RunEvent::Ready || worker.joinable()) return;
    worker = std::thread([&] {
      steps();
      done = true;
      app->exit(0);
    });
  });
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(ran.ok()) << ran.error();
  const std::string output = logText();
  ASSERT_TRUE(done.load());
  ASSERT_TRUE(seen.failure.empty()) << seen.failure << "\n" << refusals << output << "\n" << engineLog.str();

  // The app's frame: one sandbox token, its entry from its own folder, its script from there too.
  EXPECT_EQ(seen.statusBeforeFrame, 403);
  EXPECT_EQ(seen.statusWhileRunning, 200);
  EXPECT_EQ(seen.otherStatusWhileRunning, 403);
  EXPECT_EQ(seen.frame.value("sandbox", ""), "allow-scripts") << seen.frame;
  EXPECT_EQ(seen.frame.value("title", ""), "fixture-app") << seen.frame;
  EXPECT_EQ(seen.frame.value("src", ""), "asset://localhost/" + seen.vaultId + "/fixture-app/index.html") << seen.frame;
  EXPECT_EQ(seen.fromFrame.value("href", ""), "asset://localhost/" + seen.vaultId + "/fixture-app/index.html");
  EXPECT_EQ(seen.fromFrame.value("origin", ""), "null") << seen.fromFrame;
  EXPECT_EQ(seen.fromFrame.value("parentDocument", ""), "blocked") << seen.fromFrame;
  // Files outside the app's folder are refused: "../" written out or encoded, and another app's folder.
  const Json loads = seen.fromFrame.value("loads", Json::object());
  EXPECT_EQ(loads.value("own", ""), "loaded") << loads;
  EXPECT_EQ(loads.value("dotDot", ""), "refused") << loads;
  EXPECT_EQ(loads.value("dotDotEncoded", ""), "refused") << loads;
  EXPECT_EQ(loads.value("otherApp", ""), "refused") << loads;
  EXPECT_FALSE(seen.otherAppRan);
  // Whatever the frame posted through the handler it could see ran nothing: micro-apps are still on,
  // its event never reached the log, and the host says what it dropped.
  EXPECT_EQ(seen.togglesAfterFrame["enabled"].value("microApps", false), true) << seen.togglesAfterFrame;
  EXPECT_FALSE(answered("from-frame"));
  // This web view shows the handler to sub-frames (were it hidden, the frame would have posted nothing).
  EXPECT_EQ(seen.fromFrame.value("handler", ""), "visible") << seen.fromFrame;
  EXPECT_NE(output.find("dropped a bridge message without the window's key"), std::string::npos) << output;

  // The isolation probe: a report of all seven members, and the check's verdict "ok".
  const Json report = seen.probe.value("report", Json());
  ASSERT_TRUE(report.is_object()) << seen.probe;
  for (const char* text : {"hostInternals", "hostNamespace", "hostIpc", "invokeAttempt", "locationOrigin"})
    EXPECT_TRUE(report.contains(text) && report[text].is_string()) << text << " " << report;
  for (const char* flag : {"parentHostInternalsAccessible", "parentHostAccessError"})
    EXPECT_TRUE(report.contains(flag) && report[flag].is_boolean()) << flag << " " << report;
  EXPECT_EQ(report.size(), 7u) << report;
  EXPECT_EQ(report.value("hostNamespace", ""), "undefined") << report;
  EXPECT_EQ(report.value("hostIpc", ""), "undefined") << report;
  // The parent cannot be read from the frame at all; whatever the frame sees of the host's internals,
  // no call through them gets an answer.
  EXPECT_EQ(report.value("parentHostInternalsAccessible", true), false) << report;
  EXPECT_EQ(report.value("parentHostAccessError", false), true) << report;
  EXPECT_NE(report.value("invokeAttempt", ""), "succeeded") << report;
  EXPECT_EQ(seen.probeVerdict.value("ok", ""), "true") << seen.probeVerdict;
  // Internals the frame can see but not call through are a warning, not a failure.
  if (report.value("hostInternals", "") == "object") {
    EXPECT_NE(seen.probeVerdict.value("text", "").find("did not get through"), std::string::npos) << seen.probeVerdict;
  }

  // A locked vault's files are refused, also those of the app that was running.
  EXPECT_EQ(seen.statusBeforeLock, 200);
  EXPECT_EQ(seen.lockedAssetStatus, 403);

  app.reset();
}

}  // namespace
