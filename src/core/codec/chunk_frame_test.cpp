/*
 * Exercises the chunk frame layout and the encryption built on it: attachments held in bytes or
 * read from a stream, wrapped content keys, sealed asset payloads and bulk transfers. The round
 * trips seal data with one function, open it with another and compare the plaintext. Refusals sit
 * in tables of a label, a call and the expected error text, which messageOf turns into a string
 * comparison. Because each encryption draws a fresh IV, the tests compare sizes, fixed header
 * bytes and decrypted data, not whole ciphertexts.
 */
#include "core/codec/chunk_frame.h"

#include <gtest/gtest.h>

#include "core/codec/attachment_crypto.h"
#include "core/codec/test_field_registry.h"
#include "core/crypto/crypto.h"
#include "core/util/encoding.h"
#include "core/util/error_for_tests.h"

namespace obx::core::codec {
namespace {

using util::hexDecode;
using util::hexEncode;

// The canonical text that decoding returns. Some tests pass the same UUID in upper case without
// hyphens to show that both spellings name one attachment.
constexpr char kAttachmentId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::size_t kMiB = 1048576;

// Gives an empty text when the call throws nothing, so a table row with an empty error asserts
// success.
template <typename Fn>
std::string messageOf(Fn&& fn) {
  return core::testing_support::thrownMessage<std::exception>(std::forward<Fn>(fn), "");
}

// The added i >> 8 moves each 256-byte block on by one: byte 0 is 0, byte 1 is 31, byte 256 is 1.
// Neighbouring blocks therefore differ, and a misplaced piece shows up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  return out;
}

TEST(ChunkFrame, LayoutIsLittleEndianAfterTheMagic) {
  // The index has four different bytes so that the byte order is visible. It is also larger than
  // the count of 5, which neither the writer nor the reader objects to.
  ChunkFrame f{"0F8FAD5BD9CB469FA16570867728950E", 0x01020304, 5, Bytes(12, 0xaa), Bytes{0xde, 0xad}};
  const Bytes bytes = encodeChunkFrame(f);
  // The twelve IV bytes of 0xaa appear as 24 letters, followed by the two ciphertext bytes. These
  // stand in for real ciphertext, since encoding does not look inside it.
  EXPECT_EQ(hexEncode(bytes), "4e4201" "0f8fad5bd9cb469fa16570867728950e" "04030201" "05000000" + std::string(24, 'a') + "dead");
  const ChunkFrame back = decodeChunkFrame(bytes);
  EXPECT_EQ(back.refId, kAttachmentId);
  EXPECT_EQ(back.chunkIndex, 0x01020304u);
  EXPECT_EQ(back.chunkCount, 5u);
  EXPECT_EQ(back.iv, f.iv);
  EXPECT_EQ(back.ciphertext, f.ciphertext);
  // The associated data is 16 + 4 + 4 = 24 bytes, with both integers in the same byte order as in
  // the frame.
  EXPECT_EQ(hexEncode(chunkFrameAad(uuidToBytes(kAttachmentId), 1, 2)),
            "0f8fad5bd9cb469fa16570867728950e" "01000000" "02000000");
}

TEST(ChunkFrame, DirectAndTwoStepFormsAgree) {
  const crypto::SecretBytes key = crypto::randomSecret(32);
  const Bytes plain = pattern(3000);
  const Bytes direct = encryptChunkFrame(key, kAttachmentId, 4, 9, plain);
  const Bytes twoStep = encodeChunkFrame(encryptChunk(key, kAttachmentId, 4, 9, plain));
  ASSERT_EQ(direct.size(), twoStep.size());
  // Just the first 2 + 1 + 16 + 4 + 4 = 27 bytes can be equal. The IV starts right after them and
  // is fresh for each call, so everything from there on differs.
  EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 27), Bytes(twoStep.begin(), twoStep.begin() + 27));
  // The forms are crossed on purpose: the direct frame is opened in two steps and the two-step
  // frame is opened directly.
  EXPECT_EQ(decryptChunk(key, decodeChunkFrame(direct)), plain);
  EXPECT_EQ(openChunkFrame(key, twoStep), plain);
  const ChunkFrameHeader header = readChunkFrameHeader(direct);
  EXPECT_EQ(header.refId, kAttachmentId);
  EXPECT_EQ(header.chunkIndex, 4u);
  EXPECT_EQ(header.chunkCount, 9u);

  // A reused buffer holds exactly the latest chunk; a frame that does not authenticate leaves it zeroed.
  Bytes frame, back;
  // Both buffers start empty, grow for the 3,000-byte chunk and are then used again for a much
  // smaller one.
  encryptChunkFrameInto(key, kAttachmentId, 0, 2, plain, frame);
  openChunkFrameInto(key, frame, back);
  EXPECT_EQ(back, plain);
  encryptChunkFrameInto(key, kAttachmentId, 1, 2, ByteView(plain).first(10), frame);
  // The frame shrinks from 3,055 bytes to 65. Leftover bytes of the first chunk would make the
  // size, and then the authentication, fail.
  EXPECT_EQ(frame.size(), 39u + 10u + 16u);
  openChunkFrameInto(key, frame, back);
  EXPECT_EQ(back, Bytes(plain.begin(), plain.begin() + 10));
  // Byte 30 lies in the IV, which fills bytes 27 to 38. The header still reads correctly, so the
  // failure has to come from AES-GCM.
  frame[30] ^= 1;
  EXPECT_EQ(messageOf([&] { openChunkFrameInto(key, frame, back); }), "AES-GCM decryption failed.");
  // The buffer keeps the length of the refused chunk, 65 - 39 - 16 = 10, but holds neither its
  // bytes nor those of the chunk before.
  EXPECT_EQ(back, Bytes(10, 0));
  EXPECT_EQ(messageOf([&] { readChunkFrameHeader(ByteView(frame).first(38)); }), "Bulk chunk frame is too short.");
  // One plaintext byte over 1 MiB makes a frame of 1,048,577 + 55 = 1,048,632 bytes, one more than
  // the limit.
  EXPECT_EQ(messageOf([&] { encryptChunkFrame(key, kAttachmentId, 0, 1, Bytes(kMiB + 1, 0)); }),
            "Storage frame exceeds max size limit.");
}

