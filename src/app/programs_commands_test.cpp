// Programs between two (and three) programs with their own data folders, through the commands as the
// screens drive them: the issuer makes a plan and a pass for a contact and hands over the link; the
// holder ingests the link, the inbox's accept stores the pass (holder-tier fields only) and the wallet
// shows it. Tampered messages store nothing; a pass re-issued to another contact moves its holder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/inbox_envelope.h"
#include "core/inbox/inbox_store.h"
#include "core/programs/issuance_payload.h"
#include "core/util/encoding.h"

namespace obx::app {
namespace {

using platform::Json;

struct Holder : testing::RunningProgram {
  explicit Holder(const std::string& name) {
    const Json created =
        ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", "pw " + name}});
    vaultId = created.value("vaultId", "");
    keyDid = created.value("keyDid", "");
  }
  std::string sqlite(const std::string& sql) {
    return core::contacts::testing::runSqliteTool(onCore([&] { return engine().vaultDatabasePath(vaultId); }), sql);
  }
  std::vector<std::string> vaultEventTypes(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("obx-vault-event")) {
      const std::string type = e["payload"].value("type", "");
      if (type.rfind(prefix, 0) == 0) out.push_back(type);
    }
    return out;
  }
  core::inbox::InboxTransportContext context() {
    return {vaultId, keyDid, engine().sessionParts().session().getVaultKey()};
  }
  // The inbox's accept of a stored message: its envelope handed to the handler of its type.
  core::inbox::AutoApplyResult accept(const std::string& messageId) {
    return onCore([&] {
      const auto s = engine().sqlClient().openVaultDb(vaultId);
      const auto row = core::inbox::getInboxMessageById(s, messageId);
      core::inbox::InboxCandidate candidate;
      candidate.messageType = row->messageType;
      candidate.senderDid = row->senderDid;
      candidate.recipientDid = row->recipientDid;
      candidate.transportKind = row->transportKind;
      candidate.envelope = core::inbox::decryptInboxEnvelope(*context().vaultKey, *row->envelopeCiphertext, *row->envelopeIv);
      return engine().inbox().tryAutoApplyIngest(context(), candidate, true);
    });
  }
  // A hand-made message from `sender`, through the same accept.
  core::inbox::AutoApplyResult acceptEnvelope(const std::string& sender, const Json& envelope) {
    return onCore([&] {
      core::inbox::InboxCandidate candidate;
      candidate.messageType = "issuance_issue_v1";
      candidate.senderDid = sender;
      candidate.recipientDid = keyDid;
      candidate.transportKind = "qr_payload";
      candidate.envelope = envelope;
      return engine().inbox().tryAutoApplyIngest(context(), candidate, true);
    });
  }
  std::string vaultId;
  std::string keyDid;
};

// Makes `a` and `b` contacts with a completed connection; answers {a's contact id of b, b's of a}.
std::pair<std::string, std::string> link(Holder& a, Holder& b, const std::string& aName, const std::string& bName) {
  const Json pending = a.ok("contacts.createPendingContactWithInvite", {{"displayName", bName}, {"origin", "https://v.test/"}});
  const std::string aContact = pending["contact"]["id"];
  const std::string bContact = b.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", aName}})["id"];
  const Json reciprocal = b.ok("contacts.buildContactInviteForContact", {{"contactId", bContact}});
  a.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", aContact}, {"invite", reciprocal["invite"]}});
  return {aContact, bContact};
}

struct ProgramsCommands : ::testing::Test {
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  }
};

std::string fieldTypes(const Json& fields) {
  std::string out;
  for (const auto& f : fields) out += f["fieldTypeId"].get<std::string>() + "=" + f["value"].get<std::string>() + ";";
  return out;
}

