/*
 * Builds, resolves and checks DID documents held as plain JSON. The two resolvers for contacts and
 * peers follow the same path: normalize the identifier, derive or parse a document, add missing
 * JWKs, run the matching check, and turn a failed check into DidResolveError. The checks and the
 * fingerprint pick their keys through the same two selectors, didSigningVerificationMethod and
 * didKeyAgreementMethod, so a change there alters which key is accepted as well as which is shown.
 * The one piece of shared state is the cache of checked peer documents, guarded by a mutex.
 */
#include "core/keys/did_document.h"

#include <mutex>
#include <unordered_map>

#include "core/crypto/crypto.h"
#include "core/keys/enrollment.h"
#include "core/keys/p256.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::keys {
namespace {

using Json = nlohmann::json;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Json method(const std::string& id, const std::string& controller, const std::string& multibase,
            const std::optional<Json>& jwk = std::nullopt) {
  Json m{{"id", id}, {"type", "Multikey"}, {"controller", controller}, {"publicKeyMultibase", multibase}};
  if (jwk) m["publicKeyJwk"] = *jwk;
  return m;
}

Json publicJwk(const Json& jwk) {
  // The public members only, whatever the key object carried.
  Json out = Json::object();
  // Copying by name keeps out a private member such as d, which an EC private JWK carries next to
  // x and y. Members that are missing are skipped.
  for (const char* k : {"kty", "crv", "x", "y"}) {
    if (jwk.contains(k)) out[k] = jwk[k];
  }
  return out;
}

// A relation such as authentication may hold either an id or an embedded method object, and both
// are reduced to the id. The same helper reads the id of a method itself.
std::optional<std::string> entryId(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) return entry["id"].get<std::string>();
  return std::nullopt;
}

// The pointer refers into document, so it is valid only while that document lives and is not
// changed. Null covers both a missing list and one of the wrong type.
const Json* methods(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("verificationMethod");
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The suffix match lets a relative entry name an absolute id: "#key-1" finds "did:key:z...#key-1".
// The first match in list order wins and is returned as a copy.
std::optional<Json> methodNamedBy(const Json& document, const std::string& entry) {
  const Json* list = methods(document);
  if (!list) return std::nullopt;
  for (const Json& m : *list) {
    auto id = entryId(m);
    if (id && (*id == entry || endsWith(*id, entry))) return m;
  }
  return std::nullopt;
}

// Looks at position 0 alone; if that entry has no usable id, later entries are not tried.
std::optional<std::string> firstEntry(const Json& document, const char* relation) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(relation);
  if (it == document.end() || !it->is_array() || it->empty()) return std::nullopt;
  return entryId((*it)[0]);
}

// A JWK with kty EC, crv P-256 and a text x is enough. If there is none, or it describes another
// key type, the multibase form gets its chance and must decode as a P-256 multikey.
bool usableP256(const std::optional<Json>& m) {
  if (!m || !m->is_object()) return false;
  auto jwk = m->find("publicKeyJwk");
  if (jwk != m->end() && jwk->is_object() && jwk->value("kty", Json()) == "EC" && jwk->value("crv", Json()) == "P-256" &&
      jwk->contains("x") && (*jwk)["x"].is_string()) {
    return true;
  }
  auto multibase = m->find("publicKeyMultibase");
  if (multibase != m->end() && multibase->is_string()) {
    try {
      // The decoded bytes are not needed; whether the call throws is the answer.
      p256MultikeyDecode(multibase->get<std::string>());
      return true;
    } catch (const Error&) {
    }
  }
  return false;
}

Json fail(const char* text) { return Json{{"ok", false}, {"error", text}}; }

// An empty result means the structure is sound. The id is tested first, so a document lacking both
// id and methods reports the id.
std::optional<Json> structureProblem(const Json& document) {
  if (!document.is_object() || !document.contains("id") || !document["id"].is_string()) {
    return fail("DID Document is missing an id.");
  }
  const Json* list = methods(document);
  if (!list || list->empty()) return fail("DID Document has no verification methods.");
  return std::nullopt;
}

