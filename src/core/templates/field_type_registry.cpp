/*
 * Turns the embedded JSON description of field types into a checked, read-only table and answers
 * lookups on it. Loading merges the manifests, checks each payload row against its definition,
 * then checks the definitions themselves, and fills the lookup maps only once all of that has
 * passed; the first problem throws. Lookups by id return pointers into the registry's own list, so
 * they last as long as the registry does. The shared instance is built on first use, and the two
 * functions at the end feed a type's ops and rule blocks to the rule evaluator.
 */
#include "core/templates/field_type_registry.h"

#include <set>

#include "core/templates/embedded_data.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// Shares its error code with registryError, so only the message tells whether a manifest row or a
// definition was at fault. Being noreturn, both let the code after a failed check rely on the
// condition.
[[noreturn]] void manifestError(const std::string& path, const std::string& message) {
  throw core::Error("field_registry_invalid", "Invalid field registry manifest: " + path + ": " + message);
}
[[noreturn]] void registryError(const std::string& path, const std::string& message) {
  throw core::Error("field_registry_invalid", "Invalid FIELD_TYPE_REGISTRY: " + path + ": " + message);
}

// The contains test has to come first, because operator[] on a const json requires the key to
// exist.
bool isText(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }
bool isNumeric(const json& object, const char* key) {
  return object.contains(key) && object[key].is_number();
}

bool isPayloadType(const json& definition) {
  return definition.value("storageTarget", std::string()) == "payload";
}

