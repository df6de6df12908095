/*
 * Checks the category template functions: validation messages and their order, slug limits,
 * parsing of stored field lists, the stricter rule for program templates, and the extra fields an
 * item can add. Most checks are tables run in a loop that prints the failing input. Throwing calls
 * are compared by exact text, so both the wording and the path in front of it are fixed by these
 * tests. The tests share no state; each builds its own JSON, and two start from the login template
 * in credentialTemplate().
 */
#include "core/templates/category_template.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

// The order of the fields matters, because the row test expects rows in this same sequence. The
// title is one of the five fields here but does not appear in the empty payload built from them.
json credentialTemplate() {
  return {{"slug", "credential"},
          {"label", "Login"},
          {"fields",
           {{{"type", "title"}, {"label", "Title"}, {"required", true}},
            {{"type", "username"}, {"label", "Username"}},
            {{"type", "password"}, {"label", "Password"}, {"passwordGenerator", true}},
            {{"type", "url"}, {"label", "Website"}},
            {{"type", "notes"}, {"label", "Notes"}}}}};
}

// Flattens each error to "path: message" and keeps the order, so one vector comparison checks
// wording, count and sequence together.
std::vector<std::string> messages(const TemplateValidation& result) {
  std::vector<std::string> out;
  for (const auto& e : result.errors) out.push_back(e.path + ": " + e.message);
  return out;
}

TEST(CategoryTemplate, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    json templ;
    // An empty list means the template must be accepted.
    std::vector<std::string> errors;
  };
  const json title = {{"type", "title"}, {"label", "Title"}};
  // Paths count fields from zero, so the second of two titles is reported at fields[1], ahead of
  // the count for the whole list. In the case with everything wrong, bad fields do not stop the
  // later ones from being checked. Its "nope" entry also lacks a label, yet only the unknown type
  // is expected. An empty field list yields its own message and no title count.
  const Case cases[] = {
      {"only a title", {{"slug", "ab"}, {"label", "A"}, {"fields", {title}}}, {}},
      {"not an object", json::array(), {"category: Category must be an object"}},
      {"no title",
       {{"slug", "ab"}, {"label", "A"}, {"fields", {{{"type", "notes"}, {"label", "N"}}}}},
       {"category.fields: Exactly one title field is required (found 0)"}},
      {"two titles",
       {{"slug", "ab"}, {"label", "A"}, {"fields", {title, title}}},
       {"category.fields[1].type: Duplicate field type \"title\"",
        "category.fields: Exactly one title field is required (found 2)"}},
      {"body optional",
       {{"slug", "ab"},
        {"label", "A"},
        {"fields", {title, {{"type", "body"}, {"label", "B"}, {"required", false}}}}},
       {"category.fields[1].required: Field type \"body\" cannot be optional"}},
      {"key member",
       {{"slug", "ab"},
        {"label", "A"},
        {"fields", {title, {{"type", "notes"}, {"label", "N"}, {"key", "n"}}}}},
       {"category.fields[1].key: Field key is not supported in templateProtocol 2"}},
      {"everything wrong",
       {{"slug", "Bank"},
        {"label", " "},
        {"fields", {title, 5, {{"type", "nope"}}, {{"type", "notes"}, {"label", ""}}}}},
       {"category.slug: Invalid category slug", "category.label: Label is required",
        "category.fields[1]: Field must be an object", "category.fields[2].type: Unknown field type \"nope\"",
        "category.fields[3].label: Field label is required"}},
      {"no fields",
       {{"slug", "ab"}, {"label", "A"}, {"fields", json::array()}},
       {"category.fields: At least one field is required"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messages(validateCategoryTemplate(c.templ, "category")), c.errors) << c.name;

  // The asserting form returns normally for a valid template and throws for an invalid one.
  EXPECT_NO_THROW(assertValidCategoryTemplate(credentialTemplate()));
  try {
    // No path is passed here, so the "category" prefix in the expected text comes from the
    // function itself. One letter is too short for a slug.
    assertValidCategoryTemplate({{"slug", "a"}, {"label", "A"}, {"fields", {title}}});
    // Reached only if nothing was thrown; otherwise a missing exception would let the test pass
    // unnoticed.
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "category.slug: Invalid category slug");
  }
  // Neither field says whether it is required, so the answer comes from the type: body is required
  // by default, notes is not.
  EXPECT_TRUE(isTemplateFieldRequired({{"type", "body"}, {"label", "B"}}));
  EXPECT_FALSE(isTemplateFieldRequired({{"type", "notes"}, {"label", "N"}}));
}

