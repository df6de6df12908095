// The desktop's services for the page's host services: GTK file choosers and message dialogs (parented
// to window "main"), libnotify notifications, the GIO default handler for links (no shell, no command
// line), the file manager's ShowItems over D-Bus for revealing a file, and the freedesktop ScreenSaver
// Inhibit/UnInhibit calls for keeping the screen awake.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop_services.h"
#include "platform/save_dialog.h"

namespace obx::platform {

class DesktopBackend;

// `appName`: how notifications and screen-saver holds name the program.
DesktopServices makeDesktopServices(DesktopBackend& backend, const std::string& appName);
std::shared_ptr<SaveDialog> makeGtkSaveDialog(DesktopBackend& backend);

// The keep-awake hold over a given D-Bus connection (the session bus when null), for tests.
std::shared_ptr<ScreenKeepAwake> makeScreenSaverKeepAwake(const std::string& appName, void* dbusConnection = nullptr);

}  // namespace obx::platform
