// The desktop shell: the tray icon with its menu, the application menu bar and the two global
// shortcuts around the main window, with the one state they share and the events exchanged with the
// page. Everything runs on the main thread against the application's platform::ShellPlatform (none in
// browser mode, where only the flags are kept).
//
// Rules kept here:
//   - the tray's Open item is enabled exactly while the main window is hidden, Hide while it is shown;
//   - the lock-following items (four in the tray, seven in the menu) are enabled exactly while the page
//     reports an unlocked vault ("obx-vault-unlocked-changed" with a JSON boolean);
//   - global shortcuts are registered only while the vault is unlocked, each only while its preference
//     ("obx-global-shortcut-prefs") is on; every synchronisation unregisters all, then registers the
//     lock shortcut before the search shortcut; a refused one is reported as "obx-global-shortcut-error";
//   - the window is hidden "to the tray" only while a tray host really shows the icon; otherwise it is
//     minimised, so it can always be brought back; when the tray host goes away while the window is
//     hidden, the window is shown again;
//   - every event to the page goes to window "main" and only when it exists.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/shell.h"

namespace obx::platform {
class Application;
enum class WindowEvent;
}  // namespace obx::platform

namespace obx::host {

inline constexpr const char* kTrayLogTarget = "app_lib::desktop_shell::tray";
inline constexpr const char* kShortcutLogTarget = "app_lib::desktop_shell::global_shortcuts";

inline constexpr const char* kLockAccelerator = "CommandOrControl+Shift+L";
inline constexpr const char* kSearchAccelerator = "CommandOrControl+Shift+F";

// The tray's menu and the application's menu bar, as built.
std::vector<platform::MenuEntry> trayMenu();
std::vector<platform::MenuEntry> appMenuBar();
// Ids whose items follow the vault's lock, in each menu.
const std::vector<std::string>& trayLockFollowingIds();
const std::vector<std::string>& appMenuLockFollowingIds();

struct TrayActionPayload {
  std::string action;
  std::optional<std::string> path;
  nlohmann::json toJson() const;  // {"action", "path"?}
};

struct GlobalShortcutPrefs {
  bool lockEnabled = true;
  bool searchEnabled = true;
};
// The payload of "obx-vault-unlocked-changed": only a JSON boolean counts.
std::optional<bool> readVaultUnlockedPayload(const nlohmann::json& payload);
// The payload of "obx-global-shortcut-prefs": a missing member counts as true; a payload that is not
// an object, or a member that is not a boolean, counts as both true. Other members are ignored.
GlobalShortcutPrefs readGlobalShortcutPrefs(const nlohmann::json& payload);

using ShellWarning = std::function<void(std::string_view target, std::string_view text)>;

class DesktopShellState {
 public:
  struct Flags {
    bool lockShortcutEnabled = false;
    bool searchShortcutEnabled = false;
    bool mainWindowVisible = false;
    bool vaultUnlocked = false;
  };

  Flags flags() const;
  bool hasTray() const;
  bool hasMenu() const;

  // Where the shell's warning records go (standard error by default).
  void setWarningSink(ShellWarning sink);
  void warn(std::string_view target, std::string_view text) const;

 private:
  friend void setMainWindowVisible(platform::Application&, bool);
  friend void setVaultUnlocked(platform::Application&, bool);
  friend void storeShortcutPrefs(platform::Application&, GlobalShortcutPrefs);
  friend Result<void> buildAppMenu(platform::Application&);
  friend Result<void> buildTray(platform::Application&);

  mutable std::mutex mutex_;
  std::optional<platform::MenuItems> trayItems_;
  std::optional<platform::MenuItems> menuItems_;
  Flags flags_;
  ShellWarning warning_;
};

void showMainWindow(platform::Application& app);
void hideMainWindowToTray(platform::Application& app);
void setMainWindowVisible(platform::Application& app, bool visible);
void setVaultUnlocked(platform::Application& app, bool unlocked);
void storeShortcutPrefs(platform::Application& app, GlobalShortcutPrefs prefs);
void emitTrayAction(platform::Application& app, const std::string& action,
                    const std::optional<std::string>& path = std::nullopt);

void syncGlobalShortcuts(platform::Application& app);
void emitGlobalShortcutError(platform::Application& app, const std::string& action);

Result<void> buildAppMenu(platform::Application& app);
Result<void> buildTray(platform::Application& app);
void handleAppMenuEvent(platform::Application& app, const std::string& id);
void handleTrayMenuEvent(platform::Application& app, const std::string& id);
void handleTrayIconEvent(platform::Application& app, const platform::TrayIconEvent& event);

// Listeners for the page's two events, the menu bar, the tray, then "window shown, vault locked".
// A menu or tray that cannot be built is the error.
Result<void> setupDesktopShell(platform::Application& app);

// The window-event handler: a close request hides the main window to the tray (or minimises it, see
// above); focus emits "obx-window-focus" then "obx-open-intents-ready"; losing it "obx-window-blur".
void onWindowEvent(platform::Application& app, std::string_view label, platform::WindowEvent event);

}  // namespace obx::host
