/*
 * Turns message frames into link text and scanned or pasted text back into frames. To build, a
 * function fills an envelope, encodes it to wire bytes and puts these as base64url text after
 * "/?m=". To read, the text is trimmed, its `m` value is found in a URL, relative or bare form and
 * decoded, and the payload decides a kind, which in turn selects a route. A share key travels
 * beside the frame, in the fragment or an "obx:" query, and is put back when link text is rebuilt.
 */
#include "core/codec/universal_link.h"

#include <algorithm>
#include <array>

#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lowerChar(text[i]) != lowerChar(prefix[i])) return false;
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBase64UrlText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '_';
  });
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-data decoding as the web platform's URLSearchParams does it: "+" is a space, a malformed
// percent sequence stays as it is, ill-formed UTF-8 becomes U+FFFD.
std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // "%41" is 4 * 16 + 1 = 65, "A". A character beyond ASCII arrives as several such bytes, so
      // the UTF-8 check has to wait until the whole text is decoded.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return util::sanitizeUtf8(out);
}

bool isSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool isDotSegment(std::string_view segment) {
  return segment == "." || (segment.size() == 3 && startsWithNoCase(segment, "%2e"));
}

bool isDoubleDotSegment(std::string_view segment) {
  if (segment.size() < 2) return false;
  std::string s;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && startsWithNoCase(segment.substr(i), "%2e")) {
      s += '.';
      i += 2;
    } else {
      s += segment[i];
    }
  }
  return s == "..";
}

// Resolves "." and ".." segments of a path that begins with "/".
std::string resolveDotSegments(std::string_view path) {
  // Works as a stack: ".." drops the latest segment and has no effect at the root. A dot segment
  // at the end leaves an empty segment behind, which keeps the trailing slash: "/a/b/.." becomes
  // "/a/".
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (isDoubleDotSegment(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (isDotSegment(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// The length is given because the list ends in a NUL, where a view of the bare literal would stop.
// The ":" refuses a second colon, as in "a:b:80", since validHost cuts off only the last one.
constexpr std::string_view kForbiddenHostChars = std::string_view(" #/:<>?@[\\]^|\0", 14);

bool validHost(std::string_view hostPort, bool special) {
  std::string_view host = hostPort;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return hexValue(c) >= 0 || c == ':' || c == '.';
        }))
      return false;
    host = host.substr(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
  }
  const std::size_t colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
    // The length test comes before std::stol and limits it to five digits, so it can't overflow.
    // "99999" passes the length but fails the range; an empty port, as in "host:", is accepted.
    if (port.size() > 5 || (!port.empty() && std::stol(std::string(port)) > 65535)) return false;
    name = host.substr(0, colon);
  }
  if (hostPort.front() == '[') return true;
  if (special && name.empty()) return false;
  for (const char c : name) {
    // Where char is signed, bytes of a non-ASCII name would be negative without the cast and be
    // refused here as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (kForbiddenHostChars.find(c) != std::string_view::npos) return false;
    if (special && c == '%') return false;
  }
  return true;
}

std::string removeFragment(std::string_view text) { return std::string(text.substr(0, std::min(text.find('#'), text.size()))); }

// Looks for a share key in three places, in order: the fragment of an absolute URL, the query of
// an "obx:" text, then the raw fragment of text that parseLinkUrl can't read, such as
// "?m=...#k=...". An empty `k` counts as no key.
std::optional<std::string> keyCarriedBy(std::string_view text) {
  if (const auto url = parseLinkUrl(text); url && url->fragment)
    if (auto key = readFragmentKey(*url->fragment)) return key;
  if (startsWithNoCase(text, "obx:")) {
    const std::string query = removeFragment(text);
    if (const std::size_t q = query.find('?'); q != std::string::npos)
      if (auto key = searchParam(std::string_view(query).substr(q), "k"); key && !key->empty()) return key;
  }
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) return readFragmentKey(text.substr(hash));
  return std::nullopt;
}

MessageEnvelope withHeaders(std::string action, ActionPayload payload) {
  MessageEnvelope envelope;
  envelope.action = std::move(action);
  envelope.payload = std::move(payload);
  return envelope;
}

// Indexed by the numeric value of ScannedPayloadKind, so the rows must stay in the order of the
// enum. A label may repeat, as it does for the two share kinds, but the names differ.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKindNames = {{
    {"contact", "contact"},
    {"inbox", "inbox message"},
    {"vault_replica_setup", "vault setup"},
    {"vault_replica_enroll", "vault enroll"},
    {"hosted_share_open", "shared item"},
    {"inline_share_open", "shared item"},
    {"pxp_session", "proximity session"},
    {"lan_sync_session", "LAN sync session"},
    {"replica_sync_session", "P2P sync session"},
    {"issuance_ttl_proof", "membership proof"},
    {"unknown", "Obx QR"},
}};

