/*
 * Runs the desktop services against live counterparts: a private D-Bus daemon, a screen saver
 * served from a second thread, a notification server in a child process, a listener in place of a
 * dock, and xclip as a rival clipboard owner. A bus test creates PrivateBus before anything
 * connects, since that sets the address all later connections use, and gives up its connections
 * before the bus stops. Signals arrive only while the default main context runs, so tests that
 * wait for one go through iterateUntil. A missing helper program fails a test, while a missing
 * display skips it.
 */
#include "platform/desktop/desktop_services_gtk.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/desktop/desktop_backend.h"

namespace obx::platform {
namespace {

// A private session bus for one test. Starting and stopping it clears DISPLAY and the bus address;
// both come back afterwards so later tests see the environment they were started in.
class PrivateBus {
 public:
  // Both variables are read in the member initialisers, before g_test_dbus_up changes the
  // environment.
  PrivateBus() : display_(read("DISPLAY")), address_(read("DBUS_SESSION_BUS_ADDRESS")) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  ~PrivateBus() {
    // Stopping clears the variables again, so they are restored only after it. It also waits for
    // the shared session connection to be gone, so a test that kept a reference would be held up
    // here.
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    restore("DISPLAY", display_);
    restore("DBUS_SESSION_BUS_ADDRESS", address_);
  }

 private:
  // Keeps an unset variable apart from an empty one, so restore() can unset it again. The value is
  // copied, as the pointer from getenv may not survive a later setenv.
  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::optional<std::string> display_;
  std::optional<std::string> address_;
  GTestDBus* bus_ = nullptr;
};

// A screen saver on a private session bus, answering on a thread of its own: records each call and
// hands out cookies from 41 upwards.
class FakeScreenSaver {
 public:
  // Returns only when the object is registered and the name has been requested, so a test can call
  // it at once. The predicate also covers the case that the thread is ready before the wait
  // begins.
  FakeScreenSaver() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FakeScreenSaver() {
    // Ends the loop on the other thread, then waits for it, because serve() uses this object's
    // members up to its last lines.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Read without the lock: `owned_` is written before `started_` is set under the mutex, and the
  // constructor has waited for that.
  bool owned() const { return owned_; }

 private:
  // GIO checks incoming calls against this description and rejects unknown methods and wrong
  // argument types by itself. So onCall can treat whatever is not Inhibit as UnInhibit and unpack
  // without checks.
  static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

  // Runs on the thread of serve(), while the test reads the list through calls(); hence the lock.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeScreenSaver*>(data);
    std::lock_guard lock(self->mutex_);
    if (g_strcmp0(method, "Inhibit") == 0) {
      const gchar* app = nullptr;
      const gchar* reason = nullptr;
      // "&s" lends pointers into `parameters`, so the strings are not freed; the record below
      // copies them.
      g_variant_get(parameters, "(&s&s)", &app, &reason);
      self->calls_.push_back(std::string("Inhibit ") + app + " / " + reason);
      // The cookie is raised after use: the first hold gets 41 and the second 42. Returning the
      // value also uses up the invocation.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->nextCookie_++));
    } else {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      self->calls_.push_back("UnInhibit " + std::to_string(cookie));
      // A null value is the empty reply, which matches UnInhibit having no output.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GIO delivers method calls to the context that is the thread default when the object is
    // registered. Without this they would go to the main context, which is not running while the
    // test thread waits inside hold(), and the call would time out.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    owned_ = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    {
      std::lock_guard lock(mutex_);
      // Set last and under the lock, so whoever sees it true also sees `loop_` and `owned_` in
      // their final state.
      started_ = true;
    }
    ready_.notify_all();
    // Serves calls until the destructor quits the loop; the cleanup below then runs on this same
    // thread.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(connection);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owned_ = false;
  guint32 nextCookie_ = 41;
  std::vector<std::string> calls_;
};

bool haveBusDaemon() {
  gchar* found = g_find_program_in_path("dbus-daemon");
  g_free(found);
  return found != nullptr;
}

// Checks through the recorded calls that repeated holds and releases send nothing, and that
// destroying the object gives an open hold back.
TEST(ScreenSaverKeepAwake, HoldsOnceAndReleasesItsCookie) {
  if (!haveBusDaemon()) GTEST_FAIL() << "dbus-daemon is missing: run scripts/setup";
  PrivateBus bus;
  FakeScreenSaver saver;
  ASSERT_TRUE(saver.owned());
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  {
    auto keepAwake = makeScreenSaverKeepAwake("Obx Vault", connection);
    ASSERT_TRUE(keepAwake->hold("Syncing").ok());
    ASSERT_TRUE(keepAwake->hold("Again").ok());  // already held: one hold
    ASSERT_TRUE(keepAwake->release().ok());
    ASSERT_TRUE(keepAwake->release().ok());  // nothing held: nothing sent
    ASSERT_TRUE(keepAwake->hold("Backup").ok());
    // Dropped while held: the hold is given back.
  }
  // The first hold gets 41, "Again" sends nothing, the release returns 41 and the second release
  // sends nothing. "Backup" gets 42, which the destructor returns at the end of the block. Each
  // call waits for its reply, so the order is fixed.
  EXPECT_EQ(saver.calls(), (std::vector<std::string>{"Inhibit Obx Vault / Syncing", "UnInhibit 41",
                                                     "Inhibit Obx Vault / Backup", "UnInhibit 42"}));
  g_object_unref(connection);
}

// No FakeScreenSaver is started, so nothing on the private bus answers to the name and Inhibit
// fails.
TEST(ScreenSaverKeepAwake, WithoutAScreenSaverTheHoldFailsWithTheReason) {
  if (!haveBusDaemon()) GTEST_FAIL() << "dbus-daemon is missing: run scripts/setup";
  PrivateBus bus;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto keepAwake = makeScreenSaverKeepAwake("Obx Vault", connection);
  Result<void> held = keepAwake->hold("Syncing");
  ASSERT_FALSE(held.ok());
  // A result of 0 from rfind with position 0 means the text starts with this prefix. What follows
  // comes from the bus and is not pinned down.
  EXPECT_EQ(held.error().rfind("The screen cannot be kept awake: ", 0), 0u) << held.error();
  // The object holds its own reference to the connection, so both this and the one below must go
  // before PrivateBus shuts down.
  keepAwake.reset();
  g_object_unref(connection);
}

// Runs the default main context (where libnotify's bus signals arrive) until `done` or 10 s.
bool iterateUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Does not block when nothing is pending, so `done` and the deadline are looked at again about
    // every 5 ms even if no signal arrives.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that does not exist yet reads as an empty string, so a test can poll it before the server
// has written to it.
std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// libnotify against a notification server on a private bus (tests/dbus/notification_server.py, Debian's
// Python with its GObject bindings): no server, no permission; with one, the buttons are sent and a
// pressed button reaches the notification's handler.
TEST(LibnotifyNotifier, ActionsReachTheServerAndAPressedButtonComesBack) {
  if (!haveBusDaemon()) GTEST_FAIL() << "dbus-daemon is missing: run scripts/setup";
  const char* source = std::getenv("OBX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  PrivateBus bus;
  auto notifier = makeLibnotifyNotifier("Obx Vault");
  // Nobody on the new bus provides notifications yet. This call also starts libnotify, which must
  // happen after the private bus has set its address.
  EXPECT_FALSE(notifier->available());

  const std::filesystem::path record =
      std::filesystem::temp_directory_path() / ("obx-notify-" + std::to_string(::getpid()) + ".jsonl");
  // A record left by an earlier process with the same id would end the wait for a non-empty file
  // too early.
  std::filesystem::remove(record);
  const std::string script = std::string(source) + "/tests/dbus/notification_server.py";
  gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(script.c_str()),
                   const_cast<gchar*>(record.c_str()), nullptr};
  GPid server = 0;
  GError* error = nullptr;
  // Without the flag that leaves reaping to the caller, GLib collects the child itself, so the
  // test only has to stop it and never waits for it.
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &server, &error))
      << (error != nullptr ? error->message : "");
  // Spawning returns before the script has taken its name on the bus, so the service is asked
  // until the server answers.
  ASSERT_TRUE(iterateUntil([&] { return notifier->available(); })) << "the test server never answered";

