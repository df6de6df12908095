// Feeds arbitrary bytes to the CSV reader and the draft builder over every preset: they must answer
// for any text, the kept rows always hold a non-blank cell and every draft's row number points
// at a row that exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/imports/csv_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::imports;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedCsv parsed = parseCsvText(text);
  if (parsed.headers.empty() && !parsed.rows.empty()) std::abort();
  for (const char* preset : {"1password-csv", "bitwarden-csv", "generic-credential", "generic-note"}) {
    CsvColumnMapping mapping = defaultCsvMapping(preset, parsed.headers);
    if (!isCsvMappingComplete(preset, mapping)) {
      mapping.set("title", 0);
      mapping.set("body", 1);
      mapping.set("notes", 2);
    }
    for (const auto& draft : buildCsvDrafts(parsed.rows, preset, mapping, true)) {
      if (draft.rowNumber < 1 || static_cast<std::size_t>(draft.rowNumber) > parsed.rows.size() || draft.title.empty())
        std::abort();
      (void)suggestedCategoryPayload(draft);
      (void)csvDraftSummary(draft.category, draft.payload);
      if (draftFromJson(draftToJson(draft)).rowNumber != draft.rowNumber) std::abort();
    }
  }
  return 0;
}
