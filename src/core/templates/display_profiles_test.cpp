/*
 * Checks the profile catalogue, the automatic binder and the two binding validators by their
 * returned values and exact error texts. Field placements are built from bare type names, and
 * errors are flattened to "path: message" strings, so one comparison covers location, wording and
 * count together. Valid bindings come from the automatic binder instead of being written by hand,
 * which ties the two halves: what the binder produces, the validator must accept. The last test
 * sends a template through the general validation to show that the display checks take part there.
 */
#include "core/templates/display_profiles.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

// The type doubles as the label, so {"pan"} becomes [{"type": "pan", "label": "pan"}]; the display
// checks need no more than that from a template's fields.
json placements(const std::vector<std::string>& types) {
  json out = json::array();
  for (const auto& t : types) out.push_back({{"type", t}, {"label", t}});
  return out;
}

// Keeps the order in which the errors were reported, so the expectations also fix the order of the
// checks.
std::vector<std::string> errorMessages(const std::vector<TemplateError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.path + ": " + e.message);
  return out;
}

// The expiry month and year are separate fields, which exercises the companion field; title, cvv
// and notes are there to stay unbound in the expected result.
const std::vector<std::string> kPaymentCard = {"title", "cardholderName", "pan",  "expiryMonth", "expiryYear",
                                               "cvv",   "issuer",         "notes"};

TEST(DisplayProfiles, BuiltInProfiles) {
  // An assertion that stops the test, because front() on an empty list would be undefined
  // behaviour.
  ASSERT_EQ(displayProfiles().size(), 7u);
  EXPECT_EQ(displayProfiles().front().id, "formStack");
  EXPECT_EQ(getDisplayProfile("paymentCard").aspectRatio, 1.586);
  EXPECT_EQ(getDisplayProfile("program_card").surfaces, std::vector<std::string>{"detail"});
  EXPECT_EQ(getDisplayProfile("bankSummary").slots.size(), 7u);
  // FAIL() is reached only when nothing was thrown; an exception of an unrelated type passes the
  // handler and fails the test as well.
  try {
    getDisplayProfile("poster");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Unknown display profile: poster");
  }
  // The resolver takes raw JSON and does not throw: an unknown name and a value that is not a
  // string both fall back to formStack, where getDisplayProfile throws for "poster".
  EXPECT_EQ(resolveDisplayProfileId("totpBadge"), "totpBadge");
  EXPECT_EQ(resolveDisplayProfileId("poster"), "formStack");
  EXPECT_EQ(resolveDisplayProfileId(5), "formStack");
}

TEST(DisplayProfiles, AutoBindingAndCompatibleProfiles) {
  // Eight fields give four bindings, because expiryMonth and expiryYear share the expiry slot as
  // field and companion. The bindings are compared in order.
  EXPECT_EQ(autoBindDisplayProfile("paymentCard", kPaymentCard),
            (std::vector<DisplayBinding>{{"holderName", "cardholderName", std::nullopt},
                                         {"pan", "pan", std::nullopt},
                                         {"expiry", "expiryMonth", "expiryYear"},
                                         {"brand", "issuer", std::nullopt}}));
  const auto membership = autoBindDisplayProfile("membershipCard", {"title", "username", "password"});
  // Guards the index 1 read below; the other bindings of this profile are left open.
  ASSERT_GE(membership.size(), 2u);
  EXPECT_EQ(membership[1], (DisplayBinding{"memberId", "username", std::nullopt}));
  EXPECT_TRUE(autoBindDisplayProfile("formStack", kPaymentCard).empty());

  // Neither field list has a pan, which paymentCard requires, so that profile is absent from both
  // results. The plain form is not offered either, and adding totpSecret brings in totpBadge
  // between the other two.
  EXPECT_EQ(listCompatibleDisplayProfiles({"title", "username", "password", "url", "notes"}),
            (std::vector<std::string>{"membershipCard", "program_card"}));
  EXPECT_EQ(listCompatibleDisplayProfiles({"title", "serviceName", "totpSecret"}),
            (std::vector<std::string>{"membershipCard", "totpBadge", "program_card"}));
}

