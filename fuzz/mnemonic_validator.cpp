// Feeds arbitrary text to the recovery-phrase check. It must answer for any text; a phrase it
// calls valid must stay valid, word for word, in its canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/templates/mnemonic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::templates;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const MnemonicValidationResult result = validateMnemonicPhrase(text);
  if (result.valid && result.wordCount > 0) {
    const MnemonicValidationResult again = validateMnemonicPhrase(*result.normalizedPhrase);
    if (!again.valid || again.normalizedPhrase != result.normalizedPhrase) std::abort();
  }
  (void)checkMnemonicField(nlohmann::json{{"mnemonic", text}});
  return 0;
}
