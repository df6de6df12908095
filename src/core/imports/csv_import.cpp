/*
 * Turns CSV text into import drafts that can be previewed before anything is stored. The text is
 * split into records, the first becoming the headers, and a preset is detected from those headers
 * or named by the caller. The preset yields a mapping from targets to column indexes, and the
 * mapping and rows yield the drafts, which may carry a suggestion to become a bank or document
 * record. Drafts and mappings also convert to and from JSON. The functions share only constant
 * tables, so each depends on its arguments alone.
 */
#include "core/imports/csv_import.h"

#include <algorithm>
#include <cctype>

#include "core/util/error.h"

namespace obx::core::imports {

namespace {

using Json = nlohmann::json;

// Covers ASCII blanks only, whatever the locale. A UTF-8 no-break space therefore counts as
// content.
bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second loop stops at begin, so a text of blanks alone gives an empty string.
std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlankChar(text[begin])) ++begin;
  while (end > begin && isBlankChar(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F can be when char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool anyFilled(const std::vector<std::string>& row) {
  return std::any_of(row.begin(), row.end(), [](const std::string& cell) { return !trimmed(cell).empty(); });
}

// One export format: its preset name and the header expected for each credential target. Headers
// must be written here in lower case, because lastColumnNamed lowers the file's header but not the
// name it looks for.
struct KnownHeaders {
  const char* preset;
  const char* title;
  const char* username;
  const char* password;
  const char* url;
  const char* notes;
};
// 1Password first: a file carrying both sets is read as 1Password's.
constexpr KnownHeaders kKnownHeaders[] = {
    {"1password-csv", "title", "username", "password", "url", "notes"},
    {"bitwarden-csv", "name", "login_username", "login_password", "login_uri", "notes"},
};

// The pointer refers to the static table, so it stays valid. The generic presets have no entry and
// give nullptr.
const KnownHeaders* knownHeadersOf(std::string_view preset) {
  for (const auto& known : kKnownHeaders)
    if (preset == known.preset) return &known;
  return nullptr;
}

// The last column whose trimmed, lower-cased header is `name`, or -1.
int lastColumnNamed(const std::vector<std::string>& headers, std::string_view name) {
  int found = -1;
  // The scan does not stop at the first match, so a repeated header resolves to its last column:
  // title, x, TITLE gives 2.
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (lower(trimmed(headers[i])) == name) found = static_cast<int>(i);
  return found;
}

// A skipped target (-1) and a row too short for the index both read as an empty cell, so ragged
// rows need no padding beforehand.
std::string cellAt(const std::vector<std::string>& row, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= row.size()) return {};
  return trimmed(row[static_cast<std::size_t>(index)]);
}

// A missing key and a value that is not a string both give an empty string, so payloads read back
// from JSON need no field checks first.
std::string textOf(const Json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts UTF-8 code points, so a cut never splits one.
std::string firstCodePoints(const std::string& text, std::size_t count, bool& cut) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point that has already been counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The limit is tested before counting, so the cut falls on the first byte of the point after
    // the last one kept. With a count of 60, a text of exactly 60 points comes back whole and cut
    // stays false.
    if (points == count) {
      cut = true;
      return text.substr(0, i);
    }
    ++points;
  }
  cut = false;
  return text;
}

}  // namespace

// Keywords must be lower case, since they are searched for as substrings of lower-cased text.
const std::vector<std::string> kCsvBankKeywords = {"bank",    "checking", "savings", "routing",
                                                   "account number", "iban", "swift"};
// Order matters here: suggestedCategoryPayload names the document type after the first entry
// found, so a text with both visa and passport is typed Passport.
const std::vector<std::string> kCsvDocumentKeywords = {"passport", "license",         "licence", "visa",
                                                       "ssn",      "social security", "certificate",
                                                       "id card",  "driver",          "birth certificate"};

