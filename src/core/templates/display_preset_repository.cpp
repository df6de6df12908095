/*
 * Stores display presets in a vault table and turns rows back into JSON. Each method opens the
 * vault by its id, and every read passes through presetOfRow, so a row is parsed the same way
 * whether it is listed, fetched or just written. A write is validated first, then reduced to
 * column values, upserted in a transaction and read back from the table. Two error codes keep
 * refused input apart from stored rows that cannot be read.
 */
#include "core/templates/display_preset_repository.h"

#include "core/data/row_readers.h"
#include "core/templates/display_profiles.h"
#include "core/templates/stored_json.h"
#include "core/util/error.h"
#include "core/util/text_limits.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// presetOfRow reads these columns by position, 0 to 11. A column inserted in the middle shifts the
// positions after it, so change both together.
constexpr const char* kPresetColumns =
    "preset_id, label, description, display_profile, bindings_json, recommended_fields_json, source, pack_id, "
    "pack_version, publisher, created_at, updated_at";

json presetOfRow(const data::SqlRow& row) {
  json preset = json::object();
  preset["presetId"] = data::rowString(row, 0, "preset_id");
  preset["label"] = data::rowString(row, 1, "label");
  preset["description"] = textOrNull(data::rowOptionalString(row, 2, "description"));
  preset["displayProfile"] = data::rowString(row, 3, "display_profile");
  // Text that is not JSON and JSON of the wrong shape, such as [1], end in the same error. Only
  // the shape is checked on reading: a slot or field name unknown to the registry does not fail
  // the row.
  const auto bindingsValue = parseJsonText(data::rowString(row, 4, "bindings_json"));
  const auto bindings = bindingsValue ? parseDisplayBindings(*bindingsValue) : std::nullopt;
  if (!bindings) throw core::Error(kPresetRowInvalidCode, "Invalid bindings_json in template_display_presets");
  preset["displayBindings"] = displayBindingsToJson(*bindings);
  // Stays null when the column is NULL or blank, whereas a stored "[]" becomes an empty array.
  preset["recommendedFields"] = nullptr;
  if (const auto text = data::rowOptionalString(row, 5, "recommended_fields_json"); text && !isBlankString(*text)) {
    const auto value = parseJsonText(*text);
    if (!value || !value->is_array())
      throw core::Error(kPresetRowInvalidCode, "Invalid recommended_fields_json in template_display_presets");
    json fields = json::array();
    // Entries that are not strings are left out without an error, so ["pan", 5] reads as ["pan"].
    for (const auto& entry : *value)
      if (entry.is_string()) fields.push_back(entry);
    preset["recommendedFields"] = std::move(fields);
  }
  preset["source"] = data::rowString(row, 6, "source");
  preset["packId"] = textOrNull(data::rowOptionalString(row, 7, "pack_id"));
  preset["packVersion"] = textOrNull(data::rowOptionalString(row, 8, "pack_version"));
  preset["publisher"] = textOrNull(data::rowOptionalString(row, 9, "publisher"));
  preset["createdAt"] = data::rowInteger(row, 10, "created_at");
  preset["updatedAt"] = data::rowInteger(row, 11, "updated_at");
  return preset;
}

// One unreadable row throws out of the loop, so the caller gets no partial list.
std::vector<json> presetsOf(const data::SqlRows& rows) {
  std::vector<json> out;
  for (const auto row : rows) out.push_back(presetOfRow(row));
  return out;
}

// Takes an open session so that upsertDisplayPreset can read inside its own transaction.
std::optional<json> getIn(const data::VaultDbSession& session, const std::string& presetId) {
  const auto rows =
      session.query(std::string("SELECT ") + kPresetColumns + " FROM template_display_presets WHERE preset_id = ?", {presetId});
  if (rows.empty()) return std::nullopt;
  return presetOfRow(rows[0]);
}

[[noreturn]] void refuse(const std::string& path, const std::string& message) {
  throw core::Error(kPresetInvalidCode, path + ": " + message);
}

}  // namespace

void assertValidDisplayPreset(const json& preset) {
  // Must come first, because value() further down throws a different error type when called on
  // something other than an object.
  if (!preset.is_object()) throw core::Error(kPresetInvalidCode, "preset: Preset must be an object");
  // An empty id counts as missing.
  if (!optionalText(preset, "presetId")) refuse("preset.presetId", "presetId is required");
  if (!preset.contains("label") || !preset["label"].is_string() || isBlankString(preset["label"].get<std::string>()))
    refuse("preset.label", "Label is required");
  // The limit is in bytes, so a label with multi-byte UTF-8 characters reaches it with fewer
  // characters.
  if (preset["label"].get_ref<const std::string&>().size() > kMaxLabelBytes) refuse("preset.label", "Label is too long");
  // A missing source becomes an empty string and is then refused as unknown by the test below.
  const std::string source = optionalText(preset, "source").value_or("");
  if (source != "user" && source != "official" && source != "imported")
    refuse("preset.source", "Unknown preset source \"" + source + "\"");
  // Missing members are passed on as null, which the check refuses: a null profile is unknown and
  // null bindings are not an array.
  const auto errors = validatePresetDisplayBindings(preset.value("displayProfile", json()),
                                                    preset.value("displayBindings", json()), "preset");
  // The check may find several problems, but just the first is reported.
  if (!errors.empty()) refuse(errors.front().path, errors.front().message);
  if (preset.contains("recommendedFields") && !preset["recommendedFields"].is_null() &&
      !preset["recommendedFields"].is_array())
    refuse("preset.recommendedFields", "recommendedFields must be an array");
}

