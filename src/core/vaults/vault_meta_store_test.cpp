/*
 * Checks the vault metadata store at two levels: the pure section functions on in-memory JSON, and
 * the store itself against a test database. The pure tests feed case tables through parsing and
 * through building a section from flat fields, then compare the result or ask whether it would be
 * stored. The store tests share a fixture with a settable clock: they seed rows raw, act through
 * patches, exports or imports, and then look at the raw rows as well as the flat record, because
 * the flat record alone cannot show whether a row exists. Apart from the missing-identity and
 * export tests, each seeds a readable identity first, since patching a vault without one fails.
 */
#include "core/vaults/vault_meta_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/data/data_test_support.h"
#include "core/keys/threshold.h"
#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

using data::testing_support::DataEnv;

// Holds just the fields a readable identity needs, so parsing returns it unchanged. The same value
// can therefore serve as stored input and as expected output, and a raw row can be compared with
// it directly.
const Json kIdentity = {{"v", 1}, {"vaultId", "v1abc"}, {"displayName", "Home"}, {"saltHex", "00ff"},
                        {"createdAt", 1700000000000}};

// The member order matters: the store keeps a reference to the client inside `env`, so `env` has
// to be built before the store and destroyed after it. Google Test creates a new fixture object
// for each test, so the clock starts at 1000 every time.
struct VaultMetaStoreTest : ::testing::Test {
  DataEnv env;
  int64_t clock = 1000;
  // The lambda reads the member at each call instead of copying its value, so a test that assigns
  // `clock` changes the timestamp of the writes that follow.
  VaultMetaStore store{env.client, [this] { return clock; }};

