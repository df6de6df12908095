// Feeds arbitrary text to the install-hint parser and the catalogue reader. The first byte picks the
// reader; the rest is the document. A hint either parses into members that keep their rules (an id of
// [a-z0-9-], an https catalogue address, a session reference of 1 to 256 characters, and an app route
// that starts "/apps/") or fails with a parse error naming a member; a catalogue document yields
// entries only when it is a JSON array, each with a catalogue signature that verifies, and never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/microapps/catalogue.h"
#include "core/util/bounded_json.h"

namespace {

using namespace obx::core::microapps;

const BundleHosts kHosts{"code.test", "objects.usercontent.test", "api.code.test"};

void checkHint(std::string_view text) {
  const auto parsed = obx::util::parseBoundedJson(text);
  if (!parsed) return;
  try {
    const auto hint = parseMicroAppInstallHint(parsed.value);
    const auto& id = hint.requiredMicroAppId;
    if (id.empty() || id.size() > kMicroAppIdMaxLength) std::abort();
    for (const char c : id)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
    if (hint.catalogUrl) {
      const auto url = parseAbsoluteUrl(*hint.catalogUrl);
      if (!url || url->scheme != "https") std::abort();
    }
    if (hint.sessionRef && (hint.sessionRef->empty() || hint.sessionRef->size() > 4 * kMicroAppSessionRefMaxLength))
      std::abort();
    const std::string route = microAppRoutePath(id, hint.sessionRef);
    if (route.rfind("/apps/", 0) != 0) std::abort();
    if (parseMicroAppInstallHint(hint.toJson()).toJson() != hint.toJson()) std::abort();
  } catch (const SdkManifestParseError& e) {
    if (e.field().empty() || e.reason().empty()) std::abort();
  }
}

void checkCatalogue(std::string_view text, unsigned status) {
  const auto entries = readMicroAppCatalog(status, text, kHosts);
  if (!entries) return;
  if (status < 200 || status >= 300) std::abort();
  for (const auto& entry : *entries) {
    if (!verifyCatalogEntrySignature(entry)) std::abort();
    if (!isAllowedMicroAppBundleUrl(entry.bundleUrl, kHosts)) std::abort();
    if (shortPublisherDid(entry.publisherKeyDid).empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkHint(text);
      break;
    case 1:
      checkCatalogue(text, 200);
      break;
    default:
      checkCatalogue(text, 404);
      break;
  }
  return 0;
}
