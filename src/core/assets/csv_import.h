// CSV drafts meeting the vault: duplicate warnings against the vault's records, category changes
// that keep every value (what the new category has no field for goes to its notes), and the
// import itself through the item service, one record per selected draft, all under one batch id
// in their origins ("csv_import"), with one security activity entry for the whole import.
//
// The page imports in batches: each call imports some drafts under the batch id the first call
// gave, and finishing the batch answers the totals and writes the activity entry. Stopping
// between calls is a cancel: the records made before it stay.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/assets/asset_item_service.h"
#include "core/imports/csv_import.h"

namespace obx::core::assets {

using imports::CsvImportDraft;

// Fresh duplicate_title warnings (earlier ones dropped): the first live record of the draft's
// category whose normalised title equals the draft's.
std::vector<CsvImportDraft> addCsvDuplicateWarnings(const data::VaultDbSession& session,
                                                    std::vector<CsvImportDraft> drafts);

// The draft under another category: only the category changes, the values stay as they are.
CsvImportDraft changeCsvDraftCategory(CsvImportDraft draft, const std::string& category);
// The draft rewritten for its suggested category (unchanged without one). The login's password is
// dropped; a document's URL is kept in the notes under "--- Migration notes ---".
CsvImportDraft applyCsvCategorySuggestion(const templates::CategoryTemplateStore& templates, CsvImportDraft draft);

struct CsvImportRowError {
  int rowNumber = 0;
  std::string message;
};

struct CsvImportBatch {
  std::string batchId;
  std::string importer;
  std::int64_t importedCount = 0;
  std::int64_t skippedCount = 0;
  std::vector<CsvImportRowError> errors;
};

struct CsvImportResult {
  std::int64_t importedCount = 0;
  std::int64_t skippedCount = 0;
  std::vector<CsvImportRowError> errors;
  bool cancelled = false;
  nlohmann::json toJson() const;
};

CsvImportBatch startCsvImportBatch(std::string batchId, std::string_view preset);
// Selected drafts written per transaction.
inline constexpr std::size_t kCsvImportChunk = 250;
// Creates a record for each selected draft in order (the others count as skipped), kCsvImportChunk
// drafts per transaction; a draft the service refuses is listed with its row number and the rest
// go on. A value the category's template has no field for (a draft moved to another category keeps
// its values) is stored as an extra field of the record rather than dropped. `onProgress` hears the
// number done and the total after each chunk; `cancelled`, asked before each chunk, stops the loop.
void importCsvDrafts(AssetItemService& items, const templates::CategoryTemplateStore& templates, CsvImportBatch& batch,
                     const std::vector<CsvImportDraft>& drafts,
                     const std::function<bool()>& cancelled = {},
                     const std::function<void(std::int64_t, std::int64_t)>& onProgress = {});
// The totals; the activity entry when at least one record was made.
CsvImportResult finishCsvImport(AssetItemService& items, events::SecurityActivityLog& activity,
                                const CsvImportBatch& batch, bool cancelled);

}  // namespace obx::core::assets
