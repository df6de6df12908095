/*
 * Holds the display profiles and decides which template fields fill their slots. Profiles are
 * loaded once from embedded JSON and shared as constants. Bindings arrive as JSON and are parsed
 * for shape first; checkBindings then tests them against a profile, for templates using the
 * template's own fields and for presets using the whole field registry. Problems are collected as
 * path and message pairs, not thrown. Separate functions suggest bindings for a set of field types
 * and list the profiles such a set can fill.
 */
#include "core/templates/display_profiles.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/templates/embedded_data.h"
#include "core/util/error.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

// The order within each list is the priority: autoBindDisplayProfile takes the first type that is
// present, unused and accepted by the slot. A role without an entry here goes straight to the
// fallback.
const std::map<std::string, std::vector<std::string>>& rolePreferences() {
  static const std::map<std::string, std::vector<std::string>> preferences = {
      {"title", {"title", "documentType", "bankName", "cardholderName", "serviceName"}},
      {"primarySecret", {"pan", "documentNumber", "accountNumber", "totpSecret"}},
      {"secondaryLine", {"issuer", "cardholderName", "routingNumber", "notes"}},
      {"date", {"expiryDate", "expiryMonth"}},
      {"brand", {"issuer"}},
      {"image", {"documentPhotoFront", "documentPhotoBack"}},
  };
  return preferences;
}

bool isBlobRef(std::string_view type) {
  // A type missing from the registry has no definition and counts as not being a blob reference.
  const FieldTypeDef* def = fieldTypeRegistry().getDefinition(type);
  return def && def->codec.dataKind == "blobRef";
}

// A slot takes a field when the slot allows its type and, for images, it refers to a blob.
bool slotAccepts(const DisplayProfileSlot& slot, std::string_view type) {
  return slotAllowsFieldType(slot, type) && (slot.role != "image" || isBlobRef(type));
}

// The pointer refers into the profile's own slot list, so it is valid as long as the profile is.
// Null means there is no such slot.
const DisplayProfileSlot* findSlot(const DisplayProfile& profile, std::string_view id) {
  for (const auto& slot : profile.slots)
    if (slot.id == id) return &slot;
  return nullptr;
}

// Checks each binding against the profile and the fields it may name (`known`); shared by
// templates (the template's fields) and presets (every registered type).
void checkBindings(const DisplayProfile& profile, const std::vector<DisplayBinding>& bindings,
                   const std::string& path, bool againstTemplate, const std::set<std::string>& templateFields,
                   std::vector<TemplateError>& errors) {
  std::set<std::string> boundSlots;
  // Main and companion fields share this set, so a field used once as each is reported as bound
  // twice.
  std::set<std::string> boundFields;
  const auto fieldKnown = [&](const std::string& field) {
    return againstTemplate ? templateFields.count(field) > 0 : fieldTypeRegistry().isKnownFieldType(field);
  };
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const DisplayBinding& b = bindings[i];
    const std::string at = path + ".displayBindings[" + std::to_string(i) + "]";
    const DisplayProfileSlot* slot = findSlot(profile, b.slot);
    if (!slot) {
      errors.push_back({at + ".slot", "Unknown slot \"" + b.slot + "\" for profile \"" + profile.id + "\""});
      // Without a slot the remaining checks have nothing to compare with. The field is not
      // recorded as bound either.
      continue;
    }
    // A duplicate is reported, but the binding still goes through the field checks below.
    if (!boundSlots.insert(b.slot).second)
      errors.push_back({at + ".slot", "Duplicate slot binding \"" + b.slot + "\""});
    if (!fieldKnown(b.field)) {
      errors.push_back({at + ".field",
                        againstTemplate ? "Bound field \"" + b.field + "\" is not present in template fields"
                                        : "Unknown field type \"" + b.field + "\""});
      // The slot is already recorded at this point, so a required slot with an unknown field gets
      // this error and not a second one saying it is unbound.
      continue;
    }
    if (!boundFields.insert(b.field).second)
      errors.push_back({at + ".field", "Field \"" + b.field + "\" is bound more than once"});
    if (b.companionField) {
      const std::string& companion = *b.companionField;
      if (!fieldKnown(companion))
        errors.push_back({at + ".companionField",
                          againstTemplate
                              ? "Companion field \"" + companion + "\" is not present in template fields"
                              : "Unknown field type \"" + companion + "\""});
      else if (!boundFields.insert(companion).second)
        errors.push_back(
            {at + ".companionField", "Companion field \"" + companion + "\" is bound more than once"});
    }
    // The slot's list of types is applied to the main field, not to the companion.
    if (!slotAllowsFieldType(*slot, b.field))
      errors.push_back(
          {at + ".field", "Field \"" + b.field + "\" is not allowed for slot \"" + b.slot + "\""});
    if (slot->role == "image" && !isBlobRef(b.field))
      errors.push_back({at + ".field", "Image slot \"" + b.slot + "\" must bind to a blobRef field"});
  }
  // Runs after the loop, when the set of bound slots is complete. The error points at the whole
  // list, since a missing binding has no index.
  for (const auto& slot : profile.slots)
    if (slot.required && !boundSlots.count(slot.id))
      errors.push_back({path + ".displayBindings",
                        "Required slot \"" + slot.id + "\" is not bound for profile \"" + profile.id + "\""});
}

