// Session crypto of device-to-device sync: the key agreement and envelopes against Python's
// `cryptography` package (run under a time limit), the check order of opening, replays and
// handshakes signed by another vault's key.
#include "core/sync/lan_sync_envelope.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/crypto/crypto.h"
#include "core/util/encoding.h"

namespace obx::core::sync {
namespace {

using nlohmann::json;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins code and message so that one comparison checks both. An action that does not throw yields
// "no error", which then shows up as a mismatch; exceptions of other types pass through and fail
// the test.
std::string errorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.code() + ": " + error.what();
  }
  return "no error";
}

// Runs the Python peer with `input` as its argument file; its standard output is JSON.
json runPythonPeer(const json& input) {
  // The process id keeps test processes running side by side out of each other's files. Within one
  // process the path is the same each time, and the directory is removed after the run.
  const auto dir = std::filesystem::temp_directory_path() / ("obx-lan-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto inputPath = dir / "input.json";
  // The unnamed stream closes at the end of the statement, so the file is complete before Python
  // reads it.
  std::ofstream(inputPath) << input.dump();
  const auto scriptPath = dir / "peer.py";
  // The script spells out the tag, the key derivation text and the field order itself instead of
  // receiving them, so a change of the format in C++ alone makes the test fail. It plays the
  // joiner: the peer's JWK is the host's and stands first in the handshake transcript. The Python
  // package works with DER signatures, so the script converts to and from the raw 64 bytes used
  // here. It opens a pull envelope if one is given, then prints its own push envelope with
  // sequence 1, its public JWK and the handshake signature.
  std::ofstream(scriptPath) << R"PY(
import base64, hashlib, json, os, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

TAG = "obx-replica-sync/1"
inp = json.load(open(sys.argv[1]))
b64 = lambda b: base64.b64encode(b).decode()
unb64 = base64.b64decode

def b64url_int(v):
    return int.from_bytes(base64.urlsafe_b64decode(v + "=" * (-len(v) % 4)), "big")

def jwk_public(j):
    return ec.EllipticCurvePublicNumbers(b64url_int(j["x"]), b64url_int(j["y"]), ec.SECP256R1()).public_key()

def jwk_of(pub):
    n = pub.public_numbers()
    enc = lambda i: base64.urlsafe_b64encode(i.to_bytes(32, "big")).decode().rstrip("=")
    return {"kty": "EC", "crv": "P-256", "x": enc(n.x), "y": enc(n.y)}

signing = serialization.load_der_private_key(unb64(inp["signingPkcs8"]), None)
verifying = signing.public_key()
sid, did = inp["sessionId"], inp["keyDid"]

eph = serialization.load_der_private_key(unb64(inp["ephemeralPkcs8"]), None)
shared = eph.exchange(ec.ECDH(), jwk_public(inp["peerEphemeralJwk"]))
key = HKDF(hashes.SHA256(), 32, hashlib.sha256(sid.encode()).digest(), b"obx:replica-sync-session-v1").derive(shared)

def open_env(env, direction):
    text = "|".join([TAG, "envelope", env["sessionId"], str(env["seq"]), env["direction"], env["keyDid"], env["nonce"], env["ciphertext"]])
    sig = unb64(env["signature"])
    verifying.verify(utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")), text.encode(), ec.ECDSA(hashes.SHA256()))
    aad = "|".join([TAG, env["sessionId"], str(env["seq"]), env["direction"], env["keyDid"], env["nonce"]])
    return AESGCM(key).decrypt(unb64(env["nonce"]), unb64(env["ciphertext"]), aad.encode())

out = {"ephemeralJwk": jwk_of(eph.public_key())}
if "envelope" in inp:
    out["opened"] = b64(open_env(inp["envelope"], "pull"))
nonce = os.urandom(12)
nonce_b64 = b64(nonce)
seq, direction = 1, "push"
aad = "|".join([TAG, sid, str(seq), direction, did, nonce_b64])
ct = b64(AESGCM(key).encrypt(nonce, unb64(inp["plaintext"]), aad.encode()))
text = "|".join([TAG, "envelope", sid, str(seq), direction, did, nonce_b64, ct])
r, s = utils.decode_dss_signature(signing.sign(text.encode(), ec.ECDSA(hashes.SHA256())))
out["envelope"] = {"version": 1, "sessionId": sid, "seq": seq, "direction": direction, "keyDid": did,
                   "nonce": nonce_b64, "ciphertext": ct, "signature": b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))}
hs = "|".join([TAG, "handshake", sid, did, inp["serverNonce"], inp["clientNonce"],
               json.dumps({"crv": "P-256", "kty": "EC", "x": inp["peerEphemeralJwk"]["x"], "y": inp["peerEphemeralJwk"]["y"]}, separators=(",", ":")),
               json.dumps({"crv": "P-256", "kty": "EC", "x": out["ephemeralJwk"]["x"], "y": out["ephemeralJwk"]["y"]}, separators=(",", ":"))])
r, s = utils.decode_dss_signature(signing.sign(hs.encode(), ec.ECDSA(hashes.SHA256())))
out["handshakeSignature"] = b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))
print(json.dumps(out))
)PY";
  // The limit ends a script that hangs. Error output is merged into the result, so a Python
  // traceback appears in the failure message below.
  const std::string command = "timeout 60 python3 '" + scriptPath.string() + "' '" + inputPath.string() + "' 2>&1";
  std::string output;
  // If the shell cannot be started, `output` stays empty, fails to parse and is reported like a
  // failed script.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  // Done before parsing, so that a failed run leaves no files behind either.
  std::filesystem::remove_all(dir);
  // With exceptions switched off, bad JSON gives a discarded value. ADD_FAILURE marks the test as
  // failed but does not stop it, so callers must check the answer before using its members.
  const json parsed = json::parse(output, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "python peer failed: " << output;
  return parsed;
}

