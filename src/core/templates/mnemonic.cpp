/*
 * Splits, normalises and validates BIP-39 wallet phrases against the embedded English word list.
 * Validation turns each word into its 11-bit list position, joins the bits, and compares the
 * trailing checksum bits with the SHA-256 of the entropy before them. The two payload functions
 * apply this to a form's "mnemonic" field, one giving a message key and the other a rewritten
 * copy. The word list and its index are built on first use and then shared.
 */
#include "core/templates/mnemonic.h"

#include <cctype>
#include <map>

#include "core/crypto/crypto.h"
#include "core/templates/embedded_data.h"

namespace obx::core::templates {

namespace {

bool isWordSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lowerWord(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// Maps a word to its place in the list, and that place is the word's bit value, so the order of
// the word file must not change.
const std::map<std::string, int, std::less<>>& wordIndexes() {
  static const std::map<std::string, int, std::less<>> indexes = [] {
    std::map<std::string, int, std::less<>> out;
    const auto& words = bip39EnglishWords();
    for (std::size_t i = 0; i < words.size(); ++i) out.emplace(words[i], static_cast<int>(i));
    return out;
  }();
  return indexes;
}

// A missing or non-text field reads as empty, which the callers treat as no phrase entered.
std::string mnemonicText(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("mnemonic") || !payload["mnemonic"].is_string()) return "";
  return payload["mnemonic"].get<std::string>();
}

}  // namespace

const std::vector<std::string>& bip39EnglishWords() {
  // The file is split with the same function as phrases, so any white space may separate its
  // words.
  static const std::vector<std::string> words =
      splitMnemonicWords(embeddedTemplateData("bip39_english.txt").value_or(""));
  return words;
}

std::vector<std::string> splitMnemonicWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWordSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isWordSpace(text[i])) ++i;
    // Trailing white space leaves start at the end of the text, so no empty word is added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

bool isValidMnemonicWordCount(std::size_t count) {
  // Three words carry 33 bits, 32 of entropy and 1 of checksum, which is why the counts rise in
  // threes.
  return count == 12 || count == 15 || count == 18 || count == 21 || count == 24;
}

std::string normalizeMnemonicPhrase(std::string_view text) {
  std::string out;
  for (const std::string& word : splitMnemonicWords(text)) {
    if (!out.empty()) out.push_back(' ');
    out += lowerWord(word);
  }
  return out;
}

MnemonicValidationResult validateMnemonicPhrase(std::string_view text) {
  const std::vector<std::string> words = splitMnemonicWords(text);
  MnemonicValidationResult result;
  result.wordCount = words.size();
  if (words.empty()) {
    // An empty phrase is valid: the field is optional, and only entered text is judged.
    result.valid = true;
    result.normalizedPhrase = "";
    return result;
  }
  if (!isValidMnemonicWordCount(words.size())) {
    result.errorCode = "invalid_word_count";
    return result;
  }
  std::vector<bool> bits;
  bits.reserve(words.size() * 11);
  for (const std::string& word : words) {
    const auto found = wordIndexes().find(lowerWord(word));
    if (found == wordIndexes().end()) {
      result.errorCode = "unknown_word";
      return result;
    }
    // Highest bit first: position 5 is appended as 00000000101.
    for (int b = 10; b >= 0; --b) bits.push_back(((found->second >> b) & 1) != 0);
  }
  // For 12 words, 132 bits give 4 checksum bits and 128 of entropy, or 16 bytes; for 24 words, 264
  // bits give 8 and 256.
  const std::size_t checksumBits = bits.size() / 33;
  const std::size_t entropyBits = bits.size() - checksumBits;
  Bytes entropy(entropyBits / 8, 0);
  // Packs from the top of each byte: bit 9 sets 0x40 in byte 1.
  for (std::size_t i = 0; i < entropyBits; ++i)
    if (bits[i]) entropy[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  const Bytes digest = crypto::sha256(entropy);
  // The entropy is the wallet's secret, so this buffer is cleared, but only after the digest has
  // been taken from it.
  crypto::wipe(entropy);
  bool matches = true;
  for (std::size_t i = 0; i < checksumBits; ++i)
    if (((digest[i / 8] >> (7 - i % 8)) & 1) != static_cast<int>(bits[entropyBits + i])) matches = false;
  // Also filled in when the checksum fails, but not for a wrong word count or an unknown word.
  result.normalizedPhrase = normalizeMnemonicPhrase(text);
  result.valid = matches;
  if (!matches) result.errorCode = "invalid_checksum";
  return result;
}

std::optional<std::string> checkMnemonicField(const nlohmann::json& payload) {
  const std::string phrase = mnemonicText(payload);
  if (splitMnemonicWords(phrase).empty()) return std::nullopt;
  const MnemonicValidationResult result = validateMnemonicPhrase(phrase);
  if (result.valid) return std::nullopt;
  if (result.errorCode == "invalid_word_count") return "assets.form.crypto.invalidMnemonicWordCount";
  if (result.errorCode == "unknown_word") return "assets.form.crypto.invalidMnemonicWord";
  // Reached for the one error code left, the checksum mismatch.
  return "assets.form.crypto.invalidMnemonicChecksum";
}

nlohmann::json normalizeMnemonicInPayload(const nlohmann::json& payload) {
  const std::string phrase = mnemonicText(payload);
  // Returned unchanged, so a form without a phrase does not gain the key.
  if (splitMnemonicWords(phrase).empty()) return payload;
  nlohmann::json out = payload;
  // Rewrites without validating: a phrase of the wrong length is tidied too and left for
  // checkMnemonicField to refuse.
  out["mnemonic"] = normalizeMnemonicPhrase(phrase);
  return out;
}

}  // namespace obx::core::templates
