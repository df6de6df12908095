// Attachments through the engine's commands on a fresh data folder: the size limit in chunks, the
// stored hash against sha256sum, streamed files the user picked, a lost chunk, a failed add that
// leaves nothing behind and the upkeep of file fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/running_program_for_tests.h"
#include "core/util/encoding.h"

namespace obx::app {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// The system's own tool computes the hash, so the engine's hashing is not checked against itself.
// Its output starts with 64 hex digits followed by the file name, hence the cut. If the tool
// cannot run, the result is empty and the comparison with a stored hash fails.
std::string sha256sum(const fs::path& file) {
  std::string out;
  if (FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out.substr(0, 64);
}

// A xorshift generator with a fixed seed: the same length gives the same bytes on every run, and a
// shorter pattern is the start of a longer one. The seed must not be zero, since the shifts would
// then yield zeros forever.
Bytes patternBytes(std::size_t n) {
  Bytes out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

struct AttachmentsProgram : ::testing::Test, testing::RunningProgram {
  AttachmentsProgram() : testing::RunningProgram(false) {}
  std::string vaultId;
  std::string itemId;

  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still follows, so stop() is also
    // called on a program that was never started.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    itemId = ok("assets.createAssetItem", {{"category", "note"}, {"title", "Scans"}, {"payload", Json::object()}})
                 .value("id", "");
    // An answer without an id was read as an empty string above; stopping here keeps the tests
    // from running against no item.
    ASSERT_FALSE(itemId.empty());
  }
  void TearDown() override { stop(); }

  fs::path blobDir() const { return dataDir.path() / "obx" / "vaults" / vaultId / "attachments"; }
  std::size_t blobCount() const {
    // Iterating a folder that does not exist throws, and before the first chunk is stored there
    // may be none.
    if (!fs::exists(blobDir())) return 0;
    // Counts every entry in the vault's folder, whichever item it belongs to, so a leftover of any
    // kind shows up too.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(blobDir()), fs::directory_iterator()));
  }
  Json addBytes(const std::string& name, const Bytes& bytes, const std::string& type = "application/pdf") {
    return ok("attachments.addAttachmentFromBytes", {{"assetItemId", itemId}, {"fileName", name}, {"mimeType", type},
                                                     {"dataBase64", util::base64Encode(bytes)}});
  }
  // Keeps the order of publishing and filters by prefix, so the events from creating the vault and
  // the item stay out of the comparisons.
  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("obx-vault-event")) {
      const std::string type = e["payload"].value("type", "");
      if (type.rfind("AssetAttachment", 0) == 0) out.push_back(type);
    }
    return out;
  }
};

TEST_F(AttachmentsProgram, TenMebibytesAreTenChunksAndTheHashHoldsEndToEnd) {
  const fs::path source = dataDir.path() / "scan.pdf";
  // Exactly the limit: 10 times 1048576 bytes, so the last chunk is full and no eleventh one may
  // appear.
  const Bytes bytes = patternBytes(10485760);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // engine reads it.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  // Stands in for the open dialog by accepting this one path; it has to be set before the add,
  // which would otherwise be refused.
  onCore([&] {
    engine().setPickedFileCheck([source](std::string_view path) { return path == source.string(); });
    return 0;
  });
  const Json row = ok("attachments.addAttachmentFromFile", {{"assetItemId", itemId}, {"path", source.string()}});
  EXPECT_EQ(row["chunkCount"], 10);
  EXPECT_EQ(row["sizeBytes"], 10485760);
  EXPECT_EQ(row["fileName"], "scan.pdf");
  // The command sends no type for a picked file, so this one was worked out from the name.
  EXPECT_EQ(row["mimeType"], "application/pdf");
  EXPECT_FALSE(row.contains("cekWrapCiphertext")) << "no key material for the page";
  EXPECT_EQ(row["plaintextSha256"], sha256sum(source));
  ASSERT_EQ(blobCount(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Chunk files are numbered from 0 and each is 55 bytes longer than its plaintext: 1048631 in
    // all.
    EXPECT_EQ(fs::file_size(blobDir() / (row["id"].get<std::string>() + "." + std::to_string(i) + ".bin")),
              39u + 1048576u + 16u);
  }

  const Json read = ok("attachments.readAttachment", {{"attachmentId", row["id"]}});
  const fs::path streamed = dataDir.path() / "streamed.pdf";
  // The answer is written back to disk so that the same outside tool can hash both files.
  const Bytes plain = util::base64Decode(read["dataBase64"].get<std::string>());
  std::ofstream(streamed, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()),
                                                  static_cast<std::streamsize>(plain.size()));
  EXPECT_EQ(sha256sum(streamed), sha256sum(source));

  // One byte over the limit is refused, and the count below still shows just the ten chunks of the
  // first add.
  const Json tooLarge = error("attachments.addAttachmentFromBytes",
                              {{"assetItemId", itemId}, {"fileName", "big.pdf"},
                               {"dataBase64", util::base64Encode(patternBytes(10485761))}});
  EXPECT_EQ(tooLarge["message"], "File must be 10 MB or smaller.");
  EXPECT_EQ(blobCount(), 10u);
}

