/*
 * Turns a share package into a sealed box and back, and wraps such boxes for files and JSON. On
 * the way out, sharePayloadFromPackage encodes the item with its category's template,
 * buildSharePackageBox seals it under the chosen key delivery, and shareEnvelopeFromBox labels the
 * result. On the way in, bytes, text or JSON become an envelope without being decrypted;
 * openSharePackageAs later opens the box and hands the payload to sharePackageFromPayload. Both
 * directions look the template up by category slug, so the reader's lookup must know the sender's
 * category. Whoever holds the plaintext payload has to wipe it, as the sealing and opening
 * functions do.
 */
#include "core/sharing/share_box.h"

#include <algorithm>
#include <map>

#include "core/codec/cbf_box.h"
#include "core/codec/payload_blob.h"
#include "core/codec/share_file.h"
#include "core/crypto/crypto.h"
#include "core/templates/field_projection.h"
#include "core/templates/field_type_registry.h"
#include "core/templates/template_packs.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;
namespace codec = core::codec;

// A delegated manifest is accepted on reading only when its kind is this text.
constexpr std::string_view kDelegatedManifestKind = "delegated_share_v1";
// Storage target of field types that hold the item's title. The title travels separately, so such
// types are not listed as extras when writing and are not turned into snapshot fields when
// reading.
constexpr const char* kTitleTarget = "item.title";

// Shared by shareKeyDelivery and shareEnvelopeFromBytes, so that an unreadable box and an
// unreadable file are reported alike.
Error unrecognizedFormat() {
  return Error(kUnrecognizedShareFormatCode,
               "Unrecognized share format. Use an Obx " + std::string(codec::kShareFileExtension) + " export.");
}

const codec::FieldTypeDefinition* definitionOf(std::string_view type) {
  return templates::fieldTypeRegistry().getFieldTypeDefinition(type);
}

// The texts a reader keeps of a decoded field value: a non-empty text, or the JSON text of an
// object that holds at least one non-blank text.
std::optional<std::string> sharedFieldText(const Json& value) {
  // Only an empty text is dropped here; a text of blanks is kept. The blank test applies to the
  // parts of an object alone.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ? std::nullopt : std::optional(text);
  }
  if (!value.is_object()) return std::nullopt;
  // One filled part keeps the whole object, blank parts included: {"city":"Oslo","street":""} is
  // returned complete, while {"city":" "} gives nothing. Numbers or nested values do not count as
  // filled.
  for (const auto& [key, sub] : value.items())
    if (sub.is_string() && !codec::isBlankText(sub.get_ref<const std::string&>())) return value.dump();
  return std::nullopt;
}

// Bad Base64 and a wrong length give the same error. The caller owns the returned key and must
// wipe it; a key of the wrong length is wiped here before the throw.
Bytes decodeFragmentKey(std::string_view keyBase64Url) {
  Bytes key;
  try {
    key = util::base64UrlDecode(keyBase64Url);
  } catch (const Error&) {
    throw Error(kInvalidShareLinkKeyCode, "Invalid share link key.");
  }
  if (key.size() != crypto::kAesKeyBytes) {
    crypto::wipe(key);
    throw Error(kInvalidShareLinkKeyCode, "Invalid share link key.");
  }
  return key;
}

// Format failures of a box or its payload become the delivery's own text; failures that carry a
// code of their own (a payload without category, say) pass unchanged.
template <typename Open>
SharePackage openMapped(Open open, const char* code, const char* text) {
  // The code decides, not the text: an error without a code is replaced, one with a code keeps its
  // meaning. Exceptions of other types pass through untouched.
  try {
    return open();
  } catch (const Error& e) {
    if (!e.code().empty()) throw;
    throw Error(code, text);
  }
}

