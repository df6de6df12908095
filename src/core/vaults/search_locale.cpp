// The process's segmentation locale; apart from the word rules so that those build without the
// interface language's catalogues (the match-expression fuzz target compiles them alone).
#include <mutex>
#include <optional>

#include "core/i18n/translator.h"
#include "core/vaults/search_words.h"

namespace obx::core::vaults {
namespace {

std::mutex localeMutex;
std::optional<std::string> tokenizerLocale;  // set explicitly; else the interface language's

}  // namespace

void setSearchTokenizerLocale(std::string_view interfaceLanguage) {
  std::lock_guard lock(localeMutex);
  tokenizerLocale = searchSegmentLocale(interfaceLanguage);
}

std::string getSearchTokenizerLocale() {
  {
    std::lock_guard lock(localeMutex);
    if (tokenizerLocale) return *tokenizerLocale;
  }
  return searchSegmentLocale(i18n::translator().getUiLocale());
}

}  // namespace obx::core::vaults
