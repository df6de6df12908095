/*
 * Assembles the application context from compile-time settings, and parses and orders version
 * numbers. buildContext() is where the parts meet: settings, policy text, parsed package version,
 * resolved grants and the drawn icon. compareVersions() relies on the form parseVersion()
 * enforces, so a Version filled in by hand must also have no empty identifiers and no numeric ones
 * with leading zeros.
 */
#include "host/config.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "host/app_icon.h"
#include "host/capabilities.h"

namespace obx::host {

const BuildSettings& buildSettings() {
  // The order must follow the fields of BuildSettings: all five are strings, so a swapped pair
  // would still compile.
  static const BuildSettings settings{OBX_APP_IDENTIFIER, OBX_UPDATER_ENDPOINT, OBX_UPDATER_PUBKEY,
                                      OBX_PUBLIC_API_URL, CANONICAL_VAULT_ORIGIN};
  return settings;
}

std::string contentSecurityPolicy() {
  const std::string scheme = "obx:";
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'self'", scheme, "asset:", "filesystem:", "blob:", "data:"}},
      {"frame-src", {"blob:", "asset:", "filesystem:", scheme, "'self'"}},
      {"connect-src",
       {"'self'", "https://" OBX_HOST_STAGING_API, "https://*." OBX_DOMAIN_STAGING, "wss://*." OBX_DOMAIN_STAGING,
        "https://" OBX_HOST_STAGING_VAULT, "https://" OBX_HOST_STAGING_SITE, "https://" OBX_HOST_DOWNLOAD_STAGING,
        "https://" OBX_HOST_DOWNLOAD, "https://" OBX_HOST_DOWNLOAD_CDN, "https://" OBX_HOST_API,
        "https://*." OBX_DOMAIN, "wss://*." OBX_DOMAIN}},
      {"img-src", {"'self'", "data:", "blob:", "asset:", "filesystem:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const std::string& source : sources) policy += " " + source;
  }
  return policy;
}

namespace {

// Accepts digits only: from_chars takes no sign or blank for an unsigned type, and the end check
// refuses trailing text such as "1x". "0" passes, "01" does not, and a value beyond 64 bits gives
// nullopt instead of wrapping.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isIdentifierText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.')) {
      return false;
    }
  }
  return text.front() != '.' && text.back() != '.' && text.find("..") == std::string_view::npos;
}

// Returns views into `text`, which must outlive them. Empty parts are kept, so "1..2" gives "1",
// "" and "2", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // In the last round `end` is npos, and substr cuts the oversized count down to the rest of the
    // text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool isNumeric(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<platform::Version> parseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // The build part comes off first because it may itself contain '-': in "1.0.0+a-b" the dash
  // search below would otherwise take "b" for a pre-release. It is checked and then dropped, so it
  // has no effect on ordering.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!isIdentifierText(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  platform::Version version;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    if (!isIdentifierText(pre)) return std::nullopt;
    for (std::string_view part : split(pre, '.')) {
      // Refuses "rc.01" but not "rc.0" or "rc.0a"; compareVersions() needs this to rank numbers by
      // their length.
      if (isNumeric(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
    }
    version.preRelease = std::string(pre);
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = parseNumber(parts[0]);
  auto minor = parseNumber(parts[1]);
  auto patch = parseNumber(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compareVersions(const platform::Version& a, const platform::Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Covers two releases as well, so below this line at most one side has an empty pre-release.
  if (a.preRelease == b.preRelease) return 0;
  // A release ranks above any of its pre-releases.
  if (a.preRelease.empty()) return 1;
  if (b.preRelease.empty()) return -1;
  const auto left = split(a.preRelease, '.');
  const auto right = split(b.preRelease, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool leftNumeric = isNumeric(left[i]);
    const bool rightNumeric = isNumeric(right[i]);
    if (leftNumeric && rightNumeric) {
      // Without leading zeros the longer number is the larger, and equal lengths compare correctly
      // as text: "2" ranks below "11" because 1 < 2 digits. Nothing is converted, so a long run of
      // digits cannot overflow.
      if (left[i].size() != right[i].size()) return left[i].size() < right[i].size() ? -1 : 1;
      if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    } else if (leftNumeric != rightNumeric) {
      // A number ranks below text, as in "alpha.1" < "alpha.beta".
      return leftNumeric ? -1 : 1;
    } else if (left[i] != right[i]) {
      return left[i] < right[i] ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the shorter list ranks lower: "alpha" <
  // "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

platform::AppContext buildContext(platform::WebContentProvider content, const std::vector<PermissionEntry>& extraEntries) {
  platform::AppContext context;
  const BuildSettings& settings = buildSettings();
  context.identifier = settings.identifier;
  context.productName = kProductName;
  context.mainBinaryName = "obx-vault-qa";

  platform::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 800;
  main.height = 600;
  context.windows.push_back(main);

  context.contentSecurityPolicy = contentSecurityPolicy();
  context.devUrl = "http://localhost:5173/";
  context.frontendDist = "../../web/build";
  context.bundleIcons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  context.serviceSettings = nlohmann::json::object();
  // In a json brace list, elements that are all pairs starting with a string make an object;
  // otherwise the list is an array. So {"obx-staging"} is an array of one scheme, while the pairs
  // around it become objects.
  context.serviceSettings["deep-link"] = {{"desktop", {{"schemes", {"obx-staging"}}}},
                                          {"mobile", nlohmann::json::array({{{"scheme", {"obx"}}}})}};
  context.serviceSettings["updater"] = {{"endpoints", {settings.updaterEndpoint}},
                                        {"pubkey", settings.updaterPublicKey},
                                        {"windows", {{"installMode", "passive"}}}};

  context.package.name = kProductName;
  context.package.versionText = kVersion;
  // kVersion has to be well formed, since the result is dereferenced directly; "0.1.5" gives 0, 1
  // and 5.
  context.package.version = *parseVersion(kVersion);
  context.package.description = "Obx Vault";
  context.package.authors = "you";
  context.package.crateName = "app";

  context.access = resolveGrants(extraEntries);
  context.defaultWindowIcon = defaultWindowIcon();
  context.content = std::move(content);
  return context;
}

}  // namespace obx::host
