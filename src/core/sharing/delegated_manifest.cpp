/*
 * Converts delegated share manifests between their struct and JSON, and searches JSON for member
 * names that belong to threshold secrets. Parsing is strict about the members it reads: each
 * passes a type check, and the first bad one ends the whole parse through refuse(), so no partly
 * filled manifest reaches a caller. Members it does not know are ignored. The search is separate:
 * assertNoThresholdSecrets() parses a text, collects the names at every depth and throws if there
 * are any.
 */
#include "core/sharing/delegated_manifest.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/util/bounded_json.h"

namespace obx::core::sharing {

namespace {

using Json = nlohmann::json;

constexpr const char* kInvalidManifest = "Invalid delegated share manifest.";

// Names are compared exactly, case included, so each spelling needs its own entry. Keep the array
// size equal to the number of names: a larger size would add empty entries, which match an empty
// member name.
constexpr std::array<std::string_view, 28> kThresholdSecretNames = {
    "masterPassword", "sharePw", "share_pw", "Share_pw", "shareDev", "share_dev", "Share_dev",
    "shareRec", "share_rec", "Share_rec", "vaultKeyMaterial", "pwShareFastUnlock", "privateKeyJwk",
    "wrappedPrivateKey", "didPrivateKey", "shareDevCiphertextB64", "shareDevIvB64", "shareRecCiphertextB64",
    "shareRecIvB64", "passwordShareCiphertextB64", "passwordShareIvB64", "verifierCiphertext", "verifierIv",
    "saltHex", "polynomialVersion", "rotationEpoch", "threshold", "fastUnlock"};

// Every cause gives the same code and message. It never returns, so callers may use an iterator
// right after the check that guards it.
[[noreturn]] void refuse() { throw Error(kInvalidDelegatedManifestCode, kInvalidManifest); }

std::string textMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) refuse();
  return it->get<std::string>();
}

int64_t countMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A number written as 3.0 is a float to the JSON library and is refused, even though its value
  // is whole.
  if (it == object.end() || !it->is_number_integer()) refuse();
  // Values above INT64_MAX do not fit the signed result: 18446744073709551615 would become -1.
  // They are refused before the conversion.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) refuse();
  const int64_t value = it->get<int64_t>();
  if (value < 0) refuse();
  return value;
}

void collectNames(const Json& value, std::set<std::string>& found) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(kThresholdSecretNames.begin(), kThresholdSecretNames.end(), it.key()) != kThresholdSecretNames.end())
        found.insert(it.key());
      // Also descends into the value of a name that matched, so names nested inside it are
      // reported too. Only member names count, not string values.
      collectNames(it.value(), found);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collectNames(element, found);
  }
}

}  // namespace

Json delegatedManifestToJson(const DelegatedManifest& manifest) {
  Json entries = Json::array();
  for (const auto& d : manifest.attachmentDelegations) {
    entries.push_back({{"attachmentId", d.attachmentId},
                       {"refId", d.refId},
                       {"fileName", d.fileName},
                       {"mimeType", d.mimeType},
                       {"sizeBytes", d.sizeBytes},
                       {"plaintextSha256", d.plaintextSha256},
                       {"blobIv", d.blobIv},
                       {"chunkSize", d.chunkSize},
                       {"chunkCount", d.chunkCount},
                       {"chunkIndex", d.chunkIndex},
                       {"blobRelayId", d.blobRelayId},
                       {"cekWrapCiphertext", d.cekWrapCiphertext},
                       {"cekWrapIv", d.cekWrapIv}});
  }
  Json out = {{"kind", kDelegatedManifestKindName},
              {"itemSnapshot", manifest.itemSnapshot},
              {"attachmentDelegations", std::move(entries)}};
  // Left out entirely when absent, not written as null; the parser accepts both forms.
  if (const auto& p = manifest.itemPayloadDelegation) {
    out["itemPayloadDelegation"] = {{"fullPayloadSidecarRelayId", p->fullPayloadSidecarRelayId},
                                    {"itemCekWrapCiphertext", p->itemCekWrapCiphertext},
                                    {"itemCekWrapIv", p->itemCekWrapIv},
                                    {"payloadPlaintextSha256", p->payloadPlaintextSha256}};
  }
  return out;
}

