/*
 * Pins down how template files are read and written. Small builders supply a valid category and a
 * valid preset; the refusal tests damage a copy, parse it and compare the exact error text, while
 * the version test shows which differences only produce a warning. The export tests parse the
 * written text back and look at its members. The last test hands an exported file to
 * /usr/bin/python3 and compares bytes, so it needs that interpreter and a writable temp directory.
 */
#include "core/templates/template_artifact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/templates/display_profiles.h"
#include "core/util/error.h"

namespace obx::core::templates {
namespace {

using json = nlohmann::json;

// The notes label carries two non-ASCII characters, so the byte comparison at the end of the file
// also covers how such text is written.
json userCategory() {
  return json{{"slug", "pet-record"},
              {"label", "Pet record"},
              {"payloadSchemaVersion", 2},
              {"fields", json::array({{{"type", "title"}, {"label", "Name"}, {"required", true}},
                                      {{"type", "notes"}, {"label", "Vet notes \u00e9\u20ac"}}})}};
}

// The spaces around the label and the number among the recommended fields are deliberate:
// PresetChecks expects the parser to trim the first and drop the second.
json chromePreset() {
  return json{{"presetId", "p1"},
              {"label", " Card "},
              {"displayProfile", "paymentCard"},
              {"displayBindings", displayBindingsToJson(autoBindDisplayProfile(
                                      "paymentCard", {"cardholderName", "pan", "expiryMonth", "expiryYear"}))},
              {"recommendedFields", json::array({"pan", 3})}};
}

// Builds a fresh valid artifact on each call, so a case can damage its copy without affecting the
// next one.
json categoryFile() { return buildCategoryTemplateArtifact(userCategory(), {"user-pet-record", "user", "Pet record", "2.0.0"}); }

// Turns a refusal into its message and checks the error code on the way. An artifact that parses
// gives "(accepted)", which matches none of the expected texts, so a missing refusal shows up as a
// failed comparison.
std::string refusal(const json& artifact) {
  try {
    parseTemplateArtifact(artifact);
  } catch (const core::Error& e) {
    EXPECT_EQ(e.code(), kTemplateArtifactInvalidCode);
    return e.what();
  }
  return "(accepted)";
}

// Several cases break two members at once; the expected text then shows which check comes first. A
// wrong kind together with a wrong protocol, for example, must report the kind.
TEST(TemplateArtifact, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string text;
  };
  // The protocol has to be a JSON number: the text "3" is refused although the number 3 is
  // accepted, and it is reported ahead of the empty registryVersion in the same case.
  const std::vector<Case> cases = {
      {"kind", [](json& a) { a["artifactKind"] = "theme"; a["templateProtocol"] = "3"; },
       "artifactKind is required (categoryTemplate, displayProfilePreset, or bundle); got \"theme\""},
      {"kind missing", [](json& a) { a.erase("artifactKind"); },
       "artifactKind is required (categoryTemplate, displayProfilePreset, or bundle); got \"undefined\""},
      {"protocol as text", [](json& a) { a["templateProtocol"] = "3"; a["registryVersion"] = ""; },
       "Unsupported templateProtocol (required 3)"},
      {"registry", [](json& a) { a["registryVersion"] = " "; a.erase("packId"); }, "registryVersion is required"},
      {"pack id before publisher", [](json& a) { a.erase("packId"); a["publisher"] = 1; }, "packId is required"},
      {"min app version", [](json& a) { a["minAppVersion"] = ""; }, "minAppVersion is required"},
      {"no categories", [](json& a) { a["categories"] = json::array(); }, "categories: At least one category is required"},
      {"bad category", [](json& a) { a["categories"][0]["slug"] = "Bad Slug"; },
       "categories[0].slug: Invalid category slug"},
      {"bundle without profile version",
       [](json& a) { a["artifactKind"] = "bundle"; a.erase("displayProfileRegistryVersion"); },
       "displayProfileRegistryVersion is required"},
      {"bundle without presets",
       [](json& a) { a["artifactKind"] = "bundle"; a["displayProfileRegistryVersion"] = "1"; },
       "displayProfilePresets: At least one preset is required"},
  };
  for (const auto& c : cases) {
    // Rebuilt for every case, because the changes erase and overwrite members in place.
    json artifact = categoryFile();
    c.change(artifact);
    EXPECT_EQ(refusal(artifact), c.text) << c.name;
  }
  EXPECT_EQ(refusal(json::array()), "Artifact must be a JSON object");
  try {
    // Text that is not JSON has no member to blame, so the message carries no path. Reaching
    // ADD_FAILURE means nothing was thrown.
    parseTemplateArtifactText("{nope");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid template file. Expected JSON.");
  }
}

// Each bad preset takes the place of the only one in a valid preset file, which is why all the
// expected paths start with index 0.
TEST(TemplateArtifact, PresetChecks) {
  struct Case {
    json preset;
    std::string text;
  };
  // formStack is a known profile that a preset may not use, so it gets a different message from
  // the unknown name "poster".
  json formStack = chromePreset();
  formStack["displayProfile"] = "formStack";
  json noLabel = chromePreset();
  noLabel["label"] = " ";
  json unknown = chromePreset();
  unknown["displayProfile"] = "poster";
  json badBindings = chromePreset();
  badBindings["displayBindings"] = "x";
  const std::vector<Case> cases = {
      {json(1), "displayProfilePresets[0]: Preset must be an object"},
      {json{{"label", "x"}}, "displayProfilePresets[0].presetId: presetId is required"},
      {noLabel, "displayProfilePresets[0].label: label is required"},
      {unknown, "displayProfilePresets[0].displayProfile: Unknown or missing displayProfile"},
      {badBindings, "displayProfilePresets[0].displayBindings: displayBindings must be an array"},
      {formStack, "displayProfilePresets[0].displayProfile: Preset cannot use formStack profile"},
  };
  for (const auto& c : cases) {
    json artifact = buildDisplayProfilePresetArtifact(chromePreset(), {"p", "user", "P", "1.0.0"});
    // The bad preset goes in after the build, so it is the parser that meets it and not the
    // builder.
    artifact["displayProfilePresets"][0] = c.preset;
    EXPECT_EQ(refusal(artifact), c.text) << c.preset.dump();
  }
  // The unchanged preset is accepted in a tidied form: " Card " becomes "Card", and ["pan", 3]
  // keeps only the text entry.
  const auto parsed = parseTemplateArtifact(buildDisplayProfilePresetArtifact(chromePreset(), {"p", "user", "P", "1.0.0"}));
  const json& kept = parsed.envelope["displayProfilePresets"][0];
  EXPECT_EQ(kept["label"], "Card");
  EXPECT_EQ(kept["recommendedFields"], json::array({"pan"}));
  EXPECT_TRUE(parsed.warnings.empty());
}

TEST(TemplateArtifact, VersionMismatchesWarnAndTextsAreTrimmed) {
  json artifact = categoryFile();
  // A registryVersion other than the app's "6" still parses and yields one warning, unlike a
  // missing or blank one, which is refused.
  artifact["registryVersion"] = "5";
  artifact["packId"] = "  user-pet-record ";
  // A number is accepted here and comes back as the text "1". That equals the app's version, so it
  // adds no second warning.
  artifact["displayProfileRegistryVersion"] = 1;
  const auto parsed = parseTemplateArtifact(artifact);
  EXPECT_EQ(parsed.warnings, std::vector<std::string>{"registryVersion mismatch: file has \"5\", app has \"6\""});
  EXPECT_EQ(parsed.envelope["packId"], "user-pet-record");
  EXPECT_EQ(parsed.envelope["displayProfileRegistryVersion"], "1");

  json bundle = buildTemplateBundleArtifact(userCategory(), chromePreset(), {"b", "user", "B", "2.0.0"});
  // Only the profile version is altered, so the registryVersion written by the builder must not
  // add a warning of its own.
  bundle["displayProfileRegistryVersion"] = "2";
  EXPECT_EQ(parseTemplateArtifact(bundle).warnings,
            std::vector<std::string>{"displayProfileRegistryVersion mismatch: file has \"2\", app has \"1\""});
}

TEST(TemplateArtifact, ExportsNamesAndMembers) {
  json templ = userCategory();
  // Null members must behave like absent ones: description disappears from the written category,
  // and the null packId is replaced by "user-" plus the slug.
  templ["description"] = nullptr;
  templ["displayProfile"] = nullptr;
  templ["displayBindings"] = nullptr;
  templ["packId"] = nullptr;
  templ["source"] = "user";
  const auto file = exportCategoryTemplateFile(templ);
  EXPECT_EQ(file.fileName, "pet-record.obxtpl");
  EXPECT_EQ(file.mediaType, "application/vnd.obx.template+json");
  const json written = json::parse(file.text);
  EXPECT_EQ(written["packId"], "user-pet-record");
  EXPECT_EQ(written["version"], "2.0.0");
  EXPECT_FALSE(written.contains("displayProfileRegistryVersion"));
  EXPECT_FALSE(written["categories"][0].contains("description"));
  EXPECT_NO_THROW(parseTemplateArtifact(written));

  try {
    // A bundle needs a display profile to make its preset from; with the profile still null the
    // export has to throw.
    exportTemplateBundleFile(templ);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Template has no display chrome to export as a bundle");
  }
  templ["displayProfile"] = "paymentCard";
  // The single binding names the field "notes", and the bundle's preset must list exactly that
  // field as recommended.
  templ["displayBindings"] = json::array({{{"slot", "title"}, {"field", "notes"}}});
  const auto bundle = exportTemplateBundleFile(templ);
  EXPECT_EQ(bundle.fileName, "pet-record-bundle.obxtpl");
  const json bundleJson = json::parse(bundle.text);
  EXPECT_EQ(bundleJson["packId"], "user-pet-record-bundle");
  EXPECT_EQ(bundleJson["displayProfilePresets"][0]["presetId"], "pet-record-chrome");
  EXPECT_EQ(bundleJson["displayProfilePresets"][0]["label"], "Pet record chrome");
  EXPECT_EQ(bundleJson["displayProfilePresets"][0]["recommendedFields"], json::array({"notes"}));
  // The same category export that left out the profile version above has to write it once the
  // template has a profile.
  EXPECT_EQ(exportCategoryTemplateFile(templ).text.find("displayProfileRegistryVersion") != std::string::npos, true);

  const auto preset = exportDisplayPresetFile(chromePreset());
  EXPECT_EQ(preset.fileName, "p1.obxtpl");
  const json presetJson = json::parse(preset.text);
  EXPECT_EQ(presetJson["packId"], "user-preset-p1");
  EXPECT_EQ(presetJson["version"], "1.0.0");
}

// The file text is byte for byte what Python writes for the same object.
TEST(TemplateArtifact, FileTextEqualsPythonJsonDumps) {
  json templ = userCategory();
  // Covers the kinds of character a JSON writer treats differently: tab, quote, backslash, a
  // two-byte and a four-byte UTF-8 character, and a control character. The \x01 stands last
  // because a hex escape would take in any hex digits after it.
  templ["description"] = "Tab\there \"quoted\" \\ \u00e9 \U0001F436 \x01";
  const auto file = exportCategoryTemplateFile(templ);
  const std::string path = ::testing::TempDir() + "/obx_artifact.obxtpl";
  {
    // The inner scope closes and flushes the file before Python opens it; binary mode keeps the
    // line ends as written.
    std::ofstream out(path, std::ios::binary);
    out << file.text;
  }
  // Python parses our text and writes it again with an indent of 2 and non-ASCII characters left
  // as they are. It keeps the member order it read, so this compares spacing and escapes, not the
  // order of members.
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1],encoding=\"utf-8\").read(); "
      "sys.stdout.buffer.write(json.dumps(json.loads(t), indent=2, ensure_ascii=False).encode())' " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) python.append(buffer, n);
  // A nonzero status means Python could not be run or rejected the text; stopping here avoids a
  // misleading text difference below.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(file.text, python);
}

}  // namespace
}  // namespace obx::core::templates
