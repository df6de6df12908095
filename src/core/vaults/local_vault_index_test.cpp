/*
 * Exercises the local vault index against a real file system and real vault databases, with a
 * fixed clock. A shared fixture wires one index to its stores, the metadata store and an event
 * bus. The tests read results back through the index, the metadata store, the bus or the files on
 * disk. Some steps close the active database or reset the index's cache first, so that what
 * follows doesn't rest on state held in memory. Within a test the order of calls matters, since
 * later checks build on entries made earlier.
 */
#include "core/vaults/local_vault_index.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/data/data_test_support.h"
#include "core/events/test_support.h"
#include "core/util/bytes.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

using util::base58btcEncode;

using data::testing_support::DataEnv;

// Both texts are compared literally with the thrown message, so a change of wording in the index
// must be repeated here.
const std::string kInvalid = "Vault name must be 1–64 characters.";
const std::string kDuplicate = "A vault with this name already exists on this device. Choose a different name.";

// Members are built in declaration order and the later ones refer to the earlier, so `env` has to
// come first and `index` last. The lambda is the index's clock: it always answers 5000, which is
// why that number turns up as `createdAt`, `removedAt` and the guide's update time below.
struct LocalVaultIndexTest : ::testing::Test {
  DataEnv env;
  platform::KvStoreService stores{env.fs};
  VaultMetaStore meta{env.client};
  events::VaultEventBus bus;
  LocalVaultIndex index{stores, env.fs, env.client, meta, bus, [] { return int64_t{5000}; }};

  // Returns the message of the `Error` that `fn` throws, or an empty text when it throws nothing,
  // so comparing with an expected message also fails when the call succeeds. Other exception types
  // pass through and fail the test.
  std::string errorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST(VaultIds, DerivedFromKeyDidOrRandom) {
  const std::string did = "did:key:zDnaeTestKey";
  EXPECT_EQ(deriveVaultIdFromKeyDid(did), deriveVaultIdFromKeyDid(did));
  EXPECT_NE(deriveVaultIdFromKeyDid(did), deriveVaultIdFromKeyDid(did + "x"));
  // `rfind` with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(deriveVaultIdFromKeyDid(did).rfind("v1", 0), 0u);
  EXPECT_NE(generateRandomVaultId(), generateRandomVaultId());
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(deriveVaultIdFromKeyDid("abc"),
            "v1" + base58btcEncode(Bytes{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d,
                                         0xae, 0x22, 0x23}));
}

TEST(VaultNames, ValidationAndSlug) {
  // One name and what validation should return for it. An empty `expected` marks refusal, which is
  // unambiguous because a valid name has at least one character.
  struct Case {
    std::string name;
    std::string expected;  // empty: refused
  };
  // The limit counts after trimming: 64 letters with a space on each side are 66 characters as
  // typed, yet pass as 64.
  const std::vector<Case> cases = {
      {"  Work  ", "Work"},
      {"   ", ""},
      {std::string(64, 'a'), std::string(64, 'a')},
      {" " + std::string(64, 'a') + " ", std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      // 32 characters outside the BMP are 64 UTF-16 code units; 33 are 66.
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "\xF0\x9F\x94\x91"; return s; }(),
       [] { std::string s; for (int i = 0; i < 32; ++i) s += "\xF0\x9F\x94\x91"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "\xF0\x9F\x94\x91"; return s; }(), ""},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      try {
        validateVaultDisplayName(c.name);
        // Reached only when validation accepted a name it should refuse; without it, a missing
        // exception would go unnoticed.
        ADD_FAILURE() << c.name;
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), kInvalid);
      }
    } else {
      EXPECT_EQ(validateVaultDisplayName(c.name), c.expected);
    }
  }
  // Letters are lowered, each run of other characters becomes a single dash, and none stays at
  // either end: " -- " gives one dash and "! " gives nothing.
  EXPECT_EQ(vaultNameToSlug("  My Work -- Vault! "), "my-work-vault");
  // With no usable character left, the slug falls back to a fixed word instead of being empty.
  EXPECT_EQ(vaultNameToSlug("***"), "vault");
  // Slugs are cut at 48 characters, shorter than the 64 a display name may have.
  EXPECT_EQ(vaultNameToSlug(std::string(60, 'b')), std::string(48, 'b'));
}

