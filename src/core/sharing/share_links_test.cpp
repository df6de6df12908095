// Inline links and the delegated manifest: the 64 KiB frame rule at its edge, a link per delivery
// opened again from its frame, the manifest reader's refusals and the threshold-secret guard.
#include <gtest/gtest.h>

#include "core/codec/universal_link.h"
#include "core/sharing/delegated_manifest.h"
#include "core/sharing/share_links.h"
#include "core/sharing/sharing_test_support.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;
using testing::errorOf;

// Gives "" when nothing is thrown. Only Error is caught, so an exception of another type escapes
// and fails the test.
std::string codeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.code();
  }
  return "";
}

// The preview is part of the frame and so of its size; the edge test has to use the same one for
// measuring and for building.
const codec::MessagePreview kPreview{"credential", "Bank", std::string(kInlineShareSummary), std::nullopt};

TEST(InlineShareLink, TheFrameMayReach64KiBAndNotOneByteMore) {
  // The frame of a one-byte box less that byte is the fixed cost of envelope and preview. The
  // largest box is then the frame limit minus this cost.
  const std::size_t overhead = inlineShareFrameSize(Bytes{1}, kPreview) - 1;
  const Bytes fits(codec::kMessageWireMaxBytes - overhead, 0x5a);
  const Bytes over(fits.size() + 1, 0x5a);
  // Written as a plain number to pin the limit itself: `over` is one byte past the limit, so
  // 65,537 holds only while the limit is 65,536.
  ASSERT_EQ(inlineShareFrameSize(over, kPreview), 65537u);
  const std::string link = inlineShareLinkFromBox(fits, kPreview, "https://vault.example/");
  // The origin was given with a trailing slash, and the link must still have just one before the
  // query.
  EXPECT_EQ(link.rfind("https://vault.example/?m=", 0), 0u);
  const auto m = codec::extractUniversalLinkParam(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(codec::decodeUniversalLinkParam(*m).preview, kPreview);

  EXPECT_EQ(codeOf([&] { inlineShareLinkFromBox(over, kPreview, "https://vault.example"); }), kInlineShareTooLargeCode);
  EXPECT_EQ(errorOf([&] { inlineShareLinkFromBox(over, kPreview, "https://vault.example"); }),
            "Content is too large for a link. Use the File tab instead.");
  // A payload over 65,535 bytes fails before any frame is made.
  EXPECT_EQ(codeOf([&] { inlineShareLinkFromBox(Bytes(65536, 1), {}, "https://vault.example"); }),
            kInlineShareTooLargeCode);
}

SharePackage bankPackage() {
  SharePackage p;
  p.mode = "link";
  p.createdAt = 1700000000000;
  p.itemSnapshot = {"credential", "Bank", {{"username", "ana"}}};
  return p;
}

// Everything needed to open the share is taken from the returned link and its key, as a receiver
// would do it, and nothing from the sealing step.
TEST(InlineShareLink, EachDeliveryOpensFromTheLinkItself) {
  const auto builtins = templateLookupWithBuiltins({});
  const SharePackageContext context{"link", 1700000000000, std::nullopt, std::nullopt};
  const struct {
    KeyDelivery delivery;
    std::optional<std::string> passphrase;
  } cases[] = {{KeyDelivery::Fragment, std::nullopt}, {KeyDelivery::Passphrase, "correct horse battery"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(keyDeliveryName(c.delivery)));
    const InlineShareLink link =
        createInlineShareLink(bankPackage(), c.delivery, c.passphrase, "https://vault.example", builtins, 1700000000001);
    // With fragment delivery the link already ends in its key, so this also shows that the
    // parameter is read without the fragment.
    const auto m = codec::extractUniversalLinkParam(link.deepLinkUrl);
    ASSERT_TRUE(m);
    const codec::MessageEnvelope frame = codec::decodeUniversalLinkParam(*m);
    EXPECT_EQ(frame.action, "inline_share_blob_v1");
    EXPECT_TRUE(frame.correlationId);
    // Spelled out instead of using the constant, so a change of the visible text is noticed.
    EXPECT_EQ(frame.preview->summary, "Encrypted quick share");
    const auto* box = codec::inlineShareBlobFromPayload(frame.action, frame.payload);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(link.shareFile["keyDelivery"], keyDeliveryName(c.delivery));
    ShareSecret secret;
    if (c.delivery == KeyDelivery::Fragment) {
      ASSERT_TRUE(link.fragmentKeyBase64Url);
      EXPECT_NE(link.deepLinkUrl.find("#k=" + *link.fragmentKeyBase64Url), std::string::npos);
      secret.keyBase64Url = link.fragmentKeyBase64Url;
    } else {
      EXPECT_FALSE(link.fragmentKeyBase64Url);
      // A passphrase link must hold no fragment at all, since the passphrase has to reach the
      // receiver by another way.
      EXPECT_EQ(link.deepLinkUrl.find('#'), std::string::npos);
      secret.passphrase = c.passphrase;
    }
    EXPECT_EQ(openSharePackageBox(box->cbfBoxBytes, secret, builtins, context).itemSnapshot, bankPackage().itemSnapshot);
  }
  // Two spaces are not an empty string, yet they count as no passphrase.
  EXPECT_EQ(errorOf([&] {
              createInlineShareLink(bankPackage(), KeyDelivery::Passphrase, "  ", "https://vault.example", builtins, 1);
            }),
            "Share passphrase is required.");
}

// One entry describes one chunk, so a file of two chunks appears twice with the same attachment
// data. Only the index and count vary here; the other values are the smallest that the reader
// accepts.
Json chunkEntry(int64_t index, int64_t count) {
  return {{"attachmentId", "a1"}, {"refId", "r1"},      {"fileName", "scan.pdf"}, {"mimeType", "application/pdf"},
          {"sizeBytes", 10},      {"plaintextSha256", "ab"}, {"blobIv", ""},      {"chunkSize", 8},
          {"chunkCount", count},  {"chunkIndex", index}, {"blobRelayId", "b1"},  {"cekWrapCiphertext", "AA"},
          {"cekWrapIv", "BB"}};
}

Json manifestWith(Json entries) {
  return {{"kind", "delegated_share_v1"}, {"itemSnapshot", {{"title", "Bank"}}}, {"attachmentDelegations", entries}};
}

TEST(DelegatedManifest, ReadsWhatItWritesAndRefusesTheRest) {
  // Indexes count from zero, so 0 and 1 make up a file of two chunks.
  DelegatedManifest manifest = parseDelegatedManifest(manifestWith({chunkEntry(0, 2), chunkEntry(1, 2)}));
  manifest.itemPayloadDelegation = ItemPayloadDelegation{"b9", "CC", "DD", "ef"};
  // Writing and reading must be exact inverses, both as a JSON value and as text, including the
  // optional payload delegation set above.
  EXPECT_EQ(parseDelegatedManifest(delegatedManifestToJson(manifest)), manifest);
  EXPECT_EQ(parseDelegatedManifestText(delegatedManifestToJson(manifest).dump()), manifest);

  // Each variant below starts from a manifest that reads and breaks one thing, so a refusal points
  // to a single rule.
  Json noKind = manifestWith(Json::array());
  noKind.erase("kind");
  Json stringSize = manifestWith({chunkEntry(0, 1)});
  // A number written as text is not converted.
  stringSize["attachmentDelegations"][0]["sizeBytes"] = "10";
  Json negative = manifestWith({chunkEntry(0, 1)});
  negative["attachmentDelegations"][0]["chunkSize"] = -1;
  Json noBlob = manifestWith({chunkEntry(0, 1)});
  noBlob["attachmentDelegations"][0]["blobRelayId"] = "";
  Json halfPayload = manifestWith(Json::array());
  // The payload delegation is optional as a whole but not in parts: a sidecar id without its other
  // fields is refused.
  halfPayload["itemPayloadDelegation"] = {{"fullPayloadSidecarRelayId", "b9"}};
  Json snapshotList = manifestWith(Json::array());
  snapshotList["itemSnapshot"] = Json::array();
  // The third value has index 1 with a count of 1, just past the last valid index 0. The final one
  // has a number where an entry object belongs.
  const Json refused[] = {Json::array(), noKind, manifestWith({chunkEntry(1, 1)}), stringSize, negative, noBlob,
                          halfPayload, snapshotList, manifestWith(Json::array({1}))};
  for (const auto& value : refused) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(codeOf([&] { parseDelegatedManifest(value); }), kInvalidDelegatedManifestCode);
  }
  // Text that does not parse gives the manifest's own error, not the JSON parser's exception.
  EXPECT_EQ(errorOf([] { parseDelegatedManifestText("{"); }), "Invalid delegated share manifest.");
}

TEST(DelegatedManifest, ThresholdSecretNamesAreFoundAtAnyDepth) {
  // The search goes through arrays as well as objects, and one message lists all the names found.
  EXPECT_EQ(errorOf([] { assertNoThresholdSecrets(R"({"a":[{"b":{"shareDev":1}}],"threshold":2})", "Delegated share manifest"); }),
            "Delegated share manifest must not contain threshold secrets (found: shareDev, threshold).");
  // Only key names count. The same words as a value or as a list element pass, so a record may
  // mention them in its content.
  EXPECT_EQ(errorOf([] { assertNoThresholdSecrets(R"({"a":"shareDev","fields":["masterPassword"]})", "X"); }), "");
  EXPECT_EQ(errorOf([] { assertNoThresholdSecrets("not json", "X"); }), "X is not valid JSON.");
}

}  // namespace
}  // namespace obx::core::sharing
