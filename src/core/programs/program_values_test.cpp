// The value sets' wire codes, the delegation scopes' JSON, the custody-role checks, when a
// delegation is in force and the status transition table.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/programs/program_values.h"

namespace obx::core::programs {
namespace {

// Runs a call and turns its outcome into text, so one equality check covers both the refusal and
// its wording. Just Error is caught: another exception type leaves the helper and fails the test
// instead of passing as a message.
std::string valueErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ProgramValues, WireCodesFollowTheSetsAndRefuseUnknownCodes) {
  for (std::uint8_t code = 0; code < kProgramKinds.size(); ++code) {
    EXPECT_EQ(programKindCode(programKindFromCode(code)), code);
  }
  // The round trip above would still hold if two kinds swapped places, so fixed codes pin the
  // order that the wire depends on.
  EXPECT_EQ(programKindFromCode(3), "pass");
  EXPECT_EQ(issuanceStatusCode("superseded"), 4);
  EXPECT_EQ(delegationScopeCode("verify_ttl"), 2);
  EXPECT_EQ(valueErrorOf([] { programKindFromCode(5); }), "Invalid program kind in issuance message.");
  EXPECT_TRUE(isProgramKind("custom"));
  EXPECT_FALSE(isProgramKind("Custom"));
  EXPECT_TRUE(isIssuanceStatus("redeemed"));
  EXPECT_FALSE(isIssuanceStatus("revoked"));
}

TEST(ProgramValues, DelegationScopesReadOnlyArraysOfKnownScopes) {
  EXPECT_EQ(parseDelegationScopesJson(serializeDelegationScopes({"redeem", "sync_slices"})),
            (std::vector<std::string>{"redeem", "sync_slices"}));
  // From top to bottom: text that does not parse, valid JSON that is no array, one unknown scope
  // beside a known one, and an element that is no string. The third shows that a single bad entry
  // refuses the whole list.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[redeem", "Invalid delegation scopes JSON."},
      {"{\"redeem\":1}", "Delegation scopes must be a JSON array."},
      {"[\"redeem\", \"admin\"]", "Delegation scopes contain an invalid scope."},
      {"[1]", "Delegation scopes contain an invalid scope."},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(valueErrorOf([&] { parseDelegationScopesJson(text); }), message) << text;
}

TEST(ProgramValues, RoleChecksAndDelegationWindow) {
  EXPECT_EQ(valueErrorOf([] { assertIssuerRole("holder_wallet"); }), "Expected issuer_registry custody role.");
  EXPECT_EQ(valueErrorOf([] { assertHolderRole("issuer_registry"); }), "Expected holder_wallet custody role.");
  EXPECT_EQ(valueErrorOf([] { assertHolderRole("holder_wallet"); }), "no error");
  EXPECT_TRUE(isDelegationActive(1000, std::nullopt, 1000));  // the millisecond of validUntil still counts
  EXPECT_FALSE(isDelegationActive(999, std::nullopt, 1000));
  // Without an end time the delegation stays in force; in the next check a second argument of 10
  // ends it by 1000, although 5000 is still ahead.
  EXPECT_TRUE(isDelegationActive(std::nullopt, std::nullopt, 1000));
  EXPECT_FALSE(isDelegationActive(5000, 10, 1000));
}

TEST(ProgramValues, EveryPairOfTheTransitionTable) {
  // The expected table is spelled out here. A status added to kIssuanceStatuses without a row
  // makes at() throw, so the test fails until its transitions are decided.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"active", {"active", "suspended", "expired", "redeemed", "superseded"}},
      {"suspended", {"suspended", "active", "expired", "superseded"}},
      {"redeemed", {"redeemed"}},
      {"expired", {"expired"}},
      {"superseded", {"superseded"}},
  };
  for (const auto& from : kIssuanceStatuses) {
    for (const auto& to : kIssuanceStatuses) {
      EXPECT_EQ(isIssuanceTransitionAllowed(from, to), allowed.at(from).count(to) == 1) << from << " -> " << to;
    }
  }
}

}  // namespace
}  // namespace obx::core::programs
