// One-time passwords through the engine's commands: codes of stored and edited secrets (never the
// secret itself), the editor's otpauth step, the links between authenticators and logins on a fresh
// vault (texts, events, paging past 100 records, locked and trashed records), and the generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/running_program_for_tests.h"
#include "core/otp/base32.h"
#include "core/otp/otpauth.h"
#include "core/otp/password_generator.h"
#include "core/otp/totp.h"

namespace obx::app {
namespace {

using platform::Json;
namespace otp = core::otp;

// The tests also send this secret in lower case with spaces and expect the same codes, so both
// spellings must decode to the same bytes.
constexpr const char* kSecret = "JBFHX9CSUMMI2IFV";

// Commands that need no vault.
struct OtpProgram : ::testing::Test, testing::RunningProgram {};

TEST_F(OtpProgram, CodesOfAnEditedSecret) {
  // Spelled differently from kSecret on purpose of the comparison below: the codes match if the
  // command ignores case and spaces.
  const Json answer = ok("otp.generateTotpFromBase32", {{"secret", "jbsw y3dp ehpk 3pxp"}, {"digits", 8}, {"period", 60}});
  ASSERT_TRUE(answer.contains("code")) << answer;
  const auto counter = answer["counter"].get<std::int64_t>();
  // The expected code is computed from the counter in the answer, not from a second look at the
  // clock, so a step that ends between the two calls cannot break the test.
  EXPECT_EQ(answer["code"], otp::generateHotp(otp::decodeBase32(kSecret), static_cast<std::uint64_t>(counter), 8));
  // The clock may pass a 60-second boundary after the command ran, hence the tolerance of one
  // step. A command that ignored `period` and used 30 seconds would give a counter about twice as
  // large.
  EXPECT_NEAR(static_cast<double>(counter), static_cast<double>(otp::currentTimeMs() / 60000), 1.0);
  // The last second of a step still reports 1; at the boundary the count starts again from the
  // full period.
  EXPECT_GE(answer["secondsRemaining"].get<int>(), 1);
  EXPECT_LE(answer["secondsRemaining"].get<int>(), 60);

  // The first two refusals come from the secret, the last two from the option checks. One Base32
  // character holds 5 bits, less than a byte, so "A" decodes to nothing and counts as empty. The
  // digit 1 is not in the Base32 alphabet, so "ABC1" fails on its characters.
  const struct {
    Json args;
    std::string code, message;
  } refusals[] = {
      {{{"secret", "A"}}, otp::kInvalidTotpSecretCode, otp::kTotpSecretEmpty},
      {{{"secret", "ABC1"}}, otp::kInvalidTotpSecretCode, otp::kTotpSecretInvalidCharacters},
      {{{"secret", kSecret}, {"digits", 9}}, "invalid_args", "`digits` must be 6, 7 or 8."},
      {{{"secret", kSecret}, {"period", 0}}, "invalid_args", "`period` must be a positive whole number of seconds."},
  };
  for (const auto& r : refusals) {
    const Json error = this->error("otp.generateTotpFromBase32", r.args);
    // Compares the whole error object, so an extra member would fail too.
    EXPECT_EQ(error, (Json{{"code", r.code}, {"message", r.message}})) << r.args;
  }
}

TEST_F(OtpProgram, OtpauthStepsOfTheEditor) {
  // Scheme and type are matched without regard to case, and the period the link leaves out comes
  // back as null.
  EXPECT_EQ(ok("otp.parseOtpauthUrl", {{"url", "OTPAUTH://TOTP/Mail?secret=abc&digits=7"}}),
            (Json{{"secret", "abc"}, {"period", nullptr}, {"digits", 7}}));
  const Json payload = {{"title", "Mail"}, {"totpSecret", "OLD"}, {"totpPeriod", "60"}};
  const Json applied =
      ok("otp.applyOtpauthPaste", {{"payload", payload},
                                   {"extraFieldTypes", {"totpPeriod", "website"}},
                                   {"url", "otpauth://totp/Mail?secret=NEW&digits=8"}});
  // The link states digits but no period. The old totpPeriod therefore leaves both the payload and
  // the type list, totpDigits joins both, stored as the text "8", and the unrelated title and
  // website stay. Without `fieldType` the secret replaces the one in totpSecret.
  EXPECT_EQ(applied, (Json{{"payload", {{"title", "Mail"}, {"totpSecret", "NEW"}, {"totpDigits", "8"}}},
                           {"extraFieldTypes", {"website", "totpDigits"}}}));
  // Another hash would give different codes from the same secret, so the link is refused instead
  // of being applied without its algorithm.
  EXPECT_EQ(error("otp.applyOtpauthPaste",
                  {{"payload", payload}, {"url", "otpauth://totp/Mail?secret=NEW&algorithm=SHA256"}}),
            (Json{{"code", otp::kUnsupportedTotpAlgorithmCode}, {"message", otp::kOnlySha1Supported}}));
  // An hotp link counts uses instead of time, so it is refused by its type although its secret is
  // present.
  EXPECT_EQ(error("otp.parseOtpauthUrl", {{"url", "otpauth://hotp/Mail?secret=NEW"}}),
            (Json{{"code", otp::kInvalidOtpauthUrlCode}, {"message", otp::kExpectedOtpauthTotp}}));
  // "45" is read as the number 45. "12" lies outside 6 to 8 and falls back to 6.
  EXPECT_EQ(ok("otp.readTotpSettings", {{"payload", {{"totpPeriod", "45"}, {"totpDigits", "12"}}}}),
            (Json{{"period", 45}, {"digits", 6}, {"custom", true}}));
  // The list is matched to the payload: totpDigits goes because the payload has no such field,
  // linkedCredentialItemId is added because it has one, and iban is left alone.
  EXPECT_EQ(ok("otp.withTotpMetaFieldTypes",
               {{"payload", {{"linkedCredentialItemId", "x"}}}, {"extraFieldTypes", {"totpDigits", "iban"}}}),
            (Json{"iban", "linkedCredentialItemId"}));
}

TEST_F(OtpProgram, GeneratedPasswords) {
  // No length is given, so this also fixes the default at 20.
  const std::string password = ok("otp.generateFieldPassword");
  EXPECT_EQ(password.size(), 20u);
  for (char c : password) EXPECT_NE(otp::kPasswordAlphabet.find(c), std::string_view::npos);
  EXPECT_EQ(ok("otp.generateFieldPassword", {{"length", 64}}).get<std::string>().size(), 64u);
  // 11 and 65 lie outside the allowed range. 4294967308 is 2^32 + 12 and must be refused as too
  // long, not cut down to 12.
  for (std::uint64_t length : {11ULL, 65ULL, 4294967308ULL}) {
    EXPECT_EQ(error("otp.generateFieldPassword", {{"length", length}}),
              (Json{{"code", otp::kInvalidPasswordLengthCode}, {"message", otp::kInvalidPasswordLength}}));
  }
}

// Commands over the records of an unlocked vault.
struct OtpVault : ::testing::Test, testing::RunningProgram {
  // SetUp calls start() itself once the environment check has passed.
  OtpVault() : testing::RunningProgram(false) {}
  std::string vaultId;

