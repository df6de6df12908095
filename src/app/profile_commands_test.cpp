// The contact profile between two running programs through the loopback fake relay: the holder of
// a pass saves a profile carrying one of its claims, shares it with the pass's issuer, who accepts
// it from the inbox and reads it (also through a micro-app); an edit is pushed and applied at once,
// and revoking access clears the view.
#include <gtest/gtest.h>

#include "app/micro_app_sdk_host.h"
#include "app/running_program_for_tests.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using Json = nlohmann::json;
// Drives two complete programs against one local relay and follows a single shared profile from
// the first grant to its revocation. The fixture makes the two vaults contacts of each other and
// can put a pass into the holder's wallet. The test then acts on the holder's side, polls on the
// issuer's side and compares what each sees. Its steps depend on each other: the grant id, the
// inbox row, the micro-app binding and the field versions 1 and 2 are used again later, so they
// cannot be reordered.
constexpr const char* kProfileOrigin = "https://vault.example";

struct ProfilePrograms : ::testing::Test {
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running; TearDown still runs, where unsetting
    // a variable that was not set does nothing.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    // Gives the relay the present time from the same clock function the engine uses, so that both
    // sides agree on the time.
    relay.setNow(core::events::nowMs());
    ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
    // The relay variable is set by now, before the first command. It holds for the whole process,
    // so both programs reach the same fake relay.
    issuerVault = issuer.createHomeVault();
    holderVault = holder.createHomeVault();
    // The handshake takes four calls, each needing the result of an earlier one: the issuer
    // invites, the holder accepts, the holder builds an invite in return, and the issuer completes
    // its pending contact with it.
    const Json pending = issuer.ok("contacts.createPendingContactWithInvite",
                                   {{"displayName", "Ben"}, {"origin", kProfileOrigin}});
    holderAtIssuer = pending["contact"]["id"];
    const Json accepted = holder.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Ann"}});
    issuerAtHolder = accepted["id"];
    const Json reciprocal = holder.ok("contacts.buildContactInviteForContact", {{"contactId", issuerAtHolder}});
    issuer.ok("contacts.completeContactWithReciprocalInvite",
              {{"contactId", holderAtIssuer}, {"invite", reciprocal["invite"]}});
  }
  // The variable would otherwise stay set for later tests in the same process and point them to a
  // relay that is gone.
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }

  // A membership pass from the issuer, accepted into the holder's wallet; its issuance id.
  std::string issuePass() {
    // Comes first because the program created next names the pack's template by its slug.
    issuer.ok("templates.enableOfficialPack", {{"packId", "obx-template-membership-pass"}});
    const Json plan = issuer.ok("programs.createProgram", {{"displayName", "Gym"},
                                                           {"programKind", "membership"},
                                                           {"categoryTemplateSlug", "membership-pass"}});
    const Json pass = issuer.ok("programs.createIssuance", {{"programId", plan["programId"]},
                                                            {"contactId", holderAtIssuer},
                                                            {"manualOverrides", {{"expiryDate", "2027-12-31"}}}});
    const Json handed = issuer.ok("programs.issueToHolder", {{"issuanceId", pass["issuanceId"]},
                                                             {"contactId", holderAtIssuer},
                                                             {"origin", kProfileOrigin}});
    // The pass travels as a link handed straight to the holder's inbox, so no relay poll is
    // involved.
    const Json ingested = holder.ok("inbox.ingestUniversalMessageDeepLink", {{"link", handed["deepLinkUrl"]}});
    // Ingesting only yields an inbox message; the pass has to be accepted before the holder can
    // offer its claims.
    holder.ok("inbox.acceptInboxMessage", {{"messageId", ingested["message"]["id"]}});
    return pass["issuanceId"];
  }
  // The shared profile as the issuer sees it, null while there is none, so a test can compare it
  // before acceptance and after revocation.
  Json issuerView() { return issuer.ok("profile.getContactProfile", {{"contactId", holderAtIssuer}})["view"]; }

  // Declared before the programs: members are destroyed in reverse order, so the relay outlives
  // both of them.
  obx::testing::FakeRelay relay;
  testing::RunningProgram issuer;
  testing::RunningProgram holder;
  std::string issuerVault;
  std::string holderVault;
  // Each side has its own id for the other. This one is valid only in the issuer's commands,
  // issuerAtHolder only in the holder's.
  std::string holderAtIssuer;
  std::string issuerAtHolder;
};

