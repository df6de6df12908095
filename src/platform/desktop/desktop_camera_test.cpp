// The window's camera: the page of our own origin gets the camera (WebKitGTK's mock device here) and
// never the microphone. The page reports each answer by starting a download named after it, which the
// test's save dialog records and cancels.
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/save_dialog.h"

namespace obx::platform {
namespace {

namespace fs = std::filesystem;

// Each request is awaited before the next starts, and a granted stream has its tracks stopped
// before it is reported, so no request runs while an earlier one still holds the device. A page
// without mediaDevices reports once and ends, which leaves the test waiting for its tick limit and
// then failing on the names.
constexpr const char* kCameraPage = R"HTML(<!doctype html><html><body><script>
function report(name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['x']));
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
async function ask(constraints, name) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach((track) => track.stop());
    report(name + '-granted');
  } catch (err) {
    report(name + '-refused');
  }
}
(async () => {
  if (!navigator.mediaDevices) return report('no-media-devices');
  await ask({ video: true }, 'camera');
  await ask({ audio: true }, 'microphone');
  await ask({ video: true, audio: true }, 'both');
})();
</script></body></html>)HTML";

// The lock lets the window record a name while the test's timer or the test body reads the list;
// asked() returns a copy, so the caller keeps nothing that is guarded.
class RecordingSaveDialog : public SaveDialog {
 public:
  Result<std::optional<std::string>> choose(const SaveDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request.defaultName);
    // A successful result with no path inside means cancel, as opposed to a failed Result.
    return std::optional<std::string>();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Handed to the GLib timer as a plain pointer, so it and the objects it points to must outlive the
// run.
struct CameraWatch {
  Application* app = nullptr;
  RecordingSaveDialog* dialog = nullptr;
  int ticks = 0;
};

TEST(DesktopCamera, TheOwnPageGetsTheCameraAndNeverTheMicrophone) {
  // Set before the test first touches GTK, which would otherwise load its accessibility bridge.
  setenv("NO_AT_BRIDGE", "1", 1);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !desktopDisplayAvailable()) {
    GTEST_SKIP() << "no X display (scripts/with-session provides one)";
  }
  // The process id keeps runs at the same time apart; the folder is emptied first in case an
  // earlier process had the same id.
  const fs::path root = fs::temp_directory_path() / ("obx-desktop-camera-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto dialog = std::make_shared<RecordingSaveDialog>();

  AppContext context;
  context.identifier = "app.obx-vault.camera-test";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "camera test";
  context.windows.push_back(main);
  // The path is ignored: whatever the window requests, it gets the test page.
  context.content = [](std::string_view) {
    WebResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = kCameraPage;
    return response;
  };
  AppBuilder builder;
  auto slot = std::make_shared<SaveDialogSlot>();
  slot->install(dialog);
  builder.manage(slot);
  DesktopOptions options;
  options.dataDir = (root / "webview").string();
  options.mockCaptureDevices = true;
  options.log = [](const std::string&) {};
  auto app = std::move(builder.build(std::move(context), std::make_unique<DesktopBackend>(options))).value();

  CameraWatch watch{app.get(), dialog.get()};
  auto ran = app->run([&watch](Application&, RunEvent event) {
    if (event != RunEvent::Ready) return;
    // The unary plus turns the lambda into the plain function pointer GLib takes, so it cannot
    // capture and gets its state through `data`.
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* w = static_cast<CameraWatch*>(data);
      // Ends on the third answer, or on tick 301 at 100 ms each, about 30 seconds, so a page that
      // never answers fails the comparison below instead of hanging.
      if (w->dialog->asked().size() >= 3 || ++w->ticks > 300) {
        w->app->exit(0);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &watch);
  });
  ASSERT_TRUE(ran.ok()) << ran.error();
  std::vector<std::string> asked = dialog->asked();
  // Sorted so that the check does not depend on the order in which the downloads arrive.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"both-refused", "camera-granted", "microphone-refused"}));
  // The application goes first, since its web view's data folder lies inside `root`.
  app.reset();
  fs::remove_all(root);
}

TEST(DesktopCamera, OnlyOurOwnPageMayAskForTheCameraAlone) {
  struct Case {
    const char* uri;
    bool video;
    bool audio;
    bool allowed;
  };
  for (const Case& c : {Case{"obx://localhost/contacts", true, false, true},
                        Case{"obx://localhost/contacts", false, true, false},
                        Case{"obx://localhost/contacts", true, true, false},
                        Case{"obx://localhost/", false, false, false},
                        Case{"https://example.com/", true, false, false},
                        Case{"obx://localhost.example/", true, false, false},
                        Case{"obx://localhost", true, false, false},
                        Case{"", true, false, false}}) {
    EXPECT_EQ(captureRequestAllowed(c.uri, c.video, c.audio), c.allowed) << c.uri << " " << c.video << c.audio;
  }
}

}  // namespace
}  // namespace obx::platform
