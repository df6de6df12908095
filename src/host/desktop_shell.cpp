/*
 * Turns menu picks, tray clicks, global shortcuts and window events into window changes and
 * messages for the page. setupDesktopShell runs first: it subscribes to the page's two events,
 * builds the menu bar and the tray, then writes the starting flags through to their items. Later
 * page events update DesktopShellState, switch the kept items and register the shortcuts anew,
 * while most picks and key presses end in emitTrayAction, which shows the window and then messages
 * the page. One mutex guards flags, items and warning sink; it is not recursive, so it must be
 * released before calling a function that locks it again.
 */
#include "host/desktop_shell.h"

#include <iostream>

#include <fmt/format.h>

#include "host/open_intents.h"
#include "platform/application.h"
#include "platform/sql/sql_transactions.h"

namespace obx::host {

using platform::MenuEntry;
using platform::PlatformMenuItem;

namespace {

constexpr const char* kMain = "main";

// May return null; each caller below checks before using it.
platform::ShellPlatform* shellOf(platform::Application& app) { return app.shell(); }

// Call with the state's mutex held, since items is one of the maps it guards. An empty optional
// means that menu was not built, and an id without an item is passed over, so callers need not
// check for either.
void setEach(const std::optional<platform::MenuItems>& items, const std::vector<std::string>& ids, bool enabled) {
  if (!items) return;
  for (const std::string& id : ids) {
    auto found = items->find(id);
    // Failures to switch an item are dropped: the item keeps its state.
    if (found != items->end()) (void)found->second->setEnabled(enabled);
  }
}

// The callback outlives this call, so it copies action, which may be a temporary string, but holds
// app by reference: the application must outlive the registration.
void registerGlobalShortcut(platform::Application& app, const std::string& accelerator, const std::string& action) {
  platform::ShellPlatform* shell = shellOf(app);
  if (shell == nullptr) return;
  Result<void> registered = shell->registerShortcut(accelerator, [&app, action](platform::ShortcutState state) {
    // Only the press acts; the release of the keys does nothing.
    if (state == platform::ShortcutState::Pressed) emitTrayAction(app, action);
  });
  // A refusal is logged and sent to the page but not returned, so syncGlobalShortcuts goes on to
  // the next shortcut.
  if (!registered) {
    app.state<DesktopShellState>().warn(
        kShortcutLogTarget, fmt::format("global shortcut registration failed for {}: {}", accelerator, registered.error()));
    emitGlobalShortcutError(app, action);
  }
}

}  // namespace

// Each id is matched again in handleTrayMenuEvent. buildTray keeps all of the items but tray-quit,
// which is therefore never switched.
std::vector<MenuEntry> trayMenu() {
  return {
      MenuEntry::item("tray-open", "Open Obx Vault"),
      MenuEntry::item("tray-hide", "Hide Window"),
      MenuEntry::separator(),
      MenuEntry::item("tray-lock", "Lock vault"),
      MenuEntry::item("tray-new-asset", "New asset\u2026"),
      MenuEntry::item("tray-focus-search", "Search assets\u2026"),
      MenuEntry::item("tray-settings", "Settings\u2026"),
      MenuEntry::separator(),
      MenuEntry::item("tray-quit", "Quit Obx Vault"),
  };
}

// An id added here needs a branch in handleAppMenuEvent and, if it should be unavailable while the
// vault is locked, an entry in appMenuLockFollowingIds.
std::vector<MenuEntry> appMenuBar() {
  // Used in the first submenu and in Help, so both items report the same id and take the same
  // branch.
  const MenuEntry about = MenuEntry::item("show-about", "About Obx Vault");
  return {
      MenuEntry::submenu("Obx Vault",
                         {about, MenuEntry::separator(), MenuEntry::item("preferences", "Preferences\u2026", "CmdOrCtrl+,"),
                          MenuEntry::separator(), MenuEntry::platform(PlatformMenuItem::Quit, "Quit Obx Vault")}),
      MenuEntry::submenu("File", {MenuEntry::item("new-asset", "New asset\u2026", "CmdOrCtrl+N"), MenuEntry::separator(),
                                  MenuEntry::item("import-backup", "Import backup\u2026"),
                                  MenuEntry::item("export-backup", "Export backup\u2026"), MenuEntry::separator(),
                                  MenuEntry::item("settings", "Settings\u2026", "CmdOrCtrl+,"), MenuEntry::separator(),
                                  MenuEntry::item("close-window", "Close Window", "CmdOrCtrl+W")}),
      MenuEntry::submenu("Edit", {MenuEntry::platform(PlatformMenuItem::Cut), MenuEntry::platform(PlatformMenuItem::Copy),
                                  MenuEntry::platform(PlatformMenuItem::Paste), MenuEntry::separator(),
                                  MenuEntry::platform(PlatformMenuItem::SelectAll)}),
      MenuEntry::submenu("Vault", {MenuEntry::item("lock", "Lock", "CmdOrCtrl+Shift+L")}),
      MenuEntry::submenu("View", {MenuEntry::item("focus-search", "Focus search", "CmdOrCtrl+Shift+F")}),
      MenuEntry::submenu("Window", {MenuEntry::platform(PlatformMenuItem::Minimize),
                                    MenuEntry::platform(PlatformMenuItem::Maximize)}),
      MenuEntry::submenu("Help", {MenuEntry::item("open-help", "Obx Help\u2026"), MenuEntry::item("open-contact", "Contact\u2026"),
                                  MenuEntry::separator(), MenuEntry::item("check-updates", "Check for Updates\u2026"),
                                  MenuEntry::separator(), about}),
  };
}

// These ids must also be in buildTray's list, because setEach skips an item that was not kept.
const std::vector<std::string>& trayLockFollowingIds() {
  static const std::vector<std::string> ids = {"tray-lock", "tray-new-asset", "tray-focus-search", "tray-settings"};
  return ids;
}

// buildAppMenu fails if one of these is missing from the menu it gets back, so renaming an id in
// appMenuBar alone stops the start.
const std::vector<std::string>& appMenuLockFollowingIds() {
  static const std::vector<std::string> ids = {"preferences", "new-asset", "import-backup", "export-backup",
                                               "settings",    "lock",      "focus-search"};
  return ids;
}

// An absent path leaves the member out instead of writing null: a lock gives {"action":"lock"}, a
// jump to the settings gives {"action":"navigate","path":"/settings"}.
nlohmann::json TrayActionPayload::toJson() const {
  nlohmann::json payload = {{"action", action}};
  if (path) payload["path"] = *path;
  return payload;
}

// Nothing is converted: 1 or the text "true" gives nullopt, which the listener takes as no change,
// not as locked.
std::optional<bool> readVaultUnlockedPayload(const nlohmann::json& payload) {
  if (!payload.is_boolean()) return std::nullopt;
  return payload.get<bool>();
}

// Members are read into a second struct so that a bad one discards the good ones too. With
// {"lockEnabled": false, "searchEnabled": null}, read.lockEnabled is already false when the null
// is met, yet the untouched prefs goes back with both true.
GlobalShortcutPrefs readGlobalShortcutPrefs(const nlohmann::json& payload) {
  GlobalShortcutPrefs prefs;
  if (!payload.is_object()) return prefs;
  GlobalShortcutPrefs read;
  for (auto [key, target] : {std::pair{"lockEnabled", &read.lockEnabled}, std::pair{"searchEnabled", &read.searchEnabled}}) {
    auto found = payload.find(key);
    if (found == payload.end()) continue;
    if (!found->is_boolean()) return prefs;
    *target = found->get<bool>();
  }
  return read;
}

// Returns a copy, so a caller can act on one consistent set of flags after the lock is released.
DesktopShellState::Flags DesktopShellState::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

// False until buildTray stores its items, so also when the tray was skipped. Whether a tray host
// shows the icon is a different question, answered by trayShown.
bool DesktopShellState::hasTray() const {
  std::lock_guard lock(mutex_);
  return trayItems_.has_value();
}

bool DesktopShellState::hasMenu() const {
  std::lock_guard lock(mutex_);
  return menuItems_.has_value();
}

void DesktopShellState::setWarningSink(ShellWarning sink) {
  std::lock_guard lock(mutex_);
  warning_ = std::move(sink);
}

// The sink is copied under the lock and called after it, so a sink may itself call flags() or
// setWarningSink without deadlock. The caller must not hold the mutex.
void DesktopShellState::warn(std::string_view target, std::string_view text) const {
  ShellWarning sink;
  {
    std::lock_guard lock(mutex_);
    sink = warning_;
  }
  if (sink) {
    sink(target, text);
  } else {
    std::cerr << "[WARN " << target << "] " << text << std::endl;
  }
}

// The flag and the tray items are updated even when there is no window. Repeating the call on a
// visible window shows and focuses it again.
void showMainWindow(platform::Application& app) {
  platform::ShellPlatform* shell = shellOf(app);
  if (app.hasWindow(kMain)) {
    if (shell != nullptr) {
      shell->showWindow(kMain);
      shell->focusWindow(kMain);
    } else {
      app.presentWindow(kMain);
    }
  }
  setMainWindowVisible(app, true);
}

// The page is told before the window goes. Minimising counts as hidden too: the flag turns false
// either way, so the tray's Open item is enabled and a later loss of the tray host brings the
// window back.
void hideMainWindowToTray(platform::Application& app) {
  platform::ShellPlatform* shell = shellOf(app);
  if (app.hasWindow(kMain)) {
    app.emitTo(kMain, "obx-window-hide-to-tray", nullptr);
    if (shell != nullptr) {
      // A hidden window is reachable only through a tray icon that is really shown.
      if (shell->trayShown()) {
        shell->hideWindow(kMain);
      } else {
        shell->minimizeWindow(kMain);
      }
    }
  }
  setMainWindowVisible(app, false);
}

// Records the state and switches the two items, but does not move the window; callers do that
// first. Flag and items change under one lock, so two calls cannot interleave between them.
void setMainWindowVisible(platform::Application& app, bool visible) {
  DesktopShellState& state = app.state<DesktopShellState>();
  std::lock_guard lock(state.mutex_);
  state.flags_.mainWindowVisible = visible;
  setEach(state.trayItems_, {"tray-open"}, !visible);
  setEach(state.trayItems_, {"tray-hide"}, visible);
}

void setVaultUnlocked(platform::Application& app, bool unlocked) {
  DesktopShellState& state = app.state<DesktopShellState>();
  {
    // The block ends before syncGlobalShortcuts, which locks the same mutex through flags();
    // holding it across that call would deadlock.
    std::lock_guard lock(state.mutex_);
    state.flags_.vaultUnlocked = unlocked;
    setEach(state.trayItems_, trayLockFollowingIds(), unlocked);
    setEach(state.menuItems_, appMenuLockFollowingIds(), unlocked);
  }
  syncGlobalShortcuts(app);
}

// Until the first such event both preferences are false in Flags, although GlobalShortcutPrefs
// defaults to true, so an unlock alone registers nothing before the page has sent its preferences.
void storeShortcutPrefs(platform::Application& app, GlobalShortcutPrefs prefs) {
  DesktopShellState& state = app.state<DesktopShellState>();
  {
    std::lock_guard lock(state.mutex_);
    state.flags_.lockShortcutEnabled = prefs.lockEnabled;
    state.flags_.searchShortcutEnabled = prefs.searchEnabled;
  }
  syncGlobalShortcuts(app);
}

// Common end of tray items, menu items and shortcuts. The window is shown first so that the page
// acts in a visible window; without a main window only the flag and the tray items change.
void emitTrayAction(platform::Application& app, const std::string& action, const std::optional<std::string>& path) {
  showMainWindow(app);
  if (app.hasWindow(kMain)) app.emitTo(kMain, "obx-tray-action", TrayActionPayload{action, path}.toJson());
}

// Starts from nothing each time, so no record of earlier registrations is needed. Unlocked with
// lock off and search on, for example, it clears both and registers only search.
void syncGlobalShortcuts(platform::Application& app) {
  const DesktopShellState::Flags flags = app.state<DesktopShellState>().flags();
  platform::ShellPlatform* shell = shellOf(app);
  if (shell == nullptr) return;
  // A failure here is logged and does not stop the registrations below.
  if (!shell->unregisterAllShortcuts()) {
    app.state<DesktopShellState>().warn(kShortcutLogTarget, "failed to unregister global shortcuts");
  }
  // Leaving after the unregistering, not before it, is what drops the shortcuts when the vault is
  // locked.
  if (!flags.vaultUnlocked) return;
  if (flags.lockShortcutEnabled) registerGlobalShortcut(app, kLockAccelerator, "lock");
  if (flags.searchShortcutEnabled) registerGlobalShortcut(app, kSearchAccelerator, "focus-search");
}

void emitGlobalShortcutError(platform::Application& app, const std::string& action) {
  if (app.hasWindow(kMain)) app.emitTo(kMain, "obx-global-shortcut-error", {{"action", action}});
}

Result<void> buildAppMenu(platform::Application& app) {
  platform::ShellPlatform* shell = shellOf(app);
  if (shell == nullptr) return {};
  Result<platform::MenuItems> built =
      shell->installAppMenu(appMenuBar(), [&app](const std::string& id) { handleAppMenuEvent(app, id); });
  if (!built) return fail(built.error());
  // Collected in a local map and stored only when complete, so a missing id leaves menuItems_ as
  // it was.
  platform::MenuItems following;
  for (const std::string& id : appMenuLockFollowingIds()) {
    auto found = built.value().find(id);
    if (found == built.value().end()) return fail(fmt::format("the menu item {} was not built", id));
    following.emplace(id, found->second);
  }
  DesktopShellState& state = app.state<DesktopShellState>();
  std::lock_guard lock(state.mutex_);
  state.menuItems_ = std::move(following);
  return {};
}

Result<void> buildTray(platform::Application& app) {
  platform::ShellPlatform* shell = shellOf(app);
  if (shell == nullptr) return {};
  DesktopShellState& state = app.state<DesktopShellState>();
  const std::optional<platform::Icon>& icon = app.context().defaultWindowIcon;
  // A missing icon is no error: the start goes on, trayItems_ stays empty and later setEach calls
  // on it return at once.
  if (!icon) {
    state.warn(kTrayLogTarget, "system tray skipped: no default window icon");
    return {};
  }
  // The false keeps the menu off the left click, which handleTrayIconEvent takes to show the
  // window.
  platform::TraySpec spec{"main-tray", &*icon, false};
  Result<platform::MenuItems> built = shell->createTray(
      spec, trayMenu(), [&app](const std::string& id) { handleTrayMenuEvent(app, id); },
      [&app](const platform::TrayIconEvent& event) { handleTrayIconEvent(app, event); });
  if (!built) return fail(built.error());
  platform::MenuItems kept;
  // The lock-following ids plus Open and Hide, which setMainWindowVisible switches.
  for (const char* id : {"tray-open", "tray-hide", "tray-lock", "tray-new-asset", "tray-focus-search", "tray-settings"}) {
    auto found = built.value().find(id);
    if (found == built.value().end()) return fail(fmt::format("the tray item {} was not built", id));
    kept.emplace(id, found->second);
  }
  {
    std::lock_guard lock(state.mutex_);
    state.trayItems_ = std::move(kept);
  }
  // The tray is kept even with no host, since one may appear later; hideMainWindowToTray asks
  // trayShown afresh each time.
  if (!shell->trayShown()) {
    state.warn(kTrayLogTarget, "system tray icon not shown: no tray host on this desktop; closing the window minimises it");
  }
  // Should the tray host go away while the window is hidden in it, the window comes back.
  shell->onTrayShownChanged([&app](bool shown) {
    if (!shown && !app.state<DesktopShellState>().flags().mainWindowVisible) showMainWindow(app);
  });
  return {};
}

// The ids answered by the page or by hiding come first and work without a shell platform. The two
// window ids at the end need both shell and window, and an id that matches nothing is ignored.
void handleAppMenuEvent(platform::Application& app, const std::string& id) {
  if (id == "show-about") return emitTrayAction(app, "show-about");
  if (id == "preferences" || id == "settings") return emitTrayAction(app, "navigate", "/settings");
  if (id == "new-asset") return emitTrayAction(app, "new-asset");
  if (id == "import-backup") return emitTrayAction(app, "navigate", "/settings/recovery/backup");
  if (id == "export-backup") return emitTrayAction(app, "export-backup");
  if (id == "close-window") return hideMainWindowToTray(app);
  if (id == "lock") return emitTrayAction(app, "lock");
  if (id == "focus-search") return emitTrayAction(app, "focus-search");
  if (id == "check-updates") return emitTrayAction(app, "navigate", "/settings/platform/desktopUpdate");
  if (id == "open-help") return emitTrayAction(app, "open-marketing", "/help");
  if (id == "open-contact") return emitTrayAction(app, "open-marketing", "/contact");
  platform::ShellPlatform* shell = shellOf(app);
  if (shell == nullptr || !app.hasWindow(kMain)) return;
  if (id == "window-minimize") {
    shell->minimizeWindow(kMain);
  } else if (id == "window-zoom") {
    // An unknown answer counts as not maximised, so zoom then maximises.
    if (shell->isWindowMaximized(kMain).value_or(false)) {
      shell->unmaximizeWindow(kMain);
    } else {
      shell->maximizeWindow(kMain);
    }
  }
}

// The tray- prefix keeps these ids apart from the menu bar's: lock does nothing here, and
// tray-lock does nothing in handleAppMenuEvent.
void handleTrayMenuEvent(platform::Application& app, const std::string& id) {
  if (id == "tray-open") return showMainWindow(app);
  if (id == "tray-hide") return hideMainWindowToTray(app);
  if (id == "tray-lock") return emitTrayAction(app, "lock");
  if (id == "tray-new-asset") return emitTrayAction(app, "new-asset");
  if (id == "tray-focus-search") return emitTrayAction(app, "focus-search");
  if (id == "tray-settings") return emitTrayAction(app, "navigate", "/settings");
  if (id == "tray-quit") app.exit(0);
}

// A click arrives as a press and a release; acting on the release alone shows the window once per
// click.
void handleTrayIconEvent(platform::Application& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Released) {
    showMainWindow(app);
  }
}