TEST(ChunkFrame, ReaderAndWriterRefusals) {
  // Encoding and decoding do not authenticate, so sixteen zero bytes are enough as ciphertext for
  // a frame that parses.
  Bytes valid = encodeChunkFrame({kAttachmentId, 0, 1, Bytes(12, 0), Bytes(16, 0)});
  Bytes nc = valid;
  nc[1] = 'C';
  Bytes v2 = valid;
  v2[2] = 2;
  // Both large buffers get a valid header, so size is the sole difference between the one that is
  // refused and the one, a byte shorter, that is accepted.
  Bytes tooBig(kMaxChunkFrameBytes + 1, 0);
  std::copy(valid.begin(), valid.begin() + 39, tooBig.begin());
  Bytes maxSize(kMaxChunkFrameBytes, 0);
  std::copy(valid.begin(), valid.begin() + 39, maxSize.begin());
  // The oversized write uses 1 MiB + 17 ciphertext bytes: with the 39 header bytes that is
  // 1,048,632. The row with the empty error is the largest frame that must still decode.
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string error;
  } kCases[] = {
      {"38 bytes", [&] { decodeChunkFrame(ByteView(valid).first(38)); }, "Bulk chunk frame is too short."},
      {"magic NC", [&] { decodeChunkFrame(nc); }, "Invalid bulk chunk frame magic."},
      {"version 2", [&] { decodeChunkFrame(v2); }, "Unsupported bulk chunk frame version."},
      {"1,048,632 bytes", [&] { decodeChunkFrame(tooBig); }, "Storage frame exceeds max size limit."},
      {"1,048,631 bytes", [&] { decodeChunkFrame(maxSize); }, ""},
      {"write too big", [&] { encodeChunkFrame({kAttachmentId, 0, 1, Bytes(12, 0), Bytes(kMiB + 17, 0)}); },
       "Storage frame exceeds max size limit."},
      {"write bad refId", [&] { encodeChunkFrame({"0f8fad5b-d9cb-469f-a165", 0, 1, Bytes(12, 0), {}}); },
       "Invalid refId UUID."},
      {"encrypt bad refId", [&] { encryptChunk(Bytes(32, 1), "not a uuid", 0, 1, {}); }, "Invalid refId UUID."},
      {"zero size", [&] { chunkCountForSize(0); }, "sizeBytes must be a positive finite number."},
  };
  for (const auto& c : kCases) EXPECT_EQ(messageOf(c.fn), c.error) << c.what;
}

