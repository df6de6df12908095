#include "host/storage_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/config.h"
#include "host/startup.h"
#include "platform/desktop_services.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::Json;
namespace fs = std::filesystem;

const std::vector<std::string> kServedCommands = {
    "plugin:fs|exists",   "plugin:fs|mkdir",      "plugin:fs|open",    "plugin:fs|read_dir",  "plugin:fs|read_file",
    "plugin:fs|remove",   "plugin:fs|stat",       "plugin:fs|write",   "plugin:fs|write_file", "plugin:resources|close",
    "plugin:store|clear", "plugin:store|delete",  "plugin:store|entries", "plugin:store|get",  "plugin:store|get_store",
    "plugin:store|has",   "plugin:store|keys",    "plugin:store|length",  "plugin:store|load", "plugin:store|reload",
    "plugin:store|reset", "plugin:store|save",    "plugin:store|set",     "plugin:store|values", "plugin:dialog|open"};

// An open dialog whose user picks what the test says.
struct PickingDialogs : platform::FileDialogs {
  std::optional<std::vector<std::string>> chosen;
  Result<std::optional<std::vector<std::string>>> open(const platform::OpenDialogRequest&) override { return chosen; }
  Result<bool> message(const platform::MessageRequest&) override { return true; }
};

struct StorageServicesTest : ::testing::Test {
  platform::testing_support::TempDir dataDir;
  std::unique_ptr<platform::Application> app;

  void SetUp() override {
    ::setenv("OBX_DATA_DIR", dataDir.path().c_str(), 1);
    platform::AppBuilder builder;
    registerHost(builder, {"/usr/bin/obx-vault"});
    // The services serve the engine; the page is not granted them.
    platform::AppContext context = buildContext(nullptr);
    platform::testing::grantToMain(context.access, kServedCommands);
    app = std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>())).value();
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("OBX_DATA_DIR");
  }

  platform::Reply invoke(const std::string& command, Json args) {
    return platform::testing::invokeAndWait(*app, {command, std::move(args)});
  }
  Json ok(const std::string& command, Json args) {
    auto reply = invoke(command, args);
    EXPECT_TRUE(reply.ok) << command << " " << args << " -> " << reply.value;
    return reply.value;
  }
  std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(StorageServicesTest, StartUpOrderPutsFilesAndStoresAfterSql) {
  const auto names = app->serviceNames();
  const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_EQ(at("sql") + 1, at("fs"));
  EXPECT_EQ(at("fs") + 1, at("store"));
  EXPECT_LT(at("store"), at("dialog"));
  EXPECT_LT(at("screen-capture"), at("sql"));
}

