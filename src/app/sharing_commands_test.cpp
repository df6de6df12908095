// The sharing commands through the running program on a fresh data folder: quick-send files sealed
// each way and opened again, wrong passphrases counted by the engine's throttle, the secrets and
// their rules (the master-password check against the vault's verifier) and the refusals.
#include <gtest/gtest.h>

#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

// GoogleTest builds a new fixture for each test, so attempt counts and vaults from one test do not
// reach the next.
struct SharingCommands : ::testing::Test {
  testing::RunningProgram program;
};

// The order of steps carries the test: the correct passphrase must work first, because after the
// five wrong ones even it is turned away.
TEST_F(SharingCommands, PassphraseQuickSendFileOpensAndWrongOnesCount) {
  const Json built = program.ok("sharing.buildQuickSendFile", {{"title", "Plan"},
                                                               {"text", " meet at 8 "},
                                                               {"delivery", "passphrase"},
                                                               {"passphrase", "correct horse battery"}});
  EXPECT_EQ(built.value("keyDelivery", ""), "passphrase");
  EXPECT_FALSE(built.contains("keyBase64Url"));
  // Searches the whole serialized answer, so the passphrase would be caught under any member name.
  EXPECT_EQ(built.dump().find("correct horse"), std::string::npos);
  const std::string file = built.value("fileBase64", "");
  // `rfind` with position 0 is a prefix test: it gives 0 on a match. The rest of the name is left
  // unchecked.
  EXPECT_EQ(built.value("fileName", "").rfind("obx-share-Plan-", 0), 0u);

  EXPECT_EQ(program.ok("sharing.inspectShareFile", {{"fileBase64", file}})["keyDelivery"], "passphrase");
  const Json opened = program.ok("sharing.openShareFile", {{"fileBase64", file}, {"passphrase", "correct horse battery"}});
  // The text was sent with a space at both ends; the note body comes back trimmed.
  EXPECT_EQ(opened["package"]["itemSnapshot"]["fields"]["body"], "meet at 8");
  EXPECT_EQ(opened["package"]["itemSnapshot"]["title"], "Plan");

  // All five wrong attempts still get the plain refusal, so the lock shows on the sixth call and
  // not on the fifth.
  for (int i = 0; i < 5; ++i) {
    const Json refused = program.error("sharing.openShareFile", {{"fileBase64", file}, {"passphrase", "wrong"}});
    EXPECT_EQ(refused.value("code", ""), "share_wrong_passphrase") << i;
  }
  // Sending the correct passphrase proves that the lock is applied regardless of what is entered.
  const Json locked = program.error("sharing.openShareFile", {{"fileBase64", file}, {"passphrase", "correct horse battery"}});
  EXPECT_EQ(locked.value("code", ""), "too_many_attempts");
  // The waiting time follows this prefix and is not compared, so the test does not depend on the
  // clock.
  EXPECT_EQ(locked.value("message", "").rfind("Too many attempts. Wait ", 0), 0u);
}

TEST_F(SharingCommands, FilesSealedOpenAndWithFragmentKey) {
  // The second file leaves out `mimeType`, covering the optional path next to the full one.
  const Json files = Json::array({{{"name", "a.txt"}, {"mimeType", "text/plain"}, {"dataBase64", "aGVsbG8="}},
                                  {{"name", "b.bin"}, {"dataBase64", "AAEC"}}});
  const Json open = program.ok("sharing.buildQuickSendFile", {{"files", files}, {"delivery", "open"}});
  const Json openRead = program.ok("sharing.openShareFile", {{"fileBase64", open["fileBase64"]}});
  // No title was sent, so this one is derived from the number of files.
  EXPECT_EQ(openRead["package"]["itemSnapshot"]["title"], "2 files");
  ASSERT_EQ(openRead["package"]["attachments"].size(), 2u);
  EXPECT_EQ(openRead["package"]["attachments"][0]["dataBase64"], "aGVsbG8=");

  const Json fragment = program.ok("sharing.buildQuickSendFile", {{"files", files}, {"delivery", "fragment"}});
  const std::string key = fragment.value("keyBase64Url", "");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(program.ok("sharing.openShareFile", {{"fileBase64", fragment["fileBase64"]}, {"key", key}})["envelope"]["keyDelivery"],
            "fragment");
  // A malformed key is refused with its own text, not reported as a wrong passphrase.
  EXPECT_EQ(program.errorOf("sharing.openShareFile", {{"fileBase64", fragment["fileBase64"]}, {"key", "short"}}),
            "Invalid share link key.");

  // A bare box has no share file around it, yet inspecting it still yields the delivery.
  const Json box = program.ok("sharing.buildQuickSendBox", {{"text", "x"}, {"delivery", "open"}});
  EXPECT_EQ(program.ok("sharing.inspectShareFile", {{"fileBase64", box["cbfBoxBase64"]}})["keyDelivery"], "open");
}

