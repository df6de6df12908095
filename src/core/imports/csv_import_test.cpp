/*
 * Tests the CSV import from raw text to drafts, suggestions, summaries and JSON. Parsing is
 * compared with Python's csv module, run as a child process, so those tests need a POSIX shell and
 * /usr/bin/python3. The remaining tests state their expected values directly, and the draft test
 * follows one small file through parsing, mapping, draft building and category suggestion.
 */
#include "core/imports/csv_import.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/util/error.h"

namespace obx::core::imports {
namespace {

using Json = nlohmann::json;

// Python's csv module reads the same text (utf-8-sig drops the byte-order mark); its rows are
// filtered the way the importer keeps them: the first row with a non-blank cell is the header,
// later rows need one non-blank cell.
Json pythonParse(const std::string& text) {
  // The name is fixed, so each call overwrites the file of the call before.
  const std::string path = ::testing::TempDir() + "/obx_csv_oracle.csv";
  {
    // Binary mode writes CR and LF exactly as given, and the enclosing block closes the stream so
    // the file is complete before Python opens it.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // newline='' leaves line breaks to the csv module, which the CR LF cases depend on. Blank lines
  // come back from it as empty lists and are removed before the header is chosen.
  const std::string script =
      "import csv,json,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8-sig')))\n"
      "filled=lambda r: any(c.strip() for c in r)\n"
      "rows=[r for r in rows if r]\n"
      "if not rows or not filled(rows[0]): print(json.dumps({'headers':[],'rows':[]}))\n"
      "else: print(json.dumps({'headers':[c.strip() for c in rows[0]],'rows':[r for r in rows[1:] if filled(r)]}))\n";
  // The quoted heredoc marker stops the shell from expanding anything in the script, and the
  // double quotes around the substitution pass it as a single argument. The path follows as
  // sys.argv[1].
  const std::string command = "/usr/bin/python3 -c \"$(cat <<'OBX_EOF'\n" + script + "OBX_EOF\n)\" " + path;
  FILE* pipe = popen(command.c_str(), "r");
  // The null result is not an object, so the caller's assertion reports it. If Python prints
  // nothing, the parse at the end throws instead.
  if (!pipe) return nullptr;
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return Json::parse(output);
}

TEST(CsvText, AgreesWithPythonCsvModule) {
  // Each text targets one reading rule. In the ragged case the row of commas disappears while the
  // one-cell row stays at one cell, so rows are neither padded nor cut to the header's width.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"embedded commas, breaks, quotes", "title,notes\n\"a, b\",\"line1\nline2 \"\"q\"\"\"\nplain,x\n"},
      {"crlf", "title,username\r\nA,u1\r\nB,u2\r\n"},
      {"lf", "title,username\nA,u1\nB,u2\n"},
      {"bom", "\xEF\xBB\xBFtitle,url\nA,https://a\n"},
      {"blank lines before header", "\n\r\n\ntitle,url\nA,b\n"},
      {"ragged rows", "a,b,c\n1\n1,2,3,4\n,,\n2,2\n"},
      {"header only", "title,username,password\n"},
      {"no final line break", "h1,h2\nx,\"y\""},
      {"quoted line break crlf", "h\r\n\"x\r\ny\"\r\n"},
      {"blank rows between", "h\nx\n\n\ny\n  ,  \nz\n"},
      {"utf8", "name,notes\n\xC3\xA9t\xC3\xA9,\"\xE2\x82\xAC 1,5\"\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : files) {
    const ParsedCsv parsed = parseCsvText(text);
    const Json expected = pythonParse(text);
    // Stops before the lookups below, which need an object. The case name tells which text failed.
    ASSERT_TRUE(expected.is_object()) << name;
    EXPECT_EQ(Json(parsed.headers), expected["headers"]) << name;
    EXPECT_EQ(Json(parsed.rows), expected["rows"]) << name;
  }
}

TEST(CsvText, HeaderOnlyAndBomGiveCleanHeaders) {
  // With the mark still in front, the first header would not equal title; the blanks around both
  // names test the trimming.
  const auto parsed = parseCsvText("\xEF\xBB\xBF title , url \n");
  EXPECT_EQ(parsed.headers, (std::vector<std::string>{"title", "url"}));
  EXPECT_TRUE(parsed.rows.empty());
}

// Covers detection first, then the default mapping and the completeness rule that build on the
// same headers.
TEST(CsvPresets, DetectionInAnyOrderWithExtraColumns) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> preset;
  };
  const std::vector<Case> cases = {
      {{"Notes", "extra", "URL", "Password", "Username", "Title", "tags"}, "1password-csv"},
      {{"folder", "name", "login_uri", "login_password", "login_username", "notes", "type"}, "bitwarden-csv"},
      {{"title", "username", "password", "url"}, std::nullopt},  // no notes: mapped by hand
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detectCsvPreset(c.headers), c.preset);

