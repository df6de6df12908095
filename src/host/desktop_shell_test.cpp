/*
 * Drives the desktop shell on a fake platform and compares what the page received, what was asked
 * of the window and which items are enabled. Plain tests check the menus and the payload readers
 * alone. The fixture tests run the host's real set-up, most of them through start(), then act as
 * the page through pageEmits or as the user through the FakeShell shared with the application.
 * Calls and events pile up as text until takeCalls and takeEvents collect them, so a test must
 * first drop what its preparation caused and then do the step it checks.
 */
#include "host/desktop_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/config.h"
#include "host/single_instance.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using nlohmann::json;
using platform::testing::FakeBackend;
using platform::testing::FakeShell;

// The program as it runs after start-up, on a fake platform: page events go through the real bridge.
class DesktopShellTest : public ::testing::Test {
 protected:
  // Comes first in a test that uses app_, log_ or quits_, which are null before it. Grant and icon
  // are set on the context before build takes it.
  void start(bool withIcon = true, std::vector<std::string> arguments = {"/usr/bin/obx-vault"}) {
    platform::AppBuilder builder;
    registerHost(builder, arguments);
    platform::AppContext context = buildContext(nullptr);
    // The shell's page events and the open-intent queue, reached as the page would once it calls them.
    platform::testing::grantToMain(context.access, {"plugin:event|emit", "drain_pending_open_intents"});
    // With an icon, 32 by 32 pixels of 4 bytes give 4096 bytes; without one, the default is
    // cleared so that buildTray takes its skipping path.
    if (withIcon) {
      context.defaultWindowIcon = platform::Icon{32, 32, std::string(32 * 32 * 4, '\x7f')};
    } else {
      context.defaultWindowIcon.reset();
    }
    // The backend shares shell_ with the fixture, so the tests press keys and read calls on the
    // same object the application uses.
    auto backend = std::make_unique<FakeBackend>(std::vector<std::string>{"main"}, shell_);
    // Both handles are fetched now, because the backend is moved into build just below.
    log_ = backend->log();
    quits_ = backend->quitCalls();
    auto built = builder.build(std::move(context), std::move(backend));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(built).value();
    // The sink goes in before run, because the set-up happens inside run and already warns when no
    // tray host shows the icon.
    app_->state<DesktopShellState>().setWarningSink(
        [this](std::string_view target, std::string_view text) { warnings_.push_back(std::string(target) + ": " + std::string(text)); });
    Result<int> ran = app_->run(onRunEvent);
    ASSERT_TRUE(ran) << ran.error();
  }

  // The page emits an event, as the web application does.
  void pageEmits(const std::string& event, const json& payload) {
    // Waits for the reply, and a reply that is not ok fails here with its text, so a refused event
    // is not mistaken for one without effect.
    auto reply = platform::testing::invokeAndWait(*app_, {"plugin:event|emit", json{{"event", event}, {"payload", payload}}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
  }

  // Events delivered to the page since the last call, as "name payload".
  std::vector<std::string> takeEvents() {
    // The log is shared with the backend and is not cleared; seen_ marks how far it was read. A
    // null payload is left out, so a blur reads obx-window-blur, while a lock reads
    // obx-tray-action {"action":"lock"}.
    std::vector<std::string> out;
    std::lock_guard lock(log_->mutex);
    for (std::size_t i = seen_; i < log_->delivered.size(); ++i) {
      const auto& d = log_->delivered[i];
      out.push_back(d.event + (d.payload.is_null() ? "" : " " + d.payload.dump()));
    }
    seen_ = log_->delivered.size();
    return out;
  }
  // The swap hands over the recorded calls and leaves the shell's list empty, so a second call in
  // a row returns nothing.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> out;
    out.swap(shell_->calls);
    return out;
  }

  // Held here as well as by the backend, so a test can set it up and read it directly; one test
  // puts in a new shell for each round.
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::unique_ptr<platform::Application> app_;
  std::shared_ptr<FakeBackend::Log> log_;
  std::shared_ptr<std::vector<int>> quits_;
  std::vector<std::string> warnings_;
  // Index of the first delivered event that takeEvents has not yet returned.
  std::size_t seen_ = 0;
};

// One line per entry: nesting by two spaces; items as "id text [accelerator]".
void describeMenu(const std::vector<platform::MenuEntry>& entries, const std::string& indent, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    switch (e.kind) {
      case platform::MenuEntry::Kind::Item:
        out.push_back(indent + e.id + " " + e.text + (e.accelerator.empty() ? "" : " [" + e.accelerator + "]"));
        break;
      case platform::MenuEntry::Kind::Separator:
        out.push_back(indent + "---");
        break;
      case platform::MenuEntry::Kind::Platform:
        // The enum's number stands for the platform item: Quit is 0, Cut, Copy, Paste and
        // SelectAll are 1 to 4, Minimize and Maximize 5 and 6. Reordering PlatformMenuItem
        // therefore changes the expected list.
        out.push_back(indent + "platform " + std::to_string(static_cast<int>(e.platformItem)) +
                      (e.text.empty() ? "" : " " + e.text));
        break;
      case platform::MenuEntry::Kind::Submenu:
        out.push_back(indent + e.text + ":");
        // The same list is filled at every depth, so a submenu's entries follow its title
        // directly, indented by two more spaces.
        describeMenu(e.entries, indent + "  ", out);
        break;
    }
  }
}