TEST_F(LocalVaultIndexTest, CreateRenameAndUniqueness) {
  EXPECT_TRUE(index.listLocalVaultIndex().empty());
  // The name is trimmed before it is stored, while the id is taken as given.
  auto work = index.createVaultRecord(" Work ", "v1work");
  EXPECT_EQ(work.displayName, "Work");
  // 32 hex digits are a salt of 16 bytes.
  EXPECT_EQ(work.saltHex.size(), 32u);
  EXPECT_EQ(index.getVaultSaltHex("v1work"), work.saltHex);
  // Creation also writes the vault's metadata, where the first-steps guide starts as pending and
  // is stamped by the clock.
  auto m = meta.getVaultMeta("v1work");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["onboardingGuideStatus"], "pending");
  EXPECT_EQ((*m)["onboardingGuideUpdatedAt"], 5000);
  // Names are compared trimmed and without regard to case. The id is a new one in both calls, so
  // it is the name alone that gets them refused.
  EXPECT_EQ(errorOf([&] { index.createVaultRecord("work ", "v1other"); }), kDuplicate);
  EXPECT_EQ(errorOf([&] { index.createVaultRecord("WORK", "v1other"); }), kDuplicate);
  index.createVaultRecord("Home", "v1home");
  // A vault doesn't clash with itself: its own name in other letters is accepted, but the stored
  // spelling is kept and returned.
  EXPECT_EQ(index.renameLocalVaultDisplayName("v1work", "WORK"), "Work");
  EXPECT_EQ(index.getLocalVaultDisplayName("v1work"), "Work");
  EXPECT_EQ(errorOf([&] { index.renameLocalVaultDisplayName("v1work", "home"); }), kDuplicate);
  EXPECT_EQ(index.renameLocalVaultDisplayName("v1work", " Office "), "Office");
  EXPECT_EQ(index.getLocalVaultDisplayName("v1work"), "Office");
  EXPECT_EQ(index.getLocalVaultIndexEntry("v1work")->displayName, "Office");
  // Two messages exist for an unknown vault: renaming reports `kNoLocalVault`, while asking for
  // the salt reports `kNoLocalVaultCreateFirst`.
  EXPECT_EQ(errorOf([&] { index.renameLocalVaultDisplayName("v1none", "Else"); }), kNoLocalVault);
  EXPECT_EQ(errorOf([&] { index.getVaultSaltHex("v1none"); }), kNoLocalVaultCreateFirst);

  // The file holds the entries after every change and reloads them.
  index.resetHostLocalVaultIndexStoreCache();
  stores.release(kLocalVaultIndexPath);
  auto reloaded = index.listLocalVaultIndex();
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[0].id, "v1home");  // equal createdAt: the file's order
  EXPECT_EQ(reloaded[1].displayName, "Office");
}

TEST_F(LocalVaultIndexTest, HealAndPruneAtStart) {
  // Three database files and an empty index: the two that hold a vault are listed.
  meta.upsertIdentitySection("v1a", Json{{"vaultId", "v1a"}, {"displayName", "A"}, {"saltHex", "aa"}, {"createdAt", 2}});
  meta.upsertIdentitySection("v1b", Json{{"vaultId", "v1b"}, {"displayName", "B"}, {"saltHex", "bb"}, {"createdAt", 1},
                                         {"vaultKind", "default"}});
  // Opening creates a database file without any identity section, which is the case healing has to
  // skip.
  env.client.openVaultDb("v1empty");
  env.client.closeActiveVaultDb();
  index.healLocalVaultIndexFromHostVaultFiles();
  // v1a was written first but has `createdAt` 2, so v1b with 1 comes ahead of it.
  auto entries = index.listLocalVaultIndex();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "v1b");  // by createdAt
  EXPECT_EQ(entries[0].vaultKind, "default");
  EXPECT_EQ(entries[1].id, "v1a");

  // A non-empty index is left alone: the empty database stays unlisted.
  index.removeLocalVaultIndex("v1a");
  // The database of v1a is still on disk after its entry was removed, so a heal that ran on a
  // non-empty index would bring it back and the size would be 2.
  index.healLocalVaultIndexFromHostVaultFiles();
  EXPECT_EQ(index.listLocalVaultIndex().size(), 1u);

  // An entry whose file was removed by hand is pruned; one whose database cannot be opened is kept.
  index.upsertLocalVaultIndex({"v1gone", "Gone", 3});
  index.upsertLocalVaultIndex({"v1broken", "Broken", 4});
  env.client.closeActiveVaultDb();
  std::filesystem::create_directories(env.dbFile("v1broken").parent_path());
  // Text in place of an SQLite header makes the open fail. That differs from a missing file: the
  // vault may still exist, so its entry must survive.
  std::ofstream(env.dbFile("v1broken")) << "this is not a database file, not at all, no sqlite header here";
  // The result is the number of entries dropped: v1gone only.
  EXPECT_EQ(index.pruneUnreadableLocalVaultIndexEntries(), 1);
  std::vector<std::string> ids;
  for (const auto& e : index.listLocalVaultIndex()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v1b", "v1broken"}));
  // Checking whether a vault can be read must not create its file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(env.dbFile("v1gone")));
  // Pruning works on entries. A database without one, such as that of v1a, is left on disk.
  EXPECT_TRUE(std::filesystem::exists(env.dbFile("v1a")));
}

