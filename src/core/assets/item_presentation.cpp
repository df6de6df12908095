/*
 * Moves a payload from one category to another and prepares field values for display or signing. A
 * migration first maps what the target can hold, marking each source key it has dealt with, then
 * gathers the remaining texts under a header in the target's notes or body. The presentation
 * functions turn chosen fields into id and value pairs, masking secret ones unless told otherwise,
 * and then into plain text. Nothing is stored and inputs are not changed; field labels and secrecy
 * come from the template registry.
 */
#include "core/assets/item_presentation.h"

#include <map>

#include "core/templates/category_template.h"
#include "core/templates/field_projection.h"
#include "core/templates/field_type_registry.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::assets {
namespace {

// Text made only of whitespace becomes empty, which is why a blank field counts as unfilled
// throughout the migration.
std::string trimmed(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(space) - b + 1));
}

// Only texts are carried over: object values (date ranges and the like) have no line form.
std::string textValue(const Json& payload, const std::string& key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
}

// Values edited as a secret or password show only the mask. Length is counted in UTF-16 units: 80
// units pass whole, while 81 or more are cut to the first 77 plus an ellipsis, 78 in all.
std::string valuePreview(const std::string& fieldTypeId, const std::string& value) {
  if (value.empty()) return {};
  const auto* def = templates::fieldTypeRegistry().getDefinition(fieldTypeId);
  if (def && (def->editor == "secret" || def->editor == "password")) return std::string(templates::kMaskHidden);
  const std::u16string units = util::utf8ToUtf16(value);
  if (units.size() <= 80) return value;
  return util::utf16ToUtf8(units.substr(0, 77)) + "\u2026";
}

bool hasField(const Json& fields, std::string_view type) {
  if (!fields.is_array()) return false;
  for (const auto& f : fields)
    if (f.is_object() && f.value("type", std::string()) == type) return true;
  return false;
}

// A separator is added only once the output holds text, so empty strings at the front add nothing,
// while a later one produces a blank line. presentationPlainText relies on this for the gap under
// the title.
std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

}  // namespace

Json CategoryMigrationResult::toJson() const {
  Json mappedJson = Json::array();
  for (const auto& m : mapped)
    mappedJson.push_back({{"fromLabel", m.fromLabel}, {"toLabel", m.toLabel}, {"valuePreview", m.valuePreview}});
  return Json{{"payload", payload},
              {"mapped", mappedJson},
              {"unmappedKeys", unmappedKeys},
              {"targetEmptyRequired", targetEmptyRequired}};
}

std::string migrationFieldLabel(std::string_view fieldTypeId) {
  const auto* def = templates::fieldTypeRegistry().getDefinition(fieldTypeId);
  // A known type without a label key falls back to its id as well.
  if (!def || !def->defaultLabelKey) return std::string(fieldTypeId);
  std::string_view key = *def->defaultLabelKey;
  if (key.rfind("field.", 0) == 0) key.remove_prefix(6);
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') out += ' ';
    out += c;
  }
  return out;
}