// Skips entries without a usable type instead of reporting them. Anything that is not an array
// gives an empty list.
std::vector<std::string> placedTypes(const json& fields) {
  std::vector<std::string> out;
  if (fields.is_array())
    for (const auto& f : fields)
      if (f.is_object() && f.contains("type") && f["type"].is_string()) out.push_back(f["type"]);
  return out;
}

}  // namespace

const std::vector<DisplayProfile>& displayProfiles() {
  // The lambda runs on the first call. The vector stays unchanged until the program ends, so
  // references and pointers to profiles can be kept.
  static const std::vector<DisplayProfile> profiles = [] {
    std::vector<DisplayProfile> out;
    // If the embedded data is absent, the list is empty and each lookup misses. Each entry must
    // have id, defaultLabelKey, surfaces and slots, which are read without a check; aspectRatio is
    // optional.
    for (const auto& p : json::parse(embeddedTemplateData("display_profiles.json").value_or("[]"))) {
      DisplayProfile profile;
      profile.id = p["id"];
      profile.defaultLabelKey = p["defaultLabelKey"];
      profile.surfaces = p["surfaces"].get<std::vector<std::string>>();
      if (p.contains("aspectRatio")) profile.aspectRatio = p["aspectRatio"].get<double>();
      for (const auto& s : p["slots"])
        profile.slots.push_back({s["id"], s.value("allowedFieldTypes", std::vector<std::string>()), s["role"],
                                 s.value("required", false)});
      out.push_back(std::move(profile));
    }
    return out;
  }();
  return profiles;
}

// Throws for an unknown id, so the callers in this code test isKnownDisplayProfile first or use an
// id already tested.
const DisplayProfile& getDisplayProfile(std::string_view id) {
  for (const auto& profile : displayProfiles())
    if (profile.id == id) return profile;
  throw core::Error("display_profile_unknown", "Unknown display profile: " + std::string(id));
}

bool isKnownDisplayProfile(std::string_view id) {
  const auto& all = displayProfiles();
  return std::any_of(all.begin(), all.end(), [&](const DisplayProfile& p) { return p.id == id; });
}

// Null, a value that is not a string and an unknown id all give the default profile, so callers
// get an id without handling errors.
std::string resolveDisplayProfileId(const json& value) {
  if (value.is_string() && isKnownDisplayProfile(value.get<std::string>())) return value.get<std::string>();
  return std::string(kDefaultDisplayProfile);
}

