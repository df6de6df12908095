/*
 * Runs GtkShell against a real X display and private session buses. A second X connection plays
 * the rival program for shortcuts, and FakeWatcher plays the panel for the tray, serving D-Bus on
 * its own thread while the shell stays on the test thread. Nothing reaches the shell unless the
 * default main context is iterated, so tests wait through iterateShellUntil. What the watcher's
 * thread records is read under its mutex. Tests that have a watcher destroy the shell themselves,
 * before the watcher takes its bus down.
 */
#include "platform/desktop/gtk_shell.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/application.h"

// Last: Xlib defines macros such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/keysym.h>

// GDK keeps its display connection (and fontconfig its caches) for the life of the process, and so
// do GLib and GTK (the clipboard's selection owner, type and quark tables) and the web view's
// JavaScript engine (the download test) for some of their allocations. One rule for the whole
// program: its test files share it.
extern "C" const char* __lsan_default_suppressions() {
  // A pattern matches when any frame of the allocation's stack lies in that library, so memory the
  // tests themselves obtain through GLib is covered too.
  return "leak:libX11.so\nleak:libxcb.so\nleak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n";
}

namespace obx::platform {
namespace {

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No accessibility bus: the tests below start and stop session buses of their own.
    setenv("NO_AT_BRIDGE", "1", 1);
    const char* display = std::getenv("DISPLAY");
    // A skip here keeps the test body from running, but TearDown still runs, with shell_ null.
    if (display == nullptr || *display == '\0' || !desktopDisplayAvailable()) {
      GTEST_SKIP() << "no X display (scripts/with-session provides one)";
    }
    // The process id keeps parallel runs apart. Tests of one process share the name, so TearDown
    // has to remove the folder for the next test to start without an old icon image.
    iconDir_ = std::filesystem::temp_directory_path() / ("obx-gtk-shell-" + std::to_string(::getpid()));
    shell_ = std::make_unique<GtkShell>(backend_, iconDir_.string());
  }
  void TearDown() override {
    shell_.reset();
    std::filesystem::remove_all(iconDir_);
  }

