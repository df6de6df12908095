// A bug report for the cloud API's support route ("/api/support/bug-report"): the JSON body and the
// reading of the route's answer.
//
// The page gives the texts the user typed and what only it knows of its surroundings (version,
// revision, user agent, platform, language, route, online flag). The engine adds the vault facts
// itself: the full Key DID of the unlocked vault's signing keys (unless the page opted out) and, with
// an active vault, its id prefix, Key DID prefix, schema version and sync switch. Nothing else of the
// page's input is copied: unknown members are dropped, so no record content can ride along.
//
// Body (absent optional members omitted):
//   summary, whatHappened        trimmed; required texts (a summary of spaces is sent as "")
//   expected, contactEmail       trimmed; omitted when empty
//   keyDid                       full Key DID of the unlocked vault's signing keys
//   kind                         "idea" or "problem" (anything else is "problem")
//   environment                  appVersion, gitRevision, userAgent, platform, locale, route, online,
//                                then vaultIdPrefix (8), keyDidPrefix (12), sqliteSchemaVersion,
//                                syncEnabled with an active vault
//   website                      the hidden trap field's text
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace obx::core::support {

using Json = nlohmann::json;

// Limits in UTF-16 code units, as the form's fields count them.
inline constexpr std::size_t kSummaryMax = 120;
inline constexpr std::size_t kWhatHappenedMax = 4000;
inline constexpr std::size_t kExpectedMax = 2000;
inline constexpr std::size_t kContactEmailMax = 254;
// The page's environment texts (user agent, route, ...) and the trap field.
inline constexpr std::size_t kEnvironmentTextMax = 1024;

inline constexpr int64_t kSqliteSchemaVersion = 59;
inline constexpr std::string_view kBugReportPath = "/api/support/bug-report";
inline constexpr std::string_view kSupportNotConfigured = "Support API is not configured.";
inline constexpr std::string_view kSubmitFailedText = "Could not submit bug report.";

// Argument errors carry this code.
inline constexpr std::string_view kInvalidBugReport = "invalid_bug_report";

// What the engine knows of the unlocked vault.
struct BugReportVault {
  std::string vaultId;
  // The metadata's Key DID; empty when the metadata could not be read.
  std::string metaKeyDid;
  // The Key DID of the session's signing keys; empty when the session holds none.
  std::string signingKeyDid;
  bool syncEnabled = false;
};

// The environment's vault members: vaultIdPrefix, keyDidPrefix (when a Key DID is known),
// sqliteSchemaVersion, syncEnabled.
Json bugReportVaultFields(const BugReportVault& vault);

// The body to send, from the page's request and the engine's vault facts. Throws core::Error
// (kInvalidBugReport) for a missing or mistyped member or a text over its limit.
Json buildBugReportBody(const Json& pageRequest, const std::optional<BugReportVault>& vault);

// The route's answer: the reference code of a 2xx answer whose body is {referenceCode: text}.
struct BugReportAnswer {
  std::optional<std::string> referenceCode;
  // Otherwise: the body's `error` text when it is JSON holding one, else kSubmitFailedText, with the
  // HTTP status (0 when no request was made).
  std::string error;
  unsigned status = 0;
  Json toJson() const;  // {referenceCode} or {error: {message, status}}
};
BugReportAnswer readBugReportAnswer(unsigned status, std::string_view body);
BugReportAnswer bugReportFailure(std::string message, unsigned status);

}  // namespace obx::core::support
