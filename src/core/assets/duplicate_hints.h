// Duplicate warnings when a record is saved: other live records of the same category with the same
// title, and records whose identifying values match (a login, a bank account, an invoice, ...).
// Matches are hints; the user may silence one pair ("Don't warn again") until either record changes.
//
// A silenced pair is stored under a dismissal key that names it without holding the matched values:
// kind ":" hex(HMAC-SHA-256(key, fingerprint)) ":" other record id, where the key is derived from the
// vault key (HKDF, label kDuplicateDismissalKeyLabel). Fingerprints hold account numbers, member ids,
// VINs and the like, which must not sit in the database in clear; keys are only ever compared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"

namespace obx::core::assets {

inline constexpr const char* kDuplicateDismissalKeyLabel = "obx-duplicate-dismissal-key-v1";
inline constexpr int kMaxDuplicateHints = 5;
inline constexpr int kMaxRecordsPerFingerprint = 500;

struct DuplicateCheckInput {
  std::string category;
  std::string title;
  Json payload = Json::object();
  std::optional<std::vector<std::string>> extraFieldTypes;
  std::optional<std::string> excludeItemId;
  std::optional<int64_t> currentItemUpdatedAt;
};

struct DuplicateHint {
  std::string kind;
  std::string otherAssetItemId;
  std::string otherTitle;
  std::string fingerprint;  // normalised values of the saved record; never stored
  std::string messageKey;
  int64_t otherUpdatedAt = 0;
};

// One identifying-values rule: which field types it needs, its fingerprint text and when two payloads match.
struct FingerprintRule {
  const char* id;
  std::vector<std::string> requiredFieldTypes;
  const char* primaryField;
  const char* kind;
  const char* messageKey;
  std::function<std::string(const Json&)> fingerprint;
  std::function<bool(const Json&, const Json&)> matches;
};
const std::vector<FingerprintRule>& fingerprintRules();

std::string normalizeDuplicateTitleForHints(std::string_view title);
bool hasNonTitleDuplicateHint(const std::vector<DuplicateHint>& hints);

// The stored key of a hint under the vault's dismissal key (see above).
std::string duplicateDismissalKey(const keys::AesKey& vaultKey, const DuplicateHint& hint);

struct DuplicateHintContext {
  data::VaultSqlClient& sql;
  AssetItemService& items;
  templates::CategoryTemplateStore& templates;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  std::function<std::optional<std::string>()> activeVault;
  std::function<const keys::AesKey*()> vaultKey;
  std::function<bool()> featureOn;
  std::function<int64_t()> clock;
};

class DuplicateHintService {
 public:
  explicit DuplicateHintService(DuplicateHintContext context) : ctx_(std::move(context)) {}

  // At most five hints, title hints first; none when the feature is off. "Vault is locked." without a vault.
  std::vector<DuplicateHint> findDuplicateHints(const DuplicateCheckInput& input);
  // Stores the ticked hints whose other record still exists; returns the keys stored.
  std::vector<std::string> dismissDuplicateHints(const std::vector<DuplicateHint>& shown,
                                                 const std::vector<std::string>& tickedKeys,
                                                 const DuplicateCheckInput& input);
  void clearDuplicateHintDismissals();
  // The key the page ticks for a hint.
  std::string dismissalKeyOf(const DuplicateHint& hint);

 private:
  std::string requireVault();
  const keys::AesKey& requireKey();
  std::vector<std::string> savedFieldTypes(const DuplicateCheckInput& input);

  DuplicateHintContext ctx_;
};

}  // namespace obx::core::assets
