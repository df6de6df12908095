/*
 * Keeps category templates in the category_templates table of a vault's database, one row per
 * slug. Rows become JSON through one function that parses the stored fields and bindings again, so
 * a damaged row raises an error instead of returning a partial template. Writes validate first,
 * store the normalised fields, then read the row back through that same function. Methods taking a
 * vault id open their own session, while the In variants work on the caller's session and start no
 * transaction, so they can join a larger one.
 */
#include "core/templates/category_template_repository.h"

#include <chrono>

#include "core/data/row_readers.h"
#include "core/templates/category_template_store.h"
#include "core/templates/display_profiles.h"
#include "core/templates/stored_json.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// templateOfRow reads by position, so the order here must match its indexes 0 to 13.
constexpr const char* kColumns =
    "slug, label, description, source, enabled, fields_json, display_profile, display_bindings_json, "
    "payload_schema_version, pack_id, pack_version, publisher, created_at, updated_at";

// The update branch leaves out created_at, so an existing row keeps its first creation time
// whatever the new template carries. The column order must match the values bound in upsertIn.
constexpr const char* kUpsertSql =
    "INSERT INTO category_templates (slug, label, description, source, enabled, fields_json, display_profile, "
    "display_bindings_json, payload_schema_version, pack_id, pack_version, publisher, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(slug) DO UPDATE SET label = excluded.label, description = excluded.description, "
    "source = excluded.source, enabled = excluded.enabled, fields_json = excluded.fields_json, "
    "display_profile = excluded.display_profile, display_bindings_json = excluded.display_bindings_json, "
    "payload_schema_version = excluded.payload_schema_version, pack_id = excluded.pack_id, "
    "pack_version = excluded.pack_version, publisher = excluded.publisher, updated_at = excluded.updated_at";

json templateOfRow(const data::SqlRow& row) {
  json templ = json::object();
  templ["slug"] = data::rowString(row, 0, "slug");
  templ["label"] = data::rowString(row, 1, "label");
  templ["description"] = textOrNull(data::rowOptionalString(row, 2, "description"));
  templ["source"] = data::rowString(row, 3, "source");
  templ["enabled"] = data::rowInteger(row, 4, "enabled") == 1;
  // Text that is not JSON and JSON that is not a valid placement list end in the same error.
  const auto fields = parseJsonText(data::rowString(row, 5, "fields_json"));
  const auto placements = fields ? parseTemplateFieldsJson(*fields) : std::nullopt;
  if (!placements) throw core::Error(kTemplateRowInvalidCode, "Invalid fields_json in category_templates");
  templ["fields"] = *placements;
  templ["displayProfile"] = textOrNull(data::rowOptionalString(row, 6, "display_profile"));
  // Null stands for a missing or blank column and also for bindings that parse to nothing; text
  // that cannot be parsed throws instead.
  templ["displayBindings"] = nullptr;
  if (const auto text = data::rowOptionalString(row, 7, "display_bindings_json"); text && !isBlankString(*text)) {
    const auto value = parseJsonText(*text);
    const auto bindings = value ? parseDisplayBindings(*value) : std::nullopt;
    if (!bindings) throw core::Error(kTemplateRowInvalidCode, "Invalid display_bindings_json in category_templates");
    if (!bindings->empty()) templ["displayBindings"] = displayBindingsToJson(*bindings);
  }
  templ["payloadSchemaVersion"] = data::rowInteger(row, 8, "payload_schema_version");
  templ["packId"] = textOrNull(data::rowOptionalString(row, 9, "pack_id"));
  templ["packVersion"] = textOrNull(data::rowOptionalString(row, 10, "pack_version"));
  templ["publisher"] = textOrNull(data::rowOptionalString(row, 11, "publisher"));
  templ["createdAt"] = data::rowInteger(row, 12, "created_at");
  templ["updatedAt"] = data::rowInteger(row, 13, "updated_at");
  return templ;
}

// One invalid row throws and so fails the whole list.
std::vector<json> templatesOf(const data::SqlRows& rows) {
  std::vector<json> out;
  out.reserve(rows.size());
  for (const auto row : rows) out.push_back(templateOfRow(row));
  return out;
}

