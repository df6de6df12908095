// The inbox commands through the running program: links ingested once with their notices, a link
// kept while the vault is locked, and relay polling against the loopback fake relay (sign-in, a
// message that cannot be read between two good ones, an applied message acknowledged "fetched", a
// failed listing, and no request at all without a relay).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/sync/sync_recorder.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using platform::Json;

constexpr const char* kOrigin = "https://vault.example";

// gtest builds a new fixture for each test, so the program, its vault and its inbox start empty
// each time; two tests can use the same message id without one being a duplicate of the other.
struct InboxCommands : ::testing::Test {
  void SetUp() override {
    vaultId = program.createHomeVault();
    keyDid = program.onCore([this] {
      return program.engine().vaultMeta().getVaultMeta(vaultId)->value("keyDid", std::string());
    });
    ASSERT_FALSE(keyDid.empty());
  }
  // The environment belongs to the whole process, so a relay address set by the polling test would
  // still be there for the next test. TearDown also runs after a failed ASSERT.
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }

  // Builds a pending asset share addressed to this vault's own key DID. Only the id differs
  // between calls, so the same id gives the same message and a new id a new one.
  std::string link(const std::string& id) {
    core::codec::InboxMessage m;
    m.id = id;
    m.messageType = "asset_share_pending";
    m.recipientDid = keyDid;
    m.senderDid = "did:key:zSender";
    m.preview = core::codec::MessagePreview{"login", "Bank", "Encrypted asset share", std::nullopt};
    m.envelope = core::codec::InboxEnvelope{1, "asset_share_pending", Json{{"category", "login"}}, std::nullopt};
    return core::codec::buildInboxDeepLinkUrl(m, kOrigin);
  }

  testing::RunningProgram program;
  std::string vaultId;
  std::string keyDid;
};

TEST_F(InboxCommands, ALinkTwiceIsOneMessageWithTheDuplicateNotice) {
  const std::string url = link("11111111-1111-4111-8111-111111111111");
  const Json first = program.ok("inbox.ingestUniversalMessageDeepLink", {{"link", url}});
  EXPECT_EQ(first["notice"], "inbox.ingest.added");
  const Json second = program.ok("inbox.ingestUniversalMessageDeepLink", {{"link", url}});
  EXPECT_EQ(second["notice"], "inbox.ingest.duplicate");
  EXPECT_EQ(second["message"]["id"], first["message"]["id"]);
  EXPECT_EQ(program.ok("inbox.countInboxMessages"), 1);
  EXPECT_EQ(program.ok("inbox.countPendingInboxMessages"), 1);
  // The lower-case query finds the preview's "Bank", so the text filter ignores case.
  EXPECT_EQ(program.ok("inbox.listInboxMessagesPage", {{"filters", {{"textQuery", "bank"}}}})[0]["id"],
            first["message"]["id"]);
  EXPECT_EQ(program.uiEvents("obx-vault-event").size() > 0, true);

  // Failures answer the list's error key with the failure's code; nothing is stored.
  const Json refused = program.ok("inbox.ingestUniversalMessageDeepLink", {{"link", "https://x.example/?q=1"}});
  // A refused link is an answer and not a command error, which is why ok is used and the null
  // message has to be checked.
  EXPECT_TRUE(refused["message"].is_null());
  EXPECT_EQ(refused["errorKey"], "inbox.error.addMessage");
  EXPECT_EQ(refused["errorMessage"], "Unsupported deep link for inbox ingest.");
  EXPECT_EQ(program.ok("inbox.countInboxMessages"), 1);
}

TEST_F(InboxCommands, ALinkOpenedWhileLockedIsKeptForTheUnlock) {
  program.ok("session.lock");
  const Json kept = program.ok("inbox.ingestUniversalMessageDeepLink",
                               {{"link", link("22222222-2222-4222-8222-222222222222")}, {"vaultId", vaultId}});
  EXPECT_EQ(kept.value("kept", false), true);
  // This call names no vault and its text is no inbox link; it fails and the link kept above
  // stays, as the consume after the unlock shows.
  EXPECT_EQ(program.errorOf("inbox.ingestUniversalMessageDeepLink", {{"link", "x"}}), "Vault is locked.");
  program.ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw-1"}});
  const Json consumed = program.ok("inbox.consumeStashedInboxDeepLink");
  EXPECT_EQ(consumed["notice"], "inbox.ingest.added");
  // Consuming takes the kept link away, so a second call finds nothing and answers null.
  EXPECT_TRUE(program.ok("inbox.consumeStashedInboxDeepLink").is_null());
}

std::string relayMessage(const std::string& type = "") {
  Json body = {{"ciphertext", "Y2lwaGVy"}, {"iv", "aXY="}, {"salt", "c2FsdA=="}, {"titleHint", "Bank"}};
  // Without a type the body has no messageType at all; the poll then stores it as an ordinary
  // message, while a typed body can go to a registered handler.
  if (!type.empty()) body["messageType"] = type;
  return body.dump();
}