TEST(ChunkFrame, Sizes) {
  // The pairs sit on both sides of the rounding step: exactly 1 MiB is one chunk, one byte more
  // makes two.
  const std::pair<std::uint64_t, std::uint32_t> kCounts[] = {{1, 1}, {kMiB, 1}, {kMiB + 1, 2}, {10 * kMiB, 10}};
  for (const auto& [size, count] : kCounts) EXPECT_EQ(chunkCountForSize(size), count) << size;
  EXPECT_EQ(attachmentChunkBlobId(kAttachmentId, 12), std::string(kAttachmentId) + ".12");
}

TEST(Attachments, FromBytes) {
  // A frame is its plaintext plus 39 header and 16 tag bytes. Empty data still gives one frame of
  // 55 bytes, a full chunk gives 1,048,631, and one byte over 1 MiB adds a second frame of 56.
  const struct {
    std::size_t size;
    std::vector<std::size_t> frameSizes;
  } kCases[] = {
      {0, {55}},
      {1, {56}},
      {kMiB, {kMaxChunkFrameBytes}},
      {kMiB + 1, {kMaxChunkFrameBytes, 56}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const Bytes data = pattern(c.size);
    const EncryptedAttachmentBytes enc = encryptAttachmentBytes(kAttachmentId, data);
    ASSERT_EQ(enc.encrypted.chunks.size(), c.frameSizes.size());
    for (std::size_t i = 0; i < c.frameSizes.size(); ++i) {
      EXPECT_EQ(enc.encrypted.chunks[i].size(), c.frameSizes[i]);
      const ChunkFrame f = decodeChunkFrame(enc.encrypted.chunks[i]);
      EXPECT_EQ(f.chunkIndex, i);
      EXPECT_EQ(f.chunkCount, c.frameSizes.size());
    }
    EXPECT_EQ(enc.encrypted.blobIvB64, "");
    // No chunk size was passed, so this is the default.
    EXPECT_EQ(enc.encrypted.chunkSize, kMiB);
    EXPECT_EQ(enc.encrypted.plaintextSha256, util::hexEncode(crypto::sha256(data)));
    EXPECT_EQ(enc.rawCekBytes.size(), 32u);
    EXPECT_EQ(decryptAttachmentToBuffer(enc.rawCekBytes, enc.encrypted, kAttachmentId), data);
  }
}

TEST(Attachments, DecryptionRefusesMovedAlteredOrMissingFrames) {
  const Bytes data = pattern(2500);
  // Chunks of 1,000 bytes split the 2,500 into 1,000, 1,000 and 500, which gives three frames to
  // swap, drop and alter.
  const EncryptedAttachmentBytes enc = encryptAttachmentBytes(kAttachmentId, data, 1000);
  ASSERT_EQ(enc.encrypted.chunkCount, 3u);
  const auto& frames = enc.encrypted.chunks;
  // Decrypts the given frames and returns how many plaintext bytes were delivered. An index past
  // the end of the list is answered like a missing chunk, so a row may list just the frames it
  // needs.
  const auto run = [&](std::vector<std::optional<Bytes>> source, std::uint32_t count, std::string hash,
                       std::string_view id = kAttachmentId) {
    std::size_t delivered = 0;
    decryptAttachmentChunks(
        enc.rawCekBytes, id, count, hash, [&](std::uint32_t i) { return i < source.size() ? source[i] : std::nullopt; },
        [&](ByteView p, std::uint32_t) { delivered += p.size(); });
    return delivered;
  };
  const std::string hash = enc.encrypted.plaintextSha256;
  // Re-labelled frame: same ciphertext, placed as index 1 (index now matches, but the AAD does not).
  ChunkFrame relabelled = decodeChunkFrame(frames[0]);
  relabelled.chunkIndex = 1;
  ChunkFrame recounted = decodeChunkFrame(frames[0]);
  // The matching row also declares 4 chunks, so the plain count comparison passes and the
  // associated data alone gives the change away.
  recounted.chunkCount = 4;
  // Same bytes, different attachment id: the frame differs in its refId and is refused for that
  // before any decryption error.
  const EncryptedAttachmentBytes other = encryptAttachmentBytes(kOtherId, data, 1000);
  const crypto::SecretBytes wrongKey = crypto::randomSecret(32);

  EXPECT_EQ(run({frames[0], frames[1], frames[2]}, 3, hash), 2500u);
  // The expected hash is accepted in upper case, and the id without hyphens, so both are compared
  // by value and not by spelling.
  std::string upperHash = hash;
  for (auto& ch : upperHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run({frames[0], frames[1], frames[2]}, 3, upperHash, "0F8FAD5BD9CB469FA16570867728950E"), 2500u);
  // In the row with too few chunks declared, frames 0 and 1 carry the indexes asked for. What
  // differs is their count of 3 against the declared 2, and that is reported with the index text
  // too.
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string error;
  } kCases[] = {
      {"swapped", [&] { run({frames[1], frames[0], frames[2]}, 3, hash); }, "Attachment chunk index mismatch."},
      {"missing", [&] { run({frames[0], std::nullopt, frames[2]}, 3, hash); }, "Attachment chunk missing."},
      {"other attachment's frame", [&] { run({other.encrypted.chunks[0]}, 3, hash); }, "Attachment chunk refId mismatch."},
      {"count changed in frame", [&] { run({encodeChunkFrame(recounted)}, 4, hash); }, "AES-GCM decryption failed."},
      {"index changed in frame", [&] { run({frames[0], encodeChunkFrame(relabelled)}, 3, hash); }, "AES-GCM decryption failed."},
      {"wrong hash", [&] { run({frames[0], frames[1], frames[2]}, 3, std::string(64, '0')); },
       "Attachment plaintext hash mismatch."},
      {"too few chunks declared", [&] { run({frames[0], frames[1], frames[2]}, 2, hash); }, "Attachment chunk index mismatch."},
      {"wrong key", [&] {
         // Calls the decryption directly because run is bound to the right key.
         decryptAttachmentChunks(wrongKey, kAttachmentId, 3, hash, [&](std::uint32_t i) { return std::optional<Bytes>(frames[i]); },
                                 [](ByteView, std::uint32_t) {});
       }, "AES-GCM decryption failed."},
  };
  for (const auto& c : kCases) EXPECT_EQ(messageOf(c.fn), c.error) << c.what;
}