  const auto mapping = defaultCsvMapping("1password-csv", {"Notes", "title", "x", "url", "password", "username", "TITLE"});
  EXPECT_EQ(mapping.column("title"), 6);  // the last of a repeated header
  EXPECT_EQ(mapping.column("notes"), 0);
  EXPECT_TRUE(isCsvMappingComplete("1password-csv", mapping));
  // This preset has no known headers, so both targets start as skipped whatever the columns are
  // called.
  const auto manual = defaultCsvMapping("generic-note", {"a", "b"});
  EXPECT_EQ(manual.column("title"), -1);
  EXPECT_FALSE(isCsvMappingComplete("generic-note", manual));
  // Targets are filled one at a time to show that a note needs its body as well as its title.
  CsvColumnMapping titleOnly = manual;
  titleOnly.set("title", 0);
  EXPECT_FALSE(isCsvMappingComplete("generic-note", titleOnly));
  titleOnly.set("body", 1);
  EXPECT_TRUE(isCsvMappingComplete("generic-note", titleOnly));
}

// The second row has a username but a blank title, so the parser keeps it and the draft builder
// skips it. That leaves three drafts numbered 1, 3 and 4.
TEST(CsvDrafts, RowNumbersTitlesAndSuggestions) {
  const auto parsed = parseCsvText(
      "title,username,password,url,notes\n"
      "My SAVINGS,u1,p1,https://bank.example,\n"
      " ,u2,p2,,\n"
      "Passport,P123,pw,https://gov.example,renew soon\n"
      "Mail, m ,mp,https://mail.example, n \n");
  const auto mapping = defaultCsvMapping("1password-csv", parsed.headers);
  const auto drafts = buildCsvDrafts(parsed.rows, "1password-csv", mapping, true);
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].rowNumber, 1);
  // The match comes from SAVINGS in the title. The word bank in the URL plays no part, since URLs
  // are not searched.
  EXPECT_EQ(drafts[0].suggestedCategory, "bank");
  ASSERT_EQ(drafts[0].warnings.size(), 1u);
  EXPECT_EQ(drafts[0].warnings[0].kind, "heuristic_suggestion");
  EXPECT_EQ(drafts[1].rowNumber, 3);
  EXPECT_EQ(drafts[1].suggestedCategory, "document");
  EXPECT_EQ(drafts[2].rowNumber, 4);
  EXPECT_FALSE(drafts[2].suggestedCategory);
  // The blanks around m and n in the source row are gone, as cells are trimmed when the draft is
  // built.
  EXPECT_EQ(drafts[2].payload, (Json{{"username", "m"}, {"password", "mp"}, {"url", "https://mail.example"}, {"notes", "n"}}));
  EXPECT_EQ(csvDraftSummary("credential", drafts[2].payload), "m \u00B7 \u2022\u2022\u2022\u2022 \u00B7 https://mail.example");

  const auto bank = suggestedCategoryPayload(drafts[0]);
  ASSERT_TRUE(bank);
  // The row's notes are empty, so the URL stands alone with no line break before it.
  EXPECT_EQ(bank->payload, (Json{{"bankName", "My SAVINGS"}, {"accountNumber", "u1"}, {"routingNumber", ""},
                                 {"notes", "https://bank.example"}}));
  EXPECT_EQ(bank->leftover, Json::object());  // the password goes nowhere
  const auto document = suggestedCategoryPayload(drafts[1]);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->payload["documentType"], "Passport");
  // A document payload has no URL field, so the URL is handed back here, and the password is not.
  EXPECT_EQ(document->leftover, (Json{{"url", "https://gov.example"}}));
  EXPECT_FALSE(suggestedCategoryPayload(drafts[2]));

  // Without the switch nothing is suggested; a note import takes title and body.
  EXPECT_FALSE(buildCsvDrafts(parsed.rows, "1password-csv", mapping, false)[0].suggestedCategory);
  CsvColumnMapping notes;
  notes.set("title", 0);
  // Column 4 is the file's notes column, used here as the body.
  notes.set("body", 4);
  // Heuristics are on, but note drafts are finished before the keyword search and get no
  // suggestion.
  const auto noteDrafts = buildCsvDrafts(parsed.rows, "generic-note", notes, true);
  // The untitled row is skipped here too, while the first row stays although its body is empty.
  ASSERT_EQ(noteDrafts.size(), 3u);
  EXPECT_EQ(noteDrafts[1].payload, (Json{{"body", "renew soon"}}));
  EXPECT_EQ(noteDrafts[1].category, "note");
}

TEST(CsvDrafts, JsonRoundTripAndRefusals) {
  CsvImportDraft draft;
  draft.rowNumber = 4;
  draft.category = "credential";
  draft.title = "t";
  draft.payload = Json{{"username", "u"}};
  // Set against the default of true, so losing the flag on the way would show.
  draft.selected = false;
  draft.warnings.push_back({"duplicate_title", "T", ""});
  const auto back = draftFromJson(draftToJson(draft));
  // Compares the JSON forms, which also covers the summary computed again from the restored
  // payload.
  EXPECT_EQ(draftToJson(back), draftToJson(draft));
  // In turn: not an object, a row number given as text, and a draft without its payload.
  for (const Json& bad : {Json(1), Json{{"rowNumber", "1"}}, Json{{"rowNumber", 1}, {"category", "c"}, {"title", "t"}}})
    EXPECT_THROW(draftFromJson(bad), core::Error);
}

TEST(CsvSummary, NotesAreCutAndOtherCategoriesNameTheStoredFields) {
  // One character over the limit of 60 is enough to cut the body and add the ellipsis.
  EXPECT_EQ(csvDraftSummary("note", Json{{"body", std::string(61, 'x')}}), std::string(60, 'x') + "\u2026");
  EXPECT_EQ(csvDraftSummary("note", Json{{"body", ""}}), "\u2014");
  EXPECT_EQ(csvDraftSummary("bank", Json{{"bankName", ""}, {"notes", ""}}), "\u2014");
  // The notes value holds a password, and only the field names appear. They come in key order, as
  // the JSON object sorts its keys.
  EXPECT_EQ(csvDraftSummary("bank", Json{{"bankName", "B"}, {"notes", "Password: x"}}), "bankName \u00B7 notes");
}

}  // namespace
}  // namespace obx::core::imports
