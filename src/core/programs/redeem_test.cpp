// The points balance rule and the debit, and the time of the membership note as JavaScript writes it
// (checked against node's Date).
#include "core/programs/redeem.h"

#include <gtest/gtest.h>

#include "core/keys/test_oracles.h"
#include "core/util/error.h"

namespace obx::core::programs {
namespace {

// The order follows IssuanceField's members, so type and label are easy to swap; only the tier
// "issuer_only" makes a field a candidate for the balance.
IssuanceField field(const char* type, const char* label, const char* tier, const char* value) {
  return {type, label, tier, value};
}

// Index and balance are checked together because a balance of 0 is ambiguous: it comes with -1
// when no field qualifies, and with index 0 when the field is found but its value is empty, has no
// digits or overflows.
TEST(PointsBalance, TheFieldIsFoundByTypeThenLabelThenAsTheOnlyIssuerField) {
  // In the first case the label "Balance" comes earlier in the list, yet the type "pointsBalance"
  // wins, giving index 1 and 40. In the third, the holder's "balance" field is skipped, which
  // leaves one issuer field, and " 120 " is trimmed to 120.
  const struct {
    const char* name;
    std::vector<IssuanceField> fields;
    int index;
    std::int64_t balance;
  } cases[] = {
      {"type names it", {field("notes", "Balance", "issuer_only", "3"), field("pointsBalance", "Pts", "issuer_only", "40")}, 1, 40},
      {"label names it, any case", {field("notes", "x", "issuer_only", "1"), field("body", "Points BALANCE", "issuer_only", "25 pts")}, 1, 25},
      {"the only issuer field", {field("body", "Points", "issuer_only", " 120 "), field("balance", "Balance", "holder", "9")}, 0, 120},
      {"two without balance", {field("notes", "A", "issuer_only", "5"), field("body", "B", "issuer_only", "6")}, -1, 0},
      {"holder fields do not count", {field("balance", "Balance", "holder", "9")}, -1, 0},
      {"no digits", {field("body", "Points", "issuer_only", "lots")}, 0, 0},
      {"leading digits only", {field("body", "Points", "issuer_only", "12abc3")}, 0, 12},
      {"signed", {field("body", "Points", "issuer_only", "-4")}, 0, -4},
      {"beyond 64 bits", {field("body", "Points", "issuer_only", "99999999999999999999")}, 0, 0},
      {"empty", {field("body", "Points", "issuer_only", "")}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findPointsBalanceField(c.fields), c.index) << c.name;
    EXPECT_EQ(readPointsBalance(c.fields), c.balance) << c.name;
  }
}

TEST(PointsBalance, ADebitLeavesTheRestOrIsRefusedWithTheFieldsUntouched) {
  const std::vector<IssuanceField> fields = {field("accountNumber", "No", "holder", "P-1"),
                                             field("body", "Points balance", "issuer_only", "50")};
  // The limit is inclusive: 50 - 50 leaves "0", while 51 is above 50 and keeps "50".
  const struct {
    const char* name;
    std::optional<std::int64_t> debit;
    bool insufficient;
    const char* balance;
  } cases[] = {
      {"part", 20, false, "30"},
      {"all of it", 50, false, "0"},
      {"one more", 51, true, "50"},
      {"nothing", 0, false, "50"},
  };
  for (const auto& c : cases) {
    const auto result = applyPointsDebit("points", fields, c.debit);
    EXPECT_EQ(result.insufficient, c.insufficient) << c.name;
    EXPECT_EQ(result.fields[1].value, c.balance) << c.name;
    EXPECT_EQ(result.fields[0], fields[0]) << c.name;
  }
  // Other kinds keep their fields; points need a debit; no balance field refuses every debit.
  EXPECT_EQ(applyPointsDebit("membership", fields, std::nullopt).fields, fields);
  // The failure line is reached only if the call returns without throwing.
  try {
    applyPointsDebit("points", fields, std::nullopt);
    ADD_FAILURE() << "a points redeem without a debit";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Points redemption requires pointsDebit.");
  }
  // Two issuer fields without "balance" read as a balance of 0. A debit of 1 exceeds it and is
  // insufficient before any write; a debit of 0 passes that check and throws when the new balance
  // has no field to go to.
  const std::vector<IssuanceField> twoFields = {field("notes", "A", "issuer_only", "5"), field("body", "B", "issuer_only", "6")};
  EXPECT_TRUE(applyPointsDebit("points", twoFields, 1).insufficient);
  try {
    applyPointsDebit("points", twoFields, 0);
    ADD_FAILURE() << "a zero debit without a balance field";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Issuer points balance field not found.");
  }
}

TEST(MembershipNote, TheTimeIsWhatJavaScriptsToIsoStringWrites) {
  // The values sit on edges: -1 must round down to 1969-12-31T23:59:59.999Z, 253402300799999 is
  // the last millisecond with a four-digit year, -62198755200000 falls in year -1, and the last
  // two are the ends of the Date range.
  const std::vector<std::int64_t> times = {0,          5,           1,           -1,          999,
                                           1773556200123, 4102444800000, 4102444799999, 253402300799999,
                                           253402300800000, -62198755200000, 8640000000000000, -8640000000000000};
  nlohmann::json input = nlohmann::json::array();
  for (const auto t : times) input.push_back(t);
  const nlohmann::json node = keys::testing::runNode(
      "console.log(JSON.stringify(INPUT.map((ms) => new Date(ms).toISOString())));", input);
  // These checks must stop the test, since the loop indexes node by the positions of times.
  ASSERT_TRUE(node.is_array()) << node.dump();
  ASSERT_EQ(node.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(javascriptIsoTime(times[i]), node[i]) << times[i];
  EXPECT_EQ(javascriptIsoTime(5), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(membershipRedeemNote("did:key:zH", 0), "Redeemed for holder did:key:zH at 1970-01-01T00:00:00.000Z");
  try {
    // One past the range is tested apart from the list, because toISOString throws there and would
    // end the node script.
    javascriptIsoTime(8640000000000001);
    ADD_FAILURE() << "a time JavaScript cannot write";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid time value.");
  }
}

}  // namespace
}  // namespace obx::core::programs