TEST_F(ProgramsCommands, IssuerIssuesHolderAcceptsAndTheWalletShowsThePass) {
  Holder ann("Ann");
  Holder ben("Ben");
  const auto [annBen, benAnn] = link(ann, ben, "Ann", "Ben");
  ann.ok("templates.enableOfficialPack", {{"packId", "obx-template-membership-pass"}});
  const Json plan = ann.ok("programs.createProgram",
                           {{"displayName", " Gym "}, {"programKind", "membership"}, {"categoryTemplateSlug", "membership-pass"}});
  EXPECT_EQ(plan["displayName"], "Gym");
  EXPECT_EQ(plan["issuerKeyDid"], ann.keyDid);
  // A refused issue writes nothing: the expiry date is asked at issue.
  const Json pass = ann.ok("programs.createIssuance", {{"programId", plan["programId"]},
                                                       {"contactId", annBen},
                                                       {"manualOverrides", {{"expiryDate", "2027-12-31"}}}});
  EXPECT_EQ(pass["externalRef"], "MEM-000001");
  EXPECT_EQ(fieldTypes(pass["fields"]),
            "accountNumber=MEM-000001;cardholderName=Ben;issuer=;notes=;expiryDate=2027-12-31;body=0;");

  const Json handed = ann.ok("programs.issueToHolder",
                             {{"issuanceId", pass["issuanceId"]}, {"contactId", annBen}, {"origin", "https://vault.test"}});
  const std::string url = handed["deepLinkUrl"];
  EXPECT_EQ(url.rfind("https://vault.test/?m=", 0), 0u) << url;
  EXPECT_EQ(ann.sqlite("SELECT mode, disposition, item_id = '" + pass["assetItemId"].get<std::string>() +
                       "', asset_title_snapshot FROM share_outbox"),
            "v2v|active|1|MEM-000001\n");
  EXPECT_EQ(ann.vaultEventTypes("ShareOutbox"), std::vector<std::string>{"ShareOutboxEntryCreated"});

  // The holder ingests the link (an inbox row) and accepts it.
  const Json ingested = ben.ok("inbox.ingestUniversalMessageDeepLink", {{"link", url}});
  ASSERT_TRUE(ingested["message"].is_object()) << ingested.dump();
  EXPECT_EQ(ingested["message"]["messageType"], "issuance_issue_v1");
  const std::string messageId = ingested["message"]["id"];
  const auto accepted = ben.accept(messageId);
  ASSERT_TRUE(accepted.ok) << accepted.error.value_or("");
  EXPECT_EQ(ben.vaultEventTypes("Issuance"), std::vector<std::string>{"IssuanceReceived"});

  const Json wallet = ben.ok("programs.listHolderWalletEntries");
  ASSERT_EQ(wallet.size(), 1u);
  const Json entry = wallet[0];
  EXPECT_EQ(entry["title"], "MEM-000001");
  EXPECT_EQ(entry["status"], "active");
  EXPECT_EQ(entry["contactId"], benAnn);
  EXPECT_EQ(entry["stale"], false);
  EXPECT_EQ(fieldTypes(entry["holderFields"]), "accountNumber=MEM-000001;cardholderName=Ben;expiryDate=2027-12-31;");
  EXPECT_EQ(entry["holderFields"][0]["label"], "accountNumber");
  EXPECT_EQ(ben.sqlite("SELECT p.display_name, p.category_template_slug, i.status, b.custody_role, a.tit, a.cat "
                       "FROM programs p, program_issuances i, asset_custody_bindings b, asset_items a"),
            "Gym|membership-pass|active|holder_wallet|MEM-000001|membership-pass\n");
  // The item is counted under the program category and opens only through the wallet.
  EXPECT_EQ(ben.ok("programs.getHolderWalletEntryForItem", {{"assetItemId", entry["assetItemId"]}})["issuanceId"],
            pass["issuanceId"]);

  EXPECT_EQ(ben.error("assets.decryptAssetPayloadWithExtras", {{"id", entry["assetItemId"]}})["code"], "program_pass_item");
  EXPECT_EQ(ben.ok("vaults.getCategoryCounts")["program"], 1);
  // A second accept of the same message changes nothing.
  const std::string before = ben.sqlite("SELECT COUNT(*) FROM asset_items; SELECT COUNT(*) FROM program_issuances");
  EXPECT_TRUE(ben.accept(messageId).ok);
  EXPECT_EQ(ben.sqlite("SELECT COUNT(*) FROM asset_items; SELECT COUNT(*) FROM program_issuances"), before);
  EXPECT_EQ(ben.vaultEventTypes("Issuance"), std::vector<std::string>{"IssuanceReceived"});

  // The holder's own name and note.
  ben.ok("programs.setHolderDisplayAlias", {{"bindingId", entry["bindingId"]}, {"alias", "  My gym "}});
  ben.ok("programs.saveHolderComment", {{"assetItemId", entry["assetItemId"]}, {"text", " locker 12 "}});
  const Json renamed = ben.ok("programs.getHolderWalletEntryForIssuance", {{"issuanceId", pass["issuanceId"]}});
  EXPECT_EQ(renamed["title"], "My gym");
  EXPECT_EQ(renamed["comment"]["text"], "locker 12");
  EXPECT_EQ(ben.sqlite("SELECT tit FROM asset_items"), "My gym\n");
  EXPECT_EQ(ben.sqlite("SELECT COUNT(*) FROM asset_item_annotations WHERE encrypted_content LIKE '%locker%'"), "0\n");

  // The issuer suspends and expires the pass; an expired pass cannot come back.
  EXPECT_EQ(ann.ok("programs.setIssuanceStatus", {{"issuanceId", pass["issuanceId"]}, {"status", "suspended"}})["status"],
            "suspended");
  EXPECT_EQ(ann.error("programs.issueToHolder", {{"issuanceId", pass["issuanceId"]}, {"contactId", annBen}})["message"],
            "Only active issuances can be issued to a holder.");
  ann.ok("programs.setIssuanceStatus", {{"issuanceId", pass["issuanceId"]}, {"status", "expired"}});
  EXPECT_EQ(ann.error("programs.setIssuanceStatus", {{"issuanceId", pass["issuanceId"]}, {"status", "active"}}),
            (Json{{"code", "issuance_refused"}, {"message", "Cannot transition issuance status from expired to active."}}));
  EXPECT_EQ(ann.sqlite("SELECT COUNT(*) FROM share_outbox"), "1\n");
}

