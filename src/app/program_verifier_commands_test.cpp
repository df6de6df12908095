// Verifier delegations, slices and redeems between three programs with their own data folders (an
// issuer, a verifier and a holder), through the commands as the screens drive them. Without a relay
// every message is handed over as its link; with the loopback fake relay the same messages go through
// it and the verifier's unanswered redeems are re-sent on the fixed schedule. Messages a sender may
// forge are sealed here from parts the test chooses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/events/clock_and_ids.h"
#include "core/keys/key_derivation.h"
#include "core/programs/program_message_payloads.h"
#include "core/programs/program_repositories.h"
#include "core/programs/issuance_payload.h"
#include "core/sharing/service/v2v_share.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using platform::Json;
namespace codec = core::codec;

constexpr const char* kVerifierLinkOrigin = "https://vault.test";
constexpr std::int64_t kRedeemT0 = 1893456000123;  // 2030-01-01T00:00:00.123Z

struct Party : testing::RunningProgram {
  explicit Party(const std::string& name) {
    const Json created =
        ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", "pw " + name}});
    vaultId = created.value("vaultId", "");
    keyDid = created.value("keyDid", "");
  }
  std::string sqlite(const std::string& sql) {
    return core::contacts::testing::runSqliteTool(onCore([&] { return engine().vaultDatabasePath(vaultId); }), sql);
  }
  // The vault events of one type that reached the page, oldest first.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : uiEvents("obx-vault-event")) {
      if (e["payload"].value("type", "") == type) out.push_back(e["payload"]);
    }
    return out;
  }
  // One statement on the vault's database through the engine's own connection.
  void exec(const std::string& sql, const std::vector<std::string>& args) {
    onCore([&] {
      std::vector<platform::SqlArg> bound(args.begin(), args.end());
      engine().sqlClient().openVaultDb(vaultId).execute(sql, bound);
      return true;
    });
  }
  // A link opened here: "" when applied, else the refusal's text.
  std::string open(const std::string& link) {
    const Json entry = ok("inbox.ingestUniversalMessageDeepLink", {{"link", link}});
    if (entry.contains("errorMessage") && entry["errorMessage"].is_string()) return entry["errorMessage"];
    return entry["message"].is_null() ? "" : "(stored in the inbox)";
  }
  // The links of the messages that this vault's handlers made, oldest first.
  std::vector<Json> outgoing() {
    std::vector<Json> out;
    for (const auto& m : ok("programs.takeOutgoingProgramMessages")) out.push_back(m);
    return out;
  }
  std::string vaultId;
  std::string keyDid;
};

// `a` and `b` as each other's contacts with a completed connection: {a's contact id of b, b's of a}.
std::pair<std::string, std::string> linkParties(Party& a, Party& b) {
  const Json pending = a.ok("contacts.createPendingContactWithInvite", {{"displayName", "B"}, {"origin", kVerifierLinkOrigin}});
  const std::string aContact = pending["contact"]["id"];
  const std::string bContact = b.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "A"}})["id"];
  const Json reciprocal = b.ok("contacts.buildContactInviteForContact", {{"contactId", bContact}});
  a.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", aContact}, {"invite", reciprocal["invite"]}});
  return {aContact, bContact};
}

// A program message from `sender` to its contact, signed and encrypted as the engine seals them,
// with the artifact and envelope payload the test chooses: its link.
std::string forgedLink(Party& sender, const std::string& contactId, std::uint8_t payloadKind, const Bytes& artifact,
                       const std::string& type, const Json& body) {
  return sender.onCore([&] {
    auto& session = sender.engine().sessionParts().session();
    const auto s = sender.engine().sqlClient().openVaultDb(sender.vaultId);
    const auto out = core::contacts::resolveOutboundV2vCrypto(s, *session.getVaultKey(), contactId, session.getVaultSigningKeys());
    codec::CbfSealOptions seal;
    seal.payloadKind = payloadKind;
    seal.sign = codec::CbfSigner{out.senderSignPrivateKey, sender.keyDid};
    const Bytes box = codec::sealCbfBox(codec::createCbfCrypto(), artifact, seal);
    const auto encrypted = core::contacts::encryptV2vPayload(out.senderPeerAgreePrivateKey, out.recipientPeerDoc,
                                                             core::programs::signedBoxWrapperText(box));
    const auto message = core::sharing::buildV2vInboxMessage(core::events::newUuidV4(), type, sender.keyDid, out.recipientDid,
                                                             "", "forged", core::sharing::withV2vTexts(body, encrypted));
    return core::sharing::inboxMessageLinkUrl(message, kVerifierLinkOrigin);
  });
}

struct ForgedSlice {
  std::string issuanceId;
  std::string programId;
  std::string delegationId;
  bool full = true;
  std::int64_t lastSeq = 0;
  std::string issuerKeyDid;     // the artifact's
  std::string verifierKeyDid;   // the grant's
  std::vector<std::string> scopes = {"sync_slices", "redeem", "verify_ttl"};
};

