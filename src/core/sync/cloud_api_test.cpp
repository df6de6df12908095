/*
 * Checks the cloud request builders and answer parsers without a network. A canned CloudAnswer
 * goes into a parser, and the test compares either the parsed value or the text of the Error that
 * came out, which failureText() turns into a plain string. The table tests hold input and expected
 * text side by side, so a new rule is usually one more row. The request tests compare targets,
 * headers and socket addresses with literal strings.
 */
#include "core/sync/cloud_api.h"

#include <gtest/gtest.h>

#include "core/util/error_for_tests.h"

namespace obx::core::sync {
namespace {

using Json = nlohmann::json;

// Takes the body before the headers, the reverse of CloudAnswer's own order, so that cases without
// headers can leave them out.
CloudAnswer answer(unsigned status, std::string body, std::map<std::string, std::string> headers = {}) {
  return CloudAnswer{status, std::move(headers), std::move(body)};
}

// Gives the text of the Error that `fn` throws, or "" when it returns normally, so "" in a table
// means success. Another exception type is not caught here and fails the test.
std::string failureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Fixes how the status and the sequence header combine. Blanks around a number are dropped (" 12 "
// is accepted), and a header of blanks alone counts as missing. Zero, negative, non-numeric and
// partly numeric values ("5x") are invalid. The 500 row carries a good sequence, which shows that
// the status decides first.
TEST(CloudApi, PullAnswerSequenceHeaderTable) {
  struct Case {
    unsigned status;
    // Without a value the header is left out altogether, while "  " sends it blank; both must give
    // the same message.
    std::optional<std::string> seq;
    std::string expected;  // failure text, "" for a batch, "none" for 204
  };
  const Case cases[] = {
      {204, std::nullopt, "none"},
      {200, "7", ""},
      {200, " 12 ", ""},
      {200, std::nullopt, "Sync batch pull missing X-Outbox-Seq header."},
      {200, "  ", "Sync batch pull missing X-Outbox-Seq header."},
      {200, "0", "Sync batch pull returned an invalid X-Outbox-Seq."},
      {200, "-3", "Sync batch pull returned an invalid X-Outbox-Seq."},
      {200, "abc", "Sync batch pull returned an invalid X-Outbox-Seq."},
      {200, "inf", "Sync batch pull returned an invalid X-Outbox-Seq."},
      {200, "5x", "Sync batch pull returned an invalid X-Outbox-Seq."},
      {500, "5", "Sync batch pull failed."},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // The key is lower case although the messages spell it X-Outbox-Seq, so the parser has to find
    // it in this form.
    if (c.seq) headers["x-outbox-seq"] = *c.seq;
    const CloudAnswer a = answer(c.status, "bytes", headers);
    if (c.expected == "none") {
      // An answer of 204 is an empty optional and not an error; the pull loop of CloudSync ends on
      // it.
      EXPECT_FALSE(parseCloudPullAnswer(a).has_value());
    } else if (c.expected.empty()) {
      const auto batch = parseCloudPullAnswer(a);
      // ASSERT and not EXPECT, because the next check dereferences the batch.
      ASSERT_TRUE(batch.has_value()) << *c.seq;
      EXPECT_EQ(batch->bytes, "bytes");
    } else {
      EXPECT_EQ(failureText([&] { (void)parseCloudPullAnswer(a); }), c.expected) << c.seq.value_or("<none>");
    }
  }
}

// Covers where a failure's text comes from: the JSON "error" field when the body has one, else the
// fixed text of the route, as for an HTML body.
TEST(CloudApi, FailuresTakeTheServiceErrorTextElseTheRouteText) {
  EXPECT_EQ(failureText([] { (void)parseCloudPushAnswer(answer(409, R"({"error":"Outbox full."})")); }), "Outbox full.");
  EXPECT_EQ(failureText([] { (void)parseCloudPushAnswer(answer(500, "<html>")); }), "Sync batch push failed.");
  // A 200 alone is not enough: this body lacks `accepted` and `watermark`, so it fails like a
  // refused push.
  EXPECT_EQ(failureText([] { (void)parseCloudPushAnswer(answer(200, R"({"serverTime":1})")); }), "Sync batch push failed.");
  // Three different numbers, so that fields read in the wrong order would show.
  EXPECT_EQ(parseCloudPushAnswer(answer(200, R"({"serverTime":3,"accepted":1,"watermark":2})")),
            (CloudPushAnswer{3, 1, 2}));
  // Valid JSON, but an array where an object is needed.
  EXPECT_EQ(failureText([] { (void)parseCloudStatus(answer(200, "[]")); }), "Sync status failed.");
  // This parser answers false instead of throwing. It needs both a success status and the JSON
  // boolean true; the string "yes" does not count.
  EXPECT_FALSE(parseCloudRegistered(answer(500, R"({"registered":true})")));
  EXPECT_FALSE(parseCloudRegistered(answer(200, R"({"registered":"yes"})")));
  EXPECT_TRUE(parseCloudRegistered(answer(200, R"({"registered":true})")));
  // Storage addresses must be http(s) addresses; anything else is not followed.
  EXPECT_EQ(failureText([] { (void)parseCloudUploadUrl(answer(200, R"({"uploadUrl":"file:///etc/passwd"})")); }),
            "Attachment upload URL request failed.");
}

// The limit itself is still allowed: a frame of exactly kAttachmentFrameMaxBytes passes and one
// byte more is refused.
TEST(CloudApi, FramesAboveTheWireLimitAreRefused) {
  EXPECT_EQ(parseCloudFrameDownload(answer(200, std::string(kAttachmentFrameMaxBytes, 'x'))).size(),
            static_cast<std::size_t>(kAttachmentFrameMaxBytes));
  EXPECT_EQ(failureText([] { (void)parseCloudFrameDownload(answer(200, std::string(kAttachmentFrameMaxBytes + 1, 'x'))); }),
            "Downloaded attachment frame exceeds size limit.");
}

// Gives one row to each way the declared size, the declared count and the frames can disagree. For
// example, 10'485'761 is one byte over 10 * 1'048'576, and a 50-byte payload for a 100-byte file
// is refused as too short to be its encrypted form.
TEST(CloudApi, AttachmentUploadChecksTable) {
  const auto frames = [](std::vector<std::int64_t> sizes) {
    std::vector<std::optional<Bytes>> out;
    for (auto size : sizes) {
      // A negative size stands for a frame that is absent, while 0 makes one that is present but
      // empty; the two have different messages.
      if (size < 0) out.push_back(std::nullopt);
      else out.push_back(Bytes(static_cast<std::size_t>(size), 1));
    }
    return out;
  };
  struct Case {
    std::int64_t sizeBytes;
    std::int64_t chunkCount;
    std::vector<std::int64_t> frameSizes;
    std::string expected;
  };
  // Comes to 1'048'631 bytes. Ten such frames (10'486'310 in total) pass for a 10'485'760-byte
  // file; eleven (11'534'941) go over the limit on the whole payload.
  constexpr std::int64_t kFrame = 1'048'576 + 55;
  const Case cases[] = {
      {10'485'760, 10, std::vector<std::int64_t>(10, kFrame), ""},
      {10'485'761, 11, std::vector<std::int64_t>(11, 1'000'000), "File must be 10 MB or smaller."},
      {0, 1, {10}, "Invalid attachment size."},
      {100, 2, {60}, "Attachment frame count mismatch."},
      {100, 1, {50}, "Invalid encrypted attachment payload."},
      {100, 2, {200, -1}, "Attachment frame missing."},
      {100, 2, {200, 0}, "Invalid attachment frame payload."},
      {100, 1, {kAttachmentFrameMaxBytes + 1}, "Attachment frame exceeds the sync size limit."},
      {10'000'000, 11, std::vector<std::int64_t>(11, kFrame), "Encrypted attachment exceeds the sync size limit."},
      {200, 1, {10'485'777}, "Attachment frame exceeds the sync size limit."},
  };
  for (const auto& c : cases) {
    CloudAttachmentMeta meta;
    // The other fields keep their defaults, so the expected texts have to come from the size, the
    // count and the frames.
    meta.id = "a";
    meta.sizeBytes = c.sizeBytes;
    meta.chunkCount = c.chunkCount;
    const auto list = frames(c.frameSizes);
    EXPECT_EQ(failureText([&] { checkCloudAttachmentFrames(meta, list); }), c.expected) << c.sizeBytes;
  }
}

// The device id holds a space on purpose: it must be escaped in a query ("dev%201") but go into a
// header as it stands.
TEST(CloudApi, RequestsCarryTheirHeadersAndEscapedQueries) {
  const CloudIdentity identity{"did:key:zAbc", std::string("tok"), "dev 1"};
  const CloudRequest pull = cloudPullBatchRequest(identity, 4);
  EXPECT_EQ(pull.target, "/api/sync/batch?afterSeq=4&excludeOriginDeviceId=dev%201");
  // Looks through the whole list for an exact pair; the comparison is case-sensitive in both name
  // and value.
  const auto has = [](const CloudRequest& r, const std::string& name, const std::string& value) {
    for (const auto& [n, v] : r.headers)
      if (n == name && v == value) return true;
    return false;
  };
  EXPECT_TRUE(has(pull, "Accept", "application/vnd.obx.backup"));
  EXPECT_TRUE(has(pull, "X-Session-Token", "tok"));
  const CloudRequest push = cloudPushBatchRequest(identity, Bytes{1, 2});
  EXPECT_TRUE(has(push, "Content-Type", "application/vnd.obx.backup"));
  EXPECT_TRUE(has(push, "X-Origin-Device-Id", "dev 1"));
  // The registration check goes out with no headers, so it needs no session token; the Key DID in
  // the query is its only input.
  EXPECT_TRUE(cloudCheckRequest("did:key:zAbc").headers.empty());
  EXPECT_EQ(cloudCheckRequest("did:key:zAbc").target, "/api/cloud/check?keyDid=did%3Akey%3AzAbc");
  // https becomes wss and the trailing slash of the base is not doubled. The "+" of the token must
  // become %2B, since query decoders commonly read a bare "+" as a space.
  EXPECT_EQ(cloudNoticeSocketUrl("https://api.example/", "d", "t+k", "did:x"),
            "wss://api.example/api/vault/ws?deviceId=d&sessionToken=t%2Bk&keyDid=did%3Ax");
  // With position 0, rfind can match only at the start, so this is a prefix test; the port must
  // survive the change from http to ws.
  EXPECT_EQ(cloudNoticeSocketUrl("http://127.0.0.1:9", "d", "t", "k").rfind("ws://127.0.0.1:9/api/vault/ws?", 0), 0u);
}

// Parsing a text frame gives a change notice, a relay frame or monostate. Input that fits neither
// shape must end as monostate without an exception, even when it is not JSON.
TEST(CloudApi, NoticeFramesMatchTheirShapesExactly) {
  const auto notice = parseCloudNoticeFrame(R"({"v":2,"type":"sync_changed","revision":4,"serverTime":9,"aggregates":["attachments"]})");
  ASSERT_TRUE(std::holds_alternative<CloudChangeNotice>(notice));
  EXPECT_EQ(std::get<CloudChangeNotice>(notice), (CloudChangeNotice{4, 9, std::vector<std::string>{"attachments"}}));
  const char* relay = R"({"v":2,"type":"deliver","channel":"pxp","sid":"s","msgId":"m","from":"initiator","payloadB64url":"AA","serverTime":1})";
  EXPECT_TRUE(std::holds_alternative<CloudRelayFrame>(parseCloudNoticeFrame(relay)));
  // Near misses: a revision sent as a string or left out, a non-string aggregate, another channel,
  // an unknown sender, a client's own register frame, cut-off JSON, and JSON that is no object.
  for (const char* ignored : {R"({"v":1,"type":"sync_changed","revision":"4","serverTime":9})",
                              R"({"v":1,"type":"sync_changed","serverTime":9})",
                              R"({"v":1,"type":"sync_changed","revision":4,"serverTime":9,"aggregates":[1]})",
                              R"({"v":2,"type":"deliver","channel":"other","sid":"s","msgId":"m","from":"initiator","payloadB64url":"AA","serverTime":1})",
                              R"({"v":2,"type":"deliver","channel":"pxp","sid":"s","msgId":"m","from":"me","payloadB64url":"AA","serverTime":1})",
                              R"({"v":1,"type":"register","deviceId":"x"})", "{", "null", R"("sync_changed")"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parseCloudNoticeFrame(ignored))) << ignored;
  }
}

}  // namespace
}  // namespace obx::core::sync