// The first accessor to yield a value for this action and payload decides the kind. A frame with
// no payload is Unknown, whatever its action says.
ScannedPayloadKind kindForAction(const MessageEnvelope& envelope) {
  const std::string& action = envelope.action;
  const auto& payload = envelope.payload;
  if (!payload) return ScannedPayloadKind::Unknown;
  if (contactInviteFromPayload(action, payload)) return ScannedPayloadKind::Contact;
  if (inboxEnvelopeFromPayload(action, payload)) return ScannedPayloadKind::Inbox;
  if (replicaSetupFromPayload(action, payload)) return ScannedPayloadKind::VaultReplicaSetup;
  if (replicaEnrollFromPayload(action, payload)) return ScannedPayloadKind::VaultReplicaEnroll;
  if (hostedShareOpenFromPayload(action, payload)) return ScannedPayloadKind::HostedShareOpen;
  if (inlineShareBlobFromPayload(action, payload)) return ScannedPayloadKind::InlineShareOpen;
  if (lanSyncSessionFromPayload(action, payload)) return ScannedPayloadKind::LanSyncSession;
  if (replicaSyncSessionFromPayload(action, payload)) return ScannedPayloadKind::ReplicaSyncSession;
  if (issuanceTtlProofFromPayload(action, payload)) return ScannedPayloadKind::IssuanceTtlProof;
  // A nearby session is accepted only through its own QR prefix.
  return ScannedPayloadKind::Unknown;
}

}  // namespace

