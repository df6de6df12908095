// The inbox screen's commands through the running program: the list state answered and pushed, the
// share preview (what a share needs, wrong and master-password passphrases refused, the typed
// passphrase kept for the accept), saving a sender once, the global search's inbox kind, and the
// send hub's link and local hand-off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/running_program_for_tests.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/inbox_store.h"
#include "core/sharing/share_box.h"
#include "core/sharing/share_package.h"
#include "core/util/encoding.h"

namespace obx::app {
namespace inbox_screen_tests {

using platform::Json;
namespace sharing = core::sharing;
namespace inbox = core::inbox;

// Must differ from each Person's password, which begins with "correct horse": the master password
// is refused as a share passphrase.
constexpr const char* kScreenSharePassphrase = "tulip-harbour-77";

// The creation time is fixed, and the builders are called with 1 as the current time, so the dates
// in these shares do not depend on the clock.
sharing::SharePackage note(const std::string& title, const std::string& body) {
  sharing::SharePackage p;
  p.mode = "file";
  p.createdAt = 1'700'000'000'000;
  p.itemSnapshot = {"note", title, {{"body", body}}};
  return p;
}

// One running program with its own vault already created and open. The base class is built before
// the constructor body runs, which lets the body send commands; the password follows from the
// name, as in "correct horse Me".
struct Person : testing::RunningProgram {
  explicit Person(const std::string& name) : password("correct horse " + name) {
    const Json created =
        ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", password}});
    vaultId = created.value("vaultId", "");
    keyDid = onCore([&] { return engine().vaultMeta().getVaultMeta(vaultId)->value("keyDid", std::string()); });
  }
  // Takes the envelope through its downloadable file form and the ingest command, so the message
  // is one the program itself accepted; returns its id.
  std::string receive(const sharing::ShareEnvelope& envelope) {
    const auto file = sharing::shareFileDownload(envelope, "shared");
    return ok("inbox.ingestInboxShareFile", {{"fileBase64", util::base64Encode(file.bytes)}})["message"].value("id", "");
  }
  // A message row written as a relay or link would leave it.
  std::string insert(const std::string& type, const std::optional<std::string>& sender, const std::string& title) {
    // Writes past the ingest commands, so a test can have rows with a sender that is no DID or
    // with none at all. The time of receipt also serves as the current time of the insert.
    return onCore([&] {
      inbox::NewInboxMessage row;
      row.id = core::events::newUuidV4();
      row.messageType = type;
      row.senderDid = sender;
      row.recipientDid = keyDid;
      row.receivedAt = core::events::nowMs();
      row.transportKind = "relay_v2v";
      inbox::InboxMessagePreview preview;
      preview.titleHint = title;
      row.preview = preview;
      const auto stored = inbox::insertInboxMessage(engine().sqlClient().openVaultDb(vaultId), row, row.receivedAt);
      return stored.id;
    });
  }
  std::string code(const std::string& command, Json args) { return error(command, std::move(args)).value("code", ""); }

