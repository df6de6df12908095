/*
 * Makes vault and peer identities from fresh random keys, signs invites with them and checks the
 * status, fingerprint, error or JSON that comes back. The first tests stay inside the library: a
 * signed invite goes through the full check and the preview, which must agree, and tables of
 * altered invites go through the same calls. The last two hand the signed text to Node's Web
 * Crypto and to the openssl command line, in both directions, so a mistake shared by our signing
 * and our checking would still show. Those two need the external programs on the machine.
 */
#include "core/contacts/contact_invite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/contacts/signed_payload.h"
#include "core/keys/did_document.h"
#include "core/keys/test_oracles.h"
#include "core/keys/vault_did.h"
#include "core/util/encoding.h"

namespace obx::core::contacts {
namespace {

namespace oracle = keys::testing;
using Json = nlohmann::json;

// Members initialise in declaration order and peerDid is derived from peer, so peer has to stay
// above it. Each object gets its own keys, which lets two of them play the right and the wrong
// signer.
struct Identity {
  keys::VaultKeyDidKeys vault = keys::generateRandomVaultKeyDid();
  keys::peerKeys::PeerKeyPair peer = keys::peerKeys::generateRandomPeerKeyPair();
  std::string peerDid = keys::peerKeys::peerMaterialFromGenerated(peer).peerDid;
  // The reference is good while this Identity lives, since the key belongs to its vault member.
  const crypto::PrivateKey& signKey() const { return *vault.signPrivateKey; }
};

// Binary mode keeps DER bytes that look like line ends from being translated. The temporary stream
// closes at the end of the statement, so a command started afterwards reads a complete file.
void writeFile(const std::string& path, ByteView bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string pem(const char* label, ByteView der) {
  std::string body = util::base64Encode(der);
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  // PEM bodies are split into lines of 64 characters, the last one possibly shorter: a 91-byte
  // P-256 public key is 124 Base64 characters, giving lines of 64 and 60.
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

TEST(ContactInvite, SignedInviteVerifiesAndPreviewsOfflineWithTheSameFingerprint) {
  const Identity alice;
  const ContactInvite invite = buildSignedContactInvite(alice.signKey(), alice.vault.keyDid, alice.peerDid);
  EXPECT_EQ(invite.v, 2);
  const auto verification = verifyContactInvite(invite);
  EXPECT_EQ(verification.signatureStatus, SignatureStatus::Verified);
  EXPECT_EQ(verification.keyDocument["id"], alice.vault.keyDid);
  EXPECT_EQ(verification.peerDocument["id"], alice.peerDid);
  EXPECT_EQ(verification.fingerprint.size(), 16u);

  // The preview takes its fingerprint from the did:key alone; it has to equal the one from the
  // full check, or the user would compare two different values for one contact.
  const auto preview = previewContactInvite(invite);
  EXPECT_EQ(preview.keyDid, alice.vault.keyDid);
  EXPECT_EQ(preview.fingerprint, verification.fingerprint);
  EXPECT_EQ(preview.signatureStatus, SignatureStatus::Verified);
}

TEST(ContactInvite, SignatureStatusOfReceivedInvites) {
  const Identity alice;
  const Identity mallory;
  const ContactInvite signedInvite =
      buildSignedContactInvite(alice.signKey(), alice.vault.keyDid, alice.peerDid);
  // The signature is optional in the invite; reading it unchecked relies on
  // buildSignedContactInvite having filled it.
  const std::string sig = *signedInvite.sig;
  std::string url = sig;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A raw P-256 signature is 64 bytes, so its Base64 is 88 characters ending in two '='. The last
  // other character is at index 85, and erasing from 86 leaves the unpadded form.
  url.erase(url.find_last_not_of('=') + 1);

  struct Case {
    const char* name;
    std::string keyDid;
    std::string peerDid;
    std::optional<std::string> sig;
    SignatureStatus expected;
  };
  // The first row is the control; the others change one thing each. Blank text counts as no
  // signature, while text that is present but cannot be a signature, such as "abc", counts as
  // Invalid. Line breaks, the URL alphabet and spaces around the key DID must not alter the
  // result.
  const Case cases[] = {
      {"as signed", alice.vault.keyDid, alice.peerDid, sig, SignatureStatus::Verified},
      {"no signature", alice.vault.keyDid, alice.peerDid, std::nullopt, SignatureStatus::Missing},
      {"blank signature", alice.vault.keyDid, alice.peerDid, std::string(" \r\n "), SignatureStatus::Missing},
      {"line breaks in signature", alice.vault.keyDid, alice.peerDid,
       sig.substr(0, 30) + "\r\n" + sig.substr(30), SignatureStatus::Verified},
      {"base64url without padding", alice.vault.keyDid, alice.peerDid, url, SignatureStatus::Verified},
      {"key DID with surrounding spaces", "  " + alice.vault.keyDid + "\n", alice.peerDid, sig,
       SignatureStatus::Verified},
      {"peer DID changed", alice.vault.keyDid, mallory.peerDid, sig, SignatureStatus::Invalid},
      {"signed by another key", alice.vault.keyDid, alice.peerDid,
       signContactInvite(mallory.signKey(), alice.vault.keyDid, alice.peerDid), SignatureStatus::Invalid},
      {"short text", alice.vault.keyDid, alice.peerDid, std::string("abc"), SignatureStatus::Invalid},
      {"not base64", alice.vault.keyDid, alice.peerDid, std::string(40, '!'), SignatureStatus::Invalid},
      {"peer DID not a DID", alice.vault.keyDid, "peer", sig, SignatureStatus::Invalid},
  };
  // One document, resolved from the clean key DID, serves each row, so the rows differ in the
  // invite alone. This also lets the row with the peer DID "peer" reach the signature check, which
  // must answer Invalid where building the signed text throws.
  const Json keyDocument = keys::didResolver::resolveContactKeyDid(alice.vault.keyDid);
  for (const auto& c : cases) {
    ContactInvite invite{2, c.keyDid, c.peerDid, c.sig};
    EXPECT_EQ(contactInviteSignatureStatus(keyDocument, invite), c.expected) << c.name;
  }
  // The whole check agrees for an invite whose DIDs still resolve.
  ContactInvite tampered{2, alice.vault.keyDid, mallory.peerDid, sig};
  // Mallory's peer DID is a real one and resolves, so the check gets as far as the signature and
  // reports Invalid instead of throwing.
  EXPECT_EQ(verifyContactInvite(tampered).signatureStatus, SignatureStatus::Invalid);
  // The preview covers the peer DID too, because that DID is part of the signed text.
  EXPECT_EQ(previewContactInvite(tampered).signatureStatus, SignatureStatus::Invalid);
  // A key DID with spaces signs the same text as the trimmed one.
  EXPECT_EQ(contactInviteSignedText(" " + alice.vault.keyDid + " ", alice.peerDid),
            contactInviteSignedText(alice.vault.keyDid, alice.peerDid));
}

TEST(ContactInvite, OnlyUnresolvableDidsFailTheCheck) {
  const Identity alice;
  // A genuine signature goes into each row, so the failures below come from the DIDs and not from
  // the signature.
  const std::string sig = signContactInvite(alice.signKey(), alice.vault.keyDid, alice.peerDid);
  struct Case {
    const char* name;
    std::string keyDid;
    std::string peerDid;
    const char* message;
  };
  // The last row puts a did:key where the peer DID belongs: a well-formed DID of the wrong method,
  // refused with a message of its own.
  const Case cases[] = {
      {"did:web identity", "did:web:example.com", alice.peerDid,
       "Contact identity must be a did:key Vault Key DID."},
      {"not a DID", "hello", alice.peerDid,
       "Enter a DID starting with did: (for example did:key:\xE2\x80\xA6)."},
      {"peer DID of another method", alice.vault.keyDid, alice.vault.keyDid,
       "Expected a did:peer:2 identifier."},
  };
  for (const auto& c : cases) {
    try {
      verifyContactInvite(ContactInvite{2, c.keyDid, c.peerDid, sig});
      // Reached when nothing was thrown; without it a row that stopped failing would pass
      // unnoticed. An exception of another type is not caught below and fails the test as well.
      ADD_FAILURE() << c.name;
    } catch (const keys::DidResolveError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  EXPECT_THROW(previewContactInvite(ContactInvite{2, "did:web:example.com", alice.peerDid, sig}),
               keys::DidResolveError);
}

TEST(ContactInvite, ReadsTheInviteThePageCarries) {
  const Identity alice;
  const ContactInvite invite = buildSignedContactInvite(alice.signKey(), alice.vault.keyDid, alice.peerDid);
  EXPECT_EQ(contactInviteFromJson(contactInviteToJson(invite)), invite);
  // An invite without a signature must produce JSON with no sig key at all, not one set to null.
  const ContactInvite unsigned_{2, "did:key:a", "did:peer:2.b", std::nullopt};
  EXPECT_EQ(contactInviteToJson(unsigned_),
            (Json{{"v", 2}, {"keyDid", "did:key:a"}, {"peerDid", "did:peer:2.b"}}));

  struct Case {
    const char* name;
    Json object;
    const char* error;
  };
  // A braced list of pairs that each start with a text becomes a JSON object. The rows with a
  // wrong version carry good DIDs and the rows with bad DIDs carry version 2, so each message has
  // one cause. The empty array has no version either, yet it expects the DID message, which fixes
  // that the shape is judged before the version.
  const Case cases[] = {
      {"version 1",
       {{"v", 1}, {"keyDid", "did:key:a"}, {"peerDid", "did:peer:2.b"}},
       "Unsupported contact invite version."},
      {"version as text",
       {{"v", "2"}, {"keyDid", "did:key:a"}, {"peerDid", "did:peer:2.b"}},
       "Unsupported contact invite version."},
      {"no version",
       {{"keyDid", "did:key:a"}, {"peerDid", "did:peer:2.b"}},
       "Unsupported contact invite version."},
      {"no peer DID", {{"v", 2}, {"keyDid", "did:key:a"}}, "Contact invite is missing DID fields."},
      {"empty key DID",
       {{"v", 2}, {"keyDid", ""}, {"peerDid", "did:peer:2.b"}},
       "Contact invite is missing DID fields."},
      {"DID not a text",
       {{"v", 2}, {"keyDid", 5}, {"peerDid", "did:peer:2.b"}},
       "Contact invite is missing DID fields."},
      {"not an object", Json::array(), "Contact invite is missing DID fields."},
  };
  for (const auto& c : cases) {
    try {
      contactInviteFromJson(c.object);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
      EXPECT_EQ(e.code(), kInvalidInviteCode) << c.name;
    }
  }
  // The number 7 as signature is dropped instead of refused. That "did:key:a" is accepted shows
  // that reading looks for DID texts and does not resolve them.
  const auto odd =
      contactInviteFromJson({{"v", 2}, {"keyDid", "did:key:a"}, {"peerDid", "did:peer:2.b"}, {"sig", 7}});
  EXPECT_EQ(odd.sig, std::nullopt);

  const auto preview = contactInvitePreviewToJson(previewContactInvite(invite));
  EXPECT_EQ(preview["keyDid"], alice.vault.keyDid);
  EXPECT_EQ(preview["signatureStatus"], "verified");
  EXPECT_EQ(preview["fingerprint"], verifyContactInvite(invite).fingerprint);
}

TEST(ContactInviteOracle, NodeWebCryptoAndWeVerifyEachOthersSignatures) {
  const Identity alice;
  const Identity bob;
  const std::string ours = signContactInvite(alice.signKey(), alice.vault.keyDid, alice.peerDid);
  // Bob's private key goes to Node so that it can sign for him; of Alice's key Node gets the
  // public half, enough to check the signature made here.
  const Json input{{"keyDid", bob.vault.keyDid},
                   {"peerDid", bob.peerDid},
                   {"bobPrivateJwk", bob.signKey().jwk()},
                   {"aliceKeyDid", alice.vault.keyDid},
                   {"alicePeerDid", alice.peerDid},
                   {"alicePublicJwk", alice.signKey().publicKey().jwk()},
                   {"aliceSig", ours}};
  // JSON.stringify writes the members in the order v, keyDid, peerDid and without spaces, so the
  // script's text must equal contactInviteSignedText byte for byte or neither direction verifies.
  // Web Crypto signs and verifies the raw r‖s form, which is why no DER conversion is needed here.
  // The key_ops entry is replaced because the import refuses a JWK whose key_ops lacks the
  // requested use.
  const Json out = oracle::runNode(R"(
const ecdsa = { name: 'ECDSA', namedCurve: 'P-256' };
const algo = { name: 'ECDSA', hash: 'SHA-256' };
const text = (keyDid, peerDid) => new TextEncoder().encode(JSON.stringify({ v: 2, keyDid, peerDid }));
const priv = await subtle.importKey('jwk', { ...INPUT.bobPrivateJwk, key_ops: ['sign'] }, ecdsa, false, ['sign']);
const bobSig = b64(await subtle.sign(algo, priv, text(INPUT.keyDid, INPUT.peerDid)));
const pub = await subtle.importKey('jwk', INPUT.alicePublicJwk, ecdsa, false, ['verify']);
const aliceValid = await subtle.verify(algo, pub, unb64(INPUT.aliceSig), text(INPUT.aliceKeyDid, INPUT.alicePeerDid));
const aliceTampered = await subtle.verify(algo, pub, unb64(INPUT.aliceSig), text(INPUT.aliceKeyDid, INPUT.peerDid));
console.log(JSON.stringify({ bobSig, aliceValid, aliceTampered }));
)",
                                   input);
  // An ASSERT, because reading a missing key from a const JSON object further down would be
  // undefined; the dump shows what Node returned instead.
  ASSERT_TRUE(out.contains("bobSig")) << out.dump();
  EXPECT_TRUE(out["aliceValid"].get<bool>());
  // The same signature over Alice's key DID with Bob's peer DID must not hold.
  EXPECT_FALSE(out["aliceTampered"].get<bool>());
  const ContactInvite fromNode{2, bob.vault.keyDid, bob.peerDid, out["bobSig"].get<std::string>()};
  EXPECT_EQ(verifyContactInvite(fromNode).signatureStatus, SignatureStatus::Verified);
  // The reverse swap: Node's signature for Bob's pair, presented with Alice's peer DID.
  const ContactInvite tampered{2, bob.vault.keyDid, alice.peerDid, out["bobSig"].get<std::string>()};
  EXPECT_EQ(verifyContactInvite(tampered).signatureStatus, SignatureStatus::Invalid);
}

TEST(ContactInviteOracle, OpensslVerifiesOurSignaturesAndSignsOnesWeVerify) {
  const Identity alice;
  const std::string text = contactInviteSignedText(alice.vault.keyDid, alice.peerDid);
  const std::string data = oracle::tempPath("invite.txt");
  const std::string pub = oracle::tempPath("invite-pub.pem");
  const std::string key = oracle::tempPath("invite-key.pem");
  const std::string sigDer = oracle::tempPath("invite.sig");
  // The file holds exactly the signed bytes; a trailing newline would change the digest and break
  // both directions.
  writeFile(data, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::ofstream(pub) << pem("PUBLIC KEY", alice.signKey().publicKey().spki());
  {
    // The block ends the life of the exported private key bytes as soon as the file is written.
    const crypto::SecretBytes pkcs8 = alice.signKey().pkcs8();
    std::ofstream(key) << pem("PRIVATE KEY", ByteView(pkcs8.data(), pkcs8.size()));
  }

  // Ours, as DER, through openssl.
  const Bytes raw = util::base64Decode(signContactInvite(alice.signKey(), alice.vault.keyDid, alice.peerDid));
  // openssl expects an ECDSA signature as a DER sequence of r and s, while ours is the two numbers
  // side by side, so it is converted first.
  writeFile(sigDer, crypto::ecdsaRawToDer(raw));
  EXPECT_EQ(oracle::runCommand("openssl dgst -sha256 -verify " + pub + " -signature " + sigDer + " " + data),
            "Verified OK\n");

  // openssl's, converted to r‖s, through our check.
  oracle::runCommand("openssl dgst -sha256 -sign " + key + " -out " + sigDer + " " + data);
  std::ifstream in(sigDer, std::ios::binary);
  // Stream buffer iterators read each byte without skipping white space. The extra parentheses
  // keep the line from being parsed as a function declaration.
  const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // DER numbers vary in length, so r and s are brought back to fixed halves before the Base64
  // step.
  const std::string theirs = util::base64Encode(crypto::ecdsaDerToRaw(der));
  const auto verification = verifyContactInvite(ContactInvite{2, alice.vault.keyDid, alice.peerDid, theirs});
  EXPECT_EQ(verification.signatureStatus, SignatureStatus::Verified);

  // The fingerprint: SHA-256 of openssl's compressed point, first 8 bytes.
  const std::string expected =
      oracle::runCommand("openssl ec -pubin -in " + pub +
                         " -conv_form compressed -outform DER 2>/dev/null | tail -c 33 | "
                         "sha256sum | cut -c1-16");
  // A compressed P-256 point is 33 bytes, a prefix and the 32-byte x, and stands at the end of the
  // DER key, hence tail -c 33. The 16 hex digits kept are 8 bytes; cut ends its output with a
  // newline, which is added to our side.
  EXPECT_EQ(verification.fingerprint + "\n", expected);
  // The checks above are EXPECTs, which carry on after a mismatch, so the private key file is
  // removed in that case too.
  for (const auto& path : {data, pub, key, sigDer}) std::remove(path.c_str());
}

}  // namespace
}  // namespace obx::core::contacts
