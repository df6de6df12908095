/*
 * Encodes the fields of a pass to bytes, filters them by tier for a custody role, and seals or
 * opens those bytes under a vault key. Sealing runs filter, encode, box, Base64; opening runs the
 * same path backwards but does not filter again, so the role passed at sealing decides what the
 * stored bytes contain. Both payload forms carry their values through the same blob helpers, and
 * only the issuance form adds a magic and a tier meta with labels. The functions share no mutable
 * state; they depend on the field type registry and on the order of the tier list.
 */
#include "core/programs/issuance_payload.h"

#include <algorithm>
#include <set>

#include "core/codec/cbf_box.h"
#include "core/codec/payload_blob.h"
#include "core/programs/program_values.h"
#include "core/templates/field_type_registry.h"
#include "core/util/encoding.h"

namespace obx::core::programs {

namespace {

constexpr std::uint8_t kMagic[4] = {'I', 'S', 'S', 'U'};
constexpr const char* kCustomCategory = "custom";

[[noreturn]] void invalid(const std::string& message) { throw Error(kIssuancePayloadInvalidCode, message); }

// The code is the position in kIssuanceFieldTiers, so "issuer_only" gives 2. Reordering or
// inserting tiers in that list changes the meaning of bytes already stored; a new tier has to go
// at the end.
std::optional<std::uint8_t> tierCode(std::string_view tier) {
  const auto it = std::find(kIssuanceFieldTiers.begin(), kIssuanceFieldTiers.end(), tier);
  if (it == kIssuanceFieldTiers.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kIssuanceFieldTiers.begin());
}

bool hasValue(const IssuanceField& field) { return !codec::isBlankText(field.value); }

// The payload blob of the fields' values (non-blank ones only; a later value of a type wins).
Bytes valuesBlob(const std::vector<IssuanceField>& fields) {
  codec::PayloadBlobInput input;
  input.payloadKind = codec::kPayloadKindRecord;
  input.categorySlug = kCustomCategory;
  for (const auto& field : fields) {
    if (!hasValue(field)) continue;
    // This test must run before the assignment below, which creates the key. For notes "a"
    // followed by notes "b" the extras hold "notes" once, at its first position, and the value
    // ends as "b". A blank later value was skipped above and does not erase an earlier one.
    if (!input.payload.contains(field.fieldTypeId)) input.extraFieldTypes.push_back(field.fieldTypeId);
    input.payload[field.fieldTypeId] = field.value;
  }
  return codec::encodePayloadBlob(templates::fieldTypeRegistry(), input);
}

codec::DecodedPayloadBlob readValuesBlob(ByteView bytes) {
  codec::PayloadBlobExpectation expectation;
  expectation.payloadKind = codec::kPayloadKindRecord;
  expectation.strictExtensions = false;
  return codec::decodePayloadBlob(templates::fieldTypeRegistry(), expectation, bytes);
}

// A missing key and a value that is not a string both read as empty text, so the decoders never
// throw over a single value.
std::string textValue(const nlohmann::json& payload, const std::string& typeId) {
  const auto it = payload.find(typeId);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json issuanceFieldsToJson(const std::vector<IssuanceField>& fields) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : fields) {
    out.push_back({{"fieldTypeId", f.fieldTypeId}, {"label", f.label}, {"tier", f.tier}, {"value", f.value}});
  }
  return out;
}

// The issuer registry sees each known tier, which makes it the one role that sees "issuer_only".
// An unknown tier is visible to nobody, and an unknown role sees nothing.
bool fieldVisibleToRole(std::string_view tier, std::string_view custodyRole) {
  if (custodyRole == kRoleIssuerRegistry) return tierCode(tier).has_value();
  if (custodyRole == kRoleHolderWallet) return tier == "holder";
  if (custodyRole == kRoleVerifierSlice) {
    return tier == "verifier_display" || tier == "redemption_slice" || tier == "verify_slice";
  }
  return false;
}

std::vector<IssuanceField> filterFieldsByRole(const std::vector<IssuanceField>& fields, std::string_view custodyRole) {
  std::vector<IssuanceField> out;
  for (const auto& f : fields) {
    if (fieldVisibleToRole(f.tier, custodyRole)) out.push_back(f);
  }
  return out;
}

std::vector<IssuanceField> holderWalletFieldsWithValues(const std::vector<IssuanceField>& fields) {
  std::vector<IssuanceField> out;
  for (const auto& f : filterFieldsByRole(fields, kRoleHolderWallet)) {
    if (hasValue(f)) out.push_back(f);
  }
  return out;
}

Bytes encodeIssuancePayloadBlob(const std::vector<IssuanceField>& fields) {
  const auto& registry = templates::fieldTypeRegistry();
  // The count is written as one byte; without this check 256 fields would be written as 0.
  if (fields.size() > 255) invalid("Issuance payload holds more than 255 fields.");
  codec::CbfWriter meta;
  meta.pushU8(static_cast<std::uint8_t>(fields.size()));
  for (const auto& field : fields) {
    const auto index = registry.fieldIndexOfType(field.fieldTypeId);
    // The index is checked for blank fields too, because their meta entry is written even though
    // the values blob leaves them out.
    if (!index || *index > 255) invalid("Unknown field type: " + field.fieldTypeId);
    const auto code = tierCode(field.tier);
    if (!code) invalid("Invalid issuance tier code in payload.");
    meta.pushU8(static_cast<std::uint8_t>(*index));
    meta.pushU8(*code);
    meta.pushUtf8WithU16Len(field.label);
  }
  const Bytes metaBytes = meta.take();
  const Bytes values = valuesBlob(fields);
  codec::CbfWriter out;
  out.pushBytes(ByteView(kMagic, 4));
  // The meta has variable length and the values run to the end, so this length is the decoder's
  // only way to find where the values start.
  out.pushU32(static_cast<std::uint32_t>(metaBytes.size()));
  out.pushBytes(metaBytes);
  out.pushBytes(values);
  return out.take();
}

std::vector<IssuanceField> decodeIssuancePayloadBlob(ByteView bytes) {
  // The size test comes first because std::equal reads four bytes of the input unconditionally.
  if (bytes.size() < 4 || !std::equal(kMagic, kMagic + 4, bytes.begin())) invalid("Invalid issuance payload wrapper.");
  codec::CbfReader header(bytes.subspan(4));
  const std::uint32_t metaLength = header.readU32();
  // The subtraction needs at least 8 bytes, which holds once four bytes after the magic have been
  // read. A length of 200 in a 9-byte input compares 200 with 1 and is refused before subspan
  // would reach past the end.
  if (metaLength > bytes.size() - 8) throw codec::CbfBinaryError("Unexpected end of payload blob.");
  const ByteView metaBytes = bytes.subspan(8, metaLength);
  const auto decoded = readValuesBlob(bytes.subspan(8 + metaLength));

  const auto& registry = templates::fieldTypeRegistry();
  codec::CbfReader meta(metaBytes);
  const std::uint8_t count = meta.readU8();
  std::vector<IssuanceField> out;
  std::set<std::string> named;
  // The count is at most 255, so the byte-sized counter stops at 255 and does not wrap.
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint8_t index = meta.readU8();
    const std::uint8_t code = meta.readU8();
    std::string label = meta.readUtf8WithU16Len();
    // This bound protects the lookup in kIssuanceFieldTiers below, which does no check of its own.
    if (code >= kIssuanceFieldTiers.size()) invalid("Invalid issuance tier code in payload.");
    const auto typeId = registry.fieldTypeIdOfIndex(index);
    if (!typeId) invalid("Invalid field index in issuance tier meta.");
    // An empty label comes back as the type id, so encoding and decoding such a field does not
    // return it unchanged.
    if (label.empty()) label = *typeId;
    // The value is looked up by type, so two meta entries of the same type both receive the one
    // stored value.
    out.push_back({*typeId, std::move(label), kIssuanceFieldTiers[code], textValue(decoded.payload, *typeId)});
    named.insert(*typeId);
  }
  // Values the meta does not name are still returned, after the named ones, as holder fields
  // labelled with their type id. The set keeps a type from appearing a second time here.
  if (decoded.extraFieldTypes) {
    for (const auto& typeId : *decoded.extraFieldTypes) {
      if (named.count(typeId)) continue;
      out.push_back({typeId, typeId, "holder", textValue(decoded.payload, typeId)});
      named.insert(typeId);
    }
  }
  return out;
}