  // Writes the row directly because the patch path cannot create an identity: it refuses a vault
  // that has none. The row is stamped with the current `clock`.
  void seedIdentity() { store.upsertMetaSectionRaw("v1abc", "identity", kIdentity); }
  // Returns the stored JSON without the reading rules, so an absent row stays distinguishable from
  // one that holds defaults, and leftover or unreadable content stays visible.
  std::optional<Json> row(const std::string& key) { return store.getMetaSectionRaw("v1abc", key); }
  // The message must match exactly, not just the error type. `FAIL()` returns from this helper
  // only, so the calling test goes on after a missing error; an exception of another type is not
  // caught here and fails the test through the framework.
  void expectMessage(const std::function<void()>& fn, const std::string& message) {
    try {
      fn();
      FAIL() << "expected: " << message;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
};

// Reading rules: stored JSON → parsed section, one case per line.
TEST(VaultMetaSections, ReadersAndDefaults) {
  struct Case {
    const char* key;
    Json raw;
    // `nullptr` in the table becomes JSON null, which can mark absence because a parsed section in
    // these cases is an object.
    Json expected;  // null: absent
  };
  // Two levels of fallback are covered. A payload with an unsupported version or wrong type loses
  // everything: `prefs.health` with `v` 2 reads as the full default even though `reportEnabled`
  // was a valid boolean. In a readable payload a bad field is dropped or replaced on its own: `k`
  // given as "2" falls back to the number 2, and offsets {14, "x", 2.5} keep 14. A micro app
  // asking for one unknown permission is dropped whole, while a route without a label loses just
  // that route.
  const std::vector<Case> cases = {
      {"identity", kIdentity, kIdentity},
      {"identity", Json{{"v", 2}, {"vaultId", "a"}, {"displayName", "b"}, {"saltHex", "c"}, {"createdAt", 1}}, nullptr},
      {"identity", Json{{"v", 1}, {"vaultId", ""}, {"displayName", "b"}, {"saltHex", "c"}, {"createdAt", 1}}, nullptr},
      {"identity", Json{{"v", 1}, {"vaultId", "a"}, {"displayName", "b"}, {"saltHex", "c"}, {"createdAt", "1"}}, nullptr},
      {"identity",
       Json{{"v", 1}, {"vaultId", "a"}, {"displayName", "b"}, {"saltHex", "c"}, {"createdAt", 1}, {"vaultKind", "x"},
            {"extra", 1}},
       Json{{"v", 1}, {"vaultId", "a"}, {"displayName", "b"}, {"saltHex", "c"}, {"createdAt", 1}}},
      {"did", Json::array(), Json{{"v", 1}, {"rotationEpoch", 0}}},
      {"did", Json{{"v", 1}, {"keyDid", 5}, {"rotationEpoch", 3}}, Json{{"v", 1}, {"rotationEpoch", 3}}},
      {"threshold", Json{{"v", 1}, {"k", "2"}},
       Json{{"v", 1}, {"k", 2}, {"n", 3}, {"polynomialVersion", 0}, {"rotationEpoch", 0},
            {"fastUnlockRevocationEpoch", 0}, {"passwordShareCiphertextB64", ""}, {"passwordShareIvB64", ""},
            {"passwordShareCipherFormat", 0}}},
      {"threshold.integrity", Json{{"v", 2}, {"thresholdHashB64", "h"}},
       Json{{"v", 2}, {"rotationEpoch", 0}, {"polynomialVersion", 0}, {"thresholdHashB64", "h"}, {"didHashB64", ""},
            {"computedAt", 0}, {"macB64", ""}}},
      {"threshold.integrity", Json{{"v", 3}, {"thresholdHashB64", "h"}},
       Json{{"v", 1}, {"rotationEpoch", 0}, {"polynomialVersion", 0}, {"thresholdHashB64", ""}, {"didHashB64", ""},
            {"computedAt", 0}}},
      {"sync", Json{{"v", 1}, {"enabled", 1}, {"thresholdPushPending", false}, {"deviceId", "d"}},
       Json{{"v", 1}, {"enabled", false}, {"deviceId", "d"}}},
      {"device.threshold", Json{{"v", 1}, {"method", "face-id"}},
       Json{{"v", 1}, {"polynomialVersion", 0}, {"method", "software-local"}, {"shareDevCiphertextB64", ""},
            {"shareDevIvB64", ""}, {"shareDevCipherFormat", 0}}},
      {"device.defaultVault", Json{{"v", 1}, {"biometricEnabled", false}},
       Json{{"v", 1}, {"wrappedVaultKeyCiphertextB64", ""}, {"wrappedVaultKeyIvB64", ""}}},
      {"prefs.onboarding", Json{{"v", 1}, {"personaId", "pets"}, {"guideStatus", "completed"},
                                {"checklistCompletedIds", Json::array({"a", 1, "b"})}},
       Json{{"v", 1}, {"guideStatus", "completed"}, {"checklistCompletedIds", Json::array({"a", "b"})}}},
      {"prefs.health", Json{{"v", 2}, {"reportEnabled", false}},
       Json{{"v", 1}, {"reportEnabled", true}, {"staleThresholdMonths", 12}, {"autoScanOnOpen", true},
            {"suggestTagsEnabled", true}}},
      {"prefs.security", Json{{"v", 1}, {"retentionDays", 30}},
       Json{{"v", 1}, {"retentionDays", 30}, {"maxRows", 500}, {"pwShareFastUnlockDays", 30}}},
      {"prefs.security", "not an object", Json{{"v", 1}, {"retentionDays", 90}, {"maxRows", 500}}},
      {"prefs.expiry", Json{{"v", 1}, {"reminderOffsetsDays", Json::array()}},
       Json{{"v", 1}, {"reminderOffsetsDays", {90, 30, 7}}}},
      {"prefs.expiry", Json{{"v", 1}, {"reminderOffsetsDays", {14, "x", 2.5}}},
       Json{{"v", 1}, {"reminderOffsetsDays", {14}}}},
      {"prefs.travel", Json{{"v", 1}, {"filterMode", "nope"}, {"decoyItemIds", Json::array({1, "a", "a", "b"})}},
       Json{{"v", 1}, {"enabled", false}, {"filterMode", "hide_categories"}, {"hiddenCategories", Json::array()},
            {"hiddenTagIds", Json::array()}, {"decoyItemIds", {"a", "b"}}, {"geofenceAutoEnable", false}}},
      {"prefs.duress", Json{{"v", 1}, {"enabled", true}, {"verifierCiphertext", ""}, {"decoyVaultId", "d"}},
       Json{{"v", 1}, {"enabled", true}, {"decoyVaultId", "d"}}},
      {"prefs.backup", Json{{"v", 1}, {"reminderIntervalDays", 10}},
       Json{{"v", 1}, {"remindersEnabled", true}, {"reminderIntervalDays", 30}}},
      {"prefs.featureToggles", Json{{"v", 1}, {"toggles", {{"a", true}, {"b", "yes"}}}},
       Json{{"v", 1}, {"toggles", {{"a", true}}}}},
      {"prefs.legacy", Json{{"v", 1}, {"activePlanId", "p"}, {"pendingHeartbeat", {{"planId", "p"}}}},
       Json{{"v", 1}, {"activePlanId", "p"}}},
      {"prefs.microApps",
       Json{{"v", 1},
            {"apps",
             {{{"appId", "ok"}, {"manifestVersion", "1"}, {"installedAt", 5}, {"grantedPermissions", {"feed:read"}},
               {"routes", {{{"path", "/"}, {"label", "Home"}}, {{"path", "/x"}}}}},
              {{"appId", "bad"}, {"manifestVersion", "1"}, {"installedAt", 5},
               {"grantedPermissions", {"feed:read", "root:all"}}}}}},
       Json{{"v", 1},
            {"apps",
             {{{"appId", "ok"}, {"manifestVersion", "1"}, {"installedAt", 5}, {"grantedPermissions", {"feed:read"}},
               {"routes", {{{"path", "/"}, {"label", "Home"}}}}}}}}},
  };
  for (const auto& c : cases) {
    auto parsed = parseSectionPayload(c.key, c.raw);
    // Identity is the one section in this table that may be absent; for the others a missing
    // result is a failure, as callers count on a default.
    if (c.expected.is_null()) {
      EXPECT_FALSE(parsed.has_value()) << c.key << " " << c.raw.dump();
    } else {
      // A fatal check is needed because the next line dereferences the optional. It also ends the
      // whole test, so the remaining cases do not run after such a failure.
      ASSERT_TRUE(parsed.has_value()) << c.key << " " << c.raw.dump();
      EXPECT_EQ(*parsed, c.expected) << c.key << " " << c.raw.dump();
    }
  }
}

// "Stored when" rules, through the flat record: the section built from these fields is stored or not.
TEST(VaultMetaSections, StoredWhen) {
  struct Case {
    const char* key;
    Json flat;
    bool stored;
  };
  // Pairs of near-identical inputs mark the borders. A threshold ciphertext counts only together
  // with its IV. An integrity record without a MAC field is stored, but one whose MAC field is
  // present and empty is not. A preference equal to its default is not stored: 12 stale months
  // gives no row, 6 does. Order counts for expiry offsets, so {30, 90, 7} is stored though it
  // holds the default numbers. A toggle set to false is stored, while the value 1 is not a
  // boolean, is dropped, and leaves nothing to store.
  const std::vector<Case> cases = {
      {"did", Json{{"keyDidRotationEpoch", 4}}, false},
      {"did", Json{{"keyDid", "did:key:z"}}, true},
      {"vault_key_wrap", Json::object(), false},
      {"vault_key_wrap", Json{{"wrappedVaultKeyByPasswordIvB64", "iv"}}, true},
      {"threshold", Json{{"thresholdPasswordShareCiphertextB64", "c"}}, false},
      {"threshold", Json{{"thresholdPasswordShareCiphertextB64", "c"}, {"thresholdPasswordShareIvB64", "i"}}, true},
      {"threshold.integrity",
       Json{{"thresholdIntegrityThresholdHashB64", "h"}, {"thresholdIntegrityDidHashB64", "d"},
            {"thresholdIntegrityComputedAt", 5}},
       true},
      {"threshold.integrity",
       Json{{"thresholdIntegrityThresholdHashB64", "h"}, {"thresholdIntegrityDidHashB64", "d"},
            {"thresholdIntegrityComputedAt", 5}, {"thresholdIntegrityMacB64", ""}},
       false},
      {"sync", Json{{"syncEnabled", false}}, false},
      {"sync", Json{{"lastHubOutboxSeq", 3}}, true},
      {"sync", Json{{"syncThresholdPushPending", false}}, false},
      {"device.pwShareFastUnlock", Json{{"pwShareFastUnlockCiphertextB64", "c"}, {"pwShareFastUnlockIvB64", "i"}},
       false},
      {"device.pwShareFastUnlock",
       Json{{"pwShareFastUnlockCiphertextB64", "c"}, {"pwShareFastUnlockIvB64", "i"}, {"pwShareFastUnlockVaultId", "v"}},
       true},
      {"device.webauthn", Json{{"webauthnEnabled", "true"}}, false},
      {"device.nativeBiometric", Json{{"nativeBiometricKeyRef", "k"}}, true},
      {"device.defaultVault", Json{{"defaultVaultBiometricOfferDismissedAt", 5}}, false},
      {"device.defaultVault", Json{{"defaultVaultBiometricPrfSaltB64", "s"}}, true},
      {"prefs.onboarding", Json{{"onboardingChecklistCompletedIds", "[]"}}, false},
      {"prefs.onboarding", Json{{"onboardingPersonaId", "bank"}}, true},
      {"prefs.health", Json{{"healthStaleThresholdMonths", 12}}, false},
      {"prefs.health", Json{{"healthStaleThresholdMonths", 6}}, true},
      {"prefs.health", Json{{"healthLastScanAt", 9}}, true},
      {"prefs.security", Json{{"pwShareFastUnlockDays", 30}}, false},
      {"prefs.security", Json{{"pwShareFastUnlockDays", 7}}, true},
      {"prefs.expiry", Json{{"expiryReminderOffsetsDays", {90, 30, 7}}}, false},
      {"prefs.expiry", Json{{"expiryReminderOffsetsDays", {30, 90, 7}}}, true},
      {"prefs.travel", Json{{"travelModeFilterMode", "hide_categories"}}, false},
      {"prefs.travel", Json{{"travelHiddenTagIds", {"t"}}}, true},
      {"prefs.travel", Json{{"travelGeofenceRadiusMeters", 100}}, true},
      {"prefs.duress", Json{{"duressVerifierIv", ""}}, false},
      {"prefs.duress", Json{{"duressPinEnabled", true}}, true},
      {"prefs.backup", Json{{"backupReminderIntervalDays", 30}, {"backupRemindersEnabled", true}}, false},
      {"prefs.backup", Json{{"backupReminderIntervalDays", 14}}, true},
      {"prefs.backup", Json{{"lastReplicaExportWatermark", 1}}, true},
      {"prefs.featureToggles", Json{{"featureTogglesJson", "{\"x\":1}"}}, false},
      {"prefs.featureToggles", Json{{"featureTogglesJson", "{\"x\":false}"}}, true},
      {"prefs.legacy", Json{{"legacyPrefsJson", "{\"v\":1,\"activePlanId\":null}"}}, false},
      {"prefs.legacy", Json{{"legacyPrefsJson", "{\"v\":1,\"activePlanId\":\"p\"}"}}, true},
      {"prefs.microApps", Json{{"installedMicroAppsJson", "not json"}}, false},
  };
  for (const auto& c : cases) {
    // Building from the flat record already applies the reading rules, so the stored check sees
    // cleaned values: the string "true" for `webauthnEnabled` has gone by then and cannot cause a
    // row.
    Json section = sectionFromMeta(c.key, c.flat);
    EXPECT_EQ(sectionIsStored(c.key, section), c.stored) << c.key << " " << c.flat.dump() << " → " << section.dump();
  }
}

TEST(VaultMetaSections, FlatMappingRoundTrips) {
  // The fields ending in `Json`, and the checklist ids, are JSON text and are compared as strings.
  // They must be written as the serializer prints them: no spaces and keys sorted, which is why
  // `activePlanId` comes before `v`.
  VaultMeta meta = {{"vaultId", "v"}, {"displayName", "n"}, {"saltHex", "s"}, {"createdAt", 1},
                    {"keyDid", "did:key:z"}, {"keyDidRotationEpoch", 2}, {"thresholdIntegrityMacB64", "m"},
                    {"thresholdIntegrityThresholdHashB64", "h"}, {"thresholdIntegrityDidHashB64", "d"},
                    {"thresholdIntegrityComputedAt", 3}, {"onboardingChecklistCompletedIds", "[\"a\"]"},
                    {"featureTogglesJson", "{\"f\":true}"}, {"duressPinEnabled", true},
                    {"legacyPrefsJson", "{\"activePlanId\":\"p\",\"v\":1}"}};
  std::map<std::string, Json> sections;
  // Builds a section for every store key, including those with no field in `meta`, so that
  // defaults take part in the flattening too.
  for (const auto& key : vaultMetaStoreKeyList()) sections[key] = sectionFromMeta(key, meta);
  auto flat = flattenSections(sections);
  ASSERT_TRUE(flat);
  // Checks one direction only: each input field must come back, while the flat record may hold
  // more. Indexing a missing key inserts null, which then differs from the expected value and
  // fails.
  for (auto it = meta.begin(); it != meta.end(); ++it) EXPECT_EQ((*flat)[it.key()], *it) << it.key();
  EXPECT_EQ((*flat)["thresholdK"], 2);
  // Defaults are not all flattened alike: `thresholdK` appears as 2 although no threshold field
  // was given, but the threshold rotation epoch is left out. `contains` is used because
  // `operator[]` would add the key being tested for.
  EXPECT_FALSE(flat->contains("thresholdRotationEpoch"));
  EXPECT_EQ((*flat)["expiryReminderOffsetsDays"], Json({90, 30, 7}));
}

TEST(VaultMetaHelpers, ExpiryOffsetsAndFeeds) {
  // 400 and 0 lie outside 1 to 365, 1.5 is not an integer, and the second 7 is a duplicate. That
  // leaves 90, 30, 7, 3, 2, 1 in descending order, and the limit of five cuts off the 1.
  EXPECT_EQ(normalizeExpiryReminderOffsets(Json({7, 400, 30, 7, 1.5, 0, 1, 2, 3, 90})),
            (std::vector<int>{90, 30, 7, 3, 2}));
  // Unlike normalizing, validating repairs nothing: it returns the message for the user, or no
  // value when the offsets are acceptable. Both ends of the range, 1 and 365, are allowed.
  EXPECT_EQ(validateExpiryReminderOffsets(Json::array()), "At least one reminder offset is required.");
  EXPECT_EQ(validateExpiryReminderOffsets(Json({1, 2, 3, 4, 5, 6})), "At most 5 offsets are allowed.");
  EXPECT_EQ(validateExpiryReminderOffsets(Json({1, 366})), "Each offset must be between 1 and 365 days.");
  EXPECT_EQ(validateExpiryReminderOffsets(Json({1, 365})), std::nullopt);
  // An empty list yields 90, the largest of the default offsets, so a caller gets a usable
  // look-ahead even without configured offsets.
  EXPECT_EQ(largestExpiryReminderOffset({}), 90);
  EXPECT_EQ(feedKeyMetaKey("f", "publisher"), "feed.content_key.f");
  EXPECT_EQ(feedKeyMetaKey("f", "subscriber"), "feed.subscribed_key.f");
  EXPECT_TRUE(isFeedMetaKey(feedRelayChannelMetaKey("f")));
  // The `feed.` prefix alone is not enough; the key has to start with one of the known feed
  // prefixes.
  EXPECT_FALSE(isFeedMetaKey("feed.other.f"));
  EXPECT_EQ(unwrapFeedOpaque(wrapFeedOpaque(Json{{"a", 1}})), Json({{"a", 1}}));
  // Tags are trimmed, and blank or non-string entries are dropped, leaving "x". If nothing
  // remains, as in the next check, the tagged audience is rejected instead of becoming one with no
  // tags.
  EXPECT_EQ(parseFeedAudience(Json{{"mode", "tagged"}, {"audienceTags", {" x ", "  ", 3}}}),
            Json({{"mode", "tagged"}, {"audienceTags", {"x"}}}));
  EXPECT_EQ(parseFeedAudience(Json{{"mode", "tagged"}, {"audienceTags", {" "}}}), std::nullopt);
  EXPECT_EQ(feedAudienceFromColumns("tagged", "[\"a\"]"), Json({{"mode", "tagged"}, {"audienceTags", {"a"}}}));
  // The tags column holds JSON text. Text that does not parse gives no audience rather than an
  // exception.
  EXPECT_EQ(feedAudienceFromColumns("tagged", "{"), std::nullopt);
  EXPECT_EQ(onboardingChecklistId("document"), "doc-passport");
  // Pins the size of the portable list, so adding a section to it or removing one has to be a
  // deliberate change here as well.
  EXPECT_EQ(portableVaultMetaKeys().size(), 13u);
}

TEST_F(VaultMetaStoreTest, MissingIdentity) {
  EXPECT_FALSE(store.getVaultMeta("v1abc"));
  EXPECT_FALSE(store.hasVaultMeta("v1abc"));
  expectMessage([&] { store.updateVaultMeta("v1abc", {{"syncEnabled", true}}); }, kVaultMetaNotFound);
  expectMessage([&] { store.assertEnrolledReplica("v1abc"); }, kNotEnrolledReplica);
  expectMessage([&] { store.upsertVaultMeta("v1abc", {{"syncEnabled", true}}); }, kIdentityRequired);
  EXPECT_FALSE(row("sync"));  // rolled back with the failed write
  // Shows that the two lookups ask different questions. `hasVaultMeta` is satisfied by an existing
  // identity row, while `getVaultMeta` also needs that row to be readable, and version 2 is not.
  store.upsertMetaSectionRaw("v1abc", "identity", Json{{"v", 2}});
  EXPECT_TRUE(store.hasVaultMeta("v1abc"));
  EXPECT_FALSE(store.getVaultMeta("v1abc"));
}

TEST_F(VaultMetaStoreTest, PatchesRewriteOnlyTouchedSections) {
  seedIdentity();
  // This unreadable row reads as defaults, so the patch below builds on `reportEnabled` true and
  // the stored false is not carried over.
  store.upsertMetaSectionRaw("v1abc", "prefs.health", Json{{"v", 2}, {"reportEnabled", false}});
  // `junk` is a tracer: the reading rules would drop it, so it survives only if the patch never
  // rewrites this row.
  store.upsertMetaSectionRaw("v1abc", "prefs.security", Json{{"v", 1}, {"retentionDays", 30}, {"junk", 1}});
  // Moving the clock between seeding and patching lets the timestamps tell rewritten rows (2000)
  // from untouched ones (1000).
  clock = 2000;
  // Touches two sections in one patch. The field `unknown` belongs to no section and is ignored
  // without an error.
  store.updateVaultMeta("v1abc", {{"healthAutoScanOnOpen", false}, {"lastHubOutboxSeq", 42}, {"unknown", 1}});
  EXPECT_EQ(row("prefs.health"), Json({{"v", 1}, {"reportEnabled", true}, {"staleThresholdMonths", 12},
                                       {"autoScanOnOpen", false}, {"suggestTagsEnabled", true}}));
  EXPECT_EQ(row("prefs.security"), Json({{"v", 1}, {"retentionDays", 30}, {"junk", 1}}));  // untouched
  EXPECT_EQ(store.getMetaSectionRowUpdatedAt("v1abc", "prefs.health"), 2000);
  EXPECT_EQ(store.getMetaSectionRowUpdatedAt("v1abc", "prefs.security"), 1000);
  auto meta = store.getVaultMeta("v1abc");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["lastHubOutboxSeq"], 42);
  EXPECT_EQ((*meta)["securityLogRetentionDays"], 30);

  store.updateVaultMeta("v1abc", {{"syncEnabled", true}});
  // A null in a patch removes the field. The sync section held `enabled` true and the sequence 42;
  // with the first set to false and the second removed it carries nothing, so its row is deleted.
  store.updateVaultMeta("v1abc", {{"syncEnabled", false}, {"lastHubOutboxSeq", nullptr}});
  EXPECT_FALSE(row("sync"));
  // The other health fields already equal their defaults, so restoring this one makes the whole
  // section default and its row goes.
  store.updateVaultMeta("v1abc", {{"healthAutoScanOnOpen", true}});
  EXPECT_FALSE(row("prefs.health"));
  store.updateVaultMeta("v1abc", {{"expiryReminderOffsetsDays", {30, 90, 7}}});
  EXPECT_TRUE(row("prefs.expiry"));
  store.updateVaultMeta("v1abc", {{"expiryReminderOffsetsDays", {90, 30, 7}}});
  EXPECT_FALSE(row("prefs.expiry"));
  // Removing the salt leaves the identity unreadable, so the patch fails as a whole. The checks
  // below make sure that neither the valid sync change nor a damaged identity was written.
  expectMessage([&] { store.updateVaultMeta("v1abc", {{"saltHex", nullptr}, {"syncEnabled", true}}); },
                kIdentityRequired);
  EXPECT_FALSE(row("sync"));
  EXPECT_EQ(row("identity"), kIdentity);
}

TEST_F(VaultMetaStoreTest, IntegrityVersionTwoWithoutMacIsDeletedAtNextWrite) {
  seedIdentity();
  store.upsertMetaSectionRaw("v1abc", "threshold.integrity",
                             Json{{"v", 2}, {"thresholdHashB64", "h"}, {"didHashB64", "d"}, {"computedAt", 5},
                                  {"macB64", ""}});
  // Flattening leaves out the empty MAC. This decides the next step, as a patch rebuilds the
  // section from the flat record and the presence of the MAC field selects the version.
  auto meta = store.getVaultMeta("v1abc");
  EXPECT_FALSE(meta->contains("thresholdIntegrityMacB64"));
  store.updateVaultMeta("v1abc", {{"thresholdIntegrityComputedAt", 6}});
  EXPECT_TRUE(row("threshold.integrity"));  // rewritten as version 1 (no MAC field in the record)
  EXPECT_EQ((*row("threshold.integrity"))["v"], 1);
  // Now the field is present but empty, so the rebuilt section is version 2 without a MAC. Such a
  // section is not stored, and the row is deleted.
  store.updateVaultMeta("v1abc", {{"thresholdIntegrityMacB64", ""}});
  EXPECT_FALSE(row("threshold.integrity"));
}

// Concurrent patches of the same section: each is read and written inside one transaction, so
// none of them is lost.
TEST_F(VaultMetaStoreTest, ConcurrentPatchesKeepEachOthersChanges) {
  seedIdentity();
  std::vector<std::thread> threads;
  // Threads 0 and 2 write the finding count (1 and 3), threads 1 and 3 the scan time (2 and 4).
  // Capturing `i` by value gives each thread its own number. An exception leaving a thread would
  // end the test program instead of failing this one test.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      store.updateVaultMeta("v1abc", {{i % 2 ? "healthLastScanAt" : "healthLastScanFindingCount", i + 1}});
    });
  // The threads use the fixture's store and clock, so they must finish before the row is read and
  // before the fixture is destroyed.
  for (auto& t : threads) t.join();
  auto health = row("prefs.health");
  ASSERT_TRUE(health);
  // The last writer of each field depends on scheduling, so only the presence of both fields is
  // checked. A patch working from a stale read could have erased the other field.
  EXPECT_TRUE(health->contains("lastScanAt"));
  EXPECT_TRUE(health->contains("lastScanFindingCount"));
}

