#include "core/inbox/inbox_candidate.h"

#include <algorithm>

#include "core/codec/message_wire.h"
#include "core/codec/universal_link.h"
#include "core/sharing/share_box.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::inbox {

namespace {

using ScannedKind = codec::ScannedPayloadKind;

constexpr const char* kRelayPollFailed = "Could not fetch a pending cloud share. Try again when online.";
constexpr const char* kRelayShareInvalidCode = "relay_share_invalid";
constexpr const char* kNearbyInvalid = "Invalid nearby inbox candidate.";
constexpr const char* kSummaryHostedLink = "Encrypted share link \xE2\x80\x94 accept to store in your vault";
constexpr const char* kSummaryInlineShare = "Inline share \xE2\x80\x94 accept to store in your vault";

std::optional<std::string> textOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<InboxMessagePreview> fromWirePreview(const std::optional<codec::MessagePreview>& preview) {
  if (!preview) return std::nullopt;
  InboxMessagePreview p;
  p.category = preview->category;
  p.titleHint = preview->titleHint;
  p.summary = preview->summary;
  if (preview->fieldLabels && !preview->fieldLabels->empty()) p.fieldLabels = preview->fieldLabels;
  if (p.empty()) return std::nullopt;
  return p;
}

std::optional<int64_t> expiryOf(const std::optional<std::uint64_t>& expiresAt) {
  if (!expiresAt) return std::nullopt;
  return static_cast<int64_t>(*expiresAt);
}

void refuseOtherRecipient(const InboxTransportContext& context, const std::optional<std::string>& recipient) {
  if (recipient && *recipient != context.recipientDid) {
    throw codec::InboxDeepLinkError("This message was addressed to a different vault.");
  }
}

// The candidates of link frames that point at a share: hosted on the relay or carried inline.
std::optional<InboxCandidate> candidateOfShareLink(const InboxTransportContext& context, const codec::ScannedPayload& link,
                                                 int64_t now) {
  if (!link.envelope) return std::nullopt;
  const codec::MessageEnvelope& frame = *link.envelope;
  InboxCandidate c;
  c.messageType = std::string(kTypeAssetShare);
  c.senderDid = frame.senderDid;
  c.recipientDid = context.recipientDid;
  c.expiresAt = expiryOf(frame.expiresAt);
  c.preview = fromWirePreview(frame.preview);
  if (link.kind == codec::ScannedPayloadKind::HostedShareOpen) {
    const auto* ref = codec::hostedShareOpenFromPayload(frame.action, frame.payload);
    if (!ref) return std::nullopt;
    c.transportKind = std::string(kTransportHostedLink);
    c.transportRefJson = Json{{"relayShareId", ref->relayShareId}}.dump();
    const auto category = ref->category ? ref->category : (c.preview ? c.preview->category : std::nullopt);
    const auto title = ref->titleHint ? ref->titleHint : (c.preview ? c.preview->titleHint : std::nullopt);
    Json body = {{"shareMode", "hosted"}, {"relayShareId", ref->relayShareId}};
    if (category) body["category"] = *category;
    if (title) body["titleHint"] = *title;
    c.envelope = makeInboxEnvelope(kTypeAssetShare, std::move(body));
    if (!c.preview) {
      InboxMessagePreview p;
      p.category = category;
      p.titleHint = title;
      p.summary = kSummaryHostedLink;
      c.preview = p;
    }
    return c;
  }
  if (link.kind == codec::ScannedPayloadKind::InlineShareOpen) {
    const auto* box = codec::inlineShareBlobFromPayload(frame.action, frame.payload);
    if (!box) return std::nullopt;
    c.transportKind = std::string(kTransportInlineBlob);
    std::string dedupeId;
    if (frame.correlationId && !frame.correlationId->empty()) {
      dedupeId = *frame.correlationId;
    } else {
      const std::size_t n = std::min<std::size_t>(32, box->cbfBoxBytes.size());
      dedupeId = codec::bytesToBase64Url(ByteView(box->cbfBoxBytes.data(), n));
    }
    c.transportRefJson = Json{{"dedupeId", dedupeId}}.dump();
    const sharing::ShareEnvelope envelope = sharing::shareEnvelopeFromBox(box->cbfBoxBytes, now);
    c.envelope = makeInboxEnvelope(
        kTypeAssetShare, Json{{"shareMode", "inline"}, {"shareFileEnvelopeJson", sharing::shareEnvelopeToJson(envelope)}});
    if (!c.preview) {
      InboxMessagePreview p;
      p.summary = kSummaryInlineShare;
      c.preview = p;
    }
    return c;
  }
  return std::nullopt;
}

std::optional<codec::ScannedPayload> classifiedLink(const Json& input) {
  std::string text;
  std::optional<std::string> urlHash;
  if (input.is_string()) {
    text = input.get<std::string>();
  } else if (input.is_object()) {
    text = textOf(input, "m").value_or("");
    urlHash = textOf(input, "urlHash");
  } else {
    return std::nullopt;
  }
  const auto m = messageValueOf(text);
  if (!m) return std::nullopt;
  codec::ScannedPayload payload = codec::classifyMessageParam(*m);
  if (urlHash) payload.urlHash = urlHash;
  return payload;
}

}  // namespace