// The holder shows its pass as a link; the issuer checks it once per proof until the page was hidden.
TEST_F(ProgramsCommands, TheHolderPresentsAProofTheIssuerChecksOnce) {
  Holder ann("Ann");
  Holder ben("Ben");
  const auto [annBen, benAnn] = link(ann, ben, "Ann", "Ben");
  ann.ok("templates.enableOfficialPack", {{"packId", "obx-template-membership-pass"}});
  const Json plan = ann.ok("programs.createProgram",
                           {{"displayName", "Gym"}, {"programKind", "membership"}, {"categoryTemplateSlug", "membership-pass"}});
  const Json pass = ann.ok("programs.createIssuance", {{"programId", plan["programId"]},
                                                       {"contactId", annBen},
                                                       {"manualOverrides", {{"expiryDate", "2027-12-31"}}}});
  const std::string url = ann.ok("programs.issueToHolder", {{"issuanceId", pass["issuanceId"]},
                                                            {"contactId", annBen}})["deepLinkUrl"];
  const Json ingested = ben.ok("inbox.ingestUniversalMessageDeepLink", {{"link", url}});
  ASSERT_TRUE(ben.accept(ingested["message"]["id"]).ok);
  EXPECT_EQ(ann.ok("programs.getProgramRowCounts"), (Json{{"issuerRegistry", 1}, {"verifierSlices", 0}}));
  EXPECT_EQ(ben.ok("programs.getProgramRowCounts"), (Json{{"issuerRegistry", 0}, {"verifierSlices", 0}}));

  // Only the holder can present; the issuer has no wallet row for the pass.
  EXPECT_EQ(ann.error("programs.presentIssuanceTtlProof", {{"issuanceId", pass["issuanceId"]}})["message"],
            "Holder wallet binding not found.");
  const Json shown = ben.ok("programs.presentIssuanceTtlProof",
                            {{"issuanceId", pass["issuanceId"]}, {"origin", "https://vault.test"}});
  const std::string proof = shown["link"];
  EXPECT_EQ(proof.rfind("https://vault.test/?m=", 0), 0u) << proof;
  EXPECT_GT(shown["expiresAt"].get<std::int64_t>(), 0);

  const Json checked = ann.ok("programs.verifyIssuanceTtlProof", {{"text", "  " + proof + "\n"}});
  EXPECT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(checked["issuanceId"], pass["issuanceId"]);
  EXPECT_EQ(checked["holderKeyDid"], ben.keyDid);
  EXPECT_EQ(checked["externalRef"], "MEM-000001");
  EXPECT_EQ(checked["issuerName"], ann.keyDid);  // the issuer is no contact of itself
  EXPECT_EQ(checked["canRedeem"], false);
  EXPECT_EQ(ann.ok("programs.verifyIssuanceTtlProof", {{"text", proof}})["reason"], "sig_invalid");
  ann.ok("programs.clearTtlProofCache");
  EXPECT_EQ(ann.ok("programs.verifyIssuanceTtlProof", {{"text", proof}})["ok"], true);
  // Whatever is not a proof fails as unreadable, and the holder's vault knows no registry row for it.
  for (const std::string text : {std::string("hello"), url, std::string("https://vault.test/?m=T0IGAA0AAA")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ann.ok("programs.verifyIssuanceTtlProof", {{"text", text}}), (Json{{"ok", false}, {"reason", "parse_error"}}));
  }
  EXPECT_EQ(ben.ok("programs.verifyIssuanceTtlProof", {{"text", proof}})["reason"], "issuance_not_found");
}

// Builds an issuance message from the issuer's vault to its contact with parts a sender may forge.
struct Forged {
  std::string claimedId;                  // the envelope's issuance id
  std::string artifactIssuer;             // the artifact's issuer Key DID
  bool strangerSigns = false;             // the box is signed by another key, naming the issuer
};

