// Feeds arbitrary bytes to the payload blob decoder (strict and lenient) and the length walker,
// against the program's field registry and one of the templates it carries (chosen by the first
// byte). Failures must be PayloadBlobError or CbfBinaryError, and a walked length never exceeds
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/codec/payload_blob.h"
#include "core/templates/template_packs.h"
#include "core/templates/template_registry.h"

using namespace obx::core::codec;
namespace templates = obx::core::templates;

namespace {

const std::vector<std::vector<TemplateField>>& programTemplateFields() {
  static const std::vector<std::vector<TemplateField>> fields = [] {
    std::vector<std::vector<TemplateField>> out;
    for (const auto& row : templates::builtinResolvedTemplates()) out.push_back(templates::codecTemplateFields(row));
    for (const auto& pack : templates::listBundledOptionalPacks())
      for (const auto& category : pack.manifest["categories"])
        out.push_back(templates::codecTemplateFields(category));
    return out;
  }();
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& registry = templates::fieldTypeRegistry();
  const auto& choices = programTemplateFields();
  const obx::ByteView input(data, size);
  PayloadBlobExpectation expectation;
  expectation.payloadKind = size > 0 ? data[0] : 1;
  expectation.templateFields = choices[size > 0 ? data[0] % choices.size() : 0];
  for (bool strict : {true, false}) {
    expectation.strictExtensions = strict;
    try {
      (void)decodePayloadBlob(registry, expectation, input);
    } catch (const PayloadBlobError&) {
    } catch (const CbfBinaryError&) {
    }
  }
  try {
    if (payloadBlobLength(registry, input) > size) std::abort();
  } catch (const PayloadBlobError&) {
  } catch (const CbfBinaryError&) {
  }
  return 0;
}