// What a writer may store: a template that loads again. Refused with "<path>: <message>".
json checkedFields(const json& templ) {
  // Must come first: it guarantees an object with a fields array, which the lines below rely on.
  assertValidCategoryTemplate(templ, displayBindingsCheck());
  const std::string source = templ.value("source", "");
  if (source != "builtin" && source != "user" && source != "official")
    throw core::Error("template_invalid", "category.source: Unknown template source \"" + source + "\"");
  // This second pass does more than normalise. It also refuses what validation does not look at,
  // such as an unknown issuance tier or a bad fill rule.
  auto fields = parseTemplateFieldsJson(templ["fields"]);
  if (!fields) throw core::Error("template_invalid", "category.fields: Invalid template fields");
  return std::move(*fields);
}

}  // namespace

// Each time comes from the object if it holds a number there. Otherwise createdAt falls back to
// the stored row and then to now, while updatedAt falls back to now. With now 500, a stored
// creation time of 200 and no times in the object, the result is 200 and 500. The query must take
// the key as its one parameter and return created_at as its first column.
RowTimes rowTimesFor(const data::VaultDbSession& session, std::string_view storedCreatedAtSql, const std::string& key,
                     const json& object, std::int64_t now) {
  RowTimes times{now, now};
  if (object.contains("createdAt") && object["createdAt"].is_number()) {
    times.createdAt = object["createdAt"].get<std::int64_t>();
  } else if (const auto stored = session.query(storedCreatedAtSql, {key}); !stored.empty()) {
    times.createdAt = data::rowInteger(stored[0], 0, "created_at");
  }
  if (object.contains("updatedAt") && object["updatedAt"].is_number()) times.updatedAt = object["updatedAt"].get<std::int64_t>();
  return times;
}

TemplateClock systemTemplateClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

CategoryTemplateRepository::CategoryTemplateRepository(data::VaultSqlClient& client, TemplateClock now)
    : client_(client), now_(std::move(now)) {}

// Disabled templates are listed as well. NOCASE folds ASCII letters only, so accented capitals do
// not sort with their small forms.
std::vector<json> CategoryTemplateRepository::listCategoryTemplates(const std::string& vaultId) const {
  auto session = client_.openVaultDb(vaultId);
  return templatesOf(
      session.query(std::string("SELECT ") + kColumns + " FROM category_templates ORDER BY label COLLATE NOCASE ASC"));
}

// Empty means that no row has this slug; a row that exists but cannot be read throws.
std::optional<json> CategoryTemplateRepository::getIn(const data::VaultDbSession& session, const std::string& slug) {
  const auto rows = session.query(std::string("SELECT ") + kColumns + " FROM category_templates WHERE slug = ?", {slug});
  if (rows.empty()) return std::nullopt;
  return templateOfRow(rows[0]);
}

std::optional<json> CategoryTemplateRepository::getCategoryTemplate(const std::string& vaultId,
                                                                    const std::string& slug) const {
  return getIn(client_.openVaultDb(vaultId), slug);
}

// Looks up the old creation time, writes, and reads back as separate statements, so callers should
// wrap the call in a transaction, as upsertCategoryTemplate does.
json CategoryTemplateRepository::upsertIn(const data::VaultDbSession& session, const json& templ, std::int64_t now) {
  // The slug, label and source are read below without further tests, which is sound only after
  // this check has passed.
  const json fields = checkedFields(templ);
  const std::string slug = templ["slug"].get<std::string>();
  const RowTimes times =
      rowTimesFor(session, "SELECT created_at FROM category_templates WHERE slug = ?", slug, templ, now);
  const bool enabled = templateIsEnabled(templ);
  // Stays unset unless there is at least one binding, which matches the null that templateOfRow
  // gives for an empty column.
  std::optional<std::string> bindings;
  if (auto parsed = parseDisplayBindings(templ.value("displayBindings", json())); parsed && !parsed->empty())
    bindings = displayBindingsToJson(*parsed).dump();
  // A missing or non-numeric version counts as 1, and a fraction is cut off, so 2.9 is stored as
  // 2.
  const std::int64_t schemaVersion = templ.contains("payloadSchemaVersion") && templ["payloadSchemaVersion"].is_number()
                                         ? templ["payloadSchemaVersion"].get<std::int64_t>()
                                         : 1;
  const std::string label = templ["label"].get<std::string>();
  const std::string source = templ["source"].get<std::string>();
  const std::string fieldsText = fields.dump();
  const auto description = optionalText(templ, "description");
  const auto profile = optionalText(templ, "displayProfile");
  const auto packId = optionalText(templ, "packId");
  const auto packVersion = optionalText(templ, "packVersion");
  const auto publisher = optionalText(templ, "publisher");
  session.execute(kUpsertSql, {slug, label, description, source, std::int64_t{enabled ? 1 : 0}, fieldsText, profile,
                               bindings, schemaVersion, packId, packVersion, publisher, times.createdAt, times.updatedAt});
  // The caller gets what a later read would return: normalised fields and the creation time in the
  // row. If that row says 200 and templ says 100, the result holds 200.
  auto stored = getIn(session, slug);
  if (!stored) throw core::Error(kTemplateUpsertFailedCode, "Failed to upsert category template \"" + slug + "\"");
  return std::move(*stored);
}

