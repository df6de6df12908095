// The issuance payload ("ISSU") and the holder payload: the byte layout, round trips at the edges
// of the format, the decoders' refusals and sealing per custody role.
#include <gtest/gtest.h>

#include <functional>

#include "core/codec/payload_blob.h"
#include "core/crypto/secret_bytes.h"
#include "core/programs/issuance_payload.h"
#include "core/templates/field_type_registry.h"

namespace obx::core::programs {
namespace {

const auto& registry() { return templates::fieldTypeRegistry(); }

// The optional is dereferenced unchecked and cut to a byte, so the type must be registered with an
// index of at most 255.
std::uint8_t indexOf(const std::string& type) { return static_cast<std::uint8_t>(*registry().fieldIndexOfType(type)); }

// Catching std::exception lets core errors and codec errors be compared by text alike. A call that
// does not throw yields "no error", which then fails the comparison with the expected message.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Scalar field types with a one-byte index, in registry order.
std::vector<std::string> scalarTypes(std::size_t count) {
  // The result is shorter than asked when the registry runs out of matching types, so the caller
  // has to assert the size before indexing into it.
  std::vector<std::string> out;
  for (const auto* def : registry().listAuthorableFieldTypes()) {
    const auto index = registry().fieldIndexOfType(def->id());
    if (def->codec.dataKind == "scalar" && index && *index <= 255) out.push_back(def->id());
    if (out.size() == count) break;
  }
  return out;
}

// Calls the blob codec directly with payload and extras given by hand, so the expected bytes do
// not depend on how the production encoder collects its extras.
Bytes valuesBlob(const nlohmann::json& payload, const std::vector<std::string>& extras) {
  codec::PayloadBlobInput input;
  input.categorySlug = "custom";
  input.payload = payload;
  input.extraFieldTypes = extras;
  return codec::encodePayloadBlob(registry(), input);
}

keys::AesKey vaultKey() { return keys::AesKey(crypto::SecretBytes(Bytes(32, 7))); }

// Holder fields stand first and last, so a filter that changed the order or stopped early would
// show. The tier "redemption_slice" is the one not represented here.
const std::vector<IssuanceField> kMembership = {
    {"accountNumber", "Member number", "holder", "MEM-000001"},
    {"issuer", "Organization", "verifier_display", "Gym"},
    {"body", "Points balance", "issuer_only", "120"},
    {"notes", "Tier", "verify_slice", "Gold"},
    {"expiryDate", "Expiry date", "holder", "2027-01-31"},
};

TEST(IssuancePayload, ThreeFieldsAgainstHandWrittenBytes) {
  const std::vector<IssuanceField> fields = {
      {"accountNumber", "No", "holder", "A1"},
      {"issuer", "", "verifier_display", "  "},
      {"notes", "T", "issuer_only", "x"},
  };
  // The three meta entries take 6, 4 and 5 bytes, as their labels are 2, 0 and 1 bytes long; with
  // the count byte that makes 16.
  Bytes expected = {'I', 'S', 'S', 'U', 0, 0, 0, 16,   // magic, meta length 1 + 3 * 5
                    3,                                  // field count
                    indexOf("accountNumber"), 0, 0, 2, 'N', 'o',
                    indexOf("issuer"), 1, 0, 0,
                    indexOf("notes"), 2, 0, 1, 'T'};
  // The issuer's value is two spaces, which counts as blank: it has a meta entry above but is
  // missing from both the values and the extras.
  const Bytes values = valuesBlob({{"accountNumber", "A1"}, {"notes", "x"}}, {"accountNumber", "notes"});
  expected.insert(expected.end(), values.begin(), values.end());
  EXPECT_EQ(encodeIssuancePayloadBlob(fields), expected);
}

TEST(IssuancePayload, RoundTripsAndRefusalsAtTheFormatsEdges) {
  const auto many = scalarTypes(65);
  ASSERT_EQ(many.size(), 65u);
  // The first fields get distinct types with values, the rest are blank "notes" fields. Repeating
  // one blank type reaches 255 fields without using up extras, so the two limits can be tested
  // apart. The valued count must not exceed the 65 types collected above.
  auto fieldsOf = [&](std::size_t count, std::size_t valued) {
    std::vector<IssuanceField> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string type = i < valued ? many[i] : "notes";
      out.push_back({type, "F" + std::to_string(i), "holder", i < valued ? "v" + std::to_string(i) : ""});
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<IssuanceField> fields;
    std::string error;  // empty: round-trips unchanged
  };
  // Each limit is tried at its last accepted and first refused size: 255 and 256 fields, 64 and 65
  // values. The 65-value case passes the field count check and is refused by the values codec,
  // hence the different wording of its error.
  const std::vector<Case> cases = {
      {"blank value keeps label and tier", {{"notes", "Tier", "verify_slice", ""}}, ""},
      {"empty label reads as the type", {{"notes", "", "holder", "x"}}, ""},
      {"255 fields", fieldsOf(255, 0), ""},
      {"256 fields", fieldsOf(256, 0), "Issuance payload holds more than 255 fields."},
      {"64 valued", fieldsOf(64, 64), ""},
      {"65 valued", fieldsOf(65, 65), "fieldSet extras exceed MAX_FIELD_SET_EXTRAS (64)."},
      {"unknown type", {{"noSuchType", "X", "holder", "x"}}, "Unknown field type: noSuchType"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf([&] { encodeIssuancePayloadBlob(c.fields); }), c.error) << c.name;
      continue;
    }
    // Decoding replaces an empty label with the type id, so the expectation is adjusted before the
    // comparison.
    auto expected = c.fields;
    for (auto& f : expected) {
      if (f.label.empty()) f.label = f.fieldTypeId;
    }
    EXPECT_EQ(decodeIssuancePayloadBlob(encodeIssuancePayloadBlob(c.fields)), expected) << c.name;
  }
}

TEST(IssuancePayload, DecoderReadsUnlistedValuesAsHolderAndRefusesBadMeta) {
  // The meta names one field; the values blob holds a second one.
  auto withMeta = [](const Bytes& meta, const Bytes& values) {
    // Only the low byte of the meta length is filled in, so this helper works for metas of up to
    // 255 bytes.
    Bytes out = {'I', 'S', 'S', 'U', 0, 0, 0, static_cast<std::uint8_t>(meta.size())};
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), values.begin(), values.end());
    return out;
  };
  // The bad-meta cases need a valid values blob as well, because the decoder reads the values
  // before it looks at the meta entries.
  const Bytes values = valuesBlob({{"accountNumber", "A1"}, {"notes", "n"}}, {"accountNumber", "notes"});
  // Tier code 3 must come back as "redemption_slice". The type "notes" is left out of the meta on
  // purpose and must follow as a holder field with its type id as label.
  const Bytes listed = withMeta({1, indexOf("accountNumber"), 3, 0, 1, 'N'}, values);
  EXPECT_EQ(decodeIssuancePayloadBlob(listed), (std::vector<IssuanceField>{{"accountNumber", "N", "redemption_slice", "A1"},
                                                                          {"notes", "notes", "holder", "n"}}));
  // Code 5 is the first one past the five tiers.
  EXPECT_EQ(errorOf([&] { decodeIssuancePayloadBlob(withMeta({1, indexOf("notes"), 5, 0, 0}, values)); }),
            "Invalid issuance tier code in payload.");
  // This relies on the registry having no field type at index 250.
  EXPECT_EQ(errorOf([&] { decodeIssuancePayloadBlob(withMeta({1, 250, 0, 0, 0}, values)); }),
            "Invalid field index in issuance tier meta.");
  EXPECT_EQ(errorOf([&] { decodeIssuancePayloadBlob(Bytes{'I', 'S', 'S', 'U', 0, 0, 0, 200, 1}); }),
            "Unexpected end of payload blob.");

  // The holder form stores no labels, so "Member number" comes back as "accountNumber".
  const Bytes holder = encodeHolderTierPayloadBlob(kMembership);
  EXPECT_EQ(errorOf([&] { decodeIssuancePayloadBlob(holder); }), "Invalid issuance payload wrapper.");
  EXPECT_EQ(decodeHolderPayloadBlob(holder),
            (std::vector<IssuanceField>{{"accountNumber", "accountNumber", "holder", "MEM-000001"},
                                        {"expiryDate", "expiryDate", "holder", "2027-01-31"}}));
}

