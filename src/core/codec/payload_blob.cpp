/*
 * Turns an item's field values into a compact binary blob and back, and can also measure a blob
 * without building its values. Encoding plans which fields to store, checks the counts, then
 * writes a header, the fields, and, when present, the extra-field list and attachment manifest.
 * Decoding and the length walk read those parts in the same order, so a layout change has to be
 * made in all three. Fields are stored by registry index, not by type name, so every direction
 * depends on the registry passed in. Problems detected here are thrown as PayloadBlobError.
 */
#include "core/codec/payload_blob.h"

#include <fmt/format.h>

#include <set>

#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

// Readers accept exactly this number, so raising it makes them reject blobs already written.
constexpr std::uint8_t kFormatVersion = 2;
// The flags are separate bits: a blob with both extras and a manifest carries 0x01 | 0x02 = 3.
constexpr std::uint8_t kFlagExtras = 0x01;
constexpr std::uint8_t kFlagManifest = 0x02;
// The kind byte in front of each value tells the reader how to parse it. The numbers are part of
// the stored format, so renumbering them would misread existing blobs.
constexpr std::uint8_t kValueString = 0;
constexpr std::uint8_t kValueComposite = 1;
constexpr std::uint8_t kValueBytes = 2;
// Fields with this storage target are neither written to the blob nor filled in on decode.
constexpr const char* kTitleTarget = "item.title";
constexpr const char* kCorrupted = "This item could not be read. The data may be corrupted.";

bool isComposite(const FieldTypeDefinition& def) { return def.dataKind == "object"; }

bool hasNonBlankText(const nlohmann::json& value) {
  return value.is_string() && !isBlankText(value.get_ref<const std::string&>());
}

// Holds pointers into the registry and the input payload without owning them, so both must stay
// alive and unchanged until the fields are written. The value can be null only for a required
// field, since a field without a value is otherwise dropped.
struct PlannedField {
  std::uint32_t index;
  const FieldTypeDefinition* definition;
  const nlohmann::json* value;  // may be null
};

std::uint32_t indexOf(const FieldRegistry& registry, const std::string& typeId) {
  auto index = registry.fieldIndexOfType(typeId);
  if (!index) throw PayloadBlobError("Unknown field type \"" + typeId + "\"");
  if (*index > kMaxFieldIndex)
    throw PayloadBlobError(fmt::format("fieldIndex {} exceeds MAX_FIELD_INDEX ({}).", *index, kMaxFieldIndex));
  return *index;
}

// Adds the field when it is required or carries a non-blank value.
void plan(const FieldRegistry& registry, const nlohmann::json& payload, const std::string& typeId, bool required,
          std::vector<PlannedField>& out) {
  const FieldTypeDefinition* def = registry.getFieldTypeDefinition(typeId);
  // Unknown types are skipped quietly here; for extra fields, the encoder's later indexOf pass
  // still throws when the registry has no index for the type.
  if (!def || def->storageTarget == kTitleTarget) return;
  const nlohmann::json* value = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(typeId);
    if (it != payload.end()) value = &*it;
  }
  bool present = false;
  if (value) {
    // A composite counts as present as soon as one of its entries holds non-blank text, whatever
    // that entry's key.
    if (isComposite(*def)) {
      if (value->is_object())
        for (const auto& [k, v] : value->items())
          if (hasNonBlankText(v)) present = true;
    } else {
      present = hasNonBlankText(*value);
    }
  }
  if (!required && !present) return;
  // The index is resolved only for fields that are kept, so a dropped field cannot fail here over
  // a missing or too large index.
  out.push_back({indexOf(registry, typeId), def, value});
}

