/*
 * Translates messages between their envelope structures and a compact binary frame. Encoding looks
 * the action up in kActions, lets the family's writer build the payload, then puts header,
 * optional fields, payload and signature trailer around it; decoding walks the same path back and
 * checks each part. Fields carry no names on the wire, so each writer and its reader must handle
 * the same fields in the same order. Inbox bodies pass through JSON objects, and two conversion
 * functions link inbox messages to wire envelopes. The shared state is constant tables, whose
 * codes and positions are part of the format.
 */
#include "core/codec/message_wire.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using nlohmann::json;

// Each row gives the wire code, the action name, the family that fixes the payload layout, and
// whether a signature trailer is allowed, which holds for exactly the inbox rows. Codes must stay
// unique and keep their meaning, since frames carry nothing else to name the action. Code 5 has no
// row, so a frame with it is refused. The lookups hand out pointers into this table.
const std::vector<VaultMessageActionInfo> kActions = {
    {1, "asset_share_pending", PayloadFamily::InboxEnvelope, true},
    {2, "presentation_sign_request", PayloadFamily::InboxEnvelope, true},
    {3, "contact_invite_v2", PayloadFamily::ContactInvite, false},
    {4, "vault_replica_setup_v1", PayloadFamily::ReplicaSetup, false},
    {6, "vault_replica_enroll_v1", PayloadFamily::ReplicaEnroll, false},
    {7, "hosted_share_open_v1", PayloadFamily::HostedShareOpen, false},
    {8, "issuance_issue_v1", PayloadFamily::InboxEnvelope, true},
    {9, "inline_share_blob_v1", PayloadFamily::InlineShareBlob, false},
    {10, "lan_sync_session_v1", PayloadFamily::LanSyncSession, false},
    {11, "replica_sync_session_v1", PayloadFamily::ReplicaSyncSession, false},
    {12, "program_slice_sync_v1", PayloadFamily::InboxEnvelope, true},
    {13, "issuance_ttl_proof_v1", PayloadFamily::IssuanceTtlProof, false},
    {14, "program_redeem_v1", PayloadFamily::InboxEnvelope, true},
    {15, "program_redeem_ack_v1", PayloadFamily::InboxEnvelope, true},
    {16, "feed_subscribe_request_v1", PayloadFamily::InboxEnvelope, true},
    {17, "feed_subscribe_ack_v1", PayloadFamily::InboxEnvelope, true},
    {18, "feed_entry_v1", PayloadFamily::InboxEnvelope, true},
    {19, "feed_entry_revoke_v1", PayloadFamily::InboxEnvelope, true},
    {20, "feed_key_rotation_v1", PayloadFamily::InboxEnvelope, true},
    {21, "feed_archive_v1", PayloadFamily::InboxEnvelope, true},
    {22, "feed_subscription_revoke_v1", PayloadFamily::InboxEnvelope, true},
    {23, "contact_profile_push_v1", PayloadFamily::InboxEnvelope, true},
    {24, "contact_profile_revoke_v1", PayloadFamily::InboxEnvelope, true},
    {25, "pxp_session_v2", PayloadFamily::PxpBootstrap, false},
};

// Counts as an inbox action in isInboxAction but has no row in kActions, so there is no wire code
// to encode it with.
constexpr std::string_view kLegacyReleaseAvailable = "legacy_release_available";
// A slug's wire code is its position plus one: "crypto" is 1 and "note" is 5. Reordering or
// inserting would change the meaning of frames already written.
constexpr std::array<std::string_view, 5> kCategorySlugs = {"crypto", "bank", "document", "credential", "note"};
// Announces that the slug follows as text. The list of known slugs has to stay short enough never
// to reach this code.
constexpr std::uint8_t kCategorySlugCode = 255;

// Marked noreturn so that functions with a result may end in it. decodeMessageWire passes this
// error class on with its text, while other errors from a payload are replaced by a general one.
[[noreturn]] void payloadError(const std::string& message) { throw PayloadCodecError(message); }

// ---- small shared pieces ----

