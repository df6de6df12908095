/*
 * Checks the event table and the payload validator against a JSON file of golden payloads, where
 * an entry holds a raw payload and the normalised form it must turn into. Some tests walk
 * kEventTypes, so a new event type fails here until the file has an entry for it. Others copy a
 * golden payload, change a detail or two and check whether validateVaultEventPayload still accepts
 * it and what it puts in place of the changed value. The did:key test at the end brings its own
 * cases and does not use the golden file.
 */
#include "core/events/event_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/events/test_support.h"

namespace obx::core::events {
namespace {

using Json = nlohmann::json;

// The file is read once, on first use, and then shared by the tests. They get a const reference,
// so a test that needs a variant must copy first.
const Json& goldenPayloads() {
  static const Json data = testing::loadTestData("event_payloads.json");
  return data;
}

TEST(EventPayloadTest, EveryTypeValidatesItsGoldenPayloadToExactlyItsRow) {
  for (const auto& def : kEventTypes) {
    SCOPED_TRACE(std::string(def.type));
    // This has to come before the lookups below: operator[] on a const Json requires the key to
    // exist.
    ASSERT_TRUE(goldenPayloads().contains(def.type)) << "no golden payload";
    const auto normalised = validateVaultEventPayload(goldenPayloads()[std::string(def.type)]["payload"]);
    ASSERT_TRUE(normalised.has_value());
    EXPECT_EQ(*normalised, goldenPayloads()[std::string(def.type)]["normalized"]);
    EXPECT_TRUE(isValidVaultEvent(goldenPayloads()[std::string(def.type)]["payload"]));
  }
  // The reverse direction: an entry left in the file after its type was removed or renamed in the
  // table fails here.
  for (const auto& [type, unused] : goldenPayloads().items()) EXPECT_NE(findEventType(type), nullptr) << type;
}

// Lists the rules under which a missing or mistyped value need not make the payload invalid, so
// the test below cannot demand a rejection. A rule not listed counts as required.
bool isOptional(Rule rule) {
  switch (rule) {
    case Rule::OptionalString:
    case Rule::OptionalNumber:
    case Rule::OptionalFlag:
    case Rule::OptionalOneOf:
    case Rule::StringOrNull:
    case Rule::NumberOrNull:
    case Rule::StringOrEmpty:
      return true;
    default:
      return false;
  }
}

TEST(EventPayloadTest, EveryRequiredFieldOfEveryTypeIsChecked) {
  for (const auto& def : kEventTypes) {
    const Json& valid = goldenPayloads()[std::string(def.type)]["payload"];
    for (const auto& field : def.payload.view()) {
      if (isOptional(field.rule)) continue;
      const std::string name(field.name);
      SCOPED_TRACE(std::string(def.type) + "." + name);
      // A fresh copy for each field, so that a rejection can only come from the one field changed.
      Json missing = valid;
      missing.erase(name);
      EXPECT_FALSE(validateVaultEventPayload(missing).has_value()) << "accepted without the field";
      Json wrong = valid;
      // An object is wrong for the other required rules but is just what Record accepts, so Record
      // gets a number.
      wrong[name] = field.rule == Rule::Record ? Json(7) : Json::object({{"bad", true}});
      EXPECT_FALSE(validateVaultEventPayload(wrong).has_value()) << "accepted a value of the wrong type";
    }
  }
}

// Both patches follow merge patch rules: null removes the member instead of setting it to null,
// nested objects are merged, and arrays are replaced whole. So {"errorCode", nullptr} in
// expectPatch means the normalised payload has no errorCode at all.
struct PayloadCase {
  const char* name;
  const char* type;
  Json patch;  // merge patch applied to the goldenPayloads payload
  bool valid;
  Json expectPatch;  // merge patch applied to the goldenPayloads normalised payload, when valid
};

// Takes the base by value, so the shared golden data stays unchanged.
Json patched(Json base, const Json& patch) {
  base.merge_patch(patch);
  return base;
}

TEST(EventPayloadTest, EdgeCases) {
  // 26 letters, 3 digits, a hyphen and 2 digits make 32 characters, the longest category accepted;
  // one more makes 33, which is refused. At the short end, 2 characters pass and 1 fails.
  const std::string slug32 = "abcdefghijklmnopqrstuvwxyz012-34";
  const std::string slug33 = slug32 + "5";
  const PayloadCase cases[] = {
      {"category all", "AssetItemCreated", {{"item", {{"category", "all"}}}}, false, {}},
      {"category unknown", "AssetItemCreated", {{"item", {{"category", "unknown"}}}}, false, {}},
      {"category meta", "AssetItemCreated", {{"item", {{"category", "meta"}}}}, false, {}},
      {"category upper case", "AssetItemCreated", {{"item", {{"category", "Bank"}}}}, false, {}},
      {"category with space", "AssetItemCreated", {{"item", {{"category", "my bank"}}}}, false, {}},
      {"category of 1", "AssetItemCreated", {{"item", {{"category", "a"}}}}, false, {}},
      {"category of 33", "AssetItemCreated", {{"item", {{"category", slug33}}}}, false, {}},
      {"category of 2",
       "AssetItemCreated",
       {{"item", {{"category", "ab"}}}},
       true,
       {{"item", {{"category", "ab"}}}}},
      {"category of 32",
       "AssetItemCreated",
       {{"item", {{"category", slug32}}}},
       true,
       {{"item", {{"category", slug32}}}}},
      {"empty item title", "AssetItemCreated", {{"item", {{"title", ""}}}}, false, {}},
      {"entity type outside three", "VaultTagAssigned", {{"entityType", "folder"}}, false, {}},
      {"numeric error code dropped",
       "InboxMessageStatusChanged",
       {{"errorCode", 5}},
       true,
       {{"errorCode", nullptr}}},
      {"peer key texts default to empty",
       "PeerConnectionUpdated",
       {{"peerSignPublicKeyJwkJson", nullptr}},
       true,
       {{"peerSignPublicKeyJwkJson", ""}}},
      {"index entry with foreign changed field",
       "LocalVaultIndexEntryUpdated",
       {{"changedFields", {"displayName", "color"}}},
       false,
       {}},
      {"index entry with no changed field",
       "LocalVaultIndexEntryUpdated",
       {{"changedFields", Json::array()}},
       true,
       {{"changedFields", Json::array()}}},
      {"unknown vault kind dropped",
       "VaultCreated",
       {{"indexEntry", {{"vaultKind", "cloud"}}}},
       true,
       {{"indexEntry", {{"vaultKind", nullptr}}}}},
      {"draft source outside two", "AssetItemDraftPublished", {{"source", "auto"}}, false, {}},
      {"feed role outside two", "FeedCreated", {{"feed", {{"role", "owner"}}}}, false, {}},
      {"texts with a number", "InboxMessagesExpired", {{"messageIds", {"m-1", 2}}}, false, {}},
      {"meta summary missing saltHex", "VaultImported", {{"meta", {{"saltHex", nullptr}}}}, false, {}},
      {"attachment without createdAt",
       "AssetAttachmentCreated",
       {{"attachment", {{"createdAt", nullptr}}}},
       false,
       {}},
      {"meta section with empty key",
       "VaultMetaSectionUpdated",
       {{"section", {{"storeKey", ""}}}},
       false,
       {}},
      {"empty vault id", "VaultDeleted", {{"vaultId", ""}}, false, {}},
      {"updated contact is any record",
       "SecureContactUpdated",
       {{"contact", {{"id", nullptr}}}},
       true,
       {{"contact", {{"id", nullptr}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validateVaultEventPayload(patched(goldenPayloads()[c.type]["payload"], c.patch));
    // Stops the test on a mismatch, so that *result below is read only when there is a value.
    ASSERT_EQ(result.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*result, patched(goldenPayloads()[c.type]["normalized"], c.expectPatch));
    }
  }
}

// A wrong type or a missing member in these references does not invalidate the issuance; the
// normalised form carries an explicit null instead. The last check shows that a proper number, 12,
// is kept.
TEST(EventPayloadTest, IssuanceReferencesThatAreNotTextsBecomeNull) {
  Json payload = goldenPayloads()["IssuanceCreated"]["payload"];
  payload["issuance"]["externalRef"] = 5;
  payload["issuance"]["walletLastSyncedAt"] = "soon";
  payload["issuance"].erase("contactId");
  const auto result = validateVaultEventPayload(payload);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["issuance"]["externalRef"], nullptr);
  EXPECT_EQ((*result)["issuance"]["walletLastSyncedAt"], nullptr);
  EXPECT_EQ((*result)["issuance"]["contactId"], nullptr);
  payload["issuance"]["walletLastSyncedAt"] = 12;
  EXPECT_EQ((*validateVaultEventPayload(payload))["issuance"]["walletLastSyncedAt"], 12);
}

// Finiteness depends on the field and not on the validator as a whole: infinity passes for
// enabledAt but fails for deletedAt, as does NaN. The values are set in memory because JSON text
// cannot express them.
TEST(EventPayloadTest, NumbersThatAreNotFinite) {
  Json enabled = goldenPayloads()["DefaultVaultMasterPasswordEnabled"]["payload"];
  enabled["enabledAt"] = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(isValidVaultEvent(enabled));
  Json deleted = goldenPayloads()["VaultDeleted"]["payload"];
  deleted["deletedAt"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(isValidVaultEvent(deleted));
  deleted["deletedAt"] = std::nan("");
  EXPECT_FALSE(isValidVaultEvent(deleted));
}

TEST(EventPayloadTest, OneBadItemAmongTenInvalidatesTheMerge) {
  Json payload = goldenPayloads()["SyncPullMerged"]["payload"];
  // A copy, not a reference, because the next line replaces the array that holds the item.
  Json item = payload["itemsUpserted"][0];
  payload["itemsUpserted"] = Json::array();
  for (int i = 0; i < 10; ++i) payload["itemsUpserted"].push_back(item);
  // Shows that ten identical items are valid, so the failure below is due to the seventh item's
  // text timestamp alone.
  EXPECT_TRUE(isValidVaultEvent(payload));
  payload["itemsUpserted"][6]["updatedAt"] = "yesterday";
  EXPECT_FALSE(isValidVaultEvent(payload));
}

// Covers the steps before field checks: values that are not objects, an object without a type, a
// type that is not text, and a type name not in the table.
TEST(EventPayloadTest, ValuesThatAreNotPayloads) {
  for (const Json& value :
       {Json(nullptr), Json(3), Json("VaultDeleted"), Json::array({{{"type", "VaultDeleted"}}}),
        Json::object(), Json{{"type", 5}}, Json{{"type", "NoSuchEvent"}, {"vaultId", "v"}}}) {
    EXPECT_FALSE(validateVaultEventPayload(value).has_value()) << value.dump();
  }
}

TEST(EventPayloadTest, TableRulesHold) {
  for (const auto& def : kEventTypes) {
    SCOPED_TRACE(std::string(def.type));
    // A row's position must equal the index found by its name. If rows 3 and 9 shared a name, the
    // lookup would give the same index for both, and at least one of them would fail.
    EXPECT_EQ(eventTypeIndex(def.type), static_cast<std::size_t>(&def - kEventTypes.data()))
        << "duplicate type";
    EXPECT_NE(std::find(std::begin(kAggregateTypes), std::end(kAggregateTypes), def.aggregateType),
              std::end(kAggregateTypes));
    if (def.isSyncSummary()) {
      EXPECT_EQ(def.aggregateType, "sync-state");
    }
  }
}

// Pins the trimming of outer whitespace, the prefix and both length limits: 4 characters after the
// prefix pass and 3 fail, while 8 + 504 = 512 characters in total pass and 513 fail.
TEST(NormalizeDidKeyTest, Cases) {
  const std::string long512 = "did:key:" + std::string(504, 'z');
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"  did:key:z6MkTest \n", "did:key:z6MkTest"},
      {"did:key:abcd", "did:key:abcd"},
      {"did:key:abc", std::nullopt},
      {"did:key:", std::nullopt},
      {"did:web:example.org", std::nullopt},
      {long512, long512},
      {long512 + "z", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = normalizeDidKey(c.input);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.input;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.expected);
    }
  }
}

}  // namespace
}  // namespace obx::core::events