// The client is held by reference, so it must outlive the repository.
DisplayPresetRepository::DisplayPresetRepository(data::VaultSqlClient& client, TemplateClock now)
    : client_(client), now_(std::move(now)) {}

std::vector<json> DisplayPresetRepository::listDisplayPresets(const std::string& vaultId) const {
  auto session = client_.openVaultDb(vaultId);
  return presetsOf(session.query(std::string("SELECT ") + kPresetColumns +
                                 " FROM template_display_presets ORDER BY label COLLATE NOCASE ASC"));
}

std::optional<json> DisplayPresetRepository::getDisplayPreset(const std::string& vaultId,
                                                              const std::string& presetId) const {
  // The temporary session lives until the end of the full expression, which covers the query and
  // the parsing in getIn.
  return getIn(client_.openVaultDb(vaultId), presetId);
}

json DisplayPresetRepository::upsertDisplayPreset(const std::string& vaultId, const json& preset) const {
  // Has to run before the lines below, which read strings and dereference the parsed bindings
  // without checks of their own.
  assertValidDisplayPreset(preset);
  const std::string presetId = preset["presetId"].get<std::string>();
  const std::string label = preset["label"].get<std::string>();
  const std::string profile = preset["displayProfile"].get<std::string>();
  const std::string source = preset["source"].get<std::string>();
  // Parsing and writing the bindings again keeps slot, field and companionField and drops other
  // members before they are stored.
  const std::string bindings = displayBindingsToJson(*parseDisplayBindings(preset["displayBindings"])).dump();
  // Stays unset for a missing, null or empty list, so an empty array is stored as NULL and comes
  // back as null.
  std::optional<std::string> recommended;
  if (preset.contains("recommendedFields") && preset["recommendedFields"].is_array() &&
      !preset["recommendedFields"].empty())
    recommended = preset["recommendedFields"].dump();
  const auto description = optionalText(preset, "description");
  const auto packId = optionalText(preset, "packId");
  const auto packVersion = optionalText(preset, "packVersion");
  const auto publisher = optionalText(preset, "publisher");
  auto session = client_.openVaultDb(vaultId);
  json stored;
  // The time lookup, the write and the read back share one session and one transaction.
  session.withTransaction([&] {
    // Runs before the insert because it looks for an existing row. With the clock at 100 for the
    // first write and 200 for the second, the row ends with created_at 100 and updated_at 200.
    const RowTimes times = rowTimesFor(session, "SELECT created_at FROM template_display_presets WHERE preset_id = ?",
                                       presetId, preset, now_());
    // The values must follow the order of the column list. On a conflict this is a replacement and
    // not a merge: a description or publisher missing from the new preset overwrites the old one
    // with NULL. created_at is not in the update list, so the row keeps the value it was inserted
    // with.
    session.execute(
        "INSERT INTO template_display_presets (preset_id, label, description, display_profile, bindings_json, "
        "recommended_fields_json, source, pack_id, pack_version, publisher, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(preset_id) DO UPDATE SET label = excluded.label, "
        "description = excluded.description, display_profile = excluded.display_profile, "
        "bindings_json = excluded.bindings_json, recommended_fields_json = excluded.recommended_fields_json, "
        "source = excluded.source, pack_id = excluded.pack_id, pack_version = excluded.pack_version, "
        "publisher = excluded.publisher, updated_at = excluded.updated_at",
        {presetId, label, description, profile, bindings, recommended, source, packId, packVersion, publisher,
         times.createdAt, times.updatedAt});
    // Reading the row back returns what a later read would give, with bindings and recommended
    // fields already normalised.
    auto row = getIn(session, presetId);
    if (!row)
      throw core::Error("display_preset_upsert_failed", "Failed to upsert display preset \"" + presetId + "\"");
    stored = std::move(*row);
  });
  return stored;
}

std::vector<json> DisplayPresetRepository::listDisplayPresetsUpdatedSince(const std::string& vaultId,
                                                                          std::int64_t watermark) const {
  auto session = client_.openVaultDb(vaultId);
  // The comparison is strict, so a row updated exactly at the watermark is left out. The id
  // settles the order of rows that share a time.
  return presetsOf(session.query(std::string("SELECT ") + kPresetColumns +
                                     " FROM template_display_presets WHERE updated_at > ? ORDER BY updated_at ASC, preset_id ASC",
                                 {watermark}));
}

}  // namespace obx::core::templates