TEST_F(ProfilePrograms, ASharedProfileIsAcceptedUpdatedReadByAMicroAppAndRevoked) {
  const std::string issuanceId = issuePass();
  const Json options = holder.ok("profile.listClaimOptions");
  // An assertion and not an expectation, because the next lines index the first entry.
  ASSERT_EQ(options.size(), 1u) << options.dump();
  // The issuance id is the same on both sides, which is why the id returned by the issuer can be
  // used in the holder's profile.
  EXPECT_EQ(options[0]["issuanceId"], issuanceId);
  EXPECT_EQ(options[0]["fields"][0], (Json{{"claimKey", "accountNumber"}, {"label", "accountNumber"}, {"value", "MEM-000001"}}));

  // The blanks around the name and the 300 letters are deliberate: the issuer is later expected to
  // see "Ben" and 280 letters. The first save yields version 1.
  EXPECT_EQ(holder.ok("profile.saveProfile", {{"displayName", " Ben "},
                                              {"bio", std::string(300, 'b')},
                                              {"issuanceClaims", {{{"issuanceId", issuanceId}, {"claimKey", "accountNumber"}}}}}),
            (Json{{"fieldVersion", 1}}));
  // Neither fields nor passes are chosen. The refused attempt must send nothing, which the single
  // message found by the poll below confirms.
  EXPECT_EQ(holder.errorOf("profile.createGrant", {{"contactId", issuerAtHolder}}),
            "Select at least one profile field or issuance claim.");
  // Creating the grant also pushes it within the same call, so the answer already shows the push
  // recorded at version 1 and no further push is due.
  const Json shared = holder.ok("profile.createGrant", {{"contactId", issuerAtHolder},
                                                        {"fieldKeys", {"displayName", "bio"}},
                                                        {"issuanceIds", {issuanceId}}});
  EXPECT_EQ(shared["deliveredViaRelay"], true);
  EXPECT_EQ(shared["grant"]["lastPushFieldVersion"], 1);
  const std::string grantId = shared["grant"]["id"];
  EXPECT_EQ(holder.ok("profile.getContactProfile", {{"contactId", issuerAtHolder}})["grant"]["needsPush"], false);

  // The first push waits in the issuer's inbox for acceptance.
  EXPECT_EQ(issuer.ok("inbox.pollRelayInbox"), 1);
  // Polling alone must not show the profile: the view stays null until the message is accepted.
  EXPECT_EQ(issuerView(), nullptr);
  Json rows = issuer.ok("inbox.listInboxMessagesPage");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["messageType"], "contact_profile_push_v1");
  issuer.ok("inbox.acceptInboxMessage", {{"messageId", rows[0]["id"]}});
  Json view = issuerView();
  ASSERT_TRUE(view.is_object());
  // Trimmed from " Ben ", and cut from 300 to 280 letters.
  EXPECT_EQ(view["payload"]["fields"], (Json{{"displayName", "Ben"}, {"bio", std::string(280, 'b')}}));
  // The saved claim had only an issuance id and a claim key; the program kind and the value were
  // filled in on the way to the issuer.
  EXPECT_EQ(view["payload"]["issuanceClaims"],
            (Json{{{"issuanceId", issuanceId}, {"programKind", "membership"}, {"claimKey", "accountNumber"},
                   {"claimValue", "MEM-000001"}}}));
  EXPECT_EQ(view["isStale"], false);

  // A micro-app of the issuer's vault holding the permission reads the same view.
  issuer.ok("session.acknowledgeRecoveryKit");
  // Two switches are needed: one for micro-apps, and contactProfile, which the profile port asks
  // about.
  issuer.ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", true}});
  issuer.ok("features.setFeatureEnabled", {{"featureId", "contactProfile"}, {"enabled", true}});
  // Writes the app's record directly, with the read permission granted, instead of going through
  // an installation. Existing records are read and saved back along with it.
  issuer.onCore([&] {
    Json records = issuer.engine().microApps().listRecords(issuerVault);
    records.push_back(Json{{"appId", "cards"}, {"manifestVersion", "1.0.0"}, {"installedAt", 1},
                           {"grantedPermissions", {"contactProfile:read"}}});
    issuer.engine().microApps().saveRecords(issuerVault, records);
    return 0;
  });
  // The binding is kept for a second request after the revocation, so the same app can be seen
  // losing the profile.
  const Json bound = issuer.ok("microapps.bindSdkHost", {{"vaultId", issuerVault}, {"appId", "cards"}});
  const Json read = issuer.ok("microapps.sdkRequest", {{"bindingId", bound["bindingId"]},
                                                       {"request", {{"protocolVersion", 1}, {"id", "p"},
                                                                    {"type", "CONTACT_PROFILE_GET"},
                                                                    {"contactId", holderAtIssuer}}}});
  // The port returns only the payload of the snapshot, so the fields sit one level higher than in
  // the answer to profile.getContactProfile.
  EXPECT_EQ(read["payload"]["fields"]["displayName"], "Ben") << read.dump();
  EXPECT_EQ(read["payload"]["issuanceClaims"][0]["claimValue"], "MEM-000001");

  // An edit shows that a push is due; the pushed update is applied at the next poll.
  EXPECT_EQ(holder.ok("profile.saveProfile", {{"displayName", "Ben B."}}), (Json{{"fieldVersion", 2}}));
  // The profile is now at version 2 while the grant was last pushed at version 1.
  EXPECT_EQ(holder.ok("profile.getContactProfile", {{"contactId", issuerAtHolder}})["grant"]["needsPush"], true);
  holder.ok("profile.pushProfile", {{"grantId", grantId}});
  issuer.ok("inbox.pollRelayInbox");
  // A save replaces the whole profile: the bio was not sent again, so it is gone here although the
  // grant still covers it.
  EXPECT_EQ(issuerView()["payload"]["fields"], (Json{{"displayName", "Ben B."}}));
  // Still only the row of the first push: with a view already active, the update is applied
  // without a new message to accept.
  EXPECT_EQ(issuer.ok("inbox.listInboxMessagesPage").size(), 1u);

  const Json revoked = holder.ok("profile.revokeGrant", {{"grantId", grantId}});
  EXPECT_TRUE(revoked["grant"]["revokedAt"].is_number());
  // Revocation is final for a grant: it can no longer be pushed.
  EXPECT_EQ(holder.errorOf("profile.pushProfile", {{"grantId", grantId}}), "Profile grant not found or revoked.");
  issuer.ok("inbox.pollRelayInbox");
  // The poll alone clears the view; the issuer has nothing to accept.
  EXPECT_EQ(issuerView(), nullptr);
  const Json gone = issuer.ok("microapps.sdkRequest", {{"bindingId", bound["bindingId"]},
                                                       {"request", {{"protocolVersion", 1}, {"id", "q"},
                                                                    {"type", "CONTACT_PROFILE_GET"},
                                                                    {"contactId", holderAtIssuer}}}});
  // The micro-app gets an empty payload through the binding it already had.
  EXPECT_EQ(gone["payload"], nullptr);
  // The holder's side no longer reports an active grant for this contact either.
  EXPECT_EQ(holder.ok("profile.getContactProfile", {{"contactId", issuerAtHolder}})["grant"], nullptr);
}

}  // namespace
}  // namespace obx::app
