// Feeds arbitrary bytes to the check of a pass's in-person proof, as a scanned QR code or pasted text
// brings them: once as the frame itself, once as the text a verifier pastes. Prepared lookups know one
// pass. The check never throws and never passes without a holder's valid signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec/universal_link.h"
#include "core/keys/did_document.h"
#include "core/programs/program_values.h"
#include "core/programs/ttl_proof_check.h"
#include "core/util/encoding.h"

namespace {

using namespace obx::core::programs;

struct PreparedPass : TtlProofLookups {
  std::optional<TtlProofBinding> bindingByAttestation(const std::string&, std::string_view role) override {
    if (role != kRoleVerifierSlice) return std::nullopt;
    return TtlProofBinding{"b1", "item-1", std::string(role)};
  }
  std::optional<TtlProofIssuance> issuanceById(const std::string& issuanceId) override {
    return TtlProofIssuance{issuanceId, "p1", "membership", "did:key:zIssuer", std::nullopt, "active"};
  }
  std::optional<TtlProofContact> contactByPrimaryKeyDid(const std::string& keyDid) override {
    if (keyDid.size() % 2 == 0) return std::nullopt;
    return TtlProofContact{"Holder", std::string("{\"id\":\"") + "x\"}"};
  }
  std::optional<nlohmann::json> resolveHolderKey(const std::string& keyDid) override {
    try {
      return obx::core::keys::didResolver::resolveContactKeyDid(keyDid);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::optional<std::string> vaultKeyDid() override { return std::string("did:key:zVerifier"); }
  std::optional<TtlProofDelegation> latestDelegation(const std::string&, const std::string&) override {
    return TtlProofDelegation{{"redeem"}, std::nullopt, std::nullopt};
  }
  std::vector<IssuanceField> bindingFields(const TtlProofBinding&) override {
    return {{"notes", "Tier", "verifier_display", "Gold"}};
  }
};

void checkOnce(obx::ByteView frame) {
  PreparedPass lookups;
  TtlProofReplayMemory replay;
  const auto result = verifyIssuanceTtlProof(frame, 1'700'000'000'000, lookups, replay);
  // Arbitrary bytes carry no holder's signature: nothing may pass unless they do verify, and then
  // the replay memory holds the proof.
  if (result.ok && replay.size() != 1) std::abort();
  if (!result.ok && result.reason.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkOnce(obx::ByteView(data, size));
  const auto scanned = obx::core::codec::classifyScannedPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (scanned.kind == obx::core::codec::ScannedPayloadKind::IssuanceTtlProof && scanned.m) {
    try {
      const obx::Bytes frame = obx::util::base64UrlDecode(*scanned.m);
      checkOnce(frame);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
