// "support.submitBugReport" through the running program against the loopback fake support route:
// the body holds exactly the report's fields and the engine's own vault facts (nothing the page sends
// about the vault, nothing of its records), the route's refusals come back as their text and status,
// and without a support address nothing is sent.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "fake_support.h"

namespace obx::app {
namespace {

using platform::Json;

// The sample form, built so that each rule on the body shows: the summary has spaces around it,
// "expected" is empty, the environment brings its own "vaultIdPrefix", and "title" is a key the
// expected body does not have.
Json report() {
  return Json{{"summary", " Export hangs "},
              {"whatHappened", "Nothing happened after Export."},
              {"expected", ""},
              {"contactEmail", "me@example.org"},
              {"kind", "problem"},
              {"website", ""},
              {"environment",
               {{"appVersion", "0.1.5"},
                {"gitRevision", "unknown"},
                {"userAgent", "UA"},
                {"platform", "Linux"},
                {"locale", "en"},
                {"route", "/settings"},
                {"online", true},
                {"vaultIdPrefix", "page-said"}}},
              {"title", "Bank login"}};
}

struct SupportCommands : ::testing::Test {
  // The variable belongs to the whole process, so an address left set would reach whatever test
  // runs next.
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }
  testing::RunningProgram program;
  obx::testing::FakeSupport support;
};

TEST_F(SupportCommands, SendsTheReportWithTheUnlockedVaultsFactsAndAnswersTheReference) {
  const std::string vaultId = program.createHomeVault();
  // The record has the same title as the report's extra "title" key, so one search of the body for
  // "Bank login" covers both a leaked record and a key passed through.
  program.ok("assets.createAssetItem", {{"category", "note"}, {"title", "Bank login"}, {"payload", Json::object()}});
  // The Key DID differs for each new vault, so the expected value is read from the engine's
  // metadata, on the core.
  const std::string keyDid =
      program.onCore([&] { return program.engine().vaultMeta().getVaultMeta(vaultId)->value("keyDid", std::string()); });
  ::setenv(RelayParts::kTestBaseVariable, (support.baseUrl() + "/").c_str(), 1);

  EXPECT_EQ(program.ok("support.submitBugReport", {{"report", report()}}), (Json{{"referenceCode", "BR-TEST-0001"}}));

  const auto requests = support.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The base address was set with a slash at its end, and the path must still come out with a
  // single slash.
  EXPECT_EQ(requests[0].path, "/api/support/bug-report");
  EXPECT_EQ(requests[0].contentType, "application/json");
  const Json body = Json::parse(requests[0].body);
  // Compared with the form: the summary is trimmed, the empty "expected" is left out while the
  // empty "website" stays, "title" is gone, and the engine's 8-character prefix stands where the
  // page wrote "page-said". The schema version is a literal, so a change of the vault's schema
  // number has to be made here too.
  const Json want = {{"summary", "Export hangs"},
                     {"whatHappened", "Nothing happened after Export."},
                     {"contactEmail", "me@example.org"},
                     {"keyDid", keyDid},
                     {"kind", "problem"},
                     {"website", ""},
                     {"environment",
                      {{"appVersion", "0.1.5"},
                       {"gitRevision", "unknown"},
                       {"userAgent", "UA"},
                       {"platform", "Linux"},
                       {"locale", "en"},
                       {"route", "/settings"},
                       {"online", true},
                       {"vaultIdPrefix", vaultId.substr(0, 8)},
                       {"keyDidPrefix", keyDid.substr(0, 12)},
                       {"sqliteSchemaVersion", 59},
                       {"syncEnabled", false}}}};
  EXPECT_EQ(body, want);
  EXPECT_EQ(requests[0].body.find("Bank login"), std::string::npos);
  // The form's preview shows what is sent.
  Json previewed = want["environment"];
  // Taking away the seven values that come from the page leaves the four the engine adds: both
  // prefixes, the schema version and the sync flag.
  for (const char* key : {"appVersion", "gitRevision", "userAgent", "platform", "locale", "route", "online"}) previewed.erase(key);
  EXPECT_EQ(program.ok("support.getBugReportVaultFields"), previewed);
}

TEST_F(SupportCommands, WhileLockedTheReportCarriesNoVaultFields) {
  program.createHomeVault();
  program.ok("session.lock");
  ::setenv(RelayParts::kTestBaseVariable, support.baseUrl().c_str(), 1);
  program.ok("support.submitBugReport", {{"report", report()}});
  // at(0) throws when nothing was sent, so the test fails here instead of reading a request that
  // does not exist.
  const Json body = Json::parse(support.requests().at(0).body);
  EXPECT_FALSE(body.contains("keyDid"));
  // The form sends eight environment keys; the page's "vaultIdPrefix" is dropped even though no
  // real one replaces it, which leaves seven.
  EXPECT_EQ(body["environment"].size(), 7u) << body.dump();
  EXPECT_EQ(program.ok("support.getBugReportVaultFields"), Json(nullptr));
}

TEST_F(SupportCommands, RefusalsAndUnreachableRoutesAnswerTheirTextAndStatus) {
  struct Case {
    unsigned status;
    std::string answer;
    Json want;
  };
  // The route's own text is used only when the answer is JSON with an "error"; plain text gets the
  // general message. A 200 without a reference code counts as a refusal too and keeps its status.
  const Case cases[] = {
      {500, R"({"error":"Support is down for maintenance."})",
       {{"error", {{"message", "Support is down for maintenance."}, {"status", 500}}}}},
      {429, "slow down", {{"error", {{"message", "Could not submit bug report."}, {"status", 429}}}}},
      {200, R"({"ok":true})", {{"error", {{"message", "Could not submit bug report."}, {"status", 200}}}}},
  };
  ::setenv(RelayParts::kTestBaseVariable, support.baseUrl().c_str(), 1);
  for (const Case& c : cases) {
    support.answer(c.status, c.answer);
    // A refusal by the route is still a successful command whose result holds "error", hence ok()
    // and not error().
    EXPECT_EQ(program.ok("support.submitBugReport", {{"report", report()}}), c.want) << c.answer;
  }
  // Nothing listens at this loopback port: no answer at all.
  ::setenv(RelayParts::kTestBaseVariable, "http://127.0.0.1:9", 1);
  // Status 0 stands for no HTTP answer, which tells this case from a refusal with the same
  // message.
  EXPECT_EQ(program.ok("support.submitBugReport", {{"report", report()}}),
            (Json{{"error", {{"message", "Could not submit bug report."}, {"status", 0}}}}));
}

TEST_F(SupportCommands, WithoutASupportAddressNothingIsSent) {
  // The test build has no public API address, and an address off this machine is not taken.
  ::setenv(RelayParts::kTestBaseVariable, "http://192.0.2.1:9", 1);
  EXPECT_EQ(program.ok("support.submitBugReport", {{"report", report()}}),
            (Json{{"error", {{"message", "Support API is not configured."}, {"status", 0}}}}));
  EXPECT_TRUE(support.requests().empty());
}

TEST_F(SupportCommands, ABadReportIsRefusedWithItsCodeBeforeAnythingIsSent) {
  ::setenv(RelayParts::kTestBaseVariable, support.baseUrl().c_str(), 1);
  Json bad = report();
  // The rest of the report stays valid, so the 121-character summary alone causes the refusal.
  bad["summary"] = std::string(121, 's');
  // Unlike a refusal by the route, a bad report fails the command itself, with a code.
  EXPECT_EQ(program.error("support.submitBugReport", {{"report", bad}}).value("code", ""), "invalid_bug_report");
  EXPECT_TRUE(support.requests().empty());
}

}  // namespace
}  // namespace obx::app