DelegatedManifest parseDelegatedManifest(const Json& value) {
  if (!value.is_object() || textMember(value, "kind") != kDelegatedManifestKindName) refuse();
  DelegatedManifest out;
  const auto snapshot = value.find("itemSnapshot");
  if (snapshot == value.end() || !snapshot->is_object()) refuse();
  out.itemSnapshot = *snapshot;
  const auto entries = value.find("attachmentDelegations");
  // The entry limit is checked before any entry is read or copied; exactly the maximum is still
  // accepted.
  if (entries == value.end() || !entries->is_array() || entries->size() > kDelegatedManifestMaxEntries) refuse();
  for (const auto& e : *entries) {
    if (!e.is_object()) refuse();
    AttachmentDelegation d;
    d.attachmentId = textMember(e, "attachmentId");
    d.refId = textMember(e, "refId");
    d.fileName = textMember(e, "fileName");
    d.mimeType = textMember(e, "mimeType");
    d.sizeBytes = countMember(e, "sizeBytes");
    d.plaintextSha256 = textMember(e, "plaintextSha256");
    d.blobIv = textMember(e, "blobIv");
    d.chunkSize = countMember(e, "chunkSize");
    d.chunkCount = countMember(e, "chunkCount");
    d.chunkIndex = countMember(e, "chunkIndex");
    d.blobRelayId = textMember(e, "blobRelayId");
    d.cekWrapCiphertext = textMember(e, "cekWrapCiphertext");
    d.cekWrapIv = textMember(e, "cekWrapIv");
    // The index counts from zero: with chunkCount 3, indexes 0 to 2 pass and 3 is refused. A
    // chunkCount of 0 can never pass, since the index is at least 0. A zero sizeBytes or chunkSize
    // is accepted.
    if (d.chunkIndex >= d.chunkCount || d.blobRelayId.empty() || d.attachmentId.empty()) refuse();
    out.attachmentDelegations.push_back(std::move(d));
  }
  // Missing and null both mean no payload delegation; any other value that is not an object is
  // refused.
  if (const auto p = value.find("itemPayloadDelegation"); p != value.end() && !p->is_null()) {
    if (!p->is_object()) refuse();
    ItemPayloadDelegation d;
    d.fullPayloadSidecarRelayId = textMember(*p, "fullPayloadSidecarRelayId");
    d.itemCekWrapCiphertext = textMember(*p, "itemCekWrapCiphertext");
    d.itemCekWrapIv = textMember(*p, "itemCekWrapIv");
    d.payloadPlaintextSha256 = textMember(*p, "payloadPlaintextSha256");
    if (d.fullPayloadSidecarRelayId.empty()) refuse();
    out.itemPayloadDelegation = std::move(d);
  }
  return out;
}

DelegatedManifest parseDelegatedManifestText(std::string_view text) {
  const util::JsonParse parsed = util::parseBoundedJson(text);
  // Text that cannot be parsed gives the same error as a manifest of the wrong shape.
  if (!parsed) refuse();
  return parseDelegatedManifest(parsed.value);
}

std::vector<std::string> thresholdSecretNamesIn(const Json& value) {
  // The set sorts the names and drops repeats: {"threshold":2,"a":[{"saltHex":"x","threshold":1}]}
  // gives saltHex, threshold.
  std::set<std::string> found;
  collectNames(value, found);
  return {found.begin(), found.end()};
}

void assertNoThresholdSecrets(std::string_view jsonText, std::string_view label) {
  const util::JsonParse parsed = util::parseBoundedJson(jsonText);
  // Text that cannot be parsed cannot be searched, so it fails with the same code as a find
  // instead of passing.
  if (!parsed) throw Error(kThresholdSecretsFoundCode, fmt::format("{} is not valid JSON.", label));
  const auto names = thresholdSecretNamesIn(parsed.value);
  if (names.empty()) return;
  std::string joined;
  // Only the names go into the message, never their values.
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  throw Error(kThresholdSecretsFoundCode,
              fmt::format("{} must not contain threshold secrets (found: {}).", label, joined));
}

}  // namespace obx::core::sharing
