/*
 * Checks event payloads against the constant event table and rebuilds them in normalised form. A
 * payload's type name selects its row through a hash index, and each field of that row is then
 * checked by its rule and copied into a new object, so unlisted fields disappear. Nested records
 * go through the same field check recursively. A failed check anywhere rejects the whole payload,
 * and no partial result is returned.
 */
#include "core/events/event_types.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

namespace obx::core::events {

using Json = nlohmann::json;

namespace {

// The type test must come first, since get_ref throws when the value is not a string.
bool isNonEmptyText(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Integers are finite by nature, so only floating values need the isfinite test; NaN and infinity
// fail it.
bool isFiniteJsonNumber(const Json& v) {
  if (!v.is_number()) return false;
  return !v.is_number_float() || std::isfinite(v.get<double>());
}

bool isLiteral(const Json& v, std::span<const std::string_view> literals) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(literals.begin(), literals.end(), s) != literals.end();
}

// Declared ahead because checkField and checkRecord call each other for nested records.
bool checkRecord(const Json& value, const Shape& shape, Json& out);

// Checks one field of `in` and, when it passes, writes its normalised value into `out`.
bool checkField(const Field& field, const Json& in, Json& out) {
  // An absent field becomes a null pointer. Under each rule it ends the same way as a field
  // holding JSON null: refused, dropped or replaced.
  const auto it = in.find(field.name);
  const Json* value = it == in.end() ? nullptr : &*it;
  // Leaving the switch by break copies the value unchanged at the end, so value must be non-null
  // there. Returning true early means the case wrote its own result or dropped the field.
  switch (field.rule) {
    case Rule::Text:
      if (!value || !isNonEmptyText(*value)) return false;
      break;
    case Rule::Number:
      if (!value || !isFiniteJsonNumber(*value)) return false;
      break;
    case Rule::AnyNumber:
      if (!value || !value->is_number()) return false;
      break;
    case Rule::Flag:
      if (!value || !value->is_boolean()) return false;
      break;
    case Rule::Texts:
      if (!value || !value->is_array()) return false;
      for (const auto& e : *value) {
        // Unlike Rule::Text, an empty string is accepted as an element.
        if (!e.is_string()) return false;
      }
      break;
    case Rule::List:
      if (!value || !value->is_array()) return false;
      break;
    case Rule::OneOf:
      if (!value || !isLiteral(*value, field.literals)) return false;
      break;
    case Rule::CategorySlug:
      if (!value || !value->is_string() || !isValidCategorySlug(value->get_ref<const std::string&>()))
        return false;
      break;
    case Rule::Record: {
      if (!value) return false;
      Json record;
      if (!checkRecord(*value, *field.shape, record)) return false;
      out.emplace(field.name, std::move(record));
      return true;
    }
    case Rule::RecordList: {
      if (!value || !value->is_array()) return false;
      // Starts as an array so that an empty input list stays [] and does not become null.
      Json records = Json::array();
      for (const auto& e : *value) {
        Json record;
        if (!checkRecord(e, *field.shape, record)) return false;
        records.push_back(std::move(record));
      }
      out.emplace(field.name, std::move(records));
      return true;
    }
    case Rule::OptionalString:
      // A wrong type is not an error here: a tag whose color is 5 passes and loses its color.
      if (!value || !value->is_string()) return true;
      break;
    case Rule::OptionalNumber:
      if (!value || !value->is_number()) return true;
      break;
    case Rule::OptionalFlag:
      if (!value || !value->is_boolean()) return true;
      break;
    case Rule::OptionalOneOf:
      if (!value || !isLiteral(*value, field.literals)) return true;
      break;
    case Rule::StringOrNull:
      out.emplace(field.name, value && value->is_string() ? *value : Json(nullptr));
      return true;
    case Rule::NumberOrNull:
      out.emplace(field.name, value && isFiniteJsonNumber(*value) ? *value : Json(nullptr));
      return true;
    case Rule::StringOrEmpty:
      out.emplace(field.name, value && value->is_string() ? *value : Json(""));
      return true;
    case Rule::NamesFrom:
      if (!value || !value->is_array()) return false;
      for (const auto& e : *value) {
        if (!isLiteral(e, field.literals)) return false;
      }
      break;
  }
  out.emplace(field.name, *value);
  return true;
}

bool checkRecord(const Json& value, const Shape& shape, Json& out) {
  if (!value.is_object()) return false;
  // Filled for whole shapes too, because checkField does its checking while it writes; the copy is
  // then discarded.
  Json reduced = Json::object();
  for (const auto& f : shape.fields.view()) {
    if (!checkField(f, value, reduced)) return false;
  }
  // out is written only after each field has passed, so a failure leaves it untouched.
  out = shape.reduced ? std::move(reduced) : value;
  return true;
}

const std::unordered_map<std::string_view, const EventTypeDef*>& typeIndex() {
  // Built once on first use and never destroyed, so look-ups also work during static destruction.
  // The keys are views of the table's string literals.
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const EventTypeDef*>();
    map->reserve(kEventTypes.size() * 2);
    for (const auto& def : kEventTypes) map->emplace(def.type, &def);
    return map;
  }();
  return *index;
}

}  // namespace

// The pointer refers to the constant table and stays valid for the life of the program.
const EventTypeDef* findEventType(std::string_view type) {
  const auto& index = typeIndex();
  const auto it = index.find(type);
  return it == index.end() ? nullptr : it->second;
}

std::optional<Json> validateVaultEventPayload(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto typeIt = value.find("type");
  if (typeIt == value.end() || !typeIt->is_string()) return std::nullopt;
  const auto* def = findEventType(typeIt->get_ref<const std::string&>());
  if (!def) return std::nullopt;
  Json out = Json::object();
  // The rows do not list "type", so it is copied here.
  out.emplace("type", *typeIt);
  for (const auto& f : def->payload.view()) {
    if (!checkField(f, value, out)) return std::nullopt;
  }
  return out;
}

bool isValidVaultEvent(const Json& payload) { return validateVaultEventPayload(payload).has_value(); }

bool isValidCategorySlug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 32) return false;
  // Only the whole word is reserved: "meta" fails, "meta-data" passes.
  if (slug == "meta" || slug == "all" || slug == "unknown") return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The result is a view into the caller's text, which must outlive it. The length is measured after
// trimming: " did:key:z6Mk " gives 12 characters and passes.
std::optional<std::string_view> normalizeDidKey(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank text must leave here, since substr would throw on an npos start.
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(kSpace);
  const auto trimmed = text.substr(first, last - first + 1);
  if (!trimmed.starts_with("did:key:") || trimmed.size() < 12 || trimmed.size() > 512) return std::nullopt;
  return trimmed;
}

}  // namespace obx::core::events
