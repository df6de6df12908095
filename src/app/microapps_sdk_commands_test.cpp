// The running app's bridge through the engine's commands, on a fresh vault: grants read from the
// installed record, the item requests with their allow-list and paging, vault event pushes after the
// handshake as the binding's own page event, the lock and the unbinding, and whose files the frames
// are served while a binding lasts; the feed and contact profile requests over the engine's own feeds
// and profile services, one binding per granted set with its rows of request and answer, and the feed
// entry pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/micro_app_sdk_host.h"
#include "app/running_program_for_tests.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/feeds/feed_repositories.h"
#include "core/keys/key_derivation.h"
#include "core/microapps/micro_app_assets.h"
#include "core/profile/profile_repositories.h"
#include "core/util/encoding.h"

namespace obx::app {
namespace {

using platform::Json;

// Plays the page's part for one running app at a time: a test records an app as installed with
// chosen grants, binds it, sends requests under the binding id and reads the pushes that came back
// as page events. bindingId holds the latest binding, so send() and pushes() follow each new
// bind(). The requests counter numbers both app ids and request ids, which keeps them distinct
// within a test.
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
    // The whole list is read, extended and saved again, so apps recorded earlier stay. No files
    // are written; a test that needs them creates them itself. Recording one id twice would have
    // no effect on its grants, because binding takes the first record that matches.
    onCore([&] {
      Json records = engine().microApps().listRecords(vaultId);
      records.push_back(Json{{"appId", appId}, {"manifestVersion", "1.0.0"}, {"installedAt", 1}, {"grantedPermissions", granted}});
      engine().microApps().saveRecords(vaultId, records);
      return 0;
    });
  }
  void bind(const std::string& appId) {
    // Binding replaces whatever was bound before, so a test that still needs the earlier id must
    // copy it first.
    const Json bound = ok("microapps.bindSdkHost", {{"vaultId", vaultId}, {"appId", appId}});
    bindingId = bound.value("bindingId", "");
    EXPECT_EQ(bound["event"], microAppSdkEventName(bindingId));
  }
  void bindAs(const std::vector<std::string>& granted) {
    // A new app id for each call, such as app-1 for the first, gives each granted set its own
    // record; a reused id would be bound with the grants of its first record.
    const std::string appId = "app-" + std::to_string(++requests);
    install(appId, granted);
    bind(appId);
  }
  // The answer (null for none).
  Json send(Json request) {
    // The version is overwritten whatever the caller passed, so a test of another version has to
    // call the command directly. An id given by the caller is kept.
    request["protocolVersion"] = 1;
    if (!request.contains("id")) request["id"] = "q" + std::to_string(++requests);
    return ok("microapps.sdkRequest", {{"bindingId", bindingId}, {"request", request}});
  }
  Json pushes() const {
    Json out = Json::array();
    // The event name contains the binding id, so only the current binding's pushes are returned.
    // They are not consumed: a later call returns the earlier ones as well, and tests compare
    // totals.
    for (const auto& push : uiEvents(microAppSdkEventName(bindingId))) out.push_back(push);
    return out;
  }
  std::string note(const std::string& title, Json payload = {{"body", "b"}}) {
    return ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", std::move(payload)}})
        .value("id", "");
  }
};

TEST_F(SdkBridgeProgram, GrantsComeFromTheInstalledRecord) {
  // The grants are looked up before the binding is made, so an app without a record gets an error
  // and no binding.
  EXPECT_EQ(error("microapps.bindSdkHost", {{"vaultId", vaultId}, {"appId", "nobody"}})["code"], "app_not_installed");
  install("reader", {"items:list:note"});
  bind("reader");
  // Members the page might add to a request or the command carry no grants: only the record counts.
  const Json denied = ok("microapps.sdkRequest",
                         {{"bindingId", bindingId},
                          {"grantedPermissions", {"vault:status"}},
                          {"request", {{"protocolVersion", 1}, {"id", "s"}, {"type", "GET_STATUS"}, {"grantedPermissions", {"vault:status"}}}}});
  EXPECT_EQ(denied["code"], "PERMISSION_DENIED");
  // The one slug in the record does work, so the refusal above comes from the missing vault:status
  // and not from a broken binding.
  EXPECT_EQ(send({{"type", "ITEMS_LIST"}, {"category", "note"}})["type"], "OK");
}

TEST_F(SdkBridgeProgram, EnvelopesThatAreNotRequestsGetNoAnswer) {
  bindAs({"items:list:note"});
  // One fault each: a protocol version other than 1, a type that does not exist, and a cursor that
  // is a number instead of text. The third would be permitted by its grant, yet it still gets null
  // and not an ERR answer. They go straight to the command because send() would set the version to
  // 1.
  const Json cases[] = {
      {{"protocolVersion", 2}, {"id", "a"}, {"type", "PING"}},
      {{"protocolVersion", 1}, {"id", "a"}, {"type", "UNKNOWN"}},
      {{"protocolVersion", 1}, {"id", "a"}, {"type", "ITEMS_LIST"}, {"category", "note"}, {"cursor", 5}},
  };
  for (const auto& request : cases)
    EXPECT_EQ(ok("microapps.sdkRequest", {{"bindingId", bindingId}, {"request", request}}), nullptr) << request.dump();
  // A well-formed PING under an id that is not bound is met with the same silence.
  EXPECT_EQ(ok("microapps.sdkRequest", {{"bindingId", "other"}, {"request", {{"protocolVersion", 1}, {"id", "a"}, {"type", "PING"}}}}),
            nullptr);
  EXPECT_EQ(send({{"type", "PING"}, {"id", "p"}}),
            (Json{{"protocolVersion", 1}, {"id", "p"}, {"type", "OK"}, {"payload", {{"protocolVersion", 1}}}}));
  // After the unbinding even a PING, which needs no grant, gets null.
  ok("microapps.unbindSdkHost", {{"bindingId", bindingId}});
  EXPECT_EQ(send({{"type", "PING"}}), nullptr);
}

