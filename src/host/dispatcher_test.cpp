/*
 * Runs requests through an application built on a fake backend and compares the success flag and
 * the exact value of each reply. One application serves the whole table of cases, so the rows run
 * in sequence against the same state. They cover three stages at which a request can end: refusal
 * by the permission check, no handler under that name, and the handler's own result or error.
 */
#include "host/dispatcher.h"

#include <gtest/gtest.h>

#include "host/config.h"
#include "host/open_intents.h"
#include "host/startup.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::InvokeRequest;
using platform::Json;
using platform::testing::invokeAndWait;

// The bridge: permission check, then the program's own dispatcher. The commands under test are granted
// here; the page's own grants are checked by the capability and program tests.
TEST(Dispatcher, AnswersThroughTheBridgeWithExactTexts) {
  platform::AppBuilder builder;
  registerHost(builder, {"obx-vault"});
  platform::AppContext context = buildContext(nullptr);
  // Must happen before the context is moved into the application. `no_such_command` is on the list
  // although it has no handler: without the grant the permission check would answer first, and the
  // "not found" text could not be reached.
  platform::testing::grantToMain(context.access, {"drain_pending_open_intents", "read_open_intent_file",
                                                  "no_such_command", "plugin:deep-link|get_current",
                                                  "plugin:app|version"});
  auto app = std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>())).value();

  struct Case {
    InvokeRequest request;
    bool ok;
    // Holds the result when `ok` is true and the error text when it is false.
    Json value;
  };
  // Names match exactly: `drain_pending_open_intents` with a trailing space is a different,
  // ungranted name, and that space shows up as a double space in the message. A bytes payload is
  // accepted by a command that reads no arguments and rejected once a key is looked up. The remote
  // origin is refused even for a granted command.
  const std::vector<Case> cases = {
      {{"drain_pending_open_intents"}, true, Json{{"urls", Json::array()}, {"files", Json::array()}}},
      {{"drain_pending_open_intents", platform::RawBytes{"abc"}}, true,
       Json{{"urls", Json::array()}, {"files", Json::array()}}},
      {{"read_open_intent_file", Json{{"path", "   "}}}, false, "Missing file path."},
      {{"read_open_intent_file", Json{{"path", "/nonexistent/x.obxbackup"}, {"extra", 1}}}, false,
       "Could not read file."},
      // Only files the open-intent queue handed out can be read back.
      {{"read_open_intent_file", Json{{"path", "/etc/passwd"}}}, false, "Could not read file."},
      {{"read_open_intent_file", Json{{"path", "/proc/self/environ"}}}, false, "Could not read file."},
      {{"read_open_intent_file", Json::object()}, false,
       "invalid args `path` for command `read_open_intent_file`: command read_open_intent_file missing required key "
       "path"},
      {{"read_open_intent_file", Json{{"path", 3}}}, false,
       "invalid args `path` for command `read_open_intent_file`: invalid type: integer `3`, expected a string"},
      {{"read_open_intent_file", platform::RawBytes{"abc"}}, false,
       "invalid args `path` for command `read_open_intent_file`: command read_open_intent_file expected a value for "
       "key path but the IPC call used a bytes payload"},
      {{"drain_pending_open_intents "}, false, "Command drain_pending_open_intents  not allowed by ACL"},
      {{"native_biometric_unlock"}, false, "Command native_biometric_unlock not allowed by ACL"},
      {{"no_such_command"}, false, "Command no_such_command not found"},
      {{"share_export_file"}, false, "Command share_export_file not allowed by ACL"},
      {{"drain_pending_open_intents", Json::object(), "main", platform::Origin::Remote}, false,
       "Command drain_pending_open_intents not allowed by ACL"},
      {{"plugin:fs|seek"}, false, "Command plugin:fs|seek not allowed by ACL"},
      {{"plugin:global-shortcut|set_all"}, false, "Command plugin:global-shortcut|set_all not allowed by ACL"},
      // No link opened the program: nothing current.
      {{"plugin:deep-link|get_current"}, true, nullptr},
      {{"plugin:app|version"}, true, "0.1.5"},
  };
  for (const Case& c : cases) {
    auto reply = invokeAndWait(*app, c.request);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed command name tells
    // which row failed.
    EXPECT_EQ(reply.ok, c.ok) << c.request.command;
    EXPECT_EQ(reply.value, c.value) << c.request.command;
  }
}

}  // namespace
}  // namespace obx::host
