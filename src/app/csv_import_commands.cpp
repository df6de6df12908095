// CSV import for the wizard: reading the file's text, the drafts of its rows with their warnings,
// category changes of drafts, and the import into the unlocked vault in batches. The page sends
// the drafts of one import over several "importDrafts" calls under the batch id the first answer
// gave (so it can show progress and stop between calls), then "finishImport" answers the totals
// and writes the activity entry. Batches live in the engine until finished or the engine ends.
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/assets/csv_import.h"
#include "core/events/clock_and_ids.h"
#include "core/i18n/translator.h"
#include "core/imports/csv_import.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace imports = core::imports;
namespace assets = core::assets;

struct OpenBatches {
  std::mutex mutex;
  std::map<std::string, assets::CsvImportBatch> byId;
  // A running import keeps the session active from its first batch until it is finished.
  std::map<std::string, core::session::VaultSession::ActivityHold> holds;
};

std::string unlockedVaultId(Engine& engine) {
  const auto vaultId = engine.unlockedVault();
  if (!vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  engine.templates().ensureLoaded(*vaultId);
  return *vaultId;
}

Json draftsJson(const std::vector<imports::CsvImportDraft>& drafts) {
  Json out = Json::array();
  for (const auto& draft : drafts) out.push_back(imports::draftToJson(draft));
  return out;
}

Result<std::vector<imports::CsvImportDraft>> draftsArg(const Call& call) {
  auto list = call.args().list("drafts");
  if (!list) return list.failure();
  std::vector<imports::CsvImportDraft> drafts;
  for (const auto& item : list.value()) drafts.push_back(imports::draftFromJson(item));
  return drafts;
}

Result<std::string> presetArg(const Call& call) {
  auto preset = call.args().text("preset");
  if (!preset) return preset.failure();
  if (!imports::isCsvPreset(preset.value()))
    return fail("invalid_args", "invalid args `preset`: 1password-csv, bitwarden-csv, generic-credential or generic-note");
  return preset.value();
}

Result<std::vector<std::vector<std::string>>> rowsArg(const Call& call) {
  auto list = call.args().list("rows");
  if (!list) return list.failure();
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : list.value()) {
    if (!row.is_array()) return fail("invalid_args", "invalid args `rows`: a list of rows of texts");
    std::vector<std::string> cells;
    for (const auto& cell : row) {
      if (!cell.is_string()) return fail("invalid_args", "invalid args `rows`: a list of rows of texts");
      cells.push_back(cell.get<std::string>());
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

template <typename F>
void command(platform::CommandTable& table, std::shared_ptr<Engine> engine, const char* name, F body) {
  table.core(std::string("csvImport.") + name, [engine, body](Call& call) -> Result<Json> { return body(*engine, call); });
}

}  // namespace

void registerCsvImportCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  auto batches = std::make_shared<OpenBatches>();

  // The file's text: refused over the size limit before it is read; headers, rows and the
  // recognised format with its mapping (generic-credential, all skipped, when none is).
  command(table, engine, "parseFile", [](Engine&, Call& call) -> Result<Json> {
    auto text = call.args().text("text");
    if (!text) return fail(text.error());
    if (text.value().size() > imports::kCsvMaxBytes)
      return fail("csv_file_too_large", "File is too large. Maximum size is 10 MB.");
    const auto parsed = imports::parseCsvText(text.value());
    if (parsed.headers.empty() || parsed.rows.empty()) return fail("csv_no_rows", "No data rows found in this file.");
    const auto detected = imports::detectCsvPreset(parsed.headers);
    const std::string preset = detected.value_or("generic-credential");
    return Json{{"headers", parsed.headers},
                {"rows", parsed.rows},
                {"detectedPreset", detected ? Json(*detected) : Json()},
                {"preset", preset},
                {"mapping", imports::mappingToJson(imports::defaultCsvMapping(preset, parsed.headers))}};
  });
  command(table, engine, "defaultMapping", [](Engine&, Call& call) -> Result<Json> {
    auto preset = presetArg(call);
    if (!preset) return fail(preset.error());
    auto headers = call.args().textList("headers");
    if (!headers) return fail(headers.error());
    return imports::mappingToJson(imports::defaultCsvMapping(preset.value(), headers.value()));
  });
  // Drafts of the rows with duplicate warnings from the unlocked vault.
  command(table, engine, "buildDrafts", [](Engine& e, Call& call) -> Result<Json> {
    auto preset = presetArg(call);
    if (!preset) return fail(preset.error());
    auto rows = rowsArg(call);
    if (!rows) return fail(rows.error());
    auto mappingArg = call.args().any("mapping");
    if (!mappingArg) return fail(mappingArg.error());
    auto heuristics = call.args().boolean("heuristics");
    if (!heuristics) return fail(heuristics.error());
    const auto mapping = imports::mappingFromJson(mappingArg.value());
    if (!imports::isCsvMappingComplete(preset.value(), mapping))
      return fail("csv_mapping_incomplete", "Map all required columns before continuing.");
    const std::string vaultId = unlockedVaultId(e);
    auto drafts = imports::buildCsvDrafts(rows.value(), preset.value(), mapping, heuristics.value());
    return draftsJson(assets::addCsvDuplicateWarnings(e.sqlClient().openVaultDb(vaultId), std::move(drafts)));
  });
  command(table, engine, "changeDraftCategory", [](Engine& e, Call& call) -> Result<Json> {
    auto draft = call.args().any("draft");
    if (!draft) return fail(draft.error());
    auto category = call.args().text("category");
    if (!category) return fail(category.error());
    unlockedVaultId(e);
    if (!e.templates().findEnabledBySlug(category.value()))
      throw core::i18n::catalogueError("template_disabled", "assets.categoryMigration.templateDisabled");
    return imports::draftToJson(
        assets::changeCsvDraftCategory(imports::draftFromJson(draft.value()), category.value()));
  });
  // Every draft with a suggestion rewritten for it; a suggested category the vault lacks is left as is.
  command(table, engine, "applySuggestions", [](Engine& e, Call& call) -> Result<Json> {
    auto drafts = draftsArg(call);
    if (!drafts) return fail(drafts.error());
    unlockedVaultId(e);
    std::vector<imports::CsvImportDraft> out;
    for (auto& draft : drafts.value()) {
      if (draft.suggestedCategory && e.templates().findEnabledBySlug(*draft.suggestedCategory))
        out.push_back(assets::applyCsvCategorySuggestion(e.templates(), std::move(draft)));
      else
        out.push_back(std::move(draft));
    }
    return draftsJson(out);
  });
  // Imports some drafts of a batch (a new batch without batchId); answers the batch so far.
  command(table, engine, "importDrafts", [batches](Engine& e, Call& call) -> Result<Json> {
    auto drafts = draftsArg(call);
    if (!drafts) return fail(drafts.error());
    auto batchId = call.args().optionalText("batchId");
    if (!batchId) return fail(batchId.error());
    std::string id;
    {
      std::lock_guard lock(batches->mutex);
      if (batchId.value()) {
        if (!batches->byId.count(*batchId.value()))
          return fail("csv_batch_unknown", "Unknown import batch \"" + *batchId.value() + "\"");
        id = *batchId.value();
      } else {
        auto preset = presetArg(call);
        if (!preset) return fail(preset.error());
        id = core::events::newUuidV4();
        batches->byId.emplace(id, assets::startCsvImportBatch(id, preset.value()));
        batches->holds.emplace(id, e.sessionParts().session().holdActivity());
      }
    }
    assets::CsvImportBatch batch;
    {
      std::lock_guard lock(batches->mutex);
      batch = batches->byId.at(id);
    }
    {
      // The page hears the list once for the whole batch.
      auto quiet = e.activeVaultStore().holdNotifications();
      assets::importCsvDrafts(e.assets().items(), e.templates(), batch, drafts.value());
    }
    {
      std::lock_guard lock(batches->mutex);
      batches->byId[id] = batch;
    }
    // Each batch is a sign of life of the import's hold.
    e.sessionParts().session().touchActivity();
    Json out = assets::CsvImportResult{batch.importedCount, batch.skippedCount, batch.errors, false}.toJson();
    out["batchId"] = id;
    return out;
  });
  // Ends a batch: its totals (cancelled when the page stopped early) and the activity entry.
  command(table, engine, "finishImport", [batches](Engine& e, Call& call) -> Result<Json> {
    auto batchId = call.args().text("batchId");
    if (!batchId) return fail(batchId.error());
    auto cancelled = call.args().boolean("cancelled");
    if (!cancelled) return fail(cancelled.error());
    assets::CsvImportBatch batch;
    {
      std::lock_guard lock(batches->mutex);
      const auto it = batches->byId.find(batchId.value());
      if (it == batches->byId.end()) return fail("csv_batch_unknown", "Unknown import batch \"" + batchId.value() + "\"");
      batch = std::move(it->second);
      batches->byId.erase(it);
      batches->holds.erase(batch.batchId);
    }
    Json out = assets::finishCsvImport(e.assets().items(), e.activityLog(), batch, cancelled.value()).toJson();
    out["batchId"] = batch.batchId;
    return out;
  });
}

}  // namespace obx::app
