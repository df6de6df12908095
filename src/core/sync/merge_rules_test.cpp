/*
 * Checks the merge rules as plain functions, without a store or a channel. A table covers floors
 * and ties, and pairs of small payloads show that two devices settle on the same text at equal
 * times. The remaining tests cover which sections travel and which local fields survive when
 * identity and duress sections are combined.
 */
#include "core/sync/merge_rules.h"

#include <gtest/gtest.h>

#include "core/util/error.h"
#include "core/util/error_for_tests.h"

namespace obx::core::sync {
namespace {

using nlohmann::json;

// Gives the message of the Error that `fn` throws, so the identity test can tell a mismatch from
// an invalid section by the whole text.
template <typename F>
std::string errorOf(F&& fn) {
  return core::testing_support::thrownMessage<Error>(std::forward<F>(fn), "<no error>");
}

TEST(MergeRules, FloorsLetDeletionsWinTiesAndKeepOlderRowsOut) {
  struct Case {
    const char* name;
    std::optional<int64_t> local;
    int64_t deletedAt;
    int64_t remote;
    bool live;       // a live row of that version applies
    bool tombstone;  // a tombstone of that time applies
  };
  // The last row has a floor of max(100, 150) = 150, so version 120 is newer than the local row
  // and still stays out: the recorded deletion decides, not the row.
  const Case cases[] = {
      {"no local row, never deleted", std::nullopt, 0, 1, true, true},
      {"same time as the local row", 100, 0, 100, false, true},
      {"newer than the local row", 100, 0, 101, true, true},
      {"older than the local row", 100, 0, 99, false, false},
      {"deleted at T: a row of T stays out", std::nullopt, 200, 200, false, true},
      {"deleted at T: T+1 comes back", std::nullopt, 200, 201, true, true},
      {"deleted after the local row's version", 100, 150, 120, false, false},
  };
  for (const auto& c : cases) {
    // One floor serves both questions; at a tie of 100 with 100 the live row fails the strict
    // comparison while the tombstone passes.
    const int64_t floor = entityFloor(c.local, c.deletedAt);
    EXPECT_EQ(liveRowApplies(c.remote, floor), c.live) << c.name;
    EXPECT_EQ(tombstoneApplies(c.remote, floor), c.tombstone) << c.name;
  }
}

TEST(MergeRules, MetaSectionsAtEqualTimesConvergeOnTheLongerThenGreaterText) {
  // As JSON text `a` and `c` have 16 bytes and `b` has 15, so `a` against `b` is settled by length
  // and `a` against `c` by the bytes, where "ac" is greater than "ab".
  const json a = {{"v", 1}, {"x", "ab"}}, b = {{"v", 1}, {"x", "b"}}, c = {{"v", 1}, {"x", "ac"}};
  EXPECT_TRUE(remoteMetaSectionWins(std::nullopt, 1, a, b));
  EXPECT_TRUE(remoteMetaSectionWins(5, 6, a, b));
  // An older remote section loses even though its text is the longer one, since length counts only
  // at equal times.
  EXPECT_FALSE(remoteMetaSectionWins(6, 5, b, a));
  EXPECT_TRUE(remoteMetaSectionWins(5, 5, b, a));   // longer
  EXPECT_FALSE(remoteMetaSectionWins(5, 5, a, b));  // shorter
  EXPECT_TRUE(remoteMetaSectionWins(5, 5, a, c));   // same length, greater
  EXPECT_FALSE(remoteMetaSectionWins(5, 5, c, a));
  EXPECT_FALSE(remoteMetaSectionWins(5, 5, a, a));  // the same: nothing to write
  // Both devices reach the same result whichever side runs the merge.
  EXPECT_NE(remoteMetaSectionWins(5, 5, a, c), remoteMetaSectionWins(5, 5, c, a));
}

TEST(MergeRules, SyncedSectionsExcludeTheDevicesOwn) {
  for (const char* key : {"identity", "prefs.duress", "prefs.travel", "feed.content_key.f1"})
    EXPECT_TRUE(isSyncedMetaSection(key)) << key;
  // The bare prefix "feed.content_key." is here because a prefix match alone must not be enough.
  for (const char* key : {"sync", "device.threshold", "device.webauthn", "prefs.backup", "prefs.legacy",
                          "device.defaultVault", "feed.content_key.", "other"})
    EXPECT_FALSE(isSyncedMetaSection(key)) << key;
}

// A batch carries the duress section reduced to {v, enabled}: taking it in must keep this device's
// verifier and decoy link, or the duress PIN stops working here.
TEST(MergeRules, AReducedDuressSectionKeepsThisDevicesVerifierAndDecoy) {
  const json local = {{"v", 1},
                      {"enabled", true},
                      {"verifierCiphertext", "Y2lwaGVy"},
                      {"verifierIv", "aXY="},
                      {"decoyVaultId", "v1decoy"}};
  // Only `enabled` differs from the local section; losing one of the other three local fields
  // would fail the comparison of the whole object.
  EXPECT_EQ(combineDuressSection(local, json{{"v", 1}, {"enabled", false}}),
            (json{{"v", 1}, {"enabled", false}, {"verifierCiphertext", "Y2lwaGVy"}, {"verifierIv", "aXY="},
                  {"decoyVaultId", "v1decoy"}}));
  EXPECT_EQ(combineDuressSection(std::nullopt, json{{"v", 1}, {"enabled", true}}), (json{{"v", 1}, {"enabled", true}}));
}

TEST(MergeRules, IdentityCombinesWithTheLocalOneOrIsRefused) {
  const json local = {{"v", 1},           {"vaultId", "v1a"},  {"displayName", "Home"}, {"saltHex", "00ff"},
                      {"createdAt", 500}, {"verifierCiphertext", "dmVy"}, {"verifierIv", "aXY="}};
  // The remote identity has no verifier fields, a different name and an earlier creation time, so
  // each kind of field shows which side it came from.
  const json remote = {{"v", 1}, {"vaultId", "v1a"}, {"displayName", "House"}, {"saltHex", "00ff"}, {"createdAt", 400}};
  const json combined = combineIdentitySection(local, remote);
  EXPECT_EQ(combined["displayName"], "House");
  EXPECT_EQ(combined["createdAt"], 400);
  EXPECT_EQ(combined["verifierCiphertext"], "dmVy");
  json other = remote;
  other["saltHex"] = "00fe";
  EXPECT_EQ(errorOf([&] { combineIdentitySection(local, other); }), kIdentityMismatch);
  // Starting again from `remote` leaves the vault id as the only difference, so the salt cannot be
  // what causes this refusal.
  other = remote;
  other["vaultId"] = "v1b";
  EXPECT_EQ(errorOf([&] { combineIdentitySection(local, other); }), kIdentityMismatch);
  // The remote section is validated before ids are compared, so a section with only `v` is
  // reported as invalid and not as a mismatch.
  EXPECT_EQ(errorOf([&] { combineIdentitySection(local, json{{"v", 1}}); }), kInvalidIdentityInBatch);
  EXPECT_EQ(combineIdentitySection(std::nullopt, remote)["displayName"], "House");
}

}  // namespace
}  // namespace obx::core::sync