// Pins order, ids, texts and accelerators. The ids matter most: a handler receives nothing but the
// id. show-about is expected twice, in the first submenu and in Help.
TEST(DesktopShellMenus, TrayMenuAndMenuBarAsBuilt) {
  std::vector<std::string> tray;
  describeMenu(trayMenu(), "", tray);
  EXPECT_EQ(tray, (std::vector<std::string>{
                      "tray-open Open Obx Vault", "tray-hide Hide Window", "---", "tray-lock Lock vault",
                      "tray-new-asset New asset\u2026", "tray-focus-search Search assets\u2026",
                      "tray-settings Settings\u2026", "---", "tray-quit Quit Obx Vault"}));

  std::vector<std::string> bar;
  describeMenu(appMenuBar(), "", bar);
  EXPECT_EQ(bar, (std::vector<std::string>{
                     "Obx Vault:",
                     "  show-about About Obx Vault",
                     "  ---",
                     "  preferences Preferences\u2026 [CmdOrCtrl+,]",
                     "  ---",
                     "  platform 0 Quit Obx Vault",
                     "File:",
                     "  new-asset New asset\u2026 [CmdOrCtrl+N]",
                     "  ---",
                     "  import-backup Import backup\u2026",
                     "  export-backup Export backup\u2026",
                     "  ---",
                     "  settings Settings\u2026 [CmdOrCtrl+,]",
                     "  ---",
                     "  close-window Close Window [CmdOrCtrl+W]",
                     "Edit:",
                     "  platform 1",
                     "  platform 2",
                     "  platform 3",
                     "  ---",
                     "  platform 4",
                     "Vault:",
                     "  lock Lock [CmdOrCtrl+Shift+L]",
                     "View:",
                     "  focus-search Focus search [CmdOrCtrl+Shift+F]",
                     "Window:",
                     "  platform 5",
                     "  platform 6",
                     "Help:",
                     "  open-help Obx Help\u2026",
                     "  open-contact Contact\u2026",
                     "  ---",
                     "  check-updates Check for Updates\u2026",
                     "  ---",
                     "  show-about About Obx Vault",
                 }));
}