// A stream that hands out `data` in reads of at most `step` bytes.
ByteSource streamOf(const Bytes& data, std::size_t step) {
  // The position is shared so that copies of the returned source go on reading from one place.
  auto pos = std::make_shared<std::size_t>(0);
  // The data is captured by reference and must outlive the source; a temporary passed here would
  // dangle.
  return [&data, step, pos](std::span<std::uint8_t> out) {
    // The position never passes the end of the data, so the subtraction cannot wrap. Once
    // everything is handed out the result is 0, which marks the end of the stream.
    const std::size_t n = std::min({out.size(), step, data.size() - *pos});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*pos), n, out.begin());
    *pos += n;
    return n;
  };
}

TEST(Attachments, FromStreamEnforcesTheDeclaredSize) {
  const Bytes data = pattern(kMiB + 5000);
  // framesSunk fixes when a frame may leave: full chunks before the last are passed on at once,
  // while the last is held back until the stream has ended at the declared size. With 101 bytes
  // for a declared 100, nothing reaches the sink. A caller may thus already have stored earlier
  // frames when the call throws.
  const struct {
    const char* what;
    std::size_t streamed;
    std::uint64_t declared;
    std::size_t framesSunk;
    std::string error;
  } kCases[] = {
      {"exact, two chunks", kMiB + 5000, kMiB + 5000, 2, ""},
      {"exact, one chunk", 100, 100, 1, ""},
      {"a whole chunk missing", kMiB, kMiB + 5000, 1, "Attachment stream size mismatch."},
      {"last chunk short", kMiB + 4999, kMiB + 5000, 1, "Attachment stream size mismatch."},
      {"first chunk short", 1000, kMiB + 5000, 0, "Attachment stream size mismatch."},
      {"longer than declared", kMiB + 5000, kMiB + 4000, 1, "Attachment stream size mismatch."},
      {"one byte too many", 101, 100, 0, "Attachment stream size mismatch."},
      {"empty", 0, 10, 0, "Attachment stream is empty."},
      {"declared zero", 10, 0, 0, "sizeBytes must be positive."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Lives until the end of the loop body because streamOf keeps a reference to it.
    const Bytes streamed(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.streamed));
    std::vector<Bytes> sunk;
    const auto sink = [&](std::uint32_t i, ByteView frame) {
      // Frames must arrive in index order, without gaps or repeats.
      EXPECT_EQ(i, sunk.size());
      // The frame is copied because the view refers to a buffer that the stream uses again for the
      // next chunk.
      sunk.emplace_back(frame.begin(), frame.end());
    };
    if (!c.error.empty()) {
      // Reads of 70,000 bytes do not divide 1 MiB evenly: 14 of them give 980,000 and leave
      // 68,576. Filling a full chunk therefore takes several reads, the last of them smaller.
      EXPECT_EQ(messageOf([&] { encryptAttachmentStream(kAttachmentId, streamOf(streamed, 70000), c.declared, sink); }), c.error);
      EXPECT_EQ(sunk.size(), c.framesSunk);
      continue;
    }
    const StreamedAttachment out = encryptAttachmentStream(kAttachmentId, streamOf(streamed, 70000), c.declared, sink);
    EXPECT_EQ(out.chunkCount, c.framesSunk);
    EXPECT_EQ(sunk.size(), c.framesSunk);
    // The hash covers the plaintext of the whole stream, not the frames.
    EXPECT_EQ(out.plaintextSha256, sha256Hex(streamed));
    Bytes back;
    decryptAttachmentChunks(
        out.rawCekBytes, kAttachmentId, out.chunkCount, out.plaintextSha256,
        [&](std::uint32_t i) { return std::optional<Bytes>(sunk[i]); },
        [&](ByteView p, std::uint32_t) { back.insert(back.end(), p.begin(), p.end()); });
    EXPECT_EQ(back, streamed);
  }
}

