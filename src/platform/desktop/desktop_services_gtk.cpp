/*
 * Puts the host services a page can ask for onto GTK, libnotify, GIO and the session bus, each
 * behind an interface that the factory functions at the end hand out as shared pointers. The
 * dialogs return only once they are answered, and look up window "main" at each call through a
 * borrowed backend, which must outlive them. The badge and the keep-awake hold may start without a
 * bus connection; they fetch it at first use and own a reference to it. GLib errors become failed
 * results with a readable reason, while a cancelled dialog is a success without a value.
 */
#include "platform/desktop/desktop_services_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/desktop/desktop_window.h"

namespace obx::platform {

namespace {

// Copies the message before freeing the error, and leaves the caller's pointer null so that it can
// be passed to another GLib call. The fallback covers a failure that set no error, as when
// release() has no bus to call.
std::string takeError(GError*& error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// Null when there is no window "main"; GTK accepts that as a parent and shows the dialog on its
// own.
GtkWindow* mainWindow(DesktopBackend& backend) {
  DesktopBackend::Window* window = backend.findWindow("main");
  return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
}

// Turns one filter into GTK glob patterns, one for each extension. The chooser takes over the new
// filter object, so it is not freed here.
void addFilter(GtkFileChooser* chooser, const SaveFilter& filter) {
  GtkFileFilter* gtkFilter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtkFilter, filter.name.c_str());
  // A filter without endings ("All files") shows every file; with no pattern GTK would show none.
  if (filter.extensions.empty()) gtk_file_filter_add_pattern(gtkFilter, "*");
  for (const std::string& extension : filter.extensions) {
    // Extensions match without regard to letter case, as users name files either way.
    std::string pattern = "*.";
    // Each letter becomes a two-letter set and other characters stay as they are: "Mp3" gives
    // "*.[mM][pP]3". The conversion is ASCII only, so the bytes of an accented letter are copied
    // unchanged and match in that case alone.
    for (char c : extension) {
      const char lower = static_cast<char>(g_ascii_tolower(c));
      const char upper = static_cast<char>(g_ascii_toupper(c));
      if (lower != upper) {
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
      } else if (c == '[' || c == ']' || c == '*' || c == '?') {
        // In brackets a glob character stands for itself, so an extension holding "*" adds "[*]"
        // and not a wildcard.
        pattern += '[';
        pattern += c;
        pattern += ']';
      } else {
        pattern += c;
      }
    }
    gtk_file_filter_add_pattern(gtkFilter, pattern.c_str());
  }
  gtk_file_chooser_add_filter(chooser, gtkFilter);
}

class GtkFileDialogs : public FileDialogs {
 public:
  explicit GtkFileDialogs(DesktopBackend& backend) : backend_(backend) {}

  // An empty optional means the user cancelled; an accepted dialog gives a list. gtk_dialog_run
  // spins the main loop until the answer, so timers and other callbacks of the program can run
  // while this call is still open.
  Result<std::optional<std::vector<std::string>>> open(const OpenDialogRequest& request) override {
    const GtkFileChooserAction action =
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = request.title.value_or(request.directory ? "Choose a folder" : "Open");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), mainWindow(backend_), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    // Limits the choice to local files, since the result is a list of file system paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.defaultPath) {
      std::filesystem::path start(*request.defaultPath);
      // A folder is opened as it is. Anything else is taken as a file to preselect in its own
      // folder, and so is a path that does not exist.
      if (std::filesystem::is_directory(start)) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, start.c_str());
      }
    }
    for (const SaveFilter& filter : request.filters) addFilter(chooser, filter);
    std::optional<std::vector<std::string>> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // Makes the list exist even if no name follows, which keeps an accepted dialog apart from a
      // cancelled one.
      chosen.emplace();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = names; item != nullptr; item = item->next) {
        // The strings belong to us: each is copied, then freed. g_slist_free below releases just
        // the list nodes.
        chosen->emplace_back(static_cast<char*>(item->data));
        g_free(item->data);
      }
      g_slist_free(names);
    }
    // Destroyed only after the names are read, as `chooser` is the same object as the dialog.
    gtk_widget_destroy(dialog);
    return chosen;
  }

  Result<bool> message(const MessageRequest& request) override {
    // Every kind other than error and warning is shown as information.
    GtkMessageType type = request.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so a percent sign in a message is shown and not
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(mainWindow(backend_), GTK_DIALOG_MODAL, type,
                                               request.cancelButton ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               request.message.c_str());
    if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    // Closing the dialog in another way gives a different response, so it counts as not confirmed
    // even when OK is the only button.
    const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return confirmed;
  }

 private:
  DesktopBackend& backend_;
};

