// The links between authenticator records (category "totp") and login records (category
// "credential"), and the codes of the unlocked vault's authenticators. A link lives in the
// authenticator's payload (`linkedCredentialItemId`), so every change is an update of that record
// through the item service, which seals it, publishes AssetItemUpdated and refuses trashed and
// archived records. Look-ups page through the live records of one category, 100 a page, most
// recently updated first, and decrypt each; a record that does not open is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"
#include "core/data/vault_sql_client.h"
#include "core/events/writer.h"
#include "core/otp/totp.h"

namespace obx::core::otp {

inline constexpr const char* kTotpCategory = "totp";
inline constexpr const char* kCredentialCategory = "credential";
inline constexpr const char* kInvalidTotpItemCode = "invalid_totp_item";
inline constexpr const char* kInvalidTotpItem = "Invalid TOTP item.";
inline constexpr const char* kInvalidCredentialItemCode = "invalid_credential_item";
inline constexpr const char* kInvalidCredentialItem = "Invalid credential item.";
inline constexpr std::int64_t kTotpLookupPageSize = 100;

// An authenticator linked to a login. The secret stays in the engine: the page is answered with
// `toJson()`, which leaves it out, and asks for codes by the authenticator's id.
struct LinkedTotpInfo {
  std::string totpItemId;
  std::string totpTitle;
  std::string secret;
  std::string serviceName;
  std::uint64_t period = kDefaultTotpPeriod;
  int digits = kDefaultTotpDigits;
  nlohmann::json toJson() const;
};

struct CredentialWithTotp {
  std::string credentialItemId;
  std::string credentialTitle;
  LinkedTotpInfo totp;
  nlohmann::json toJson() const;
};

// The current code of one record's authenticator secret, without the secret.
struct ItemTotpCode {
  TotpResult result;
  std::uint64_t period = kDefaultTotpPeriod;
  int digits = kDefaultTotpDigits;
  nlohmann::json toJson() const;
};

struct TotpLinkContext {
  assets::AssetItemService& items;
  data::VaultSqlClient& sql;
  const events::WriterElection& writer;
  // Whether the unlocked vault's key is at hand.
  std::function<bool()> vaultKeyPresent;
};

class TotpLinkService {
 public:
  explicit TotpLinkService(TotpLinkContext context) : ctx_(std::move(context)) {}

  // The link of an authenticator; nothing when the record is missing or not an authenticator.
  std::optional<std::string> getTotpLinkedCredentialId(std::string_view totpItemId);
  // Sets (or, for nothing, clears) the link. Throws "Vault is locked.", the writer's refusal,
  // kInvalidTotpItem, kInvalidCredentialItem, or the item service's errors; nothing changes then.
  void setTotpLinkedCredential(std::string_view totpItemId, const std::optional<std::string>& credentialItemId);
  std::vector<assets::AssetItem> listTotpItemsLinkedToCredential(std::string_view credentialItemId);
  // The most recently updated authenticator linking the login, when it has a non-blank secret.
  std::optional<LinkedTotpInfo> getLinkedTotpForCredential(std::string_view credentialItemId);
  // The same among the authenticators `shown` accepts (the ones travel mode leaves visible): a hidden
  // authenticator gives away neither its title nor its codes.
  std::optional<LinkedTotpInfo> getLinkedTotpForCredential(
      std::string_view credentialItemId, const std::function<bool(const assets::AssetItem&)>& shown);
  std::vector<CredentialWithTotp> listCredentialsWithTotp();
  // Clears the link of every authenticator linking the login, one update each; answers how many.
  std::size_t unlinkTotpItemsFromCredential(std::string_view credentialItemId);

  // The code of a record's `totpSecret` (its `secret` when that is absent) with the record's
  // settings, at `nowMs`. Throws the code generator's errors (an empty or invalid secret).
  ItemTotpCode currentItemCode(std::string_view itemId, std::int64_t nowMs);

 private:
  // The live records of one category, every page.
  std::vector<assets::AssetItem> liveItemsOf(std::string_view category);
  std::optional<LinkedTotpInfo> linkedInfoOf(const assets::AssetItem& item, const nlohmann::json& payload);

  TotpLinkContext ctx_;
};

}  // namespace obx::core::otp