TEST(ContentKeys, WrapAndUnwrap) {
  const crypto::SecretBytes vaultKey = crypto::randomSecret(32);
  const crypto::SecretBytes cek = crypto::randomSecret(32);
  const ContentKeyWrap a = wrapContentKey(vaultKey, cek);
  const ContentKeyWrap b = wrapContentKey(vaultKey, cek);
  // The 32 key bytes plus the 16-byte tag.
  EXPECT_EQ(util::base64Decode(a.ciphertextB64).size(), 48u);
  EXPECT_EQ(util::base64Decode(a.ivB64).size(), 12u);
  // Wrapping the same key twice must not repeat an IV, since both wraps use the same vault key.
  EXPECT_NE(a.ivB64, b.ivB64);
  EXPECT_TRUE(unwrapContentKey(vaultKey, a) == cek);
  const crypto::SecretBytes otherKey = crypto::randomSecret(32);
  // Wrapping accepts a 16-byte key; unwrapping refuses it, although it decrypts correctly, because
  // the length is wrong.
  const ContentKeyWrap shortKey = wrapContentKey(vaultKey, Bytes(16, 1));
  // An IV from another wrap, text that is not base64 and a key of the wrong length all give one
  // message, so the caller cannot tell the causes apart.
  const ContentKeyWrap kCases[] = {{a.ciphertextB64, b.ivB64}, {"!!", a.ivB64}, shortKey};
  for (const auto& w : kCases)
    EXPECT_EQ(messageOf([&] { unwrapContentKey(vaultKey, w); }), "CEK unwrap failed. Wrong key or corrupted wrap.");
  EXPECT_EQ(messageOf([&] { unwrapContentKey(otherKey, a); }), "CEK unwrap failed. Wrong key or corrupted wrap.");
}

