// Feeds arbitrary bytes to the micro-app bundle reader under its limits, then stages what it read:
// the reader either refuses with a parse error of field "bundle" or answers files, and staging never
// throws for a bad bundle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/microapps/micro_app_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::microapps;
  // Small limits keep every run quick; the checks are the same as with the real ones.
  const BundleLimits limits{1 << 20, 64, 256 << 10, 1 << 20};
  MicroAppFiles files;
  try {
    files = unzipMicroAppBundle(obx::ByteView(data, size), limits);
  } catch (const SdkManifestParseError& e) {
    if (e.field() != "bundle") std::abort();
    return 0;
  }
  std::size_t total = 0;
  for (const auto& [path, bytes] : files.entries()) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) std::abort();
    total += bytes.size();
  }
  if (files.size() > limits.maxEntries || total > limits.maxTotalBytes) std::abort();
  const auto result = stageMicroAppFiles(std::move(files), {}, std::nullopt, std::nullopt);
  if (result.ok != result.pending.has_value()) std::abort();
  return 0;
}
