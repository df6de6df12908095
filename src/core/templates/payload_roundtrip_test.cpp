// Every payload field type survives a record's whole way to storage and back (payload blob,
// sealed box, opened, decoded) with the program's registry, under every template the program
// carries: the template's own fields, then every other payload type as the record's extras.
#include <gtest/gtest.h>

#include <set>

#include "core/codec/attachment_crypto.h"
#include "core/codec/payload_blob.h"
#include "core/crypto/crypto.h"
#include "core/templates/template_packs.h"
#include "core/templates/template_registry.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

// A value for each type that tells types apart and crosses the text encoder's non-ASCII path.
json valueOf(const FieldTypeDef& type) {
  if (type.codec.objectSchema.empty()) return "value of " + type.id() + " \u00e9\u6f22";
  json object = json::object();
  for (const auto& sub : type.codec.objectSchema) object[sub.storageKey] = type.id() + "." + sub.storageKey;
  return object;
}

std::vector<json> everyProgramTemplate() {
  std::vector<json> out = builtinResolvedTemplates();
  for (const auto& pack : listBundledOptionalPacks())
    for (const auto& category : pack.manifest["categories"])
      out.push_back(templateRowOfPackCategory(pack.manifest, category, "official"));
  return out;
}

TEST(PayloadRoundTrip, EveryPayloadTypeSurvivesSealingUnderEveryProgramTemplate) {
  const FieldTypeRegistry& registry = fieldTypeRegistry();
  const Bytes vaultKey = crypto::randomBytes(32);
  std::set<std::string> covered;
  const auto templates = everyProgramTemplate();
  ASSERT_EQ(templates.size(), 34u);
  for (const json& templ : templates) {
    SCOPED_TRACE(templ["slug"].get<std::string>());
    const auto fields = codecTemplateFields(templ);
    std::set<std::string> own;
    for (const auto& field : fields) own.insert(field.type);
    std::vector<std::string> others;
    for (const auto& row : registry.manifest().payloadRows)
      if (!own.count(row.fieldTypeId)) others.push_back(row.fieldTypeId);
    // Extras travel at most 64 to a record: the other types go in turns.
    for (std::size_t start = 0; start < others.size(); start += codec::kMaxFieldSetExtras) {
      const std::vector<std::string> extras(others.begin() + start,
                                            others.begin() + std::min(others.size(), start + codec::kMaxFieldSetExtras));
      json payload = json::object();
      for (const auto& field : fields)
        if (const auto* type = registry.getDefinition(field.type); type && type->codec.storageTarget != "item.title")
          payload[field.type] = valueOf(*type);
      for (const auto& id : extras) payload[id] = valueOf(*registry.getDefinition(id));
      const auto sealed = codec::encryptAssetPayload(registry, vaultKey, templ["slug"].get<std::string>(), fields,
                                                     payload, extras);
      const auto opened = codec::decryptAssetPayloadBytes(
          registry, vaultKey, templ["slug"].get<std::string>(), fields, sealed.ciphertext,
          codec::ContentKeyWrap{sealed.payloadCekWrapCiphertext, sealed.payloadCekWrapIv});
      // Opening reads blobs of registry version 6 only: the registry's own manifest version does not
      // reach the stored form.
      EXPECT_EQ(opened.payload, payload);
      ASSERT_TRUE(opened.extraFieldTypes);
      EXPECT_EQ(*opened.extraFieldTypes, extras);
      for (const auto& [id, value] : payload.items()) covered.insert(id);
    }
  }
  EXPECT_EQ(covered.size(), 119u);
}

}  // namespace
}  // namespace obx::core::templates
