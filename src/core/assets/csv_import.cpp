/*
 * Takes CSV drafts from parsed rows to stored records. Drafts are first adjusted by value:
 * duplicate warnings are refreshed, and a category is changed or a suggestion applied. The import
 * then runs on a batch object that the caller starts once, passes to each import call and finally
 * hands to the finishing step. Counts and row errors add up in that batch, so reusing it across
 * calls is what makes the totals cover the whole import.
 */
#include "core/assets/csv_import.h"

#include <set>

#include "core/assets/duplicate_titles.h"
#include "core/assets/item_presentation.h"
#include "core/util/outside_text_error.h"

namespace obx::core::assets {

namespace {

// At most this many prefiltered records are compared for each draft.
constexpr std::int64_t kDuplicateCandidates = 5;

// Clears the suggestion and its warning together, so a draft does not show a warning for a
// suggestion it no longer has.
void dropSuggestion(CsvImportDraft& draft) {
  draft.suggestedCategory.reset();
  std::erase_if(draft.warnings, [](const imports::CsvDraftWarning& w) { return w.kind == "heuristic_suggestion"; });
}

// The non-empty values whose field the category's template lacks, in payload order.
std::vector<std::string> valuesOutsideTemplate(const templates::CategoryTemplateStore& templates,
                                               const std::string& category, const Json& payload) {
  // Holds field names, not values. With template fields username and password, the payload
  // {username: "a", url: "x", notes: ""} gives just "url". A category without a template gives an
  // empty list, as there is nothing to compare with.
  std::vector<std::string> extras;
  const auto templ = templates.findBySlug(category);
  if (!templ || !payload.is_object()) return extras;
  std::set<std::string> fields;
  for (const auto& field : (*templ)["fields"])
    if (field.is_object()) fields.insert(field.value("type", std::string()));
  // Values that are not strings are passed over, even when the template has no such field.
  for (const auto& [key, value] : payload.items())
    if (!fields.count(key) && value.is_string() && !value.get<std::string>().empty()) extras.push_back(key);
  return extras;
}

}  // namespace

std::vector<CsvImportDraft> addCsvDuplicateWarnings(const data::VaultDbSession& session,
                                                    std::vector<CsvImportDraft> drafts) {
  for (auto& draft : drafts) {
    // Old warnings go first, so running this again after a title or category edit does not pile up
    // duplicates.
    std::erase_if(draft.warnings, [](const imports::CsvDraftWarning& w) { return w.kind == "duplicate_title"; });
    const std::string normalized = normalizeDuplicateTitle(draft.title);
    if (normalized.empty()) continue;
    for (const auto& candidate :
         listAssetItemsByCategoryTitlePrefilter(session, draft.category, normalized, std::nullopt, kDuplicateCandidates)) {
      // The query only narrows the candidates; equality of the normalised titles decides. One
      // match is enough, hence the break below.
      if (normalizeDuplicateTitle(candidate.title) != normalized) continue;
      draft.warnings.push_back({"duplicate_title", candidate.title, ""});
      break;
    }
  }
  return drafts;
}

CsvImportDraft changeCsvDraftCategory(CsvImportDraft draft, const std::string& category) {
  if (category == draft.category) return draft;
  // Only the category changes: the row's values stay as the file gave them.
  draft.category = category;
  // Choosing the suggested category by hand settles the suggestion too, but leaves the payload
  // alone, unlike applyCsvCategorySuggestion. An absent suggestion never equals the category.
  if (draft.suggestedCategory == category) dropSuggestion(draft);
  return draft;
}

CsvImportDraft applyCsvCategorySuggestion(const templates::CategoryTemplateStore& templates, CsvImportDraft draft) {
  const auto suggested = imports::suggestedCategoryPayload(draft);
  if (!suggested) return draft;
  // Starts from the new category's empty payload and lays the suggested values over it, so fields
  // without a suggestion keep their empty defaults.
  Json target = templates.emptyPayloadForCategory(suggested->category);
  for (const auto& [key, value] : suggested->payload.items()) target[key] = value;
  // What the suggested fields leave out goes through the migration's notes, like any category change.
  const auto migration = migratePayloadToCategory(draft.category, suggested->category, suggested->leftover,
                                                  templates.templateFieldsForCategory(suggested->category), target);
  // Must come after the migration, which still needs the old category as its source.
  draft.category = suggested->category;
  draft.payload = migration.payload;
  dropSuggestion(draft);
  return draft;
}

Json CsvImportResult::toJson() const {
  // Starting from an explicit array makes an import without errors give [] rather than null.
  Json list = Json::array();
  for (const auto& e : errors) list.push_back({{"rowNumber", e.rowNumber}, {"message", e.message}});
  return Json{{"importedCount", importedCount}, {"skippedCount", skippedCount}, {"errors", list}, {"cancelled", cancelled}};
}

CsvImportBatch startCsvImportBatch(std::string batchId, std::string_view preset) {
  CsvImportBatch batch;
  batch.batchId = std::move(batchId);
  batch.importer = imports::csvImporterName(preset);
  return batch;
}

void importCsvDrafts(AssetItemService& items, const templates::CategoryTemplateStore& templates, CsvImportBatch& batch,
                     const std::vector<CsvImportDraft>& drafts,
                     const std::function<bool()>& cancelled,
                     const std::function<void(std::int64_t, std::int64_t)>& onProgress) {
  // Pointers into the caller's vector avoid copying drafts; they hold because the drafts are not
  // changed during the call.
  std::vector<const CsvImportDraft*> selected;
  for (const auto& draft : drafts) {
    if (draft.selected) selected.push_back(&draft);
    else ++batch.skippedCount;
  }
  const ItemOrigin origin{"csv_import", Json{{"importBatchId", batch.batchId}, {"importer", batch.importer}}};
  const auto total = static_cast<std::int64_t>(selected.size());
  // With 600 selected drafts and chunks of 250, the ranges are 0-250, 250-500 and 500-600, and
  // progress reports 250, 500 and 600 of 600.
  for (std::size_t from = 0; from < selected.size(); from += kCsvImportChunk) {
    // Drafts not reached are counted neither as imported nor as skipped nor as errors. Unselected
    // ones were already counted above.
    if (cancelled && cancelled()) return;
    const std::size_t to = std::min(selected.size(), from + kCsvImportChunk);
    std::vector<NewAssetItem> chunk;
    chunk.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
      chunk.push_back(NewAssetItem{selected[i]->category, selected[i]->title, selected[i]->payload, {},
                                   valuesOutsideTemplate(templates, selected[i]->category, selected[i]->payload),
                                   origin});
    // The index is a position in the selected list, not in the chunk, so the error carries the row
    // number of the right draft.
    auto failed = [&](std::size_t i, const std::string& message) {
      batch.errors.push_back({selected[i]->rowNumber, message.empty() ? "Import failed" : message});
    };
    try {
      const auto outcomes = items.createAssetItems(chunk);
      for (std::size_t i = from; i < to; ++i) {
        // Outcomes are matched to drafts by position: the service must answer one per chunk entry,
        // in the same order.
        const auto& outcome = outcomes[i - from];
        if (outcome.item)
          ++batch.importedCount;
        else
          failed(i, outcome.errorMessage);
      }
    } catch (const std::exception& e) {
      // Locked, read-only or a failed commit: nothing of the chunk was stored.
      for (std::size_t i = from; i < to; ++i) failed(i, pageText(e));
    }
    // Also called after a chunk that failed, since progress counts drafts handled, not records
    // made.
    if (onProgress) onProgress(static_cast<std::int64_t>(to), total);
  }
}

CsvImportResult finishCsvImport(AssetItemService& items, events::SecurityActivityLog& activity,
                                const CsvImportBatch& batch, bool cancelled) {
  CsvImportResult result{batch.importedCount, batch.skippedCount, batch.errors, cancelled};
  if (batch.importedCount > 0) {
    // Stays empty when the vault can't be read, and the result is still returned with its totals.
    std::optional<std::string> vaultId;
    try {
      vaultId = items.getActiveAssetItemVault();
    } catch (const std::exception&) {
      // Locked since: the records stay, the entry is not written.
    }
    if (vaultId)
      activity.recordCsvImportCompleted(*vaultId, static_cast<double>(batch.importedCount),
                                        static_cast<double>(batch.skippedCount));
  }
  return result;
}

}  // namespace obx::core::assets