template <std::size_t N>
std::optional<std::uint8_t> positionOf(const std::string_view (&names)[N], std::string_view name) {
  // The position found is what goes on the wire, so the order of these name lists is fixed. The
  // cast holds for lists of up to 256 names.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// Absent and empty slugs both become 0. "bank" becomes the single byte 2, and a slug outside the
// list becomes 255 followed by its text.
void writeCategory(WireWriter& w, const std::optional<std::string>& slug) {
  if (!slug || slug->empty()) return w.pushU8(0);
  for (std::size_t i = 0; i < kCategorySlugs.size(); ++i)
    if (kCategorySlugs[i] == *slug) return w.pushU8(i + 1);
  w.pushU8(kCategorySlugCode);
  w.pushUtf8(*slug);
}

// A code between the known slugs and 255, such as 6, reads as no category instead of failing, and
// no text is expected after it.
std::optional<std::string> readCategory(WireReader& r) {
  const std::uint8_t code = r.readU8();
  if (code >= 1 && code <= kCategorySlugs.size()) return std::string(kCategorySlugs[code - 1]);
  if (code == kCategorySlugCode) return r.readOptionalUtf8();
  return std::nullopt;
}

// A 0/1 presence or choice byte; any other value is a malformed payload.
bool readFlagByte(WireReader& r) {
  const std::uint8_t flag = r.readU8();
  if (flag > 1) throw WireBinaryError("Invalid presence byte.");
  return flag == 1;
}

// Counts and times in a body are JSON numbers: a value a double cannot hold exactly is malformed.
std::uint64_t readBodyU64(WireReader& r) {
  const std::uint64_t value = r.readU64();
  if (value > static_cast<std::uint64_t>(kMaxSafeInteger)) throw WireBinaryError("Wire integer exceeds 2^53 - 1.");
  return value;
}

// A missing label list and an empty one are both written as count 0 and read back as missing.
void writePreview(WireWriter& w, const MessagePreview& preview) {
  writeCategory(w, preview.category);
  w.pushOptionalUtf8(preview.titleHint);
  w.pushOptionalUtf8(preview.summary);
  const auto& labels = preview.fieldLabels;
  const std::size_t count = labels ? labels->size() : 0;
  // The count has one byte; without this check 256 labels would be announced as 0 and the labels
  // would be read as the fields that follow.
  if (count > 255) payloadError("Too many preview field labels.");
  w.pushU8(count);
  if (labels)
    for (const auto& label : *labels) w.pushUtf8(label);
}

// The order must mirror writePreview. The list is created just for a count above 0, and the
// byte-sized loop counter cannot wrap because it stops at the count, 255 at most.
MessagePreview readPreview(WireReader& r) {
  MessagePreview preview;
  preview.category = readCategory(r);
  preview.titleHint = r.readOptionalUtf8();
  preview.summary = r.readOptionalUtf8();
  const std::uint8_t count = r.readU8();
  if (count > 0) {
    preview.fieldLabels.emplace();
    for (std::uint8_t i = 0; i < count; ++i) preview.fieldLabels->push_back(r.readUtf8());
  }
  return preview;
}

// ---- JSON body access (inbox envelopes) ----

bool isBlankWireText(const std::string& text) {
  // Empty text is blank too, because all_of holds for an empty range. Besides the space, the bytes
  // 9 to 13 count (tab to carriage return). Bytes are taken as unsigned, so parts of multi-byte
  // characters are never blank.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); });
}

// A value of another type, including null, is treated as if the key were missing.
std::optional<std::string> textField(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Despite the name, a missing text is not refused here but becomes empty. Whether that is an error
// is decided where the value is used, for example by the lookup in programKindCodeOr.
std::string requiredText(const json& body, const char* key) { return textField(body, key).value_or(""); }

// A missing or non-numeric value gives nothing, and callers choose a default. A number must be
// whole and between 0 and 2^53 - 1: 3.0 gives 3, while -1 and 2.5 throw.
std::optional<std::uint64_t> countField(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // as well.
  if (!(value >= 0) || value > static_cast<double>(kMaxSafeInteger) || std::floor(value) != value)
    throw WireBinaryError(fmt::format("Invalid {} value.", key));
  return static_cast<std::uint64_t>(value);
}

// An absent value leaves the key out; it is not stored as null.
void setOptionalText(json& body, const char* key, const std::optional<std::string>& value) {
  if (value) body[key] = *value;
}

// v2v block: ciphertext (u32 length), IV and salt (byte length each).
bool hasV2v(const json& body) {
  // The block counts as present when all three texts are there. With one or two of them the
  // writers leave the whole block out, without an error.
  return textField(body, "v2vCiphertext") && textField(body, "v2vIv") && textField(body, "v2vSalt");
}

// Turns the decoder's error into a payload error that names the key. A missing key decodes as
// empty text.
Bytes decodeBase64Field(const json& body, const char* key) {
  try {
    return util::base64Decode(requiredText(body, key));
  } catch (const core::Error&) {
    payloadError(fmt::format("Invalid {} encoding.", key));
  }
}

// All three values are decoded and measured before the first push. IV and salt have one length
// byte each, hence the limit of 255. A 48-byte ciphertext with a 12-byte IV and a 16-byte salt
// takes 4 + 48 + 1 + 12 + 1 + 16 = 82 bytes.
void writeV2v(WireWriter& w, const json& body) {
  const Bytes ciphertext = decodeBase64Field(body, "v2vCiphertext");
  const Bytes iv = decodeBase64Field(body, "v2vIv");
  const Bytes salt = decodeBase64Field(body, "v2vSalt");
  if (iv.size() > 255) payloadError("Invalid v2v IV length.");
  if (salt.size() > 255) payloadError("Invalid v2v salt length.");
  w.pushLengthPrefixedBytes(ciphertext);
  w.pushU8(iv.size());
  w.pushBytes(iv);
  w.pushU8(salt.size());
  w.pushBytes(salt);
}

void readV2v(WireReader& r, json& body) {
  body["v2vCiphertext"] = util::base64Encode(r.readLengthPrefixedBytes());
  // The inner call runs first and consumes the length byte, so the outer one reads exactly that
  // many bytes after it. The salt is read the same way.
  body["v2vIv"] = util::base64Encode(r.readBytes(r.readU8()));
  body["v2vSalt"] = util::base64Encode(r.readBytes(r.readU8()));
}

// The flag keeps absent and empty apart: absent is the single byte 0, empty text is 1 followed by
// an empty text. Fields written with pushOptionalUtf8 lose that difference.
void writeOptionalTextWithFlag(WireWriter& w, const std::optional<std::string>& text) {
  if (!text) return w.pushU8(0);
  w.pushU8(1);
  w.pushUtf8(*text);
}

std::optional<std::string> readOptionalTextWithFlag(WireReader& r) {
  if (!readFlagByte(r)) return std::nullopt;
  return r.readUtf8();
}

// The caller supplies the message so that the error says which payload was at fault.
std::uint8_t programKindCodeOr(const json& body, const std::string& message) {
  const auto code = programKindCode(requiredText(body, "programKind"));
  if (!code) payloadError(message);
  return *code;
}

// The bound is tested before indexing, because the code comes straight from the frame.
std::string programKindOr(std::uint8_t code, const std::string& message) {
  if (code >= std::size(kProgramKinds)) payloadError(message);
  return std::string(kProgramKinds[code]);
}

// ---- inbox bodies ----

void writeAssetSharePending(WireWriter& w, const json& body) {
  const bool v2v = hasV2v(body);
  const auto shareFile = textField(body, "shareFileJson");
  // Bit 1 says that a v2v block follows, bit 2 that a share file follows. With both the byte is 3,
  // and the block comes first.
  w.pushU8((v2v ? 1 : 0) | (shareFile ? 2 : 0));
  writeCategory(w, textField(body, "category"));
  w.pushOptionalUtf8(textField(body, "titleHint"));
  if (v2v) {
    // The mode byte belongs to the v2v block: "file" is 2, and any other or missing mode is 1.
    w.pushU8(textField(body, "shareMode") == std::optional<std::string>("file") ? 2 : 1);
    writeV2v(w, body);
  }
  if (shareFile) w.pushUtf8(*shareFile);
}

// Both content bits are tested separately because a message may carry either part, both or
// neither.
json readAssetSharePending(WireReader& r) {
  json body = json::object();
  const std::uint8_t contents = r.readU8();
  setOptionalText(body, "category", readCategory(r));
  setOptionalText(body, "titleHint", r.readOptionalUtf8());
  if (contents & 1) {
    body["shareMode"] = r.readU8() == 2 ? "file" : "v2v";
    readV2v(r, body);
  }
  if (contents & 2) {
    body["shareFileJson"] = r.readUtf8();
    // Without a v2v block there is no mode byte, and a share file alone means mode "file". When
    // the block is present, the mode read with it stands.
    if (!(contents & 1)) body["shareMode"] = "file";
  }
  return body;
}

void writePresentationSignRequest(WireWriter& w, const json& body) {
  w.pushUuid(requiredText(body, "requestId"));
  w.pushUuid(requiredText(body, "assetId"));
  // Entries that are not text are dropped first, so the count byte matches the ids that are really
  // written.
  std::vector<std::string> fieldIds;
  if (const auto it = body.find("fieldIds"); it != body.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) fieldIds.push_back(id.get<std::string>());
  if (fieldIds.size() > 255) payloadError("Too many presentation field ids.");
  w.pushU8(fieldIds.size());
  for (const auto& id : fieldIds) w.pushUtf8(id);
  w.pushUtf8(requiredText(body, "challengeNonce"));
  w.pushOptionalUtf8(textField(body, "note"));
}

json readPresentationSignRequest(WireReader& r) {
  json body = json::object();
  body["requestId"] = r.readUuid();
  body["assetId"] = r.readUuid();
  json fieldIds = json::array();
  // The count is read once, in the loop's initializer, before the first id.
  for (std::uint8_t i = 0, count = r.readU8(); i < count; ++i) fieldIds.push_back(r.readUtf8());
  body["fieldIds"] = std::move(fieldIds);
  body["challengeNonce"] = r.readUtf8();
  setOptionalText(body, "note", r.readOptionalUtf8());
  return body;
}

void writeIssuanceIssue(WireWriter& w, const json& body) {
  const bool v2v = hasV2v(body);
  // The v2v block comes last, but its flag comes first, so the reader knows from the start whether
  // to expect it.
  w.pushU8(v2v ? 1 : 0);
  w.pushUuid(requiredText(body, "issuanceId"));
  w.pushU8(programKindCodeOr(body, "Invalid program kind in issuance issue payload."));
  writeOptionalTextWithFlag(w, textField(body, "externalRef"));
  // A missing time is written as 0 and reads back as 0, not as missing.
  w.pushU64(countField(body, "lastUpdatedAt").value_or(0));
  if (v2v) writeV2v(w, body);
}

json readIssuanceIssue(WireReader& r) {
  json body = json::object();
  const bool v2v = readFlagByte(r);
  body["issuanceId"] = r.readUuid();
  body["programKind"] = programKindOr(r.readU8(), "Invalid program kind in issuance issue payload.");
  setOptionalText(body, "externalRef", readOptionalTextWithFlag(r));
  body["lastUpdatedAt"] = readBodyU64(r);
  if (v2v) readV2v(r, body);
  return body;
}

// Entries that are not text stay in the list as empty text, so they are looked up like the others
// in writeDelegationGrant and do not vanish unnoticed.
std::vector<std::string> scopeList(const json& body) {
  std::vector<std::string> scopes;
  if (const auto it = body.find("delegationScopes"); it != body.end() && it->is_array())
    for (const auto& scope : *it) scopes.push_back(scope.is_string() ? scope.get<std::string>() : std::string());
  return scopes;
}

// A grant needs a verifier that is not blank and at least one scope. Otherwise a single 0 byte
// stands for "no grant", and the two times in the body are not looked at.
void writeDelegationGrant(WireWriter& w, const json& body) {
  const auto verifier = textField(body, "verifierKeyDid");
  const auto scopes = scopeList(body);
  const bool blank = !verifier || isBlankWireText(*verifier);
  if (blank || scopes.empty()) return w.pushU8(0);
  if (scopes.size() > 255) payloadError("Too many delegation scopes.");
  w.pushU8(1);
  w.pushUtf8(*verifier);
  w.pushU8(scopes.size());
  for (const auto& scope : scopes) {
    const auto code = positionOf(kDelegationScopes, scope);
    // Throwing halfway through is harmless to the output: the writer is local to encodePayload, so
    // the bytes pushed so far are discarded with it.
    if (!code) payloadError("Invalid delegation scope.");
    w.pushU8(*code);
  }
  // The end time has a flag because a grant without one must stay distinct from one that ends at
  // 0. The creation time has no flag and defaults to 0.
  const auto validUntil = countField(body, "delegationValidUntil");
  w.pushU8(validUntil ? 1 : 0);
  if (validUntil) w.pushU64(*validUntil);
  w.pushU64(countField(body, "delegationCreatedAt").value_or(0));
}

// Absence leaves all grant keys out of the body. The flag is not read with readFlagByte so that a
// wrong value gets its own message.
void readDelegationGrant(WireReader& r, json& body) {
  const std::uint8_t flag = r.readU8();
  if (flag == 0) return;
  if (flag != 1) payloadError("Invalid delegation grant flag.");
  body["verifierKeyDid"] = r.readUtf8();
  json scopes = json::array();
  for (std::uint8_t i = 0, count = r.readU8(); i < count; ++i) {
    const std::uint8_t code = r.readU8();
    // Scope codes are positions in kDelegationScopes, so a code beyond the list cannot be turned
    // into a name.
    if (code >= std::size(kDelegationScopes)) payloadError("Invalid delegation scope in slice sync payload.");
    scopes.push_back(std::string(kDelegationScopes[code]));
  }
  // No writer makes a grant without a verifier or without scopes; one on the wire is malformed.
  if (scopes.empty() || isBlankWireText(body["verifierKeyDid"].get<std::string>()))
    throw WireBinaryError("Delegation grant without verifier or scopes.");
  body["delegationScopes"] = std::move(scopes);
  if (readFlagByte(r)) body["delegationValidUntil"] = readBodyU64(r);
  body["delegationCreatedAt"] = readBodyU64(r);
}

void writeProgramSliceSync(WireWriter& w, const json& body) {
  const bool v2v = hasV2v(body);
  w.pushU8(v2v ? 1 : 0);
  w.pushUuid(requiredText(body, "issuanceId"));
  w.pushUuid(requiredText(body, "programId"));
  w.pushUuid(requiredText(body, "delegationId"));
  // Anything but "full", including a missing kind, is written as 1 and reads back as "delta".
  w.pushU8(textField(body, "syncKind") == std::optional<std::string>("full") ? 0 : 1);
  w.pushU64(countField(body, "lastSeq").value_or(0));
  w.pushU8(programKindCodeOr(body, "Invalid program kind in slice sync payload."));
  writeOptionalTextWithFlag(w, textField(body, "externalRef"));
  // Unlike the sync kind, an unknown status is refused, as there is no default that could stand
  // for it.
  const auto status = positionOf(kIssuanceStatuses, requiredText(body, "issuanceStatus"));
  if (!status) payloadError("Invalid issuance status.");
  w.pushU8(*status);
  writeOptionalTextWithFlag(w, textField(body, "holderKeyDid"));
  writeDelegationGrant(w, body);
  if (v2v) writeV2v(w, body);
}

// Follows writeProgramSliceSync field by field. The grant has a variable length, so it must be
// read completely before the v2v block can be found.
json readProgramSliceSync(WireReader& r) {
  json body = json::object();
  const bool v2v = readFlagByte(r);
  body["issuanceId"] = r.readUuid();
  body["programId"] = r.readUuid();
  body["delegationId"] = r.readUuid();
  const std::uint8_t kind = r.readU8();
  if (kind > 1) payloadError("Invalid program slice sync kind.");
  body["syncKind"] = kind == 0 ? "full" : "delta";
  body["lastSeq"] = readBodyU64(r);
  body["programKind"] = programKindOr(r.readU8(), "Invalid program kind in slice sync payload.");
  setOptionalText(body, "externalRef", readOptionalTextWithFlag(r));
  const std::uint8_t status = r.readU8();
  if (status >= std::size(kIssuanceStatuses)) payloadError("Invalid issuance status in slice sync payload.");
  body["issuanceStatus"] = std::string(kIssuanceStatuses[status]);
  setOptionalText(body, "holderKeyDid", readOptionalTextWithFlag(r));
  readDelegationGrant(r, body);
  if (v2v) readV2v(r, body);
  return body;
}

// program_redeem_v1 and its acknowledgement: a has-v2v byte, UUIDs, the v2v block.
void writeUuidsWithV2v(WireWriter& w, const json& body, std::initializer_list<const char*> keys) {
  const bool v2v = hasV2v(body);
  w.pushU8(v2v ? 1 : 0);
  // The keys themselves are not written, so their order is the format. The lists in writeInboxBody
  // and readInboxBody must stay identical for each action.
  for (const char* key : keys) w.pushUuid(requiredText(body, key));
  if (v2v) writeV2v(w, body);
}

json readUuidsWithV2v(WireReader& r, std::initializer_list<const char*> keys) {
  json body = json::object();
  const bool v2v = readFlagByte(r);
  for (const char* key : keys) body[key] = r.readUuid();
  if (v2v) readV2v(r, body);
  return body;
}

// What readJsonBody demands of an action whose body travels as JSON text: texts that must be
// present and not blank, numbers that must be present and finite, and whether a signature text is
// carried over.
struct JsonBodyRule {
  std::string_view action;
  std::vector<const char*> texts;
  std::vector<const char*> numbers;
  bool signature;
};

// The two contact_profile rows demand nothing; their fields are optional and are picked out by
// name in readJsonBody.
const std::vector<JsonBodyRule> kJsonBodyRules = {
    {"feed_subscribe_request_v1", {"feedId", "feedTitle", "subscriberKeyDid", "subscriberPeerDid", "threadId"},
     {"createdAt"}, false},
    {"feed_subscribe_ack_v1", {"feedId", "publisherKeyDid", "wrappedContentKey", "threadId"}, {"createdAt"}, false},
    {"feed_entry_v1", {"feedId", "entryId", "publisherKeyDid", "encryptedPayload"}, {"publishedAt"}, true},
    {"feed_entry_revoke_v1", {"feedId", "entryId", "publisherKeyDid"}, {"revokedAt"}, true},
    {"feed_key_rotation_v1", {"feedId", "publisherKeyDid", "wrappedContentKey"}, {"rotationSeq", "rotatedAt"}, false},
    {"feed_archive_v1", {"feedId", "publisherKeyDid"}, {"archivedAt"}, true},
    {"feed_subscription_revoke_v1", {"feedId", "publisherKeyDid", "subscriberKeyDid"}, {"revokedAt"}, true},
    {"contact_profile_push_v1", {}, {}, false},
    {"contact_profile_revoke_v1", {}, {}, false},
};

// Null means that the action has a binary body or is unknown, which both dispatchers rely on.
const JsonBodyRule* jsonBodyRule(std::string_view action) {
  for (const auto& rule : kJsonBodyRules)
    if (rule.action == action) return &rule;
  return nullptr;
}


bool isFiniteNumber(const json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// Builds a new object from the keys it knows, so unknown keys in the text never reach the caller.
// Missing required keys are errors, while optional ones of the wrong type are left out silently.
json readJsonBody(WireReader& r, const JsonBodyRule& rule) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the next line
  // refuses together with arrays, numbers and other values that are not objects.
  const json parsed = json::parse(r.readUtf8(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) payloadError("Invalid feed inbox payload.");
  json body = json::object();
  for (const char* key : rule.texts) {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string() || isBlankWireText(it->get<std::string>()))
      payloadError(fmt::format("Feed payload is missing {}.", key));
    body[key] = *it;
  }
  for (const char* key : rule.numbers) {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !isFiniteNumber(*it)) payloadError(fmt::format("Feed payload is missing {}.", key));
    body[key] = *it;
  }
  std::vector<const char*> optionalTexts = {"v2vCiphertext", "v2vIv", "v2vSalt"};
  if (rule.signature) optionalTexts.push_back("signature");
  // From {"grantId":"g","fieldVersion":3,"x":1} a profile push keeps grantId and fieldVersion and
  // drops x. The number key depends on the action: a revoke looks for revokedAt instead.
  if (rule.action == "contact_profile_push_v1" || rule.action == "contact_profile_revoke_v1") {
    optionalTexts.push_back("grantId");
    optionalTexts.push_back("contactId");
    const char* numberKey = rule.action == "contact_profile_push_v1" ? "fieldVersion" : "revokedAt";
    if (const auto it = parsed.find(numberKey); it != parsed.end() && isFiniteNumber(*it)) body[numberKey] = *it;
    // A null end time is kept as null, so the caller can tell it from a missing one.
    if (rule.action == "contact_profile_push_v1")
      if (const auto it = parsed.find("validUntil"); it != parsed.end() && (it->is_null() || isFiniteNumber(*it)))
        body["validUntil"] = *it;
  }
  for (const char* key : optionalTexts)
    if (const auto it = parsed.find(key); it != parsed.end() && it->is_string()) body[key] = *it;
  return body;
}

// ---- the families ----

constexpr const char* kMissing[] = {
    "Inbox action payload is missing envelope.",       "Contact invite payload is missing invite.",
    "Replica setup payload is missing replicaSetup.",  "Replica enroll payload is missing replicaEnroll.",
    "Hosted share open payload is missing hostedShareOpen.", "Inline share blob payload is missing inlineShareBlob.",
    "PXP session payload is missing pxpBootstrap.",    "LAN sync session payload is missing lanSyncSession.",
    "Replica sync session payload is missing replicaSyncSession.",
    "Issuance TTL proof payload is missing issuanceTtlProof.",
};

// The family value is the index into kMissing, so that list must follow the order of
// PayloadFamily. The error arises when the caller has paired an action with another family's
// payload.
template <class T>
const T& expectFamily(const ActionPayload& payload, PayloadFamily family) {
  const T* value = std::get_if<T>(&payload);
  if (!value) payloadError(kMissing[static_cast<int>(family)]);
  return *value;
}

// The range is checked on writing as well, so that no payload is produced that readNonce would
// refuse.
void writeNonce(WireWriter& w, const Bytes& nonce, const char* message) {
  if (nonce.size() < 16 || nonce.size() > 32) payloadError(message);
  w.pushU8(nonce.size());
  w.pushBytes(nonce);
}

// The length is judged before any bytes are taken. The result is a copy and does not depend on the
// frame's buffer.
Bytes readNonce(WireReader& r, const char* message) {
  const std::uint8_t length = r.readU8();
  if (length < 16 || length > 32) payloadError(message);
  const ByteView bytes = r.readBytes(length);
  return Bytes(bytes.begin(), bytes.end());
}

// Shared by the writer and the reader. The code stays text, so leading zeros survive: "001234" is
// a valid code of six digits, "12345" is too short.
void checkPairingCode(std::string_view code) {
  if (code.size() < 6 || code.size() > 8) payloadError("LAN sync pairing code must be 6–8 digits.");
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    payloadError("LAN sync pairing code must be decimal digits only.");
}

// An absent or empty code is the length byte 0, which the reader turns back into absent.
void writePairingCode(WireWriter& w, const std::optional<std::string>& code) {
  if (!code || code->empty()) return w.pushU8(0);
  checkPairingCode(*code);
  w.pushU8(code->size());
  w.pushBytes(asBytes(*code));
}

std::optional<std::string> readPairingCode(WireReader& r) {
  const std::uint8_t length = r.readU8();
  if (length == 0) return std::nullopt;
  const ByteView bytes = r.readBytes(length);
  // The length byte is not limited before reading; checkPairingCode then refuses whatever is
  // outside 6 to 8 digits.
  std::string code(bytes.begin(), bytes.end());
  checkPairingCode(code);
  return code;
}

void checkEphemeral(const std::string& x, const std::string& y, const char* message) {
  if (x.empty() || y.empty()) payloadError(message);
}

// The box has no length of its own: it is the whole payload, and the frame's payload length marks
// its end. Nothing can be appended after it without changing the format.
void writeBox(WireWriter& w, const CbfBoxPayload& box, const char* message) {
  if (box.cbfBoxBytes.empty()) payloadError(message);
  w.pushBytes(box.cbfBoxBytes);
}

// Works for any payload type with a cbfBoxBytes member. It takes all the bytes that are left, so
// it has to be the last read.
template <class T>
T readBox(WireReader& r, const char* message) {
  const ByteView bytes = r.sliceRemaining();
  if (bytes.empty()) payloadError(message);
  T box;
  box.cbfBoxBytes.assign(bytes.begin(), bytes.end());
  return box;
}

// The action name picks the layout. This chain and the one in readInboxBody must cover the same
// actions, or a body could be written that cannot be read.
void writeInboxBody(WireWriter& w, std::string_view action, const json& body) {
  if (!body.is_object()) payloadError("Inbox action payload is missing envelope.");
  if (action == "asset_share_pending") return writeAssetSharePending(w, body);
  if (action == "presentation_sign_request") return writePresentationSignRequest(w, body);
  if (action == "issuance_issue_v1") return writeIssuanceIssue(w, body);
  if (action == "program_slice_sync_v1") return writeProgramSliceSync(w, body);
  if (action == "program_redeem_v1") return writeUuidsWithV2v(w, body, {"threadId", "issuanceId", "delegationId"});
  if (action == "program_redeem_ack_v1") return writeUuidsWithV2v(w, body, {"threadId", "issuanceId"});
  // The body goes out as it stands; the rule's required keys are checked when it is read.
  if (jsonBodyRule(action)) return w.pushUtf8(body.dump());
  payloadError(fmt::format("Unsupported action: {}", action));
}

json readInboxBody(WireReader& r, std::string_view action) {
  if (action == "asset_share_pending") return readAssetSharePending(r);
  if (action == "presentation_sign_request") return readPresentationSignRequest(r);
  if (action == "issuance_issue_v1") return readIssuanceIssue(r);
  if (action == "program_slice_sync_v1") return readProgramSliceSync(r);
  if (action == "program_redeem_v1") return readUuidsWithV2v(r, {"threadId", "issuanceId", "delegationId"});
  if (action == "program_redeem_ack_v1") return readUuidsWithV2v(r, {"threadId", "issuanceId"});
  if (const JsonBodyRule* rule = jsonBodyRule(action)) return readJsonBody(r, *rule);
  payloadError(fmt::format("Unsupported action: {}", action));
}

// Produces just the payload bytes, without length or header, which encodeMessageWire adds. The
// family from kActions decides which alternative the variant must hold, so a payload that does not
// belong to the action throws before anything is written.
Bytes encodePayload(std::string_view action, const ActionPayload& payload) {
  const VaultMessageActionInfo* info = findVaultMessageAction(action);
  if (!info) payloadError(fmt::format("Unsupported action: {}", action));
  WireWriter w;
  switch (info->family) {
    case PayloadFamily::InboxEnvelope:
      writeInboxBody(w, action, expectFamily<InboxEnvelope>(payload, info->family).payload);
      break;
    case PayloadFamily::ContactInvite: {
      const auto& invite = expectFamily<ContactInvitePayload>(payload, info->family);
      // The version is checked but not written into the payload.
      if (invite.v != 2) payloadError("Unsupported contact invite version.");
      if (invite.keyDid.empty() || invite.peerDid.empty()) payloadError("Contact invite is missing DID fields.");
      w.pushUtf8(invite.keyDid);
      w.pushUtf8(invite.peerDid);
      w.pushOptionalUtf8(invite.sig);
      break;
    }
    case PayloadFamily::ReplicaSetup: {
      const auto& setup = expectFamily<ReplicaSetupPayload>(payload, info->family);
      if (setup.keyDid.empty() || setup.saltHex.empty()) payloadError("Replica setup is missing required fields.");
      Bytes salt;
      try {
        // Text that is not hex and hex of another length end in the same error. The salt needs no
        // length on the wire because it is always 16 bytes, that is 32 hex digits.
        salt = util::hexDecode(setup.saltHex);
      } catch (const core::Error&) {
        payloadError("Replica setup salt must be 16 bytes.");
      }
      if (salt.size() != 16) payloadError("Replica setup salt must be 16 bytes.");
      w.pushUtf8(setup.keyDid);
      w.pushBytes(salt);
      w.pushUtf8(setup.displayName);
      w.pushU8(setup.syncEnabled ? 1 : 0);
      break;
    }
    case PayloadFamily::ReplicaEnroll:
      writeBox(w, expectFamily<ReplicaEnrollPayload>(payload, info->family), "Replica enroll is missing CbfBox bytes.");
      break;
    case PayloadFamily::InlineShareBlob:
      writeBox(w, expectFamily<InlineShareBlobPayload>(payload, info->family),
               "Inline share blob is missing CbfBox bytes.");
      break;
    case PayloadFamily::IssuanceTtlProof:
      writeBox(w, expectFamily<IssuanceTtlProofPayload>(payload, info->family),
               "Issuance TTL proof is missing CbfBox bytes.");
      break;
    case PayloadFamily::HostedShareOpen: {
      const auto& share = expectFamily<HostedShareOpenPayload>(payload, info->family);
      if (share.relayShareId.empty()) payloadError("Hosted share open is missing relayShareId.");
      w.pushUtf8(share.relayShareId);
      writeCategory(w, share.category);
      w.pushOptionalUtf8(share.titleHint);
      break;
    }
    case PayloadFamily::PxpBootstrap: {
      const auto& pxp = expectFamily<PxpBootstrapPayload>(payload, info->family);
      // A fixed size, so neither a length nor a version is put in front.
      if (pxp.bootstrap.size() != kPxpBootstrapPayloadBytes) payloadError("PXP bootstrap must be exactly 72 bytes.");
      w.pushBytes(pxp.bootstrap);
      break;
    }
    case PayloadFamily::LanSyncSession: {
      const auto& offer = expectFamily<LanSyncSessionPayload>(payload, info->family);
      // The offer is checked completely before the first push, except for the nonce and the
      // pairing code, whose writers check them on the way.
      assertLanSyncBaseUrl(offer.httpBaseUrl);
      if (offer.keyDid.empty()) payloadError("LAN sync session is missing keyDid.");
      checkEphemeral(offer.ephPubX, offer.ephPubY, "LAN sync session is missing ephemeral public coordinates.");
      w.pushUtf8(offer.httpBaseUrl);
      w.pushUuid(offer.sessionId);
      w.pushUtf8(offer.keyDid);
      writeNonce(w, offer.serverNonce, "LAN sync serverNonce must be 16–32 bytes.");
      w.pushUtf8(offer.ephPubX);
      w.pushUtf8(offer.ephPubY);
      writePairingCode(w, offer.pairingCode);
      break;
    }
    case PayloadFamily::ReplicaSyncSession: {
      const auto& offer = expectFamily<ReplicaSyncSessionPayload>(payload, info->family);
      if (offer.role > 1) payloadError("Replica sync session role must be 0 (host) or 1 (joiner).");
      if (offer.keyDid.empty()) payloadError("Replica sync session is missing keyDid.");
      checkEphemeral(offer.ephPubX, offer.ephPubY, "Replica sync session is missing ephemeral public coordinates.");
      w.pushU8(offer.role);
      w.pushUuid(offer.sessionId);
      w.pushUtf8(offer.keyDid);
      writeNonce(w, offer.serverNonce, "Replica sync serverNonce must be 16–32 bytes.");
      w.pushUtf8(offer.ephPubX);
      w.pushUtf8(offer.ephPubY);
      writePairingCode(w, offer.pairingCode);
      w.pushUtf8(offer.offerSdp);
      // The last field has no flag: it is present when bytes are left after the SDP. A new field
      // could therefore not simply be added after it.
      if (offer.deviceReplicaId) w.pushUtf8(*offer.deviceReplicaId);
      break;
    }
  }
  return w.build();
}

// Repeats the checks of encodePayload, since the bytes may come from another writer. Reader errors
// leave this function as they are; decodeMessageWire sorts them.
ActionPayload decodePayload(const VaultMessageActionInfo& info, ByteView bytes) {
  WireReader r(bytes);
  switch (info.family) {
    case PayloadFamily::InboxEnvelope: {
      InboxEnvelope envelope;
      envelope.messageType = std::string(info.action);
      envelope.payload = readInboxBody(r, info.action);
      return envelope;
    }
    case PayloadFamily::ContactInvite: {
      ContactInvitePayload invite;
      invite.keyDid = r.readUtf8();
      invite.peerDid = r.readUtf8();
      invite.sig = r.readOptionalUtf8();
      if (invite.keyDid.empty() || invite.peerDid.empty()) payloadError("Contact invite is missing DID fields.");
      return invite;
    }
    case PayloadFamily::ReplicaSetup: {
      ReplicaSetupPayload setup;
      setup.keyDid = r.readUtf8();
      setup.saltHex = util::hexEncode(r.readBytes(16));
      setup.displayName = r.readUtf8();
      const std::uint8_t sync = r.readU8();
      if (sync > 1) payloadError("Replica setup syncEnabled must be 0 or 1.");
      setup.syncEnabled = sync == 1;
      if (setup.keyDid.empty()) payloadError("Replica setup is missing required fields.");
      return setup;
    }
    case PayloadFamily::ReplicaEnroll:
      return readBox<ReplicaEnrollPayload>(r, "Replica enroll is missing CbfBox bytes.");
    case PayloadFamily::InlineShareBlob:
      return readBox<InlineShareBlobPayload>(r, "Inline share blob is missing CbfBox bytes.");
    case PayloadFamily::IssuanceTtlProof:
      return readBox<IssuanceTtlProofPayload>(r, "Issuance TTL proof is missing CbfBox bytes.");
    case PayloadFamily::HostedShareOpen: {
      HostedShareOpenPayload share;
      share.relayShareId = r.readUtf8();
      if (share.relayShareId.empty()) payloadError("Hosted share open is missing relayShareId.");
      share.category = readCategory(r);
      share.titleHint = r.readOptionalUtf8();
      return share;
    }
    case PayloadFamily::PxpBootstrap: {
      // Compares the whole payload, so both missing and extra bytes are refused.
      if (bytes.size() != kPxpBootstrapPayloadBytes) payloadError("PXP bootstrap must be exactly 72 bytes.");
      return PxpBootstrapPayload{Bytes(bytes.begin(), bytes.end())};
    }
    case PayloadFamily::LanSyncSession: {
      LanSyncSessionPayload offer;
      offer.httpBaseUrl = r.readUtf8();
      assertLanSyncBaseUrl(offer.httpBaseUrl);
      offer.sessionId = r.readUuid();
      offer.keyDid = r.readUtf8();
      if (offer.keyDid.empty()) payloadError("LAN sync session is missing keyDid.");
      offer.serverNonce = readNonce(r, "LAN sync serverNonce must be 16–32 bytes.");
      offer.ephPubX = r.readUtf8();
      offer.ephPubY = r.readUtf8();
      checkEphemeral(offer.ephPubX, offer.ephPubY, "LAN sync session is missing ephemeral public coordinates.");
      // A payload that ends after the coordinates is accepted as having no pairing code, although
      // encodePayload writes at least a 0 byte here.
      if (r.remaining() > 0) offer.pairingCode = readPairingCode(r);
      return offer;
    }
    case PayloadFamily::ReplicaSyncSession: {
      ReplicaSyncSessionPayload offer;
      offer.role = r.readU8();
      if (offer.role > 1) payloadError("Replica sync session role must be 0 (host) or 1 (joiner).");
      offer.sessionId = r.readUuid();
      offer.keyDid = r.readUtf8();
      if (offer.keyDid.empty()) payloadError("Replica sync session is missing keyDid.");
      offer.serverNonce = readNonce(r, "Replica sync serverNonce must be 16–32 bytes.");
      offer.ephPubX = r.readUtf8();
      offer.ephPubY = r.readUtf8();
      checkEphemeral(offer.ephPubX, offer.ephPubY, "Replica sync session is missing ephemeral public coordinates.");
      // Read without looking at the remaining bytes, unlike in the LAN offer, because the SDP
      // follows and the length byte must be there.
      offer.pairingCode = readPairingCode(r);
      offer.offerSdp = r.readUtf8();
      if (r.remaining() > 0) offer.deviceReplicaId = r.readUtf8();
      return offer;
    }
  }
  // Reached when a family has no case above; the families used in kActions all have one.
  payloadError("Invalid action payload.");
}

// Changes A to Z alone and ignores the locale, so the scheme comparison gives the same result on
// every system.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string newMessageCorrelationId() {
  Bytes bytes = crypto::randomBytes(16);
  // Sets the version and variant bits of a random (version 4) UUID and leaves the other 122 bits
  // random. Bytes of 0xFF would become 0x4F here and 0xBF on the next line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return wireUuidFromBytes(bytes);
}