// Three category pairs have their own mapping; any other pair copies values between fields of the
// same type. Keys in `consumed` are finished with, and what is left goes to the notes at the end.
// The result starts from the empty target, so fields that receive nothing keep their default
// there.
CategoryMigrationResult migratePayloadToCategory(std::string_view from, std::string_view to, const Json& payload,
                                                 const Json& targetFields, const Json& emptyTarget,
                                                 const std::vector<std::string>& payloadOrder) {
  if (from == to) throw Error("Cannot migrate to the same category.");
  CategoryMigrationResult result;
  result.payload = emptyTarget.is_object() ? emptyTarget : Json::object();
  const Json source = payload.is_object() ? payload : Json::object();
  std::set<std::string> consumed;
  auto label = [](const std::string& id) { return migrationFieldLabel(id); };
  // Looks at the result rather than the source, so it must be called after the values have been
  // moved.
  auto requireEmpty = [&](std::initializer_list<const char*> ids) {
    for (const char* id : ids)
      if (textValue(result.payload, id).empty()) result.targetEmptyRequired.push_back(label(id));
  };

  if (from == "note" && to == "credential") {
    const std::string body = textValue(source, "body");
    consumed.insert("body");
    if (!body.empty()) {
      result.payload["notes"] = body;
      result.mapped.push_back({label("body"), label("notes"), valuePreview("body", body)});
    }
    requireEmpty({"username", "password"});
  } else if (from == "credential" && to == "note") {
    const std::string user = textValue(source, "username");
    const std::string notes = textValue(source, "notes");
    consumed.insert({"username", "notes"});
    // A username "ann" with notes "x" gives the body "Username: ann", a blank line, then "x",
    // reported as one mapping from "notes + username". With only one of the two present, the label
    // names just that one.
    std::vector<std::string> parts;
    if (!user.empty()) parts.push_back("Username: " + user);
    if (!notes.empty()) parts.push_back(notes);
    if (!parts.empty()) {
      const std::string body = joined(parts, "\n\n");
      result.payload["body"] = body;
      const std::string fromLabel = !user.empty() && !notes.empty() ? label("notes") + " + " + label("username")
                                    : !user.empty()                  ? label("username")
                                                                     : label("notes");
      result.mapped.push_back({fromLabel, label("body"), valuePreview("body", body)});
    }
  } else if (from == "bank" && to == "credential") {
    // A credential has no bank fields here, so each filled one becomes a "label: value" line in
    // the notes, with the old notes after them. Each bank value is reported as mapped; the old
    // notes are carried over without an entry.
    std::vector<std::string> lines;
    for (const char* key : {"bankName", "accountNumber", "routingNumber", "iban", "swiftBic", "branchCode"}) {
      consumed.insert(key);
      const std::string value = textValue(source, key);
      if (value.empty()) continue;
      lines.push_back(label(key) + ": " + value);
      result.mapped.push_back({label(key), label("notes"), valuePreview(key, value)});
    }
    consumed.insert("notes");
    if (const std::string notes = textValue(source, "notes"); !notes.empty()) lines.push_back(notes);
    if (!lines.empty()) result.payload["notes"] = joined(lines, "\n");
    requireEmpty({"username", "password"});
  } else {
    for (const auto& field : targetFields) {
      const std::string type = field.value("type", std::string());
      const auto* def = templates::fieldTypeRegistry().getDefinition(type);
      // The title lives on the item and not in the payload, so a field stored there is not copied.
      if (type.empty() || type == "title" || (def && def->codec.storageTarget == "item.title")) continue;
      const std::string value = textValue(source, type);
      if (value.empty()) continue;
      consumed.insert(type);
      result.payload[type] = value;
      result.mapped.push_back({label(type), label(type), valuePreview(type, value)});
    }
    // A second pass, after all copying, so that a required field counts as empty only if neither
    // the source nor the empty target filled it.
    for (const auto& field : targetFields) {
      const std::string type = field.value("type", std::string());
      if (templates::isTemplateFieldRequired(field) && textValue(result.payload, type).empty())
        result.targetEmptyRequired.push_back(label(type));
    }
  }

  // The payload's own order first (the JSON object keeps its keys sorted), then any key it did not name.
  std::vector<std::string> keys;
  std::set<std::string> ordered;
  // The insert both drops repeats and marks the key as placed: for a source with a, b and c, the
  // order c, a, c gives c, a, and the loop below adds b.
  for (const auto& key : payloadOrder)
    if (source.contains(key) && ordered.insert(key).second) keys.push_back(key);
  for (const auto& [key, value] : source.items())
    if (!ordered.count(key)) keys.push_back(key);
  std::vector<std::string> lines;
  for (const auto& key : keys) {
    if (consumed.count(key)) continue;
    // Blank values and values that are not text are skipped here, so they appear neither in the
    // notes nor in unmappedKeys.
    const std::string text = textValue(source, key);
    if (text.empty()) continue;
    lines.push_back(label(key) + ": " + text);
    result.unmappedKeys.push_back(label(key));
  }
  // Notes are preferred to body when the target has both. Without either there is nowhere to write
  // the lines, and unmappedKeys is cleared, so that it names only values that were kept in the
  // notes.
  const char* notesField = hasField(targetFields, "notes") ? "notes" : hasField(targetFields, "body") ? "body" : nullptr;
  if (notesField && !lines.empty()) {
    // Appends to what the mapping already put there: "hi" is followed by a blank line, the header,
    // and one line per leftover value. An empty field starts directly with the header.
    const std::string current = textValue(result.payload, notesField);
    result.payload[notesField] = (current.empty() ? std::string() : current + "\n\n") +
                                 std::string(kMigrationNotesHeader) + "\n" + joined(lines, "\n");
  } else if (!notesField) {
    result.unmappedKeys.clear();
  }
  return result;
}

