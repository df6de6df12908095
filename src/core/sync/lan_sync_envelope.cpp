/*
 * Builds, signs, seals and opens the messages of a sync session, all resting on one text form: a
 * fixed tag and then fields joined by "|". A peer's ephemeral JWK and our own ephemeral key give
 * the session key; sealing encrypts a batch with the header as additional data, then signs header
 * and ciphertext. Opening rebuilds both texts from the received fields, so a change of format has
 * to reach both ends together. Peer JSON goes through the readers first, which check its shape and
 * leave the comparison with the session to opening. Opening alone changes the session state, by
 * recording the sequence number.
 */
#include "core/sync/lan_sync_envelope.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <span>

#include "core/crypto/crypto.h"
#include "core/crypto/ecdsa_parts.h"
#include "core/util/encoding.h"

namespace obx::core::sync {

namespace {

using nlohmann::json;

// 2^53 - 1: up to here a double holds each integer exactly, so a peer that parses JSON numbers as
// doubles still writes the same digits of `seq` into the signed text.
constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;

// Measures first, so that the text is allocated once, then appends: {"s", "12"} gives
// "obx-replica-sync/1|s|12". An empty field still adds its bar.
std::string joined(std::initializer_list<std::string_view> fields) {
  std::size_t size = kReplicaSyncTranscriptTag.size();
  for (std::string_view field : fields) size += 1 + field.size();
  std::string text;
  text.reserve(size);
  text += kReplicaSyncTranscriptTag;
  for (std::string_view field : fields) {
    text += '|';
    text += field;
  }
  return text;
}

// A view, not a copy: the text must outlive it, which is why callers keep a built prefix or
// additional data in a local.
ByteView utf8(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

[[noreturn]] void invalidEnvelope() { throw Error(kReplicaSyncEnvelopeInvalid, "Invalid replica sync envelope."); }

// The reference points into `object`, so it holds only while that object lives and the member is
// unchanged.
const std::string& textMember(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) invalidEnvelope();
  return found->get_ref<const std::string&>();
}

// Turns the decoder's exception into an empty result, so that each caller can answer with its own
// kind of failure.
std::optional<Bytes> decodeBase64(std::string_view text) {
  try {
    return util::base64Decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Example: "ab-_" with a line break inside becomes "ab+/", and a text of 86 characters gets two
// "=" to reach 88. Other characters pass through unchanged and are left to the decoder.
std::string normalisedSignature(std::string_view signature) {
  std::string text;
  text.reserve(signature.size() + 3);
  for (char c : signature) {
    if (c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '-' || c == ' ') {
      text += '+';
    } else if (c == '_') {
      text += '/';
    } else {
      text += c;
    }
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

}  // namespace

// These names are part of the signed text and the additional data as well as of the JSON, so
// another spelling would make envelopes unreadable to the other end.
std::string_view syncDirectionName(SyncDirection direction) {
  return direction == SyncDirection::Push ? "push" : "pull";
}

std::string transcriptJwkText(const json& jwk) {
  // A missing member is written as null, so the text has its four members whatever the JWK holds.
  const auto member = [&](const char* key) -> json {
    const auto found = jwk.find(key);
    return found == jwk.end() ? json(nullptr) : *found;
  };
  // Built by hand: the JSON library sorts object keys, and the order here is part of the transcript.
  return "{\"crv\":" + member("crv").dump() + ",\"kty\":" + member("kty").dump() + ",\"x\":" + member("x").dump() +
         ",\"y\":" + member("y").dump() + "}";
}

// The host's key comes before the joiner's whichever end builds the text; swapped, the two ends
// would sign different bytes. The word "handshake" keeps such a signature from matching an
// envelope, which the same vault key signs.
std::string buildReplicaSyncHandshakeTranscript(std::string_view sessionId, std::string_view keyDid,
                                                std::string_view serverNonce, std::string_view clientNonce,
                                                const json& hostEphemeralJwk, const json& joinerEphemeralJwk) {
  const std::string host = transcriptJwkText(hostEphemeralJwk);
  const std::string joiner = transcriptJwkText(joinerEphemeralJwk);
  return joined({"handshake", sessionId, keyDid, serverNonce, clientNonce, host, joiner});
}

// Binds the header to the encryption: if `seq` goes from 3 to 4, decryption fails although the
// ciphertext is untouched. The nonce enters as its Base64 text, not as bytes.
std::string replicaSyncEnvelopeAdditionalData(std::string_view sessionId, std::int64_t seq, SyncDirection direction,
                                              std::string_view keyDid, std::string_view nonce) {
  const std::string seqText = std::to_string(seq);
  return joined({sessionId, seqText, syncDirectionName(direction), keyDid, nonce});
}

// The signed text as one string. Sealing and opening hash the same bytes in two parts, so a field
// added here must be added to envelopeSigningPrefix as well.
std::string replicaSyncEnvelopeSigningText(std::string_view sessionId, std::int64_t seq, SyncDirection direction,
                                           std::string_view keyDid, std::string_view nonce,
                                           std::string_view ciphertext) {
  const std::string seqText = std::to_string(seq);
  return joined({"envelope", sessionId, seqText, syncDirectionName(direction), keyDid, nonce, ciphertext});
}

namespace {

// The signing text up to the ciphertext (the text above without its last field): the ciphertext,
// many MiB, is hashed where it lies.
std::string envelopeSigningPrefix(std::string_view sessionId, std::int64_t seq, SyncDirection direction,
                                  std::string_view keyDid, std::string_view nonce) {
  const std::string seqText = std::to_string(seq);
  // The prefix has to end with the bar that precedes the ciphertext, because the callers pass the
  // ciphertext as the next part and add no separator.
  return joined({"envelope", sessionId, seqText, syncDirectionName(direction), keyDid, nonce, ""});
}

}  // namespace

std::string signSyncTranscript(const crypto::PrivateKey& key, std::string_view text) {
  return util::base64Encode(crypto::ecdsaP256Sign(key, utf8(text)));
}

namespace {

// The parts are checked as one continuous message. An exception from the crypto layer counts as a
// failed check, so callers have a single failure to handle.
bool verifySignatureParts(const crypto::PublicKey& key, std::initializer_list<ByteView> parts,
                          std::string_view signature) {
  try {
    const auto bytes = decodeBase64(normalisedSignature(signature));
    // Two numbers of 32 bytes each; a signature in another encoding, such as DER, is refused here
    // by its length.
    if (!bytes || bytes->size() != 64) return false;
    return crypto::ecdsaP256VerifyParts(key, parts, *bytes);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool verifySyncTranscriptSignature(const crypto::PublicKey& key, std::string_view text, std::string_view signature) {
  return verifySignatureParts(key, {utf8(text)}, signature);
}

crypto::PublicKey importSigningPublicKeyJwk(const json& jwk) {
  const auto invalid = [] { return Error(kInvalidSigningPublicKey, "Invalid signing public key."); };
  if (!jwk.is_object()) throw invalid();
  // Missing and non-text members both come back empty, which the check below refuses for each of
  // the four.
  const auto text = [&](const char* key) {
    const auto found = jwk.find(key);
    return found != jwk.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text("kty") != "EC" || text("crv") != "P-256" || text("x").empty() || text("y").empty()) throw invalid();
  try {
    // A new JWK with just these members is passed on, so extra ones have no influence on the
    // import. A point that the crypto layer rejects ends in the same error as a wrong shape.
    return crypto::PublicKey::fromJwk(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", text("x")}, {"y", text("y")}});
  } catch (const std::exception&) {
    throw invalid();
  }
}

// For the handshake transcript, not for encryption: sealing draws its own nonce of another length.
std::string randomNonceB64() { return util::base64Encode(crypto::randomBytes(16)); }

EphemeralEcdhKeyPair generateEphemeralEcdhKeyPair() {
  auto key = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  // Taken before `key` is moved into the result below.
  json publicJwk = key.publicKey().jwk();
  return EphemeralEcdhKeyPair{std::move(key),
                              json{{"kty", "EC"}, {"crv", "P-256"}, {"x", publicJwk.at("x")}, {"y", publicJwk.at("y")}}};
}

ReplicaSyncSessionSeed createReplicaSyncSessionSeed() {
  const Bytes id = crypto::randomBytes(16);
  std::array<std::uint8_t, 16> b{};
  std::copy(id.begin(), id.end(), b.begin());
  // The version digit of a random UUID (4) replaces the upper half of this byte: 0xa7 becomes
  // 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff becomes 0xbf. The other 122 bits of
  // the id stay random.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return ReplicaSyncSessionSeed{text, randomNonceB64(), generateEphemeralEcdhKeyPair()};
}

// Both ends reach the same key because ECDH gives one secret from either private key with the
// other's public key. Faults leave as the crypto layer's exceptions, without a sync error code.
crypto::SecretBytes deriveReplicaSyncSessionKey(const crypto::PrivateKey& ownEphemeral, const json& peerEphemeralJwk,
                                                std::string_view sessionId) {
  const crypto::PublicKey peer = crypto::PublicKey::fromJwk(peerEphemeralJwk);
  // A JWK names its own curve, so the kind of key is checked before the exchange.
  if (peer.algorithm() != crypto::KeyAlgorithm::P256) throw crypto::CryptoError("peer key is not a P-256 key");
  const crypto::SecretBytes shared = crypto::ecdhP256(ownEphemeral, peer);
  const Bytes salt = crypto::sha256(utf8(sessionId));
  return crypto::hkdfSha256(shared, salt, utf8(kReplicaSyncHkdfInfo), crypto::kAesKeyBytes);
}

// Copies the envelope and lets the overload below consume the copy, so the list of members exists
// once.
json ReplicaSyncEnvelope::toJson() const& { return ReplicaSyncEnvelope(*this).toJson(); }

// Afterwards the moved texts of this envelope must not be relied on. The member names have to
// match those that readEnvelope looks up.
json ReplicaSyncEnvelope::toJson() && {
  json out = json::object();
  out["version"] = version;
  out["sessionId"] = std::move(sessionId);
  out["seq"] = seq;
  out["direction"] = syncDirectionName(direction);
  out["keyDid"] = std::move(keyDid);
  out["nonce"] = std::move(nonce);
  out["ciphertext"] = std::move(ciphertext);
  out["signature"] = std::move(signature);
  return out;
}

namespace {

// With `owned` (the same value, the caller's to give up) the ciphertext text is moved out of it
// rather than copied.
ReplicaSyncEnvelope readEnvelope(const json& value, json* owned) {
  if (!value.is_object()) invalidEnvelope();
  ReplicaSyncEnvelope envelope;
  const auto version = value.find("version");
  // Holds for signed and unsigned integers alike; 1.0 is a floating-point number to the JSON
  // library and is refused.
  if (version == value.end() || !version->is_number_integer()) invalidEnvelope();
  // Any other integer is kept, to be refused as an unsupported version when opened.
  envelope.version = version->get<std::int64_t>() == 1 ? 1 : 0;
  envelope.sessionId = textMember(value, "sessionId");
  const auto seq = value.find("seq");
  if (seq == value.end() || !seq->is_number_integer()) invalidEnvelope();
  // An unsigned number above the limit becomes 0, which the range check refuses, so only values
  // that fit are converted to the signed type. 9007199254740992 takes this path.
  const std::int64_t seqValue = seq->is_number_unsigned() && seq->get<std::uint64_t>() > kMaxSafeInteger
                                    ? 0
                                    : seq->get<std::int64_t>();
  if (seqValue < 1 || seqValue > kMaxSafeInteger) invalidEnvelope();
  envelope.seq = seqValue;
  const std::string& direction = textMember(value, "direction");
  if (direction == "push") {
    envelope.direction = SyncDirection::Push;
  } else if (direction == "pull") {
    envelope.direction = SyncDirection::Pull;
  } else {
    invalidEnvelope();
  }
  envelope.keyDid = textMember(value, "keyDid");
  envelope.nonce = textMember(value, "nonce");
  const std::string& ciphertext = textMember(value, "ciphertext");
  if (owned != nullptr) {
    // The cast is allowed because `owned` is the same object and not const. A missing signature is
    // noticed only after this move, so a refused value may already have lost its ciphertext.
    envelope.ciphertext = std::move(const_cast<std::string&>(ciphertext));
  } else {
    envelope.ciphertext = ciphertext;
  }
  envelope.signature = textMember(value, "signature");
  return envelope;
}

}  // namespace

ReplicaSyncEnvelope readReplicaSyncEnvelope(const json& value) { return readEnvelope(value, nullptr); }

// Chosen for temporaries and std::move; a plain named value goes to the copying overload.
ReplicaSyncEnvelope readReplicaSyncEnvelope(json&& value) { return readEnvelope(value, &value); }

// `seq` is neither checked nor recorded here: the caller must count upwards in each direction, or
// the receiver refuses the envelope as a replay. The steps build on each other: the nonce enters
// the additional data, and the finished ciphertext enters the signature.
ReplicaSyncEnvelope sealReplicaSyncEnvelope(const ReplicaSyncCryptoState& state, SyncDirection direction,
                                            std::int64_t seq, ByteView plaintext,
                                            const crypto::PrivateKey& signingKey) {
  ReplicaSyncEnvelope envelope;
  envelope.sessionId = state.sessionId;
  envelope.seq = seq;
  envelope.direction = direction;
  envelope.keyDid = state.keyDid;
  // Fresh for each envelope, since AES-GCM loses its protection when a nonce repeats under one
  // key.
  const Bytes nonce = crypto::randomBytes(crypto::kAesGcmIvBytes);
  envelope.nonce = util::base64Encode(nonce);
  const std::string aad =
      replicaSyncEnvelopeAdditionalData(state.sessionId, seq, direction, state.keyDid, envelope.nonce);
  envelope.ciphertext = util::base64Encode(crypto::aesGcmEncrypt(state.sessionKey, nonce, plaintext, utf8(aad)));
  const std::string prefix = envelopeSigningPrefix(state.sessionId, seq, direction, state.keyDid, envelope.nonce);
  // Signs the Base64 text, not the bytes under it, so the ciphertext must travel exactly as
  // encoded here.
  envelope.signature =
      util::base64Encode(crypto::ecdsaP256SignParts(signingKey, {utf8(prefix), utf8(envelope.ciphertext)}));
  return envelope;
}

Bytes openReplicaSyncEnvelope(ReplicaSyncCryptoState& state, const ReplicaSyncEnvelope& envelope,
                              const crypto::PublicKey& verifyingKey, SyncDirection expected) {
  if (envelope.version != 1) throw Error(kReplicaSyncEnvelopeVersion, "Unsupported replica sync envelope version.");
  if (envelope.sessionId != state.sessionId) {
    throw Error(kReplicaSyncEnvelopeSession, "Replica sync envelope session mismatch.");
  }
  if (envelope.keyDid != state.keyDid) throw Error(kReplicaSyncEnvelopeKeyDid, "Replica sync envelope keyDid mismatch.");
  if (envelope.direction != expected) {
    throw Error(kReplicaSyncEnvelopeDirection, "Replica sync envelope direction mismatch.");
  }
  // A reference into the state, so the assignment at the end updates the counter of this
  // direction.
  std::optional<std::int64_t>& last = expected == SyncDirection::Push ? state.lastPushSeq : state.lastPullSeq;
  // With nothing received yet, any number passes. Gaps are allowed: after 3 comes 7 without
  // complaint, but then 5 is refused.
  if (last && envelope.seq <= *last) {
    throw Error(kReplicaSyncEnvelopeReplay, "Replica sync envelope sequence replay detected.");
  }
  const std::string prefix =
      envelopeSigningPrefix(envelope.sessionId, envelope.seq, envelope.direction, envelope.keyDid, envelope.nonce);
  // Comes before the Base64 decoding and decryption, so a batch not signed by the vault costs
  // neither.
  if (!verifySignatureParts(verifyingKey, {utf8(prefix), utf8(envelope.ciphertext)}, envelope.signature)) {
    throw Error(kReplicaSyncEnvelopeSignature, "Replica sync envelope signature invalid.");
  }
  const auto failed = [] { return Error(kReplicaSyncEnvelopeDecrypt, "Replica sync envelope decryption failed."); };
  const auto nonce = decodeBase64(envelope.nonce);
  auto sealed = decodeBase64(envelope.ciphertext);
  // The lower bound keeps the subtraction below from wrapping. A ciphertext of just the tag passes
  // and stands for an empty batch.
  if (!nonce || nonce->size() != crypto::kAesGcmIvBytes || !sealed || sealed->size() < crypto::kAesGcmTagBytes) {
    throw failed();
  }
  const std::string aad = replicaSyncEnvelopeAdditionalData(envelope.sessionId, envelope.seq, envelope.direction,
                                                            envelope.keyDid, envelope.nonce);
  // Decrypted where it lies: the plaintext is the batch, as large as the ciphertext.
  Bytes& plaintext = *sealed;
  const std::size_t length = plaintext.size() - crypto::kAesGcmTagBytes;
  try {
    crypto::aesGcmDecryptInto(state.sessionKey, *nonce, plaintext, utf8(aad), std::span(plaintext.data(), length));
  } catch (const std::exception&) {
    throw failed();
  }
  // Cuts off the tag, which still lies behind the plaintext.
  plaintext.resize(length);
  // Last on purpose: an envelope that fails earlier does not use up its number.
  last = envelope.seq;
  // `plaintext` is a reference, so without the move the whole batch would be copied.
  return std::move(plaintext);
}

// Reads the shape only. The signature still has to be checked against the handshake transcript,
// and the key's coordinates are not decoded here.
LanSyncHandshakeRequest readLanSyncHandshakeRequest(const json& body) {
  const auto invalid = [] { return Error(kLanSyncHandshakeInvalid, "Invalid LAN sync handshake request."); };
  if (!body.is_object()) throw invalid();
  const auto text = [&](const char* key) -> std::string {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) throw invalid();
    return found->get<std::string>();
  };
  LanSyncHandshakeRequest request;
  request.sessionId = text("sessionId");
  request.keyDid = text("keyDid");
  request.clientNonce = text("clientNonce");
  request.clientSignature = text("clientSignature");
  const auto jwk = body.find("clientEphemeralPubJwk");
  if (jwk == body.end() || !jwk->is_object()) throw invalid();
  // All four must be present before the lookups below, because operator[] on a const JSON object
  // needs an existing member.
  for (const char* key : {"kty", "crv", "x", "y"}) {
    const auto member = jwk->find(key);
    if (member == jwk->end() || !member->is_string()) throw invalid();
  }
  if ((*jwk)["kty"] != "EC" || (*jwk)["crv"] != "P-256") throw invalid();
  // Extra members sent by the peer are left behind.
  request.clientEphemeralPubJwk =
      json{{"kty", "EC"}, {"crv", "P-256"}, {"x", (*jwk)["x"]}, {"y", (*jwk)["y"]}};
  const auto code = body.find("pairingCode");
  // A missing code and one that is not text both leave the field empty instead of refusing the
  // request.
  if (code != body.end() && code->is_string()) request.pairingCode = code->get<std::string>();
  return request;
}

}  // namespace obx::core::sync