Bytes encodeHolderTierPayloadBlob(const std::vector<IssuanceField>& fields) {
  return valuesBlob(filterFieldsByRole(fields, kRoleHolderWallet));
}

std::vector<IssuanceField> decodeHolderPayloadBlob(ByteView bytes) {
  const auto decoded = readValuesBlob(bytes);
  std::vector<IssuanceField> out;
  std::set<std::string> taken;
  // Blank values and values that are not text are dropped, and a type is returned once even when
  // both passes below offer it.
  auto take = [&](const std::string& typeId) {
    if (taken.count(typeId)) return;
    const std::string value = textValue(decoded.payload, typeId);
    if (codec::isBlankText(value)) return;
    out.push_back({typeId, typeId, "holder", value});
    taken.insert(typeId);
  };
  if (decoded.extraFieldTypes) {
    for (const auto& typeId : *decoded.extraFieldTypes) take(typeId);
  }
  // The extras come first in their stored order; this pass adds whatever else the payload holds,
  // in the key order of the JSON object.
  for (const auto& [typeId, value] : decoded.payload.items()) take(typeId);
  return out;
}

SealedAtRest sealBytesAtRest(const keys::AesKey& vaultKey, ByteView bytes) {
  codec::CbfSealOptions options;
  options.payloadKind = codec::kBoxPayloadAtRest;
  options.keyKind = codec::kKeyKindVaultKey;
  options.encrypt = true;
  options.embedded = true;
  options.encryptionKey = vaultKey.bytes();
  const Bytes box = codec::sealCbfBox(codec::createCbfCrypto(), bytes, options);
  // The IV is read out of the finished box and returned as a copy. Opening needs only the
  // ciphertext text, since the box includes its IV.
  return {util::base64Encode(box), util::base64Encode(codec::cbfBoxIv(box))};
}