bool isSecretFieldType(std::string_view fieldTypeId) { return templates::isHardBlockedFieldType(fieldTypeId); }

bool hasSecretPresentationField(const std::vector<std::string>& fieldTypeIds) {
  for (const auto& id : fieldTypeIds)
    if (isSecretFieldType(id)) return true;
  return false;
}

// A secret field shows its raw value if secrets are included or its id is revealed, and the mask
// otherwise. Other fields are formatted for display, except that includeSecrets gives the raw
// value for them too. Missing and non-text values are skipped, so the result can be shorter than
// the list of ids.
std::vector<std::pair<std::string, std::string>> presentationFieldValues(const Json& payload,
                                                                         const std::vector<std::string>& fieldIds,
                                                                         const PresentationOptions& options) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : fieldIds) {
    auto it = payload.find(id);
    if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    const bool secret = isSecretFieldType(id);
    if (options.includeSecrets || (secret && options.revealedFieldIds.count(id)))
      out.emplace_back(id, value);
    else if (secret)
      out.emplace_back(id, std::string(templates::kMaskHidden));
    else
      out.emplace_back(id, templates::formatFieldForPresentation(id, value));
  }
  return out;
}

// Default options include no secrets and reveal no ids, so every secret field comes out masked.
std::vector<std::pair<std::string, std::string>> redactFieldsForPresentation(const Json& payload,
                                                                             const std::vector<std::string>& fieldIds) {
  return presentationFieldValues(payload, fieldIds, {});
}

// Title "Card" with one value "42" labelled "Number" gives "Card", a blank line, then "Number:
// 42". A field without a label is shown under its id.
std::string presentationPlainText(std::string_view title,
                                  const std::vector<std::pair<std::string, std::string>>& values,
                                  const std::map<std::string, std::string>& labels) {
  std::vector<std::string> lines = {std::string(title), ""};
  for (const auto& [id, value] : values) {
    if (value.empty()) continue;
    auto it = labels.find(id);
    lines.push_back((it != labels.end() ? it->second : id) + ": " + value);
  }
  return joined(lines, "\n");
}

// This JSON type keeps object keys sorted, so members come out by name and not in the order they
// were added. Dumping throws if a string is not valid UTF-8.
std::string presentationJson(const Json& value) { return value.dump(2); }

std::string presentationJson(const nlohmann::ordered_json& value) { return value.dump(2); }

// Refuses instead of masking, and takes no reveal options: a secret field is rejected even if the
// user has revealed it on screen.
void assertFieldsPresentable(const std::vector<std::string>& fieldTypeIds) {
  for (const auto& id : fieldTypeIds)
    if (isSecretFieldType(id)) throw Error("Field \"" + id + "\" cannot be included in a signed presentation.");
}

}  // namespace obx::core::assets