// Needs no fixture, as both readers depend on nothing but the JSON they are given.
TEST(DesktopShellPayloads, VaultUnlockedAndShortcutPrefs) {
  struct UnlockedCase {
    json payload;
    std::optional<bool> expected;
  };
  // The number 1 and the text "true" are the near misses: they must give no value, or a malformed
  // event would enable the lock-following items.
  const UnlockedCase unlocked[] = {
      {true, true}, {false, false}, {"true", std::nullopt}, {json::object(), std::nullopt}, {1, std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : unlocked) EXPECT_EQ(readVaultUnlockedPayload(c.payload), c.expected) << c.payload.dump();

  struct PrefsCase {
    json payload;
    bool lock;
    bool search;
  };
  // In the fifth row the text "no" makes the reader return both defaults, although searchEnabled
  // holds a valid false. The sixth puts the bad member second, after lockEnabled was already read.
  // json::object() is written out because an empty pair of braces would be a null value.
  const PrefsCase prefs[] = {
      {json::object(), true, true},
      {{{"lockEnabled", false}}, false, true},
      {{{"searchEnabled", false}}, true, false},
      {{{"lockEnabled", false}, {"searchEnabled", false}, {"other", 1}}, false, false},
      {{{"lockEnabled", "no"}, {"searchEnabled", false}}, true, true},
      {{{"lockEnabled", false}, {"searchEnabled", nullptr}}, true, true},
      {"not an object", true, true},
      {json::array({false, false}), true, true},
      {nullptr, true, true},
  };
  for (const auto& c : prefs) {
    GlobalShortcutPrefs got = readGlobalShortcutPrefs(c.payload);
    EXPECT_EQ(got.lockEnabled, c.lock) << c.payload.dump();
    EXPECT_EQ(got.searchEnabled, c.search) << c.payload.dump();
  }
}

// Checks the state left by the last two calls in setupDesktopShell.
TEST_F(DesktopShellTest, AfterStartTheWindowIsShownAndTheVaultLocked) {
  start();
  ASSERT_TRUE(shell_->tray.has_value());
  EXPECT_EQ(shell_->tray->id, "main-tray");
  EXPECT_FALSE(shell_->tray->menuOnLeftClick);
  // tray-open is off because the window is shown, four items are off because the vault is locked,
  // and tray-quit is on because nothing switches it.
  EXPECT_EQ(shell_->trayEnabled, (std::map<std::string, bool>{{"tray-open", false}, {"tray-hide", true},
                                                             {"tray-lock", false}, {"tray-new-asset", false},
                                                             {"tray-focus-search", false}, {"tray-settings", false},
                                                             {"tray-quit", true}}));
  // Twelve ids: the seven that follow the lock are off, the other five on. Platform entries do not
  // appear, and the two show-about entries share one key.
  EXPECT_EQ(shell_->appMenuEnabled,
            (std::map<std::string, bool>{{"show-about", true}, {"preferences", false}, {"new-asset", false},
                                         {"import-backup", false}, {"export-backup", false}, {"settings", false},
                                         {"close-window", true}, {"lock", false}, {"focus-search", false},
                                         {"open-help", true}, {"open-contact", true}, {"check-updates", true}}));
  EXPECT_TRUE(shell_->registered.empty());
  // One synchronisation, from setVaultUnlocked. There is no "show main", since
  // setMainWindowVisible records the flag without touching the window.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"unregister all"});
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"obx-open-intents-ready"});
  auto flags = app_->state<DesktopShellState>().flags();
  EXPECT_TRUE(flags.mainWindowVisible);
  EXPECT_FALSE(flags.vaultUnlocked);
  // No tray host on this fake desktop: the start says so once.
  EXPECT_EQ(warnings_, std::vector<std::string>{
                           "app_lib::desktop_shell::tray: system tray icon not shown: no tray host on this desktop; "
                           "closing the window minimises it"});
}

