/*
 * Scans the active vault for weak, reused, empty and stale entries and missing addresses, and
 * manages the dismissals and settings that go with the report. A scan runs in slices:
 * startHealthScan fills a Run and queues a step, each step judges one page and queues the next,
 * and a short page leads to finish, which adds reused passwords, drops dismissed findings and
 * publishes the result. Cancelling or resetting discards the Run and raises generation_, so a step
 * still queued finds itself outdated. Collected passwords live in the Run and go with it; the
 * result carries ids, categories and titles.
 */
#include "core/assets/health_scan.h"

#include <algorithm>
#include <set>

#include "core/assets/asset_repository.h"
#include "core/data/row_readers.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/templates/category_template.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/util/outside_text_error.h"
#include "core/util/text_limits.h"

namespace obx::core::assets {

namespace {

Error notFoundError() { return i18n::catalogueError("asset_not_found", "assets.error.notFound"); }

// Built on the first call and then shared. The set holds views, so the strings behind
// commonPasswords() must outlive it.
const std::set<std::string_view>& commonPasswordSet() {
  static const std::set<std::string_view> set(commonPasswords().begin(), commonPasswords().end());
  return set;
}

bool isValidKind(std::string_view kind) {
  return std::any_of(std::begin(kHealthFindingKinds), std::end(kHealthFindingKinds),
                     [&](const char* k) { return kind == k; });
}

}  // namespace

// Knock-out rules come first: under 8 units, a listed password, one repeated character or digits
// alone are weak at whatever length. After that, under 10 units is weak, and 10 or 11 units need
// two character classes: "kqzmwtrbxv" is weak while "kqzmwtrbx4" passes. From 12 units on, one
// class is enough. Empty text is not weak, as the scan reports it under its own kind.
bool isWeakPassword(std::string_view password) {
  if (password.empty()) return false;
  // Lengths count UTF-16 units, as the screens count characters.
  const std::u16string units = util::utf8ToUtf16(util::sanitizeUtf8(password));
  const std::size_t length = units.size();
  // Lower-cased for the lookup in the common list, ASCII letters only; the class count below uses
  // the original spelling.
  std::string lower(password);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<char32_t> codePoints;
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length) {
      // Joins a surrogate pair into one code point, so that a repeated emoji is recognised as one
      // character. For D83D DE00: 10000 + (3D << 10) + 200 gives 1F600, all in hex.
      codePoints.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      codePoints.push_back(u);
    }
  }
  const bool oneCharacter =
      std::all_of(codePoints.begin(), codePoints.end(), [&](char32_t c) { return c == codePoints.front(); });
  const bool allDigits = std::all_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (length < 8 || commonPasswordSet().count(lower) || oneCharacter || allDigits) return true;
  bool lowerCase = false, upperCase = false, digit = false, symbol = false;
  // Whatever is not an ASCII letter or digit counts as a symbol, including spaces, accented
  // letters and the halves of a surrogate pair.
  for (char16_t u : units) {
    if (u >= 'a' && u <= 'z') lowerCase = true;
    else if (u >= 'A' && u <= 'Z') upperCase = true;
    else if (u >= '0' && u <= '9') digit = true;
    else symbol = true;
  }
  const int classes = int(lowerCase) + int(upperCase) + int(digit) + int(symbol);
  if (length >= 20 || (length >= 12 && classes >= 2)) return false;
  return length < 10 || (length < 12 && classes == 1);
}

const char* healthFindingSeverity(std::string_view kind) {
  return kind == "weak_password" || kind == "reused_password" ? "warning" : "info";
}

Json HealthFinding::toJson() const {
  Json out{{"assetItemId", assetItemId},
           {"category", category},
           {"title", title},
           {"findingKind", findingKind},
           {"severity", healthFindingSeverity(findingKind)}};
  if (findingKind == "reused_password") {
    out["relatedItemIds"] = relatedItemIds;
    out["relatedTitles"] = relatedTitles;
  }
  return out;
}