TEST_F(AttachmentsProgram, RefusalsAndTheirTexts) {
  const std::string other = (dataDir.path() / "other.pdf").string();
  // The file really exists, so its refusal below comes from the check for picked files and not
  // from a failed open.
  std::ofstream(other) << "%PDF";
  // Each case has one thing wrong and is otherwise valid: "aGk=" is two bytes, so the rows using
  // it cannot fail as empty.
  const struct {
    const char* command;
    Json args;
    const char* message;
  } cases[] = {
      {"attachments.addAttachmentFromBytes", {{"assetItemId", itemId}, {"fileName", "a.pdf"}, {"dataBase64", ""}},
       "File is empty."},
      {"attachments.addAttachmentFromBytes",
       {{"assetItemId", itemId}, {"fileName", "notes.txt"}, {"mimeType", "text/plain"}, {"dataBase64", "aGk="}},
       "Only PDF and image files (JPEG, PNG, WebP, GIF) are supported. If you picked a valid file, try renaming it "
       "with the correct extension."},
      {"attachments.addAttachmentFromBytes", {{"assetItemId", "nope"}, {"fileName", "a.pdf"}, {"dataBase64", "aGk="}},
       "Asset not found."},
      {"attachments.addAttachmentFromFile", {{"assetItemId", itemId}, {"path", other}},
       "Only a file chosen in the open dialog can be attached."},
      {"attachments.deleteAttachment", {{"attachmentId", "00000000-0000-4000-8000-000000000000"}},
       "Attachment not found."},
      {"attachments.readAttachment", {{"attachmentId", "00000000-0000-4000-8000-000000000000"}},
       "Attachment not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.command, c.args), c.message) << c.command;
  // Checked after the whole table: no refused call may leave a chunk or an event behind.
  EXPECT_EQ(blobCount(), 0u);
  EXPECT_TRUE(eventTypes().empty());

  // With an empty type the extension decides, in capitals too; the bytes are a mere pattern, so
  // the content cannot be the source of the type.
  const Json photo = addBytes("PHOTO.JPG", patternBytes(10), "");
  EXPECT_EQ(photo["mimeType"], "image/jpeg");
}

TEST_F(AttachmentsProgram, AMissingChunkReadsAsDataNotFound) {
  // Five bytes over one mebibyte gives a full chunk 0 and a chunk 1 of five bytes.
  const Json row = addBytes("two.pdf", patternBytes(1048576 + 5));
  ASSERT_EQ(row["chunkCount"], 2);
  // Only the second chunk goes. The first is still intact, so the read must fail as a whole
  // instead of returning the part it could decrypt.
  fs::remove(blobDir() / (row["id"].get<std::string>() + ".1.bin"));
  EXPECT_EQ(errorOf("attachments.readAttachment", {{"attachmentId", row["id"]}}), "Attachment data not found.");
}

TEST_F(AttachmentsProgram, AFailedAddLeavesNoChunks) {
  // The trigger makes the database refuse the attachment's row, which puts the failure after the
  // chunks are written, where cleaning up matters.
  onCore([&] {
    engine().sqlClient().openVaultDb(vaultId).execute(
        "CREATE TRIGGER refuse_attachment BEFORE INSERT ON asset_attachments BEGIN SELECT RAISE(ABORT, 'refused'); END");
    return 0;
  });
  // Three chunks, the last of one byte, are stored before the row is refused.
  const Json e = error("attachments.addAttachmentFromBytes", {{"assetItemId", itemId}, {"fileName", "three.pdf"},
                                                              {"dataBase64", util::base64Encode(patternBytes(2 * 1048576 + 1))}});
  EXPECT_EQ(e["code"], "constraint_failed");
  EXPECT_EQ(blobCount(), 0u);
  // Events belong to a stored attachment, so a refused row publishes none, not even for the chunks
  // that were written for a while.
  EXPECT_TRUE(eventTypes().empty());
}

TEST_F(AttachmentsProgram, DeletingRemovesRowChunksAndPublishes) {
  const Json a = addBytes("a.pdf", patternBytes(100));
  const Json b = addBytes("b.png", patternBytes(100), "image/png");
  EXPECT_EQ(ok("attachments.getItemAttachments", {{"assetItemId", itemId}}).size(), 2u);
  ok("attachments.deleteAttachment", {{"attachmentId", a["id"]}});
  // Comparing with the row the add returned shows that the other attachment is still there and
  // unchanged.
  EXPECT_EQ(ok("attachments.listItemAttachments", {{"assetItemId", itemId}}), Json::array({b}));
  EXPECT_EQ(blobCount(), 1u);
  // Each add publishes its creation before its stored chunks, and the delete adds a single event
  // at the end.
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"AssetAttachmentCreated", "AssetAttachmentBlobStored",
                                                     "AssetAttachmentCreated", "AssetAttachmentBlobStored",
                                                     "AssetAttachmentDeleted"}));
}