// Accepts Base64 as people paste it: with line breaks, in the URL alphabet or without padding. For
// example "YW I" becomes "YWI=", and "ab_-" becomes "ab/+". It does not validate; that is left to
// the decoder.
std::string normalizedBase64(std::string_view text) {
  std::string out = util::removeJsWhiteSpace(text);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace

TemplateLookup templateLookupWithBuiltins(TemplateLookup vaultTemplates) {
  // Built once, on the first call, and kept for the life of the program, which is why the returned
  // lambda can use it without capturing it. The slug is read before the template is moved from,
  // and for a repeated slug the first template stays.
  static const std::map<std::string, templates::TemplatePtr, std::less<>> builtins = [] {
    std::map<std::string, templates::TemplatePtr, std::less<>> out;
    for (auto& templ : templates::builtinResolvedTemplates()) {
      std::string slug = templ.value("slug", std::string());
      out.emplace(std::move(slug), std::make_shared<const Json>(std::move(templ)));
    }
    return out;
  }();
  // A vault template hides the built-in one with the same slug. An empty vault lookup is allowed
  // and leaves just the built-ins; an unknown slug gives null, which callers must check.
  return [vault = std::move(vaultTemplates)](std::string_view slug) -> templates::TemplatePtr {
    if (vault)
      if (auto own = vault(slug)) return own;
    auto it = builtins.find(slug);
    return it == builtins.end() ? nullptr : it->second;
  };
}

// These names are written into envelope JSON and read back by parseKeyDelivery, so the two
// functions have to change together.
std::string_view keyDeliveryName(KeyDelivery delivery) {
  switch (delivery) {
    case KeyDelivery::Passphrase:
      return "passphrase";
    case KeyDelivery::Fragment:
      return "fragment";
    case KeyDelivery::Open:
      break;
  }
  return "open";
}

std::optional<KeyDelivery> parseKeyDelivery(std::string_view name) {
  if (name == "open") return KeyDelivery::Open;
  if (name == "passphrase") return KeyDelivery::Passphrase;
  if (name == "fragment") return KeyDelivery::Fragment;
  return std::nullopt;
}

// Builds the plaintext that goes into a box; the returned bytes are unencrypted and the caller has
// to wipe them. The files are joined into one bundle, and the manifest records where each begins.
Bytes sharePayloadFromPackage(const SharePackage& package, const TemplateLookup& lookup) {
  const ItemSnapshot& snapshot = package.itemSnapshot;
  const templates::TemplatePtr templ = lookup(snapshot.category);
  if (!templ) throw Error(kUnknownCategoryTemplateCode, "Unknown category template.");

  codec::PayloadBlobInput input;
  input.payloadKind = codec::kPayloadKindShared;
  input.categorySlug = snapshot.category;
  input.templateFields = templates::codecTemplateFields(*templ);
  input.payload = Json::object();
  input.payload["title"] = snapshot.title;
  for (const auto& field : snapshot.fields) {
    const std::string& key = field.first;  // named, not bound: clang 14 lambdas cannot capture bindings
    const std::string& text = field.second;
    const codec::FieldTypeDefinition* def = definitionOf(key);
    // Snapshots hold object fields as JSON text, so the text is parsed back into an object here. A
    // text that does not parse to an object is sent as plain text instead of failing the share.
    // sharedFieldText does the reverse on reading.
    if (def && def->dataKind == "object") {
      util::JsonParse parsed = util::parseBoundedJson(text);
      input.payload[key] = parsed && parsed.value.is_object() ? std::move(parsed.value) : Json(text);
    } else {
      input.payload[key] = text;
    }
    // A field the template does not place travels as an extra field type, as records keep theirs.
    const bool placed = std::any_of(input.templateFields.begin(), input.templateFields.end(),
                                    [&](const codec::TemplateField& f) { return f.type == key; });
    if (def && def->storageTarget != kTitleTarget && !placed && input.extraFieldTypes.size() < codec::kMaxFieldSetExtras)
      input.extraFieldTypes.push_back(key);
  }

  Bytes bundle;
  // The bundle carries either the delegated manifest or the attached files; with a manifest
  // present the attachments are not written. The manifest travels as a file with a reserved name,
  // by which the reader recognizes it.
  if (package.delegatedManifest) {
    const std::string manifest = package.delegatedManifest->dump();
    input.attachmentManifest.push_back(
        {std::string(kDelegatedManifestFileName), std::string(kDelegatedManifestMimeType), manifest.size(), 0});
    bundle.assign(manifest.begin(), manifest.end());
  } else if (package.attachments) {
    for (const auto& file : *package.attachments) {
      Bytes bytes;
      try {
        bytes = util::base64Decode(file.dataBase64);
      } catch (const Error& e) {
        throw Error(kInvalidSharePackageCode, e.what());
      }
      // The offset is the bundle's length before this file is appended, so the entry must be added
      // first. Files of 3 and 5 bytes get offsets 0 and 3 in a bundle of 8. The size is that of
      // the decoded bytes, not the one the attachment declares.
      input.attachmentManifest.push_back({file.fileName, file.mimeType, bytes.size(), bundle.size()});
      bundle.insert(bundle.end(), bytes.begin(), bytes.end());
      crypto::wipe(bytes);
    }
  }
  try {
    Bytes blob = codec::encodePayloadBlob(templates::fieldTypeRegistry(), input);
    Bytes payload = codec::encodeSharePayload({snapshot.title, blob, bundle});
    crypto::wipe(blob);
    crypto::wipe(bundle);
    return payload;
  } catch (const Error& e) {
    crypto::wipe(bundle);
    // The codec's refusals (a title over 255 bytes, a file name over 255 bytes) keep their text.
    throw Error(kInvalidSharePayloadCode, e.what());
  }
}

SharePackage sharePackageFromPayload(ByteView payload, const TemplateLookup& lookup, const SharePackageContext& context) {
  const codec::FieldRegistry& registry = templates::fieldTypeRegistry();
  const codec::DecodedSharePayload shared = codec::decodeSharePayload(registry, payload);
  // The blob cannot be decoded without the template's fields, but the template is found through
  // the category inside the blob. This reader takes the category off the front, and
  // decodePayloadBlob then goes over the same bytes from the start.
  codec::CbfReader header(shared.payloadBlob);
  header.readBytes(4);  // payload kind, format version, registry version
  const std::optional<std::string> slug = codec::readCbfCategory(header);
  if (!slug) throw Error(kInvalidSharePayloadCode, "Share payload is missing category.");
  const templates::TemplatePtr templ = lookup(*slug);
  if (!templ) throw Error(kInvalidSharePayloadCode, "Unknown category in share payload.");

  codec::PayloadBlobExpectation expectation;
  expectation.payloadKind = codec::kPayloadKindShared;
  expectation.templateFields = templates::codecTemplateFields(*templ);
  expectation.strictExtensions = false;
  const codec::DecodedPayloadBlob blob = codec::decodePayloadBlob(registry, expectation, shared.payloadBlob);

  SharePackage out;
  out.mode = context.mode;
  out.createdAt = context.createdAt;
  out.senderKeyDid = context.senderKeyDid;
  out.expiresAt = context.expiresAt;
  out.itemSnapshot.category = *slug;
  // Template fields come first and extras after them, which sets the order of the snapshot's
  // fields.
  std::vector<std::string> types;
  for (const auto& field : expectation.templateFields) types.push_back(field.type);
  if (blob.extraFieldTypes) types.insert(types.end(), blob.extraFieldTypes->begin(), blob.extraFieldTypes->end());
  for (const auto& type : types) {
    const codec::FieldTypeDefinition* def = definitionOf(type);
    if (!def || def->storageTarget == kTitleTarget) continue;
    // A type listed twice, say by the template and again as an extra, is taken once; a second
    // entry would show the same value twice.
    if (std::any_of(out.itemSnapshot.fields.begin(), out.itemSnapshot.fields.end(),
                    [&](const auto& f) { return f.first == type; }))
      continue;
    auto it = blob.payload.find(type);
    if (it == blob.payload.end()) continue;
    if (auto text = sharedFieldText(*it)) out.itemSnapshot.fields.emplace_back(type, std::move(*text));
  }

  // The title comes from the share payload, then from the blob, then from a fixed text, with blank
  // titles treated as missing. The view points into the decoded data, so it is copied into the
  // snapshot before that goes away.
  std::string_view title = shared.title ? util::trimJsWhiteSpace(*shared.title) : std::string_view();
  if (title.empty() && blob.payload.contains("title") && blob.payload["title"].is_string())
    title = util::trimJsWhiteSpace(blob.payload["title"].get_ref<const std::string&>());
  out.itemSnapshot.title = title.empty() ? "Shared item" : std::string(title);

  if (blob.attachmentManifest) {
    const ByteView bundle = shared.attachmentBundle.value_or(ByteView());
    std::vector<InlineAttachment> files;
    for (const auto& entry : *blob.attachmentManifest) {
      // Offsets and sizes come from the file and must stay inside the bundle. Checking the offset
      // first keeps the subtraction from wrapping below zero, and no sum is formed that could
      // overflow. With 10 bytes, offset 8 and size 3, only 2 remain, so the share is refused.
      if (entry.blobOffset > bundle.size() || entry.sizeBytes > bundle.size() - entry.blobOffset)
        throw Error(kShareCorruptedCode, "Corrupted share file.");
      const ByteView bytes = bundle.subspan(entry.blobOffset, entry.sizeBytes);
      // The reserved entry never appears among the attachments: it is skipped even when its
      // content is not taken as a manifest.
      if (entry.fileName == kDelegatedManifestFileName) {
        util::JsonParse parsed = util::parseBoundedJson(toString(bytes));
        if (parsed && parsed.value.is_object() && parsed.value.value("kind", std::string()) == kDelegatedManifestKind)
          out.delegatedManifest = std::move(parsed.value);
        continue;
      }
      files.push_back({entry.fileName, entry.mimeType, static_cast<std::int64_t>(entry.sizeBytes),
                       util::base64Encode(bytes)});
    }
    if (!files.empty()) out.attachments = std::move(files);
  }
  return out;
}

// Encodes the package, then seals it as the delivery says. The plaintext payload is wiped on
// success and on failure alike.
SealedSharePackage buildSharePackageBox(const SharePackage& package, const ShareSealOptions& options,
                                        const TemplateLookup& lookup) {
  Bytes payload = sharePayloadFromPackage(package, lookup);
  codec::CbfSealOptions seal;
  seal.payloadKind = options.payloadKind;
  SealedSharePackage out;
  try {
    switch (options.delivery) {
      case KeyDelivery::Open:
        out.cbfBoxBytes = codec::sealCbfBox(codec::createCbfCrypto(), payload, seal);
        break;
      case KeyDelivery::Fragment: {
        // A fresh random key for each box. The seal options only view it, so it must live until
        // sealCbfBox returns. The caller gets it as text beside the box and has to pass it on,
        // since nothing here stores it.
        const crypto::SecretBytes key = crypto::randomSecret(crypto::kAesKeyBytes);
        seal.keyKind = codec::kKeyKindShareFragment;
        seal.encrypt = true;
        seal.encryptionKey = key.view();
        out.cbfBoxBytes = codec::sealCbfBox(codec::createCbfCrypto(), payload, seal);
        out.keyBase64Url = util::base64UrlEncode(key.view());
        break;
      }
      case KeyDelivery::Passphrase:
        try {
          // A missing passphrase or a salt that is not 16 bytes joins the failures of the sealing
          // itself: the catch below turns them into one message. Without a given salt a random one
          // is drawn, so equal passphrases do not share a key.
          if (!options.passphrase || (options.salt && options.salt->size() != 16)) throw Error("no key");
          seal.keyKind = codec::kKeyKindSharePassphrase;
          seal.encrypt = true;
          seal.passphrase = *options.passphrase;
          seal.salt = options.salt.value_or(crypto::randomBytes(16));
          out.cbfBoxBytes = codec::sealCbfBox(codec::createCbfCrypto(), payload, seal);
        } catch (const std::exception&) {
          throw Error(kShareEncryptFailedCode, "Could not encrypt share package.");
        }
        break;
    }
  } catch (...) {
    crypto::wipe(payload);
    throw;
  }
  crypto::wipe(payload);
  return out;
}

namespace {

// Opens a box as the delivery says, which an envelope knows even when its box no longer parses.
SharePackage openSharePackageAs(KeyDelivery delivery, ByteView cbfBoxBytes, const ShareSecret& secret,
                                const TemplateLookup& lookup, const SharePackageContext& context) {
  // The package owns copies of what it read, so the opened plaintext can be wiped as soon as it is
  // built, and also when reading it fails.
  const auto readOpened = [&](const codec::CbfOpenOptions& options) {
    codec::CbfOpened opened = codec::openCbfBox(codec::createCbfCrypto(), cbfBoxBytes, options);
    try {
      SharePackage package = sharePackageFromPayload(opened.payloadBytes, lookup, context);
      crypto::wipe(opened.payloadBytes);
      return package;
    } catch (...) {
      crypto::wipe(opened.payloadBytes);
      throw;
    }
  };
  switch (delivery) {
    case KeyDelivery::Open:
      return openMapped([&] { return readOpened({}); }, kShareCorruptedCode, "Corrupted share file.");
    case KeyDelivery::Fragment: {
      Bytes key = decodeFragmentKey(secret.keyBase64Url.value_or(""));
      codec::CbfOpenOptions options;
      // The options hold a view of the key, not a copy, so the wipe has to wait until the box has
      // been opened or refused.
      options.shareFragment = ByteView(key);
      try {
        SharePackage package =
            openMapped([&] { return readOpened(options); }, kShareWrongKeyCode, "Wrong key or corrupted share file.");
        crypto::wipe(key);
        return package;
      } catch (...) {
        crypto::wipe(key);
        throw;
      }
    }
    case KeyDelivery::Passphrase:
      break;
  }
  codec::CbfOpenOptions options;
  options.passphrase = secret.passphrase.value_or("");
  return openMapped([&] { return readOpened(options); }, kShareWrongPassphraseCode,
                    "Wrong passphrase or corrupted share file.");
}

}  // namespace

SharePackage openSharePackageBox(ByteView cbfBoxBytes, const ShareSecret& secret, const TemplateLookup& lookup,
                                 const SharePackageContext& context) {
  // Without an envelope the delivery is read from the box header, so bytes that do not parse fail
  // as an unrecognized format before any secret is tried.
  return openSharePackageAs(shareKeyDelivery(cbfBoxBytes), cbfBoxBytes, secret, lookup, context);
}

// Works from the header alone and decrypts nothing, so a wrong passphrase still yields a key; the
// mistake shows only when that key is used. Another key kind and a salt that is not 16 bytes have
// separate error codes.
crypto::SecretBytes deriveSharePassphraseKey(std::string_view passphrase, ByteView cbfBoxBytes) {
  const codec::CbfBoxHeader header = codec::parseCbfBoxHeader(cbfBoxBytes);
  if (header.keyKind != codec::kKeyKindSharePassphrase)
    throw Error(kShareNotPassphraseCode, "Share file does not use passphrase delivery.");
  if (header.keyMaterial.size() != 16) throw Error(kShareSaltInvalidCode, "Share file salt is invalid.");
  return codec::deriveBoxKeyFromPassphrase(passphrase, header.keyMaterial, codec::kShareLinkLabel);
}

KeyDelivery shareKeyDelivery(ByteView cbfBoxBytes) {
  std::uint8_t keyKind = 0;
  try {
    keyKind = codec::parseCbfBoxHeader(cbfBoxBytes).keyKind;
  } catch (const Error&) {
    throw unrecognizedFormat();
  }
  switch (keyKind) {
    case codec::kKeyKindNone:
      return KeyDelivery::Open;
    case codec::kKeyKindSharePassphrase:
      return KeyDelivery::Passphrase;
    case codec::kKeyKindShareFragment:
      return KeyDelivery::Fragment;
    // Other key kinds are refused, since a share has no way to ask for their key.
    default:
      throw unrecognizedFormat();
  }
}

// A caller that has just sealed the box passes the delivery and spares the header check; for bytes
// from outside it is left out, and an unreadable box then throws.
ShareEnvelope shareEnvelopeFromBox(Bytes cbfBoxBytes, std::int64_t createdAt, std::optional<KeyDelivery> delivery) {
  ShareEnvelope out;
  out.createdAt = createdAt;
  out.keyDelivery = delivery ? *delivery : shareKeyDelivery(cbfBoxBytes);
  if (out.keyDelivery == KeyDelivery::Passphrase) {
    // The salt is extra information: if the header does not parse or the salt is not 16 bytes, the
    // envelope goes without it and the failure is left to the opening. The box is moved only
    // afterwards, because the header is read from it.
    try {
      const codec::CbfBoxHeader header = codec::parseCbfBoxHeader(cbfBoxBytes);
      if (header.keyMaterial.size() == 16) out.saltHex = util::hexEncode(header.keyMaterial);
    } catch (const Error&) {
    }
  }
  out.cbfBoxBytes = std::move(cbfBoxBytes);
  return out;
}

Json shareEnvelopeToJson(const ShareEnvelope& envelope) {
  Json out = {{"createdAt", envelope.createdAt},
              {"keyDelivery", keyDeliveryName(envelope.keyDelivery)},
              {"cbfBoxBase64", util::base64Encode(envelope.cbfBoxBytes)}};
  if (envelope.saltHex) out["saltHex"] = *envelope.saltHex;
  return out;
}

// Checks the shape only. The stated delivery is not compared with the box header, so a mismatch or
// a damaged box surfaces when the envelope is opened. A salt that is not text is ignored, as
// opening uses the one in the box.
ShareEnvelope shareEnvelopeFromJson(const Json& value) {
  const Error invalid(kInvalidShareEnvelopeCode, "Invalid share envelope data.");
  if (!value.is_object()) throw invalid;
  auto createdAt = value.find("createdAt");
  auto delivery = value.find("keyDelivery");
  auto box = value.find("cbfBoxBase64");
  if (createdAt == value.end() || !createdAt->is_number() || delivery == value.end() || !delivery->is_string() ||
      box == value.end() || !box->is_string())
    throw invalid;
  const auto parsedDelivery = parseKeyDelivery(delivery->get_ref<const std::string&>());
  if (!parsedDelivery) throw invalid;
  ShareEnvelope out;
  try {
    out.cbfBoxBytes = util::base64Decode(box->get_ref<const std::string&>());
  } catch (const Error&) {
    throw invalid;
  }
  out.createdAt = createdAt->is_number_integer() ? createdAt->get<std::int64_t>()
                                                 : static_cast<std::int64_t>(createdAt->get<double>());
  out.keyDelivery = *parsedDelivery;
  if (auto salt = value.find("saltHex"); salt != value.end() && salt->is_string()) out.saltHex = salt->get<std::string>();
  return out;
}

ShareEnvelope shareEnvelopeFromBytes(ByteView bytes, std::int64_t nowMs) {
  static constexpr std::uint8_t kBoxMagic[4] = {'O', 'B', 'X', 'X'};
  try {
    const auto sniff = codec::sniffCbfContainer(bytes);
    // A bare box carries no creation time and gets the current one. Anything else has to be a
    // share file, whose time is in whole seconds.
    if (sniff && sniff->standalone && bytes.size() >= 4 && std::equal(kBoxMagic, kBoxMagic + 4, bytes.begin()))
      return shareEnvelopeFromBox(Bytes(bytes.begin(), bytes.end()), nowMs);
    const codec::DecodedShareFile file = codec::decodeShareFile(bytes);
    // Widened before the multiplication, because milliseconds do not fit in 32 bits: 1,700,000,000
    // s becomes 1,700,000,000,000 ms.
    return shareEnvelopeFromBox(Bytes(file.cbfBoxBytes.begin(), file.cbfBoxBytes.end()),
                                static_cast<std::int64_t>(file.createdAtSec) * 1000);
  } catch (const Error&) {
    throw unrecognizedFormat();
  }
}

ShareEnvelope shareEnvelopeFromShareFileText(std::string_view text, std::int64_t nowMs) {
  const std::string_view trimmed = util::trimJsWhiteSpace(text);
  // Tested before decoding so that a JSON share gets its own explanation instead of the general
  // invalid file text.
  if (!trimmed.empty() && trimmed.front() == '{')
    throw Error(kJsonShareUnsupportedCode, "JSON share files are no longer supported. Use OBXS binary format.");
  Bytes bytes;
  try {
    bytes = util::base64Decode(normalizedBase64(trimmed));
  } catch (const Error&) {
    throw Error(kInvalidShareFileCode, "Invalid share file.");
  }
  return shareEnvelopeFromBytes(bytes, nowMs);
}

ShareEnvelope buildOpenShareFile(const SharePackage& package, const TemplateLookup& lookup, std::int64_t nowMs) {
  // The box is not parsed again, so the delivery named here must be the one it was sealed with;
  // the same holds for the two builders below.
  return shareEnvelopeFromBox(buildSharePackageBox(package, {}, lookup).cbfBoxBytes, nowMs, KeyDelivery::Open);
}

ShareEnvelope buildPassphraseShareFile(std::string_view passphrase, const SharePackage& package,
                                       const TemplateLookup& lookup, std::int64_t nowMs) {
  ShareSealOptions options;
  options.delivery = KeyDelivery::Passphrase;
  options.passphrase = std::string(passphrase);
  return shareEnvelopeFromBox(buildSharePackageBox(package, options, lookup).cbfBoxBytes, nowMs,
                              KeyDelivery::Passphrase);
}

FragmentKeyShareFile buildFragmentKeyShareFile(const SharePackage& package, const TemplateLookup& lookup,
                                               std::int64_t nowMs) {
  ShareSealOptions options;
  options.delivery = KeyDelivery::Fragment;
  SealedSharePackage sealed = buildSharePackageBox(package, options, lookup);
  // The key is returned next to the envelope and is not part of it, so a recipient needs both. The
  // fragment branch of buildSharePackageBox has filled keyBase64Url whenever it returns.
  return {shareEnvelopeFromBox(std::move(sealed.cbfBoxBytes), nowMs, KeyDelivery::Fragment),
          std::move(*sealed.keyBase64Url)};
}

SharePackage openShareEnvelope(const ShareEnvelope& envelope, const TemplateLookup& lookup,
                               const SharePackageContext& context) {
  return openSharePackageAs(envelope.keyDelivery, envelope.cbfBoxBytes, {}, lookup, context);
}

SharePackage openShareEnvelopeWithPassphrase(const ShareEnvelope& envelope, std::string_view passphrase,
                                             PassphraseAttemptThrottle& throttle, const TemplateLookup& lookup,
                                             const SharePackageContext& context) {
  ShareSecret secret;
  secret.passphrase = std::string(passphrase);
  // The whole opening runs inside the throttle, so its failures reach the throttle as exceptions.
  return throttle.attempt(
      [&] { return openSharePackageAs(envelope.keyDelivery, envelope.cbfBoxBytes, secret, lookup, context); });
}

SharePackage openShareEnvelopeWithKey(const ShareEnvelope& envelope, std::string_view keyBase64Url,
                                      PassphraseAttemptThrottle& throttle, const TemplateLookup& lookup,
                                      const SharePackageContext& context) {
  // Asked first, so a blocked caller is told so even when the key is malformed. The key decoded
  // next serves only as a check and is wiped; the opening decodes the text again.
  throttle.assertPassphraseAttemptAllowed();
  Bytes key = decodeFragmentKey(keyBase64Url);  // a malformed key tries nothing, so it is no attempt
  crypto::wipe(key);
  ShareSecret secret;
  secret.keyBase64Url = std::string(keyBase64Url);
  return throttle.attempt(
      [&] { return openSharePackageAs(envelope.keyDelivery, envelope.cbfBoxBytes, secret, lookup, context); });
}

// Letters, digits and hyphens are kept, and each run of other bytes becomes one hyphen. "My Wi-Fi
// (home)!" gives "My-Wi-Fi-home-", then "My-Wi-Fi-home" once the ends are trimmed. A letter
// outside ASCII is several bytes but one run, so "Café" gives "Caf".
std::string shareFileDownloadName(std::string_view title, std::int64_t createdAt) {
  std::string slug;
  bool inRun = false;
  for (char c : title) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (kept) {
      slug.push_back(c);
      inRun = false;
    } else if (!inRun) {
      slug.push_back('-');
      inRun = true;
    }
  }
  // A title of nothing but symbols leaves only hyphens; the search then finds no start, and the
  // name falls back to "share".
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "share";
  return "obx-share-" + slug + "-" + std::to_string(createdAt) + std::string(codec::kShareFileExtension);
}