TEST(AssetPayload, SealOpenAndKeepTheKeyAcrossEdits) {
  const auto& registry = testing::testFieldRegistry();
  const crypto::SecretBytes vaultKey = crypto::randomSecret(32);
  const std::vector<TemplateField> fields = {{"title"}, {"accountNumber", true}, {"notes"}};
  const nlohmann::json payload = {{"title", "Main"}, {"accountNumber", "DE44"}, {"notes", "n"}};
  const SealedAssetPayload first = encryptAssetPayload(registry, vaultKey, "bank", fields, payload);
  // An embedded box of payloadKind 4, key kind 6.
  const Bytes box = util::base64Decode(first.ciphertext);
  EXPECT_EQ(hexEncode(ByteView(box).first(5)), "0104060100");
  // The IV is stored twice: in bytes 5 to 16 of the box and as a separate value. Both must agree.
  EXPECT_EQ(util::base64Decode(first.iv), Bytes(box.begin() + 5, box.begin() + 17));

  const ContentKeyWrap wrap{first.payloadCekWrapCiphertext, first.payloadCekWrapIv};
  const DecryptedAssetPayload opened =
      decryptAssetPayloadBytes(registry, vaultKey, "bank", fields, first.ciphertext, wrap);
  // The title is absent after opening because it is the record title, which the payload never
  // holds.
  EXPECT_EQ(opened.payload, (nlohmann::json{{"accountNumber", "DE44"}, {"notes", "n"}}));

  // Passing the existing wrap keeps the content key but wraps it anew, so the wrap's ciphertext
  // and IV change while the unwrapped key stays equal.
  const SealedAssetPayload edited =
      encryptAssetPayload(registry, vaultKey, "bank", fields, nlohmann::json{{"notes", "m"}}, {}, wrap);
  EXPECT_NE(edited.payloadCekWrapCiphertext, first.payloadCekWrapCiphertext);
  EXPECT_NE(edited.payloadCekWrapIv, first.payloadCekWrapIv);
  EXPECT_TRUE(unwrapContentKey(vaultKey, {edited.payloadCekWrapCiphertext, edited.payloadCekWrapIv}) ==
              unwrapContentKey(vaultKey, wrap));
  // The old wrap still opens the edited payload, which shows that the edit used the same key.
  EXPECT_EQ(decryptAssetPayloadBytes(registry, vaultKey, "bank", fields, edited.ciphertext, wrap).payload["notes"], "m");

  const crypto::SecretBytes otherVault = crypto::randomSecret(32);
  EXPECT_EQ(messageOf([&] { decryptAssetPayloadBytes(registry, otherVault, "bank", fields, first.ciphertext, wrap); }),
            "CEK unwrap failed. Wrong key or corrupted wrap.");
  // Sealed without a wrap, this payload gets a content key of its own. The first wrap unwraps
  // correctly but yields the wrong key, so the error comes from the box and not from the unwrap
  // step.
  const SealedAssetPayload stranger = encryptAssetPayload(registry, vaultKey, "bank", fields, payload);
  EXPECT_EQ(messageOf([&] { decryptAssetPayloadBytes(registry, vaultKey, "bank", fields, stranger.ciphertext, wrap); }),
            "Could not decrypt CbfBox innerField.");
}

