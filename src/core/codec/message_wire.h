// The message wire frame: how one vault hands a message to another outside a live session (links,
// QR codes, sound). A frame is magic "OB", version 6, a flags byte naming the optional header fields,
// a one-byte action code, the header fields, a u16-length action payload and, for inbox actions only,
// a trailer signature. All integers are big-endian; texts are u16-length UTF-8 (see WireWriter).
//
// Inbox action bodies are kept as JSON objects (the shape the inbox stores and the page reads); the
// other payload families are typed. Every failure throws MessageWireError (frame) or
// PayloadCodecError (a payload codec), both WireBinaryError, with fixed English texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/cbf.h"

namespace obx::core::codec {

class MessageWireError : public WireBinaryError {
 public:
  explicit MessageWireError(const std::string& message) : WireBinaryError(message) {}
  static const char* name() { return "MessageWireError"; }
};

class PayloadCodecError : public WireBinaryError {
 public:
  explicit PayloadCodecError(const std::string& message) : WireBinaryError(message) {}
  static const char* name() { return "PayloadCodecError"; }
};

inline constexpr std::uint8_t kMessageWireVersion = 6;
inline constexpr std::size_t kMessageWireMaxBytes = 65536;
inline constexpr std::size_t kMessageWireMinBytes = 5;
inline constexpr std::size_t kActionPayloadMaxBytes = 65535;
inline constexpr std::size_t kPxpBootstrapPayloadBytes = 72;

// Header flags.
inline constexpr std::uint8_t kWireFlagCorrelationId = 1;
inline constexpr std::uint8_t kWireFlagSenderDid = 2;
inline constexpr std::uint8_t kWireFlagRecipientDid = 4;
inline constexpr std::uint8_t kWireFlagExpiry = 8;
inline constexpr std::uint8_t kWireFlagPreview = 16;
inline constexpr std::uint8_t kWireFlagTrailerSignature = 32;

enum class PayloadFamily {
  InboxEnvelope,
  ContactInvite,
  ReplicaSetup,
  ReplicaEnroll,
  HostedShareOpen,
  InlineShareBlob,
  PxpBootstrap,
  LanSyncSession,
  ReplicaSyncSession,
  IssuanceTtlProof,
};

struct VaultMessageActionInfo {
  std::uint8_t code;
  std::string_view action;
  PayloadFamily family;
  bool trailerAllowed;
};

// The registry row of a framed action, or null (unknown, or the unframed `legacy_release_available`).
const VaultMessageActionInfo* findVaultMessageAction(std::string_view action);
const VaultMessageActionInfo* findVaultMessageActionByCode(std::uint8_t code);
const std::vector<VaultMessageActionInfo>& vaultMessageActions();
// The seventeen inbox actions (including `legacy_release_available`, which is never framed).
bool isInboxAction(std::string_view action);

struct MessagePreview {
  std::optional<std::string> category;
  std::optional<std::string> titleHint;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> fieldLabels;
  bool operator==(const MessagePreview&) const = default;
};

// Inbox envelope: `schemaVersion` 1, `messageType` the action; `payload` the body object.
struct InboxEnvelope {
  int schemaVersion = 1;
  std::string messageType;
  nlohmann::json payload = nlohmann::json::object();
  std::optional<std::string> signature;
  bool operator==(const InboxEnvelope&) const = default;
};

struct ContactInvitePayload {
  int v = 2;
  std::string keyDid;
  std::string peerDid;
  std::optional<std::string> sig;
  bool operator==(const ContactInvitePayload&) const = default;
};

struct ReplicaSetupPayload {
  std::string keyDid;
  std::string saltHex;  // 32 hex digits
  std::string displayName;
  bool syncEnabled = false;
  bool operator==(const ReplicaSetupPayload&) const = default;
};

// A standalone sealed box: replica enrolment, inline share, issuance validity proof.
struct CbfBoxPayload {
  Bytes cbfBoxBytes;
  bool operator==(const CbfBoxPayload&) const = default;
};
struct ReplicaEnrollPayload : CbfBoxPayload {};
struct InlineShareBlobPayload : CbfBoxPayload {};
struct IssuanceTtlProofPayload : CbfBoxPayload {};

struct HostedShareOpenPayload {
  std::string relayShareId;
  std::optional<std::string> category;
  std::optional<std::string> titleHint;
  bool operator==(const HostedShareOpenPayload&) const = default;
};

struct PxpBootstrapPayload {
  Bytes bootstrap;  // exactly 72 bytes, carried unchanged
  bool operator==(const PxpBootstrapPayload&) const = default;
};

struct LanSyncSessionPayload {
  std::string httpBaseUrl;
  std::string sessionId;
  std::string keyDid;
  Bytes serverNonce;
  std::string ephPubX;
  std::string ephPubY;
  std::optional<std::string> pairingCode;
  bool operator==(const LanSyncSessionPayload&) const = default;
};

struct ReplicaSyncSessionPayload {
  std::uint8_t role = 0;  // 0 host, 1 joiner
  std::string sessionId;
  std::string keyDid;
  Bytes serverNonce;
  std::string ephPubX;
  std::string ephPubY;
  std::optional<std::string> pairingCode;
  std::string offerSdp;
  std::optional<std::string> deviceReplicaId;
  bool operator==(const ReplicaSyncSessionPayload&) const = default;
};

using ActionPayload = std::variant<InboxEnvelope, ContactInvitePayload, ReplicaSetupPayload, ReplicaEnrollPayload,
                                   HostedShareOpenPayload, InlineShareBlobPayload, PxpBootstrapPayload,
                                   LanSyncSessionPayload, ReplicaSyncSessionPayload, IssuanceTtlProofPayload>;

struct MessageEnvelope {
  int v = 1;
  std::string action;
  std::optional<std::string> correlationId;
  std::optional<std::string> senderDid;
  std::optional<std::string> recipientDid;
  std::optional<std::uint64_t> expiresAt;
  std::optional<MessagePreview> preview;
  std::optional<ActionPayload> payload;  // absent: the frame carries no payload bytes
  std::optional<std::string> inboxEnvelopeSignature;
  bool operator==(const MessageEnvelope&) const = default;
};

Bytes encodeMessageWire(const MessageEnvelope& envelope);
MessageEnvelope decodeMessageWire(ByteView bytes);
// At least 5 bytes, the magic, version 6 and action code 25; nothing else is checked.
bool isPxpSessionWire(ByteView bytes);

// An inbox message as the inbox keeps it.
struct InboxMessage {
  int v = 1;
  std::string id;
  std::string messageType;
  std::optional<std::string> recipientDid;
  std::optional<std::string> senderDid;
  std::optional<std::uint64_t> expiresAt;
  std::optional<MessagePreview> preview;
  std::optional<InboxEnvelope> envelope;
  bool operator==(const InboxMessage&) const = default;
};

// A random version-4 UUID for a message's correlation id.
std::string newMessageCorrelationId();

MessageEnvelope inboxMessageToWireEnvelope(const InboxMessage& message);
InboxMessage wireEnvelopeToInboxMessage(const MessageEnvelope& envelope);

// Payload accessors: the family's object when `action` is one of the family's and the payload holds it.
const InboxEnvelope* inboxEnvelopeFromPayload(std::string_view action, const std::optional<ActionPayload>& payload);
const ContactInvitePayload* contactInviteFromPayload(std::string_view action, const std::optional<ActionPayload>& payload);
const ReplicaSetupPayload* replicaSetupFromPayload(std::string_view action, const std::optional<ActionPayload>& payload);
const ReplicaEnrollPayload* replicaEnrollFromPayload(std::string_view action, const std::optional<ActionPayload>& payload);
const HostedShareOpenPayload* hostedShareOpenFromPayload(std::string_view action,
                                                         const std::optional<ActionPayload>& payload);
const InlineShareBlobPayload* inlineShareBlobFromPayload(std::string_view action,
                                                         const std::optional<ActionPayload>& payload);
const PxpBootstrapPayload* pxpBootstrapFromPayload(std::string_view action, const std::optional<ActionPayload>& payload);
const LanSyncSessionPayload* lanSyncSessionFromPayload(std::string_view action,
                                                       const std::optional<ActionPayload>& payload);
const ReplicaSyncSessionPayload* replicaSyncSessionFromPayload(std::string_view action,
                                                               const std::optional<ActionPayload>& payload);
const IssuanceTtlProofPayload* issuanceTtlProofFromPayload(std::string_view action,
                                                           const std::optional<ActionPayload>& payload);

std::string bytesToBase64Url(ByteView bytes);       // no padding
Bytes base64UrlToBytes(std::string_view text);      // padding optional

// Enumerations whose wire code is their position.
inline constexpr std::string_view kProgramKinds[] = {"membership", "points", "redemption", "pass", "custom"};
inline constexpr std::string_view kIssuanceStatuses[] = {"active", "suspended", "redeemed", "expired", "superseded"};
inline constexpr std::string_view kDelegationScopes[] = {"sync_slices", "redeem", "verify_ttl"};

bool isProgramKind(std::string_view kind);
bool isIssuanceStatus(std::string_view status);
std::optional<std::uint8_t> programKindCode(std::string_view kind);
std::string programKindFromCode(std::uint8_t code);  // "Invalid program kind in issuance message."
std::vector<std::string> parseDelegationScopesJson(std::string_view text);
std::string serializeDelegationScopes(const std::vector<std::string>& scopes);

// The http base address of a LAN sync offer: http only, no credentials, nothing past the root path.
void assertLanSyncBaseUrl(std::string_view url);

}  // namespace obx::core::codec