  // Declared before shell_, which keeps a reference to it, and so destroyed after it.
  DesktopBackend backend_{DesktopOptions{}};
  std::filesystem::path iconDir_;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, ShortcutsRegisterOnceAndATakenKeyIsRefused) {
  ASSERT_TRUE(shell_->registerShortcut("CommandOrControl+Shift+L", [](ShortcutState) {}).ok());
  EXPECT_TRUE(shell_->isShortcutRegistered("CommandOrControl+Shift+L"));
  // The first registration stays in force after this refusal; the duplicate is detected by the
  // accelerator's text.
  Result<void> again = shell_->registerShortcut("CommandOrControl+Shift+L", [](ShortcutState) {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "CommandOrControl+Shift+L is already registered");
  Result<void> invalid = shell_->registerShortcut("Hyper+L", [](ShortcutState) {});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "invalid accelerator \"Hyper+L\": unknown modifier \"Hyper\"");

  // Another program holds Ctrl+Shift+F.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window root = DefaultRootWindow(other);
  // X grabs keys by keycode, not by symbol, so the letter is translated through the server's
  // keyboard mapping.
  const int keycode = XKeysymToKeycode(other, XK_F);
  // The grab has to come from another connection: X refuses a key only when a different client
  // holds it with the same modifiers.
  XGrabKey(other, keycode, ControlMask | ShiftMask, root, True, GrabModeAsync, GrabModeAsync);
  // Xlib buffers requests. Without this round trip the shell could ask for the key before the
  // server has seen the rival grab.
  XSync(other, False);
  Result<void> taken = shell_->registerShortcut("CommandOrControl+Shift+F", [](ShortcutState) {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "CommandOrControl+Shift+F is taken by another program or cannot be grabbed");
  EXPECT_FALSE(shell_->isShortcutRegistered("CommandOrControl+Shift+F"));
  // Closing the connection releases its grabs, which lets the last registration of this test
  // succeed with the accelerator refused above.
  XCloseDisplay(other);

  ASSERT_TRUE(shell_->unregisterAllShortcuts().ok());
  EXPECT_FALSE(shell_->isShortcutRegistered("CommandOrControl+Shift+L"));
  // Freed keys can be taken again.
  EXPECT_TRUE(shell_->registerShortcut("CommandOrControl+Shift+F", [](ShortcutState) {}).ok());
}

// A StatusNotifier watcher with a registered host, on a private session bus, answering on a thread of
// its own until it gives up its name.
class FakeWatcher {
 public:
  // `holdFirst`: the first registration is answered only once a second one arrives, as a watcher that
  // missed the first does.
  explicit FakeWatcher(bool holdFirst = false) : holdFirst_(holdFirst) {
    const char* display = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv may not survive changes to the environment.
    // GTestDBus clears DISPLAY when it goes down, so the value is put back after each step for GTK
    // and the tests that follow.
    display_ = display != nullptr ? display : "";
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    setenv("DISPLAY", display_.c_str(), 1);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // Returns only once serve() has asked for the watcher's name, so a tray created next finds it.
    // The wait also makes loop_ and connection_, set on the other thread before started_, visible
    // here.
    changed_.wait(lock, [this] { return started_; });
  }
  ~FakeWatcher() {
    // The order matters: the loop ends, the join lets serve() close its connection while the
    // daemon still runs, and only then does the bus go down.
    g_main_loop_quit(loop_);
    thread_.join();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    setenv("DISPLAY", display_.c_str(), 1);
  }
  // Gives up the watcher's name, as a panel that quits does.
  void leave() {
    GMainContext* context = g_main_loop_get_context(loop_);
    // Queues the call on the serving thread and returns at once, so the caller has to wait for the
    // effect. The connection and the object stay; only the name loses its owner, which is what
    // clients watching the name are told.
    g_main_context_invoke(context, [](gpointer data) -> gboolean {
      auto* self = static_cast<FakeWatcher*>(data);
      GVariant* reply = g_dbus_connection_call_sync(self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ReleaseName",
                                                    g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      return G_SOURCE_REMOVE;
    }, this);
  }
  int registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  // The bus name and object path of the last registration.
  std::pair<std::string, std::string> lastItem() {
    std::lock_guard lock(mutex_);
    return lastItem_;
  }

 private:
  static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // Runs on the serving thread. GDBus has already checked the arguments against kIntrospection,
    // so the "(&s)" below fits; the string it yields is borrowed from `parameters` and copied into
    // lastItem_.
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard lock(self->mutex_);
      ++self->registered_;
      // The sender is the caller's unique bus name. Together with the path it addresses this very
      // item, even when one process has registered several.
      self->lastItem_ = {sender, item};
      // Leaves the call pending by keeping the invocation unanswered. With holdFirst, call 1 makes
      // registered_ 1 and is held; call 2 makes it 2, passes this test, and both are answered
      // below.
      if (self->holdFirst_ && self->registered_ == 1) {
        self->held_ = invocation;
        return;
      }
    }
    // An invocation must be answered exactly once, since the answer consumes it; clearing held_
    // prevents a second one. Only the serving thread touches held_, so it needs no lock.
    if (self->held_ != nullptr) {
      g_dbus_method_invocation_return_value(self->held_, nullptr);
      self->held_ = nullptr;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer) {
    // A host is reported from the start, so the shell can count the tray as shown without waiting
    // for a signal.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The one property left is the list of items, given as an empty string array whatever has
    // registered.
    return g_variant_new_strv(nullptr, 0);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration. With a context of its own the watcher can answer even while the test thread
    // blocks in a call to it.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own rather than the process's shared one, so the watcher is a separate
    // client on the bus, as a panel is.
    connection_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, onProperty, nullptr, {}};
    // Exported before the name is requested, so a client that sees the name appear can call the
    // object at once.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    // A thread-default context has to be popped by the thread that pushed it, so the teardown
    // belongs here and not in the destructor.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string display_;
  GTestDBus* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  int registered_ = 0;
  std::pair<std::string, std::string> lastItem_;
  bool holdFirst_ = false;
  GDBusMethodInvocation* held_ = nullptr;
};

// Runs the main loop until `done` holds or ten seconds pass.
template <typename Check>
bool iterateShellUntil(Check done) {
  // The loop polls without blocking because `done` may depend on the watcher's thread, whose
  // changes do not wake this context. Monotonic time keeps clock adjustments from altering the
  // limit.
  const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  // Asked once more, so a condition met by the very last iteration still counts.
  return done();
}

TEST_F(GtkShellTest, AStatusNotifierHostShowsTheIconAndItsLeavingIsReported) {
  FakeWatcher watcher;
  // RGBA takes four bytes a pixel: 32 * 32 * 4 = 4096 bytes, the size createTray demands.
  Icon icon{32, 32, std::string(32 * 32 * 4, '\x40')};
  std::vector<bool> changes;
  shell_->onTrayShownChanged([&changes](bool shown) { changes.push_back(shown); });
  Result<MenuItems> built = shell_->createTray({"main-tray", &icon, false}, {MenuEntry::item("tray-open", "Open")},
                                               [](const std::string&) {}, [](const TrayIconEvent&) {});
  ASSERT_TRUE(built.ok()) << built.error();
  // Holds straight after createTray, before the main loop has run in this test.
  EXPECT_TRUE(shell_->trayShown()) << "a host is registered with the watcher";
  // Waits for the registration first, so that what leaves afterwards is a host that had really
  // been offered the icon.
  EXPECT_TRUE(iterateShellUntil([&] { return watcher.registered() > 0; })) << "the indicator never registered";
  watcher.leave();
  EXPECT_TRUE(iterateShellUntil([&] { return !shell_->trayShown(); })) << "the host's leaving went unnoticed";
  // The handler was set before the tray was made, yet only the loss is expected: being shown from
  // the start is not reported as a change.
  EXPECT_EQ(changes, std::vector<bool>{false});
  // The handler refers to `changes` and the shell to the watcher's bus. Both are locals that end
  // before TearDown, so the shell has to go now.
  shell_.reset();
}

// The labels of a dbusmenu layout, depth first.
void collectLabels(GVariant* layout, std::vector<std::string>& labels) {
  // A node is (id, properties, children), hence child 1 here and child 2 below.
  GVariant* properties = g_variant_get_child_value(layout, 1);
  const gchar* label = nullptr;
  // Nodes without a label, such as separators, add nothing. The string is borrowed from
  // `properties`, so it is copied before the unref.
  if (g_variant_lookup(properties, "label", "&s", &label)) labels.emplace_back(label);
  g_variant_unref(properties);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant; the wrapper and its content are separate references, and
    // both are released.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    collectLabels(child, labels);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// What a host shows of a registered item: its menu's labels, read over the bus as a panel reads them.
std::vector<std::string> menuLabelsOf(const std::string& busName, const std::string& itemPath) {
  std::vector<std::string> labels;
  // The process's shared session connection, so the item asked may sit on the same connection as
  // the caller.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return labels;
  auto call = [&](const std::string& path, const char* interface, const char* method, GVariant* arguments,
                  const GVariantType* type) {
    // Answered by this very process, so the call may not block its main loop.
    GVariant* reply = nullptr;
    bool done = false;
    struct Wait {
      GVariant** reply;
      bool* done;
    } wait{&reply, &done};
    // The callback writes into this stack frame. Its five-second timeout is shorter than the ten
    // seconds waited below, so it has run before the frame ends. A failed call or a reply of
    // another type leaves `reply` null.
    g_dbus_connection_call(bus, busName.c_str(), path.c_str(), interface, method, arguments, type,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             auto* w = static_cast<Wait*>(data);
                             *w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             *w->done = true;
                           },
                           &wait);
    iterateShellUntil([&] { return done; });
    return reply;
  };
  GVariant* menu = call(itemPath, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  // A failed step leaves the list empty, which the caller's comparison then reports.
  if (menu != nullptr) {
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    const std::string menuPath = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu);
    const gchar* none[] = {nullptr};
    // Asks for the complete tree from the root, with no restriction on the properties. In the
    // reply, child 0 is the layout's revision and child 1 the root node.
    GVariant* layout = call(menuPath, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                            G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (layout != nullptr) {
      GVariant* root = g_variant_get_child_value(layout, 1);
      collectLabels(root, labels);
      g_variant_unref(root);
      g_variant_unref(layout);
    }
  }
  g_object_unref(bus);
  return labels;
}

TEST_F(GtkShellTest, AnIndicatorTheHostNeverRegisteredIsMadeAgainWithItsMenu) {
  // The unanswered first registration stands for a host that never took the indicator, which is
  // what sets off the shell's two-second check.
  FakeWatcher watcher(/*holdFirst=*/true);
  Icon icon{32, 32, std::string(32 * 32 * 4, '\x40')};
  std::vector<bool> changes;
  shell_->onTrayShownChanged([&changes](bool shown) { changes.push_back(shown); });
  Result<MenuItems> built = shell_->createTray({"main-tray", &icon, false},
                                               {MenuEntry::item("tray-open", "Open"), MenuEntry::separator(),
                                                MenuEntry::item("tray-quit", "Quit")},
                                               [](const std::string&) {}, [](const TrayIconEvent&) {});
  ASSERT_TRUE(built.ok()) << built.error();
  // The second registration comes after about two seconds, well within the ten that are waited.
  EXPECT_TRUE(iterateShellUntil([&] { return watcher.registered() >= 2; })) << "the indicator was not made again";
  EXPECT_TRUE(shell_->trayShown());
  EXPECT_TRUE(changes.empty()) << "the tray never stopped being shown";
  // Belongs to the remade indicator, since each registration overwrites the last.
  const auto [busName, itemPath] = watcher.lastItem();
  // Three entries went in and two labels come out, as the separator has none; the menu has thus
  // moved to the new indicator whole.
  EXPECT_EQ(menuLabelsOf(busName, itemPath), (std::vector<std::string>{"Open", "Quit"}));
  // Switching an item still reaches the menu the host shows.
  ASSERT_TRUE(built.value().at("tray-open")->setEnabled(false).ok());
  // As above, the shell must end before `changes` and the watcher do.
  shell_.reset();
}

// Runs after the test above: the process's session-bus connection, once made, stays on one bus.
TEST_F(GtkShellTest, WithoutATrayTheIconIsNotCountedAsShown) {
  Icon icon{32, 32, std::string(32 * 32 * 4, '\x40')};
  TraySpec spec{"main-tray", &icon, false};
  std::vector<MenuEntry> menu = {MenuEntry::item("tray-open", "Open"), MenuEntry::separator(),
                                 MenuEntry::item("tray-quit", "Quit")};
  Result<MenuItems> built = shell_->createTray(spec, menu, [](const std::string&) {}, [](const TrayIconEvent&) {});
  ASSERT_TRUE(built.ok()) << built.error();
  // The separator has no id and no place in the map, so three entries yield two items.
  EXPECT_EQ(built.value().size(), 2u);
  // The image is written even though no tray shows it.
  EXPECT_TRUE(std::filesystem::exists(iconDir_ / "obx-vault-tray.png"));
  EXPECT_FALSE(shell_->trayShown());
  EXPECT_TRUE(built.value().at("tray-open")->setEnabled(false).ok());

  // Five bytes where 4096 are needed.
  Icon broken{32, 32, "short"};
  // A second shell, because shell_ already has its tray.
  GtkShell other(backend_, iconDir_.string());
  Result<MenuItems> refused = other.createTray({"x", &broken, false}, menu, [](const std::string&) {}, [](const TrayIconEvent&) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the tray icon image is not RGBA of its size");
}

}  // namespace
}  // namespace obx::platform
