// The files of installed micro-apps as a sandboxed frame loads them: "/<vaultId>/<appId>/<path>" of the
// app whose frame is running (the one the bridge is bound to, in the unlocked vault) answers the file
// below "obx/vaults/<vaultId>/micro-apps/<appId>/" of the application-data folder, typed by its
// extension, with its own restrictive content-security policy, no caching, and the CORS header an
// opaque-origin frame's module scripts need. Every frame has the same opaque origin, so the running
// app is the only thing that tells its files from another app's. Nothing else is answered: another
// app's folder, another vault, a locked vault, no running app, a path that is not a plain relative path after
// percent-decoding (`assertMicroAppRelativePath`), a symbolic link anywhere below the application-data
// folder (every component is opened without following links), or anything that is not a regular file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obx::core::microapps {

struct MicroAppAssetResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The content type of a file name's extension (application/octet-stream for any other).
std::string microAppAssetContentType(std::string_view path);

// Whose files may be served: the running app of the unlocked vault.
struct MicroAppAssetScope {
  std::string vaultId;
  std::string appId;
};

// `scope`: nothing while locked or while no app runs (every request is then refused). `selfSource`:
// the origin the files are served from, admitted beside 'self' in the pages' policy.
MicroAppAssetResponse serveMicroAppAsset(const std::filesystem::path& appDataDir,
                                         const std::optional<MicroAppAssetScope>& scope, std::string_view urlPath,
                                         std::string_view selfSource);

}  // namespace obx::core::microapps
