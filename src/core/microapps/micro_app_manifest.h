// What describes a micro-app before it runs: its id, the permission slugs it asks for, the manifest
// carried inside every bundle ("manifest.json") and the entry of the signed catalogue, with the
// canonical bytes that publisher signatures cover. Pure checks over parsed JSON: nothing is stored,
// nothing is fetched.
//
// Every parser throws `SdkManifestParseError` at the first failing member, in a fixed order (the
// order of the members below); nothing is partially returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"
#include "core/microapps/bundle_url.h"
#include "core/util/error.h"

namespace obx::core::microapps {

using Json = nlohmann::json;

inline constexpr std::size_t kMicroAppIdMaxLength = 64;

// A parse failure: `field` names the member, `reason` the rule it broke; the message is
// "<field>: <reason>" and the code "manifest_parse" (an unreadable bundle is reported the same way).
class SdkManifestParseError : public Error {
 public:
  SdkManifestParseError(std::string field, std::string reason)
      : Error("manifest_parse", field + ": " + reason), field_(std::move(field)), reason_(std::move(reason)) {}
  const std::string& field() const noexcept { return field_; }
  const std::string& reason() const noexcept { return reason_; }
  static constexpr const char* kName = "SdkManifestParseError";

 private:
  std::string field_;
  std::string reason_;
};

struct MicroAppRoute {
  std::string path;
  std::string label;
  std::optional<std::string> titleKey;
};

struct MicroAppEntry {
  std::string type;  // always "iframe"
  std::string path;  // the page the frame loads, relative to the bundle root
  std::string integrity;
};

struct MicroAppManifest {
  std::string id;
  std::string version;
  std::string sdkVersion;
  std::string publisher;  // trimmed did:key
  std::vector<std::string> permissions;
  MicroAppEntry entry;
  std::string minHostVersion;
  std::optional<std::string> signature;
  std::optional<std::vector<MicroAppRoute>> routes;

  Json toJson() const;
};

struct MicroAppCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string publisherKeyDid;
  Json signPubJwk;  // kept whole, every member as given
  std::string catalogSignature;
  std::string latestVersion;
  std::vector<std::string> permissions;
  std::string bundleIntegrity;
  std::string bundleUrl;

  Json toJson() const;
};

// A micro-app id: 1 to 64 characters of [a-z0-9-]. Failures carry `field`.
std::string parseMicroAppId(std::string_view field, const Json& value);
// The id rules for a folder name of installed files (field "appId").
void assertMicroAppStorageId(std::string_view appId);

// One of the six fixed slugs, or "items:{list|read|create|update}:{category}" with a non-empty
// category without "*" (a colon inside it is kept). Failures carry field "permissions".
std::string parseMicroAppPermission(std::string_view slug);
bool hasMicroAppPermission(const std::vector<std::string>& granted, std::string_view slug);

// "sha384-" followed by one or more characters of the standard Base64 alphabet (with "=").
bool isSriText(std::string_view text);

MicroAppManifest parseMicroAppManifest(const Json& value);
// The bundle URL is checked against the configured hosts, or the given ones.
MicroAppCatalogEntry parseMicroAppCatalogEntry(const Json& value);
MicroAppCatalogEntry parseMicroAppCatalogEntry(const Json& value, const BundleHosts& hosts);

// The canonical bytes of the signed members (never `signature`; `routes` when present).
Bytes manifestSigningBytes(const MicroAppManifest& manifest);
// The canonical bytes of the entry without `catalogSignature`.
Bytes catalogEntrySigningBytes(const MicroAppCatalogEntry& entry);

// A path of a bundle's file below the app's folder: non-empty, no leading slash, no backslash, no
// empty, "." or ".." segment. Throws Error("invalid_relative_path", "Invalid relative path.").
void assertMicroAppRelativePath(std::string_view path);

}  // namespace obx::core::microapps
