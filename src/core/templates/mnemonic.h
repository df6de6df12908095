// The recovery-phrase check of wallet records: BIP39 with the English word list (2048 words in
// their standard order), 12, 15, 18, 21 or 24 words, and the checksum of the first bits of the
// entropy's SHA-256. Phrases are kept in one canonical form: lower-case words, single spaces.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::templates {

struct MnemonicValidationResult {
  bool valid = false;
  std::optional<std::string> errorCode;         // "invalid_word_count", "unknown_word", "invalid_checksum"
  std::optional<std::string> normalizedPhrase;  // for valid phrases and checksum failures
  std::size_t wordCount = 0;
};

const std::vector<std::string>& bip39EnglishWords();
std::vector<std::string> splitMnemonicWords(std::string_view text);
bool isValidMnemonicWordCount(std::size_t count);
std::string normalizeMnemonicPhrase(std::string_view text);
MnemonicValidationResult validateMnemonicPhrase(std::string_view text);

// The catalogue key of the payload's phrase problem ("assets.form.crypto.invalidMnemonic..."), or
// nothing when its `mnemonic` is blank (or not text) or valid.
std::optional<std::string> checkMnemonicField(const nlohmann::json& payload);
// The payload with its `mnemonic` in canonical form; unchanged when blank.
nlohmann::json normalizeMnemonicInPayload(const nlohmann::json& payload);

}  // namespace obx::core::templates
