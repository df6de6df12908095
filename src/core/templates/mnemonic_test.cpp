/*
 * Checks the phrase validator against published phrases, hand-made bad input and Python's mnemonic
 * package. The first tests use fixed phrases to pin down acceptance, canonical form, refusal codes
 * and the payload helpers. The last one runs Python scripts through a pipe, splits their output
 * into lines and compares these with the validator's own answers. It needs /usr/bin/python3 with
 * that package and a writable /tmp.
 */
#include "core/templates/mnemonic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace obx::core::templates {
namespace {

// Returns only what the script prints, not its exit status. A script that fails before printing
// gives an empty string, which the callers notice through their comparisons of content and size.
std::string runPython(const std::string& program) {
  const std::string script = "/tmp/obx-mnemonic-" + std::to_string(::getpid()) + ".py";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(script) << program;
  // If popen gives null, the read loop is skipped and unique_ptr does not call pclose.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("/usr/bin/python3 " + script).c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  std::remove(script.c_str());
  return out;
}

// A final newline adds no empty last entry: "a\nb\n" gives two lines. The size checks below rely
// on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Mnemonic, PublishedVectors) {
  // Phrases of 12, 18 and 24 words from both ends of the list. In the first, eleven zero words and
  // seven zero bits leave four checksum bits, 0011, so the last word is number 3, "about".
  const char* valid[] = {
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "legal winner thank year wave sausage worth useful legal winner thank yellow",
      "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
      "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon "
      "abandon abandon abandon agent",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
      "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
  };
  for (const char* phrase : valid) {
    const auto result = validateMnemonicPhrase(phrase);
    EXPECT_TRUE(result.valid) << phrase;
    // The inputs are already canonical, so they must come back unchanged; a missing normalised
    // phrase would fail here too.
    EXPECT_EQ(result.normalizedPhrase, phrase);
  }
}

TEST(Mnemonic, RefusalsAndCanonicalForm) {
  // Mixes outer spaces, a tab, a doubled space, newlines and capitals, so splitting and
  // lower-casing are tested together.
  const auto messy = validateMnemonicPhrase(
      "  LEGAL winner\tthank  year\nwave sausage worth useful legal winner thank YELLOW \n");
  EXPECT_TRUE(messy.valid);
  EXPECT_EQ(messy.normalizedPhrase,
            "legal winner thank year wave sausage worth useful legal winner thank yellow");
  EXPECT_EQ(messy.wordCount, 12u);

  // Eleven words, one short of the smallest accepted count.
  EXPECT_EQ(validateMnemonicPhrase(
                "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about")
                .errorCode,
            "invalid_word_count");
  EXPECT_EQ(
      validateMnemonicPhrase(
          "notaword abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about")
          .errorCode,
      "unknown_word");
  // The count is checked before any word is looked up.
  EXPECT_EQ(validateMnemonicPhrase("xx xx xx xx xx xx xx xx xx xx xx xx xx").errorCode, "invalid_word_count");
  // Twelve known words, so only the checksum can fail: the last word ends in the bits 0000 where
  // 0011 is needed.
  const auto checksum = validateMnemonicPhrase(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon");
  EXPECT_EQ(checksum.errorCode, "invalid_checksum");
  EXPECT_TRUE(checksum.normalizedPhrase);
  // Blank text counts as valid, so an unfilled phrase is not reported as an error.
  EXPECT_TRUE(validateMnemonicPhrase("   ").valid);
}

TEST(Mnemonic, PayloadHelpers) {
  EXPECT_FALSE(checkMnemonicField({{"mnemonic", "  "}}));
  EXPECT_FALSE(checkMnemonicField({{"mnemonic", 12}}));
  EXPECT_FALSE(checkMnemonicField({{"walletName", "x"}}));
  EXPECT_EQ(checkMnemonicField({{"mnemonic", "one two"}}), "assets.form.crypto.invalidMnemonicWordCount");
  // Twelve times "zoo" ends in the checksum bits 1111, while this entropy needs 0101, which is
  // "wrong".
  EXPECT_EQ(checkMnemonicField({{"mnemonic", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo"}}),
            "assets.form.crypto.invalidMnemonicChecksum");
  EXPECT_EQ(checkMnemonicField({{"mnemonic", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrongg"}}),
            "assets.form.crypto.invalidMnemonicWord");
  const nlohmann::json blank = {{"mnemonic", " "}, {"walletName", "w"}};
  EXPECT_EQ(normalizeMnemonicInPayload(blank), blank);
  // Normalising does not validate: two words are too few for a phrase, yet they are still put in
  // canonical form.
  EXPECT_EQ(normalizeMnemonicInPayload({{"mnemonic", "ZOO  Zoo"}, {"walletName", "w"}}),
            (nlohmann::json{{"mnemonic", "zoo zoo"}, {"walletName", "w"}}));
}

// python3-mnemonic (Debian) as the oracle: the same word list, its generated phrases valid for us,
// and single-word changes judged alike.
TEST(Mnemonic, AgreesWithPythonMnemonic) {
  const auto oracleWords =
      lines(runPython("from mnemonic import Mnemonic\nprint('\\n'.join(Mnemonic('english').wordlist))\n"));
  // Compares order as well as content, since a word's position is its 11-bit value.
  EXPECT_EQ(oracleWords, bip39EnglishWords());
  // Stops the test here on a short list, because the replacement below indexes up to 2047.
  ASSERT_EQ(bip39EnglishWords().size(), 2048u);

  // The fixed seed repeats the same phrases on each run. The entropy sizes cover all the accepted
  // lengths: 128 bits plus 4 of checksum make 12 words, 256 plus 8 make 24.
  const auto phrases = lines(
      runPython("import random\nfrom mnemonic import Mnemonic\nm = Mnemonic('english')\nrandom.seed(5)\n"
                "for i in range(200):\n"
                "    bits = random.choice([128, 160, 192, 224, 256])\n"
                "    print(m.to_mnemonic(bytes(random.getrandbits(8) for _ in range(bits // 8))))\n"));
  ASSERT_EQ(phrases.size(), 200u);
  std::string changed;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    EXPECT_TRUE(validateMnemonicPhrase(phrases[i]).valid) << phrases[i];
    auto words = splitMnemonicWords(phrases[i]);
    // Moves both the place and the new word with i: for i = 30 in a 12-word phrase, word 6 becomes
    // list entry 1110. The changed phrase can still have a matching checksum, so the oracle
    // decides the expected verdict.
    words[i % words.size()] = bip39EnglishWords()[(i * 37) % 2048];
    std::string phrase;
    for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
    changed += phrase + "\n";
  }
  const std::string changedFile = "/tmp/obx-mnemonic-changed-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(changedFile) << changed;
  const auto verdicts =
      lines(runPython("from mnemonic import Mnemonic\nm = Mnemonic('english')\n"
                      "for line in open('" +
                      changedFile + "').read().splitlines():\n    print(1 if m.check(line) else 0)\n"));
  std::remove(changedFile.c_str());
  const auto changedPhrases = lines(changed);
  // Guards the paired indexing below and catches a Python run that printed too little.
  ASSERT_EQ(verdicts.size(), changedPhrases.size());
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    EXPECT_EQ(validateMnemonicPhrase(changedPhrases[i]).valid, verdicts[i] == "1") << changedPhrases[i];
}

}  // namespace
}  // namespace obx::core::templates
