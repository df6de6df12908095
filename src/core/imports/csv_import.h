// CSV exports of other password managers turned into record drafts, all on this device: the comma
// separated text reader, the recognised header sets, the column mapping, the drafts with their
// category suggestions. Nothing here writes; core/assets imports the drafts.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::imports {

inline constexpr std::size_t kCsvMaxBytes = 10485760;

struct ParsedCsv {
  std::vector<std::string> headers;            // the first row, each cell trimmed
  std::vector<std::vector<std::string>> rows;  // later rows with a non-blank cell, cells as read
};

// The raw rows as read (blank lines before the first row dropped, later blank rows kept). Never throws.
std::vector<std::vector<std::string>> readCsvRecords(std::string_view text);
// Never throws.
ParsedCsv parseCsvText(std::string_view text);

// "1password-csv", "bitwarden-csv", "generic-credential", "generic-note".
bool isCsvPreset(std::string_view preset);
bool isCredentialPreset(std::string_view preset);
// The importer name kept in a record's origin.
std::string csvImporterName(std::string_view preset);
std::optional<std::string> detectCsvPreset(const std::vector<std::string>& headers);

// target -> column index, -1 for skip. Credential targets: title, username, password, url, notes;
// note targets: title, body.
struct CsvColumnMapping {
  std::vector<std::pair<std::string, int>> columns;
  int column(std::string_view target) const;
  void set(std::string_view target, int index);
};
std::vector<std::string> csvMappingTargets(std::string_view preset);
CsvColumnMapping defaultCsvMapping(std::string_view preset, const std::vector<std::string>& headers);
bool isCsvMappingComplete(std::string_view preset, const CsvColumnMapping& mapping);

struct CsvDraftWarning {
  std::string kind;  // "duplicate_title" or "heuristic_suggestion"
  std::string otherTitle;
  std::string suggestedCategory;
};

struct CsvImportDraft {
  int rowNumber = 0;  // 1-based among the data rows
  std::string category;
  std::string title;
  nlohmann::json payload = nlohmann::json::object();
  bool selected = true;
  std::vector<CsvDraftWarning> warnings;
  std::optional<std::string> suggestedCategory;
};

extern const std::vector<std::string> kCsvBankKeywords;
extern const std::vector<std::string> kCsvDocumentKeywords;

std::vector<CsvImportDraft> buildCsvDrafts(const std::vector<std::vector<std::string>>& rows, std::string_view preset,
                                           const CsvColumnMapping& mapping, bool heuristics);

// The payload the suggested category's fields take from a login draft (bank: bankName,
// accountNumber, routingNumber, notes; document: documentType, documentNumber, issuer, notes), and
// the draft's values that payload does not hold (the password, and the URL for a document), which
// the caller keeps in the notes.
struct SuggestedPayload {
  std::string category;
  nlohmann::json payload;
  nlohmann::json leftover;
};
std::optional<SuggestedPayload> suggestedCategoryPayload(const CsvImportDraft& draft);

// The preview's summary of the payload that will be stored: a login's username, a mark for a set
// password and its URL; a note's body cut to 60 characters; for other categories the names of the
// fields that hold a value.
std::string csvDraftSummary(std::string_view category, const nlohmann::json& payload);

nlohmann::json draftToJson(const CsvImportDraft& draft);
// Throws core::Error with a coded text when the object is not a draft.
CsvImportDraft draftFromJson(const nlohmann::json& value);
nlohmann::json mappingToJson(const CsvColumnMapping& mapping);
CsvColumnMapping mappingFromJson(const nlohmann::json& value);

}  // namespace obx::core::imports