TEST_F(InboxCommands, RelayPollStoresTheReadableMessagesAndAcknowledgesAppliedOnes) {
  obx::testing::FakeRelay relay;
  // The relay's clock follows the program's, so that its messages are not already expired.
  relay.setNow(core::events::nowMs());
  // Without a relay address: nothing is asked.
  EXPECT_EQ(program.ok("inbox.pollRelayInboxQuietly"), 0);
  // The quiet poll's 0 could also come from a failed run, so the relay's own request list is what
  // shows that nothing was asked.
  EXPECT_TRUE(relay.requests().empty());
  // An address that is not this machine is not honoured.
  ::setenv(RelayParts::kTestBaseVariable, "http://192.0.2.1:9", 1);
  EXPECT_EQ(program.ok("inbox.pollRelayInboxQuietly"), 0);

  ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
  relay.putRawMessage(keyDid, "did:key:zSender", relayMessage());
  relay.putRawMessage(keyDid, "did:key:zSender", "{\"ciphertext\":\"only\"}");
  relay.putRawMessage(keyDid, "did:key:zSender", relayMessage());
  relay.putRawMessage("did:key:zSomeoneElse", "did:key:zSender", relayMessage());
  // Four messages were put: one has a ciphertext but no iv or salt and one is for another DID, so
  // 2 are stored. The unreadable one lies between the good ones, which shows that it does not end
  // the run.
  EXPECT_EQ(program.ok("inbox.pollRelayInbox"), 2);
  EXPECT_EQ(program.ok("inbox.countInboxMessages"), 2);
  const auto requests = relay.requests();
  // Sign-in comes before the listing. The size is asserted first because the three indexes below
  // would otherwise read past the end; later requests are left open.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "POST /api/auth/challenge");
  EXPECT_EQ(requests[1], "POST /api/auth/verify");
  EXPECT_EQ(requests[2], "GET /v1/shares/inbox");

  // A program acknowledgement is applied by its handler, acknowledged and never listed.
  std::vector<std::string> applied;
  program.onCore([&] {
    program.engine().inbox().registerHandler(
        "program_redeem_ack_v1",
        [&applied](const std::string&, const core::keys::AesKey&, const std::optional<std::string>&, const Json& e) {
          // The salt of the relay body reaches the handler as v2vSalt inside payload, so the value
          // collected here equals the body's salt.
          applied.push_back(e["payload"].value("v2vSalt", ""));
        });
    return true;
  });
  const std::string ackId = relay.putRawMessage(keyDid, "did:key:zIssuer", relayMessage("program_redeem_ack_v1"));
  // The 1 is the acknowledgement alone: the two messages stored earlier are not counted again, and
  // the inbox count below stays at 2.
  EXPECT_EQ(program.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(applied, (std::vector<std::string>{"c2FsdA=="}));
  EXPECT_EQ(relay.share(ackId)->recipientAck, "fetched");
  EXPECT_EQ(program.ok("inbox.countInboxMessages"), 2);

  // A failed listing fails the run (and the quiet run answers 0).
  relay.failNext("/v1/shares/inbox", 500);
  EXPECT_EQ(program.errorOf("inbox.pollRelayInbox"), "Could not fetch a pending cloud share. Try again when online.");
  relay.cutNext("/v1/shares/inbox");
  EXPECT_EQ(program.ok("inbox.pollRelayInboxQuietly"), 0);
}

TEST_F(InboxCommands, RemovingAFinishedMessageLeavesItsSyncTombstone) {
  const std::string id =
      program.ok("inbox.ingestUniversalMessageDeepLink", {{"link", link("33333333-3333-4333-8333-333333333333")}})
          ["message"]["id"];
  const Json pending = program.error("inbox.removeInboxMessageFromHistory", {{"messageId", id}});
  EXPECT_EQ(pending.value("code", ""), "inbox_message_not_finished");
  EXPECT_EQ(program.error("inbox.removeInboxMessageFromHistory", {{"messageId", "nope"}}).value("code", ""),
            "inbox_message_not_found");

  auto tombstones = [&] {
    return program.onCore([&] {
      return core::sync::SyncRecorder::pendingTombstones(program.engine().sqlClient().openVaultDb(vaultId),
                                                         core::sync::kKindInbox);
    });
  };
  EXPECT_TRUE(tombstones().empty());
  program.onCore([&] {
    // The status is written straight into the row, so that the decline command has no part in the
    // tombstone found later.
    program.engine().sqlClient().openVaultDb(vaultId).execute(
        "UPDATE vault_inbox_messages SET status = 'declined' WHERE id = ?", {id});
    return true;
  });
  EXPECT_TRUE(program.ok("inbox.removeInboxMessageFromHistory", {{"messageId", id}}).is_null());
  EXPECT_EQ(program.ok("inbox.countInboxMessages"), 0);
  const auto recorded = tombstones();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].entityId, id);
}

}  // namespace
}  // namespace obx::app

namespace obx::app {
namespace {

TEST_F(InboxCommands, ThePendingCountIsAnsweredAndPushedOnEachInboxChange) {
  EXPECT_EQ(program.ok("inbox.refreshInboxPendingCount")["count"], 0);
  // Creating the vault or the refresh above may already have pushed counts, so the test looks for
  // growth and then at the newest event only.
  const std::size_t before = program.uiEvents("obx-inbox-pending-count").size();
  program.ok("inbox.ingestUniversalMessageDeepLink", {{"link", link("22222222-2222-4222-8222-222222222222")}});
  const auto pushed = program.uiEvents("obx-inbox-pending-count");
  ASSERT_GT(pushed.size(), before);
  EXPECT_EQ(pushed.back()["count"], 1);
  EXPECT_EQ(pushed.back()["vaultId"], vaultId);
  EXPECT_EQ(program.ok("inbox.refreshInboxPendingCount")["count"], 1);
}

}  // namespace
}  // namespace obx::app