// Plain ASCII ranges keep the result independent of the locale. They allow 26 + 26 + 10 = 62
// different keys, with upper and lower case distinct.
bool isStorageKeyChar(const std::string& key) {
  if (key.size() != 1) return false;
  const char c = key[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Fills in defaults for absent keys. The whole JSON object is kept too, since
// fieldTypeHasCapability reads it later.
FieldTypeDef toDef(const json& d) {
  FieldTypeDef def;
  def.definition = d;
  def.codec.id = d.value("id", std::string());
  def.codec.dataKind = d.value("dataKind", std::string("scalar"));
  def.codec.storageTarget = d.value("storageTarget", std::string("payload"));
  def.codec.alwaysRequired = d.value("alwaysRequired", false);
  if (d.contains("objectSchema") && d["objectSchema"].is_array())
    for (const auto& sub : d["objectSchema"])
      def.codec.objectSchema.push_back({sub.value("storageKey", std::string())});
  if (isText(d, "storageKey")) def.storageKey = d["storageKey"].get<std::string>();
  def.editor = d.value("editor", std::string("singleLine"));
  // Tests the type by hand because value() falls back only when the key is absent and would throw
  // on an explicit null.
  def.registryGroup = d.contains("registryGroup") && d["registryGroup"].is_string()
                          ? d["registryGroup"].get<std::string>()
                          : "";
  if (isText(d, "defaultLabelKey")) def.defaultLabelKey = d["defaultLabelKey"].get<std::string>();
  if (isText(d, "optionsRef")) def.optionsRef = d["optionsRef"].get<std::string>();
  if (d.contains("normalize") && d["normalize"].is_array())
    for (const auto& op : d["normalize"])
      if (op.is_string()) def.normalize.push_back(op.get<std::string>());
  if (d.contains("validate") && d["validate"].is_array()) def.validate = d["validate"];
  return def;
}

// Reports just the first of the problems found. An unknown normalise op "shout" ends in "rule
// block: normalize: unknown normalize operation: shout" after the prefix and path.
void checkRules(const json& definition, const std::string& path, bool manifestStage) {
  const auto errors = validateFieldTypeRules(definition);
  if (errors.empty()) return;
  if (manifestStage) manifestError(path, "rule block: " + errors.front());
  registryError(path, "rule block: " + errors.front());
}

}  // namespace

// Payload rows of all manifests are joined in the order given, and the highest registryVersion
// wins. Meta rows are not joined: they come whole from the first manifest that lists fieldSet, and
// those of other manifests are checked and then dropped.
FieldRegistryManifest mergeFieldRegistryManifests(const json& manifests) {
  if (!manifests.is_array() || manifests.empty())
    throw core::Error("field_registry_invalid", "mergeFieldRegistryManifests requires at least one manifest");
  FieldRegistryManifest merged;
  bool metaTaken = false;
  for (const auto& manifest : manifests) {
    const bool shapeOk = manifest.is_object() && isNumeric(manifest, "registryVersion") &&
                         manifest.contains("meta") && manifest["meta"].is_array() &&
                         manifest.contains("payloadRows") && manifest["payloadRows"].is_array();
    if (!shapeOk) throw core::Error("field_registry_invalid", "Invalid merged field registry manifest");
    merged.registryVersion = std::max(merged.registryVersion, manifest["registryVersion"].get<int>());
    for (const auto& meta : manifest["meta"])
      if (!meta.is_object() || !isText(meta, "fieldTypeId") || !isText(meta, "wireKey") ||
          !isText(meta, "packId"))
        throw core::Error("field_registry_invalid", "Invalid merged field registry manifest");
    // Relies on the loop above having shown that every meta entry has a fieldTypeId, as the lambda
    // reads the key without a test.
    const bool hasFieldSet = std::any_of(manifest["meta"].begin(), manifest["meta"].end(),
                                         [](const json& meta) { return meta["fieldTypeId"] == "fieldSet"; });
    if (!metaTaken && hasFieldSet) {
      merged.meta = manifest["meta"];
      metaTaken = true;
    }
    for (const auto& row : manifest["payloadRows"]) {
      // The sign is tested as a double before the conversion below, since -1 read as an unsigned
      // 32-bit number would become 4294967295.
      if (!row.is_object() || !isNumeric(row, "fieldIndex") || !isNumeric(row, "registryVersionIntroduced") ||
          !isText(row, "fieldTypeId") || !isText(row, "packId") || row["fieldIndex"].get<double>() < 0)
        throw core::Error("field_registry_invalid", "Invalid merged field registry manifest");
      merged.payloadRows.push_back({row["fieldIndex"].get<std::uint32_t>(),
                                    row["fieldTypeId"].get<std::string>(), row["packId"].get<std::string>(),
                                    row["registryVersionIntroduced"].get<int>()});
    }
  }
  return merged;
}

FieldTypeRegistry FieldTypeRegistry::load(const json& data) {
  FieldTypeRegistry registry;
  // Without a "manifests" key a null value goes in, which the merge refuses with its own error.
  registry.manifest_ = mergeFieldRegistryManifests(data.contains("manifests") ? data["manifests"] : json());
  // byId below points into this local copy, so those pointers must not outlive the function; toDef
  // copies what the registry keeps.
  const json definitions =
      data.contains("definitions") && data["definitions"].is_array() ? data["definitions"] : json::array();

  // Definitions by id; a repeated id is the registry check's to report.
  std::map<std::string, const json*, std::less<>> byId;
  for (const auto& d : definitions)
    if (d.is_object() && isText(d, "id")) byId.emplace(d["id"].get<std::string>(), &d);

  // The manifest: append-only indexes, known payload types, storage keys only on the first types.
  const FieldRegistryManifest& m = registry.manifest_;
  std::set<std::uint32_t> indexes;
  std::set<std::string> typeIds;
  std::optional<std::uint32_t> previous;
  std::map<std::string, int> introducedIn;
  for (const auto& row : m.payloadRows) {
    const std::string path = "payloadRows[" + std::to_string(row.fieldIndex) + "]";
    // Tested ahead of the order check so that a repeated index is reported as a duplicate and not
    // as a break in order.
    if (!indexes.insert(row.fieldIndex).second)
      manifestError(path, "Duplicate fieldIndex " + std::to_string(row.fieldIndex));
    if (!typeIds.insert(row.fieldTypeId).second)
      manifestError(path, "Duplicate fieldTypeId \"" + row.fieldTypeId + "\"");
    // Gaps are fine, going back is not: 3, 7, 5 fails at 5. As the rows are already merged, a
    // later manifest has to continue above the last index of the one before it.
    if (previous && row.fieldIndex <= *previous)
      manifestError(path,
                    "fieldIndex " + std::to_string(row.fieldIndex) + " breaks append-only monotonic order");
    previous = row.fieldIndex;
    // Compares with the highest version among the merged manifests, not with that of the manifest
    // the row came from.
    if (row.registryVersionIntroduced > m.registryVersion)
      manifestError(path, "registryVersionIntroduced " + std::to_string(row.registryVersionIntroduced) +
                              " exceeds manifest registryVersion " + std::to_string(m.registryVersion));
    const auto found = byId.find(row.fieldTypeId);
    if (found == byId.end()) manifestError(path, "Manifest row has no matching FieldTypeDefinition");
    const json& definition = *found->second;
    if (!isPayloadType(definition))
      manifestError(path, "Manifest payload row must reference a payload field type");
    checkRules(definition, path, true);
    // Types introduced after version 1 are identified by fieldIndex alone.
    if (row.registryVersionIntroduced > 1 && definition.contains("storageKey"))
      manifestError(path, "New field types must not assign storageKey; use fieldIndex only");
    // Remembered for the pass over the definitions, which needs each type's version to decide
    // whether a storage key is required or forbidden.
    introducedIn[row.fieldTypeId] = row.registryVersionIntroduced;
  }
  for (std::size_t i = 0; i < m.meta.size(); ++i)
    if (!byId.count(m.meta[i]["fieldTypeId"].get<std::string>()))
      manifestError("meta[" + std::to_string(i) + "]", "Meta row has no matching FieldTypeDefinition");

  // Every definition.
  std::set<std::string> seenIds;
  std::map<std::string, std::string> storageKeys;
  for (const auto& d : definitions) {
    const std::string id = d.is_object() ? d.value("id", std::string()) : "";
    const std::string path = id.empty() ? "definitions" : id;
    // A missing id counts as the empty string, so two definitions without one are reported as
    // duplicates.
    if (!seenIds.insert(id).second) registryError(path, "Duplicate FieldTypeId \"" + id + "\"");
    checkRules(d, path, false);
    const bool payload = isPayloadType(d);
    // A type with no payload row is treated as version 1, so a payload definition that was never
    // listed still needs a storage key.
    const int version = introducedIn.count(id) ? introducedIn[id] : 1;
    const bool hasKey = d.contains("storageKey");
    if (payload && version == 1) {
      if (!hasKey) registryError(path, "storageKey required for payload fields");
      const std::string key =
          d["storageKey"].is_string() ? d["storageKey"].get<std::string>() : d["storageKey"].dump();
      if (!isStorageKeyChar(key))
        registryError(path, "storageKey \"" + key + "\" must match /^[a-zA-Z0-9]$/");
      if (!storageKeys.emplace(key, id).second) registryError(path, "Duplicate storageKey \"" + key + "\"");
    } else if (payload && hasKey) {
      registryError(path, "New field types must not assign storageKey; use fieldIndex only");
    } else if (!payload && id != "fieldSet" && hasKey) {
      registryError(path, "title must not have storageKey");
    }
    if (id == "fieldSet") {
      // Recording "0" as taken makes a payload type further down the list that claims it a
      // duplicate.
      if (!isText(d, "storageKey") || d["storageKey"] != "0")
        registryError(path, "fieldSet must use storageKey \"0\"");
      storageKeys.emplace("0", id);
    }
  }
  if (!seenIds.count("fieldSet")) registryError("fieldSet", "fieldSet must use storageKey \"0\"");

  for (const auto& d : definitions) {
    // Stores a position, not a pointer, because the vector may move its elements as it grows. The
    // size before the push is the index the new entry will get.
    registry.byId_[d["id"].get<std::string>()] = registry.definitions_.size();
    registry.definitions_.push_back(toDef(d));
  }
  // The two maps are exact inverses, since repeated ids and repeated indexes were both refused
  // above.
  for (const auto& row : m.payloadRows) {
    registry.indexById_[row.fieldTypeId] = row.fieldIndex;
    registry.idByIndex_[row.fieldIndex] = row.fieldTypeId;
  }
  return registry;
}

// Null for an unknown id.
const FieldTypeDef* FieldTypeRegistry::getDefinition(std::string_view id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &definitions_[found->second];
}

// Follows the payload rows, so the result is in ascending fieldIndex order and leaves out types
// that have no such row.
std::vector<const FieldTypeDef*> FieldTypeRegistry::listAuthorableFieldTypes() const {
  std::vector<const FieldTypeDef*> out;
  for (const auto& row : manifest_.payloadRows)
    if (const FieldTypeDef* def = getDefinition(row.fieldTypeId)) out.push_back(def);
  return out;
}

bool FieldTypeRegistry::fieldTypeHasCapability(std::string_view id, std::string_view capability) const {
  const FieldTypeDef* def = getDefinition(id);
  if (!def || !def->definition.contains("capabilities")) return false;
  const json& caps = def->definition["capabilities"];
  // Anything but a JSON true counts as not having the capability, including the string "true" and
  // an absent entry.
  const auto found = caps.find(std::string(capability));
  return found != caps.end() && found->is_boolean() && found->get<bool>();
}

// A type can have a definition and still no index, namely when no payload row names it.
std::optional<std::uint32_t> FieldTypeRegistry::fieldIndexOfType(std::string_view typeId) const {
  const auto found = indexById_.find(typeId);
  if (found == indexById_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FieldTypeRegistry::fieldTypeIdOfIndex(std::uint32_t index) const {
  const auto found = idByIndex_.find(index);
  if (found == idByIndex_.end()) return std::nullopt;
  return found->second;
}

const codec::FieldTypeDefinition* FieldTypeRegistry::getFieldTypeDefinition(std::string_view typeId) const {
  const FieldTypeDef* def = getDefinition(typeId);
  return def ? &def->codec : nullptr;
}

const FieldTypeRegistry& fieldTypeRegistry() {
  // Built once, on the first call, with initialisation that C++ makes thread-safe. Should the data
  // be absent, the "{}" fallback has no manifests, so load throws; the static then stays unset and
  // the next call tries again.
  static const FieldTypeRegistry registry =
      FieldTypeRegistry::load(json::parse(embeddedTemplateData("field_types.json").value_or("{}")));
  return registry;
}

std::string normalizeFieldValue(const FieldTypeDef& type, const std::string& value) {
  return applyNormalizeOps(type.normalize, value);
}

// Callers pass the raw value, as normalising happens here. A type without rule blocks is accepted
// straight away, whatever the value.
FieldValidationResult validateFieldValue(const FieldTypeDef& type, const std::string& value) {
  if (type.validate.empty()) return {};
  return evaluateRuleBlocks(type.validate, normalizeFieldValue(type, value));
}

}  // namespace obx::core::templates