ShareFileDownload shareFileDownload(const ShareEnvelope& envelope, std::string_view title) {
  // The file stores whole seconds, so milliseconds are lost on reading back, while the name keeps
  // the full value. Times before 1970 are stored as 0, as the field is unsigned.
  const auto seconds = static_cast<std::uint32_t>(std::max<std::int64_t>(0, envelope.createdAt / 1000));
  return {shareFileDownloadName(title, envelope.createdAt), std::string(kShareFileMimeType),
          codec::encodeShareFile(seconds, envelope.cbfBoxBytes)};
}

// Describes a received file for the inbox without decrypting it, so the preview can name only the
// kind of secret needed. Bytes that are no share file throw. The hash and the carried text cover
// the file exactly as received.
Json shareFileCandidate(ByteView fileBytes, const std::string& recipientDid, std::int64_t nowMs) {
  const ShareEnvelope envelope = shareEnvelopeFromBytes(fileBytes, nowMs);
  const char* summary = "Shared .obxshare file \xe2\x80\x94 preview on open";
  if (envelope.keyDelivery == KeyDelivery::Passphrase)
    summary = "Encrypted .obxshare file \xe2\x80\x94 enter passphrase on accept";
  else if (envelope.keyDelivery == KeyDelivery::Fragment)
    summary = "Encrypted .obxshare file \xe2\x80\x94 enter decryption key on accept";
  return {{"messageType", "asset_share_pending"},
          {"recipientDid", recipientDid},
          {"transportKind", "share_file"},
          {"transportRef", {{"fileHash", util::hexEncode(crypto::sha256(fileBytes))}, {"createdAt", envelope.createdAt}}},
          {"envelope", {{"shareMode", "file"}, {"shareFileJson", util::base64Encode(fileBytes)}}},
          {"preview", {{"summary", summary}}}};
}

}  // namespace obx::core::sharing