TEST_F(SharingCommands, SecretsAndRefusals) {
  EXPECT_EQ(program.ok("sharing.generateSharePassphrase", {{"kind", "oob"}}).value("secret", "").size(), 8u);
  // No kind is given, so the passphrase default applies: 16 characters against 8 for "oob".
  EXPECT_EQ(program.ok("sharing.generateSharePassphrase").value("secret", "").size(), 16u);

  // No vault exists yet, so nothing can match. The fallback `true` makes the check fail if the
  // member is missing; later checks choose their fallbacks the same way.
  const Json locked = program.ok("sharing.checkSharePassphrase", {{"passphrase", "pw-1"}});
  EXPECT_FALSE(locked.value("matchesMasterPassword", true));
  // From here on a vault is unlocked whose master password is "pw-1", so the same text that did
  // not match before now does.
  program.createHomeVault();
  const Json same = program.ok("sharing.checkSharePassphrase", {{"passphrase", "pw-1"}, {"kind", "oob"}});
  EXPECT_TRUE(same.value("matchesMasterPassword", false));
  EXPECT_FALSE(same.value("lengthValid", true));
  EXPECT_EQ(same.value("minLength", 0), 6);
  EXPECT_FALSE(program.ok("sharing.checkSharePassphrase", {{"passphrase", "pw-2"}}).value("matchesMasterPassword", true));

  struct Case {
    const char* command;
    Json args;
    const char* code;
  };
  // The rows stop at different stages: "mail" and the blank passphrase fail while sealing options
  // are read, "%" fails in Base64 decoding, and blank text or an empty file list reaches the
  // package builder, which has its own codes. The two opening rows fail while the envelope is
  // being read, before any secret is asked for.
  const Case cases[] = {
      {"sharing.buildQuickSendFile", {{"text", "x"}, {"delivery", "mail"}}, "invalid_args"},
      {"sharing.buildQuickSendFile", {{"text", " "}, {"delivery", "open"}}, "quick_send_invalid"},
      {"sharing.buildQuickSendFile", {{"files", Json::array()}, {"delivery", "open"}}, "quick_send_files_required"},
      {"sharing.buildQuickSendFile", {{"files", Json::array({{{"name", "a"}, {"dataBase64", "%"}}})}, {"delivery", "open"}}, "invalid_args"},
      {"sharing.buildQuickSendFile", {{"text", "x"}, {"delivery", "passphrase"}, {"passphrase", "  "}}, "invalid_args"},
      {"sharing.openShareFile", {{"shareFileText", "{\"v\":1}"}}, "json_share_unsupported"},
      {"sharing.openShareFile", {{"fileBase64", "AAECAwQ="}}, "unrecognized_share_format"},
      {"sharing.generateSharePassphrase", {{"kind", "pin"}}, "invalid_args"},
  };
  // The arguments are printed on failure because several rows share both command and code.
  for (const auto& c : cases) EXPECT_EQ(program.error(c.command, c.args).value("code", ""), c.code) << c.args.dump();
}

}  // namespace
}  // namespace obx::app