void writeValue(CbfWriter& w, const PlannedField& field) {
  const FieldTypeDefinition& def = *field.definition;
  if (isComposite(def)) {
    // The sub-values collected below are pointers into this object, so it must outlive the write
    // loop.
    const nlohmann::json normal = normalizeObjectFieldValue(def, field.value ? *field.value : nlohmann::json());
    std::vector<std::pair<std::size_t, const std::string*>> subs;
    // Only non-blank sub-values are stored, each with its schema position. With three sub-fields
    // and a blank second one, the count is 2 and the positions are 0 and 2. Reordering
    // objectSchema would therefore attach stored text to other keys.
    for (std::size_t i = 0; i < def.objectSchema.size(); ++i) {
      const auto& text = normal.at(def.objectSchema[i].storageKey).get_ref<const std::string&>();
      if (!isBlankText(text)) subs.emplace_back(i, &text);
    }
    // Positions were collected in ascending order, so checking the last one covers them all. Count
    // and position each take one byte.
    if (subs.size() > 255 || (!subs.empty() && subs.back().first > 255))
      throw PayloadBlobError("Composite field \"" + def.id + "\" has more than 255 sub-values.");
    w.pushU8(kValueComposite);
    w.pushU8(subs.size());
    for (const auto& [i, text] : subs) {
      w.pushU8(i);
      w.pushUtf8WithU16Len(*text);
    }
    return;
  }
  w.pushU8(kValueString);
  // A missing or non-string value becomes an empty string, so a required field still takes its
  // place in the blob.
  w.pushUtf8WithU16Len(field.value && field.value->is_string() ? field.value->get_ref<const std::string&>() : "");
}

// Reads one value; a null definition (length walking) only skips.
nlohmann::json readValue(CbfReader& r, const FieldTypeDefinition* def) {
  const std::uint8_t kind = r.readU8();
  switch (kind) {
    case kValueString:
      return r.readUtf8WithU16Len();
    case kValueComposite: {
      const std::uint8_t count = r.readU8();
      nlohmann::json obj = nlohmann::json::object();
      // A byte counter is enough: with the largest count, 255, it stops on reaching 255 and never
      // has to wrap.
      for (std::uint8_t i = 0; i < count; ++i) {
        const std::uint8_t sub = r.readU8();
        std::string text = r.readUtf8WithU16Len();
        // The text has already been read at this point, so the reader moves on correctly even when
        // there is no schema to name the key.
        if (!def) continue;
        if (sub >= def->objectSchema.size()) throw PayloadBlobError("Invalid composite subIndex.");
        obj[def->objectSchema[sub].storageKey] = std::move(text);
      }
      return def ? normalizeObjectFieldValue(*def, obj) : obj;
    }
    // writeValue does not produce this kind; the reader accepts it and returns the bytes as a JSON
    // binary value.
    case kValueBytes: {
      ByteView b = r.readLengthPrefixedBytesU32();
      return nlohmann::json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    default:
      throw PayloadBlobError(fmt::format("Unknown valueKind {}.", kind));
  }
}

// Each read advances the reader, so the statements must stay in the order the encoder writes them.
AttachmentManifestEntry readManifestEntry(CbfReader& r) {
  AttachmentManifestEntry e;
  const std::uint8_t nameLen = r.readU8();
  e.fileName = util::sanitizeUtf8(toString(r.readBytes(nameLen)));
  e.mimeType = attachmentMimeFromCode(r.readU8());
  e.sizeBytes = r.readU32();
  e.blobOffset = r.readU32();
  return e;
}

std::vector<AttachmentManifestEntry> readManifest(CbfReader& r) {
  const std::uint8_t count = r.readU8();
  std::vector<AttachmentManifestEntry> out;
  out.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) out.push_back(readManifestEntry(r));
  return out;
}

// Each extension is a 16-bit type and a 16-bit length followed by that many bytes. Type 0 ends the
// list, and fewer than four leftover bytes are ignored. Types from 0x8000 up are skipped even in
// strict mode, while lower ones are rejected there.
void readExtensions(CbfReader& r, bool strict) {
  while (r.remaining() >= 4) {
    const std::uint16_t type = r.readU16();
    const std::uint16_t len = r.readU16();
    if (type == 0) return;
    if (type < 0x8000 && strict) throw PayloadBlobError(fmt::format("Unknown extension type {}.", type));
    r.readBytes(len);
  }
}

}  // namespace

