// The running app's bridge through the engine's commands, on a fresh vault: grants read from the
// installed record, the item requests with their allow-list and paging, vault event pushes after the
// handshake as the binding's own page event, the lock and the unbinding, and whose files the frames
// are served while a binding lasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/micro_app_sdk_host.h"
#include "core/microapps/micro_app_assets.h"
#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

struct SdkBridgeProgram : ::testing::Test, testing::RunningProgram {
  SdkBridgeProgram() : testing::RunningProgram(false) {}
  std::string vaultId;
  std::string bindingId;
  int requests = 0;

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ok("session.acknowledgeRecoveryKit");
    ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", true}});
  }
  void TearDown() override { stop(); }

  // Records the app as installed with these grants (what an install leaves in the vault's metadata).
  void install(const std::string& appId, const std::vector<std::string>& granted) {
    onCore([&] {
      Json records = engine().microApps().listRecords(vaultId);
      records.push_back(Json{{"appId", appId}, {"manifestVersion", "1.0.0"}, {"installedAt", 1}, {"grantedPermissions", granted}});
      engine().microApps().saveRecords(vaultId, records);
      return 0;
    });
  }
  void bind(const std::string& appId) {
    const Json bound = ok("microapps.bindSdkHost", {{"vaultId", vaultId}, {"appId", appId}});
    bindingId = bound.value("bindingId", "");
    EXPECT_EQ(bound["event"], microAppSdkEventName(bindingId));
  }
  void bindAs(const std::vector<std::string>& granted) {
    const std::string appId = "app-" + std::to_string(++requests);
    install(appId, granted);
    bind(appId);
  }
  // The answer (null for none).
  Json send(Json request) {
    request["protocolVersion"] = 1;
    if (!request.contains("id")) request["id"] = "q" + std::to_string(++requests);
    return ok("microapps.sdkRequest", {{"bindingId", bindingId}, {"request", request}});
  }
  Json pushes() const {
    Json out = Json::array();
    for (const auto& push : uiEvents(microAppSdkEventName(bindingId))) out.push_back(push);
    return out;
  }
  std::string note(const std::string& title, Json payload = {{"body", "b"}}) {
    return ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", std::move(payload)}})
        .value("id", "");
  }
};

TEST_F(SdkBridgeProgram, GrantsComeFromTheInstalledRecord) {
  EXPECT_EQ(error("microapps.bindSdkHost", {{"vaultId", vaultId}, {"appId", "nobody"}})["code"], "app_not_installed");
  install("reader", {"items:list:note"});
  bind("reader");
  // Members the page might add to a request or the command carry no grants: only the record counts.
  const Json denied = ok("microapps.sdkRequest",
                         {{"bindingId", bindingId},
                          {"grantedPermissions", {"vault:status"}},
                          {"request", {{"protocolVersion", 1}, {"id", "s"}, {"type", "GET_STATUS"}, {"grantedPermissions", {"vault:status"}}}}});
  EXPECT_EQ(denied["code"], "PERMISSION_DENIED");
  EXPECT_EQ(send({{"type", "ITEMS_LIST"}, {"category", "note"}})["type"], "OK");
}

TEST_F(SdkBridgeProgram, EnvelopesThatAreNotRequestsGetNoAnswer) {
  bindAs({"items:list:note"});
  const Json cases[] = {
      {{"protocolVersion", 2}, {"id", "a"}, {"type", "PING"}},
      {{"protocolVersion", 1}, {"id", "a"}, {"type", "UNKNOWN"}},
      {{"protocolVersion", 1}, {"id", "a"}, {"type", "ITEMS_LIST"}, {"category", "note"}, {"cursor", 5}},
  };
  for (const auto& request : cases)
    EXPECT_EQ(ok("microapps.sdkRequest", {{"bindingId", bindingId}, {"request", request}}), nullptr) << request.dump();
  EXPECT_EQ(ok("microapps.sdkRequest", {{"bindingId", "other"}, {"request", {{"protocolVersion", 1}, {"id", "a"}, {"type", "PING"}}}}),
            nullptr);
  EXPECT_EQ(send({{"type", "PING"}, {"id", "p"}}),
            (Json{{"protocolVersion", 1}, {"id", "p"}, {"type", "OK"}, {"payload", {{"protocolVersion", 1}}}}));
  ok("microapps.unbindSdkHost", {{"bindingId", bindingId}});
  EXPECT_EQ(send({{"type", "PING"}}), nullptr);
}

