/*
 * Keeps an in-memory registry of one vault's category templates in step with the
 * `category_templates` table. A load lists the rows without the state lock and swaps them in under
 * it. A change commits to the database first and touches the registry only afterwards, so a
 * transaction that throws leaves memory as it was. Lookups do no database work. loadMutex_
 * serialises loads and is taken before stateMutex_, which covers the registry, flags and counters
 * and is not held during database work.
 */
#include "core/templates/category_template_store.h"

#include "core/i18n/translator.h"
#include "core/templates/template_packs.h"
#include "core/util/error.h"

namespace obx::core::templates {

using nlohmann::json;

namespace {

// Shared by the lookups that throw, so a missing template gives the same code and text from each.
core::Error noTemplate(std::string_view slug) {
  return core::Error(kTemplateNotFoundCode, "No template found for category \"" + std::string(slug) + "\"");
}

}  // namespace

void seedBuiltinCategoryTemplates(const CategoryTemplateRepository& repository, const std::string& vaultId) {
  auto session = repository.client().openVaultDb(vaultId);
  session.withTransaction([&] {
    // Read once, so the rows seeded in one pass share one updated_at.
    const std::int64_t now = repository.now();
    // Each row is taken by value because the erases below change it, and the built-in list must
    // stay intact.
    for (json row : builtinResolvedTemplates()) {
      const auto existing = CategoryTemplateRepository::getIn(session, row["slug"].get<std::string>());
      if (existing && (*existing)["source"] != "builtin") continue;
      // The stored row keeps its created_at and gets a new updated_at.
      row.erase("createdAt");
      row.erase("updatedAt");
      CategoryTemplateRepository::upsertIn(session, row, now);
    }
  });
}

void stripLegacyBuiltinTemplates(const CategoryTemplateRepository& repository, const std::string& vaultId) {
  auto session = repository.client().openVaultDb(vaultId);
  session.withTransaction([&] {
    // The source condition spares a pack's or user's row under a retired slug: "bank" with source
    // "official" stays.
    for (const auto& slug : kRetiredBuiltinTemplateSlugs)
      session.execute("DELETE FROM category_templates WHERE slug = ? AND source = 'builtin'", {slug});
  });
}

// The recorder is not owned and may be null, in which case changes are stored without being
// recorded. It and the client must outlive the store.
CategoryTemplateStore::CategoryTemplateStore(data::VaultSqlClient& client, TemplateClock now,
                                             const sync::SyncRecorder* sync)
    : repository_(client, std::move(now)), sync_(sync) {}

// Loads even when the vault is already loaded, and sets the role that ensureLoaded and reload
// reuse.
void CategoryTemplateStore::loadCategoryTemplates(const std::string& vaultId, bool writer) {
  std::lock_guard load(loadMutex_);
  loadLocked(vaultId, writer);
}

// The caller already holds loadMutex_, which is not recursive, so it must not be locked again
// here.
void CategoryTemplateStore::loadLocked(const std::string& vaultId, bool writer) {
  std::uint64_t generation = 0;
  {
    std::lock_guard state(stateMutex_);
    // Noted before any database work and compared before publishing. If it is 3 here and a reset
    // moves it to 4 during the read, the rows are dropped.
    generation = generation_;
    writer_ = writer;
  }
  try {
    // Both writes precede the listing, so the rows read back include what was seeded and lack what
    // was stripped.
    if (writer) {
      stripLegacyBuiltinTemplates(repository_, vaultId);
      seedBuiltinCategoryTemplates(repository_, vaultId);
    }
    std::vector<json> rows = repository_.listCategoryTemplates(vaultId);
    std::lock_guard state(stateMutex_);
    // A lock while the load ran: its vault is gone, so is what was read of it.
    if (generation != generation_) return;
    // Rows, flags and revision change under one hold of the lock, so no reader sees new rows with
    // the old revision.
    registry_.replaceAll(rows);
    loaded_ = true;
    loadedVaultId_ = vaultId;
    ++revision_;
  } catch (...) {
    // Unwinding has released the lock taken inside the try, so locking again cannot deadlock.
    // Loads are serialised, so this cannot clear the flag of a newer load.
    std::lock_guard state(stateMutex_);
    loaded_ = false;
    throw;
  }
}

// Takes loadMutex_ even when nothing needs loading: that is how a caller waits for a load in
// flight, after which the check below finds it done.
void CategoryTemplateStore::ensureLoaded(const std::string& vaultId) {
  std::lock_guard load(loadMutex_);
  bool writer = true;
  {
    std::lock_guard state(stateMutex_);
    // Both conditions matter: after a failed reload loadedVaultId_ still names the vault while
    // loaded_ is false, and the load must run again.
    if (loaded_ && loadedVaultId_ == vaultId) return;
    writer = writer_;
  }
  loadLocked(vaultId, writer);
}

void CategoryTemplateStore::reload(const std::string& vaultId) {
  std::lock_guard load(loadMutex_);
  bool writer = true;
  {
    std::lock_guard state(stateMutex_);
    writer = writer_;
  }
  loadLocked(vaultId, writer);
}

// Does not take loadMutex_, so locking a vault need not wait for a running load; the generation
// step makes that load discard its rows. The role returns to writer, which a following
// ensureLoaded uses.
void CategoryTemplateStore::reset() {
  std::lock_guard state(stateMutex_);
  registry_.clear();
  loaded_ = false;
  loadedVaultId_.reset();
  writer_ = true;
  ++generation_;
  ++revision_;
}

// Leaves loaded_ alone, so a later ensureLoaded still reads the table.
void CategoryTemplateStore::ensureBuiltinTemplatesInRegistry() {
  std::lock_guard state(stateMutex_);
  bool added = false;
  for (const json& row : builtinResolvedTemplates()) {
    if (registry_.resolveTemplate(row["slug"].get<std::string>())) continue;
    registry_.upsertTemplate(row);
    added = true;
  }
  // Moves once however many were added, and not at all when none was, so cached answers stay
  // valid.
  if (added) ++revision_;
}

bool CategoryTemplateStore::isLoaded() const {
  std::lock_guard state(stateMutex_);
  return loaded_;
}

std::optional<std::string> CategoryTemplateStore::loadedVaultId() const {
  std::lock_guard state(stateMutex_);
  return loadedVaultId_;
}

std::uint64_t CategoryTemplateStore::revision() const {
  std::lock_guard state(stateMutex_);
  return revision_;
}

TemplatePtr CategoryTemplateStore::findBySlug(std::string_view slug) const {
  std::lock_guard state(stateMutex_);
  return registry_.resolveTemplate(slug);
}

TemplatePtr CategoryTemplateStore::findEnabledBySlug(std::string_view slug) const {
  std::lock_guard state(stateMutex_);
  return registry_.resolveEnabledTemplate(slug);
}

std::vector<TemplatePtr> CategoryTemplateStore::allTemplates() const {
  std::lock_guard state(stateMutex_);
  return registry_.getAllTemplates();
}

std::vector<TemplatePtr> CategoryTemplateStore::enabledTemplates() const {
  std::lock_guard state(stateMutex_);
  return registry_.getEnabledTemplates();
}

std::string CategoryTemplateStore::categoryLabel(std::string_view slug) const {
  // findBySlug locks for itself, so this function must not hold stateMutex_ around it.
  if (TemplatePtr templ = findBySlug(slug)) return (*templ)["label"].get<std::string>();
  if (const auto* fallback = findBuiltinCategoryFallback(slug)) return i18n::translator().translate(fallback->labelKey);
  return std::string(slug);
}

std::string CategoryTemplateStore::categoryDescription(std::string_view slug) const {
  // The order of the tests matters: the key must exist before it is indexed on a const object, and
  // be a string before get_ref, which throws on other types. An absent, null or empty description
  // falls through.
  if (TemplatePtr templ = findBySlug(slug); templ && templ->contains("description") && (*templ)["description"].is_string() &&
                                            !(*templ)["description"].get_ref<const std::string&>().empty())
    return (*templ)["description"].get<std::string>();
  if (const auto* fallback = findBuiltinCategoryFallback(slug))
    return i18n::translator().translate(fallback->descriptionKey);
  return "";
}

json CategoryTemplateStore::listCategoryOptions() const {
  std::lock_guard state(stateMutex_);
  // The qualifier selects the free function; the bare name would find this member.
  return templates::listCategoryOptions(registry_);
}

json CategoryTemplateStore::templateFieldsForCategory(std::string_view slug) const {
  TemplatePtr templ = findBySlug(slug);
  if (!templ) throw noTemplate(slug);
  return (*templ)["fields"];
}

json CategoryTemplateStore::emptyPayloadForCategory(std::string_view slug) const {
  return buildEmptyPayload(templateFieldsForCategory(slug));
}

json CategoryTemplateStore::emptyPayloadForCategoryOrBlank(std::string_view slug) const {
  TemplatePtr templ = findBySlug(slug);
  return templ ? buildEmptyPayload((*templ)["fields"]) : json::object();
}

std::vector<codec::TemplateField> CategoryTemplateStore::codecFieldsForCategory(std::string_view slug) const {
  TemplatePtr templ = findBySlug(slug);
  if (!templ) throw noTemplate(slug);
  return codecTemplateFields(*templ);
}

void CategoryTemplateStore::registerIfLoaded(const std::string& vaultId, const std::vector<json>& stored) {
  std::lock_guard state(stateMutex_);
  // An empty optional equals no string, so after a reset nothing is registered; the committed row
  // waits for the next load.
  if (loadedVaultId_ == vaultId)
    for (const auto& templ : stored) registry_.upsertTemplate(templ);
  ++revision_;
}

json CategoryTemplateStore::upsertTemplate(const std::string& vaultId, const json& templ) {
  json stored;
  if (sync_) {
    auto session = repository_.client().openVaultDb(vaultId);
    // The row and its sync record commit together or not at all.
    session.withTransaction([&] {
      stored = CategoryTemplateRepository::upsertIn(session, templ, repository_.now());
      sync_->recordChange(session, vaultId);
    });
  } else {
    stored = repository_.upsertCategoryTemplate(vaultId, templ);
  }
  registerIfLoaded(vaultId, {stored});
  return stored;
}

json CategoryTemplateStore::enableOfficialPack(const std::string& vaultId, std::string_view packId) {
  const OfficialTemplatePack* pack = findOfficialTemplatePack(packId);
  if (!pack)
    throw core::Error(kTemplatePackUnknownCode, "Unknown template pack \"" + std::string(packId) + "\"");
  // The manifest is checked and its rows are built before the database is opened.
  const json& manifest = assertValidTemplatePack(pack->manifest);
  std::vector<json> rows;
  for (const auto& category : manifest["categories"]) rows.push_back(templateRowOfPackCategory(manifest, category, "official"));
  std::vector<json> stored;
  auto session = repository_.client().openVaultDb(vaultId);
  // One transaction: a user template that holds one of the slugs, or any failure, leaves the
  // vault's templates exactly as they were.
  session.withTransaction([&] {
    // All slugs are checked before the first write. Rows of other sources pass, which lets a pack
    // be enabled again over its own rows.
    for (const auto& row : rows) {
      const std::string slug = row["slug"].get<std::string>();
      if (auto existing = CategoryTemplateRepository::getIn(session, slug); existing && (*existing)["source"] == "user")
        throw core::Error(kCategorySlugInUseCode, "Category slug \"" + slug + "\" is already in use");
    }
    const std::int64_t now = repository_.now();
    for (const auto& row : rows) stored.push_back(CategoryTemplateRepository::upsertIn(session, row, now));
    // Recorded once per pack, not once per category.
    if (sync_) sync_->recordChange(session, vaultId);
  });
  registerIfLoaded(vaultId, stored);
  return manifest;
}

void CategoryTemplateStore::disableOfficialPackCategory(const std::string& vaultId, const std::string& slug) {
  auto session = repository_.client().openVaultDb(vaultId);
  session.withTransaction([&] {
    CategoryTemplateRepository::setEnabledIn(session, slug, false, repository_.now());
    if (sync_) sync_->recordChange(session, vaultId);
  });
  std::lock_guard state(stateMutex_);
  // The table is already changed; the registry follows only if it holds this vault.
  if (loadedVaultId_ == vaultId) registry_.setTemplateEnabled(slug, false);
  ++revision_;
}

}  // namespace obx::core::templates