TEST_F(DesktopShellTest, LockFollowingItemsAndShortcutsFollowTheUnlockedEvent) {
  start();
  struct Step {
    json payload;
    bool expectedUnlocked;
    std::vector<std::string> expectedCalls;
  };
  // The rows run in order on one application, so an ignored payload expects the state of the row
  // before it: after true, the text "false" leaves the vault unlocked and causes no call at all.
  const Step steps[] = {
      {true, true, {"unregister all", "register CommandOrControl+Shift+L", "register CommandOrControl+Shift+F"}},
      {"false", true, {}},             // a JSON text is not a boolean: nothing changes
      {json::object(), true, {}},      // nor is an object
      {false, false, {"unregister all"}},
      {false, false, {"unregister all"}},  // every call synchronises, also without a change
      {true, true, {"unregister all", "register CommandOrControl+Shift+L", "register CommandOrControl+Shift+F"}},
  };
  // Both shortcut flags start as false, and the empty object turns both on; without it the
  // unlocking rows would only unregister. The call this event causes is dropped on the next line.
  pageEmits("obx-global-shortcut-prefs", json::object());
  takeCalls();
  for (const Step& step : steps) {
    pageEmits("obx-vault-unlocked-changed", step.payload);
    EXPECT_EQ(takeCalls(), step.expectedCalls) << step.payload.dump();
    EXPECT_EQ(app_->state<DesktopShellState>().flags().vaultUnlocked, step.expectedUnlocked) << step.payload.dump();
    for (const std::string& id : trayLockFollowingIds()) EXPECT_EQ(shell_->trayEnabled[id], step.expectedUnlocked) << id;
    for (const std::string& id : appMenuLockFollowingIds()) EXPECT_EQ(shell_->appMenuEnabled[id], step.expectedUnlocked) << id;
    // Items outside the lock-following lists must keep their state in both directions.
    EXPECT_TRUE(shell_->trayEnabled["tray-quit"]);
    EXPECT_TRUE(shell_->appMenuEnabled["show-about"]);
    // Counts what is still held, not what was called: two shortcuts while unlocked, also after the
    // ignored rows, and none once locked.
    EXPECT_EQ(shell_->registered.size(), step.expectedUnlocked ? 2u : 0u);
  }
}

TEST_F(DesktopShellTest, ShortcutPreferencesDecideWhatIsRegisteredWhileUnlocked) {
  start();
  struct Case {
    json prefs;
    std::vector<std::string> whileUnlocked;
  };
  // The last row is a JSON text, not an object. It follows the row with both shortcuts off, so
  // seeing both registered again shows that an unreadable payload restores the defaults and does
  // not keep the former choice.
  const Case cases[] = {
      {json::object(), {"unregister all", "register CommandOrControl+Shift+L", "register CommandOrControl+Shift+F"}},
      {{{"lockEnabled", false}}, {"unregister all", "register CommandOrControl+Shift+F"}},
      {{{"searchEnabled", false}}, {"unregister all", "register CommandOrControl+Shift+L"}},
      {{{"lockEnabled", false}, {"searchEnabled", false}}, {"unregister all"}},
      {"{not json", {"unregister all", "register CommandOrControl+Shift+L", "register CommandOrControl+Shift+F"}},
  };
  for (const Case& c : cases) {
    // Locking first gives each round the same start; the call it causes is dropped before the
    // preferences are sent.
    pageEmits("obx-vault-unlocked-changed", false);
    takeCalls();
    // While locked, preferences only unregister.
    pageEmits("obx-global-shortcut-prefs", c.prefs);
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"unregister all"}) << c.prefs.dump();
    // Only now do the stored preferences show, since syncGlobalShortcuts stops after unregistering
    // while the vault is locked.
    pageEmits("obx-vault-unlocked-changed", true);
    EXPECT_EQ(takeCalls(), c.whileUnlocked) << c.prefs.dump();
  }
}

TEST_F(DesktopShellTest, ARefusedShortcutIsReportedAndTheOtherStillRegistered) {
  start();
  // Both failures are switched on after start(), so the first synchronisation went through and
  // only the two events below meet them.
  shell_->refuse.insert(kLockAccelerator);
  shell_->failUnregisterAll = true;
  // Drops the warning about the missing tray host that start() caused.
  warnings_.clear();
  takeEvents();
  pageEmits("obx-global-shortcut-prefs", json::object());
  pageEmits("obx-vault-unlocked-changed", true);
  // Neither the failed unregistering nor the refused lock shortcut may keep the search shortcut
  // out.
  EXPECT_EQ(shell_->registered, std::set<std::string>{kSearchAccelerator});
  auto events = takeEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), R"(obx-global-shortcut-error {"action":"lock"})"), 1) << events.size();
  EXPECT_EQ(std::count(events.begin(), events.end(), "obx-tray-action"), 0);
  // The unregister warning comes twice, because the preferences event synchronises as well as the
  // unlock. Registration is tried only in the second pass, when the vault is unlocked, so its
  // warning comes once and last.
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "app_lib::desktop_shell::global_shortcuts: failed to unregister global shortcuts",
                           "app_lib::desktop_shell::global_shortcuts: failed to unregister global shortcuts",
                           "app_lib::desktop_shell::global_shortcuts: global shortcut registration failed for "
                           "CommandOrControl+Shift+L: the key combination is held by another program"}));
}

