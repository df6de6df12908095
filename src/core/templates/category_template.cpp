/*
 * Judges category templates held as JSON, turns stored placement lists into a normal form, and
 * merges a template with the extra field types and payload of one record. Validation and parsing
 * send every placement through the same check, sharing a set of seen types and a title count
 * across the list. Validation gathers errors for the caller, while parsing drops them and yields a
 * full list or nothing. The record helpers do not validate again; they look types up in the field
 * type registry and use each definition's storage target to decide what belongs in the payload.
 */
#include "core/templates/category_template.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "core/util/error.h"
#include "core/util/text_limits.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// Labels are names shown in lists and forms, at most kMaxLabelBytes.
bool isTooLong(const json& value) { return value.is_string() && value.get_ref<const std::string&>().size() > kMaxLabelBytes; }

// Anything that is not a string counts as blank, so a label of 5 is reported as required rather
// than as a wrong type. An empty string is blank too, because all_of holds for an empty range. The
// lambda takes unsigned char because std::isspace is undefined for negative values, which UTF-8
// bytes would give where char is signed.
bool isBlank(const json& value) {
  if (!value.is_string()) return true;
  const auto& text = value.get_ref<const std::string&>();
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Goes by where the value is stored, not by the type id. A null definition gives false, so
// itemFieldPlacements keeps placements whose type is unknown.
bool isTitleType(const FieldTypeDef* def) { return def && def->codec.storageTarget == "item.title"; }

// Null covers a placement that is not an object, a type that is missing or not a string, and an id
// the registry does not know. The tests must stay in this order, since indexing a const json by an
// absent key is undefined.
const FieldTypeDef* typeOf(const json& placement) {
  if (!placement.is_object() || !placement.contains("type") || !placement["type"].is_string()) return nullptr;
  return fieldTypeRegistry().getDefinition(placement["type"].get<std::string>());
}

// Used in messages only. A type of 5 is shown as its JSON text, 5, and a missing one as undefined.
std::string typeText(const json& placement) {
  if (!placement.is_object() || !placement.contains("type")) return "undefined";
  return placement["type"].is_string() ? placement["type"].get<std::string>() : placement["type"].dump();
}

// The checks a placement must pass wherever templates are read. Returns false when the placement
// cannot be used at all (the caller goes on with the next one).
bool checkPlacement(const json& field, const std::string& path, std::set<std::string>& seen, int& titles,
                    std::vector<TemplateError>& errors) {
  if (!field.is_object()) {
    errors.push_back({path, "Field must be an object"});
    return false;
  }
  const FieldTypeDef* def = typeOf(field);
  if (!def) {
    errors.push_back({path + ".type", "Unknown field type \"" + typeText(field) + "\""});
    return false;
  }
  const std::string type = def->id();
  // A duplicate is recorded but does not end the check, so its label is still examined and a
  // second title still raises the count.
  if (!seen.insert(type).second) errors.push_back({path + ".type", "Duplicate field type \"" + type + "\""});
  if (!field.contains("label") || isBlank(field["label"]))
    errors.push_back({path + ".label", "Field label is required"});
  else if (isTooLong(field["label"]))
    errors.push_back({path + ".label", "Field label is too long"});
  if (field.contains("key"))
    errors.push_back({path + ".key", "Field key is not supported in templateProtocol 2"});
  // Only a literal false clashes with an always required type; a missing flag or one of another
  // JSON type passes here and is later left out by copyFlag.
  if (def->codec.alwaysRequired && field.contains("required") && field["required"] == false)
    errors.push_back({path + ".required", "Field type \"" + type + "\" cannot be optional"});
  if (type == "title") ++titles;
  return true;
}

// true stays true, false stays false, anything else is absent.
void copyFlag(const json& from, const char* key, json& to) {
  if (from.contains(key) && from[key].is_boolean()) to[key] = from[key];
}

// Accepts a float with no fractional part, so 12.0 passes and 12.5 does not. NaN fails the floor
// comparison because it never equals itself; infinity would pass it, hence the separate isfinite
// test.
bool isInteger(const json& value) {
  return value.is_number_integer() || value.is_number_unsigned() ||
         (value.is_number_float() && std::floor(value.get<double>()) == value.get<double>() &&
          std::isfinite(value.get<double>()));
}

// Builds a new object holding only the members known for the given kind, so unknown ones
// disappear. A member the kind cannot do without is an error when absent or wrong, while an
// optional one of the wrong type is dropped: serial with prefix "A-" and width "4" becomes kind
// and prefix alone. Each empty result has pushed exactly one error.
std::optional<json> parseFillRule(const json& fill, std::vector<TemplateError>& errors,
                                  const std::string& path) {
  if (!fill.is_object() || !fill.contains("kind") || !fill["kind"].is_string()) {
    errors.push_back({path, "Fill rule must be an object with kind"});
    return std::nullopt;
  }
  const std::string kind = fill["kind"].get<std::string>();
  json out{{"kind", kind}};
  if (kind == "manualAtIssue") {
    copyFlag(fill, "required", out);
  } else if (kind == "serial") {
    if (fill.contains("prefix") && fill["prefix"].is_string()) out["prefix"] = fill["prefix"];
    if (fill.contains("width") && isInteger(fill["width"])) out["width"] = fill["width"];
  } else if (kind == "issuedAt") {
    // An absent format becomes null, which differs from both strings, so missing and unsupported
    // values end in the same error.
    const json format = fill.value("format", json());
    if (format != "isoDate" && format != "unixMs") {
      errors.push_back({path, "issuedAt format must be isoDate or unixMs"});
      return std::nullopt;
    }
    out["format"] = format;
  } else if (kind == "contact") {
    const json field = fill.value("field", json());
    if (field != "displayName" && field != "primaryDid") {
      errors.push_back({path, "contact field must be displayName or primaryDid"});
      return std::nullopt;
    }
    out["field"] = field;
  } else if (kind == "constant") {
    if (!fill.contains("value") || !fill["value"].is_string()) {
      errors.push_back({path, "constant fill requires string value"});
      return std::nullopt;
    }
    out["value"] = fill["value"];
  } else if (kind == "inheritFromSuperseded") {
    // The registry lookup comes last because get<std::string>() throws on a value that is not a
    // string.
    if (!fill.contains("fieldTypeId") || !fill["fieldTypeId"].is_string() ||
        !fieldTypeRegistry().isKnownFieldType(fill["fieldTypeId"].get<std::string>())) {
      errors.push_back({path, "inheritFromSuperseded requires valid fieldTypeId"});
      return std::nullopt;
    }
    out["fieldTypeId"] = fill["fieldTypeId"];
  } else {
    errors.push_back({path, "Unknown fill rule kind \"" + kind + "\""});
    return std::nullopt;
  }
  return out;
}

// Copies known members into a fresh object, so whatever is not named here does not survive a
// parse. Flags and texts of the wrong type are left out silently, but share, display, validation
// or issuance that is not an object makes the whole placement fail.
std::optional<json> normalisedPlacement(const json& field, const std::string& path,
                                        std::vector<TemplateError>& errors) {
  json out{{"type", field["type"]}, {"label", field["label"]}};
  copyFlag(field, "required", out);
  if (field.contains("placeholder") && field["placeholder"].is_string())
    out["placeholder"] = field["placeholder"];
  copyFlag(field, "passwordGenerator", out);
  // Failure is remembered instead of returned at once, so one pass reports the faults of all the
  // nested members.
  bool ok = true;
  if (field.contains("share")) {
    if (!field["share"].is_object()) {
      errors.push_back({path + ".share", "share must be an object"});
      ok = false;
    } else {
      json share = json::object();
      copyFlag(field["share"], "defaultInclude", share);
      copyFlag(field["share"], "hardBlocked", share);
      out["share"] = share;
    }
  }
  if (field.contains("display")) {
    if (!field["display"].is_object()) {
      errors.push_back({path + ".display", "display must be an object"});
      ok = false;
    } else {
      json display = json::object();
      copyFlag(field["display"], "masked", display);
      if (field["display"].contains("format") && field["display"]["format"].is_string())
        display["format"] = field["display"]["format"];
      copyFlag(field["display"], "readOnly", display);
      out["display"] = display;
    }
  }
  if (field.contains("validation")) {
    if (!field["validation"].is_object()) {
      errors.push_back({path + ".validation", "validation must be an object"});
      ok = false;
    } else {
      json validation = json::object();
      const json& v = field["validation"];
      if (v.contains("maxLength") && isInteger(v["maxLength"])) validation["maxLength"] = v["maxLength"];
      if (v.contains("pattern") && v["pattern"].is_string()) validation["pattern"] = v["pattern"];
      out["validation"] = validation;
    }
  }
  if (field.contains("issuance")) {
    const json& issuance = field["issuance"];
    if (!issuance.is_object()) {
      errors.push_back({path + ".issuance", "issuance must be an object"});
      ok = false;
    } else {
      // A missing tier turns into null and is refused by the is_string test, which also has to
      // come before get<std::string>().
      const json tier = issuance.value("tier", json());
      if (!tier.is_string() || std::find(kIssuanceFieldTiers.begin(), kIssuanceFieldTiers.end(),
                                         tier.get<std::string>()) == kIssuanceFieldTiers.end()) {
        errors.push_back({path + ".issuance.tier", "Invalid issuance tier"});
        ok = false;
      } else {
        json parsed{{"tier", tier}};
        if (issuance.contains("fill")) {
          // parseFillRule has already recorded the reason for a failure, so only the flag needs to
          // change here.
          const auto fill = parseFillRule(issuance["fill"], errors, path + ".issuance.fill");
          if (fill)
            parsed["fill"] = *fill;
          else
            ok = false;
        }
        out["issuance"] = parsed;
      }
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

// Gives a reference into templ, or to a shared empty array when there is no usable list, so
// callers can loop without checks. The static array keeps that second reference valid after the
// return; the first is valid only as long as templ is.
const json& placementsOf(const json& templ) {
  static const json empty = json::array();
  return templ.is_object() && templ.contains("fields") && templ["fields"].is_array() ? templ["fields"]
                                                                                     : empty;
}

bool templateHasType(const json& templ, std::string_view type) {
  const json& fields = placementsOf(templ);
  return std::any_of(fields.begin(), fields.end(),
                     [&](const json& f) { return f.is_object() && f.value("type", std::string()) == type; });
}

}  // namespace

// Lengths are in bytes and both ends are allowed: "a" is too short, "a-1" passes and "A1" fails on
// the capital. The explicit ranges keep the result independent of the locale. The three words
// refused at the end would otherwise be well formed.
bool isValidCategorySlug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 32) return false;
  if (!std::all_of(slug.begin(), slug.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
    return false;
  return slug != "meta" && slug != "all" && slug != "unknown";
}

// Errors pile up in the order of the checks. Only a template that is not an object, or one without
// a filled fields array, ends the run early, because the later steps index into both; extra is not
// called in those cases.
TemplateValidation validateCategoryTemplate(const json& templ, const std::string& path,
                                            const TemplateExtraCheck& extra) {
  TemplateValidation result;
  auto& errors = result.errors;
  if (!templ.is_object()) {
    errors.push_back({path, "Category must be an object"});
    result.ok = false;
    return result;
  }
  if (!templ.contains("slug") || !templ["slug"].is_string() ||
      !isValidCategorySlug(templ["slug"].get<std::string>()))
    errors.push_back({path + ".slug", "Invalid category slug"});
  if (!templ.contains("label") || isBlank(templ["label"]))
    errors.push_back({path + ".label", "Label is required"});
  else if (isTooLong(templ["label"]))
    errors.push_back({path + ".label", "Label is too long"});
  if (!templ.contains("fields") || !templ["fields"].is_array() || templ["fields"].empty()) {
    errors.push_back({path + ".fields", "At least one field is required"});
    result.ok = false;
    return result;
  }
  std::set<std::string> seen;
  int titles = 0;
  const json& fields = templ["fields"];
  for (std::size_t i = 0; i < fields.size(); ++i)
    checkPlacement(fields[i], path + ".fields[" + std::to_string(i) + "]", seen, titles, errors);
  // Two title placements yield two errors: the duplicate type at fields[1].type, say, and then
  // "found 2" here.
  if (titles != 1)
    errors.push_back(
        {path + ".fields", "Exactly one title field is required (found " + std::to_string(titles) + ")"});
  // Runs even when errors were found above, so extra can count on an object with a non-empty
  // fields array but not on valid placements or labels.
  if (extra) extra(templ, path, errors);
  result.ok = errors.empty();
  return result;
}

// The result is the very reference passed in, not a copy, so it must not outlive the argument.
const json& assertValidCategoryTemplate(const json& templ, const TemplateExtraCheck& extra) {
  const TemplateValidation result = validateCategoryTemplate(templ, "category", extra);
  if (!result.ok) {
    // Calling front() on an empty vector is undefined, so this case is handled before the first
    // error is read.
    if (result.errors.empty()) throw core::Error("template_invalid", "Invalid category template");
    throw core::Error("template_invalid", result.errors.front().path + ": " + result.errors.front().message);
  }
  return templ;
}

// Takes the bare placement array, not a whole template. It is all or nothing: if one of three
// placements has a bad share, the two good ones are not returned either.
std::optional<json> parseTemplateFieldsJson(const json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<TemplateError> errors;
  std::set<std::string> seen;
  int titles = 0;
  json out = json::array();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string path = "fields[" + std::to_string(i) + "]";
    // checkPlacement can return true and still record an error, for a duplicate type for example.
    // Comparing the count with this mark keeps such a placement out of the result.
    const std::size_t before = errors.size();
    if (!checkPlacement(value[i], path, seen, titles, errors)) continue;
    auto placement = normalisedPlacement(value[i], path, errors);
    if (placement && errors.size() == before) out.push_back(std::move(*placement));
  }
  if (!errors.empty() || titles != 1 || out.size() < value.size()) return std::nullopt;
  return out;
}

// A type that is always required wins over whatever the placement says. Otherwise only a literal
// true counts, and an unknown type is judged by its flag alone.
bool isTemplateFieldRequired(const json& placement) {
  const FieldTypeDef* def = typeOf(placement);
  if (def && def->codec.alwaysRequired) return true;
  return placement.is_object() && placement.contains("required") && placement["required"] == true;
}

// Stops at the first failure and asks only that each placement other than the title has a tier
// that is a string. Whether the tier is a known one is tested in normalisedPlacement, and an empty
// list passes.
void assertValidProgramTemplate(const json& fields) {
  if (!fields.is_array()) throw core::Error("template_invalid", "Invalid program template");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json& field = fields[i];
    if (!field.is_object()) throw core::Error("template_invalid", "Invalid program template");
    if (field.value("type", std::string()) == "title") continue;
    const bool hasTier = field.contains("issuance") && field["issuance"].is_object() &&
                         field["issuance"].contains("tier") && field["issuance"]["tier"].is_string();
    if (!hasTier)
      throw core::Error("template_invalid", "fields[" + std::to_string(i) + "].issuance: Field \"" +
                                                typeText(field) +
                                                "\" requires issuance.tier for program templates");
  }
}

// The title is included and extras are appended as they come, so a type that is both placed and
// extra appears twice.
std::vector<std::string> itemFieldTypes(const json& templ, const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  for (const auto& field : placementsOf(templ))
    if (field.is_object() && field.contains("type") && field["type"].is_string())
      out.push_back(field["type"]);
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

// Template placements come first in their own order, without those stored as the item's title. An
// extra is added only if its type is registered, is not title-stored and is not already placed.
// Its empty label is the cue for buildItemFieldRows to supply a default.
json itemFieldPlacements(const json& templ, const std::vector<std::string>& extras) {
  json out = json::array();
  for (const auto& field : placementsOf(templ))
    if (!isTitleType(typeOf(field))) out.push_back(field);
  for (const std::string& type : extras) {
    const FieldTypeDef* def = fieldTypeRegistry().getDefinition(type);
    if (!templateHasType(templ, type) && def && !isTitleType(def))
      out.push_back({{"type", type}, {"label", ""}});
  }
  return out;
}

bool isExtraFieldType(const json& templ, std::string_view type) { return !templateHasType(templ, type); }

// Keeps the registry's order and leaves out types that are already in the template or among the
// extras.
std::vector<std::string> addableExtraFieldTypes(const json& templ, const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  for (const FieldTypeDef* def : fieldTypeRegistry().listAuthorableFieldTypes())
    if (!templateHasType(templ, def->id()) &&
        std::find(extras.begin(), extras.end(), def->id()) == extras.end())
      out.push_back(def->id());
  return out;
}

// The limit is tested first, so with ten extras even an unknown type reports the limit; with nine,
// one more is accepted. The caller's list stays as it was and the longer copy is returned. The
// message spells out 10 and has to follow kMaxExtraFieldTypes.
std::vector<std::string> addExtraFieldType(const json& templ, const std::vector<std::string>& extras,
                                           const std::string& type) {
  if (extras.size() >= kMaxExtraFieldTypes)
    throw core::Error("extra_fields_limit", "Maximum 10 extra fields allowed per item");
  const auto addable = addableExtraFieldTypes(templ, extras);
  if (std::find(addable.begin(), addable.end(), type) == addable.end())
    throw core::Error("extra_field_not_addable", "Field type \"" + type + "\" cannot be added");
  std::vector<std::string> out = extras;
  out.push_back(type);
  return out;
}

// Drops every occurrence of the type; if there is none, the result equals the input.
std::vector<std::string> removeExtraFieldType(const std::vector<std::string>& extras, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& e : extras)
    if (e != type) out.push_back(e);
  return out;
}

// The title row comes first wherever the template places it, and takes its value from the title
// argument instead of the payload. The remaining rows follow the order of itemFieldPlacements.
std::vector<ItemFieldRow> buildItemFieldRows(const json& templ, const json& payload,
                                             const std::vector<std::string>& extras,
                                             const std::string& title) {
  std::vector<ItemFieldRow> rows;
  for (const auto& field : placementsOf(templ))
    if (field.is_object() && field.value("type", std::string()) == "title") {
      rows.push_back({"title", fieldTypeRegistry().getDefinition("title"), field, title, false});
      break;
    }
  for (const auto& placement : itemFieldPlacements(templ, extras)) {
    const std::string type = placement.value("type", std::string());
    const FieldTypeDef* def = fieldTypeRegistry().getDefinition(type);
    // The null test must precede the codec access. Types stored outside the payload have no value
    // to show here, and fieldSet is skipped by id.
    if (type == "fieldSet" || !def || def->codec.storageTarget != "payload") continue;
    const bool extension = isExtraFieldType(templ, type);
    json shown = placement;
    // Only extras get the fallback label, the definition's default label key or else the type id;
    // a blank label from the template itself is kept.
    if (extension && isBlank(placement.value("label", json(""))))
      shown = {{"type", type}, {"label", def->defaultLabelKey.value_or(type)}};
    const json value = payload.is_object() && payload.contains(type) ? payload[type] : json();
    rows.push_back({type, def, shown, value, extension});
  }
  return rows;
}

// Not an object, missing key, not a string and only whitespace all give "", so callers cannot tell
// them apart. For "  ab \n" the first kept index is 2 and the last is 3, so substr(2, 2) gives
// "ab".
std::string readTrimmedPayloadString(const json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  const auto found = payload.find(std::string(key));
  if (found == payload.end() || !found->is_string()) return "";
  const std::string& text = found->get_ref<const std::string&>();
  const auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(begin, end - begin + 1);
}

// Takes the placement array, not the template. A type of kind object starts as an object with ""
// under each storage key of its schema; other kinds start as "". Unknown types, fieldSet and types
// stored elsewhere get no entry.
json buildEmptyPayload(const json& fields, const std::vector<std::string>& extras) {
  json payload = json::object();
  const auto emptyValueOf = [](const FieldTypeDef& def) {
    if (def.codec.dataKind != "object") return json("");
    json value = json::object();
    for (const auto& sub : def.codec.objectSchema) value[sub.storageKey] = "";
    return value;
  };
  std::set<std::string> placed;
  if (fields.is_array())
    for (const auto& field : fields) {
      const FieldTypeDef* def = typeOf(field);
      if (!def) continue;
      placed.insert(def->id());
      if (def->codec.storageTarget != "payload" || def->id() == "fieldSet") continue;
      payload[def->id()] = emptyValueOf(*def);
    }
  for (const std::string& type : extras) {
    const FieldTypeDef* def = fieldTypeRegistry().getDefinition(type);
    if (!def || placed.count(type) || def->codec.storageTarget != "payload" || def->id() == "fieldSet")
      continue;
    payload[type] = emptyValueOf(*def);
  }
  return payload;
}

}  // namespace obx::core::templates