Bytes openBytesAtRest(const keys::AesKey& vaultKey, std::string_view encryptedPayloadBase64) {
  const Bytes box = util::base64Decode(encryptedPayloadBase64);
  codec::CbfOpenOptions options;
  options.vaultKey = vaultKey.bytes();
  return codec::openCbfBox(codec::createCbfCrypto(), box, options).payloadBytes;
}

SealedAtRest sealIssuancePayloadAtRest(const keys::AesKey& vaultKey, const std::vector<IssuanceField>& fields,
                                       std::string_view custodyRole) {
  return sealBytesAtRest(vaultKey, encodeIssuancePayloadBlob(filterFieldsByRole(fields, custodyRole)));
}

std::vector<IssuanceField> openIssuancePayloadAtRest(const keys::AesKey& vaultKey,
                                                     std::string_view encryptedPayloadBase64) {
  return decodeIssuancePayloadBlob(openBytesAtRest(vaultKey, encryptedPayloadBase64));
}

std::vector<IssuanceField> openHolderWalletPayloadAtRest(const keys::AesKey& vaultKey,
                                                         std::string_view encryptedPayloadBase64) {
  const Bytes bytes = openBytesAtRest(vaultKey, encryptedPayloadBase64);
  // The magic alone picks the decoder. Once it matches, a decoding error goes to the caller and
  // the holder form is not tried.
  if (bytes.size() >= 4 && std::equal(kMagic, kMagic + 4, bytes.begin())) return decodeIssuancePayloadBlob(bytes);
  return decodeHolderPayloadBlob(bytes);
}

}  // namespace obx::core::programs
