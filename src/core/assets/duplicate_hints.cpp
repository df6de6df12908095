/*
 * Looks for records that resemble the one being edited and remembers which hints the user has
 * dismissed. Title matches are gathered first, then each fingerprint rule compares decrypted
 * payloads, until the hint limit is reached. Hints whose stored dismissal still holds are then
 * removed. Dismissing works on hints that were shown: their keys are computed again from the vault
 * key and matched with the ticked ones, so both paths must derive the key in the same way.
 * Finding, dismissing and clearing all need an unlocked vault.
 */
#include "core/assets/duplicate_hints.h"

#include <algorithm>
#include <set>

#include "core/assets/asset_repository.h"
#include "core/assets/duplicate_titles.h"
#include "core/assets/login_url.h"
#include "core/crypto/crypto.h"
#include "core/data/row_readers.h"
#include "core/events/emitters.h"
#include "core/templates/category_template.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::assets {

namespace {

// Only these categories get title hints; the other categories rely on the fingerprint rules.
const std::set<std::string> kTitleCategories = {"crypto", "bank", "document", "credential"};

std::string text(const Json& payload, const char* field) { return templates::readTrimmedPayloadString(payload, field); }

std::string lowerText(const Json& payload, const char* field) { return lowerCaseText(text(payload, field)); }

std::string upperText(const Json& payload, const char* field) { return upperCaseText(text(payload, field)); }

// Keeps ASCII digits only, so separators don't matter: "12-34 56" becomes "123456". A value
// without digits becomes empty.
std::string digits(const Json& payload, const char* field) {
  std::string out;
  for (char c : text(payload, field))
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Removes whitespace inside the value as well as around it and ignores letter case, so "ab 12"
// becomes "AB12". Other characters, such as hyphens, stay and count towards the length.
std::string vin(const Json& payload) {
  std::string out;
  for (char c : upperText(payload, "vin"))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out.push_back(c);
  return out;
}

// Equal, or at least one side empty.
bool equalOrOneEmpty(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

using KeyReader = std::string (*)(const Json&, const char*);

// A rule whose primary value, read by `key`, must hold at least `minLength` characters and be equal on
// both sides, and whose other values must agree as `secondMatches` says.
FingerprintRule keyedRule(const char* id, std::vector<std::string> required, const char* primary, const char* kind,
                          const char* messageKey, KeyReader key, std::size_t minLength,
                          std::function<std::string(const Json&)> secondPart,
                          std::function<bool(const Json&, const Json&)> secondMatches) {
  // Builds two functions that do different jobs. The fingerprint describes one payload and feeds
  // the dismissal key; the match decides whether two payloads are duplicates. The match may accept
  // an empty second value, so matching records can have different fingerprints. The primary name
  // is captured as a bare pointer and must outlive the rule, as the literals used below do.
  return {id,
          std::move(required),
          primary,
          kind,
          messageKey,
          [primary, key, secondPart](const Json& p) { return key(p, primary) + "|" + secondPart(p); },
          [primary, key, minLength, secondMatches](const Json& a, const Json& b) {
            const auto x = key(a, primary);
            // The length is checked on one side only, which is enough because the other must be
            // equal. It also keeps two empty values from matching.
            return x.size() >= minLength && x == key(b, primary) && secondMatches(a, b);
          }};
}

FingerprintRule lowerKeyRule(const char* id, std::vector<std::string> required, const char* primary, const char* kind,
                             const char* messageKey, std::function<std::string(const Json&)> secondPart,
                             std::function<bool(const Json&, const Json&)> secondMatches) {
  // A minimum of one character just rules out the empty value.
  return keyedRule(id, std::move(required), primary, kind, messageKey, lowerText, 1, std::move(secondPart),
                   std::move(secondMatches));
}

// Digit keys match from four digits on.
FingerprintRule digitsKeyRule(const char* id, std::vector<std::string> required, const char* primary, const char* kind,
                              const char* messageKey, std::function<std::string(const Json&)> secondPart,
                              std::function<bool(const Json&, const Json&)> secondMatches) {
  // "12-34" has four digits and can match "1234", while "123" never matches, not even itself. This
  // keeps very short numbers from causing hints.
  return keyedRule(id, std::move(required), primary, kind, messageKey, digits, 4, std::move(secondPart),
                   std::move(secondMatches));
}

auto lowerField(const char* field) {
  return [field](const Json& p) { return lowerText(p, field); };
}
auto digitField(const char* field) {
  return [field](const Json& p) { return digits(p, field); };
}
// Tolerant of missing data: "Acme" agrees with "acme" and with an empty value, but not with
// "Other".
auto lowerEqualOrEmpty(const char* field) {
  return [field](const Json& a, const Json& b) { return equalOrOneEmpty(lowerText(a, field), lowerText(b, field)); };
}
auto digitsEqualOrEmpty(const char* field) {
  return [field](const Json& a, const Json& b) { return equalOrOneEmpty(digits(a, field), digits(b, field)); };
}

}  // namespace

// The order matters, because rules run from first to last and stop once the hint limit is reached.
// The kind and the fingerprint format both go into stored dismissal keys, so changing either makes
// earlier dismissals stop applying.
const std::vector<FingerprintRule>& fingerprintRules() {
  static const std::vector<FingerprintRule> rules = {
      lowerKeyRule(
          "credentialLoginFingerprint", {"username"}, "username", "duplicate_credential_login",
          "duplicates.hint.duplicateCredentialLogin", [](const Json& p) { return normalizeLoginUrl(text(p, "url")); },
          [](const Json& a, const Json& b) { return normalizeLoginUrl(text(a, "url")) == normalizeLoginUrl(text(b, "url")); }),
      digitsKeyRule("bankAccountFingerprint", {"accountNumber", "routingNumber"}, "accountNumber",
                    "duplicate_bank_account", "duplicates.hint.duplicateBankAccount", digitField("routingNumber"),
                    digitsEqualOrEmpty("routingNumber")),
      lowerKeyRule("invoiceFingerprint", {"invoiceNumber"}, "invoiceNumber", "duplicate_invoice",
                   "duplicates.hint.duplicateInvoice", lowerField("vendorName"), lowerEqualOrEmpty("vendorName")),
      digitsKeyRule("healthInsuranceCardFingerprint", {"insuranceMemberId"}, "insuranceMemberId",
                    "duplicate_health_insurance_card", "duplicates.hint.duplicateHealthInsuranceCard",
                    digitField("groupNumber"), digitsEqualOrEmpty("groupNumber")),
      {"vehicleIdentityFingerprint", {"vin"}, "vin", "duplicate_vehicle_identity",
       "duplicates.hint.duplicateVehicleIdentity",
       [](const Json& p) { return vin(p) + "|" + upperText(p, "licensePlate"); },
       [](const Json& a, const Json& b) {
         const auto x = vin(a);
         // A value of any other length never matches, so partly typed numbers give no hint. The
         // plate only has to agree when both records have one.
         return x.size() == 17 && x == vin(b) && equalOrOneEmpty(lowerText(a, "licensePlate"), lowerText(b, "licensePlate"));
       }},
      digitsKeyRule("merchantAccountFingerprint", {"merchantId"}, "merchantId", "duplicate_merchant_account",
                    "duplicates.hint.duplicateMerchantAccount",
                    [](const Json& p) { return lowerText(p, "terminalId") + "|" + lowerText(p, "provider"); },
                    lowerEqualOrEmpty("terminalId")),
      lowerKeyRule("supplierProfileFingerprint", {"vendorName"}, "vendorName", "duplicate_supplier_profile",
                   "duplicates.hint.duplicateSupplierProfile", digitField("taxRegistrationNumber"),
                   digitsEqualOrEmpty("taxRegistrationNumber")),
      {"storeLocationFingerprint", {"storeNumber"}, "storeNumber", "duplicate_store_location",
       "duplicates.hint.duplicateStoreLocation",
       [](const Json& p) { return upperText(p, "storeNumber") + "|" + lowerText(p, "propertyAddress"); },
       [](const Json& a, const Json& b) {
         // The match folds to lower case and the fingerprint to upper case; the two strings are
         // never compared with each other.
         const auto x = lowerText(a, "storeNumber");
         return !x.empty() && x == lowerText(b, "storeNumber") &&
                equalOrOneEmpty(lowerText(a, "propertyAddress"), lowerText(b, "propertyAddress"));
       }},
  };
  return rules;
}

std::string normalizeDuplicateTitleForHints(std::string_view title) { return normalizeDuplicateTitle(title); }

// An empty list gives false, as does one holding title hints alone.
bool hasNonTitleDuplicateHint(const std::vector<DuplicateHint>& hints) {
  return std::any_of(hints.begin(), hints.end(), [](const DuplicateHint& h) { return h.kind != "duplicate_title"; });
}

std::string duplicateDismissalKey(const keys::AesKey& vaultKey, const DuplicateHint& hint) {
  // The MAC key is derived from the vault key under its own label, so the vault key itself is not
  // used for the MAC, and another vault key gives other dismissal keys.
  const crypto::SecretBytes macKey = keys::hkdfLabel(vaultKey.bytes(), kDuplicateDismissalKeyLabel);
  const Bytes mac = crypto::hmacSha256(macKey.view(), obx::asBytes(hint.fingerprint));
  // The fingerprint can hold account numbers or user names, so only its MAC goes into the key. The
  // other record's id is part of it, so dismissing a hint about one record leaves hints about
  // others in place.
  return hint.kind + ":" + util::hexEncode(mac) + ":" + hint.otherAssetItemId;
}

std::string DuplicateHintService::requireVault() {
  const auto vaultId = ctx_.activeVault();
  if (!vaultId) throw Error("vault_locked", "Vault is locked.");
  return *vaultId;
}

const keys::AesKey& DuplicateHintService::requireKey() {
  // An unset key callback is treated like a locked vault.
  const keys::AesKey* key = ctx_.vaultKey ? ctx_.vaultKey() : nullptr;
  if (key == nullptr) throw Error("vault_locked", "Vault is locked.");
  return *key;
}

std::string DuplicateHintService::dismissalKeyOf(const DuplicateHint& hint) {
  return duplicateDismissalKey(requireKey(), hint);
}

std::vector<std::string> DuplicateHintService::savedFieldTypes(const DuplicateCheckInput& input) {
  const std::vector<std::string> extras = input.extraFieldTypes.value_or(std::vector<std::string>{});
  const auto templ = ctx_.templates.findBySlug(input.category);
  // Without a template for the category, only the extra field types are known.
  return templ ? templates::itemFieldTypes(*templ, extras) : extras;
}

std::vector<DuplicateHint> DuplicateHintService::findDuplicateHints(const DuplicateCheckInput& input) {
  const std::string vaultId = requireVault();
  // Asked for before the feature check, so a locked vault throws even when the feature is off.
  const keys::AesKey& key = requireKey();
  if (!ctx_.featureOn()) return {};
  auto session = ctx_.sql.openVaultDb(vaultId);
  std::vector<DuplicateHint> hints;
  std::set<std::pair<std::string, std::string>> seen;  // kind, other record
  // Both passes add hints through here, which enforces the limit and keeps one hint per kind and
  // record. The same record may still appear twice under different kinds, for example for its
  // title and for its login.
  auto add = [&](DuplicateHint hint) {
    if (static_cast<int>(hints.size()) >= kMaxDuplicateHints) return;
    if (!seen.insert({hint.kind, hint.otherAssetItemId}).second) return;
    hints.push_back(std::move(hint));
  };

  const std::string title = normalizeDuplicateTitle(input.title);
  if (kTitleCategories.count(input.category) && !title.empty()) {
    for (const auto& other : listAssetItemsByCategoryTitlePrefilter(session, input.category, title, input.excludeItemId,
                                                                    kMaxDuplicateHints)) {
      // The prefilter may return near matches, so the normalised titles are compared in full.
      if (normalizeDuplicateTitle(other.title) != title) continue;
      add({"duplicate_title", other.id, other.title, input.category + ":" + title, "duplicates.hint.duplicateTitle",
           other.updatedAt});
    }
  }

  const std::vector<std::string> fieldTypes = savedFieldTypes(input);
  const std::set<std::string> typeSet(fieldTypes.begin(), fieldTypes.end());
  const vaults::AssetListFilters live;  // live records of every category, most recently updated first
  for (const auto& rule : fingerprintRules()) {
    if (static_cast<int>(hints.size()) >= kMaxDuplicateHints) break;
    // A rule runs only if the edited record has all the fields it needs. Checking this, and the
    // primary value below, first avoids decrypting records for a rule that cannot apply.
    if (!std::all_of(rule.requiredFieldTypes.begin(), rule.requiredFieldTypes.end(),
                     [&](const std::string& t) { return typeSet.count(t) > 0; }))
      continue;
    if (text(input.payload, rule.primaryField).empty()) continue;
    // Taken from the edited record alone, so it is the same for every hint of this rule.
    const std::string fingerprint = rule.fingerprint(input.payload);
    constexpr int64_t kPage = 100;
    int examined = 0;
    // Each rule walks the records again from the start with its own count. Offsets go 0, 100, 200
    // and so on, until the record limit, the hint limit or the last page.
    for (int64_t offset = 0; examined < kMaxRecordsPerFingerprint && static_cast<int>(hints.size()) < kMaxDuplicateHints;
         offset += kPage) {
      const auto page = listAssetItemsFullPage(session, live, offset, kPage);
      for (const auto& other : page) {
        if (examined >= kMaxRecordsPerFingerprint || static_cast<int>(hints.size()) >= kMaxDuplicateHints) break;
        // The edited record would match itself; it is left out before counting and so uses up none
        // of the limit.
        if (input.excludeItemId && other.id == *input.excludeItemId) continue;
        // Counted before decryption, so unreadable records also use up the limit and the work for
        // each rule stays bounded.
        ++examined;
        Json payload;
        try {
          payload = ctx_.items.decryptAssetPayload(other);
        } catch (const std::exception&) {
          continue;  // a record that cannot be read is no duplicate of anything
        }
        if (rule.matches(input.payload, payload))
          add({rule.kind, other.id, other.title, fingerprint, rule.messageKey, other.updatedAt});
      }
      // A page with fewer than 100 records is the last one, which saves a further empty query.
      if (static_cast<int64_t>(page.size()) < kPage) break;
    }
  }

  // A dismissal holds while the other record (and, when it names one, the edited record) is unchanged.
  std::vector<DuplicateHint> shown;
  for (auto& hint : hints) {
    const auto rows = session.query(
        "SELECT other_asset_item_id, other_updated_at, current_asset_item_id, current_updated_at FROM "
        "duplicate_hint_dismissals WHERE dismissal_key = ? LIMIT 1",
        {duplicateDismissalKey(key, hint)});
    // True while the dismissal still holds. Without a stored row it stays false and the hint is
    // shown.
    bool current = false;
    if (!rows.empty()) {
      const auto& row = rows[0];
      const auto other = getAssetItem(session, hint.otherAssetItemId);
      // If the other record was changed after the dismissal, or is no longer found, the hint comes
      // back.
      current = other && other->updatedAt == data::rowInteger(row, 1, "other_updated_at");
      if (current && data::rowOptionalString(row, 2, "current_asset_item_id")) {
        const auto recorded = data::rowNullableInteger(row, 3, "current_updated_at");
        // A dismissal that names an edited record needs an update time in the input. If a time was
        // stored, the two must be equal: one stored at 50 no longer holds once the record is at
        // 60.
        current = input.currentItemUpdatedAt.has_value() && (!recorded || *recorded == *input.currentItemUpdatedAt);
      }
    }
    if (!current) shown.push_back(std::move(hint));
  }
  return shown;
}

std::vector<std::string> DuplicateHintService::dismissDuplicateHints(const std::vector<DuplicateHint>& shown,
                                                                     const std::vector<std::string>& tickedKeys,
                                                                     const DuplicateCheckInput& input) {
  const std::string vaultId = requireVault();
  const keys::AesKey& key = requireKey();
  // Checked before the database is opened, so a vault that cannot be written stops the call before
  // any row is stored.
  ctx_.writer.assertWritable(vaultId);
  const int64_t now = ctx_.clock();
  auto session = ctx_.sql.openVaultDb(vaultId);
  // Ticked keys count only if they belong to one of the shown hints; unknown keys are ignored.
  const std::set<std::string> ticked(tickedKeys.begin(), tickedKeys.end());
  std::vector<std::string> stored;
  for (const auto& hint : shown) {
    const std::string dismissalKey = duplicateDismissalKey(key, hint);
    if (!ticked.count(dismissalKey)) continue;
    const auto other = getAssetItem(session, hint.otherAssetItemId);
    // A hint whose record has gone since it was shown is passed over and missing from the returned
    // keys.
    if (!other) continue;
    // A record not saved yet has no id, so null is stored and the later check looks at the other
    // record alone.
    platform::SqlArg current = input.excludeItemId ? platform::SqlArg(*input.excludeItemId) : platform::SqlArg(nullptr);
    platform::SqlArg currentAt =
        input.currentItemUpdatedAt ? platform::SqlArg(*input.currentItemUpdatedAt) : platform::SqlArg(nullptr);
    // Dismissing the same hint again refreshes its row with the present update times, so a
    // dismissal that had lapsed holds once more.
    session.execute(
        "INSERT INTO duplicate_hint_dismissals (dismissal_key, dismissed_at, other_asset_item_id, other_updated_at, "
        "current_asset_item_id, current_updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(dismissal_key) DO UPDATE SET "
        "dismissed_at = excluded.dismissed_at, other_asset_item_id = excluded.other_asset_item_id, other_updated_at = "
        "excluded.other_updated_at, current_asset_item_id = excluded.current_asset_item_id, current_updated_at = "
        "excluded.current_updated_at",
        {dismissalKey, now, hint.otherAssetItemId, other->updatedAt, current, currentAt});
    // Sent after the write, so a statement that throws sends no event for its hint.
    events::emitDuplicateHintDismissed(ctx_.bus, vaultId, dismissalKey);
    stored.push_back(dismissalKey);
  }
  return stored;
}

void DuplicateHintService::clearDuplicateHintDismissals() {
  const std::string vaultId = requireVault();
  // Checked first, because the delete removes every dismissal in the vault; all hints that still
  // match will then show again.
  ctx_.writer.assertWritable(vaultId);
  ctx_.sql.openVaultDb(vaultId).execute("DELETE FROM duplicate_hint_dismissals");
}

}  // namespace obx::core::assets
