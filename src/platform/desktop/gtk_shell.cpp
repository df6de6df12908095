/*
 * Carries out the GTK side of the desktop backend: window changes by label, the menu bar, the tray
 * icon with its menu, and global shortcuts. Menu bar and tray menu are built by the same recursive
 * fillMenu, and a click travels from the GTK signal, through a record owned by that signal's
 * closure, to the shared MenuHandler. The tray keeps an indicator for StatusNotifier hosts and a
 * GTK status icon side by side, and statusNotifierConnected_ decides which one is in use.
 * Connection, embedding and timer callbacks update that state and report when the tray as a whole
 * appears or disappears. They hold a plain pointer to the shell, so the destructor cuts them off
 * before it releases anything.
 */
#include "platform/desktop/gtk_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/accelerator.h"
#include "platform/application.h"
#include "platform/desktop/desktop_window.h"

namespace obx::platform {

namespace {

// Serves as both file name and icon name: createTray writes it with .png into iconDir_, and
// startIndicator passes the bare name with that directory as the search path. The two uses must
// stay in step or the indicator finds no image.
constexpr const char* kTrayIconName = "obx-vault-tray";
// How long an indicator may take to be registered with a host that is present before it is made again,
// and how many times it is made again before the status icon stands in.
constexpr guint kIndicatorStartMs = 2000;
constexpr int kIndicatorRestarts = 3;

// One handle per custom id; an id shown in several places switches all its widgets.
class GtkItem : public MenuItemHandle {
 public:
  ~GtkItem() override {
    for (GtkWidget* widget : widgets_) g_object_unref(widget);
  }
  // The handle takes its own reference, so setEnabled still reaches valid memory after GTK has
  // destroyed the menu the widget was in.
  void add(GtkWidget* widget) { widgets_.push_back(GTK_WIDGET(g_object_ref(widget))); }
  Result<void> setEnabled(bool enabled) override {
    for (GtkWidget* widget : widgets_) gtk_widget_set_sensitive(widget, enabled);
    return {};
  }