// Walks the bytes once, with quoted as the only parser state. The delimiters are ASCII, so
// multi-byte UTF-8 characters pass through unbroken.
std::vector<std::vector<std::string>> readCsvRecords(std::string_view text) {
  // Left in place, the byte-order mark would become part of the first header and stop it matching
  // a known name.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Closes the pending field and then the row. Rows whose fields are all empty are dropped until a
  // first record exists, so that leading blank lines do not become the header. The clear calls
  // return the moved-from field and row to a known empty state for reuse.
  auto finishRow = [&] {
    row.push_back(std::move(field));
    field.clear();
    const bool filled = std::any_of(row.begin(), row.end(), [](const std::string& f) { return !f.empty(); });
    if (filled || !records.empty()) records.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote character, and the second is skipped:
        // "a""b" reads as a"b.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          // Only the quoted state ends here. The field itself stays open until a comma, a line
          // break or the end of the text.
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' || c == '\n') {
      // CR LF is consumed as one break, otherwise it would add an empty row after each line. A
      // lone CR also ends a row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      finishRow();
    } else {
      field.push_back(c);
    }
  }
  // The text's last row, unless the text ended with its line break.
  if (!field.empty() || !row.empty() || quoted) finishRow();
  return records;
}

ParsedCsv parseCsvText(std::string_view text) {
  const auto records = readCsvRecords(text);
  ParsedCsv parsed;
  // A first record holding only blanks gives no headers and no rows, even if later records have
  // content.
  if (records.empty() || !anyFilled(records.front())) return parsed;
  for (const auto& cell : records.front()) parsed.headers.push_back(trimmed(cell));
  // Cells are kept untrimmed, as cellAt trims them when drafts are built. Blank rows are dropped
  // here, so draft row numbers count the kept rows and not the lines of the file.
  for (std::size_t i = 1; i < records.size(); ++i)
    if (anyFilled(records[i])) parsed.rows.push_back(records[i]);
  return parsed;
}

bool isCsvPreset(std::string_view preset) {
  return preset == "1password-csv" || preset == "bitwarden-csv" || preset == "generic-credential" ||
         preset == "generic-note";
}

// An unknown preset is refused here, whereas buildCsvDrafts treats anything but generic-note as a
// credential import.
bool isCredentialPreset(std::string_view preset) { return isCsvPreset(preset) && preset != "generic-note"; }

// Any name not listed, including an unknown one, falls back to generic-credential.
std::string csvImporterName(std::string_view preset) {
  if (preset == "1password-csv") return "1password";
  if (preset == "bitwarden-csv") return "bitwarden";
  if (preset == "generic-note") return "generic-note";
  return "generic-credential";
}

// A preset is detected only when all five of its headers are present. Column order, letter case
// and extra columns do not matter; without notes, for instance, the result is empty and the
// mapping is left to the caller.
std::optional<std::string> detectCsvPreset(const std::vector<std::string>& headers) {
  for (const auto& known : kKnownHeaders) {
    bool all = true;
    for (const char* name : {known.title, known.username, known.password, known.url, known.notes})
      all = all && lastColumnNamed(headers, name) >= 0;
    if (all) return std::string(known.preset);
  }
  return std::nullopt;
}

// An unknown target and a skipped one both give -1, so callers handle them alike.
int CsvColumnMapping::column(std::string_view target) const {
  for (const auto& [name, index] : columns)
    if (name == target) return index;
  return -1;
}

// Replaces the index of an existing target in place, which keeps targets unique and in the order
// they were first set.
void CsvColumnMapping::set(std::string_view target, int index) {
  for (auto& [name, column] : columns)
    if (name == target) {
      column = index;
      return;
    }
  columns.emplace_back(std::string(target), index);
}

std::vector<std::string> csvMappingTargets(std::string_view preset) {
  if (preset == "generic-note") return {"title", "body"};
  return {"title", "username", "password", "url", "notes"};
}

CsvColumnMapping defaultCsvMapping(std::string_view preset, const std::vector<std::string>& headers) {
  CsvColumnMapping mapping;
  // Every target is entered as -1 first, so a generic preset still lists all its targets, each
  // waiting to be mapped.
  for (const auto& target : csvMappingTargets(preset)) mapping.set(target, -1);
  if (const auto* known = knownHeadersOf(preset)) {
    mapping.set("title", lastColumnNamed(headers, known->title));
    mapping.set("username", lastColumnNamed(headers, known->username));
    mapping.set("password", lastColumnNamed(headers, known->password));
    mapping.set("url", lastColumnNamed(headers, known->url));
    mapping.set("notes", lastColumnNamed(headers, known->notes));
  }
  return mapping;
}

// Credentials need only a title column, notes a title and a body. Indexes are not compared with
// the number of columns; one past the end reads as empty cells.
bool isCsvMappingComplete(std::string_view preset, const CsvColumnMapping& mapping) {
  if (mapping.column("title") < 0) return false;
  return preset != "generic-note" || mapping.column("body") >= 0;
}

