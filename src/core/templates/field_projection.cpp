/*
 * Derives what sharing, display, search and reminders need from a record's template and payload.
 * Behaviour hangs on the capabilities and share defaults of the field type registry, with a
 * template placement able to override the share defaults. Share masks start from the fields stored
 * in the payload and drop those blocked or not included. The projection walks the record's rows
 * once for both search text and list preview. Expiry reading and validation share the same
 * helpers, so they agree on where a date is found and what counts as a valid one.
 */
#include "core/templates/field_projection.h"

#include <algorithm>
#include <cctype>

#include "core/templates/category_template.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// The first placement of the type wins. The pointer leads into the template, so it is valid only
// as long as that JSON lives unchanged.
const json* placementOf(const json& templ, std::string_view type) {
  if (!templ.is_object() || !templ.contains("fields") || !templ["fields"].is_array()) return nullptr;
  for (const auto& f : templ["fields"])
    if (f.is_object() && f.value("type", std::string()) == type) return &f;
  return nullptr;
}

// Three outcomes: true, false, or nothing when the placement does not say. Callers depend on the
// difference, because an explicit false overrides a type's default while silence does not.
std::optional<bool> placementShareFlag(const json* placement, const char* key) {
  if (!placement || !placement->contains("share") || !(*placement)["share"].is_object()) return std::nullopt;
  const json& share = (*placement)["share"];
  if (!share.contains(key) || !share[key].is_boolean()) return std::nullopt;
  return share[key].get<bool>();
}

const json* typeShareDefaults(const FieldTypeDef& def) {
  return def.definition.contains("defaultShare") && def.definition["defaultShare"].is_object()
             ? &def.definition["defaultShare"]
             : nullptr;
}

// The placement decides first: true blocks, and an explicit false lifts both the capability and
// the type's default. With no flag placed, either of those two is enough to block.
bool isBlocked(const FieldTypeDef& def, const json* placement) {
  const auto placed = placementShareFlag(placement, "hardBlocked");
  if (placed == true) return true;
  // An empty optional also compares unequal to false, so this applies when the placement is
  // silent.
  if (fieldTypeRegistry().fieldTypeHasCapability(def.id(), "hardBlockedShare") && placed != false)
    return true;
  const json* defaults = typeShareDefaults(def);
  return defaults && defaults->value("hardBlocked", false) && !placed;
}

// Blocking outranks an explicit defaultInclude.
bool includedByDefault(const FieldTypeDef& def, const json* placement) {
  if (isBlocked(def, placement)) return false;
  if (const auto include = placementShareFlag(placement, "defaultInclude")) return *include;
  const json* defaults = typeShareDefaults(def);
  if (!defaults) return true;
  // Reached with hardBlocked set when the placement lifted the block but gave no defaultInclude:
  // the field may then be shared, but it is not preselected.
  return !defaults->value("hardBlocked", false) && defaults->value("defaultInclude", true);
}

bool isSecretEditor(const FieldTypeDef& def) {
  return def.editor == "secret" || def.editor == "password" || def.editor == "totpSecret";
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
}

// Runs of whitespace become one space, written only when another character follows, so neither end
// has one: "  Acme \t Corp " becomes "acme corp".
std::string collapsedLower(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    // The cast is needed because std::tolower is undefined for negative char values, which bytes
    // outside ASCII can be.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The first key holding a string decides, even if that string is blank; the older key is read only
// when the newer one is absent or not a string.
std::string subText(const json& value, const char* key, const char* olderKey) {
  if (!value.is_object()) return "";
  for (const char* k : {key, olderKey})
    if (value.contains(k) && value[k].is_string()) return trimmed(value[k].get<std::string>());
  return "";
}

// The date a field holds for expiry: a range's end, or the text itself.
std::string expiryValueOf(const FieldTypeDef& def, const json& value) {
  if (def.codec.dataKind == "object") return subText(value, "endDate", "e");
  return value.is_string() ? trimmed(value.get<std::string>()) : "";
}

}  // namespace

// Unknown types and fields stored outside the payload are left out, so each returned id has a
// registry definition.
std::vector<std::string> fieldKeysForItem(const json& templ, const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  for (const auto& placement : itemFieldPlacements(templ, extras)) {
    const FieldTypeDef* def = fieldTypeRegistry().getDefinition(placement.value("type", std::string()));
    if (def && def->codec.storageTarget == "payload") out.push_back(def->id());
  }
  return out;
}

