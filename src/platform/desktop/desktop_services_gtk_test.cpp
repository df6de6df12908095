#include "platform/desktop/desktop_services_gtk.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace obx::platform {
namespace {

// A private session bus for one test. Starting and stopping it clears DISPLAY and the bus address;
// both come back afterwards so later tests see the environment they were started in.
class PrivateBus {
 public:
  PrivateBus() : display_(read("DISPLAY")), address_(read("DBUS_SESSION_BUS_ADDRESS")) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    restore("DISPLAY", display_);
    restore("DBUS_SESSION_BUS_ADDRESS", address_);
  }

 private:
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
  FakeScreenSaver() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FakeScreenSaver() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool owned() const { return owned_; }

 private:
  static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeScreenSaver*>(data);
    std::lock_guard lock(self->mutex_);
    if (g_strcmp0(method, "Inhibit") == 0) {
      const gchar* app = nullptr;
      const gchar* reason = nullptr;
      g_variant_get(parameters, "(&s&s)", &app, &reason);
      self->calls_.push_back(std::string("Inhibit ") + app + " / " + reason);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->nextCookie_++));
    } else {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      self->calls_.push_back("UnInhibit " + std::to_string(cookie));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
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
      started_ = true;
    }
    ready_.notify_all();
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

TEST(ScreenSaverKeepAwake, HoldsOnceAndReleasesItsCookie) {
  if (!haveBusDaemon()) GTEST_SKIP() << "dbus-daemon is missing: run scripts/setup";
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
  EXPECT_EQ(saver.calls(), (std::vector<std::string>{"Inhibit Obx Vault / Syncing", "UnInhibit 41",
                                                     "Inhibit Obx Vault / Backup", "UnInhibit 42"}));
  g_object_unref(connection);
}

TEST(ScreenSaverKeepAwake, WithoutAScreenSaverTheHoldFailsWithTheReason) {
  if (!haveBusDaemon()) GTEST_SKIP() << "dbus-daemon is missing: run scripts/setup";
  PrivateBus bus;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto keepAwake = makeScreenSaverKeepAwake("Obx Vault", connection);
  Result<void> held = keepAwake->hold("Syncing");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().rfind("The screen cannot be kept awake: ", 0), 0u) << held.error();
  keepAwake.reset();
  g_object_unref(connection);
}

}  // namespace
}  // namespace obx::platform
