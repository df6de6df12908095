// The share package's ordered check (each refusal by the first rule it breaks, and what is dropped
// rather than refused), the bulk rules both ways, sizes, and the quick-send packages and limits.
#include <gtest/gtest.h>

#include "core/sharing/share_package.h"
#include "core/sharing/sharing_test_support.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;

using testing::errorOf;

// A plain inline package with no attachments and no bulk members. Each call parses a new copy, so
// a test can break its own without touching another's.
Json validPackage() {
  return Json::parse(R"({"schemaVersion": 1, "mode": "file", "createdAt": 1700000000000,
    "itemSnapshot": {"category": "note", "title": "Hi", "fields": {"body": "text"}}})");
}

// Each row damages a good package and expects the message of the first rule it breaks. Rows with
// two faults fix the order: version 2 with mode "x" must name the version, and mode "mail" without
// createdAt must name the mode. Reordering the checks in validateSharePackage would change these
// messages.
TEST(ValidateSharePackage, RefusesInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"a list", [](Json& p) { p = Json::array(); }, "Invalid share package."},
      {"version 2 and a bad mode", [](Json& p) { p["schemaVersion"] = 2; p["mode"] = "x"; }, "Unsupported share package version."},
      {"version as text", [](Json& p) { p["schemaVersion"] = "1"; }, "Unsupported share package version."},
      {"bad mode and no time", [](Json& p) { p["mode"] = "mail"; p.erase("createdAt"); }, "Invalid share mode."},
      {"time as text", [](Json& p) { p["createdAt"] = "now"; }, "Invalid share package timestamp."},
      {"no snapshot", [](Json& p) { p.erase("itemSnapshot"); }, "Share package is missing item snapshot."},
      {"snapshot a list", [](Json& p) { p["itemSnapshot"] = Json::array(); }, "Share package is missing item snapshot."},
      {"numeric title", [](Json& p) { p["itemSnapshot"]["title"] = 5; }, "Invalid item snapshot."},
      {"no category", [](Json& p) { p["itemSnapshot"].erase("category"); }, "Invalid item snapshot."},
      {"fields a list", [](Json& p) { p["itemSnapshot"]["fields"] = Json::array(); }, "Invalid item snapshot fields."},
      {"bulk without session", [](Json& p) {
         // The reference is complete, so the absent session id is the only fault here.
         p["bulkTransport"] = "webrtc_v1";
         p["attachmentRefs"] = Json::parse(R"([{"refId":"r","fileName":"a","mimeType":"m","sizeBytes":1,
           "plaintextSha256":"00","chunkSize":1,"chunkCount":1}])");
       }, "Bulk share package is missing bulkSessionId."},
      {"bulk without references", [](Json& p) { p["bulkTransport"] = "webrtc_v1"; p["bulkSessionId"] = "s"; },
       "Bulk share package is missing attachmentRefs."},
      {"bulk with inline files", [](Json& p) {
         // Session and references are in order, which leaves the inline list added last as the
         // only rule broken.
         p["bulkTransport"] = "webrtc_v1";
         p["bulkSessionId"] = "s";
         p["attachmentRefs"] = Json::parse(R"([{"refId":"r","fileName":"a","mimeType":"m","sizeBytes":1,
           "plaintextSha256":"00","chunkSize":1,"chunkCount":1}])");
         p["attachments"] = Json::parse(R"([{"fileName":"a","mimeType":"m","sizeBytes":1,"dataBase64":"AA=="}])");
       }, "Bulk share package must not include inline attachments."},
      {"references without bulk transport", [](Json& p) {
         // Here bulkTransport is absent and in the next row it is "tcp". Both are held to the
         // inline rules, so an unknown transport does not open the bulk path.
         p["attachmentRefs"] = Json::parse(R"([{"refId":"r","fileName":"a","mimeType":"m","sizeBytes":1,
           "plaintextSha256":"00","chunkSize":1,"chunkCount":1}])");
       }, "Inline share package must not include bulk fields."},
      {"session id without bulk transport", [](Json& p) { p["bulkSessionId"] = "s"; p["bulkTransport"] = "tcp"; },
       "Inline share package must not include bulk fields."},
  };
  for (const auto& c : cases) {
    Json p = validPackage();
    c.change(p);
    // errorOf gives "" when nothing is thrown, so a package that is wrongly accepted fails this
    // comparison too.
    EXPECT_EQ(errorOf([&] { validateSharePackage(p); }), c.error) << c.what;
  }
}

