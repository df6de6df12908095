/*
 * Stands in for a native frame by writing each request into plain members that a test can read,
 * and by keeping the handlers it is given so the test can fire them later. Menu building walks the
 * entries into item handles that write back to the shell's enabled maps. The failure knobs are
 * tested before menus, trays or shortcut registrations change, so a refused call leaves those as
 * they were.
 */
#include "platform/testing/fake_shell.h"

namespace obx::platform::testing {

namespace {

class FakeItem : public MenuItemHandle {
 public:
  // Keeps a reference to the shell's map, so a handle must not be used after the shell is gone.
  FakeItem(std::map<std::string, bool>& states, std::string id) : states_(states), id_(std::move(id)) {}
  Result<void> setEnabled(bool enabled) override {
    states_[id_] = enabled;
    return {};
  }

 private:
  std::map<std::string, bool>& states_;
  std::string id_;
};

// Flattens the tree: items inside submenus land in the same two maps as top-level ones, while the
// submenu itself and other kinds get no entry.
void collectItems(const std::vector<MenuEntry>& entries, std::map<std::string, bool>& states, MenuItems& items) {
  for (const MenuEntry& entry : entries) {
    if (entry.kind == MenuEntry::Kind::Submenu) collectItems(entry.entries, states, items);
    if (entry.kind != MenuEntry::Kind::Item) continue;
    states[entry.id] = true;
    items.emplace(entry.id, std::make_shared<FakeItem>(states, entry.id));
  }
}

}  // namespace

// Logs the call even for an unknown label; the result alone tells whether the window exists.
bool FakeShell::record(const std::string& what, std::string_view label) {
  calls.push_back(what + " " + std::string(label));
  return windows.count(std::string(label)) != 0;
}

bool FakeShell::maximizeWindow(std::string_view label) {
  maximized[std::string(label)] = true;
  return record("maximize", label);
}

bool FakeShell::unmaximizeWindow(std::string_view label) {
  maximized[std::string(label)] = false;
  return record("unmaximize", label);
}

std::optional<bool> FakeShell::isWindowMaximized(std::string_view label) {
  auto found = maximized.find(std::string(label));
  // No state is known until a maximize or unmaximize call, or the test itself, has set one.
  if (found == maximized.end()) return std::nullopt;
  return found->second;
}

Result<MenuItems> FakeShell::installAppMenu(const std::vector<MenuEntry>& bar, MenuHandler handler) {
  if (failAppMenu) return fail(*failAppMenu);
  appMenu = bar;
  appMenuHandler_ = std::move(handler);
  MenuItems items;
  collectItems(bar, appMenuEnabled, items);
  return items;
}

Result<MenuItems> FakeShell::createTray(const TraySpec& spec, const std::vector<MenuEntry>& menu, MenuHandler onMenu,
                                        std::function<void(const TrayIconEvent&)> onIcon) {
  if (failTray) return fail(*failTray);
  tray = spec;
  trayMenu = menu;
  trayHandler_ = std::move(onMenu);
  iconHandler_ = std::move(onIcon);
  MenuItems items;
  collectItems(menu, trayEnabled, items);
  return items;
}

void FakeShell::setTrayHost(bool present) {
  bool before = trayShown();
  trayHost = present;
  // Reports changes in visibility, not in the host: before createTray, switching the host on goes
  // from false to false and calls nothing.
  if (before != trayShown() && trayShownChanged_) trayShownChanged_(trayShown());
}

void FakeShell::pressShortcut(const std::string& accelerator) {
  auto found = shortcutHandlers_.find(accelerator);
  if (found == shortcutHandlers_.end()) return;
  // A copy, because the handler may unregister its own shortcut; the stored function would then be
  // destroyed while running, before Released is sent.
  auto handler = found->second;
  handler(ShortcutState::Pressed);
  handler(ShortcutState::Released);
}

Result<void> FakeShell::registerShortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) {
  calls.push_back("register " + accelerator);
  if (refuse.count(accelerator) != 0) return fail("the key combination is held by another program");
  registered.insert(accelerator);
  shortcutHandlers_[accelerator] = std::move(handler);
  return {};
}

Result<void> FakeShell::unregisterShortcut(const std::string& accelerator) {
  calls.push_back("unregister " + accelerator);
  // Erasing an accelerator that was not registered does nothing, and the call still succeeds.
  registered.erase(accelerator);
  shortcutHandlers_.erase(accelerator);
  return {};
}

Result<void> FakeShell::unregisterAllShortcuts() {
  calls.push_back("unregister all");
  if (failUnregisterAll) return fail("the display refused");
  registered.clear();
  shortcutHandlers_.clear();
  return {};
}

}  // namespace obx::platform::testing