 private:
  std::vector<GtkWidget*> widgets_;
};

// Signal data for one item widget. Sharing the handler means a menu built earlier goes on calling
// the handler it was built with, even after installAppMenu has stored a newer one.
struct Activation {
  std::shared_ptr<MenuHandler> handler;
  std::string id;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  // The handler may rebuild or hide things; keep it alive for the call.
  std::shared_ptr<MenuHandler> handler = activation->handler;
  // Both tests are needed: the pointer can be set while the function it points to is empty.
  if (handler && *handler) (*handler)(activation->id);
}

// GLib calls this when the signal's closure is finalized, after the handler is disconnected or the
// widget is gone, so the record lives as long as the connection that uses it.
void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// What a platform item does on the window it belongs to.
struct PlatformAction {
  DesktopBackend* backend;
  // Window and view are null for a tray menu, which belongs to no window. Of the platform items
  // only Quit then has an effect; the others are checked for null and do nothing.
  GtkWindow* window;
  WebKitWebView* view;
  PlatformMenuItem which;
};

void onPlatformActivate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<PlatformAction*>(data);
  switch (action->which) {
    case PlatformMenuItem::Quit:
      action->backend->quit(0);
      break;
    case PlatformMenuItem::Cut:
      if (action->view != nullptr) webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PlatformMenuItem::Copy:
      if (action->view != nullptr) webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PlatformMenuItem::Paste:
      if (action->view != nullptr) webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PlatformMenuItem::SelectAll:
      if (action->view != nullptr) {
        webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      }
      break;
    case PlatformMenuItem::Minimize:
      if (action->window != nullptr) gtk_window_iconify(action->window);
      break;
    case PlatformMenuItem::Maximize:
      if (action->window == nullptr) break;
      // The state is read at the moment of the click, so one item works as a toggle, also when the
      // user has maximized the window by other means.
      if (gtk_window_is_maximized(action->window)) {
        gtk_window_unmaximize(action->window);
      } else {
        gtk_window_maximize(action->window);
      }
      break;
  }
}

void freePlatformAction(gpointer data, GClosure*) { delete static_cast<PlatformAction*>(data); }

const char* platformText(PlatformMenuItem which) {
  switch (which) {
    case PlatformMenuItem::Quit:
      return "Quit";
    case PlatformMenuItem::Cut:
      return "Cut";
    case PlatformMenuItem::Copy:
      return "Copy";
    case PlatformMenuItem::Paste:
      return "Paste";
    case PlatformMenuItem::SelectAll:
      return "Select All";
    case PlatformMenuItem::Minimize:
      return "Minimize";
    case PlatformMenuItem::Maximize:
      return "Maximize";
  }
  return "";
}

// What fillMenu carries through its recursion. installAppMenu keeps one MenuBuild for all windows
// and changes only the window, view and accelerator group, so items gathers the widgets of every
// window.
struct MenuBuild {
  std::shared_ptr<MenuHandler> handler;
  GtkAccelGroup* accelerators = nullptr;  // none in the tray
  DesktopBackend* backend = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, std::shared_ptr<GtkItem>, std::less<>> items;
};

// Appends the entries to shell in order and stops at the first failure. What was appended by then
// stays in shell, so the caller has to destroy the shell; the widget still in hand is released
// here.
Result<void> fillMenu(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, MenuBuild& build) {
  for (const MenuEntry& entry : entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        if (build.accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), build.accelerators);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        if (Result<void> filled = fillMenu(GTK_MENU_SHELL(submenu), entry.entries, build); !filled) {
          // A new widget has only a floating reference. Sinking makes it a real one, so that the
          // unref destroys the widget together with its submenu and signal records.
          g_object_ref_sink(widget);
          g_object_unref(widget);
          return filled;
        }
        break;
      }
      case MenuEntry::Kind::Platform: {
        const std::string text = entry.text.empty() ? platformText(entry.platformItem) : entry.text;
        widget = gtk_menu_item_new_with_label(text.c_str());
        g_signal_connect_data(widget, "activate", G_CALLBACK(onPlatformActivate),
                              new PlatformAction{build.backend, build.window, build.view, entry.platformItem},
                              freePlatformAction, GConnectFlags(0));
        break;
      }
      case MenuEntry::Kind::Item: {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        // Without an accelerator group, as in the tray, the accelerator text is skipped without
        // being parsed, so a bad one fails only in the menu bar.
        if (!entry.accelerator.empty() && build.accelerators != nullptr) {
          Result<std::string> gtkText = toGtkAccelerator(entry.accelerator);
          // Stays 0 both when the text cannot be converted and when GTK does not know the key, so
          // one test below catches both; gtkText then tells which message to give.
          guint key = 0;
          GdkModifierType modifiers = GdkModifierType(0);
          if (gtkText) gtk_accelerator_parse(gtkText.value().c_str(), &key, &modifiers);
          if (key == 0) {
            g_object_ref_sink(widget);
            g_object_unref(widget);
            return fail(fmt::format("menu item {}: {}", entry.id,
                                    gtkText ? "the key is not known on this display" : gtkText.error()));
          }
          // The key press emits the same activate signal as a click, so onActivate serves both.
          // The visible flag shows the key beside the label.
          gtk_widget_add_accelerator(widget, "activate", build.accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
        }
        g_signal_connect_data(widget, "activate", G_CALLBACK(onActivate), new Activation{build.handler, entry.id},
                              freeActivation, GConnectFlags(0));
        // The first widget of an id makes the handle and later ones join it: an item shown in
        // three windows gives one handle with three widgets, and setEnabled(false) greys out all
        // three.
        auto& item = build.items[entry.id];
        if (!item) item = std::make_shared<GtkItem>();
        item->add(widget);
        break;
      }
    }
    // The shell takes over the floating reference here, so from now on the widget is destroyed
    // with the menu.
    gtk_menu_shell_append(shell, widget);
  }
  return {};
}