TEST_F(StorageServicesTest, FilesRoundTripInsideTheAppDataFolder) {
  ok("plugin:fs|mkdir", {{"path", "obx/notes/deep"}, {"options", {{"recursive", true}, {"baseDir", 14}}}});
  ok("plugin:fs|write_file", {{"path", "obx/notes/a.bin"}, {"data", {0, 1, 255, 10}}});
  EXPECT_EQ(fileText(dataDir / "obx/notes/a.bin"), std::string("\x00\x01\xff\n", 4));
  // The program's read_file serves only files the user picked, not the engine's storage under "obx".
  EXPECT_EQ(invoke("plugin:fs|read_file", {{"path", "obx/notes/a.bin"}}).value, "forbidden path: obx/notes/a.bin");
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", "obx/notes/a.bin"}}), true);
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", "obx/notes/missing"}}), false);
  const Json stat = ok("plugin:fs|stat", {{"path", "obx/notes/a.bin"}});
  EXPECT_EQ(stat["size"], 4);
  EXPECT_EQ(stat["isFile"], true);
  Json listing = ok("plugin:fs|read_dir", {{"path", "obx/notes"}});
  std::sort(listing.begin(), listing.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(listing, Json::parse(R"([{"name":"a.bin","isDirectory":false,"isFile":true,"isSymlink":false},
                                      {"name":"deep","isDirectory":true,"isFile":false,"isSymlink":false}])"));
  ok("plugin:fs|remove", {{"path", "obx/notes"}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(fs::exists(dataDir / "obx/notes"));
}

TEST_F(StorageServicesTest, PathsOutsideTheScopeAreRefusedBeforeAnythingIsTouched) {
  const fs::path outside = dataDir / "outside";
  fs::create_directories(outside);
  fs::create_directories(dataDir / "obx");
  fs::create_symlink(outside, dataDir / "obx/link");
  std::ofstream(outside / "secret.txt") << "keep";
  struct Case {
    std::string path;
    Json options;
  };
  const std::vector<Case> cases = {
      {"../outside/secret.txt", nullptr},
      {"obx/../outside/secret.txt", nullptr},
      {"obx/../../etc/passwd", nullptr},
      {(outside / "secret.txt").string(), nullptr},
      {"/etc/passwd", nullptr},
      {"obx/link/secret.txt", nullptr},
      {"outside/secret.txt", nullptr},
      {"obx\\..\\outside\\secret.txt", nullptr},
      {"obx/file.txt", {{"baseDir", 11}}},
  };
  for (const Case& c : cases) {
    Json args = {{"path", c.path}, {"data", {1}}};
    if (!c.options.is_null()) args["options"] = c.options;
    for (const char* command : {"plugin:fs|read_file", "plugin:fs|write_file", "plugin:fs|exists", "plugin:fs|stat",
                                "plugin:fs|read_dir", "plugin:fs|mkdir", "plugin:fs|remove", "plugin:store|load"}) {
      const auto reply = invoke(command, args);
      EXPECT_FALSE(reply.ok) << command << " " << c.path;
      EXPECT_EQ(reply.value, "forbidden path: " + c.path) << command;
    }
  }
  EXPECT_EQ(fileText(outside / "secret.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dataDir / "obx/file.txt"));

  for (const char* refused : {"plugin:fs|seek", "plugin:fs|read", "plugin:fs|rename", "plugin:fs|copy_file"}) {
    EXPECT_EQ(invoke(refused, {{"path", "obx/x"}}).value, std::string("Command ") + refused + " not allowed by ACL");
  }
  EXPECT_EQ(invoke("plugin:fs|write_file", {{"path", "obx/x"}, {"data", {1, 256}}}).value,
            "invalid args `data` for command `write_file`: invalid type: integer `256`, expected a byte");
  EXPECT_FALSE(fs::exists(dataDir / "obx/x"));
}

TEST_F(StorageServicesTest, StoresAreSharedWithTheHostAndSavedAtOnce) {
  const Json rid = ok("plugin:store|load", {{"path", "obx/device/prefs.json"}});
  EXPECT_EQ(ok("plugin:store|load", {{"path", "obx/device/prefs.json"}}), rid);
  EXPECT_EQ(ok("plugin:store|get_store", {{"path", "obx/device/prefs.json"}}), rid);
  EXPECT_EQ(ok("plugin:store|get_store", {{"path", "obx/other.json"}}), nullptr);

  ok("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", {{"mode", "dark"}}}});
  EXPECT_EQ(Json::parse(fileText(dataDir / "obx/device/prefs.json")), Json::parse(R"({"theme":{"mode":"dark"}})"));
  EXPECT_EQ(ok("plugin:store|get", {{"rid", rid}, {"key", "theme"}}), Json::parse(R"([{"mode":"dark"},true])"));
  EXPECT_EQ(ok("plugin:store|get", {{"rid", rid}, {"key", "nope"}}), Json::parse("[null,false]"));
  // The host's own users of the file see the same store.
  auto shared = app->state<platform::KvStoreService>().load("obx/device/prefs.json");
  EXPECT_EQ(shared->get("theme"), Json({{"mode", "dark"}}));
  shared->set("lang", "de");
  EXPECT_EQ(ok("plugin:store|keys", {{"rid", rid}}), Json::array({"lang", "theme"}));
  EXPECT_EQ(ok("plugin:store|length", {{"rid", rid}}), 2);
  EXPECT_EQ(ok("plugin:store|entries", {{"rid", rid}}), Json::parse(R"([["lang","de"],["theme",{"mode":"dark"}]])"));
  EXPECT_EQ(ok("plugin:store|delete", {{"rid", rid}, {"key", "lang"}}), true);
  EXPECT_EQ(ok("plugin:store|has", {{"rid", rid}, {"key", "lang"}}), false);

  // reload takes the file's content, reset goes back to the defaults given at load.
  std::ofstream(dataDir / "obx/device/prefs.json") << R"({"fromDisk": 1})";
  ok("plugin:store|reload", {{"rid", rid}});
  EXPECT_EQ(ok("plugin:store|values", {{"rid", rid}}), Json::array({1}));
  const Json other = ok("plugin:store|load", {{"path", "obx/other.json"},
                                             {"options", {{"defaults", {{"a", 1}}}, {"autoSave", false}}}});
  EXPECT_EQ(ok("plugin:store|get", {{"rid", other}, {"key", "a"}}), Json::parse("[1,true]"));
  ok("plugin:store|set", {{"rid", other}, {"key", "a"}, {"value", 2}});
  EXPECT_FALSE(fs::exists(dataDir / "obx/other.json"));  // autoSave off: only save writes
  ok("plugin:store|reset", {{"rid", other}});
  ok("plugin:store|save", {{"rid", other}});
  EXPECT_EQ(Json::parse(fileText(dataDir / "obx/other.json")), Json::parse(R"({"a":1})"));

  EXPECT_EQ(invoke("plugin:store|get", {{"rid", 999}, {"key", "a"}}).value, "resource id 999 is invalid");
}

TEST_F(StorageServicesTest, OpenFilesTakeWritesUntilClosed) {
  fs::create_directories(dataDir / "obx/export");
  const Json rid = ok("plugin:fs|open", {{"path", "obx/export/backup.bin"}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_EQ(ok("plugin:fs|write", {{"rid", rid}, {"data", {1, 2, 3}}}), 3);
  EXPECT_EQ(ok("plugin:fs|write", {{"rid", rid}, {"data", {4}}}), 1);
  ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(fileText(dataDir / "obx/export/backup.bin"), std::string("", 4));
  EXPECT_EQ(invoke("plugin:fs|write", {{"rid", rid}, {"data", {5}}}).value, "resource id " + rid.dump() + " is invalid");
  EXPECT_EQ(invoke("plugin:resources|close", {{"rid", rid}}).value, "resource id " + rid.dump() + " is invalid");

  const Json appending = ok("plugin:fs|open", {{"path", "obx/export/backup.bin"}, {"options", {{"append", true}}}});
  ok("plugin:fs|write", {{"rid", appending}, {"data", {9}}});
  ok("plugin:resources|close", {{"rid", appending}});
  EXPECT_EQ(fileText(dataDir / "obx/export/backup.bin"), std::string("	", 5));

  // A store's resource id is no file, and closing a store handle keeps the store for its other users.
  const Json store = ok("plugin:store|load", {{"path", "obx/s.json"}});
  EXPECT_EQ(invoke("plugin:fs|write", {{"rid", store}, {"data", {1}}}).value, "resource id " + store.dump() + " is invalid");
  ok("plugin:store|set", {{"rid", store}, {"key", "k"}, {"value", 1}});
  ok("plugin:resources|close", {{"rid", store}});
  EXPECT_EQ(ok("plugin:store|get_store", {{"path", "obx/s.json"}}), nullptr);
  const Json again = ok("plugin:store|load", {{"path", "obx/s.json"}});
  EXPECT_NE(again, store);
  EXPECT_EQ(ok("plugin:store|get", {{"rid", again}, {"key", "k"}}), Json::parse("[1,true]"));

  // Opening goes through the same scope; createNew refuses an existing file; a link is not opened.
  EXPECT_EQ(invoke("plugin:fs|open", {{"path", "../x"}, {"options", {{"write", true}, {"create", true}}}}).value,
            "forbidden path: ../x");
  EXPECT_FALSE(invoke("plugin:fs|open", {{"path", "obx/export/backup.bin"}, {"options", {{"write", true}, {"createNew", true}}}}).ok);
  fs::create_symlink(dataDir / "outside.txt", dataDir / "obx/export/link.txt");
  EXPECT_EQ(invoke("plugin:fs|open", {{"path", "obx/export/link.txt"}, {"options", {{"write", true}, {"create", true}}}}).value,
            "forbidden path: obx/export/link.txt");
  EXPECT_FALSE(fs::exists(dataDir / "outside.txt"));
}

TEST_F(StorageServicesTest, AStoreFileThatIsNotAnObjectIsRefusedAndKept) {
  fs::create_directories(dataDir / "obx");
  for (const std::string text : {"[1,2]", "{broken", "\"text\""}) {
    std::ofstream(dataDir / "obx/bad.json") << text;
    const auto reply = invoke("plugin:store|load", {{"path", "obx/bad.json"}});
    EXPECT_FALSE(reply.ok) << text;
    EXPECT_EQ(reply.value, "failed to parse store file bad.json") << text;
    EXPECT_EQ(fileText(dataDir / "obx/bad.json"), text);
  }
  std::ofstream(dataDir / "obx/good.json") << "{}";
  const Json rid = ok("plugin:store|load", {{"path", "obx/good.json"}});
  std::ofstream(dataDir / "obx/good.json") << "not json";
  EXPECT_EQ(invoke("plugin:store|reload", {{"rid", rid}}).value, "failed to parse store file good.json");
  ok("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", true}});
  EXPECT_EQ(Json::parse(fileText(dataDir / "obx/good.json")), Json::parse(R"({"k":true})"));
}

TEST_F(StorageServicesTest, AFilePickedInTheOpenDialogIsReadableAndNothingBesideIt) {
  const fs::path folder = dataDir / "downloads";
  fs::create_directories(folder);
  const std::string picked = (folder / "vault.obxbackup").string();
  const std::string sibling = (folder / "other.obxbackup").string();
  const std::string folderPicked = (dataDir / "picked-folder").string();
  fs::create_directories(folderPicked);
  std::ofstream(picked, std::ios::binary) << std::string("\x00\x01\xfe", 3);
  std::ofstream(sibling) << "not chosen";
  std::ofstream(folderPicked + "/inside.txt") << "not chosen";
  auto dialogs = std::make_shared<PickingDialogs>();
  app->state<platform::DesktopServicesSlot>().install({dialogs, nullptr, nullptr, nullptr});

  const auto readFile = [&](const std::string& path) { return invoke("plugin:fs|read_file", {{"path", path}}); };
  EXPECT_EQ(readFile(picked).value, "forbidden path: " + picked) << "nothing is picked yet";

  dialogs->chosen = std::vector<std::string>{picked};
  EXPECT_EQ(ok("plugin:dialog|open", {{"multiple", false}}), picked);
  EXPECT_EQ(ok("plugin:fs|read_file", {{"path", picked}}), Json::array({0, 1, 254}));
  // A folder chosen as such lends nothing inside it.
  dialogs->chosen = std::vector<std::string>{folderPicked};
  EXPECT_EQ(ok("plugin:dialog|open", {{"directory", true}}), folderPicked);

  struct Refused {
    std::string command;
    std::string path;
  };
  const std::vector<Refused> refused = {
      {"plugin:fs|read_file", sibling},
      {"plugin:fs|read_file", (folder / "." / "vault.obxbackup").string()},
      {"plugin:fs|read_file", (folder / "sub" / ".." / "vault.obxbackup").string()},
      {"plugin:fs|read_file", folderPicked},
      {"plugin:fs|read_file", folderPicked + "/inside.txt"},
      {"plugin:fs|write_file", picked},
      {"plugin:fs|remove", picked},
      {"plugin:fs|stat", picked},
  };
  for (const Refused& r : refused) {
    const auto reply = invoke(r.command, {{"path", r.path}, {"data", {1}}});
    EXPECT_FALSE(reply.ok) << r.command << " " << r.path;
    EXPECT_EQ(reply.value, "forbidden path: " + r.path) << r.command;
  }
  EXPECT_EQ(fileText(picked), std::string("\x00\x01\xfe", 3));

  // Gone since it was picked: a plain read failure, not a refusal.
  fs::remove(picked);
  const auto gone = readFile(picked);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "failed to open file at path: " + picked + ": No such file or directory");
}

}  // namespace
}  // namespace obx::host
