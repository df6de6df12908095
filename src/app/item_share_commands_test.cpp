// The share sheet's commands on a running program with the loopback fake relay: a share file opened
// by its passphrase holds exactly the chosen fields (and the record's file only when included), with
// its outbox row, event and activity record; the refusals that record nothing; a link that stays
// inline for a small record, also when the record has a file that was left out (nothing reaches the
// relay); a link that must host stopping at its first missing prerequisite; the estimate's inputs; the
// relay facts of an unregistered vault; and a contact's share with its outbox row.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/events/clock_and_ids.h"
#include "core/sharing/share_box.h"
#include "core/util/encoding.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using platform::Json;
namespace sharing = core::sharing;

constexpr const char* kItemShareOrigin = "https://vault.example";
// Differs from "pw-1", which the command refuses as the master password, so shares made with this
// value get past the passphrase rules.
constexpr const char* kItemSharePassphrase = "orbit-lantern-velvet-42";

// Each test gets its own relay and its own running program with one vault, and drives the program
// by command name. ok and error return the command's result or refusal as JSON. Effects are then
// read back from the outbox list, the UI events and the requests the relay saw. The relay runs
// from the start, but the program is pointed at it only once a test calls useRelay.
struct ItemShares : ::testing::Test {
  void SetUp() override {
    // Puts the relay on the clock that the program's events use, before a test sends it anything.
    relay.setNow(core::events::nowMs());
    vaultId = sender.createHomeVault();
  }
  // The environment belongs to the whole process and outlives the fixture. Left set, it would give
  // a later test a configured relay from the start, and the check that relayConfigured begins as
  // false would fail.
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }
  // May be called after the program has started: the same sender reports relayConfigured false
  // before this call and true after it. The final 1 overwrites a value that is already set.
  void useRelay() { ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1); }
  // Shares and files sent to the relay (its inbox polls aside).
  std::size_t relayUploads() {
    const auto seen = relay.requests();
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    // The count runs from the relay's creation, so a later check also covers the earlier steps of
    // the same test.
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.rfind("POST /v1/shares", 0) == 0; }));
  }

  // The tests search for the values "ana" and "s3cret!" to see which fields went out, so changing
  // either here means changing those searches too.
  std::string login() {
    return sender
        .ok("assets.createAssetItem", {{"category", "credential"},
                                       {"title", "Mail"},
                                       {"payload", {{"username", "ana"}, {"password", "s3cret!"}, {"url", "https://mail"}}}})
        .value("id", "");
  }
  std::string note(const std::string& body) {
    return sender.ok("assets.createAssetItem", {{"category", "note"}, {"title", "Plan"}, {"payload", {{"body", body}}}})
        .value("id", "");
  }
  // The text's raw bytes are the file's content, and base64 is only how they travel in the
  // command. A 3000-character text is therefore listed with 3000 bytes, not the 4000 of its
  // encoded form.
  void attach(const std::string& itemId, const std::string& text) {
    sender.ok("attachments.addAttachmentFromBytes",
              {{"assetItemId", itemId},
               {"fileName", "scan.pdf"},
               {"mimeType", "application/pdf"},
               {"dataBase64", util::base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))}});
  }
  std::size_t eventsNamed(const std::string& type) {
    const auto events = sender.uiEvents("obx-vault-event");
    // Looks for the name with its quotes anywhere in the event's JSON, so a longer name that
    // merely starts the same does not count. An event counts once however often the name occurs in
    // it.
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Json& e) {
      return e.dump().find("\"" + type + "\"") != std::string::npos;
    }));
  }
  // Decrypts what was really produced, so the checks see what a recipient would get and not what
  // the create command claims.
  Json openFile(const Json& made, const std::string& passphrase) {
    return sender.ok("sharing.openShareFile", {{"fileBase64", made["fileBase64"]}, {"passphrase", passphrase}});
  }

  // Declared before sender and so destroyed after it: the relay is still there while the program
  // shuts down.
  obx::testing::FakeRelay relay;
  testing::RunningProgram sender;
  std::string vaultId;
};

