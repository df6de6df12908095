/*
 * Turns pushes and revocations of a contact profile into signed, encrypted messages and back, and
 * checks the JSON shapes involved. On the way out, sealContactProfileMessage checks the structure,
 * signs it, wraps it as a JSON string and encrypts it. On the way in, decryptContactProfileWire
 * must run first, and readContactProfilePush or readContactProfileRevoke then parses the inner
 * string and verifies its signature. Both directions build the signed text with the same
 * functions, so a change to number or field formatting breaks verification between vaults. No
 * state is kept between calls.
 */
#include "core/profile/profile_wire.h"

#include <cmath>

#include "core/contacts/signed_payload.h"
#include "core/crypto/crypto.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::profile {
namespace {

// Returns a pointer into the constant table of known fields, or null for an unknown key; callers
// use it for both membership and the field's maximum.
const ProfileFieldKey* profileFieldOf(std::string_view key) {
  for (const auto& f : kContactProfileFieldKeys)
    if (key == f.key) return &f;
  return nullptr;
}

// A text of white space counts as non-empty, as nothing is trimmed here.
bool nonEmptyText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Integers are turned into doubles, so above 2^53 neighbouring values can become equal. Infinities
// and NaN are refused because JSON has no form for them.
std::optional<double> finiteNumber(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The three identifying texts must be non-empty, but claimValue may be an empty string as long as
// it is present. Other members of the object are dropped.
std::optional<IssuanceClaim> parseClaim(const Json& value) {
  if (!value.is_object() || !nonEmptyText(value, "issuanceId") || !nonEmptyText(value, "programKind") ||
      !nonEmptyText(value, "claimKey"))
    return std::nullopt;
  const auto v = value.find("claimValue");
  if (v == value.end() || !v->is_string()) return std::nullopt;
  return IssuanceClaim{value["issuanceId"], value["programKind"], value["claimKey"], v->get<std::string>()};
}

// All or nothing: one malformed claim refuses the whole list. An empty array gives an empty
// vector, which callers must keep apart from the refused result.
std::optional<std::vector<IssuanceClaim>> parseClaims(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<IssuanceClaim> out;
  for (const auto& item : value) {
    auto claim = parseClaim(item);
    if (!claim) return std::nullopt;
    out.push_back(std::move(*claim));
  }
  return out;
}

// A whole number as an integer, as the page's JSON writes it.
Json numberJson(double value) {
  // The limit is 2^53, beyond which a double no longer holds every whole number; it also keeps the
  // cast within range. So 3.0 is written as 3 and 2.5 stays 2.5. The signed texts use this form,
  // and a plain double would be dumped as 3.0 and sign differently.
  if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

// An empty object passes, which lets a push carry claims and no fields.
bool allTexts(const Json& object) {
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items())
    if (!value.is_string()) return false;
  return true;
}

}  // namespace

bool isContactProfileFieldKey(std::string_view key) { return profileFieldOf(key) != nullptr; }

std::string clampUtf16(std::string_view text, std::size_t maxUnits) {
  // Invalid UTF-8 is repaired before the conversion, so the text returned may differ from the
  // input even when it is short enough.
  const std::string clean = util::isValidUtf8(text) ? std::string(text) : util::sanitizeUtf8(text);
  std::u16string units = util::utf8ToUtf16(clean);
  // The length is counted in UTF-16 units, not bytes or characters: an emoji outside the basic
  // plane counts as two. When its pair straddles the limit, the result is one unit shorter than
  // the maximum.
  if (units.size() <= maxUnits) return clean;
  std::size_t cut = maxUnits;
  // A high surrogate left last would split its pair: leave the pair out.
  if (cut > 0 && units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) --cut;
  units.resize(cut);
  return util::utf16ToUtf8(units);
}

// An unknown key has no maximum, so its value comes back unchanged, and unlike clampUtf16 it is
// not repaired either.
std::string clampContactProfileField(std::string_view key, std::string_view value) {
  const auto* field = profileFieldOf(key);
  return field ? clampUtf16(value, field->maxUnits) : std::string(value);
}

Json normalizeContactProfileFields(const Json& fields) {
  Json out = Json::object();
  if (!fields.is_object()) return out;
  // Walks the table rather than the input, so unknown keys never reach the result.
  for (const auto& f : kContactProfileFieldKeys) {
    const auto it = fields.find(f.key);
    if (it == fields.end() || !it->is_string()) continue;
    // Trimmed before clamping, so that leading spaces do not use up the field's units, and a text
    // of spaces only is left out instead of stored empty.
    const std::string_view trimmed = util::trimJsWhiteSpace(it->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    out[f.key] = clampUtf16(trimmed, f.maxUnits);
  }
  return out;
}

Json issuanceClaimToJson(const IssuanceClaim& c) {
  return Json{{"issuanceId", c.issuanceId}, {"programKind", c.programKind}, {"claimKey", c.claimKey},
              {"claimValue", c.claimValue}};
}

// Reads the owner's saved profile. Fields are lenient, so one that is not a string is just
// skipped, but a malformed claim refuses everything. Claims here only point to a pass and a key;
// unlike those in a push they hold no value.
std::optional<Json> parseContactProfileData(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const auto& f : kContactProfileFieldKeys) {
    const auto it = value.find(f.key);
    if (it != value.end() && it->is_string()) out[f.key] = *it;
  }
  if (const auto claims = value.find("issuanceClaims"); claims != value.end()) {
    if (!claims->is_array()) return std::nullopt;
    Json list = Json::array();
    for (const auto& c : *claims) {
      if (!c.is_object() || !nonEmptyText(c, "issuanceId") || !nonEmptyText(c, "claimKey")) return std::nullopt;
      list.push_back(Json{{"issuanceId", c["issuanceId"]}, {"claimKey", c["claimKey"]}});
    }
    out["issuanceClaims"] = list;
  }
  return out;
}

// Stricter than the owner's own profile: both members must be present, every field must be a
// string, and each claim must carry its value. Field keys are not compared with the known table.
std::optional<Json> parseContactProfileViewPayload(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto fields = value.find("fields");
  const auto claims = value.find("issuanceClaims");
  if (fields == value.end() || !allTexts(*fields) || claims == value.end()) return std::nullopt;
  const auto parsed = parseClaims(*claims);
  if (!parsed) return std::nullopt;
  Json list = Json::array();
  for (const auto& c : *parsed) list.push_back(issuanceClaimToJson(c));
  return Json{{"fields", *fields}, {"issuanceClaims", list}};
}

Json ContactProfilePush::toJson() const {
  Json claims = Json::array();
  for (const auto& c : issuanceClaims) claims.push_back(issuanceClaimToJson(c));
  return Json{{"type", kPushType},
              {"subjectKeyDid", subjectKeyDid},
              {"fieldVersion", numberJson(fieldVersion)},
              {"fields", fields},
              {"issuanceClaims", claims},
              {"validUntil", validUntil ? numberJson(*validUntil) : Json(nullptr)},
              {"sig", sig}};
}

Json ContactProfileRevoke::toJson() const {
  return Json{{"type", kRevokeType}, {"subjectKeyDid", subjectKeyDid}, {"revokedAt", numberJson(revokedAt)}, {"sig", sig}};
}

// Checks structure only. A non-empty sig is enough here, and whether it matches is decided later
// by verifyContactProfilePush.
std::optional<ContactProfilePush> parseContactProfilePush(const Json& value) {
  if (!value.is_object() || value.value("type", "") != kPushType || !nonEmptyText(value, "subjectKeyDid") ||
      !nonEmptyText(value, "sig"))
    return std::nullopt;
  const auto version = value.find("fieldVersion");
  const auto fields = value.find("fields");
  const auto claims = value.find("issuanceClaims");
  if (version == value.end() || !finiteNumber(*version) || fields == value.end() || !allTexts(*fields) ||
      claims == value.end())
    return std::nullopt;
  auto parsedClaims = parseClaims(*claims);
  if (!parsedClaims) return std::nullopt;
  ContactProfilePush push;
  push.subjectKeyDid = value["subjectKeyDid"];
  push.fieldVersion = *finiteNumber(*version);
  // Kept exactly as received, unknown keys and long texts included, because the signature covers a
  // hash of these fields and dropping or cutting one would make it fail.
  push.fields = *fields;
  push.issuanceClaims = std::move(*parsedClaims);
  // Null or missing means no expiry, while a present value that is not a finite number refuses the
  // push rather than being read as no expiry.
  if (const auto until = value.find("validUntil"); until != value.end() && !until->is_null()) {
    const auto n = finiteNumber(*until);
    if (!n) return std::nullopt;
    push.validUntil = *n;
  }
  push.sig = value["sig"];
  return push;
}

std::optional<ContactProfileRevoke> parseContactProfileRevoke(const Json& value) {
  if (!value.is_object() || value.value("type", "") != kRevokeType || !nonEmptyText(value, "subjectKeyDid") ||
      !nonEmptyText(value, "sig"))
    return std::nullopt;
  const auto at = value.find("revokedAt");
  if (at == value.end() || !finiteNumber(*at)) return std::nullopt;
  return ContactProfileRevoke{value["subjectKeyDid"], *finiteNumber(*at), value["sig"]};
}

// The number's text inside a signed payload: 3.0 gives "3", so a version sent as 3 or 3.0 verifies
// the same.
std::string jsNumberText(double value) { return numberJson(value).dump(); }

// Gives equal fields equal text whatever order they arrived in: {"role":"Coach","bio":"Hi"}
// becomes {"bio":"Hi","role":"Coach"}. Null members are dropped, and a value that is no object
// gives {}.
std::string canonicalFieldsJson(const Json& fields) {
  // Objects keep their members sorted by key, and dump() writes no white space.
  Json kept = Json::object();
  if (fields.is_object())
    for (const auto& [key, value] : fields.items())
      if (!value.is_null()) kept[key] = value;
  return kept.dump();
}

// Joins the type, the subject's Key DID, the version and the hex SHA-256 of the canonical fields.
// Sender and receiver must get this byte for byte alike, so the order and the formatting are part
// of the protocol.
std::string contactProfilePushSignPayload(const ContactProfilePush& push) {
  const std::string canonical = canonicalFieldsJson(push.fields);
  return std::string(kPushType) + push.subjectKeyDid + jsNumberText(push.fieldVersion) +
         util::hexEncode(crypto::sha256(asBytes(canonical)));
}

std::string contactProfileRevokeSignPayload(const ContactProfileRevoke& revoke) {
  return std::string(kRevokeType) + revoke.subjectKeyDid + jsNumberText(revoke.revokedAt);
}

// The signed text does not include sig, so whatever placeholder stood there has no effect on the
// signature that replaces it.
void signContactProfilePush(ContactProfilePush& push, const crypto::PrivateKey& signingKey) {
  push.sig = contacts::signText(signingKey, contactProfilePushSignPayload(push));
}

void signContactProfileRevoke(ContactProfileRevoke& revoke, const crypto::PrivateKey& signingKey) {
  revoke.sig = contacts::signText(signingKey, contactProfileRevokeSignPayload(revoke));
}

// Rebuilds the signed text from the parsed push instead of using the received bytes, so white
// space and member order in the sender's JSON do not matter.
bool verifyContactProfilePush(const ContactProfilePush& push, const Json& senderKeyDocument) {
  return contacts::verifyDidSignedText(senderKeyDocument, contactProfilePushSignPayload(push), push.sig);
}

bool verifyContactProfileRevoke(const ContactProfileRevoke& revoke, const Json& senderKeyDocument) {
  return contacts::verifyDidSignedText(senderKeyDocument, contactProfileRevokeSignPayload(revoke), revoke.sig);
}

contacts::V2vCiphertext sealContactProfileMessage(const contacts::OutboundV2vCrypto& keys, std::string_view messageType,
                                                  const Json& pushOrRevoke) {
  Json wire;
  if (messageType == kPushType) {
    Json unsignedPush = pushOrRevoke;
    unsignedPush["type"] = kPushType;
    // The parser refuses an empty sig, so a placeholder lets the same structure check run on a
    // message that is not signed yet. Signing overwrites it before anything is encrypted.
    unsignedPush["sig"] = "-";
    auto push = parseContactProfilePush(unsignedPush);
    if (!push) throw Error(kProfileWireInvalidCode, "Invalid contact profile push structure.");
    signContactProfilePush(*push, keys.senderSignPrivateKey);
    // The signed push travels as a string inside the outer object, so the receiver parses twice:
    // first the wire, then this member.
    wire = Json{{"pushJson", push->toJson().dump()}};
  } else if (messageType == kRevokeType) {
    Json unsignedRevoke = pushOrRevoke;
    unsignedRevoke["type"] = kRevokeType;
    unsignedRevoke["sig"] = "-";
    auto revoke = parseContactProfileRevoke(unsignedRevoke);
    if (!revoke) throw Error(kProfileWireInvalidCode, "Invalid contact profile revoke structure.");
    signContactProfileRevoke(*revoke, keys.senderSignPrivateKey);
    wire = Json{{"revokeJson", revoke->toJson().dump()}};
  } else {
    throw Error("unsupported_type", "Unsupported message type.");
  }
  // Encryption comes last, so the signature is inside the ciphertext. It uses the sender's
  // agreement key and the recipient's peer document, not the signing key used above.
  return contacts::encryptV2vPayload(keys.senderPeerAgreePrivateKey, keys.recipientPeerDoc, wire.dump());
}

// Opens the message and returns the outer object only; the signature has not been looked at yet,
// so the content must still pass through one of the read functions below.
Json decryptContactProfileWire(const contacts::InboundV2vCrypto& keys, const contacts::V2vCiphertext& message) {
  std::string text;
  try {
    text = contacts::decryptV2vPayload(keys.recipientPeerAgreePrivateKey, keys.senderPeerDoc, message);
  } catch (const std::exception&) {
    // Every decryption failure becomes one code and text, whatever the cause, so callers have a
    // single case to handle.
    throw Error(contacts::kDecryptFailedCode, kProfileDecryptFailed);
  }
  util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed || !parsed.value.is_object()) throw Error(kProfileWireInvalidCode, kProfileWireInvalid);
  return std::move(parsed.value);
}

