// The in-person proof of a pass: presenting refuses what the holder may not show, and the check
// gives each reason in its order, on a fixed clock, against prepared lookups and a real vault.
#include "core/programs/ttl_proof.h"

#include <gtest/gtest.h>

#include <map>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/contacts_test_support.h"
#include "core/keys/did_document.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_service.h"

namespace obx::core::programs {
namespace {

// A fixed time in milliseconds; the prepared cases place issue, expiry and revocation times around
// it.
constexpr std::int64_t kNow = 1'700'000'000'000;
const char* const kIssuance = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

// A frame as the holder's program writes it, with every member chosen by the test.
Bytes proofFrame(const keys::VaultKeyDidKeys& signer, const std::string& holderDid, std::int64_t iat,
                 std::uint8_t nonceByte = 7, std::uint8_t payloadKind = codec::kBoxPayloadIssuanceTtlProof) {
  // The signer and the Key DID written into the proof are separate arguments, so a test can forge
  // a proof by signing for someone else's Key DID.
  codec::IssuanceTtlProofArtifact artifact;
  artifact.issuanceId = kIssuance;
  artifact.externalRef = "MEM-000001";
  artifact.holderKeyDid = holderDid;
  artifact.iat = static_cast<std::uint64_t>(iat);
  // Expiry follows from the issue time, so a test moves both with one argument: issued at kNow -
  // 1000, the proof lasts until kNow + 59,000.
  artifact.exp = static_cast<std::uint64_t>(iat + kIssuanceTtlProofLifetimeMs);
  // One repeated byte makes the whole nonce, so two frames count as the same proof for the replay
  // memory exactly when their nonceByte is equal.
  artifact.nonce = Bytes(16, nonceByte);
  codec::CbfSealOptions seal;
  seal.payloadKind = payloadKind;
  seal.sign = codec::CbfSigner{*signer.signPrivateKey, signer.keyDid};
  return codec::encodeIssuanceTtlProofWireFrame(
      codec::sealCbfBox(codec::createCbfCrypto(), codec::encodeIssuanceTtlProofArtifact(artifact), seal));
}

// Answers the check from plain members instead of a database, so a case can remove or change one
// row at a time.
struct PreparedLookups : TtlProofLookups {
  std::map<std::string, TtlProofBinding> bindings;  // by role, all of kIssuance
  std::optional<TtlProofIssuance> issuance;
  std::map<std::string, TtlProofContact> contacts;
  std::optional<std::string> self;
  std::optional<TtlProofDelegation> delegation;  // of program "p1" for `self`
  std::vector<IssuanceField> fields;
  bool fieldsFail = false;

