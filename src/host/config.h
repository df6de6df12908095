// The configuration built into the executable: identity, the one window "main", the content-security
// policy, the build section, the bundle icons, the settings of the link-scheme and updater services,
// the package information and the resolved permission grants. Hosts, the identifier and the
// updater's public key are build settings (CMake cache variables); nothing is read at run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "host/capabilities.h"
#include "platform/application.h"
#include "platform/web_content.h"

namespace obx::host {

inline constexpr const char* kProductName = "Obx Vault (QA)";
inline constexpr const char* kVersion = "0.1.5";

// The build settings, as configured.
struct BuildSettings {
  std::string identifier;
  std::string updaterEndpoint;
  std::string updaterPublicKey;  // Base64 of a minisign public-key file; may be empty
  std::string publicApiUrl;      // empty: cloud sync is not configured
  std::string canonicalVaultOrigin;  // the share origin links are built on when the page names none
};
const BuildSettings& buildSettings();

std::string contentSecurityPolicy();

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (a leading "v" allowed); nullopt when malformed.
std::optional<platform::Version> parseVersion(std::string_view text);
// Semantic-version precedence: negative, zero or positive.
int compareVersions(const platform::Version& a, const platform::Version& b);

// The application context; `content` serves the embedded files. `extraEntries` are the permission
// entries of the engine's commands (see resolveGrants).
platform::AppContext buildContext(platform::WebContentProvider content,
                                  const std::vector<PermissionEntry>& extraEntries = {});

}  // namespace obx::host