  std::vector<std::string> pressed;
  Notification reminder;
  reminder.title = "Passport expires";
  reminder.body = "In 30 days";
  reminder.actions = {{"view", "View"}, {"dismiss", "Dismiss"}};
  reminder.onAction = [&](const std::string& actionId) { pressed.push_back(actionId); };
  ASSERT_TRUE(notifier->notify(reminder).ok());
  // The server writes the record in its own process, so the file may appear some time after
  // notify() has returned.
  ASSERT_TRUE(iterateUntil([&] { return !readAll(record).empty(); }));
  const std::string sent = readAll(record);
  EXPECT_NE(sent.find(R"("app": "Obx Vault")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("summary": "Passport expires")"), std::string::npos) << sent;
  // Ids and labels travel as one flat list, each id followed by its label.
  EXPECT_NE(sent.find(R"("actions": ["view", "View", "dismiss", "Dismiss"])"), std::string::npos) << sent;

  // The user presses View on the desktop.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Has the server act as if "view" was pressed. The reply only shows that the server took the
  // call; the press itself reaches libnotify as a signal, so the main context must run before the
  // handler is called.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.obx.Test", "Invoke",
                                                g_variant_new("(us)", 1u, "view"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_TRUE(iterateUntil([&] { return !pressed.empty(); }));
  EXPECT_EQ(pressed, std::vector<std::string>{"view"});

  kill(server, SIGTERM);
  g_spawn_close_pid(server);
  g_object_unref(connection);
  // Makes libnotify let go of its bus connection before PrivateBus stops, and lets a later test
  // start it afresh.
  notify_uninit();
  std::filesystem::remove(record);
}

// The launcher entry's count as docks read it: the Unity "Update" signal for the program's desktop
// entry, the count shown, then hidden.
TEST(LauncherBadge, SendsTheLauncherEntrySignal) {
  if (!haveBusDaemon()) GTEST_FAIL() << "dbus-daemon is missing: run scripts/setup";
  PrivateBus bus;
  // A connection of its own, separate from the shared one the badge uses, so the signal has to
  // pass through the bus daemon as it does on its way to a dock.
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  std::vector<std::string> seen;
  // Sender and path are left open, so an "Update" from any program on this private bus is
  // recorded.
  g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
        const gchar* uri = nullptr;
        GVariant* properties = nullptr;
        // "&s" lends the string, while "@a{sv}" returns a new reference to the dictionary, which
        // is released below.
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        // Start values that would show in the text: a signal without either key would be recorded
        // with "-1 hidden".
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        g_variant_unref(properties);
        static_cast<std::vector<std::string>*>(data)->push_back(std::string(uri) + " " + std::to_string(count) + " " +
                                                                (visible ? "shown" : "hidden"));
      },
      &seen, nullptr);
  // Make sure the match rule is in place before anything is sent.
  g_dbus_connection_flush_sync(listener, nullptr, nullptr);
  // The bus handles one connection's messages in order, so the answer to this harmless call proves
  // that the subscription before it is in force.
  GVariant* ping = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (ping != nullptr) g_variant_unref(ping);

