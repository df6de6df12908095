// Share links through two running programs and the loopback fake relay: inline links by fragment and
// by passphrase received by the other vault, a hosted passphrase link that leaves the record's file on
// the relay (blobs, delegation rows, a manifest the recipient opens down to the file's bytes) and is
// burned by its one view, the refusals of a hosted link (no relay, fragment delivery with included
// files), and the two leaks a hosted link must not make: files the user left out, and a stored field
// the mask left out travelling in a delegated payload. Also the outbox's revocation, a vault share for
// a saved contact received by its inbox, and a message through the relay picked up by the recipient's poll.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/relay_calls.h"
#include "app/running_program_for_tests.h"
#include "core/codec/attachment_crypto.h"
#include "core/codec/share_file.h"
#include "core/events/clock_and_ids.h"
#include "core/sharing/delegated_manifest.h"
#include "core/sharing/share_box.h"
#include "core/util/encoding.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using platform::Json;
namespace sharing = core::sharing;

// The host lies in a domain reserved for examples; the links are parsed as text and never fetched
// from it.
constexpr const char* kLinkOrigin = "https://vault.example";
constexpr const char* kPassphrase = "orbit-lantern-velvet-42";

// One request to the relay from outside any vault (a hosted link opened by whoever holds it).
sharing::RelayAnswer anonymousRelayRequest(const std::string& base, sharing::RelayRequest request) {
  // A private io_context keeps this request apart from both programs. run_for returns as soon as
  // the coroutine ends, so the 20 seconds are a ceiling and not a wait, and get() hands over the
  // answer or rethrows the coroutine's exception.
  platform::asio::io_context io;
  auto answer = platform::asio::co_spawn(io, RelayParts::send(base, std::move(request)), platform::asio::use_future);
  io.run_for(std::chrono::seconds(20));
  return answer.get();
}

// Each test starts with two home vaults in separate programs and no relay configured. A test that
// wants the relay calls useRelay(), which lets others check first what happens without one.
struct ShareLinks : ::testing::Test {
  void SetUp() override {
    // The relay starts at the present time, so that its clock and the expiry times the programs
    // work with can be compared.
    relay.setNow(core::events::nowMs());
    senderVault = sender.createHomeVault();
    recipientVault = recipient.createHomeVault();
  }
  // The variable belongs to the whole process. Left set, it would point the next test at a relay
  // that is gone and break the checks that need none.
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }
  // Sender and recipient run in this process, so one call switches both over. Tests do this after
  // the programs have started, so the variable must be read when a request is made.
  void useRelay() { ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1); }

  // The title is fixed to "Bank", which the titleHint checks of the receiving side depend on.
  // extras names stored fields that the category's template does not place.
  std::string createItem(const std::string& category, const Json& payload, const Json& extras = Json::array()) {
    return sender
        .ok("assets.createAssetItem",
            {{"category", category}, {"title", "Bank"}, {"payload", payload}, {"extraFieldTypes", extras}})
        .value("id", "");
  }
  // The texts used are a few bytes long, so each file makes one chunk; the blob counts in the
  // tests build on that.
  Json attach(const std::string& itemId, const std::string& text) {
    return sender.ok("attachments.addAttachmentFromBytes",
                     {{"assetItemId", itemId},
                      {"fileName", "scan.pdf"},
                      {"mimeType", "application/pdf"},
                      {"dataBase64", util::base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))}});
  }
  // The query runs on the sender's core, where its database is used. A count that cannot be read
  // becomes -1, so it cannot pass for an expected 0 or 1. Revoked rows are counted too.
  int64_t delegationRows() {
    return sender.onCore([&] {
      return sender.engine().sqlClient().openVaultDb(senderVault).query("SELECT COUNT(*) FROM attachment_delegations")[0].integer(0).value_or(-1);
    });
  }
  // The package of a hosted share as its recipient opens it from the relay (one view).
  sharing::SharePackage openHosted(const std::string& shareId, sharing::ShareSecret secret, Bytes* box = nullptr) {
    // Each call spends a view, so a link limited to one view can be opened this way once.
    const auto answer = anonymousRelayRequest(relay.baseUrl(), sharing::relayFetchShareRequest(shareId, false));
    // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_EQ(answer.status, 200u);
    const Bytes bytes(answer.body.begin(), answer.body.end());
    const sharing::ShareEnvelope envelope = sharing::shareEnvelopeFromBytes(bytes, 0);
    // The caller needs the sealed box as well as the passphrase to derive the share key for the
    // attached files.
    if (box) *box = envelope.cbfBoxBytes;
    return sharing::openSharePackageBox(envelope.cbfBoxBytes, secret, sharing::templateLookupWithBuiltins({}),
                                        {"link", envelope.createdAt, std::nullopt, std::nullopt});
  }

  // Declared before the programs and therefore destroyed after them, so the relay is still there
  // while they shut down.
  obx::testing::FakeRelay relay;
  testing::RunningProgram sender;
  testing::RunningProgram recipient;
  std::string senderVault;
  std::string recipientVault;
};

