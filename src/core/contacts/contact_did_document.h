// Reading the DID documents that contacts hand over: the cached Vault Key DID document of a contact
// (stored text, first written from outside input) and the short names the screens show for it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace obx::core::contacts {

inline constexpr const char* kNoCachedDidDocument =
    "Contact has no cached DID document. Resolve the contact while online, then try again.";
inline constexpr const char* kInvalidCachedDidDocument =
    "Contact DID document is invalid. Refresh the contact and try again.";

// The contact's cached document (its `did_document_json`; an empty text counts as none). Fails with
// kNoCachedDidDocument or kInvalidCachedDidDocument (not JSON, not an object, no text `id`).
nlohmann::json parseContactDidDocument(const std::optional<std::string>& didDocumentJson);

// The signing-key fingerprint (16 hex digits) of the cached document; nothing when there is no
// document or its signing key cannot be read.
std::optional<std::string> contactSigningFingerprint(const std::optional<std::string>& didDocumentJson);

// SHA-256 of the DID's UTF-8 text, first 4 bytes as 8 lower-case hex digits.
std::string didShortFingerprint(std::string_view did);

}  // namespace obx::core::contacts
