/*
 * Turns a received share message into a stored record, in two separate steps. The first picks the
 * message's form, opens its envelope or signed package, and yields a package plus, for passphrase
 * delivery, the derived share key. The second builds the payload, creates the record and then adds
 * attachments one by one, collecting failures instead of throwing them. The share key links the
 * steps: without it the delegated parts of a package are not used, and its snapshot and inline
 * attachments are taken instead. The last function goes the other way and decrypts a record's
 * attachments for sending.
 */
#include "core/sharing/share_import.h"

#include <algorithm>
#include <set>

#include "core/codec/attachment_crypto.h"
#include "core/codec/cbf_box.h"
#include "core/codec/chunk_frame.h"
#include "core/codec/payload_blob.h"
#include "core/codec/universal_link.h"
#include "core/contacts/signed_payload.h"
#include "core/crypto/crypto.h"
#include "core/events/emitters.h"
#include "core/sharing/item_snapshot.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {

namespace {

using Json = nlohmann::json;

// A missing member, a member of another type and a parent that is no object all give nullopt, so
// malformed sender JSON raises no exception here. An empty string is returned as it is, and
// callers that need text must test for it.
std::optional<std::string> textMember(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The package is dated with the time of the request, not with the envelope's own creation time.
SharePackageContext contextFor(std::string_view mode, const ShareImportRequest& request) {
  SharePackageContext context;
  context.mode = std::string(mode);
  context.createdAt = request.nowMs;
  context.senderKeyDid = request.senderKeyDid;
  return context;
}

// Only passphrase delivery fills shareKey. Open and fragment shares leave it empty, so
// importSharePackageAsItem will not follow a delegated manifest for them.
ObtainedShare openByKeyDelivery(const ShareEnvelope& envelope, const ShareImportRequest& request, std::string_view mode,
                                PassphraseAttemptThrottle& throttle, const TemplateLookup& templates) {
  const SharePackageContext context = contextFor(mode, request);
  ObtainedShare out;
  switch (envelope.keyDelivery) {
    case KeyDelivery::Open:
      out.package = openShareEnvelope(envelope, templates, context);
      break;
    case KeyDelivery::Fragment: {
      // The key comes from the link fragment alone; a typed passphrase is not considered. A
      // missing key throws before the throttle is handed on, so it does not go through the attempt
      // handling.
      const auto key = request.fragment ? shareFragmentValue(*request.fragment, "k") : std::nullopt;
      if (!key || key->empty()) throw Error(kShareKeyRequiredCode, kEnterKeyText);
      out.package = openShareEnvelopeWithKey(envelope, *key, throttle, templates, context);
      break;
    }
    case KeyDelivery::Passphrase: {
      std::optional<std::string> passphrase;
      // A typed passphrase wins over the one in the fragment. One that fails isPassphraseNonEmpty
      // counts as not typed, and the fragment's "sp" value is tried next.
      if (request.passphrase && isPassphraseNonEmpty(*request.passphrase)) passphrase = request.passphrase;
      if (!passphrase && request.fragment) passphrase = shareFragmentValue(*request.fragment, "sp");
      if (!passphrase || passphrase->empty()) throw Error(kSharePassphraseRequiredCode, kEnterPassphraseText);
      out.package = openShareEnvelopeWithPassphrase(envelope, *passphrase, throttle, templates, context);
      // Derived after the box opened, so a wrong passphrase costs one attempt and one derivation.
      out.shareKey = deriveSharePassphraseKey(*passphrase, envelope.cbfBoxBytes);
      break;
    }
  }
  return out;
}

// An unknown category gives an empty template instead of an error, so a plain snapshot can still
// be converted. delegatedPayload is stricter and refuses such a category.
Json templateOf(templates::CategoryTemplateStore& store, std::string_view category) {
  if (auto templ = store.findBySlug(category)) return *templ;
  return Json::object();
}

// Used on digests sent as hex, so that upper-case digits still match the lower-case form computed
// here. The lambda takes unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only JSON integers count: 3 is read, while 3.0 and "3" give the fallback, just as a missing
// member does.
int64_t intMember(const Json& object, const char* key, int64_t fallback = 0) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  return it->get<int64_t>();
}

// The payload a delegated sidecar holds: opened with the record's content key (unwrapped by the
// share key), checked against the sender's digest, then decoded strictly.
Json delegatedPayload(const ShareImportContext& context, const Json& delegation, std::string_view category,
                      const crypto::SecretBytes& shareKey, const RelayBlobSource& relayBlobs) {
  // All four members are required before any blob is looked up or key unwrapped, so an incomplete
  // delegation fails with the integrity error and not halfway through.
  const auto sidecarId = textMember(delegation, "fullPayloadSidecarRelayId");
  const auto wrapCiphertext = textMember(delegation, "itemCekWrapCiphertext");
  const auto wrapIv = textMember(delegation, "itemCekWrapIv");
  const auto digest = textMember(delegation, "payloadPlaintextSha256");
  if (!sidecarId || !wrapCiphertext || !wrapIv || !digest) throw Error(kSharePayloadIntegrityCode, kPayloadIntegrityText);
  const Bytes sidecar = relayBlobs(*sidecarId);
  const crypto::SecretBytes cek = codec::unwrapContentKey(shareKey.view(), {*wrapCiphertext, *wrapIv});
  codec::CbfOpenOptions options;
  // The option is set from a view of cek, so cek has to stay alive until openCbfBox has returned.
  options.itemCek = cek.view();
  Bytes opened;
  // Whatever goes wrong while opening the box is reported as the one integrity error. Unwrapping
  // the content key happens outside this block, so its errors reach the caller unchanged.
  try {
    opened = codec::openCbfBox(codec::createCbfCrypto(), sidecar, options).payloadBytes;
  } catch (const std::exception&) {
    throw Error(kSharePayloadIntegrityCode, kPayloadIntegrityText);
  }
  if (!context.templates.findBySlug(category)) throw Error(kUnknownCategoryTemplateCode, kUnknownShareCategoryText);
  // The digest covers the decrypted blob bytes as they stand, so it is compared before the decoder
  // interprets them.
  if (codec::sha256Hex(opened) != lower(*digest)) throw Error(kSharePayloadIntegrityCode, kPayloadIntegrityText);
  codec::PayloadBlobExpectation expectation;
  expectation.payloadKind = codec::kPayloadKindRecord;
  expectation.registryVersion = codec::kDefaultRegistryVersion;
  expectation.templateFields = context.templates.codecFieldsForCategory(category);
  expectation.strictExtensions = true;
  return codec::decodePayloadBlob(context.templates.fieldRegistry(), expectation, opened).payload;
}

// Call this only once the row and its chunks are stored, since the events announce both. The
// created event goes out before the blob event.
void publishStored(const ShareImportContext& context, const assets::AssetAttachment& row) {
  events::emitAssetAttachmentCreated(context.bus, context.vaultId, row.toEventJson());
  events::emitAssetAttachmentBlobStored(context.bus, context.vaultId, Json(row.id), Json(row.assetItemId),
                                        Json(row.sizeBytes), Json(context.now()));
}

// One delegated attachment: its chunks fetched in index order, each re-sealed under the new id, the
// plaintext digest checked before anything is stored.
assets::AssetAttachment importDelegatedAttachment(const ShareImportContext& context, const std::string& itemId,
                                                  std::vector<Json> entries, const crypto::SecretBytes& shareKey,
                                                  const RelayBlobSource& relayBlobs) {
  // Entries may arrive in any order: 2, 0, 1 becomes 0, 1, 2. A missing index counts as 0.
  // Duplicates survive the sort but fail the place check in the loop: with 0, 1, 1 the entry at
  // position 2 says 1.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return intMember(a, "chunkIndex") < intMember(b, "chunkIndex");
  });
  // The attachment's name, type, sizes, digest and key wrap are read from the entry with the
  // lowest index alone. The list must not be empty; the caller makes a group only when it has an
  // entry to put in it.
  const Json& first = entries.front();
  const auto wrapCiphertext = textMember(first, "cekWrapCiphertext");
  const auto wrapIv = textMember(first, "cekWrapIv");
  const crypto::SecretBytes cek =
      codec::unwrapContentKey(shareKey.view(), {wrapCiphertext.value_or(""), wrapIv.value_or("")});
  // The sender's content key is kept and only wrapped anew under the vault key. The chunks below
  // are re-sealed with that same key, so later reads need the vault key and no longer the share
  // key.
  const auto rewrap = codec::wrapContentKey(context.vaultKey.bytes(), cek.view());

  assets::AssetAttachment row;
  row.id = context.newId();
  row.assetItemId = itemId;
  row.fileName = textMember(first, "fileName").value_or("attachment");
  row.mimeType = textMember(first, "mimeType").value_or("application/octet-stream");
  row.sizeBytes = intMember(first, "sizeBytes");
  row.blobIv = "";
  row.cekWrapCiphertext = rewrap.ciphertextB64;
  row.cekWrapIv = rewrap.ivB64;
  row.chunkSize = intMember(first, "chunkSize", static_cast<int64_t>(codec::kAttachmentChunkSize));
  // The default of 1 lets a lone entry without index or count pass as a complete attachment of one
  // chunk.
  row.chunkCount = intMember(first, "chunkCount", 1);
  row.plaintextSha256 = lower(textMember(first, "plaintextSha256").value_or(""));
  row.createdAt = row.updatedAt = context.now();
  // This must come before the narrowing cast, where a count of 0x100000000 would turn into 0.
  // Requiring as many entries as chunks also keeps entries[index] within bounds in the loop.
  if (row.chunkCount <= 0 || row.chunkCount > 0xFFFFFFFFLL || static_cast<int64_t>(entries.size()) != row.chunkCount) {
    throw Error("Attachment chunk index mismatch.");
  }
  const auto count = static_cast<std::uint32_t>(row.chunkCount);
  std::vector<Bytes> frames;
  frames.reserve(entries.size());
  crypto::Sha256 hash;
  Bytes plaintext;
  for (std::uint32_t index = 0; index < count; ++index) {
    const Json& entry = entries[index];
    // A single entry without an index is the whole attachment's one chunk.
    if (intMember(entry, "chunkIndex") != static_cast<int64_t>(index)) throw Error("Attachment chunk index mismatch.");
    const auto blobId = textMember(entry, "blobRelayId");
    if (!blobId) throw Error(kBlobDownloadFailedCode, kBlobDownloadFailedText);
    const Bytes fetched = relayBlobs(*blobId);
    frames.push_back(resealDelegatedChunk(cek.view(), fetched, row.id, index, count, plaintext));
    // The buffer is reused for the next chunk, so each chunk is hashed right away. Because the
    // loop runs in index order, the hash covers the whole attachment without holding all of its
    // plaintext at once.
    hash.update(plaintext);
  }
  // A digest the sender left out was stored as an empty string, which never equals 64 hex digits,
  // so such an attachment is refused.
  if (util::hexEncode(hash.finish()) != row.plaintextSha256) throw Error("Attachment plaintext hash mismatch.");
  assets::storeAttachmentWithChunks(context.sql.openVaultDb(context.vaultId), context.blobs, context.vaultId, row,
                                    frames);
  {
    // The change is recorded only after the row and frames are stored; if storing throws, neither
    // a sync change nor an event follows.
    const auto session = context.sql.openVaultDb(context.vaultId);
    context.sync.recordChange(session, context.vaultId);
  }
  publishStored(context, row);
  return row;
}