TEST_F(ShareLinks, InlineLinksReachTheOtherVaultByFragmentAndByPassphrase) {
  const std::string itemId = createItem("credential", {{"username", "ana"}, {"password", "s3cret!"}});
  const Json byFragment = sender.ok("sharing.createInlineShareLink", {{"itemId", itemId},
                                                                       {"fieldMask", {"username"}},
                                                                       {"delivery", "fragment"},
                                                                       {"origin", kLinkOrigin}});
  const std::string key = byFragment["fragmentKeyBase64Url"];
  const std::string url = byFragment["deepLinkUrl"];
  // Fatal on failure, because the loop below cuts the link at its '#'.
  ASSERT_NE(url.find("#k=" + key), std::string::npos);
  EXPECT_EQ(byFragment["shareFile"]["keyDelivery"], "fragment");
  const Json byPassphrase = sender.ok("sharing.createInlineShareLink", {{"itemId", itemId},
                                                                         {"fieldMask", {"username"}},
                                                                         {"delivery", "passphrase"},
                                                                         {"passphrase", kPassphrase},
                                                                         {"origin", kLinkOrigin}});
  // A passphrase link must not carry any key: the field is null and the link has no fragment at
  // all.
  EXPECT_TRUE(byPassphrase["fragmentKeyBase64Url"].is_null());
  EXPECT_EQ(byPassphrase["deepLinkUrl"].get<std::string>().find('#'), std::string::npos);
  EXPECT_EQ(sender.errorOf("sharing.createInlineShareLink",
                           {{"itemId", itemId}, {"fieldMask", {"username"}}, {"delivery", "passphrase"}}),
            "Share passphrase is required.");

  // The fragment is cut off before the link is handed over, which shows that the inbox can file a
  // message without its key; the key matters only when the share is opened.
  for (const std::string& link : {url.substr(0, url.find('#')), byPassphrase["deepLinkUrl"].get<std::string>()}) {
    const Json added = recipient.ok("inbox.ingestUniversalMessageDeepLink", {{"link", link}});
    EXPECT_EQ(added["notice"], "inbox.ingest.added") << added.dump();
    EXPECT_EQ(added["message"]["transportKind"], "inline_blob");
    EXPECT_EQ(added["message"]["preview"]["titleHint"], "Bank");
    // Taking the same link again reports a duplicate and adds no row, so the two links leave 2
    // messages after four calls.
    EXPECT_EQ(recipient.ok("inbox.ingestUniversalMessageDeepLink", {{"link", link}})["notice"], "inbox.ingest.duplicate");
  }
  EXPECT_EQ(recipient.ok("inbox.countInboxMessages"), 2);
  // Nothing went to a relay.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ShareLinks, AHostedLinkLeavesTheIncludedFileOnTheRelayUntilItsOneViewBurnsIt) {
  const std::string itemId = createItem("note", {{"body", "account 1234"}});
  const std::string fileText = "%PDF-1.4 the scanned contract";
  attach(itemId, fileText);

  // Without a relay: the text, and nothing is asked.
  EXPECT_EQ(sender.errorOf("sharing.createHostedShareLink", {{"itemId", itemId},
                                                             {"fieldMask", {"body"}},
                                                             {"delivery", "passphrase"},
                                                             {"passphrase", kPassphrase}}),
            "Hosted share links require network and a configured API.");
  EXPECT_TRUE(relay.requests().empty());

  // Set while the programs are running; the same call that was refused above now goes through.
  useRelay();
  const Json made = sender.ok("sharing.createHostedShareLink", {{"itemId", itemId},
                                                                {"fieldMask", {"body"}},
                                                                {"delivery", "passphrase"},
                                                                {"passphrase", kPassphrase},
                                                                {"origin", kLinkOrigin},
                                                                {"maxViews", 1},
                                                                {"ttlDays", 90},
                                                                {"includeAttachments", true}});
  const std::string shareId = made["shareId"];
  // ttlDays is cut to the relay's 30.
  EXPECT_EQ(made["sharePackage"]["expiresAt"].get<int64_t>() - made["sharePackage"]["createdAt"].get<int64_t>(),
            30LL * 86'400'000);
  // With passphrase delivery the key is never given out, not even in the answer to the sender.
  EXPECT_TRUE(made["fragmentKeyBase64Url"].is_null());
  // One chunk and the payload sidecar (the mask holds every stored field).
  EXPECT_EQ(relay.blobCount(), 2u);
  // One row for each delegated file; the payload sidecar adds a blob but no row here.
  EXPECT_EQ(delegationRows(), 1);
  const Json entry = sender.ok("sharing.listShareOutbox")[0];
  EXPECT_EQ(entry["id"], made["outboxId"]);
  EXPECT_EQ(entry["mode"], "hosted_link");
  EXPECT_EQ(entry["disposition"], "active");
  EXPECT_EQ(entry["recipientHint"], "link");
  // The reference is stored as JSON text inside the entry, so it has to be parsed a second time.
  // It lists two blobs but one delegation, matching the counts above.
  const Json ref = Json::parse(entry["transportRefJson"].get<std::string>());
  EXPECT_EQ(ref["relayShareId"], shareId);
  EXPECT_EQ(ref["deepLinkUrl"], made["deepLinkUrl"]);
  EXPECT_EQ(ref["blobRelayIds"].size(), 2u);
  EXPECT_EQ(ref["delegationIds"].size(), 1u);
  const auto events = sender.uiEvents("obx-vault-event");
  // The name is searched for with its quotes, so that a longer event name containing it does not
  // match.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) {
    return e.dump().find("\"ShareOutboxEntryCreated\"") != std::string::npos;
  }));

  // The other vault takes the link without signing in.
  const Json received = recipient.ok("inbox.ingestUniversalMessageDeepLink", {{"link", made["deepLinkUrl"]}});
  EXPECT_EQ(received["notice"], "inbox.ingest.added") << received.dump();
  EXPECT_EQ(received["message"]["transportKind"], "hosted_link");

  // Opening it: the manifest names the file's chunk, whose key the passphrase unwraps.
  Bytes box;
  // This opening spends the share's only view; the 410 and the "burned" state checked further down
  // follow from it.
  const sharing::SharePackage package = openHosted(shareId, {kPassphrase, std::nullopt}, &box);
  EXPECT_EQ(package.itemSnapshot.fields, (std::vector<std::pair<std::string, std::string>>{{"body", "account 1234"}}));
  ASSERT_TRUE(package.delegatedManifest);
  const sharing::DelegatedManifest manifest = sharing::parseDelegatedManifest(*package.delegatedManifest);
  ASSERT_EQ(manifest.attachmentDelegations.size(), 1u);
  ASSERT_TRUE(manifest.itemPayloadDelegation);
  const sharing::AttachmentDelegation& chunk = manifest.attachmentDelegations[0];
  EXPECT_EQ(chunk.fileName, "scan.pdf");
  // The view is already spent at this point, yet the blob still answers 200: burning the share
  // does not take the file away from a recipient who has just opened it.
  const auto blob = anonymousRelayRequest(relay.baseUrl(), sharing::relayBlobDownloadRequest(chunk.blobRelayId));
  ASSERT_EQ(blob.status, 200u);
  // Two steps lead to the file: the passphrase and the sealed box give the share key, and that
  // unwraps the content key carried in the manifest entry. The relay holds the blob but is never
  // given the passphrase.
  const auto shareKey = sharing::deriveSharePassphraseKey(kPassphrase, box);
  const auto cek = core::codec::unwrapContentKey(shareKey.view(), {chunk.cekWrapCiphertext, chunk.cekWrapIv});
  std::string plain;
  const Bytes frame(blob.body.begin(), blob.body.end());
  // With a single chunk the reader can return the same frame for whatever index it is asked, while
  // the second callback collects the plain bytes for the comparison with the original text.
  core::codec::decryptAttachmentChunks(
      cek.view(), chunk.attachmentId, 1, chunk.plaintextSha256,
      [&](std::uint32_t) { return std::optional<Bytes>(frame); },
      [&](ByteView bytes, std::uint32_t) { plain.append(bytes.begin(), bytes.end()); });
  EXPECT_EQ(plain, fileText);

  // Its one view is spent: the relay refuses a second one and the refresh reads it as burned.
  EXPECT_EQ(anonymousRelayRequest(relay.baseUrl(), sharing::relayFetchShareRequest(shareId, false)).status, 410u);
  // force makes the refresh ask the relay at once, whatever the pause between refreshes; the
  // single change it reports is the spent view.
  const Json refreshed = sender.ok("sharing.syncShareOutboxStatuses", {{"force", true}});
  EXPECT_FALSE(refreshed["offline"].get<bool>());
  ASSERT_EQ(refreshed["appliedChanges"].size(), 1u);
  EXPECT_EQ(refreshed["appliedChanges"][0]["disposition"], "burned");
  EXPECT_EQ(sender.ok("sharing.listShareOutbox", {{"filter", "ended"}})[0]["disposition"], "burned");
  // Within 30 seconds the relay is not asked again.
  relay.failNext("/v1/shares/", 500, 10);
  // The planted 500 answers are a trap: a request to the relay would run into one, so offline
  // staying false shows that the earlier result was reused.
  EXPECT_EQ(sender.ok("sharing.syncShareOutboxStatuses")["offline"], false);

  // Revoking the entry ends its file delegations too.
  sender.ok("sharing.revokeShareOutboxEntry", {{"entryId", made["outboxId"]}});
  // The row is kept and stamped with revoked_at, not deleted, so it is found by that column. The
  // entry had already ended as burned, and revoking it still reaches the delegation.
  EXPECT_EQ(sender.onCore([&] {
    return sender.engine().sqlClient().openVaultDb(senderVault)
        .query("SELECT COUNT(*) FROM attachment_delegations WHERE revoked_at IS NOT NULL")[0]
        .integer(0)
        .value_or(-1);
  }),
            1);
}