// The handles are shared with the map, so they outlast the MenuBuild, which is a local of the
// calling method.
MenuItems handles(const MenuBuild& build) {
  MenuItems out;
  for (const auto& [id, item] : build.items) out.emplace(id, item);
  return out;
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<GtkShell*>(data)->trayConnectionChanged(connected != FALSE);
}

// Runs once per timer. indicatorStartCheck may start a new timer while this one is running;
// removing this source leaves the new one alone.
gboolean onIndicatorStartCheck(gpointer data) {
  static_cast<GtkShell*>(data)->indicatorStartCheck();
  return G_SOURCE_REMOVE;
}

void onEmbeddedChanged(GObject*, GParamSpec*, gpointer data) { static_cast<GtkShell*>(data)->statusIconEmbeddedChanged(); }

void onStatusIconActivate(GtkStatusIcon*, gpointer data) {
  // A left click, reported when it ends.
  static_cast<GtkShell*>(data)->trayIconEvent({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Released});
}

void onStatusIconPopup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  shell->trayIconEvent({TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Released});
  shell->popUpTrayMenu();
}

// Whether a StatusNotifier host is registered with the session's watcher right now.
bool statusNotifierHostPresent() {
  // Every failure counts as no host: no session bus, no watcher, a timeout or an answer that is
  // not a boolean all give false.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Asking must not launch a watcher, hence the no-auto-start flag. The call blocks the calling
  // thread, for at most 2000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool present = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace

// Keeps the GTK form of the keys, which is needed again for unbinding, and the handler, whose
// address keybinder holds while the shortcut is bound. A Shortcut must therefore stay at one place
// in memory until it is unbound.
struct GtkShell::Shortcut {
  std::string keystring;
  std::function<void(ShortcutState)> handler;
};

namespace {

void onShortcut(const char*, void* data) {
  // keybinder reports presses only.
  auto* shortcut = static_cast<std::function<void(ShortcutState)>*>(data);
  if (*shortcut) (*shortcut)(ShortcutState::Pressed);
}

}  // namespace

GtkShell::GtkShell(DesktopBackend& backend, std::string iconDir) : backend_(backend), iconDir_(std::move(iconDir)) {
  keybinder_init();
  // With cooked accelerators off, keys are matched by their plain symbol plus modifiers: Shift
  // with 1 is bound as that pair, not as an exclamation mark.
  keybinder_set_use_cooked_accelerators(FALSE);
}

GtkShell::~GtkShell() {
  // Unbinding comes before clearing, because keybinder still points at the handlers inside the
  // shortcuts.
  for (auto& [accelerator, shortcut] : shortcuts_) keybinder_unbind_all(shortcut->keystring.c_str());
  shortcuts_.clear();
  if (indicatorCheck_ != 0) g_source_remove(indicatorCheck_);
  if (indicator_ != nullptr) {
    // Something else may still hold a reference to the indicator. Disconnecting first keeps its
    // later signals from calling into a destroyed shell.
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (statusIcon_ != nullptr) {
    g_signal_handlers_disconnect_by_data(statusIcon_, this);
    g_object_unref(statusIcon_);
  }
  if (trayMenu_ != nullptr) g_object_unref(trayMenu_);
}

// Gives null for an unknown label, which the window methods below turn into false, or into nullopt
// in isWindowMaximized.
GtkWindow* GtkShell::window(std::string_view label) const {
  DesktopBackend::Window* found = backend_.findWindow(label);
  return found != nullptr ? GTK_WINDOW(found->window) : nullptr;
}

bool GtkShell::showWindow(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return false;
  // Showing alone does not bring back a minimized window, so it is restored first.
  gtk_window_deiconify(target);
  gtk_widget_show(GTK_WIDGET(target));
  return true;
}

bool GtkShell::hideWindow(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return false;
  gtk_widget_hide(GTK_WIDGET(target));
  return true;
}

bool GtkShell::focusWindow(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return false;
  // Presenting also shows a hidden window and restores a minimized one, so showWindow need not be
  // called before.
  gtk_window_present(target);
  return true;
}

bool GtkShell::minimizeWindow(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return false;
  gtk_window_iconify(target);
  return true;
}

// Maximizing is a request to the window manager. True means that the window was found, not that
// its state has already changed.
bool GtkShell::maximizeWindow(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return false;
  gtk_window_maximize(target);
  return true;
}

bool GtkShell::unmaximizeWindow(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return false;
  gtk_window_unmaximize(target);
  return true;
}

std::optional<bool> GtkShell::isWindowMaximized(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return std::nullopt;
  return gtk_window_is_maximized(target) != FALSE;
}

Result<MenuItems> GtkShell::installAppMenu(const std::vector<MenuEntry>& bar, MenuHandler handler) {
  appMenuHandler_ = std::make_shared<MenuHandler>(std::move(handler));
  MenuBuild build;
  build.handler = appMenuHandler_;
  build.backend = &backend_;
  std::vector<std::pair<DesktopBackend::Window*, GtkWidget*>> built;
  // A widget can have only one parent, so each window gets a menu bar and an accelerator group of
  // its own, built from the same entries.
  for (DesktopBackend::Window* target : backend_.allWindows()) {
    build.window = GTK_WINDOW(target->window);
    build.view = target->view;
    build.accelerators = gtk_accel_group_new();
    GtkWidget* menuBar = gtk_menu_bar_new();
    Result<void> filled = fillMenu(GTK_MENU_SHELL(menuBar), bar, build);
    if (!filled) {
      g_object_ref_sink(menuBar);
      g_object_unref(menuBar);
      g_object_unref(build.accelerators);
      // The bars already placed in earlier windows are taken out again: a failure in the third
      // window removes those of the first two.
      for (auto& [w, b] : built) gtk_widget_destroy(b);
      return fail(filled.error());
    }
    gtk_window_add_accel_group(build.window, build.accelerators);
    // The window holds its own reference to the group by now, so the one from its creation is
    // dropped.
    g_object_unref(build.accelerators);
    gtk_box_pack_start(GTK_BOX(target->box), menuBar, FALSE, FALSE, 0);
    // Packing puts the bar behind the web view already in the box; position 0 moves it to the top.
    gtk_box_reorder_child(GTK_BOX(target->box), menuBar, 0);
    gtk_widget_show_all(menuBar);
    built.emplace_back(target, menuBar);
  }
  return handles(build);
}

Result<MenuItems> GtkShell::createTray(const TraySpec& spec, const std::vector<MenuEntry>& menu, MenuHandler onMenu,
                                       std::function<void(const TrayIconEvent&)> onIcon) {
  // Both pointers stay null until the image is written and the menu is built, so a failed call can
  // be repeated, but a second tray is refused.
  if (indicator_ != nullptr || statusIcon_ != nullptr) return fail("the tray already exists");
  // gdk-pixbuf is given the bytes without their length and would read past a buffer that is too
  // short. The size must match exactly: an icon of 32 by 32 needs 32 * 32 * 4 = 4096 bytes.
  if (spec.icon == nullptr || spec.icon->rgba.size() != std::size_t{spec.icon->width} * spec.icon->height * 4 ||
      spec.icon->width == 0) {
    return fail("the tray icon image is not RGBA of its size");
  }
  std::error_code ignored;
  // The error is dropped because a missing directory shows up just below, when saving the image
  // fails with a reason.
  std::filesystem::create_directories(iconDir_, ignored);
  const std::string iconPath = (std::filesystem::path(iconDir_) / (std::string(kTrayIconName) + ".png")).string();
  // The pixbuf borrows the pixels instead of copying them, so spec.icon has to live until the
  // unref below.
  GdkPixbuf* image = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(spec.icon->rgba.data()),
                                              GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon->width),
                                              static_cast<int>(spec.icon->height),
                                              static_cast<int>(spec.icon->width * 4), nullptr, nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(image, iconPath.c_str(), "png", &error, nullptr);
  g_object_unref(image);
  if (!saved) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot write the tray icon: " + reason);
  }

  trayHandler_ = std::make_shared<MenuHandler>(std::move(onMenu));
  MenuBuild build;
  build.handler = trayHandler_;
  build.backend = &backend_;
  GtkWidget* trayMenu = gtk_menu_new();
  // The tray menu has no parent to own it, so the shell holds the reference itself, until the
  // destructor or the failure path below releases it.
  g_object_ref_sink(trayMenu);
  if (Result<void> filled = fillMenu(GTK_MENU_SHELL(trayMenu), menu, build); !filled) {
    g_object_unref(trayMenu);
    return fail(filled.error());
  }
  gtk_widget_show_all(trayMenu);
  trayMenu_ = trayMenu;

  onIcon_ = std::move(onIcon);

  // The status icon is GTK's older tray interface: what XEmbed trays show. It stands in while no
  // StatusNotifier host has taken the indicator.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  statusIcon_ = gtk_status_icon_new_from_file(iconPath.c_str());
  gtk_status_icon_set_name(statusIcon_, spec.id.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(statusIcon_, "notify::embedded", G_CALLBACK(onEmbeddedChanged), this);
  g_signal_connect(statusIcon_, "activate", G_CALLBACK(onStatusIconActivate), this);
  g_signal_connect(statusIcon_, "popup-menu", G_CALLBACK(onStatusIconPopup), this);

  // The indicator's own stand-in would be a second icon: ours is used instead.
  auto* indicatorClass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  // These slots belong to the class, so the change reaches every AppIndicator in the process. It
  // has to be in place before startIndicator makes the first one.
  indicatorClass->fallback = nullptr;
  indicatorClass->unfallback = nullptr;
  g_type_class_unref(indicatorClass);
  // Must be known before startIndicator, which starts its check timer only when a host is present.
  statusNotifierConnected_ = statusNotifierHostPresent();
  trayId_ = spec.id;
  startIndicator();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(statusIcon_, !statusNotifierConnected_);
  // Only a first reading: a tray usually embeds the icon later, and statusIconEmbeddedChanged then
  // updates the value.
  statusIconEmbedded_ = !statusNotifierConnected_ && gtk_status_icon_is_embedded(statusIcon_) != FALSE;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return handles(build);
}

void GtkShell::startIndicator() {
  indicator_ = app_indicator_new_with_path(trayId_.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           iconDir_.c_str());
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged), this);
  app_indicator_set_menu(indicator_, GTK_MENU(trayMenu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator asks for the session bus and watches for the host's watcher at once; when the watcher
  // is found first (a busy machine), it never registers, says nothing and stays unregistered for good.
  // With a host present it is given a moment, then made again.
  indicatorRegistered_ = false;
  if (statusNotifierConnected_) indicatorCheck_ = g_timeout_add(kIndicatorStartMs, onIndicatorStartCheck, this);
}

void GtkShell::indicatorStartCheck() {
  // This timer is spent. Clearing its id first keeps the destructor from removing a source that no
  // longer exists, and leaves room for the id startIndicator may store below.
  indicatorCheck_ = 0;
  if (indicator_ == nullptr || indicatorRegistered_ || !statusNotifierConnected_) return;
  if (!statusNotifierHostPresent()) return;  // the host left: the indicator registers when one comes back
  // If a host stays present but the indicator never registers, checks run about 2, 4, 6 and 8
  // seconds after the start. The first three make a new indicator and the fourth gives up. The
  // last indicator is kept, so a late connection signal can still switch back to it.
  if (indicatorRestarts_ >= kIndicatorRestarts) {
    trayConnectionChanged(false);  // the status icon stands in
    return;
  }
  ++indicatorRestarts_;
  // Disposing takes the old indicator off the bus (its object, its watch, its menu) even while a callback
  // of its own still holds it; whatever of it is still on the way finds it disconnected and does nothing.
  g_signal_handlers_disconnect_by_data(indicator_, this);
  // The indicator's dispose releases its menu server without forgetting it, so it would release it again
  // when its last reference goes: the server is taken from it first.
  g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(indicator_));
  g_object_unref(indicator_);
  startIndicator();
}

