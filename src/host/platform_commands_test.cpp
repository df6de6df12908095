/*
 * Runs the platform commands through a real application object with a fake window backend, so
 * argument checks, access grants and reply shapes are tested along with the commands themselves.
 * Host builds that application and call() sends it one command. Tests that save files first
 * install a ScriptedDialog in the application's SaveDialogSlot, then set its answer and inspect
 * the requests it recorded. The storage tests build a real folder tree and compare the answer with
 * the count of the find tool; the path hint is tested as a plain function.
 */
#include "host/platform_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/util/error_codes.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/save_dialog.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::InvokeRequest;
using platform::Json;
using platform::testing::invokeAndWait;
using platform::testing_support::TempDir;

// A save dialog the test answers: records each request and answers the next scripted choice.
class ScriptedDialog : public platform::SaveDialog {
 public:
  Result<std::optional<std::string>> choose(const platform::SaveDialogRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<platform::SaveDialogRequest> requests;
  // Stays in force until a test replaces it. The initial value is a success without a path, which
  // means cancelled.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
};

// A host with the commands under test registered and granted. An empty window list gives a host
// without a main window. The grants are made on the context before it is moved into build().
struct Host {
  explicit Host(std::vector<std::string> windows = {"main"}) {
    platform::AppBuilder builder;
    registerHost(builder, {"obx-vault"});
    platform::AppContext context = buildContext(nullptr);
    platform::testing::grantToMain(context.access, {"save_bytes_file", "save_vault_backup", "get_host_storage_usage",
                                                    "set_screen_capture_protection"});
    app = std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>(windows)))
              .value();
  }
  platform::Reply call(const std::string& command, Json args = Json::object()) {
    return invokeAndWait(*app, InvokeRequest{command, std::move(args)});
  }
  std::unique_ptr<platform::Application> app;
};

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ScreenCaptureProtection, NeverClaimsProtectionItCannotGive) {
  Host host;
  const Json unsupported = {{"code", codes::kScreenCaptureUnsupported}, {"message", kScreenCaptureUnsupported}};
  struct Case {
    Json args;
    bool ok;
    Json value;
  };
  // Enabling is asked twice in a row to show that a refusal changes nothing for the next call. The
  // last two rows fail in the argument check, and their errors are plain strings rather than a
  // code with a message.
  const std::vector<Case> cases = {
      {{{"enabled", true}}, false, unsupported},
      {{{"enabled", true}}, false, unsupported},
      {{{"enabled", false}}, true, nullptr},
      {{{"enabled", "true"}},
       false,
       "invalid args `enabled` for command `set_screen_capture_protection`: invalid type: string \"true\", expected a "
       "boolean"},
      {Json::object(),
       false,
       "invalid args `enabled` for command `set_screen_capture_protection`: command set_screen_capture_protection "
       "missing required key enabled"},
  };
  for (const Case& c : cases) {
    auto reply = host.call("set_screen_capture_protection", c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.args;
    EXPECT_EQ(reply.value, c.value) << c.args;
  }
  // Before the main window exists.
  Host windowless(std::vector<std::string>{});
  // The missing window is reported for both values, so it takes precedence over the refusal to
  // enable.
  for (bool enabled : {true, false}) {
    auto reply = invokeAndWait(*windowless.app, {"set_screen_capture_protection", Json{{"enabled", enabled}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json(kMainWindowNotFound));
  }
}

TEST(SaveBytesFile, WritesThroughTheDialogAndAnswersNullOnCancel) {
  TempDir dir;
  Host host;
  auto dialog = std::make_shared<ScriptedDialog>();
  // The test keeps its own shared pointer to the dialog, so it can change the answer and read the
  // requests after installing it.
  host.app->state<platform::SaveDialogSlot>().install(dialog);
  const auto target = dir / "out.obxbackup";

  // Cancel: null, nothing written; the filter is offered only with extensions.
  auto reply = host.call("save_bytes_file", {{"defaultName", "export.csv"},
                                             {"filterName", "CSV"},
                                             {"extensions", {"csv", "txt"}},
                                             {"contents", "aGVsbG8="}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, Json(nullptr));
  ASSERT_EQ(dialog->requests.size(), 1u);
  EXPECT_EQ(dialog->requests[0].defaultName, "export.csv");
  ASSERT_TRUE(dialog->requests[0].filter);
  EXPECT_EQ(dialog->requests[0].filter->name, "CSV");
  EXPECT_EQ(dialog->requests[0].filter->extensions, (std::vector<std::string>{"csv", "txt"}));

  // From here on the dialog answers the target path, which stays in force for the next three
  // saves.
  dialog->answer = std::optional<std::string>(target.string());
  reply = host.call("save_bytes_file", {{"defaultName", "a"}, {"filterName", "F"}, {"extensions", Json::array()},
                                        {"contents", "aGVsbG8="}});
  EXPECT_EQ(reply.value, Json(target.string()));
  EXPECT_FALSE(dialog->requests.back().filter);
  EXPECT_EQ(readFileText(target), "hello");

  // Truncates what was there; empty contents give an empty file.
  reply = host.call("save_bytes_file", {{"defaultName", "a"}, {"filterName", "F"}, {"extensions", {"x"}},
                                        {"contents", ""}});
  EXPECT_EQ(reply.value, Json(target.string()));
  EXPECT_EQ(readFileText(target), "");

  // The backup form ignores any filter the caller sends.
  reply = host.call("save_vault_backup", {{"defaultName", "vault.obxbackup"}, {"contents", "AAEC"},
                                          {"filterName", "Other"}, {"extensions", {"exe"}}});
  EXPECT_EQ(reply.value, Json(target.string()));
  // "AAEC" holds the 6-bit values 0, 0, 4 and 2, which regroup into the bytes 00 01 02. The zero
  // byte in front shows that the contents are written by length and not as a C string, hence the
  // explicit 3.
  EXPECT_EQ(readFileText(target), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(dialog->requests.back().filter->name, "Obx Vault Backup");
  EXPECT_EQ(dialog->requests.back().filter->extensions, (std::vector<std::string>{"obxbackup"}));

  // A path that cannot be written: the system's reason, no path answered.
  dialog->answer = std::optional<std::string>((dir / "missing" / "x").string());
  reply = host.call("save_vault_backup", {{"defaultName", "v"}, {"contents", "AAEC"}});
  EXPECT_FALSE(reply.ok);
  // Saving creates the file but not its parent folder, so "missing" makes open() fail. Only the
  // system's part of the message is looked for, since the text starts with the temporary path.
  EXPECT_NE(reply.value.get<std::string>().find("No such file or directory"), std::string::npos) << reply.value;

  // The dialog's own failure is passed on.
  dialog->answer = fail("the dialog broke");
  reply = host.call("save_vault_backup", {{"defaultName", "v"}, {"contents", "AAEC"}});
  EXPECT_EQ(reply.value, Json("the dialog broke"));
}

TEST(SaveBytesFile, RefusesBadInputWithoutShowingTheDialog) {
  Host host;
  auto dialog = std::make_shared<ScriptedDialog>();
  host.app->state<platform::SaveDialogSlot>().install(dialog);
  // A complete set of arguments; with() and without() copy it and change one key, so that a row
  // can fail for one reason only.
  const Json good{{"defaultName", "a"}, {"filterName", "F"}, {"extensions", {"x"}}, {"contents", "AAAA"}};
  const auto without = [&](const char* key) {
    Json args = good;
    args.erase(key);
    return args;
  };
  const auto with = [&](const char* key, Json value) {
    Json args = good;
    args[key] = std::move(value);
    return args;
  };
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The three payloads break Base64 in different ways. "abc" is not a multiple of four characters
  // long, and "ab=c" has padding before its end. "YR==" would decode to "a", but R is 17, binary
  // 010001, whose low four bits are left over and not zero; the canonical spelling is "YQ==". The
  // other rows are missing keys or wrong types, with the full error text expected.
  const std::vector<Case> cases = {
      {"save_bytes_file", with("contents", "abc"), "Invalid export payload: "},
      {"save_bytes_file", with("contents", "ab=c"), "Invalid export payload: "},
      {"save_vault_backup", with("contents", "YR=="), "Invalid export payload: "},
      {"save_bytes_file", without("defaultName"),
       "invalid args `defaultName` for command `save_bytes_file`: command save_bytes_file missing required key "
       "defaultName"},
      {"save_bytes_file", without("filterName"),
       "invalid args `filterName` for command `save_bytes_file`: command save_bytes_file missing required key "
       "filterName"},
      {"save_bytes_file", with("extensions", "x"),
       "invalid args `extensions` for command `save_bytes_file`: invalid type: string \"x\", expected a sequence"},
      {"save_bytes_file", with("extensions", {"x", 1}),
       "invalid args `extensions` for command `save_bytes_file`: invalid type: integer `1`, expected a string"},
      {"save_bytes_file", without("contents"),
       "invalid args `contents` for command `save_bytes_file`: command save_bytes_file missing required key "
       "contents"},
      {"save_vault_backup", with("contents", 5),
       "invalid args `contents` for command `save_vault_backup`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto reply = host.call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    // Asserted before the get() below, which would throw if the error were an object with a code.
    // Comparing only the first part of the text lets payload rows leave the decoder's reason open;
    // the check further down requires that there is one.
    ASSERT_TRUE(reply.value.is_string());
    EXPECT_EQ(reply.value.get<std::string>().substr(0, c.error.size()), c.error) << c.args;
    if (c.error == "Invalid export payload: ") {
      EXPECT_GT(reply.value.get<std::string>().size(), c.error.size());
    }
  }
  // Holds for the whole table: neither a bad payload nor a bad argument reached the dialog.
  EXPECT_TRUE(dialog->requests.empty());

  // Without a desktop dialog (browser mode) the command says so.
  Host plain;
  auto reply = plain.call("save_bytes_file", good);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json(platform::kNoSaveDialog));
}

// The sum of sizes of everything under `root` but folders and links, as `find` sees it.
std::uint64_t findSum(const std::filesystem::path& root) {
  // An independent count to compare with: -P keeps find from following links, and %s prints the
  // size in bytes, one number per line for the loop to add up. If the pipe cannot be opened, the
  // sum stays 0.
  const std::string command = "find -P '" + root.string() + "' ! -type d ! -type l -printf '%s\\n'";
  std::uint64_t total = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    unsigned long long size;
    while (std::fscanf(pipe, "%llu", &size) == 1) total += size;
    ::pclose(pipe);
  }
  return total;
}

TEST(HostStorageUsage, SumsFileSizesWithoutFollowingLinks) {
  TempDir dir;
  // Set before the host is built, so that its configuration already sees the temporary folder as
  // the data directory.
  setenv("OBX_DATA_DIR", dir.path().c_str(), 1);
  Host host;
  const auto dataDir = dir.path();

  // A fresh installation: no "obx" folder yet.
  auto reply = invokeAndWait(*host.app, {"get_host_storage_usage", platform::RawBytes{"ignored"}});
  ASSERT_TRUE(reply.ok) << reply.value;
  // The temporary folder lies outside the home folder: no hint.
  EXPECT_EQ(reply.value, (Json{{"usage_bytes", 0}}));

  const auto obx = dataDir / "obx";
  std::filesystem::create_directories(obx / "vaults" / "v1" / "blobs");
  std::ofstream(obx / "device.json") << std::string(123, 'd');
  std::ofstream(obx / "vaults" / "v1" / "vault.db") << std::string(70000, 'v');
  std::ofstream(obx / "vaults" / "v1" / "blobs" / "a") << std::string(5, 'a');
  std::ofstream(obx / "vaults" / "empty");
  // Outside the tree, reached only through links: counted zero times.
  std::filesystem::create_directories(dir.path() / "elsewhere");
  // One mebibyte, far more than the rest of the tree together, so following either link to it
  // would show clearly in the sum.
  std::ofstream(dir.path() / "elsewhere" / "big") << std::string(1 << 20, 'x');
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", obx / "vaults" / "junction");
  std::filesystem::create_symlink(dir.path() / "elsewhere" / "big", obx / "link-to-big");
  // Points back at the folder being measured. A walk that followed links would go round in circles
  // here.
  std::filesystem::create_directory_symlink(obx, obx / "vaults" / "loop");

  reply = host.call("get_host_storage_usage");
  ASSERT_TRUE(reply.ok) << reply.value;
  // The file named "empty" adds 0, and neither the folders nor the links add their own sizes,
  // which leaves 70128.
  EXPECT_EQ(reply.value["usage_bytes"], 123u + 70000u + 5u);
  EXPECT_EQ(reply.value["usage_bytes"], findSum(obx));
  EXPECT_FALSE(reply.value.contains("path_hint"));

  // An unreadable folder stops the walk with the system's reason.
  if (::geteuid() != 0) {
    // Without any permission v1 can still be examined through its parent, but opening it to list
    // its entries fails. Root is left out because it is not held back by permission bits.
    std::filesystem::permissions(obx / "vaults" / "v1", std::filesystem::perms::none);
    reply = host.call("get_host_storage_usage");
    // Restored before the expectations, since the folder could not be emptied at clean-up without
    // these permissions.
    std::filesystem::permissions(obx / "vaults" / "v1", std::filesystem::perms::owner_all);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find("Permission denied"), std::string::npos) << reply.value;
  }
  unsetenv("OBX_DATA_DIR");
}

// The hint shows the data folder below the home folder as "~/…" and never an absolute path.
TEST(HostStorageUsage, PathHintNamesTheFolderBelowHome) {
  struct Case {
    const char* dataDir;
    const char* home;
    std::optional<std::string> hint;
  };
  // Trailing separators and dot segments make no difference: "/home/ada/./data/../share" becomes
  // "/home/ada/share" and so "~/share". The home folder itself is "~". "/home/adam" only shares
  // letters with "/home/ada", and "/home/ada/../bob" leaves it once normalised, so neither gets a
  // hint. A home of "/", an empty one and a relative one count as no home at all; otherwise "/"
  // would turn every absolute path into a hint.
  const Case cases[] = {
      {"/home/ada/.local/share/io.obx.vault", "/home/ada", "~/.local/share/io.obx.vault"},
      {"/home/ada/.local/share/io.obx.vault/", "/home/ada/", "~/.local/share/io.obx.vault"},
      {"/home/ada/./data/../share", "/home/ada", "~/share"},
      {"/home/ada", "/home/ada", "~"},
      {"/home/adam/data", "/home/ada", std::nullopt},
      {"/home/ada/../bob/data", "/home/ada", std::nullopt},
      {"/tmp/obx-test", "/home/ada", std::nullopt},
      {"/srv/obx", "/", std::nullopt},
      {"/srv/obx", "", std::nullopt},
      {"/srv/obx", "relative/home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dataDir) + " with home " + c.home);
    EXPECT_EQ(storagePathHint(c.dataDir, c.home), c.hint);
  }
}

}  // namespace
}  // namespace obx::host
