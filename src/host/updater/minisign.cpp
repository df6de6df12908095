/*
 * Checks that a downloaded package was signed by the holder of the configured key. Both entry
 * points undo the outer Base64, split the text into lines and decode the inner Base64 of the lines
 * they need. Verification then checks two Ed25519 signatures in turn, first over the package or
 * its digest, then over that signature plus the trusted comment. Malformed input comes back as a
 * failed Result, since the helpers turn exceptions from decoding and key handling into empty or
 * false.
 */
#include "host/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/crypto/keys.h"
#include "core/util/encoding.h"

namespace obx::host::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: its length is cut off to get the signed comment text,
// so dropping it would break the global signature.
constexpr std::string_view kTrusted = "trusted comment: ";

// Blank lines are kept, so positions stay fixed for verifyMinisign, but a final newline adds no
// entry: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(std::move(line));
    start = end + 1;
  }
  return result;
}

std::optional<Bytes> decodeBase64(std::string_view text) {
  try {
    return util::base64Decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// BLAKE2b-512 is not among the provider's digests; minisign's prehashed signatures need it.
std::optional<Bytes> blake2b512(ByteView data) {
  Bytes digest(64);
  unsigned int length = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), &EVP_MD_free);
  if (!md || EVP_Digest(data.data(), data.size(), digest.data(), &length, md.get(), nullptr) != 1 || length != 64) {
    return std::nullopt;
  }
  return digest;
}

bool ed25519(const MinisignPublicKey& key, ByteView message, ByteView signature) {
  try {
    const auto publicKey = core::crypto::PublicKey::fromRaw(core::crypto::KeyAlgorithm::Ed25519, key.key);
    return core::crypto::ed25519Verify(publicKey, message, signature);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Result<MinisignPublicKey> parseMinisignPublicKey(std::string_view encodedFile) {
  auto file = decodeBase64(encodedFile);
  if (!file) return fail("the updater public key is not Base64");
  for (const std::string& line : lines(toString(*file))) {
    if (line.empty() || line.rfind(kUntrusted, 0) == 0) continue;
    auto raw = decodeBase64(line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is tested
    // before the bytes are indexed, and the first line that is neither blank nor a comment decides
    // the result.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') break;
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.keyId.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
  }
  return fail("the updater public key is not a minisign public key");
}

Result<void> verifyMinisign(const MinisignPublicKey& key, std::string_view encodedSignature, ByteView data) {
  auto file = decodeBase64(encodedSignature);
  if (!file) return fail("the update signature is not Base64");
  const std::vector<std::string> text = lines(toString(*file));
  if (text.size() < 4 || text[0].rfind(kUntrusted, 0) != 0 || text[2].rfind(kTrusted, 0) != 0) {
    return fail("the update signature is not a minisign signature");
  }
  auto signature = decodeBase64(text[1]);
  auto global = decodeBase64(text[3]);
  // 74 bytes are 2 + 8 + 64, so the fixed offsets used below stay in range.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return fail("the update signature is not a minisign signature");
  }
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !legacy) return fail("the update signature uses an unknown algorithm");
  // The key id is a plain label and proves nothing; comparing it gives a clearer error before the
  // real check.
  if (!std::equal(key.keyId.begin(), key.keyId.end(), signature->begin() + 2)) {
    return fail("the update was signed with another key");
  }
  // A view into `signature`, which has to stay alive and unchanged until the last use of `sig`.
  const ByteView sig(signature->data() + 10, 64);
  Bytes message;
  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail("BLAKE2b-512 is not available");
    message = std::move(*digest);
  } else {
    message.assign(data.begin(), data.end());
  }
  if (!ed25519(key, message, sig)) return fail("the update's signature does not verify");
  // For "trusted comment: obx-vault 0.2.0" the signed bytes are the 64 signature bytes followed by
  // "obx-vault 0.2.0".
  Bytes signedComment(sig.begin(), sig.end());
  const std::string comment = text[2].substr(kTrusted.size());
  signedComment.insert(signedComment.end(), comment.begin(), comment.end());
  if (!ed25519(key, signedComment, *global)) return fail("the update's signature does not verify");
  return {};
}

}  // namespace obx::host::updater
