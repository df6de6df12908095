/*
 * Reads the JSON envelopes of slice sync, redeem and redeem ack messages into typed structs, and
 * wraps or unwraps a box carried as Base64 in a small JSON text. Each envelope reader checks the
 * message type, then the required payload members, the ciphertext and last the sender, and throws
 * with one shared error code at the first failure. The small lookup helpers treat a member of the
 * wrong type as absent, so the readers need only one test per member. Slice sync has a second
 * step, checkSliceSyncValues, for the program kind and status that its reader takes over
 * unchecked.
 */
#include "core/programs/program_message_payloads.h"

#include <cmath>

#include "core/programs/program_values.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::programs {

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

[[noreturn]] void invalidMessage(const char* text) { throw Error(kProgramMessageInvalidCode, text); }

// Points into the object passed in, so the result is valid only while that object lives unchanged.
// A member that is present but JSON null gives a pointer to that null, not a null pointer.
const nlohmann::json* memberOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textIn(const nlohmann::json& object, const char* key) {
  const auto* value = memberOf(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A whole number from 0 to 2^53 - 1, as JavaScript numbers carry times and sequences.
std::optional<std::int64_t> safeCountIn(const nlohmann::json& object, const char* key) {
  const auto* value = memberOf(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // The library also reports unsigned values as integers, so they are taken first and compared as
  // unsigned, before any conversion to a signed type.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(kMaxSafeInteger)) return std::nullopt;
    return n;
  }
  const double d = value->get<double>();
  // The range is tested before the cast, since converting a double that does not fit the integer
  // type is undefined behaviour. 5.0 passes and becomes 5, while 5.5, -1.0 and 1e300 are refused.
  if (!std::isfinite(d) || d < 0 || d > kMaxSafeInteger || std::floor(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

const nlohmann::json& payloadOf(const nlohmann::json& envelope) {
  // The static object gives the returned reference something lasting to refer to. A missing or
  // malformed payload thus reads as empty and fails later at the required members.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto* payload = memberOf(envelope, "payload");
  return payload != nullptr && payload->is_object() ? *payload : kEmpty;
}

bool hasType(const nlohmann::json& envelope, const char* type) {
  // An absent or non-text messageType is an empty optional, which never equals a filled one, so it
  // counts as the wrong type.
  return textIn(envelope, "messageType") == std::optional<std::string>(type);
}

// The sender comes from the caller and is not read from the envelope; a missing and an empty one
// are refused alike.
std::string senderOf(const std::optional<std::string>& senderDid, const char* missing) {
  if (!senderDid || senderDid->empty()) invalidMessage(missing);
  return *senderDid;
}

}  // namespace

SliceSyncEnvelope readSliceSyncEnvelope(const nlohmann::json& envelope, const std::optional<std::string>& senderDid) {
  if (!hasType(envelope, kSliceSyncType)) invalidMessage("Invalid program slice sync envelope.");
  const nlohmann::json& payload = payloadOf(envelope);
  SliceSyncEnvelope out;
  const auto issuanceId = textIn(payload, "issuanceId");
  const auto programId = textIn(payload, "programId");
  const auto delegationId = textIn(payload, "delegationId");
  const auto lastSeq = safeCountIn(payload, "lastSeq");
  // The test on lastSeq asks whether a number was read, not whether it is nonzero, so a sequence
  // of 0 is accepted.
  if (!issuanceId || !programId || !delegationId || !lastSeq) invalidMessage("Invalid program slice sync payload.");
  const auto ciphertext = contacts::v2vCiphertextFromJson(payload);
  if (!ciphertext) invalidMessage("Program slice sync payload is missing encrypted data.");
  out.senderKeyDid = senderOf(senderDid, "Program slice sync has no sender Key DID.");
  out.issuanceId = *issuanceId;
  out.programId = *programId;
  out.delegationId = *delegationId;
  out.lastSeq = *lastSeq;
  out.ciphertext = *ciphertext;
  // From here on the members are optional: one that is missing or of the wrong type does not
  // refuse the message.
  out.syncKind = textIn(payload, "syncKind").value_or("");
  out.programKind = textIn(payload, "programKind");
  out.externalRef = textIn(payload, "externalRef");
  out.status = textIn(payload, "status");
  // The second key is tried only when "status" is missing or not text; a text value there wins
  // even if it is no known status.
  if (!out.status) out.status = textIn(payload, "issuanceStatus");
  out.holderKeyDid = textIn(payload, "holderKeyDid");
  out.categoryTemplateSlug = textIn(payload, "categoryTemplateSlug");
  out.programDisplayName = textIn(payload, "programDisplayName");
  out.verifierKeyDid = textIn(payload, "verifierKeyDid");
  if (const auto* scopes = memberOf(payload, "delegationScopes"); scopes != nullptr && !scopes->is_null()) {
    if (!scopes->is_array()) {
      // Unreadable scopes do not refuse the message; they are reported through this flag, which
      // the caller has to look at before reading an empty list as "no scopes". An absent or null
      // member leaves the flag untouched.
      out.scopesReadable = false;
    } else {
      for (const auto& scope : *scopes) {
        if (!scope.is_string()) {
          out.scopesReadable = false;
          // One bad entry discards the whole list, so a partial set of scopes is never returned: a
          // text followed by the number 5 ends as an empty list with the flag false.
          out.delegationScopes.clear();
          break;
        }
        out.delegationScopes.push_back(scope.get<std::string>());
      }
    }
  }
  out.delegationValidUntil = safeCountIn(payload, "delegationValidUntil");
  out.delegationCreatedAt = safeCountIn(payload, "delegationCreatedAt");
  return out;
}

// The reader leaves kind and status empty or unknown without complaint. Run this before
// dereferencing either of them; the presence test in each condition guards the dereference beside
// it.
void checkSliceSyncValues(const SliceSyncEnvelope& envelope) {
  if (!envelope.programKind || !isProgramKind(*envelope.programKind)) {
    invalidMessage("Invalid program kind in slice sync payload.");
  }
  if (!envelope.status || !isIssuanceStatus(*envelope.status)) {
    invalidMessage("Invalid issuance status in slice sync payload.");
  }
}

RedeemEnvelope readRedeemEnvelope(const nlohmann::json& envelope, const std::optional<std::string>& senderDid) {
  if (!hasType(envelope, kRedeemType)) invalidMessage("Invalid program redeem envelope.");
  const nlohmann::json& payload = payloadOf(envelope);
  const auto threadId = textIn(payload, "threadId");
  const auto issuanceId = textIn(payload, "issuanceId");
  const auto delegationId = textIn(payload, "delegationId");
  if (!threadId || !issuanceId || !delegationId) invalidMessage("Invalid program redeem payload.");
  const auto ciphertext = contacts::v2vCiphertextFromJson(payload);
  if (!ciphertext) invalidMessage("Program redeem payload is missing encrypted data.");
  return {*threadId, *issuanceId, *delegationId, *ciphertext,
          senderOf(senderDid, "Program redeem has no sender Key DID.")};
}

RedeemAckEnvelope readRedeemAckEnvelope(const nlohmann::json& envelope, const std::optional<std::string>& senderDid) {
  if (!hasType(envelope, kRedeemAckType)) invalidMessage("Invalid program redeem ack envelope.");
  const nlohmann::json& payload = payloadOf(envelope);
  const auto threadId = textIn(payload, "threadId");
  const auto issuanceId = textIn(payload, "issuanceId");
  if (!threadId || !issuanceId) invalidMessage("Invalid program redeem ack payload.");
  const auto ciphertext = contacts::v2vCiphertextFromJson(payload);
  if (!ciphertext) invalidMessage("Program redeem ack payload is missing encrypted data.");
  // The sender is checked while the result is being built, so its error appears only when
  // everything else was in order. Unlike a redeem message, an ack is not required to name a
  // delegation.
  return {*threadId, *issuanceId, *ciphertext, senderOf(senderDid, "Program redeem ack has no sender Key DID.")};
}

// The caller supplies the error texts, so one reader can serve several message kinds. Input that
// does not parse to a JSON object gives the format text; a box that is missing, undecodable or
// empty gives the structure text. The box comes back as raw bytes, and its content is not examined
// here.
Bytes readSignedBoxWrapper(std::string_view decrypted, const SignedWrapperTexts& texts) {
  const util::JsonParse parsed = util::parseBoundedJson(decrypted);
  if (!parsed || !parsed.value.is_object()) invalidMessage(texts.format);
  const auto boxText = textIn(parsed.value, "cbfBoxBase64");
  if (!boxText) invalidMessage(texts.structure);
  Bytes box;
  // Decoding errors are turned into the message error here, so callers see the same code for bad
  // Base64 as for a missing member.
  try {
    box = util::base64Decode(*boxText);
  } catch (const std::exception&) {
    invalidMessage(texts.structure);
  }
  if (box.empty()) invalidMessage(texts.structure);
  return box;
}

// Writes the form that readSignedBoxWrapper reads, so the key must stay the same in both. The
// bytes 1, 2, 3 become {"cbfBoxBase64":"AQID"}.
std::string signedBoxWrapperText(ByteView box) {
  return nlohmann::json{{"cbfBoxBase64", util::base64Encode(box)}}.dump();
}

}  // namespace obx::core::programs
