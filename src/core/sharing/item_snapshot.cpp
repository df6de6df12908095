/*
 * Reduces a record's payload to the list of text fields a share carries, and rebuilds a payload
 * from such a list. Both directions work from the category's template: it bounds which keys may go
 * out, and it gives the empty payload that received values are laid over.
 */
#include "core/sharing/item_snapshot.h"

#include <algorithm>

#include "core/templates/category_template.h"
#include "core/templates/field_projection.h"
#include "core/templates/field_type_registry.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

namespace obx::core::sharing {

namespace {

// A type the registry does not know gives false, so sharedSnapshotToPayload keeps its value as
// plain text.
bool isObjectKind(const std::string& fieldType) {
  const auto* def = templates::fieldTypeRegistry().getFieldTypeDefinition(fieldType);
  return def != nullptr && def->dataKind == "object";
}

}  // namespace

ItemSnapshot buildShareItemSnapshot(const nlohmann::json& templ, const ShareItemSource& item,
                                    const nlohmann::json& payload, const std::vector<std::string>& fieldMask,
                                    bool allowEmptyFields) {
  templates::assertNoHardBlockedFields(templ, fieldMask);
  const std::vector<std::string> allowed = templ.is_object() ? templates::fieldKeysForItem(templ) : std::vector<std::string>();
  ItemSnapshot out{item.category, item.title, {}};
  for (const auto& key : fieldMask) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) continue;
    // A key the mask repeats is kept once, at its first place: mask {a, b, a} gives a, b.
    if (std::any_of(out.fields.begin(), out.fields.end(), [&](const auto& f) { return f.first == key; })) continue;
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    // The end test must come first: a payload that is not an object also arrives here as end().
    if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    out.fields.emplace_back(key, it->get<std::string>());
  }
  if (out.fields.empty() && !allowEmptyFields)
    throw Error(kShareFieldsRequiredCode, "Select at least one field to share.");
  return out;
}

nlohmann::json sharedSnapshotToPayload(const nlohmann::json& templ, const ItemSnapshot& snapshot) {
  nlohmann::json payload = templ.is_object() && templ.contains("fields") ? templates::buildEmptyPayload(templ["fields"])
                                                                          : nlohmann::json::object();
  for (const auto& [key, text] : snapshot.fields) {
    if (!isObjectKind(key)) {
      payload[key] = text;
      continue;
    }
    util::JsonParse parsed = util::parseBoundedJson(text);
    // Text that fails this test leaves the key as the empty payload had it.
    if (parsed && parsed.value.is_object()) payload[key] = std::move(parsed.value);
  }
  return payload;
}

}  // namespace obx::core::sharing