  auto badge = makeLauncherBadge("obx.vault.desktop");
  ASSERT_TRUE(badge->setCount(99).ok());
  ASSERT_TRUE(badge->setCount(std::nullopt).ok());
  // setCount returns once a signal is written out, not once it is received, so the listener's
  // context has to run until both are in.
  EXPECT_TRUE(iterateUntil([&] { return seen.size() == 2; }));
  // The second call has no count, so it is sent as 0 and marked not visible.
  EXPECT_EQ(seen, (std::vector<std::string>{"application://obx.vault.desktop 99 shown",
                                            "application://obx.vault.desktop 0 hidden"}));
  // Gives back the shared session connection the badge fetched for itself, which PrivateBus waits
  // for when it stops.
  badge.reset();
  g_object_unref(listener);
}


// What the CLIPBOARD selection holds now, read as another program would have it answered.
std::optional<std::string> clipboardText() {
  // Runs the main loop while it waits, so this process can also answer when it owns the selection
  // itself. Null means that no text is available, which is kept apart from an empty text.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  g_free(text);
  return copy;
}

TEST(GtkClipboard, EmptiesOnlyWhatItStillHolds) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !desktopDisplayAvailable()) {
    GTEST_SKIP() << "no X display (scripts/with-session provides one)";
  }
  gchar* xclip = g_find_program_in_path("xclip");
  if (xclip == nullptr) GTEST_FAIL() << "xclip is missing: run scripts/setup";
  DesktopBackend backend{DesktopOptions{}};
  std::shared_ptr<Clipboard> clipboard = makeGtkClipboard();
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);

  // Another program takes the clipboard after our copy: what it holds stays.
  gtk_clipboard_set_text(board, "the secret", -1);
  // With -quiet xclip stays in the foreground, so the process started here is the one that owns
  // the selection and can be stopped by its id.
  gchar* argv[] = {xclip, const_cast<gchar*>("-selection"), const_cast<gchar*>("clipboard"), const_cast<gchar*>("-i"),
                   const_cast<gchar*>("-quiet"), nullptr};
  GPid child = 0;
  gint input = -1;
  GError* error = nullptr;
  // The child is left for waitpid at the end of the test, and its input pipe is returned so the
  // text can be written to it.
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, &input,
                                       nullptr, nullptr, &error))
      << (error != nullptr ? error->message : "");
  g_free(xclip);
  const std::string elsewhere = "copied elsewhere";
  ASSERT_EQ(::write(input, elsewhere.data(), elsewhere.size()), static_cast<ssize_t>(elsewhere.size()));
  ::close(input);
  // xclip takes the selection at some moment after its input is closed, so the clipboard is polled
  // for up to 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (clipboardText() != elsewhere && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(clipboardText(), elsewhere) << "xclip never took the clipboard";
  Result<bool> cleared = clipboard->clearIfHolds("the secret");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  // Success with the value false: leaving another program's text alone is not an error.
  EXPECT_FALSE(cleared.value());
  EXPECT_EQ(clipboardText(), elsewhere);

  // A longer text that starts with the copied one is not the copied one.
  gtk_clipboard_set_text(board, "the secret, and more", -1);
  EXPECT_FALSE(clipboard->clearIfHolds("the secret").value());
  EXPECT_EQ(clipboardText(), "the secret, and more");

  // Still the copied text: emptied, once.
  gtk_clipboard_set_text(board, "the secret", -1);
  EXPECT_TRUE(clipboard->clearIfHolds("the secret").value());
  // The fallback text would show up if the clipboard had no text at all, so this checks for an
  // empty text that is really there.
  EXPECT_EQ(clipboardText().value_or("(nothing)"), "");
  // The copied text is gone, so a second call finds no match and changes nothing.
  EXPECT_FALSE(clipboard->clearIfHolds("the secret").value());

  // xclip ends once it lost the selection; it is stopped if not.
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  g_spawn_close_pid(child);
}

}  // namespace
}  // namespace obx::platform