// The status icon counts only once a tray has embedded it. With neither a host nor an older tray
// on the desktop, the result is false although the icon is set visible.
bool GtkShell::trayShown() const { return statusNotifierConnected_ || statusIconEmbedded_; }

void GtkShell::statusIconEmbeddedChanged() {
  const bool before = trayShown();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  statusIconEmbedded_ = statusIcon_ != nullptr && !statusNotifierConnected_ &&
                        gtk_status_icon_get_visible(statusIcon_) && gtk_status_icon_is_embedded(statusIcon_) != FALSE;
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool after = trayShown();
  if (before != after && trayShownChanged_) trayShownChanged_(after);
}

void GtkShell::trayIconEvent(const TrayIconEvent& event) {
  if (onIcon_) onIcon_(event);
}

void GtkShell::popUpTrayMenu() {
  // Without an event argument GTK places the menu by the event being handled. There is no menu
  // until createTray has built one.
  if (trayMenu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(trayMenu_), nullptr);
}

// Replaces the previous handler and does not report the present state; a caller that needs it
// reads trayShown.
void GtkShell::onTrayShownChanged(std::function<void(bool)> handler) { trayShownChanged_ = std::move(handler); }

void GtkShell::trayConnectionChanged(bool connected) {
  // Set here but not cleared on a disconnect: an indicator that has registered once is not made
  // again by indicatorStartCheck.
  if (connected) indicatorRegistered_ = true;
  const bool before = trayShown();
  // Stored before the status icon is switched, since hiding it can emit notify::embedded and
  // statusIconEmbeddedChanged must see the new state. A change from an embedded status icon to the
  // indicator thus counts as shown throughout and reports nothing.
  statusNotifierConnected_ = connected;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (statusIcon_ != nullptr) {
    gtk_status_icon_set_visible(statusIcon_, !connected);
    statusIconEmbedded_ = !connected && gtk_status_icon_is_embedded(statusIcon_) != FALSE;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool after = trayShown();
  // When the host leaves, the status icon may not be embedded yet. The handler then gets false
  // here, and true from statusIconEmbeddedChanged once a tray takes the icon.
  if (before != after && trayShownChanged_) trayShownChanged_(after);
}

Result<void> GtkShell::registerShortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) {
  if (!keybinder_supported()) return fail("global shortcuts need an X11 display");
  Result<std::string> keystring = toGtkAccelerator(accelerator);
  if (!keystring) return fail(keystring.error());
  if (shortcuts_.count(accelerator) != 0) return fail(fmt::format("{} is already registered", accelerator));
  auto shortcut = std::make_unique<Shortcut>(Shortcut{keystring.value(), std::move(handler)});
  // keybinder keeps the handler's address. The Shortcut is on the heap, so moving its unique_ptr
  // into the map afterwards leaves that address valid; if binding fails, the Shortcut is simply
  // dropped.
  if (!keybinder_bind(shortcut->keystring.c_str(), onShortcut, &shortcut->handler)) {
    return fail(fmt::format("{} is taken by another program or cannot be grabbed", accelerator));
  }
  shortcuts_.emplace(accelerator, std::move(shortcut));
  return {};
}

Result<void> GtkShell::unregisterShortcut(const std::string& accelerator) {
  auto found = shortcuts_.find(accelerator);
  if (found == shortcuts_.end()) return fail(fmt::format("{} is not registered", accelerator));
  // Unbinding needs the keystring and must end keybinder's use of the handler, so it comes before
  // the erase.
  keybinder_unbind_all(found->second->keystring.c_str());
  shortcuts_.erase(found);
  return {};
}

// Succeeds with nothing registered too, unlike unregisterShortcut, which fails for an unknown
// accelerator.
Result<void> GtkShell::unregisterAllShortcuts() {
  for (auto& [accelerator, shortcut] : shortcuts_) keybinder_unbind_all(shortcut->keystring.c_str());
  shortcuts_.clear();
  return {};
}

// Looks up the text as it was given to registerShortcut, not its GTK form.
bool GtkShell::isShortcutRegistered(const std::string& accelerator) const { return shortcuts_.count(accelerator) != 0; }

}  // namespace obx::platform
