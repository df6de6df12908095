/*
 * Checks the report body and the reading of the route's answer against fixed inputs. The body
 * tests build on one page request that mixes padded texts, a blank optional text and members that
 * must not get through; some change a member or two before building. The vault facts come from a
 * shared constant or from the row at hand. The answer tests go from status and body text to the
 * parsed fields and on to the JSON handed back.
 */
#include "core/support/bug_report.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx::core::support {
namespace {

// Several members are there to be changed or lost: the blank `expected` is omitted, kind "bug"
// turns into "problem", and `payload` is not copied at all.
Json pageRequest() {
  return Json{{"summary", "  Crash on save  "},
              {"whatHappened", "\tIt closed.\n"},
              {"expected", "   "},
              {"contactEmail", " me@example.org "},
              {"kind", "bug"},
              {"website", ""},
              {"environment",
               {{"appVersion", "0.1.5"},
                {"gitRevision", "0123456789abcdef0123456789abcdef01234567"},
                {"userAgent", "UA"},
                {"platform", "Linux x86_64"},
                {"locale", "zh-Hant"},
                {"route", "/assets"},
                {"online", true},
                // The page may not speak for the vault: these are the engine's.
                {"vaultIdPrefix", "forged"},
                {"sqliteSchemaVersion", 1}}},
              {"payload", {{"password", "hunter2"}}}};
}

// Both Key DIDs begin with the same 12 characters, so with this vault only the full keyDid shows
// which one was used. The rows with zQ3s and zMeta below tell the source of the prefix.
const BugReportVault kVault{"8c1f0a77-2b4e-4c1a-9d55-0f1e2d3c4b5a", "did:key:zDnaeMetaKeyDid", "did:key:zDnaeSigning",
                            true};

TEST(BugReportBody, KeepsExactlyTheReportFieldsTrimmedAndAddsTheVaultFacts) {
  const Json body = buildBugReportBody(pageRequest(), kVault);
  // The whole object is compared, so one extra member fails the test. That covers the blank
  // `expected`, the `payload`, and the page's own vault members, whose places hold 8c1f0a77 and
  // 59.
  const Json want = {{"summary", "Crash on save"},
                     {"whatHappened", "It closed."},
                     {"contactEmail", "me@example.org"},
                     {"keyDid", "did:key:zDnaeSigning"},
                     {"kind", "problem"},
                     {"website", ""},
                     {"environment",
                      {{"appVersion", "0.1.5"},
                       {"gitRevision", "0123456789abcdef0123456789abcdef01234567"},
                       {"userAgent", "UA"},
                       {"platform", "Linux x86_64"},
                       {"locale", "zh-Hant"},
                       {"route", "/assets"},
                       {"online", true},
                       {"vaultIdPrefix", "8c1f0a77"},
                       {"keyDidPrefix", "did:key:zDna"},
                       {"sqliteSchemaVersion", 59},
                       {"syncEnabled", true}}}};
  EXPECT_EQ(body, want);
}

// The page's request still carries its own vaultIdPrefix and sqliteSchemaVersion here. With no
// vault there is nothing to overwrite them, so this proves they are never copied in the first
// place.
TEST(BugReportBody, WithoutAVaultCarriesNoKeyDidAndNoVaultFields) {
  const Json body = buildBugReportBody(pageRequest(), std::nullopt);
  EXPECT_FALSE(body.contains("keyDid"));
  for (const char* key : {"vaultIdPrefix", "keyDidPrefix", "sqliteSchemaVersion", "syncEnabled"}) {
    EXPECT_FALSE(body["environment"].contains(key)) << key;
  }
}

TEST(BugReportBody, KindAndKeyDidChoices) {
  struct Case {
    // Held as Json so that a row can give null, which the body builder reads like an absent
    // member: "problem" for the kind, yes for includeKeyDid.
    Json kind;
    Json includeKeyDid;
    BugReportVault vault;
    const char* wantKind;
    const char* wantKeyDid;  // null: omitted
    const char* wantDidPrefix;
  };
  // The second row shows that opting out removes the full keyDid but leaves the prefix in the
  // environment. The third shows that the kind is matched with its case.
  const Case cases[] = {
      {"idea", nullptr, kVault, "idea", "did:key:zDnaeSigning", "did:key:zDna"},
      {"problem", false, kVault, "problem", nullptr, "did:key:zDna"},
      {"IDEA", true, kVault, "problem", "did:key:zDnaeSigning", "did:key:zDna"},
      {nullptr, nullptr, kVault, "problem", "did:key:zDnaeSigning", "did:key:zDna"},
      // Metadata unreadable: the prefix comes from the signing keys.
      {"idea", nullptr, {"v1", "", "did:key:zQ3sSigning", false}, "idea", "did:key:zQ3sSigning", "did:key:zQ3s"},
      // No signing keys in the session: no keyDid, the metadata's prefix still.
      {"idea", nullptr, {"v1", "did:key:zMeta", "", false}, "idea", nullptr, "did:key:zMet"},
  };
  for (const Case& c : cases) {
    Json request = pageRequest();
    request["kind"] = c.kind;
    request["includeKeyDid"] = c.includeKeyDid;
    const Json body = buildBugReportBody(request, c.vault);
    EXPECT_EQ(body["kind"], c.wantKind) << c.kind;
    if (c.wantKeyDid) {
      // value() gives "" for an absent member, so a missing keyDid shows up as a failed comparison
      // and not as an exception.
      EXPECT_EQ(body.value("keyDid", ""), c.wantKeyDid);
    } else {
      EXPECT_FALSE(body.contains("keyDid"));
    }
    EXPECT_EQ(body["environment"]["keyDidPrefix"], c.wantDidPrefix);
    EXPECT_EQ(body["environment"]["vaultIdPrefix"], c.vault.vaultId.substr(0, 8));
  }
}

TEST(BugReportBody, ASummaryOfSpacesIsSentEmptyAndLimitsCountTheTrimmedText) {
  Json request = pageRequest();
  request["summary"] = "    ";
  EXPECT_EQ(buildBugReportBody(request, std::nullopt)["summary"], "");
  // 124 characters arrive and 120 remain after trimming, exactly the limit. A limit on the raw
  // text would refuse this.
  request["summary"] = "  " + std::string(120, 'x') + "  ";
  EXPECT_EQ(buildBugReportBody(request, std::nullopt)["summary"].get<std::string>().size(), 120u);
  // 60 characters outside the basic plane are 120 UTF-16 units, as the form counts them.
  std::string astral;
  // Each character is four bytes in UTF-8 and two units in UTF-16: 60 of them are 240 bytes but
  // 120 units, so counting bytes would refuse the text. One "x" more makes 121.
  for (int i = 0; i < 60; ++i) astral += "\xF0\x9F\x90\x9B";
  request["summary"] = astral;
  EXPECT_NO_THROW(buildBugReportBody(request, std::nullopt));
  request["summary"] = astral + "x";
  EXPECT_THROW(buildBugReportBody(request, std::nullopt), Error);
}

TEST(BugReportBody, RefusesMissingMistypedAndOverlongMembersWithItsCode) {
  // The long texts are one unit over their limits of 4000, 2000 and 254 but well under the looser
  // limits on the raw text, so it is the check after trimming that must refuse them.
  const std::pair<const char*, Json> cases[] = {
      {"summary", nullptr},
      {"summary", 5},
      {"whatHappened", nullptr},
      {"whatHappened", std::string(4001, 'w')},
      {"expected", std::string(2001, 'e')},
      {"contactEmail", std::string(255, 'm')},
      {"includeKeyDid", "yes"},
      {"environment", "none"},
  };
  for (const auto& [key, value] : cases) {
    // A new request for each row, so that one row's fault cannot cause the refusal expected of the
    // next.
    Json request = pageRequest();
    request[key] = value;
    // Only core::Error is caught: an exception of another type, such as one from the JSON library,
    // fails the test, and so does no throw at all.
    try {
      buildBugReportBody(request, kVault);
      ADD_FAILURE() << key << " " << value;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), kInvalidBugReport) << key;
    }
  }
  // A request that is a list has no members to look up, so it must be refused before any are read.
  EXPECT_THROW(buildBugReportBody(Json::array(), kVault), Error);
}

