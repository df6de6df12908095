// The `category_templates` table of a vault. Rows read back as template objects (the member names
// of category_template.h): empty description, display profile and pack texts read as null,
// `enabled` is true only for 1, `fields` is the normalised placement list and `displayBindings` the
// parsed binding list (null for a null, blank or empty one).
//
// A stored row that does not parse fails the whole read ("Invalid fields_json in
// category_templates", "Invalid display_bindings_json in category_templates"); writers therefore
// check a template fully before any row is written and refuse it with "<path>: <message>".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/vault_sql_client.h"

namespace obx::core::templates {

// Milliseconds since the epoch.
using TemplateClock = std::function<std::int64_t()>;
TemplateClock systemTemplateClock();

struct TemplateDeleteResult {
  bool deleted = false;
  std::optional<std::string> reason;
};

// The times a template-table row is written with: created_at is the object's createdAt, else the
// stored row's (read by `storedCreatedAtSql` with `key`), else now; updated_at the object's
// updatedAt, else now.
struct RowTimes {
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};
RowTimes rowTimesFor(const data::VaultDbSession& session, std::string_view storedCreatedAtSql, const std::string& key,
                     const nlohmann::json& object, std::int64_t now);

class CategoryTemplateRepository {
 public:
  explicit CategoryTemplateRepository(data::VaultSqlClient& client, TemplateClock now = systemTemplateClock());

  // Ordered by label, case-insensitively.
  std::vector<nlohmann::json> listCategoryTemplates(const std::string& vaultId) const;
  std::optional<nlohmann::json> getCategoryTemplate(const std::string& vaultId, const std::string& slug) const;
  // Checks the template (with its display bindings) first; keeps an existing row's created_at
  // unless the template gives createdAt. Returns the stored row, read back.
  nlohmann::json upsertCategoryTemplate(const std::string& vaultId, const nlohmann::json& templ) const;
  void setCategoryTemplateEnabled(const std::string& vaultId, const std::string& slug, bool enabled) const;
  TemplateDeleteResult deleteCategoryTemplateIfUnused(const std::string& vaultId, const std::string& slug) const;
  // True when a row of that slug with source "builtin" existed and was deleted.
  bool deleteBuiltinTemplateRow(const std::string& vaultId, const std::string& slug) const;
  // updated_at above the watermark, oldest change first.
  std::vector<nlohmann::json> listCategoryTemplatesUpdatedSince(const std::string& vaultId,
                                                                std::int64_t watermark) const;

  // The same operations inside a caller's transaction or session on the vault's database.
  static std::optional<nlohmann::json> getIn(const data::VaultDbSession& session, const std::string& slug);
  static nlohmann::json upsertIn(const data::VaultDbSession& session, const nlohmann::json& templ, std::int64_t now);
  static void setEnabledIn(const data::VaultDbSession& session, const std::string& slug, bool enabled, std::int64_t now);

  std::int64_t now() const { return now_(); }
  data::VaultSqlClient& client() const { return client_; }

 private:
  data::VaultSqlClient& client_;
  TemplateClock now_;
};

}  // namespace obx::core::templates