TEST_F(VaultMetaStoreTest, ExportReducesIdentityAndDuress) {
  store.upsertMetaSectionRaw("v1abc", "identity",
                             Json{{"v", 1}, {"vaultId", "v1abc"}, {"displayName", "Home"}, {"saltHex", "00ff"},
                                  {"createdAt", 1}, {"verifierCiphertext", "secret"}, {"vaultKind", "password"}});
  store.upsertMetaSectionRaw("v1abc", "prefs.duress",
                             Json{{"v", 1}, {"enabled", true}, {"verifierCiphertext", "c"}, {"decoyVaultId", "d"}});
  // An unreadable payload is still exported, but after parsing, so the receiver gets the default
  // section (12 stale months) and not this string.
  store.upsertMetaSectionWithUpdatedAt("v1abc", "prefs.health", "not-an-object", 5000);
  // The inner `dump()` makes the stored value a JSON string containing JSON, the form in which the
  // feed export below is expected to pass it on.
  store.upsertMetaSectionWithUpdatedAt("v1abc", "feed.content_key.f1", Json(Json{{"k", 1}}.dump()), 7000);
  auto all = store.listMetaSectionsUpdatedSince("v1abc", {"identity", "prefs.duress", "prefs.health"}, 0);
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, Json> byKey;
  for (const auto& r : all) byKey[r.storeKey] = r.payload;
  // The export drops the verifier ciphertext and the vault kind from the identity; the duress
  // section keeps only its version and `enabled`.
  EXPECT_EQ(byKey["identity"],
            Json({{"v", 1}, {"vaultId", "v1abc"}, {"displayName", "Home"}, {"saltHex", "00ff"}, {"createdAt", 1}}));
  EXPECT_EQ(byKey["prefs.duress"], Json({{"v", 1}, {"enabled", true}}));
  EXPECT_EQ(byKey["prefs.health"]["staleThresholdMonths"], 12);
  // The watermark is exclusive. The identity was written at exactly 1000 and is left out, while
  // the health row at 5000 is returned.
  auto since = store.listMetaSectionsUpdatedSince("v1abc", {"identity", "prefs.health"}, 1000);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].storeKey, "prefs.health");
  EXPECT_TRUE(store.listMetaSectionsUpdatedSince("v1abc", {}, 0).empty());
  auto feeds = store.listFeedMetaSectionsUpdatedSince("v1abc", 6000);
  ASSERT_EQ(feeds.size(), 1u);
  // The feed value is not interpreted: its text is carried unchanged inside a `feedOpaque`
  // wrapper, which makes the payload an object.
  EXPECT_EQ(feeds[0].payload, Json({{"feedOpaque", "{\"k\":1}"}}));
  EXPECT_EQ(feeds[0].updatedAt, 7000);
  // A key outside the section list is skipped rather than reported, so one entry remains.
  EXPECT_EQ(store.getMetaSections("v1abc", {"prefs.duress", "bogus"}).size(), 1u);
  EXPECT_EQ(store.getMetaSections("v1abc", {}), Json::object());
}