TEST_F(SdkBridgeProgram, ItemRequestsKeepToTheAllowListAndTheGrantedCategories) {
  // A real credential item, so that the refusals below concern its category and not a missing id.
  const std::string login =
      ok("assets.createAssetItem", {{"category", "credential"}, {"title", "Login"}, {"payload", {{"username", "u"}}}})
          .value("id", "");
  const std::string withExtra = note("Mixed", {{"body", "text"}, {"notes", "n"}});
  // The set is uneven on purpose for the table: notes have all four verbs, totp has list but not
  // read, and credential and crypto have nothing.
  bindAs({"items:list:note", "items:read:note", "items:create:note", "items:update:note", "items:list:totp"});

  // The rows also fix the order of the checks. Reading totp fails on the grant, while listing totp
  // holds its grant and only then fails as an unsupported category. The login's id asked for as a
  // note gives the same NOT_FOUND as an id that does not exist, so the app does not learn that the
  // item is there. A title is required when creating but not allowed in a patch, and tags are
  // refused by name even though the category is granted.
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

  // The title is trimmed before it is stored: two spaces and x come back as x, both in the answer
  // and in the vault's own item.
  const Json created = send({{"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", {{"title", "  x"}, {"body", "hello"}}}});
  ASSERT_EQ(created["type"], "OK") << created.dump();
  EXPECT_EQ(created["payload"]["title"], "x");
  const std::string newId = created["payload"]["id"];
  EXPECT_EQ(ok("assets.getAssetItem", {{"id", newId}})["title"], "x");

  // The title stands beside the fields and is not repeated among them; the comparison is of the
  // whole object, so an additional member would fail it.
  const Json read = send({{"type", "ITEMS_READ"}, {"category", "note"}, {"itemId", newId}})["payload"];
  EXPECT_EQ(read, (Json{{"id", newId}, {"title", "x"}, {"category", "note"}, {"fields", {{"body", "hello"}}}}));

  // A null in a patch is accepted and clears the member, unlike the null body refused at creation
  // above.
  EXPECT_EQ(send({{"type", "ITEMS_UPDATE"}, {"category", "note"}, {"itemId", withExtra}, {"payload", {{"notes", nullptr}}}})["payload"],
            (Json{{"id", withExtra}, {"updated", true}}));
  // The body was not named in the patch and must survive it, so an update merges into the stored
  // payload and does not replace it.
  const Json after = send({{"type", "ITEMS_READ"}, {"category", "note"}, {"itemId", withExtra}})["payload"]["fields"];
  EXPECT_EQ(after["body"], "text");
  // The item service keeps no null members: the cleared field reads back as absent.
  EXPECT_FALSE(after.contains("notes")) << after.dump();
}

TEST_F(SdkBridgeProgram, ListsPageByCursor) {
  // A full page carries a cursor even when nothing follows. With 100 notes the second page of 50
  // still gives "100", and the third is empty and ends the list. With 120 the third page has 20
  // rows, fewer than asked for, and therefore no cursor.
  struct Case {
    int notes;
    std::vector<std::pair<std::size_t, Json>> pages;  // rows, nextCursor (null: none)
  } cases[] = {
      {100, {{50, "50"}, {50, "100"}, {0, nullptr}}},
      {120, {{50, "50"}, {50, "100"}, {20, nullptr}}},
  };
  // The count runs on across the cases: the first makes 100 notes, the second adds only 20 to
  // reach 120.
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
    // The first request leaves the cursor out, and each later one sends back what the previous
    // page gave. Reading nextCursor with a null default lets an absent member match the null in
    // the table.
    for (const auto& [rows, next] : c.pages) {
      Json request{{"type", "ITEMS_LIST"}, {"category", "note"}, {"pageSize", 50}};
      if (!cursor.is_null()) request["cursor"] = cursor;
      const Json page = send(request)["payload"];
      EXPECT_EQ(page["rows"].size(), rows) << c.notes;
      for (const auto& row : page["rows"]) seen.insert(row["id"].get<std::string>());
      EXPECT_EQ(page.value("nextCursor", Json()), next) << c.notes;
      cursor = page.value("nextCursor", Json());
    }
    // Row counts alone would not show a note listed twice; the set of ids has to reach the full
    // number of notes.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.notes));
  }
}

TEST_F(SdkBridgeProgram, EventsArePushedAfterTheFirstPingAndOnlyWhenPermitted) {
  // This app may read notes and nothing else, so the vault aggregate is refused when named in a
  // filter, and a subscription without a filter is narrowed to what the grant covers.
  bindAs({"items:read:note"});
  EXPECT_EQ(send({{"type", "SUBSCRIBE_EVENTS"}, {"filter", {{"aggregateTypes", {"vault"}}}}})["code"], "PERMISSION_DENIED");
  EXPECT_EQ(send({{"type", "SUBSCRIBE_EVENTS"}})["payload"], nullptr);
  // The subscription exists already, but pushes are held back until the app has sent its first
  // PING.
  note("before the handshake");
  EXPECT_TRUE(pushes().empty());

  EXPECT_EQ(send({{"type", "PING"}})["type"], "OK");
  const std::string noteId = note("after");
  // This event happens while the subscription is live, so its absence below is due to the category
  // not being granted.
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
  // Both the note made before the PING and the credential would show up here as an asset-item with
  // a different id. Other aggregates, such as the attachment's, carry ids of their own and are
  // passed over.
  for (const auto& push : pushed) {
    if (push["notification"]["aggregateType"] == "asset-item") {
      EXPECT_EQ(push["notification"]["aggregateId"], noteId);
    }
  }
  // insert() reports false for an id already in the set, so an event pushed twice fails here.
  std::set<std::string> eventIds;
  for (const auto& push : pushed) EXPECT_TRUE(eventIds.insert(push["notification"]["eventId"]).second);
}

