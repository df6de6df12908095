/*
 * Checks the key schedule in three ways: fixed vectors from the RFCs, a shared secret worked out
 * independently by the openssl command, and comparisons showing that directions, link attempts and
 * transcripts give different keys. Refusals are tested through codeOf, which turns a thrown
 * PxpError into its code so that one line can compare it. The openssl test needs that program on
 * the shell's path and keeps its files in a temporary directory.
 */
#include "core/nearby/pxp_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "core/nearby/pxp_error.h"
#include "core/util/encoding.h"
#include "platform/fs/temp_dir_for_tests.h"

namespace obx::core::nearby {
namespace {

using util::hexDecode;
using util::hexEncode;

// An empty result means the body threw nothing. Other exception types pass through and fail the
// test.
std::string codeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const PxpError& error) {
    return error.code();
  }
  return "";
}

TEST(PxpKeys, HkdfMatchesRfc5869) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hexDecode("000102030405060708090a0b0c");
  const Bytes info = hexDecode("f0f1f2f3f4f5f6f7f8f9");
  const auto prk = pxpHkdfExtract(salt, ikm);
  EXPECT_EQ(hexEncode(prk.view()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(hexEncode(pxpHkdfExpand(prk, info, 42).view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF-Expand with SHA-256 yields at most 255 blocks of 32 bytes, so 8160 is the longest output
  // and 8161 is refused, as is a request for nothing.
  EXPECT_EQ(codeOf([&] { pxpHkdfExpand(prk, info, 0); }), "crypto_failed");
  EXPECT_EQ(codeOf([&] { pxpHkdfExpand(prk, info, 8161); }), "crypto_failed");
  EXPECT_EQ(pxpHkdfExpand(prk, info, 8160).size(), 8160u);
}

TEST(PxpKeys, X25519MatchesRfc7748AndRefusesBadKeys) {
  const auto alice = crypto::PrivateKey::fromRaw(
      crypto::KeyAlgorithm::X25519,
      hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = crypto::PrivateKey::fromRaw(
      crypto::KeyAlgorithm::X25519,
      hexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hexEncode(pxpPublicKeyBytes(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both sides must reach the same secret: each combines its own private key with the other's
  // public bytes.
  EXPECT_EQ(hexEncode(pxpX25519(bob, pxpPublicKeyBytes(alice)).view()), shared);
  EXPECT_EQ(hexEncode(pxpX25519(alice, pxpPublicKeyBytes(bob)).view()), shared);

  EXPECT_EQ(codeOf([&] { pxpX25519(alice, Bytes(32, 0)); }), "invalid_pubkey");
  EXPECT_EQ(codeOf([&] { pxpX25519(alice, Bytes(31, 1)); }), "invalid_pubkey");
  Bytes smallOrder(32, 0);
  smallOrder[0] = 1;  // the point of order one: the agreement comes out all zero
  EXPECT_EQ(codeOf([&] { pxpX25519(alice, smallOrder); }), "invalid_shared_secret");
}

// The exit status is dropped, so a failed command shows only in the files it leaves behind. pclose
// waits for the shell to end, so those files are complete when this returns.
std::string runShell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PxpKeys, SharedSecretEqualsOpensslDerive) {
  platform::testing_support::TempDir dir;
  const std::string d = dir.path().string();
  runShell("cd " + d +
      " && openssl genpkey -algorithm X25519 -out a.pem && openssl genpkey -algorithm X25519 -out b.pem"
      " && openssl pkey -in b.pem -pubout -out b.pub.pem && openssl pkey -in a.pem -outform DER -out a.der"
      " && openssl pkey -in b.pem -pubout -outform DER -out b.pub.der"
      " && openssl pkeyutl -derive -inkey a.pem -peerkey b.pub.pem -out shared.bin");
  const Bytes expected = readFile(dir.path() / "shared.bin");
  // readFile gives empty bytes for a file that cannot be opened, so a missing openssl stops the
  // test here, before the key parsers run.
  ASSERT_EQ(expected.size(), 32u);
  const auto own = crypto::PrivateKey::fromPkcs8(readFile(dir.path() / "a.der"));
  const Bytes peer = crypto::PublicKey::fromSpki(readFile(dir.path() / "b.pub.der")).raw();
  EXPECT_EQ(hexEncode(pxpX25519(own, peer).view()), hexEncode(expected));
}

TEST(PxpKeys, ScheduleSeparatesDirectionsAndBindsTheTranscript) {
  const Bytes hash(32, 5);
  const auto link0 = pxpBootstrapLinkKeys(hash, Bytes(16, 6), 0);
  const auto link1 = pxpBootstrapLinkKeys(hash, Bytes(16, 6), 1);
  EXPECT_FALSE(link0.i2r == link0.r2i);
  EXPECT_FALSE(link0.i2r == link1.i2r);
  EXPECT_EQ(codeOf([&] { pxpBootstrapLinkKeys(hash, Bytes(15, 6), 0); }), "crypto_failed");

  const auto prk = pxpSessionPrk(hash, Bytes(32, 7));
  // Same PRK, different transcript hash: the traffic keys must differ.
  const auto a = pxpTrafficMaterial(prk, Bytes(32, 1));
  const auto b = pxpTrafficMaterial(prk, Bytes(32, 2));
  EXPECT_EQ(a.i2rNoncePrefix.size(), 4u);
  EXPECT_NE(a.i2rNoncePrefix, a.r2iNoncePrefix);
  EXPECT_FALSE(a.i2rKey == a.r2iKey);
  EXPECT_FALSE(a.i2rKey == b.i2rKey);
  EXPECT_FALSE(a.i2rAudioKey == a.i2rKey);
  EXPECT_EQ(pxpHelloTag(pxpHelloKey(prk), hash, Bytes(50, 1)).size(), 16u);
  // The nonce is the 4-byte prefix followed by the sequence as 8 big-endian bytes: 258 is 1 * 256
  // + 2, hence the final 1, 2.
  EXPECT_EQ(pxpFrameNonce(Bytes{1, 2, 3, 4}, 258), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace obx::core::nearby