TEST_F(VaultMetaStoreTest, ImportKeepsDeviceStateAndDropsTheRest) {
  seedIdentity();
  // Fills sections that an import treats differently: the default vault wrap and sync device id
  // are to disappear, the threshold share, sync switch and last export time are to survive.
  store.updateVaultMeta("v1abc", {{"defaultVaultWrapCiphertextB64", "c"}, {"defaultVaultWrapIvB64", "i"},
                                    {"deviceThresholdShareDevCiphertextB64", "dc"},
                                    {"deviceThresholdShareDevIvB64", "di"}, {"syncDeviceId", "dev-1"},
                                    {"syncEnabled", true}, {"lastBackupExportAt", 77}});
  Json backup = {{"identity", Json{{"v", 1}, {"vaultId", "v1abc"}, {"displayName", "Restored"}, {"saltHex", "aa"},
                                   {"createdAt", 2}}},
                 {"prefs.health", Json{{"v", 1}, {"staleThresholdMonths", 24}}},
                 {"sync", Json{{"v", 1}, {"deviceId", "evil"}}}};
  store.importPortableMetaSections("v1abc", backup);
  auto meta = store.getVaultMeta("v1abc");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["displayName"], "Restored");
  EXPECT_EQ((*meta)["healthStaleThresholdMonths"], 24);
  EXPECT_EQ((*meta)["syncEnabled"], true);
  EXPECT_EQ((*meta)["lastBackupExportAt"], 77);
  EXPECT_EQ((*meta)["deviceThresholdShareDevCiphertextB64"], "dc");
  // Neither the earlier "dev-1" nor the id in the backup may remain, while `syncEnabled` in the
  // same section is kept.
  EXPECT_FALSE(meta->contains("syncDeviceId"));
  EXPECT_FALSE(row("device.defaultVault"));
  expectMessage([&] { store.importPortableMetaSections("v1abc", {{"prefs.health", Json{{"v", 1}}}}); },
                kBackupMissingIdentity);
}

