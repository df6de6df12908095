// Where a micro-app bundle may be downloaded from: release downloads of one public code-hosting
// service, named by three hosts fixed at build time (CMake cache settings OBX_MICROAPP_WEB_HOST,
// OBX_MICROAPP_ASSET_HOST, OBX_MICROAPP_API_HOST). An empty web or asset host allows nothing there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obx::core::microapps {

struct BundleHosts {
  std::string webHost;    // release pages: /{owner}/{repository}/releases/download/{tag}/{file}
  std::string assetHost;  // the release-asset download host; its parent domain is the user-content domain
  std::string apiHost;    // never a download address
};

const BundleHosts& configuredBundleHosts();

// The parts of an absolute URL as the WHATWG URL parser reads them (special schemes only: scheme
// lower-cased, slashes and backslashes after the scheme skipped, user information up to the last
// "@", host lower-cased and percent-decoded, the scheme's default port dropped, dot segments of the
// path resolved). Nothing for what that parser refuses or for a host it would map through IDNA.
struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
};
std::optional<ParsedUrl> parseAbsoluteUrl(std::string_view text);

bool isAllowedMicroAppBundleUrl(std::string_view url, const BundleHosts& hosts);
bool isAllowedMicroAppBundleUrl(std::string_view url);

}  // namespace obx::core::microapps