  std::string password;
  std::string vaultId;
  std::string keyDid;
};

struct InboxScreen : ::testing::Test {
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Each Person is built in a body, so without
    // the variable no program is started and no vault created.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  }
};

TEST_F(InboxScreen, TheListIsTheEnginesStateAndFollowsIngestAndRemoval) {
  Person me("Me");
  // This command both sets the filter the program remembers and answers the resulting state; the
  // pushes further down use that filter without being asked again.
  const Json first = me.ok("inbox.syncInboxListToFilters", {{"filters", {{"filter", "all"}}}});
  EXPECT_TRUE(first["hydrated"].get<bool>());
  EXPECT_EQ(first["totalCount"], 0);

  const std::string id = me.receive(sharing::buildOpenShareFile(note("Wifi", "on the fridge"), sharing::templateLookupWithBuiltins({}), 1));
  const Json pushed = me.uiEvents("obx-inbox-list-state").back();
  ASSERT_EQ(pushed["rows"].size(), 1u);
  EXPECT_EQ(pushed["rows"][0]["id"], id);
  EXPECT_EQ(pushed["pendingCount"], 1);
  EXPECT_EQ(pushed["ingestNotice"]["key"], "inbox.ingest.shareFileAdded");

  // Under the pending filter a decline drops the row; under history the removal does.
  me.ok("inbox.syncInboxListToFilters", {{"filters", {{"filter", "pending"}}}});
  // Declining first is what makes the later removal possible, since a message that is still
  // pending cannot be removed.
  me.ok("inbox.declineInboxMessage", {{"messageId", id}});
  EXPECT_EQ(me.uiEvents("obx-inbox-list-state").back()["totalCount"], 0);
  const Json history = me.ok("inbox.syncInboxListToFilters", {{"filters", {{"filter", "history"}}}});
  ASSERT_EQ(history["rows"].size(), 1u);
  me.ok("inbox.removeInboxMessageFromHistory", {{"messageId", id}});
  EXPECT_EQ(me.uiEvents("obx-inbox-list-state").back()["rows"].size(), 0u);
  EXPECT_EQ(me.ok("inbox.clearInboxIngestFeedback")["ingestNotice"], Json(nullptr));
  // A lock empties it.
  me.ok("session.lock");
  EXPECT_EQ(me.uiEvents("obx-inbox-list-state").back()["vaultId"], Json(nullptr));
}

TEST_F(InboxScreen, APreviewAsksForThePassphraseRefusesWrongAndMasterOnesAndKeepsTheRightOne) {
  Person me("Me");
  const std::string id = me.receive(
      sharing::buildPassphraseShareFile(kScreenSharePassphrase, note("Safe", "12-34"), sharing::templateLookupWithBuiltins({}), 1));
  me.ok("inbox.openInboxMessage", {{"messageId", id}});
  // Without a passphrase the preview is an ordinary answer saying what it needs, so the page can
  // ask for it; it is not an error.
  EXPECT_EQ(me.ok("inbox.previewInboxShare", {{"messageId", id}}), (Json{{"needs", "passphrase"}}));
  struct Refusal {
    std::string passphrase;
    std::string code;
  };
  // Each round tries one bad passphrase on the preview and then the master password on the accept.
  // The accept's code is the same in both rounds, whichever way the preview before it failed.
  for (const auto& r : {Refusal{"wrong-passphrase", "share_wrong_passphrase"},
                        Refusal{me.password, "share_passphrase_same_as_master"}}) {
    EXPECT_EQ(me.code("inbox.previewInboxShare", {{"messageId", id}, {"passphrase", r.passphrase}}), r.code);
    EXPECT_EQ(me.code("inbox.acceptInboxMessage", {{"messageId", id}, {"passphrase", me.password}}),
              "share_passphrase_same_as_master");
  }
  // The master password was refused before any attempt: the message is still open, not failed.
  EXPECT_EQ(me.ok("inbox.getInboxMessageById", {{"messageId", id}})["status"], "opened");

  const Json preview = me.ok("inbox.previewInboxShare", {{"messageId", id}, {"passphrase", kScreenSharePassphrase}});
  EXPECT_EQ(preview["preview"]["title"], "Safe");
  EXPECT_EQ(preview["preview"]["fields"]["body"], "12-34");
  const Json detail = me.ok("inbox.readInboxDetail", {{"messageId", id}});
  EXPECT_EQ(detail["fragment"], (Json{{"passphrase", true}, {"key", false}}));
  EXPECT_FALSE(detail.dump().find(kScreenSharePassphrase) != std::string::npos) << "the page never sees the kept passphrase";

  // No passphrase is given here, so the accept can succeed only with the one kept by the
  // successful preview.
  const Json accepted = me.ok("inbox.acceptInboxMessage", {{"messageId", id}});
  const std::string itemId = accepted["item"].value("id", "");
  EXPECT_EQ(me.ok("inbox.readInboxDetail", {{"messageId", id}})["importedItemId"], itemId);
}

TEST_F(InboxScreen, ASenderIsSavedOnceAndOnlyFromAnAssetShare) {
  Person me("Me");
  Person friendOf("Friend");
  const std::string share = me.insert("asset_share_pending", friendOf.keyDid, "Recipe");
  const Json saved = me.ok("inbox.saveInboxSender", {{"messageId", share}, {"displayName", "Sender ab12cd34"}});
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_EQ(saved["contact"]["displayName"], "Sender ab12cd34");
  EXPECT_EQ(saved["contact"]["source"], "share_inbox");
  // A second save reports the contact that exists and leaves its name as first given; the new
  // display name is ignored.
  const Json again = me.ok("inbox.saveInboxSender", {{"messageId", share}, {"displayName", "Someone else"}});
  EXPECT_EQ(again["status"], "exists");
  EXPECT_EQ(again["contact"]["displayName"], "Sender ab12cd34");

  // Each case breaks one condition and no more: a wrong message type with a good DID, then the
  // right type with a text that is no DID, then the right type with no sender.
  for (const auto& [type, sender] : {std::pair<std::string, std::optional<std::string>>{"presentation_sign_request", friendOf.keyDid},
                                     {"asset_share_pending", std::string("not-a-did")},
                                     {"asset_share_pending", std::nullopt}}) {
    const std::string id = me.insert(type, sender, "x");
    EXPECT_EQ(me.code("inbox.saveInboxSender", {{"messageId", id}, {"displayName", "X"}}), "inbox_sender_not_savable")
        << type;
  }
  const Json prints = me.ok("inbox.senderFingerprints", {{"dids", {friendOf.keyDid}}});
  EXPECT_EQ(prints[friendOf.keyDid].get<std::string>().size(), 8u);
}

TEST_F(InboxScreen, TheGlobalSearchFindsMessagesByPreview) {
  Person me("Me");
  me.insert("asset_share_pending", std::nullopt, "Garage code");
  me.insert("asset_share_pending", std::nullopt, "Garden plan");
  me.insert("asset_share_pending", std::nullopt, "Bank");
  // "gar" is found in "Garage code" and "Garden plan" but not in "Bank", hence 2, and the search
  // ignores case. The count command has to agree with the list.
  const Json hits = me.ok("inbox.searchInboxMessages", {{"text", "gar"}});
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_EQ(me.ok("inbox.countInboxMessagesSearch", {{"text", "gar"}}), 2);
  EXPECT_EQ(me.ok("inbox.searchInboxMessages", {{"text", "  "}}), Json::array());
  // In an SQL LIKE pattern a percent sign would match all three titles. The empty answer shows
  // that it does not act as a wildcard here.
  EXPECT_EQ(me.ok("inbox.searchInboxMessages", {{"text", "%"}}), Json::array());

  // The tag hub lists the tagged message under its own section.
  const std::string tagged = me.insert("asset_share_pending", std::nullopt, "Tagged plan");
  const Json tag = me.ok("tags.ensureTagByName", {{"name", "Home"}});
  me.ok("tags.assignEntityTags", {{"entityType", "inbox_message"}, {"entityId", tagged}, {"tagIds", {tag["id"]}}});
  const Json hub = me.ok("tags.loadTagHubData", {{"name", "home"}});
  ASSERT_TRUE(hub.is_object()) << hub.dump();
  // Starts as null, so a hub without an inbox section fails the assertion below with the whole hub
  // printed.
  Json inboxSection;
  for (const auto& section : hub["sections"]) {
    if (section["entity"] == "inbox") inboxSection = section;
  }
  ASSERT_TRUE(inboxSection.is_object()) << hub.dump();
  EXPECT_EQ(inboxSection["count"], 1);
  EXPECT_EQ(inboxSection["rows"][0]["id"], tagged);
  EXPECT_EQ(inboxSection["rows"][0]["title"], "Tagged plan");
}

TEST_F(InboxScreen, TheSendHubsLinkAndLocalHandOff) {
  Person me("Me");
  const Json link = me.ok("sharing.createQuickSendLink",
                          {{"title", "Door"}, {"text", "code 4711"}, {"delivery", "fragment"}, {"origin", "https://vault.example"}});
  const std::string url = link.value("deepLinkUrl", "");
  // The key travels after the #, the part of an address that browsers do not send to the server.
  EXPECT_NE(url.find("#k="), std::string::npos);
  EXPECT_EQ(me.ok("links.classifyScannedPayload", {{"text", url}})["kind"], "inline_share_open");
  EXPECT_EQ(me.code("sharing.createQuickSendLink",
                    {{"text", "x"}, {"delivery", "passphrase"}, {"passphrase", me.password}}),
            "share_passphrase_same_as_master");
  EXPECT_EQ(me.code("sharing.buildQuickSendFile",
                    {{"text", "x"}, {"delivery", "passphrase"}, {"passphrase", me.password}}),
            "share_passphrase_same_as_master");

  // A second vault of this data folder, left locked, gets a note by the engine's quick-send package.
  const std::string other = me.ok("session.createThresholdVaultWithPassword",
                                  {{"displayName", "Work"}, {"masterPassword", "work password 1"}})
                                .value("vaultId", "");
  // The first vault becomes the sender again. The target is left locked, so the sends below work
  // without its password.
  me.ok("session.unlockThresholdVault", {{"vaultId", me.vaultId}, {"masterPassword", me.password}});
  const Json sent = me.ok("inbox.sendToLocalVault", {{"targetVaultId", other},
                                                     {"kind", "text_note"},
                                                     {"source", "send_hub"},
                                                     {"title", "Hello"},
                                                     {"text", "from home"}});
  EXPECT_FALSE(sent.value("messageId", "").empty());
  EXPECT_EQ(me.code("inbox.sendToLocalVault", {{"targetVaultId", other}, {"kind", "document_file"}, {"files", Json::array()}}),
            sharing::kQuickSendFilesRequiredCode);

  // On the desktop a file goes by the path the open dialog gave: only a picked one is read, and one
  // over the per-file limit is refused by its name.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("obx-local-send-" + core::events::newUuidV4());
  std::filesystem::create_directories(folder);
  // The temporary stream is destroyed at the end of its statement, so the file is written out and
  // closed before the path is returned.
  const auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'a');
    return (folder / name).string();
  };
  const std::string small = write("scan.txt", 1000);
  const std::string large = write("large.bin", sharing::kQuickSendMaxFileBytes + 1);
  // Small enough to pass the size limit, so only the missing pick can be the reason for its
  // refusal.
  const std::string unpicked = write("other.txt", 10);
  me.onCore([&] {
    // The large file counts as picked, so that its refusal comes from the size check. The check
    // holds the two paths by reference, so they must live as long as it may be called.
    me.engine().setPickedFileCheck([&](std::string_view path) { return path == small || path == large; });
    return 0;
  });
  // The name is the last part of the path, which is how "large.bin" gets into the error message
  // checked below.
  const auto byPath = [&](const std::string& path) {
    return Json{{"targetVaultId", other},
                {"kind", "document_file"},
                {"files", Json::array({{{"name", std::filesystem::path(path).filename().string()}, {"path", path}}})}};
  };
  EXPECT_FALSE(me.ok("inbox.sendToLocalVault", byPath(small)).value("messageId", "").empty());
  EXPECT_EQ(me.code("inbox.sendToLocalVault", byPath(unpicked)), "file_not_picked");
  const Json tooLarge = me.error("inbox.sendToLocalVault", byPath(large));
  EXPECT_EQ(tooLarge.value("code", ""), sharing::kQuickSendPerFileTooLargeCode);
  EXPECT_NE(tooLarge.value("message", "").find("large.bin"), std::string::npos) << tooLarge;
  // The path is a picked one, so what is refused is giving both a path and the bytes for the same
  // file.
  EXPECT_EQ(me.code("inbox.sendToLocalVault",
                    {{"targetVaultId", other},
                     {"kind", "document_file"},
                     {"files", Json::array({{{"name", "x"}, {"path", small}, {"dataBase64", "eA=="}}})}}),
            "invalid_arguments");
  // Only EXPECT is used since the folder was made, so a failed check does not end the test early
  // and the folder is still removed.
  std::filesystem::remove_all(folder);
}

}  // namespace inbox_screen_tests
}  // namespace obx::app
