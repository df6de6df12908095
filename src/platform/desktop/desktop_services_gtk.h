// The desktop's services for the page's host services: GTK file choosers and message dialogs (parented
// to window "main"), libnotify notifications, the GIO default handler for links (no shell, no command
// line), the file manager's ShowItems over D-Bus for revealing a file, and the freedesktop ScreenSaver
// Inhibit/UnInhibit calls for keeping the screen awake, and the GTK clipboard.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop_services.h"
#include "platform/save_dialog.h"

namespace obx::platform {

class DesktopBackend;

// `appName`: how notifications and screen-saver holds name the program; `desktopId`: the program's
// desktop entry ("<identifier>.desktop"), which the launcher badge names.
DesktopServices makeDesktopServices(DesktopBackend& backend, const std::string& appName, const std::string& desktopId);
std::shared_ptr<SaveDialog> makeGtkSaveDialog(DesktopBackend& backend);

// The launcher badge over a given D-Bus connection (the session bus when null), for tests.
std::shared_ptr<LauncherBadge> makeLauncherBadge(const std::string& desktopId, void* dbusConnection = nullptr);
// libnotify on the session bus of the process (for tests against a private bus).
std::shared_ptr<Notifier> makeLibnotifyNotifier(const std::string& appName);

// The CLIPBOARD selection through GTK (main thread only).
std::shared_ptr<Clipboard> makeGtkClipboard();

// The keep-awake hold over a given D-Bus connection (the session bus when null), for tests.
std::shared_ptr<ScreenKeepAwake> makeScreenSaverKeepAwake(const std::string& appName, void* dbusConnection = nullptr);

}  // namespace obx::platform
