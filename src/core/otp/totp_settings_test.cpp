/*
 * Exercises the pure functions of the authenticator settings on small literal payloads. The first
 * tests cover reading and storing the period, the digit count and the login link one at a time.
 * The later ones check the extra field types derived from a payload and the paste function that
 * combines all of it. Payloads are compared as whole JSON objects, so a field that should have
 * been removed fails a test just as a wrong value does.
 */
#include "core/otp/totp_settings.h"

#include <gtest/gtest.h>

#include "core/otp/otpauth.h"
#include "core/util/error.h"

namespace obx::core::otp {
namespace {

using json = nlohmann::json;
using Types = std::vector<std::string>;

// The rows cover payloads that are not objects, whole numbers written as 90.0 or "7.0", and
// hexadecimal "0x7" read as 7. "1e400" is too large for a double and falls back to 30. Each field
// falls back on its own: in the last row the period is the default while the digits stay 7.
TEST(TotpSettings, ReadsStoredValuesOrFallsBackToTheDefaults) {
  const struct {
    json payload;
    std::uint64_t period;
    int digits;
  } cases[] = {
      {json::object(), 30, 6},
      {json::array(), 30, 6},
      {"totpPeriod", 30, 6},
      {{{"totpPeriod", "60"}, {"totpDigits", "8"}}, 60, 8},
      {{{"totpPeriod", " 45 "}, {"totpDigits", 7}}, 45, 7},
      {{{"totpPeriod", 90.0}, {"totpDigits", "7.0"}}, 90, 7},
      {{{"totpPeriod", "0"}, {"totpDigits", "12"}}, 30, 6},
      {{{"totpPeriod", "-30"}, {"totpDigits", "abc"}}, 30, 6},
      {{{"totpPeriod", "1.5"}, {"totpDigits", "5"}}, 30, 6},
      {{{"totpPeriod", ""}, {"totpDigits", ""}}, 30, 6},
      {{{"totpPeriod", true}, {"totpDigits", nullptr}}, 30, 6},
      {{{"totpPeriod", "1e400"}, {"totpDigits", "0x7"}}, 30, 7},
  };
  for (const auto& c : cases) {
    // Names the failing row by its payload, since all rows share the two expectations below.
    SCOPED_TRACE(c.payload.dump());
    const TotpSettings settings = readTotpSettings(c.payload);
    EXPECT_EQ(settings.period, c.period);
    EXPECT_EQ(settings.digits, c.digits);
  }
}

// Unreadable or out-of-range texts count as the default here: digits "12" read as 6, so they are
// not custom.
TEST(TotpSettings, CustomSettingsAreNonBlankTextsOtherThanTheDefaults) {
  EXPECT_FALSE(hasCustomTotpSettings(json::object()));
  EXPECT_FALSE(hasCustomTotpSettings({{"totpPeriod", "30"}, {"totpDigits", "6"}}));
  EXPECT_FALSE(hasCustomTotpSettings({{"totpPeriod", "abc"}, {"totpDigits", "12"}}));
  // readTotpSettings does accept JSON numbers, so the two functions differ on this payload.
  EXPECT_FALSE(hasCustomTotpSettings({{"totpPeriod", 60}}));  // only texts are stored settings
  EXPECT_TRUE(hasCustomTotpSettings({{"totpPeriod", "60"}}));
  EXPECT_TRUE(hasCustomTotpSettings({{"totpDigits", " 8 "}}));
}

// Passing nothing removes a stored value rather than keeping it, so a caller changing only the
// period must pass the current digit count too.
TEST(TotpSettings, ApplyingStoresOnlyValuesOtherThanTheDefaults) {
  const json stored = {{"title", "x"}, {"totpPeriod", "60"}, {"totpDigits", "8"}};
  EXPECT_EQ(applyTotpSettings(stored, 30, 6), (json{{"title", "x"}}));
  EXPECT_EQ(applyTotpSettings(stored, std::nullopt, std::nullopt), (json{{"title", "x"}}));
  EXPECT_EQ(applyTotpSettings(json::object(), 45, 7), (json{{"totpPeriod", "45"}, {"totpDigits", "7"}}));
  EXPECT_EQ(stored.size(), 3u);  // the argument is a copy
}

TEST(TotpSettings, TheLinkIsATrimmedNonEmptyText) {
  const json linked = setLinkedCredentialItemId(json::object(), std::string(" login-1 "));
  EXPECT_EQ(linked, (json{{"linkedCredentialItemId", "login-1"}}));
  EXPECT_EQ(readLinkedCredentialItemId(linked), "login-1");
  EXPECT_EQ(setLinkedCredentialItemId(linked, std::nullopt), json::object());
  EXPECT_EQ(setLinkedCredentialItemId(linked, std::string("  ")), json::object());
  EXPECT_EQ(readLinkedCredentialItemId({{"linkedCredentialItemId", " "}}), std::nullopt);
  EXPECT_EQ(readLinkedCredentialItemId({{"linkedCredentialItemId", 5}}), std::nullopt);
  EXPECT_EQ(readLinkedCredentialItemId(json::array()), std::nullopt);
}

TEST(TotpSettings, MetaFieldTypesFollowThePayload) {
  // The meta fields are scattered out of order, so the rows show that they are first stripped,
  // then appended again as link, period, digits. The number 120 is enough to list the period,
  // although hasCustomTotpSettings wants a text.
  const Types extras = {"website", "totpDigits", "linkedCredentialItemId", "notes2", "totpPeriod"};
  const struct {
    json payload;
    Types expected;
  } cases[] = {
      {json::object(), {"website", "notes2"}},
      {{{"totpDigits", "8"}, {"totpPeriod", "60"}, {"linkedCredentialItemId", "c"}},
       {"website", "notes2", "linkedCredentialItemId", "totpPeriod", "totpDigits"}},
      {{{"totpPeriod", "30"}, {"totpDigits", "abc"}, {"linkedCredentialItemId", ""}}, {"website", "notes2"}},
      {{{"totpPeriod", 120}}, {"website", "notes2", "totpPeriod"}},
  };
  for (const auto& c : cases) EXPECT_EQ(withTotpMetaFieldTypes(extras, c.payload), c.expected) << c.payload.dump();
}

TEST(TotpSettings, OtpauthPasteReplacesSecretAndSettingsOrChangesNothing) {
  const json payload = {{"title", "Mail"}, {"totpSecret", "OLD"}, {"totpPeriod", "60"}, {"totpDigits", "8"}};
  const Types extras = {"totpPeriod", "totpDigits", "website"};

  // A link with the default settings returns the item to them, in the payload and the extra types.
  OtpauthApplied applied =
      applyOtpauthPaste(payload, extras, "totpSecret", "otpauth://totp/Mail?secret=NEWSECRET&period=30&digits=6");
  EXPECT_EQ(applied.payload, (json{{"title", "Mail"}, {"totpSecret", "NEWSECRET"}}));
  EXPECT_EQ(applied.extraFieldTypes, (Types{"website"}));

  // The secret goes to the named field, but the digits still land in totpDigits. The link gives no
  // period, so none is stored.
  applied = applyOtpauthPaste(json::object(), {}, "backupTotp", "otpauth://totp/x?secret=ABC&digits=7");
  EXPECT_EQ(applied.payload, (json{{"backupTotp", "ABC"}, {"totpDigits", "7"}}));
  EXPECT_EQ(applied.extraFieldTypes, (Types{"totpDigits"}));

  // A bare Base32 secret in the same box is taken as it was typed (trimmed); the settings stay.
  const std::pair<const char*, const char*> secrets[] = {
      {"JBSWY3DPEHPK3PXP", "JBSWY3DPEHPK3PXP"},
      {"  jbsw y3dp ehpk 3pxp\n", "jbsw y3dp ehpk 3pxp"},
      {"JBSWY3DPEHPK3PXP====", "JBSWY3DPEHPK3PXP===="},
  };
  for (const auto& [typed, stored] : secrets) {
    applied = applyOtpauthPaste(payload, extras, "totpSecret", typed);
    EXPECT_EQ(applied.payload["totpSecret"], stored) << typed;
    EXPECT_EQ(applied.payload["totpPeriod"], "60") << typed;
    // The types are recomputed for a bare secret too: the stored 60 and 8 keep both fields listed,
    // now after "website".
    EXPECT_EQ(applied.extraFieldTypes, withTotpMetaFieldTypes(extras, payload)) << typed;
  }

  // The first three are links with an unsupported algorithm, type or digit count. The others take
  // the bare-secret path: "1", ":" and "/" are outside the Base32 alphabet, and "A" and the blank
  // text give no bytes.
  for (const char* bad : {"otpauth://totp/x?secret=ABC&algorithm=SHA256", "otpauth://hotp/x?secret=ABC",
                          "otpauth://totp/x?secret=ABC&digits=9", "JBSWY3DP1", "A", "   ", "https://example.test/"}) {
    const json before = payload;
    EXPECT_THROW(applyOtpauthPaste(payload, extras, "totpSecret", bad), Error) << bad;
    EXPECT_EQ(payload, before);
  }
}

}  // namespace
}  // namespace obx::core::otp
