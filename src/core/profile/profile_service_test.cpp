// Two vaults that are contacts of each other, each in its own folder: the owner saves a profile,
// grants it to the other and pushes and revokes it; the other vault's receivers store, update and
// revoke the view, with every message carried across as its inbox envelope.
#include "core/profile/profile_service.h"

#include <gtest/gtest.h>

#include "core/contacts/service/contacts_test_support.h"
#include "core/inbox/inbox_codes.h"

namespace obx::core::profile {
namespace {

using contacts::testing::ContactsEnv;

constexpr const char* kOrigin = "https://vault.example";
// In milliseconds; three of these equal kViewStaleWindowMs (3 * 86'400'000 = 259'200'000), which
// the stale snapshot test relies on.
constexpr std::int64_t kDay = 86'400'000;

// One vault with its own database, clock and service. env must stay declared before service,
// because members are built in declaration order and the service is built from env's parts. The
// clock lambda captures this, so the service follows later changes of env.now, and a copied or
// moved Side would still read the old object's clock.
struct Side {
  ContactsEnv env;
  ContactProfileService service{{env.data.client, env.meta, env.bus, env.writer, env.syncRecorder, nullptr,
                                 [this] { return env.now; }, {}, {}}};
  const std::string& vaultId() const { return env.vaultId; }
};

// Runs fn and turns a refusal into its text, so a test can compare exact messages; "(no error)"
// stands for a normal return. Only Error is caught, so another exception type escapes and fails
// the test. code is written only when an Error was thrown.
std::string errorOf(const std::function<void()>& fn, std::string* code = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (code) *code = e.code();
    return e.what();
  }
  return "(no error)";
}

// Takes just the envelope out of the built message, the part the receivers accept; the rest of the
// built message is ignored here.
Json envelopeOf(const ProfileWireMessage& m) { return m.built.message.toJson()["envelope"]; }

// Connects the two vaults once per test and wraps each service call with the right vault, key and
// contact id. The owner side grants, pushes and revokes; the other side receives and reads.
struct ProfilePair : ::testing::Test {
  Side owner;
  Side other;
  std::string otherAtOwner;  // the other vault as the owner's contact
  std::string ownerAtOther;

  void SetUp() override {
    // The connection needs both directions: the owner's invite is accepted by the other vault,
    // which then builds an invite back, and the owner completes its pending contact with that.
    // Each step uses the result of the one before, so the order is fixed.
    auto pending = owner.env.service.createPendingContactWithInvite(owner.vaultId(), owner.env.vaultKey,
                                                                    &owner.env.own, "Other", kOrigin);
    const auto accepted =
        other.env.service.acceptContactInvite(other.vaultId(), other.env.vaultKey, pending.invite, "Owner");
    const auto back =
        other.env.service.buildContactInviteForContact(other.vaultId(), &other.env.own, accepted.id, kOrigin);
    owner.env.service.completeContactWithReciprocalInvite(owner.vaultId(), owner.env.vaultKey, pending.contact.id,
                                                          back.invite);
    // Each vault knows the other under its own contact id. Grants use the owner's id for the other
    // vault, while snapshots and trust changes use the other vault's id for the owner.
    otherAtOwner = pending.contact.id;
    ownerAtOther = accepted.id;
  }

