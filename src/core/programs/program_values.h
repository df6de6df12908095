// The vocabulary of membership programs: program kinds, issuance statuses, delegation scopes,
// custody roles and annotation kinds with their wire codes, the JSON form of a delegation's scopes,
// the custody-role checks and whether a verifier delegation is in force. Pure: no storage.
//
// Wire codes (the bytes of the program artifacts and message payloads):
//   ProgramKind      membership 0, points 1, redemption 2, pass 3, custom 4
//   IssuanceStatus   active 0, suspended 1, redeemed 2, expired 3, superseded 4
//   DelegationScope  sync_slices 0, redeem 1, verify_ttl 2
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace obx::core::programs {

inline const std::vector<std::string> kProgramKinds = {"membership", "points", "redemption", "pass", "custom"};
inline const std::vector<std::string> kIssuanceStatuses = {"active", "suspended", "redeemed", "expired", "superseded"};
inline const std::vector<std::string> kDelegationScopes = {"sync_slices", "redeem", "verify_ttl"};

inline constexpr std::string_view kRoleIssuerRegistry = "issuer_registry";
inline constexpr std::string_view kRoleHolderWallet = "holder_wallet";
inline constexpr std::string_view kRoleVerifierSlice = "verifier_program_slice";

inline constexpr std::string_view kAnnotationHolderComment = "holder_comment";
inline constexpr std::string_view kAnnotationIssuerInternal = "issuer_internal";

inline constexpr std::string_view kProgramActive = "active";
inline constexpr std::string_view kProgramArchived = "archived";

// Error codes of this feature (the texts are the system's own, beside each check).
inline constexpr const char* kProgramInvalidCode = "program_invalid";
inline constexpr const char* kProgramNotFoundCode = "program_not_found";
inline constexpr const char* kIssuanceNotFoundCode = "issuance_not_found";
inline constexpr const char* kIssuanceRefusedCode = "issuance_refused";
inline constexpr const char* kIssuancePayloadInvalidCode = "issuance_payload_invalid";
inline constexpr const char* kCustodyRoleCode = "custody_role_mismatch";
inline constexpr const char* kProgramStoreFailedCode = "program_store_failed";

bool isProgramKind(std::string_view text);
bool isIssuanceStatus(std::string_view text);
bool isCustodyRole(std::string_view text);
bool isAnnotationKind(std::string_view text);

std::uint8_t programKindCode(std::string_view kind);
// Throws "Invalid program kind in issuance message." for a code outside the set.
std::string programKindFromCode(std::uint8_t code);
std::uint8_t issuanceStatusCode(std::string_view status);
std::uint8_t delegationScopeCode(std::string_view scope);

// "Invalid delegation scopes JSON.", "Delegation scopes must be a JSON array.", "Delegation scopes
// contain an invalid scope.".
std::vector<std::string> parseDelegationScopesJson(std::string_view text);
std::string serializeDelegationScopes(const std::vector<std::string>& scopes);

// The kind with its first letter in upper case ("Membership").
std::string capitalizedProgramKind(std::string_view kind);

void assertIssuerRole(std::string_view custodyRole);  // "Expected issuer_registry custody role."
void assertHolderRole(std::string_view custodyRole);  // "Expected holder_wallet custody role."

// Revoked: never; with an end: up to and including the millisecond of `validUntil`.
bool isDelegationActive(std::optional<std::int64_t> validUntil, std::optional<std::int64_t> revokedAt,
                        std::int64_t now);

// The status transitions of a pass; a change to the same status is always allowed.
bool isIssuanceTransitionAllowed(std::string_view from, std::string_view to);

}  // namespace obx::core::programs