TEST_F(SdkBridgeProgram, TheLockEndsTheBindingAndItsSubscription) {
  bindAs({"vault:status"});
  // Counted after the binding and before the subscription, so the one listener added next belongs
  // to the subscription, and the same number must return after the lock.
  const auto listeners = onCore([&] { return engine().events().listenerCount(); });
  EXPECT_EQ(send({{"type", "SUBSCRIBE_EVENTS"}})["type"], "OK");
  EXPECT_EQ(onCore([&] { return engine().events().listenerCount(); }), listeners + 1);
  EXPECT_EQ(send({{"type", "GET_STATUS"}})["payload"]["vaultId"], vaultId);
  ok("session.lock");
  // PING needs no grant and no unlocked data, so a null answer means that the binding itself is
  // gone.
  EXPECT_EQ(send({{"type", "PING"}}), nullptr);
  EXPECT_EQ(onCore([&] { return engine().events().listenerCount(); }), listeners);
}

// Every frame has the same opaque origin: the binding alone says whose files are served.
TEST_F(SdkBridgeProgram, OnlyTheBoundAppsFilesAreServed) {
  // The served scope is read anew on each call, so every check sees the effect of the latest bind,
  // unbind or lock.
  const auto status = [&](const std::string& appId) {
    const auto scope = engine().microAppSdk().servedScope();
    return core::microapps::serveMicroAppAsset(engine().appDataDir(), scope, "/" + vaultId + "/" + appId + "/index.html",
                                               "asset://localhost")
        .status;
  };
  // Both apps get a record and a real index.html, so a 403 below comes from the binding and not
  // from a file that is absent.
  for (const std::string appId : {"shown", "other"}) {
    install(appId, {"vault:status"});
    const auto folder = engine().appDataDir() / "obx" / "vaults" / vaultId / "micro-apps" / appId;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "index.html") << appId;
  }
  EXPECT_EQ(status("shown"), 403);
  bind("shown");
  // The next bind() overwrites bindingId, and the late unbinding needs the old one.
  const std::string first = bindingId;
  EXPECT_EQ(status("shown"), 200);
  EXPECT_EQ(status("other"), 403);
  bind("other");
  // An old frame's late unbinding leaves the newer binding's files served.
  ok("microapps.unbindSdkHost", {{"bindingId", first}});
  EXPECT_EQ(status("other"), 200);
  EXPECT_EQ(status("shown"), 403);
  // This time the id is the bound one, so the unbind command gets past its isBound check and
  // clears the served app.
  ok("microapps.unbindSdkHost", {{"bindingId", bindingId}});
  EXPECT_EQ(status("other"), 403);
  // Bound again so that the lock has something to end: it must withdraw the files without any
  // unbind command from the page.
  bind("other");
  ok("session.lock");
  EXPECT_EQ(status("other"), 403);
}

// ---- Feed and contact profile requests over the engine's feeds and profile services ----------------

// What a row of a table expects: the OK answer with a payload of that shape, the ERR answer with that
// code and message, or no answer at all.
Json answers(Json payload) { return Json{{"#size", 4}, {"type", "OK"}, {"payload", std::move(payload)}}; }
// Five members are type, code and message plus the id and protocolVersion that runRows adds. The
// OK shape counts four in the same way, so an answer with an additional member fails on its size.
Json fails(const char* code, const char* message) {
  return Json{{"#size", 5}, {"type", "ERR"}, {"code", code}, {"message", message}};
}
// A plain string can never equal the objects built by the two helpers above, so runRows can tell
// it apart before it adds members to the expected shape.
const Json kUnanswered = "no answer";

// Compares `actual` with a shape: an object shape names the members to compare (a name starting with
// "!" must be absent, "#size" is the number of members or elements, a decimal name on an array is
// that element's shape); anything else must be equal.
void expectShape(const Json& shape, const Json& actual, const std::string& at) {
  // A scalar, null or array as shape ends the descent and is compared whole; only object shapes
  // compare in part.
  if (!shape.is_object()) {
    EXPECT_EQ(actual, shape) << at;
    return;
  }
  // Without this stop, a null or text answer would be searched for members it cannot have; one
  // failure naming the place is reported instead.
  if (!actual.is_object() && !actual.is_array()) {
    ADD_FAILURE() << at << ": " << actual.dump() << " is not of the shape " << shape.dump();
    return;
  }
  // Each member of the shape is one check, and members of the answer that the shape does not name
  // pass unless "#size" is given. The value beside a "!" name is ignored. The place grows with the
  // descent: the publishing time of the twentieth item is reported as
  // answer.payload.items[19].publishedAt.
  for (const auto& [key, want] : shape.items()) {
    if (key == "#size") {
      EXPECT_EQ(actual.size(), want.get<std::size_t>()) << at << ": " << actual.dump();
    } else if (key[0] == '!') {
      EXPECT_FALSE(actual.is_object() && actual.contains(key.substr(1))) << at << " has " << key.substr(1);
    } else if (actual.is_array()) {
      // stoul throws on text that does not begin with a number, so a shape meant for an array may
      // hold only decimal names besides the "#size" and "!" ones.
      const std::size_t index = std::stoul(key);
      if (index < actual.size()) expectShape(want, actual[index], at + "[" + key + "]");
      else ADD_FAILURE() << at << " has no element " << key << ": " << actual.dump();
    } else if (!actual.contains(key)) {
      ADD_FAILURE() << at << " has no " << key << ": " << actual.dump();
    } else {
      expectShape(want, actual[key], at + "." + key);
    }
  }
}

constexpr const char* kTheirDid = "did:key:z6MkFeedPublisherOfAnotherVault";

