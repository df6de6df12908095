// The native frame of the desktop backend: window operations on the backend's GTK windows, a
// GtkMenuBar with accelerators above each window's web view, the tray icon, and global shortcuts
// through keybinder (X11 only; elsewhere each registration fails with the reason).
//
// The tray icon: an indicator of libayatana-appindicator, shown whenever a StatusNotifier host takes
// it (its host opens the menu; it reports no clicks), and while none has it, a status icon for XEmbed
// trays (left click reported, right click opens the menu), which embeds itself whenever such a tray
// runs. trayShown() is true while either is really shown; both follow trays that come and go. An
// indicator that a present host has not registered within two seconds is made again (three times at
// most, then the status icon stands in).
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/desktop/desktop_backend.h"
#include "platform/shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace obx::platform {

class GtkShell : public ShellPlatform {
 public:
  // `iconDir`: a folder where the tray's icon image may be written.
  GtkShell(DesktopBackend& backend, std::string iconDir);
  ~GtkShell() override;

  bool showWindow(std::string_view label) override;
  bool hideWindow(std::string_view label) override;
  bool focusWindow(std::string_view label) override;
  bool minimizeWindow(std::string_view label) override;
  bool maximizeWindow(std::string_view label) override;
  bool unmaximizeWindow(std::string_view label) override;
  std::optional<bool> isWindowMaximized(std::string_view label) override;

  Result<MenuItems> installAppMenu(const std::vector<MenuEntry>& bar, MenuHandler handler) override;
  Result<MenuItems> createTray(const TraySpec& spec, const std::vector<MenuEntry>& menu, MenuHandler onMenu,
                               std::function<void(const TrayIconEvent&)> onIcon) override;
  bool trayShown() const override;
  void onTrayShownChanged(std::function<void(bool)> handler) override;

  Result<void> registerShortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override;
  Result<void> unregisterShortcut(const std::string& accelerator) override;
  Result<void> unregisterAllShortcuts() override;
  bool isShortcutRegistered(const std::string& accelerator) const override;

  // Called by the indicator when a StatusNotifier host takes or drops the icon.
  void trayConnectionChanged(bool connected);
  // Called a moment after the indicator is made while a host is present.
  void indicatorStartCheck();
  // Called when the status icon is embedded in, or leaves, an XEmbed tray.
  void statusIconEmbeddedChanged();
  void trayIconEvent(const TrayIconEvent& event);
  void popUpTrayMenu();

 private:
  GtkWindow* window(std::string_view label) const;
  void startIndicator();

  DesktopBackend& backend_;
  std::string iconDir_;
  AppIndicator* indicator_ = nullptr;
  std::string trayId_;
  bool indicatorRegistered_ = false;
  int indicatorRestarts_ = 0;
  guint indicatorCheck_ = 0;
  GtkStatusIcon* statusIcon_ = nullptr;
  bool statusIconEmbedded_ = false;
  std::function<void(const TrayIconEvent&)> onIcon_;
  GtkWidget* trayMenu_ = nullptr;
  bool statusNotifierConnected_ = false;
  std::function<void(bool)> trayShownChanged_;
  std::shared_ptr<MenuHandler> appMenuHandler_;
  std::shared_ptr<MenuHandler> trayHandler_;
  struct Shortcut;
  std::map<std::string, std::unique_ptr<Shortcut>> shortcuts_;  // by accelerator as given
};

}  // namespace obx::platform