TEST(BugReportAnswerReader, ReadsTheReferenceCodeOrTheFailureTextAndStatus) {
  struct Case {
    unsigned status;
    const char* body;
    const char* wantCode;  // null: a failure
    const char* wantError;
  };
  // A 2xx status alone is not success: an empty code or a body that is not JSON is still a
  // failure. Outside 2xx the body's error text is used only when it is a text with more than white
  // space in it; a number, a list or an HTML page gives the fixed message.
  const Case cases[] = {
      {200, R"({"referenceCode":"BR-7Q2X"})", "BR-7Q2X", ""},
      {201, R"({"referenceCode":"BR-1","extra":1})", "BR-1", ""},
      {200, R"({"referenceCode":""})", nullptr, "Could not submit bug report."},
      {200, "not json", nullptr, "Could not submit bug report."},
      {500, R"({"error":"Rate limited, try later."})", nullptr, "Rate limited, try later."},
      {429, R"({"error":"   "})", nullptr, "Could not submit bug report."},
      {502, "<html>Bad gateway</html>", nullptr, "Could not submit bug report."},
      {400, R"({"error":42})", nullptr, "Could not submit bug report."},
      {404, R"(["error"])", nullptr, "Could not submit bug report."},
  };
  for (const Case& c : cases) {
    const BugReportAnswer answer = readBugReportAnswer(c.status, c.body);
    if (c.wantCode) {
      ASSERT_TRUE(answer.referenceCode) << c.body;
      EXPECT_EQ(*answer.referenceCode, c.wantCode);
      EXPECT_EQ(answer.toJson(), (Json{{"referenceCode", c.wantCode}}));
    } else {
      EXPECT_FALSE(answer.referenceCode) << c.body;
      EXPECT_EQ(answer.error, c.wantError) << c.body;
      // The status is passed on even when it is 200, so the caller of a failed report sees what
      // the route really answered.
      EXPECT_EQ(answer.toJson(), (Json{{"error", {{"message", c.wantError}, {"status", c.status}}}}));
    }
  }
}

}  // namespace
}  // namespace obx::core::support
