// Verifier delegations and the slices of passes. An issuer delegates verification of a plan to a
// verifier contact with scopes ("sync_slices", "redeem", "verify_ttl"); a verifier with "sync_slices"
// keeps a slice of every pass of the plan: the verifier-tier fields, status and holder, signed by the
// issuer and encrypted for the verifier, as "program_slice_sync_v1" messages (a full slice of one
// pass at delegation and on push, a delta slice of each new pass and after a redeem). The verifier
// learns the delegation itself from the first full slice sent under it.
//
// The operations are members of ProgramsService (programs_service.h); this header holds what they
// exchange. Sending is in two steps so that relay delivery can run off the engine's strand: a send
// is built (every check first) and answered as a `SliceSyncSend`; once it left (through the relay or
// as a link) `recordSliceSyncSent` writes its outbox entry. Messages that handlers make while
// applying others (acknowledgements, the slice that follows them, delta slices of a new pass) go to
// the `ProgramsDeps::sendMessage` port instead.
//
// Applying a slice refuses, before anything is written, a sender that is not the stored issuer of
// a pass or plan this vault already knows ("Slice sync issuer Key DID does not match sender."), and
// a known delegation of another plan ("Verifier delegation is not active."); every write of one
// slice (plan stub, delegation, item, pass, binding) is one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contacts/v2v_crypto.h"
#include "core/programs/program_repositories.h"
#include "core/sharing/service/v2v_share.h"

namespace obx::core::programs {

inline constexpr const char* kDelegationRefusedCode = "delegation_refused";
inline constexpr const char* kDelegationInactiveCode = "delegation_inactive";
inline constexpr const char* kDelegationNotFoundCode = "delegation_not_found";
inline constexpr const char* kProgramSenderMismatchCode = "program_sender_mismatch";

inline constexpr const char* kSliceSyncSummary = "Encrypted program slice sync";

// A program message for another vault: its inbox form and universal link, and what the relay
// carries (the envelope payload of the relay form, which adds the plan's slug and name).
struct ProgramMessage {
  std::string vaultId;  // the sending vault
  sharing::V2vInboxMessage inbox;
  std::string deepLinkUrl;
  std::string recipientDid;
  std::string recipientHint;
  std::string titleHint;
  std::string threadId;
  contacts::V2vCiphertext encrypted;
  nlohmann::json relayBody = nlohmann::json::object();
  // {messageType, messageId, threadId, recipientDid, recipientHint, deepLinkUrl}
  nlohmann::json toJson() const;
};

struct AddVerifierDelegationInput {
  std::string programId;
  std::string verifierKeyDid;
  std::vector<std::string> scopes;
  std::optional<std::int64_t> validUntil;
  std::optional<std::string> contactId;
  std::optional<std::string> representativeIssuanceId;
};

// A slice ready to leave, with what its outbox entry records.
struct SliceSyncSend {
  ProgramMessage message;
  std::string assetItemId;  // the issuer's registry item of the pass
  std::string assetTitle;   // the external reference, else the capitalised kind
};

struct AddedVerifierDelegation {
  VerifierDelegation delegation;
  std::optional<SliceSyncSend> slice;  // none when the verifier is this vault itself
};

// The messages that handlers made for other vaults, waiting to leave (engine memory; every lock
// empties it): the relay takes a vault's messages at its next flush, and without a relay the user
// takes their links. Beyond `kMaxKept` the oldest are dropped: an unanswered redeem is re-sent by its
// verifier and answered again, and a pass's next change or push carries its slice again.
class OutgoingProgramMessages {
 public:
  static constexpr std::size_t kMaxKept = 100;
  void push(ProgramMessage message) {
    messages_.push_back(std::move(message));
    while (messages_.size() > kMaxKept) messages_.pop_front();
  }
  // Those of `vaultId`, oldest first, no longer kept.
  std::vector<ProgramMessage> take(const std::string& vaultId) {
    std::vector<ProgramMessage> out;
    std::deque<ProgramMessage> rest;
    for (auto& m : messages_) {
      if (m.vaultId == vaultId) {
        out.push_back(std::move(m));
      } else {
        rest.push_back(std::move(m));
      }
    }
    messages_ = std::move(rest);
    return out;
  }
  void clear() { messages_.clear(); }

 private:
  std::deque<ProgramMessage> messages_;
};

// {id, programId, verifierKeyDid, scopes, validUntil, revokedAt, createdAt}
nlohmann::json verifierDelegationToJson(const VerifierDelegation& delegation);

}  // namespace obx::core::programs
