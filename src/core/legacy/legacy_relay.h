// The legacy relay's client: its routes as requests under the cloud API's base address and its
// answers read back (never trusted: what cannot be used is refused with a coded error). The requests
// go out through the caller's transport, which adds the session headers (signing in first when no
// token is held) for requests marked `session`.
//
//   POST   /v1/legacy-plans                 session {ciphertextBase64, releaseNotBeforeAt, lastHeartbeatAt,
//                                                    recipientKeyDid?} -> {planId}
//   POST   /v1/legacy-plans/{id}/heartbeat  session {lastHeartbeatAt, releaseNotBeforeAt}
//   GET    /v1/legacy-plans/{id}/status     session -> {releasedAt: number | null}
//   DELETE /v1/legacy-plans/{id}            session
//   GET    /v1/legacy-plans/inbox           session -> {plans: [{id, releaseNotBeforeAt, senderKeyDid}]}
//   GET    /v1/legacy-plans/{id}            session (the executor's vault) or none (a link) -> the file;
//                                           423 with {releaseNotBeforeAt} while not yet released
//   POST   /v1/legacy-plans/{id}/ack        session {disposition}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sharing/relay_client.h"

namespace obx::core::legacy {

inline constexpr const char* kLegacyRelayFailedText = "Legacy relay request failed.";
inline constexpr const char* kLegacyRelayLockedText = "Legacy package is not yet eligible for release.";
inline constexpr const char* kLegacyRelayLockedCode = "legacy_relay_locked";
inline constexpr const char* kLegacyRelayNotConfiguredText = "Cloud legacy relay is not configured.";
inline constexpr const char* kLegacyRelayNotConfiguredCode = "legacy_relay_not_configured";

struct CreateLegacyRelayPlan {
  std::string ciphertextBase64;  // standard Base64 of the whole legacy file's bytes
  std::int64_t releaseNotBeforeAt = 0;
  std::int64_t lastHeartbeatAt = 0;
  std::optional<std::string> recipientKeyDid;  // vault inbox delivery only
};

sharing::RelayRequest legacyRelayCreateRequest(const CreateLegacyRelayPlan& plan);
sharing::RelayRequest legacyRelayHeartbeatRequest(std::string_view planId, std::int64_t lastHeartbeatAt,
                                                  std::int64_t releaseNotBeforeAt);
sharing::RelayRequest legacyRelayStatusRequest(std::string_view planId);
sharing::RelayRequest legacyRelayDeleteRequest(std::string_view planId);
sharing::RelayRequest legacyRelayInboxRequest();
sharing::RelayRequest legacyRelayFetchRequest(std::string_view planId, bool authenticated);
sharing::RelayRequest legacyRelayAckRequest(std::string_view planId, std::string_view disposition);

// A status outside 2xx: 423 "Legacy package is not yet eligible for release." (code legacy_relay_locked),
// else the answer's JSON `error` text or "Legacy relay request failed." (code relay_request_failed).
void requireLegacyRelaySuccess(const sharing::RelayAnswer& answer);

std::string parseLegacyRelayPlanId(const sharing::RelayAnswer& answer);
// The `releasedAt` of the status answer (null while the plan is held).
std::optional<std::int64_t> parseLegacyRelayReleasedAt(const sharing::RelayAnswer& answer);

struct LegacyRelayInboxPlan {
  std::string id;
  std::int64_t releaseNotBeforeAt = 0;
  std::optional<std::string> senderKeyDid;
  bool operator==(const LegacyRelayInboxPlan&) const = default;
};
// Entries without a text id or a numeric release time are left out.
std::vector<LegacyRelayInboxPlan> parseLegacyRelayInbox(const sharing::RelayAnswer& answer);

// The fetch: the stored file's text, or, for a link fetch answered 423, the locked body.
struct FetchedLegacyPlan {
  std::optional<std::string> fileText;
  std::optional<nlohmann::json> locked;
};
FetchedLegacyPlan parseFetchedLegacyPlan(const sharing::RelayAnswer& answer, bool lockedAsResult);

// The plan id of a transport reference ({"planId"} of a relay release), if any.
std::optional<std::string> legacyPlanIdOfTransportRef(std::string_view transportRefJson);

}  // namespace obx::core::legacy
