// What the desktop offers the page's host services beside the window: file dialogs, notifications,
// opening links with the user's default program, keeping the screen awake and the clipboard. A desktop backend
// installs real ones (GTK, libnotify, GIO, the freedesktop ScreenSaver interface); browser mode has
// none, and every request then fails with the service's "not available" text. Tests install fakes.
// Dialogs block until closed and must be called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "platform/save_dialog.h"

namespace obx::platform {

struct OpenDialogRequest {
  std::optional<std::string> title;
  std::optional<std::string> defaultPath;
  std::vector<SaveFilter> filters;
  bool multiple = false;
  bool directory = false;
};

enum class MessageKind { Info, Warning, Error };
struct MessageRequest {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::Info;
  bool cancelButton = false;  // "OK" and "Cancel" instead of "OK" alone
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen paths (one unless `multiple`), nullopt when cancelled.
  virtual Result<std::optional<std::vector<std::string>>> open(const OpenDialogRequest& request) = 0;
  // True when the user confirmed.
  virtual Result<bool> message(const MessageRequest& request) = 0;
};

struct NotificationButtonSpec {
  std::string id;
  std::string title;
};

struct Notification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;  // an icon name of the desktop's theme
  std::vector<NotificationButtonSpec> actions;
  // Called on the main loop with the pressed button's id; never for a notification closed otherwise.
  std::function<void(const std::string& actionId)> onAction;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> notify(const Notification& notification) = 0;
  // Whether a notification server answers now (asked each time: servers come and go with the session).
  virtual bool available() { return true; }
};

// The count badge on the program's launcher entry.
class LauncherBadge {
 public:
  virtual ~LauncherBadge() = default;
  // A count shows it; nullopt hides it.
  virtual Result<void> setCount(std::optional<std::int64_t> count) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the URL to the desktop's default program for its scheme; never runs a shell.
  virtual Result<void> openUrl(const std::string& url) = 0;
  // Shows the file's folder in the file manager, the file selected where the manager can.
  virtual Result<void> revealItem(const std::string& path) = 0;
};

class ScreenKeepAwake {
 public:
  virtual ~ScreenKeepAwake() = default;
  // Keeps the screen from blanking and locking until release(); holding twice is one hold.
  virtual Result<void> hold(const std::string& reason) = 0;
  virtual Result<void> release() = 0;
};

// The desktop's clipboard, for emptying what the program copied once it has served its time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Empties the clipboard only while it holds exactly `copied` (what the user copied since stays);
  // answers whether it emptied it.
  virtual Result<bool> clearIfHolds(const std::string& copied) = 0;
};

struct DesktopServices {
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<UrlOpener> opener;
  std::shared_ptr<ScreenKeepAwake> keepAwake;
  std::shared_ptr<LauncherBadge> badge;
  std::shared_ptr<Clipboard> clipboard;
};

// Managed state: the services in use (all empty until a desktop backend installs its own).
class DesktopServicesSlot {
 public:
  void install(DesktopServices services) {
    std::lock_guard lock(mutex_);
    services_ = std::move(services);
  }
  DesktopServices current() const {
    std::lock_guard lock(mutex_);
    return services_;
  }

 private:
  mutable std::mutex mutex_;
  DesktopServices services_;
};

}  // namespace obx::platform