std::string forgedSliceLink(Party& sender, const std::string& contactId, const ForgedSlice& f) {
  codec::ProgramSliceSyncArtifact artifact;
  artifact.issuanceId = f.issuanceId;
  artifact.issuerKeyDid = f.issuerKeyDid;
  artifact.delegationId = f.delegationId;
  artifact.syncKind = f.full ? 0 : 1;
  artifact.lastSeq = static_cast<std::uint64_t>(f.lastSeq);
  artifact.slicePayload = core::programs::encodeIssuancePayloadBlob({{"notes", "Tier", "verify_slice", "Gold"}});
  const Json body = {{"issuanceId", f.issuanceId}, {"programId", f.programId}, {"delegationId", f.delegationId},
                     {"syncKind", f.full ? "full" : "delta"}, {"lastSeq", f.lastSeq}, {"programKind", "membership"},
                     {"externalRef", "FORGED"}, {"issuanceStatus", "suspended"}, {"holderKeyDid", f.issuerKeyDid},
                     {"verifierKeyDid", f.verifierKeyDid}, {"delegationScopes", f.scopes}, {"delegationCreatedAt", 1}};
  return forgedLink(sender, contactId, codec::kBoxPayloadProgramSliceSync, codec::encodeProgramSliceSyncArtifact(artifact),
                    "program_slice_sync_v1", body);
}

std::string forgedAckLink(Party& sender, const std::string& contactId, const std::string& envelopeThread,
                          const std::string& artifactThread, const std::string& issuanceId, std::int64_t seq) {
  codec::ProgramRedeemAckArtifact artifact{artifactThread, issuanceId, sender.keyDid, 0, std::nullopt,
                                           static_cast<std::uint64_t>(seq)};
  return forgedLink(sender, contactId, codec::kBoxPayloadProgramRedeemAck, codec::encodeProgramRedeemAckArtifact(artifact),
                    "program_redeem_ack_v1", {{"threadId", envelopeThread}, {"issuanceId", issuanceId}});
}

// A points card whose balance is asked at issue, and one with two issuer fields naming no balance.
const Json kPointsTemplate = {
    {"slug", "points-card"},
    {"label", "Points card"},
    {"description", ""},
    {"fields", Json::array({{{"type", "title"}, {"label", "Title"}, {"required", true}},
                            {{"type", "accountNumber"}, {"label", "Card number"},
                             {"issuance", {{"tier", "holder"}, {"fill", {{"kind", "serial"}, {"prefix", "PTS-"}, {"width", 4}}}}}},
                            {{"type", "notes"}, {"label", "Tier"}, {"issuance", {{"tier", "verify_slice"}, {"fill", {{"kind", "constant"}, {"value", "Gold"}}}}}},
                            {{"type", "body"}, {"label", "Points balance"},
                             {"issuance", {{"tier", "issuer_only"}, {"fill", {{"kind", "manualAtIssue"}}}}}}})}};
const Json kTwoIssuerFieldsTemplate = {
    {"slug", "stamp-card"},
    {"label", "Stamp card"},
    {"description", ""},
    {"fields", Json::array({{{"type", "title"}, {"label", "Title"}, {"required", true}},
                            {{"type", "accountNumber"}, {"label", "Card number"},
                             {"issuance", {{"tier", "holder"}, {"fill", {{"kind", "serial"}, {"prefix", "ST-"}, {"width", 4}}}}}},
                            {{"type", "issuer"}, {"label", "Shop"}, {"issuance", {{"tier", "issuer_only"}, {"fill", {{"kind", "manualAtIssue"}}}}}},
                            {{"type", "body"}, {"label", "Stamps"}, {"issuance", {{"tier", "issuer_only"}, {"fill", {{"kind", "manualAtIssue"}}}}}}})}};