TEST_F(AttachmentsProgram, FileFieldsFollowTheirAttachment) {
  const std::string doc =
      ok("assets.createAssetItem", {{"category", "note"},
                                    {"title", "Passport"},
                                    {"payload", Json::object()},
                                    {"extraFieldTypes", {"documentPhotoFront"}}})
          .value("id", "");
  ASSERT_FALSE(doc.empty());
  auto replace = [&](const std::string& name) {
    return ok("attachments.replaceFieldAttachment",
              {{"assetItemId", doc}, {"fieldTypeId", "documentPhotoFront"}, {"fileName", name},
               {"mimeType", "image/png"}, {"dataBase64", util::base64Encode(patternBytes(64))}});
  };
  // Decrypts the item again on every call, so each check sees what is stored now and not an
  // earlier answer.
  auto opened = [&] { return ok("assets.decryptAssetPayloadWithExtras", {{"id", doc}}); };
  // A missing field and a null one both read as null here; the last check on extraFieldTypes shows
  // that the field itself is gone.
  auto field = [&] { return opened()["payload"].value("documentPhotoFront", Json(nullptr)); };
  const Json first = replace("front.png");
  EXPECT_EQ(field(), first["id"]);
  const Json second = replace("front2.png");
  EXPECT_EQ(field(), second["id"]);
  const Json live = ok("attachments.getItemAttachments", {{"assetItemId", doc}});
  // A file field holds one attachment: the second replace removed the first file's row as well as
  // pointing the field at the new one.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["id"], second["id"]);
  // The field was added to this item only: it goes with its file.
  ok("attachments.deleteAttachment", {{"attachmentId", second["id"]}});
  EXPECT_EQ(field(), nullptr);
  EXPECT_EQ(opened()["extraFieldTypes"], Json::array());
}

}  // namespace
}  // namespace obx::app