// Empty text is blank too, because the loop then finds no character to object to.
bool isBlankText(std::string_view text) {
  const std::u16string wide = util::utf8ToUtf16(util::sanitizeUtf8(text));
  for (char16_t c : wide)
    if (!util::isJsWhiteSpace(c)) return false;
  return true;
}

Bytes encodePayloadBlob(const FieldRegistry& registry, const PayloadBlobInput& input) {
  // The message spells out the limit, so changing kMaxFieldSetExtras means editing this text as
  // well.
  if (input.extraFieldTypes.size() > kMaxFieldSetExtras)
    throw PayloadBlobError("fieldSet extras exceed MAX_FIELD_SET_EXTRAS (64).");

  // Template fields come first, then extras, and the blob keeps that order.
  std::vector<PlannedField> fields;
  for (const auto& tf : input.templateFields) {
    // A caller-supplied function replaces the default rule for whether a template field is
    // required.
    const bool required =
        input.effectiveRequiredFn ? input.effectiveRequiredFn(tf) : isTemplateFieldRequired(registry, tf);
    plan(registry, input.payload, tf.type, required, fields);
  }
  for (const auto& typeId : input.extraFieldTypes) {
    const FieldTypeDefinition* def = registry.getFieldTypeDefinition(typeId);
    plan(registry, input.payload, typeId, def && def->alwaysRequired, fields);
  }
  if (fields.size() > 255) throw PayloadBlobError(fmt::format("Payload blob holds {} fields; at most 255 fit.", fields.size()));
  std::vector<std::uint32_t> extraIndexes;
  // Every extra is listed here, including those plan left out as blank, so the decoder can restore
  // the full set. An unknown extra type throws.
  for (const auto& typeId : input.extraFieldTypes) extraIndexes.push_back(indexOf(registry, typeId));
  if (input.attachmentManifest.size() > 255)
    throw PayloadBlobError(fmt::format("Attachment manifest holds {} entries; at most 255 fit.", input.attachmentManifest.size()));

  CbfWriter w;
  w.pushU8(input.payloadKind);
  w.pushU8(kFormatVersion);
  w.pushU16(input.registryVersion);
  writeCbfCategory(w, input.categorySlug ? std::optional<std::string_view>(*input.categorySlug) : std::nullopt);
  std::uint8_t flags = 0;
  if (!extraIndexes.empty()) flags |= kFlagExtras;
  if (!input.attachmentManifest.empty()) flags |= kFlagManifest;
  w.pushU8(flags);
  w.pushU8(fields.size());
  for (const auto& f : fields) {
    w.pushUvarint(f.index);
    writeValue(w, f);
  }
  if (flags & kFlagExtras) {
    w.pushUvarint(static_cast<std::int64_t>(extraIndexes.size()));
    for (auto index : extraIndexes) w.pushUvarint(index);
  }
  if (flags & kFlagManifest) {
    w.pushU8(input.attachmentManifest.size());
    for (const auto& e : input.attachmentManifest) {
      // The cleaned name is both measured and written, so the one-byte length matches the stored
      // bytes. 255 bytes fit, 256 do not.
      const std::string name = util::sanitizeUtf8(e.fileName);
      if (name.size() > 255) throw PayloadBlobError("Attachment file name \"" + name + "\" exceeds 255 bytes.");
      if (e.sizeBytes > 0xFFFFFFFFull || e.blobOffset > 0xFFFFFFFFull)
        throw PayloadBlobError("Attachment \"" + name + "\" does not fit the manifest's 32-bit size or offset.");
      w.pushU8(name.size());
      w.pushBytes(asBytes(name));
      w.pushU8(attachmentMimeCode(e.mimeType));
      w.pushU32(e.sizeBytes);
      w.pushU32(e.blobOffset);
    }
  }
  return w.take();
}