struct VerifierPrograms : ::testing::Test {
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    core::events::setClockForTesting([this] { return clock; });
    relay.setNow(clock);
    std::tie(annHal, halAnn) = linkParties(ann, hal);
    std::tie(annVic, vicAnn) = linkParties(ann, vic);
    ann.ok("templates.enableOfficialPack", {{"packId", "obx-template-membership-pass"}});
  }
  void TearDown() override {
    ::unsetenv(RelayParts::kTestBaseVariable);
    core::events::setClockForTesting({});
  }
  void useRelay() { ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1); }
  void at(std::int64_t ms) {
    clock = ms;
    relay.setNow(ms);
  }

  std::string plan(const std::string& kind, const std::string& slug = "membership-pass", const std::string& name = "Gym") {
    return ann.ok("programs.createProgram", {{"displayName", name}, {"programKind", kind}, {"categoryTemplateSlug", slug}})["programId"];
  }
  Json pass(const std::string& programId, const std::string& contactId, const Json& overrides = Json::object()) {
    return ann.ok("programs.createIssuance", {{"programId", programId}, {"contactId", contactId}, {"manualOverrides", overrides}});
  }
  // Delegates the plan to the verifier; its full slice's link.
  Json delegate(const std::string& programId, const Json& scopes = {"sync_slices", "redeem", "verify_ttl"},
                const Json& validUntil = nullptr) {
    return ann.ok("programs.addVerifierDelegation", {{"programId", programId},
                                                     {"verifierKeyDid", vic.keyDid},
                                                     {"scopes", scopes},
                                                     {"validUntil", validUntil},
                                                     {"origin", kVerifierLinkOrigin}});
  }
  // A plan of `kind` with one pass for the holder, delegated to the verifier, whose vault took the slice.
  struct Setup {
    std::string programId;
    std::string issuanceId;
    std::string delegationId;
  };
  Setup delegatedPass(const std::string& kind, const std::string& slug = "membership-pass", const Json& overrides = Json::object()) {
    const std::string programId = plan(kind, slug);
    const std::string issuanceId = pass(programId, annHal, overrides)["issuanceId"];
    const Json added = delegate(programId);
    EXPECT_EQ(vic.open(added["slice"]["deepLinkUrl"]), "");
    return {programId, issuanceId, added["delegation"]["id"]};
  }
  // Redeems at the verifier, applies at the issuer and back: the acknowledgement's status.
  std::string redeemRoundTrip(const std::string& issuanceId, const Json& extra = Json::object()) {
    Json args = {{"issuanceId", issuanceId}, {"holderKeyDid", hal.keyDid}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    const Json sent = vic.ok("programs.requestProgramRedeem", args);
    EXPECT_EQ(ann.open(sent["deepLinkUrl"]), "");
    for (const auto& m : ann.outgoing()) EXPECT_EQ(vic.open(m["deepLinkUrl"]), "") << m.dump();
    const auto acks = vic.events("IssuanceRedeemedAckApplied");
    return acks.empty() ? "(none)" : acks.back().value("ackStatus", "");
  }

  std::int64_t clock = kRedeemT0;
  obx::testing::FakeRelay relay;
  Party ann{"Ann"};
  Party vic{"Vic"};
  Party hal{"Hal"};
  std::string annHal, halAnn, annVic, vicAnn;
};

TEST_F(VerifierPrograms, TheFirstFullSliceTeachesTheDelegationAndNewPassesFollowAsDeltas) {
  const std::string programId = plan("membership");
  const Json first = pass(programId, annHal, {{"expiryDate", "2027-12-31"}});
  const Json added = delegate(programId);
  EXPECT_EQ(added["delegation"]["scopes"], Json({"sync_slices", "redeem", "verify_ttl"}));
  const Json slice = added["slice"];
  EXPECT_EQ(slice["deliveredViaRelay"], false);
  EXPECT_EQ(slice["recipientDid"], vic.keyDid);
  EXPECT_EQ(ann.sqlite("SELECT mode, disposition, recipient_did = '" + vic.keyDid + "', asset_title_snapshot FROM share_outbox"),
            "v2v|delivered|1|MEM-000001\n");

  EXPECT_EQ(vic.open(slice["deepLinkUrl"]), "");
  const std::string delegationId = added["delegation"]["id"];
  EXPECT_EQ(vic.sqlite("SELECT id, program_id, scopes FROM program_verifier_delegations"),
            delegationId + "|" + programId + "|[\"sync_slices\",\"redeem\",\"verify_ttl\"]\n");
  EXPECT_EQ(vic.sqlite("SELECT display_name, program_kind, category_template_slug, issuer_key_did = '" + ann.keyDid +
                       "' FROM programs"),
            "MEM-000001|membership|custom|1\n");
  EXPECT_EQ(vic.sqlite("SELECT i.issuance_id, i.status, i.holder_key_did = '" + hal.keyDid + "', b.custody_role, a.tit, "
                       "b.contact_id = '" + vicAnn + "' FROM program_issuances i JOIN asset_custody_bindings b ON "
                       "b.attestation_id = i.issuance_id JOIN asset_items a ON a.id = b.asset_item_id"),
            first["issuanceId"].get<std::string>() + "|active|1|verifier_program_slice|MEM-000001|1\n");
  // The verifier's copy holds the verifier tiers only.
  const auto fields = vic.onCore([&] {
    const auto s = vic.engine().sqlClient().openVaultDb(vic.vaultId);
    const auto binding = core::programs::getCustodyBindingByAttestation(s, first["issuanceId"].get<std::string>());
    const auto item = core::assets::getAssetItem(s, binding->assetItemId);
    return core::programs::openIssuancePayloadAtRest(*vic.engine().sessionParts().session().getVaultKey(), item->encryptedPayload);
  });
  std::string tiers;
  for (const auto& f : fields) tiers += f.fieldTypeId + ":" + f.tier + ";";
  EXPECT_EQ(tiers, "issuer:verifier_display;notes:verify_slice;");

  // The same slice again changes nothing.
  const std::string before = vic.sqlite("SELECT * FROM program_issuances; SELECT upd FROM asset_items");
  EXPECT_EQ(vic.open(slice["deepLinkUrl"]), "");
  EXPECT_EQ(vic.sqlite("SELECT * FROM program_issuances; SELECT upd FROM asset_items"), before);
  EXPECT_EQ(vic.events("IssuanceSliceSynced").size(), 1u);

  // A new pass goes to the verifier as a delta slice, recorded in the issuer's outbox.
  at(kRedeemT0 + 1000);
  const Json second = pass(programId, annVic);
  const auto out = ann.outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["messageType"], "program_slice_sync_v1");
  EXPECT_EQ(ann.sqlite("SELECT COUNT(*) FROM share_outbox WHERE disposition = 'delivered'"), "2\n");
  EXPECT_EQ(vic.open(out[0]["deepLinkUrl"]), "");
  EXPECT_EQ(vic.sqlite("SELECT COUNT(*) FROM program_issuances; SELECT COUNT(*) FROM program_verifier_delegations"), "2\n1\n");
  EXPECT_EQ(vic.events("IssuanceSliceSynced").size(), 2u);
  // A push sends a full slice of a pass again; the verifier already has it.
  const Json pushed = ann.ok("programs.pushIssuanceSlices", {{"issuanceId", second["issuanceId"]}});
  ASSERT_EQ(pushed["slices"].size(), 1u);
  EXPECT_EQ(vic.open(pushed["slices"][0]["deepLinkUrl"]), "");
  EXPECT_EQ(vic.events("IssuanceSliceSynced").size(), 2u);
}

