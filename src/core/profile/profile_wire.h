// The contact profile on the wire, without storage: the four profile fields with their limits (UTF-16
// code units; a longer value is cut, never split inside a surrogate pair), the owner's profile record,
// the push and its revocation with their signed texts (the push signs the SHA-256 of the canonical
// JSON of its fields: keys sorted, compact), their strict readers, and their sealing for one contact
// (signed, then encrypted vault to vault as {pushJson} or {revokeJson}) and opening. Pure: the fuzz
// preset builds it (`fuzz/contact_profile_wire.cpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contacts/v2v_crypto.h"
#include "core/crypto/keys.h"

namespace obx::core::profile {

using Json = nlohmann::json;

inline constexpr const char* kPushType = "contact_profile_push_v1";
inline constexpr const char* kRevokeType = "contact_profile_revoke_v1";

struct ProfileFieldKey {
  const char* key;
  std::size_t maxUnits;
};
inline constexpr ProfileFieldKey kContactProfileFieldKeys[] = {
    {"displayName", 100}, {"bio", 280}, {"role", 100}, {"organization", 100}};

bool isContactProfileFieldKey(std::string_view key);
// The text cut to `maxUnits` UTF-16 code units; a surrogate pair is kept whole or left out.
std::string clampUtf16(std::string_view text, std::size_t maxUnits);
// The value of a profile field cut to its maximum (other keys unchanged).
std::string clampContactProfileField(std::string_view key, std::string_view value);
// The four fields that are texts, trimmed, non-empty, cut to their maximum; everything else dropped.
Json normalizeContactProfileFields(const Json& fields);

struct IssuanceClaim {
  std::string issuanceId;
  std::string programKind;
  std::string claimKey;
  std::string claimValue;
  bool operator==(const IssuanceClaim&) const = default;
};
Json issuanceClaimToJson(const IssuanceClaim& claim);

// The owner's profile: optional texts of the four fields and {issuanceId, claimKey} choices. A field
// that is not text is dropped; a claim list that is not an array of such objects makes it invalid.
std::optional<Json> parseContactProfileData(const Json& value);
// {fields: object of texts, issuanceClaims: valid claims}, else nothing.
std::optional<Json> parseContactProfileViewPayload(const Json& value);

struct ContactProfilePush {
  std::string subjectKeyDid;
  double fieldVersion = 0;
  Json fields = Json::object();
  std::vector<IssuanceClaim> issuanceClaims;
  std::optional<double> validUntil;
  std::string sig;
  Json toJson() const;
};
struct ContactProfileRevoke {
  std::string subjectKeyDid;
  double revokedAt = 0;
  std::string sig;
  Json toJson() const;
};
// Strict: the type, non-empty subject and sig, finite numbers, fields all texts, claims all valid.
std::optional<ContactProfilePush> parseContactProfilePush(const Json& value);
std::optional<ContactProfileRevoke> parseContactProfileRevoke(const Json& value);

// A number as the page writes it in text (integers without a fraction).
std::string jsNumberText(double value);
// The fields re-serialised with sorted keys and no white space.
std::string canonicalFieldsJson(const Json& fields);
std::string contactProfilePushSignPayload(const ContactProfilePush& push);
std::string contactProfileRevokeSignPayload(const ContactProfileRevoke& revoke);
void signContactProfilePush(ContactProfilePush& push, const crypto::PrivateKey& signingKey);
void signContactProfileRevoke(ContactProfileRevoke& revoke, const crypto::PrivateKey& signingKey);
bool verifyContactProfilePush(const ContactProfilePush& push, const Json& senderKeyDocument);
bool verifyContactProfileRevoke(const ContactProfileRevoke& revoke, const Json& senderKeyDocument);

// Signs the push or revocation of `messageType` (its `sig` replaced) and encrypts it for the contact:
// the sealer the vault-to-vault sharing code takes for contact profile messages.
contacts::V2vCiphertext sealContactProfileMessage(const contacts::OutboundV2vCrypto& keys, std::string_view messageType,
                                                  const Json& pushOrRevoke);

inline constexpr const char* kProfileDecryptFailed =
    "Could not decrypt contact profile message. Wrong keys or corrupted data.";
inline constexpr const char* kProfileWireInvalid = "Invalid decrypted contact profile wire format.";
inline constexpr const char* kProfileWireInvalidCode = "contact_profile_wire_invalid";
// The decrypted wire object; the two texts above for what does not decrypt or is not a JSON object.
Json decryptContactProfileWire(const contacts::InboundV2vCrypto& keys, const contacts::V2vCiphertext& message);
// The wire object's push, checked in order: "Contact profile push payload missing.", "Invalid contact
// profile push JSON.", "Invalid contact profile push structure.", "Contact profile push signature
// verification failed." (and the revocation's own four).
ContactProfilePush readContactProfilePush(const Json& wire, const Json& senderKeyDocument);
ContactProfileRevoke readContactProfileRevoke(const Json& wire, const Json& senderKeyDocument);

}  // namespace obx::core::profile