TEST_F(DesktopShellTest, APressedShortcutShowsTheWindowThenAsksThePage) {
  start();
  // With a host, tray-hide really hides the window; without one it would be minimised.
  shell_->setTrayHost(true);
  pageEmits("obx-global-shortcut-prefs", json::object());
  pageEmits("obx-vault-unlocked-changed", true);
  shell_->chooseTray("tray-hide");
  takeCalls();
  takeEvents();
  // The press alone acts: if the release did too, the action would stand twice in the events
  // below.
  shell_->pressShortcut(kSearchAccelerator);  // press and release
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{R"(obx-tray-action {"action":"focus-search"})"});
  EXPECT_TRUE(app_->state<DesktopShellState>().flags().mainWindowVisible);
  EXPECT_FALSE(shell_->trayEnabled["tray-open"]);
  // The window is already shown this time, yet the page must still be asked.
  shell_->pressShortcut(kLockAccelerator);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{R"(obx-tray-action {"action":"lock"})"});
}

TEST_F(DesktopShellTest, TrayAndMenuItemsAct) {
  start();
  shell_->setTrayHost(true);
  struct Case {
    bool tray;  // else the application menu
    std::string id;
    std::vector<std::string> events;
  };
  const std::string shown = "";
  // An empty events list also means that the item must leave the window hidden. The rows that use
  // an id of the other menu check that each handler ignores what it does not know.
  const Case cases[] = {
      {true, "tray-lock", {R"(obx-tray-action {"action":"lock"})"}},
      {true, "tray-new-asset", {R"(obx-tray-action {"action":"new-asset"})"}},
      {true, "tray-focus-search", {R"(obx-tray-action {"action":"focus-search"})"}},
      {true, "tray-settings", {R"(obx-tray-action {"action":"navigate","path":"/settings"})"}},
      {true, "show-about", {}},  // ids of the other menu do nothing here
      {false, "show-about", {R"(obx-tray-action {"action":"show-about"})"}},
      {false, "preferences", {R"(obx-tray-action {"action":"navigate","path":"/settings"})"}},
      {false, "settings", {R"(obx-tray-action {"action":"navigate","path":"/settings"})"}},
      {false, "new-asset", {R"(obx-tray-action {"action":"new-asset"})"}},
      {false, "import-backup", {R"(obx-tray-action {"action":"navigate","path":"/settings/recovery/backup"})"}},
      {false, "export-backup", {R"(obx-tray-action {"action":"export-backup"})"}},
      {false, "lock", {R"(obx-tray-action {"action":"lock"})"}},
      {false, "focus-search", {R"(obx-tray-action {"action":"focus-search"})"}},
      {false, "check-updates", {R"(obx-tray-action {"action":"navigate","path":"/settings/platform/desktopUpdate"})"}},
      {false, "open-help", {R"(obx-tray-action {"action":"open-marketing","path":"/help"})"}},
      {false, "open-contact", {R"(obx-tray-action {"action":"open-marketing","path":"/contact"})"}},
      {false, "tray-lock", {}},
      {false, "unknown", {}},
  };
  for (const Case& c : cases) {
    // Each starts from a window hidden in the tray: an action brings it back first.
    shell_->chooseTray("tray-hide");
    // Removes the hide call and the obx-window-hide-to-tray event, leaving only what the picked
    // item causes.
    takeCalls();
    takeEvents();
    if (c.tray) {
      shell_->chooseTray(c.id);
    } else {
      shell_->chooseAppMenu(c.id);
    }
    EXPECT_EQ(takeEvents(), c.events) << c.id;
    std::vector<std::string> expectedCalls;
    // emitTrayAction shows and focuses the window before it sends, so in these rows calls and
    // events come together or not at all.
    if (!c.events.empty()) expectedCalls = {"show main", "focus main"};
    EXPECT_EQ(takeCalls(), expectedCalls) << c.id;
    EXPECT_EQ(app_->state<DesktopShellState>().flags().mainWindowVisible, !c.events.empty()) << c.id;
  }
  // No row may have asked to exit. Quit stands outside the table because it sends the page
  // nothing; its effect is the exit code 0.
  EXPECT_TRUE(quits_->empty());
  shell_->chooseTray("tray-quit");
  EXPECT_EQ(*quits_, std::vector<int>{0});
}