TEST_F(VerifierPrograms, DelegationsAndSlicesThatDoNotHoldAreRefused) {
  const std::string programId = plan("membership");
  const Json first = pass(programId, annHal);
  const Json added = delegate(programId, {"sync_slices", "redeem"}, kRedeemT0 + 60'000);
  EXPECT_EQ(vic.open(added["slice"]["deepLinkUrl"]), "");
  const std::string delegationId = added["delegation"]["id"];
  const std::string emptyPlan = plan("membership", "membership-pass", "Empty");
  const std::string archived = plan("pass", "membership-pass", "Old");
  pass(archived, annHal);
  ann.ok("programs.archiveProgram", {{"programId", archived}});
  const std::string redeemOnly = plan("pass", "membership-pass", "Redeem only");
  pass(redeemOnly, annHal);
  const Json redeemOnlyAdded = delegate(redeemOnly, {"redeem"});

  // The issuer's refusals.
  const struct {
    const char* name;
    Json args;
    const char* code;
    const char* message;
  } issuerCases[] = {
      {"plan without passes", {{"programId", emptyPlan}, {"verifierKeyDid", vic.keyDid}}, "delegation_refused",
       "Issue at least one card under this program before delegating verification."},
      {"archived plan", {{"programId", archived}, {"verifierKeyDid", vic.keyDid}}, "delegation_refused",
       "Cannot delegate from an archived program."},
      {"contact not matching the Key DID",
       {{"programId", programId}, {"verifierKeyDid", hal.keyDid}, {"contactId", annVic}}, "delegation_refused",
       "Selected contact does not match verifier Key DID."},
      {"verifier not a contact", {{"programId", programId}, {"verifierKeyDid", "did:key:zStranger"}}, "delegation_refused",
       "Add the verifier as a secure contact first."},
      {"re-added verifier", {{"programId", programId}, {"verifierKeyDid", vic.keyDid}}, "delegation_exists",
       "A delegation for this verifier already exists under this program."},
  };
  ann.ok("programs.revokeVerifierDelegation", {{"delegationId", delegationId}});
  for (const auto& c : issuerCases) {
    Json args = c.args;
    args["scopes"] = {"sync_slices"};
    const Json refused = ann.error("programs.addVerifierDelegation", args);
    EXPECT_EQ(refused.value("code", ""), c.code) << c.name << refused.dump();
    EXPECT_EQ(refused.value("message", ""), c.message) << c.name;
  }
  EXPECT_EQ(ann.sqlite("SELECT COUNT(*) FROM program_verifier_delegations"), "2\n");
  EXPECT_EQ(ann.ok("programs.listVerifierDelegations", {{"programId", programId}})[0]["revokedAt"].is_number(), true);

  // The verifier's refusals, each leaving its vault as it was.
  const std::string known = first["issuanceId"];
  const std::string fresh = core::events::newUuidV4();
  const std::string before = vic.sqlite(
      "SELECT COUNT(*) FROM programs; SELECT * FROM program_issuances; SELECT * FROM program_verifier_delegations; "
      "SELECT id, upd FROM asset_items");
  const struct {
    const char* name;
    std::string link;
    const char* refusal;
  } verifierCases[] = {
      {"grant for another vault's Key DID",
       forgedSliceLink(ann, annVic, {fresh, programId, core::events::newUuidV4(), true, 5, ann.keyDid, hal.keyDid}),
       "Slice sync delegation grant is not for this vault."},
      {"delta under an unknown delegation",
       forgedSliceLink(ann, annVic, {fresh, programId, core::events::newUuidV4(), false, 5, ann.keyDid, vic.keyDid}),
       "Verifier delegation is not active."},
      {"no sync_slices", redeemOnlyAdded["slice"]["deepLinkUrl"], "Delegation does not include sync_slices scope."},
      // A known delegation, still in force, of another plan does not cover this one.
      {"delegation of another plan",
       forgedSliceLink(ann, annVic, {fresh, core::events::newUuidV4(), delegationId, false, 5, ann.keyDid, vic.keyDid}),
       "Verifier delegation is not active."},
  };
  for (const auto& c : verifierCases) EXPECT_EQ(vic.open(c.link), c.refusal) << c.name;
  at(kRedeemT0 + 60'001);
  EXPECT_EQ(vic.open(forgedSliceLink(ann, annVic, {fresh, programId, delegationId, false, 5, ann.keyDid, vic.keyDid})),
            "Verifier delegation is not active.");
  EXPECT_EQ(vic.sqlite("SELECT COUNT(*) FROM programs; SELECT * FROM program_issuances; SELECT * FROM "
                       "program_verifier_delegations; SELECT id, upd FROM asset_items"),
            before);
}

TEST_F(VerifierPrograms, AnotherContactCannotRewriteAPassOrCloseARedeem) {
  const auto s = delegatedPass("membership");
  const auto [halVic, vicHal] = linkParties(hal, vic);
  const std::string rows = "SELECT * FROM programs; SELECT * FROM program_issuances; SELECT id, tit, upd FROM asset_items";
  const std::string before = vic.sqlite(rows);
  // The holder, also the verifier's contact, signs a newer slice of the issuer's pass as its issuer.
  EXPECT_EQ(vic.open(forgedSliceLink(hal, halVic, {s.issuanceId, s.programId, s.delegationId, true, kRedeemT0 + 999'999, hal.keyDid,
                                                     vic.keyDid})),
            "Slice sync issuer Key DID does not match sender.");
  // Nor a new pass under the issuer's plan.
  EXPECT_EQ(vic.open(forgedSliceLink(hal, halVic, {core::events::newUuidV4(), s.programId, s.delegationId, true, 5,
                                                     hal.keyDid, vic.keyDid})),
            "Slice sync issuer Key DID does not match sender.");
  EXPECT_EQ(vic.sqlite(rows), before);

  // A redeem waits for the issuer's answer; the holder's answer is refused and changes nothing.
  const Json sent = vic.ok("programs.requestProgramRedeem", {{"issuanceId", s.issuanceId}, {"holderKeyDid", hal.keyDid}});
  const std::string thread = sent["threadId"];
  const std::string outbox = "SELECT id, disposition FROM share_outbox; SELECT status, last_updated_at FROM program_issuances";
  const std::string waiting = vic.sqlite(outbox);
  EXPECT_NE(waiting.find(thread + "|pending_ack"), std::string::npos) << waiting;
  EXPECT_EQ(vic.open(forgedAckLink(hal, halVic, thread, thread, s.issuanceId, kRedeemT0 + 5)),
            "Program redeem ack issuer Key DID does not match sender.");
  // An answer whose artifact names another thread than its envelope is refused too.
  EXPECT_EQ(vic.open(forgedAckLink(ann, annVic, thread, core::events::newUuidV4(), s.issuanceId, kRedeemT0 + 5)),
            "Program redeem ack artifact does not match envelope metadata.");
  EXPECT_EQ(vic.sqlite(outbox), waiting);
  EXPECT_TRUE(vic.events("IssuanceRedeemedAckApplied").empty());
}

// What the verifier's screens read: its slices, and a redeem's outbox entry by id or by thread, which the
// acknowledgement closes.
TEST_F(VerifierPrograms, TheVerifierScreensReadTheSlicesAndFollowARedeemsOutboxEntry) {
  const auto s = delegatedPass("pass");
  const Json slices = vic.ok("programs.listVerifierSliceBindings");
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0]["attestationId"], s.issuanceId);
  EXPECT_EQ(slices[0]["custodyRole"], "verifier_program_slice");
  EXPECT_EQ(ann.ok("programs.listVerifierSliceBindings"), Json::array());

  const Json sent = vic.ok("programs.requestProgramRedeem", {{"issuanceId", s.issuanceId}, {"holderKeyDid", hal.keyDid}});
  const std::string outboxId = sent["outboxId"];
  const std::string threadId = sent["threadId"];
  const auto entryOf = [&](const Json& args) { return vic.ok("programs.getProgramRedeemOutboxEntry", args); };
  const Json byId = entryOf({{"outboxId", outboxId}});
  EXPECT_EQ(byId["id"], outboxId);
  EXPECT_EQ(byId["disposition"], "pending_ack");
  EXPECT_EQ(Json::parse(byId["transportRefJson"].get<std::string>())["retryCount"], 0);
  EXPECT_EQ(entryOf({{"outboxId", "no-such-entry"}, {"threadId", threadId}})["id"], outboxId);
  EXPECT_TRUE(entryOf({{"outboxId", "no-such-entry"}}).is_null());
  EXPECT_TRUE(entryOf(Json::object()).is_null());

  EXPECT_EQ(ann.open(sent["deepLinkUrl"]), "");
  for (const auto& m : ann.outgoing()) EXPECT_EQ(vic.open(m["deepLinkUrl"]), "");
  EXPECT_EQ(entryOf({{"threadId", threadId}})["disposition"], "ack_applied");
}

