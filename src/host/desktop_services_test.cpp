/*
 * Tests the desktop services the way the page uses them, by sending commands to an application
 * built on a fake backend and comparing the replies. A single Recorder stands in for the native
 * services and notes the calls that get through, so a test can also show that a refused request
 * went no further. The fixture's start builds the application with or without these services and
 * must run before a command is sent. The URL scope is also tested directly, without an
 * application.
 */
#include "host/desktop_services.h"

#include <gtest/gtest.h>

#include "host/config.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/desktop_services.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using nlohmann::json;
using platform::testing::FakeBackend;

// One object plays five native services, so that calls to different services land in one list in
// the order they happened. Apart from clearIfHolds, which compares texts, the methods report
// success whatever they are given.
struct Recorder : platform::FileDialogs, platform::Notifier, platform::UrlOpener, platform::ScreenKeepAwake, platform::Clipboard {
  std::vector<std::string> calls;
  // What the next open dialog returns. Two files by default, so that single and multiple choice
  // give different answers; resetting it plays a dialog closed without a choice.
  std::optional<std::vector<std::string>> chosen = std::vector<std::string>{"/home/me/a.obxbackup", "/home/me/b.obxshare"};
  platform::OpenDialogRequest lastOpen;
  platform::MessageRequest lastMessage;

  Result<std::optional<std::vector<std::string>>> open(const platform::OpenDialogRequest& request) override {
    lastOpen = request;
    calls.push_back("open");
    return chosen;
  }
  Result<bool> message(const platform::MessageRequest& request) override {
    lastMessage = request;
    calls.push_back("message " + request.message);
    return true;
  }
  Result<void> notify(const platform::Notification& n) override {
    // A missing body or icon is written as "-", which tells it apart from an empty text.
    calls.push_back("notify " + n.title + "|" + n.body.value_or("-") + "|" + n.icon.value_or("-"));
    return {};
  }
  Result<void> openUrl(const std::string& url) override {
    calls.push_back("open url " + url);
    return {};
  }
  Result<void> revealItem(const std::string& path) override {
    calls.push_back("reveal " + path);
    return {};
  }
  Result<void> hold(const std::string& reason) override {
    calls.push_back("hold " + reason);
    return {};
  }
  Result<void> release() override {
    calls.push_back("release");
    return {};
  }
  // The clipboard holds `held`.
  std::string held;
  Result<bool> clearIfHolds(const std::string& copied) override {
    calls.push_back("clear-if-holds " + copied);
    // A mismatch is noted in calls as well, so the list counts requests that arrived and not
    // clipboards that were emptied.
    if (held != copied) return false;
    held.clear();
    return true;
  }
};

// The services' commands under test (the page is granted only what it calls).
platform::AppContext contextGrantingServices() {
  platform::AppContext context = buildContext(nullptr);
  // The names have the form "plugin:<service>|<command>". A test that sends a further command has
  // to add it here.
  platform::testing::grantToMain(
      context.access,
      {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:global-shortcut|is_registered", "plugin:clipboard|clear_if_holds",
       "plugin:global-shortcut|register", "plugin:global-shortcut|unregister", "plugin:keepawake|start",
       "plugin:keepawake|stop", "plugin:notification|is_permission_granted", "plugin:notification|notify",
       "plugin:notification|permission_state", "plugin:notification|request_permission", "plugin:notification|show",
       "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:process|exit", "plugin:process|restart"});
  return context;
}