class GtkSaveDialog : public SaveDialog {
 public:
  explicit GtkSaveDialog(DesktopBackend& backend) : backend_(backend) {}

  Result<std::optional<std::string>> choose(const SaveDialogRequest& request) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", mainWindow(backend_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The chooser itself asks before an existing file is picked, so a returned path that already
    // exists has been confirmed by the user.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!request.defaultName.empty()) gtk_file_chooser_set_current_name(chooser, request.defaultName.c_str());
    if (request.filter) addFilter(chooser, *request.filter);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      // An accepted dialog without a local file name ends like a cancel: `chosen` stays empty.
      if (name != nullptr) chosen = std::string(name);
      g_free(name);
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

 private:
  DesktopBackend& backend_;
};

// A notification without working buttons is released as soon as it is sent. One with buttons must
// live on in this process, because the press comes back to that object.
class LibnotifyNotifier : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string appName) : appName_(std::move(appName)) {}

  Result<void> notify(const Notification& notification) override {
    if (!init()) return fail("The notification service cannot start.");
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(),
                                                        notification.body ? notification.body->c_str() : nullptr,
                                                        notification.icon ? notification.icon->c_str() : nullptr);
    // Needs both buttons and a handler; buttons without a handler are left out and the
    // notification is sent plain.
    if (!notification.actions.empty() && notification.onAction) {
      // The handler is shared by the buttons and freed with the notification object, which stays alive
      // until the server reports it closed (pressing a button closes it too).
      auto* handler = new std::function<void(const std::string&)>(notification.onAction);
      g_object_set_data_full(G_OBJECT(shown), "obx-action-handler", handler,
                             +[](gpointer data) { delete static_cast<std::function<void(const std::string&)>*>(data); });
      for (const NotificationButtonSpec& button : notification.actions) {
        // One callback serves all buttons: it finds the handler on the notification object and
        // passes on the id of the pressed button. That is why no user data and no free function
        // are given.
        notify_notification_add_action(
            shown, button.id.c_str(), button.title.c_str(),
            +[](NotifyNotification* source, char* action, gpointer) {
              auto* onAction = static_cast<std::function<void(const std::string&)>*>(
                  g_object_get_data(G_OBJECT(source), "obx-action-handler"));
              if (onAction != nullptr && action != nullptr) (*onAction)(action);
            },
            nullptr, nullptr);
      }
      // Connected before showing, so that no close is missed. It drops the reference
      // notify_notification_new returned, and the handler is deleted once the last reference is
      // gone.
      g_signal_connect(shown, "closed", G_CALLBACK(+[](NotifyNotification* source, gpointer) { g_object_unref(source); }),
                       nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(shown, &error)) {
        // Nothing was shown that could be closed later, so the reference, and the handler with it,
        // is given up here.
        g_object_unref(shown);
        return fail("The notification could not be shown: " + takeError(error, "no notification service"));
      }
      return {};
    }
    GError* error = nullptr;
    const gboolean ok = notify_notification_show(shown, &error);
    // The server has its own copy by now, so the local object is not needed, whether or not the
    // call succeeded.
    g_object_unref(shown);
    if (!ok) return fail("The notification could not be shown: " + takeError(error, "no notification service"));
    return {};
  }

  bool available() override {
    if (!init()) return false;
    char* name = nullptr;
    // Asks the server itself, so a name that is merely activatable does not count as an answer.
    const gboolean answered = notify_get_server_info(&name, nullptr, nullptr, nullptr);
    g_free(name);
    return answered != FALSE;
  }

 private:
  // libnotify is started once for the whole process, at first use. If it already runs, the name it
  // was started with stays and `appName_` has no effect.
  bool init() { return notify_is_initted() || notify_init(appName_.c_str()); }

  std::string appName_;
};