  std::optional<TtlProofBinding> bindingByAttestation(const std::string& id, std::string_view role) override {
    const auto it = bindings.find(std::string(role));
    // Ids other than kIssuance find nothing, so a check that asked for the wrong pass would fail
    // here instead of passing by luck.
    if (it == bindings.end() || id != kIssuance) return std::nullopt;
    return it->second;
  }
  std::optional<TtlProofIssuance> issuanceById(const std::string& id) override {
    if (issuance && issuance->issuanceId == id) return issuance;
    return std::nullopt;
  }
  std::optional<TtlProofContact> contactByPrimaryKeyDid(const std::string& did) override {
    const auto it = contacts.find(did);
    if (it == contacts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<nlohmann::json> resolveHolderKey(const std::string& did) override {
    // The did:key resolver is the real one, so the prepared cases still derive the holder's key
    // from its Key DID.
    try {
      return keys::didResolver::resolveContactKeyDid(did);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::optional<std::string> vaultKeyDid() override { return self; }
  std::optional<TtlProofDelegation> latestDelegation(const std::string& programId, const std::string& did) override {
    // An empty self never equals a Key DID, so no delegation is found for a vault without one.
    if (delegation && programId == "p1" && did == self) return delegation;
    return std::nullopt;
  }
  std::vector<IssuanceField> bindingFields(const TtlProofBinding&) override {
    // Stands for a binding whose fields cannot be opened; the check has to catch this and carry
    // on.
    if (fieldsFail) throw Error("asset_not_found", "Asset item not found.");
    return fields;
  }
};

// Three separate key pairs: the holder that signs, another for forgeries and foreign documents,
// and the verifier that the delegation is given to.
struct TtlProofCheck : ::testing::Test {
  keys::VaultKeyDidKeys holder = keys::generateRandomVaultKeyDid();
  keys::VaultKeyDidKeys other = keys::generateRandomVaultKeyDid();
  keys::VaultKeyDidKeys verifier = keys::generateRandomVaultKeyDid();
  PreparedLookups lookups;
  TtlProofReplayMemory replay;
  TtlProofKeyCache keyCache;  // kept across the cases of a table: a key never answers for another source

  void SetUp() override {
    // Starts from empty lookups because the table tests call SetUp again for every row, and a
    // change made by one row must not reach the next. The replay memory is not reset here.
    lookups = PreparedLookups{};
    lookups.bindings[std::string(kRoleVerifierSlice)] = {"b1", "item-1", std::string(kRoleVerifierSlice)};
    lookups.issuance = TtlProofIssuance{kIssuance, "p1", "membership", "did:key:zIssuer", holder.keyDid, "active"};
    // The spaces around the name, and those around "Gold" below, are there to show that both names
    // are trimmed.
    lookups.contacts["did:key:zIssuer"] = {"  Gym Co  ", std::nullopt};
    lookups.fields = {{"notes", "Tier", "verifier_display", "  Gold  "}};
    lookups.self = verifier.keyDid;
    // No end and no revocation, so the delegation is active at any time and a row can end it by
    // setting one member.
    lookups.delegation = TtlProofDelegation{{"sync_slices", "redeem"}, std::nullopt, std::nullopt};
  }
  IssuanceTtlCheckResult check(const Bytes& frame, std::int64_t now = kNow) {
    return verifyIssuanceTtlProof(frame, now, lookups, replay, &keyCache);
  }
};

TEST_F(TtlProofCheck, AGoodProofPassesWithTheVerifiersOwnNames) {
  // Expires at kNow + 59,000, so it is still valid at kNow. The external reference in the result
  // comes from the proof, while both names come from the prepared contact and fields.
  const auto result = check(proofFrame(holder, holder.keyDid, kNow - 1000));
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(result.toJson(), (nlohmann::json{{"ok", true},
                                             {"issuanceId", kIssuance},
                                             {"holderKeyDid", holder.keyDid},
                                             {"programKind", "membership"},
                                             {"programName", "Gold"},
                                             {"externalRef", "MEM-000001"},
                                             {"issuerName", "Gym Co"},
                                             {"canRedeem", true}}));
}

// Each row changes one thing from the good proof; the first failing step gives the reason.
TEST_F(TtlProofCheck, EachFailureGivesItsReason) {
  // The frame is built by a function taking the fixture, as the keys belong to the fixture.
  // prepare changes the lookups after they were reset and before the check runs.
  struct Case {
    const char* name;
    std::function<Bytes(TtlProofCheck&)> frame;
    std::function<void(PreparedLookups&)> prepare;
    std::int64_t now;
    std::string reason;
  };
  // The same frame content in every row that uses it, nonce included, so what differs in those
  // rows is the lookups or the clock.
  const auto good = [](TtlProofCheck& t) { return proofFrame(t.holder, t.holder.keyDid, kNow - 1000); };
  const auto nothing = [](PreparedLookups&) {};
  // The rows follow the order of the check: reading, expiry, signature, binding, issuance, status,
  // holder. The expiry row sets the clock to kNow + 59,000, exactly the proof's expiry, to fix
  // that the last valid moment is one millisecond earlier.
  const std::vector<Case> cases = {
      {"not a frame", [](TtlProofCheck&) { return Bytes{'O', 'B', 6}; }, nothing, kNow, kTtlParseError},
      {"another box kind", [](TtlProofCheck& t) { return proofFrame(t.holder, t.holder.keyDid, kNow, 7, 2); }, nothing,
       kNow, kTtlParseError},
      {"expiry equal to now", good, nothing, kNow - 1000 + kIssuanceTtlProofLifetimeMs, kTtlExpired},
      {"signed by another key", [](TtlProofCheck& t) { return proofFrame(t.other, t.holder.keyDid, kNow); }, nothing,
       kNow, kTtlSigInvalid},
      {"holder that resolves to no key", [](TtlProofCheck& t) { return proofFrame(t.holder, "did:web:x", kNow); },
       nothing, kNow, kTtlSigInvalid},
      {"a contact's cached document of another key",
       good,
       [this](PreparedLookups& l) {
         // The saved document reads well but holds the other pair's key. It takes the place of the
         // key in the Key DID, so a proof the holder really signed is refused.
         l.contacts[holder.keyDid] = {"Holder", keys::buildSigningDidDocument(other).dump()};
       },
       kNow, kTtlSigInvalid},
      {"unknown pass", good, [](PreparedLookups& l) { l.bindings.clear(); }, kNow, kTtlIssuanceNotFound},
      {"binding without its issuance row", good, [](PreparedLookups& l) { l.issuance.reset(); }, kNow,
       kTtlIssuanceNotFound},
      {"suspended pass", good, [](PreparedLookups& l) { l.issuance->status = "suspended"; }, kNow,
       kTtlIssuanceNotActive},
      {"pass held by someone else", good, [](PreparedLookups& l) { l.issuance->holderKeyDid = "did:key:zOther"; }, kNow,
       kTtlHolderDidMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Several rows use the same pass and nonce. Without emptying the memory, the later ones would
    // stop at sig_invalid before reaching the reason they are about.
    replay.clear();
    c.prepare(lookups);
    const auto result = check(c.frame(*this), c.now);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, c.reason);
    // Compares the whole object, so a failure that also gave out names or ids would be noticed.
    EXPECT_EQ(result.toJson(), (nlohmann::json{{"ok", false}, {"reason", c.reason}}));
  }
}

TEST_F(TtlProofCheck, AProofPassesOnceUntilTheMemoryIsEmptied) {
  // Its expiry is kNow + 65,000. Only expiry is held against the clock, so an issue time five
  // seconds ahead passes.
  const Bytes frame = proofFrame(holder, holder.keyDid, kNow + 5000);  // issued "in the future": still fine
  EXPECT_TRUE(check(frame).ok);
  // A repeated proof gives the same reason as a bad signature; there is no separate reason for
  // replay.
  EXPECT_EQ(check(frame).reason, kTtlSigInvalid);
  // A fresh nonce is a fresh proof.
  EXPECT_TRUE(check(proofFrame(holder, holder.keyDid, kNow, 8)).ok);
  replay.clear();
  EXPECT_TRUE(check(frame).ok);
  // A refused signature is not remembered: the real proof still passes after a forged one.
  replay.clear();
  // Both frames share the pass and nonce 9, so they would have the same replay key. The second
  // passes only because the first was refused before its key was recorded.
  EXPECT_FALSE(check(proofFrame(other, holder.keyDid, kNow, 9)).ok);
  EXPECT_TRUE(check(proofFrame(holder, holder.keyDid, kNow, 9)).ok);
}

TEST_F(TtlProofCheck, NamesAndRedeemFallBackInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(PreparedLookups&)> prepare;
    std::string programName;
    std::string issuerName;
    bool canRedeem;
  };
  // Every row is a passing proof; what varies is the names and canRedeem. "Membership" is the
  // capitalised kind, seen when no verifier_display field can be used, and the end and revocation
  // times lie one millisecond before kNow so that the delegation is just over.
  const std::vector<Case> cases = {
      {"fields that do not open", [](PreparedLookups& l) { l.fieldsFail = true; }, "Membership", "Gym Co", true},
      {"issuer field without a contact",
       [](PreparedLookups& l) {
         // With no contact left, the issuer field supplies the name whatever its tier, here
         // "holder". The blank Tier value is skipped, so the program name falls back too.
         l.contacts.clear();
         l.fields = {{"issuer", "Issuer", "holder", "Gym Ltd"}, {"notes", "Tier", "verifier_display", "  "}};
       },
       "Membership", "Gym Ltd", true},
      {"nothing but the Key DID", [](PreparedLookups& l) { l.contacts["did:key:zIssuer"].displayName = " "; },
       "Gold", "did:key:zIssuer", true},
      {"no redeem scope", [](PreparedLookups& l) { l.delegation->scopes = {"sync_slices"}; }, "Gold", "Gym Co", false},
      {"revoked delegation", [](PreparedLookups& l) { l.delegation->revokedAt = kNow - 1; }, "Gold", "Gym Co", false},
      {"delegation ended", [](PreparedLookups& l) { l.delegation->validUntil = kNow - 1; }, "Gold", "Gym Co", false},
      {"vault without a Key DID", [](PreparedLookups& l) { l.self.reset(); }, "Gold", "Gym Co", false},
      {"the issuer checking its own pass",
       [](PreparedLookups& l) {
         // Copies the slice binding before the map is replaced, then files it under the registry
         // role as the only binding. This reaches the second binding lookup; with no delegation to
         // itself, the issuer gets canRedeem false.
         auto registry = l.bindings.begin()->second;
         registry.custodyRole = std::string(kRoleIssuerRegistry);
         l.bindings = {{registry.custodyRole, registry}};
         l.delegation.reset();
       },
       "Gold", "Gym Co", false},
  };
  // SetUp does not empty the replay memory, so each row takes its own nonce, from 20 upwards. With
  // one shared nonce, every row after the first would fail.
  std::uint8_t nonce = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare(lookups);
    const auto result = check(proofFrame(holder, holder.keyDid, kNow, nonce++));
    // Stops at the first row that does not pass, since names of a failed result would be empty and
    // tell nothing.
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.programName, c.programName);
    EXPECT_EQ(result.issuerName, c.issuerName);
    EXPECT_EQ(result.canRedeem, c.canRedeem);
  }
}

// Presenting and checking over real vault databases: the holder's wallet row, the verifier's slice.
struct TtlProofVault : ::testing::Test {
  // Must be declared before the session, which is opened from it while the members are built in
  // order.
  contacts::testing::ContactsEnv env;
  data::VaultDbSession s = env.session();