class DesktopServicesTest : public ::testing::Test {
 protected:
  // Builds a fresh application. With desktop false the slot is left without services, which is how
  // the program looks in browser mode.
  void start(bool desktop) {
    platform::AppBuilder builder;
    registerHost(builder, {"/usr/bin/obx-vault"});
    auto backend = std::make_unique<FakeBackend>();
    // Taken before the backend is moved into the application; the shared list stays readable
    // afterwards.
    quits_ = backend->quitCalls();
    app_ = std::move(builder.build(contextGrantingServices(), std::move(backend))).value();
    if (desktop) {
      // The recorder fills five of the six places, one for each interface it implements; the fifth
      // place stays null.
      app_->state<platform::DesktopServicesSlot>().install({recorder_, recorder_, recorder_, recorder_, nullptr, recorder_});
    }
  }
  platform::Reply call(const std::string& command, json args = json::object()) {
    return platform::testing::invokeAndWait(*app_, {command, std::move(args)});
  }
  // Folds a reply into one text so that a test compares success and value together. Text values
  // appear without quotes and other values as JSON, so a missing result reads "ok null" and a
  // refusal reads "error " with its message.
  std::string answer(const std::string& command, json args = json::object()) {
    platform::Reply reply = call(command, std::move(args));
    return (reply.ok ? "ok " : "error ") + (reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump());
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<platform::Application> app_;
  std::shared_ptr<std::vector<int>> quits_;
};

// The refused cases cover other schemes, a missing slash ("https:/x"), white space and line breaks
// in different places, an empty text and characters in front of the scheme. The upper-case HTTPS
// must pass although the patterns are in lower case.
TEST(OpenerScope, OnlyTheFourSchemesOpen) {
  const platform::Scope scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://obx-vault.example/help", true},
      {"http://localhost:5173/", true},
      {"HTTPS://obx-vault.example/", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"obx:open", false},
      {"smb://server/share", false},
      {"https:/x", false},
      {"https ://x", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"", false},
      {":https://x", false},
      {"-https://x", false},
  };
  for (const Case& c : cases) {
    Result<void> checked = checkOpenerScope(&scope, c.url);
    EXPECT_EQ(checked.ok(), c.allowed) << c.url;
    if (!checked.ok()) {
      // The error repeats the URL exactly as it was given, line break included.
      EXPECT_EQ(checked.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  EXPECT_FALSE(checkOpenerScope(nullptr, "https://x").ok());
  // The evil address matches both lists, so this shows that the deny list wins; the good one shows
  // that the deny pattern reaches no further than its own host.
  const platform::Scope denying{{"https://*"}, {"https://evil.example/*"}};
  EXPECT_FALSE(checkOpenerScope(&denying, "https://evil.example/x").ok());
  EXPECT_TRUE(checkOpenerScope(&denying, "https://good.example/x").ok());
}

// Here the scope is the one that buildContext sets up, not one made by the test.
TEST_F(DesktopServicesTest, OpenerOpensOnlyWhatItsScopeAllowsAndNeverAChosenProgram) {
  start(true);
  EXPECT_EQ(answer("plugin:opener|open_url", {{"url", "https://obx-vault.example/help"}}), "ok null");
  EXPECT_EQ(answer("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}), "error Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(answer("plugin:opener|open_url", {{"url", "https://x.example"}, {"with", "/bin/sh"}}),
            "error Opening with a chosen program is not allowed.");
  EXPECT_EQ(answer("plugin:opener|reveal_item_in_dir", {{"path", "relative/file"}}), "error No such file: relative/file");
  // The root folder is absolute and exists on the machines this runs on, so the test needs no file
  // of its own.
  EXPECT_EQ(answer("plugin:opener|reveal_item_in_dir", {{"path", "/"}}), "ok null");
  // Five requests were sent and two arrived: the forbidden URL, the chosen program and the
  // relative path were stopped before the opener.
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"open url https://obx-vault.example/help", "reveal /"}));
}

// The arguments are valid throughout, because a bad one would be reported first and hide the
// missing desktop. Two kinds of answers differ: saving has its own error text, and the questions
// about notification permission are answered with a plain no instead of an error.
TEST_F(DesktopServicesTest, WithoutADesktopEveryServiceSaysSo) {
  start(false);
  const std::string desktopOnly = std::string("error ") + kDesktopOnly;
  EXPECT_EQ(answer("plugin:opener|open_url", {{"url", "https://x.example"}}), desktopOnly);
  EXPECT_EQ(answer("plugin:dialog|open"), desktopOnly);
  EXPECT_EQ(answer("plugin:dialog|message", {{"message", "hi"}}), desktopOnly);
  EXPECT_EQ(answer("plugin:dialog|save"), std::string("error ") + platform::kNoSaveDialog);
  EXPECT_EQ(answer("plugin:notification|notify", {{"title", "t"}}), desktopOnly);
  EXPECT_EQ(answer("plugin:notification|is_permission_granted"), "ok false");
  EXPECT_EQ(answer("plugin:notification|permission_state"), "ok denied");
  EXPECT_EQ(answer("plugin:keepawake|start"), desktopOnly);
  EXPECT_EQ(answer("plugin:keepawake|stop"), desktopOnly);
  EXPECT_EQ(answer("plugin:clipboard|clear_if_holds", {{"text", "s3cret"}}), desktopOnly);
}

TEST_F(DesktopServicesTest, TheClipboardIsEmptiedOnlyWhileItHoldsTheCopiedText) {
  start(true);
  // Plays a user who copied something else after the page's text; that newer content has to
  // survive.
  recorder_->held = "copied since";
  EXPECT_EQ(answer("plugin:clipboard|clear_if_holds", {{"text", "s3cret"}}), "ok false");
  EXPECT_EQ(recorder_->held, "copied since");
  recorder_->held = "s3cret";
  EXPECT_EQ(answer("plugin:clipboard|clear_if_holds", {{"text", "s3cret"}}), "ok true");
  EXPECT_EQ(recorder_->held, "");
  EXPECT_EQ(answer("plugin:clipboard|clear_if_holds", {{"text", ""}}), "error invalid args `text`: the copied text is empty");
  EXPECT_EQ(answer("plugin:clipboard|clear_if_holds", {{"text", 3}}).rfind("error invalid args `text`", 0), 0u);
  // Four requests, two calls: the empty text and the number were refused before the clipboard was
  // asked.
  EXPECT_EQ(recorder_->calls.size(), 2u);
}

TEST_F(DesktopServicesTest, DialogArgumentsReachTheDialogAndAnswersComeBack) {
  start(true);
  // One extension is given with a dot and one without; both must reach the dialog without it.
  EXPECT_EQ(answer("plugin:dialog|open", {{"multiple", true},
                                         {"title", "Pick"},
                                         {"filters", json::array({{{"name", "Backups"}, {"extensions", {".obxbackup", "obxshare"}}}})}}),
            R"(ok ["/home/me/a.obxbackup","/home/me/b.obxshare"])");
  EXPECT_EQ(recorder_->lastOpen.title, "Pick");
  ASSERT_EQ(recorder_->lastOpen.filters.size(), 1u);
  EXPECT_EQ(recorder_->lastOpen.filters[0].extensions, (std::vector<std::string>{"obxbackup", "obxshare"}));
  // The dialog still returns two files, but without "multiple" the answer is the first one as a
  // plain text.
  EXPECT_EQ(answer("plugin:dialog|open"), "ok /home/me/a.obxbackup");
  recorder_->chosen.reset();
  EXPECT_EQ(answer("plugin:dialog|open"), "ok null");

  struct Bad {
    json args;
    std::string error;
  };
  // One case for each check: a flag that is a text, filters that are not a list, an extension with
  // a slash, and an extension that is a number. "../x/y" loses its leading dots first and is then
  // refused for the slash that remains.
  const Bad bad[] = {
      {{{"multiple", "yes"}}, "invalid args `multiple`: expected a boolean"},
      {{{"filters", "*.txt"}}, "invalid args `filters`: expected a list of {name, extensions}"},
      {{{"filters", json::array({{{"name", "x"}, {"extensions", {"../x/y"}}}})}},
       "invalid args `filters`: an extension is empty or holds a slash"},
      {{{"filters", json::array({{{"name", "x"}, {"extensions", {1}}}})}}, "invalid args `filters`: extensions are texts"},
  };
  // Cleared so that the dialogs opened above do not hide one opened by the bad arguments.
  recorder_->calls.clear();
  for (const Bad& b : bad) EXPECT_EQ(answer("plugin:dialog|open", b.args), "error " + b.error) << b.args.dump();
  EXPECT_TRUE(recorder_->calls.empty()) << "no dialog opens for bad arguments";

  // The recorder confirms whatever it is asked, so the interesting part is the request it kept:
  // the words of the page have become an enum value and a flag.
  EXPECT_EQ(answer("plugin:dialog|message", {{"message", "Sure?"}, {"kind", "warning"}, {"buttons", "OkCancel"}}), "ok true");
  EXPECT_EQ(recorder_->lastMessage.kind, platform::MessageKind::Warning);
  EXPECT_TRUE(recorder_->lastMessage.cancelButton);
  EXPECT_EQ(answer("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}), "error invalid args `kind`: unknown message kind fatal");
}

// Shortcuts come from the application's shell and not from the services slot, so start(false)
// serves only for the first refusal. The test then builds a second application with a fake shell
// and puts it in place of the first.
TEST_F(DesktopServicesTest, PageShortcutsGoThroughTheNativeFrameAndReportAsEvents) {
  start(false);
  EXPECT_EQ(answer("plugin:global-shortcut|register", {{"shortcut", "Alt+K"}, {"onEvent", "page-keys"}}),
            std::string("error ") + kDesktopOnly);

  auto shell = std::make_shared<platform::testing::FakeShell>();
  platform::AppBuilder builder;
  registerHost(builder, {"/usr/bin/obx-vault"});
  auto backend = std::make_unique<FakeBackend>(std::vector<std::string>{"main"}, shell);
  // Fetched before the backend is moved into the application, since the test has no access to it
  // afterwards.
  auto log = backend->log();
  app_ = std::move(builder.build(contextGrantingServices(), std::move(backend))).value();
  EXPECT_EQ(answer("plugin:global-shortcut|register", {{"shortcuts", {"Alt+K", "Alt+J"}}, {"onEvent", "bad name!"}}),
            "error invalid args `onEvent`: bad name! is not an event name");
  // The event name was refused before the loop over the combinations began, so neither of the two
  // is registered.
  EXPECT_TRUE(shell->registered.empty());
  EXPECT_EQ(answer("plugin:global-shortcut|register", {{"shortcuts", {"Alt+K", "Alt+J"}}, {"onEvent", "page-keys"}}), "ok null");
  EXPECT_EQ(answer("plugin:global-shortcut|is_registered", {{"shortcut", "Alt+J"}}), "ok true");
  // Makes the shell turn this combination down, to show that its own message reaches the page
  // unchanged.
  shell->refuse.insert("Alt+H");
  EXPECT_EQ(answer("plugin:global-shortcut|register", {{"shortcut", "Alt+H"}, {"onEvent", "page-keys"}}),
            "error the key combination is held by another program");
  shell->pressShortcut("Alt+K");
  // One simulated key press gives two events, pressed and released. The test stops here if the
  // count differs, because the lines below index into the list.
  ASSERT_EQ(log->delivered.size(), 2u);
  EXPECT_EQ(log->delivered[0].event, "page-keys");
  EXPECT_EQ(log->delivered[0].payload, (json{{"shortcut", "Alt+K"}, {"state", "Pressed"}}));
  EXPECT_EQ(log->delivered[1].payload, (json{{"shortcut", "Alt+K"}, {"state", "Released"}}));
  EXPECT_EQ(answer("plugin:global-shortcut|unregister", {{"shortcut", "Alt+J"}}), "ok null");
  // Asking for the combination just dropped shows that unregistering reached the shell and did not
  // merely answer with success.
  EXPECT_EQ(answer("plugin:global-shortcut|is_registered", {{"shortcut", "Alt+J"}}), "ok false");
}

TEST_F(DesktopServicesTest, NotificationsKeepAwakeAndProcess) {
  start(true);
  // The notification's fields may come wrapped in "options", as here, or directly among the
  // arguments, as in the next call.
  EXPECT_EQ(answer("plugin:notification|notify", {{"options", {{"title", "Backup due"}, {"body", "It has been 30 days"}}}}), "ok null");
  EXPECT_EQ(answer("plugin:notification|show", {{"title", "Hi"}, {"icon", "dialog-information"}}), "ok null");
  EXPECT_EQ(answer("plugin:notification|notify", {{"body", "no title"}}), "error invalid args `title`: a notification needs a title text");
  EXPECT_EQ(answer("plugin:notification|notify", {{"title", "t"}, {"body", 3}}), "error invalid args `body`: expected a text");
  EXPECT_EQ(answer("plugin:notification|is_permission_granted"), "ok true");
  EXPECT_EQ(answer("plugin:notification|request_permission"), "ok granted");
  EXPECT_EQ(answer("plugin:keepawake|start", {{"reason", "Syncing"}}), "ok null");
  EXPECT_EQ(answer("plugin:keepawake|stop"), "ok null");
  // The two faulty notifications are absent and the permission questions leave no trace, so only
  // four calls were noted.
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"notify Backup due|It has been 30 days|-",
                                                        "notify Hi|-|dialog-information", "hold Syncing", "release"}));

  EXPECT_EQ(answer("plugin:process|exit", {{"code", "1"}}), "error invalid args `code`: expected a 32-bit integer");
  // 4294967296 is 2 to the power of 32: an integer, but too large for 32 bits.
  EXPECT_EQ(answer("plugin:process|exit", {{"code", 4294967296LL}}), "error invalid args `code`: expected a 32-bit integer");
  // Neither bad code may end the program with some other code instead.
  EXPECT_TRUE(quits_->empty());
  EXPECT_EQ(answer("plugin:process|exit", {{"code", 3}}), "ok null");
  // The flag belongs to the process, not to the application of this test, so this has to come
  // before the restart below, and it holds only while no earlier test in the same process asked
  // for one. A plain exit must leave it unset.
  EXPECT_FALSE(restartRequested());
  EXPECT_EQ(answer("plugin:process|restart"), "ok null");
  EXPECT_TRUE(restartRequested());
  // The fake backend only notes the exit codes, which is why the application still answered after
  // the first exit. The restart adds a 0 after the 3.
  EXPECT_EQ(*quits_, (std::vector<int>{3, 0}));
}

}  // namespace
}  // namespace obx::host
