// The category templates of the open vault as the engine holds them: one store per engine, loaded
// when a vault unlocks (retired built-in rows stripped, built-in templates seeded, the table read
// into the registry) and reset when it locks. Every screen and service reads templates here.
//
// Readers see a revision counter that moves with every change of the registry, so a cached answer
// can be told stale. Loads are shared: callers of ensureLoaded for the vault being loaded wait for
// that one load instead of starting another. A load that fails (a stored row that does not parse)
// passes the error on, leaves the registry as it was and the store unloaded; the next ensureLoaded
// tries again. Lookups return shared immutable templates (null when there is none) and are safe
// from any thread.
//
// Packs: enabling an official pack stores each of its categories (source "official") and registers
// them; it refuses, before writing anything, a pack one of whose slugs a user template holds.
// Disabling keeps the row, so records of the category keep their template.
//
// Every change made here (a pack enabled or disabled, a template stored) is a change the next
// replica batch carries: given a sync recorder, it is recorded in the change's own transaction.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_registry.h"
#include "core/sync/sync_recorder.h"
#include "core/templates/category_template_repository.h"
#include "core/templates/field_type_registry.h"
#include "core/templates/template_registry.h"

namespace obx::core::templates {

// Error codes of the store (the texts are the system's own, see each function).
inline constexpr const char* kTemplateNotFoundCode = "template_not_found";
inline constexpr const char* kTemplatePackUnknownCode = "template_pack_unknown";
inline constexpr const char* kCategorySlugInUseCode = "category_slug_in_use";
inline constexpr const char* kTemplateRowInvalidCode = "template_row_invalid";
inline constexpr const char* kTemplateUpsertFailedCode = "template_upsert_failed";

// The core categories written into a vault: for each, a missing row or one of source "builtin" is
// (re)written (keeping its created_at); a row of another source that took the slug stays.
void seedBuiltinCategoryTemplates(const CategoryTemplateRepository& repository, const std::string& vaultId);
// Deletes the rows of "crypto", "bank" and "document" whose source is "builtin".
void stripLegacyBuiltinTemplates(const CategoryTemplateRepository& repository, const std::string& vaultId);

class CategoryTemplateStore {
 public:
  explicit CategoryTemplateStore(data::VaultSqlClient& client, TemplateClock now = systemTemplateClock(),
                                 const sync::SyncRecorder* sync = nullptr);
  CategoryTemplateStore(const CategoryTemplateStore&) = delete;
  CategoryTemplateStore& operator=(const CategoryTemplateStore&) = delete;

  // ---- lifecycle -------------------------------------------------------------------------------
  // As the vault's writer: strip the retired built-ins, seed the built-ins; then read the table into
  // the registry. A follower only reads.
  void loadCategoryTemplates(const std::string& vaultId, bool writer = true);
  // Nothing when this vault is loaded; waits for a load of it in flight; else loads.
  void ensureLoaded(const std::string& vaultId);
  // The same load again (after template changes made elsewhere, such as a sync merge).
  void reload(const std::string& vaultId);
  // Empties the registry and forgets the loaded vault (at every lock).
  void reset();
  // Before any vault is open: the built-in templates the registry lacks.
  void ensureBuiltinTemplatesInRegistry();
  bool isLoaded() const;
  std::optional<std::string> loadedVaultId() const;
  std::uint64_t revision() const;

  // ---- lookups ---------------------------------------------------------------------------------
  // The slug's template, enabled or not (records of a disabled category keep their fields).
  TemplatePtr findBySlug(std::string_view slug) const;
  TemplatePtr findEnabledBySlug(std::string_view slug) const;
  std::vector<TemplatePtr> allTemplates() const;
  std::vector<TemplatePtr> enabledTemplates() const;
  // The template's label; else the catalogue label of a built-in fallback; else the slug.
  std::string categoryLabel(std::string_view slug) const;
  // The template's non-empty description; else the fallback's; else "".
  std::string categoryDescription(std::string_view slug) const;
  nlohmann::json listCategoryOptions() const;
  // Both throw kTemplateNotFoundCode "No template found for category \"<slug>\"".
  nlohmann::json templateFieldsForCategory(std::string_view slug) const;
  nlohmann::json emptyPayloadForCategory(std::string_view slug) const;
  nlohmann::json emptyPayloadForCategoryOrBlank(std::string_view slug) const;
  // What the payload codec needs of the slug's template; throws like templateFieldsForCategory.
  std::vector<codec::TemplateField> codecFieldsForCategory(std::string_view slug) const;
  // The field registry records are encoded against (the program's one registry, version 6 blobs).
  const FieldTypeRegistry& fieldRegistry() const { return fieldTypeRegistry(); }

  // ---- changes made by this engine -------------------------------------------------------------
  // Checks, stores and registers a template; returns the stored row.
  nlohmann::json upsertTemplate(const std::string& vaultId, const nlohmann::json& templ);
  // Throws kTemplatePackUnknownCode "Unknown template pack \"<packId>\"" and kCategorySlugInUseCode
  // "Category slug \"<slug>\" is already in use" before writing anything. Returns the manifest.
  nlohmann::json enableOfficialPack(const std::string& vaultId, std::string_view packId);
  void disableOfficialPackCategory(const std::string& vaultId, const std::string& slug);

  const CategoryTemplateRepository& repository() const { return repository_; }

 private:
  // Under loadMutex_.
  void loadLocked(const std::string& vaultId, bool writer);
  // The stored rows into the registry when it holds that vault; moves the revision.
  void registerIfLoaded(const std::string& vaultId, const std::vector<nlohmann::json>& stored);

  CategoryTemplateRepository repository_;
  const sync::SyncRecorder* sync_ = nullptr;
  std::mutex loadMutex_;  // held by the one load in flight
  mutable std::mutex stateMutex_;
  TemplateRegistry registry_;
  bool loaded_ = false;
  std::optional<std::string> loadedVaultId_;
  bool writer_ = true;  // whether the last load was the writer's (later loads of the vault follow it)
  std::uint64_t revision_ = 0;
  std::uint64_t generation_ = 0;  // moves at every reset: a load that started before it is dropped
};

}  // namespace obx::core::templates
