/*
 * Turns feed entries, content keys and relay calls into the text and bytes that are stored or
 * sent, and reads them back. Small helpers give an empty optional for bad JSON, bad base64 or a
 * missing text member, and the functions above them turn that into an Error or an empty result.
 * Entries are sealed with the feed's content key, that key travels wrapped for one recipient, and
 * artifacts travel in signed boxes whose signature is checked before they are opened. The relay
 * functions only build requests and read answers; sending is the caller's part. FeedRelayMark
 * gathers the outcome of a run and says which publish time to store.
 */
#include "core/feeds/feed_wire.h"

#include <algorithm>
#include <cmath>

#include "core/contacts/signed_payload.h"
#include "core/crypto/crypto.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::feeds {
namespace {

// The place where decryption splits the joined bytes. Encryption puts the IV it gets from
// aesGcmSeal in front, so that IV must have this length or old and new payloads stop opening.
constexpr std::size_t kIvBytes = 12;

// Gives no reason for a failure, so each caller throws its own text or treats the value as absent.
std::optional<Json> parseOutsideJson(std::string_view text) {
  util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value);
}

// Turns the decoder's exception into an empty result, so callers handle bad base64 and bad content
// in one condition.
std::optional<Bytes> decodeBase64Text(std::string_view text) {
  try {
    return util::base64Decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing member and one of another type look the same to the caller. An empty string counts as
// present, so a caller that minds must check for it.
std::optional<std::string> textMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Unreserved characters pass; everything else is written as %XX.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a signed char, anything from 0x80 up would be negative and give
  // an index outside kHex. A plus sign (0x2B) becomes %2B, and a two-byte UTF-8 character becomes
  // two escapes.
  for (unsigned char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

// Ids are put into the path without escaping, so the check has to come first; a slash or question
// mark would change which resource is addressed. It throws before a request exists.
std::string relayPathId(std::string_view id) {
  if (!isFeedRelayIdSafe(id)) throw Error(sharing::kRelayAnswerInvalidCode, "Invalid feed relay id.");
  return std::string(id);
}

sharing::RelayRequest jsonPost(std::string path, const Json& body) {
  // dump() throws the JSON library's own exception, not Error, when a string in the body is not
  // valid UTF-8.
  sharing::RelayRequest r{"POST", std::move(path), {}, body.dump(), true};
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Json relayObject(const sharing::RelayAnswer& answer) {
  // The status is checked before the shape, so a refused request reports the relay's message and
  // not an invalid answer.
  requireFeedRelaySuccess(answer);
  auto body = parseOutsideJson(answer.body);
  if (!body || !body->is_object()) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
  return std::move(*body);
}

std::optional<std::int64_t> wholeNumber(const Json& value) {
  // Tested first because the library's is_number_integer is also true for unsigned values, and
  // reading one above INT64_MAX as signed would wrap to a negative time.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Accepts a whole number written as a float, such as 1e3 for 1000, and refuses 1.5. The limit
    // stays below 2^53, up to which a double holds every whole number exactly, and it keeps the
    // cast below in range.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// Other box kinds have no relay message type, so the caller must handle an empty result.
std::optional<std::string> relayMessageTypeOfKind(std::uint8_t payloadKind) {
  switch (payloadKind) {
    case codec::kBoxPayloadFeedEntry: return std::string(kFeedEntry);
    case codec::kBoxPayloadFeedEntryRevoke: return std::string(kFeedEntryRevoke);
    case codec::kBoxPayloadFeedArchive: return std::string(kFeedArchive);
    default: return std::nullopt;
  }
}

// ---- entry payloads -----------------------------------------------------------------------------

std::string encryptFeedEntryPayload(ByteView contentKey, ByteView plaintext) {
  const crypto::AesGcmSealed sealed = crypto::aesGcmSeal(contentKey, plaintext);
  // The payload is the IV followed by the ciphertext in one base64 text. decryptFeedEntryPayload
  // depends on this order.
  Bytes joined(sealed.iv.begin(), sealed.iv.end());
  joined.insert(joined.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return util::base64Encode(joined);
}

Bytes decryptFeedEntryPayload(ByteView contentKey, std::string_view payload) {
  const auto bytes = decodeBase64Text(payload);
  // At least 13 bytes are needed: the IV and one byte more. With fewer than 12, the size
  // subtraction below would wrap to a huge length.
  if (!bytes || bytes->size() < kIvBytes + 1) throw Error(kFeedDecryptFailedCode, kFeedEntryDecryptFailed);
  try {
    return crypto::aesGcmDecrypt(contentKey, ByteView(bytes->data(), kIvBytes),
                                 ByteView(bytes->data() + kIvBytes, bytes->size() - kIvBytes));
  } catch (const std::exception&) {
    // A wrong key and an altered payload both fail GCM authentication and end in the same error as
    // a payload that is too short.
    throw Error(kFeedDecryptFailedCode, kFeedEntryDecryptFailed);
  }
}

// ---- metadata records -----------------------------------------------------------------------------

Json feedKeyRecordValue(const SealedFeedKey& sealed) {
  // The object is written to text and that text becomes a JSON string, so the stored value is a
  // string and not an object. parseFeedKeyRecord refuses an object stored directly.
  return Json(Json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}}.dump());
}

// Undoes both layers of feedKeyRecordValue. It never throws for a wrong shape but returns empty;
// additional members are ignored.
std::optional<SealedFeedKey> parseFeedKeyRecord(const Json& stored) {
  if (!stored.is_string()) return std::nullopt;
  const auto inner = parseOutsideJson(stored.get_ref<const std::string&>());
  if (!inner || !inner->is_object()) return std::nullopt;
  auto ciphertext = textMember(*inner, "ciphertext");
  auto iv = textMember(*inner, "iv");
  if (!ciphertext || !iv) return std::nullopt;
  return SealedFeedKey{std::move(*ciphertext), std::move(*iv)};
}

// Encoded twice like the key record: the id ch1 becomes the text "ch1" with its quotes, and that
// text is then stored as a string. The parser needs both layers.
Json feedRelayChannelRecordValue(std::string_view channelId) { return Json(Json(std::string(channelId)).dump()); }

std::optional<std::string> parseFeedRelayChannelRecord(const Json& stored) {
  if (!stored.is_string()) return std::nullopt;
  const auto inner = parseOutsideJson(stored.get_ref<const std::string&>());
  if (!inner || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

// ---- wrapped content keys -----------------------------------------------------------------------

std::string wrapFeedContentKey(const crypto::PrivateKey& senderPeerAgreePrivateKey, const Json& recipientPeerDoc,
                               ByteView contentKey) {
  // The encryption takes text, so the raw key goes in as base64; unwrapFeedContentKey has to
  // decode it again after decrypting.
  const contacts::V2vCiphertext encrypted =
      contacts::encryptV2vPayload(senderPeerAgreePrivateKey, recipientPeerDoc, util::base64Encode(contentKey));
  const Json object{{"ciphertext", encrypted.ciphertext}, {"iv", encrypted.iv}, {"salt", encrypted.salt}};
  return util::base64Encode(asBytes(object.dump()));
}

// Checks only the outer form and decrypts nothing, so it needs no key. Bad base64, bad JSON and a
// missing member all give the same error.
contacts::V2vCiphertext parseWrappedFeedContentKey(std::string_view wrapped) {
  const auto bytes = decodeBase64Text(wrapped);
  if (!bytes) throw Error(kFeedWireInvalidCode, kInvalidWrappedKey);
  const auto object = parseOutsideJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!object || !object->is_object()) throw Error(kFeedWireInvalidCode, kInvalidWrappedKey);
  auto ciphertext = textMember(*object, "ciphertext");
  auto iv = textMember(*object, "iv");
  auto salt = textMember(*object, "salt");
  if (!ciphertext || !iv || !salt) throw Error(kFeedWireInvalidCode, kInvalidWrappedKey);
  return {std::move(*ciphertext), std::move(*iv), std::move(*salt)};
}

crypto::SecretBytes unwrapFeedContentKey(const crypto::PrivateKey& recipientPeerAgreePrivateKey,
                                         const Json& senderPeerDoc, std::string_view wrapped) {
  const contacts::V2vCiphertext message = parseWrappedFeedContentKey(wrapped);
  std::string keyText = contacts::decryptV2vPayload(recipientPeerAgreePrivateKey, senderPeerDoc, message);
  auto key = decodeBase64Text(keyText);
  // Wiped before the checks, so the key text is cleared on the failing path as well as on success.
  crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(keyText.data()), keyText.size()));
  // A key of any other length is refused here, and its bytes are wiped before the throw, so it
  // cannot fail later inside the cipher.
  if (!key || key->size() != kFeedContentKeyBytes) {
    if (key) crypto::wipe(*key);
    throw Error(kFeedWireInvalidCode, kInvalidWrappedKey);
  }
  crypto::SecretBytes secret(*key);
  // Must follow the construction of `secret`, which reads these bytes.
  crypto::wipe(*key);
  return secret;
}

// ---- boxes and the vault-to-vault wrapper --------------------------------------------------------

Bytes sealFeedBox(std::uint8_t payloadKind, ByteView artifact, const crypto::PrivateKey& signingKey,
                  std::string_view senderKeyDid) {
  codec::CbfSealOptions options;
  options.payloadKind = payloadKind;
  // The artifact is signed but not encrypted. openVerifiedFeedBox refuses a box with an encrypted
  // inner field, so changing this would make the boxes unreadable there.
  options.keyKind = codec::kKeyKindNone;
  options.sign = codec::CbfSigner{signingKey, std::string(senderKeyDid)};
  return codec::sealCbfBox(codec::createCbfCrypto(), artifact, options);
}

OpenedFeedBox openVerifiedFeedBox(ByteView box, const Json& senderKeyDocument, const char* signatureFailedText) {
  const codec::CbfBoxHeader header = codec::parseCbfBoxHeader(box);
  // Needs both a sender and a signature. An encrypted inner field is refused too, since the box is
  // opened below without any key.
  if (!header.senderKeyDid || !header.signature || header.innerField.encrypted)
    throw Error(kFeedWireVerifyFailedCode, signatureFailedText);
  const auto publicKey = contacts::didSigningPublicKey(senderKeyDocument);
  if (!publicKey) throw Error(kFeedWireVerifyFailedCode, signatureFailedText);
  const codec::CbfVerifyResult verified = codec::verifyCbfBoxSignature(codec::createCbfCrypto(), box, *publicKey);
  if (!verified.valid) throw Error(kFeedWireVerifyFailedCode, signatureFailedText);
  // Reached only with a valid signature, so no payload of an unverified box is returned. Keep this
  // after the check.
  codec::CbfOpened opened = codec::openCbfBox(codec::createCbfCrypto(), box, {});
  return OpenedFeedBox{opened.payloadKind, std::move(opened.payloadBytes), *header.senderKeyDid};
}

// The inner braces make an object with one member; with a single pair of braces the library would
// build an array of two strings, which parseFeedWrapper refuses.
std::string feedWrapperText(ByteView box) { return Json{{"cbfBoxBase64", util::base64Encode(box)}}.dump(); }

Bytes parseFeedWrapper(std::string_view decrypted) {
  const auto object = parseOutsideJson(decrypted);
  // Text that is not JSON has its own message, apart from JSON that lacks a usable box.
  if (!object) throw Error(kFeedWireInvalidCode, kInvalidDecryptedFeedWire);
  if (!object->is_object()) throw Error(kFeedWireInvalidCode, kInvalidSignedFeed);
  const auto text = textMember(*object, "cbfBoxBase64");
  if (!text) throw Error(kFeedWireInvalidCode, kInvalidSignedFeed);
  auto box = decodeBase64Text(*text);
  // Text that decodes to no bytes is refused as well, so the returned box has at least one byte.
  if (!box || box->empty()) throw Error(kFeedWireInvalidCode, kInvalidSignedFeed);
  return std::move(*box);
}

contacts::V2vCiphertext feedV2vFromEnvelopePayload(const Json& payload) {
  if (payload.is_object()) {
    auto ciphertext = textMember(payload, "v2vCiphertext");
    auto iv = textMember(payload, "v2vIv");
    auto salt = textMember(payload, "v2vSalt");
    // Needs all three members. If one is missing or is not text, control falls through to the same
    // error as a payload that is not an object.
    if (ciphertext && iv && salt) return {std::move(*ciphertext), std::move(*iv), std::move(*salt)};
  }
  throw Error(kFeedWireInvalidCode, kFeedPayloadMissingV2v);
}

std::string signFeedText(const crypto::PrivateKey& signingKey, std::string_view text) {
  return contacts::signText(signingKey, text);
}

// ---- the feed relay ------------------------------------------------------------------------------

bool isFeedRelayIdSafe(std::string_view id) {
  // A lone dot or double dot passes the character test below, but as a path segment it means the
  // current or parent level, so both are refused by name.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.' || ch == '~';
  });
}

sharing::RelayRequest feedRelayCreateChannelRequest(std::string_view feedId) {
  return jsonPost("/v1/feeds/channels", Json{{"feedId", std::string(feedId)}});
}

sharing::RelayRequest feedRelayPostEntryRequest(std::string_view channelId, const FeedRelayPosting& posting) {
  // Only the channel id is checked, because it becomes part of the path. The posting's values go
  // into the JSON body, where the library escapes them.
  return jsonPost("/v1/feeds/channels/" + relayPathId(channelId) + "/entries",
                  Json{{"entryId", posting.entryId},
                       {"artifactKind", posting.artifactKind},
                       {"publishedAt", posting.publishedAt},
                       {"ciphertextBase64", posting.ciphertextBase64}});
}

sharing::RelayRequest feedRelayListRequest(std::string_view channelId, const FeedRelayListQuery& query) {
  std::string path = "/v1/feeds/channels/" + relayPathId(channelId) + "/entries";
  // The first parameter present takes the question mark and later ones an ampersand. With
  // sincePublishedAt 5, no limit and the cursor a+b, the query is
  // ?sincePublishedAt=5&cursor=a%2Bb.
  std::string sep = "?";
  if (query.sincePublishedAt) {
    path += sep + "sincePublishedAt=" + std::to_string(*query.sincePublishedAt);
    sep = "&";
  }
  if (query.limit) {
    path += sep + "limit=" + std::to_string(*query.limit);
    sep = "&";
  }
  if (query.cursor) path += sep + "cursor=" + percentEncode(*query.cursor);
  return sharing::RelayRequest{"GET", std::move(path), {}, {}, false};
}

sharing::RelayRequest feedRelayFetchRequest(std::string_view entryRelayId) {
  return sharing::RelayRequest{"GET", "/v1/feeds/entries/" + relayPathId(entryRelayId), {}, {}, false};
}

// Any status from 200 to 299 passes, without a look at the body.
void requireFeedRelaySuccess(const sharing::RelayAnswer& answer) {
  if (answer.status >= 200 && answer.status < 300) return;
  std::string text = kFeedRelayRequestFailed;
  if (const auto body = parseOutsideJson(answer.body); body && body->is_object()) {
    // The relay's own text is used only when it is a string of 1 to 500 bytes; otherwise the fixed
    // text stays. The error code is the same either way.
    if (const auto error = textMember(*body, "error"); error && !error->empty() && error->size() <= 500) text = *error;
  }
  throw Error(kFeedRelayRequestFailedCode, text);
}

std::string parseFeedRelayChannelCreated(const sharing::RelayAnswer& answer) {
  const Json body = relayObject(answer);
  const auto id = textMember(body, "feedRelayChannelId");
  // The acknowledgement carries the channel as a UUID's 16 bytes: any other form could never reach a subscriber.
  bool uuid = id && id->size() == 36;
  if (uuid) {
    try {
      (void)codec::uuidToBytes(*id);
    } catch (const std::exception&) {
      uuid = false;
    }
  }
  // `uuid` is false when the id is missing, so the right side never dereferences an empty
  // optional.
  if (!uuid || !isFeedRelayIdSafe(*id)) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
  return *id;
}

FeedRelayPage parseFeedRelayPage(const sharing::RelayAnswer& answer) {
  const Json body = relayObject(answer);
  const auto items = body.find("items");
  if (items == body.end() || !items->is_array()) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
  FeedRelayPage page;
  for (const auto& item : *items) {
    // One bad item fails the whole page. The caller gets either all items or an error, and cannot
    // pass over an entry without noticing.
    if (!item.is_object()) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
    auto relayId = textMember(item, "entryRelayId");
    auto entryId = textMember(item, "entryId");
    auto kind = textMember(item, "artifactKind");
    const auto at = item.find("publishedAt");
    const auto publishedAt = at == item.end() ? std::nullopt : wholeNumber(*at);
    if (!relayId || !entryId || !kind || !publishedAt || *publishedAt < 0 || !isFeedRelayIdSafe(*relayId))
      throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
    page.items.push_back({std::move(*relayId), std::move(*entryId), std::move(*kind), *publishedAt});
  }
  // A missing cursor and a null one both mean that no further page is named. An empty string is an
  // error instead of a quiet end of the list.
  if (const auto next = body.find("nextCursor"); next != body.end() && !next->is_null()) {
    if (!next->is_string() || next->get_ref<const std::string&>().empty() || next->get_ref<const std::string&>().size() > 1024)
      throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
    page.nextCursor = next->get<std::string>();
  }
  return page;
}

// The body is the artifact's raw bytes, so it is not parsed as JSON; just the status and an empty
// body are checked.
Bytes parseFeedRelayFetched(const sharing::RelayAnswer& answer) {
  requireFeedRelaySuccess(answer);
  if (answer.body.empty()) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidFeedRelayAnswer);
  return Bytes(answer.body.begin(), answer.body.end());
}

// Keeps the largest time, so entries may be reported in any order.
void FeedRelayMark::passed(std::int64_t publishedAt) { mark_ = std::max(mark_, publishedAt); }

void FeedRelayMark::failed(std::int64_t publishedAt) {
  if (!earliestFailure_ || publishedAt < *earliestFailure_) earliestFailure_ = publishedAt;
}

std::optional<std::int64_t> FeedRelayMark::toStore() const {
  std::int64_t value = mark_;
  // The mark stays one below the earliest failure, so that entry remains newer than the mark. With
  // 100 stored, 150 and 200 passed and 180 failed, the result is 179. The entry at 200 is then
  // above the mark again, although it had passed.
  if (earliestFailure_) value = std::min(value, *earliestFailure_ - 1);
  // The stored mark never moves back or is rewritten with the same value: with 100 stored and a
  // failure at 101, the value is 100 and nothing is returned.
  if (value <= stored_) return std::nullopt;
  return value;
}

}  // namespace obx::core::feeds