namespace {

// Gives null when the payload is absent, the action is unknown or belongs to another family, or
// the variant holds another type. The result points into the caller's payload and is valid as long
// as that is.
template <class T>
const T* familyObject(std::string_view action, const std::optional<ActionPayload>& payload, PayloadFamily family) {
  const VaultMessageActionInfo* info = findVaultMessageAction(action);
  if (!payload || !info || info->family != family) return nullptr;
  return std::get_if<T>(&*payload);
}

}  // namespace

const std::vector<VaultMessageActionInfo>& vaultMessageActions() { return kActions; }

// Null for an unknown name. A found pointer stays valid for the life of the program.
const VaultMessageActionInfo* findVaultMessageAction(std::string_view action) {
  for (const auto& info : kActions)
    if (info.action == action) return &info;
  return nullptr;
}

const VaultMessageActionInfo* findVaultMessageActionByCode(std::uint8_t code) {
  for (const auto& info : kActions)
    if (info.code == code) return &info;
  return nullptr;
}

bool isInboxAction(std::string_view action) {
  if (action == kLegacyReleaseAvailable) return true;
  const VaultMessageActionInfo* info = findVaultMessageAction(action);
  return info && info->family == PayloadFamily::InboxEnvelope;
}

// Checks as much as decodeMessageWire does about size, flags and action, so that a frame its
// reader would refuse is stopped at the sender.
Bytes encodeMessageWire(const MessageEnvelope& envelope) {
  if (envelope.v != 1) throw MessageWireError("Unsupported message envelope version.");
  Bytes payload;
  // Built first because its length precedes it in the frame. An unknown action fails here with a
  // payload error when there is a payload, and further down with a wire error when there is none.
  if (envelope.payload) payload = encodePayload(envelope.action, *envelope.payload);
  if (payload.size() > kActionPayloadMaxBytes) throw MessageWireError("Action payload exceeds maximum length.");

  // An empty text counts as absent and sets no flag. The reader likewise turns an empty DID or
  // signature into an absent one, so both sides agree.
  const auto present = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  std::uint8_t flags = 0;
  if (present(envelope.correlationId)) flags |= kWireFlagCorrelationId;
  if (present(envelope.senderDid)) flags |= kWireFlagSenderDid;
  if (present(envelope.recipientDid)) flags |= kWireFlagRecipientDid;
  // Tests for presence, not for the value: an expiry of 0 is written.
  if (envelope.expiresAt) flags |= kWireFlagExpiry;
  if (envelope.preview) flags |= kWireFlagPreview;
  if (present(envelope.inboxEnvelopeSignature)) flags |= kWireFlagTrailerSignature;

  const VaultMessageActionInfo* info = findVaultMessageAction(envelope.action);
  if (!info) throw MessageWireError(fmt::format("Unregistered vault message action: {}", envelope.action));
  // A signature on an action that cannot carry one would make a frame no reader accepts.
  if ((flags & kWireFlagTrailerSignature) && !info->trailerAllowed)
    throw MessageWireError(fmt::format("Unsupported trailer flags 0x{:x} for action {}.", kWireFlagTrailerSignature,
                                       envelope.action));

  // The fixed start is five bytes: two of magic, then version, flags and action code.
  // isPxpSessionWire reads these positions directly, so moving them breaks it.
  WireWriter w;
  w.pushU16(0x4F42);
  w.pushU8(kMessageWireVersion);
  w.pushU8(flags);
  w.pushU8(info->code);
  // The optional fields have no tags. Their order is fixed here, and the flags alone tell the
  // reader which of them are present.
  if (flags & kWireFlagCorrelationId) w.pushUuid(*envelope.correlationId);
  if (flags & kWireFlagSenderDid) w.pushUtf8(*envelope.senderDid);
  if (flags & kWireFlagRecipientDid) w.pushUtf8(*envelope.recipientDid);
  if (flags & kWireFlagExpiry) w.pushU64(*envelope.expiresAt);
  if (flags & kWireFlagPreview) writePreview(w, *envelope.preview);
  w.pushU16(payload.size());
  w.pushBytes(payload);
  if (flags & kWireFlagTrailerSignature) w.pushUtf8(*envelope.inboxEnvelopeSignature);
  // The payload has its own limit, but DIDs, preview and signature add to it, so the total is
  // known only now.
  if (w.length() > kMessageWireMaxBytes) throw MessageWireError("Message wire frame exceeds 64 KiB limit.");
  return w.build();
}