// The launcher entry's count (com.canonical.Unity.LauncherEntry "Update" on the session bus), which the
// desktop's docks and task bars read for the entry named by the program's desktop file.
class UnityLauncherBadge : public LauncherBadge {
 public:
  UnityLauncherBadge(std::string desktopId, GDBusConnection* connection)
      : appUri_("application://" + std::move(desktopId)), connection_(connection) {
    if (connection_ != nullptr) g_object_ref(connection_);
  }
  ~UnityLauncherBadge() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  Result<void> setCount(std::optional<std::int64_t> count) override {
    std::lock_guard lock(mutex_);
    // Kept for later calls once it works. A failure leaves the pointer null, so the next call
    // tries again.
    if (connection_ == nullptr) connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection_ == nullptr) return fail("The badge cannot be shown: no session bus.");
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // No count is sent as 0 with "count-visible" false, which hides the badge, while a given 0 is
    // sent as visible. The value must be a 64-bit integer, the type the test's listener looks up
    // as "x".
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GError* error = nullptr;
    // Building the tuple uses up the builder and the emit call takes over the tuple, so neither is
    // freed on either path. A signal has no reply: success means it was accepted for sending, not
    // that a dock read it.
    if (!g_dbus_connection_emit_signal(connection_, nullptr, kPath, "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", appUri_.c_str(), &properties), &error)) {
      return fail("The badge cannot be shown: " + takeError(error, "the signal was not sent"));
    }
    // Emitting only queues the signal; this waits until it is written out, so it is not lost if
    // the program ends right after.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    return {};
  }

 private:
  static constexpr const char* kPath = "/com/canonical/unity/launcherentry/obx";
  std::string appUri_;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
};

class GioOpener : public UrlOpener {
 public:
  Result<void> openUrl(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      return fail("No program could open the link: " + takeError(error, "no default handler"));
    }
    return {};
  }

  // Tries the file manager's ShowItems first, which can mark the file itself, and falls back to
  // opening the folder that holds it. Only a failure of the second step reaches the caller.
  Result<void> revealItem(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string fileUri = uri;
    g_free(uri);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
      const gchar* items[] = {fileUri.c_str(), nullptr};
      // "^as" reads a null-terminated array of C strings, which is why `items` ends in nullptr.
      // The wait for an answer is limited to 5 seconds.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      g_object_unref(bus);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return {};
      }
    }
    // Drops the reason the first attempt failed and sets the pointer back to null, which GLib
    // requires before `error` is used again.
    g_clear_error(&error);
    // No file manager answers on the bus: open the folder with its default program.
    GFile* folder = g_file_new_for_path(std::filesystem::path(path).parent_path().c_str());
    gchar* folderUri = g_file_get_uri(folder);
    g_object_unref(folder);
    const gboolean opened = g_app_info_launch_default_for_uri(folderUri, nullptr, &error);
    g_free(folderUri);
    if (!opened) return fail("No file manager could show the file: " + takeError(error, "no default handler"));
    return {};
  }
};

// Keeps at most one hold. `cookie_` has a value exactly while the screen saver's hold is recorded
// as ours, and `mutex_` guards it together with the connection.
class ScreenSaverKeepAwake : public ScreenKeepAwake {
 public:
  ScreenSaverKeepAwake(std::string appName, GDBusConnection* connection)
      : appName_(std::move(appName)), connection_(connection) {
    if (connection_ != nullptr) g_object_ref(connection_);
  }
  // A hold still open is given back first, as that needs the connection. release() takes the lock
  // itself, so it must not be held here.
  ~ScreenSaverKeepAwake() override {
    (void)release();
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  Result<void> hold(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    // Holds are not counted: a second call sends nothing and its reason is dropped, and a single
    // release() ends the hold.
    if (cookie_) return {};
    GError* error = nullptr;
    GDBusConnection* bus = connection();
    if (bus == nullptr) return fail("The screen cannot be kept awake: no session bus.");
    // Asking for the reply type "(u)" turns an answer of another shape into an error, so the
    // unpacking below finds the number it expects. The lock is kept during the call, so other
    // callers may wait up to 5 seconds.
    GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kName, "Inhibit",
                                                  g_variant_new("(ss)", appName_.c_str(), reason.c_str()),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) return fail("The screen cannot be kept awake: " + takeError(error, "no screen saver"));
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    cookie_ = cookie;
    return {};
  }

