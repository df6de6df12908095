/*
 * Turns parsed JSON into checked manifest and catalogue structs, and turns those back into JSON
 * and into the bytes a signature covers. The public parsers read member by member through small
 * helpers that either return a value or throw, so a struct that is returned has passed all its
 * checks. The two signed-member builders feed both toJson and the signing bytes, which keeps the
 * written form and the signed form in step. Parsing comes before signing: publisher ids are
 * trimmed and unknown manifest members dropped on the way in, so the bytes reflect the normalised
 * values. No state is kept between calls.
 */
#include "core/microapps/micro_app_manifest.h"

#include <array>

#include "core/microapps/bundle_url.h"
#include "core/microapps/canonical_json.h"
#include "core/util/encoding.h"

namespace obx::core::microapps {
namespace {

// The tests compare these texts word for word.
constexpr const char* kNonEmpty = "non-empty string required";
constexpr const char* kDidReason = "valid did:key Vault Key DID required";
constexpr const char* kSriReason = "sha384 Subresource Integrity hash required";
// Both bounds count the "did:key:" prefix, which is 8 long, so at least 4 characters must follow
// it: "did:key:z6Mk" is exactly 12 and passes, "did:key:z" is 9 and fails.
constexpr std::size_t kPublisherMin = 12;
constexpr std::size_t kPublisherMax = 512;

// JavaScript's length: UTF-16 code units.
std::size_t jsLength(std::string_view text) { return util::utf8ToUtf16(text).size(); }

// The pointer refers into `object` and is good only while that object lives unchanged. An explicit
// JSON null counts as present, so an optional member set to null is refused by its type check
// instead of being treated as absent.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A missing member, another type and an empty string all give the same reason. Nothing is trimmed,
// so a single space passes. `field` replaces the name in the error for nested members, as in
// "entry.path".
std::string nonEmptyText(const Json& object, const char* name, const char* field = nullptr) {
  const Json* v = member(object, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    throw SdkManifestParseError(field ? field : name, kNonEmpty);
  return v->get<std::string>();
}

// Emptiness is tested before trimming and the DID rules after it: "" fails as empty, while "  "
// trims to nothing and fails with the DID reason. The trimmed text is what gets stored and later
// signed.
std::string publisherDid(const Json& object, const char* name) {
  const std::string raw = nonEmptyText(object, name);
  const std::string trimmed(util::trimJsWhiteSpace(raw));
  const std::size_t length = jsLength(trimmed);
  if (trimmed.rfind("did:key:", 0) != 0 || length < kPublisherMin || length > kPublisherMax)
    throw SdkManifestParseError(name, kDidReason);
  return trimmed;
}

// Order and duplicates are kept, and an empty array gives an empty list. The index in the message
// counts from 0.
std::vector<std::string> permissionList(const Json& object) {
  const Json* v = member(object, "permissions");
  if (!v || !v->is_array()) throw SdkManifestParseError("permissions", "array required");
  std::vector<std::string> out;
  out.reserve(v->size());
  std::size_t index = 0;
  for (const Json& slug : *v) {
    if (!slug.is_string())
      throw SdkManifestParseError("permissions", "entry " + std::to_string(index) + " must be a string");
    out.push_back(parseMicroAppPermission(slug.get_ref<const std::string&>()));
    ++index;
  }
  return out;
}

std::string sriText(const Json& object, const char* name, const char* field) {
  const std::string text = nonEmptyText(object, name, field);
  if (!isSriText(text)) throw SdkManifestParseError(field, kSriReason);
  return text;
}

// Comparing the JSON value with "iframe" covers wrong types as well, since a number or object is
// simply unequal. Other members of the entry are ignored and do not reach the struct.
MicroAppEntry parseEntry(const Json& object) {
  const Json* v = member(object, "entry");
  if (!v || !v->is_object()) throw SdkManifestParseError("entry", "object required");
  MicroAppEntry entry;
  const Json* type = member(*v, "type");
  if (!type || *type != "iframe") throw SdkManifestParseError("entry.type", "must be 'iframe'");
  entry.type = "iframe";
  entry.path = nonEmptyText(*v, "path", "entry.path");
  entry.integrity = sriText(*v, "integrity", "entry.integrity");
  return entry;
}

std::vector<MicroAppRoute> parseRoutes(const Json& value) {
  if (!value.is_array()) throw SdkManifestParseError("routes", "array required");
  std::vector<MicroAppRoute> out;
  std::size_t index = 0;
  for (const Json& r : value) {
    // The index is read before it is raised, so the first route is reported as entry 0.
    const std::string n = std::to_string(index++);
    if (!r.is_object()) throw SdkManifestParseError("routes", "entry " + n + " must be an object");
    const Json* path = member(r, "path");
    if (!path || !path->is_string() || path->get_ref<const std::string&>().empty())
      throw SdkManifestParseError("routes", "entry " + n + " path required");
    const Json* label = member(r, "label");
    if (!label || !label->is_string() || label->get_ref<const std::string&>().empty())
      throw SdkManifestParseError("routes", "entry " + n + " label required");
    MicroAppRoute route{path->get<std::string>(), label->get<std::string>(), std::nullopt};
    if (const Json* key = member(r, "titleKey")) {
      if (!key->is_string()) throw SdkManifestParseError("routes", "entry " + n + " titleKey must be a string");
      route.titleKey = key->get<std::string>();
    }
    out.push_back(std::move(route));
  }
  return out;
}

// A missing titleKey is left out, not written as null, because either form would give different
// signed bytes.
Json routesJson(const std::vector<MicroAppRoute>& routes) {
  Json out = Json::array();
  for (const auto& r : routes) {
    Json e = {{"path", r.path}, {"label", r.label}};
    if (r.titleKey) e["titleKey"] = *r.titleKey;
    out.push_back(std::move(e));
  }
  return out;
}

// `signature` is absent because it cannot cover itself. An empty routes list is still written as
// [], so it signs differently from a manifest without routes. Adding, renaming or removing a
// member here changes the bytes and breaks signatures already made.
Json signedManifestMembers(const MicroAppManifest& m) {
  Json out = {{"id", m.id},
              {"version", m.version},
              {"sdkVersion", m.sdkVersion},
              {"publisher", m.publisher},
              {"permissions", m.permissions},
              {"entry", {{"type", m.entry.type}, {"path", m.entry.path}, {"integrity", m.entry.integrity}}},
              {"minHostVersion", m.minHostVersion}};
  if (m.routes) out["routes"] = routesJson(*m.routes);
  return out;
}

// The key object goes in whole, so members beyond "kty" are covered by the signature too. Only
// catalogSignature is left out.
Json signedCatalogMembers(const MicroAppCatalogEntry& e) {
  return Json{{"id", e.id},
              {"name", e.name},
              {"description", e.description},
              {"publisherKeyDid", e.publisherKeyDid},
              {"signPubJwk", e.signPubJwk},
              {"latestVersion", e.latestVersion},
              {"permissions", e.permissions},
              {"bundleIntegrity", e.bundleIntegrity},
              {"bundleUrl", e.bundleUrl}};
}

}  // namespace

std::string parseMicroAppId(std::string_view field, const Json& value) {
  const std::string f(field);
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    throw SdkManifestParseError(f, kNonEmpty);
  const std::string& id = value.get_ref<const std::string&>();
  // Length is checked before the alphabet, so a long id with capitals is reported as too long.
  // Non-ASCII text that is short enough fails in the loop, as its UTF-8 bytes lie outside the
  // allowed ranges.
  if (jsLength(id) > kMicroAppIdMaxLength)
    throw SdkManifestParseError(f, "micro-app id must be at most 64 characters");
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      throw SdkManifestParseError(f, "micro-app id must match [a-z0-9-]+ slug pattern");
  }
  return id;
}

// The parsed id is dropped; only the throw matters. Dots and slashes are not in the alphabet, so
// "../x" cannot become a folder name.
void assertMicroAppStorageId(std::string_view appId) { parseMicroAppId("appId", Json(std::string(appId))); }

std::string parseMicroAppPermission(std::string_view slug) {
  static constexpr std::array<std::string_view, 6> kFixed = {"vault:status", "platform:share-text", "feed:read",
                                                             "feed:publish", "feed:manage", "contactProfile:read"};
  for (const auto fixed : kFixed)
    if (slug == fixed) return std::string(slug);
  // For "items:update:a:b" the prefix "items:update:" takes 13 characters and leaves the category
  // "a:b". "items:list" is shorter than its prefix and ends as an unknown slug, whereas
  // "items:list:" matches and fails for its empty category. The action cannot be a wildcard, as
  // "items:*:note" matches no prefix.
  static constexpr std::array<std::string_view, 4> kActions = {"list", "read", "create", "update"};
  for (const auto action : kActions) {
    const std::string prefix = "items:" + std::string(action) + ":";
    if (slug.size() < prefix.size() || slug.substr(0, prefix.size()) != prefix) continue;
    const std::string_view category = slug.substr(prefix.size());
    if (category.empty()) throw SdkManifestParseError("permissions", "category slug must be non-empty");
    if (category.find('*') != std::string_view::npos)
      throw SdkManifestParseError("permissions", "wildcard category is not supported in v1");
    return prefix + std::string(category);
  }
  throw SdkManifestParseError("permissions", "unknown permission slug: " + std::string(slug));
}

// Slugs match only as whole strings: holding "items:list:note" grants neither "items:list:bank"
// nor "items:read:note".
bool hasMicroAppPermission(const std::vector<std::string>& granted, std::string_view slug) {
  for (const auto& g : granted)
    if (g == slug) return true;
  return false;
}

// Checks the form only, not the length of the hash, so "sha384-AAAA" passes. A space is outside
// the alphabet, which rules out a list of several hashes.
bool isSriText(std::string_view text) {
  constexpr std::string_view prefix = "sha384-";
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) return false;
  for (const char c : text.substr(prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  }
  return true;
}

MicroAppManifest parseMicroAppManifest(const Json& value) {
  if (!value.is_object()) throw SdkManifestParseError("manifest", "object required");
  MicroAppManifest m;
  // operator[] on a const Json needs the key to exist, hence the contains() test. A missing id is
  // passed on as null and fails as an empty one would.
  m.id = parseMicroAppId("id", value.contains("id") ? value["id"] : Json());
  m.version = nonEmptyText(value, "version");
  m.sdkVersion = nonEmptyText(value, "sdkVersion");
  m.publisher = publisherDid(value, "publisher");
  m.permissions = permissionList(value);
  m.entry = parseEntry(value);
  m.minHostVersion = nonEmptyText(value, "minHostVersion");
  // Absent and empty differ here: an empty string is kept as a signature that is present.
  if (const Json* sig = member(value, "signature")) {
    if (!sig->is_string()) throw SdkManifestParseError("signature", "string required when present");
    m.signature = sig->get<std::string>();
  }
  if (const Json* routes = member(value, "routes")) m.routes = parseRoutes(*routes);
  return m;
}

Json MicroAppManifest::toJson() const {
  Json out = signedManifestMembers(*this);
  if (signature) out["signature"] = *signature;
  return out;
}

MicroAppCatalogEntry parseMicroAppCatalogEntry(const Json& value, const BundleHosts& hosts) {
  if (!value.is_object()) throw SdkManifestParseError("catalogEntry", "object required");
  MicroAppCatalogEntry e;
  e.id = parseMicroAppId("id", value.contains("id") ? value["id"] : Json());
  e.name = nonEmptyText(value, "name");
  e.description = nonEmptyText(value, "description");
  e.publisherKeyDid = publisherDid(value, "publisherKeyDid");
  const Json* jwk = member(value, "signPubJwk");
  // The order of the tests matters: "kty" may be read only once the value is known to be an object
  // that contains it.
  if (!jwk || !jwk->is_object() || !jwk->contains("kty") || !(*jwk)["kty"].is_string() ||
      (*jwk)["kty"].get_ref<const std::string&>().empty())
    throw SdkManifestParseError("signPubJwk", "valid JsonWebKey with kty required");
  e.signPubJwk = *jwk;
  e.catalogSignature = nonEmptyText(value, "catalogSignature");
  e.latestVersion = nonEmptyText(value, "latestVersion");
  e.permissions = permissionList(value);
  e.bundleIntegrity = sriText(value, "bundleIntegrity", "bundleIntegrity");
  const Json* url = member(value, "bundleUrl");
  // The URL comes last, so it is reported only when all other members are sound. An absent or
  // empty one gets its own reason, apart from a URL that the host rules refuse. Without a
  // configured web host the message falls back to a general wording.
  if (!url || !url->is_string() || url->get_ref<const std::string&>().empty())
    throw SdkManifestParseError("bundleUrl", "non-empty HTTPS release URL on " +
                                                 (hosts.webHost.empty() ? std::string("the code host") : hosts.webHost) +
                                                 " required");
  if (!isAllowedMicroAppBundleUrl(url->get_ref<const std::string&>(), hosts))
    throw SdkManifestParseError("bundleUrl", "HTTPS release browser-download URL required (https://" +
                                                 (hosts.webHost.empty() ? std::string("<code host>") : hosts.webHost) +
                                                 "/…/releases/download/…)");
  e.bundleUrl = url->get<std::string>();
  return e;
}

MicroAppCatalogEntry parseMicroAppCatalogEntry(const Json& value) {
  return parseMicroAppCatalogEntry(value, configuredBundleHosts());
}

Json MicroAppCatalogEntry::toJson() const {
  Json out = signedCatalogMembers(*this);
  out["catalogSignature"] = catalogSignature;
  return out;
}

// Canonical form removes differences of key order and spacing, so two manifests with equal members
// sign alike.
Bytes manifestSigningBytes(const MicroAppManifest& manifest) {
  return canonicalJsonBytes(signedManifestMembers(manifest));
}

Bytes catalogEntrySigningBytes(const MicroAppCatalogEntry& entry) {
  return canonicalJsonBytes(signedCatalogMembers(entry));
}

void assertMicroAppRelativePath(std::string_view path) {
  const auto refuse = [] { throw Error("invalid_relative_path", "Invalid relative path."); };
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) refuse();
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // In "a//b" the second segment starts at 2, where the next slash stands, so it is empty and
    // refused. In "a/" it starts at the end of the text and is empty too. Only whole segments are
    // compared, so ".well-known" passes.
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace obx::core::microapps