MessageEnvelope decodeMessageWire(ByteView bytes) {
  // Both size limits are applied before any parsing.
  if (bytes.size() < kMessageWireMinBytes) throw MessageWireError("Message wire payload is too short.");
  if (bytes.size() > kMessageWireMaxBytes) throw MessageWireError("Message wire frame exceeds 64 KiB limit.");
  WireReader r(bytes);
  if (r.readU16() != 0x4F42) throw MessageWireError("Invalid message wire magic.");
  if (r.readU8() != kMessageWireVersion) throw MessageWireError("Unsupported message wire version.");
  const std::uint8_t flags = r.readU8();
  const std::uint8_t code = r.readU8();
  const VaultMessageActionInfo* info = findVaultMessageActionByCode(code);
  if (!info) throw MessageWireError(fmt::format("Unsupported wire action code: {}", code));
  // The low five bits may be set for every action, the signature bit just where the table allows
  // it. With flags 0xC1 and an allowed mask of 0x1F, the error reports 0xC0. Unknown bits must be
  // refused, because a field they announce would be read as something else.
  const std::uint8_t allowed = 0x1F | (info->trailerAllowed ? kWireFlagTrailerSignature : 0);
  if (const std::uint8_t offending = flags & ~allowed)
    throw MessageWireError(fmt::format("Unsupported trailer flags 0x{:x} for action {}.", offending, info->action));

  MessageEnvelope envelope;
  envelope.action = std::string(info->action);
  if (flags & kWireFlagCorrelationId) envelope.correlationId = r.readUuid();
  if (flags & kWireFlagSenderDid) envelope.senderDid = r.readOptionalUtf8();
  if (flags & kWireFlagRecipientDid) envelope.recipientDid = r.readOptionalUtf8();
  if (flags & kWireFlagExpiry) envelope.expiresAt = r.readU64();
  if (flags & kWireFlagPreview) envelope.preview = readPreview(r);
  const std::uint16_t length = r.readU16();
  // Compared before reading, so a length that is too large gets a wire error that names the cause.
  if (length > r.remaining()) throw MessageWireError("Action payload length exceeds remaining frame bytes.");
  const ByteView payloadBytes = r.readBytes(length);
  // Length 0 leaves the payload absent, the same as it was on the sending side. For that reason
  // decodePayload is never called with empty bytes.
  if (length > 0) {
    try {
      envelope.payload = decodePayload(*info, payloadBytes);
    } catch (const PayloadCodecError&) {
      // Payload errors keep their own text. Other errors, such as a text that runs past the end,
      // become one general wire error.
      throw;
    } catch (const std::exception&) {
      throw MessageWireError("Invalid action payload.");
    }
  }
  if (flags & kWireFlagTrailerSignature) {
    // Like the DIDs, an empty signature reads as absent: no writer sets the flag for one.
    envelope.inboxEnvelopeSignature = r.readOptionalUtf8();
    // The signature is also copied into the inbox envelope, so callers that receive just that
    // object still have it.
    if (envelope.payload && envelope.inboxEnvelopeSignature)
      if (auto* inbox = std::get_if<InboxEnvelope>(&*envelope.payload)) inbox->signature = envelope.inboxEnvelopeSignature;
  }
  // With the signature read, the frame must be used up; extra bytes mean that writer and reader
  // disagree on the layout.
  if (r.remaining() > 0) throw MessageWireError("Message wire frame has trailing bytes.");
  return envelope;
}

