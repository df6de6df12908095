// The fields of a pass and how they travel and rest. Every field carries a visibility tier; the
// issuer keeps all, the holder only the holder tier, a verifier the verifier tiers. Pure: no storage.
//
// Issuance payload (all integers big-endian):
//   4   magic "ISSU"
//   4   u32 length n of the tier meta
//   n   tier meta: u8 field count; per field: u8 field index (field type registry), u8 tier code,
//       u16 label length, the label in UTF-8
//   ..  the payload blob of the values to the end: payload kind 1, category "custom", no template
//       fields, field type id -> value for every non-blank value, extras = those ids in first-seen
//       order (so at most 64 fields with values; at most 255 fields in all)
// Holder payload: the same payload blob of the holder-tier fields alone, no magic and no meta.
//
// Tier codes: holder 0, verifier_display 1, issuer_only 2, redemption_slice 3, verify_slice 4.
//
// At rest a party's bytes are sealed in an embedded box (payload kind 4, key kind 5) under the vault
// key; the item keeps the box in Base64 and its IV in Base64. Decoding failures throw core::Error
// with code kIssuancePayloadInvalidCode, or the payload blob's own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/cbf.h"
#include "core/keys/key_derivation.h"

namespace obx::core::programs {

inline const std::vector<std::string> kIssuanceFieldTiers = {"holder", "verifier_display", "issuer_only",
                                                             "redemption_slice", "verify_slice"};

struct IssuanceField {
  std::string fieldTypeId;
  std::string label;
  std::string tier;
  std::string value;  // empty: no value
  bool operator==(const IssuanceField&) const = default;
};

nlohmann::json issuanceFieldsToJson(const std::vector<IssuanceField>& fields);

bool fieldVisibleToRole(std::string_view tier, std::string_view custodyRole);
std::vector<IssuanceField> filterFieldsByRole(const std::vector<IssuanceField>& fields, std::string_view custodyRole);
// The holder-visible fields whose value is not blank.
std::vector<IssuanceField> holderWalletFieldsWithValues(const std::vector<IssuanceField>& fields);

// "Unknown field type: <id>" for a type without a registry index (or one that does not fit a byte).
Bytes encodeIssuancePayloadBlob(const std::vector<IssuanceField>& fields);
// "Invalid issuance payload wrapper.", "Invalid issuance tier code in payload.", "Invalid field
// index in issuance tier meta.".
std::vector<IssuanceField> decodeIssuancePayloadBlob(ByteView bytes);
Bytes encodeHolderTierPayloadBlob(const std::vector<IssuanceField>& fields);
std::vector<IssuanceField> decodeHolderPayloadBlob(ByteView bytes);

struct SealedAtRest {
  std::string ciphertext;  // Base64 of the whole box
  std::string iv;          // Base64 of its IV
};
SealedAtRest sealBytesAtRest(const keys::AesKey& vaultKey, ByteView bytes);
Bytes openBytesAtRest(const keys::AesKey& vaultKey, std::string_view encryptedPayloadBase64);
// Filters to the role, encodes the issuance payload and seals it.
SealedAtRest sealIssuancePayloadAtRest(const keys::AesKey& vaultKey, const std::vector<IssuanceField>& fields,
                                       std::string_view custodyRole);
std::vector<IssuanceField> openIssuancePayloadAtRest(const keys::AesKey& vaultKey, std::string_view encryptedPayloadBase64);
// Bytes that begin with "ISSU" decode as an issuance payload, others as a holder payload.
std::vector<IssuanceField> openHolderWalletPayloadAtRest(const keys::AesKey& vaultKey,
                                                         std::string_view encryptedPayloadBase64);

}  // namespace obx::core::programs
