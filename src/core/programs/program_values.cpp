/*
 * Translates between the text values kept in storage and the one-byte codes used on the wire, and
 * decides the rules on custody roles, delegation validity and issuance status changes. A code is
 * simply the position of a text in its header list, so reordering a list or inserting into its
 * middle would change the meaning of bytes already written. Refusals are thrown as Error with a
 * feature code, while the yes/no checks just return false.
 */
#include "core/programs/program_values.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace obx::core::programs {

namespace {

bool listed(const std::vector<std::string>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// With "pass" the iterator stands three places past the start, so the result is 3. The cast is
// lossless because the lists hold at most five entries.
std::uint8_t codeIn(const std::vector<std::string>& set, std::string_view text, const char* what) {
  const auto it = std::find(set.begin(), set.end(), text);
  if (it == set.end()) throw Error(kProgramInvalidCode, std::string("Unknown ") + what + ".");
  return static_cast<std::uint8_t>(it - set.begin());
}

}  // namespace

bool isProgramKind(std::string_view text) { return listed(kProgramKinds, text); }
bool isIssuanceStatus(std::string_view text) { return listed(kIssuanceStatuses, text); }
bool isCustodyRole(std::string_view text) {
  return text == kRoleIssuerRegistry || text == kRoleHolderWallet || text == kRoleVerifierSlice;
}
bool isAnnotationKind(std::string_view text) {
  return text == kAnnotationHolderComment || text == kAnnotationIssuerInternal;
}

std::uint8_t programKindCode(std::string_view kind) { return codeIn(kProgramKinds, kind, "program kind"); }

std::string programKindFromCode(std::uint8_t code) {
  // The code is unsigned, so the upper bound is the only check needed before indexing.
  if (code >= kProgramKinds.size()) {
    throw Error(kIssuancePayloadInvalidCode, "Invalid program kind in issuance message.");
  }
  return kProgramKinds[code];
}

std::uint8_t issuanceStatusCode(std::string_view status) { return codeIn(kIssuanceStatuses, status, "issuance status"); }
std::uint8_t delegationScopeCode(std::string_view scope) { return codeIn(kDelegationScopes, scope, "delegation scope"); }

// An empty array gives an empty list, and order and duplicates are kept.
std::vector<std::string> parseDelegationScopesJson(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which must be
  // tested before anything else.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw Error(kProgramInvalidCode, "Invalid delegation scopes JSON.");
  if (!parsed.is_array()) throw Error(kProgramInvalidCode, "Delegation scopes must be a JSON array.");
  std::vector<std::string> out;
  for (const auto& scope : parsed) {
    // The type test has to come first, since get<std::string>() on a non-string throws the JSON
    // library's own exception instead of Error.
    if (!scope.is_string() || !listed(kDelegationScopes, scope.get<std::string>())) {
      throw Error(kProgramInvalidCode, "Delegation scopes contain an invalid scope.");
    }
    out.push_back(scope.get<std::string>());
  }
  return out;
}

std::string serializeDelegationScopes(const std::vector<std::string>& scopes) { return nlohmann::json(scopes).dump(); }

std::string capitalizedProgramKind(std::string_view kind) {
  std::string out(kind);
  // toupper is undefined for negative values, hence the cast through unsigned char.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void assertIssuerRole(std::string_view custodyRole) {
  if (custodyRole != kRoleIssuerRegistry) throw Error(kCustodyRoleCode, "Expected issuer_registry custody role.");
}

void assertHolderRole(std::string_view custodyRole) {
  if (custodyRole != kRoleHolderWallet) throw Error(kCustodyRoleCode, "Expected holder_wallet custody role.");
}

bool isDelegationActive(std::optional<std::int64_t> validUntil, std::optional<std::int64_t> revokedAt,
                        std::int64_t now) {
  // Any revocation time counts, even one later than `now`. Otherwise a validUntil of 3000 still
  // holds at 3000 and fails at 3001.
  if (revokedAt) return false;
  return !validUntil || *validUntil >= now;
}

bool isIssuanceTransitionAllowed(std::string_view from, std::string_view to) {
  // This also accepts two equal texts that are not known statuses.
  if (from == to) return true;
  if (from == "active") return to == "suspended" || to == "expired" || to == "redeemed" || to == "superseded";
  // A suspended pass must become active again before it can be redeemed. Redeemed, expired and
  // superseded are final.
  if (from == "suspended") return to == "active" || to == "expired" || to == "superseded";
  return false;
}

}  // namespace obx::core::programs