  std::int64_t save(Json input) { return owner.service.saveProfileData(owner.vaultId(), owner.env.vaultKey, input); }
  // Only stores the grant; nothing reaches the other vault until push is called with its id. A
  // null validUntil means the grant does not expire.
  ProfileGrant grant(std::vector<std::string> fields = {"displayName", "bio"},
                     std::optional<std::int64_t> validUntil = std::nullopt) {
    return owner.service.createGrant(owner.vaultId(), {otherAtOwner, std::move(fields), {}, validUntil});
  }
  // A push built and recorded as sent; its envelope.
  Json push(const std::string& grantId) {
    // The test plays the carrier: building the push leaves the grant's push columns alone, and
    // recordPush fills them and adds the outbox entry. A refused push throws here, before anything
    // is recorded.
    const auto built = owner.service.preparePush(owner.vaultId(), owner.env.vaultKey, &owner.env.own, grantId, kOrigin);
    owner.service.recordPush(built);
    return envelopeOf(built);
  }
  // prepareRevoke already marks the grant revoked, so a second call for the same grant throws
  // there and never reaches recordRevoke.
  Json revoke(const std::string& grantId) {
    const auto built =
        owner.service.prepareRevoke(owner.vaultId(), owner.env.vaultKey, &owner.env.own, grantId, kOrigin);
    owner.service.recordRevoke(built);
    return envelopeOf(built);
  }
  // The path for a push the user accepts. It throws on a version that is not newer and on a
  // blocked sender, where update below returns kSkipped for the first and does not refuse the
  // second.
  std::string accept(const Json& envelope) {
    return other.service.applyContactProfilePush(other.vaultId(), other.env.vaultKey, owner.env.own.keyDid, envelope);
  }
  std::string update(const Json& envelope) {
    return other.service.applyContactProfilePushUpdate(other.vaultId(), other.env.vaultKey, owner.env.own.keyDid,
                                                       envelope);
  }
  std::string applyRevoke(const Json& envelope) {
    return other.service.applyContactProfileRevoke(other.vaultId(), other.env.vaultKey, owner.env.own.keyDid,
                                                   envelope);
  }
  // Reads by the other vault's clock, so moving other.env.now alone is enough to make the view
  // stale or expired.
  std::optional<ViewSnapshot> snapshot() {
    return other.service.loadProfileViewSnapshot(other.vaultId(), other.env.vaultKey, ownerAtOther);
  }
};

TEST_F(ProfilePair, SavingTrimsCutsByUtf16UnitsAndRaisesTheVersion) {
  const std::string smile = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  // Shows three rules at once: a name of spaces is left out, the bio's 300 units are cut to 280,
  // and the role's 99 letters plus a two-unit character make 101 units against a maximum of 100.
  EXPECT_EQ(save({{"displayName", "   "}, {"bio", std::string(300, 'b')}, {"role", std::string(99, 'r') + smile},
                  {"organization", "  Pool club  "}}),
            1);
  const auto loaded = owner.service.loadProfileData(owner.vaultId(), owner.env.vaultKey);
  EXPECT_EQ(loaded.fieldVersion, 1);
  EXPECT_FALSE(loaded.payload.contains("displayName"));
  EXPECT_EQ(loaded.payload["bio"], std::string(280, 'b'));
  EXPECT_EQ(loaded.payload["role"], std::string(99, 'r'));  // the pair would need units 100 and 101
  EXPECT_EQ(loaded.payload["organization"], "Pool club");
  // 98 + 2 is exactly 100 units, so the character is kept whole and nothing is cut.
  EXPECT_EQ(save({{"role", std::string(98, 'r') + smile}}), 2);
  EXPECT_EQ(owner.service.loadProfileData(owner.vaultId(), owner.env.vaultKey).payload["role"],
            std::string(98, 'r') + smile);
  // Stored encrypted: no field text in the row.
  EXPECT_EQ(owner.env.sqlite("SELECT instr(encrypted_payload, 'rrrr') FROM contact_profile_data"), "0\n");
}

TEST_F(ProfilePair, APushIsAcceptedUpdatedAndRevoked) {
  // The role is saved but not in the default grant, so its absence from the received fields below
  // shows that the push filters by grant.
  save({{"displayName", "Ann"}, {"bio", std::string(300, 'b')}, {"role", "Coach"}});
  const auto g = grant();
  EXPECT_EQ(accept(push(g.id)), kApplied);
  auto view = snapshot();
  ASSERT_TRUE(view);
  // Only the granted fields, the bio cut to its maximum; no expiry, so not stale.
  EXPECT_EQ(view->payload["fields"], (Json{{"displayName", "Ann"}, {"bio", std::string(280, 'b')}}));
  EXPECT_FALSE(view->isStale);
  // The received keys are listed with displayName before bio, although a Json object would sort
  // bio first, so this text cannot be compared with a dump of the fields object.
  EXPECT_EQ(view->view.fieldKeysReceivedJson, R"(["displayName","bio"])");
  EXPECT_EQ(owner.env.sqlite("SELECT last_push_field_version, last_pushed_at IS NOT NULL FROM contact_profile_grants"),
            "1|1\n");
  // One row comes back, so one recorded push makes one outbox entry, and that entry starts its own
  // thread.
  EXPECT_EQ(owner.env.sqlite("SELECT mode, item_id = thread_id, disposition FROM share_outbox"), "v2v|1|delivered\n");
  EXPECT_TRUE(other.service.hasActiveView(other.vaultId(), owner.env.own.keyDid));

  // The same version again: refused when accepted, skipped when auto-applied.
  const Json again = push(g.id);
  // Nothing was saved in between, so this push carries version 1 again, equal to the version
  // already stored; an update must be strictly newer.
  EXPECT_EQ(errorOf([&] { accept(again); }), "This profile update is stale.");
  EXPECT_EQ(update(again), kSkipped);

  // A save replaces the whole profile. The bio is still granted but no longer saved, so the
  // version 2 push carries the name alone and the view loses its old bio.
  save({{"displayName", "Ann B."}});
  other.env.now += 10;
  EXPECT_EQ(update(push(g.id)), kApplied);
  EXPECT_EQ(snapshot()->payload["fields"], (Json{{"displayName", "Ann B."}}));

  owner.env.now += 20;
  const Json revoked = revoke(g.id);
  // The owner's grant is revoked independently of delivery: the other vault has not yet applied
  // the envelope at this point.
  EXPECT_EQ(owner.env.sqlite("SELECT revoked_at IS NOT NULL FROM contact_profile_grants"), "1\n");
  EXPECT_EQ(applyRevoke(revoked), kApplied);
  EXPECT_FALSE(snapshot());
  EXPECT_FALSE(other.service.hasActiveView(other.vaultId(), owner.env.own.keyDid));
  // The same revocation time again is skipped.
  EXPECT_EQ(applyRevoke(revoked), kSkipped);
  // A revoked grant can be neither revoked nor pushed again. The two calls refuse with different
  // texts, so a change to one message must not be copied to the other.
  EXPECT_EQ(errorOf([&] { revoke(g.id); }), "Profile grant not found or already revoked.");
  EXPECT_EQ(errorOf([&] { push(g.id); }), "Profile grant not found or revoked.");

  // A new grant after the revocation lands as a first push and lifts the revocation.
  owner.env.now += 20;
  save({{"displayName", "Ann C."}});
  const auto second = grant({"displayName"});
  EXPECT_EQ(accept(push(second.id)), kApplied);
  // The version counts saves of the profile, not pushes or grants, so the third save gives 3 under
  // the new grant. The single row shows that the contact's view was reused rather than a second
  // one added.
  EXPECT_EQ(other.env.sqlite("SELECT revoked_at IS NULL, field_version FROM contact_profile_views"), "1|3\n");
}

TEST_F(ProfilePair, TheSnapshotIsStaleWithinThreeDaysAndAbsentOnceExpired) {
  save({{"displayName", "Ann"}});
  const std::int64_t until = owner.env.now + 30 * kDay;
  accept(push(grant({"displayName"}, until).id));
  struct Case {
    std::int64_t now;
    bool present;
    bool stale;
  };
  // Both limits are inclusive. With exactly three days left the view is already stale, and one
  // millisecond more keeps it fresh; at the expiry time itself it is gone, while one millisecond
  // before it is still shown.
  for (const auto& c : {Case{until - 3 * kDay - 1, true, false}, Case{until - 3 * kDay, true, true},
                        Case{until - 1, true, true}, Case{until, false, false}}) {
    other.env.now = c.now;
    const auto view = snapshot();
    // On failure the printed number is the distance to the expiry in milliseconds, for example
    // -259200000 for the second case.
    EXPECT_EQ(view.has_value(), c.present) << c.now - until;
    if (view) EXPECT_EQ(view->isStale, c.stale) << c.now - until;
  }
  // Expired: no longer active, so the next push lands in the inbox again.
  EXPECT_FALSE(other.service.hasActiveView(other.vaultId(), owner.env.own.keyDid));
}

TEST_F(ProfilePair, GrantsAreRefusedWithTheirTextsAndAnExpiredOneIsRetired) {
  EXPECT_EQ(errorOf([&] { grant({}); }), "Select at least one profile field or issuance claim.");
  // "email" is not a profile field key, so it does not count as a selection and the request ends
  // up as empty as the one above.
  EXPECT_EQ(errorOf([&] { grant({"email"}); }), "Select at least one profile field or issuance claim.");
  EXPECT_EQ(errorOf([&] { owner.service.createGrant(owner.vaultId(), {"nobody", {"bio"}, {}, std::nullopt}); }),
            "Contact not found.");
  const auto first = grant({"bio"}, owner.env.now + 1000);
  // No profile has been saved yet. Creating a grant does not need one, but a push does.
  EXPECT_EQ(errorOf([&] { push(first.id); }), "Save your contact profile before pushing to contacts.");
  // The clock has not moved since the first grant, which still has 1000 ms to run and therefore
  // blocks a second one.
  EXPECT_EQ(errorOf([&] { grant(); }), "An active profile grant already exists for this contact.");
  // A grant with only passes is accepted.
  owner.env.now += 1000;
  // The clock now equals the first grant's validUntil, and that already counts as expired, so the
  // contact is free for a new grant.
  const auto second = owner.service.createGrant(owner.vaultId(), {otherAtOwner, {}, {"issuance-1"}, std::nullopt});
  EXPECT_EQ(grantFieldKeys(second), std::vector<std::string>{});
  // The expired grant gave up its place in the same write: revoked at its expiry.
  EXPECT_EQ(owner.env.sqlite("SELECT id = '" + first.id + "', revoked_at FROM contact_profile_grants ORDER BY created_at"),
            "1|" + std::to_string(*first.validUntil) + "\n0|\n");
  save({{"bio", "Hi"}});
  EXPECT_EQ(accept(push(second.id)), kApplied);
  // The bio is saved but not granted, so the fields stay empty. The named pass yields no claim
  // either, and the push still goes through with an empty list instead of failing.
  EXPECT_EQ(snapshot()->payload, (Json{{"fields", Json::object()}, {"issuanceClaims", Json::array()}}));
}

TEST_F(ProfilePair, ABlockedSenderIsRefusedOnAcceptButNotOnUpdate) {
  save({{"displayName", "Ann"}});
  const auto g = grant();
  const Json first = push(g.id);
  // Blocked after the push was built, so the refusal comes from the receiver's own contact state
  // and not from anything in the envelope.
  other.env.service.setSecureContactTrustState(other.vaultId(), ownerAtOther, "blocked");
  std::string code;
  EXPECT_EQ(errorOf([&] { accept(first); }, &code), "Sender is blocked.");
  EXPECT_EQ(code, "blocked_sender");
  other.env.service.setSecureContactTrustState(other.vaultId(), ownerAtOther, "unverified");
  // The very same envelope is accepted once the block is lifted, so the earlier refusal left no
  // trace that would make it count as stale.
  EXPECT_EQ(accept(first), kApplied);
  other.env.service.setSecureContactTrustState(other.vaultId(), ownerAtOther, "blocked");
  save({{"displayName", "Ann B."}});
  EXPECT_EQ(update(push(g.id)), kApplied);
}

TEST_F(ProfilePair, ReceivedMessagesAreCheckedBeforeAnyWrite) {
  save({{"displayName", "Ann"}});
  const Json envelope = push(grant().id);
  Json wrongType = envelope;
  // Only the outer type is changed and the ciphertext stays valid, so the refusal must come from
  // the envelope check.
  wrongType["messageType"] = "contact_profile_revoke_v1";
  Json noCiphertext = envelope;
  noCiphertext["payload"].erase("v2vCiphertext");
  Json tampered = envelope;
  std::string c = tampered["payload"]["v2vCiphertext"];
  // Picks whichever letter differs from the present one; always writing 'A' would leave the
  // ciphertext unchanged when it already held an 'A' there.
  c[4] = c[4] == 'A' ? 'B' : 'A';
  tampered["payload"]["v2vCiphertext"] = c;
  EXPECT_EQ(errorOf([&] { accept(wrongType); }), "Invalid contact profile push envelope.");
  EXPECT_EQ(errorOf([&] {
              other.service.applyContactProfilePush(other.vaultId(), other.env.vaultKey, std::nullopt, envelope);
            }),
            "Contact profile push has no sender Key DID.");
  EXPECT_EQ(errorOf([&] { accept(noCiphertext); }), "Contact profile payload is missing encrypted data.");
  EXPECT_NE(errorOf([&] { accept(tampered); }), "(no error)");
  // Sent under another sender's name: no connection of that sender opens it.
  EXPECT_NE(errorOf([&] {
              other.service.applyContactProfilePush(other.vaultId(), other.env.vaultKey, other.env.own.keyDid, envelope);
            }),
            "(no error)");
  // Counted once after all the failures, so a partial write by one of them would show up here.
  EXPECT_EQ(other.env.sqlite("SELECT count(*) FROM contact_profile_views"), "0\n");
}

}  // namespace
}  // namespace obx::core::profile

