/*
 * Makes the program the desktop's handler for its link scheme and passes opened links on to the
 * page. registerLinkScheme writes a desktop entry and has xdg-mime make it the default.
 * Separately, announceDeepLinks filters launch intents through schemeLinks, stores the result in
 * DeepLinkState and then sends an event, while the "deep-link" service answers get_current from
 * that same state.
 */
#include "host/deep_link.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/application.h"

extern char** environ;

namespace obx::host {

namespace {

namespace fs = std::filesystem;

// A relative or empty XDG_DATA_HOME counts as unset, so the entry then goes below HOME.
fs::path applicationsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return fs::path(data) / "applications";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".local" / "share" / "applications";
}

// Runs the program with the arguments (no shell) and waits; the error says why it failed.
Result<void> runProgram(const std::vector<std::string>& argv) {
  // The pointers refer into argv's strings, so argv must stay unchanged until the spawn returns.
  // It needs at least the program name, because args[0] is what gets looked up in PATH.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (error != 0) return fail(std::string(argv[0]) + ": " + std::strerror(error));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so EINTR alone leads to another
    // wait.
    if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child ended by a signal has no exit code and is reported as -1.
    return fail(argv[0] + " exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

}  // namespace

std::string desktopExecQuote(const std::string& program) {
  // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; the entry's string
  // escaping then doubles every backslash; '%' is written "%%".
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') {
      // This appends two backslashes: reading the entry's string turns them into one, which then
      // escapes the character for the Exec parser.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n' || c == '\r') {
      // A line break would end the Exec line early and turn the rest of the path into a line of
      // its own.
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

Result<void> registerLinkScheme(const std::string& scheme, const std::string& identifier,
                                const std::string& productName, const std::string& program) {
  fs::path folder = applicationsFolder();
  std::error_code error;
  fs::create_directories(folder, error);
  std::string name = identifier + ".desktop";
  fs::path file = folder / name;
  // The temporary file sits in the same folder, so the rename stays on one file system and
  // replaces an older entry in one step.
  fs::path temporary = folder / ("." + name + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << productName << "\n"
        << "Exec=" << desktopExecQuote(program) << " %u\n"
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "MimeType=x-scheme-handler/" << scheme << ";\n";
    // Closing flushes the buffer, so a write that fails only now is still caught by the check
    // below.
    out.close();
    if (!out) return fail("cannot write " + file.string() + ": " + std::strerror(errno));
  }
  fs::rename(temporary, file, error);
  if (error) return fail("cannot write " + file.string() + ": " + error.message());
  Result<void> made = runProgram({"xdg-mime", "default", name, "x-scheme-handler/" + scheme});
  if (!made) return fail("xdg-mime failed to set the " + scheme + " link handler: " + made.error());
  return {};
}

void DeepLinkState::setCurrent(std::vector<std::string> links) {
  if (links.empty()) return;
  std::lock_guard lock(mutex_);
  current_ = std::move(links);
}

std::optional<std::vector<std::string>> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> schemeLinks(const std::vector<OpenIntent>& intents) {
  std::vector<std::string> links;
  for (const OpenIntent& intent : intents) {
    const auto* url = std::get_if<OpenIntentUrl>(&intent);
    // Searching from position 0 only tests the start, so a web address with "obx:" further in does
    // not count.
    if (url != nullptr && url->url.rfind("obx:", 0) == 0) links.push_back(url->url);
  }
  return links;
}

std::unique_ptr<platform::HostService> makeDeepLinkService() {
  auto service = std::make_unique<platform::HostService>("deep-link");
  service->commands().sync("get_current", [](platform::Call& call) -> Result<platform::Json> {
    std::optional<std::vector<std::string>> links = call.app.state<DeepLinkState>().current();
    if (!links) return platform::Json(nullptr);
    return platform::Json(*links);
  });
  return service;
}

void announceDeepLinks(platform::Application& app, const std::vector<OpenIntent>& intents) {
  std::vector<std::string> links = schemeLinks(intents);
  if (links.empty()) return;
  // The state is set before the event goes out, so a page that answers the event with get_current
  // already gets the new links.
  app.state<DeepLinkState>().setCurrent(links);
  app.emitTo("main", kDeepLinkOpenedEvent, links);
}

}  // namespace obx::host
