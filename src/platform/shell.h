// The native frame around the windows: window operations by label, one application menu bar, a tray
// icon with its menu, and system-wide keyboard shortcuts. A web view backend that has windows of its
// own offers it (WebViewBackend::shell); the host's desktop shell drives it. Every call runs on the
// main thread, and every handler given here is called there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace obx::platform {

struct Icon;

// The platform's own menu items: they act by themselves and report nothing.
enum class PlatformMenuItem { Quit, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct MenuEntry {
  enum class Kind { Item, Separator, Platform, Submenu };
  Kind kind = Kind::Item;
  std::string id;           // Item: what the menu handler receives
  std::string text;         // Item, Submenu; Platform: empty for the platform's own text
  std::string accelerator;  // Item: e.g. "CmdOrCtrl+Shift+L" (see accelerator.h); empty: none
  PlatformMenuItem platformItem = PlatformMenuItem::Quit;
  std::vector<MenuEntry> entries;  // Submenu

  static MenuEntry item(std::string id, std::string text, std::string accelerator = {});
  static MenuEntry separator();
  static MenuEntry platform(PlatformMenuItem which, std::string text = {});
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> entries);
};

// A built custom item whose enabled state can change. An id shown in several places of one menu has
// one handle that switches all of them.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual Result<void> setEnabled(bool enabled) = 0;
};
using MenuItems = std::map<std::string, std::shared_ptr<MenuItemHandle>, std::less<>>;
using MenuHandler = std::function<void(const std::string& id)>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};

struct TraySpec {
  std::string id;
  const Icon* icon = nullptr;
  bool menuOnLeftClick = false;
};

enum class ShortcutState { Pressed, Released };

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;

  // Window operations; false when the window does not exist or the platform refused.
  virtual bool showWindow(std::string_view label) = 0;
  virtual bool hideWindow(std::string_view label) = 0;
  virtual bool focusWindow(std::string_view label) = 0;
  virtual bool minimizeWindow(std::string_view label) = 0;
  virtual bool maximizeWindow(std::string_view label) = 0;
  virtual bool unmaximizeWindow(std::string_view label) = 0;
  // nullopt when the state cannot be read.
  virtual std::optional<bool> isWindowMaximized(std::string_view label) = 0;

  // Builds the menu bar, shows it in every window and sends custom items' ids to `handler`. Answers
  // the handles of all custom items by id, or the first failure.
  virtual Result<MenuItems> installAppMenu(const std::vector<MenuEntry>& bar, MenuHandler handler) = 0;

  // Builds the tray icon with its menu; the handles of the menu's custom items by id.
  virtual Result<MenuItems> createTray(const TraySpec& spec, const std::vector<MenuEntry>& menu, MenuHandler onMenu,
                                       std::function<void(const TrayIconEvent&)> onIcon) = 0;
  // True while a tray host of the desktop really shows the icon: without one, a window hidden "to the
  // tray" could not be brought back.
  virtual bool trayShown() const = 0;
  // Called whenever trayShown() changes.
  virtual void onTrayShownChanged(std::function<void(bool shown)> handler) = 0;

  // System-wide shortcuts in accelerator notation; the error is the platform's reason.
  virtual Result<void> registerShortcut(const std::string& accelerator,
                                        std::function<void(ShortcutState)> handler) = 0;
  virtual Result<void> unregisterShortcut(const std::string& accelerator) = 0;
  virtual Result<void> unregisterAllShortcuts() = 0;
  virtual bool isShortcutRegistered(const std::string& accelerator) const = 0;
};

}  // namespace obx::platform
