/*
 * Builds the two kinds of share link. For an inline link the package is sealed into a box, the box
 * is framed in a message envelope with a readable preview, and the frame is encoded into the URL;
 * the key, if there is one, is appended last as a fragment. Size is checked before the real frame
 * is encoded, by measuring a tiny frame and adding the box's length. A hosted link carries only a
 * reference to the share. The functions share no state.
 */
#include "core/sharing/share_links.h"

#include "core/codec/universal_link.h"
#include "core/util/error.h"

namespace obx::core::sharing {

namespace {

// Used both for measuring and for the real frame, so the two cannot drift apart in shape.
codec::MessageEnvelope inlineEnvelope(const Bytes& box, const codec::MessagePreview& preview,
                                      const std::string& correlationId) {
  codec::MessageEnvelope envelope;
  envelope.action = "inline_share_blob_v1";
  codec::InlineShareBlobPayload payload;
  payload.cbfBoxBytes = box;
  envelope.payload = std::move(payload);
  envelope.correlationId = correlationId;
  envelope.preview = preview;
  return envelope;
}

[[noreturn]] void tooLarge() { throw Error(kInlineShareTooLargeCode, kInlineShareTooLargeText); }

// Removes every trailing slash, not just one; an origin made only of slashes becomes empty.
std::string trimmedOrigin(std::string_view origin) {
  std::string out(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::size_t inlineShareFrameSize(const Bytes& cbfBoxBytes, const codec::MessagePreview& preview) {
  // The payload is the box as it is behind a fixed-width length, so the frame grows byte for byte
  // with the box: measure the frame of a one-byte box.
  const Bytes probe{0};
  // If the one-byte probe made a frame of 201 bytes, the overhead would be 200 and a 1,000-byte
  // box would give 1,200. The correlation id here is not the one in the final link, so the sum
  // relies on ids of equal length.
  const std::size_t overhead =
      codec::encodeMessageWire(inlineEnvelope(probe, preview, codec::newMessageCorrelationId())).size() - 1;
  return overhead + cbfBoxBytes.size();
}

std::string inlineShareLinkFromBox(const Bytes& cbfBoxBytes, const codec::MessagePreview& preview,
                                   std::string_view origin) {
  if (cbfBoxBytes.size() > codec::kActionPayloadMaxBytes) tooLarge();
  // A box within the payload limit can still be too large once the envelope and preview are added,
  // so both checks are needed.
  if (inlineShareFrameSize(cbfBoxBytes, preview) > codec::kMessageWireMaxBytes) tooLarge();
  const Bytes wire = codec::encodeMessageWire(inlineEnvelope(cbfBoxBytes, preview, codec::newMessageCorrelationId()));
  return codec::buildUniversalLinkFromWire(wire, trimmedOrigin(origin));
}

InlineShareLink createInlineShareLink(const SharePackage& package, KeyDelivery delivery,
                                      const std::optional<std::string>& passphrase, std::string_view origin,
                                      const TemplateLookup& lookup, int64_t nowMs) {
  // Both delivery checks come before sealing, so a refused request does no cryptographic work.
  if (delivery == KeyDelivery::Passphrase && (!passphrase || !isPassphraseNonEmpty(*passphrase)))
    throw Error(kSharePassphraseRequiredCode, kSharePassphraseRequiredText);
  if (delivery == KeyDelivery::Open) throw Error(kInvalidSharePackageCode, "Share links need passphrase or fragment delivery.");
  ShareSealOptions options;
  options.delivery = delivery;
  options.passphrase = passphrase;
  options.payloadKind = 3;
  const SealedSharePackage sealed = buildSharePackageBox(package, options, lookup);
  // The preview travels beside the box, not in it: category and title can be read before the share
  // is opened.
  const codec::MessagePreview preview{package.itemSnapshot.category, package.itemSnapshot.title,
                                      std::string(kInlineShareSummary), std::nullopt};
  InlineShareLink out;
  out.deepLinkUrl = inlineShareLinkFromBox(sealed.cbfBoxBytes, preview, origin);
  // Made from the same box as the link, so one secret opens both.
  out.shareFile = shareEnvelopeToJson(shareEnvelopeFromBox(sealed.cbfBoxBytes, nowMs, delivery));
  if (sealed.keyBase64Url) {
    out.fragmentKeyBase64Url = sealed.keyBase64Url;
    // Appended after framing, so the key is not part of the frame and does not count towards its
    // size. Browsers do not send the fragment to the server.
    out.deepLinkUrl = codec::withFragmentKey(out.deepLinkUrl, *sealed.keyBase64Url);
  }
  return out;
}

// Carries no box and adds no key fragment.
std::string hostedShareOpenLink(std::string_view relayShareId, std::string_view category, std::string_view titleHint,
                                std::string_view origin) {
  codec::HostedShareOpenPayload reference;
  reference.relayShareId = std::string(relayShareId);
  reference.category = std::string(category);
  reference.titleHint = std::string(titleHint);
  return codec::buildHostedShareOpenLink(reference, trimmedOrigin(origin));
}

}  // namespace obx::core::sharing