TEST(ValidateSharePackage, DropsWhatDoesNotFit) {
  Json p = validPackage();
  // nlohmann reads a list made only of pairs that start with a text as an object, so this is an
  // object of four members and `nested` is one inside it. Only the text member may survive; the
  // number, the flag and the object go.
  p["itemSnapshot"]["fields"] = {{"body", "text"}, {"pin", 1234}, {"flag", true}, {"nested", {{"a", "b"}}}};
  // The second entry lacks sizeBytes and the third has a number as fileName, so one of three is
  // kept and the package still passes.
  p["attachments"] = Json::parse(R"([{"fileName":"ok","mimeType":"text/plain","sizeBytes":2,"dataBase64":"aGk="},
    {"fileName":"no size","mimeType":"text/plain","dataBase64":"aGk="},
    {"fileName":3,"mimeType":"text/plain","sizeBytes":2,"dataBase64":"aGk="}])");
  // An empty list must be read as absent. If it counted as a bulk member, this inline package
  // would be refused instead.
  p["attachmentRefs"] = Json::array();
  // Optional members of the wrong type are dropped, unlike createdAt, where a text is refused.
  p["senderKeyDid"] = 7;
  p["expiresAt"] = "tomorrow";
  p["unknown"] = "dropped";
  const SharePackage checked = validateSharePackage(p);
  EXPECT_EQ(checked.itemSnapshot.fields, (std::vector<std::pair<std::string, std::string>>{{"body", "text"}}));
  // ASSERT ends the test here when the list is absent, so the lines below never read an empty
  // optional.
  ASSERT_TRUE(checked.attachments);
  ASSERT_EQ(checked.attachments->size(), 1u);
  EXPECT_EQ(checked.attachments->front().fileName, "ok");
  EXPECT_FALSE(checked.attachmentRefs);
  EXPECT_FALSE(checked.senderKeyDid);
  EXPECT_FALSE(checked.expiresAt);
  // contains() is also true for a member that is null, so these checks prove that an absent list
  // is left out of the JSON, not written as null.
  const Json back = sharePackageToJson(checked);
  EXPECT_FALSE(back.contains("unknown"));
  EXPECT_FALSE(back.contains("attachmentRefs"));

  // Only broken entries: the list goes as a whole.
  p["attachments"] = Json::parse(R"([{"fileName":"x"}])");
  EXPECT_FALSE(validateSharePackage(p).attachments);
}

// Follows a bulk package from the check, through the joining with its received files, to the plain
// inline package that results.
TEST(ValidateSharePackage, BulkPackageAndItsAssembly) {
  Json p = validPackage();
  p["bulkTransport"] = "webrtc_v1";
  p["bulkSessionId"] = "session-1";
  // Three bytes with chunks of 1048576 bytes make one chunk, so sizeBytes, chunkSize and
  // chunkCount agree.
  p["attachmentRefs"] = Json::parse(R"([{"refId":"r1","fileName":"a.bin","mimeType":"application/octet-stream",
    "sizeBytes":3,"plaintextSha256":"ab","chunkSize":1048576,"chunkCount":1}])");
  const SharePackage bulk = validateSharePackage(p);
  EXPECT_EQ(bulk.bulkTransport, "webrtc_v1");
  // No file against one reference: the joining refuses a list that does not match the manifest.
  EXPECT_EQ(errorOf([&] { assembleBulkSharePackage(bulk, {}); }), "Assembled attachments do not match the bulk manifest.");
  // Name, type and size repeat the reference, and four base64 characters without padding carry
  // exactly the three bytes stated.
  const SharePackage joined = assembleBulkSharePackage(bulk, {{"a.bin", "application/octet-stream", 3, "AAEC"}});
  // All three bulk members must be gone, since an inline package that still carries a session id
  // or references is refused.
  EXPECT_FALSE(joined.bulkTransport || joined.bulkSessionId || joined.attachmentRefs);
  ASSERT_TRUE(joined.attachments);
  // The joined package must pass the same check as one that came in inline, and come back equal
  // after a trip through JSON.
  EXPECT_EQ(validateSharePackage(sharePackageToJson(joined)), joined);
}

