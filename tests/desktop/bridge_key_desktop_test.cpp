// The window's bridge answers only its top frame: a sandboxed frame of the page that posts an invoke
// to whatever script message handler it can see is dropped (it would otherwise run with the page's
// grants), while the page's own invoke, carrying the key the top frame was handed, runs. Both ask the
// opener to open a link, recorded by a stand-in default HTTPS handler.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/desktop_services_gtk.h"
#include "platform/desktop_services.h"

// GDK keeps its display connection (and fontconfig its caches) for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11.so\nleak:libxcb.so\nleak:libfontconfig.so\nleak:libgio-2.0.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

namespace fs = std::filesystem;

// The frame posts (with and without a guessed key) as soon as it runs; the page posts later.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
window.__obx_bridge = { resolve() {}, event() {} };
const key = window.__obx_bridge_key;
const again = window.__obx_bridge_key;
const open = (url, k) => window.webkit.messageHandlers.obx.postMessage(JSON.stringify({
  kind: 'invoke', id: 1, cmd: 'plugin:opener|open_url', args: { url: url }, key: k }));
setTimeout(() => open(again === undefined ? 'https://obx-vault.example/from-page' : 'https://obx-vault.example/key-read-twice', key), 1500);
</script>
<iframe sandbox="allow-scripts" srcdoc="<script>
const post = (k) => { try { window.webkit.messageHandlers.obx.postMessage(JSON.stringify({ kind: 'invoke', id: 2,
  cmd: 'plugin:opener|open_url', args: { url: 'https://obx-vault.example/from-frame' }, key: k })); } catch (e) {} };
post(undefined); post(''); post(window.__obx_bridge_key);
try { post(parent.__obx_bridge_key); } catch (e) {}
</script>"></iframe>
</body></html>)HTML";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Watch {
  obx::platform::Application* app = nullptr;
  fs::path record;
  int ticks = 0;
  int settleTicks = 0;
};

TEST(DesktopBridgeKey, OnlyTheTopFrameCallsAsThePage) {
  setenv("NO_AT_BRIDGE", "1", 1);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (scripts/with-session provides one)";
  const fs::path root = fs::temp_directory_path() / ("obx-desktop-bridge-key-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path xdgData = root / "xdg-data";
  const fs::path record = root / "opened.txt";
  const fs::path recorder = root / "record-link";
  writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  writeFile(xdgData / "applications" / "obx-test-link-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" + recorder.string() +
                " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  writeFile(xdgData / "applications" / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=obx-test-link-recorder.desktop\n");
  setenv("XDG_DATA_HOME", xdgData.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
  setenv("OBX_DATA_DIR", (root / "data").c_str(), 1);
  ASSERT_TRUE(obx::platform::desktopDisplayAvailable());

  obx::platform::AppBuilder builder;
  obx::host::registerHost(builder, {"/usr/bin/obx-vault"}, [](obx::platform::Application&) { return obx::Result<void>{}; });
  obx::platform::DesktopOptions options;
  options.dataDir = (root / "webview").string();
  std::mutex logMutex;
  std::vector<std::string> logLines;
  options.log = [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    logLines.push_back(line);
  };
  auto backend = std::make_unique<obx::platform::DesktopBackend>(options);
  obx::platform::DesktopBackend* desktop = backend.get();
  auto context = obx::host::buildContext([](std::string_view) {
    obx::platform::WebResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = kPage;
    return response;
  });
  auto app = std::move(builder.build(std::move(context), std::move(backend))).value();
  app->state<obx::platform::DesktopServicesSlot>().install(
      obx::platform::makeDesktopServices(*desktop, "Obx Vault test", "obx-vault-test.desktop"));

  Watch watch{app.get(), record};
  auto ran = app->run([&watch](obx::platform::Application&, obx::platform::RunEvent event) {
    if (event != obx::platform::RunEvent::Ready) return;
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* w = static_cast<Watch*>(data);
      // Once the page's link is recorded, a second more for anything the frame sent to arrive.
      if (fs::exists(w->record) && ++w->settleTicks > 10) {
        w->app->exit(0);
        return G_SOURCE_REMOVE;
      }
      if (++w->ticks > 300) {
        w->app->exit(1);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &watch);
  });
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(readAll(record), "https://obx-vault.example/from-page\n");
  std::size_t dropped = 0;
  for (const auto& line : logLines) dropped += line.find("without the window's key") != std::string::npos;
  // The frame's posts reach the handler on this web view and are dropped there.
  EXPECT_GE(dropped, 1u);
  app.reset();
  fs::remove_all(root);
}

}  // namespace