TEST_F(VerifierPrograms, RedeemsAreAnsweredByKindAndBalance) {
  // A pass of kind "pass": the first redeem takes it, the second (a new thread) finds it taken.
  const auto single = delegatedPass("pass");
  const Json one = vic.ok("programs.requestProgramRedeem", {{"issuanceId", single.issuanceId}, {"holderKeyDid", hal.keyDid}});
  const Json two = vic.ok("programs.requestProgramRedeem", {{"issuanceId", single.issuanceId}, {"holderKeyDid", hal.keyDid}});
  EXPECT_EQ(one["deliveredViaRelay"], false);
  EXPECT_EQ(ann.open(one["deepLinkUrl"]), "");
  EXPECT_EQ(ann.open(two["deepLinkUrl"]), "");
  for (const auto& m : ann.outgoing()) EXPECT_EQ(vic.open(m["deepLinkUrl"]), "");
  const auto acks = vic.events("IssuanceRedeemedAckApplied");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["ackStatus"], "redeemed");
  EXPECT_EQ(acks[1]["ackStatus"], "already_redeemed");
  EXPECT_EQ(ann.sqlite("SELECT status FROM program_issuances WHERE issuance_id = '" + single.issuanceId + "'"), "redeemed\n");
  EXPECT_EQ(vic.sqlite("SELECT disposition FROM share_outbox ORDER BY rowid"), "ack_applied\nack_applied\n");
  EXPECT_EQ(vic.errorOf("programs.requestProgramRedeem", {{"issuanceId", single.issuanceId}, {"holderKeyDid", hal.keyDid}}),
            "Only active programs can be redeemed.");

  // Membership: the issuer keeps the pass active with one note per redeem; the verifier's copy is redeemed.
  at(kRedeemT0 + 10'000);
  const auto member = delegatedPass("membership");
  EXPECT_EQ(redeemRoundTrip(member.issuanceId), "redeemed");
  EXPECT_EQ(ann.sqlite("SELECT status FROM program_issuances WHERE issuance_id = '" + member.issuanceId + "'"), "active\n");
  EXPECT_EQ(vic.sqlite("SELECT status FROM program_issuances WHERE issuance_id = '" + member.issuanceId + "'"), "redeemed\n");
  const auto notes = ann.onCore([&] {
    const auto s = ann.engine().sqlClient().openVaultDb(ann.vaultId);
    const auto binding = core::programs::getCustodyBindingByAttestation(s, member.issuanceId, "issuer_registry");
    std::vector<std::string> out;
    for (const auto& a : core::programs::listItemAnnotations(s, binding->assetItemId)) {
      out.push_back(a.annotationKind + ": " +
                    core::keys::decryptString(*ann.engine().sessionParts().session().getVaultKey(), a.encryptedContent, a.iv));
    }
    return out;
  });
  EXPECT_EQ(notes, std::vector<std::string>{"issuer_internal: Redeemed for holder " + hal.keyDid + " at 2030-01-01T00:00:10.123Z"});

  // Points: a debit equal to the balance leaves 0; one more is refused and the fields stay.
  ASSERT_TRUE(ann.invoke("userTemplates.saveUserCategoryTemplate", {{"template", kPointsTemplate}, {"mode", "create"}}).ok);
  at(kRedeemT0 + 20'000);
  const auto points = delegatedPass("points", "points-card", {{"body", "50"}});
  EXPECT_EQ(vic.errorOf("programs.requestProgramRedeem", {{"issuanceId", points.issuanceId}, {"holderKeyDid", hal.keyDid}}),
            "Points redemption requires a debit amount.");
  auto balance = [&](const std::string& issuanceId) {
    const Json detail = ann.ok("programs.getIssuerIssuanceDetail", {{"issuanceId", issuanceId}});
    for (const auto& f : detail["fields"]) {
      if (f["fieldTypeId"] == "body") return f["value"].get<std::string>();
    }
    return std::string("(none)");
  };
  EXPECT_EQ(redeemRoundTrip(points.issuanceId, {{"pointsDebit", 50}}), "redeemed");
  EXPECT_EQ(balance(points.issuanceId), "0");
  EXPECT_EQ(vic.sqlite("SELECT status FROM program_issuances WHERE issuance_id = '" + points.issuanceId + "'"), "active\n");
  EXPECT_EQ(redeemRoundTrip(points.issuanceId, {{"pointsDebit", 1}}), "rejected");
  EXPECT_EQ(balance(points.issuanceId), "0");
  const std::string lastAnswer = "SELECT ack_status, rejection_reason FROM program_redeem_threads ORDER BY rowid DESC LIMIT 1";
  EXPECT_EQ(ann.sqlite(lastAnswer), "2|2\n");  // rejected, insufficient_balance
  EXPECT_EQ(vic.sqlite("SELECT disposition FROM share_outbox ORDER BY rowid DESC LIMIT 1"), "rejected\n");

  // Two issuer fields, neither naming a balance: every debit is refused.
  ASSERT_TRUE(ann.invoke("userTemplates.saveUserCategoryTemplate", {{"template", kTwoIssuerFieldsTemplate}, {"mode", "create"}}).ok);
  at(kRedeemT0 + 30'000);
  const auto stamps = delegatedPass("points", "stamp-card", {{"issuer", "Cafe"}, {"body", "9"}});
  EXPECT_EQ(redeemRoundTrip(stamps.issuanceId, {{"pointsDebit", 1}}), "rejected");
  EXPECT_EQ(ann.sqlite(lastAnswer), "2|2\n");
  const Json detail = ann.ok("programs.getIssuerIssuanceDetail", {{"issuanceId", stamps.issuanceId}});
  EXPECT_EQ(detail["fields"][1]["value"], "Cafe");
  EXPECT_EQ(detail["fields"][2]["value"], "9");
}

TEST_F(VerifierPrograms, RedeemsUnderADelegationThatDoesNotHoldAreRejected) {
  // Each case a plan of its own; the verifier's copy of the delegation is what a redeem names.
  const auto revoked = delegatedPass("pass");
  ann.ok("programs.revokeVerifierDelegation", {{"delegationId", revoked.delegationId}});

  const std::string expiringPlan = plan("pass", "membership-pass", "Expiring");
  const std::string expiringPass = pass(expiringPlan, annHal)["issuanceId"];
  const Json expiring = delegate(expiringPlan, {"sync_slices", "redeem"}, kRedeemT0 + 5'000);
  EXPECT_EQ(vic.open(expiring["slice"]["deepLinkUrl"]), "");

  const std::string syncOnlyPlan = plan("pass", "membership-pass", "Sync only");
  const std::string syncOnlyPass = pass(syncOnlyPlan, annHal)["issuanceId"];
  const Json syncOnly = delegate(syncOnlyPlan, {"sync_slices"});
  EXPECT_EQ(vic.open(syncOnly["slice"]["deepLinkUrl"]), "");
  // The verifier's copy claims "redeem"; the issuer's row does not have it.
  vic.exec("UPDATE program_verifier_delegations SET scopes = ? WHERE id = ?",
           {R"(["sync_slices","redeem"])", syncOnly["delegation"]["id"].get<std::string>()});

  // Another verifier's delegation (the holder's) and another plan's, named by the verifier's copy.
  const auto otherVerifier = delegatedPass("pass");
  const Json holderDelegation = ann.ok("programs.addVerifierDelegation", {{"programId", otherVerifier.programId},
                                                                          {"verifierKeyDid", hal.keyDid},
                                                                          {"scopes", {"redeem"}}});
  vic.sqlite("UPDATE program_verifier_delegations SET id = '" + holderDelegation["delegation"]["id"].get<std::string>() +
             "' WHERE id = '" + otherVerifier.delegationId + "'");
  const auto otherPlan = delegatedPass("pass");
  const auto foreign = delegatedPass("pass");
  vic.sqlite("UPDATE program_verifier_delegations SET id = 'x' WHERE id = '" + foreign.delegationId + "'; "
             "UPDATE program_verifier_delegations SET id = '" + foreign.delegationId + "' WHERE id = '" +
             otherPlan.delegationId + "'");

  // Requests go out while the verifier's copies hold; the issuer answers when its clock has moved on.
  std::vector<std::pair<std::string, Json>> sent;
  for (const auto& [name, issuanceId] : std::vector<std::pair<std::string, std::string>>{
           {"revoked", revoked.issuanceId}, {"expired", expiringPass}, {"without redeem", syncOnlyPass},
           {"another verifier's", otherVerifier.issuanceId}, {"another plan's", otherPlan.issuanceId}}) {
    sent.emplace_back(name, vic.ok("programs.requestProgramRedeem", {{"issuanceId", issuanceId}, {"holderKeyDid", hal.keyDid}}));
  }
  at(kRedeemT0 + 5'001);
  const std::string issuerRows = "SELECT * FROM program_issuances; SELECT id, upd FROM asset_items";
  const std::string before = ann.sqlite(issuerRows);
  for (const auto& [name, message] : sent) {
    const std::size_t seen = vic.events("IssuanceRedeemedAckApplied").size();
    EXPECT_EQ(ann.open(message["deepLinkUrl"]), "") << name;
    for (const auto& m : ann.outgoing()) EXPECT_EQ(vic.open(m["deepLinkUrl"]), "") << name;
    const auto acks = vic.events("IssuanceRedeemedAckApplied");
    ASSERT_EQ(acks.size(), seen + 1) << name;
    EXPECT_EQ(acks.back()["ackStatus"], "rejected") << name;
  }
  EXPECT_EQ(ann.sqlite(issuerRows), before);
  EXPECT_EQ(ann.sqlite("SELECT rejection_reason, COUNT(*) FROM program_redeem_threads GROUP BY rejection_reason"), "0|5\n");
}

TEST_F(VerifierPrograms, ThroughTheRelayRedeemsAreReSentOnScheduleWithTheirTermsAndAppliedOnce) {
  ASSERT_TRUE(ann.invoke("userTemplates.saveUserCategoryTemplate", {{"template", kPointsTemplate}, {"mode", "create"}}).ok);
  const auto s = delegatedPass("points", "points-card", {{"body", "50"}});
  // Made without a relay, the redeem waits "pending_ack" and its link is never opened.
  const Json sent = vic.ok("programs.requestProgramRedeem",
                           {{"issuanceId", s.issuanceId}, {"holderKeyDid", hal.keyDid}, {"pointsDebit", 20}, {"redeemRef", "R-1"}});
  EXPECT_EQ(sent["deliveredViaRelay"], false);
  useRelay();
  auto redeemPosts = [&] {
    std::size_t n = 0;
    for (const auto& share : relay.shares()) n += share.recipientKeyDid == ann.keyDid ? 1 : 0;
    return n;
  };
  const std::string entry = "SELECT disposition FROM share_outbox WHERE id = '" + sent["threadId"].get<std::string>() + "'";
  auto balance = [&] { return ann.ok("programs.getIssuerIssuanceDetail", {{"issuanceId", s.issuanceId}})["fields"][2]["value"]; };

  // Re-sent 30 s after the send, then 120 s and 600 s after the previous one, at the verifier's polls.
  const struct {
    std::int64_t at;
    std::size_t posts;
  } steps[] = {{29'999, 0}, {30'000, 1}, {149'999, 1}, {150'000, 2}, {749'999, 2}, {750'000, 3}, {1'349'999, 3}};
  for (const auto& step : steps) {
    at(kRedeemT0 + step.at);
    vic.ok("inbox.pollRelayInbox");
    EXPECT_EQ(redeemPosts(), step.posts) << step.at;
    EXPECT_EQ(vic.sqlite(entry), "pending_ack\n") << step.at;
    if (step.at == 30'000) {
      // The issuer applies the first re-send with the debit it carries; its answer is lost on the way.
      relay.failNext("POST /v1/shares", 503);
      EXPECT_EQ(ann.ok("inbox.pollRelayInbox"), 1);
      EXPECT_EQ(balance(), "30");
    }
  }
  // Nothing leaves while the verifier is locked; after the unlock the next poll ends the schedule.
  at(kRedeemT0 + 1'350'000);
  vic.ok("session.lock");
  const std::size_t requests = relay.requests().size();
  EXPECT_EQ(vic.ok("inbox.pollRelayInbox"), 0);
  EXPECT_EQ(relay.requests().size(), requests);
  vic.ok("session.unlockThresholdVault", {{"vaultId", vic.vaultId}, {"masterPassword", "pw Vic"}});
  vic.ok("inbox.pollRelayInbox");
  EXPECT_EQ(vic.sqlite(entry), "retry_exhausted\n");
  EXPECT_EQ(redeemPosts(), 3u);

  // The later re-sends are answered as the first was: one debit, one thread, one redeem event.
  EXPECT_EQ(ann.ok("inbox.pollRelayInbox"), 2);
  EXPECT_EQ(balance(), "30");
  EXPECT_EQ(ann.sqlite("SELECT COUNT(*), MIN(ack_status) FROM program_redeem_threads"), "1|0\n");
  EXPECT_EQ(ann.events("IssuanceRedeemed").size(), 1u);
  vic.ok("inbox.pollRelayInbox");
  const auto acks = vic.events("IssuanceRedeemedAckApplied");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks.back()["ackStatus"], "redeemed");
  EXPECT_EQ(vic.sqlite(entry), "ack_applied\n");
}

}  // namespace
}  // namespace obx::app