// The host's side of a session. One vault key serves both ends, since the two devices belong to
// the same vault; each Session gets a new vault key, session id and ephemeral key.
struct Session {
  crypto::PrivateKey vaultKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  std::string keyDid = "did:key:zDnaeTestVault";
  ReplicaSyncSessionSeed seed = createReplicaSyncSessionSeed();

  // The host's state: its private ephemeral key with the peer's public one. The two empty values
  // at the end mean that nothing has been received in either direction.
  ReplicaSyncCryptoState stateWith(const json& peerJwk) const {
    return ReplicaSyncCryptoState{seed.sessionId, keyDid,
                                  deriveReplicaSyncSessionKey(seed.ephemeral.privateKey, peerJwk, seed.sessionId), {}, {}};
  }
};

TEST(LanSyncEnvelope, EnvelopesAndHandshakeInteroperateWithPythonCryptography) {
  // We host; Python joins with an ephemeral key made here (so both envelopes can be prepared in one
  // run). Python derives the session key on its own, opens our pull envelope, seals a push envelope
  // and signs the handshake transcript, each by the formulas alone.
  Session host;
  // Its private half goes to Python, while its public half is enough for the host to derive the
  // session key and seal before the script runs.
  const EphemeralEcdhKeyPair joinerKey = generateEphemeralEcdhKeyPair();
  ReplicaSyncCryptoState state = host.stateWith(joinerKey.publicJwk);
  // Sealed with sequence 1 in the pull direction; the script's push envelope also carries 1, which
  // is no conflict because the directions count apart.
  const ReplicaSyncEnvelope pull =
      sealReplicaSyncEnvelope(state, SyncDirection::Pull, 1, bytesOf("from here"), host.vaultKey);
  const std::string clientNonce = randomNonceB64();
  // Both private keys travel as PKCS#8 in Base64. "peerEphemeralJwk" is named from Python's point
  // of view and holds the host's public key; the plaintext is what the script seals for the way
  // back.
  const json answer = runPythonPeer(json{{"signingPkcs8", util::base64Encode(host.vaultKey.pkcs8())},
                                         {"ephemeralPkcs8", util::base64Encode(joinerKey.privateKey.pkcs8())},
                                         {"sessionId", host.seed.sessionId},
                                         {"keyDid", host.keyDid},
                                         {"serverNonce", host.seed.serverNonce},
                                         {"clientNonce", clientNonce},
                                         {"peerEphemeralJwk", host.seed.ephemeral.publicJwk},
                                         {"envelope", pull.toJson()},
                                         {"plaintext", util::base64Encode(bytesOf("from python"))}});
  // Must stop the test here: `answer` is const, and looking up a member it lacks is undefined in
  // the JSON library.
  ASSERT_TRUE(answer.contains("envelope")) << answer.dump();
  EXPECT_EQ(answer["opened"], util::base64Encode(bytesOf("from here")));

  // Python's envelope passes through the reader first, as a received one would, so its JSON shape
  // is tested along with its cryptography.
  const Bytes opened = openReplicaSyncEnvelope(state, readReplicaSyncEnvelope(answer["envelope"]),
                                               host.vaultKey.publicKey(), SyncDirection::Push);
  EXPECT_EQ(opened, bytesOf("from python"));
  // The 1 comes from the script's envelope and lands in the push counter, as that is the direction
  // that was opened.
  EXPECT_EQ(state.lastPushSeq, 1);
  EXPECT_FALSE(state.lastPullSeq) << "sending records nothing";

  // Uses the JWK that Python computed from the private key. The signature covers the JWK as text,
  // so the coordinates must agree in their encoding and not just in value.
  const std::string transcript = buildReplicaSyncHandshakeTranscript(
      host.seed.sessionId, host.keyDid, host.seed.serverNonce, clientNonce, host.seed.ephemeral.publicJwk,
      answer["ephemeralJwk"]);
  EXPECT_TRUE(verifySyncTranscriptSignature(host.vaultKey.publicKey(), transcript,
                                            answer["handshakeSignature"].get<std::string>()));
}

