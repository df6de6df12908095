// Who may receive what, by trust: the members of a feed's audience. Only a verified, complete and
// connected contact is a member, whichever way the audience is chosen, so a tagged audience never
// reaches an unverified or blocked contact either.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contacts/service/contact_store.h"
#include "core/data/vault_sql_client.h"

namespace obx::core::contacts {

struct FeedAudienceMember {
  std::string contactId;
  std::string primaryDid;
  std::string remotePeerDid;
  bool operator==(const FeedAudienceMember&) const = default;
  Json toJson() const;
};

struct FeedAudience {
  std::string mode;  // "all_verified", or any other mode for a tagged audience
  std::vector<std::string> audienceTags;
};

// The trimmed remote peer DID of the contact's connection; nothing without one.
std::optional<std::string> contactRemotePeerDid(const data::VaultDbSession& s, std::string_view contactId);
std::optional<FeedAudienceMember> feedAudienceMember(const SecureContact& contact,
                                                     const std::optional<std::string>& remotePeerDid);
// In the order of the underlying list (the shareable contacts, or the contacts carrying any audience tag).
std::vector<FeedAudienceMember> resolveAudienceContacts(const data::VaultDbSession& s, const FeedAudience& audience);
std::optional<FeedAudienceMember> findAudienceContact(const data::VaultDbSession& s, const FeedAudience& audience,
                                                      std::string_view primaryDid);

}  // namespace obx::core::contacts
