/*
 * Turns received application bodies into checked values or coded refusals, and builds the JSON for
 * outgoing ones. Bodies are read through readJson, and the parsers then test the shape before they
 * index, because nlohmann's const operator[] needs the key to exist. routePxpAppPayload picks the
 * branch by application type and leaves verifying and storing to the callbacks in PxpRouteDeps; an
 * unset vaultKeyDid is how it knows the vault is locked. The one thing kept between calls is a
 * single invite in PxpPayloadStash, filled by routing while locked and emptied when taken.
 */
#include "core/nearby/nearby_payloads.h"

namespace obx::core::nearby {

namespace {

constexpr const char* kPayloadInvalid = "app_payload_invalid";
constexpr std::size_t kMaxSessionRef = 256;
constexpr int kMaxJsonDepth = 64;

[[noreturn]] void payloadFail(const std::string& message, const char* code = kPayloadInvalid) {
  throw pxpError(code, message);
}

// Depth counts steps down from the root: 5 gives 0, [5] gives 1, and an empty array adds nothing
// below itself. The walk turns back at 65, so the recursion stays bounded however deep the value
// nests, and a result of 65 means "too deep" rather than the true depth.
std::size_t jsonDepth(const Json& value, int depth = 0) {
  if (depth > kMaxJsonDepth) return static_cast<std::size_t>(depth);
  std::size_t deepest = static_cast<std::size_t>(depth);
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, jsonDepth(item, depth + 1));
  return deepest;
}

// The body as a JSON value, or nothing for bytes that are no JSON (or nest deeper than 64).
std::optional<Json> readJson(ByteView body) {
  // The last argument turns parse exceptions off, so malformed bytes come back as a discarded
  // value and each caller can refuse with its own message.
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || jsonDepth(value) > kMaxJsonDepth) return std::nullopt;
  return value;
}