TEST(BulkTransfer, KeysFramesAndAssembly) {
  const auto alice = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const auto bob = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  // Each side combines its own private key with the other's public key and must reach the same
  // result. The thread and the session both enter the derivation, so changing either gives another
  // key.
  const crypto::SecretBytes k1 = deriveBulkChunkKey(alice, bob.publicKey(), "thread-1", "session-9");
  const crypto::SecretBytes k2 = deriveBulkChunkKey(bob, alice.publicKey(), "thread-1", "session-9");
  EXPECT_TRUE(k1 == k2);
  EXPECT_FALSE(k1 == deriveBulkChunkKey(alice, bob.publicKey(), "thread-1", "session-8"));
  EXPECT_FALSE(k1 == deriveBulkChunkKey(alice, bob.publicKey(), "thread-2", "session-9"));

  const Bytes data = pattern(2500);
  // Chunks of 2,000 bytes split the 2,500 into 2,000 and 500, hence the declared count of 2.
  const BulkAttachmentRef ref{kAttachmentId, "scan.pdf", "application/pdf", 2500, 2000, 2, sha256Hex(data)};
  const AttachmentSnapshot snap{"scan.pdf", 2500, util::base64Encode(data)};
  const std::vector<Bytes> frames = encryptSnapshotsToChunkFrames(k1, {ref}, {snap});
  ASSERT_EQ(frames.size(), 2u);
  std::map<std::uint32_t, Bytes> received;
  for (const Bytes& f : frames) {
    const ChunkFrame frame = decodeChunkFrame(f);
    EXPECT_EQ(frame.chunkCount, 2u);
    received[frame.chunkIndex] = decryptChunk(k2, frame);
  }
  // Both indexes must be present; two frames with the same index would leave one entry in the map.
  EXPECT_EQ(received.count(0) + received.count(1), 2u);
  const AssembledAttachment whole = assembleBulkAttachment(ref, received);
  EXPECT_EQ(whole.dataBase64, snap.dataBase64);
  EXPECT_EQ(whole.mimeType, "application/pdf");
  EXPECT_EQ(sha256HexOfBase64(whole.dataBase64), ref.plaintextSha256);

  // Each variant below changes a single thing in the valid input, so a row can fail for that
  // reason alone.
  BulkAttachmentRef threeChunks = ref;
  threeChunks.chunkCount = 3;
  BulkAttachmentRef renamed = ref;
  renamed.fileName = "other.pdf";
  AttachmentSnapshot shortData = snap;
  shortData.dataBase64 = util::base64Encode(ByteView(data).first(2400));
  BulkAttachmentRef badHash = ref;
  badHash.plaintextSha256 = std::string(64, 'f');
  BulkAttachmentRef badSize = ref;
  badSize.sizeBytes = 2499;
  std::map<std::uint32_t, Bytes> onlyOne = {{1, received[1]}};
  // Two entries, as many as declared, but index 1 is absent. Counting the entries would not notice
  // this.
  std::map<std::uint32_t, Bytes> wrongIndex = {{0, received[0]}, {2, received[1]}};
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string error;
  } kCases[] = {
      {"counts differ", [&] { encryptSnapshotsToChunkFrames(k1, {ref, ref}, {snap}); }, "Attachment refs do not match snapshots."},
      {"name differs", [&] { encryptSnapshotsToChunkFrames(k1, {renamed}, {snap}); }, "Attachment metadata mismatch."},
      {"data shorter than declared", [&] { encryptSnapshotsToChunkFrames(k1, {ref}, {shortData}); }, "Attachment metadata mismatch."},
      {"chunk count", [&] { encryptSnapshotsToChunkFrames(k1, {threeChunks}, {snap}); }, "Attachment chunk count mismatch."},
      {"only index 1", [&] { assembleBulkAttachment(ref, onlyOne); }, "Bulk attachment is incomplete."},
      {"index 2 instead of 1", [&] { assembleBulkAttachment(ref, wrongIndex); }, "Bulk attachment is incomplete."},
      {"size", [&] { assembleBulkAttachment(badSize, received); }, "Bulk attachment size mismatch."},
      {"hash", [&] { assembleBulkAttachment(badHash, received); }, "Bulk attachment hash mismatch."},
  };
  for (const auto& c : kCases) EXPECT_EQ(messageOf(c.fn), c.error) << c.what;

  // Empty data gives no frame.
  const BulkAttachmentRef empty{kOtherId, "e", "text/plain", 0, kMiB, 0, sha256Hex({})};
  // Here empty data means zero chunks, unlike encryptAttachmentBytes, which makes one frame for
  // it.
  EXPECT_TRUE(encryptSnapshotsToChunkFrames(k1, {empty}, {{"e", 0, ""}}).empty());
}

}  // namespace
}  // namespace obx::core::codec