// A check without an ok member counts as failed. The whole check travels in the exception, so a
// caller can read more than the text.
void throwIfFailed(const Json& check) {
  if (check.value("ok", false)) return;
  const std::string text = check.contains("error") && check["error"].is_string() ? check["error"].get<std::string>()
                                                                                  : "Incompatible DID Document.";
  throw DidResolveError(text, check);
}

}  // namespace

namespace didResolver {

std::string normalizeDidInput(std::string_view text) {
  std::string did = trimWhitespace(text);
  if (!startsWith(did, "did:")) throw DidResolveError("Enter a DID starting with did: (for example did:key:\xE2\x80\xA6).");
  // Length is counted in UTF-16 units when the text is valid UTF-8, otherwise in bytes. The limit
  // is inclusive: "did:" plus 2044 ASCII characters makes 2048 and passes, one more is refused.
  const std::size_t length = util::isValidUtf8(did) ? util::utf8ToUtf16(did).size() : did.size();
  if (length > 2048) throw DidResolveError("DID is too long.");
  return did;
}

Json parseDidDocumentJson(std::string_view text) {
  obx::util::JsonParse parsed = obx::util::parseBoundedJson(text);
  if (!parsed) throw DidResolveError("DID Document JSON is not valid.");
  Json& document = parsed.value;
  if (!document.is_object()) throw DidResolveError("DID Document must be a JSON object.");
  if (!document.contains("id") || !document["id"].is_string()) throw DidResolveError("DID Document must include an id field.");
  return document;
}

// The did:key identifier contains the public key, so the document is derived from the text alone.
// It has neither a JWK nor a keyAgreement entry; resolveContactKeyDid adds the JWK afterwards.
Json resolveVaultKeyDidDocument(std::string_view didText) {
  const std::string did(didText);
  if (!startsWith(did, kDidKeyPrefix)) throw DidResolveError("Contact identity must be a did:key Vault Key DID.");
  const std::string multibase = did.substr(std::string_view(kDidKeyPrefix).size());
  if (!startsWith(multibase, "z")) throw DidResolveError("Unsupported did:key encoding (expected base58btc multibase).");
  // Called for its exception: a key that does not decode as a P-256 multikey must not end up in a
  // document.
  p256MultikeyDecode(multibase);
  const std::string key1 = did + "#key-1";
  return Json{{"@context", Json::array({kDidCoreContext})},
              {"id", did},
              {"verificationMethod", Json::array({method(key1, did, multibase)})},
              {"authentication", Json::array({key1})},
              {"assertionMethod", Json::array({key1})}};
}

// Uses the pasted document when there is one and otherwise derives it from the identifier. Both
// ways pass through the same enrichment and contact check.
Json resolveContactKeyDid(std::string_view didText, const std::optional<std::string>& didDocJson) {
  const std::string did = normalizeDidInput(didText);
  if (!startsWith(did, kDidKeyPrefix)) throw DidResolveError("Contact identity must be a did:key Vault Key DID.");
  Json document;
  if (didDocJson) {
    document = parseDidDocumentJson(*didDocJson);
    // Ties the pasted document to the entered DID; without it the keys of another identity could
    // be taken for this contact's. parseDidDocumentJson has already made sure that id is a string.
    if (document["id"] != did) throw DidResolveError("DID Document id does not match the entered DID.");
  } else {
    document = resolveVaultKeyDidDocument(did);
  }
  // Runs before the check so that the check and the caller see the same document, JWKs included.
  document = enrichDidDocumentJwks(std::move(document));
  throwIfFailed(checkContactDidDocument(document));
  return document;
}

Json resolvePeerDid(std::string_view didText) {
  const std::string did = normalizeDidInput(didText);
  if (!startsWith(did, "did:peer:")) throw DidResolveError("Expected a did:peer:2 identifier.");
  // A contact's peer DID is resolved again for every message it sends: documents already checked are
  // kept (public material only; bounded, emptied whole when full).
  static std::mutex mutex;
  static std::unordered_map<std::string, Json> resolved;
  {
    // The lock is released before parsing, so slow key work does not hold up other threads. Two
    // threads may then resolve the same DID at once, which is harmless because emplace keeps the
    // entry that came first.
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = resolved.find(did); it != resolved.end()) return it->second;
  }
  Json document = enrichDidDocumentJwks(parsePeerDid2(did));
  // Throws before the insert below, so a document that fails the check is not cached and is parsed
  // again next time.
  throwIfFailed(checkPeerDidDocument(document));
  std::lock_guard<std::mutex> lock(mutex);
  // Clearing before the insert keeps the map at 256 entries or fewer.
  if (resolved.size() >= 256) resolved.clear();
  resolved.emplace(did, document);
  return document;
}