// The vault of SdkBridgeProgram with feeds and contacts: our feed (entries published on demand) and an
// archived one, made by the feeds commands; three feeds of another publisher with our subscription
// active, revoked and pending, and a revoked entry in the first, as the subscriber's apply step leaves
// them; a contact whose shared profile view is stored and one without a view.
struct SdkFeedProgram : SdkBridgeProgram {
  // Read from the first feed's answer. It is the publisher of our own entries and also the
  // subscriber in the three subscriptions to the other publisher.
  std::string ourDid;
  // Feed ids by the state the tests need: ours is active and closed is archived, both published by
  // us; theirs, left and asked belong to the other publisher, with our subscription active,
  // revoked and pending in that order.
  std::string ours;
  std::string closed;
  std::string theirs;
  std::string left;
  std::string asked;
  std::string withdrawn;
  std::string friendId;
  std::string strangerId;
  std::vector<std::string> newest;                    // our feed's entries, newest first
  std::map<std::string, std::string> texts;           // entry id -> its text
  std::map<std::string, std::int64_t> publishedAt;    // entry id -> its time

  void SetUp() override {
    SdkBridgeProgram::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function, so it has to be
    // checked here before any command is sent.
    if (IsSkipped() || HasFatalFailure()) return;
    const Json feed = ok("feeds.createFeed", {{"title", "Ours"}, {"description", "Club news"}});
    ours = feed.value("feedId", "");
    ourDid = feed.value("publisherKeyDid", "");
    ASSERT_FALSE(ours.empty() || ourDid.empty()) << feed.dump();
    closed = ok("feeds.createFeed", {{"title", "Closed"}}).value("feedId", "");
    ok("feeds.archiveFeed", {{"feedId", closed}});

    withdrawn = core::events::newUuidV4();
    // The subscriber's side is written straight into the vault's database, since no second vault
    // takes part that could publish, accept or revoke.
    onCore([&] {
      auto s = engine().sqlClient().openVaultDb(vaultId);
      // Writes a feed row and its subscription as a pair with the same feed id and returns that
      // id. The last argument sets both times and thereby the listing order: 3, 2 and 1 put Theirs
      // before Left before Asked when the newest update comes first.
      const auto subscribed = [&](const char* title, const char* status, std::int64_t at) {
        core::feeds::Feed row;
        row.feedId = core::events::newUuidV4();
        row.role = core::feeds::kRoleSubscriber;
        row.publisherKeyDid = kTheirDid;
        row.title = title;
        row.createdAt = row.updatedAt = at;
        core::feeds::insertFeed(s, row);
        core::feeds::FeedSubscription subscription;
        subscription.id = core::events::newUuidV4();
        subscription.feedId = row.feedId;
        subscription.publisherKeyDid = kTheirDid;
        subscription.subscriberKeyDid = ourDid;
        subscription.status = status;
        subscription.threadId = core::events::newUuidV4();
        subscription.createdAt = subscription.updatedAt = at;
        core::feeds::insertFeedSubscription(s, subscription);
        return row.feedId;
      };
      theirs = subscribed("Theirs", core::feeds::kSubActive, 3);
      left = subscribed("Left", core::feeds::kSubRevoked, 2);
      asked = subscribed("Asked", core::feeds::kSubPending, 1);
      // Read and pinned before the publisher revoked it; its box is gone for good.
      core::feeds::FeedEntry entry;
      // The payload cannot be opened, so a reader has to notice the revocation before it tries to
      // decrypt. The read and pin times are set although the entry is revoked, so that the tests
      // can check that they are left out while revokedAt 2000 is shown.
      entry.feedId = theirs;
      entry.entryId = withdrawn;
      entry.publisherKeyDid = kTheirDid;
      entry.encryptedPayload = "not a box";
      entry.publishedAt = 1000;
      entry.readAt = 1500;
      entry.pinnedAt = 1600;
      entry.revokedAt = 2000;
      entry.createdAt = entry.updatedAt = 2000;
      core::feeds::upsertFeedEntry(s, entry);
      return 0;
    });

    friendId = ok("contacts.createPendingContactWithInvite", {{"displayName", "Ann"}, {"origin", "https://vault.example"}})
                   ["contact"]["id"];
    // This contact never gets a profile view, which gives the test a known contact with nothing to
    // show.
    strangerId = ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", "https://vault.example"}})
                     ["contact"]["id"];
    // The view is stored as the vault would keep it: the fields and claims are sealed together
    // with the vault key, and ciphertext and iv go into separate columns. The vault is unlocked at
    // this point, which the key needs. The contactProfile feature is not switched on here; the
    // test does that between two rows.
    onCore([&] {
      const auto* key = engine().sessionParts().session().getVaultKey();
      const Json payload{{"fields", {{"displayName", "Ann"}, {"role", "Coach"}}},
                         {"issuanceClaims",
                          {{{"issuanceId", "pass-1"}, {"programKind", "membership"}, {"claimKey", "accountNumber"},
                            {"claimValue", "MEM-7"}}}}};
      const auto sealed = core::keys::encryptString(*key, payload.dump());
      core::profile::ProfileView view;
      view.id = core::events::newUuidV4();
      view.contactId = friendId;
      view.subjectKeyDid = "did:key:z6MkAnnsVault";
      view.encryptedPayload = sealed.ciphertext;
      view.iv = sealed.iv;
      view.fieldVersion = 1;
      view.fieldKeysReceivedJson = R"(["displayName","role","accountNumber"])";
      view.receivedAt = view.updatedAt = core::events::nowMs();
      core::profile::upsertView(engine().sqlClient().openVaultDb(vaultId), view);
      return 0;
    });
  }