std::optional<LinkUrl> parseLinkUrl(std::string_view input) {
  std::string text;
  // Tabs and line breaks are dropped anywhere in the text, as the web platform does, so a link
  // wrapped over two lines still parses. Other inner spaces stay, and one in a host makes the URL
  // invalid.
  for (const char c : trimmed(input))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(rest[0])) return std::nullopt;
  LinkUrl url;
  for (const char c : rest.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lowerChar(c);
  }
  rest.remove_prefix(colon + 1);
  const bool special = isSpecialScheme(url.scheme);
  const auto isSlash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // "https:h.example?m=c" has an authority even without slashes, while "obx:?m=x" has none and
  // goes straight on to path and query.
  const bool hasAuthority = special ? url.scheme != "file" || rest.substr(0, 2) == "//"
                                    : rest.substr(0, 2) == "//";
  if (hasAuthority) {
    if (special) {
      while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    const std::size_t end = std::min(rest.find_first_of(special ? "/\\?#" : "/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (url.scheme != "file" && !validHost(authority, special)) return std::nullopt;
    std::string host;
    for (const char c : authority) host += lowerChar(c);
    url.host = host;
  }
  const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  std::string path(rest.substr(0, pathEnd));
  rest.remove_prefix(pathEnd);
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  if (special && path.empty()) path = "/";
  if (!path.empty() && path.front() == '/') path = resolveDotSegments(path);
  url.path = std::move(path);
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = std::min(rest.find('#'), rest.size());
    // `hash` counts from the "?", which is left out, hence hash - 1: in "?m=a#k=b" it is 4 and the
    // query is the three characters "m=a". A bare "?" gives a query that is present but empty.
    url.query = std::string(rest.substr(1, hash - 1));
    rest.remove_prefix(hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  return url;
}

// Empty pairs, as in "a=1&&m=x", are skipped, and a name without "=" has an empty value, not a
// missing one. Callers that need a real value must check for empty text as well as nullopt.
std::optional<std::string> searchParam(std::string_view params, std::string_view name) {
  if (!params.empty() && (params.front() == '?' || params.front() == '#')) params.remove_prefix(1);
  while (true) {
    const std::size_t end = std::min(params.find('&'), params.size());
    const std::string_view pair = params.substr(0, end);
    if (!pair.empty()) {
      const std::size_t eq = std::min(pair.find('='), pair.size());
      if (formDecode(pair.substr(0, eq)) == name)
        return eq < pair.size() ? formDecode(pair.substr(eq + 1)) : std::string();
    }
    if (end == params.size()) return std::nullopt;
    params.remove_prefix(end + 1);
  }
}

// Keeps the same characters as JavaScript's encodeURIComponent and encodes the rest byte by byte.
// A space becomes "%20", never "+".
std::string percentEncodeComponent(std::string_view text) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (isAlpha(c) || isDigit(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The fragment goes first because searchParam splits only at "&": "?a=1&m=xyz#m=other" would
// otherwise give "xyz#m=other".
std::optional<std::string> readMessageParam(std::string_view query) {
  auto m = searchParam(removeFragment(query), "m");
  if (!m || m->empty()) return std::nullopt;
  return m;
}

std::optional<std::string> extractUniversalLinkParam(std::string_view input) {
  const std::string_view text = trimmed(input);
  if (const auto url = parseLinkUrl(text)) {
    std::string_view path = url->path;
    // In a URL, only the root path counts as a message link. One trailing slash goes, so "/"
    // becomes empty and "/share" doesn't. The "obx:" fallback below takes `m` whatever the path.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty() && url->query)
      if (auto m = readMessageParam(*url->query)) return m;
  }
  if (startsWithNoCase(text, "obx:")) {
    const std::size_t q = text.find('?');
    if (q != std::string_view::npos) return readMessageParam(text.substr(q));
  }
  return std::nullopt;
}

// Carries over `m` alone. The origin, other parameters and a fragment key are dropped, so a caller
// that needs the key must add it again.
std::optional<std::string> toDeepLinkScheme(std::string_view url) {
  const auto m = extractUniversalLinkParam(url);
  if (!m) return std::nullopt;
  return std::string(kDeepLinkSchemePrefix) + percentEncodeComponent(*m);
}

MessageEnvelope decodeUniversalLinkParam(std::string_view m) {
  try {
    return decodeMessageWire(base64UrlToBytes(trimmed(m)));
  } catch (const std::exception& e) {
    const std::string message = e.what();
    throw UniversalDeepLinkError(message.empty() ? "Invalid message link structure." : message);
  }
}

// The conversion to an inbox message is inside the try too, so a valid frame of another family,
// such as a hosted share, also ends as InboxDeepLinkError.
InboxMessage parseInboxDeepLinkPayload(std::string_view m) {
  try {
    return wireEnvelopeToInboxMessage(decodeMessageWire(base64UrlToBytes(trimmed(m))));
  } catch (const std::exception& e) {
    const std::string message = e.what();
    throw InboxDeepLinkError(message.empty() ? "Invalid message link structure." : message);
  }
}

// Encoding keeps "+" and "&" in a key from being read as form syntax by readFragmentKey: "a+b/c="
// becomes "#k=a%2Bb%2Fc%3D".
std::string fragmentKeyHash(std::string_view key) { return "#k=" + percentEncodeComponent(key); }
std::string fragmentSharePassphraseHash(std::string_view passphrase) {
  return "#sp=" + percentEncodeComponent(passphrase);
}
std::string withFragmentKey(std::string_view url, std::string_view key) { return removeFragment(url) + fragmentKeyHash(key); }

std::optional<std::string> readFragmentKey(std::string_view fragment) {
  auto key = searchParam(fragment, "k");
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<std::string> readFragmentSharePassphrase(std::string_view fragment) {
  auto passphrase = searchParam(fragment, "sp");
  if (!passphrase || passphrase->empty()) return std::nullopt;
  return passphrase;
}

// An origin that is present but empty counts as absent, and the next choice is tried. At most one
// slash is removed; buildUniversalLinkFromWire adds its own "/", and with an empty origin it gives
// the relative form "/?m=...".
std::string vaultOriginOrDefault(std::optional<std::string_view> origin, std::optional<std::string_view> pageOrigin,
                                 std::string_view canonicalOrigin) {
  std::string_view chosen = canonicalOrigin;
  if (origin && !origin->empty()) {
    chosen = *origin;
  } else if (pageOrigin && !pageOrigin->empty()) {
    chosen = *pageOrigin;
  }
  if (!chosen.empty() && chosen.back() == '/') chosen.remove_suffix(1);
  return std::string(chosen);
}

std::string buildUniversalLinkFromWire(ByteView wire, std::string_view origin) {
  return vaultOriginOrDefault(origin, std::nullopt, "") + "/?m=" + percentEncodeComponent(bytesToBase64Url(wire));
}

std::string buildUniversalDeepLinkUrl(const MessageEnvelope& envelope, std::string_view origin) {
  return buildUniversalLinkFromWire(encodeMessageWire(envelope), origin);
}

std::string buildInboxDeepLinkUrl(const InboxMessage& message, std::string_view origin) {
  return buildUniversalDeepLinkUrl(inboxMessageToWireEnvelope(message), origin);
}

std::string buildContactInviteLink(const ContactInvitePayload& invite, std::string_view origin) {
  MessageEnvelope envelope = withHeaders("contact_invite_v2", invite);
  envelope.correlationId = newMessageCorrelationId();
  envelope.senderDid = invite.keyDid;
  return buildUniversalDeepLinkUrl(envelope, origin);
}

std::string buildReplicaSetupLink(const ReplicaSetupPayload& handoff, std::string_view vaultKeyDid,
                                  std::string_view origin, std::int64_t nowMs) {
  MessageEnvelope envelope = withHeaders("vault_replica_setup_v1", handoff);
  envelope.correlationId = newMessageCorrelationId();
  envelope.senderDid = std::string(vaultKeyDid);
  envelope.expiresAt = nowMs + kReplicaLinkLifetimeMs;
  return buildUniversalDeepLinkUrl(envelope, origin);
}

// Sets an expiry but neither a correlation id nor a sender, so a reader of the envelope must
// expect both to be absent.
std::string buildReplicaEnrollLink(const ReplicaEnrollPayload& enroll, std::string_view origin, std::int64_t nowMs) {
  MessageEnvelope envelope = withHeaders("vault_replica_enroll_v1", enroll);
  envelope.expiresAt = nowMs + kReplicaLinkLifetimeMs;
  return buildUniversalDeepLinkUrl(envelope, origin);
}

std::string buildLanSyncSessionLink(const LanSyncSessionPayload& offer, std::string_view origin, std::int64_t nowMs) {
  MessageEnvelope envelope = withHeaders("lan_sync_session_v1", offer);
  // The session id doubles as the correlation id, so a link can be matched to its session by the
  // envelope alone.
  envelope.correlationId = offer.sessionId;
  envelope.senderDid = offer.keyDid;
  envelope.expiresAt = nowMs + kSyncSessionLinkLifetimeMs;
  return buildUniversalDeepLinkUrl(envelope, origin);
}

std::string buildReplicaSyncSessionLink(const ReplicaSyncSessionPayload& offer, std::string_view origin,
                                        std::int64_t nowMs) {
  MessageEnvelope envelope = withHeaders("replica_sync_session_v1", offer);
  envelope.correlationId = offer.sessionId;
  envelope.senderDid = offer.keyDid;
  envelope.expiresAt = nowMs + kSyncSessionLinkLifetimeMs;
  return buildUniversalDeepLinkUrl(envelope, origin);
}

std::string buildHostedShareOpenLink(const HostedShareOpenPayload& reference, std::string_view origin) {
  MessageEnvelope envelope = withHeaders("hosted_share_open_v1", reference);
  envelope.correlationId = newMessageCorrelationId();
  return buildUniversalDeepLinkUrl(envelope, origin);
}

std::string buildInlineShareBlobLink(const InlineShareBlobPayload& box, const InlineShareLinkOptions& options) {
  MessageEnvelope envelope = withHeaders("inline_share_blob_v1", box);
  envelope.correlationId = newMessageCorrelationId();
  envelope.preview = options.preview;
  return buildUniversalDeepLinkUrl(envelope, options.origin);
}

std::string_view scannedPayloadKindName(ScannedPayloadKind kind) { return kKindNames[static_cast<int>(kind)].first; }
std::string_view scannedPayloadKindLabel(ScannedPayloadKind kind) { return kKindNames[static_cast<int>(kind)].second; }

// `m` and the envelope are set only once the kind is known, so an Unknown result carries neither.
// `raw` and `urlHash` stay unset here; classifyScannedPayload adds them.
ScannedPayload classifyMessageParam(std::string_view m) noexcept {
  ScannedPayload result;
  try {
    const std::string_view text = trimmed(m);
    if (text.empty()) return result;
    MessageEnvelope envelope = decodeUniversalLinkParam(text);
    result.kind = kindForAction(envelope);
    if (result.kind == ScannedPayloadKind::Unknown) return result;
    result.m = std::string(text);
    result.envelope = std::move(envelope);
  } catch (...) {
    result = ScannedPayload{};
  }
  return result;
}

// Tries the stricter forms first and bare base64url text last, because ordinary words can pass
// that test too. "AAAA" does, and becomes Unknown only when its decoding fails.
ScannedPayload classifyScannedPayload(std::string_view input) noexcept {
  try {
    const std::string_view text = trimmed(input);
    ScannedPayload unknown;
    unknown.raw = std::string(text);
    if (text.substr(0, kNearbySessionQrPrefix.size()) == kNearbySessionQrPrefix) return unknown;
    std::optional<std::string> m = extractUniversalLinkParam(text);
    if (!m && (text.substr(0, 4) == "/?m=" || text.substr(0, 3) == "?m=")) m = readMessageParam(text.substr(text.find('?')));
    if (!m && isBase64UrlText(text)) m = std::string(text);
    if (!m) return unknown;
    ScannedPayload result = classifyMessageParam(*m);
    result.raw = std::string(text);
    // A key is kept only for a recognised frame. It is encoded afresh, so `urlHash` has the same
    // form wherever the key was found.
    if (result.kind != ScannedPayloadKind::Unknown)
      if (const auto key = keyCarriedBy(text)) result.urlHash = fragmentKeyHash(*key);
    return result;
  } catch (...) {
    return ScannedPayload{};
  }
}

// Apart from a failure, nullopt means the route holds no message: the path isn't the root or `m`
// is missing. A value of kind Unknown means an `m` was there but wasn't recognised.
std::optional<ScannedPayload> classifyUniversalLinkRoute(std::string_view path, std::string_view query) noexcept {
  try {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty()) return std::nullopt;
    const auto m = readMessageParam(query);
    if (!m) return std::nullopt;
    return classifyMessageParam(*m);
  } catch (...) {
    return std::nullopt;
  }
}

bool isLinkForInboxImport(const ScannedPayload& payload) {
  return payload.m && (payload.kind == ScannedPayloadKind::Inbox || payload.kind == ScannedPayloadKind::HostedShareOpen ||
                       payload.kind == ScannedPayloadKind::InlineShareOpen);
}

// Not the opposite of isLinkForInboxImport: contact, vault and sync kinds give false in both.
bool isNonInboxPayloadKind(ScannedPayloadKind kind) {
  return kind == ScannedPayloadKind::PxpSession || kind == ScannedPayloadKind::IssuanceTtlProof ||
         kind == ScannedPayloadKind::Unknown;
}

std::string scannedPayloadLinkText(const ScannedPayload& payload) {
  const std::string_view raw = trimmed(payload.raw);
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos && readFragmentKey(raw.substr(hash)))
    return std::string(raw);
  if (payload.m && payload.urlHash) {
    const auto url = parseLinkUrl(raw);
    // A web link keeps its origin and has only its fragment replaced. An "obx:" text falls through
    // to the rebuilt form, so "obx:?m=x&k=K" becomes "/?m=x#k=K" and the key moves into the
    // fragment.
    if (url && (url->scheme == "http" || url->scheme == "https")) return removeFragment(raw) + *payload.urlHash;
    if (raw.substr(0, 2) == "/?") return removeFragment(raw) + *payload.urlHash;
    if (raw.substr(0, 1) == "?") return "/" + removeFragment(raw) + *payload.urlHash;
    return "/?m=" + percentEncodeComponent(*payload.m) + *payload.urlHash;
  }
  // With no key to add, the text goes back as given. The form below serves payloads with an empty
  // `raw`, such as those from classifyUniversalLinkRoute.
  if (!raw.empty()) return std::string(raw);
  if (payload.m) return "/?m=" + percentEncodeComponent(*payload.m);
  return "";
}

// The link is encoded as one value, so its own "?", "&" and "#" can't end the ctxLink parameter:
// "/?m=x#k=K" becomes "%2F%3Fm%3Dx%23k%3DK".
std::string receiveLinkRouteFor(const ScannedPayload& payload) {
  return "/receive/link?ctxLink=" + percentEncodeComponent(scannedPayloadLinkText(payload));
}

std::string routeForScannedPayload(const ScannedPayload& payload) {
  switch (payload.kind) {
    case ScannedPayloadKind::Contact:
      return "/contacts";
    case ScannedPayloadKind::Inbox:
    case ScannedPayloadKind::HostedShareOpen:
    case ScannedPayloadKind::InlineShareOpen:
      // Without an `m` there is nothing to import, so the plain inbox opens instead.
      return isLinkForInboxImport(payload) ? receiveLinkRouteFor(payload) : "/inbox";
    case ScannedPayloadKind::VaultReplicaSetup:
    case ScannedPayloadKind::VaultReplicaEnroll:
      return "/link";
    case ScannedPayloadKind::LanSyncSession:
      return "/sync/lan";
    case ScannedPayloadKind::ReplicaSyncSession:
      return "/sync/p2p";
    case ScannedPayloadKind::IssuanceTtlProof:
      return "/receive";
    case ScannedPayloadKind::PxpSession:
    case ScannedPayloadKind::Unknown:
      break;
  }
  return "/dashboard";
}

}  // namespace obx::core::codec