TEST_F(SdkBridgeProgram, ItemRequestsKeepToTheAllowListAndTheGrantedCategories) {
  const std::string login =
      ok("assets.createAssetItem", {{"category", "credential"}, {"title", "Login"}, {"payload", {{"username", "u"}}}})
          .value("id", "");
  const std::string withExtra = note("Mixed", {{"body", "text"}, {"notes", "n"}});
  bindAs({"items:list:note", "items:read:note", "items:create:note", "items:update:note", "items:list:totp"});

  struct Case {
    const char* name;
    Json request;
    const char* code;  // nullptr: OK
    const char* message;
  } cases[] = {
      {"totp without its read slug", {{"type", "ITEMS_READ"}, {"category", "totp"}, {"itemId", "x"}}, "PERMISSION_DENIED", "Permission denied."},
      {"totp with its slug", {{"type", "ITEMS_LIST"}, {"category", "totp"}}, "BAD_REQUEST", "Unsupported category."},
      {"crypto not granted", {{"type", "ITEMS_READ"}, {"category", "crypto"}, {"itemId", login}}, "PERMISSION_DENIED", "Permission denied."},
      {"credential not granted", {{"type", "ITEMS_READ"}, {"category", "credential"}, {"itemId", login}}, "PERMISSION_DENIED", "Permission denied."},
      {"an item of another category", {{"type", "ITEMS_READ"}, {"category", "note"}, {"itemId", login}}, "NOT_FOUND", "Item not found."},
      {"blank title", {{"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", {{"title", "  "}, {"body", "b"}}}},
       "BAD_REQUEST", "Field \"title\" is required."},
      {"null body", {{"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", {{"title", "  x"}, {"body", nullptr}}}},
       "BAD_REQUEST", "Field \"body\" cannot be null."},
      {"tags", {{"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", {{"title", "x"}, {"tags", {"t"}}}}},
       "PERMISSION_DENIED", "Field \"tags\" is not allowed."},
      {"title in a patch", {{"type", "ITEMS_UPDATE"}, {"category", "note"}, {"itemId", withExtra}, {"payload", {{"title", "y"}}}},
       "PERMISSION_DENIED", "Field \"title\" is not allowed."},
      {"missing item", {{"type", "ITEMS_UPDATE"}, {"category", "note"}, {"itemId", "nope"}, {"payload", {{"notes", "y"}}}},
       "NOT_FOUND", "Item not found."},
  };
  for (const auto& c : cases) {
    const Json reply = send(c.request);
    EXPECT_EQ(reply["type"], "ERR") << c.name << ": " << reply.dump();
    EXPECT_EQ(reply["code"], c.code) << c.name;
    EXPECT_EQ(reply["message"], c.message) << c.name;
  }

  const Json created = send({{"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", {{"title", "  x"}, {"body", "hello"}}}});
  ASSERT_EQ(created["type"], "OK") << created.dump();
  EXPECT_EQ(created["payload"]["title"], "x");
  const std::string newId = created["payload"]["id"];
  EXPECT_EQ(ok("assets.getAssetItem", {{"id", newId}})["title"], "x");

  const Json read = send({{"type", "ITEMS_READ"}, {"category", "note"}, {"itemId", newId}})["payload"];
  EXPECT_EQ(read, (Json{{"id", newId}, {"title", "x"}, {"category", "note"}, {"fields", {{"body", "hello"}}}}));

  EXPECT_EQ(send({{"type", "ITEMS_UPDATE"}, {"category", "note"}, {"itemId", withExtra}, {"payload", {{"notes", nullptr}}}})["payload"],
            (Json{{"id", withExtra}, {"updated", true}}));
  const Json after = send({{"type", "ITEMS_READ"}, {"category", "note"}, {"itemId", withExtra}})["payload"]["fields"];
  EXPECT_EQ(after["body"], "text");
  // The item service keeps no null members: the cleared field reads back as absent.
  EXPECT_FALSE(after.contains("notes")) << after.dump();
}

TEST_F(SdkBridgeProgram, ListsPageByCursor) {
  struct Case {
    int notes;
    std::vector<std::pair<std::size_t, Json>> pages;  // rows, nextCursor (null: none)
  } cases[] = {
      {100, {{50, "50"}, {50, "100"}, {0, nullptr}}},
      {120, {{50, "50"}, {50, "100"}, {20, nullptr}}},
  };
  int made = 0;
  for (const auto& c : cases) {
    onCore([&] {
      for (; made < c.notes; ++made)
        engine().assets().items().createAssetItem("note", "n" + std::to_string(made), Json{{"body", "b"}});
      return 0;
    });
    bindAs({"items:list:note"});
    Json cursor = nullptr;
    std::set<std::string> seen;
    for (const auto& [rows, next] : c.pages) {
      Json request{{"type", "ITEMS_LIST"}, {"category", "note"}, {"pageSize", 50}};
      if (!cursor.is_null()) request["cursor"] = cursor;
      const Json page = send(request)["payload"];
      EXPECT_EQ(page["rows"].size(), rows) << c.notes;
      for (const auto& row : page["rows"]) seen.insert(row["id"].get<std::string>());
      EXPECT_EQ(page.value("nextCursor", Json()), next) << c.notes;
      cursor = page.value("nextCursor", Json());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.notes));
  }
}

