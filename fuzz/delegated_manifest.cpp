// Feeds arbitrary bytes to the reader of a hosted share's delegated manifest, as the sealed share of
// whoever made the link would carry it, and to the threshold-secret guard. Refusals must be
// obx::core::Error; an accepted manifest must hold what its reader promises and read back the same
// after being written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sharing/delegated_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::sharing;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const DelegatedManifest manifest = parseDelegatedManifestText(text);
    if (manifest.attachmentDelegations.size() > kDelegatedManifestMaxEntries) std::abort();
    for (const auto& entry : manifest.attachmentDelegations) {
      if (entry.chunkIndex < 0 || entry.chunkIndex >= entry.chunkCount || entry.blobRelayId.empty()) std::abort();
    }
    if (!(parseDelegatedManifest(delegatedManifestToJson(manifest)) == manifest)) std::abort();
  } catch (const obx::core::Error&) {
  }
  try {
    assertNoThresholdSecrets(text, kDelegatedManifestLabel);
  } catch (const obx::core::Error&) {
  }
  return 0;
}