// The contains test must come first, since indexing a const object by a missing key is undefined.
// It is also false for a value that is no object, so such a value is simply "not text".
bool isText(const Json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

bool isHttpsUrl(const std::string& text) {
  // The prefix is 8 characters long, so the size test asks for at least one more after it. The
  // match is case-sensitive, and a blank, tab or line break anywhere refuses the address.
  return text.rfind("https://", 0) == 0 && text.size() > 8 && text.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::string pxpIntentForAppHint(std::uint16_t appHint) {
  if (appHint == 4) return "contact_invite";
  if (appHint == 5 || appHint == 6) return "nearby_share";
  return "generic";
}

// Splits what pxpIntentForAppHint joins: 5 and 6 share one intent but travel by different
// profiles. Hint 4 has an intent and no profile.
std::optional<std::string> pxpTransferProfileForAppHint(std::uint16_t appHint) {
  if (appHint == 5) return std::string(kProfileNearbyInline);
  if (appHint == 6) return std::string(kProfileNearbyBulk);
  return std::nullopt;
}

Bytes encodePxpJsonPayload(const std::string& appType, const Json& value) {
  // dump throws nlohmann's own type_error, not a PxpError, when a string in the value is not valid
  // UTF-8.
  const std::string text = value.dump();
  return encodePxpAppPayload(appType, asBytes(text));
}

// The message id is written twice, as threadId and as transportRef.messageId;
// nearbyCandidateToInboxWire later takes the id from the latter. Missing optional fields become
// null, so the candidate has the same top-level keys whatever the message held.
Json buildNearbyInboxCandidate(const Json& message, const std::string& sid,
                               const std::optional<std::string>& bulkSessionId) {
  if (!message.is_object() || !isText(message, "senderDid") || message["senderDid"].get<std::string>().empty())
    payloadFail("Nearby share is missing sender Key DID.");
  Json transportRef = {{"kind", "pxp"}, {"sid", sid}, {"messageId", message.value("id", "")}};
  // The profile is set together with the session id. Routing looks at the profile alone to tell a
  // bulk share from an inline one.
  if (bulkSessionId) {
    transportRef["profile"] = kProfileNearbyBulk;
    transportRef["bulkSessionId"] = *bulkSessionId;
  }
  return Json{{"v", 1},
              {"messageType", "asset_share_pending"},
              {"threadId", message.value("id", "")},
              {"senderDid", message["senderDid"]},
              {"recipientDid", message.value("recipientDid", Json())},
              {"transportRef", transportRef},
              {"preview", message.value("preview", Json())},
              {"envelope", message.value("envelope", Json())}};
}

void checkNearbyCandidateSize(const Json& candidate, bool bulk) {
  // Measures the compact dump, the same form encodePxpJsonPayload writes. Exactly 65,536 bytes
  // pass and 65,537 are refused.
  if (candidate.dump().size() <= kPxpInlineMaxBytes) return;
  payloadFail(bulk ? "Share manifest is too large for nearby transfer. Use a file export or share link instead."
                   : "Share is too large for nearby transfer. Use a file export or share link instead.",
              "share_too_large");
}

Json parseNearbyInboxCandidate(ByteView body) {
  const std::optional<Json> value = readJson(body);
  // The object test has to precede value(), which throws nlohmann's type_error on other kinds. A
  // missing "v" reads as null and so fails the comparison with 1, as does the text "1".
  if (!value || !value->is_object() || value->value("v", Json()) != Json(1) || !isText(*value, "messageType"))
    payloadFail("Invalid nearby inbox candidate.");
  const std::string type = (*value)["messageType"];
  if (type != "asset_share_pending" && type != "issuance_issue_v1") payloadFail("Invalid nearby inbox candidate.");
  // nearbyCandidateToInboxWire indexes transportRef.messageId without looking, so its presence is
  // settled here.
  if (!value->contains("transportRef") || !(*value)["transportRef"].is_object() ||
      !isText((*value)["transportRef"], "messageId"))
    payloadFail("Invalid nearby inbox candidate.");
  return *value;
}

// Expects a candidate that has messageType and transportRef.messageId, as
// parseNearbyInboxCandidate ensures. transportRef and threadId are left out of the result; routing
// hands transportRef to storage separately.
Json nearbyCandidateToInboxWire(const Json& candidate) {
  return Json{{"v", 1},
              {"id", candidate["transportRef"]["messageId"]},
              {"messageType", candidate["messageType"]},
              {"senderDid", candidate.value("senderDid", Json())},
              {"recipientDid", candidate.value("recipientDid", Json())},
              {"preview", candidate.value("preview", Json())},
              {"envelope", candidate.value("envelope", Json())}};
}

WebrtcSdp parseWebrtcSdp(ByteView body) {
  const std::optional<Json> value = readJson(body);
  // The type is judged before the text, so a body wrong in both reports the type. Other WebRTC
  // types such as "pranswer" are refused too.
  if (!value || !value->is_object() || !isText(*value, "type") ||
      ((*value)["type"] != "offer" && (*value)["type"] != "answer"))
    payloadFail("Invalid WebRTC SDP message type.");
  if (!isText(*value, "sdp") || (*value)["sdp"].get<std::string>().empty()) payloadFail("Invalid WebRTC SDP payload.");
  return {(*value)["type"], (*value)["sdp"]};
}

BulkReady parseBulkReady(ByteView body) {
  const std::optional<Json> value = readJson(body);
  if (!value || !value->is_object() || value->value("v", Json()) != Json(1) || !isText(*value, "bulkSessionId") ||
      !isText(*value, "threadId") || !value->contains("attachmentCount") || !(*value)["attachmentCount"].is_number())
    payloadFail("Invalid bulk ready payload.");
  // The count is held as a double whatever number form the JSON used: 2 becomes 2.0, which
  // bulkReadyToJson writes back as a floating-point number that still compares equal to 2.
  return {(*value)["bulkSessionId"], (*value)["threadId"], (*value)["attachmentCount"].get<double>()};
}

Json bulkReadyToJson(const BulkReady& ready) {
  return Json{{"v", 1},
              {"bulkSessionId", ready.bulkSessionId},
              {"threadId", ready.threadId},
              {"attachmentCount", ready.attachmentCount}};
}

MicroAppInstallHint parseMicroAppInstallHint(ByteView body) {
  const std::optional<Json> value = readJson(body);
  if (!value || !value->is_object() || !isText(*value, "requiredMicroAppId"))
    payloadFail("Invalid micro-app install hint.");
  MicroAppInstallHint hint;
  hint.requiredMicroAppId = (*value)["requiredMicroAppId"];
  // This position serves just to detect an empty or all-blank id. The id itself is kept as
  // received, surrounding blanks included.
  const auto trimmed = hint.requiredMicroAppId.find_first_not_of(" \t\r\n");
  if (trimmed == std::string::npos) payloadFail("Invalid micro-app install hint.");
  // An explicit null counts as absent, here and for sessionRef, while a present value of the wrong
  // kind refuses the whole hint.
  if (value->contains("catalogUrl") && !(*value)["catalogUrl"].is_null()) {
    if (!isText(*value, "catalogUrl") || !isHttpsUrl((*value)["catalogUrl"]))
      payloadFail("Invalid micro-app install hint.");
    hint.catalogUrl = (*value)["catalogUrl"];
  }
  if (value->contains("sessionRef") && !(*value)["sessionRef"].is_null()) {
    if (!isText(*value, "sessionRef")) payloadFail("Invalid micro-app install hint.");
    const std::string ref = (*value)["sessionRef"];
    // The length is counted in bytes of UTF-8, so 256 ASCII characters fit but 129 two-byte ones
    // (258 bytes) do not.
    if (ref.empty() || ref.size() > kMaxSessionRef || ref.find_first_not_of(" \t\r\n") == std::string::npos)
      payloadFail("Invalid micro-app install hint.");
    hint.sessionRef = ref;
  }
  return hint;
}

// Unset fields are omitted rather than written as null; parseMicroAppInstallHint reads both forms
// alike.
Json microAppInstallHintToJson(const MicroAppInstallHint& hint) {
  Json out = {{"requiredMicroAppId", hint.requiredMicroAppId}};
  if (hint.catalogUrl) out["catalogUrl"] = *hint.catalogUrl;
  if (hint.sessionRef) out["sessionRef"] = *hint.sessionRef;
  return out;
}

std::optional<Json> PxpPayloadStash::takeStashedPxpContactInvite() {
  std::optional<std::string> text = std::move(invite_);
  // Moving from an optional leaves it engaged, so without this reset a second take would still
  // find an entry. Emptying it before the checks also means an invite that fails them is dropped,
  // not offered again.
  invite_.reset();
  if (!text) return std::nullopt;
  const std::optional<Json> value = readJson(asBytes(*text));
  if (!value || !value->is_object() || value->value("v", Json()) != Json(2) || !isText(*value, "keyDid") ||
      !isText(*value, "peerDid"))
    return std::nullopt;
  return value;
}

// Writes just the fields that belong to the current kind, so defaults in the others never show. An
// unsupported route, or a session without a hint, yields the kind alone.
Json PxpRoute::toJson() const {
  Json out = {{"kind", kind}};
  if (kind == "contact_invite") {
    out["contactInvite"] = contactInvite;
    if (stashedContactInvite) out["stashedContactInvite"] = true;
  } else if (kind == "inbox_candidate") {
    out["inboxMessageId"] = inboxMessageId;
  } else if (kind == "webrtc_sdp") {
    out["webrtcSdp"] = {{"type", webrtcSdp.type}, {"sdp", webrtcSdp.sdp}};
  } else if (kind == "bulk_ready") {
    out["bulkReady"] = bulkReadyToJson(bulkReady);
  } else if (kind == "micro_app_session" && microAppInstallHint) {
    out["microAppInstallHint"] = microAppInstallHintToJson(*microAppInstallHint);
    out["stashedMicroAppInstallHint"] = true;
  }
  return out;
}

// Returns the filled route, or throws as soon as a check fails. Inbox candidates need an unlocked
// vault; the SDP, bulk-ready and micro-app branches do not consult it.
PxpRoute routePxpAppPayload(const PxpAppPayload& payload, const PxpRouteDeps& deps) {
  PxpRoute route;
  const bool unlocked = static_cast<bool>(deps.vaultKeyDid);
  if (payload.appType == kPxpAppContactInvite) {
    const std::optional<Json> invite = readJson(payload.body);
    if (!invite || !invite->is_object() || invite->value("v", Json()) != Json(2) || !isText(*invite, "keyDid") ||
        !isText(*invite, "peerDid"))
      throw PxpContactInviteError("invalid_invite", "Invalid contact invite.");
    const std::string keyDid = (*invite)["keyDid"];
    // A locked vault, or one without a Key DID, gives nothing here, and the self-invite check is
    // then passed over.
    const std::optional<std::string> own = unlocked ? deps.vaultKeyDid() : std::nullopt;
    if (own && *own == keyDid) throw PxpContactInviteError("self_invite", "You cannot accept your own contact invite.");
    if (deps.verifyInvite) {
      try {
        deps.verifyInvite(*invite);
      } catch (const std::exception& error) {
        // Whatever the verifier throws is recast as "invalid_invite", so callers have one error
        // type to handle. Its text is kept unless empty.
        const std::string message = error.what();
        throw PxpContactInviteError("invalid_invite", message.empty() ? "Invalid contact invite." : message);
      }
    }
    if (unlocked && deps.hasContactWithDid && deps.hasContactWithDid(keyDid))
      throw PxpContactInviteError("duplicate", "A contact with this Key DID already exists.");
    route.kind = "contact_invite";
    route.contactInvite = *invite;
    // Comes after the checks above, so a refused invite is never stashed. A later invite replaces
    // an earlier one, and with no stash supplied the invite is still routed with the flag left
    // false.
    if (!unlocked && deps.stash != nullptr) {
      deps.stash->stashPxpContactInvite(*invite);
      route.stashedContactInvite = true;
    }
    return route;
  }
  if (payload.appType == kPxpAppInboxCandidate) {
    // Tested before the body is read, so a locked vault answers "vault_locked" even for a
    // malformed candidate. A missing storage callback gets the same answer.
    if (!unlocked || !deps.persistInboxCandidate)
      payloadFail("Unlock your vault to accept a nearby share.", "vault_locked");
    if (!deps.vaultKeyDid()) payloadFail("This vault has no Key DID.", "no_key_did");
    const Json candidate = parseNearbyInboxCandidate(payload.body);
    const Json& ref = candidate["transportRef"];
    // A missing profile, or one that is not text, compares unequal and the share is handled as
    // inline.
    const bool bulk = ref.value("profile", Json()) == Json(kProfileNearbyBulk);
    route.kind = "inbox_candidate";
    route.inboxMessageId =
        deps.persistInboxCandidate(nearbyCandidateToInboxWire(candidate), bulk ? "pxp_bulk" : "pxp", ref.dump(),
                                   bulk ? std::optional<std::string>("awaiting_chunks") : std::nullopt);
    return route;
  }
  if (payload.appType == kPxpAppWebrtcSdp) {
    route.kind = "webrtc_sdp";
    route.webrtcSdp = parseWebrtcSdp(payload.body);
    return route;
  }
  if (payload.appType == kPxpAppBulkReady) {
    route.kind = "bulk_ready";
    route.bulkReady = parseBulkReady(payload.body);
    return route;
  }
  if (payload.appType == kPxpAppMicroAppSession) {
    route.kind = "micro_app_session";
    route.microAppInstallHint = parseMicroAppInstallHint(payload.body);
    return route;
  }
  // An unknown type is an ordinary result, not an error, and its body is not looked at.
  route.kind = "unsupported";
  return route;
}

}  // namespace obx::core::nearby