// After an upgrade the entries lack their kind: one refresh fills it from each vault's metadata
// ("password" when it has none) and drops an entry whose database holds no vault.
TEST_F(LocalVaultIndexTest, RegistryRefreshBackfills) {
  meta.upsertIdentitySection("v1a", Json{{"vaultId", "v1a"}, {"displayName", "A"}, {"saltHex", "aa"}, {"createdAt", 1}});
  meta.upsertIdentitySection("v1d", Json{{"vaultId", "v1d"}, {"displayName", "D"}, {"saltHex", "dd"}, {"createdAt", 2},
                                         {"vaultKind", "default"}});
  // The key DID is put only into the metadata, so finding it in the profile below shows that the
  // refresh copied it over.
  meta.updateVaultMeta("v1a", Json{{"keyDid", "did:key:zA"}});
  index.upsertLocalVaultIndex({"v1a", "A", 1});
  index.upsertLocalVaultIndex({"v1d", "D", 2});
  // v1x has an entry but no stored identity, so the refresh drops it and two of the three profiles
  // remain.
  index.upsertLocalVaultIndex({"v1x", "X", 3});
  EXPECT_FALSE(index.areProfilesReady());
  index.initVaultRegistry();
  EXPECT_TRUE(index.areProfilesReady());
  auto profiles = index.getVaultProfiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].vaultKind, "password");
  EXPECT_EQ(profiles[0].keyDid, "did:key:zA");
  EXPECT_EQ(profiles[1].vaultKind, "default");
  // The field is optional, and an empty optional doesn't equal false. The check therefore demands
  // that a default vault without a stored setting gets an explicit false.
  EXPECT_EQ(profiles[1].defaultVaultBiometricEnabled, false);
  EXPECT_EQ(env.client.getActiveVaultId(), std::nullopt);  // databases opened for the backfill are closed
  // Clears the list held for display, not the index: the entry of v1d can still be changed and
  // read afterwards.
  index.clearLocalVaultListState();
  EXPECT_TRUE(index.getVaultProfiles().empty());
  index.setLocalVaultIndexKind("v1d", "default", true);
  EXPECT_EQ(index.getLocalVaultIndexEntry("v1d")->defaultVaultBiometricEnabled, true);
}

TEST_F(LocalVaultIndexTest, CreateFromKeyMaterial) {
  // Key material nests its public keys under `didKeys`; the checks below follow them into the flat
  // metadata fields.
  Json material = {{"keyDid", "did:key:zMaterial"},
                   {"saltHex", "ab"},
                   {"syncEnabled", true},
                   {"didKeys", {{"signPublicKeyMultibase", "zS"}, {"agreePublicKeyMultibase", "zA"},
                                {"signPublicKeyJwk", {{"kty", "EC"}}}}}};
  std::string id = index.createVaultFromKeyMaterial("Shared", material);
  // The id follows from the key DID, so the same key material leads to the same vault id wherever
  // it is used.
  EXPECT_EQ(id, deriveVaultIdFromKeyDid("did:key:zMaterial"));
  auto m = meta.getVaultMeta(id);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["keyDidSignPublicKeyMultibase"], "zS");
  EXPECT_EQ((*m)["keyDidAgreePublicKeyMultibase"], "zA");
  // The JWK is stored as compact JSON text, not as a nested object.
  EXPECT_EQ((*m)["keyDidSignPublicKeyJwkJson"], "{\"kty\":\"EC\"}");
  EXPECT_EQ((*m)["syncEnabled"], true);
  EXPECT_EQ(index.getLocalVaultIndexEntry(id)->keyDid, "did:key:zMaterial");
  ASSERT_EQ(index.getVaultProfiles().size(), 1u);
  // The same material would also give an id that is already taken, yet the error reported is the
  // one about the name.
  EXPECT_EQ(errorOf([&] { index.createVaultFromKeyMaterial(" shared", material); }), kDuplicate);
}