  // The order matters: the program must run before a vault can be made, and the template pack is
  // enabled in that vault by its id before the tests create "totp" records. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ASSERT_FALSE(vaultId.empty());
    onCore([&] { return engine().templates().enableOfficialPack(vaultId, "obx-template-totp"); });
  }
  // GoogleTest calls TearDown after a skipped SetUp as well, so stop() must cope with a program
  // that was not started.
  void TearDown() override { stop(); }

  // Returns the new record's id, or an empty string when the answer has none.
  std::string create(const std::string& category, const std::string& title, Json payload, Json extras = Json::array()) {
    return ok("assets.createAssetItem",
              {{"category", category}, {"title", title}, {"payload", std::move(payload)}, {"extraFieldTypes", extras}})
        .value("id", "");
  }
  Json opened(const std::string& id) { return ok("assets.decryptAssetPayloadWithExtras", {{"id", id}}); }
  // Counts the update events in everything uiEvents returns, so tests compare it with an earlier
  // count instead of expecting an absolute number. An event without a type adds 0.
  std::size_t updates() {
    std::size_t n = 0;
    for (const auto& e : uiEvents("obx-vault-event")) n += e["payload"].value("type", "") == "AssetItemUpdated";
    return n;
  }
  // Uses invoke, not ok, because callers expect both outcomes: null after a successful link, the
  // error object after a refusal.
  Json link(const std::string& totp, const Json& credential) {
    return invoke("otp.setTotpLinkedCredential", {{"totpItemId", totp}, {"credentialItemId", credential}}).value;
  }
  std::vector<std::string> ids(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["id"]);
    return out;
  }
};