std::vector<std::string> defaultShareFieldMask(const json& templ, const std::vector<std::string>& extras) {
  if (!templ.is_object()) return {};
  std::vector<std::string> out;
  // The definition can be dereferenced without a check because fieldKeysForItem returns only ids
  // it has looked up.
  for (const auto& id : fieldKeysForItem(templ, extras))
    if (includedByDefault(*fieldTypeRegistry().getDefinition(id), placementOf(templ, id))) out.push_back(id);
  return out;
}

std::vector<std::string> defaultPresentationFieldMask(const json& templ,
                                                      const std::vector<std::string>& extras) {
  return defaultShareFieldMask(templ, extras);
}

// The result has one entry per mask entry in the same order; a field without a text label keeps
// its id.
std::vector<std::string> fieldLabelsForMask(const json& templ, const std::vector<std::string>& mask) {
  if (!templ.is_object()) return mask;
  std::vector<std::string> out;
  for (const auto& id : mask) {
    const json* placement = placementOf(templ, id);
    out.push_back(placement && placement->contains("label") && (*placement)["label"].is_string()
                      ? (*placement)["label"].get<std::string>()
                      : id);
  }
  return out;
}

// Throws at the first blocked field and names it. Unlike the default mask, this tests only
// blocking, so a field that is merely not preselected passes. Ids unknown to the registry are
// skipped.
void assertNoHardBlockedFields(const json& templ, const std::vector<std::string>& fields) {
  if (!templ.is_object()) return;
  for (const auto& id : fields) {
    const FieldTypeDef* def = fieldTypeRegistry().getDefinition(id);
    if (def && isBlocked(*def, placementOf(templ, id)))
      throw core::Error("field_hard_blocked", "Field \"" + id + "\" cannot be included in this export.");
  }
}

// Judges the type alone, without a template, so no placement can lift the block. Secret, password
// and TOTP editors count as blocked here even without the capability.
bool isHardBlockedFieldType(std::string_view type) {
  const FieldTypeDef* def = fieldTypeRegistry().getDefinition(type);
  if (!def) return false;
  return fieldTypeRegistry().fieldTypeHasCapability(type, "hardBlockedShare") || isSecretEditor(*def);
}

// Separators are dropped before counting: "12-34 5678" keeps "5678" behind the mask. With fewer
// than four digits only the mask is returned, so a short value is not shown.
std::string maskAccountLastFour(std::string_view value) {
  std::string digits;
  for (char c : value)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 4) return std::string(kMaskShort);
  return std::string(kMaskShort) + " " + digits.substr(digits.size() - 4);
}

bool usesLastFourMask(std::string_view type) {
  return fieldTypeRegistry().fieldTypeHasCapability(type, "maskLastFour");
}

std::string formatFieldForPresentation(std::string_view type, const std::string& value) {
  // policyNumber is masked here by name, but usesLastFourMask does not report it unless the type
  // has the capability.
  if (usesLastFourMask(type) || type == "policyNumber") return maskAccountLastFour(value);
  return value;
}

// For last-four types the revealed flag has no effect; the masked form is returned either way.
std::string formatReadonlySecretDisplay(std::string_view type, const std::string& value, bool revealed) {
  if (usesLastFourMask(type)) return formatFieldForPresentation(type, value);
  return revealed ? value : std::string(kMaskHidden);
}

ItemProjection computeItemProjection(const json& templ, const json& payload,
                                     const std::vector<std::string>& extras, const std::string& title) {
  if (!templ.is_object()) return {};
  std::vector<std::string> terms;
  // Holds the best priority so far with the field id and value; the id is kept because the value
  // is formatted by type at the end.
  std::optional<std::pair<int, std::pair<std::string, std::string>>> preview;
  for (const auto& row : buildItemFieldRows(templ, payload, extras, title)) {
    // The title is left out of both search text and preview, as are values that are not strings.
    if (row.fieldTypeId == "title" || !row.value.is_string()) continue;
    const std::string value = trimmed(row.value.get<std::string>());
    if (value.empty()) continue;
    const FieldTypeDef& def = *row.typeDef;
    // Secrets and blob references stay out of the search text even if their type is marked for
    // indexing.
    if (fieldTypeRegistry().fieldTypeHasCapability(def.id(), "searchIndex") &&
        def.codec.dataKind != "blobRef" && !isSecretEditor(def))
      terms.push_back(collapsedLower(value));
    // The conditional yields a temporary, a copy or a null value, whose lifetime the const
    // reference extends to the end of the loop body.
    const json& caps = def.definition.contains("capabilities") ? def.definition["capabilities"] : json();
    if (caps.is_object() && caps.contains("listPreviewPriority") && caps["listPreviewPriority"].is_number()) {
      const int priority = caps["listPreviewPriority"].get<int>();
      // The lowest number wins, and the strict comparison keeps the earlier row on a tie:
      // priorities 20, 10, 10 select the second row.
      if (!preview || priority < preview->first) preview = {priority, {def.id(), value}};
    }
  }
  ItemProjection projection;
  if (!terms.empty()) {
    std::string blob;
    for (const auto& t : terms) blob += (blob.empty() ? "" : " ") + t;
    projection.searchBlob = blob;
  }
  // Masked like other presentations, so an account number reaches the list with its last four
  // digits only.
  if (preview)
    projection.listPreview = formatFieldForPresentation(preview->second.first, preview->second.second);
  return projection;
}