// A cheap look at the header without decoding: byte 3, the flags, is skipped, and 25 is the code
// of pxp_session_v2. The size test must stay first because the bytes after it are indexed. A true
// result does not promise that the frame decodes.
bool isPxpSessionWire(ByteView bytes) {
  return bytes.size() >= kMessageWireMinBytes && bytes[0] == 0x4F && bytes[1] == 0x42 &&
         bytes[2] == kMessageWireVersion && bytes[4] == 25;
}

// Makes the envelope that encodeMessageWire takes. The action must be an inbox action and the
// message must have a payload; empty DIDs are left for the encoder to treat as absent.
MessageEnvelope inboxMessageToWireEnvelope(const InboxMessage& message) {
  if (!isInboxAction(message.messageType)) throw MessageWireError("Not an inbox message envelope.");
  if (!message.envelope) throw MessageWireError("Inbox message is missing payload.");
  MessageEnvelope envelope;
  envelope.action = message.messageType;
  envelope.correlationId = message.id;
  envelope.senderDid = message.senderDid;
  envelope.recipientDid = message.recipientDid;
  envelope.expiresAt = message.expiresAt;
  envelope.preview = message.preview;
  // Works on a copy, so the message keeps its signature. In the wire envelope the signature moves
  // to the outer field, which becomes the trailer, and is cleared inside so that it exists once.
  InboxEnvelope inbox = *message.envelope;
  envelope.inboxEnvelopeSignature = inbox.signature;
  inbox.signature.reset();
  envelope.payload = std::move(inbox);
  return envelope;
}