TEST(LanSyncEnvelope, OpeningChecksInOrderAndRecordsTheSequenceOnlyAfterDecryption) {
  Session host;
  const EphemeralEcdhKeyPair joinerKey = generateEphemeralEcdhKeyPair();
  ReplicaSyncCryptoState sender = host.stateWith(joinerKey.publicJwk);
  // Number 3 leaves room on both sides: the cases below change it to 4, and an earlier envelope
  // with 2 follows at the end.
  const ReplicaSyncEnvelope good = sealReplicaSyncEnvelope(sender, SyncDirection::Pull, 3, bytesOf("batch"), host.vaultKey);
  const crypto::PublicKey verifying = host.vaultKey.publicKey();
  // The joiner's state, derived from the opposite halves of the two ephemeral pairs. The good
  // envelope opens only if both derivations give the same key.
  const auto receiver = [&] {
    return ReplicaSyncCryptoState{host.seed.sessionId, host.keyDid,
                                  deriveReplicaSyncSessionKey(joinerKey.privateKey, host.seed.ephemeral.publicJwk,
                                                              host.seed.sessionId),
                                  {}, {}};
  };
  // Starts from a new state each time, so no case is refused because of a sequence that another
  // one recorded.
  const auto opening = [&](ReplicaSyncEnvelope envelope, SyncDirection expected = SyncDirection::Pull) {
    ReplicaSyncCryptoState state = receiver();
    return errorCodeOf([&] { openReplicaSyncEnvelope(state, envelope, verifying, expected); });
  };
  const crypto::PrivateKey otherVault = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  // `change` spoils a copy of the good envelope, and `expected` is the text that errorCodeOf gives
  // for it, code and message together.
  struct Case {
    const char* name;
    std::function<void(ReplicaSyncEnvelope&)> change;
    std::string expected;
  };
  // Each fault also breaks every later check, so only the order explains the message.
  const std::vector<Case> cases = {
      {"version", [](auto& e) { e.version = 0; e.sessionId = "x"; },
       "replica_sync_envelope_version: Unsupported replica sync envelope version."},
      {"session", [](auto& e) { e.sessionId = "x"; e.keyDid = "y"; },
       "replica_sync_envelope_session_mismatch: Replica sync envelope session mismatch."},
      {"keyDid", [](auto& e) { e.keyDid = "did:key:other"; e.direction = SyncDirection::Push; },
       "replica_sync_envelope_key_did_mismatch: Replica sync envelope keyDid mismatch."},
      {"direction", [](auto& e) { e.direction = SyncDirection::Push; e.signature = "AAAA"; },
       "replica_sync_envelope_direction_mismatch: Replica sync envelope direction mismatch."},
      {"signature by another vault",
       [&](auto& e) {
         // Signs exactly the right text, so the key is the only thing wrong. It also shows that
         // the one-string signing text and the two-part check cover the same bytes once the next
         // cases sign that way with the right key.
         e.signature = signSyncTranscript(otherVault, replicaSyncEnvelopeSigningText(e.sessionId, e.seq, e.direction,
                                                                                     e.keyDid, e.nonce, e.ciphertext));
       },
       "replica_sync_envelope_signature_invalid: Replica sync envelope signature invalid."},
      {"seq changed after signing", [](auto& e) { e.seq = 4; },
       "replica_sync_envelope_signature_invalid: Replica sync envelope signature invalid."},
      {"ciphertext re-signed", [&](auto& e) {
         Bytes ct = util::base64Decode(e.ciphertext);
         // Flipping one bit is sure to change the byte. The new signature by the right vault gets
         // past the signature check, so the AES-GCM tag is what must catch the change.
         ct[0] ^= 1;
         e.ciphertext = util::base64Encode(ct);
         e.signature = signSyncTranscript(host.vaultKey, replicaSyncEnvelopeSigningText(e.sessionId, e.seq, e.direction,
                                                                                       e.keyDid, e.nonce, e.ciphertext));
       },
       "replica_sync_envelope_decryption_failed: Replica sync envelope decryption failed."},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that faults do not add up.
    ReplicaSyncEnvelope envelope = good;
    c.change(envelope);
    EXPECT_EQ(opening(envelope), c.expected) << c.name;
  }

  // A failed decryption records nothing; the good envelope then opens once and its replay is refused.
  ReplicaSyncCryptoState state = receiver();
  ReplicaSyncEnvelope tampered = good;
  // 12 bytes keep the nonce at its proper length. With the fresh signature below, the envelope
  // passes each earlier check and fails in the decryption itself.
  tampered.nonce = util::base64Encode(crypto::randomBytes(12));
  tampered.signature = signSyncTranscript(host.vaultKey, replicaSyncEnvelopeSigningText(
      tampered.sessionId, tampered.seq, tampered.direction, tampered.keyDid, tampered.nonce, tampered.ciphertext));
  EXPECT_THROW(openReplicaSyncEnvelope(state, tampered, verifying, SyncDirection::Pull), Error);
  // Had the failed attempt recorded its 3, the good envelope with the same number would be refused
  // on the next line.
  EXPECT_FALSE(state.lastPullSeq);
  EXPECT_EQ(openReplicaSyncEnvelope(state, good, verifying, SyncDirection::Pull), bytesOf("batch"));
  // The very same envelope again: 3 is not above the recorded 3.
  EXPECT_EQ(errorCodeOf([&] { openReplicaSyncEnvelope(state, good, verifying, SyncDirection::Pull); }),
            "replica_sync_envelope_replay: Replica sync envelope sequence replay detected.");
  // This one was never received, yet 2 lies below the recorded 3. The receiver compares with the
  // last number only and keeps no list of those it has seen.
  const ReplicaSyncEnvelope earlier = sealReplicaSyncEnvelope(sender, SyncDirection::Pull, 2, bytesOf("b"), host.vaultKey);
  EXPECT_EQ(errorCodeOf([&] { openReplicaSyncEnvelope(state, earlier, verifying, SyncDirection::Pull); }),
            "replica_sync_envelope_replay: Replica sync envelope sequence replay detected.");
  // The other direction keeps its own count.
  const ReplicaSyncEnvelope push = sealReplicaSyncEnvelope(sender, SyncDirection::Push, 1, bytesOf("p"), host.vaultKey);
  // Push number 1 opens although pull already stands at 3.
  EXPECT_EQ(openReplicaSyncEnvelope(state, push, verifying, SyncDirection::Push), bytesOf("p"));
}

