// Files attached to records: add (bytes the page hands over, e.g. a drop, or a file the user chose
// in the host's open dialog, streamed chunk by chunk), replace and clear a file field, delete, list,
// and read back as plaintext for a preview or a download. The content keys and the vault key stay
// in the engine.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
using core::assets::AttachmentFile;

// Starting from an explicit array makes an item without attachments answer [] rather than null.
Json attachmentRowsJson(const std::vector<core::assets::AssetAttachment>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row.toJson());
  return out;
}

// The file of {fileName, mimeType?, dataBase64}; the decoded bytes live in `holder`.
Result<AttachmentFile> bytesFile(const Call& call, std::shared_ptr<Bytes>& holder) {
  // Arguments are checked in turn, so the first bad one decides the failure and nothing is decoded
  // until all three have been read.
  auto name = call.args().text("fileName");
  if (!name) return name.failure();
  auto type = call.args().optionalText("mimeType");
  if (!type) return type.failure();
  auto data = call.args().text("dataBase64");
  if (!data) return data.failure();
  // The decoder throws on malformed text; catching it here gives the page a failure with its own
  // code.
  try {
    holder = std::make_shared<Bytes>(util::base64Decode(data.value()));
  } catch (const std::exception&) {
    return fail("invalid_attachment_data", "The file's data is not Base64.");
  }
  // The read position is shared because the reader lambda cannot change its own captures, and
  // copies of it must continue from the same place. Nothing rewinds it, so one AttachmentFile can
  // be read through once.
  auto offset = std::make_shared<std::size_t>(0);
  auto bytes = holder;
  // The size is that of the decoded bytes, not of the Base64 text: "aGk=" counts as 2. A missing
  // mimeType is passed on as an empty string.
  return AttachmentFile{name.value(), type.value().value_or(""), bytes->size(),
                        [bytes, offset](std::span<std::uint8_t> out) {
                          // Each call hands out what fits or what is left. With 1048577 bytes and
                          // a span of 1048576, the calls return 1048576, then 1, then 0, which
                          // marks the end.
                          const std::size_t n = std::min(out.size(), bytes->size() - *offset);
                          std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(*offset), n, out.begin());
                          *offset += n;
                          return n;
                        }};
}

// A file the user chose in the open dialog, read in chunks as the encryption asks for them.
Result<AttachmentFile> pickedFile(Engine& engine, const Call& call) {
  auto path = call.args().text("path");
  if (!path) return path.failure();
  // The path comes from the page, so it is checked before the disk is touched; an unpicked path
  // gets the same answer whether or not the file exists.
  if (!engine.isPickedFile(path.value())) {
    return fail("file_not_picked", "Only a file chosen in the open dialog can be attached.");
  }
  // With an error code, file_size reports a missing file instead of throwing. The code is tested
  // after the open, so both problems end in one failure.
  std::error_code ec;
  const std::filesystem::path file(path.value());
  const auto size = std::filesystem::file_size(file, ec);
  // A stream cannot be copied, but the reader lambda that captures it may be; the shared pointer
  // also keeps the file open for as long as the reader exists.
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (ec || !*stream) return fail("file_unreadable", "Could not read the chosen file.");
  // Only the last part of the path becomes the attachment's name, and the type is left empty
  // because the dialog's path brings none.
  return AttachmentFile{file.filename().string(), "", size, [stream](std::span<std::uint8_t> out) {
                          // A final short read puts the stream in a failed state, yet gcount still
                          // tells how many bytes arrived; further reads then give 0.
                          stream->read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
                          return static_cast<std::size_t>(stream->gcount());
                        }};
}

}  // namespace

// Every handler captures the shared pointer, so the engine lives at least as long as the handlers
// do.
void registerAttachmentsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("attachments.addAttachmentFromBytes", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    std::shared_ptr<Bytes> holder;
    auto file = bytesFile(call, holder);
    if (!file) return file.failure();
    return engine->attachments().addAttachmentFromFile(item.value(), file.value()).toJson();
  });
  table.core("attachments.addAttachmentFromFile", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    auto file = pickedFile(*engine, call);
    if (!file) return file.failure();
    return engine->attachments().addAttachmentFromFile(item.value(), file.value()).toJson();
  });
  table.core("attachments.replaceFieldAttachment", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    auto field = call.args().text("fieldTypeId");
    if (!field) return field.failure();
    std::shared_ptr<Bytes> holder;
    auto file = bytesFile(call, holder);
    if (!file) return file.failure();
    return engine->attachments().replaceFieldAttachment(item.value(), field.value(), file.value()).toJson();
  });
  table.core("attachments.removeBlobFieldAttachment", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    auto field = call.args().text("fieldTypeId");
    if (!field) return field.failure();
    auto remove = call.args().optionalAny("removeExtension");
    if (!remove) return remove.failure();
    // The type is tested first because get<bool> throws on any other JSON value.
    if (remove.value() && !remove.value()->is_boolean()) return fail("invalid args `removeExtension`: a boolean");
    auto attachment = call.args().optionalText("attachmentId");
    if (!attachment) return attachment.failure();
    // Three states reach the service: true, false and not given. An absent argument stays nullopt
    // instead of being turned into false.
    const std::optional<bool> removeExtension =
        remove.value() ? std::optional<bool>(remove.value()->get<bool>()) : std::nullopt;
    const bool removed =
        engine->attachments().removeBlobFieldAttachment(item.value(), field.value(), removeExtension, attachment.value());
    return Json{{"removedExtension", removed}};
  });
  table.core("attachments.deleteAttachment", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("attachmentId");
    if (!id) return id.failure();
    engine->attachments().deleteAttachment(id.value());
    return Json(nullptr);
  });
  table.core("attachments.getItemAttachments", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    return attachmentRowsJson(engine->attachments().getItemAttachments(item.value()));
  });
  table.core("attachments.listItemAttachments", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    return attachmentRowsJson(engine->attachments().listItemAttachments(item.value()));
  });
  // The plaintext for a preview or a download, only after every chunk and the whole file's hash
  // checked out.
  table.core("attachments.readAttachment", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("attachmentId");
    if (!id) return id.failure();
    // The row is looked up first because decryption works from it, and an unknown id gets its own
    // failure code.
    const auto row = engine->attachments().getAttachmentById(id.value());
    if (!row) return fail("attachment_not_found", "Attachment not found.");
    // The whole plaintext is held in memory, and Base64 adds a third on top: 10485760 bytes become
    // 13981016 characters in the answer.
    const Bytes plain = engine->attachments().decryptAttachmentToBuffer(*row);
    return Json{{"fileName", row->fileName},
                {"mimeType", row->mimeType},
                {"sizeBytes", row->sizeBytes},
                {"dataBase64", util::base64Encode(plain)}};
  });
}

}  // namespace obx::app