Json HealthScanResult::toJson() const {
  Json list = Json::array();
  for (const auto& finding : findings) list.push_back(finding.toJson());
  return {{"scannedAt", scannedAt},
          {"credentialCount", credentialCount},
          {"nonCredentialItemCount", nonCredentialItemCount},
          {"findings", std::move(list)},
          {"durationMs", durationMs}};
}

Json HealthPrefs::toJson() const {
  // An absent value is written as null, so its key stays in the object.
  auto opt = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"healthReportEnabled", healthReportEnabled},
          {"healthStaleThresholdMonths", healthStaleThresholdMonths},
          {"healthAutoScanOnOpen", healthAutoScanOnOpen},
          {"healthLastScanAt", opt(healthLastScanAt)},
          {"healthLastScanCredentialCount", opt(healthLastScanCredentialCount)},
          {"healthLastScanFindingCount", opt(healthLastScanFindingCount)}};
}

// Reading is lenient: a missing or mistyped value leaves the default in place and nothing is
// thrown. checkedHealthPrefsPatch is the strict side, used for changes.
HealthPrefs readHealthPrefs(const Json& meta) {
  HealthPrefs prefs;
  if (!meta.is_object()) return prefs;
  auto flag = [&](const char* name, bool& out) {
    if (auto it = meta.find(name); it != meta.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto number = [&](const char* name, std::optional<int64_t>& out) {
    if (auto it = meta.find(name); it != meta.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  flag("healthReportEnabled", prefs.healthReportEnabled);
  flag("healthAutoScanOnOpen", prefs.healthAutoScanOnOpen);
  // The range is tested on the 64-bit value before it is narrowed to int, so a huge stored number
  // cannot wrap into the valid range. Reading takes 1 to 120, while a patch takes just the five
  // listed values.
  if (auto it = meta.find("healthStaleThresholdMonths");
      it != meta.end() && it->is_number_integer() && it->get<int64_t>() >= 1 && it->get<int64_t>() <= 120)
    prefs.healthStaleThresholdMonths = it->get<int>();
  number("healthLastScanAt", prefs.healthLastScanAt);
  number("healthLastScanCredentialCount", prefs.healthLastScanCredentialCount);
  number("healthLastScanFindingCount", prefs.healthLastScanFindingCount);
  return prefs;
}

// One unknown name or bad value rejects the whole patch, so nothing is stored in part. The
// last-scan fields are refused here as well; finish writes them without passing through this
// check.
Json checkedHealthPrefsPatch(const Json& patch) {
  if (!patch.is_object()) throw Error("invalid_health_prefs", "Health settings must be an object.");
  Json out = Json::object();
  for (const auto& [name, value] : patch.items()) {
    if ((name == "healthReportEnabled" || name == "healthAutoScanOnOpen") && value.is_boolean()) {
      out[name] = value;
    } else if (name == "healthStaleThresholdMonths" && value.is_number_integer() &&
               std::set<int64_t>{3, 6, 12, 24, 36}.count(value.get<int64_t>())) {
      out[name] = value;
    } else {
      throw Error("invalid_health_prefs", "Unknown or invalid health setting \"" + name + "\".");
    }
  }
  return out;
}

// State of one scan, carried from page to page. Its presence in run_ is what marks a scan as
// running.
struct HealthService::Run {
  std::string vaultId;
  int64_t thresholdMs = 0;
  std::map<std::pair<std::string, std::string>, int64_t> dismissals;  // item, kind -> dismissed at
  int64_t start = 0;
  int64_t total = 0;
  int64_t done = 0;
  int64_t credentials = 0;
  int64_t offset = 0;
  std::vector<HealthFinding> findings;
  // Passwords in the order first met. The map below sorts by the password itself, so this list is
  // what gives the reuse findings a scan-based order.
  std::vector<std::string> passwordOrder;
  std::map<std::string, std::vector<std::string>> passwordIds;
  std::map<std::string, std::string> titles;
  std::map<std::string, std::string> categories;
  std::map<std::string, int64_t> updatedAt;
};

HealthService::HealthService(HealthServiceContext context) : ctx_(std::move(context)) {}
HealthService::~HealthService() = default;

std::optional<HealthProgress> HealthService::progress() const {
  if (!run_) return std::nullopt;
  return HealthProgress{run_->done, run_->total};
}

// The extra field types count too, so a record whose template has no password field still
// qualifies when the record itself adds one. A category without a template does not qualify.
bool HealthService::isCredentialLike(const AssetItem& item, const std::vector<std::string>& extras) const {
  const auto templ = ctx_.templates.findBySlug(item.category);
  if (!templ) return false;
  const auto types = templates::itemFieldTypes(*templ, extras);
  return std::find(types.begin(), types.end(), "password") != types.end();
}

// A locked vault sets the error text, but a scan already running or a disabled report returns
// silently and leaves the previous error as it was. The Run is handed to run_ after the database
// reads succeed, so a failure there leaves no half-started scan behind.
void HealthService::startHealthScan() {
  const auto vaultId = ctx_.activeVault();
  if (!vaultId || !ctx_.unlocked()) {
    error_ = "Vault is locked.";
    return;
  }
  if (run_) return;
  const HealthPrefs prefs = readHealthPrefs(ctx_.vaultMeta(*vaultId));
  if (!prefs.healthReportEnabled) return;
  error_.reset();
  auto run = std::make_unique<Run>();
  run->vaultId = *vaultId;
  run->thresholdMs = prefs.healthStaleThresholdMonths * kStaleUnitMs;
  run->start = ctx_.clock();
  try {
    auto session = ctx_.sql.openVaultDb(*vaultId);
    for (const auto& row : session.query("SELECT asset_item_id, finding_kind, dismissed_at FROM health_finding_dismissals"))
      run->dismissals[{data::rowString(row, 0), data::rowString(row, 1)}] = data::rowInteger(row, 2);
    // Counted with the same default filters the pages use, so done and total measure the same
    // list.
    run->total = vaults::countAssetItems(session, vaults::AssetListFilters{});
  } catch (const std::exception& e) {
    error_ = pageText(e);
    return;
  }
  run_ = std::move(run);
  // The queued step carries this number. Once the counter moves on, the step returns without
  // touching the state of a later scan.
  const std::uint64_t generation = ++generation_;
  ctx_.yield([this, generation] { step(generation); });
}

void HealthService::cancelHealthScan() { abortQuietly(); }

// The flag is set after the settings allow a scan, so a call made while they are off does not use
// up the attempt. It is set before the start, so a scan that fails to start is not tried again
// until resetHealthState.
void HealthService::autoScanHealthOnOpen() {
  const auto vaultId = ctx_.activeVault();
  if (!vaultId || autoScanDone_) return;
  const HealthPrefs prefs = readHealthPrefs(ctx_.vaultMeta(*vaultId));
  if (!prefs.healthAutoScanOnOpen || !prefs.healthReportEnabled) return;
  autoScanDone_ = true;
  startHealthScan();
}

// Leaves result_ and error_ alone, so the last finished report survives a cancelled scan. Raising
// the counter is what disarms a step already queued.
void HealthService::abortQuietly() {
  run_.reset();
  ++generation_;
}

void HealthService::resetHealthState() {
  abortQuietly();
  result_.reset();
  error_.reset();
  autoScanDone_ = false;
}

void HealthService::step(std::uint64_t generation) {
  if (generation != generation_ || !run_) return;  // stopped, or a newer scan took over
  Run& run = *run_;
  // The generation is compared first for a reason: run refers to *run_, which is gone once a scan
  // is aborted, and the short circuit then keeps run.vaultId from being read. Locking or switching
  // the vault also ends the scan.
  auto stopped = [&] { return generation != generation_ || !ctx_.unlocked() || ctx_.activeVault() != run.vaultId; };
  if (stopped()) return abortQuietly();
  std::vector<AssetItem> page;
  try {
    page = listAssetItemsFullPage(ctx_.sql.openVaultDb(run.vaultId), vaults::AssetListFilters{}, run.offset,
                                  kHealthScanPageSize);
  } catch (const std::exception& e) {
    error_ = pageText(e);
    return abortQuietly();
  }
  // Age is measured from the start of the scan, so records on late pages are judged by the same
  // instant as those on the first.
  const int64_t now = run.start;
  for (const auto& item : page) {
    // Asked again before each record, so that a vault locked in the middle of a page stops further
    // decryption.
    if (stopped()) return abortQuietly();
    ++run.done;
    run.titles[item.id] = item.title;
    run.categories[item.id] = item.category;
    run.updatedAt[item.id] = item.updatedAt;
    const bool stale = now - item.updatedAt > run.thresholdMs;
    auto add = [&](const char* kind) { run.findings.push_back({item.id, item.category, item.title, kind, {}, {}}); };
    OpenedPayload opened;
    // A record that cannot be opened does not end the scan. It can still be stale, since that
    // needs only its update time, and it ends up among the non-credential items.
    try {
      opened = ctx_.items.decryptAssetPayloadWithExtras(item);
    } catch (const std::exception&) {
      if (stale) add("stale_entry");
      continue;
    }
    if (!isCredentialLike(item, opened.extraFieldTypes)) {
      if (stale) add("stale_entry");
      continue;
    }
    ++run.credentials;
    const std::string password = templates::readTrimmedPayloadString(opened.payload, "password");
    if (password.empty()) {
      add("empty_password");
    } else {
      if (isWeakPassword(password)) add("weak_password");
      // Grouping uses the exact trimmed password. An empty id list means it is new, which is the
      // moment it joins passwordOrder, so it is listed there once.
      auto& ids = run.passwordIds[password];
      if (ids.empty()) run.passwordOrder.push_back(password);
      ids.push_back(item.id);
    }
    if (templates::readTrimmedPayloadString(opened.payload, "url").empty()) add("missing_url");
    if (stale) add("stale_entry");
  }
  // A page shorter than the page size is the last one. When the record count is an exact multiple
  // of the size, one more step reads an empty page and finishes there.
  run.offset += static_cast<int64_t>(page.size());
  if (static_cast<int64_t>(page.size()) < kHealthScanPageSize) return finish();
  ctx_.yield([this, generation] { step(generation); });
}

void HealthService::finish() {
  Run& run = *run_;
  for (const auto& password : run.passwordOrder) {
    auto ids = run.passwordIds[password];
    if (ids.size() < 2) continue;
    // Sorting makes the outcome independent of scan order: for ids c, a, b the finding belongs to
    // a and names b and c as related. Dismissals are looked up by that first id, so it has to stay
    // stable between scans.
    std::sort(ids.begin(), ids.end());
    HealthFinding finding{ids[0], run.categories[ids[0]], run.titles[ids[0]], "reused_password", {}, {}};
    for (std::size_t i = 1; i < ids.size(); ++i) {
      finding.relatedItemIds.push_back(ids[i]);
      finding.relatedTitles.push_back(run.titles[ids[i]]);
    }
    run.findings.push_back(std::move(finding));
  }
  HealthScanResult result;
  for (auto& finding : run.findings) {
    auto dismissed = run.dismissals.find({finding.assetItemId, finding.findingKind});
    // A dismissal holds until the record changes: dismissed at 1000, a record updated at 1000
    // stays hidden and one updated at 1001 is reported again. For a reused password, the update
    // time of the first id decides.
    if (dismissed != run.dismissals.end() && run.updatedAt[finding.assetItemId] <= dismissed->second) continue;
    result.findings.push_back(std::move(finding));
  }
  const int64_t end = ctx_.clock();
  result.scannedAt = end;
  result.credentialCount = run.credentials;
  // The total was counted when the scan began and the pages were read later, so records may have
  // been added since; the floor keeps the difference from going negative.
  result.nonCredentialItemCount = std::max<int64_t>(0, run.total - run.credentials);
  result.durationMs = end - run.start;
  // Copied because abortQuietly destroys the Run, and the id is needed after it.
  const std::string vaultId = run.vaultId;
  result_ = std::move(result);
  abortQuietly();
  const Json summary{{"credentialCount", result_->credentialCount},
                     {"findingCount", static_cast<int64_t>(result_->findings.size())},
                     {"durationMs", result_->durationMs}};
  // The result is already in place, so a failed write to the vault's meta leaves the report
  // visible with an error, and the completion event is not sent.
  try {
    ctx_.updateVaultMeta(vaultId, {{"healthLastScanAt", result_->scannedAt},
                                   {"healthLastScanCredentialCount", result_->credentialCount},
                                   {"healthLastScanFindingCount", summary["findingCount"]}});
  } catch (const std::exception& e) {
    error_ = pageText(e);
    return;
  }
  events::emitVaultHealthScanCompleted(ctx_.bus, vaultId, summary);
}

std::string HealthService::requireWritableVault() {
  const auto vaultId = ctx_.activeVault();
  if (!vaultId) throw Error("vault_locked", "Vault is locked.");
  ctx_.writer.assertWritable(*vaultId);
  return *vaultId;
}

// The id and kind are checked before the vault is touched. Dismissing the same finding again moves
// its time forward, which also covers changes made to the record in between.
void HealthService::dismissHealthFinding(const std::string& assetItemId, const std::string& findingKind) {
  requireWellFormedId(assetItemId);
  if (!isValidKind(findingKind)) throw Error("invalid_finding_kind", "Unknown finding kind.");
  const std::string vaultId = requireWritableVault();
  const auto session = ctx_.sql.openVaultDb(vaultId);
  // A dismissal names a record of the vault; any other id is refused before the write.
  if (session.query("SELECT 1 FROM asset_items WHERE id = ?", {assetItemId}).empty()) throw notFoundError();
  session.execute(
      "INSERT INTO health_finding_dismissals (asset_item_id, finding_kind, dismissed_at) VALUES (?, ?, ?) "
      "ON CONFLICT(asset_item_id, finding_kind) DO UPDATE SET dismissed_at = excluded.dismissed_at",
      {assetItemId, findingKind, ctx_.clock()});
  // The shown report is adjusted in place, so the finding disappears without a new scan.
  if (result_) {
    std::erase_if(result_->findings, [&](const HealthFinding& f) {
      return f.assetItemId == assetItemId && f.findingKind == findingKind;
    });
  }
}

// The current report stays as it is; findings hidden by a dismissal return with the next scan.
void HealthService::clearHealthFindingDismissals() {
  const std::string vaultId = requireWritableVault();
  ctx_.sql.openVaultDb(vaultId).execute("DELETE FROM health_finding_dismissals");
}

HealthPrefs HealthService::loadHealthPrefs() {
  const auto vaultId = ctx_.activeVault();
  if (!vaultId) throw Error("vault_locked", "Vault is locked.");
  return readHealthPrefs(ctx_.vaultMeta(*vaultId));
}

HealthPrefs HealthService::updateHealthPrefs(const Json& patch) {
  const Json checked = checkedHealthPrefsPatch(patch);
  const std::string vaultId = requireWritableVault();
  ctx_.updateVaultMeta(vaultId, checked);
  // Read back from the vault after the write, so the caller gets the complete settings and not
  // just the patched fields.
  return readHealthPrefs(ctx_.vaultMeta(vaultId));
}

}  // namespace obx::core::assets
