/*
 * Turns decrypted hand-off texts into typed structs. Both parsers go through the same gates in
 * order: valid UTF-8, bounded JSON, an object, schema version 1, then the single members. The
 * first failed gate throws, so a caller gets a fully checked struct or an exception, never a
 * partial result.
 */
#include "core/inbox/local_send_envelope.h"

#include "core/inbox/inbox_codes.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::inbox {

namespace {

using Json = nlohmann::json;

[[noreturn]] void refuseEnvelope(const char* text) { throw Error(kLocalSendInvalidCode, text); }

// An absent member and one of another type both give nullopt.
std::optional<std::string> envelopeText(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The caller must have checked is_number. Fractions are cut toward zero, so 1700000000000.9 gives
// 1700000000000. Doubles beyond ±9.2e18, just inside the int64_t range, give 0, because casting an
// out-of-range double is undefined.
int64_t whole(const Json& number) {
  if (number.is_number_integer()) return number.get<int64_t>();
  const double value = number.get<double>();
  return value > -9.2e18 && value < 9.2e18 ? static_cast<int64_t>(value) : 0;
}

}  // namespace

LocalVaultHandoff parseLocalVaultHandoffText(std::string_view text) {
  if (!util::isValidUtf8(text)) refuseEnvelope("Could not read local vault handoff.");
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) refuseEnvelope("Could not read local vault handoff.");
  const Json& value = parsed.value;
  if (!value.is_object()) refuseEnvelope("Invalid local vault handoff envelope.");
  const auto version = value.find("schemaVersion");
  if (version == value.end() || !version->is_number() || *version != 1) refuseEnvelope("Unsupported local vault handoff version.");
  LocalVaultHandoff out;
  // A missing kind becomes "", which the next check refuses like an unknown one; senderLabel works
  // the same way.
  out.kind = envelopeText(value, "kind").value_or("");
  if (out.kind != "text_note" && out.kind != "document_file") refuseEnvelope("Invalid local vault handoff kind.");
  const auto created = value.find("createdAt");
  const auto recipient = envelopeText(value, "recipientKeyDid");
  if (created == value.end() || !created->is_number() || !recipient) refuseEnvelope("Invalid local vault handoff envelope.");
  out.createdAt = whole(*created);
  out.recipientKeyDid = *recipient;
  out.senderLabel = envelopeText(value, "senderLabel").value_or("");
  if (out.senderLabel != "receive_hub" && out.senderLabel != "send_hub") refuseEnvelope("Invalid local vault handoff sender.");
  // A missing package is passed on as null, leaving the decision to validateSharePackage. The
  // contains test is needed because a const lookup of an absent key is undefined.
  out.package = sharing::validateSharePackage(value.contains("sharePackage") ? value["sharePackage"] : Json());
  return out;
}

PreUnlockWire parsePreUnlockWireText(std::string_view text) {
  if (!util::isValidUtf8(text)) refuseEnvelope("Could not read pre-unlock wire.");
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) refuseEnvelope("Could not read pre-unlock wire.");
  const Json& value = parsed.value;
  if (!value.is_object()) refuseEnvelope("Invalid pre-unlock wire envelope.");
  const auto version = value.find("schemaVersion");
  if (version == value.end() || !version->is_number() || *version != 1) refuseEnvelope("Unsupported pre-unlock wire version.");
  const auto raw = envelopeText(value, "rawWire");
  if (!(raw && !trimInboxText(*raw).empty())) refuseEnvelope("Invalid pre-unlock wire payload.");
  const auto created = value.find("createdAt");
  if (created == value.end() || !created->is_number()) refuseEnvelope("Invalid pre-unlock wire envelope.");
  PreUnlockWire out;
  out.rawWire = trimInboxText(*raw);
  // A hash that is absent, not a string or blank leaves urlHash unset instead of refusing the
  // wire.
  if (const auto hash = envelopeText(value, "urlHash"); (hash && !trimInboxText(*hash).empty())) out.urlHash = trimInboxText(*hash);
  out.createdAt = whole(*created);
  return out;
}

}  // namespace obx::core::inbox
