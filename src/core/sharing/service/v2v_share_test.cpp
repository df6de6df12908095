// Vault-to-vault pieces without a contact: the inbox message of a type with its ingest disposition,
// the relay request of a message, delivery without a relay, and the nearby planning limits.
#include <gtest/gtest.h>

#include "core/sharing/service/v2v_share.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;

// Gives the exception's text, or an empty text when nothing was thrown, so a table row with an
// empty error means the call has to succeed.
std::string failureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The size is only declared: the content stays the same four characters whatever is passed. The
// limits can thus be tested with sizes of many megabytes without building such files.
InlineAttachment fileOf(int64_t size) { return {"f.bin", "application/octet-stream", size, "AAEC"}; }

TEST(NearbyPlanning, ProfilesAndLimits) {
  // The package size plays no part once there are attachments: 10,000,000 bytes is far over the
  // inline limit and still gives the bulk profile instead of an error.
  EXPECT_EQ(chooseNearbyShareProfile(true, 10'000'000), kNearbyBulkProfile);
  EXPECT_EQ(chooseNearbyShareProfile(false, 65536), kNearbyInlineProfile);
  EXPECT_EQ(failureText([] { chooseNearbyShareProfile(false, 65537); }),
            "Share is too large for nearby transfer. Use a file export or share link instead.");
  EXPECT_TRUE(fitsNearbyInline(std::string(65536, 'x')));
  EXPECT_FALSE(fitsNearbyInline(std::string(65537, 'x')));
  // A two-byte package would fit inline, but a single attachment of one byte is enough to move the
  // share to the bulk channel.
  EXPECT_EQ(fitsInlineShare({fileOf(1)}, "{}"), kNearbyBulkProfile);

  // The first row sits exactly on the per-file limit and passes. In the last row each file is
  // below 10,485,760 bytes, but together they make 28,311,552, over the total of 26,214,400, so
  // only the total check can refuse it.
  const struct {
    std::vector<InlineAttachment> files;
    const char* error;
  } cases[] = {
      {{fileOf(10'485'760), fileOf(1)}, ""},
      {{fileOf(11'000'000)}, "Each attachment must be 10 MB or smaller."},
      {{fileOf(0)}, "Each attachment must be 10 MB or smaller."},
      {{fileOf(9'437'184), fileOf(9'437'184), fileOf(9'437'184)}, "Total attachment size exceeds the 25 MB nearby bulk limit."},
  };
  for (const auto& c : cases) EXPECT_EQ(failureText([&] { assertNearbyBulkAttachments(c.files); }), c.error);

  // The count is the size divided by the chunk size, rounded up: one byte past a full chunk needs
  // a second one. Zero and negative sizes give no chunks.
  const struct {
    int64_t size, chunk, count;
  } chunks[] = {{0, 1048576, 0}, {-5, 1048576, 0}, {1, 1048576, 1}, {1048576, 1048576, 1}, {1048577, 1048576, 2}};
  for (const auto& c : chunks) EXPECT_EQ(attachmentChunkCount(c.size, c.chunk), c.count) << c.size;

  // Three bytes in chunks of two make two chunks, 2 + 1. The expected hash is the SHA-256 of the
  // decoded bytes abc, not of their Base64 text.
  const auto refs = buildAttachmentRefs({{"a.txt", "text/plain", 3, util::base64Encode(Bytes{'a', 'b', 'c'})}}, 2);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].plaintextSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(refs[0].chunkCount, 2);
  EXPECT_EQ(refs[0].refId.size(), 36u);
  EXPECT_EQ(totalAttachmentChunks(refs), 2);
}

TEST(V2vRelay, TheMessageAndItsRelayRequest) {
  const contacts::V2vCiphertext sealed{"Y2lwaGVy", "aXY=", "c2FsdA=="};
  const Json body = withV2vTexts({{"category", "note"}}, sealed);
  EXPECT_EQ(body["v2vSalt"], "c2FsdA==");
  const V2vInboxMessage message =
      buildV2vInboxMessage("11111111-1111-4111-8111-111111111111", "program_redeem_ack_v1", "did:key:zA", "did:key:zB", "Bank", "Summary", body);
  const Json json = message.toJson();
  EXPECT_EQ(json["disposition"], "auto_apply");
  EXPECT_EQ(json["envelope"]["payload"], body);
  const V2vInboxMessage share =
      buildV2vInboxMessage("22222222-2222-4222-8222-222222222222", "asset_share_pending", "a", "b", "t", "s", body);
  EXPECT_EQ(share.disposition, "normal");
  // The origin ends in a slash and the link must not double it. A reverse search from position 0
  // finds the text only at the very start, which makes this a prefix check.
  EXPECT_EQ(inboxMessageLinkUrl(share, "https://vault.example/").rfind("https://vault.example/?m=", 0), 0u);

  const int64_t now = 1'700'000'000'000;
  const RelayRequest request =
      v2vRelayShareRequest("did:key:zB", "asset_share_pending", sealed, "Bank", "thread-1", body, now);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/shares");
  EXPECT_TRUE(request.session);
  const Json sent = Json::parse(request.body);
  EXPECT_EQ(sent["kind"], "v2v");
  EXPECT_EQ(sent["recipientKeyDid"], "did:key:zB");
  EXPECT_EQ(sent["threadId"], "thread-1");
  // Seven days are 604,800,000 ms, so the request expires at 1,700,604,800,000.
  EXPECT_EQ(sent["expiresAt"], now + 7LL * 86'400'000);
  // The field holds Base64 of a JSON document, which in turn carries the sealed texts unchanged,
  // hence the two steps to reach them.
  const Bytes text = util::base64Decode(sent["ciphertextBase64"].get<std::string>());
  const Json carried = Json::parse(std::string(text.begin(), text.end()));
  EXPECT_EQ(carried["ciphertext"], "Y2lwaGVy");
  EXPECT_EQ(carried["messageType"], "asset_share_pending");
  EXPECT_EQ(carried["envelopePayload"], body);

  // Without a relay nothing is sent and the message is not delivered; a relay's refusal is its text.
  EXPECT_FALSE(deliverV2vViaRelay({}, "did:key:zB", "t", sealed, "", "x", body, now).deliveredViaRelay);
  // A refusal by the relay throws, while a missing relay above merely reports no delivery. Callers
  // have to handle both.
  const RelayTransport refusing = [](const RelayRequest&) { return RelayAnswer{413, R"({"error":"Share too large"})"}; };
  EXPECT_EQ(failureText([&] { deliverV2vViaRelay(refusing, "did:key:zB", "t", sealed, "", "x", body, now); }),
            "Share too large");
  const RelayTransport accepting = [](const RelayRequest&) {
    return RelayAnswer{200, R"({"shareId":"s-9","expiresAt":42})"};
  };
  const V2vRelayDelivery delivered = deliverV2vViaRelay(accepting, "did:key:zB", "t", sealed, "", "x", body, now);
  EXPECT_TRUE(delivered.deliveredViaRelay);
  EXPECT_EQ(delivered.relayShareId, "s-9");
  EXPECT_EQ(delivered.relayExpiresAt, 42);
}

}  // namespace
}  // namespace obx::core::sharing