TEST_F(ShareLinks, FilesLeftOutStayHomeAndAFragmentLinkIsMade) {
  useRelay();
  const std::string itemId = createItem("note", {{"body", "account 1234"}});
  attach(itemId, "%PDF-1.4 private scan");
  // These arguments do not mention attachments. The copy below adds them for the refusal, and the
  // original then makes the link that must leave the file out.
  Json args = {{"itemId", itemId}, {"fieldMask", {"body"}}, {"delivery", "fragment"}, {"origin", kLinkOrigin}};
  // Included files need passphrase delivery: refused before anything is uploaded.
  Json including = args;
  including["includeAttachments"] = true;
  EXPECT_EQ(sender.errorOf("sharing.createHostedShareLink", including),
            "Delegated attachment shares require passphrase delivery in v1.");
  // No blob on the relay proves that the refusal came before the upload and left nothing behind.
  EXPECT_EQ(relay.blobCount(), 0u);

  const Json made = sender.ok("sharing.createHostedShareLink", args);
  EXPECT_EQ(relay.blobCount(), 0u);
  // The record has a file, but without includeAttachments it gets neither a blob nor a delegation
  // row.
  EXPECT_EQ(delegationRows(), 0);
  const std::string key = made["fragmentKeyBase64Url"];
  const std::string url = made["deepLinkUrl"];
  EXPECT_NE(url.find("#k=" + key), std::string::npos);
  const Json ref = Json::parse(sender.ok("sharing.listShareOutbox")[0]["transportRefJson"].get<std::string>());
  // The outbox stores the link only up to the '#', so the key is not left in the stored reference;
  // the sender sees it once, in the answer to the call.
  EXPECT_EQ(ref["deepLinkUrl"], url.substr(0, url.find('#')));
  EXPECT_FALSE(ref.contains("blobRelayIds"));
  const sharing::SharePackage package = openHosted(made["shareId"], {std::nullopt, key});
  // Neither a manifest nor an attachment list is present, so the package does not even tell the
  // recipient that a file was left out.
  EXPECT_FALSE(package.delegatedManifest);
  EXPECT_FALSE(package.attachments);
}

