// The files of installed micro-apps as a sandboxed frame loads them: "/<vaultId>/<appId>/<path>" of the
// unlocked vault answers the file below "obx/vaults/<vaultId>/micro-apps/<appId>/" of the
// application-data folder, typed by its extension, with its own restrictive content-security policy,
// no caching, and the CORS header an opaque-origin frame's module scripts need. Nothing else is
// answered: another vault, a locked vault, a path that is not a plain relative path after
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

// `selfSource`: the origin the files are served from, admitted beside 'self' in the pages' policy.
MicroAppAssetResponse serveMicroAppAsset(const std::filesystem::path& appDataDir,
                                         const std::optional<std::string>& unlockedVault, std::string_view urlPath,
                                         std::string_view selfSource);

}  // namespace obx::core::microapps