TEST_F(OtpVault, ItemCodesFollowTheStoredSettingsAndNeverCarryTheSecret) {
  const std::string plain = create("totp", "Mail", {{"serviceName", "Mail"}, {"totpSecret", kSecret}});
  // Settings are stored as text and named in the extra types; the expected answer below holds them
  // as the numbers 60 and 8.
  const std::string custom = create("totp", "Bank", {{"serviceName", "Bank"}, {"totpSecret", "jbsw y3dp ehpk 3pxp"},
                                                     {"totpPeriod", "60"}, {"totpDigits", "8"}},
                                    {"totpPeriod", "totpDigits"});
  // A login may carry an authenticator secret as an extra field.
  const std::string login = create("credential", "Old", {{"username", "u"}, {"totpSecret", kSecret}}, {"totpSecret"});
  // One key serves the three cases, since the spaced secret of the second record decodes to the
  // same bytes.
  const Bytes key = otp::decodeBase32(kSecret);
  const struct {
    std::string id;
    std::uint64_t period;
    int digits;
  } cases[] = {{plain, 30, 6}, {custom, 60, 8}, {login, 30, 6}};
  for (const auto& c : cases) {
    const Json answer = ok("otp.getItemTotpCode", {{"id", c.id}});
    ASSERT_TRUE(answer.contains("code") && answer.contains("counter")) << answer;
    EXPECT_EQ(answer["period"], c.period);
    EXPECT_EQ(answer["digits"], c.digits);
    EXPECT_EQ(answer["code"], otp::generateHotp(key, answer["counter"].get<std::uint64_t>(), c.digits));
    // Searches the whole serialized answer, so the secret would be found under any member name.
    EXPECT_EQ(answer.dump().find(kSecret), std::string::npos);
  }

  // A malformed secret can be stored; it is refused when a code is asked for. The note has no
  // secret at all and gets the same error code with the message for an empty one.
  const std::string broken = create("totp", "Broken", {{"serviceName", "B"}, {"totpSecret", "ABC1"}});
  const std::string note = create("note", "Note", {{"body", "b"}});
  EXPECT_EQ(error("otp.getItemTotpCode", {{"id", broken}}),
            (Json{{"code", otp::kInvalidTotpSecretCode}, {"message", otp::kTotpSecretInvalidCharacters}}));
  EXPECT_EQ(error("otp.getItemTotpCode", {{"id", note}}),
            (Json{{"code", otp::kInvalidTotpSecretCode}, {"message", otp::kTotpSecretEmpty}}));
  EXPECT_EQ(errorOf("otp.getItemTotpCode", {{"id", "missing"}}), "Asset not found.");
}

