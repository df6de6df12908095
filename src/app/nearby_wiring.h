// The engine's side of the nearby payloads and the bulk transfer: the routing ports over the unlocked
// vault (Key DID, invite check, known contacts, inbox candidates, the invite stash), the bulk
// receiver's ports (storing the candidate, opening its signed share package, the engine's assemblies),
// WebRTC peers for the bulk channel, and the sender's context of a bulk share for a contact.
// Everything here runs on the core strand.
#pragma once

#include <memory>
#include <string>

#include "app/engine.h"
#include "core/nearby/nearby_bulk_transfer.h"
#include "core/sharing/service/v2v_share.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

// Routing over the vault unlocked now; while none is, the vault ports stay unset (an invite is then
// stashed under "obx:pendingContactInviteV2", a candidate refused).
core::nearby::PxpRouteDeps nearbyRouteDeps(Engine& engine);

// The bulk receiver's ports over the unlocked vault ("Vault is locked." otherwise). The share package
// of the stored message is opened with the sender's keys and must be a bulk package with references.
core::nearby::NearbyBulkReceiverDeps nearbyBulkReceiverDeps(Engine& engine);

// WebRTC peers whose channel is "obx-v2v-bulk-v1", reporting on the core strand.
core::nearby::NearbyBulkPeerFactory nearbyBulkPeerFactory(platform::Application& app);

// A bulk share for a contact ready for the sender: the share (sendNearbyBulkShare) and the transfer's
// context with the inbox candidate for session `sid`, size-checked (65,536 bytes of JSON), the files,
// the references, this vault's peer agreement key and the contact's peer document.
struct PreparedNearbyBulkShare {
  core::sharing::NearbyBulkShare share;
  std::shared_ptr<core::nearby::NearbyBulkSendContext> context;
};
PreparedNearbyBulkShare prepareNearbyBulkShare(Engine& engine, const core::sharing::V2vAssetShareInput& input,
                                               const std::string& sid);
// The same before the offer exists: the context's candidate is left empty (the exchange builds it
// with the offer's SID and checks its size).
PreparedNearbyBulkShare prepareNearbyBulkSend(Engine& engine, const core::sharing::V2vAssetShareInput& input);

// A nearby share of one record for a saved contact, read from the unlocked vault. `shareInput` is
// what the share sheet chose: {itemId, fieldMask, includeAttachments?, origin?}; the files are read
// (decrypted) only when included.
core::sharing::V2vAssetShareInput nearbyItemShareInput(Engine& engine, const nlohmann::json& shareInput,
                                                       const std::string& contactId);

// The guided share once its contact is complete: the record's share for the contact, as the inline
// nearby inbox candidate for session `sid` (the exchange checks its size).
nlohmann::json buildGuidedNearbyShare(Engine& engine, const nlohmann::json& shareInput, const std::string& contactId,
                                      const std::string& sid);

// The sender's side of the bulk share this engine prepared and has not closed: its files and this
// vault's agreement key, in memory only, found by the share's bulk session id. One at a time (a new
// share replaces it); the exchange's end and every lock drop it.
class NearbyOutgoingBulk {
 public:
  void keep(std::shared_ptr<core::nearby::NearbyBulkSendContext> context) { current_ = std::move(context); }
  std::shared_ptr<core::nearby::NearbyBulkSendContext> find(const std::string& bulkSessionId) const {
    return current_ && current_->bulkSessionId == bulkSessionId ? current_ : nullptr;
  }
  void clear() { current_.reset(); }

 private:
  std::shared_ptr<core::nearby::NearbyBulkSendContext> current_;
};

// What the engine's bulk seam runs on: the core strand and its clock, the peers of the channel, the
// prepared shares and the transfer's timings.
struct NearbyBulkSeamParts {
  platform::asio::any_io_executor executor;
  std::shared_ptr<core::nearby::PxpClock> clock;
  core::nearby::NearbyBulkPeerFactory makePeer;
  std::shared_ptr<NearbyOutgoingBulk> outgoing;
  core::nearby::NearbyBulkTimings timings;
};

// The real bulk transfer behind the exchange:
// - a bulk share runs `NearbyBulkSender::runNearbyBulkSender` with the prepared share of its bulk
//   session id ("bulk_share_missing" when none is kept) and the candidate the exchange built;
// - a guided share with files builds the contact's bulk share now that the contact is complete and
//   sends it over the standing session (`sendNearbyBulkOverSession`);
// - a receiver stores the candidate in the unlocked vault, opens its package with the sender's keys
//   and assembles the files in the engine's assemblies (`NearbyBulkReceiver`).
core::nearby::NearbyBulkSeam makeNearbyBulkSeam(Engine& engine, NearbyBulkSeamParts parts);

}  // namespace obx::app