bool slotAllowsFieldType(const DisplayProfileSlot& slot, std::string_view type) {
  return slot.allowedFieldTypes.empty() ||
         std::find(slot.allowedFieldTypes.begin(), slot.allowedFieldTypes.end(), type) !=
             slot.allowedFieldTypes.end();
}

// All or nothing: one malformed entry makes the whole result empty, while an empty array gives an
// empty list. An explicit null companionField is malformed; leaving the member out is the way to
// say there is none.
std::optional<std::vector<DisplayBinding>> parseDisplayBindings(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<DisplayBinding> out;
  for (const auto& b : value) {
    if (!b.is_object() || !b.contains("slot") || !b["slot"].is_string() || !b.contains("field") ||
        !b["field"].is_string())
      return std::nullopt;
    DisplayBinding binding{b["slot"], b["field"], std::nullopt};
    if (b.contains("companionField")) {
      if (!b["companionField"].is_string()) return std::nullopt;
      binding.companionField = b["companionField"].get<std::string>();
    }
    out.push_back(std::move(binding));
  }
  return out;
}

json displayBindingsToJson(const std::vector<DisplayBinding>& bindings) {
  json out = json::array();
  for (const auto& b : bindings) {
    json item{{"slot", b.slot}, {"field", b.field}};
    // Left out when unset, because parseDisplayBindings would refuse a null here.
    if (b.companionField) item["companionField"] = *b.companionField;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<TemplateError> validateTemplateDisplayBindings(const json& fields, const json& displayProfile,
                                                           const json& displayBindings,
                                                           const std::string& path) {
  std::vector<TemplateError> errors;
  std::string profileId(kDefaultDisplayProfile);
  // Null means that no profile was chosen, so the default stays in place. A profile of the wrong
  // type or an unknown one ends the check, since there are no slots to compare with.
  if (!displayProfile.is_null()) {
    if (!displayProfile.is_string()) {
      errors.push_back({path + ".displayProfile", "displayProfile must be a string"});
      return errors;
    }
    if (!isKnownDisplayProfile(displayProfile.get<std::string>())) {
      errors.push_back({path + ".displayProfile",
                        "Unknown display profile \"" + displayProfile.get<std::string>() + "\""});
      return errors;
    }
    profileId = displayProfile.get<std::string>();
  }
  if (profileId == kDefaultDisplayProfile) {
    // The default profile takes no bindings, but null and an empty array both count as omitted.
    if (!displayBindings.is_null() && !(displayBindings.is_array() && displayBindings.empty()))
      errors.push_back(
          {path + ".displayBindings", "displayBindings must be omitted when displayProfile is formStack"});
    return errors;
  }
  const auto bindings = parseDisplayBindings(displayBindings);
  if (!bindings) {
    // Also reported when the value is an array with a malformed entry, because the parser does not
    // tell the two apart. Null bindings end up here as well.
    errors.push_back({path + ".displayBindings", "displayBindings must be an array"});
    return errors;
  }
  const auto types = placedTypes(fields);
  checkBindings(getDisplayProfile(profileId), *bindings, path, true,
                std::set<std::string>(types.begin(), types.end()), errors);
  return errors;
}

std::vector<TemplateError> validatePresetDisplayBindings(const json& displayProfile,
                                                         const json& displayBindings,
                                                         const std::string& path) {
  std::vector<TemplateError> errors;
  // Stricter than the template check: a missing profile is an error here and does not fall back to
  // the default.
  if (!displayProfile.is_string() || !isKnownDisplayProfile(displayProfile.get<std::string>())) {
    errors.push_back({path + ".displayProfile", "Unknown display profile"});
    return errors;
  }
  if (displayProfile == kDefaultDisplayProfile) {
    errors.push_back({path + ".displayProfile", "Preset cannot use formStack profile"});
    return errors;
  }
  const auto bindings = parseDisplayBindings(displayBindings);
  if (!bindings) {
    errors.push_back({path + ".displayBindings", "displayBindings must be an array"});
    return errors;
  }
  // The empty set is not consulted, because the false flag sends field lookups to the registry.
  checkBindings(getDisplayProfile(displayProfile.get<std::string>()), *bindings, path, false, {}, errors);
  return errors;
}

TemplateExtraCheck displayBindingsCheck() {
  return [](const json& templ, const std::string& path, std::vector<TemplateError>& errors) {
    // The template is const, and reading a missing key with [] on const JSON is undefined, hence
    // the test first. "fields" is read without such a test, so it must be present when this check
    // runs.
    const json profile = templ.contains("displayProfile") ? templ["displayProfile"] : json();
    const json bindings = templ.contains("displayBindings") ? templ["displayBindings"] : json();
    for (auto& e : validateTemplateDisplayBindings(templ["fields"], profile, bindings, path))
      errors.push_back(std::move(e));
  };
}

// Works through the slots in profile order and gives each field to at most one slot, so earlier
// slots have first choice. The default profile and unknown ids give no bindings.
std::vector<DisplayBinding> autoBindDisplayProfile(std::string_view profileId,
                                                   const std::vector<std::string>& fieldTypes) {
  if (profileId == kDefaultDisplayProfile || !isKnownDisplayProfile(profileId)) return {};
  const DisplayProfile& profile = getDisplayProfile(profileId);
  std::set<std::string> used;
  std::vector<DisplayBinding> bindings;
  const auto places = [&](const std::string& type) {
    return std::find(fieldTypes.begin(), fieldTypes.end(), type) != fieldTypes.end();
  };
  for (const auto& slot : profile.slots) {
    std::optional<std::string> pick;
    const auto preferred = rolePreferences().find(slot.role);
    // First pass by role. For a date slot, expiryDate is preferred, and expiryMonth is tried if
    // that is not placed, is used already or is not accepted by the slot.
    if (preferred != rolePreferences().end())
      for (const auto& type : preferred->second)
        if (places(type) && !used.count(type) && slotAccepts(slot, type)) {
          pick = type;
          break;
        }
    // Second pass: any unused field the slot accepts, in the order the caller listed them.
    if (!pick)
      for (const auto& type : fieldTypes)
        if (!used.count(type) && slotAccepts(slot, type)) {
          pick = type;
          break;
        }
    // A slot with no match is skipped even if it is required, so the result can still fail the
    // check for required slots.
    if (!pick) continue;
    used.insert(*pick);
    DisplayBinding binding{slot.id, *pick, std::nullopt};
    // A month alone is not a full date. With expiryMonth and expiryYear both placed, the slot
    // binds the month and takes the year as its companion, unless an earlier slot used the year.
    // Marking the year as used keeps later slots from binding it again.
    if (slot.id == "expiry" && *pick == "expiryMonth" && places("expiryYear") && !used.count("expiryYear")) {
      binding.companionField = "expiryYear";
      used.insert("expiryYear");
    }
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

// Tests required slots only, so a profile without any is always listed. Each slot takes the first
// unused field it accepts and that choice is not revisited, so the order of slots and fields can
// affect the result. Role preferences play no part here.
std::vector<std::string> listCompatibleDisplayProfiles(const std::vector<std::string>& fieldTypes) {
  std::vector<std::string> out;
  for (const auto& profile : displayProfiles()) {
    // Left out because it takes no bindings, so there is nothing to match.
    if (profile.id == kDefaultDisplayProfile) continue;
    std::set<std::string> used;
    bool fills = true;
    for (const auto& slot : profile.slots) {
      if (!slot.required) continue;
      const auto candidate = std::find_if(fieldTypes.begin(), fieldTypes.end(), [&](const std::string& type) {
        return !used.count(type) && slotAccepts(slot, type);
      });
      if (candidate == fieldTypes.end()) {
        fills = false;
        break;
      }
      // Marks the field as taken, so one field cannot satisfy two required slots.
      used.insert(*candidate);
    }
    if (fills) out.push_back(profile.id);
  }
  return out;
}

}  // namespace obx::core::templates