// A threshold record that fails the consistency check must leave the vault exactly as it was.
TEST_F(VaultMetaStoreTest, FailedImportWritesNothing) {
  seedIdentity();
  store.updateVaultMeta("v1abc", {{"keyDid", "did:key:zOld"}, {"healthLastScanAt", 5}});
  // The backup would replace the key DID and has no health section, so both fields patched above
  // help to reveal a partial import when the records are compared.
  auto before = store.getVaultMeta("v1abc");
  Json backup = {{"identity", kIdentity},
                 {"threshold", Json{{"v", 1}, {"passwordShareCiphertextB64", "c"}, {"passwordShareIvB64", "i"},
                                    {"polynomialVersion", 3}, {"rotationEpoch", 3}}},
                 {"did", Json{{"v", 1}, {"keyDid", "did:key:zNew"}, {"rotationEpoch", 1}}},
                 {"threshold.integrity", Json{{"v", 1}, {"thresholdHashB64", "wrong"}, {"didHashB64", "wrong"},
                                              {"computedAt", 9}, {"rotationEpoch", 3}, {"polynomialVersion", 3}}}};
  expectMessage([&] { store.importPortableMetaSections("v1abc", backup); }, keys::kIntegrityFailed);
  EXPECT_EQ(store.getVaultMeta("v1abc"), before);
  // Looks at the raw row too, because a leftover threshold row is the direct sign that some
  // section was written before the check failed.
  EXPECT_FALSE(row("threshold"));
}

}  // namespace
}  // namespace obx::core::vaults