  // Publishes `count` entries to our feed through the feeds command ("entry 0" ...) and reads their
  // order back.
  void publish(int count) {
    // The numbering starts at 0 on each call, so two calls can publish the same text. The maps are
    // keyed by entry id, which keeps such entries apart.
    for (int i = 0; i < count; ++i) {
      const std::string text = "entry " + std::to_string(i);
      const Json published = ok("feeds.publishFeedEntry", {{"feedId", ours}, {"text", text}});
      texts[published.value("entryId", "")] = text;
    }
    // The order is read back from the vault and not assumed from the order of publishing. The
    // limit of 200 has to stay above the number of entries a test publishes, 52 at most here.
    newest.clear();
    for (const auto& entry : ok("feeds.listFeedEntries", {{"feedId", ours}, {"limit", 200}})) {
      newest.push_back(entry["entryId"]);
      publishedAt[entry["entryId"]] = entry["publishedAt"];
    }
    // Each published entry must be listed. The ASSERT leaves only this function, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(newest.size(), texts.size());
  }
  static std::string base64Url(const std::string& text) { return util::base64UrlEncode(Bytes(text.begin(), text.end())); }
  // The record an app sees of one of our entries that is neither read, pinned nor revoked.
  Json plainEntry(const std::string& entryId) {
    // Exactly five members means that readAt, pinnedAt and revokedAt must be absent; a pinned
    // entry has six. Valid only for ids that publish() has recorded, because the map lookups would
    // otherwise insert an empty text and a zero time.
    return Json{{"#size", 5},
                {"feedId", ours},
                {"entryId", entryId},
                {"publisherKeyDid", ourDid},
                {"publishedAt", publishedAt[entryId]},
                {"applicationPayload", base64Url(texts[entryId])}};
  }