TEST(CategoryTemplate, Slugs) {
  // The shortest slug here has 2 characters and the longest has 32 (26 letters and 6 digits).
  for (const char* slug : {"ab", "a-1", "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(isValidCategorySlug(slug)) << slug;
  // "all", "meta" and "unknown" are well formed but refused as words. The long one has 33
  // characters, one over the accepted length above.
  for (const char* slug :
       {"a", "all", "meta", "unknown", "Bank", "abcdefghijklmnopqrstuvwxyz0123456", "a_b", ""})
    EXPECT_FALSE(isValidCategorySlug(slug)) << slug;
}

TEST(CategoryTemplate, ParsingStoredFields) {
  // These members have the wrong type or are unknown: a text "required", a fractional maxLength, a
  // numeric format and placeholder, and an extra member in fill. They must be dropped without
  // losing the field that holds them.
  const json stored = {{{"type", "title"}, {"label", "Title"}, {"required", "yes"}},
                       {{"type", "password"},
                        {"label", "Password"},
                        {"passwordGenerator", true},
                        {"validation", {{"maxLength", 12.5}, {"pattern", "^x"}}},
                        {"display", {{"masked", true}, {"format", 3}}},
                        {"placeholder", 7},
                        {"issuance",
                         {{"tier", "holder"},
                          {"fill", {{"kind", "serial"}, {"prefix", "MEM-"}, {"width", 6}, {"extra", 1}}}}}}};
  const auto parsed = parseTemplateFieldsJson(stored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], (json{{"type", "title"}, {"label", "Title"}}));
  EXPECT_EQ((*parsed)[1],
            (json{{"type", "password"},
                  {"label", "Password"},
                  {"passwordGenerator", true},
                  {"validation", {{"pattern", "^x"}}},
                  {"display", {{"masked", true}}},
                  {"issuance",
                   {{"tier", "holder"}, {"fill", {{"kind", "serial"}, {"prefix", "MEM-"}, {"width", 6}}}}}}));

  // Puts a valid title first, so a refusal can only come from the field under test.
  const auto withField = [](json field) { return json::array({{{"type", "title"}, {"label", "T"}}, field}); };
  // Unlike the dropped members above, a bad issuance, share or type makes the whole list
  // unreadable. So does a list that is empty, is not an array or has no title, as in the last
  // entry.
  const json refused[] = {
      json::array(),
      json::object(),
      withField({{"type", "notes"}, {"label", "N"}, {"issuance", {{"tier", "gold"}}}}),
      withField({{"type", "notes"}, {"label", "N"}, {"share", true}}),
      withField({{"type", "notes"},
                 {"label", "N"},
                 {"issuance", {{"tier", "holder"}, {"fill", {{"kind", "issuedAt"}, {"format", "ms"}}}}}}),
      withField({{"type", "notes"},
                 {"label", "N"},
                 {"issuance", {{"tier", "holder"}, {"fill", {{"kind", "contact"}, {"field", "email"}}}}}}),
      withField({{"type", "notes"},
                 {"label", "N"},
                 {"issuance", {{"tier", "holder"}, {"fill", {{"kind", "constant"}, {"value", 1}}}}}}),
      withField(
          {{"type", "notes"},
           {"label", "N"},
           {"issuance",
            {{"tier", "holder"}, {"fill", {{"kind", "inheritFromSuperseded"}, {"fieldTypeId", "nope"}}}}}}),
      withField({{"type", "notes"},
                 {"label", "N"},
                 {"issuance", {{"tier", "holder"}, {"fill", {{"kind", "magic"}}}}}}),
      withField({{"type", "nope"}, {"label", "N"}}),
      json::array({{{"type", "notes"}, {"label", "N"}}}),
  };
  for (const json& value : refused) EXPECT_FALSE(parseTemplateFieldsJson(value)) << value.dump();
}

TEST(CategoryTemplate, ProgramTemplatesNeedTiers) {
  // The title carries no issuance and still passes, so the tier is demanded of the notes field but
  // not of the title.
  EXPECT_NO_THROW(assertValidProgramTemplate(
      json::array({{{"type", "title"}, {"label", "T"}},
                   {{"type", "notes"}, {"label", "N"}, {"issuance", {{"tier", "holder"}}}}})));
  try {
    assertValidProgramTemplate(
        json::array({{{"type", "title"}, {"label", "T"}}, {{"type", "notes"}, {"label", "N"}}}));
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "fields[1].issuance: Field \"notes\" requires issuance.tier for program templates");
  }
}