// The flags are set last because setEach reaches only items that buildAppMenu and buildTray have
// stored; set earlier, the items would stay as built. The final setVaultUnlocked also runs the
// first shortcut synchronisation, which unregisters all and registers none.
Result<void> setupDesktopShell(platform::Application& app) {
  app.listen("obx-vault-unlocked-changed", [&app](const nlohmann::json& payload) {
    if (std::optional<bool> unlocked = readVaultUnlockedPayload(payload)) setVaultUnlocked(app, *unlocked);
  });
  app.listen("obx-global-shortcut-prefs",
             [&app](const nlohmann::json& payload) { storeShortcutPrefs(app, readGlobalShortcutPrefs(payload)); });
  if (Result<void> menu = buildAppMenu(app); !menu) return menu;
  if (Result<void> tray = buildTray(app); !tray) return tray;
  setMainWindowVisible(app, true);
  setVaultUnlocked(app, false);
  return {};
}

void onWindowEvent(platform::Application& app, std::string_view label, platform::WindowEvent event) {
  switch (event) {
    case platform::WindowEvent::CloseRequested:
      hideMainWindowToTray(app);
      break;
    case platform::WindowEvent::Focused:
      app.emitTo(label, "obx-window-focus", nullptr);
      emitOpenIntentsReady(app);
      break;
    case platform::WindowEvent::Blurred:
      app.emitTo(label, "obx-window-blur", nullptr);
      break;
    case platform::WindowEvent::PageGone:
      // The page's transaction ids went with it: nobody could finish those transactions.
      app.state<platform::SqlTransactions>().releaseWindow(label);
      break;
  }
}

}  // namespace obx::host