bool itemHasFieldType(const json& templ, const json& payload, const std::vector<std::string>& extras,
                      std::string_view type, const std::string& title) {
  if (!templ.is_object()) return false;
  const auto rows = buildItemFieldRows(templ, payload, extras, title);
  return std::any_of(rows.begin(), rows.end(), [&](const ItemFieldRow& r) { return r.fieldTypeId == type; });
}

// Without a template object the extras are the whole list, whereas itemHasFieldType then answers
// false.
std::vector<std::string> templateFieldTypes(const json& templ, const std::vector<std::string>& extras) {
  if (!templ.is_object()) return extras;
  return itemFieldTypes(templ, extras);
}

bool isValidIsoDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // The digits are checked before std::stoi, which would throw on text such as "20a0" at the start
  // of a group or accept a sign.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  const int day = std::stoi(std::string(text.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024-02-29 passes with a limit of 29, while 1900 is divisible by 100 but not
  // by 400 and keeps 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::optional<ItemExpiry> deriveItemExpiry(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const FieldTypeRegistry& registry = fieldTypeRegistry();
  std::optional<ItemExpiry> expiry;
  // The first valid date wins, and a malformed one is passed over so that a later field can supply
  // it. A nlohmann::json object iterates in key order, so the choice follows the field names, not
  // the template's order.
  for (const auto& [key, value] : payload.items()) {
    const FieldTypeDef* def = registry.getDefinition(key);
    if (!def || !registry.fieldTypeHasCapability(key, "expiryReminder")) continue;
    const std::string date = expiryValueOf(*def, value);
    if (!date.empty() && isValidIsoDate(date)) {
      expiry = ItemExpiry{date, std::nullopt};
      break;
    }
  }
  if (!expiry) return std::nullopt;
  // A separate pass, because the label is another field and may sort before or after the date.
  for (const auto& [key, value] : payload.items())
    if (registry.fieldTypeHasCapability(key, "expiryReminderLabel") && value.is_string() &&
        !trimmed(value.get<std::string>()).empty()) {
      expiry->documentType = trimmed(value.get<std::string>());
      break;
    }
  return expiry;
}

// Stops at the first fault by throwing. A blank date is accepted, since an expiry is optional,
// whereas deriveItemExpiry silently skips a malformed one.
void validateExpiryFields(const json& payload) {
  if (!payload.is_object()) return;
  const FieldTypeRegistry& registry = fieldTypeRegistry();
  for (const auto& [key, value] : payload.items()) {
    const FieldTypeDef* def = registry.getDefinition(key);
    if (!def || !registry.fieldTypeHasCapability(key, "expiryReminder")) continue;
    const std::string date = expiryValueOf(*def, value);
    if (!date.empty() && !isValidIsoDate(date))
      throw core::Error("expiry_invalid", "Invalid expiry date. Use YYYY-MM-DD.");
    if (def->codec.dataKind == "object") {
      const std::string start = subText(value, "startDate", "s");
      // Comparing text orders YYYY-MM-DD dates correctly because year, month and day have fixed
      // widths. Equal dates pass, and a range with one end missing is not compared.
      if (!start.empty() && !date.empty() && date < start)
        throw core::Error("expiry_range_invalid", "End date must be on or after start date.");
    }
  }
}

std::optional<ExpiryInfo> readExpiryInfo(const json& payload) {
  const auto expiry = deriveItemExpiry(payload);
  if (!expiry) return std::nullopt;
  // Indexing by key is possible because an expiry was found, which means the payload is an object.
  // Missing or non-text notes become an empty string.
  const auto text = [&payload](const char* key) {
    return payload.contains(key) && payload[key].is_string() ? trimmed(payload[key].get<std::string>())
                                                             : std::string();
  };
  return ExpiryInfo{expiry->expiryDate, text("renewalNotes"), text("notes")};
}

}  // namespace obx::core::templates