namespace obx::core::profile {
namespace {

// Rows from another device of the same vault: newer rows replace, one unrevoked grant and one view a
// contact whatever arrives, and rows of contacts this device does not hold are left out.
TEST_F(ProfilePair, ReplicaRowsReplaceWhenNewerAndKeepOneGrantAndViewPerContact) {
  // These checks call the repository functions directly on the owner's database, with no service
  // and no vault key: merging works on the row's plain columns and does not open the encrypted
  // payloads.
  auto s = owner.env.session();
  const auto local = grant({"bio"});
  ProfileGrant incoming = local;
  // Same contact, different id and 5 ms newer: two devices each made a grant, and only one may
  // stay unrevoked.
  incoming.id = "grant-from-other-device";
  incoming.fieldKeysJson = R"(["displayName"])";
  incoming.updatedAt = local.updatedAt + 5;
  EXPECT_TRUE(upsertGrantFromSync(s, incoming));
  // Unrevoked rows sort first, as IS NULL gives 1. The losing local grant is revoked at the
  // winner's updatedAt, not at this device's clock.
  EXPECT_EQ(owner.env.sqlite("SELECT id, revoked_at FROM contact_profile_grants ORDER BY revoked_at IS NULL DESC"),
            "grant-from-other-device|\n" + local.id + "|" + std::to_string(incoming.updatedAt) + "\n");
  // An older copy of the winner changes nothing; the same for an older unrevoked rival.
  ProfileGrant older = incoming;
  older.fieldKeysJson = R"(["role"])";
  older.updatedAt = incoming.updatedAt - 1;
  EXPECT_FALSE(upsertGrantFromSync(s, older));
  ProfileGrant rival = incoming;
  rival.id = "older-rival";
  rival.updatedAt = incoming.updatedAt - 2;
  // The rival is 2 ms older than the winner, so it is not stored even though its id is new here.
  EXPECT_FALSE(upsertGrantFromSync(s, rival));
  EXPECT_EQ(grantFieldKeys(*getGrantById(s, incoming.id)), std::vector<std::string>{"displayName"});

  ProfileGrant stranger = incoming;
  stranger.id = "g-stranger";
  stranger.contactId = "not-a-contact-here";
  EXPECT_FALSE(upsertGrantFromSync(s, stranger));

  ProfileDataRow data{"singleton", "c2lnbmVk", "aXY=", 4, owner.env.now};
  EXPECT_TRUE(upsertProfileDataFromSync(s, data));
  data.fieldVersion = 3;
  EXPECT_FALSE(upsertProfileDataFromSync(s, data));  // same time: not newer
  // The first row's version 4 survives, which shows the refused row was not partly merged.
  EXPECT_EQ(getProfileDataRow(s)->fieldVersion, 4);

  ProfileView view{"view-1", otherAtOwner, "did:key:zOther", "cA==", "aXY=", 2, "[]", std::nullopt, std::nullopt,
                   owner.env.now, owner.env.now};
  EXPECT_TRUE(upsertViewFromSync(s, view));
  ProfileView renamed = view;
  renamed.id = "view-2";
  renamed.fieldVersion = 3;
  renamed.updatedAt = view.updatedAt + 1;
  EXPECT_TRUE(upsertViewFromSync(s, renamed));
  // The newer row takes over the id as well as the content, so the contact still has one view.
  EXPECT_EQ(owner.env.sqlite("SELECT id, field_version FROM contact_profile_views"), "view-2|3\n");
  // The bound is exclusive: asking since the first view's time finds only the row one millisecond
  // later, and asking since the winner's own time below finds no grant.
  EXPECT_EQ(listViewsUpdatedSince(s, view.updatedAt).size(), 1u);
  EXPECT_EQ(listGrantsUpdatedSince(s, incoming.updatedAt).size(), 0u);
}

}  // namespace
}  // namespace obx::core::profile
