#include "platform/desktop/gtk_shell.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/application.h"

// Last: Xlib defines macros such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/keysym.h>

// GDK keeps its display connection (and fontconfig its caches) for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11.so\nleak:libxcb.so\nleak:libfontconfig.so\n";
}

namespace obx::platform {
namespace {

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !desktopDisplayAvailable()) {
      GTEST_SKIP() << "no X display (scripts/with-session provides one)";
    }
    iconDir_ = std::filesystem::temp_directory_path() / ("obx-gtk-shell-" + std::to_string(::getpid()));
    shell_ = std::make_unique<GtkShell>(backend_, iconDir_.string());
  }
  void TearDown() override {
    shell_.reset();
    std::filesystem::remove_all(iconDir_);
  }

  DesktopBackend backend_{DesktopOptions{}};
  std::filesystem::path iconDir_;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, ShortcutsRegisterOnceAndATakenKeyIsRefused) {
  ASSERT_TRUE(shell_->registerShortcut("CommandOrControl+Shift+L", [](ShortcutState) {}).ok());
  EXPECT_TRUE(shell_->isShortcutRegistered("CommandOrControl+Shift+L"));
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
  const int keycode = XKeysymToKeycode(other, XK_F);
  XGrabKey(other, keycode, ControlMask | ShiftMask, root, True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Result<void> taken = shell_->registerShortcut("CommandOrControl+Shift+F", [](ShortcutState) {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "CommandOrControl+Shift+F is taken by another program or cannot be grabbed");
  EXPECT_FALSE(shell_->isShortcutRegistered("CommandOrControl+Shift+F"));
  XCloseDisplay(other);

  ASSERT_TRUE(shell_->unregisterAllShortcuts().ok());
  EXPECT_FALSE(shell_->isShortcutRegistered("CommandOrControl+Shift+L"));
  // Freed keys can be taken again.
  EXPECT_TRUE(shell_->registerShortcut("CommandOrControl+Shift+F", [](ShortcutState) {}).ok());
}

TEST_F(GtkShellTest, WithoutATrayTheIconIsNotCountedAsShown) {
  Icon icon{32, 32, std::string(32 * 32 * 4, '\x40')};
  TraySpec spec{"main-tray", &icon, false};
  std::vector<MenuEntry> menu = {MenuEntry::item("tray-open", "Open"), MenuEntry::separator(),
                                 MenuEntry::item("tray-quit", "Quit")};
  Result<MenuItems> built = shell_->createTray(spec, menu, [](const std::string&) {}, [](const TrayIconEvent&) {});
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built.value().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(iconDir_ / "obx-vault-tray.png"));
  EXPECT_FALSE(shell_->trayShown());
  EXPECT_TRUE(built.value().at("tray-open")->setEnabled(false).ok());

  Icon broken{32, 32, "short"};
  GtkShell other(backend_, iconDir_.string());
  Result<MenuItems> refused = other.createTray({"x", &broken, false}, menu, [](const std::string&) {}, [](const TrayIconEvent&) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the tray icon image is not RGBA of its size");
}

}  // namespace
}  // namespace obx::platform
