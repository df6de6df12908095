// Batch signatures made here, checked by independent implementations: the `cryptography` package of
// Python reading the container on its own, Node's Web Crypto, `openssl dgst` and `sha256sum`. Each
// tool runs with a deadline; a tool that is missing or hangs fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec/backup_signature.h"
#include "core/codec/backup_test_support.h"
#include "core/crypto/keys.h"
#include "core/util/child_run_for_tests.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using namespace backup_testing;
namespace fs = std::filesystem;

using obx::testing::ChildRun;
using obx::testing::runChild;

// The root from which the verifier scripts are located. The environment variable wins over the
// compiled-in path, so one binary can be pointed at another checkout; with neither, script paths
// start at the working directory.
std::string interopSourceDir() {
  const char* env = std::getenv("OBX_SOURCE_DIR");
#ifdef OBX_SOURCE_DIR
  return env ? env : OBX_SOURCE_DIR;
#else
  return env ? env : ".";
#endif
}

// googletest builds a new fixture object for each test, so each one gets its own directory and a
// freshly generated key. Signatures therefore differ from run to run, and the tests compare
// verdicts and hashes, not fixed signature bytes.
class BatchSignatureInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters inside this buffer, so the string has to be writable,
    // and it names the real directory only after the call.
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/obx-batch-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is closed by its destructor on return, so the bytes are handed to the file before a
  // child process is given the path. Binary mode keeps them unaltered.
  std::string write(const std::string& name, ByteView bytes) {
    const std::string path = (fs::path(dir) / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Wraps the base64 of the SPKI at 64 characters, as PEM readers expect. The 91 bytes of an
  // uncompressed P-256 key become 124 characters, so the loop writes one line of 64 and one of 60.
  std::string publicKeyPem() {
    const std::string body = util::base64Encode(key.publicKey().spki());
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
  }

  // A small signed batch: meta rows, items, an attachment frame and the batch section.
  Bytes signedBatch() {
    ReplicaBatch b = sampleBatch();
    ReplicaAttachment a;
    a.id = uuidN(80);
    a.assetItemId = uuidN(1);
    a.chunkCount = 1;
    b.attachments = {a};
    const AttachmentBlobMap blobs = {{uuidN(80), Bytes(40, 9)}};
    BackupEncodeOptions options;
    options.embedAttachmentBlobs = true;
    // Only the address of the map goes into the options, so blobs has to live until
    // encodeBackupContainer returns.
    options.attachmentBlobs = &blobs;
    return signBackupContainer(encodeBackupContainer(b, options), {&key, "did:key:zDnaeInterop", uuidN(900)});
  }

  std::string dir;
  crypto::PrivateKey key = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
};

TEST_F(BatchSignatureInterop, PythonCryptographyReadsAndVerifiesTheContainer) {
  const Bytes good = signedBatch();
  const std::string pem = write("key.pem", asBytes(publicKeyPem()));
  const std::string script = interopSourceDir() + "/src/core/codec/testdata/batch_signature_verify.py";

  // The whole output is compared as well as the exit code, so a script that ends early with status
  // 0 does not pass.
  const ChildRun ok = runChild({"python3", script, write("good.obxbackup", good), pem});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_EQ(ok.output, "verified\n");

  // A changed section and a changed signature are caught there too.
  const BackupContainerHeader header = readBackupContainerHeader(good);
  Bytes section = good;
  // Offsets count from payloadsStart and section 1 comes first, so the fourth payload byte is its
  // own. The signature still fits the manifest; it is the hash that no longer agrees.
  section[header.payloadsStart + 3] ^= 0x01;  // inside section 1
  const ChildRun badSection = runChild({"python3", script, write("section.obxbackup", section), pem});
  EXPECT_EQ(badSection.exitCode, 1) << badSection.output;
  EXPECT_EQ(badSection.output, "hash mismatch\n");
  Bytes signature = good;
  // Section 11 ends the container and the signature ends section 11, so this is byte 59 of 64,
  // inside s. No manifest hash covers section 11, which leaves the signature check to notice the
  // change.
  signature[signature.size() - 5] ^= 0x01;
  const ChildRun badSignature = runChild({"python3", script, write("signature.obxbackup", signature), pem});
  EXPECT_EQ(badSignature.exitCode, 1) << badSignature.output;
  EXPECT_EQ(badSignature.output, "invalid signature\n");
}

TEST_F(BatchSignatureInterop, WebCryptoAndOpensslVerifyTheManifestSignature) {
  const Bytes good = signedBatch();
  const BackupSignature sig = *readBackupSignature(good);
  // Written without a trailing newline: the signature covers exactly these bytes, and one more
  // would make both tools refuse it.
  const std::string manifest = write("manifest.json", asBytes(sig.manifestBytes));
  const std::string raw = write("signature.raw", sig.sigBytes);
  // openssl dgst reads an ECDSA signature as DER, while Web Crypto takes the raw r||s, so the same
  // signature is written in both forms.
  const std::string der = write("signature.der", crypto::ecdsaRawToDer(sig.sigBytes));
  const std::string jwk = write("key.jwk", asBytes(key.publicKey().jwk().dump()));
  const std::string pem = write("key.pem", asBytes(publicKeyPem()));
  std::string changed = sig.manifestBytes;
  // Skips the 8 characters of "did:key:" and flips the low bit of the next one: 'z' (0x7a) becomes
  // '{' (0x7b). The text keeps its length and is still valid JSON, so only the signature can tell
  // it apart.
  changed[changed.find("did:key:") + 8] ^= 0x01;
  const std::string forged = write("forged.json", asBytes(changed));
  const std::string script = interopSourceDir() + "/src/core/codec/testdata/batch_signature_verify.mjs";

  const ChildRun node = runChild({"node", script, jwk, raw, manifest});
  EXPECT_EQ(node.exitCode, 0) << node.output;
  EXPECT_EQ(node.output, "verified\n");
  const ChildRun nodeForged = runChild({"node", script, jwk, raw, forged});
  EXPECT_EQ(nodeForged.exitCode, 1) << nodeForged.output;
  EXPECT_EQ(nodeForged.output, "invalid\n");

  const ChildRun openssl = runChild({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", der, manifest});
  EXPECT_EQ(openssl.exitCode, 0) << openssl.output;
  EXPECT_EQ(openssl.output, "Verified OK\n");
  const ChildRun opensslForged = runChild({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", der, forged});
  EXPECT_EQ(opensslForged.exitCode, 1) << opensslForged.output;
  // Only the start is compared, because openssl may print error details after it.
  EXPECT_EQ(opensslForged.output.rfind("Verification failure", 0), 0u) << opensslForged.output;
}

TEST_F(BatchSignatureInterop, Sha256sumOfEachSectionIsItsManifestHash) {
  const Bytes good = signedBatch();
  const BackupContainerHeader header = readBackupContainerHeader(good);
  const BackupSignature sig = *readBackupSignature(good);
  std::size_t checked = 0;
  for (const auto& entry : header.sections) {
    // The manifest lies inside section 11, so it cannot list that section's own hash.
    if (entry.sectionId == kBackupSectionSignature) continue;
    SCOPED_TRACE(static_cast<int>(entry.sectionId));
    // The section's bytes cut straight from the file by its table entry.
    const ByteView bytes = ByteView(good).subspan(header.payloadsStart + entry.offset, entry.length);
    const std::string path = write("section-" + std::to_string(entry.sectionId), bytes);
    const ChildRun sum = runChild({"sha256sum", path});
    ASSERT_EQ(sum.exitCode, 0) << sum.output;
    const auto listed = std::find_if(sig.manifest.sectionHashes.begin(), sig.manifest.sectionHashes.end(),
                                     [&](const BackupSectionHash& h) { return h.id == entry.sectionId; });
    ASSERT_NE(listed, sig.manifest.sectionHashes.end());
    // sha256sum prints 64 hex digits in lower case, then the file name. The manifest uses lower
    // case too, so the texts can be compared directly.
    EXPECT_EQ(sum.output.substr(0, 64), listed->sha256);
    ++checked;
  }
  // Sections 1, 2, 3, 4 and 10. Without the count, a container with no sections would pass the
  // loop; the size check below rules out a manifest entry that has no section.
  EXPECT_EQ(checked, 5u);
  EXPECT_EQ(sig.manifest.sectionHashes.size(), 5u);
}

}  // namespace
}  // namespace obx::core::codec
