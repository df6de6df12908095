// The program tables through the repositories, read back with the sqlite3 tool: defaults, patches,
// the cascades, the uniqueness rules and rows that fail to read.
#include <gtest/gtest.h>

#include "core/contacts/service/contacts_test_support.h"
#include "core/programs/program_repositories.h"

namespace obx::core::programs {
namespace {

// Each test runs on its own fixture object, seeded with two items, one program and one active
// issuance. The tests write through the repositories and check through the separate `sqlite`
// helper, so a value is confirmed in the table itself and not just in what an insert returned.
struct ProgramRepositories : ::testing::Test {
  contacts::testing::ContactsEnv env;
  // Members are initialised in declaration order, so `env` has to stay above the session that is
  // taken from it.
  data::VaultDbSession s = env.session();
  const std::int64_t now = 1000;

  void SetUp() override {
    s.execute(
        "INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES "
        "('item-1', 'custom', 'One', 'x', 'y', 1), ('item-2', 'custom', 'Two', 'x', 'y', 1)");
    // The empty status replaces the struct's own "active" default, and the zero times ask for the
    // insert's defaults. The first test expects "active" and 1000 for both times, so the insert
    // itself must fill them in.
    insertProgram(s, {"p1", "Gym", "membership", "membership-pass", "did:key:zIssuer", "", 0, 0}, now);
    ProgramIssuance issuance;
    issuance.issuanceId = "i1";
    issuance.programId = "p1";
    issuance.programKind = "membership";
    issuance.issuerKeyDid = "did:key:zIssuer";
    issuance.holderKeyDid = "did:key:zHolder";
    // Deliberately different from `now`, so that a write which wrongly moved last_updated_at to
    // 1000 would show up in the tests.
    issuance.lastUpdatedAt = 5;
    insertProgramIssuance(s, issuance, now);
  }
  // Every binding made here points at issuance i1, which is what ties it to the issuance cascade
  // and the lookups by attestation. Times stay 0 so the insert sets them to `now`. A database
  // error passes through to the caller, which the uniqueness test depends on.
  CustodyBinding bind(const std::string& id, const std::string& item, std::string role = "holder_wallet") {
    CustodyBinding b;
    b.id = id;
    b.assetItemId = item;
    b.attestationId = "i1";
    b.issuerKeyDid = "did:key:zIssuer";
    b.custodyRole = std::move(role);
    return insertCustodyBinding(s, b, now);
  }
  // Returns the tool's raw output, so expected values carry a newline, as in "0\n".
  std::string count(const std::string& table) { return env.sqlite("SELECT COUNT(*) FROM " + table); }
};

TEST_F(ProgramRepositories, InsertsWriteTheirDefaultsAndReadBack) {
  EXPECT_EQ(env.sqlite("SELECT status, created_at, updated_at FROM programs"), "active|1000|1000\n");
  EXPECT_EQ(env.sqlite("SELECT status, external_ref IS NULL, wallet_last_synced_at IS NULL, created_at, last_updated_at "
                       "FROM program_issuances"),
            "active|1|1|1000|5\n");
  const auto binding = bind("b1", "item-1");
  EXPECT_EQ(env.sqlite("SELECT binding_kind, payload_edit_policy, created_at, updated_at FROM asset_custody_bindings"),
            "program|read_only|1000|1000\n");
  EXPECT_EQ(getCustodyBindingForItem(s, "item-1"), binding);
  EXPECT_EQ(countCustodyBindingsByRole(s, "holder_wallet"), 1);
  EXPECT_EQ(countIssuancesByProgramId(s, "p1"), 1);
  EXPECT_EQ(countIssuancesByProgramId(s, "none"), 0);
  EXPECT_EQ(getActiveIssuanceByProgramAndHolder(s, "p1", "did:key:zHolder")->issuanceId, "i1");

  // An empty issuance patch writes nothing; a binding patch always moves updated_at.
  EXPECT_EQ(updateProgramIssuance(s, "i1", {})->lastUpdatedAt, 5);
  EXPECT_EQ(updateCustodyBinding(s, "b1", {}, 2000)->updatedAt, 2000);
  IssuancePatch clear;
  // The outer optional is set while the inner one is empty, which means "write NULL". Assigning
  // std::nullopt instead would leave the outer one empty, and the column would keep its value.
  clear.holderKeyDid = std::optional<std::string>();
  clear.status = "suspended";
  const auto cleared = updateProgramIssuance(s, "i1", clear);
  EXPECT_EQ(cleared->holderKeyDid, std::nullopt);
  EXPECT_EQ(env.sqlite("SELECT status, holder_key_did IS NULL, last_updated_at FROM program_issuances"), "suspended|1|5\n");
  // The row now has neither this holder nor the active status, so the lookup has nothing to
  // return.
  EXPECT_FALSE(getActiveIssuanceByProgramAndHolder(s, "p1", "did:key:zHolder"));
  EXPECT_EQ(updateProgramIssuance(s, "missing", clear), std::nullopt);
}

TEST_F(ProgramRepositories, CascadesFollowTheForeignKeys) {
  bind("b1", "item-1");
  AssetItemAnnotation note{"n1", "item-1", "holder_comment", "c", "iv", 0, 0};
  insertItemAnnotation(s, note, now);
  insertVerifierDelegation(s, {"d1", "p1", "did:key:zVerifier", {"redeem"}, std::nullopt, std::nullopt, 0}, now);

  env.sqlite("PRAGMA foreign_keys = ON; DELETE FROM asset_items WHERE id = 'item-1'");
  EXPECT_EQ(count("asset_custody_bindings"), "0\n");
  EXPECT_EQ(count("asset_item_annotations"), "0\n");

  bind("b2", "item-2");
  // b2 hangs on both item-2 and i1. Deleting the issuance removes the binding but not the item,
  // and since item-1 went earlier, one item is left.
  env.sqlite("PRAGMA foreign_keys = ON; DELETE FROM program_issuances WHERE issuance_id = 'i1'");
  EXPECT_EQ(count("asset_custody_bindings"), "0\n");
  EXPECT_EQ(count("asset_items"), "1\n");

  env.sqlite("PRAGMA foreign_keys = ON; DELETE FROM programs WHERE program_id = 'p1'");
  EXPECT_EQ(count("program_verifier_delegations"), "0\n");
}

TEST_F(ProgramRepositories, UniquenessRulesRefuseWithTheDatabaseError) {
  bind("b1", "item-1");
  // The ids differ, and sharing issuance i1 is allowed, as the last test shows with two items.
  // Only the repeated item can cause the refusal.
  EXPECT_THROW(bind("b2", "item-1"), std::exception);  // one binding per item
  EXPECT_EQ(count("asset_custody_bindings"), "1\n");

  const auto delegation =
      insertVerifierDelegation(s, {"d1", "p1", "did:key:zVerifier", {"redeem", "verify_ttl"}, 3000, std::nullopt, 0}, now);
  revokeVerifierDelegationRow(s, "d1", 1500);
  // A revoked verifier cannot be added again: the row stays and the uniqueness rule holds.
  EXPECT_THROW(insertVerifierDelegation(s, {"d2", "p1", "did:key:zVerifier", {"redeem"}, std::nullopt, std::nullopt, 0}, now),
               std::exception);
  // The latest delegation is returned even when revoked, so callers must still check whether it is
  // in force.
  EXPECT_EQ(getLatestVerifierDelegation(s, "p1", "did:key:zVerifier")->revokedAt, 1500);
  EXPECT_EQ(delegation.scopes, (std::vector<std::string>{"redeem", "verify_ttl"}));

  // The id is new and the other required fields are filled, leaving the unknown program as the
  // reason for the refusal. This also shows that the session enforces foreign keys.
  ProgramIssuance orphan;
  orphan.issuanceId = "i2";
  orphan.programId = "no-such-program";
  orphan.programKind = "points";
  orphan.issuerKeyDid = "did:key:zIssuer";
  EXPECT_THROW(insertProgramIssuance(s, orphan, now), std::exception);
}

TEST_F(ProgramRepositories, StoredScopesOutsideTheSetFailToRead) {
  // Written with plain SQL so that the bad scope reaches the table without going through the
  // repository's insert. "redeem" is valid, so the read must fail on the second entry, "admin".
  s.execute("INSERT INTO program_verifier_delegations (id, program_id, verifier_key_did, scopes, created_at) "
            "VALUES ('d9', 'p1', 'did:key:zV', ?, 1)",
            {R"(["redeem","admin"])"});
  // The exception is caught by hand because the message matters too, and EXPECT_THROW checks only
  // the type.
  try {
    getVerifierDelegation(s, "d9");
    ADD_FAILURE() << "read a row with an unknown scope";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Delegation scopes contain an invalid scope.");
  }
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_THROW(listProgramVerifierDelegations(s, "p1"), Error);
}

TEST_F(ProgramRepositories, ListsKeepTheirOrderAndAnnotationsTheirPatches) {
  // A given creation time is kept: p2 gets 2000 although `now` is 1000, which puts it ahead of p1.
  // Its zero updatedAt then follows createdAt, not `now`.
  insertProgram(s, {"p2", "Pool", "points", "custom", "did:key:zIssuer", "", 2000, 0}, now);
  EXPECT_EQ(listProgramRows(s)[0].programId, "p2");
  EXPECT_EQ(listProgramRows(s)[0].updatedAt, 2000);
  ProgramPatch archive;
  archive.status = "archived";
  EXPECT_EQ(updateProgramRow(s, "p2", archive)->updatedAt, 2000);  // updated_at moves only when given

  // n2 is stored first but n1 has the earlier time, so finding n1 in front shows that the list
  // does not follow insertion order.
  insertItemAnnotation(s, {"n2", "item-1", "issuer_internal", "c2", "iv2", 20, 20}, now);
  insertItemAnnotation(s, {"n1", "item-1", "holder_comment", "c1", "iv1", 10, 10}, now);
  EXPECT_EQ(listItemAnnotations(s, "item-1")[0].id, "n1");
  AnnotationPatch patch;
  patch.encryptedContent = "c3";
  const auto updated = updateItemAnnotation(s, "n1", patch, 3000);
  EXPECT_EQ(updated->encryptedContent, "c3");
  EXPECT_EQ(updated->iv, "iv1");
  EXPECT_EQ(updated->updatedAt, 3000);
  deleteItemAnnotation(s, "n1");
  EXPECT_FALSE(getItemAnnotation(s, "n1"));

  // Both bindings share issuance i1. Without a role the lookup yields b1; with one, the role
  // decides, and a role that no binding has gives an empty result.
  bind("b1", "item-1", "issuer_registry");
  bind("b2", "item-2", "verifier_program_slice");
  EXPECT_EQ(getCustodyBindingByAttestation(s, "i1")->id, "b1");
  EXPECT_EQ(getCustodyBindingByAttestation(s, "i1", "verifier_program_slice")->id, "b2");
  EXPECT_FALSE(getCustodyBindingByAttestation(s, "i1", "holder_wallet"));
}

}  // namespace
}  // namespace obx::core::programs