TEST_F(ItemShares, AShareFileHoldsTheChosenFieldsAndIsRecordedOnce) {
  const std::string itemId = login();
  attach(itemId, "%PDF-1.4 contract");
  const Json made = sender.ok("sharing.createItemShareFile", {{"itemId", itemId},
                                                              {"fieldMask", {"username", "url"}},
                                                              {"delivery", "passphrase"},
                                                              {"passphrase", kItemSharePassphrase}});
  EXPECT_EQ(made["titleSlug"], "Mail");
  // The record does have a file, but includeAttachments was not given, so it stays behind.
  EXPECT_EQ(made["attachmentCount"], 0);
  const Json opened = openFile(made, kItemSharePassphrase);
  const Json snapshot = opened["package"]["itemSnapshot"];
  EXPECT_EQ(snapshot["title"], "Mail");
  // Searches for the secret's value rather than the field's name, so a leak under another key is
  // caught as well. The next check keeps this one honest, since an empty field list would also
  // pass here.
  EXPECT_EQ(snapshot["fields"].dump().find("s3cret!"), std::string::npos);
  EXPECT_NE(snapshot["fields"].dump().find("ana"), std::string::npos);
  // Passes when the key is absent or null, and fails on an array, even an empty one. contains
  // comes first because reading a missing key of a const object is not allowed.
  EXPECT_FALSE(opened["package"].contains("attachments") && !opened["package"]["attachments"].is_null());

  const Json rows = sender.ok("sharing.listShareOutboxForItem", {{"itemId", itemId}});
  // ASSERT ends the test here, because the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], made["outboxId"]);
  EXPECT_EQ(rows[0]["mode"], "file");
  EXPECT_EQ(rows[0]["disposition"], "created");
  EXPECT_EQ(rows[0]["recipientHint"], "file");
  // The mask is stored as JSON text, so this compares strings: the order of the fields and the
  // lack of spaces both matter.
  EXPECT_EQ(rows[0]["fieldMaskJson"], R"(["username","url"])");
  EXPECT_EQ(Json::parse(rows[0]["transportRefJson"].get<std::string>())["fileCreatedAt"], made["createdAt"]);
  // Must stay ahead of the second share below, which adds its own outbox row.
  EXPECT_EQ(eventsNamed("ShareOutboxEntryCreated"), 1u);

  // Included, the file travels inside the share.
  const Json withFile = sender.ok("sharing.createItemShareFile", {{"itemId", itemId},
                                                                  {"fieldMask", Json::array()},
                                                                  {"delivery", "passphrase"},
                                                                  {"passphrase", kItemSharePassphrase},
                                                                  {"includeAttachments", true}});
  // The empty mask is accepted here because the file gives the share some content. With no file
  // included, the same mask is refused as share_fields_required.
  EXPECT_EQ(withFile["attachmentCount"], 1);
  // Takes a copy, because openFile returns a temporary: a reference into it would dangle after
  // this statement.
  const Json files = openFile(withFile, kItemSharePassphrase)["package"]["attachments"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["fileName"], "scan.pdf");
  EXPECT_EQ(sender.ok("sharing.listShareOutboxForItem", {{"itemId", itemId}}).size(), 2u);
}

