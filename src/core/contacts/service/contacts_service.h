// The contacts service: the only writer of contacts and their peer connections outside sync. It adds
// contacts by Key DID or from a contact invite, creates pending contacts whose invite the user shows,
// completes them with the invite sent back, renames them, sets their trust, keeps their encrypted
// notes and removes them.
//
// Every write checks first that this engine is the vault's writer, then runs every check and every
// resolution and builds all key material before anything is written; the rows of one operation are
// written in one transaction, and the events follow the commit. So a failure, including a refusal
// by the database, leaves the vault as it was. Changes are handed to the sync port afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/contacts/contact_did_document.h"
#include "core/contacts/contact_invite.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/vaults/vault_meta_store.h"
#include "core/sync/sync_recorder.h"

namespace obx::core::contacts {

inline constexpr const char* kDisplayNameRequired = "Display name is required.";
inline constexpr const char* kContactNotFound = "Contact not found.";
inline constexpr const char* kContactDidExists = "A contact with this DID already exists.";
inline constexpr const char* kContactsNeedDidKey = "Contacts must use a did:key Vault Key DID.";
inline constexpr const char* kOwnKeyDid = "Your own vault Key DID cannot be added as a contact.";
inline constexpr const char* kNoPeerConnection = "No peer connection for this contact.";

struct ContactsServiceDeps {
  data::VaultSqlClient& sql;
  vaults::VaultMetaStore& meta;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  // The sync bookkeeping, written in each change's own transaction.
  const sync::SyncRecorder& sync;
  std::function<int64_t()> nowMs;         // events::nowMs when empty
  std::function<std::string()> newId;     // events::newUuidV4 when empty
};

struct NewContactInput {
  std::string displayName;
  std::string primaryDid;
  std::optional<std::string> remotePeerDid;
  std::optional<std::string> notes;
  std::optional<std::string> trustState;  // "unverified" when absent
  std::optional<std::string> source;      // "manual" when absent
};

struct InviteWithLink {
  ContactInvite invite;
  std::string deepLink;
};

struct PendingContactWithInvite {
  SecureContact contact;
  ContactInvite invite;
  std::string deepLink;
};

struct EnsuredPeerConnection {
  PeerConnection connection;
  nlohmann::json document;  // the DID document of the connection's own peer DID
};

class ContactsService {
 public:
  explicit ContactsService(ContactsServiceDeps deps);

  // The open session of the vault's database, for the store's reads.
  data::VaultDbSession session(const std::string& vaultId) const;

  SecureContact addSecureContact(const std::string& vaultId, const keys::AesKey& vaultKey, const NewContactInput& input);
  // `signingKeys`: the session's Vault Key DID keys (null while locked). `origin`: the origin the link is built on.
  PendingContactWithInvite createPendingContactWithInvite(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                          const keys::VaultKeyDidKeys* signingKeys,
                                                          std::string_view displayName, std::string_view origin);
  InviteWithLink buildContactInviteForContact(const std::string& vaultId, const keys::VaultKeyDidKeys* signingKeys,
                                              std::string_view contactId, std::string_view origin);
  SecureContact acceptContactInvite(const std::string& vaultId, const keys::AesKey& vaultKey, const ContactInvite& invite,
                                    std::string_view displayName, std::optional<std::string> source = std::nullopt);
  SecureContact completeContactWithReciprocalInvite(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                    std::string_view contactId, const ContactInvite& invite);
  void updateSecureContactLabel(const std::string& vaultId, std::string_view contactId, std::string_view displayName);
  void setSecureContactTrustState(const std::string& vaultId, std::string_view contactId, std::string_view trustState);
  void updateSecureContactNotes(const std::string& vaultId, const keys::AesKey& vaultKey, std::string_view contactId,
                                std::string_view notes);
  // Tags, connections and contact in one transaction. A refusal (a record that still references the
  // contact) changes nothing and reaches the caller as the database's error.
  void removeSecureContact(const std::string& vaultId, std::string_view contactId);

  // The contact's connection, created (kind "random") when it has none.
  EnsuredPeerConnection ensurePeerConnection(const std::string& vaultId, const keys::AesKey& vaultKey,
                                             std::string_view contactId, std::optional<std::string> remoteKeyDid);

 private:
  struct ResolvedContact;
  int64_t now() const;
  std::string newId() const;
  void assertWriter(const std::string& vaultId) const;
  std::optional<std::string> ownKeyDid(const std::string& vaultId) const;
  SecureContact loadContact(const data::VaultDbSession& s, std::string_view contactId) const;
  void refuseTakenDid(const data::VaultDbSession& s, const std::string& vaultId, std::string_view did,
                      std::optional<std::string_view> exceptContactId = std::nullopt) const;
  void publishConnectionCreated(const std::string& vaultId, const PeerConnection& connection);
  // One transaction for both rows; then PeerConnectionCreated and SecureContactCreated.
  void updateContactRecorded(const std::string& vaultId, const data::VaultDbSession& s, const std::string& contactId,
                             const SecureContactPatch& patch);
  void insertContactWithConnection(const std::string& vaultId, const data::VaultDbSession& s,
                                   const SecureContact& contact, const PeerConnection& connection);

  ContactsServiceDeps deps_;
};

std::optional<std::string> decryptSecureContactNotes(const SecureContact& contact, const keys::AesKey& vaultKey);
// The signing-key fingerprint of the contact's cached DID document (16 hex digits), or nothing.
std::optional<std::string> contactSigningFingerprint(const SecureContact& contact);

}  // namespace obx::core::contacts