// The reverse of inboxMessageToWireEnvelope. A recipient is required, while a missing sender is
// passed on as missing.
InboxMessage wireEnvelopeToInboxMessage(const MessageEnvelope& envelope) {
  if (!isInboxAction(envelope.action)) throw MessageWireError("Not an inbox message envelope.");
  const InboxEnvelope* inbox = inboxEnvelopeFromPayload(envelope.action, envelope.payload);
  if (!inbox) throw MessageWireError("Inbox message is missing payload.");
  if (!envelope.recipientDid || envelope.recipientDid->empty())
    throw MessageWireError("Inbox message is missing recipient DID.");
  InboxMessage message;
  // Without a correlation id a random one is made, so converting the same envelope twice gives two
  // different message ids.
  message.id = envelope.correlationId && !envelope.correlationId->empty() ? *envelope.correlationId : newMessageCorrelationId();
  message.messageType = envelope.action;
  message.recipientDid = envelope.recipientDid;
  message.senderDid = envelope.senderDid;
  message.expiresAt = envelope.expiresAt;
  message.preview = envelope.preview;
  message.envelope = *inbox;
  // The envelope's action overrides whatever type the inner object names. The outer signature
  // likewise replaces an inner one, which is kept when there is no outer one.
  message.envelope->messageType = envelope.action;
  if (envelope.inboxEnvelopeSignature) message.envelope->signature = envelope.inboxEnvelopeSignature;
  return message;
}

