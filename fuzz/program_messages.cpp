// Feeds arbitrary bytes to what the programs' handlers read from other vaults before any key is
// used: the envelope payload checks of "program_slice_sync_v1", "program_redeem_v1" and
// "program_redeem_ack_v1" (the bytes as the envelope's JSON, with and without a sender), and the
// decrypted wrapper {"cbfBoxBase64": ...} (the bytes as the decrypted text). Refusals must be
// core::Error; what a reader takes must hold the values it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/programs/program_message_payloads.h"
#include "core/util/bounded_json.h"

using namespace obx::core::programs;

namespace {

template <typename F>
void refusedOrRead(F read) {
  try {
    read();
  } catch (const obx::core::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto* texts : {&kSliceSyncWrapperTexts, &kRedeemWrapperTexts, &kRedeemAckWrapperTexts}) {
    refusedOrRead([&] {
      if (readSignedBoxWrapper(text, *texts).empty()) std::abort();
    });
  }
  const auto parsed = obx::util::parseBoundedJson(text);
  if (!parsed) return 0;
  for (const std::optional<std::string>& sender : {std::optional<std::string>(), std::optional<std::string>("did:key:zS")}) {
    refusedOrRead([&] {
      const auto slice = readSliceSyncEnvelope(parsed.value, sender);
      if (slice.lastSeq < 0 || slice.senderKeyDid.empty()) std::abort();
      if (!slice.scopesReadable && !slice.delegationScopes.empty()) std::abort();
      checkSliceSyncValues(slice);
    });
    refusedOrRead([&] {
      if (readRedeemEnvelope(parsed.value, sender).senderKeyDid.empty()) std::abort();
    });
    refusedOrRead([&] {
      if (readRedeemAckEnvelope(parsed.value, sender).senderKeyDid.empty()) std::abort();
    });
  }
  return 0;
}