std::vector<CsvImportDraft> buildCsvDrafts(const std::vector<std::vector<std::string>>& rows, std::string_view preset,
                                           const CsvColumnMapping& mapping, bool heuristics) {
  std::vector<CsvImportDraft> drafts;
  const bool credential = preset != "generic-note";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    CsvImportDraft draft;
    // The number is taken before untitled rows are skipped, so it still points at the source row:
    // if the second of three rows has no title, the drafts are numbered 1 and 3.
    draft.rowNumber = static_cast<int>(i) + 1;
    draft.title = cellAt(row, mapping.column("title"));
    if (draft.title.empty()) continue;
    if (!credential) {
      draft.category = "note";
      draft.payload = Json{{"body", cellAt(row, mapping.column("body"))}};
      drafts.push_back(std::move(draft));
      continue;
    }
    draft.category = "credential";
    draft.payload = Json{{"username", cellAt(row, mapping.column("username"))},
                         {"password", cellAt(row, mapping.column("password"))},
                         {"url", cellAt(row, mapping.column("url"))},
                         {"notes", cellAt(row, mapping.column("notes"))}};
    if (heuristics) {
      // The space between title and notes keeps a keyword from forming across the two. Username
      // and URL are not searched.
      const std::string haystack = lower(draft.title + " " + textOf(draft.payload, "notes"));
      auto hit = [&](const std::vector<std::string>& words) {
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string& word) { return haystack.find(word) != std::string::npos; });
      };
      // Bank words are tried first, so a text matching both lists is suggested as a bank record.
      if (hit(kCsvBankKeywords)) draft.suggestedCategory = "bank";
      else if (hit(kCsvDocumentKeywords)) draft.suggestedCategory = "document";
      // The draft's category remains credential; the suggestion is only recorded beside it,
      // together with a warning.
      if (draft.suggestedCategory)
        draft.warnings.push_back({"heuristic_suggestion", "", *draft.suggestedCategory});
    }
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

// Builds the replacement payload without changing the draft. The username becomes the account or
// document number.
std::optional<SuggestedPayload> suggestedCategoryPayload(const CsvImportDraft& draft) {
  if (!draft.suggestedCategory) return std::nullopt;
  const std::string notes = textOf(draft.payload, "notes");
  const std::string url = textOf(draft.payload, "url");
  SuggestedPayload out;
  out.category = *draft.suggestedCategory;
  // The login's password goes nowhere: a bank or document record has no field for it, and notes are
  // not sealed as a secret field is.
  out.leftover = Json::object();
  if (out.category == "bank") {
    std::string joined = notes;
    // A bank payload has no URL field, so the URL goes on its own line after the notes, or stands
    // alone when they are empty. Nothing is then left over.
    if (!url.empty()) joined += (joined.empty() ? "" : "\n") + url;
    out.payload = Json{{"bankName", draft.title},
                       {"accountNumber", textOf(draft.payload, "username")},
                       {"routingNumber", ""},
                       {"notes", joined}};
    return out;
  }
  // draftFromJson accepts any string as a suggestion, so categories other than these two can
  // arrive here and give no payload.
  if (out.category != "document") return std::nullopt;
  const std::string haystack = lower(draft.title + " " + notes);
  std::string documentType;
  for (const auto& word : kCsvDocumentKeywords)
    if (haystack.find(word) != std::string::npos) {
      documentType = word;
      // Only the first letter is raised: social security becomes Social security.
      documentType[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(documentType[0])));
      break;
    }
  // Reached when neither title nor notes holds a keyword, as can happen with a draft read from
  // JSON. The title then serves as the type, and a fixed word if that is blank.
  if (documentType.empty()) documentType = trimmed(draft.title);
  if (documentType.empty()) documentType = "Document";
  if (!url.empty()) out.leftover["url"] = url;
  out.payload = Json{{"documentType", documentType},
                     {"documentNumber", textOf(draft.payload, "username")},
                     {"issuer", ""},
                     {"notes", notes}};
  return out;
}