namespace {

// The shared reading path for both message kinds. The steps go from missing member to bad JSON to
// bad structure to bad signature, each with its own text. The first three share the wire code, and
// only the signature failure has the verify code.
template <typename T, typename Parse, typename Verify>
T readProfileMessage(const Json& wire, const char* member, const char* missing, const char* invalidJson,
                     const char* invalidStructure, const char* signatureFailed, Parse parse, Verify verify) {
  const auto it = wire.find(member);
  if (it == wire.end() || !it->is_string()) throw Error(kProfileWireInvalidCode, missing);
  util::JsonParse parsed = util::parseBoundedJson(it->get_ref<const std::string&>());
  if (!parsed) throw Error(kProfileWireInvalidCode, invalidJson);
  auto message = parse(parsed.value);
  if (!message) throw Error(kProfileWireInvalidCode, invalidStructure);
  // Must follow the structure check, because the signed text is rebuilt from the parsed message. A
  // message leaves this function only after its signature matched.
  if (!verify(*message)) throw Error(contacts::kVerifyFailedCode, signatureFailed);
  return std::move(*message);
}

}  // namespace

ContactProfilePush readContactProfilePush(const Json& wire, const Json& senderKeyDocument) {
  return readProfileMessage<ContactProfilePush>(
      wire, "pushJson", "Contact profile push payload missing.", "Invalid contact profile push JSON.",
      "Invalid contact profile push structure.", "Contact profile push signature verification failed.",
      parseContactProfilePush,
      [&](const ContactProfilePush& p) { return verifyContactProfilePush(p, senderKeyDocument); });
}

// The member name also keeps the kinds apart: a wire holding only pushJson fails here with the
// payload missing text before anything is parsed.
ContactProfileRevoke readContactProfileRevoke(const Json& wire, const Json& senderKeyDocument) {
  return readProfileMessage<ContactProfileRevoke>(
      wire, "revokeJson", "Contact profile revoke payload missing.", "Invalid contact profile revoke JSON.",
      "Invalid contact profile revoke structure.", "Contact profile revoke signature verification failed.",
      parseContactProfileRevoke,
      [&](const ContactProfileRevoke& r) { return verifyContactProfileRevoke(r, senderKeyDocument); });
}

}  // namespace obx::core::profile