// Splits the text after the prefix at dots. The first character of each element is its purpose and
// the rest is the key. The result has no JWKs and is not checked yet; resolvePeerDid does both.
Json parsePeerDid2(std::string_view didText) {
  const std::string did(didText);
  if (!startsWith(did, kDidPeer2Prefix)) throw Error("Unsupported peer DID (expected did:peer:2)");
  Json verification = Json::array();
  Json authentication = Json::array();
  Json keyAgreement = Json::array();
  std::size_t start = std::string_view(kDidPeer2Prefix).size();
  int number = 0;
  // For the last element end is did.size(), so start becomes one more than the size and the loop
  // stops. An empty element, as after a trailing dot, is skipped by the length test.
  while (start <= did.size()) {
    std::size_t end = did.find('.', start);
    if (end == std::string::npos) end = did.size();
    const std::string element = did.substr(start, end - start);
    start = end + 1;
    if (element.size() < 2) continue;
    const std::string key = element.substr(1);
    // Applies to each element of two or more characters whatever its purpose letter, so an S
    // element whose second character is not z also refuses the DID.
    if (key[0] != 'z') throw Error("Unsupported key encoding in peer DID");
    // Numbers are given to accepted elements only: for E<key>.x.V<key> the E key becomes #key-1
    // and the V key #key-2. Other purpose letters get a method and a number but no relation.
    const std::string id = "#key-" + std::to_string(++number);
    verification.push_back(method(id, did, key));
    if (element[0] == 'V') authentication.push_back(id);
    if (element[0] == 'E') keyAgreement.push_back(id);
  }
  Json document{{"@context", Json::array({kDidCoreContext})}, {"id", did}, {"verificationMethod", verification}};
  // An empty relation is left out rather than written as []. This matters for keyAgreement,
  // because didKeyAgreementMethod falls back to an unnamed method only when the member is absent.
  if (!authentication.empty()) document["authentication"] = authentication;
  if (!keyAgreement.empty()) document["keyAgreement"] = keyAgreement;
  return document;
}

}  // namespace didResolver

// The signing key is key-1 and stands first, the agreement key is key-2. Both selectors find them
// through the named relations, and publicJwk filters the JWKs on the way in.
Json buildVaultKeyDidDocument(const VaultKeyDidKeys& keys) {
  const std::string key1 = keys.keyDid + "#key-1";
  const std::string key2 = keys.keyDid + "#key-2";
  return Json{{"@context", Json::array({kDidCoreContext})},
              {"id", keys.keyDid},
              {"verificationMethod",
               Json::array({method(key1, keys.keyDid, keys.signPublicKeyMultibase, publicJwk(keys.signPublicKeyJwk)),
                            method(key2, keys.keyDid, keys.agreePublicKeyMultibase, publicJwk(keys.agreePublicKeyJwk))})},
              {"authentication", Json::array({key1})},
              {"assertionMethod", Json::array({key1})},
              {"keyAgreement", Json::array({key2})}};
}

// Lists the signing key alone, so the result passes the contact check but not the peer check,
// which also wants an agreement key.
Json buildSigningDidDocument(const VaultKeyDidKeys& keys) {
  const std::string key1 = keys.keyDid + "#key-1";
  return Json{{"@context", Json::array({kDidCoreContext})},
              {"id", keys.keyDid},
              {"verificationMethod",
               Json::array({method(key1, keys.keyDid, keys.signPublicKeyMultibase, publicJwk(keys.signPublicKeyJwk))})},
              {"authentication", Json::array({key1})},
              {"assertionMethod", Json::array({key1})}};
}

std::optional<Json> didSigningVerificationMethod(const Json& document) {
  if (auto entry = firstEntry(document, "authentication")) {
    // An entry that names no listed method does not end the search; it falls through to the first
    // method, just as a missing authentication does.
    if (auto m = methodNamedBy(document, *entry)) return m;
  }
  const Json* list = methods(document);
  if (!list || list->empty()) return std::nullopt;
  return (*list)[0];
}

