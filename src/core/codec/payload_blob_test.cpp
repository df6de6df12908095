/*
 * Pins the payload blob format from both sides: exact hex for what the encoder writes, exact
 * messages for refused input, and agreement between the encoder, the decoder and the length
 * walker. Most tests are tables whose rows carry a label, put into SCOPED_TRACE so that a failure
 * names its row. Field type indices come from one shared test registry. The hex strings follow the
 * layout: payload kind, format version, two-byte registry version, category, flags, then the
 * counted values and the optional lists.
 */
#include "core/codec/payload_blob.h"

#include <gtest/gtest.h>

#include "core/codec/test_field_registry.h"
#include "core/util/encoding.h"
#include "core/codec/codec_test_support.h"

namespace obx::core::codec {
namespace {

using nlohmann::json;
using testing::testFieldRegistry;
using util::hexDecode;
using util::hexEncode;

Bytes encode(const PayloadBlobInput& input) { return encodePayloadBlob(testFieldRegistry(), input); }

// The default expectation means a record blob of registry version 6, no template fields and strict
// extensions; a case passes its own only to depart from that.
DecodedPayloadBlob decode(ByteView bytes, PayloadBlobExpectation expectation = {}) {
  return decodePayloadBlob(testFieldRegistry(), expectation, bytes);
}

// After the six-byte header comes the value count, then for each value a varint index, a kind byte
// (0 text, 1 composite) and the content; texts carry a two-byte length. The varint puts the low
// seven bits first: c801 is 0x48 + 1 * 128 = 200, e807 is 0x68 + 7 * 128 = 1000. In the flags, 1
// announces the extras list and 2 the manifest, so both together give 03.
TEST(PayloadBlob, ByteExamples) {
  // The title of the first case is not written, so its value count is 0. In the last case extra1
  // has no value and appears only in the extras list; " Image/PNG " is trimmed and matched without
  // regard to case, giving code 2, while video/mp4 falls back to code 0.
  const struct {
    const char* what;
    PayloadBlobInput input;
    std::string hex;
  } kCases[] = {
      {"bank record with only the title", {1, "bank", {{"title"}}, json{{"title", "My bank"}}}, "01020006020000"},
      {"required field without value writes empty text",
       {1, std::nullopt, {{"title"}, {"accountNumber", true}}, json::object()},
       "010200060000" "01" "01" "00" "0000"},
      {"optional field of spaces is not written",
       {1, std::nullopt, {{"notes"}}, json{{"notes", " \t\u00a0 "}}},
       "010200060000" "00"},
      {"composite with only the third sub-key set",
       {1, std::nullopt, {{"validity"}}, json{{"validity", {{"from", " "}, {"note", "x"}}}}},
       "010200060000" "01" "03" "01" "01" "02" "000178"},
      {"text written untrimmed, index as varint",
       {1, "note", {{"website"}}, json{{"website", " a "}}},
       "010200060500" "01" "c801" "00" "0003206120"},
      {"always-required type is written even without value",
       {2, std::nullopt, {{"pin"}}, json::object(), {}, {}, 7},
       "020200070000" "01" "05" "00" "0000"},
      {"non-text value counts as blank", {1, std::nullopt, {{"notes"}}, json{{"notes", 42}}}, "010200060000" "00"},
      {"extras and manifest",
       {1, std::nullopt, {}, json{{"extra0", "v"}}, {"extra0", "extra1"},
        {{"a.png", " Image/PNG ", 10, 0}, {"b.bin", "video/mp4", 5, 10}}},
       "010200060003" "01" "e807" "00" "000176" "02" "e807" "e907"
       "02" "05612e706e67" "02" "0000000a" "00000000" "05622e62696e" "00" "00000005" "0000000a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexEncode(encode(c.input)), c.hex);
  }
}

TEST(PayloadBlob, RoundTripFillsMissingFields) {
  // Three values reach the blob: accountNumber as empty text because it is required, validity with
  // its one set sub-key, and extra3. The blank optional notes is dropped, and so is the title.
  PayloadBlobInput input{1, "bank", {{"title"}, {"accountNumber", true}, {"notes"}, {"validity"}},
                         json{{"title", "T"}, {"notes", "  "}, {"validity", {{"until", "2030"}}}},
                         {"extra3"}};
  input.payload["extra3"] = "x";
  const Bytes blob = encode(input);
  PayloadBlobExpectation expect;
  // The blob holds no trace of notes, so the decoder can fill it in only because this list names
  // it.
  expect.templateFields = input.templateFields;
  const DecodedPayloadBlob out = decode(blob, expect);
  // The title stays absent although the template names it, and the two spaces of notes come back
  // as empty text: a round trip does not restore blanks.
  EXPECT_EQ(out.payload, (json{{"accountNumber", ""},
                               {"notes", ""},
                               {"validity", {{"from", ""}, {"until", "2030"}, {"note", ""}}},
                               {"extra3", "x"}}));
  // The expectation named no extras, so this list can only come from the blob.
  EXPECT_EQ(out.extraFieldTypes, (std::vector<std::string>{"extra3"}));
  EXPECT_FALSE(out.attachmentManifest.has_value());
  // The walker gets no template, yet must end at the same byte as the encoder.
  EXPECT_EQ(payloadBlobLength(testFieldRegistry(), blob), blob.size());

  // Without extras in the blob the expectation's list is handed back (and filled in).
  PayloadBlobExpectation withExtras;
  withExtras.extraFieldTypes = std::vector<std::string>{"extra9"};
  const DecodedPayloadBlob bare = decode(encode({1, std::nullopt, {}, json::object()}), withExtras);
  EXPECT_EQ(bare.extraFieldTypes, withExtras.extraFieldTypes);
  EXPECT_EQ(bare.payload, (json{{"extra9", ""}}));

  // Manifest entries come back with normalised media types.
  PayloadBlobInput manifest{1, std::nullopt, {}, json::object()};
  // The first size is the largest that fits 32 bits, and the name holds two-byte UTF-8 characters.
  // The second media type has no code of its own, so it cannot survive the trip.
  manifest.attachmentManifest = {{"r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf", 4294967295u, 7}, {"x", "video/mp4", 1, 2}};
  const auto decoded = decode(encode(manifest));
  ASSERT_TRUE(decoded.attachmentManifest.has_value());
  EXPECT_EQ(decoded.attachmentManifest->at(0), manifest.attachmentManifest[0]);
  EXPECT_EQ(decoded.attachmentManifest->at(1).mimeType, "application/octet-stream");

  // effectiveRequiredFn overrides the template's own flags.
  PayloadBlobInput custom{1, std::nullopt, {{"notes"}}, json::object()};
  custom.effectiveRequiredFn = [](const TemplateField& f) { return f.type == "notes"; };
  // Index 4 is notes. Without the function the value count would be 0, since the template does not
  // flag the field as required.
  EXPECT_EQ(hexEncode(encode(custom)), "010200060000" "01" "04" "00" "0000");
}

// Messages are compared in full, so rewording one in the encoder or the registry fails this test.
TEST(PayloadBlob, EncoderRefusals) {
  std::vector<std::string> tooManyExtras;
  for (int i = 0; i < 65; ++i) tooManyExtras.push_back("extra" + std::to_string(i));
  // The four loops repeat the same 70 names, and the refusal speaks of 280 fields: repeated types
  // are counted separately. The required flag gets them written although the payload is empty.
  std::vector<TemplateField> manyFields;
  for (int i = 0; i < 70; ++i) manyFields.push_back({"extra" + std::to_string(i), true});
  for (int i = 0; i < 70; ++i) manyFields.push_back({"extra" + std::to_string(i), true});
  for (int i = 0; i < 70; ++i) manyFields.push_back({"extra" + std::to_string(i), true});
  for (int i = 0; i < 70; ++i) manyFields.push_back({"extra" + std::to_string(i), true});
  std::vector<AttachmentManifestEntry> manyEntries(256, {"f", "text/plain", 1, 0});

  // The limits are overstepped by one: 65 extras, index 2^20, 256 manifest entries, a 256-byte
  // name, a size of 2^32 and a text of 65,536 bytes.
  const struct {
    const char* what;
    PayloadBlobInput input;
    std::string error;
  } kCases[] = {
      {"65 extras", {1, std::nullopt, {}, json::object(), tooManyExtras}, "fieldSet extras exceed MAX_FIELD_SET_EXTRAS (64)."},
      {"extra type without index", {1, std::nullopt, {}, json{{"ghost", "x"}}, {"ghost"}}, "Unknown field type \"ghost\""},
      {"index beyond varint", {1, std::nullopt, {{"beyondLimit", true}}, json::object()},
       "fieldIndex 1048576 exceeds MAX_FIELD_INDEX (1048575)."},
      {"280 fields", {1, std::nullopt, manyFields, json::object()}, "Payload blob holds 280 fields; at most 255 fit."},
      {"256 manifest entries", {1, std::nullopt, {}, json::object(), {}, manyEntries},
       "Attachment manifest holds 256 entries; at most 255 fit."},
      {"long file name", {1, std::nullopt, {}, json::object(), {}, {{std::string(256, 'n'), "", 1, 0}}},
       "Attachment file name \"" + std::string(256, 'n') + "\" exceeds 255 bytes."},
      {"size over 32 bits", {1, std::nullopt, {}, json::object(), {}, {{"big", "", 4294967296ull, 0}}},
       "Attachment \"big\" does not fit the manifest's 32-bit size or offset."},
      {"text over 65535 bytes", {1, std::nullopt, {{"notes"}}, json{{"notes", std::string(65536, 'x')}}},
       "UTF-8 text exceeds 65535 bytes: 65536."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorMessageOf([&] { encode(c.input); }), c.error);
  }
}

TEST(PayloadBlob, DecoderRefusals) {
  const std::string head = "010200060000";
  // Sub-index 3 fails because validity has three sub-keys, numbered 0 to 2. An extension record is
  // a two-byte type, a two-byte length and its data, so 80010009aa promises nine bytes and holds
  // one; a type that would otherwise be skipped is still refused when cut short.
  const struct {
    const char* what;
    std::string hex;
    PayloadBlobExpectation expectation;
    std::string error;
  } kCases[] = {
      {"shared blob read as record", "020200060000" "00", {}, "Unexpected payloadKind 2."},
      {"version 3", "010300060000" "00", {}, "This item could not be read. The data may be corrupted."},
      {"registry 7", "010200070000" "00", {}, "registryVersion mismatch: blob has 7, expected 6"},
      {"duplicate index", head + "02" "0100" "0000" "0100" "0000", {}, "Duplicate fieldIndex in payload blob."},
      {"index without type", head + "01" "0700" "0000", {}, "This item could not be read. The data may be corrupted."},
      {"sub index beyond schema", head + "01" "0301" "01" "03" "0000", {}, "Invalid composite subIndex."},
      {"value kind 3", head + "01" "0103", {}, "Unknown valueKind 3."},
      {"unknown extra index", "010200060001" "00" "01" "07", {}, "Unknown fieldIndex in field set extension."},
      {"strict extension 5", head + "00" "00050001aa", {}, "Unknown extension type 5."},
      {"truncated", head + "01" "0100" "0005" "61", {}, "Unexpected end of payload blob."},
      {"truncated extension", head + "00" "80010009aa", {}, "Unexpected end of payload blob."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorMessageOf([&] { decode(hexDecode(c.hex), c.expectation); }), c.error);
  }
}

TEST(PayloadBlob, ExtensionRecords) {
  const std::string body = "010200060000" "01" "0400" "000178";
  PayloadBlobExpectation lenient;
  lenient.strictExtensions = false;
  // The four zero bytes are type 0 with length 0; the 0005ffff behind them would be a cut-off
  // record if it were read. 0005ff is too short to hold a type and a length.
  const struct {
    const char* what;
    std::string tail;
    bool strictOk;
  } kCases[] = {
      {"type 5 is refused strictly, skipped leniently", "00050001aa", false},
      {"type 0x8001 is skipped by both", "80010002aabb", true},
      {"type 0 ends the list even if bytes follow", "00000000" "0005ffff", true},
      {"fewer than four bytes end silently", "0005ff", true},
      {"bytes-kind values are accepted", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes blob = hexDecode(body + c.tail);
    EXPECT_EQ(decode(blob, lenient).payload, (json{{"notes", "x"}}));
    if (c.strictOk)
      EXPECT_EQ(decode(blob).payload, (json{{"notes", "x"}}));
    else
      EXPECT_THROW(decode(blob), PayloadBlobError);
  }
  // Value kind 2 has a four-byte length before its raw bytes, and it is accepted even for notes,
  // which holds text elsewhere.
  const auto bytesKind = decode(hexDecode("010200060000" "01" "04" "02" "00000002" "abcd"));
  EXPECT_EQ(bytesKind.payload["notes"], json::binary({0xab, 0xcd}));
}

TEST(PayloadBlob, LengthWalker) {
  // The first length is 6 header bytes, 1 count, 4 for the empty text, 1 count, 2 for the name, 1
  // media code and 8 for size and offset: 23. Its payload kind and registry version, both 9, pass
  // unchecked. The second is 7 + 5 + 4 = 16, so the closing type 0 record counts as part of the
  // blob.
  const struct {
    const char* what;
    std::string hex;
    std::size_t length;
    std::string error;
  } kCases[] = {
      // With a manifest the blob ends after it; what follows (a share's attachment bundle) is not read.
      {"manifest ends the blob", "090200090002" "01" "01" "00" "0000" "01" "0161" "00" "00000001" "00000000" "deadbeef", 23, ""},
      {"extensions are walked", "010200060000" "00" "80010001aa" "00000000", 16, ""},
      {"bytes value skipped", "010200060000" "01" "01" "02" "00000001" "ff", 14, ""},
      {"version checked", "010100060000" "00", 0, "This item could not be read. The data may be corrupted."},
      {"index without type", "010200060000" "01" "07" "00" "0000", 0, "Unknown fieldIndex in payload blob."},
      {"value kind checked", "010200060000" "01" "01" "09", 0, "Unknown valueKind 9."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = hexDecode(c.hex);
    if (c.error.empty())
      EXPECT_EQ(payloadBlobLength(testFieldRegistry(), bytes), c.length);
    else
      EXPECT_EQ(errorMessageOf([&] { payloadBlobLength(testFieldRegistry(), bytes); }), c.error);
  }
  // A registry whose index names a type without definition.
  struct Hollow : StaticFieldRegistry {
    // With no definitions loaded, the override still names a type for any index, which reaches the
    // error behind the unknown-index check.
    Hollow() : StaticFieldRegistry({}) {}
    std::optional<std::string> fieldTypeIdOfIndex(std::uint32_t) const override { return "hollow"; }
  } hollow;
  EXPECT_EQ(errorMessageOf([&] { payloadBlobLength(hollow, hexDecode("010200060000" "01" "01" "00" "0000")); }),
            "Unknown field type in payload blob.");
}

TEST(PayloadBlob, BlankTextFollowsTrim) {
  const std::pair<std::string, bool> kCases[] = {
      {"", true},          {" \t\r\n", true},   {"\xc2\xa0", true},  {"\xe2\x80\x83", true},
      {"\xef\xbb\xbf", true}, {"\xe3\x80\x80", true}, {"a", false},        {" x ", false},
      {"\xe2\x80\x8b", false},  // zero-width space is not white space
  };
  // The bytes are printed as hex because most of these texts are invisible.
  for (const auto& [text, blank] : kCases) EXPECT_EQ(isBlankText(text), blank) << util::hexEncode(asBytes(text));
}

}  // namespace
}  // namespace obx::core::codec