TEST_F(ItemShares, ARefusedShareFileRecordsNothing) {
  const std::string itemId = login();
  // Each case breaks one rule. In the first, username alone would be allowed, but the password
  // next to it gets the whole request refused instead of being dropped from the mask.
  const struct {
    const char* name;
    Json args;
    const char* code;
  } cases[] = {
      {"hard-blocked password", {{"fieldMask", {"username", "password"}}, {"delivery", "open"}}, "field_hard_blocked"},
      {"nothing selected", {{"fieldMask", Json::array()}, {"delivery", "open"}}, "share_fields_required"},
      {"passphrase missing", {{"fieldMask", {"username"}}, {"delivery", "passphrase"}}, "share_passphrase_required"},
      {"master password", {{"fieldMask", {"username"}}, {"delivery", "passphrase"}, {"passphrase", "pw-1"}},
       "share_passphrase_same_as_master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["itemId"] = itemId;
    // A refusal without a code reads as an empty string, which shows up as a plain mismatch under
    // the case's name.
    EXPECT_EQ(sender.error("sharing.createItemShareFile", args).value("code", ""), c.code);
  }
  // Checked once after the loop: a row left by any of the cases would show here.
  EXPECT_TRUE(sender.ok("sharing.listShareOutboxForItem", {{"itemId", itemId}}).empty());
  EXPECT_EQ(eventsNamed("ShareOutboxEntryCreated"), 0u);
}

TEST_F(ItemShares, ALinkStaysInlineUnlessFilesAreIncludedAndThenNeedsEveryHostedPrerequisite) {
  // With the relay configured, the zero uploads below show that the inline transport was chosen
  // and not forced by a missing relay.
  useRelay();
  const std::string small = note("the plan");
  const std::string withFile = note("the contract");
  attach(withFile, "%PDF-1.4 scan");
  // Inline for a small record and for one whose stored file was left out: no relay, no outbox row.
  for (const std::string& itemId : {small, withFile}) {
    const Json link = sender.ok("sharing.createItemShareLink",
                                {{"itemId", itemId}, {"fieldMask", {"body"}}, {"delivery", "fragment"}, {"origin", kItemShareOrigin}});
    EXPECT_EQ(link["transport"], "inline_blob");
    EXPECT_TRUE(link["outboxId"].is_null());
    // The key sits after the "#", the part of a URL that browsers do not send to the server.
    EXPECT_NE(link["deepLinkUrl"].get<std::string>().find("#k=" + link["fragmentKeyBase64Url"].get<std::string>()),
              std::string::npos);
  }
  EXPECT_EQ(relayUploads(), 0u);

  // Including the file needs hosting: this vault is not registered with cloud sync.
  const Json including = {{"itemId", withFile},
                          {"fieldMask", {"body"}},
                          {"delivery", "passphrase"},
                          {"passphrase", kItemSharePassphrase},
                          {"includeAttachments", true}};
  // The relay address is set at this point, so registration is the first prerequisite found
  // missing.
  const Json refused = sender.error("sharing.createItemShareLink", including);
  EXPECT_EQ(refused.value("code", ""), "hosted_link_cloud_not_registered");
  EXPECT_EQ(refused.value("message", ""), "Register this vault with cloud sync to enable hosted links.");
  ::unsetenv(RelayParts::kTestBaseVariable);
  // The same request now lacks both the address and the registration, and the address is what gets
  // reported, so it is checked first.
  EXPECT_EQ(sender.error("sharing.createItemShareLink", including).value("code", ""), "hosted_link_api_unconfigured");
  EXPECT_EQ(relayUploads(), 0u);
  EXPECT_TRUE(sender.ok("sharing.listShareOutboxForItem", {{"itemId", withFile}}).empty());
  // The passphrase rules come before any transport choice.
  EXPECT_EQ(sender
                .error("sharing.createItemShareLink",
                       {{"itemId", small}, {"fieldMask", {"body"}}, {"delivery", "passphrase"}, {"passphrase", "pw-1"}})
                .value("code", ""),
            "share_passphrase_same_as_master");
}

TEST_F(ItemShares, TheDescriptionAndTheRelayFactsOfAnUnregisteredVault) {
  const std::string itemId = note("the plan");
  attach(itemId, std::string(3000, 'x'));
  // With no field and no included file there is nothing to pack, hence 0 bytes, yet the record's
  // file is still listed so that it can be offered.
  const Json none = sender.ok("sharing.describeItemShare", {{"itemId", itemId}, {"fieldMask", Json::array()}});
  EXPECT_EQ(none["packageBytes"], 0);
  ASSERT_EQ(none["attachments"].size(), 1u);
  EXPECT_EQ(none["attachments"][0]["sizeBytes"], 3000);
  const Json some = sender.ok("sharing.describeItemShare", {{"itemId", itemId}, {"fieldMask", {"body"}}});
  EXPECT_GT(some["packageBytes"].get<int64_t>(), 0);
  // Files alone make a package when included.
  EXPECT_GT(sender
                .ok("sharing.describeItemShare",
                    {{"itemId", itemId}, {"fieldMask", Json::array()}, {"includeAttachments", true}})["packageBytes"]
                .get<int64_t>(),
            0);

  // A login lists its password as hard-blocked, leaves it out of the default and previews what goes.
  const Json described = sender.ok("sharing.describeItemShare", {{"itemId", login()}});
  // Starts as false, so a description that leaves out the password field altogether fails the
  // check too.
  bool passwordBlocked = false;
  for (const auto& field : described["fields"])
    if (field["id"] == "password") passwordBlocked = field["hardBlocked"].get<bool>();
  EXPECT_TRUE(passwordBlocked);
  EXPECT_EQ(described["defaultMask"].dump().find("password"), std::string::npos);
  EXPECT_EQ(described["preview"].dump().find("s3cret!"), std::string::npos);
  EXPECT_NE(described["preview"].dump().find("ana"), std::string::npos);

  // Has to run before useRelay, while the variable is still unset.
  EXPECT_EQ(sender.ok("sharing.getItemShareRelayFacts")["relayConfigured"], false);
  useRelay();
  const Json facts = sender.ok("sharing.getItemShareRelayFacts");
  EXPECT_EQ(facts["relayConfigured"], true);
  EXPECT_EQ(facts["keyDidProvisioned"], true);
  EXPECT_EQ(facts["cloudRegistered"], false);
  // The limit is null until the vault is registered; the registered vault's test expects a
  // positive number in the same place.
  EXPECT_TRUE(facts["maxBytes"].is_null());
}

TEST_F(ItemShares, ARegisteredVaultHostsALinkOnlyWhenItsFileIsIncluded) {
  // GTEST_SKIP returns from the test body, so without the session nothing below runs and the test
  // is reported as skipped, not failed.
  if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  useRelay();
  sender.ok("session.acknowledgeRecoveryKit");
  sender.ok("sync.enableCloudSync");
  const Json facts = sender.ok("sharing.getItemShareRelayFacts");
  EXPECT_EQ(facts["cloudRegistered"], true);
  EXPECT_GT(facts["maxBytes"].get<int64_t>(), 0);
  EXPECT_GT(facts["ttlMaxDays"].get<int64_t>(), 0);

  const std::string itemId = note("the contract");
  attach(itemId, "%PDF-1.4 scan");
  Json args = {{"itemId", itemId}, {"fieldMask", {"body"}}, {"delivery", "passphrase"}, {"passphrase", kItemSharePassphrase}};
  // Registration alone does not cause hosting. This link also leaves no outbox row, which is why a
  // single row is expected at the end.
  EXPECT_EQ(sender.ok("sharing.createItemShareLink", args)["transport"], "inline_blob");
  args["includeAttachments"] = true;
  args["maxViews"] = 1;
  const Json hosted = sender.ok("sharing.createItemShareLink", args);
  EXPECT_EQ(hosted["transport"], "hosted_link");
  ASSERT_TRUE(hosted["relayShareId"].is_string());
  // Asks the relay itself for the share, so a result that merely claims to be hosted would not
  // pass.
  ASSERT_TRUE(relay.share(hosted["relayShareId"]));
  const Json rows = sender.ok("sharing.listShareOutboxForItem", {{"itemId", itemId}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], hosted["outboxId"]);
  EXPECT_EQ(rows[0]["mode"], "hosted_link");
}

TEST_F(ItemShares, AContactsShareIsRecordedWithItsThread) {
  testing::RunningProgram recipient;
  recipient.createHomeVault();
  // Both sides must know each other before a share can be addressed. The sender's invite link is
  // accepted by the recipient, whose reciprocal invite then completes the sender's pending
  // contact.
  const Json pending = sender.ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", kItemShareOrigin}});
  const std::string contactId = pending["contact"]["id"];
  const Json accepted = recipient.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Ann"}});
  // accepted holds the recipient's own id for this contact; contactId is the sender's, and each id
  // is used only with the program that issued it.
  const Json reciprocal = recipient.ok("contacts.buildContactInviteForContact", {{"contactId", accepted["id"]}});
  sender.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", contactId}, {"invite", reciprocal["invite"]}});

  const std::string itemId = note("the plan");
  const Json share = sender.ok("sharing.createItemV2vShare", {{"recipient", {{"kind", "contact"}, {"contactId", contactId}}},
                                                              {"itemId", itemId},
                                                              {"fieldMask", {"body"}},
                                                              {"origin", kItemShareOrigin}});
  const Json rows = sender.ok("sharing.listShareOutboxForItem", {{"itemId", itemId}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], share["outboxId"]);
  EXPECT_EQ(rows[0]["mode"], "v2v");
  EXPECT_EQ(rows[0]["disposition"], "active");
  // The hint is the name the sender gave the contact, not "Ann", the name entered on the
  // recipient's side.
  EXPECT_EQ(rows[0]["recipientHint"], "Ben");
  // One message id ties the row to its thread and to the deep link, so both columns are compared
  // with it.
  const std::string messageId = share["deepLinkPayload"]["id"];
  EXPECT_EQ(rows[0]["threadId"], messageId);
  EXPECT_EQ(Json::parse(rows[0]["transportRefJson"].get<std::string>())["deepLinkId"], messageId);
  EXPECT_EQ(rows[0]["recipientDid"], share["recipientDid"]);
  // The link is handed straight to the second program, which can add the message from it without
  // an upload to the relay.
  const Json added = recipient.ok("inbox.ingestUniversalMessageDeepLink", {{"link", share["deepLinkUrl"]}});
  EXPECT_EQ(added["notice"], "inbox.ingest.added") << added.dump();

  EXPECT_EQ(relayUploads(), 0u);
  // Only a share file's entry can be marked void.
  EXPECT_EQ(sender.error("sharing.forgetFileShareOutboxEntry", {{"entryId", share["outboxId"]}}).value("code", ""),
            "share_outbox_not_forgettable");
}

}  // namespace
}  // namespace obx::app
