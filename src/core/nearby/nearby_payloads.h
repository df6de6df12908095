// What two devices exchange once a nearby session stands: the application types, the nearby inbox
// candidate, the offers' size checks, the routing of a received payload and the stashes that keep a
// payload heard while the vault was locked.
//
// Every body is UTF-8 JSON. Parsers refuse with PxpError (code "app_payload_invalid" unless named)
// and never read past their input; routing refuses contact invites with PxpContactInviteError.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/nearby/pxp_error.h"
#include "core/nearby/pxp_frame.h"

namespace obx::core::nearby {

using Json = nlohmann::json;

inline constexpr const char* kPxpAppContactInvite = "pxp.app.obx_contact_invite";
inline constexpr const char* kPxpAppInboxCandidate = "pxp.app.obx_inbox_candidate";
inline constexpr const char* kPxpAppWebrtcSdp = "pxp.app.webrtc_sdp";
inline constexpr const char* kPxpAppBulkReady = "pxp.app.obx_bulk_ready";
inline constexpr const char* kPxpAppMicroAppSession = "pxp.app.obx_micro_app_session_v1";
inline constexpr const char* kNearbyBulkChannelLabel = "obx-v2v-bulk-v1";
inline constexpr std::size_t kPxpInlineMaxBytes = 65'536;  // PXP_INLINE_MAX_BYTES
inline constexpr const char* kPendingContactInviteKey = "obx:pendingContactInviteV2";
inline constexpr const char* kProfileNearbyInline = "nearby_inline";
inline constexpr const char* kProfileNearbyBulk = "nearby_bulk_webrtc";

class PxpContactInviteError : public PxpError {
 public:
  using PxpError::PxpError;
  static const char* name() { return "PxpContactInviteError"; }
};

// 4 -> "contact_invite", 5 and 6 -> "nearby_share", else "generic".
std::string pxpIntentForAppHint(std::uint16_t appHint);
// 5 -> "nearby_inline", 6 -> "nearby_bulk_webrtc", else nothing.
std::optional<std::string> pxpTransferProfileForAppHint(std::uint16_t appHint);

Bytes encodePxpJsonPayload(const std::string& appType, const Json& value);

// The candidate of a shared inbox message {id, senderDid, recipientDid, preview, envelope}; with a
// bulk session id, the bulk profile. "Nearby share is missing sender Key DID." without a sender.
Json buildNearbyInboxCandidate(const Json& message, const std::string& sid,
                               const std::optional<std::string>& bulkSessionId = std::nullopt);
// Refuses a candidate whose JSON text is over 65,536 UTF-8 bytes, with the text for an inline
// share or for a bulk manifest (code "share_too_large").
void checkNearbyCandidateSize(const Json& candidate, bool bulk);

// `v` 1 and a known message type, else "Invalid nearby inbox candidate.".
Json parseNearbyInboxCandidate(ByteView body);
// {v: 1, id: transportRef.messageId, messageType, senderDid, recipientDid, preview, envelope}.
Json nearbyCandidateToInboxWire(const Json& candidate);

struct WebrtcSdp {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};
WebrtcSdp parseWebrtcSdp(ByteView body);

struct BulkReady {
  std::string bulkSessionId;
  std::string threadId;
  double attachmentCount = 0;
};
BulkReady parseBulkReady(ByteView body);
Json bulkReadyToJson(const BulkReady& ready);

struct MicroAppInstallHint {
  std::string requiredMicroAppId;
  std::optional<std::string> catalogUrl;
  std::optional<std::string> sessionRef;
};
// A non-empty app id; an https catalogue address and a session reference of 1..256 characters when
// present ("Invalid micro-app install hint.").
MicroAppInstallHint parseMicroAppInstallHint(ByteView body);
Json microAppInstallHintToJson(const MicroAppInstallHint& hint);

// The engine's session storage for what sound brought while the vault was locked.
class PxpPayloadStash {
 public:
  void stashPxpContactInvite(const Json& invite) { invite_ = invite.dump(); }
  // The stashed invite once, and only when it reads as {v: 2, keyDid text, peerDid text}.
  std::optional<Json> takeStashedPxpContactInvite();
  void clear() { invite_.reset(); }

 private:
  std::optional<std::string> invite_;
};

// What routing needs of the vault. Absent functions mean no vault is unlocked.
struct PxpRouteDeps {
  // The unlocked vault's Key DID (nothing when its identity has none); unset while locked.
  std::function<std::optional<std::string>()> vaultKeyDid;
  // Verifies an invite; throws with the verifier's message when it does not hold.
  std::function<void(const Json& invite)> verifyInvite;
  std::function<bool(const std::string& keyDid)> hasContactWithDid;
  // Stores the candidate's wire message for this vault; answers the message id.
  std::function<std::string(const Json& wire, const std::string& transportKind, const std::string& transportRefJson,
                            std::optional<std::string> bulkState)>
      persistInboxCandidate;
  PxpPayloadStash* stash = nullptr;
};

struct PxpRoute {
  std::string kind;  // contact_invite, inbox_candidate, webrtc_sdp, bulk_ready, micro_app_session, unsupported
  Json contactInvite;
  bool stashedContactInvite = false;
  std::string inboxMessageId;
  WebrtcSdp webrtcSdp;
  BulkReady bulkReady;
  std::optional<MicroAppInstallHint> microAppInstallHint;
  Json toJson() const;
};
PxpRoute routePxpAppPayload(const PxpAppPayload& payload, const PxpRouteDeps& deps);

}  // namespace obx::core::nearby
