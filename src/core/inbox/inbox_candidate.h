// What every inbox source produces: the candidate of one message before it is stored, and the
// readers that make one from outside input (a scanned or pasted message link, a link to a hosted or
// inline share, a share file, a nearby candidate, a message fetched from the share relay). Pure: the
// fuzz preset builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/inbox/inbox_codes.h"
#include "core/keys/key_derivation.h"

namespace obx::core::inbox {

// The unlocked vault a message is ingested into.
struct InboxTransportContext {
  std::string vaultId;
  std::string recipientDid;  // the vault's Key DID
  const keys::AesKey* vaultKey = nullptr;
};

struct InboxCandidate {
  std::string messageType;
  std::optional<std::string> senderDid;
  std::string recipientDid;
  std::optional<int64_t> expiresAt;
  std::optional<std::string> disposition;  // "auto_apply" or "normal"; the type's when absent
  std::string transportKind;
  std::optional<std::string> transportRefJson;
  Json envelope = Json::object();  // {schemaVersion 1, messageType, payload}
  std::optional<InboxMessagePreview> preview;
  std::optional<std::string> bulkState;
  std::optional<InboxBulkProgress> bulkProgress;
};
// {schemaVersion 1, messageType, payload}.
Json makeInboxEnvelope(std::string_view messageType, Json payload);
std::string_view candidateDisposition(const InboxCandidate& candidate);

// A message waiting on the share relay, as the relay listed it, with the bytes fetched for it.
struct RelayInboxShare {
  std::string id;
  std::optional<std::string> senderKeyDid;
  std::optional<int64_t> expiresAt;
  std::optional<std::string> bytes;  // absent: the fetch failed
};
// The candidate of one fetched relay message: "Invalid relay share payload." unless the bytes are
// UTF-8 JSON of an object; "Relay share is missing encrypted fields." without texts `ciphertext`, `iv`
// and `salt` (code "relay_share_invalid" for both).
InboxCandidate relayShareCandidate(const InboxTransportContext& context, const RelayInboxShare& share);

// A nearby candidate (JSON text or object, as the nearby exchange sends it): nothing for anything but
// text or an object with `v`; "Invalid nearby inbox candidate." unless `v` 1 and an asset share or an
// issuance; "This nearby share was addressed to a different vault." for another recipient.
std::optional<InboxCandidate> nearbyCandidate(const InboxTransportContext& context, const Json& input);

// The candidate of a scanned or pasted message text ("qr_payload").
std::optional<InboxCandidate> qrPayloadCandidate(const InboxTransportContext& context, std::string_view text);
// The `m` value of a link, relative link, query or bare value; nothing when a link has none.
std::optional<std::string> messageValueOf(std::string_view text);

// The candidate of a hosted or inline share link (text, or {m, urlHash}); nothing for a link of the
// other kind or of any other kind. `kind` is "hosted_link" or "inline_blob"; `nowMs` dates the
// inline share's envelope.
std::optional<InboxCandidate> shareLinkCandidate(const InboxTransportContext& context, std::string_view kind,
                                                 const Json& input, int64_t nowMs);
// The candidate of a share file's bytes (Base64 text).
std::optional<InboxCandidate> shareFileInboxCandidate(const InboxTransportContext& context, const Json& input,
                                                      int64_t nowMs);

}  // namespace obx::core::inbox