TEST(IssuancePayload, SealingPerRoleDropsExactlyTheTablesTiers) {
  const auto key = vaultKey();
  auto tiersFor = [&](std::string_view role) {
    std::vector<std::string> out;
    // Each role goes through filter, encode, seal, open and decode, so the tiers seen are those
    // really present in the sealed bytes.
    for (const auto& f : openIssuancePayloadAtRest(key, sealIssuancePayloadAtRest(key, kMembership, role).ciphertext)) {
      out.push_back(f.tier);
    }
    return out;
  };
  EXPECT_EQ(tiersFor("issuer_registry"),
            (std::vector<std::string>{"holder", "verifier_display", "issuer_only", "verify_slice", "holder"}));
  EXPECT_EQ(tiersFor("holder_wallet"), (std::vector<std::string>{"holder", "holder"}));
  EXPECT_EQ(tiersFor("verifier_program_slice"), (std::vector<std::string>{"verifier_display", "verify_slice"}));

  // A holder keeps the bytes as they came; its opener reads both forms, the issuer's opener only one.
  const auto sealedHolder = sealBytesAtRest(key, encodeHolderTierPayloadBlob(kMembership));
  EXPECT_EQ(openHolderWalletPayloadAtRest(key, sealedHolder.ciphertext).size(), 2u);
  EXPECT_EQ(errorOf([&] { openIssuancePayloadAtRest(key, sealedHolder.ciphertext); }), "Invalid issuance payload wrapper.");
  // The label tells which decoder ran: the bare holder form would have returned "accountNumber"
  // here.
  EXPECT_EQ(openHolderWalletPayloadAtRest(key, sealIssuancePayloadAtRest(key, kMembership, "holder_wallet").ciphertext)[0].label,
            "Member number");
  const auto other = keys::AesKey(crypto::SecretBytes(Bytes(32, 8)));
  EXPECT_THROW(openIssuancePayloadAtRest(other, sealedHolder.ciphertext), Error);
  // One field is dropped for its blank value and one for its tier, which leaves only the expiry
  // date.
  EXPECT_EQ(holderWalletFieldsWithValues({{"notes", "N", "holder", " "}, {"issuer", "I", "verifier_display", "x"},
                                          {"expiryDate", "E", "holder", "2027"}}),
            (std::vector<IssuanceField>{{"expiryDate", "E", "holder", "2027"}}));
}

}  // namespace
}  // namespace obx::core::programs