// An inline attachment sealed under a fresh content key, in chunks of the attachment chunk size. Its
// type is kept as the sender gave it: the received file is stored, not chosen from this device.
assets::AssetAttachment importInlineAttachment(const ShareImportContext& context, const std::string& itemId,
                                               const InlineAttachment& attachment) {
  const Bytes bytes = util::base64Decode(attachment.dataBase64);
  assets::AssetAttachment row;
  row.id = context.newId();
  // The id is chosen first because the encryption takes it as input, and readAttachmentsForShare
  // passes the stored row.id when decrypting. Giving the row another id after this call would
  // break that pairing.
  const codec::EncryptedAttachmentBytes sealed = codec::encryptAttachmentBytes(row.id, bytes);
  const auto wrap = codec::wrapContentKey(context.vaultKey.bytes(), sealed.rawCekBytes.view());
  row.assetItemId = itemId;
  row.fileName = attachment.fileName;
  row.mimeType = attachment.mimeType.empty() ? "application/octet-stream" : attachment.mimeType;
  // The size is counted from the decoded bytes; the size the sender states in the attachment is
  // not used.
  row.sizeBytes = static_cast<int64_t>(bytes.size());
  row.blobIv = sealed.encrypted.blobIvB64;
  row.cekWrapCiphertext = wrap.ciphertextB64;
  row.cekWrapIv = wrap.ivB64;
  row.chunkSize = sealed.encrypted.chunkSize;
  row.chunkCount = sealed.encrypted.chunkCount;
  row.plaintextSha256 = sealed.encrypted.plaintextSha256;
  row.createdAt = row.updatedAt = context.now();
  const auto session = context.sql.openVaultDb(context.vaultId);
  assets::storeAttachmentWithChunks(session, context.blobs, context.vaultId, row, sealed.encrypted.chunks);
  context.sync.recordChange(session, context.vaultId);
  publishStored(context, row);
  return row;
}

}  // namespace