// Kind, format version and registry version are checked before any field index is looked up. The
// category is read only to move past it.
DecodedPayloadBlob decodePayloadBlob(const FieldRegistry& registry, const PayloadBlobExpectation& expectation,
                                     ByteView bytes) {
  CbfReader r(bytes);
  const std::uint8_t kind = r.readU8();
  if (kind != expectation.payloadKind) throw PayloadBlobError(fmt::format("Unexpected payloadKind {}.", kind));
  if (r.readU8() != kFormatVersion) throw PayloadBlobError(kCorrupted);
  const std::uint16_t registryVersion = r.readU16();
  if (registryVersion != expectation.registryVersion)
    throw PayloadBlobError(
        fmt::format("registryVersion mismatch: blob has {}, expected {}", registryVersion, expectation.registryVersion));
  (void)readCbfCategory(r);
  const std::uint8_t flags = r.readU8();
  const std::uint8_t count = r.readU8();

  DecodedPayloadBlob out;
  std::set<std::uint32_t> seen;
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint32_t index = r.readUvarint();
    // A repeated index would silently overwrite the earlier value, so it is rejected.
    if (!seen.insert(index).second) throw PayloadBlobError("Duplicate fieldIndex in payload blob.");
    const auto typeId = registry.fieldTypeIdOfIndex(index);
    const FieldTypeDefinition* def = typeId ? registry.getFieldTypeDefinition(*typeId) : nullptr;
    if (!def) throw PayloadBlobError(kCorrupted);
    out.payload[*typeId] = readValue(r, def);
  }
  if (flags & kFlagExtras) {
    const std::uint32_t n = r.readUvarint();
    std::vector<std::string> extras;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto typeId = registry.fieldTypeIdOfIndex(r.readUvarint());
      if (!typeId) throw PayloadBlobError("Unknown fieldIndex in field set extension.");
      extras.push_back(*typeId);
    }
    out.extraFieldTypes = std::move(extras);
  } else {
    // The encoder sets the flag only for a non-empty list, so a blob without extras takes the
    // caller's expected ones.
    out.extraFieldTypes = expectation.extraFieldTypes;
  }
  if (flags & kFlagManifest) out.attachmentManifest = readManifest(r);
  if (r.remaining() > 0) readExtensions(r, expectation.strictExtensions);

  // Restores fields that were not stored because they were blank: plain ones as an empty string,
  // composites in normalized form. Values already decoded are kept.
  const auto fill = [&](const std::string& typeId) {
    const FieldTypeDefinition* def = registry.getFieldTypeDefinition(typeId);
    if (!def || def->storageTarget == kTitleTarget || out.payload.contains(typeId)) return;
    out.payload[typeId] = isComposite(*def) ? normalizeObjectFieldValue(*def, nlohmann::json()) : nlohmann::json("");
  };
  for (const auto& tf : expectation.templateFields) fill(tf.type);
  if (out.extraFieldTypes)
    for (const auto& typeId : *out.extraFieldTypes) fill(typeId);
  return out;
}

// Walks the blob from its first byte and returns the position where reading stops. Payload kind
// and registry version are read but not compared, and extra-field indexes are not looked up.
// Stored fields must still resolve to a known type.
std::size_t payloadBlobLength(const FieldRegistry& registry, ByteView bytes) {
  CbfReader r(bytes);
  r.readU8();
  if (r.readU8() != kFormatVersion) throw PayloadBlobError(kCorrupted);
  r.readU16();
  (void)readCbfCategory(r);
  const std::uint8_t flags = r.readU8();
  const std::uint8_t count = r.readU8();
  for (std::uint8_t i = 0; i < count; ++i) {
    const auto typeId = registry.fieldTypeIdOfIndex(r.readUvarint());
    if (!typeId) throw PayloadBlobError("Unknown fieldIndex in payload blob.");
    if (!registry.getFieldTypeDefinition(*typeId)) throw PayloadBlobError("Unknown field type in payload blob.");
    // With no definition, sub-value positions are not checked against a schema; only the reader's
    // advance matters, and the result is dropped.
    readValue(r, nullptr);
  }
  if (flags & kFlagExtras) {
    const std::uint32_t n = r.readUvarint();
    for (std::uint32_t i = 0; i < n; ++i) r.readUvarint();
  }
  if (flags & kFlagManifest) {
    readManifest(r);
    return r.position();
  }
  // Non-strict, so unknown extension types are stepped over and counted in the length.
  readExtensions(r, false);
  return r.position();
}

}  // namespace obx::core::codec
