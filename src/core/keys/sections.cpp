/*
 * Converts three vault key records, threshold, DID and integrity, between typed structs, canonical
 * JSON and the flat metadata record. The FromMeta functions read through metaString and metaInt,
 * which report a missing or mistyped field as absent, and then fill in defaults, so a partly
 * malformed record still yields a struct. The ToMetaFields functions build patches under the same
 * flat names, so a name changed on one side must change on the other. For an incoming patch,
 * dropIntegrityDowngrade parses both records, asks thresholdIntegrityMayReplace and strips the
 * patch in place, so it has to run before the patch is applied.
 */
#include "core/keys/sections.h"

#include <cmath>
#include <vector>

namespace obx::core::keys {
namespace {

// An absent text becomes an explicit null, so the set of keys in the canonical JSON does not
// depend on which texts are filled in.
Json optionalText(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Leaves the key out when the text is absent. Writing null instead would clear the stored field
// once the patch is applied.
void putText(Json& out, const char* field, const std::optional<std::string>& value) {
  if (value) out[field] = *value;
}

// The flat fields that make up one integrity record, used both to detect a record and to strip it
// from a patch. A field added to the record must be listed here too, or it would stay behind in a
// patch whose other integrity fields were dropped.
const char* const kIntegrityFields[] = {
    "thresholdIntegrityRotationEpoch", "thresholdIntegrityPolynomialVersion", "thresholdIntegrityThresholdHashB64",
    "thresholdIntegrityDidHashB64",    "thresholdIntegrityComputedAt",        "thresholdIntegrityMacB64",
};

}  // namespace

std::optional<std::string> metaString(const Json& meta, const char* field) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(field);
  // A null or a value of another type counts as absent, while an empty string is returned as
  // present.
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> metaInt(const Json& meta, const char* field) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(field);
  if (it == meta.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double d = it->get<double>();
  // Whole numbers stored as floating point are accepted up to 2^53 - 1, the range in which a
  // double holds integers exactly: 3.0 gives 3, while 3.5 and 1e16 count as absent. The check must
  // precede the cast, because casting an out-of-range double to an integer is undefined.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740991.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// With its default strict error handling dump() throws on text that is not valid UTF-8, so callers
// get an exception rather than altered bytes.
std::string canonicalJson(const Json& object) {
  // nlohmann's object keeps its keys sorted by byte order, which is code-unit order for the ASCII
  // keys of these sections; dump() without indent writes no white space.
  return object.dump();
}

Json thresholdSectionJson(const ThresholdSection& s) {
  // nlohmann turns a braced list into an object when its elements are all pairs that start with a
  // string; one element of another shape would make the whole list an array. The order written
  // here does not affect the output.
  return Json{{"v", s.v},
              {"k", s.k},
              {"n", s.n},
              {"polynomialVersion", s.polynomialVersion},
              {"rotationEpoch", s.rotationEpoch},
              {"fastUnlockRevocationEpoch", s.fastUnlockRevocationEpoch},
              {"passwordShareCiphertextB64", s.passwordShareCiphertextB64},
              {"passwordShareIvB64", s.passwordShareIvB64},
              {"passwordShareCipherFormat", s.passwordShareCipherFormat}};
}

Json didSectionJson(const DidSection& s) {
  return Json{{"v", s.v},
              {"rotationEpoch", s.rotationEpoch},
              {"keyDid", optionalText(s.keyDid)},
              {"signPublicKeyMultibase", optionalText(s.signPublicKeyMultibase)},
              {"agreePublicKeyMultibase", optionalText(s.agreePublicKeyMultibase)},
              {"signPublicKeyJwkJson", optionalText(s.signPublicKeyJwkJson)},
              {"agreePublicKeyJwkJson", optionalText(s.agreePublicKeyJwkJson)},
              {"signWrappedPrivateKey", optionalText(s.signWrappedPrivateKey)},
              {"signWrappedPrivateKeyIv", optionalText(s.signWrappedPrivateKeyIv)},
              {"agreeWrappedPrivateKey", optionalText(s.agreeWrappedPrivateKey)},
              {"agreeWrappedPrivateKeyIv", optionalText(s.agreeWrappedPrivateKeyIv)}};
}

Json thresholdIntegrityJson(const ThresholdIntegrity& r) {
  Json out{{"v", r.v},
           {"rotationEpoch", r.rotationEpoch},
           {"polynomialVersion", r.polynomialVersion},
           {"thresholdHashB64", r.thresholdHashB64},
           {"didHashB64", r.didHashB64},
           {"computedAt", r.computedAt}};
  // The version alone decides whether the key appears: a version 2 record with an empty MAC still
  // writes an empty macB64, while a version 1 record has no such key, not even a null.
  if (r.v == 2) out["macB64"] = r.macB64;
  return out;
}

ThresholdSection thresholdSectionFromMeta(const Json& meta) {
  ThresholdSection s;
  // Defaults also replace values of the wrong type: a thresholdK of 5 or 5.0 gives 5, but the text
  // "5" gives 2. The section version v is not read from the flat record and keeps its struct
  // default of 1.
  s.k = static_cast<int>(metaInt(meta, "thresholdK").value_or(2));
  s.n = static_cast<int>(metaInt(meta, "thresholdN").value_or(3));
  s.polynomialVersion = metaInt(meta, "thresholdPolynomialVersion").value_or(0);
  s.rotationEpoch = metaInt(meta, "thresholdRotationEpoch").value_or(0);
  s.fastUnlockRevocationEpoch = metaInt(meta, "thresholdFastUnlockRevocationEpoch").value_or(0);
  s.passwordShareCiphertextB64 = metaString(meta, "thresholdPasswordShareCiphertextB64").value_or("");
  s.passwordShareIvB64 = metaString(meta, "thresholdPasswordShareIvB64").value_or("");
  s.passwordShareCipherFormat = metaInt(meta, "thresholdPasswordShareCipherFormat").value_or(0);
  return s;
}

DidSection didSectionFromMeta(const Json& meta) {
  DidSection s;
  s.rotationEpoch = metaInt(meta, "keyDidRotationEpoch").value_or(0);
  // The optionals are passed on without a default, so an absent text stays distinct from an empty
  // one and later becomes null in the canonical JSON.
  s.keyDid = metaString(meta, "keyDid");
  s.signPublicKeyMultibase = metaString(meta, "keyDidSignPublicKeyMultibase");
  s.agreePublicKeyMultibase = metaString(meta, "keyDidAgreePublicKeyMultibase");
  s.signPublicKeyJwkJson = metaString(meta, "keyDidSignPublicKeyJwkJson");
  s.agreePublicKeyJwkJson = metaString(meta, "keyDidAgreePublicKeyJwkJson");
  s.signWrappedPrivateKey = metaString(meta, "keyDidSignWrappedPrivateKey");
  s.signWrappedPrivateKeyIv = metaString(meta, "keyDidSignWrappedPrivateKeyIv");
  s.agreeWrappedPrivateKey = metaString(meta, "keyDidAgreeWrappedPrivateKey");
  s.agreeWrappedPrivateKeyIv = metaString(meta, "keyDidAgreeWrappedPrivateKeyIv");
  return s;
}

std::optional<ThresholdIntegrity> thresholdIntegrityFromMeta(const Json& meta) {
  bool any = false;
  // Presence of the key is enough, even with a null or mistyped value. A patch that sets only
  // thresholdIntegrityMacB64 to null therefore counts as carrying a record, and that record comes
  // out as version 1.
  for (const char* field : kIntegrityFields) any = any || (meta.is_object() && meta.contains(field));
  if (!any) return std::nullopt;
  ThresholdIntegrity r;
  r.rotationEpoch = metaInt(meta, "thresholdIntegrityRotationEpoch").value_or(0);
  r.polynomialVersion = metaInt(meta, "thresholdIntegrityPolynomialVersion").value_or(0);
  r.thresholdHashB64 = metaString(meta, "thresholdIntegrityThresholdHashB64").value_or("");
  r.didHashB64 = metaString(meta, "thresholdIntegrityDidHashB64").value_or("");
  r.computedAt = metaInt(meta, "thresholdIntegrityComputedAt").value_or(0);
  r.macB64 = metaString(meta, "thresholdIntegrityMacB64").value_or("");
  // The version is derived from the MAC, since the flat record has no version field for it. This
  // overrides the struct default of 2.
  r.v = r.macB64.empty() ? 1 : 2;
  return r;
}

// Reading these fields back with thresholdSectionFromMeta gives an equal section as long as s.v is
// 1, because the version is not among them.
Json thresholdSectionToMetaFields(const ThresholdSection& s) {
  return Json{{"thresholdK", s.k},
              {"thresholdN", s.n},
              {"thresholdPolynomialVersion", s.polynomialVersion},
              {"thresholdRotationEpoch", s.rotationEpoch},
              {"thresholdFastUnlockRevocationEpoch", s.fastUnlockRevocationEpoch},
              {"thresholdPasswordShareCiphertextB64", s.passwordShareCiphertextB64},
              {"thresholdPasswordShareIvB64", s.passwordShareIvB64},
              {"thresholdPasswordShareCipherFormat", s.passwordShareCipherFormat}};
}

Json didSectionToMetaFields(const DidSection& s) {
  Json out = Json::object();
  // The epoch is written even when it is 0, whereas absent texts are left out of the patch.
  out["keyDidRotationEpoch"] = s.rotationEpoch;
  putText(out, "keyDid", s.keyDid);
  putText(out, "keyDidSignPublicKeyMultibase", s.signPublicKeyMultibase);
  putText(out, "keyDidAgreePublicKeyMultibase", s.agreePublicKeyMultibase);
  putText(out, "keyDidSignPublicKeyJwkJson", s.signPublicKeyJwkJson);
  putText(out, "keyDidAgreePublicKeyJwkJson", s.agreePublicKeyJwkJson);
  putText(out, "keyDidSignWrappedPrivateKey", s.signWrappedPrivateKey);
  putText(out, "keyDidSignWrappedPrivateKeyIv", s.signWrappedPrivateKeyIv);
  putText(out, "keyDidAgreeWrappedPrivateKey", s.agreeWrappedPrivateKey);
  putText(out, "keyDidAgreeWrappedPrivateKeyIv", s.agreeWrappedPrivateKeyIv);
  return out;
}

Json thresholdIntegrityToMetaFields(const ThresholdIntegrity& r) {
  Json out{{"thresholdIntegrityRotationEpoch", r.rotationEpoch},
           {"thresholdIntegrityPolynomialVersion", r.polynomialVersion},
           {"thresholdIntegrityThresholdHashB64", r.thresholdHashB64},
           {"thresholdIntegrityDidHashB64", r.didHashB64},
           {"thresholdIntegrityComputedAt", r.computedAt}};
  // A patch field with a null value clears it: a version 1 record carries no MAC.
  out["thresholdIntegrityMacB64"] = (r.v == 2 && !r.macB64.empty()) ? Json(r.macB64) : Json(nullptr);
  return out;
}

bool thresholdIntegrityMayReplace(const std::optional<ThresholdIntegrity>& current, const ThresholdIntegrity& incoming) {
  if (!current) return true;
  // Version and text must agree: version 2 with an empty macB64 counts as having no MAC. This
  // matters for a default-built record, whose v is already 2.
  const bool currentHasMac = current->v == 2 && !current->macB64.empty();
  const bool incomingHasMac = incoming.v == 2 && !incoming.macB64.empty();
  // Refuses just one combination, a current record with a MAC and an incoming one without. Two
  // records without a MAC may replace each other, as may two with one; epochs and timestamps play
  // no part.
  return incomingHasMac || !currentHasMac;
}

// A false result covers three cases: the patch is not an object, it carries no integrity field, or
// its record may replace the current one. In all three the patch is left unchanged.
bool dropIntegrityDowngrade(const Json& currentMeta, Json& incomingPatch) {
  if (!incomingPatch.is_object()) return false;
  auto incoming = thresholdIntegrityFromMeta(incomingPatch);
  if (!incoming) return false;
  if (thresholdIntegrityMayReplace(thresholdIntegrityFromMeta(currentMeta), *incoming)) return false;
  // The fields go as a group, so no mix of old and new values can arise, and erasing a missing key
  // does nothing. With a MAC in the current record, a patch of thresholdK and
  // thresholdIntegrityComputedAt keeps thresholdK alone.
  for (const char* field : kIntegrityFields) incomingPatch.erase(field);
  return true;
}

std::int64_t effectiveRotationEpoch(std::int64_t rotationEpoch, std::int64_t polynomialVersion) {
  // A negative epoch is treated like 0: (3, 0) gives 3, (0, 4) and (-2, 4) give 1, and (0, 0)
  // gives 0.
  if (rotationEpoch > 0) return rotationEpoch;
  return polynomialVersion > 0 ? 1 : 0;
}

}  // namespace obx::core::keys
