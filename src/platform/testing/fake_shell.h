// A native frame for tests: records every window operation and shortcut call in order, keeps the
// built menus with their items' enabled states, and lets the test press items, click the tray icon,
// press shortcuts, refuse registrations and switch the tray host on and off.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace obx::platform::testing {

class FakeShell : public ShellPlatform {
 public:
  // What the platform does, in order: "show main", "hide main", "focus main", "minimize main",
  // "register <accelerator>", "unregister all", ...
  std::vector<std::string> calls;

  // Enabled state of each custom item by id, per menu; each item starts enabled, as built.
  std::map<std::string, bool> appMenuEnabled;
  std::map<std::string, bool> trayEnabled;
  std::vector<MenuEntry> appMenu;
  std::vector<MenuEntry> trayMenu;
  std::optional<TraySpec> tray;
  std::set<std::string> registered;

  // Knobs.
  bool trayHost = false;                 // whether a tray host shows the icon once created
  std::set<std::string> refuse;          // accelerators whose registration fails
  bool failUnregisterAll = false;
  std::optional<std::string> failAppMenu;  // the error installAppMenu answers
  std::optional<std::string> failTray;     // the error createTray answers
  std::set<std::string> windows = {"main"};
  std::map<std::string, bool> maximized;

  // Acting as the user.
  void chooseAppMenu(const std::string& id) { appMenuHandler_(id); }
  void chooseTray(const std::string& id) { trayHandler_(id); }
  void clickTray(const TrayIconEvent& event) { iconHandler_(event); }
  // Pressed then released, as a keyboard does.
  void pressShortcut(const std::string& accelerator);
  void setTrayHost(bool present);

  bool showWindow(std::string_view label) override { return record("show", label); }
  bool hideWindow(std::string_view label) override { return record("hide", label); }
  bool focusWindow(std::string_view label) override { return record("focus", label); }
  bool minimizeWindow(std::string_view label) override { return record("minimize", label); }
  bool maximizeWindow(std::string_view label) override;
  bool unmaximizeWindow(std::string_view label) override;
  std::optional<bool> isWindowMaximized(std::string_view label) override;

  Result<MenuItems> installAppMenu(const std::vector<MenuEntry>& bar, MenuHandler handler) override;
  Result<MenuItems> createTray(const TraySpec& spec, const std::vector<MenuEntry>& menu, MenuHandler onMenu,
                               std::function<void(const TrayIconEvent&)> onIcon) override;
  bool trayShown() const override { return tray.has_value() && trayHost; }
  void onTrayShownChanged(std::function<void(bool)> handler) override { trayShownChanged_ = std::move(handler); }

  Result<void> registerShortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override;
  Result<void> unregisterShortcut(const std::string& accelerator) override;
  Result<void> unregisterAllShortcuts() override;
  bool isShortcutRegistered(const std::string& accelerator) const override { return registered.count(accelerator) != 0; }

 private:
  bool record(const std::string& what, std::string_view label);

  MenuHandler appMenuHandler_ = [](const std::string&) {};
  MenuHandler trayHandler_ = [](const std::string&) {};
  std::function<void(const TrayIconEvent&)> iconHandler_ = [](const TrayIconEvent&) {};
  std::function<void(bool)> trayShownChanged_;
  std::map<std::string, std::function<void(ShortcutState)>> shortcutHandlers_;
};

}  // namespace obx::platform::testing
