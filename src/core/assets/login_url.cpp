/*
 * Reduces an address as typed to one comparable string, host plus path. normalizeLoginUrl trims
 * the text, drops tabs and line breaks, puts a scheme in front where "://" is absent and hands the
 * result to parse, which cuts it from the left into scheme, authority and path. The path then goes
 * through pushSegment one segment at a time; two splitters feed it, because special schemes also
 * split at a back slash. When parse rejects the address, the trimmed text in lower case is the
 * result instead.
 */
#include "core/assets/login_url.h"

#include <optional>
#include <vector>

#include "core/util/encoding.h"

namespace obx::core::assets {

namespace {

// ASCII only and by hand, so the result does not depend on the C locale and the bytes of a UTF-8
// sequence pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
         scheme == "file";
}

// Code points a host may not hold (the URL standard's forbidden host code points, plus the domain
// ones for special schemes).
bool forbiddenInHost(char c, bool special) {
  // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for <=
  // 0x20; as unsigned it is 195 and is let through.
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|':
      return true;
    case '%':
      return special;
    default:
      return false;
  }
}

// The path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?', '`', '{', '}' and non-ASCII.
void appendPathByte(std::string& out, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // '%' is not in the set, so an escape already in the address, such as "%7E", stays as it is and
  // is not encoded twice.
  const bool encode = u < 0x21 || u >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                      c == '`' || c == '{' || c == '}';
  if (!encode) {
    out.push_back(c);
    return;
  }
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  // One byte gives three characters: "ä" is the bytes C3 A4, and 0xC3 splits into 12 and 3, so the
  // text becomes "%C3%A4".
  out.push_back(kHex[u >> 4]);
  out.push_back(kHex[u & 15]);
}

// An escaped dot counts as a dot, in either case of the 'e'.
bool isSingleDot(std::string_view segment) { return segment == "." || lowerAscii(segment) == "%2e"; }
bool isDoubleDot(std::string_view segment) {
  const std::string l = lowerAscii(segment);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// One path segment onto the resolved list: ".." drops the last, "." adds nothing, other segments are
// percent-encoded; a dot segment at the end leaves an empty last segment (the trailing slash).
void pushSegment(std::vector<std::string>& segments, std::string_view segment, bool last) {
  if (isDoubleDot(segment)) {
    // At the root there is nothing to drop, so "/../a" resolves to "/a".
    if (!segments.empty()) segments.pop_back();
    // "/a/b/.." drops b and adds an empty segment, which joins to "/a/".
    if (last) segments.emplace_back();
  } else if (isSingleDot(segment)) {
    if (last) segments.emplace_back();
  } else {
    std::string encoded;
    for (char c : segment) appendPathByte(encoded, c);
    segments.push_back(std::move(encoded));
  }
}

std::string joinSegments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

// The serialised path of a special URL: segments split at '/' (and '\'), dot segments resolved.
std::string specialPath(std::string_view raw) {
  std::vector<std::string> segments;
  std::string current;
  bool any = false;
  auto flush = [&](bool last) {
    pushSegment(segments, current, last);
    current.clear();
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '/' || c == '\\') {
      // The slash at index 0 opens the path and ends no segment. In "/a//" the slash at index 2
      // ends "a", the one at 3 ends an empty segment, and the last flush adds another empty one,
      // so the path stays "/a//".
      if (any || i > 0) flush(false);
      any = true;
      continue;
    }
    current.push_back(c);
  }
  if (any || !current.empty()) flush(true);
  const std::string out = joinSegments(segments);
  // An address without a path gets "/", the same as one with a lone slash, so both compare equal.
  return out.empty() ? "/" : out;
}

// The path of a non-special URL with an authority: dot segments resolved, '\' kept as data.
std::string opaqueAuthorityPath(std::string_view raw) {
  if (raw.empty()) return "";
  std::vector<std::string> segments;
  // A non-empty path begins with the '/' that ended the authority, so the first segment starts at
  // 1.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = raw.find('/', start);
    const std::string_view segment = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    pushSegment(segments, segment, last);
    if (last) break;
    start = slash + 1;
  }
  return joinSegments(segments);
}

struct HostAndPath {
  std::string host;
  std::string path;
};

std::optional<HostAndPath> parse(std::string input) {
  const std::size_t colon = input.find(':');
  // A scheme needs a letter first and at least one character before the colon.
  if (colon == std::string::npos || colon == 0 || !isAlpha(input[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = input[i];
    if (!isAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string scheme = lowerAscii(std::string_view(input).substr(0, colon));
  const bool special = isSpecialScheme(scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  auto isSlash = [&](char c) { return c == '/' || (special && c == '\\'); };
  // Special schemes skip however many slashes follow the colon, of either kind; the others need
  // exactly the "//" form to have an authority.
  if (special) {
    while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return std::nullopt;  // no host to compare
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !isSlash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view pathAndMore = rest.substr(end);
  const std::size_t pathEnd = pathAndMore.find_first_of("?#");
  const std::string_view rawPath = pathAndMore.substr(0, pathEnd);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host holds colons itself, so its port is looked for only after the ']':
  // "[::1]:8443" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) {
      for (char c : after.substr(1))
        if (!isAsciiDigit(c)) return std::nullopt;
    }
    host = host.substr(0, close + 1);
  } else if (const std::size_t portColon = host.find(':'); portColon != std::string_view::npos) {
    const std::string_view port = host.substr(portColon + 1);
    for (char c : port)
      if (!isAsciiDigit(c)) return std::nullopt;
    // Leading zeros do not count towards the length: "0443" leaves "443". The limit of five digits
    // keeps std::stol in range; "99999" passes it and is then refused as above 65535. An empty
    // port or one of zeros alone is accepted.
    std::size_t digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos && port.size() - digits > 5) return std::nullopt;
    if (digits != std::string_view::npos && std::stol(std::string(port.substr(digits))) > 65535) return std::nullopt;
    host = host.substr(0, portColon);
  }
  if (host.empty() && special && scheme != "file") return std::nullopt;
  // The check is skipped for a bracketed host, whose brackets and colons are in the forbidden set.
  if (host.empty() || host.front() != '[') {
    for (char c : host)
      if (forbiddenInHost(c, special)) return std::nullopt;
  }
  HostAndPath out;
  out.host = lowerAscii(host);
  out.path = special ? specialPath(rawPath) : opaqueAuthorityPath(rawPath);
  return out;
}

}  // namespace

std::string normalizeLoginUrl(std::string_view text) {
  const std::string_view trimmed = ::obx::util::trimJsWhiteSpace(text);
  if (trimmed.empty()) return "";
  // The URL reader drops tabs and line breaks anywhere in the address.
  std::string input;
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  // Without this, "example.com:8080" would be read as the scheme "example.com".
  if (input.find("://") == std::string::npos) input = "https://" + input;
  const auto parsed = parse(input);
  if (!parsed) return lowerAscii(trimmed);
  std::string host = parsed->host;
  // The dot is part of the match, so "wwwexample.com" keeps its name.
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  std::string path = parsed->path;
  // Just one slash goes: "//" becomes "/" and "/a//" becomes "/a/".
  if (path == "/") path.clear();
  else if (path.size() > 1 && path.back() == '/') path.pop_back();
  return host + path;
}

}  // namespace obx::core::assets