// The other vault signs the identical transcript, so the refusal can come only from the key.
TEST(LanSyncEnvelope, HandshakeSignedWithAnotherVaultsKeyDoesNotVerify) {
  Session host;
  const crypto::PrivateKey otherVault = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const EphemeralEcdhKeyPair joinerKey = generateEphemeralEcdhKeyPair();
  const std::string transcript = buildReplicaSyncHandshakeTranscript(
      host.seed.sessionId, host.keyDid, host.seed.serverNonce, "bm9uY2U=", host.seed.ephemeral.publicJwk,
      joinerKey.publicJwk);
  EXPECT_FALSE(verifySyncTranscriptSignature(host.vaultKey.publicKey(), transcript,
                                             signSyncTranscript(otherVault, transcript)));
  // Base64url and wrapped forms of a good signature are read as the standard form.
  std::string good = signSyncTranscript(host.vaultKey, transcript);
  // Rewrites the signature in Base64url, without padding and with a line break and a tab inside.
  // Its 88 characters end in two "=", so 86 remain, and the check has to restore both. The break
  // goes in after index 20, far from the padding that the loop skips.
  std::string variant;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (good[i] == '=') continue;
    variant += good[i] == '+' ? '-' : good[i] == '/' ? '_' : good[i];
    if (i == 20) variant += "\n\t";
  }
  EXPECT_TRUE(verifySyncTranscriptSignature(host.vaultKey.publicKey(), transcript, variant));
  // One more character in the signed text is enough to spoil a good signature.
  EXPECT_FALSE(verifySyncTranscriptSignature(host.vaultKey.publicKey(), transcript + "x", good));
  // Text that cannot be a signature must give false and not an exception.
  EXPECT_FALSE(verifySyncTranscriptSignature(host.vaultKey.publicKey(), transcript, "not base64 at all!"));
}