// This accessor and those after it tie one payload type to its family. They return null on a
// mismatch instead of throwing, so callers can use them as a test.
const InboxEnvelope* inboxEnvelopeFromPayload(std::string_view action, const std::optional<ActionPayload>& payload) {
  return familyObject<InboxEnvelope>(action, payload, PayloadFamily::InboxEnvelope);
}
const ContactInvitePayload* contactInviteFromPayload(std::string_view action,
                                                     const std::optional<ActionPayload>& payload) {
  return familyObject<ContactInvitePayload>(action, payload, PayloadFamily::ContactInvite);
}
const ReplicaSetupPayload* replicaSetupFromPayload(std::string_view action, const std::optional<ActionPayload>& payload) {
  return familyObject<ReplicaSetupPayload>(action, payload, PayloadFamily::ReplicaSetup);
}
const ReplicaEnrollPayload* replicaEnrollFromPayload(std::string_view action,
                                                     const std::optional<ActionPayload>& payload) {
  return familyObject<ReplicaEnrollPayload>(action, payload, PayloadFamily::ReplicaEnroll);
}
const HostedShareOpenPayload* hostedShareOpenFromPayload(std::string_view action,
                                                         const std::optional<ActionPayload>& payload) {
  return familyObject<HostedShareOpenPayload>(action, payload, PayloadFamily::HostedShareOpen);
}
const InlineShareBlobPayload* inlineShareBlobFromPayload(std::string_view action,
                                                         const std::optional<ActionPayload>& payload) {
  return familyObject<InlineShareBlobPayload>(action, payload, PayloadFamily::InlineShareBlob);
}
const PxpBootstrapPayload* pxpBootstrapFromPayload(std::string_view action, const std::optional<ActionPayload>& payload) {
  return familyObject<PxpBootstrapPayload>(action, payload, PayloadFamily::PxpBootstrap);
}
const LanSyncSessionPayload* lanSyncSessionFromPayload(std::string_view action,
                                                       const std::optional<ActionPayload>& payload) {
  return familyObject<LanSyncSessionPayload>(action, payload, PayloadFamily::LanSyncSession);
}
const ReplicaSyncSessionPayload* replicaSyncSessionFromPayload(std::string_view action,
                                                               const std::optional<ActionPayload>& payload) {
  return familyObject<ReplicaSyncSessionPayload>(action, payload, PayloadFamily::ReplicaSyncSession);
}
const IssuanceTtlProofPayload* issuanceTtlProofFromPayload(std::string_view action,
                                                           const std::optional<ActionPayload>& payload) {
  return familyObject<IssuanceTtlProofPayload>(action, payload, PayloadFamily::IssuanceTtlProof);
}

