// Message frames as text: universal links ("<origin>/?m=<frame>"), the same under the "obx:" link
// scheme, relative and bare forms, and share keys or passphrases in the fragment (which never reaches
// a server). Reading is a small URL reader of these forms; classification of scanned or pasted text
// never throws. Nearby-session QR texts ("OBX-PXP2:") are read by the nearby exchange, which wraps
// classifyScannedPayload (see core/nearby/scanned_payload.h); here they classify as `unknown`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/message_wire.h"
#include "core/util/error.h"

namespace obx::core::codec {

class UniversalDeepLinkError : public core::Error {
 public:
  explicit UniversalDeepLinkError(const std::string& message) : core::Error(message) {}
  static const char* name() { return "UniversalDeepLinkError"; }
};

class InboxDeepLinkError : public core::Error {
 public:
  explicit InboxDeepLinkError(const std::string& message) : core::Error(message) {}
  static const char* name() { return "InboxDeepLinkError"; }
};

inline constexpr std::string_view kDeepLinkSchemePrefix = "obx:///?m=";
inline constexpr std::string_view kNearbySessionQrPrefix = "OBX-PXP2:";
inline constexpr std::int64_t kReplicaLinkLifetimeMs = 15 * 60 * 1000;
inline constexpr std::int64_t kSyncSessionLinkLifetimeMs = 10 * 60 * 1000;

// ---- the URL reader ----

// An absolute URL split the way the web platform's URL parser splits the forms links use. `path` has
// its dot segments resolved; query and fragment are without their "?" and "#".
struct LinkUrl {
  std::string scheme;  // lower case, without ":"
  std::optional<std::string> host;  // with the port; absent for a URL without an authority
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
std::optional<LinkUrl> parseLinkUrl(std::string_view text);
// The first value of `name` in a query or fragment text (a leading "?" or "#" is skipped), decoded as
// form data ("+" is a space).
std::optional<std::string> searchParam(std::string_view params, std::string_view name);
std::string percentEncodeComponent(std::string_view text);

// ---- reading links ----

std::optional<std::string> extractUniversalLinkParam(std::string_view text);
std::optional<std::string> readMessageParam(std::string_view query);
std::optional<std::string> toDeepLinkScheme(std::string_view url);
MessageEnvelope decodeUniversalLinkParam(std::string_view m);   // UniversalDeepLinkError
InboxMessage parseInboxDeepLinkPayload(std::string_view m);      // InboxDeepLinkError

std::string withFragmentKey(std::string_view url, std::string_view key);
std::string fragmentKeyHash(std::string_view key);
std::string fragmentSharePassphraseHash(std::string_view passphrase);
std::optional<std::string> readFragmentKey(std::string_view fragment);
std::optional<std::string> readFragmentSharePassphrase(std::string_view fragment);

// ---- building links ----

// The caller's origin (trailing slash removed), else the page's, else the canonical share origin.
std::string vaultOriginOrDefault(std::optional<std::string_view> origin, std::optional<std::string_view> pageOrigin,
                                 std::string_view canonicalOrigin);

std::string buildUniversalLinkFromWire(ByteView wire, std::string_view origin);
std::string buildUniversalDeepLinkUrl(const MessageEnvelope& envelope, std::string_view origin);
std::string buildInboxDeepLinkUrl(const InboxMessage& message, std::string_view origin);
std::string buildContactInviteLink(const ContactInvitePayload& invite, std::string_view origin);
// `vaultKeyDid`: the sending vault's Key DID. `nowMs`: milliseconds since the epoch.
std::string buildReplicaSetupLink(const ReplicaSetupPayload& handoff, std::string_view vaultKeyDid,
                                  std::string_view origin, std::int64_t nowMs);
std::string buildReplicaEnrollLink(const ReplicaEnrollPayload& enroll, std::string_view origin, std::int64_t nowMs);
std::string buildLanSyncSessionLink(const LanSyncSessionPayload& offer, std::string_view origin, std::int64_t nowMs);
std::string buildReplicaSyncSessionLink(const ReplicaSyncSessionPayload& offer, std::string_view origin,
                                        std::int64_t nowMs);
std::string buildHostedShareOpenLink(const HostedShareOpenPayload& reference, std::string_view origin);
struct InlineShareLinkOptions {
  std::string origin;
  std::optional<MessagePreview> preview;
};
std::string buildInlineShareBlobLink(const InlineShareBlobPayload& box, const InlineShareLinkOptions& options);

// ---- classification ----

enum class ScannedPayloadKind {
  Contact,
  Inbox,
  VaultReplicaSetup,
  VaultReplicaEnroll,
  HostedShareOpen,
  InlineShareOpen,
  PxpSession,
  LanSyncSession,
  ReplicaSyncSession,
  IssuanceTtlProof,
  Unknown,
};

std::string_view scannedPayloadKindName(ScannedPayloadKind kind);   // "contact", "vault_replica_setup", ...
std::string_view scannedPayloadKindLabel(ScannedPayloadKind kind);  // "contact", "vault setup", ...

// The family object of the kind is reached through the envelope's payload accessors.
struct ScannedPayload {
  ScannedPayloadKind kind = ScannedPayloadKind::Unknown;
  std::string raw;                       // the text as given, trimmed
  std::optional<std::string> m;          // the frame text
  std::optional<MessageEnvelope> envelope;
  std::optional<std::string> urlHash;    // "#k=" and the key, when the text carried one
  std::optional<Bytes> pxpWireBytes;     // a nearby session's frame
};

ScannedPayload classifyMessageParam(std::string_view m) noexcept;
ScannedPayload classifyScannedPayload(std::string_view text) noexcept;
// The `m` of the current route when its path is the root.
std::optional<ScannedPayload> classifyUniversalLinkRoute(std::string_view path, std::string_view query) noexcept;

// ---- routes and link text ----

bool isLinkForInboxImport(const ScannedPayload& payload);
bool isNonInboxPayloadKind(ScannedPayloadKind kind);
// The link text handed to the receive page: the raw text when it carries a key, else a link rebuilt
// from `m` and the key.
std::string scannedPayloadLinkText(const ScannedPayload& payload);
std::string receiveLinkRouteFor(const ScannedPayload& payload);
std::string routeForScannedPayload(const ScannedPayload& payload);

}  // namespace obx::core::codec
