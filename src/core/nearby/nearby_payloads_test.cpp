/*
 * Exercises the parsers, the size check and the routing of nearby payloads, mostly through tables
 * of cases. Refusals are flattened by payloadRefusal into "code: message" text, so one comparison
 * covers both parts and an empty string stands for acceptance. The routing tests replace the vault
 * with lambdas in PxpRouteDeps and leave them unset to play a locked one. In the contact invite
 * test a single stash outlives the table, so what the locked case leaves there can be taken
 * afterwards.
 */
#include "core/nearby/nearby_payloads.h"

#include <gtest/gtest.h>

namespace obx::core::nearby {
namespace nearby_payloads_test {

// Copies the text into owned bytes. The parsers take a view, and a temporary passed directly lives
// until the call's full expression ends, so the view stays valid throughout the parse.
Bytes jsonBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Catches PxpError and the types derived from it. Another exception, such as one from nlohmann,
// passes through and fails the test instead of being taken for a refusal.
std::string payloadRefusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const PxpError& error) {
    return error.code() + ": " + error.what();
  }
  return "";
}

// Each refused row is compared with the full text, so a change in wording or code breaks it.
// Accepted rows show that the minimal valid body needs no more than the fields given.
TEST(NearbyPayloads, ParsersRefuseWhatDoesNotHoldTogether) {
  struct Case {
    const char* name;
    std::function<void()> parse;
    const char* refusal;  // empty: accepted
  };
  // Several rows differ from an accepted one in a single point: version 2 for 1, a count of "2"
  // for 2, http for https. The last reference is 257 characters, one over the limit of 256.
  const std::vector<Case> cases = {
      {"candidate", [] { parseNearbyInboxCandidate(jsonBytes(R"({"v":1,"messageType":"asset_share_pending","transportRef":{"messageId":"m1"}})")); }, ""},
      {"issuance candidate", [] { parseNearbyInboxCandidate(jsonBytes(R"({"v":1,"messageType":"issuance_issue_v1","transportRef":{"messageId":"m1"}})")); }, ""},
      {"candidate v2", [] { parseNearbyInboxCandidate(jsonBytes(R"({"v":2,"messageType":"asset_share_pending","transportRef":{"messageId":"m1"}})")); },
       "app_payload_invalid: Invalid nearby inbox candidate."},
      {"candidate of another type", [] { parseNearbyInboxCandidate(jsonBytes(R"({"v":1,"messageType":"feed","transportRef":{"messageId":"m1"}})")); },
       "app_payload_invalid: Invalid nearby inbox candidate."},
      {"candidate not JSON", [] { parseNearbyInboxCandidate(jsonBytes("{v:1")); }, "app_payload_invalid: Invalid nearby inbox candidate."},
      {"candidate nested too deep", [] { parseNearbyInboxCandidate(jsonBytes(std::string(200, '[') + std::string(200, ']'))); },
       "app_payload_invalid: Invalid nearby inbox candidate."},
      {"sdp offer", [] { parseWebrtcSdp(jsonBytes(R"({"type":"offer","sdp":"v=0"})")); }, ""},
      {"sdp of another type", [] { parseWebrtcSdp(jsonBytes(R"({"type":"pranswer","sdp":"v=0"})")); },
       "app_payload_invalid: Invalid WebRTC SDP message type."},
      {"sdp empty", [] { parseWebrtcSdp(jsonBytes(R"({"type":"answer","sdp":""})")); }, "app_payload_invalid: Invalid WebRTC SDP payload."},
      {"bulk ready", [] { parseBulkReady(jsonBytes(R"({"v":1,"bulkSessionId":"b","threadId":"t","attachmentCount":2})")); }, ""},
      {"bulk ready count as text", [] { parseBulkReady(jsonBytes(R"({"v":1,"bulkSessionId":"b","threadId":"t","attachmentCount":"2"})")); },
       "app_payload_invalid: Invalid bulk ready payload."},
      {"bulk ready without thread", [] { parseBulkReady(jsonBytes(R"({"v":1,"bulkSessionId":"b","attachmentCount":2})")); },
       "app_payload_invalid: Invalid bulk ready payload."},
      {"hint", [] { parseMicroAppInstallHint(jsonBytes(R"({"requiredMicroAppId":"app","catalogUrl":"https://c.example/x","sessionRef":"s"})")); }, ""},
      {"hint over http", [] { parseMicroAppInstallHint(jsonBytes(R"({"requiredMicroAppId":"app","catalogUrl":"http://c.example/x"})")); },
       "app_payload_invalid: Invalid micro-app install hint."},
      {"hint with blank id", [] { parseMicroAppInstallHint(jsonBytes(R"({"requiredMicroAppId":"  "})")); },
       "app_payload_invalid: Invalid micro-app install hint."},
      {"hint with a 257-character reference", [] { parseMicroAppInstallHint(jsonBytes(R"({"requiredMicroAppId":"a","sessionRef":")" + std::string(257, 'x') + "\"}")); },
       "app_payload_invalid: Invalid micro-app install hint."},
  };
  for (const Case& c : cases) {
    // The rows share one assertion, so the trace is what names the failing case in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payloadRefusal(c.parse), c.refusal);
  }
}

// Probes the limit from both sides, then the bulk candidate, the missing sender and the hint
// mappings.
TEST(NearbyPayloads, CandidateSizeIsCheckedBeforeAnySound) {
  const Json message = {{"id", "m1"}, {"senderDid", "did:key:zA"}, {"recipientDid", "did:key:zB"},
                        {"preview", {{"title", "t"}}}, {"envelope", ""}};
  Json candidate = buildNearbyInboxCandidate(message, "AAAAAAAAAAAAAAAA");
  // The envelope is empty at this point, so its quotes are already counted. Each plain 'x' added
  // later needs no escaping and grows the text by exactly one byte.
  const std::size_t base = candidate.dump().size();
  struct Case {
    std::size_t total;
    bool bulk;
    const char* refusal;
  };
  // 65,536 is the largest size that passes. The two rows at 65,537 differ in the bulk flag alone,
  // which selects the wording of the refusal.
  for (const Case& c : {Case{65'536, false, ""}, Case{65'537, false, "Share is too large"},
                        Case{65'537, true, "Share manifest is too large"}}) {
    Json sized = candidate;
    // Pads up to the wanted total: if the base were 300 bytes, 65,236 letters would give 65,536.
    // The subtraction is unsigned, so the base must stay below the total.
    sized["envelope"] = std::string(c.total - base, 'x');
    // Stops the test if the padding missed its target, because the outcomes below would then say
    // nothing about the boundary.
    ASSERT_EQ(sized.dump().size(), c.total);
    const std::string outcome = payloadRefusal([&] { checkNearbyCandidateSize(sized, c.bulk); });
    // A substring search, since the outcome begins with the code and the message runs on after the
    // expected words. An empty expectation is found in any text, so the next line is what proves
    // that an accepted size gave no refusal.
    EXPECT_EQ(outcome.find(c.refusal) != std::string::npos, true) << outcome;
    EXPECT_EQ(outcome.empty(), c.refusal[0] == 0);
  }
  // The same message with a session id must carry the bulk profile, and the wire form must recover
  // the id from transportRef.
  const Json bulk = buildNearbyInboxCandidate(message, "AAAAAAAAAAAAAAAA", std::string("bulk-1"));
  EXPECT_EQ(bulk["transportRef"]["profile"], "nearby_bulk_webrtc");
  EXPECT_EQ(nearbyCandidateToInboxWire(bulk)["id"], "m1");
  // This message has an id but no senderDid, which must be refused before a candidate is built.
  EXPECT_EQ(payloadRefusal([] { buildNearbyInboxCandidate(Json{{"id", "m"}}, "s"); }),
            "app_payload_invalid: Nearby share is missing sender Key DID.");
  EXPECT_EQ(pxpIntentForAppHint(4), "contact_invite");
  EXPECT_EQ(pxpIntentForAppHint(6), "nearby_share");
  EXPECT_EQ(pxpIntentForAppHint(7), "generic");
  EXPECT_EQ(pxpTransferProfileForAppHint(5), std::optional<std::string>("nearby_inline"));
  EXPECT_EQ(pxpTransferProfileForAppHint(4), std::nullopt);
}

// Runs one invite against different vault situations, then takes back what the locked case
// stashed.
TEST(NearbyPayloads, RoutingContactInvites) {
  const Json invite = {{"v", 2}, {"keyDid", "did:key:zPeer"}, {"peerDid", "did:key:zPair"}};
  const PxpAppPayload payload{kPxpAppContactInvite, jsonBytes(invite.dump())};
  PxpPayloadStash stash;
  struct Case {
    const char* name;
    bool unlocked;
    std::string ownDid;
    bool known;
    bool verifies;
    const char* code;  // empty: routed
  };
  // "own invite" sets the vault's DID equal to the invite's keyDid, which is what triggers that
  // refusal. The locked row is the one that writes to the shared stash; the unlocked rows leave it
  // untouched.
  for (const Case& c : {Case{"new contact", true, "did:key:zSelf", false, true, ""},
                        Case{"own invite", true, "did:key:zPeer", false, true, "self_invite"},
                        Case{"known contact", true, "did:key:zSelf", true, true, "duplicate"},
                        Case{"bad signature", true, "did:key:zSelf", false, false, "invalid_invite"},
                        Case{"vault locked", false, "", false, true, ""}}) {
    SCOPED_TRACE(c.name);
    PxpRouteDeps deps;
    deps.stash = &stash;
    // Leaving this callback unset is what makes the vault count as locked; the other callbacks are
    // set in every row.
    if (c.unlocked) deps.vaultKeyDid = [&] { return std::optional<std::string>(c.ownDid); };
    deps.hasContactWithDid = [&](const std::string&) { return c.known; };
    // Throws a plain runtime_error, so the row also proves that routing turns foreign exceptions
    // into PxpContactInviteError.
    deps.verifyInvite = [&](const Json&) {
      if (!c.verifies) throw std::runtime_error("Contact invite signature is invalid.");
    };
    std::string code;
    try {
      const PxpRoute route = routePxpAppPayload(payload, deps);
      EXPECT_EQ(route.kind, "contact_invite");
      // An accepted invite is flagged as stashed exactly when the vault was locked. Rows that
      // refuse throw before reaching this line.
      EXPECT_EQ(route.stashedContactInvite, !c.unlocked);
    } catch (const PxpContactInviteError& error) {
      code = error.code();
      if (code == "invalid_invite") {
        // The verifier's own words must survive the conversion, not be replaced by the default
        // message.
        EXPECT_STREQ(error.what(), "Contact invite signature is invalid.");
      }
    }
    EXPECT_EQ(code, c.code);
  }
  // Heard while locked, offered once after unlock.
  EXPECT_EQ(stash.takeStashedPxpContactInvite(), std::optional<Json>(invite));
  // The first take emptied the stash, so the same invite cannot be offered twice.
  EXPECT_EQ(stash.takeStashedPxpContactInvite(), std::nullopt);
  // Stashing checks nothing, so a numeric keyDid goes in; taking it back applies the shape check
  // and yields nothing.
  stash.stashPxpContactInvite(Json{{"v", 2}, {"keyDid", 5}});
  EXPECT_EQ(stash.takeStashedPxpContactInvite(), std::nullopt);
}

TEST(NearbyPayloads, RoutingInboxCandidatesAndTheRest) {
  // Records transport kind, reference text and bulk state for each stored candidate, in call
  // order, so back() is the one just routed.
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> stored;
  PxpRouteDeps deps;
  deps.vaultKeyDid = [] { return std::optional<std::string>("did:key:zSelf"); };
  deps.persistInboxCandidate = [&](const Json& wire, const std::string& kind, const std::string& ref,
                                   std::optional<std::string> bulkState) {
    stored.emplace_back(kind, ref, bulkState);
    return wire["id"].get<std::string>();
  };
  const Json message = {{"id", "m1"}, {"senderDid", "did:key:zA"}, {"recipientDid", "did:key:zSelf"}};
  // The same message goes through both paths. Inline expects "pxp" with no bulk state, bulk
  // expects "pxp_bulk" waiting for chunks.
  for (const auto& [bulk, kind, state] : {std::tuple{false, "pxp", std::optional<std::string>()},
                                          std::tuple{true, "pxp_bulk", std::optional<std::string>("awaiting_chunks")}}) {
    const Json candidate = buildNearbyInboxCandidate(message, "AAAAAAAAAAAAAAAA",
                                                     bulk ? std::optional<std::string>("b1") : std::nullopt);
    const PxpRoute route = routePxpAppPayload({kPxpAppInboxCandidate, jsonBytes(candidate.dump())}, deps);
    EXPECT_EQ(route.kind, "inbox_candidate");
    EXPECT_EQ(route.inboxMessageId, "m1");
    EXPECT_EQ(std::get<0>(stored.back()), kind);
    EXPECT_EQ(std::get<2>(stored.back()), state);
    // Parsed before comparing, so the check is on the content of the reference and not on its
    // spelling as text.
    EXPECT_EQ(Json::parse(std::get<1>(stored.back())), candidate["transportRef"]);
  }
  PxpRouteDeps locked;
  // The body "{}" is no valid candidate either. Getting "vault_locked" shows that the vault is
  // checked before the body is parsed.
  EXPECT_EQ(payloadRefusal([&] { routePxpAppPayload({kPxpAppInboxCandidate, jsonBytes("{}")}, locked); }),
            "vault_locked: Unlock your vault to accept a nearby share.");
  // Unlocked, since the callback is set, but it answers nothing: this must be told apart from a
  // locked vault, again ahead of parsing.
  PxpRouteDeps noDid = deps;
  noDid.vaultKeyDid = [] { return std::optional<std::string>(); };
  EXPECT_EQ(payloadRefusal([&] { routePxpAppPayload({kPxpAppInboxCandidate, jsonBytes("{}")}, noDid); }),
            "no_key_did: This vault has no Key DID.");
  // Routed with the locked dependencies, so a hint gets through without a vault. The expected JSON
  // has no catalogUrl or sessionRef because unset fields are omitted.
  const PxpRoute hint = routePxpAppPayload({kPxpAppMicroAppSession, jsonBytes(R"({"requiredMicroAppId":"app"})")}, locked);
  EXPECT_EQ(hint.toJson(), Json::parse(R"({"kind":"micro_app_session","microAppInstallHint":{"requiredMicroAppId":"app"},"stashedMicroAppInstallHint":true})"));
  // An empty body is no JSON, yet nothing is thrown, because an unknown type is answered without
  // reading it.
  EXPECT_EQ(routePxpAppPayload({"pxp.app.other", {}}, locked).kind, "unsupported");
}

}  // namespace nearby_payloads_test
}  // namespace obx::core::nearby