Json makeInboxEnvelope(std::string_view messageType, Json payload) {
  return Json{{"schemaVersion", 1}, {"messageType", messageType}, {"payload", std::move(payload)}};
}

std::string_view candidateDisposition(const InboxCandidate& candidate) {
  if (candidate.disposition == kDispositionAutoApply) return kDispositionAutoApply;
  if (candidate.disposition == kDispositionNormal) return kDispositionNormal;
  return inboxIngestDispositionFor(candidate.messageType);
}

std::optional<std::string> messageValueOf(std::string_view input) {
  const std::string text = trimInboxText(input);
  if (text.find("://") != std::string::npos || (!text.empty() && (text[0] == '/' || text[0] == '?'))) {
    if (text.find("://") != std::string::npos) return codec::extractUniversalLinkParam(text);
    // An app path or a bare query is read against a placeholder origin.
    const std::string absolute = "https://placeholder.invalid" + std::string(text[0] == '?' ? "/" : "") + text;
    return codec::extractUniversalLinkParam(absolute);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<InboxCandidate> qrPayloadCandidate(const InboxTransportContext& context, std::string_view text) {
  const auto m = messageValueOf(text);
  if (!m) throw codec::InboxDeepLinkError("No message payload found in link.");
  const codec::InboxMessage message = codec::parseInboxDeepLinkPayload(*m);
  refuseOtherRecipient(context, message.recipientDid);
  InboxCandidate c;
  c.messageType = message.messageType;
  c.senderDid = message.senderDid;
  c.recipientDid = message.recipientDid.value_or(context.recipientDid);
  c.expiresAt = expiryOf(message.expiresAt);
  c.disposition = std::string(inboxIngestDispositionFor(message.messageType));
  c.transportKind = std::string(kTransportQrPayload);
  c.transportRefJson = Json{{"deepLinkId", message.id}}.dump();
  if (message.envelope) {
    c.envelope = makeInboxEnvelope(message.envelope->messageType, message.envelope->payload);
  } else {
    c.envelope = makeInboxEnvelope(message.messageType, Json::object());
  }
  c.preview = fromWirePreview(message.preview);
  return c;
}

std::optional<InboxCandidate> nearbyCandidate(const InboxTransportContext& context, const Json& input) {
  Json value;
  if (input.is_string()) {
    const std::string& text = input.get_ref<const std::string&>();
    if (!util::isValidUtf8(text)) return std::nullopt;
    const util::JsonParse parsed = util::parseBoundedJson(text);
    if (!parsed) return std::nullopt;
    value = parsed.value;
  } else {
    value = input;
  }
  if (!value.is_object() || !value.contains("v")) return std::nullopt;
  const auto type = textOf(value, "messageType");
  const auto& v = value["v"];
  if (!v.is_number_integer() || v.get<int64_t>() != 1 || !type ||
      (*type != kTypeAssetShare && *type != kTypeIssuance)) {
    throw InboxIngestError(kIngestRefusedCode, kNearbyInvalid);
  }
  const auto refIt = value.find("transportRef");
  if (refIt == value.end() || !refIt->is_object()) throw InboxIngestError(kIngestRefusedCode, kNearbyInvalid);
  const Json& ref = *refIt;
  const auto messageId = textOf(ref, "messageId");
  const auto recipient = textOf(value, "recipientDid");
  const auto envelopeIt = value.find("envelope");
  if (!messageId || !recipient || envelopeIt == value.end() || !envelopeIt->is_object()) {
    throw InboxIngestError(kIngestRefusedCode, kNearbyInvalid);
  }
  const bool bulk = textOf(ref, "profile") == std::optional<std::string>("nearby_bulk_webrtc");
  InboxCandidate c;
  c.messageType = *type;
  c.senderDid = textOf(value, "senderDid");
  c.recipientDid = *recipient;
  c.transportKind = std::string(bulk ? kTransportPxpBulk : kTransportPxp);
  c.transportRefJson = ref.dump();
  const Json& envelope = *envelopeIt;
  c.envelope = makeInboxEnvelope(textOf(envelope, "messageType").value_or(*type),
                                 envelope.contains("payload") && envelope["payload"].is_object() ? envelope["payload"]
                                                                                                 : Json::object());
  if (const auto preview = value.find("preview"); preview != value.end()) c.preview = parseInboxPreview(*preview);
  if (bulk) c.bulkState = std::string(kBulkAwaitingChunks);
  if (c.recipientDid != context.recipientDid) {
    throw InboxIngestError(kIngestWrongRecipientCode, "This nearby share was addressed to a different vault.");
  }
  return c;
}

InboxCandidate relayShareCandidate(const InboxTransportContext& context, const RelayInboxShare& share) {
  if (!share.bytes || !util::isValidUtf8(*share.bytes)) {
    throw Error(kRelayShareInvalidCode, "Invalid relay share payload.");
  }
  const util::JsonParse parsed = util::parseBoundedJson(*share.bytes);
  if (!parsed || !parsed.value.is_object()) throw Error(kRelayShareInvalidCode, "Invalid relay share payload.");
  const Json& body = parsed.value;
  const auto ciphertext = textOf(body, "ciphertext");
  const auto iv = textOf(body, "iv");
  const auto salt = textOf(body, "salt");
  if (!ciphertext || !iv || !salt) throw Error(kRelayShareInvalidCode, "Relay share is missing encrypted fields.");
  const std::string type = textOf(body, "messageType").value_or(std::string(kTypeAssetShare));
  const auto category = textOf(body, "category");
  const auto title = textOf(body, "titleHint");
  Json payload;
  if (const auto it = body.find("envelopePayload"); it != body.end() && it->is_object()) {
    payload = *it;
  } else {
    payload = Json{{"category", category ? Json(*category) : Json(nullptr)},
                   {"titleHint", title ? Json(*title) : Json(nullptr)},
                   {"shareMode", "v2v"}};
  }
  payload["v2vCiphertext"] = *ciphertext;
  payload["v2vIv"] = *iv;
  payload["v2vSalt"] = *salt;

  InboxCandidate c;
  c.messageType = type;
  c.senderDid = share.senderKeyDid;
  c.recipientDid = context.recipientDid;
  c.expiresAt = share.expiresAt;
  c.disposition = std::string(inboxIngestDispositionFor(type));
  c.transportKind = std::string(kTransportRelayV2v);
  c.transportRefJson = Json{{"shareId", share.id}}.dump();
  c.envelope = makeInboxEnvelope(type, std::move(payload));
  InboxMessagePreview preview;
  preview.category = category;
  preview.titleHint = title;
  preview.summary = std::string(relaySummaryForType(type));
  c.preview = preview;
  return c;
}

std::optional<InboxCandidate> shareLinkCandidate(const InboxTransportContext& context, std::string_view kind,
                                                 const Json& input, int64_t nowMs) {
  const auto link = classifiedLink(input);
  if (!link) return std::nullopt;
  const ScannedKind wanted = kind == kTransportHostedLink ? ScannedKind::HostedShareOpen : ScannedKind::InlineShareOpen;
  if (link->kind != wanted) return std::nullopt;
  return candidateOfShareLink(context, *link, nowMs);
}

std::optional<InboxCandidate> shareFileInboxCandidate(const InboxTransportContext& context, const Json& input,
                                                      int64_t nowMs) {
  if (!input.is_string()) return std::nullopt;
  const Bytes bytes = util::base64Decode(input.get<std::string>());
  const Json raw = sharing::shareFileCandidate(bytes, context.recipientDid, nowMs);
  InboxCandidate c;
  c.messageType = raw["messageType"].get<std::string>();
  c.recipientDid = context.recipientDid;
  c.transportKind = std::string(kTransportShareFile);
  c.transportRefJson = raw["transportRef"].dump();
  c.envelope = makeInboxEnvelope(c.messageType, raw["envelope"]);
  c.preview = parseInboxPreview(raw["preview"]);
  return c;
}

}  // namespace obx::core::inbox
