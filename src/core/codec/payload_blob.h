// The payload blob: the plaintext form of a record's contents. Field values are addressed by the
// numeric index the field registry gives their field type; an optional list of extra field types
// and an optional attachment manifest follow; readers skip or refuse trailing extension records.
// Payloads are JSON objects mapping field type ids to values: texts for plain fields, objects of
// sub-key texts for composite ("object") fields, binary values for the bytes kind (read only).
// Format failures throw PayloadBlobError; truncation throws CbfBinaryError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/cbf.h"
#include "core/codec/field_registry.h"

namespace obx::core::codec {

class PayloadBlobError : public core::Error {
 public:
  explicit PayloadBlobError(const std::string& message) : core::Error(message) {}
  static const char* name() { return "PayloadBlobError"; }
};

inline constexpr std::uint8_t kPayloadKindRecord = 1;
inline constexpr std::uint8_t kPayloadKindShared = 2;
inline constexpr std::uint16_t kDefaultRegistryVersion = 6;
inline constexpr std::size_t kMaxFieldSetExtras = 64;  // MAX_FIELD_SET_EXTRAS

struct AttachmentManifestEntry {
  std::string fileName;  // at most 255 UTF-8 bytes
  std::string mimeType;
  std::uint64_t sizeBytes = 0;   // at most 2^32 - 1
  std::uint64_t blobOffset = 0;  // at most 2^32 - 1
  bool operator==(const AttachmentManifestEntry&) const = default;
};

struct PayloadBlobInput {
  std::uint8_t payloadKind = kPayloadKindRecord;
  std::optional<std::string> categorySlug;
  std::vector<TemplateField> templateFields;
  nlohmann::json payload = nlohmann::json::object();
  std::vector<std::string> extraFieldTypes;
  std::vector<AttachmentManifestEntry> attachmentManifest;
  std::uint16_t registryVersion = kDefaultRegistryVersion;
  // Decides whether a template field is required; by default isTemplateFieldRequired.
  std::function<bool(const TemplateField&)> effectiveRequiredFn;
};

// Refuses input that does not fit the format (more than 255 fields, sub-values or manifest entries,
// a file name over 255 bytes, a text over 65,535 bytes) before returning anything.
Bytes encodePayloadBlob(const FieldRegistry& registry, const PayloadBlobInput& input);

struct PayloadBlobExpectation {
  std::uint8_t payloadKind = kPayloadKindRecord;
  std::uint16_t registryVersion = kDefaultRegistryVersion;
  std::vector<TemplateField> templateFields;
  std::optional<std::vector<std::string>> extraFieldTypes;
  bool strictExtensions = true;
};

struct DecodedPayloadBlob {
  nlohmann::json payload = nlohmann::json::object();
  std::optional<std::vector<std::string>> extraFieldTypes;
  std::optional<std::vector<AttachmentManifestEntry>> attachmentManifest;
};

DecodedPayloadBlob decodePayloadBlob(const FieldRegistry& registry, const PayloadBlobExpectation& expectation,
                                     ByteView bytes);

// How many bytes the blob at the start of `bytes` occupies (no payload-kind or registry checks).
std::size_t payloadBlobLength(const FieldRegistry& registry, ByteView bytes);

// True when the text is empty or only white space, as the web platform's trim() sees it.
bool isBlankText(std::string_view text);

}  // namespace obx::core::codec