// Every change of an entry is published on the bus, with the entry's id as the envelope's vault.
TEST_F(LocalVaultIndexTest, IndexChangesArePublished) {
  std::vector<std::pair<std::string, std::string>> patched;  // (vault, name) the session was told
  // The first hook tells the index which vault the session has unlocked; the second is told the
  // new name after a rename.
  index.setSessionHooks({[] { return std::optional<std::string>("v1home"); },
                         [&](const std::string& id, const std::string& name) { patched.emplace_back(id, name); }});
  // One action and the event types it should publish, in order. An empty `types` with a null
  // `check` means the action must publish nothing.
  struct Step {
    std::string what;
    std::function<void()> run;
    std::vector<std::string> types;
    std::function<void(const std::vector<events::VaultEventEnvelope>&)> check;
  };
  // The steps run in this order on one index, and each starts from what the previous ones left:
  // "same key DID" is a no-op only because the step before it set that DID.
  const std::vector<Step> steps = {
      {"create", [&] { index.createVaultRecord("Home", "v1home"); },
       {"VaultCreated", "LocalVaultIndexEntryCreated"},
       [](const auto& e) {
         EXPECT_EQ(e[0].vaultId, "v1home");
         EXPECT_EQ(e[0].payload["meta"]["displayName"], "Home");
         EXPECT_EQ(e[0].payload["meta"]["onboardingGuideStatus"], "pending");
         // The whole object is compared, so fields that aren't set, such as the key DID and the
         // kind, must be left out rather than written as null.
         EXPECT_EQ(e[0].payload["indexEntry"], (Json{{"id", "v1home"}, {"displayName", "Home"}, {"createdAt", 5000}}));
         EXPECT_EQ(e[1].aggregateType, "local-vault-index");
         EXPECT_EQ(e[1].aggregateId, "v1home");
         EXPECT_EQ(e[1].payload["entry"]["displayName"], "Home");
       }},
      {"rename", [&] { index.renameLocalVaultDisplayName("v1home", " Family "); },
       {"LocalVaultIndexEntryUpdated"},
       [](const auto& e) {
         EXPECT_EQ(e[0].payload["entry"]["displayName"], "Family");
         EXPECT_EQ(e[0].payload["changedFields"], Json::array({"displayName"}));
       }},
      {"rename to the same name in other letters", [&] { index.renameLocalVaultDisplayName("v1home", "FAMILY"); },
       {}, nullptr},
      {"key DID", [&] { index.setLocalVaultIndexKeyDid("v1home", "did:key:zHome"); },
       {"LocalVaultIndexEntryUpdated"},
       [](const auto& e) {
         EXPECT_EQ(e[0].payload["entry"]["keyDid"], "did:key:zHome");
         EXPECT_EQ(e[0].payload["changedFields"], Json::array({"keyDid"}));
       }},
      {"same key DID", [&] { index.setLocalVaultIndexKeyDid("v1home", "did:key:zHome"); }, {}, nullptr},
      {"kind", [&] { index.setLocalVaultIndexKind("v1home", "default", false); },
       {"LocalVaultIndexEntryUpdated"},
       [](const auto& e) {
         // The biometric setting had no value before, so going to false counts as a change and
         // both fields are named.
         EXPECT_EQ(e[0].payload["changedFields"], Json::array({"vaultKind", "defaultVaultBiometricEnabled"}));
       }},
      {"biometric only", [&] { index.setLocalVaultIndexKind("v1home", "default", true); },
       {"LocalVaultIndexEntryUpdated"},
       [](const auto& e) { EXPECT_EQ(e[0].payload["changedFields"], Json::array({"defaultVaultBiometricEnabled"})); }},
      {"same kind", [&] { index.setLocalVaultIndexKind("v1home", "default", true); }, {}, nullptr},
      {"kind of a missing entry", [&] { index.setLocalVaultIndexKind("v1none", "password", std::nullopt); }, {}, nullptr},
      {"prune an entry without a vault",
       [&] {
         // The upsert itself publishes nothing: the step expects just the removal that pruning
         // causes.
         index.upsertLocalVaultIndex({"v1gone", "Gone", 3});
         env.client.closeActiveVaultDb();
         index.pruneUnreadableLocalVaultIndexEntries();
       },
       {"LocalVaultIndexEntryRemoved"},
       [](const auto& e) {
         EXPECT_EQ(e[0].vaultId, "v1gone");
         EXPECT_EQ(e[0].payload["removedAt"], 5000);
       }},
      {"backfill drops an entry without a vault",
       [&] {
         index.upsertLocalVaultIndex({"v1stale", "Stale", 4});
         index.refreshLocalVaultList();
       },
       {"LocalVaultIndexEntryRemoved"}, [](const auto& e) { EXPECT_EQ(e[0].vaultId, "v1stale"); }},
  };
  // A fresh recorder is set up before each action, so the events of earlier steps don't mix with
  // its own.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    events::testing::Recorder recorder(bus);
    step.run();
    std::vector<std::string> types;
    for (const auto& e : recorder.events) types.emplace_back(e.type());
    EXPECT_EQ(types, step.types);
    // The checks index straight into the events, so they run only once the types, and with them
    // the count, have matched.
    if (step.check && types == step.types) step.check(recorder.events);
  }
  // Just one call reached the session: neither creating the vault nor renaming it to "FAMILY"
  // reports a name.
  EXPECT_EQ(patched, (std::vector<std::pair<std::string, std::string>>{{"v1home", "Family"}}));
  // Creating and renaming refresh the shown list.
  ASSERT_EQ(index.getVaultProfiles().size(), 1u);
  EXPECT_EQ(index.getVaultProfiles()[0].displayName, "Family");
}