  // One request with the answer it must get. The text in what appears in the trace of a failure,
  // next to the granted set.
  struct Row {
    std::string what;
    Json request;
    Json expected;                  // answers(...), fails(...) or kUnanswered
    std::function<void()> before{};  // a step of the vault's owner before the request
  };
  // Binds an app holding `granted` and sends the rows in order.
  void runRows(const std::vector<std::string>& granted, const std::vector<Row>& rows) {
    // All rows of a call share one binding and one vault, so a row sees what the rows before it
    // changed, and reordering them can break the table.
    bindAs(granted);
    for (const auto& row : rows) {
      SCOPED_TRACE(Json(granted).dump() + ": " + row.what);
      if (row.before) row.before();
      Json request = row.request;
      // A row may bring its own protocol version, but the id is always set here.
      if (!request.contains("protocolVersion")) request["protocolVersion"] = 1;
      const std::string id = "row-" + std::to_string(++requests);
      request["id"] = id;
      const Json reply = ok("microapps.sdkRequest", {{"bindingId", bindingId}, {"request", request}});
      // Tested before the expected value is changed, since kUnanswered is a string and cannot take
      // members.
      if (row.expected == kUnanswered) {
        EXPECT_EQ(reply, nullptr);
        continue;
      }
      // Adding the id just sent makes every compared answer prove that it echoes its own request's
      // id.
      Json expected = row.expected;
      expected["id"] = id;
      expected["protocolVersion"] = 1;
      expectShape(expected, reply, "answer");
    }
  }
  // Asks until `done` holds for the answer (the feed writes an app asks for are stored once their
  // delivery is done, after the answer); a failure after 20 s.
  Json awaitAnswer(const Json& request, const std::function<bool(const Json&)>& done) {
    // A steady clock is used so that a change of the system time cannot shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // send() works on its own copy, so a request without an id gets a fresh one on each round.
      const Json reply = send(request);
      EXPECT_TRUE(reply.is_object()) << "no answer to " << request.dump();
      // A null answer means no binding or a malformed request, which waiting does not mend, so it
      // fails at once.
      if (!reply.is_object()) return reply;
      // The condition is tested before the deadline, so an answer that is right but late still
      // counts.
      if (done(reply)) return reply;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "still " << reply.dump() << " for " << request.dump();
        return reply;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(SdkFeedProgram, FeedAndProfileRequestsAnswerByGrantedSet) {
  // Two more entries than the largest page holds. A page size of 80 is cut to 50 rows with cursor
  // "50", and that cursor then yields the remaining 2, the second being newest[51], with no cursor
  // after them.
  ASSERT_NO_FATAL_FAILURE(publish(52));
  // Index 2 of the list, used for the unread filter. With it marked read, the 21 newest hold 20
  // unread, so a page of 20 comes without a cursor and its index 2 is the fourth entry. Marked
  // unread again, index 2 is this entry once more and cursor "20" is back.
  const std::string third = newest[2];
  const std::string fourth = newest[3];
  const std::string sixth = newest[5];
  const auto list = [](const std::string& feedId, Json members = Json::object()) {
    members["type"] = "FEED_ENTRIES_LIST";
    members["feedId"] = feedId;
    return members;
  };
  // Builds the requests that name one entry; members carries the flag of a mark or pin request and
  // is left out for a plain read.
  const auto onEntry = [](const char* type, const std::string& feedId, const std::string& entryId, Json members = Json::object()) {
    members["type"] = type;
    members["feedId"] = feedId;
    members["entryId"] = entryId;
    return members;
  };
  const auto publishTo = [](const std::string& feedId, const char* payload) {
    return Json{{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", feedId}, {"applicationPayload", payload}};
  };
  const Json profileOfAnn{{"type", "CONTACT_PROFILE_GET"}, {"contactId", friendId}};
  // Same code as the next one but a different message: here the slug is held and our subscription
  // to the feed is not active, while "Permission denied." means that the slug itself is missing.
  const Json notAccessible = fails("PERMISSION_DENIED", "Feed not accessible.");
  const Json denied = fails("PERMISSION_DENIED", "Permission denied.");
  const Json noPublisherFeed = fails("NOT_FOUND", "Publisher feed not found.");

  // With all three feed slugs held, the refusals of feed requests come from the state of the feed,
  // the entry or the payload, and only the profile request at the end lacks its slug. Each mark
  // and pin is undone by a later row, because the plain entry shape allows neither readAt nor
  // pinnedAt. A request whose members have the wrong form gets no answer, while one that is well
  // formed but cannot be carried out gets an ERR.
  runRows({"feed:read", "feed:publish", "feed:manage"}, {
      {"subscriber feeds, newest update first, with our subscription's status",
       {{"type", "FEEDS_LIST"}, {"role", "subscriber"}},
       answers({{"feeds",
                 {{"#size", 3},
                  {"0", {{"#size", 6}, {"feedId", theirs}, {"role", "subscriber"}, {"title", "Theirs"},
                         {"publisherKeyDid", kTheirDid}, {"status", "active"}, {"subscriptionStatus", "active"}}},
                  {"1", {{"feedId", left}, {"subscriptionStatus", "revoked"}}},
                  {"2", {{"feedId", asked}, {"subscriptionStatus", "pending"}}}}}})},
      {"both roles, publishers first", {{"type", "FEEDS_LIST"}},
       answers({{"feeds", {{"#size", 5}, {"0", {{"role", "publisher"}}}, {"1", {{"role", "publisher"}}}, {"2", {{"feedId", theirs}}}}}})},
      {"the default page of 20, decrypted", list(ours),
       answers({{"items", {{"#size", 20}, {"0", plainEntry(newest[0])}, {"19", plainEntry(newest[19])}}}, {"nextCursor", "20"}})},
      {"pageSize 80 gives the cap of 50", list(ours, {{"pageSize", 80}}),
       answers({{"items", {{"#size", 50}}}, {"nextCursor", "50"}})},
      {"the last page has no cursor", list(ours, {{"cursor", "50"}, {"pageSize", 80}}),
       answers({{"#size", 1}, {"items", {{"#size", 2}, {"1", plainEntry(newest[51])}}}})},
      {"a negative cursor reads from the start", list(ours, {{"cursor", "-5"}, {"pageSize", 1}}),
       answers({{"items", {{"#size", 1}, {"0", {{"entryId", newest[0]}}}}}, {"nextCursor", "1"}})},
      {"a page size below 1 is the default", list(ours, {{"pageSize", 0}}), answers({{"items", {{"#size", 20}}}, {"nextCursor", "20"}})},
      {"mark the third read", onEntry("FEED_ENTRY_MARK_READ", ours, third, {{"read", true}}), answers({{"updated", true}})},
      {"unreadOnly over the 21 newest with one read: 20 and no cursor", list(ours, {{"pageSize", 20}, {"unreadOnly", true}}),
       answers({{"#size", 1}, {"items", {{"#size", 20}, {"2", {{"entryId", fourth}}}}}})},
      {"mark it unread again", onEntry("FEED_ENTRY_MARK_READ", ours, third, {{"read", false}}), answers({{"updated", true}})},
      {"read false cleared readAt", onEntry("FEED_ENTRY_READ", ours, third), answers({{"entry", plainEntry(third)}})},
      {"and it is unread in the window again", list(ours, {{"pageSize", 20}, {"unreadOnly", true}}),
       answers({{"items", {{"#size", 20}, {"2", {{"entryId", third}}}}}, {"nextCursor", "20"}})},
      {"pin the sixth", onEntry("FEED_ENTRY_PIN", ours, sixth, {{"pinned", true}}), answers({{"updated", true}})},
      {"pinnedOnly", list(ours, {{"pinnedOnly", true}}),
       answers({{"#size", 1}, {"items", {{"#size", 1}, {"0", {{"#size", 6}, {"entryId", sixth}, {"applicationPayload", base64Url(texts[sixth])}}}}}})},
      {"unpin it", onEntry("FEED_ENTRY_PIN", ours, sixth, {{"pinned", false}}), answers({{"updated", true}})},
      {"no pinned entry left", list(ours, {{"pinnedOnly", true}}), answers({{"#size", 1}, {"items", {{"#size", 0}}}})},
      {"a revoked entry: revokedAt, an empty payload, no read or pin", onEntry("FEED_ENTRY_READ", theirs, withdrawn),
       answers({{"entry", {{"#size", 6}, {"feedId", theirs}, {"entryId", withdrawn}, {"publisherKeyDid", kTheirDid},
                           {"publishedAt", 1000}, {"revokedAt", 2000}, {"applicationPayload", ""}}}})},
      {"an active subscription's feed lists", list(theirs),
       answers({{"#size", 1}, {"items", {{"#size", 1}, {"0", {{"entryId", withdrawn}, {"!readAt", 0}, {"!pinnedAt", 0}}}}}})},
      {"a revoked subscription", list(left), notAccessible},
      {"a pending subscription", onEntry("FEED_ENTRY_READ", asked, withdrawn), notAccessible},
      {"marking in a feed not accessible", onEntry("FEED_ENTRY_MARK_READ", left, withdrawn, {{"read", true}}), notAccessible},
      {"an unknown feed", list("no-such-feed"), fails("NOT_FOUND", "Feed not found.")},
      {"an unknown entry", onEntry("FEED_ENTRY_READ", ours, "no-such-entry"), fails("NOT_FOUND", "Feed entry not found.")},
      {"pinning an unknown entry", onEntry("FEED_ENTRY_PIN", ours, "no-such-entry", {{"pinned", true}}),
       fails("NOT_FOUND", "Feed entry not found.")},
      {"publishing to an archived feed", publishTo(closed, "aGk"), fails("BAD_REQUEST", "Feed is archived.")},
      {"publishing to a subscriber feed", publishTo(theirs, "aGk"), noPublisherFeed},
      {"publishing to an unknown feed", publishTo("no-such-feed", "aGk"), noPublisherFeed},
      {"a payload length no Base64url text has", publishTo(ours, "aGVsbG8hx"), fails("BAD_REQUEST", "Invalid application payload.")},
      {"a padded payload", publishTo(ours, "aGk="), kUnanswered},
      {"an audience of blank tags", {{"type", "FEED_CREATE"}, {"title", "T"}, {"audience", {{"mode", "tagged"}, {"audienceTags", {"  "}}}}},
       fails("BAD_REQUEST", "Invalid audience.")},
      {"an audience of another mode", {{"type", "FEED_CREATE"}, {"title", "T"}, {"audience", {{"mode", "everyone"}}}}, kUnanswered},
      {"archiving a subscriber feed", {{"type", "FEED_ARCHIVE"}, {"feedId", theirs}}, noPublisherFeed},
      {"a page size as text", list(ours, {{"pageSize", "5"}}), kUnanswered},
      {"an empty feed id to follow", {{"type", "SUBSCRIBE_FEED_ENTRIES"}, {"feedIds", {""}}}, kUnanswered},
      {"following entries", {{"type", "SUBSCRIBE_FEED_ENTRIES"}, {"feedIds", {ours}}}, answers(nullptr)},
      {"a profile without its slug", profileOfAnn, denied},
  });
  // Reading covers marking entries as read, but not publishing, creating or archiving. The two
  // publisher feeds are ours and the archived one, so archiving does not take a feed off the list.
  runRows({"feed:read"}, {
      {"publisher feeds", {{"type", "FEEDS_LIST"}, {"role", "publisher"}}, answers({{"feeds", {{"#size", 2}}}})},
      {"marking needs no more than reading", onEntry("FEED_ENTRY_MARK_READ", ours, sixth, {{"read", true}}), answers({{"updated", true}})},
      {"publishing", publishTo(ours, "aGk"), denied},
      {"creating", {{"type", "FEED_CREATE"}, {"title", "T"}, {"audience", {{"mode", "all_verified"}}}}, denied},
      {"archiving", {{"type", "FEED_ARCHIVE"}, {"feedId", ours}}, denied},
  });
  // The write slugs do not bring reading with them. Ending a subscription needs no slug and
  // succeeds even when there is none. The archived and unknown feeds are reported as such and not
  // as denied, which shows that the grant check was passed.
  runRows({"feed:publish", "feed:manage"}, {
      {"listing feeds", {{"type", "FEEDS_LIST"}}, denied},
      {"reading an entry", onEntry("FEED_ENTRY_READ", ours, third), denied},
      {"following entries", {{"type", "SUBSCRIBE_FEED_ENTRIES"}}, denied},
      {"ending a subscription it has not", {{"type", "UNSUBSCRIBE_FEED_ENTRIES"}}, answers(nullptr)},
      {"publishing to an archived feed", publishTo(closed, "aGk"), fails("BAD_REQUEST", "Feed is archived.")},
      {"archiving an unknown feed", {{"type", "FEED_ARCHIVE"}, {"feedId", "no-such-feed"}}, noPublisherFeed},
  });
  // The first two rows send the same request; the second switches the feature on beforehand, so
  // they cannot change places. A contact without a view and an id that does not exist both answer
  // null, so an app cannot tell them apart.
  runRows({"contactProfile:read"}, {
      {"the feature off: null though a view exists", profileOfAnn, answers(nullptr)},
      {"the feature on: the shared view's fields and claims", profileOfAnn,
       answers({{"#size", 2},
                {"fields", {{"#size", 2}, {"displayName", "Ann"}, {"role", "Coach"}}},
                {"issuanceClaims", {{"#size", 1},
                                    {"0", {{"issuanceId", "pass-1"}, {"programKind", "membership"},
                                           {"claimKey", "accountNumber"}, {"claimValue", "MEM-7"}}}}}}),
       [this] { ok("features.setFeatureEnabled", {{"featureId", "contactProfile"}, {"enabled", true}}); }},
      {"a contact without a view", {{"type", "CONTACT_PROFILE_GET"}, {"contactId", strangerId}}, answers(nullptr)},
      {"no such contact", {{"type", "CONTACT_PROFILE_GET"}, {"contactId", "no-such-contact"}}, answers(nullptr)},
      {"feeds", {{"type", "FEEDS_LIST"}}, denied},
  });
  // An app with no grants can still complete the handshake and end a subscription; what reads data
  // is denied.
  runRows({}, {
      {"the handshake", {{"type", "PING"}}, answers({{"protocolVersion", 1}})},
      {"feeds", {{"type", "FEEDS_LIST"}}, denied},
      {"a profile", profileOfAnn, denied},
      {"ending a feed subscription", {{"type", "UNSUBSCRIBE_FEED_ENTRIES"}}, answers(nullptr)},
  });
}

// Creating, publishing and archiving answer at once; the writes are stored once their delivery (to no
// subscriber here) is done.
TEST_F(SdkFeedProgram, AnAppCreatesPublishesToAndArchivesItsOwnFeed) {
  bindAs({"feed:read", "feed:publish", "feed:manage"});
  // The tag has spaces around it on purpose; the stored audience checked below is the trimmed
  // "friends". A tag that is blank throughout is refused as an invalid audience in the table
  // above.
  const Json created = send({{"type", "FEED_CREATE"},
                             {"title", "Made by the app"},
                             {"description", "From a frame"},
                             {"audience", {{"mode", "tagged"}, {"audienceTags", {" friends "}}}}});
  ASSERT_EQ(created["type"], "OK") << created.dump();
  const std::string feedId = created["payload"]["feedId"];
  const Json mine = send({{"type", "FEEDS_LIST"}, {"role", "publisher"}})["payload"]["feeds"];
  const auto found = std::find_if(mine.begin(), mine.end(), [&](const Json& feed) { return feed["feedId"] == feedId; });
  ASSERT_NE(found, mine.end()) << mine.dump();
  // The whole object is compared, so the app is not shown its feed's audience; that is why the
  // tags are checked through the owner's own command next.
  EXPECT_EQ(*found, (Json{{"feedId", feedId}, {"role", "publisher"}, {"title", "Made by the app"}, {"publisherKeyDid", ourDid},
                          {"status", "active"}, {"description", "From a frame"}}));
  bool audienceStored = false;
  for (const auto& feed : ok("feeds.listFeeds", {{"role", "publisher"}}))
    if (feed["feedId"] == feedId) audienceStored = feed["audienceTagsJson"] == R"(["friends"])";
  EXPECT_TRUE(audienceStored);

  const std::string text = "from the app";
  const Json published = send({{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", feedId}, {"applicationPayload", base64Url(text)},
                               {"hints", {{"contentType", "text/plain"}}}});
  ASSERT_EQ(published["type"], "OK") << published.dump();
  const std::string entryId = published["payload"]["entryId"];
  // The publish answer already has the entry's id, but the entry may not be stored yet, so
  // anything other than OK is taken as not ready and asked again.
  const Json read = awaitAnswer({{"type", "FEED_ENTRY_READ"}, {"feedId", feedId}, {"entryId", entryId}},
                                [](const Json& reply) { return reply.value("type", "") == "OK"; });
  // The time in the stored entry must be the one given in the publish answer, so an app can rely
  // on that answer without reading the entry back.
  EXPECT_EQ(read["payload"]["entry"], (Json{{"feedId", feedId}, {"entryId", entryId}, {"publisherKeyDid", ourDid},
                                            {"publishedAt", published["payload"]["publishedAt"]},
                                            {"applicationPayload", base64Url(text)}}));

  EXPECT_EQ(send({{"type", "FEED_ARCHIVE"}, {"feedId", feedId}})["payload"], (Json{{"archived", true}}));
  // The archive request is acknowledged before the status changes, so the list is polled until
  // this feed reads archived. An answer that is not OK also ends the wait, to be reported right
  // away and not after 20 s; a list without the feed keeps it going.
  const Json listed = awaitAnswer({{"type", "FEEDS_LIST"}, {"role", "publisher"}}, [&](const Json& reply) {
    if (reply.value("type", "") != "OK") return true;  // a failure, reported below
    for (const auto& feed : reply["payload"]["feeds"])
      if (feed["feedId"] == feedId) return feed["status"] == "archived";
    return false;
  });
  EXPECT_EQ(listed["type"], "OK") << listed.dump();
  // Sent only after the archived status was seen; sooner, the feed could still have accepted the
  // entry.
  EXPECT_EQ(send({{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", feedId}, {"applicationPayload", base64Url("late")}})["message"],
            "Feed is archived.");
}

TEST_F(SdkFeedProgram, FeedEntryPushesStartAfterThePingAndComeOncePerEntry) {
  bindAs({"feed:read", "feed:publish"});
  // No feed ids are named, so entries of all the feeds the app may read are followed, our own as
  // well as the other publisher's.
  EXPECT_EQ(send({{"type", "SUBSCRIBE_FEED_ENTRIES"}})["payload"], nullptr);
  // Published while subscribed but before the PING: it must bring no push now, and the exact list
  // below shows that it is not delivered afterwards either.
  ASSERT_NO_FATAL_FAILURE(publish(1));
  EXPECT_TRUE(pushes().empty()) << pushes().dump();

  EXPECT_EQ(send({{"type", "PING"}})["type"], "OK");
  // publish() rebuilds newest, so the ids known so far are copied first; the one id missing from
  // the copy is the entry published after the PING.
  const std::set<std::string> earlier(newest.begin(), newest.end());
  ASSERT_NO_FATAL_FAILURE(publish(1));
  std::string after;
  for (const auto& entryId : newest)
    if (earlier.count(entryId) == 0) after = entryId;
  // Another publisher's entry projected into a subscriber feed and then revoked, and a revocation alone.
  const auto theirEntry = [&](const std::string& entryId, std::int64_t at) {
    // Carries the members of an entry event without storing an entry, so these pushes depend on
    // the event alone.
    return Json{{"feedId", theirs}, {"entryId", entryId}, {"publisherKeyDid", kTheirDid}, {"publishedAt", at}, {"updatedAt", at}};
  };
  // Three events must give two pushes. The revocation of "projected" follows a push for that same
  // entry and adds none, while "revoked" was not announced before, so its revocation is pushed
  // with the revoked flag.
  onCore([&] {
    core::events::emitFeedEntryProjected(engine().events(), vaultId, theirEntry("projected", 3000));
    core::events::emitFeedEntryRevoked(engine().events(), vaultId, theirEntry("projected", 3000));
    core::events::emitFeedEntryRevoked(engine().events(), vaultId, theirEntry("revoked", 3000));
    return 0;
  });
  // The comparison covers order and number as well as content: our entry first, then the two of
  // the other publisher.
  EXPECT_EQ(pushes(), Json::array({
                          {{"protocolVersion", 1}, {"type", "FEED_ENTRY_NOTIFY"}, {"feedId", ours}, {"entryId", after},
                           {"publisherKeyDid", ourDid}, {"publishedAt", publishedAt[after]}},
                          {{"protocolVersion", 1}, {"type", "FEED_ENTRY_NOTIFY"}, {"feedId", theirs}, {"entryId", "projected"},
                           {"publisherKeyDid", kTheirDid}, {"publishedAt", 3000}},
                          {{"protocolVersion", 1}, {"type", "FEED_ENTRY_NOTIFY"}, {"feedId", theirs}, {"entryId", "revoked"},
                           {"publisherKeyDid", kTheirDid}, {"publishedAt", 3000}, {"revoked", true}},
                      }));

  // Following one feed only; ending the subscription stops the pushes.
  EXPECT_EQ(send({{"type", "SUBSCRIBE_FEED_ENTRIES"}, {"feedIds", {theirs}}})["payload"], nullptr);
  // The new subscription takes the place of the first and names only the other publisher's feed,
  // so this entry of ours adds nothing and the total stays at 3.
  ASSERT_NO_FATAL_FAILURE(publish(1));
  EXPECT_EQ(pushes().size(), 3u);
  EXPECT_EQ(send({{"type", "UNSUBSCRIBE_FEED_ENTRIES"}})["payload"], nullptr);
  onCore([&] {
    // This feed was followed until the line before, so a total still at 3 shows that the
    // subscription has ended and not that the feed was filtered out.
    core::events::emitFeedEntryProjected(engine().events(), vaultId, theirEntry("later", 4000));
    return 0;
  });
  EXPECT_EQ(pushes().size(), 3u) << pushes().dump();
}

}  // namespace
}  // namespace obx::app