TEST(CategoryTemplate, ExtraFieldsAndRows) {
  const json templ = credentialTemplate();
  EXPECT_EQ(buildEmptyPayload(templ["fields"]),
            (json{{"username", ""}, {"password", ""}, {"url", ""}, {"notes", ""}}));
  // An extra type is added to the payload next to the template's own fields. This one starts as an
  // object with two empty dates, not as an empty string.
  EXPECT_EQ(buildEmptyPayload(templ["fields"], {"validityPeriod"})["validityPeriod"],
            (json{{"startDate", ""}, {"endDate", ""}}));

  std::vector<std::string> extras;
  // The new list is returned, so the caller has to store it to keep the addition.
  extras = addExtraFieldType(templ, extras, "iban");
  EXPECT_TRUE(isExtraFieldType(templ, "iban"));
  // Rows follow the template's order and the extras come last. The title's value is taken from the
  // last argument, since the payload has none.
  const auto rows = buildItemFieldRows(templ, {{"username", "u"}, {"iban", "GB82"}}, extras, "My login");
  std::vector<std::string> types;
  for (const auto& row : rows) types.push_back(row.fieldTypeId);
  EXPECT_EQ(types, (std::vector<std::string>{"title", "username", "password", "url", "notes", "iban"}));
  EXPECT_EQ(rows.front().value, "My login");
  EXPECT_EQ(rows[1].value, "u");
  EXPECT_TRUE(rows.back().isItemExtension);
  EXPECT_FALSE(rows[1].isItemExtension);
  // An extra field has no entry in the template, so its row gets a placement whose label is
  // derived from the type.
  EXPECT_EQ(rows.back().placement["label"], "field.iban");

  // The try block is the loop body, so each type is caught separately. Username is already in the
  // template and iban already among the extras, while fieldSet is in neither and is refused for
  // its own sake.
  for (const char* type : {"title", "fieldSet", "username", "iban"}) try {
      addExtraFieldType(templ, extras, type);
      ADD_FAILURE() << type;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Field type \"" + std::string(type) + "\" cannot be added");
    }
  std::vector<std::string> ten;
  // Fills the list to exactly ten, the highest number of extras an item may have.
  for (const auto& type : addableExtraFieldTypes(templ, {})) {
    if (ten.size() == 10) break;
    ten.push_back(type);
  }
  try {
    // The eleventh type is taken from those still addable, so the limit is the reason left for
    // refusing it.
    addExtraFieldType(templ, ten, addableExtraFieldTypes(templ, ten).front());
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Maximum 10 extra fields allowed per item");
  }
  EXPECT_EQ(removeExtraFieldType({"iban", "pin"}, "iban"), (std::vector<std::string>{"pin"}));
  // Expects 115 types. Registering or removing field types can shift this number, and so can a
  // change to the login template.
  EXPECT_EQ(addableExtraFieldTypes(templ, {}).size(), 119u - 4);
  // Text is trimmed, and a value that is not a string reads as empty instead of throwing.
  EXPECT_EQ(readTrimmedPayloadString({{"a", "  x "}, {"b", 5}}, "a"), "x");
  EXPECT_EQ(readTrimmedPayloadString({{"a", "  x "}, {"b", 5}}, "b"), "");
}

}  // namespace
}  // namespace obx::core::templates
