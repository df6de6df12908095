/*
 * Turns a feed's audience setting into the contacts that may receive it. The mode picks a
 * candidate list from the contact store, each candidate is paired with the remote peer DID of its
 * connection, and one that lacks verified trust, a primary DID or a peer DID drops out silently.
 * Looking up a single recipient runs the same resolution, so both questions get the same answer.
 */
#include "core/contacts/service/trust_rules.h"

#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/store_rows.h"

namespace obx::core::contacts {

Json FeedAudienceMember::toJson() const {
  return Json{{"contactId", contactId}, {"primaryDid", primaryDid}, {"remotePeerDid", remotePeerDid}};
}

std::optional<std::string> contactRemotePeerDid(const data::VaultDbSession& s, std::string_view contactId) {
  // A connection without a peer DID, or with one of blanks alone, counts as no connection here.
  const auto connection = findPeerConnectionByContactId(s, contactId);
  if (!connection || !connection->remotePeerDid) return std::nullopt;
  std::string did = trimText(*connection->remotePeerDid);
  if (did.empty()) return std::nullopt;
  return did;
}

std::optional<FeedAudienceMember> feedAudienceMember(const SecureContact& contact,
                                                     const std::optional<std::string>& remotePeerDid) {
  // `remotePeerDid` is tested for emptiness but not trimmed, so callers pass what
  // `contactRemotePeerDid` returned.
  if (contact.trustState != kTrustVerified || !remotePeerDid || remotePeerDid->empty()) return std::nullopt;
  const std::string primaryDid = trimText(contact.primaryDid.value_or(""));
  if (primaryDid.empty()) return std::nullopt;
  return FeedAudienceMember{contact.id, primaryDid, *remotePeerDid};
}

std::vector<FeedAudienceMember> resolveAudienceContacts(const data::VaultDbSession& s, const FeedAudience& audience) {
  std::vector<SecureContact> candidates;
  if (audience.mode == "all_verified") {
    candidates = listShareableSecureContacts(s);
  } else if (!audience.audienceTags.empty()) {
    // With another mode and no tags, `candidates` stays empty: the audience then has no members
    // instead of falling back to everyone.
    candidates = listSecureContacts(s, {audience.audienceTags, "any"});
  }
  std::vector<FeedAudienceMember> members;
  for (const auto& contact : candidates) {
    // `feedAudienceMember` would turn a blocked contact down as well; skipping it here saves the
    // connection query.
    if (contact.trustState == kTrustBlocked) continue;
    if (auto member = feedAudienceMember(contact, contactRemotePeerDid(s, contact.id))) members.push_back(std::move(*member));
  }
  return members;
}

std::optional<FeedAudienceMember> findAudienceContact(const data::VaultDbSession& s, const FeedAudience& audience,
                                                      std::string_view primaryDid) {
  for (auto& member : resolveAudienceContacts(s, audience)) {
    // The comparison is exact and against the trimmed DID, so an argument with surrounding blanks
    // matches nobody.
    if (member.primaryDid == primaryDid) return std::move(member);
  }
  return std::nullopt;
}

}  // namespace obx::core::contacts