Json forgeIssue(Holder& issuer, const std::string& contactId, const Forged& forged, const std::string& artifactId) {
  return issuer.onCore([&] {
    auto& session = issuer.engine().sessionParts().session();
    const auto s = issuer.engine().sqlClient().openVaultDb(issuer.vaultId);
    const auto out = core::contacts::resolveOutboundV2vCrypto(s, *session.getVaultKey(), contactId, session.getVaultSigningKeys());
    core::codec::IssuanceIssueArtifact artifact;
    artifact.issuanceId = artifactId;
    artifact.externalRef = "MEM-X";
    artifact.issuerKeyDid = forged.artifactIssuer;
    artifact.lastUpdatedAt = 5;
    artifact.holderPayload = core::programs::encodeHolderTierPayloadBlob({{"accountNumber", "No", "holder", "MEM-X"}});
    artifact.programId = "plan-x";
    core::codec::CbfSealOptions seal;
    seal.payloadKind = core::codec::kBoxPayloadIssuanceIssue;
    seal.sign = core::codec::CbfSigner{
        forged.strangerSigns ? core::crypto::PrivateKey::generate(core::crypto::KeyAlgorithm::P256) : out.senderSignPrivateKey,
        issuer.keyDid};
    const auto box = core::codec::sealCbfBox(core::codec::createCbfCrypto(), core::codec::encodeIssuanceIssueArtifact(artifact), seal);
    const auto sealed = core::contacts::encryptV2vPayload(out.senderPeerAgreePrivateKey, out.recipientPeerDoc,
                                                          Json{{"cbfBoxBase64", obx::util::base64Encode(box)}}.dump());
    return Json{{"schemaVersion", 1},
                {"messageType", "issuance_issue_v1"},
                {"payload", {{"issuanceId", forged.claimedId}, {"v2vCiphertext", sealed.ciphertext},
                             {"v2vIv", sealed.iv}, {"v2vSalt", sealed.salt}}}};
  });
}

TEST_F(ProgramsCommands, TamperedMessagesStoreNothingAndAReissueMovesTheHolder) {
  Holder ann("Ann");
  Holder ben("Ben");
  Holder cy("Cy");
  const auto [annBen, benAnn] = link(ann, ben, "Ann", "Ben");
  const auto [annCy, cyAnn] = link(ann, cy, "Ann", "Cy");

  const std::string id = core::events::newUuidV4();
  const std::string other = core::events::newUuidV4();
  struct Case {
    std::string name;
    std::string sender;
    Forged forged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another signer", ann.keyDid, {id, ann.keyDid, true}, "Issuance issue signature verification failed."},
      {"id mismatch", ann.keyDid, {other, ann.keyDid, false}, "Issuance issue payload does not match message metadata."},
      {"sender not a contact", cy.keyDid, {id, ann.keyDid, false},
       "Add the issuer as a secure contact before accepting this issuance."},
      {"issuer is not the sender", ann.keyDid, {id, cy.keyDid, false}, "Issuance issuer Key DID does not match the sender."},
  };
  for (const auto& c : cases) {
    const auto result = ben.acceptEnvelope(c.sender, forgeIssue(ann, annBen, c.forged, id));
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error.value_or(""), c.error) << c.name;
  }
  // The untampered message is taken, so the cases above failed only where they differ.
  const auto sound = ben.acceptEnvelope(ann.keyDid, forgeIssue(ann, annBen, {id, ann.keyDid, false}, id));
  EXPECT_TRUE(sound.ok) << sound.error.value_or("");
  EXPECT_EQ(ben.sqlite("SELECT COUNT(*) FROM program_issuances; SELECT COUNT(*) FROM asset_items"), "1\n1\n");
  // The slug defaults to "custom" and the title to the external reference.
  EXPECT_EQ(ben.sqlite("SELECT category_template_slug, display_name FROM programs"), "custom|MEM-X\n");

  // A pass re-issued to a second contact moves the holder and the binding's contact.
  ann.ok("templates.enableOfficialPack", {{"packId", "obx-template-membership-pass"}});
  const Json plan = ann.ok("programs.createProgram",
                           {{"displayName", "Gym"}, {"programKind", "points"}, {"categoryTemplateSlug", "membership-pass"}});
  const Json pass = ann.ok("programs.createIssuance", {{"programId", plan["programId"]}, {"contactId", annBen}});
  ann.ok("programs.issueToHolder", {{"issuanceId", pass["issuanceId"]}, {"contactId", annCy}});
  EXPECT_EQ(ann.sqlite("SELECT i.holder_key_did = '" + cy.keyDid + "', b.contact_id = '" + annCy +
                       "' FROM program_issuances i JOIN asset_custody_bindings b ON b.attestation_id = i.issuance_id"),
            "1|1\n");
}

}  // namespace
}  // namespace obx::app
