/*
 * Finds, changes and follows the links that authenticator payloads hold to logins, and computes
 * codes from stored secrets. A login carries no trace of its link, so each look-up from the login
 * side loads the authenticators, decrypts them and compares the stored id. Listing and unlinking
 * are built on that one scan, and unlinking goes through the same setter as a single change. The
 * service keeps no cache: the active vault is asked for anew on each call.
 */
#include "core/otp/totp_links.h"

#include "core/assets/asset_repository.h"
#include "core/otp/totp_settings.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::otp {

using json = nlohmann::json;

namespace {

// The payload's secret: `totpSecret`, or `secret` when that is absent.
std::string secretOf(const json& payload) {
  if (!payload.is_object()) return {};
  const auto found = payload.find(kTotpSecretField);
  // Only an absent `totpSecret` leads to `secret`; one that is present but not a string yields
  // empty text.
  const auto value = found != payload.end() ? found : payload.find("secret");
  if (value == payload.end() || !value->is_string()) return {};
  return value->get<std::string>();
}

}  // namespace

json LinkedTotpInfo::toJson() const {
  return {{"totpItemId", totpItemId}, {"totpTitle", totpTitle}, {"serviceName", serviceName},
          {"period", period},         {"digits", digits}};
}

// The nested part goes through LinkedTotpInfo::toJson, so the secret stays out here too.
json CredentialWithTotp::toJson() const {
  return {{"credentialItemId", credentialItemId}, {"credentialTitle", credentialTitle}, {"totp", totp.toJson()}};
}

json ItemTotpCode::toJson() const {
  return {{"code", result.code}, {"secondsRemaining", result.secondsRemaining}, {"counter", result.counter},
          {"period", period},    {"digits", digits}};
}

std::vector<assets::AssetItem> TotpLinkService::liveItemsOf(std::string_view category) {
  const data::VaultDbSession session = ctx_.sql.openVaultDb(ctx_.items.getActiveAssetItemVault());
  assets::AssetListFilters filters;
  filters.category = std::string(category);
  std::vector<assets::AssetItem> out;
  for (std::int64_t offset = 0;;) {
    std::vector<assets::AssetItem> page = assets::listAssetItemsFullPage(session, filters, offset, kTotpLookupPageSize);
    offset += static_cast<std::int64_t>(page.size());
    // A page that is not full ends the loop: 250 records take pages of 100, 100 and 50, while
    // exactly 200 take a third, empty page.
    const bool last = static_cast<std::int64_t>(page.size()) < kTotpLookupPageSize;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (last) return out;
  }
}

std::optional<LinkedTotpInfo> TotpLinkService::linkedInfoOf(const assets::AssetItem& item, const json& payload) {
  LinkedTotpInfo info;
  info.secret = secretOf(payload);
  // Trimming serves the test only; the secret is kept as stored. A non-blank secret also proves
  // that the payload is an object, which the field look-ups below rely on.
  if (util::trimJsWhiteSpace(info.secret).empty()) return std::nullopt;
  info.totpItemId = item.id;
  info.totpTitle = item.title;
  const auto service = payload.find(kServiceNameField);
  const bool named = service != payload.end() && service->is_string() &&
                     !util::trimJsWhiteSpace(service->get_ref<const std::string&>()).empty();
  // A service name that is missing, not text or blank gives way to the record's title.
  info.serviceName = named ? service->get<std::string>() : item.title;
  const TotpSettings settings = readTotpSettings(payload);
  info.period = settings.period;
  info.digits = settings.digits;
  return info;
}

// A payload that fails to decrypt raises its error here, whereas the list look-up skips such a
// record.
std::optional<std::string> TotpLinkService::getTotpLinkedCredentialId(std::string_view totpItemId) {
  const data::VaultDbSession session = ctx_.sql.openVaultDb(ctx_.items.getActiveAssetItemVault());
  const auto item = assets::getAssetItem(session, totpItemId);
  if (!item || item->category != kTotpCategory) return std::nullopt;
  return readLinkedCredentialItemId(ctx_.items.decryptAssetPayload(*item));
}