TEST_F(SdkBridgeProgram, EventsArePushedAfterTheFirstPingAndOnlyWhenPermitted) {
  bindAs({"items:read:note"});
  EXPECT_EQ(send({{"type", "SUBSCRIBE_EVENTS"}, {"filter", {{"aggregateTypes", {"vault"}}}}})["code"], "PERMISSION_DENIED");
  EXPECT_EQ(send({{"type", "SUBSCRIBE_EVENTS"}})["payload"], nullptr);
  note("before the handshake");
  EXPECT_TRUE(pushes().empty());

  EXPECT_EQ(send({{"type", "PING"}})["type"], "OK");
  const std::string noteId = note("after");
  ok("assets.createAssetItem", {{"category", "credential"}, {"title", "Hidden"}, {"payload", {{"username", "u"}}}});
  ok("attachments.addAttachmentFromBytes",
     {{"assetItemId", noteId},
      {"fileName", "a.png"},
      {"dataBase64", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}});
  const Json pushed = pushes();
  std::vector<std::string> changes;
  for (const auto& push : pushed) {
    EXPECT_EQ(push["type"], "EVENT_NOTIFY");
    changes.push_back(push["notification"]["changeType"]);
  }
  // The note's creation and its attachment; nothing of the credential, nothing before the PING.
  EXPECT_NE(std::find(changes.begin(), changes.end(), "assetItem.created"), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "assetAttachment.created"), changes.end());
  for (const auto& push : pushed) {
    if (push["notification"]["aggregateType"] == "asset-item") {
      EXPECT_EQ(push["notification"]["aggregateId"], noteId);
    }
  }
  std::set<std::string> eventIds;
  for (const auto& push : pushed) EXPECT_TRUE(eventIds.insert(push["notification"]["eventId"]).second);
}

TEST_F(SdkBridgeProgram, TheLockEndsTheBindingAndItsSubscription) {
  bindAs({"vault:status"});
  const auto listeners = onCore([&] { return engine().events().listenerCount(); });
  EXPECT_EQ(send({{"type", "SUBSCRIBE_EVENTS"}})["type"], "OK");
  EXPECT_EQ(onCore([&] { return engine().events().listenerCount(); }), listeners + 1);
  EXPECT_EQ(send({{"type", "GET_STATUS"}})["payload"]["vaultId"], vaultId);
  ok("session.lock");
  EXPECT_EQ(send({{"type", "PING"}}), nullptr);
  EXPECT_EQ(onCore([&] { return engine().events().listenerCount(); }), listeners);
}

// Every frame has the same opaque origin: the binding alone says whose files are served.
TEST_F(SdkBridgeProgram, OnlyTheBoundAppsFilesAreServed) {
  const auto status = [&](const std::string& appId) {
    const auto scope = engine().microAppSdk().servedScope();
    return core::microapps::serveMicroAppAsset(engine().appDataDir(), scope, "/" + vaultId + "/" + appId + "/index.html",
                                               "asset://localhost")
        .status;
  };
  for (const std::string appId : {"shown", "other"}) {
    install(appId, {"vault:status"});
    const auto folder = engine().appDataDir() / "obx" / "vaults" / vaultId / "micro-apps" / appId;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "index.html") << appId;
  }
  EXPECT_EQ(status("shown"), 403);
  bind("shown");
  const std::string first = bindingId;
  EXPECT_EQ(status("shown"), 200);
  EXPECT_EQ(status("other"), 403);
  bind("other");
  // An old frame's late unbinding leaves the newer binding's files served.
  ok("microapps.unbindSdkHost", {{"bindingId", first}});
  EXPECT_EQ(status("other"), 200);
  EXPECT_EQ(status("shown"), 403);
  ok("microapps.unbindSdkHost", {{"bindingId", bindingId}});
  EXPECT_EQ(status("other"), 403);
  bind("other");
  ok("session.lock");
  EXPECT_EQ(status("other"), 403);
}

}  // namespace
}  // namespace obx::app