  Result<void> release() override {
    std::lock_guard lock(mutex_);
    if (!cookie_) return {};
    GError* error = nullptr;
    GDBusConnection* bus = connection();
    // Without a bus no call is made and `error` stays null, so the message below uses its fallback
    // text.
    GVariant* reply = bus == nullptr ? nullptr
                                     : g_dbus_connection_call_sync(bus, kName, kPath, kName, "UnInhibit",
                                                                   g_variant_new("(u)", *cookie_), nullptr,
                                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // The hold ends with our bus connection anyway; forget the cookie either way.
    cookie_.reset();
    // The failure is reported although the cookie is already forgotten, so calling release() again
    // sends nothing and succeeds.
    if (reply == nullptr) return fail("The screen saver did not take back the hold: " + takeError(error, "no session bus"));
    g_variant_unref(reply);
    return {};
  }

 private:
  static constexpr const char* kName = "org.freedesktop.ScreenSaver";
  static constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

  // Called with `mutex_` held. The reference from g_bus_get_sync is kept and given up in the
  // destructor; a failed attempt is repeated at the next call.
  GDBusConnection* connection() {
    if (connection_ == nullptr) connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection_;
  }

  std::string appName_;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::optional<guint32> cookie_;
};

// The CLIPBOARD selection, read back through GTK: the text another program (or the web view) holds
// there is compared with what was copied. Reading waits on the owner, within GTK's own time limit.
class GtkClipboardService : public Clipboard {
 public:
  // True means the text was found and removed. False means the clipboard holds something else or
  // no text at all, and it is then left untouched.
  Result<bool> clearIfHolds(const std::string& copied) override {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (board == nullptr) return fail("The clipboard is not available.");
    gchar* held = gtk_clipboard_wait_for_text(board);
    // Compares the whole text, so "the secret, and more" does not count as "the secret".
    const bool same = held != nullptr && copied == held;
    g_free(held);
    if (!same) return false;
    // The length 0 stores no characters. This program then owns the selection with an empty text,
    // which another program can still ask for.
    gtk_clipboard_set_text(board, "", 0);
    return true;
  }
};

}  // namespace

std::shared_ptr<Clipboard> makeGtkClipboard() { return std::make_shared<GtkClipboardService>(); }

// The badge and the keep-awake hold get no connection here, so each fetches the session bus at
// first use. The save dialog is not part of this set and comes from makeGtkSaveDialog.
DesktopServices makeDesktopServices(DesktopBackend& backend, const std::string& appName, const std::string& desktopId) {
  DesktopServices services;
  services.badge = makeLauncherBadge(desktopId);
  services.dialogs = std::make_shared<GtkFileDialogs>(backend);
  services.notifier = std::make_shared<LibnotifyNotifier>(appName);
  services.opener = std::make_shared<GioOpener>();
  services.keepAwake = makeScreenSaverKeepAwake(appName);
  services.clipboard = makeGtkClipboard();
  return services;
}

std::shared_ptr<SaveDialog> makeGtkSaveDialog(DesktopBackend& backend) { return std::make_shared<GtkSaveDialog>(backend); }

// The connection is passed as void*, which keeps GIO types out of the header. The cast checks
// nothing, so it must be a GDBusConnection or null.
std::shared_ptr<LauncherBadge> makeLauncherBadge(const std::string& desktopId, void* dbusConnection) {
  return std::make_shared<UnityLauncherBadge>(desktopId, static_cast<GDBusConnection*>(dbusConnection));
}

std::shared_ptr<Notifier> makeLibnotifyNotifier(const std::string& appName) {
  return std::make_shared<LibnotifyNotifier>(appName);
}

// Same rule for the pointer as in makeLauncherBadge; the new object adds its own reference and the
// caller keeps theirs.
std::shared_ptr<ScreenKeepAwake> makeScreenSaverKeepAwake(const std::string& appName, void* dbusConnection) {
  return std::make_shared<ScreenSaverKeepAwake>(appName, static_cast<GDBusConnection*>(dbusConnection));
}

}  // namespace obx::platform