TEST_F(ShareLinks, AStoredFieldTheMaskLeftOutNeverTravelsInADelegatedPayload) {
  useRelay();
  // A note holding a field its template does not place: the delegated payload would replace the
  // snapshot at the recipient, so it may go only when the mask holds every stored field.
  const struct {
    // In the first case the mask {body, url} equals the stored fields, so the payload may be
    // delegated. In the others body alone leaves one stored field out, and the sidecar must not be
    // made, whether that field is an ordinary one or a password.
    const char* name;
    const char* extraField;
    std::vector<std::string> mask;
    bool payloadDelegated;
  } cases[] = {
      {"every stored field", "url", {"body", "url"}, true},
      {"extra field left out", "url", {"body"}, false},
      {"hard-blocked password left out", "password", {"body"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct value for each case, such as "extra-value-url", can be searched for without
    // matching other text.
    const std::string secret = std::string("extra-value-") + c.extraField;
    const std::string itemId =
        createItem("note", {{"body", "account 1234"}, {c.extraField, secret}}, Json::array({c.extraField}));
    attach(itemId, "%PDF-1.4 scan");
    // The relay keeps the blobs of earlier rounds, so each case is measured by the difference: 2
    // with the payload delegated, 1 with only the file's chunk.
    const std::size_t blobsBefore = relay.blobCount();
    const Json made = sender.ok("sharing.createHostedShareLink", {{"itemId", itemId},
                                                                  {"fieldMask", c.mask},
                                                                  {"delivery", "passphrase"},
                                                                  {"passphrase", kPassphrase},
                                                                  {"includeAttachments", true}});
    // The file's chunk, and the payload sidecar only when delegated.
    EXPECT_EQ(relay.blobCount() - blobsBefore, c.payloadDelegated ? 2u : 1u);
    const sharing::SharePackage package = openHosted(made["shareId"], {kPassphrase, std::nullopt});
    ASSERT_TRUE(package.delegatedManifest);
    EXPECT_EQ(sharing::parseDelegatedManifest(*package.delegatedManifest).itemPayloadDelegation.has_value(),
              c.payloadDelegated);
    // The snapshot carries the template's fields only; the extra one travels (sealed) in the payload
    // sidecar or not at all.
    for (const auto& field : package.itemSnapshot.fields) EXPECT_NE(field.second, secret);
    // The manifest is searched as a whole, so the value would be found under any key, not only in
    // the places the test knows of.
    EXPECT_EQ(package.delegatedManifest->dump().find(secret), std::string::npos);
  }
}

TEST_F(ShareLinks, RevokingAHostedLinkDeletesItOnTheRelay) {
  useRelay();
  const std::string itemId = createItem("note", {{"body", "x"}});
  const Json made = sender.ok("sharing.createHostedShareLink",
                              {{"itemId", itemId}, {"fieldMask", {"body"}}, {"delivery", "fragment"}});
  EXPECT_EQ(sender.ok("sharing.countShareOutbox")["active"], 1);
  // Asked while the share is still live, to show that the later "revoked" comes from the
  // revocation and not from the refresh.
  EXPECT_EQ(sender.ok("sharing.refreshShareOutboxEntryStatus", {{"entryId", made["outboxId"]}})["disposition"], "active");
  const Json revoked = sender.ok("sharing.revokeShareOutboxEntry", {{"entryId", made["outboxId"]}});
  EXPECT_EQ(revoked["disposition"], "revoked");
  // The relay keeps the share and marks it with revokedAt, so the test can look it up after the
  // revocation.
  EXPECT_TRUE(relay.share(made["shareId"])->revokedAt.has_value());
  EXPECT_EQ(sender.ok("sharing.countShareOutbox", {{"filter", "ended"}})["count"], 1);
  // An unknown entry is an error with its own code, not a revocation that quietly does nothing.
  EXPECT_EQ(sender.error("sharing.revokeShareOutboxEntry", {{"entryId", "nope"}}).value("code", ""),
            "share_outbox_not_found");
  // Ended entries are not asked about again.
  const Json again = sender.ok("sharing.refreshShareOutboxEntryStatus", {{"entryId", made["outboxId"]}});
  EXPECT_EQ(again["disposition"], "revoked");
}

TEST_F(ShareLinks, AVaultShareGoesOnlyToASavedContact) {
  const std::string itemId = createItem("note", {{"body", "x"}});
  const Json base = {{"itemId", itemId}, {"fieldMask", {"body"}}};
  // No contact was created, so "nobody" is unknown throughout. The third case uses the same
  // contact and still gets the relay text, which shows that the delivery is judged before the
  // contact is looked up.
  const struct {
    Json recipient;
    const char* delivery;
    const char* error;
  } cases[] = {
      {{{"kind", "contact"}, {"contactId", "nobody"}}, nullptr, "Contact not found."},
      {{{"kind", "did"}}, nullptr,
       "One-time DID sharing is not supported for encrypted vault shares. Choose a saved contact with a completed "
       "peer connection."},
      {{{"kind", "contact"}, {"contactId", "nobody"}}, "relay",
       "Cloud relay is no longer supported. Use in-band delivery or a .obxshare file."},
  };
  for (const auto& c : cases) {
    Json args = base;
    args["recipient"] = c.recipient;
    // A null delivery leaves the argument out altogether, so the first two cases also cover the
    // default.
    if (c.delivery) args["delivery"] = c.delivery;
    EXPECT_EQ(sender.errorOf("sharing.createV2vShareLink", args), c.error);
  }
}

TEST_F(ShareLinks, AVaultShareForASavedContactReachesItsInbox) {
  // The two vaults become contacts: the sender's invite, accepted, answered, completed.
  const Json pending =
      sender.ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", kLinkOrigin}});
  // Each vault has its own id for the other: contactId is Ben in the sender's vault, while
  // accepted["id"] below is Ann in the recipient's. They must not be swapped.
  const std::string contactId = pending["contact"]["id"];
  const Json accepted =
      recipient.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Ann"}});
  const Json reciprocal = recipient.ok("contacts.buildContactInviteForContact", {{"contactId", accepted["id"]}});
  // The recipient's answering invite completes the sender's pending contact; a vault share needs
  // that completed connection, as the refusal text in the test before says.
  sender.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", contactId}, {"invite", reciprocal["invite"]}});

  const std::string itemId = createItem("note", {{"body", "the plan"}});
  const Json share = sender.ok("sharing.createV2vShareLink", {{"recipient", {{"kind", "contact"}, {"contactId", contactId}}},
                                                              {"itemId", itemId},
                                                              {"fieldMask", {"body"}},
                                                              {"origin", kLinkOrigin}});
  // No relay is set up in this test, so the link itself has to carry the whole sealed package.
  EXPECT_EQ(share["deliveredViaRelay"], false);
  EXPECT_EQ(share["recipientHint"], "Ben");
  EXPECT_EQ(share["deepLinkPayload"]["messageType"], "asset_share_pending");
  EXPECT_EQ(share["deepLinkPayload"]["envelope"]["payload"]["shareMode"], "v2v");
  // The link carries the sealed package only: the field's text is nowhere in it.
  EXPECT_EQ(share["deepLinkUrl"].get<std::string>().find("the plan"), std::string::npos);
  EXPECT_EQ(share["deepLinkPayload"].dump().find("the plan"), std::string::npos);

  const Json added = recipient.ok("inbox.ingestUniversalMessageDeepLink", {{"link", share["deepLinkUrl"]}});
  EXPECT_EQ(added["notice"], "inbox.ingest.added") << added.dump();
  // The sender shown in the inbox must be the one named in the link's payload, so the message is
  // tied to the vault that made it.
  EXPECT_EQ(added["message"]["senderDid"], share["deepLinkPayload"]["senderDid"]);
  EXPECT_EQ(added["message"]["preview"]["titleHint"], "Bank");
}

TEST_F(ShareLinks, AMessageSentThroughTheRelayLandsInTheRecipientsInboxAtItsPoll) {
  // The relay addresses a message by the recipient's key DID, read here from that vault's own
  // metadata on its own core.
  const std::string recipientDid = recipient.onCore([&] {
    return recipient.engine().vaultMeta().getVaultMeta(recipientVault)->value("keyDid", std::string());
  });
  relay_calls::V2vRelayMessage message;
  message.recipientKeyDid = recipientDid;
  message.messageType = "asset_share_pending";
  message.ciphertext = {"Y2lwaGVy", "aXY=", "c2FsdA=="};
  message.titleHint = "Bank";
  message.threadId = "thread-1";
  message.envelopeBody = {{"category", "note"}, {"titleHint", "Bank"}};
  // Runs the delivery on the sender's core strand while the test thread waits for the future.
  // message is only read, so the same one can be sent before and after the relay is switched on.
  auto deliver = [&] {
    auto done = platform::asio::co_spawn(sender.app->runtime().coreStrand(),
                                         relay_calls::deliverV2vViaRelay(sender.app->state().shared<Engine>(),
                                                                         *sender.app, message),
                                         platform::asio::use_future);
    return done.get();
  };
  // Without a relay: not delivered, nothing asked.
  EXPECT_FALSE(deliver().deliveredViaRelay);
  EXPECT_TRUE(relay.requests().empty());

  useRelay();
  const core::sharing::V2vRelayDelivery delivery = deliver();
  ASSERT_TRUE(delivery.deliveredViaRelay);
  // Looked up by the id the delivery returned, which proves that the answer names the share the
  // relay really holds.
  const auto stored = relay.share(*delivery.relayShareId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "v2v");
  EXPECT_EQ(stored->recipientKeyDid, recipientDid);
  EXPECT_EQ(*delivery.relayExpiresAt, stored->expiresAt);

  // The poll answers with the number of messages it stored, 1 here and 0 on the repeat below,
  // though the share was never withdrawn from the relay.
  EXPECT_EQ(recipient.ok("inbox.pollRelayInbox"), 1);
  const Json rows = recipient.ok("inbox.listInboxMessagesPage");
  ASSERT_EQ(rows.size(), 1u);
  const std::string senderDid =
      sender.onCore([&] { return sender.engine().vaultMeta().getVaultMeta(senderVault)->value("keyDid", std::string()); });
  // The message built above names no sender, so the DID found in the inbox must have been added
  // from the sender's vault on the way.
  EXPECT_EQ(rows[0].value("senderDid", ""), senderDid);
  EXPECT_EQ(rows[0]["preview"].value("titleHint", ""), "Bank");
  EXPECT_EQ(rows[0].value("messageType", ""), "asset_share_pending") << rows.dump();
  // A second poll stores nothing new.
  EXPECT_EQ(recipient.ok("inbox.pollRelayInbox"), 0);
  EXPECT_EQ(recipient.ok("inbox.countInboxMessages"), 1);
}

}  // namespace
}  // namespace obx::app
