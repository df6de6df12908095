#include "core/templates/field_projection.h"

#include <gtest/gtest.h>

#include "core/templates/templates_test_support.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

json templ(const std::string& slug, json fields) {
  return {{"slug", slug}, {"label", slug}, {"fields", std::move(fields)}};
}
json field(const std::string& type) { return {{"type", type}, {"label", type}}; }

using testing::thrown;

const std::string kDots = "\u2022\u2022\u2022\u2022";

TEST(FieldProjection, ShareMasksAndHardBlocking) {
  const json bank =
      templ("bank", {field("title"),
                     field("bankName"),
                     field("accountNumber"),
                     {{"type", "routingNumber"}, {"label", "Routing"}, {"share", {{"hardBlocked", true}}}},
                     field("iban"),
                     field("swiftBic"),
                     field("branchCode"),
                     field("notes")});
  EXPECT_EQ(defaultShareFieldMask(bank), (std::vector<std::string>{"bankName", "accountNumber", "notes"}));
  EXPECT_EQ(thrown([&] {
              assertNoHardBlockedFields(bank, {"bankName", "routingNumber"});
            }),
            "Field \"routingNumber\" cannot be included in this export.");

  const json login = templ("credential", {field("title"), field("username"), field("password")});
  EXPECT_EQ(defaultShareFieldMask(login), std::vector<std::string>{"username"});
  EXPECT_EQ(thrown([&] { assertNoHardBlockedFields(login, {"password"}); }),
            "Field \"password\" cannot be included in this export.");
  const json lifted = templ("credential", {field("title"),
                                           field("username"),
                                           {{"type", "password"},
                                            {"label", "P"},
                                            {"share", {{"hardBlocked", false}, {"defaultInclude", true}}}}});
  EXPECT_EQ(defaultShareFieldMask(lifted), (std::vector<std::string>{"username", "password"}));
  EXPECT_EQ(thrown([&] { assertNoHardBlockedFields(lifted, {"password"}); }), "");
  EXPECT_EQ(thrown([&] { assertNoHardBlockedFields(nullptr, {"password"}); }), "");
  EXPECT_TRUE(defaultShareFieldMask(nullptr).empty());

  EXPECT_EQ(fieldKeysForItem(login, {"iban"}), (std::vector<std::string>{"username", "password", "iban"}));
  EXPECT_EQ(fieldLabelsForMask(login, {"username", "iban"}), (std::vector<std::string>{"username", "iban"}));
  EXPECT_TRUE(isHardBlockedFieldType("password"));
  EXPECT_TRUE(isHardBlockedFieldType("xpub"));  // a secret editor, though shareable by its defaults
  EXPECT_FALSE(isHardBlockedFieldType("username"));
}

TEST(FieldProjection, Masking) {
  EXPECT_EQ(maskAccountLastFour("12-34"), kDots + " 1234");
  EXPECT_EQ(maskAccountLastFour("123"), kDots);
  EXPECT_EQ(maskAccountLastFour(""), kDots);
  EXPECT_EQ(formatReadonlySecretDisplay("nationalIdNumber", "123456789", false), kDots + " 6789");
  EXPECT_EQ(formatReadonlySecretDisplay("cvv", "123", false), kDots + kDots);
  EXPECT_EQ(formatReadonlySecretDisplay("cvv", "123", true), "123");
  EXPECT_EQ(formatFieldForPresentation("policyNumber", "AB-99887766"), kDots + " 7766");
  EXPECT_EQ(formatFieldForPresentation("username", "alice"), "alice");
}

TEST(FieldProjection, SearchTextAndListPreview) {
  const json card =
      templ("payment-card", {field("title"), field("cardholderName"), field("pan"), field("issuer")});
  auto projection =
      computeItemProjection(card, {{"pan", "4111 1111 1111 1234"}, {"cardholderName", ""}}, {}, "Visa");
  EXPECT_EQ(projection.listPreview, kDots + " 1234");
  EXPECT_FALSE(projection.searchBlob);
  projection =
      computeItemProjection(card, {{"pan", "4111 1111 1111 1234"}, {"issuer", " Big Bank "}}, {}, "Visa");
  EXPECT_EQ(projection.listPreview, "Big Bank");
  EXPECT_EQ(projection.searchBlob, "big bank");

  const json login =
      templ("credential", {field("title"), field("username"), field("password"), field("url")});
  projection = computeItemProjection(login, {{"username", "  Alice   Smith "}, {"password", "Secret Words"}},
                                     {}, "Mail");
  EXPECT_EQ(projection.searchBlob, "alice smith");
  EXPECT_EQ(projection.listPreview, "Alice   Smith");
  EXPECT_FALSE(computeItemProjection(nullptr, {{"username", "a"}}, {}, "t").searchBlob);
  EXPECT_TRUE(itemHasFieldType(login, json::object(), {"iban"}, "iban", "t"));
  EXPECT_FALSE(itemHasFieldType(login, json::object(), {}, "iban", "t"));
  EXPECT_EQ(templateFieldTypes(nullptr, {"iban"}), std::vector<std::string>{"iban"});
}

TEST(FieldProjection, Expiry) {
  EXPECT_EQ(thrown([] {
              validateExpiryFields({{"expiryDate", "2026-02-30"}});
            }),
            "Invalid expiry date. Use YYYY-MM-DD.");
  EXPECT_EQ(
      thrown([] {
        validateExpiryFields({{"validityPeriod", {{"startDate", "2026-05-01"}, {"endDate", "2026-04-30"}}}});
      }),
      "End date must be on or after start date.");
  EXPECT_EQ(thrown([] { validateExpiryFields({{"validityPeriod", {{"endDate", "2026-04-30"}}}}); }), "");
  EXPECT_EQ(deriveItemExpiry({{"validityPeriod", {{"endDate", "2026-04-30"}}}})->expiryDate, "2026-04-30");
  EXPECT_EQ(deriveItemExpiry({{"validityPeriod", {{"e", "2027-01-01"}}}})->expiryDate,
            "2027-01-01");  // older payloads

  const auto passport = deriveItemExpiry({{"documentType", "Passport"}, {"expiryDate", "2030-01-31"}});
  ASSERT_TRUE(passport);
  EXPECT_EQ(passport->expiryDate, "2030-01-31");
  EXPECT_EQ(passport->documentType, "Passport");
  EXPECT_FALSE(deriveItemExpiry({{"documentType", "Passport"}, {"expiryDate", ""}}));
  EXPECT_FALSE(deriveItemExpiry({{"expiryDate", "2030-13-01"}}));

  const auto info = readExpiryInfo({{"expiryDate", "2024-02-29"}, {"renewalNotes", " renew "}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->renewalNotes, "renew");
  EXPECT_EQ(info->notes, "");
  EXPECT_FALSE(isValidIsoDate("2023-02-29"));
  EXPECT_TRUE(isValidIsoDate("2000-02-29"));
  EXPECT_FALSE(isValidIsoDate("1900-02-29"));
  EXPECT_FALSE(isValidIsoDate("2024-1-01"));
}

}  // namespace
}  // namespace obx::core::templates