TEST_F(OtpVault, LinksLiveInTheAuthenticatorsPayloadAndExtraTypes) {
  const std::string login = create("credential", "Mail login", {{"username", "alice"}});
  const std::string other = create("credential", "Bank login", {{"username", "bob"}});
  const std::string note = create("note", "Note", {{"body", "b"}});
  const std::string first = create("totp", "Mail 2FA", {{"serviceName", "Mail"}, {"totpSecret", kSecret}});
  // The blank service name and the stored digits are used further down: the first must give way to
  // the title, the second must survive linking.
  const std::string second = create("totp", "Mail backup", {{"serviceName", "  "}, {"totpSecret", kSecret},
                                                            {"totpDigits", "8"}}, {"totpDigits"});

  EXPECT_EQ(ok("otp.getTotpLinkedCredentialId", {{"totpItemId", first}}), nullptr);
  EXPECT_EQ(ok("otp.getLinkedTotpForCredential", {{"credentialItemId", login}}), nullptr);

  // Refusals change nothing.
  const std::size_t before = updates();
  // Each row has the wrong kind of record, or none, on one side. In the fourth row the login would
  // do as a credential but not as an authenticator. The last row shows that the authenticator is
  // checked even when no credential is named.
  const struct {
    std::string totp;
    Json credential;
    std::string message;
  } refusals[] = {{first, note, "Invalid credential item."},
                  {first, "missing", "Invalid credential item."},
                  {note, login, "Invalid TOTP item."},
                  {login, login, "Invalid TOTP item."},
                  {"missing", nullptr, "Invalid TOTP item."}};
  for (const auto& r : refusals) EXPECT_EQ(link(r.totp, r.credential).value("message", ""), r.message) << r.totp;
  EXPECT_EQ(updates(), before);
  EXPECT_EQ(opened(first)["payload"].contains("linkedCredentialItemId"), false);

  ASSERT_EQ(link(first, login), nullptr);
  ASSERT_EQ(link(second, login), nullptr);
  // Two links written, one update event for each.
  EXPECT_EQ(updates(), before + 2);
  EXPECT_EQ(opened(first)["payload"]["linkedCredentialItemId"], login);
  EXPECT_EQ(opened(first)["extraFieldTypes"], Json{"linkedCredentialItemId"});
  // Linking adds its own type and keeps the totpDigits that was there.
  EXPECT_EQ(opened(second)["extraFieldTypes"], (Json{"linkedCredentialItemId", "totpDigits"}));
  EXPECT_EQ(ok("otp.getTotpLinkedCredentialId", {{"totpItemId", first}}), login);
  // Asking about a record that is not an authenticator answers null, not an error.
  EXPECT_EQ(ok("otp.getTotpLinkedCredentialId", {{"totpItemId", login}}), nullptr);

  // The most recently updated authenticator answers for the login; a blank service name gives the title.
  EXPECT_EQ(ids(ok("otp.listTotpItemsLinkedToCredential", {{"credentialItemId", login}})),
            (std::vector<std::string>{second, first}));
  // `second` was linked last, so it is the newer of the two. Its service name of two spaces gives
  // way to the title, the period is the default 30, and the stored "8" comes back as a number.
  const Json info = ok("otp.getLinkedTotpForCredential", {{"credentialItemId", login}});
  EXPECT_EQ(info, (Json{{"totpItemId", second}, {"totpTitle", "Mail backup"}, {"serviceName", "Mail backup"},
                        {"period", 30}, {"digits", 8}}));
  // One entry for the login although two authenticators point to it, and none for the bank login,
  // which has no link.
  EXPECT_EQ(ok("otp.listCredentialsWithTotp"),
            (Json{{{"credentialItemId", login}, {"credentialTitle", "Mail login"}, {"totp", info}}}));

  // Moving one link to the other login, then clearing every link of the first.
  ASSERT_EQ(link(first, other), nullptr);
  // An authenticator holds one link, so setting a new one replaces the old.
  EXPECT_EQ(ok("otp.getLinkedTotpForCredential", {{"credentialItemId", other}})["totpItemId"], first);
  // Moved back so that two authenticators point to the login again, which is the 2 expected next.
  ASSERT_EQ(link(first, login), nullptr);
  EXPECT_EQ(ok("otp.unlinkTotpItemsFromCredential", {{"credentialItemId", login}}), 2);
  for (const std::string& id : {first, second}) {
    const Json item = opened(id);
    EXPECT_FALSE(item["payload"].contains("linkedCredentialItemId")) << id;
    for (const auto& type : item["extraFieldTypes"]) EXPECT_NE(type, "linkedCredentialItemId");
  }
  EXPECT_EQ(ok("otp.listCredentialsWithTotp"), Json::array());
  // Unlinking again is not an error; it finds nothing and answers 0.
  EXPECT_EQ(ok("otp.unlinkTotpItemsFromCredential", {{"credentialItemId", login}}), 0);
}

TEST_F(OtpVault, TrashedLockedAndManyRecords) {
  const std::string login = create("credential", "Login", {{"username", "alice"}});
  // The oldest authenticator sits on the second page of 100 once 100 newer ones exist.
  const std::string oldest = create("totp", "Oldest", {{"serviceName", "S"}, {"totpSecret", kSecret}});
  // Linked before the fillers exist, so they are all newer than this update.
  ASSERT_EQ(link(oldest, login), nullptr);
  for (int i = 0; i < 100; ++i) create("totp", "Filler " + std::to_string(i), {{"serviceName", "S"}, {"totpSecret", kSecret}});
  // With 100 newer records the linked one is number 101. A lookup that stopped after the first
  // page would answer null.
  EXPECT_EQ(ok("otp.getLinkedTotpForCredential", {{"credentialItemId", login}})["totpItemId"], oldest);

  // A trashed authenticator links nothing and cannot be changed.
  ok("assets.trashAssetItem", {{"id", oldest}});
  EXPECT_EQ(ok("otp.listTotpItemsLinkedToCredential", {{"credentialItemId", login}}), Json::array());
  // A trashed record is told apart from an unknown id, which gets "Invalid TOTP item." in the test
  // above.
  EXPECT_EQ(link(oldest, nullptr).value("message", ""), "Asset not found.");

  // The lock comes last because the steps above need the vault open.
  ok("session.lock");
  // The record is in the trash as well, yet the answer names the lock, so the lock is checked
  // before the record is looked up.
  EXPECT_EQ(link(oldest, login), (Json{{"code", "vault_locked"}, {"message", "Vault is locked."}}));
  EXPECT_EQ(errorOf("otp.getItemTotpCode", {{"id", oldest}}), "Vault is locked.");
  EXPECT_EQ(errorOf("otp.listCredentialsWithTotp"), "Vault is locked.");
}

}  // namespace
}  // namespace obx::app
