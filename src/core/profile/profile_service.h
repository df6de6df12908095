// The contact profile over one vault database: the owner's profile (saved encrypted under the vault
// key, its version raised by every save), the grants that let a contact see chosen fields and pass
// claims, the push and revocation sent for a grant, the three receivers of what contacts send, and
// the snapshot of a contact's view that the screens and micro-apps read.
//
// Nothing here waits on the network: a push or revocation is built whole (signed, encrypted, with its
// inbox message and universal link) and handed to the carrier, which delivers it and then asks the
// service to record the send. Writes check the writer role first, write their rows in one
// transaction and publish their events after it commits. Refusals are `core::Error` with the
// system's English text; the blocked sender is the inbox's handler error with its code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/profile/profile_repositories.h"
#include "core/profile/profile_wire.h"
#include "core/programs/issuance_payload.h"
#include "core/programs/program_repositories.h"
#include "core/sharing/service/share_outbox.h"
#include "core/sharing/service/v2v_share.h"
#include "core/sync/sync_recorder.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::profile {

inline constexpr const char* kApplied = "applied";
inline constexpr const char* kSkipped = "skipped";
// A view expiring within this much of now is shown as stale.
inline constexpr std::int64_t kViewStaleWindowMs = 259'200'000;

struct ProfileDeps {
  data::VaultSqlClient& sql;
  vaults::VaultMetaStore& meta;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  const sync::SyncRecorder& sync;
  events::SecurityActivityLog* activity = nullptr;
  std::function<std::int64_t()> now;   // events::nowMs when empty
  std::function<std::string()> newId;  // events::newUuidV4 when empty
  // The pass's fields opened from the item a holder binding points to (the programs service's).
  std::function<std::vector<programs::IssuanceField>(const data::VaultDbSession&, const keys::AesKey&,
                                                     const programs::CustodyBinding&)>
      openHolderFields;
};

struct LoadedProfile {
  Json payload = Json::object();  // ContactProfileData
  std::int64_t fieldVersion = 0;
};

struct GrantInput {
  std::string contactId;
  std::vector<std::string> fieldKeys;
  std::vector<std::string> issuanceIds;
  std::optional<std::int64_t> validUntil;
};

// A push or revocation built whole, before anything leaves.
struct ProfileWireMessage {
  std::string vaultId;
  std::string grantId;
  std::string contactId;
  std::string messageType;  // contact_profile_push_v1 or contact_profile_revoke_v1
  std::int64_t fieldVersion = 0;
  sharing::ContactProfileMessage built;
};

struct ViewSnapshot {
  ProfileView view;
  Json payload;  // ContactProfileViewPayload
  bool isStale = false;
  Json toJson() const;
};

class ContactProfileService {
 public:
  explicit ContactProfileService(ProfileDeps deps);

  // ---- the owner's profile --------------------------------------------------------------------------
  // The four fields (texts, trimmed, empty ones left out, each cut to its maximum) and the pass claims
  // {issuanceId, claimKey} when given; the new version.
  std::int64_t saveProfileData(const std::string& vaultId, const keys::AesKey& vaultKey, const Json& input);
  LoadedProfile loadProfileData(const std::string& vaultId, const keys::AesKey& vaultKey);
  // The pass claims the owner may choose from: every pass held in this vault's wallet with its
  // holder-visible fields that have a value.
  Json listClaimOptions(const std::string& vaultId, const keys::AesKey& vaultKey);

  // ---- grants ---------------------------------------------------------------------------------------
  void assertCompletePeerConnection(const data::VaultDbSession& s, const std::string& contactId);
  // Stores the grant (an expired, unrevoked grant of the contact retired in the same transaction) and
  // publishes it; the caller pushes it at once.
  ProfileGrant createGrant(const std::string& vaultId, const GrantInput& input);
  ProfileWireMessage preparePush(const std::string& vaultId, const keys::AesKey& vaultKey,
                                 const keys::VaultKeyDidKeys* senderKeys, const std::string& grantId,
                                 const std::string& origin);
  // After the carrier delivered the push: the outbox entry and the grant's push columns.
  ProfileGrant recordPush(const ProfileWireMessage& sent);
  // Marks the grant revoked (before anything is sent) and builds the revocation.
  ProfileWireMessage prepareRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                   const keys::VaultKeyDidKeys* senderKeys, const std::string& grantId,
                                   const std::string& origin);
  ProfileGrant recordRevoke(const ProfileWireMessage& sent);
  // The unsigned push of a grant.
  Json buildPushWire(const data::VaultDbSession& s, const keys::AesKey& vaultKey, const ProfileGrant& grant,
                     const std::string& subjectKeyDid);

  std::vector<ProfileGrant> listGrants(const std::string& vaultId);
  std::optional<ProfileGrant> loadActiveGrantForContact(const std::string& vaultId, const std::string& contactId);

  // ---- receiving ------------------------------------------------------------------------------------
  std::string applyContactProfilePush(const std::string& vaultId, const keys::AesKey& vaultKey,
                                      const std::optional<std::string>& senderDid, const Json& envelope);
  std::string applyContactProfilePushUpdate(const std::string& vaultId, const keys::AesKey& vaultKey,
                                            const std::optional<std::string>& senderDid, const Json& envelope);
  std::string applyContactProfileRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                        const std::optional<std::string>& senderDid, const Json& envelope);
  void assertSenderNotBlocked(const data::VaultDbSession& s, const std::optional<std::string>& senderDid);
  bool hasActiveView(const std::string& vaultId, const std::string& senderDid);

  // ---- reading views ----------------------------------------------------------------------------------
  // Nothing without a view, when revoked, expired, or unreadable.
  std::optional<ViewSnapshot> loadProfileViewSnapshot(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      const std::string& contactId);

  // ---- state ------------------------------------------------------------------------------------------
  std::int64_t getContactProfileRevision() const { return revision_.load(); }
  void invalidateContactProfileState() { ++revision_; }

 private:
  std::int64_t now() const;
  std::string newId() const;
  std::string ownKeyDid(const std::string& vaultId) const;
  ProfileWireMessage buildMessage(const data::VaultDbSession& s, const std::string& vaultId,
                                  const keys::AesKey& vaultKey, const keys::VaultKeyDidKeys& senderKeys,
                                  const ProfileGrant& grant, const std::string& messageType, const Json& content,
                                  std::int64_t fieldVersion, const std::string& origin);
  void recordOutbox(const data::VaultDbSession& s, const ProfileWireMessage& sent, std::int64_t at,
                    sharing::ShareOutboxEntry& stored);
  // After the outbox row's transaction: its event and activity entry.
  void announceOutbox(const ProfileWireMessage& sent, const sharing::ShareOutboxEntry& stored);
  ProfileView storeView(const data::VaultDbSession& s, const keys::AesKey& vaultKey, const std::string& contactId,
                        const ContactProfilePush& push);

  ProfileDeps deps_;
  std::atomic<std::int64_t> revision_{0};
};

}  // namespace obx::core::profile
