// The signed catalogue of micro-apps and install hints, as pure steps over what the network brought:
// reading a fetched catalogue document (every failure of the document is "offline"; an entry that does
// not parse or whose catalogue signature does not verify is left out), the checks of a downloaded
// bundle (its final address after redirects and its whole-file integrity), and the install hint a
// link, a nearby device or the page hands over. Fetching belongs to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/microapps/bundle_url.h"
#include "core/microapps/micro_app_manifest.h"
#include "core/util/bytes.h"

namespace obx::core::microapps {

// The build's catalogue address (CMake cache setting OBX_MICRO_APP_CATALOG_URL); empty when the build
// names none, which every listing reads as "offline".
const std::string& configuredCatalogUrl();

inline constexpr std::size_t kMaxCatalogBytes = 2u << 20;
inline constexpr std::size_t kMicroAppSessionRefMaxLength = 256;

// The codes of a failed catalogue download.
inline constexpr const char* kBundleFetchFailed = "bundle_fetch_failed";
inline constexpr const char* kBundleIntegrityMismatch = "bundle_integrity_mismatch";

// The entry's publisher is a did:key and its catalogue signature holds for the key it carries.
bool verifyCatalogEntrySignature(const MicroAppCatalogEntry& entry) noexcept;

// The verified entries of a fetched document in document order, or nothing ("offline") when the
// status is not 2xx, the body is not JSON or the JSON is not an array.
std::optional<std::vector<MicroAppCatalogEntry>> readMicroAppCatalog(unsigned status, std::string_view body,
                                                                     const BundleHosts& hosts);

// Why a downloaded bundle is refused, or nothing when it may be unzipped: the final address must
// be on the allow-list (else bundle_fetch_failed) and the bytes must match `bundleIntegrity`
// (else bundle_integrity_mismatch).
std::optional<std::string> checkDownloadedBundle(const MicroAppCatalogEntry& entry, std::string_view finalUrl,
                                                 ByteView bytes, const BundleHosts& hosts);

// "did:key:z6Mk…abcdef": the DID itself up to 20 characters, else its first 12, "…" and its last 6.
std::string shortPublisherDid(std::string_view did);

struct MicroAppInstallHint {
  std::string requiredMicroAppId;
  std::optional<std::string> catalogUrl;
  std::optional<std::string> sessionRef;
  nlohmann::json toJson() const;
};

// Throws SdkManifestParseError ("hint" must be an object; the id's rules; `catalogUrl` a string, a
// valid URL, https; `sessionRef` not blank, at most 256 characters). Null members count as absent.
MicroAppInstallHint parseMicroAppInstallHint(const nlohmann::json& value);

// "/apps/{appId}" with "?s=" and the form-encoded session reference when there is one.
std::string microAppRoutePath(std::string_view appId, const std::optional<std::string>& sessionRef);

}  // namespace obx::core::microapps