// A name present without a value, as in "k=", is treated like a missing one, so callers ask for
// the key or passphrase instead of trying an empty one.
std::optional<std::string> shareFragmentValue(std::string_view fragment, std::string_view name) {
  auto value = codec::searchParam(fragment, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// These tests mirror the order in importSharedAssetMessage: a share file or an embedded envelope
// takes precedence there, so no download is asked for. Keep the two in step, or a body may be
// fetched needlessly or fail for lack of bytes.
std::optional<std::string> hostedRelayShareId(const Json& body) {
  if (!body.is_object() || body.contains("shareFileJson")) return std::nullopt;
  if (textMember(body, "shareMode") != std::optional<std::string>("hosted")) return std::nullopt;
  // An envelope member set to null counts as absent. The contains test must come first, because
  // operator[] on a const JSON object requires the key to exist.
  if (body.contains("shareFileEnvelopeJson") && !body["shareFileEnvelopeJson"].is_null()) return std::nullopt;
  auto id = textMember(body, "relayShareId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

ObtainedShare importSharedAssetMessage(const ShareImportRequest& request, PassphraseAttemptThrottle& throttle,
                                       const TemplateLookup& templates, const SignedShareOpener& openSigned) {
  static const Json kEmpty = Json::object();
  // A null pointer or a body that is no object is replaced by an empty object, so the member tests
  // below have an object to work on. It is static because body is a reference that must stay valid
  // throughout.
  const Json& body = request.body && request.body->is_object() ? *request.body : kEmpty;
  const auto mode = textMember(body, "shareMode");

  // 1. Share file.
  if (mode == std::optional<std::string>("file") || body.contains("shareFileJson")) {
    // The presence of shareFileJson is enough to get here, whatever the mode says. Once here,
    // missing or empty text is an error and no other form is tried.
    const auto text = textMember(body, "shareFileJson");
    if (!text || text->empty()) throw Error(kInvalidShareFileCode, kShareFileMissingText);
    const ShareEnvelope envelope = shareEnvelopeFromShareFileText(*text, request.nowMs);
    return openByKeyDelivery(envelope, request, "file", throttle, templates);
  }
  // 2. Inline link or hosted link.
  if (mode == std::optional<std::string>("hosted") || mode == std::optional<std::string>("inline")) {
    std::optional<ShareEnvelope> envelope;
    if (body.contains("shareFileEnvelopeJson") && !body["shareFileEnvelopeJson"].is_null()) {
      // An embedded envelope is preferred for both modes, and downloaded bytes are used only for
      // hosted. An inline body without an envelope ends in the error below.
      envelope = shareEnvelopeFromJson(body["shareFileEnvelopeJson"]);
    } else if (*mode == "hosted" && hostedRelayShareId(body)) {
      if (!request.hostedShareBytes) throw Error(kInvalidShareEnvelopeCode, kShareEnvelopeMissingText);
      envelope = shareEnvelopeFromBytes(*request.hostedShareBytes, request.nowMs);
    }
    if (!envelope) throw Error(kInvalidShareEnvelopeCode, kShareEnvelopeMissingText);
    return openByKeyDelivery(*envelope, request, "link", throttle, templates);
  }
  // 3. Signed vault-to-vault share.
  if (const auto message = contacts::v2vCiphertextFromJson(body)) {
    if (!request.senderKeyDid || request.senderKeyDid->empty()) throw Error(kShareImportFailedCode, kNoSenderKeyDidText);
    const Json packageJson = openSigned(*request.senderKeyDid, *message);
    ObtainedShare out;
    // The signature vouches for the sender, not for the shape of the JSON, so the package is still
    // validated. This is the only path that sets senderVerified, and it leaves shareKey empty.
    out.package = validateSharePackage(packageJson);
    out.senderVerified = true;
    return out;
  }
  throw Error(kShareImportFailedCode, kMissingPayloadText);
}

std::vector<std::string> delegatedBlobIds(const SharePackage& package) {
  std::vector<std::string> out;
  if (!package.delegatedManifest || !package.delegatedManifest->is_object()) return out;
  const Json& manifest = *package.delegatedManifest;
  std::set<std::string> seen;
  // The set drops repeats while the vector keeps first-seen order: sidecar a followed by chunks b,
  // a, c gives a, b, c. Missing and empty ids are left out here and only fail during the import.
  auto add = [&](const std::optional<std::string>& id) {
    if (id && !id->empty() && seen.insert(*id).second) out.push_back(*id);
  };
  if (const auto it = manifest.find("itemPayloadDelegation"); it != manifest.end()) {
    add(textMember(*it, "fullPayloadSidecarRelayId"));
  }
  if (const auto it = manifest.find("attachmentDelegations"); it != manifest.end() && it->is_array()) {
    for (const auto& entry : *it) add(textMember(entry, "blobRelayId"));
  }
  return out;
}

Bytes resealDelegatedChunk(ByteView contentKey, ByteView fetchedFrame, std::string_view attachmentId,
                           std::uint32_t chunkIndex, std::uint32_t chunkCount, Bytes& plaintextOut) {
  const codec::ChunkFrameHeader header = codec::readChunkFrameHeader(fetchedFrame);
  // Index and count must both match, so a chunk cannot stand in for another place or come from a
  // split of another length. The check reads the header alone and runs before decryption.
  if (header.chunkIndex != chunkIndex || header.chunkCount != chunkCount) {
    throw Error("Attachment chunk index mismatch.");
  }
  codec::openChunkFrameInto(contentKey, fetchedFrame, plaintextOut);
  return codec::encryptChunkFrame(contentKey, attachmentId, chunkIndex, chunkCount, plaintextOut);
}

ImportedShare importSharePackageAsItem(const ShareImportContext& context, const SharePackage& package,
                                       const std::optional<crypto::SecretBytes>& shareKey,
                                       const std::optional<assets::ItemOrigin>& origin,
                                       const RelayBlobSource& relayBlobs) {
  const ItemSnapshot& snapshot = package.itemSnapshot;
  // The snapshot's payload is built in every case and stands as the fallback when the manifest has
  // no itemPayloadDelegation object.
  Json payload = sharedSnapshotToPayload(templateOf(context.templates, snapshot.category), snapshot);
  const Json* manifest =
      package.delegatedManifest && package.delegatedManifest->is_object() ? &*package.delegatedManifest : nullptr;
  // Both a manifest and a share key are needed. With a manifest but no key, the import goes on
  // with the snapshot and the inline attachments; with both, inline attachments are not read.
  const bool delegated = manifest != nullptr && shareKey.has_value();
  if (delegated) {
    if (const auto it = manifest->find("itemPayloadDelegation"); it != manifest->end() && it->is_object()) {
      payload = delegatedPayload(context, *it, snapshot.category, *shareKey, relayBlobs);
    }
  }
  // A title made only of white space is empty after trimming and gets the default.
  std::string title(util::trimJsWhiteSpace(snapshot.title));
  if (title.empty()) title = kSharedItemTitle;
  assets::ItemOrigin itemOrigin = origin.value_or(assets::ItemOrigin{"share_import", Json::object()});

  ImportedShare out;
  // Everything that should stop the import must happen above this call. From here on the record
  // exists, and attachment errors are only noted in skipped.
  out.item = context.items.createAssetItem(snapshot.category, title, payload, {}, {}, itemOrigin);

  // Attachments: each one stands alone; a failure leaves the record without that attachment.
  if (delegated) {
    // The map sorts by id, so the order of first appearance is kept apart: entries for b, a, b
    // give the order b, a, with two chunks under b. Entries without an attachmentId all fall into
    // one group under the empty id.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Json>> groups;
    if (const auto it = manifest->find("attachmentDelegations"); it != manifest->end() && it->is_array()) {
      for (const auto& entry : *it) {
        const std::string id = textMember(entry, "attachmentId").value_or("");
        if (!groups.count(id)) order.push_back(id);
        groups[id].push_back(entry);
      }
    }
    for (const auto& id : order) {
      const auto& entries = groups[id];
      // The whole group is skipped when one of its chunks fails, and the next group is still
      // tried.
      try {
        out.attachments.push_back(importDelegatedAttachment(context, out.item.id, entries, *shareKey, relayBlobs));
      } catch (const std::exception& e) {
        out.skipped.push_back({textMember(entries.front(), "fileName").value_or(""), e.what()});
      }
    }
  } else if (package.attachments) {
    for (const auto& attachment : *package.attachments) {
      try {
        out.attachments.push_back(importInlineAttachment(context, out.item.id, attachment));
      } catch (const std::exception& e) {
        out.skipped.push_back({attachment.fileName, e.what()});
      }
    }
  }
  return out;
}

std::vector<InlineAttachment> readAttachmentsForShare(data::VaultSqlClient& sql, const data::BlobStore& blobs,
                                                      const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      std::string_view itemId) {
  std::vector<InlineAttachment> out;
  const auto session = sql.openVaultDb(vaultId);
  for (const auto& row : assets::listAttachmentsForItem(session, itemId)) {
    if (row.deletedAt) continue;
    const std::vector<Bytes> frames = assets::readAttachmentChunks(blobs, vaultId, row);
    // Besides dropping incomplete attachments, this makes the count positive and equal to the
    // number of frames, which the cast and the frames[index] look-up below rely on.
    if (frames.empty() || static_cast<int64_t>(frames.size()) != row.chunkCount) continue;
    const crypto::SecretBytes cek = codec::unwrapContentKey(vaultKey.bytes(), {row.cekWrapCiphertext, row.cekWrapIv});
    Bytes plain;
    // A negative stored size is raised to 0 first, because converted to size_t it would ask for an
    // enormous reservation. The value only sizes the buffer; the size sent is that of the
    // decrypted bytes.
    plain.reserve(static_cast<std::size_t>(std::max<int64_t>(row.sizeBytes, 0)));
    // Exceptions are not caught in this loop, so one thrown while unwrapping or decrypting ends
    // the whole read, unlike the import, which skips the single attachment.
    codec::decryptAttachmentChunks(
        cek.view(), row.id, static_cast<std::uint32_t>(row.chunkCount), row.plaintextSha256,
        [&frames](std::uint32_t index) -> std::optional<Bytes> { return frames[index]; },
        [&plain](ByteView chunk, std::uint32_t) { plain.insert(plain.end(), chunk.begin(), chunk.end()); });
    out.push_back({row.fileName, row.mimeType, static_cast<std::int64_t>(plain.size()), util::base64Encode(plain)});
  }
  return out;
}

}  // namespace obx::core::sharing
