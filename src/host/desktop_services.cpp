/*
 * Builds the command tables through which the page reaches dialogs, URL opening, shortcuts,
 * keep-awake, the clipboard and process control. Handlers that take arguments check them first and
 * look up the desktop backend afterwards, through servicesOf, the save dialog's slot or the
 * application's shell, so a malformed request gets the same error with or without a desktop. The
 * first step that fails ends the command with its message, and commands with nothing to report
 * answer JSON null. Restarting spans two places: the command sets a flag and ends the loop, and
 * restartRequested reads the flag afterwards.
 */
#include "host/desktop_services.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "host/url_scope.h"
#include "platform/application.h"
#include "platform/desktop_services.h"
#include "platform/events.h"
#include "platform/shell.h"
#include "platform/save_dialog.h"

namespace obx::host {

using platform::Call;
using platform::Json;

namespace {

// Shared by the whole process and not reset here: once a restart was asked for, the answer stays
// true.
std::atomic<bool> restartWanted{false};

// Gives an empty set of services when the slot was not registered at all, so callers need just one
// test: whether the member they want is set. They copy that member out of the returned value
// before using it.
platform::DesktopServices servicesOf(Call& call) {
  if (!call.app.state().has<platform::DesktopServicesSlot>()) return {};
  return call.app.state<platform::DesktopServicesSlot>().current();
}

// An optional member of the arguments that must be a boolean when present.
Result<bool> optionalFlag(const platform::Args& args, std::string_view key, bool fallback) {
  // Three outcomes are kept apart: a failed lookup is passed on, an absent member gives the
  // fallback, and a present one must be a JSON boolean. The text "yes" is therefore an error and
  // is not read as true.
  auto value = args.optionalAny(key);
  if (!value) return fail(value.error());
  if (!value.value()) return fallback;
  if (!value.value()->is_boolean()) return fail(fmt::format("invalid args `{}`: expected a boolean", key));
  return value.value()->get<bool>();
}

// An absent "filters" gives an empty list, which means no filtering was asked for. One bad entry
// refuses the whole list, so a dialog does not open with only part of the filters. A filter with
// an empty extension list is accepted as it is.
Result<std::vector<platform::SaveFilter>> readFilters(const platform::Args& args) {
  auto value = args.optionalAny("filters");
  if (!value) return fail(value.error());
  std::vector<platform::SaveFilter> filters;
  if (!value.value()) return filters;
  if (!value.value()->is_array()) return fail("invalid args `filters`: expected a list of {name, extensions}");
  for (const Json& entry : *value.value()) {
    platform::SaveFilter filter;
    // The order of these tests matters: entry is const, and indexing a const JSON object with a
    // key it lacks is undefined, so contains has to come before each lookup.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("extensions") ||
        !entry["extensions"].is_array()) {
      return fail("invalid args `filters`: expected a list of {name, extensions}");
    }
    filter.name = entry["name"].get<std::string>();
    for (const Json& extension : entry["extensions"]) {
      if (!extension.is_string()) return fail("invalid args `filters`: extensions are texts");
      // Leading dots are dropped so that ".obxbackup" and "obxbackup" mean the same, while inner
      // dots stay: ".tar.gz" becomes "tar.gz".
      std::string text = extension.get<std::string>();
      while (!text.empty() && text.front() == '.') text.erase(0, 1);
      // Tested after the dots are gone, so "." is caught as empty, and "../x/y", by then "/x/y",
      // is caught by its slash.
      if (text.empty() || text.find('/') != std::string::npos) {
        return fail("invalid args `filters`: an extension is empty or holds a slash");
      }
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

bool restartRequested() { return restartWanted.load(); }

// Without a scope both lists are empty, so no allow pattern can match and the URL is refused.
Result<void> checkOpenerScope(const platform::Scope* scope, std::string_view url) {
  static const std::vector<std::string> kNothing;
  return checkUrlScope(scope != nullptr ? scope->allow : kNothing, scope != nullptr ? scope->deny : kNothing, url);
}

// The "open" handler keeps its own share of picked, so the record of chosen files lives at least
// as long as the service. A null picked means that choices are not remembered.
std::unique_ptr<platform::HostService> makeDialogService(std::shared_ptr<PickedFiles> picked) {
  auto service = std::make_unique<platform::HostService>("dialog");
  platform::CommandTable& commands = service->commands();
  commands.sync("open", [picked](Call& call) -> Result<Json> {
    auto args = call.args();
    platform::OpenDialogRequest request;
    auto title = args.optionalText("title");
    if (!title) return fail(title.error());
    request.title = title.value();
    auto defaultPath = args.optionalText("defaultPath");
    if (!defaultPath) return fail(defaultPath.error());
    request.defaultPath = defaultPath.value();
    auto filters = readFilters(args);
    if (!filters) return fail(filters.error());
    request.filters = std::move(filters).value();
    auto multiple = optionalFlag(args, "multiple", false);
    if (!multiple) return fail(multiple.error());
    request.multiple = multiple.value();
    auto directory = optionalFlag(args, "directory", false);
    if (!directory) return fail(directory.error());
    request.directory = directory.value();
    auto dialogs = servicesOf(call).dialogs;
    if (!dialogs) return fail(kDesktopOnly);
    auto chosen = dialogs->open(request);
    if (!chosen) return fail(chosen.error());
    // No value means that the dialog was closed without a choice. The page gets null for it, which
    // is not an error.
    if (!chosen.value()) return Json(nullptr);
    const std::vector<std::string>& paths = *chosen.value();
    // Only files are remembered, because this record is what lets the page read them later;
    // picking a folder must not add an entry. It happens before the answer is shaped, so it covers
    // single and multiple choice alike.
    if (picked && !request.directory) picked->remember(paths);
    // The shape of the answer follows the request and not the number of paths: with "multiple"
    // even a single file comes back as a list, otherwise the answer is a plain text.
    if (request.multiple) return Json(paths);
    if (paths.empty()) return Json(nullptr);
    return Json(paths.front());
  });
  commands.sync("save", [](Call& call) -> Result<Json> {
    auto args = call.args();
    auto title = args.optionalText("title");
    if (!title) return fail(title.error());
    auto defaultPath = args.optionalText("defaultPath");
    if (!defaultPath) return fail(defaultPath.error());
    auto filters = readFilters(args);
    if (!filters) return fail(filters.error());
    platform::SaveDialogRequest request;
    // Only the last part of the path is used as the suggested name: "/home/me/notes.txt" suggests
    // "notes.txt", and the folder is dropped.
    if (defaultPath.value()) request.defaultName = std::filesystem::path(*defaultPath.value()).filename().string();
    // The save request holds a single filter, so the first one counts. The others are still
    // checked by readFilters and can fail the command.
    if (!filters.value().empty()) request.filter = filters.value().front();
    // Saving has a slot of its own, separate from the other desktop services, and so its own error
    // text when there is none.
    if (!call.app.state().has<platform::SaveDialogSlot>()) return fail(platform::kNoSaveDialog);
    auto chosen = call.app.state<platform::SaveDialogSlot>().current()->choose(request);
    if (!chosen) return fail(chosen.error());
    if (!chosen.value()) return Json(nullptr);
    return Json(*chosen.value());
  });
  commands.sync("message", [](Call& call) -> Result<Json> {
    auto args = call.args();
    platform::MessageRequest request;
    auto message = args.text("message");
    if (!message) return fail(message.error());
    request.message = message.value();
    auto title = args.optionalText("title");
    if (!title) return fail(title.error());
    request.title = title.value();
    auto kind = args.optionalText("kind");
    if (!kind) return fail(kind.error());
    // Without "kind" the request keeps its default. An unknown word is refused, so a misspelt
    // "warning" cannot show up as some other kind of message.
    if (kind.value()) {
      if (*kind.value() == "info") {
        request.kind = platform::MessageKind::Info;
      } else if (*kind.value() == "warning") {
        request.kind = platform::MessageKind::Warning;
      } else if (*kind.value() == "error") {
        request.kind = platform::MessageKind::Error;
      } else {
        return fail(fmt::format("invalid args `kind`: unknown message kind {}", *kind.value()));
      }
    }
    auto buttons = args.optionalText("buttons");
    if (!buttons) return fail(buttons.error());
    if (buttons.value()) {
      if (*buttons.value() == "OkCancel") {
        request.cancelButton = true;
      } else if (*buttons.value() != "Ok") {
        // "Ok" needs no action because a request has no cancel button unless one is asked for;
        // anything but the two known words is an error.
        return fail(fmt::format("invalid args `buttons`: unknown buttons {}", *buttons.value()));
      }
    }
    auto dialogs = servicesOf(call).dialogs;
    if (!dialogs) return fail(kDesktopOnly);
    auto answered = dialogs->message(request);
    if (!answered) return fail(answered.error());
    return Json(answered.value());
  });
  return service;
}

std::unique_ptr<platform::HostService> makeOpenerService() {
  auto service = std::make_unique<platform::HostService>("opener");
  platform::CommandTable& commands = service->commands();
  commands.sync("open_url", [](Call& call) -> Result<Json> {
    auto args = call.args();
    auto url = args.text("url");
    if (!url) return fail(url.error());
    auto with = args.optionalAny("with");
    if (!with) return fail(with.error());
    // The page may not choose which program runs: the desktop's default handler opens the URL.
    if (with.value()) return fail("Opening with a chosen program is not allowed.");
    // The scope is checked before the opener is looked up, and the text that was checked is the
    // very one handed on. Changing the URL between the two steps would void the check.
    if (auto allowed = checkOpenerScope(call.app.context().access.scope("opener"), url.value()); !allowed) {
      return fail(allowed.error());
    }
    auto opener = servicesOf(call).opener;
    if (!opener) return fail(kDesktopOnly);
    auto opened = opener->openUrl(url.value());
    if (!opened) return fail(opened.error());
    return Json(nullptr);
  });
  commands.sync("reveal_item_in_dir", [](Call& call) -> Result<Json> {
    auto path = call.args().text("path");
    if (!path) return fail(path.error());
    struct stat info {};
    // A relative path would depend on the program's working directory, so it is refused even if it
    // exists. stat follows symbolic links, so a link whose target is gone counts as missing too.
    // Both cases share one error text.
    if (!std::filesystem::path(path.value()).is_absolute() || ::stat(path.value().c_str(), &info) != 0) {
      return fail(fmt::format("No such file: {}", path.value()));
    }
    auto opener = servicesOf(call).opener;
    if (!opener) return fail(kDesktopOnly);
    auto revealed = opener->revealItem(path.value());
    if (!revealed) return fail(revealed.error());
    return Json(nullptr);
  });
  return service;
}

std::unique_ptr<platform::HostService> makeGlobalShortcutService() {
  auto service = std::make_unique<platform::HostService>("global-shortcut");
  platform::CommandTable& commands = service->commands();
  // The accelerators of a request: "shortcuts" (a list) or "shortcut" (one).
  const auto accelerators = [](const platform::Args& args) -> Result<std::vector<std::string>> {
    auto many = args.optionalAny("shortcuts");
    if (!many) return fail(many.error());
    // The list wins when both members are present, and "shortcut" is then not looked at.
    if (many.value()) return args.textList("shortcuts");
    auto one = args.text("shortcut");
    if (!one) return fail(one.error());
    return std::vector<std::string>{one.value()};
  };
  commands.sync("register", [accelerators](Call& call) -> Result<Json> {
    auto args = call.args();
    auto shortcuts = accelerators(args);
    if (!shortcuts) return fail(shortcuts.error());
    auto event = args.text("onEvent");
    if (!event) return fail(event.error());
    // Checked before the shell is touched, so a bad event name leaves no key combination
    // registered.
    if (!platform::isValidEventName(event.value())) return fail(fmt::format("invalid args `onEvent`: {} is not an event name", event.value()));
    platform::ShellPlatform* shell = call.app.shell();
    if (shell == nullptr) return fail(kDesktopOnly);
    // The callback runs on later key presses, when this call is long over. It therefore refers to
    // the application itself, which must outlive the registration, and keeps its own copies of the
    // accelerator and the event name.
    platform::Application& app = call.app;
    for (const std::string& accelerator : shortcuts.value()) {
      auto registered = shell->registerShortcut(accelerator, [&app, accelerator, name = event.value()](platform::ShortcutState state) {
        app.emitTo("main", name, {{"shortcut", accelerator}, {"state", state == platform::ShortcutState::Pressed ? "Pressed" : "Released"}});
      });
      if (!registered) return fail(registered.error());
    }
    return Json(nullptr);
  });
  commands.sync("unregister", [accelerators](Call& call) -> Result<Json> {
    auto shortcuts = accelerators(call.args());
    if (!shortcuts) return fail(shortcuts.error());
    platform::ShellPlatform* shell = call.app.shell();
    if (shell == nullptr) return fail(kDesktopOnly);
    for (const std::string& accelerator : shortcuts.value()) {
      // Stops at the first combination that cannot be dropped and reports that one; those after it
      // are left as they were.
      auto dropped = shell->unregisterShortcut(accelerator);
      if (!dropped) return fail(dropped.error());
    }
    return Json(nullptr);
  });
  commands.sync("is_registered", [](Call& call) -> Result<Json> {
    auto shortcut = call.args().text("shortcut");
    if (!shortcut) return fail(shortcut.error());
    platform::ShellPlatform* shell = call.app.shell();
    if (shell == nullptr) return fail(kDesktopOnly);
    return Json(shell->isShortcutRegistered(shortcut.value()));
  });
  return service;
}

std::unique_ptr<platform::HostService> makeKeepAwakeService() {
  auto service = std::make_unique<platform::HostService>("keepawake");
  platform::CommandTable& commands = service->commands();
  commands.sync("start", [](Call& call) -> Result<Json> {
    auto reason = call.args().optionalText("reason");
    if (!reason) return fail(reason.error());
    auto keepAwake = servicesOf(call).keepAwake;
    if (!keepAwake) return fail(kDesktopOnly);
    // The reason is optional for the page, but the backend wants a text, so a general one stands
    // in.
    auto held = keepAwake->hold(reason.value().value_or("Obx Vault is busy"));
    if (!held) return fail(held.error());
    return Json(nullptr);
  });
  commands.sync("stop", [](Call& call) -> Result<Json> {
    auto keepAwake = servicesOf(call).keepAwake;
    if (!keepAwake) return fail(kDesktopOnly);
    auto released = keepAwake->release();
    if (!released) return fail(released.error());
    return Json(nullptr);
  });
  return service;
}

std::unique_ptr<platform::HostService> makeClipboardService() {
  auto service = std::make_unique<platform::HostService>("clipboard");
  platform::CommandTable& commands = service->commands();
  commands.sync("clear_if_holds", [](Call& call) -> Result<Json> {
    auto text = call.args().text("text");
    if (!text) return fail(text.error());
    // An empty text cannot stand for something the page copied, so it is refused before the
    // clipboard is asked.
    if (text.value().empty()) return fail("invalid args `text`: the copied text is empty");
    auto clipboard = servicesOf(call).clipboard;
    if (!clipboard) return fail(kDesktopOnly);
    auto cleared = clipboard->clearIfHolds(text.value());
    if (!cleared) return fail(cleared.error());
    // False is a normal answer: the clipboard held something else by then and was left alone.
    return Json(cleared.value());
  });
  return service;
}

std::unique_ptr<platform::HostService> makeProcessService() {
  auto service = std::make_unique<platform::HostService>("process");
  platform::CommandTable& commands = service->commands();
  commands.sync("exit", [](Call& call) -> Result<Json> {
    auto code = call.args().optionalAny("code");
    if (!code) return fail(code.error());
    int exitCode = 0;
    if (code.value()) {
      const Json& value = *code.value();
      // The value is compared as a 64-bit number before it is narrowed. 4294967296 is thus seen to
      // be above INT32_MAX, where a direct cast to int would typically turn it into 0, the code
      // for success. The text "1" and fractions fail the integer test.
      if (!value.is_number_integer() || value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX) {
        return fail("invalid args `code`: expected a 32-bit integer");
      }
      exitCode = static_cast<int>(value.get<std::int64_t>());
    }
    call.app.exit(exitCode);
    return Json(nullptr);
  });
  commands.sync("restart", [](Call& call) -> Result<Json> {
    // The flag is set before the loop is told to end, so the code that runs after the loop cannot
    // miss it. The exit code is 0 because a restart is not a failure.
    restartWanted = true;
    call.app.exit(0);
    return Json(nullptr);
  });
  return service;
}

}  // namespace obx::host