// A vault opened only to be renamed is closed again; the session's or the open vault stays open.
TEST_F(LocalVaultIndexTest, RenameClosesOnlyWhatItOpened) {
  index.createVaultRecord("Home", "v1home");
  index.createVaultRecord("Work", "v1work");
  for (const char* id : {"v1home", "v1work"}) {  // complete entries: the list refresh opens neither
    index.setLocalVaultIndexKeyDid(id, std::string("did:key:z") + id);
    index.setLocalVaultIndexKind(id, "password", std::nullopt);
  }
  // The hook captures this variable by reference, so assigning it later changes which vault the
  // index takes as unlocked.
  std::optional<std::string> unlocked;
  index.setSessionHooks({[&] { return unlocked; }, nullptr});
  // With nothing open and no session, the rename has to open v1home itself and close it again.
  env.client.closeActiveVaultDb();
  index.renameLocalVaultDisplayName("v1home", "Family");
  EXPECT_EQ(env.client.getActiveVaultId(), std::nullopt);
  // Here the vault was already open before the rename, so it must stay open although no session
  // claims it.
  env.client.openVaultDb("v1work");
  index.renameLocalVaultDisplayName("v1work", "Office");
  EXPECT_EQ(env.client.getActiveVaultId(), "v1work");
  // v1work is still the open database at this point. Renaming the session's vault switches to
  // v1home, and that one remains active.
  unlocked = "v1home";
  index.renameLocalVaultDisplayName("v1home", "Home again");
  EXPECT_EQ(env.client.getActiveVaultId(), "v1home");
}


