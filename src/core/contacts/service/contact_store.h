// The `secure_contacts` table of an open vault: the contact record, its list row, the list, search
// and count queries (text and tag filters always bound as parameters), the row writes, and the
// display helpers for DIDs. Every function runs on the session it is given, inside or outside the
// caller's transaction, one statement each; none checks the writer role (the service does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contacts/contact_did_document.h"
#include "core/data/vault_sql_client.h"

namespace obx::core::contacts {

using Json = nlohmann::json;

inline constexpr std::string_view kTrustUnverified = "unverified";
inline constexpr std::string_view kTrustVerified = "verified";
inline constexpr std::string_view kTrustBlocked = "blocked";
bool isContactTrustState(std::string_view value);

inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceQr = "qr";
inline constexpr std::string_view kSourceShareInbox = "share_inbox";
inline constexpr std::string_view kSourcePxp = "pxp";
inline constexpr std::string_view kSourceImport = "import";
bool isContactSource(std::string_view value);

struct SecureContact {
  std::string id;
  std::optional<std::string> primaryDid;  // null while pending; an empty column reads as null
  std::optional<std::string> remoteKeyDid;
  std::string displayName;
  std::optional<std::string> cachedDidDocJson;
  std::optional<int64_t> docResolvedAt;
  std::string trustState = std::string(kTrustUnverified);
  std::string source = std::string(kSourceManual);
  std::optional<std::string> notesEncrypted;
  std::optional<std::string> notesIv;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;

  bool operator==(const SecureContact&) const = default;
  // Every field by its record name; absent values as null.
  Json toJson() const;
  static SecureContact fromJson(const Json& value);
};

struct SecureContactListRow {
  std::string id;
  std::string displayName;
  std::optional<std::string> primaryDid;
  std::string trustState;
  int64_t updatedAt = 0;

  bool operator==(const SecureContactListRow&) const = default;
  Json toJson() const;
};
SecureContactListRow secureContactToListRow(const SecureContact& contact);

struct ContactTagFilter {
  std::vector<std::string> tagIds;
  std::string tagMatch = "any";  // "any" or "all"
};

struct ContactListFilters {
  std::string textQuery;  // trimmed before use
  std::vector<std::string> tagIds;
  std::string tagMatch = "any";
};

// The contact's Key DID in its stored normalised form: trimmed, beginning "did:key:", 12 to 512
// characters; otherwise nothing.
std::optional<std::string> normalizeRemoteKeyDid(std::optional<std::string_view> did);

std::vector<SecureContact> listSecureContacts(const data::VaultDbSession& s, const ContactTagFilter& filter = {});
std::vector<SecureContactListRow> listContactsPage(const data::VaultDbSession& s, const ContactListFilters& filters,
                                                   int64_t limit, int64_t offset);
int64_t countContacts(const data::VaultDbSession& s, const ContactListFilters& filters);
// Complete, not blocked, and connected (the connection knows the contact's peer DID).
std::vector<SecureContact> listShareableSecureContacts(const data::VaultDbSession& s);
std::optional<SecureContact> getSecureContactById(const data::VaultDbSession& s, std::string_view id);
// Exact match of the stored text.
std::optional<SecureContact> getSecureContactByPrimaryDid(const data::VaultDbSession& s, std::string_view did);
// Whether the search needs the database at all: a blank text without tags finds nothing.
bool contactSearchIsEmpty(std::string_view text, const std::vector<std::string>& tagIds);
std::vector<SecureContact> searchSecureContacts(const data::VaultDbSession& s, std::string_view text,
                                                const std::vector<std::string>& tagIds, int64_t limit = 8);
int64_t countSecureContactsSearch(const data::VaultDbSession& s, std::string_view text,
                                  const std::vector<std::string>& tagIds);

void insertSecureContact(const data::VaultDbSession& s, const SecureContact& contact);

// A field set to a value (possibly null) is written; an absent one is left alone. `updatedAt` is
// always written; `source` and `createdAt` never change.
struct SecureContactPatch {
  int64_t updatedAt = 0;
  std::optional<std::optional<std::string>> primaryDid;
  std::optional<std::optional<std::string>> remoteKeyDid;
  std::optional<std::string> displayName;
  std::optional<std::optional<std::string>> cachedDidDocJson;
  std::optional<std::optional<int64_t>> docResolvedAt;
  std::optional<std::string> trustState;
  std::optional<std::optional<std::string>> notesEncrypted;
  std::optional<std::optional<std::string>> notesIv;
};
void updateSecureContact(const data::VaultDbSession& s, std::string_view id, const SecureContactPatch& patch);
// Inserts, or on a conflicting id overwrites every column except id and created_at (sync import).
void upsertSecureContact(const data::VaultDbSession& s, const SecureContact& contact);
// The contact's peer connections, then the contact. Run it inside a transaction so that a refused
// deletion (a record that still references the contact) keeps the connections too.
void deleteSecureContact(const data::VaultDbSession& s, std::string_view id);
// Oldest change first.
std::vector<SecureContact> listSecureContactsUpdatedSince(const data::VaultDbSession& s, int64_t watermark);

// A DID of at most 24 characters whole; a longer one as its first 14 characters, "…" and its last 8.
std::string shortenDid(std::string_view did);

}  // namespace obx::core::contacts