std::optional<Json> didKeyAgreementMethod(const Json& document) {
  // Stricter than the signing selector: once keyAgreement is present it decides alone, and an
  // empty list or an entry that names no method gives nothing.
  if (document.is_object() && document.contains("keyAgreement")) {
    auto entry = firstEntry(document, "keyAgreement");
    if (!entry) return std::nullopt;
    return methodNamedBy(document, *entry);
  }
  const Json* list = methods(document);
  if (!list) return std::nullopt;
  std::vector<std::string> named;
  if (document.contains("authentication") && document["authentication"].is_array()) {
    // Gathers all authentication entries, not just the first, so that no authentication key is
    // picked for key agreement below.
    for (const Json& e : document["authentication"]) {
      if (auto id = entryId(e)) named.push_back(*id);
    }
  }
  for (const Json& m : *list) {
    auto id = entryId(m);
    bool isNamed = false;
    // The same id or suffix rule as in methodNamedBy. A method without a text id cannot be named
    // and is therefore taken as unnamed.
    for (const auto& entry : named) isNamed = isNamed || (id && (*id == entry || endsWith(*id, entry)));
    if (!isNamed) return m;
  }
  return std::nullopt;
}

// Works on its own copy and returns it. A method that already has a JWK keeps it, even if it also
// has a multibase key.
Json enrichDidDocumentJwks(Json document) {
  if (!document.is_object() || !document.contains("verificationMethod") || !document["verificationMethod"].is_array()) {
    return document;
  }
  for (Json& m : document["verificationMethod"]) {
    if (!m.is_object() || m.contains("publicKeyJwk")) continue;
    auto multibase = m.find("publicKeyMultibase");
    if (multibase == m.end() || !multibase->is_string()) continue;
    try {
      m["publicKeyJwk"] = importCompressedP256PublicKey(p256MultikeyDecode(multibase->get<std::string>()));
    } catch (const Error&) {
      // Left as it is: the checks decide whether the document is usable.
    }
  }
  return document;
}

// Reports the result as JSON instead of throwing, so it can be used directly; the resolvers pass
// it to throwIfFailed. An agreement key is not required of a contact.
Json checkContactDidDocument(const Json& document) {
  if (auto problem = structureProblem(document)) return *problem;
  if (!usableP256(didSigningVerificationMethod(document))) {
    return fail("Missing a P-256 signing key (authentication / assertionMethod).");
  }
  return Json{{"ok", true}};
}

// Signing is checked before agreement, so a document with neither key reports the signing key.
Json checkPeerDidDocument(const Json& document) {
  if (auto problem = structureProblem(document)) return *problem;
  if (!usableP256(didSigningVerificationMethod(document))) return fail("Missing a P-256 signing key on the Peer DID Document.");
  if (!usableP256(didKeyAgreementMethod(document))) return fail("Missing a P-256 key agreement key on the Peer DID Document.");
  return Json{{"ok", true}};
}

// Hashes the compressed public point with SHA-256 and keeps the first 8 bytes, written as 16 hex
// digits. Since both key forms are reduced to the same compressed bytes, the fingerprint does not
// depend on which one the document carries.
std::string didSigningKeyFingerprint(const Json& document) {
  const auto m = didSigningVerificationMethod(document);
  if (!m) throw Error("DID Document has no signing key.");
  Bytes compressed;
  // Multibase takes precedence. If it is present but does not decode, the error goes to the caller
  // and the JWK is not tried.
  if (m->contains("publicKeyMultibase") && (*m)["publicKeyMultibase"].is_string()) {
    compressed = p256MultikeyDecode((*m)["publicKeyMultibase"].get<std::string>());
  } else if (m->contains("publicKeyJwk") && (*m)["publicKeyJwk"].is_object()) {
    compressed = compressP256Jwk((*m)["publicKeyJwk"]);
  } else {
    throw Error("DID Document signing key has no public material.");
  }
  const Bytes digest = crypto::sha256(compressed);
  return util::hexEncode(ByteView(digest).first(8));
}

}  // namespace obx::core::keys