std::string csvDraftSummary(std::string_view category, const Json& payload) {
  if (category == "credential") {
    std::vector<std::string> parts;
    if (auto user = textOf(payload, "username"); !user.empty()) parts.push_back(user);
    // Four bullets stand for a password of any length, so the summary shows neither its content
    // nor its size.
    if (!textOf(payload, "password").empty()) parts.push_back("\u2022\u2022\u2022\u2022");
    if (auto url = textOf(payload, "url"); !url.empty()) parts.push_back(url);
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " \u00B7 ") + part;
    return out.empty() ? "\u2014" : out;
  }
  if (category == "note") {
    const std::string body = textOf(payload, "body");
    if (body.empty()) return "\u2014";
    bool cut = false;
    std::string head = firstCodePoints(body, 60, cut);
    return cut ? head + "\u2026" : head;
  }
  // Other categories: the fields that will hold a value (the values may be secret).
  std::string out;
  for (const auto& [key, value] : payload.items())
    if (value.is_string() && !trimmed(value.get<std::string>()).empty()) out += (out.empty() ? "" : " \u00B7 ") + key;
  return out.empty() ? "\u2014" : out;
}

// The summary is computed for display and is not read back by draftFromJson.
Json draftToJson(const CsvImportDraft& draft) {
  Json warnings = Json::array();
  for (const auto& w : draft.warnings) {
    Json entry{{"kind", w.kind}};
    // Only the field belonging to the warning's kind is written; the other reads back as empty.
    if (w.kind == "duplicate_title") entry["otherTitle"] = w.otherTitle;
    else entry["suggestedCategory"] = w.suggestedCategory;
    warnings.push_back(entry);
  }
  Json out{{"rowNumber", draft.rowNumber}, {"category", draft.category}, {"title", draft.title},
           {"payload", draft.payload},     {"selected", draft.selected}, {"warnings", warnings},
           {"summary", csvDraftSummary(draft.category, draft.payload)}};
  if (draft.suggestedCategory) out["suggestedCategory"] = *draft.suggestedCategory;
  return out;
}

CsvImportDraft draftFromJson(const Json& value) {
  auto invalid = [] { return Error("csv_draft_invalid", "Invalid import draft"); };
  if (!value.is_object()) throw invalid();
  CsvImportDraft draft;
  const auto row = value.find("rowNumber");
  const auto category = value.find("category");
  const auto title = value.find("title");
  const auto payload = value.find("payload");
  // Each presence test must precede its type test, because an end iterator may not be
  // dereferenced. The payload need only be an object; its fields are not checked.
  if (row == value.end() || !row->is_number_integer() || category == value.end() || !category->is_string() ||
      title == value.end() || !title->is_string() || payload == value.end() || !payload->is_object())
    throw invalid();
  draft.rowNumber = row->get<int>();
  draft.category = category->get<std::string>();
  draft.title = title->get<std::string>();
  draft.payload = *payload;
  // An absent flag leaves the draft selected by default, while one of another type rejects the
  // draft.
  if (const auto sel = value.find("selected"); sel != value.end()) {
    if (!sel->is_boolean()) throw invalid();
    draft.selected = sel->get<bool>();
  }
  if (const auto s = value.find("suggestedCategory"); s != value.end() && s->is_string())
    draft.suggestedCategory = s->get<std::string>();
  if (const auto ws = value.find("warnings"); ws != value.end() && ws->is_array())
    for (const auto& w : *ws) {
      if (!w.is_object()) continue;
      CsvDraftWarning warning;
      warning.kind = w.value("kind", std::string());
      warning.otherTitle = w.value("otherTitle", std::string());
      warning.suggestedCategory = w.value("suggestedCategory", std::string());
      // Unknown kinds are dropped without an error, and so is a warning with no kind, which reads
      // as an empty string.
      if (warning.kind == "duplicate_title" || warning.kind == "heuristic_suggestion")
        draft.warnings.push_back(warning);
    }
  return draft;
}

Json mappingToJson(const CsvColumnMapping& mapping) {
  Json out = Json::object();
  for (const auto& [target, index] : mapping.columns) out[target] = index;
  return out;
}

// Target names and index ranges are not checked: -1 is a valid skip, and a name no import asks for
// has no effect.
CsvColumnMapping mappingFromJson(const Json& value) {
  if (!value.is_object()) throw Error("csv_mapping_invalid", "Invalid column mapping");
  CsvColumnMapping mapping;
  for (const auto& [target, index] : value.items()) {
    if (!index.is_number_integer()) throw Error("csv_mapping_invalid", "Invalid column mapping");
    mapping.set(target, index.get<int>());
  }
  return mapping;
}

}  // namespace obx::core::imports
