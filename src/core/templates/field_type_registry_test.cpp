/*
 * Pins the contents of the built-in field catalogue and the exact messages with which loading
 * refuses a damaged one. The first test reads the shared registry; the other two parse their own
 * copy of the data file, change it as JSON and hand it to FieldTypeRegistry::load. Counts, indexes
 * and the first and last type ids are literals, so adding a payload type to the data means
 * changing them here too. Small helpers turn a refusal into its text, which lets a case be just a
 * change and an expected string.
 */
#include "core/templates/field_type_registry.h"

#include <gtest/gtest.h>

#include <set>

#include "core/templates/embedded_data.h"
#include "core/util/error.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

// Parses anew on each call, so a caller may alter the result without touching the shared registry
// or another case.
json builtInData() { return json::parse(*embeddedTemplateData("field_types.json")); }

// Gives the text of a core::Error, or an empty string when the data loads. Other exception types
// are not caught, so a stray JSON error fails the test instead of passing for a refusal.
std::string loadFailure(const json& data) {
  try {
    FieldTypeRegistry::load(data);
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

// Returns a reference into `data`, so edits reach the catalogue under test; growing the
// definitions array afterwards may leave it dangling. An unknown id throws outside loadFailure's
// try block, so a mistyped id fails the test and is not read as a refusal.
json& definitionOf(json& data, const std::string& id) {
  for (auto& d : data["definitions"])
    if (d["id"] == id) return d;
  throw std::runtime_error("no definition " + id);
}

TEST(FieldTypeRegistry, BuiltInCatalogueInvariants) {
  const FieldTypeRegistry& registry = fieldTypeRegistry();
  EXPECT_EQ(registry.registryVersion(), 7);
  EXPECT_EQ(registry.manifest().payloadRows.size(), 119u);
  const auto authorable = registry.listAuthorableFieldTypes();
  // ASSERT rather than EXPECT, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(authorable.size(), 119u);
  EXPECT_EQ(authorable.front()->id(), "body");
  EXPECT_EQ(authorable.back()->id(), "suiteOrUnit");
  EXPECT_EQ(registry.fieldIndexOfType("suiteOrUnit"), 118u);
  EXPECT_EQ(registry.fieldIndexOfType("body"), 0u);
  // Being known and having an index are separate: `title` passes isKnownFieldType below but has no
  // payload index.
  EXPECT_FALSE(registry.fieldIndexOfType("title"));
  EXPECT_FALSE(registry.fieldIndexOfType("fieldSet"));
  // The 119 rows take indexes 0 to 118, so 119 is the first free one.
  EXPECT_FALSE(registry.fieldTypeIdOfIndex(119));
  EXPECT_EQ(registry.fieldTypeIdOfIndex(55), "ipAddress");
  EXPECT_TRUE(registry.isKnownFieldType("title"));
  EXPECT_FALSE(registry.isKnownFieldType("nope"));
  EXPECT_EQ(registry.getFieldTypeDefinition("title")->storageTarget, "item.title");
  EXPECT_EQ(registry.getFieldTypeDefinition("validityPeriod")->objectSchema.size(), 2u);

  // Capabilities answer only for the value true.
  EXPECT_TRUE(registry.fieldTypeHasCapability("accountNumber", "maskLastFour"));
  EXPECT_FALSE(registry.fieldTypeHasCapability("accountNumber", "listPreviewPriority"));
  EXPECT_TRUE(registry.fieldTypeHasCapability("pan", "hardBlockedShare"));
  EXPECT_FALSE(registry.fieldTypeHasCapability("nope", "searchIndex"));

  // Version-1 storage keys: one character each, all distinct; later types have none.
  std::set<std::string> keys;
  int withKeys = 0;
  for (const auto* def : authorable) {
    if (!def->storageKey) continue;
    ++withKeys;
    // insert reports false for a key already seen; the message then names the second type that
    // uses it.
    EXPECT_TRUE(keys.insert(*def->storageKey).second) << def->id();
  }
  // Leaves out `fieldSet`, whose key is checked on the next line because listAuthorableFieldTypes
  // omits that type.
  EXPECT_EQ(withKeys, 42);
  EXPECT_EQ(registry.getDefinition("fieldSet")->storageKey, "0");
  for (const char* id : {"issueDate", "hostname", "suiteOrUnit"})
    EXPECT_FALSE(registry.getDefinition(id)->storageKey) << id;

  // Every payload type has a picker group and a label key; share defaults as the catalogue says.
  for (const auto* def : authorable) {
    EXPECT_FALSE(def->registryGroup.empty()) << def->id();
    // The label key follows from the id: `pin` must carry "field.pin".
    EXPECT_EQ(def->defaultLabelKey, "field." + def->id());
  }
  EXPECT_EQ(registry.getDefinition("hostname")->registryGroup, "it-assets");
  EXPECT_EQ(registry.getDefinition("pin")->registryGroup, "financial");
  EXPECT_EQ(registry.getDefinition("currencyCode")->optionsRef, "iso4217");
  // Compares the whole object, so an extra or missing member fails as well.
  EXPECT_EQ(registry.getDefinition("iban")->definition["defaultShare"],
            (json{{"defaultInclude", false}, {"hardBlocked", false}}));
}

TEST(FieldTypeRegistry, LoadRefusesABrokenCatalogue) {
  // `change` is a plain function pointer, so the lambdas cannot capture; each finds what it edits
  // through its argument.
  struct Case {
    const char* name;
    void (*change)(json&);
    const char* message;
  };
  // The number in "payloadRows[n]" is the row's field index, not its position: a row appended
  // after the 119 existing ones with index 130 is reported as payloadRows[130]. Each case should
  // break one rule only, or the message depends on which check runs first. Faults in the manifest
  // rows and faults in the definitions' storage keys carry different prefixes.
  const Case cases[] = {
      {"no manifests", [](json& d) { d["manifests"] = json::array(); },
       "mergeFieldRegistryManifests requires at least one manifest"},
      {"manifest shape", [](json& d) { d["manifests"][1].erase("payloadRows"); },
       "Invalid merged field registry manifest"},
      {"reused index",
       [](json& d) {
         // Index 118 already belongs to `suiteOrUnit`. The definition added below keeps a missing
         // definition from being a second fault.
         d["manifests"][5]["payloadRows"].push_back({{"fieldIndex", 118},
                                                     {"fieldTypeId", "newType"},
                                                     {"packId", "retail"},
                                                     {"registryVersionIntroduced", 7}});
         d["definitions"].push_back({{"id", "newType"}, {"storageTarget", "payload"}});
       },
       "Invalid field registry manifest: payloadRows[118]: Duplicate fieldIndex 118"},
      {"index below the last",
       [](json& d) {
         // 117 is both taken and lower than the 118 before it; the expected text shows that the
         // duplicate is reported ahead of the order fault.
         d["manifests"][5]["payloadRows"].push_back({{"fieldIndex", 117},
                                                     {"fieldTypeId", "newType"},
                                                     {"packId", "retail"},
                                                     {"registryVersionIntroduced", 7}});
         d["definitions"].push_back({{"id", "newType"}, {"storageTarget", "payload"}});
       },
       "Invalid field registry manifest: payloadRows[117]: Duplicate fieldIndex 117"},
      {"out of order",
       [](json& d) {
         auto& rows = d["manifests"][5]["payloadRows"];
         // Puts 114 before 113. Both stay unique, so only the order is wrong, and the lower index,
         // now second, is the one named.
         std::swap(rows[0], rows[1]);
       },
       "Invalid field registry manifest: payloadRows[113]: fieldIndex 113 breaks append-only monotonic "
       "order"},
      {"type twice",
       [](json& d) {
         // 130 is unused and above 118, so the index checks pass and the repeated type id is the
         // sole fault.
         d["manifests"][5]["payloadRows"].push_back({{"fieldIndex", 130},
                                                     {"fieldTypeId", "vin"},
                                                     {"packId", "retail"},
                                                     {"registryVersionIntroduced", 7}});
       },
       "Invalid field registry manifest: payloadRows[130]: Duplicate fieldTypeId \"vin\""},
      {"future version",
       [](json& d) { d["manifests"][5]["payloadRows"].back()["registryVersionIntroduced"] = 8; },
       "Invalid field registry manifest: payloadRows[118]: registryVersionIntroduced 8 exceeds manifest "
       "registryVersion 7"},
      {"no definition",
       [](json& d) {
         // 125 is a free, rising index; no definition for "ghost" is added, which leaves that as
         // the only fault.
         d["manifests"][5]["payloadRows"].push_back({{"fieldIndex", 125},
                                                     {"fieldTypeId", "ghost"},
                                                     {"packId", "retail"},
                                                     {"registryVersionIntroduced", 7}});
       },
       "Invalid field registry manifest: payloadRows[125]: Manifest row has no matching FieldTypeDefinition"},
      {"key on a new type", [](json& d) { definitionOf(d, "suiteOrUnit")["storageKey"] = "q"; },
       "Invalid field registry manifest: payloadRows[118]: New field types must not assign storageKey; use "
       "fieldIndex only"},
      {"bad rule", [](json& d) { definitionOf(d, "port")["validate"][0]["rules"][0]["op"] = "portable"; },
       "Invalid field registry manifest: payloadRows[56]: rule block: validate: rule block contains invalid "
       "rule: unknown opcode: portable"},
      {"duplicate key", [](json& d) { definitionOf(d, "notes")["storageKey"] = "b"; },
       "Invalid FIELD_TYPE_REGISTRY: notes: Duplicate storageKey \"b\""},
      {"long key", [](json& d) { definitionOf(d, "notes")["storageKey"] = "nn"; },
       "Invalid FIELD_TYPE_REGISTRY: notes: storageKey \"nn\" must match /^[a-zA-Z0-9]$/"},
      {"missing key", [](json& d) { definitionOf(d, "notes").erase("storageKey"); },
       "Invalid FIELD_TYPE_REGISTRY: notes: storageKey required for payload fields"},
      {"title with key", [](json& d) { definitionOf(d, "title")["storageKey"] = "t"; },
       "Invalid FIELD_TYPE_REGISTRY: title: title must not have storageKey"},
      {"fieldSet key", [](json& d) { definitionOf(d, "fieldSet")["storageKey"] = "1"; },
       "Invalid FIELD_TYPE_REGISTRY: fieldSet: fieldSet must use storageKey \"0\""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    json data = builtInData();
    c.change(data);
    EXPECT_EQ(loadFailure(data), c.message) << c.name;
  }
}

TEST(FieldTypeRegistry, GapsAndNewTypesWithoutKeysLoad) {
  json data = builtInData();
  // Version 8 is the highest of the manifests and so becomes the merged version, which lets a row
  // introduced in version 8 pass. Index 125 follows 118 and leaves 119 to 124 unused.
  data["manifests"].push_back({{"packId", "extra"},
                               {"registryVersion", 8},
                               {"meta", json::array()},
                               {"payloadRows",
                                {{{"fieldIndex", 125},
                                  {"fieldTypeId", "newType"},
                                  {"packId", "extra"},
                                  {"registryVersionIntroduced", 8}}}}});
  // Has no storageKey, which a type introduced after version 1 must not have.
  data["definitions"].push_back(
      {{"id", "newType"}, {"storageTarget", "payload"}, {"registryGroup", "universal"}});
  const FieldTypeRegistry registry = FieldTypeRegistry::load(data);
  EXPECT_EQ(registry.registryVersion(), 8);
  EXPECT_EQ(registry.fieldIndexOfType("newType"), 125u);
  // An index inside the gap answers with no type; it does not fall to a neighbour.
  EXPECT_FALSE(registry.fieldTypeIdOfIndex(120));

  // back() is still the `newType` definition, so this one added key turns data that just loaded
  // into data that is refused.
  data["definitions"].back()["storageKey"] = "q";
  EXPECT_EQ(loadFailure(data),
            "Invalid field registry manifest: payloadRows[125]: New field types must not assign storageKey; "
            "use fieldIndex only");
}

}  // namespace
}  // namespace obx::core::templates