std::string bytesToBase64Url(ByteView bytes) { return util::base64UrlEncode(bytes); }
Bytes base64UrlToBytes(std::string_view text) { return util::base64UrlDecode(text); }

bool isProgramKind(std::string_view kind) { return positionOf(kProgramKinds, kind).has_value(); }
bool isIssuanceStatus(std::string_view status) { return positionOf(kIssuanceStatuses, status).has_value(); }
std::optional<std::uint8_t> programKindCode(std::string_view kind) { return positionOf(kProgramKinds, kind); }

std::string programKindFromCode(std::uint8_t code) {
  if (code >= std::size(kProgramKinds)) throw PayloadCodecError("Invalid program kind in issuance message.");
  return std::string(kProgramKinds[code]);
}

// One unknown or non-text entry refuses the whole list. Order and duplicates are kept, and an
// empty array gives an empty list.
std::vector<std::string> parseDelegationScopesJson(std::string_view text) {
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw PayloadCodecError("Invalid delegation scopes JSON.");
  if (!parsed.is_array()) throw PayloadCodecError("Delegation scopes must be a JSON array.");
  std::vector<std::string> scopes;
  for (const auto& scope : parsed) {
    if (!scope.is_string() || !positionOf(kDelegationScopes, scope.get<std::string>()))
      throw PayloadCodecError("Delegation scopes contain an invalid scope.");
    scopes.push_back(scope.get<std::string>());
  }
  return scopes;
}

// Checks before writing, so its output is accepted by parseDelegationScopesJson. An empty list
// gives "[]".
std::string serializeDelegationScopes(const std::vector<std::string>& scopes) {
  for (const auto& scope : scopes)
    if (!positionOf(kDelegationScopes, scope)) throw PayloadCodecError("Delegation scopes contain an invalid scope.");
  return json(scopes).dump();
}

// Takes the URL apart by hand and accepts just a plain http host, with an optional port. With
// scheme HTTP and host:80/?x=1 after it, the authority is the first 7 characters and the path is
// "/", so it passes. A broken structure is reported before a wrong scheme, then credentials, then
// a path.
void assertLanSyncBaseUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) throw PayloadCodecError("Invalid LAN sync base URL.");
  const std::string_view rest = url.substr(schemeEnd + 3);
  // When none of the three characters occurs, find_first_of returns the largest possible value,
  // and the minimum turns that into the end of the text.
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  // The last @ counts, so user text that itself contains one does not end up in the host.
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.find_first_of(" \t\r\n\\") != std::string_view::npos)
    throw PayloadCodecError("Invalid LAN sync base URL.");
  // Compared in lower case because URL schemes ignore case.
  if (lowerAscii(url.substr(0, schemeEnd)) != "http") throw PayloadCodecError("LAN sync requires http:// URLs only.");
  if (at != std::string_view::npos) throw PayloadCodecError("LAN sync URL must not include credentials.");
  std::string_view path = rest.substr(authorityEnd);
  // Query and fragment are cut off first, so they are tolerated; what remains may be empty or a
  // single slash.
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  if (!path.empty() && path != "/") throw PayloadCodecError("LAN sync URL must not include a path.");
}

}  // namespace obx::core::codec
