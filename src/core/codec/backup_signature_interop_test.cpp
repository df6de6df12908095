// Batch signatures made here, checked by independent implementations: the `cryptography` package of
// Python reading the container on its own, Node's Web Crypto, `openssl dgst` and `sha256sum`. Each
// tool runs with a deadline; a tool that is missing or hangs fails the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using namespace backup_testing;
namespace fs = std::filesystem;

struct ToolRun {
  int exitCode = -1;  // -1: did not finish in time or could not start
  std::string output;
};

// Runs argv[0] (looked up on PATH) with stdout and stderr captured, killing its process group when
// the deadline passes; the deadline is checked while reading and while waiting for the exit.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ToolRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto msLeft = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int left = msLeft();
    if (left == 0 || ::poll(&p, 1, left) == 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The output is closed; the exit follows, within what is left of the deadline.
  int status = 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (!timedOut && pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    timedOut = ::poll(&p, 1, msLeft()) == 0;
  }
  if (pidfd >= 0) ::close(pidfd);
  if (timedOut) ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (!timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (timedOut) run.output += "\n(stopped at the deadline)";
  return run;
}

std::string interopSourceDir() {
  const char* env = std::getenv("OBX_SOURCE_DIR");
#ifdef OBX_SOURCE_DIR
  return env ? env : OBX_SOURCE_DIR;
#else
  return env ? env : ".";
#endif
}

class BatchSignatureInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/obx-batch-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, ByteView bytes) {
    const std::string path = (fs::path(dir) / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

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

  const ToolRun ok = runTool({"python3", script, write("good.obxbackup", good), pem});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_EQ(ok.output, "verified\n");

  // A changed section and a changed signature are caught there too.
  const BackupContainerHeader header = readBackupContainerHeader(good);
  Bytes section = good;
  section[header.payloadsStart + 3] ^= 0x01;  // inside section 1
  const ToolRun badSection = runTool({"python3", script, write("section.obxbackup", section), pem});
  EXPECT_EQ(badSection.exitCode, 1) << badSection.output;
  EXPECT_EQ(badSection.output, "hash mismatch\n");
  Bytes signature = good;
  signature[signature.size() - 5] ^= 0x01;
  const ToolRun badSignature = runTool({"python3", script, write("signature.obxbackup", signature), pem});
  EXPECT_EQ(badSignature.exitCode, 1) << badSignature.output;
  EXPECT_EQ(badSignature.output, "invalid signature\n");
}

TEST_F(BatchSignatureInterop, WebCryptoAndOpensslVerifyTheManifestSignature) {
  const Bytes good = signedBatch();
  const BackupSignature sig = *readBackupSignature(good);
  const std::string manifest = write("manifest.json", asBytes(sig.manifestBytes));
  const std::string raw = write("signature.raw", sig.sigBytes);
  const std::string der = write("signature.der", crypto::ecdsaRawToDer(sig.sigBytes));
  const std::string jwk = write("key.jwk", asBytes(key.publicKey().jwk().dump()));
  const std::string pem = write("key.pem", asBytes(publicKeyPem()));
  std::string changed = sig.manifestBytes;
  changed[changed.find("did:key:") + 8] ^= 0x01;
  const std::string forged = write("forged.json", asBytes(changed));
  const std::string script = interopSourceDir() + "/src/core/codec/testdata/batch_signature_verify.mjs";

  const ToolRun node = runTool({"node", script, jwk, raw, manifest});
  EXPECT_EQ(node.exitCode, 0) << node.output;
  EXPECT_EQ(node.output, "verified\n");
  const ToolRun nodeForged = runTool({"node", script, jwk, raw, forged});
  EXPECT_EQ(nodeForged.exitCode, 1) << nodeForged.output;
  EXPECT_EQ(nodeForged.output, "invalid\n");

  const ToolRun openssl = runTool({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", der, manifest});
  EXPECT_EQ(openssl.exitCode, 0) << openssl.output;
  EXPECT_EQ(openssl.output, "Verified OK\n");
  const ToolRun opensslForged = runTool({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", der, forged});
  EXPECT_EQ(opensslForged.exitCode, 1) << opensslForged.output;
  EXPECT_EQ(opensslForged.output.rfind("Verification failure", 0), 0u) << opensslForged.output;
}

TEST_F(BatchSignatureInterop, Sha256sumOfEachSectionIsItsManifestHash) {
  const Bytes good = signedBatch();
  const BackupContainerHeader header = readBackupContainerHeader(good);
  const BackupSignature sig = *readBackupSignature(good);
  std::size_t checked = 0;
  for (const auto& entry : header.sections) {
    if (entry.sectionId == kBackupSectionSignature) continue;
    SCOPED_TRACE(static_cast<int>(entry.sectionId));
    // The section's bytes cut straight from the file by its table entry.
    const ByteView bytes = ByteView(good).subspan(header.payloadsStart + entry.offset, entry.length);
    const std::string path = write("section-" + std::to_string(entry.sectionId), bytes);
    const ToolRun sum = runTool({"sha256sum", path});
    ASSERT_EQ(sum.exitCode, 0) << sum.output;
    const auto listed = std::find_if(sig.manifest.sectionHashes.begin(), sig.manifest.sectionHashes.end(),
                                     [&](const BackupSectionHash& h) { return h.id == entry.sectionId; });
    ASSERT_NE(listed, sig.manifest.sectionHashes.end());
    EXPECT_EQ(sum.output.substr(0, 64), listed->sha256);
    ++checked;
  }
  EXPECT_EQ(checked, 5u);
  EXPECT_EQ(sig.manifest.sectionHashes.size(), 5u);
}

}  // namespace
}  // namespace obx::core::codec
