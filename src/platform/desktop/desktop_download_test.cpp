// A page's download in the real window: WebKitGTK asks the application's save dialog where to put it
// (here a dialog the test answers), writes the file there, and writes nothing when the dialog is
// cancelled.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/save_dialog.h"

namespace obx::platform {
namespace {

namespace fs = std::filesystem;

// Builds 1000 bytes of every value and downloads them twice, as an export button does.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const bytes = new Uint8Array(1000).map((_, i) => (i * 7) % 256);
function save(name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
save('kept.obxtpl');
setTimeout(() => save('dropped.obxtpl'), 300);
</script></body></html>)HTML";

// Repeats the page's formula, so index 37 gives 259 % 256 = 3. As 7 and 256 share no factor, any
// 256 indexes in a row give every byte value, zero and those above 127 included, and a conversion
// to text on the way would show.
std::string expectedBytes() {
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 256);
  return bytes;
}

// A file that cannot be opened reads as an empty string, which never equals the 1000 expected
// bytes.
std::string readDownloaded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test's save dialog: a path for "kept.obxtpl", cancel for anything else.
class AnsweringSaveDialog : public SaveDialog {
 public:
  explicit AnsweringSaveDialog(fs::path keptAt) : keptAt_(std::move(keptAt)) {}
  Result<std::optional<std::string>> choose(const SaveDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen, so a cancelled download counts as decided too.
    asked_.push_back(request.defaultName);
    if (request.defaultName == "kept.obxtpl") return std::optional<std::string>(keptAt_.string());
    return std::optional<std::string>();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  fs::path keptAt_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// `ticks` counts every timer call and bounds the wait; `settled` counts the calls that found the
// work done.
struct Watch {
  Application* app = nullptr;
  AnsweringSaveDialog* dialog = nullptr;
  fs::path kept;
  std::string want;
  int ticks = 0;
  int settled = 0;
};

TEST(DesktopDownload, APageDownloadIsWrittenWhereTheSaveDialogAnswersAndACancelWritesNothing) {
  setenv("NO_AT_BRIDGE", "1", 1);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !desktopDisplayAvailable()) {
    GTEST_SKIP() << "no X display (scripts/with-session provides one)";
  }
  const fs::path root = fs::temp_directory_path() / ("obx-desktop-download-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Kept apart from the web view's data folder, so that listing it later shows downloads and
  // nothing else. It is created here because the dialog answers with a path inside it.
  const fs::path target = root / "exports";
  fs::create_directories(target);
  // Differs from the name the page suggests, so a file found here proves that the dialog's answer
  // was used and not the suggestion.
  auto dialog = std::make_shared<AnsweringSaveDialog>(target / "chosen name.obxtpl");

  AppContext context;
  context.identifier = "app.obx-vault.download-test";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "download test";
  context.windows.push_back(main);
  context.content = [](std::string_view) {
    WebResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = kPage;
    return response;
  };
  AppBuilder builder;
  auto slot = std::make_shared<SaveDialogSlot>();
  slot->install(dialog);
  builder.manage(slot);
  DesktopOptions options;
  options.dataDir = (root / "webview").string();
  // Collects each line the backend logs during the run; a single one fails the test at the end.
  std::vector<std::string> logged;
  options.log = [&logged](const std::string& line) { logged.push_back(line); };
  auto app = std::move(builder.build(std::move(context), std::make_unique<DesktopBackend>(options))).value();

  // The expected bytes are built once here, as the timer compares them on each tick; both counters
  // start at zero.
  Watch watch{app.get(), dialog.get(), target / "chosen name.obxtpl", expectedBytes()};
  auto ran = app->run([&watch](Application&, RunEvent event) {
    if (event != RunEvent::Ready) return;
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* w = static_cast<Watch*>(data);
      // Both downloads were decided and the kept one is complete; a few more ticks let a wrongly
      // written second file appear before the folder is checked.
      const bool done = w->dialog->asked().size() == 2 && fs::exists(w->kept) && readDownloaded(w->kept) == w->want;
      // Counts up on each tick that finds two decisions and the complete file. A half-written file
      // does not match `want`, so it does not count yet.
      if (done) ++w->settled;
      // Ten settled ticks of 100 ms give a stray file about one second to appear. Without them the
      // limit is tick 301, about 30 seconds, after which the checks below say what is missing.
      if (w->settled >= 10 || ++w->ticks > 300) {
        w->app->exit(0);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &watch);
  });
  ASSERT_TRUE(ran.ok()) << ran.error();

  std::vector<std::string> asked = dialog->asked();
  // The order of the two questions is not part of what is checked.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"dropped.obxtpl", "kept.obxtpl"}));
  EXPECT_EQ(readDownloaded(target / "chosen name.obxtpl"), expectedBytes());
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(target)) files.push_back(entry.path().filename().string());
  // The whole listing is compared, so a partial or temporary file left behind would fail here as
  // well.
  EXPECT_EQ(files, (std::vector<std::string>{"chosen name.obxtpl"})) << "the cancelled download wrote nothing";
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(logged.empty()) << logged.front();
  // Closes the web view before its data folder is removed.
  app.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace obx::platform
