// A presentation sign request as its decrypted envelope carries it: which record, which of its
// fields, and the requester's nonce. Pure (the fuzz preset builds it); a malformed envelope fails
// with core::Error code "sign_request_invalid". Whether the fields may be presented and the record
// exists is the caller's check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace obx::core::inbox {

inline constexpr const char* kSignRequestInvalidCode = "sign_request_invalid";

struct PresentationSignRequest {
  std::string requestId;
  std::string assetId;
  std::string challengeNonce;
  std::vector<std::string> fieldIds;
};

PresentationSignRequest parsePresentationSignRequest(const nlohmann::json& envelope);
// The same from the envelope's JSON text.
PresentationSignRequest parsePresentationSignRequestText(std::string_view text);

}  // namespace obx::core::inbox
