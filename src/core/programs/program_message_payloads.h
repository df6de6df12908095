// What other vaults send about a program and this vault applies at once: the envelope payloads of
// "program_slice_sync_v1", "program_redeem_v1" and "program_redeem_ack_v1", checked in the order
// their handlers check them, and the decrypted vault-to-vault text {"cbfBoxBase64": <Base64 of the
// signed box>}. Pure: no storage, no keys.
//
// Each reader throws core::Error with kProgramMessageInvalidCode and the handler's own text for the
// first check that fails. A sender Key DID is checked after the payload (an empty one counts as
// missing). Values that the handler reads later (kind, status, grant) are taken as they come; the
// slice's own check (`checkSliceSyncValues`) runs only once the slice is known not to be stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/cbf.h"
#include "core/contacts/v2v_crypto.h"

namespace obx::core::programs {

inline constexpr const char* kProgramMessageInvalidCode = "program_message_invalid";

inline constexpr const char* kSliceSyncType = "program_slice_sync_v1";
inline constexpr const char* kRedeemType = "program_redeem_v1";
inline constexpr const char* kRedeemAckType = "program_redeem_ack_v1";

struct SliceSyncEnvelope {
  std::string issuanceId;
  std::string programId;
  std::string delegationId;
  std::int64_t lastSeq = 0;
  contacts::V2vCiphertext ciphertext;
  std::string senderKeyDid;
  std::string syncKind;  // "full" or anything else (a delta)
  std::optional<std::string> programKind;
  std::optional<std::string> externalRef;
  std::optional<std::string> status;  // "status", else the link form's "issuanceStatus"
  std::optional<std::string> holderKeyDid;
  std::optional<std::string> categoryTemplateSlug;
  std::optional<std::string> programDisplayName;
  // The delegation grant.
  std::optional<std::string> verifierKeyDid;
  std::vector<std::string> delegationScopes;  // only the texts; checked against the scope set later
  bool scopesReadable = true;                 // false when `delegationScopes` is not a list of texts
  std::optional<std::int64_t> delegationValidUntil;
  std::optional<std::int64_t> delegationCreatedAt;
};

// "Invalid program slice sync envelope.", "Invalid program slice sync payload.", "Program slice sync
// payload is missing encrypted data.", "Program slice sync has no sender Key DID.".
SliceSyncEnvelope readSliceSyncEnvelope(const nlohmann::json& envelope, const std::optional<std::string>& senderDid);
// The kind and status the verifier stores: "Invalid program kind in slice sync payload.", "Invalid
// issuance status in slice sync payload.".
void checkSliceSyncValues(const SliceSyncEnvelope& envelope);

struct RedeemEnvelope {
  std::string threadId;
  std::string issuanceId;
  std::string delegationId;
  contacts::V2vCiphertext ciphertext;
  std::string senderKeyDid;
};
// "Invalid program redeem envelope.", "Invalid program redeem payload.", "Program redeem payload is
// missing encrypted data.", "Program redeem has no sender Key DID.".
RedeemEnvelope readRedeemEnvelope(const nlohmann::json& envelope, const std::optional<std::string>& senderDid);

struct RedeemAckEnvelope {
  std::string threadId;
  std::string issuanceId;
  contacts::V2vCiphertext ciphertext;
  std::string senderKeyDid;
};
// "Invalid program redeem ack envelope.", "Invalid program redeem ack payload.", "Program redeem ack
// payload is missing encrypted data.", "Program redeem ack has no sender Key DID.".
RedeemAckEnvelope readRedeemAckEnvelope(const nlohmann::json& envelope, const std::optional<std::string>& senderDid);

// The texts one kind of program message uses for its decrypted wrapper.
struct SignedWrapperTexts {
  const char* format;     // the text is not a JSON object
  const char* structure;  // no Base64 text under "cbfBoxBase64"
};
inline constexpr SignedWrapperTexts kSliceSyncWrapperTexts{"Invalid decrypted slice sync format.",
                                                           "Invalid signed slice sync structure."};
inline constexpr SignedWrapperTexts kRedeemWrapperTexts{"Invalid decrypted program redeem format.",
                                                        "Invalid signed program redeem structure."};
inline constexpr SignedWrapperTexts kRedeemAckWrapperTexts{"Invalid decrypted program redeem ack format.",
                                                           "Invalid signed program redeem ack structure."};
// The signed box's bytes from the decrypted text.
Bytes readSignedBoxWrapper(std::string_view decrypted, const SignedWrapperTexts& texts);
// The text a sender encrypts: {"cbfBoxBase64": ...}.
std::string signedBoxWrapperText(ByteView box);

}  // namespace obx::core::programs
