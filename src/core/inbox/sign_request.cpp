/*
 * Turns a decrypted envelope into a PresentationSignRequest or throws core::Error with the sign
 * request code. The text entry point parses the JSON and hands it to the object entry point, which
 * checks message type, payload and fieldIds in that order.
 */
#include "core/inbox/sign_request.h"

#include <nlohmann/json.hpp>

#include "core/inbox/inbox_codes.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

namespace obx::core::inbox {

namespace {

// A missing member and one that is not a string both give an empty text, so callers cannot tell
// them apart.
std::string signRequestTextOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

[[noreturn]] void invalidSignRequest(const char* message) { throw Error(kSignRequestInvalidCode, message); }

}  // namespace

PresentationSignRequest parsePresentationSignRequest(const nlohmann::json& envelope) {
  if (!envelope.is_object() || signRequestTextOf(envelope, "messageType") != kTypeSignRequest) {
    invalidSignRequest("Invalid presentation sign request envelope.");
  }
  const auto payload = envelope.find("payload");
  // Must come before payload is dereferenced below; invalidSignRequest does not return.
  if (payload == envelope.end() || !payload->is_object()) invalidSignRequest("Invalid presentation sign request payload.");
  const auto fieldIds = payload->find("fieldIds");
  if (fieldIds == payload->end() || !fieldIds->is_array()) invalidSignRequest("Invalid presentation sign request payload.");
  PresentationSignRequest out;
  // One id that is not a string refuses the whole request, while an empty array is accepted.
  for (const auto& id : *fieldIds) {
    if (!id.is_string()) invalidSignRequest("Invalid presentation sign request payload.");
    out.fieldIds.push_back(id.get<std::string>());
  }
  // These three do not fail when absent; they arrive empty and the caller has to check them.
  out.requestId = signRequestTextOf(*payload, "requestId");
  out.assetId = signRequestTextOf(*payload, "assetId");
  out.challengeNonce = signRequestTextOf(*payload, "challengeNonce");
  return out;
}

PresentationSignRequest parsePresentationSignRequestText(std::string_view text) {
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) invalidSignRequest("Invalid presentation sign request envelope.");
  return parsePresentationSignRequest(parsed.value);
}

}  // namespace obx::core::inbox