void TotpLinkService::setTotpLinkedCredential(std::string_view totpItemId,
                                              const std::optional<std::string>& credentialItemId) {
  const std::string vaultId = ctx_.items.getActiveAssetItemVault();
  ctx_.writer.assertWritable(vaultId);
  // A context without this callback counts as locked. The checks run before anything is read for
  // the change, and the only write is the last statement, so a refusal leaves the record as it
  // was.
  if (!ctx_.vaultKeyPresent || !ctx_.vaultKeyPresent()) throw Error("vault_locked", "Vault is locked.");
  const data::VaultDbSession session = ctx_.sql.openVaultDb(vaultId);
  const auto totp = assets::getAssetItem(session, totpItemId);
  if (!totp || totp->category != kTotpCategory) throw Error(kInvalidTotpItemCode, kInvalidTotpItem);
  // Clearing skips this look-up, so a link to a login that no longer exists can still be removed.
  if (credentialItemId) {
    const auto credential = assets::getAssetItem(session, *credentialItemId);
    if (!credential || credential->category != kCredentialCategory)
      throw Error(kInvalidCredentialItemCode, kInvalidCredentialItem);
  }
  const assets::OpenedPayload opened = ctx_.items.decryptAssetPayloadWithExtras(*totp);
  json payload = setLinkedCredentialItemId(opened.payload, credentialItemId);
  assets::AssetItemPatch patch;
  // The field types are derived from the new payload, so this must come before the payload is
  // moved into the patch.
  patch.extraFieldTypes = withTotpMetaFieldTypes(opened.extraFieldTypes, payload);
  patch.payload = std::move(payload);
  ctx_.items.updateAssetItem(totp->id, patch);
}

std::vector<assets::AssetItem> TotpLinkService::listTotpItemsLinkedToCredential(std::string_view credentialItemId) {
  std::vector<assets::AssetItem> linked;
  for (assets::AssetItem& item : liveItemsOf(kTotpCategory)) {
    json payload;
    try {
      payload = ctx_.items.decryptAssetPayload(item);
    } catch (const Error&) {
      continue;  // a record that does not open links nothing
    }
    // The stored id is trimmed but the argument is compared as given. A record without a link
    // never matches, not even an empty argument, because an empty optional equals no value.
    if (readLinkedCredentialItemId(payload) == credentialItemId) linked.push_back(std::move(item));
  }
  return linked;
}

std::optional<LinkedTotpInfo> TotpLinkService::getLinkedTotpForCredential(std::string_view credentialItemId) {
  return getLinkedTotpForCredential(credentialItemId, [](const assets::AssetItem&) { return true; });
}

std::optional<LinkedTotpInfo> TotpLinkService::getLinkedTotpForCredential(
    std::string_view credentialItemId, const std::function<bool(const assets::AssetItem&)>& shown) {
  // The first shown authenticator decides. If its secret is blank the answer is nothing, and later
  // ones are not tried. The payload is decrypted a second time here, outside the scan's catch, so
  // an error at this point reaches the caller.
  for (const assets::AssetItem& item : listTotpItemsLinkedToCredential(credentialItemId))
    if (shown(item)) return linkedInfoOf(item, ctx_.items.decryptAssetPayload(item));
  return std::nullopt;
}

// Runs the authenticator scan once per login: 50 logins and 20 authenticators mean at least 1,000
// decryptions. Logins without a usable authenticator are left out.
std::vector<CredentialWithTotp> TotpLinkService::listCredentialsWithTotp() {
  std::vector<CredentialWithTotp> out;
  for (const assets::AssetItem& credential : liveItemsOf(kCredentialCategory)) {
    if (auto totp = getLinkedTotpForCredential(credential.id))
      out.push_back(CredentialWithTotp{credential.id, credential.title, std::move(*totp)});
  }
  return out;
}

std::size_t TotpLinkService::unlinkTotpItemsFromCredential(std::string_view credentialItemId) {
  // The list is complete before the first update. Pages are ordered by update time, so changing
  // records while paging could shift them between pages. If one update throws, the links cleared
  // before it stay cleared.
  const std::vector<assets::AssetItem> linked = listTotpItemsLinkedToCredential(credentialItemId);
  for (const assets::AssetItem& item : linked) setTotpLinkedCredential(item.id, std::nullopt);
  return linked.size();
}

// The category is not checked, so a login that carries its own secret gets a code as well.
ItemTotpCode TotpLinkService::currentItemCode(std::string_view itemId, std::int64_t nowMs) {
  const json payload = ctx_.items.decryptAssetPayload(ctx_.items.getActiveAssetItem(itemId));
  const TotpSettings settings = readTotpSettings(payload);
  ItemTotpCode answer;
  answer.period = settings.period;
  answer.digits = settings.digits;
  answer.result = generateTotpFromBase32(secretOf(payload), nowMs, {.period = settings.period, .digits = settings.digits});
  return answer;
}

}  // namespace obx::core::otp
