/*
 * Parses a contact's cached DID document and derives short identifiers, with parse errors thrown
 * to direct callers but turned into an empty result by the fingerprint lookup built on the parser.
 */
#include "core/contacts/contact_did_document.h"

#include "core/crypto/crypto.h"
#include "core/keys/did_document.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::contacts {

nlohmann::json parseContactDidDocument(const std::optional<std::string>& didDocumentJson) {
  if (!didDocumentJson || didDocumentJson->empty()) throw Error(kNoCachedDidDocument);
  util::JsonParse parsed = util::parseBoundedJson(*didDocumentJson);
  if (!parsed || !parsed.value.is_object()) throw Error(kInvalidCachedDidDocument);
  auto id = parsed.value.find("id");
  if (id == parsed.value.end() || !id->is_string()) throw Error(kInvalidCachedDidDocument);
  // A member of a local is not moved implicitly on return; without std::move the whole document
  // would be copied.
  return std::move(parsed.value);
}

std::optional<std::string> contactSigningFingerprint(const std::optional<std::string>& didDocumentJson) {
  try {
    return keys::didSigningKeyFingerprint(parseContactDidDocument(didDocumentJson));
  } catch (const std::exception&) {
    // Covers parser errors and unreadable signing keys alike, so callers cannot tell the two
    // apart.
    return std::nullopt;
  }
}

std::string didShortFingerprint(std::string_view did) {
  const Bytes digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(did.data()), did.size()));
  return util::hexEncode(ByteView(digest).first(4));
}

}  // namespace obx::core::contacts