TEST(LanSyncEnvelope, TranscriptsPutJwkMembersInTheirFixedOrder) {
  // The members are listed in another order and with an extra one, so the expected text shows both
  // the fixed order and that "ext" is left out.
  const json jwk{{"y", "Y"}, {"x", "X"}, {"kty", "EC"}, {"crv", "P-256"}, {"ext", true}};
  EXPECT_EQ(transcriptJwkText(jwk), R"({"crv":"P-256","kty":"EC","x":"X","y":"Y"})");
  // The additional data has no word for its kind between tag and session id, unlike the signing
  // text, which has "envelope" there.
  EXPECT_EQ(replicaSyncEnvelopeAdditionalData("s", 12, SyncDirection::Push, "did", "n"),
            "obx-replica-sync/1|s|12|push|did|n");
  // Refused for the curve name alone, before "a" and "b" are looked at as coordinates.
  EXPECT_EQ(errorCodeOf([] { importSigningPublicKeyJwk(json{{"kty", "EC"}, {"crv", "P-384"}, {"x", "a"}, {"y", "b"}}); }),
            "invalid_signing_public_key: Invalid signing public key.");
}

TEST(LanSyncEnvelope, ReaderRefusesMalformedEnvelopes) {
  // One-letter texts are enough here, because the reader checks types and ranges but decodes no
  // Base64 and measures no length.
  const json good{{"version", 1}, {"sessionId", "s"}, {"seq", 1},         {"direction", "pull"},
                  {"keyDid", "d"}, {"nonce", "n"},    {"ciphertext", "c"}, {"signature", "g"}};
  EXPECT_NO_THROW(readReplicaSyncEnvelope(good));
  // The sequences cover the value just below the range, a negative one, a fraction, a text and
  // 2^53, one above the limit. "Pull" shows that directions are matched with their exact case; the
  // rest have the wrong JSON type.
  const std::vector<std::pair<const char*, json>> bad = {
      {"seq", 0}, {"seq", -1}, {"seq", 1.5}, {"seq", "1"}, {"seq", 9007199254740992ull},
      {"direction", "Pull"}, {"direction", nullptr}, {"version", "1"}, {"nonce", 5}, {"signature", json::array()},
  };
  for (const auto& [key, value] : bad) {
    json envelope = good;
    // Replaces one member of an otherwise good envelope, so the refusal is due to that member.
    envelope[key] = value;
    EXPECT_EQ(errorCodeOf([&] { readReplicaSyncEnvelope(envelope); }),
              "replica_sync_envelope_invalid: Invalid replica sync envelope.")
        << key << " = " << value.dump();
  }
  // Valid JSON that is not an object is refused before any member is looked up.
  EXPECT_THROW(readReplicaSyncEnvelope(json::array()), Error);
  json later = good;
  // An integer version passes the reader, unlike the text "1" above. The 2 is stored as 0, which
  // is not 1 either, so opening still reports it as unsupported.
  later["version"] = 2;
  EXPECT_EQ(readReplicaSyncEnvelope(later).version, 0) << "kept to be refused in the opening order";
}

}  // namespace
}  // namespace obx::core::sync