TEST(SharePackageSize, JsonBytesAndDisplay) {
  // The title is three characters but five bytes in UTF-8, so a size counted in characters would
  // come out two too small.
  const ItemSnapshot snapshot{"note", "\xc3\xa9t\xc3\xa9", {{"body", "x"}}};
  const std::size_t size = sharePackageByteSize(snapshot, {}, "file", 1700000000000);
  // The members stand in alphabetical order because nlohmann::json sorts its keys by default. The
  // title sits in an ordinary literal, as a raw one would keep the backslashes as text.
  const std::string expected =
      std::string(R"({"createdAt":1700000000000,"itemSnapshot":{"category":"note","fields":{"body":"x"},"title":")") +
      "\xc3\xa9t\xc3\xa9" + R"("},"mode":"file","schemaVersion":1})";
  EXPECT_EQ(size, expected.size());
  EXPECT_GT(sharePackageByteSize(snapshot, {{"a", "b", 1, "AA=="}}, "file", 1700000000000), size);

  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Each unit starts exactly at its power of 1024. The unit is chosen before rounding: 1048575 /
  // 1024 is 1023.999, shown as "1024.0 KB" and not as "1.0 MB".
  const Case cases[] = {{0, "0 B"},         {1023, "1023 B"},     {1024, "1.0 KB"},
                        {1536, "1.5 KB"},   {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                        {10485760, "10.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(QuickSend, TextPackage) {
  // A title of spaces counts as none and gets the default, while the text loses its outer white
  // space.
  const SharePackage p = buildQuickSendTextPackage("  ", "  hello \n", 5);
  EXPECT_EQ(p.mode, "link");
  EXPECT_EQ(p.createdAt, 5);
  EXPECT_EQ(p.itemSnapshot, (ItemSnapshot{"note", "Shared note", {{"body", "hello"}}}));
  EXPECT_EQ(buildQuickSendTextPackage(" Plan ", "b", 5).itemSnapshot.title, "Plan");
  // The title does not stand in for the text: white space alone is refused even with a title
  // given.
  EXPECT_EQ(errorOf([] { buildQuickSendTextPackage("t", " \t", 5); }), "Text is required.");
}

TEST(QuickSend, FileLimitsAndTitles) {
  // The type is left empty so that the rows also exercise the fallback to
  // application/octet-stream.
  const auto file = [](const char* name, std::size_t size) { return QuickSendFile{name, "", Bytes(size, 1)}; };
  struct Case {
    const char* what;
    std::string title;
    std::vector<QuickSendFile> files;
    // Null marks a row that must succeed; only then is expectedTitle compared.
    const char* error;
    const char* expectedTitle;
  };
  // Both limits are inclusive: 5 * 1024 * 1024 = 5242880 bytes for one file and twice that,
  // 10485760, for all. The rows sit on each limit and one byte above it. In the 10,485,761 row
  // each file is within its own limit, so only the total can refuse it.
  const std::vector<Case> cases = {
      {"no file", "", {}, "At least one file is required.", nullptr},
      {"5,242,880 bytes", "", {file("a.bin", 5242880)}, nullptr, "a.bin"},
      {"5,242,881 bytes", "", {file("big \"one\".bin", 5242881)},
       "File \"big \"one\".bin\" is too large. Maximum size is 5 MB.", nullptr},
      {"10,485,760 in all", "", {file("a", 5242880), file("b", 5242880)}, nullptr, "2 files"},
      {"10,485,761 in all", "", {file("a", 5242880), file("b", 5242880), file("c", 1)},
       "Selected files exceed the 10 MB total limit.", nullptr},
      {"given title", "  Trip  ", {file("a", 1), file("b", 1)}, nullptr, "Trip"},
      {"one file without name", "", {file("", 1)}, nullptr, "Shared file"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(errorOf([&] { buildQuickSendFilesPackage(c.title, c.files, 9); }), c.error) << c.what;
      continue;
    }
    const SharePackage p = buildQuickSendFilesPackage(c.title, c.files, 9);
    EXPECT_EQ(p.itemSnapshot.title, c.expectedTitle) << c.what;
    EXPECT_EQ(p.mode, "file");
    // The body field is present though empty, so the snapshot keeps the same shape as that of a
    // text package.
    EXPECT_EQ(p.itemSnapshot.fields, (std::vector<std::pair<std::string, std::string>>{{"body", ""}}));
    ASSERT_TRUE(p.attachments);
    ASSERT_EQ(p.attachments->size(), c.files.size());
    EXPECT_EQ(p.attachments->front().mimeType, "application/octet-stream");
    EXPECT_EQ(p.attachments->front().sizeBytes, static_cast<std::int64_t>(c.files.front().bytes.size()));
  }
  // errorOf returns only the message, so the error code needs its own catch. ADD_FAILURE reports
  // the case where nothing is thrown.
  try {
    buildQuickSendFilesPackage("", {file("x", 5242881)}, 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kQuickSendPerFileTooLargeCode);
  }
}

}  // namespace
}  // namespace obx::core::sharing
