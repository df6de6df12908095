/*
 * Reads a catalogue of installable apps, checks what was downloaded for an entry, and handles the
 * hint that asks for an app to be installed. An entry must parse and carry a valid signature
 * before it is returned, and the integrity value in that entry is what a later download is
 * measured against. Download checks report failure as a returned code, whereas a malformed hint
 * throws SdkManifestParseError. The text helpers at the top serve the hint parser and the route
 * builder.
 */
#include "core/microapps/catalogue.h"

#include "core/microapps/micro_app_signature.h"

namespace obx::core::microapps {

namespace {

// The characters both encoders below leave alone; widening this set changes query values and path
// segments together.
bool isUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// application/x-www-form-urlencoded, as the page's URLSearchParams writes it.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreservedByte(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // Form encoding writes a space as "+", so a literal plus sign has to become "%2B": "a b+c"
      // gives "a+b%2Bc".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// The page's encodeURIComponent of an app id (ids are [a-z0-9-], so this only guards odd input).
std::string componentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // These five are left alone in a path segment but escaped by formEncode. A space becomes "%20"
    // here, not "+".
    if (isUnreservedByte(c) || c == '!' || c == '~' || c == '\'' || c == '(' || c == ')') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

bool isBlank(std::string_view text) {
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

const std::string& configuredCatalogUrl() {
  static const std::string url = OBX_MICRO_APP_CATALOG_URL;
  return url;
}

// Being noexcept, it turns any exception from building the message or checking the signature into
// false, so one bad entry can't stop the catalogue loop.
bool verifyCatalogEntrySignature(const MicroAppCatalogEntry& entry) noexcept {
  try {
    constexpr std::string_view kPrefix = "did:key:";
    // The size test also refuses a bare "did:key:" with no key after it.
    if (entry.publisherKeyDid.size() <= kPrefix.size() || entry.publisherKeyDid.compare(0, kPrefix.size(), kPrefix) != 0)
      return false;
    const Bytes message = catalogEntrySigningBytes(entry);
    return verifyMicroAppBundleSignature(message, entry.catalogSignature, entry.signPubJwk, entry.publisherKeyDid);
  } catch (...) {
    return false;
  }
}

// Nothing means the response itself was unusable: a status outside 200 to 299, text that isn't
// JSON, or JSON that isn't an array. An empty list means the array was read but no entry was kept.
std::optional<std::vector<MicroAppCatalogEntry>> readMicroAppCatalog(unsigned status, std::string_view body,
                                                                     const BundleHosts& hosts) {
  if (status < 200 || status >= 300) return std::nullopt;
  // The false argument makes a syntax error yield a discarded value instead of an exception.
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_array()) return std::nullopt;
  std::vector<MicroAppCatalogEntry> entries;
  for (const auto& element : document) {
    try {
      auto entry = parseMicroAppCatalogEntry(element, hosts);
      // An entry with a failing signature is dropped without a report, like one that doesn't
      // parse.
      if (verifyCatalogEntrySignature(entry)) entries.push_back(std::move(entry));
    } catch (const SdkManifestParseError&) {
      // An entry that does not parse is left out; the others stand.
    }
  }
  return entries;
}

// Returns nothing on success, else the code of the first check that failed. The address is judged
// before the bytes, so matching content from a host that isn't allowed is still refused.
std::optional<std::string> checkDownloadedBundle(const MicroAppCatalogEntry& entry, std::string_view finalUrl,
                                                 ByteView bytes, const BundleHosts& hosts) {
  if (!isAllowedMicroAppBundleUrl(finalUrl, hosts)) return std::string(kBundleFetchFailed);
  if (!checkSubresourceIntegrity(bytes, entry.bundleIntegrity)) return std::string(kBundleIntegrityMismatch);
  return std::nullopt;
}

std::string shortPublisherDid(std::string_view did) {
  // Longer text keeps its first 12 and last 6 bytes around an ellipsis. Up to 20 bytes it stays
  // whole, as shortening would save little.
  if (did.size() <= 20) return std::string(did);
  return std::string(did.substr(0, 12)) + "\u2026" + std::string(did.substr(did.size() - 6));
}

nlohmann::json MicroAppInstallHint::toJson() const {
  nlohmann::json out{{"requiredMicroAppId", requiredMicroAppId}};
  if (catalogUrl) out["catalogUrl"] = *catalogUrl;
  if (sessionRef) out["sessionRef"] = *sessionRef;
  return out;
}

// Null and absent are treated alike for the two optional fields; a value of the wrong type throws
// with the field's name.
MicroAppInstallHint parseMicroAppInstallHint(const nlohmann::json& value) {
  if (!value.is_object()) throw SdkManifestParseError("hint", "must be an object");
  MicroAppInstallHint hint;
  hint.requiredMicroAppId =
      parseMicroAppId("requiredMicroAppId", value.contains("requiredMicroAppId") ? value["requiredMicroAppId"] : nlohmann::json());
  if (const auto url = value.find("catalogUrl"); url != value.end() && !url->is_null()) {
    if (!url->is_string()) throw SdkManifestParseError("catalogUrl", "must be a string");
    // Parsing only validates: the hint keeps the text as given, not its normalised parts.
    const auto parsed = parseAbsoluteUrl(url->get_ref<const std::string&>());
    if (!parsed) throw SdkManifestParseError("catalogUrl", "must be a valid URL");
    if (parsed->scheme != "https") throw SdkManifestParseError("catalogUrl", "must use https");
    hint.catalogUrl = url->get<std::string>();
  }
  if (const auto ref = value.find("sessionRef"); ref != value.end() && !ref->is_null()) {
    if (!ref->is_string() || isBlank(ref->get_ref<const std::string&>()))
      throw SdkManifestParseError("sessionRef", "non-empty string required");
    // Counted as the page counts a text's length: in UTF-16 code units.
    std::size_t units = 0;
    // Continuation bytes are skipped and a lead byte from 0xf0 up counts as two, since such
    // characters need a surrogate pair. An accented "é" counts 1, an emoji 2.
    for (const char ch : ref->get_ref<const std::string&>()) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c & 0xc0) != 0x80) units += (c >= 0xf0) ? 2 : 1;
    }
    if (units > kMicroAppSessionRefMaxLength)
      throw SdkManifestParseError("sessionRef", "session ref must be at most 256 characters");
    hint.sessionRef = ref->get<std::string>();
  }
  return hint;
}

std::string microAppRoutePath(std::string_view appId, const std::optional<std::string>& sessionRef) {
  std::string path = "/apps/" + componentEncode(appId);
  // An empty reference adds no query at all. App id "notes" with reference "a b" gives
  // "/apps/notes?s=a+b".
  if (sessionRef && !sessionRef->empty()) path += "?s=" + formEncode(*sessionRef);
  return path;
}

}  // namespace obx::core::microapps