json CategoryTemplateRepository::upsertCategoryTemplate(const std::string& vaultId, const json& templ) const {
  checkedFields(templ);  // before the database is even opened
  auto session = client_.openVaultDb(vaultId);
  json stored;
  session.withTransaction([&] { stored = upsertIn(session, templ, now_()); });
  return stored;
}

void CategoryTemplateRepository::setCategoryTemplateEnabled(const std::string& vaultId, const std::string& slug,
                                                            bool enabled) const {
  setEnabledIn(client_.openVaultDb(vaultId), slug, enabled, now_());
}

// An unknown slug changes nothing and raises no error. updated_at moves even when the flag already
// had this value, so listCategoryTemplatesUpdatedSince picks the row up for an older watermark.
void CategoryTemplateRepository::setEnabledIn(const data::VaultDbSession& session, const std::string& slug,
                                              bool enabled, std::int64_t now) {
  session.execute("UPDATE category_templates SET enabled = ?, updated_at = ? WHERE slug = ?",
                  {std::int64_t{enabled ? 1 : 0}, now, slug});
}

// The count and the delete share one transaction, so the decision and the removal belong together.
// A template in use is reported through reason with deleted left unset, not by an exception. With
// no items using the slug, deleted is set even if no row had it.
TemplateDeleteResult CategoryTemplateRepository::deleteCategoryTemplateIfUnused(const std::string& vaultId,
                                                                                const std::string& slug) const {
  auto session = client_.openVaultDb(vaultId);
  TemplateDeleteResult result;
  session.withTransaction([&] {
    const auto rows = session.query("SELECT COUNT(*) FROM asset_items WHERE cat = ?", {slug});
    const std::int64_t used = rows.empty() ? 0 : data::rowInteger(rows[0], 0);
    if (used > 0) {
      result.reason = "Cannot delete template \"" + slug + "\" \u2014 " + std::to_string(used) + " item(s) still use it";
      return;
    }
    session.execute("DELETE FROM category_templates WHERE slug = ?", {slug});
    result.deleted = true;
  });
  return result;
}

// Unlike deleteCategoryTemplateIfUnused, this does not look at the items that use the slug. The
// SELECT supplies the return value: false when the slug is missing or its row has another source,
// which is then left in place.
bool CategoryTemplateRepository::deleteBuiltinTemplateRow(const std::string& vaultId, const std::string& slug) const {
  auto session = client_.openVaultDb(vaultId);
  bool deleted = false;
  session.withTransaction([&] {
    deleted = !session.query("SELECT 1 FROM category_templates WHERE slug = ? AND source = 'builtin'", {slug}).empty();
    if (deleted) session.execute("DELETE FROM category_templates WHERE slug = ? AND source = 'builtin'", {slug});
  });
  return deleted;
}

// The comparison is strict: with watermark 100, a row stamped 100 is left out and one stamped 101
// is returned. Ordering by slug as well gives rows with equal times a fixed order. Deleted
// templates leave no trace here.
std::vector<json> CategoryTemplateRepository::listCategoryTemplatesUpdatedSince(const std::string& vaultId,
                                                                              std::int64_t watermark) const {
  auto session = client_.openVaultDb(vaultId);
  return templatesOf(session.query(
      std::string("SELECT ") + kColumns + " FROM category_templates WHERE updated_at > ? ORDER BY updated_at ASC, slug ASC",
      {watermark}));
}

}  // namespace obx::core::templates