// In appMenuBar, Minimize and Maximize are platform entries without these ids, so the ids are
// handed straight to the handler. The order matters, as the second zoom depends on the state the
// first one left.
TEST_F(DesktopShellTest, WindowZoomAndMinimiseFromTheMenuHandler) {
  start();
  takeCalls();
  shell_->chooseAppMenu("window-zoom");  // state unknown: maximise
  shell_->chooseAppMenu("window-zoom");  // maximised: restore
  shell_->chooseAppMenu("window-minimize");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"maximize main", "unmaximize main", "minimize main"}));
}

TEST_F(DesktopShellTest, HidingUsesTheTrayOnlyWhileATrayHostShowsTheIcon) {
  start();
  takeCalls();
  takeEvents();
  // No tray host: closing the window minimises it, so it stays reachable.
  app_->windowEvent("main", platform::WindowEvent::CloseRequested);
  // The page gets the same event whether the window is hidden or minimised; only the call on the
  // window differs.
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"obx-window-hide-to-tray"});
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"minimize main"});
  // Brings the window back so that the next close starts from a shown window; the show and focus
  // calls are then dropped.
  shell_->chooseTray("tray-open");
  takeCalls();

  // With a tray host the window hides; Open and Hide swap.
  shell_->setTrayHost(true);
  app_->windowEvent("main", platform::WindowEvent::CloseRequested);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"obx-window-hide-to-tray"});
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"hide main"});
  EXPECT_TRUE(shell_->trayEnabled["tray-open"]);
  EXPECT_FALSE(shell_->trayEnabled["tray-hide"]);
  EXPECT_FALSE(app_->state<DesktopShellState>().flags().mainWindowVisible);

  // The tray host goes away while the window is hidden in it: the window comes back.
  shell_->setTrayHost(false);
  // The onTrayShownChanged callback finds mainWindowVisible still false from the close and calls
  // showMainWindow. Had the window been shown, it would have done nothing.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_TRUE(app_->state<DesktopShellState>().flags().mainWindowVisible);
  EXPECT_FALSE(shell_->trayEnabled["tray-open"]);
  EXPECT_TRUE(shell_->trayEnabled["tray-hide"]);

  // A left click released on the icon shows the window; nothing else does.
  shell_->setTrayHost(true);
  // Close Window in the menu bar takes the same path as a close request, so the window is hidden
  // again before the clicks.
  shell_->chooseAppMenu("close-window");
  takeCalls();
  using K = platform::TrayIconEvent::Kind;
  using B = platform::MouseButton;
  using S = platform::ButtonState;
  // Each event differs from the accepted one in a single field: the button state, the button or
  // the kind. A handler that forgot one of the three checks would show the window here.
  for (const platform::TrayIconEvent& ignored : {platform::TrayIconEvent{K::Click, B::Left, S::Pressed},
                                                 platform::TrayIconEvent{K::Click, B::Right, S::Released},
                                                 platform::TrayIconEvent{K::Click, B::Middle, S::Released},
                                                 platform::TrayIconEvent{K::DoubleClick, B::Left, S::Released},
                                                 platform::TrayIconEvent{K::Enter, B::Left, S::Released}}) {
    shell_->clickTray(ignored);
  }
  EXPECT_TRUE(takeCalls().empty());
  shell_->clickTray({K::Click, B::Left, S::Released});
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"show main", "focus main"}));
}

TEST_F(DesktopShellTest, FocusAndBlurReachThePage) {
  start();
  takeEvents();
  app_->windowEvent("main", platform::WindowEvent::Blurred);
  app_->windowEvent("main", platform::WindowEvent::Focused);
  // The focus gives two events, in this order; the blur gives one.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"obx-window-blur", "obx-window-focus", "obx-open-intents-ready"}));
}

