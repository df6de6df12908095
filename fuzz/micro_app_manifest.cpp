// Feeds arbitrary text to the micro-app manifest and catalogue entry parsers and to the permission
// slug parser: each either refuses with its parse error or answers a value whose canonical bytes
// parse back as the same JSON and whose permissions parse again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/microapps/canonical_json.h"
#include "core/microapps/micro_app_manifest.h"
#include "core/util/bounded_json.h"

namespace {

using namespace obx::core::microapps;

void checkCanonical(const nlohmann::json& value) {
  const std::string text = canonicalJsonText(value);
  const auto back = obx::util::parseBoundedJson(text);
  if (!back) std::abort();
  if (canonicalJsonText(back.value) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string slug = parseMicroAppPermission(text);
    if (parseMicroAppPermission(slug) != slug) std::abort();
  } catch (const SdkManifestParseError&) {
  }
  const auto parsed = obx::util::parseBoundedJson(text);
  if (!parsed) return 0;
  checkCanonical(parsed.value);
  try {
    const auto manifest = parseMicroAppManifest(parsed.value);
    for (const auto& p : manifest.permissions)
      if (parseMicroAppPermission(p) != p) std::abort();
    const auto again = parseMicroAppManifest(manifest.toJson());
    if (manifestSigningBytes(again) != manifestSigningBytes(manifest)) std::abort();
  } catch (const SdkManifestParseError&) {
  }
  try {
    const BundleHosts hosts{"code.test", "objects.usercontent.test", "api.code.test"};
    const auto entry = parseMicroAppCatalogEntry(parsed.value, hosts);
    const auto again = parseMicroAppCatalogEntry(entry.toJson(), hosts);
    if (catalogEntrySigningBytes(again) != catalogEntrySigningBytes(entry)) std::abort();
  } catch (const SdkManifestParseError&) {
  }
  return 0;
}
