// Share files, share payloads and box sniffing: header edge cases with their error classes, the
// payload's title and bundle around a blob whose end is found by walking it, and what each kind of
// file sniffs as.
#include <gtest/gtest.h>

#include "core/codec/cbf_box.h"
#include "core/codec/codec_test_support.h"
#include "core/codec/payload_blob.h"
#include "core/codec/share_file.h"
#include "core/codec/test_field_registry.h"

namespace obx::core::codec {
namespace {

using testing::testFieldRegistry;

// A bundle only follows a blob whose manifest locates its files.
Bytes sharedBlob(bool withManifest = false) {
  PayloadBlobInput input;
  // The 5 matches the five-byte bundle that TitleBlobAndBundle appends.
  if (withManifest) input.attachmentManifest = {{"a.bin", "application/octet-stream", 5, 0}};
  input.payloadKind = kPayloadKindShared;
  input.categorySlug = "note";
  input.templateFields = {{"notes", false}, {"validity", false}};
  // One plain text field and one composite with a sub-key, so finding the blob's end means walking
  // both shapes.
  input.payload = {{"notes", "hello"}, {"validity", {{"from", "2024"}}}};
  return encodePayloadBlob(testFieldRegistry(), input);
}

// The tests here look only at headers and whole box bytes and never open the box, so the plaintext
// is arbitrary.
Bytes plainShareBox(std::uint8_t payloadKind = kBoxPayloadShareLink) {
  CbfSealOptions options;
  options.payloadKind = payloadKind;
  return sealCbfBox(createCbfCrypto(), asBytes(std::string_view("payload")), options);
}

TEST(ShareFile, HeaderEdgeCases) {
  const Bytes box = plainShareBox();
  const Bytes file = encodeShareFile(1700000000, box);
  ASSERT_EQ(file.size(), kShareFileHeaderBytes + box.size());
  Bytes version1 = file;
  // Byte 4 is the version and byte 3 the last letter of the magic. Each copy changes one of them
  // and leaves the rest valid, so only the intended check can fail.
  version1[4] = 1;
  Bytes otherMagic = file;
  otherMagic[3] = 'Q';
  struct Case {
    const char* what;
    Bytes input;
    std::string error;
  };
  const Case cases[] = {
      {"8 bytes", Bytes(file.begin(), file.begin() + 8), "CbfBoxError: Share file too short."},
      {"version 1", version1, "CbfBoxError: Unsupported share file version."},
      {"other magic", otherMagic, "CbfBinaryError: Unrecognized share file format."},
  };
  for (const auto& c : cases) EXPECT_EQ(classifiedError([&] { decodeShareFile(c.input); }), c.error) << c.what;

  // Nine bytes are the smallest input accepted. `decodeShareFile` does not look into the box, so
  // an empty one passes here and fails only when its own header is parsed.
  const DecodedShareFile header = decodeShareFile(ByteView(file).first(9));
  EXPECT_EQ(header.createdAtSec, 1700000000u);
  EXPECT_TRUE(header.cbfBoxBytes.empty());
  EXPECT_FALSE(classifiedError([&] { parseCbfBoxHeader(header.cbfBoxBytes); }).empty());

  const DecodedShareFile whole = decodeShareFile(file);
  EXPECT_EQ(Bytes(whole.cbfBoxBytes.begin(), whole.cbfBoxBytes.end()), box);
}

TEST(SharePayload, TitleBlobAndBundle) {
  const Bytes blob = sharedBlob();
  const Bytes bare = encodeSharePayload({std::nullopt, blob, {}});
  // Without title and bundle the only addition is the length byte, which is 0.
  ASSERT_EQ(bare.size(), 1 + blob.size());
  EXPECT_EQ(bare[0], 0);
  // An absent and an empty title give the same bytes, so a reader cannot tell them apart and
  // reports both as absent.
  EXPECT_EQ(encodeSharePayload({std::string(), blob, {}}), bare);
  const DecodedSharePayload read = decodeSharePayload(testFieldRegistry(), bare);
  EXPECT_FALSE(read.title);
  EXPECT_FALSE(read.attachmentBundle);
  EXPECT_EQ(Bytes(read.payloadBlob.begin(), read.payloadBlob.end()), blob);

  const Bytes bundle = {1, 2, 3, 4, 5};
  const Bytes manifestBlob = sharedBlob(true);
  // The title is 7 bytes for 6 characters, the last one taking two, and the length byte counts
  // bytes. A count of characters would start the blob one byte early and break the walk that
  // separates it from the bundle.
  const Bytes full = encodeSharePayload({"Bank \xc3\xa9", manifestBlob, bundle});
  const DecodedSharePayload back = decodeSharePayload(testFieldRegistry(), full);
  EXPECT_EQ(back.title, "Bank \xc3\xa9");
  EXPECT_EQ(Bytes(back.payloadBlob.begin(), back.payloadBlob.end()), manifestBlob);
  ASSERT_TRUE(back.attachmentBundle);
  EXPECT_EQ(Bytes(back.attachmentBundle->begin(), back.attachmentBundle->end()), bundle);
}

TEST(SharePayload, Refusals) {
  const Bytes blob = sharedBlob();
  // The longest title allowed: one length byte and 255 title bytes make the 256.
  EXPECT_EQ(encodeSharePayload({std::string(255, 't'), blob, {}}).size(), 256 + blob.size());
  EXPECT_EQ(classifiedError([&] { encodeSharePayload({std::string(256, 't'), blob, {}}); }),
            "CbfBoxError: Share title too long.");
  const Bytes full = encodeSharePayload({"title", blob, {}});
  // The cuts hit three different reads. With 0 bytes the title length is missing; with 3 the
  // length says 5 but two title bytes are left; one byte short of the end, the title is whole and
  // the blob is truncated. Searching backwards from position 0 tests for a prefix, so only the
  // error class is fixed, not the message.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, full.size() - 1})
    EXPECT_EQ(classifiedError([&] { decodeSharePayload(testFieldRegistry(), ByteView(full).first(n)); })
                  .rfind("CbfBinaryError: ", 0),
              0u)
        << n;
}

TEST(SniffCbfContainer, EachKindOfInput) {
  const Bytes box = plainShareBox();
  CbfSealOptions embeddedOptions;
  embeddedOptions.payloadKind = kBoxPayloadAtRest;
  embeddedOptions.embedded = true;
  const Bytes embedded = sealCbfBox(createCbfCrypto(), asBytes(std::string_view("x")), embeddedOptions);
  CbfSealOptions kitOptions;
  kitOptions.payloadKind = kBoxPayloadRecoveryEnrollBundle;
  const Bytes kitBox = sealCbfBox(createCbfCrypto(), asBytes(std::string_view("bundle")), kitOptions);
  // The kit header is nine bytes, so the box appended next starts exactly where the sniff
  // continues. The expected offset is still 0, because it is relative to that inner box.
  Bytes kit = {'O', 'B', 'X', 'R', 1, 0, 0, 0, 9};
  kit.insert(kit.end(), kitBox.begin(), kitBox.end());

  struct Case {
    const char* what;
    Bytes input;
    std::optional<CbfContainerSniff> expected;
  };
  // The last three cases stop at different points: two bytes are below the minimum for an embedded
  // box, the standalone magic is followed by too little to parse, and a bare share header has 9
  // bytes where the sniff wants 13, so it is tried as an embedded box and fails.
  const Case cases[] = {
      {"standalone box", box, CbfContainerSniff{true, 0, kBoxPayloadShareLink, 0}},
      {"embedded box", embedded, CbfContainerSniff{false, 0, kBoxPayloadAtRest, 0}},
      {"recovery kit: its inner box", kit, CbfContainerSniff{true, 0, kBoxPayloadRecoveryEnrollBundle, 0}},
      {"two bytes", Bytes{0, 1}, std::nullopt},
      {"broken standalone box", Bytes{'O', 'B', 'X', 'X', 9}, std::nullopt},
      {"share file header only", encodeShareFile(5, {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffCbfContainer(c.input), c.expected) << c.what;

  // A share file never sniffs as a standalone box, whatever its box is.
  for (const Bytes& inner : {box, kitBox}) {
    const auto sniff = sniffCbfContainer(encodeShareFile(1, inner));
    // What the bytes from offset 13 parse as is left open: nothing or an embedded box are both
    // accepted. Only a standalone result would mislead readers of share input.
    EXPECT_TRUE(!sniff || !sniff->standalone);
  }
}

TEST(SniffCbfContainer, NestedHeadersCostNoStack) {
  Bytes nested;
  // Each unit is 13 bytes, the distance the sniff skips per round, so the next magic is found
  // every time. That makes 200,000 rounds over 2,600,000 bytes, after which the view is empty and
  // the result is nothing. A recursive sniff would need a stack frame for each round.
  for (int i = 0; i < 200000; ++i) nested.insert(nested.end(), {'O', 'B', 'X', 'S', 2, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(sniffCbfContainer(nested));
}

}  // namespace
}  // namespace obx::core::codec