// buildTray returns success without calling createTray, so start() passes, and switching the
// absent tray items does nothing when the vault unlocks.
TEST_F(DesktopShellTest, WithoutAnIconThereIsNoTrayAndTheMenuStillFollowsTheLock) {
  start(/*withIcon=*/false);
  EXPECT_FALSE(shell_->tray.has_value());
  EXPECT_FALSE(app_->state<DesktopShellState>().hasTray());
  // Only the skip is reported, because buildTray returns before it asks whether a tray host shows
  // the icon.
  EXPECT_EQ(warnings_, std::vector<std::string>{"app_lib::desktop_shell::tray: system tray skipped: no default window icon"});
  pageEmits("obx-vault-unlocked-changed", true);
  for (const std::string& id : appMenuLockFollowingIds()) EXPECT_TRUE(shell_->appMenuEnabled[id]) << id;
  takeCalls();
  app_->windowEvent("main", platform::WindowEvent::CloseRequested);
  // No tray was created, so trayShown is false and the close must minimise: a hidden window would
  // have no icon to bring it back.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"minimize main"});
}

// start() asserts that run succeeds, so this test builds its own applications. The first round
// fails at the menu, the second at the tray, after the menu was built.
TEST_F(DesktopShellTest, AMenuOrTrayThatCannotBeBuiltStopsTheStart) {
  for (bool menu : {true, false}) {
    shell_ = std::make_shared<FakeShell>();
    (menu ? shell_->failAppMenu : shell_->failTray) = "no menu for you";
    platform::AppBuilder builder;
    registerHost(builder, {"/usr/bin/obx-vault"});
    platform::AppContext context = buildContext(nullptr);
    // The tray round needs an icon: without one buildTray returns success before createTray has a
    // chance to fail.
    context.defaultWindowIcon = platform::Icon{32, 32, std::string(32 * 32 * 4, '\0')};
    auto app = std::move(builder.build(std::move(context), std::make_unique<FakeBackend>(std::vector<std::string>{"main"}, shell_))).value();
    Result<int> ran = app->run(onRunEvent);
    ASSERT_FALSE(ran);
    // setupDesktopShell passes the shell's error on unchanged, and the words before it are added
    // around the set-up. Both rounds therefore end in the same text.
    EXPECT_EQ(ran.error(), "Failed to setup app: error encountered during setup hook: no menu for you");
  }
}

TEST_F(DesktopShellTest, ASecondLaunchShowsTheWindowAndQueuesOnlyWhatItNames) {
  start();
  shell_->setTrayHost(true);
  shell_->chooseTray("tray-hide");
  takeCalls();
  takeEvents();

  // Without a file or link: the hidden window comes back, nothing is announced.
  receiveHandOver(*app_, HandOver{{}, "/tmp"});
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_TRUE(takeEvents().empty());
  // The window came back through the flag as well, so Open and Hide have swapped again.
  EXPECT_FALSE(shell_->trayEnabled["tray-open"]);
  EXPECT_TRUE(shell_->trayEnabled["tray-hide"]);

  // With a backup file: shown, queued, announced; the page's drain finds it.
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run side by side out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("obx-shell-handover-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "home.obxbackup", std::ios::binary) << "backup";
  // Hidden again, so that the show and focus calls below can only come from the second hand-over.
  shell_->chooseTray("tray-hide");
  takeCalls();
  takeEvents();
  receiveHandOver(*app_, HandOver{{"home.obxbackup", "notes.txt"}, dir.string()});
  // The same two calls as without a file: showing the window does not depend on what was handed
  // over.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"obx-open-intents-ready"});
  // Allowed by the grant in start(). The name was handed over as a relative one and comes back
  // joined to the second launch's directory; notes.txt, which is not created here, must not turn
  // up. The 6 bytes written become 8 base64 characters without padding.
  auto drained = platform::testing::invokeAndWait(*app_, {"drain_pending_open_intents"});
  EXPECT_EQ(drained.value["files"], json::array({{{"path", (dir / "home.obxbackup").string()}, {"contentsBase64", "YmFja3Vw"}}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace obx::host
