/*
 * Decides whether an address may serve a bundle by first splitting it into normalised parts and
 * then comparing those parts with the configured hosts. The parser lower-cases, decodes and
 * resolves before anything is compared, so the allow check can use plain string equality. A parse
 * that fails counts as not allowed. The check refuses by scheme, credentials and port first, then
 * settles the asset domain, and only then tries the release path on the web host.
 */
#include "core/microapps/bundle_url.h"

#include <vector>

#ifndef OBX_MICROAPP_WEB_HOST
#define OBX_MICROAPP_WEB_HOST ""
#endif
#ifndef OBX_MICROAPP_ASSET_HOST
#define OBX_MICROAPP_ASSET_HOST ""
#endif
#ifndef OBX_MICROAPP_API_HOST
#define OBX_MICROAPP_API_HOST ""
#endif

namespace obx::core::microapps {
namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives -1 for a character that is not a hex digit, which percentDecode relies on to tell an
// escape from a literal percent sign.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape stays as it is, and its "%" then makes the host check
    // refuse it. For "%2E" the result is 2 * 16 + 14 = 46, a dot. Decoded output is not scanned
    // again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// -1 means the scheme has no default port here; isSpecial uses that to recognise the schemes in
// this table.
int defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool isSpecial(std::string_view scheme) { return scheme == "file" || defaultPort(scheme) >= 0; }

// Also matches the percent-encoded spellings of a dot, in either letter case, so "%2E%2e" climbs a
// level just as ".." does.
bool isDotSegment(std::string_view s, bool twoDots) {
  std::string l;
  for (char c : s) l.push_back(lower(c));
  if (!twoDots) return l == "." || l == "%2e";
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Rebuilds the path from a stack of segments: "/a/b/../c" pushes a and b, drops b, pushes c and
// gives "/a/c". Empty segments are kept, so a doubled slash stays visible to the allow check as an
// empty owner or repository.
std::string resolvePath(std::string_view raw) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // raw begins with "/" (or is empty).
  if (!raw.empty()) start = 1;
  while (true) {
    const auto slash = raw.find('/', start);
    const std::string_view seg = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    if (isDotSegment(seg, true)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves a trailing slash, so "/a/b/.." becomes "/a/" and not "/a".
      if (last) segments.emplace_back();
    } else if (isDotSegment(seg, false)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out.empty() ? "/" : out;
}

bool isForbiddenHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

const BundleHosts& configuredBundleHosts() {
  static const BundleHosts hosts{OBX_MICROAPP_WEB_HOST, OBX_MICROAPP_ASSET_HOST, OBX_MICROAPP_API_HOST};
  return hosts;
}

// Reads left to right: scheme, authority, then path; query and fragment are not returned. On
// success the path begins with "/", which the allow check depends on when it drops the first
// character.
std::optional<ParsedUrl> parseAbsoluteUrl(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  ParsedUrl url;
  std::size_t i = 0;
  if (text.empty() || !isAsciiAlpha(text[0])) return std::nullopt;
  while (i < text.size() && (isAsciiAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    url.scheme.push_back(lower(text[i++]));
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  // Only special schemes with a host are read here; anything else is never a download address.
  if (!isSpecial(url.scheme) || url.scheme == "file") return std::nullopt;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' && text[end] != '#') ++end;
  std::string_view authority = std::string_view(text).substr(i, end - i);
  // The last "@" is the divider, so in "a@b@c" the host is c and "a@b" is the user name; splitting
  // at the first would yield another host.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  std::string_view hostPart = authority;
  std::string_view portPart;
  bool hasPort = false;
  // Brackets are handled before the colon search, because the colons inside an IPv6 literal would
  // otherwise be taken for the port divider.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portPart = authority.substr(close + 2);
      hasPort = true;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
    hasPort = true;
  }
  if (hostPart.empty()) return std::nullopt;
  // A colon with nothing after it is accepted and leaves the port empty.
  if (hasPort && !portPart.empty()) {
    unsigned long port = 0;
    for (char c : portPart) {
      if (!isDigit(c)) return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long run of digits is refused before the number can
      // overflow.
      if (port > 65535) return std::nullopt;
    }
    // With https, 443 leaves the port empty while 8443 is kept as "8443"; the allow check can
    // therefore refuse any port text.
    if (static_cast<int>(port) != defaultPort(url.scheme)) url.port = std::to_string(port);
  }
  if (hostPart.front() == '[') {
    url.host.clear();
    for (char c : hostPart) url.host.push_back(lower(c));  // IPv6 literals are kept as written
  } else {
    // Decoding comes before the character test, so an escaped slash or "@" is refused as a
    // forbidden character rather than hidden in the host.
    const std::string decoded = percentDecode(hostPart);
    for (char c : decoded) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // would go through IDNA
      if (isForbiddenHostChar(c)) return std::nullopt;
      url.host.push_back(lower(c));
    }
    if (url.host.empty()) return std::nullopt;
  }
  std::size_t pathEnd = end;
  while (pathEnd < text.size() && text[pathEnd] != '?' && text[pathEnd] != '#') ++pathEnd;
  std::string rawPath = text.substr(end, pathEnd - end);
  // Backslashes become slashes before dot segments are resolved, since resolvePath splits on "/"
  // alone.
  for (char& c : rawPath)
    if (c == '\\') c = '/';
  url.path = resolvePath(rawPath);
  return url;
}

bool isAllowedMicroAppBundleUrl(std::string_view text, const BundleHosts& hosts) {
  const auto url = parseAbsoluteUrl(text);
  if (!url) return false;
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || !url->port.empty()) return false;
  if (!hosts.apiHost.empty() && url->host == hosts.apiHost) return false;
  // For an asset host "objects.usercontent.test" the suffix is ".usercontent.test". A host under
  // that domain is settled right here: only the exact asset host with a path beyond "/" passes,
  // and a sibling such as "raw.usercontent.test" never reaches the web host rule.
  const auto dot = hosts.assetHost.find('.');
  if (!hosts.assetHost.empty() && dot != std::string::npos) {
    const std::string suffix = hosts.assetHost.substr(dot);  // "." + the user-content domain
    if (url->host.size() > suffix.size() && url->host.compare(url->host.size() - suffix.size(), suffix.size(), suffix) == 0)
      return url->host == hosts.assetHost && url->path != "/";
  }
  if (hosts.webHost.empty() || url->host != hosts.webHost) return false;
  // /{owner}/{repository}/releases/download/{tag}/{file}
  std::vector<std::string_view> parts;
  std::string_view path = url->path;
  path.remove_prefix(1);
  // Each of the five leading segments must be followed by a slash; what remains is the file and
  // may itself contain slashes. "owner/repo/releases/download/v1.0/dir/app.obxapp" leaves
  // "dir/app.obxapp".
  for (int k = 0; k < 5; ++k) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    parts.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  if (parts[0].empty() || parts[1].empty() || parts[2] != "releases" || parts[3] != "download" || parts[4].empty())
    return false;
  // An address that stops after the tag's slash names no file and is refused.
  return !path.empty();
}

bool isAllowedMicroAppBundleUrl(std::string_view url) { return isAllowedMicroAppBundleUrl(url, configuredBundleHosts()); }

}  // namespace obx::core::microapps