  void SetUp() override {
    // The program and the issuance are shared by both roles. Bindings are left to each test, so
    // one can begin with a pass that has no wallet binding.
    insertProgram(s, {"p1", "Gym", "membership", "membership-pass", "did:key:zIssuer", "", 0, 0}, env.now);
    ProgramIssuance issuance;
    issuance.issuanceId = kIssuance;
    issuance.programId = "p1";
    issuance.programKind = "membership";
    issuance.externalRef = "MEM-7";
    issuance.issuerKeyDid = "did:key:zIssuer";
    // The holder is the vault's own Key DID, so env.own can sign proofs for this pass.
    issuance.holderKeyDid = env.own.keyDid;
    insertProgramIssuance(s, issuance, env.now);
  }
  // Fields are sealed with the vault key for a role; callers give the same role to bind for that
  // item.
  void item(const std::string& id, const std::vector<IssuanceField>& fields, std::string_view role) {
    const auto sealed = sealIssuancePayloadAtRest(env.vaultKey, fields, role);
    s.execute("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('" + id + "', 'custom', 'Pass', '" +
              sealed.ciphertext + "', '" + sealed.iv + "', 1)");
  }
  void bind(const std::string& id, const std::string& itemId, std::string_view role) {
    CustodyBinding b;
    b.id = id;
    b.assetItemId = itemId;
    // The attestation id is the issuance id, which is what the lookup by attestation and role
    // searches for.
    b.attestationId = kIssuance;
    b.issuerKeyDid = "did:key:zIssuer";
    b.custodyRole = std::string(role);
    insertCustodyBinding(s, b, env.now);
  }
  // Turns a refusal into its text, and "no error" marks a proof that was made when it should have
  // been refused.
  std::string presentError(const keys::VaultKeyDidKeys* keys) {
    try {
      presentIssuanceTtlProof(s, kIssuance, keys, env.now);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(TtlProofVault, PresentingRefusesWhatTheHolderMayNotShow) {
  // The issuance row exists already, so this shows that the missing wallet binding is what
  // refuses.
  EXPECT_EQ(presentError(&env.own), "Holder wallet binding not found.");
  item("item-1", {{"accountNumber", "No", "holder", "MEM-7"}}, kRoleHolderWallet);
  bind("b1", "item-1", kRoleHolderWallet);
  // A complete key pair, so the refusal comes from the Key DID comparison and not from a missing
  // private key.
  const auto stranger = keys::generateRandomVaultKeyDid();
  EXPECT_EQ(presentError(&stranger), "Active vault Key DID does not match issuance holder.");
  EXPECT_EQ(presentError(nullptr), kSigningKeysNotLoaded);
  // From here on one column is changed at a time, with the right keys, to reach the refusals that
  // depend on the row.
  s.execute("UPDATE program_issuances SET status = 'suspended'");
  EXPECT_EQ(presentError(&env.own), "Only active issuances can present a QR proof.");
  // The status has to go back to active, as it is tested first and would hide the missing holder.
  s.execute("UPDATE program_issuances SET status = 'active', holder_key_did = NULL");
  EXPECT_EQ(presentError(&env.own), "Issuance is missing holder Key DID.");
  // A nonce of another length never leaves the encoder.
  s.execute("UPDATE program_issuances SET holder_key_did = '" + env.own.keyDid + "'");
  try {
    // All the refusals pass this time, so the exception comes from encoding the artifact, before
    // anything is sealed or signed.
    presentIssuanceTtlProof(s, kIssuance, &env.own, env.now, Bytes(15, 1));
    ADD_FAILURE() << "a 15-byte nonce was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "IssuanceTtlProof nonce must be 16 bytes.");
  }
}

TEST_F(TtlProofVault, APresentedProofChecksAgainstTheVaultsOwnRows) {
  item("item-1", {{"accountNumber", "No", "holder", "MEM-7"}}, kRoleHolderWallet);
  bind("b1", "item-1", kRoleHolderWallet);
  // No nonce is given, so this proof carries a random one as a shown pass would.
  const Bytes frame = presentIssuanceTtlProof(s, kIssuance, &env.own, env.now);
  EXPECT_LE(frame.size(), codec::kTtlProofWireFrameMaxBytes);

  // The same database as the issuer's registry: the name comes from its verifier-display field.
  item("item-2", {{"notes", "Tier", "verifier_display", "Gold"}, {"body", "Points", "issuer_only", "10"}},
       kRoleIssuerRegistry);
  bind("b2", "item-2", kRoleIssuerRegistry);
  // One database plays holder and verifier, so the delegation goes to the vault's own Key DID,
  // which is also given to the lookups as the vault's.
  insertVerifierDelegation(s, {"d1", "p1", env.own.keyDid, {"redeem"}, std::nullopt, std::nullopt, 0}, env.now);
  VaultTtlProofLookups lookups(s, env.vaultKey, env.own.keyDid);
  TtlProofReplayMemory replay;
  // There is no slice binding, so the check settles on the registry binding b2. The wallet binding
  // b1 is never asked for, and without a key cache the holder's key is worked out afresh.
  const auto result = verifyIssuanceTtlProof(frame, env.now + 1, lookups, replay);
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(result.programName, "Gold");
  EXPECT_EQ(result.externalRef, std::optional<std::string>("MEM-7"));
  // The fields hold no issuer entry and no contact bears that Key DID, so the name is the Key DID
  // itself.
  EXPECT_EQ(result.issuerName, "did:key:zIssuer");
  EXPECT_TRUE(result.canRedeem);
  // This frame has already been accepted once, yet the reason is expiry and not replay, because
  // the clock is tested before the memory is asked.
  EXPECT_EQ(verifyIssuanceTtlProof(frame, env.now + kIssuanceTtlProofLifetimeMs, lookups, replay).reason, kTtlExpired);
}

}  // namespace
}  // namespace obx::core::programs