TEST(DisplayProfiles, TemplateBindings) {
  const json fields = placements(kPaymentCard);
  // Goes through displayBindingsToJson so that the validator sees the same JSON shape the program
  // writes, including bindings without a companion.
  const json bindings = displayBindingsToJson(autoBindDisplayProfile("paymentCard", kPaymentCard));
  EXPECT_TRUE(validateTemplateDisplayBindings(fields, "paymentCard", bindings, "category").empty());

  // Only the pan binding is dropped, so the single expected error shows that the remaining
  // bindings still pass and that the missing slot is reported on the array, not on an element.
  json withoutPan = json::array();
  for (const auto& b : bindings)
    if (b["slot"] != "pan") withoutPan.push_back(b);
  EXPECT_EQ(errorMessages(validateTemplateDisplayBindings(fields, "paymentCard", withoutPan, "category")),
            std::vector<std::string>{
                "category.displayBindings: Required slot \"pan\" is not bound for profile \"paymentCard\""});

  // The plain form has no slots to fill: an empty array or null counts as omitted, while actual
  // bindings are an error.
  EXPECT_TRUE(validateTemplateDisplayBindings(fields, "formStack", json::array(), "c").empty());
  EXPECT_TRUE(validateTemplateDisplayBindings(fields, nullptr, nullptr, "c").empty());
  EXPECT_EQ(errorMessages(validateTemplateDisplayBindings(fields, "formStack", bindings, "c")),
            std::vector<std::string>{
                "c.displayBindings: displayBindings must be omitted when displayProfile is formStack"});
  // A profile that is not a string or not known yields one error on displayProfile, and nothing is
  // reported about the bindings, which have no profile to be checked against.
  EXPECT_EQ(errorMessages(validateTemplateDisplayBindings(fields, 3, bindings, "c")),
            std::vector<std::string>{"c.displayProfile: displayProfile must be a string"});
  EXPECT_EQ(errorMessages(validateTemplateDisplayBindings(fields, "poster", bindings, "c")),
            std::vector<std::string>{"c.displayProfile: Unknown display profile \"poster\""});
  EXPECT_EQ(errorMessages(validateTemplateDisplayBindings(fields, "paymentCard", json::object(), "c")),
            std::vector<std::string>{"c.displayBindings: displayBindings must be an array"});

  // The bindings are mixed so that one call reports several faults. Element 0 breaks two rules,
  // because a text field is neither allowed for the slot nor an image. Element 1 is valid and
  // makes element 2 a duplicate. Element 4 has a correct slot, yet its field was already used by
  // element 0, so a rejected binding still counts as a use of its field.
  const json idFields = placements({"title", "documentType", "documentNumber", "documentPhotoFront"});
  const json wrong = json::array({{{"slot", "photoFront"}, {"field", "documentNumber"}},
                                  {{"slot", "documentType"}, {"field", "documentType"}},
                                  {{"slot", "documentType"}, {"field", "notes"}},
                                  {{"slot", "nope"}, {"field", "title"}},
                                  {{"slot", "documentNumber"}, {"field", "documentNumber"}}});
  EXPECT_EQ(errorMessages(validateTemplateDisplayBindings(idFields, "idDocumentSpread", wrong, "c")),
            (std::vector<std::string>{
                "c.displayBindings[0].field: Field \"documentNumber\" is not allowed for slot \"photoFront\"",
                "c.displayBindings[0].field: Image slot \"photoFront\" must bind to a blobRef field",
                "c.displayBindings[2].slot: Duplicate slot binding \"documentType\"",
                "c.displayBindings[2].field: Bound field \"notes\" is not present in template fields",
                "c.displayBindings[3].slot: Unknown slot \"nope\" for profile \"idDocumentSpread\"",
                "c.displayBindings[4].field: Field \"documentNumber\" is bound more than once"}));
}

TEST(DisplayProfiles, PresetBindings) {
  // A preset has no field list of its own, so names are checked as field types; only the companion
  // "nope" is unknown, and the path points at element 2.
  const json bindings =
      json::array({{{"slot", "holderName"}, {"field", "cardholderName"}},
                   {{"slot", "pan"}, {"field", "pan"}},
                   {{"slot", "expiry"}, {"field", "expiryMonth"}, {"companionField", "nope"}}});
  EXPECT_EQ(
      errorMessages(validatePresetDisplayBindings("paymentCard", bindings, "preset")),
      std::vector<std::string>{"preset.displayBindings[2].companionField: Unknown field type \"nope\""});
  // Stricter than for a template: formStack is refused here even with an empty binding array.
  EXPECT_EQ(errorMessages(validatePresetDisplayBindings("formStack", json::array(), "p")),
            std::vector<std::string>{"p.displayProfile: Preset cannot use formStack profile"});
  EXPECT_EQ(errorMessages(validatePresetDisplayBindings("poster", json::array(), "p")),
            std::vector<std::string>{"p.displayProfile: Unknown display profile"});
  // One companion that is not a string makes the whole parse fail, not just that binding. An
  // unknown key such as "x" is ignored.
  EXPECT_FALSE(parseDisplayBindings(json::array({{{"slot", "a"}, {"field", "b"}, {"companionField", 1}}})));
  EXPECT_FALSE(parseDisplayBindings(json::object()));
  EXPECT_EQ(parseDisplayBindings(json::array({{{"slot", "a"}, {"field", "b"}, {"x", 1}}}))->size(), 1u);
}

TEST(DisplayProfiles, TemplateValidationRunsTheDisplayChecks) {
  // Only holderName is bound, so the one expected error must come from the extra check; it also
  // shows that slug, label and fields satisfy the general validation.
  json templ = {{"slug", "payment-card"},
                {"label", "Card"},
                {"fields", placements(kPaymentCard)},
                {"displayProfile", "paymentCard"},
                {"displayBindings", json::array({{{"slot", "holderName"}, {"field", "cardholderName"}}})}};
  const auto result = validateCategoryTemplate(templ, "category", displayBindingsCheck());
  EXPECT_EQ(errorMessages(result.errors),
            std::vector<std::string>{
                "category.displayBindings: Required slot \"pan\" is not bound for profile \"paymentCard\""});
}

}  // namespace
}  // namespace obx::core::templates
