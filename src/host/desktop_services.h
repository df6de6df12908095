// The page's host services of the desktop, on top of platform::DesktopServicesSlot (empty in browser
// mode: requests then fail with kDesktopOnly) and the application:
//   "dialog":       open {title?, defaultPath?, filters?: [{name, extensions}], multiple?, directory?}
//                   -> null | path | [paths] (chosen files, not folders, are remembered in PickedFiles
//                   so that "plugin:fs|read_file" can read them); save {title?, defaultPath?, filters?} -> null | path
//                   (through the SaveDialogSlot); message {message, title?, kind?: "info"|"warning"|
//                   "error", buttons?: "Ok"|"OkCancel"} -> true when confirmed
//   "notification", "window": host/notification_service.h
//   "opener":       open_url {url} for URLs inside the opener scope only (scheme compared without case);
//                   choosing the program ("with") is refused; reveal_item_in_dir {path} (absolute,
//                   existing)
//   "global-shortcut": register {shortcuts | shortcut, onEvent}: each press and release of the keys
//                   becomes the event `onEvent` {shortcut, state: "Pressed"|"Released"} to window
//                   "main"; unregister {shortcuts | shortcut}; is_registered {shortcut} -> boolean
//   "keepawake":    start {reason?}, stop
//   "clipboard":    clear_if_holds {text} -> whether the clipboard held exactly `text` and was emptied
//   "process":      exit {code?}, restart (the program starts itself again once its loop has ended)
#pragma once

#include <memory>
#include <string_view>

#include "core/util/result.h"
#include "host/storage_services.h"
#include "platform/access_control.h"
#include "platform/host_service.h"

namespace obx::host {

inline constexpr const char* kDesktopOnly = "This service is not available without a desktop window.";

std::unique_ptr<platform::HostService> makeDialogService(std::shared_ptr<PickedFiles> picked = nullptr);
std::unique_ptr<platform::HostService> makeOpenerService();
std::unique_ptr<platform::HostService> makeGlobalShortcutService();
std::unique_ptr<platform::HostService> makeKeepAwakeService();
std::unique_ptr<platform::HostService> makeClipboardService();
std::unique_ptr<platform::HostService> makeProcessService();

// Whether the URL may be opened: its scheme (ASCII case folded) and the rest matched against the
// scope's patterns ('*' matches any run of characters); a deny pattern wins. No scope allows nothing.
// URLs with control characters or white space are refused.
Result<void> checkOpenerScope(const platform::Scope* scope, std::string_view url);

// Set by "process|restart"; the program's entry starts itself again when its loop has ended.
bool restartRequested();

}  // namespace obx::host