TEST_F(LocalVaultIndexTest, MarkedEntriesAreKeptButNotListedAndOlderFilesStillLoad) {
  // A file written before entries could carry a mark.
  const std::filesystem::path file = env.fs.baseDir() / "obx" / "local-vault-index.json";
  std::filesystem::create_directories(file.parent_path());
  // The file is an object keyed by vault id. It is written before the first call on the index, so
  // the first read loads it. v1old has no mark fields and must load as an ordinary entry.
  std::ofstream(file) << R"({"v1old":{"id":"v1old","displayName":"Old","createdAt":1,"vaultKind":"password"},)"
                         R"("v1gone":{"id":"v1gone","displayName":"Gone","createdAt":2,)"
                         R"("pendingOperation":"delete","pendingSecretKeyIds":["share-dev:v1gone"]}})";
  ASSERT_EQ(index.listLocalVaultIndex().size(), 1u);
  // The fields not named here keep their defaults, so equality also shows that no mark was read
  // into the entry.
  EXPECT_EQ(index.listLocalVaultIndex()[0], (LocalVaultIndexEntry{"v1old", "Old", 1, std::nullopt, "password"}));
  EXPECT_FALSE(index.getLocalVaultIndexEntry("v1gone"));
  // Marked entries, hidden from the list and from the lookup by id, are reached through this call,
  // along with the secret keys still to be dealt with.
  const auto pending = index.listPendingVaultOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].pendingOperation, "delete");
  EXPECT_EQ(pending[0].pendingSecretKeyIds, std::vector<std::string>{"share-dev:v1gone"});
  // A marked name is free; a listed one is not.
  EXPECT_EQ(index.assertUniqueLocalVaultDisplayName("gone"), "gone");
  EXPECT_EQ(errorOf([&] { index.assertUniqueLocalVaultDisplayName("OLD"); }), kDuplicate);
  // The mark round-trips through the file.
  index.markVaultDeletion("v1old", {"share-dev:v1old"});
  // Drops the cached entries, so the two checks that follow depend on the mark having reached the
  // file.
  index.resetHostLocalVaultIndexStoreCache();
  EXPECT_TRUE(index.listLocalVaultIndex().empty());
  EXPECT_EQ(index.listPendingVaultOperations().size(), 2u);
}

TEST_F(LocalVaultIndexTest, CreationWritesUnderATemporaryNameAndListsLast) {
  events::testing::Recorder recorder(bus);
  // The first half of creation writes the database under a "-creating" suffix. Until completion
  // there is no listed database id and no event, so a half-made vault isn't visible.
  const auto record = index.beginVaultCreation("  Home ", "v1home");
  EXPECT_EQ(record.displayName, "Home");
  const std::filesystem::path vaults = env.fs.baseDir() / "obx" / "vaults";
  EXPECT_TRUE(std::filesystem::exists(vaults / "v1home.db-creating"));
  EXPECT_FALSE(std::filesystem::exists(vaults / "v1home.db"));
  EXPECT_TRUE(index.listHostVaultDbIds().empty());
  EXPECT_EQ((*meta.getVaultMeta("v1home"))["saltHex"], record.saltHex);  // reads reach the temporary file
  EXPECT_TRUE(recorder.events.empty());

  // The caller supplies only the key DID and the kind. The id, name and creation time in the
  // finished entry come from the creation that was begun.
  LocalVaultIndexEntry listed;
  listed.keyDid = "did:key:zHome";
  listed.vaultKind = "password";
  const auto entry = index.completeVaultCreation("v1home", listed);
  EXPECT_EQ(entry, (LocalVaultIndexEntry{"v1home", "Home", 5000, "did:key:zHome", "password"}));
  EXPECT_FALSE(std::filesystem::exists(vaults / "v1home.db-creating"));
  EXPECT_TRUE(std::filesystem::exists(vaults / "v1home.db"));
  EXPECT_EQ(index.getLocalVaultIndexEntry("v1home"), entry);
  // The same salt is read back after the file took its final name, so completion kept the database
  // contents.
  EXPECT_EQ((*meta.getVaultMeta("v1home"))["saltHex"], record.saltHex);
  std::vector<std::string> types;
  for (const auto& e : recorder.events) types.emplace_back(e.type());
  EXPECT_EQ(types, (std::vector<std::string>{"VaultCreated", "LocalVaultIndexEntryCreated"}));

  // Taken back: nothing of it stays.
  index.beginVaultCreation("Work", "v1work");
  // Abandoning removes the temporary file and leaves no pending mark behind; only "Home" from the
  // completed creation is listed.
  index.abandonVaultCreation("v1work");
  EXPECT_FALSE(std::filesystem::exists(vaults / "v1work.db-creating"));
  EXPECT_FALSE(std::filesystem::exists(vaults / "v1work.db"));
  EXPECT_TRUE(index.listPendingVaultOperations().empty());
  EXPECT_EQ(index.listLocalVaultIndex().size(), 1u);
}

}  // namespace
}  // namespace obx::core::vaults
