/*
 * Runs a table of texts through the four require functions and compares the code thrown with the
 * one expected. codeOf turns a refusal into its code and a pass into "", so accepted and refused
 * texts share one table and one comparison. Each size limit is tested on both sides: the last
 * length that passes and the first that fails.
 */
#include "core/util/text_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace obx::core {
namespace {

// The code a check throws, or "" when the text passes.
std::string codeOf(const std::function<void()>& check) {
  // Another exception type is not caught here; it ends the test, and the remaining cases do not
  // run.
  try {
    check();
  } catch (const Error& error) {
    return error.code();
  }
  return "";
}

// The fill constructor of std::string repeats a single byte, so a two-byte character needs this:
// 127 times é is 254 bytes, 128 times is 256.
std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(TextLimits, EachCheckRefusesWithItsCodeAtItsLimit) {
  struct Case {
    const char* name;
    std::function<void(std::string_view)> check;
    std::string text;
    std::string code;
  };
  const std::string e = "\xC3\xA9";  // é: two bytes
  // Texts with a NUL give their length, since a bare literal would stop there: "a\0b.png" would
  // become "a", a valid name. The C1 literal is split because b is a hex digit and would join the
  // escape before it.
  const std::vector<Case> cases = {
      {"title at the limit", requireTitleWithinLimit, std::string(255, 't'), ""},
      {"title one byte over", requireTitleWithinLimit, std::string(256, 't'), kTitleTooLong},
      {"title of 127 two-byte characters", requireTitleWithinLimit, repeat(e, 127), ""},
      {"title of 128 two-byte characters", requireTitleWithinLimit, repeat(e, 128), kTitleTooLong},
      {"file name", requireValidFileName, "scan.pdf", ""},
      {"file name at the limit", requireValidFileName, std::string(251, 'f') + ".pdf", ""},
      {"file name over the limit", requireValidFileName, std::string(252, 'f') + ".pdf", kFileNameInvalid},
      {"empty file name", requireValidFileName, "", kFileNameInvalid},
      {"absolute path", requireValidFileName, "/etc/passwd", kFileNameInvalid},
      {"relative path", requireValidFileName, "../../etc/passwd", kFileNameInvalid},
      {"back-slash", requireValidFileName, "a\\b.png", kFileNameInvalid},
      {"NUL", requireValidFileName, std::string("a\0b.png", 7), kFileNameInvalid},
      {"escape sequence", requireValidFileName, "\x1b[31mred.png", kFileNameInvalid},
      {"C1 control", requireValidFileName, "a\xC2\x9B" "b.png", kFileNameInvalid},
      {"not UTF-8", requireValidFileName, "a\xFF.png", kFileNameInvalid},
      {"dot-dot", requireValidFileName, "..", kFileNameInvalid},
      {"non-Latin name", requireValidFileName, "\xE6\x96\x87\xE4\xBB\xB6.pdf", ""},
      {"uuid", requireWellFormedId, "0b9e7c36-5f0a-4d7e-9a4e-1b2c3d4e5f60", ""},
      {"vault id", requireWellFormedId, "v1Abc", ""},
      {"id at the limit", requireWellFormedId, std::string(128, 'i'), ""},
      {"id over the limit", requireWellFormedId, std::string(129, 'i'), kIdInvalid},
      {"empty id", requireWellFormedId, "", kIdInvalid},
      {"id with a space", requireWellFormedId, "a b", kIdInvalid},
      {"id with a path", requireWellFormedId, "../x", kIdInvalid},
      {"id with NUL", requireWellFormedId, std::string("a\0", 2), kIdInvalid},
      {"label at the limit", requireLabelWithinLimit, std::string(200, 'l'), ""},
      {"label over the limit", requireLabelWithinLimit, std::string(201, 'l'), kLabelTooLong},
  };
  for (const auto& c : cases) {
    // All cases fail on this one line, so the name tells which it was.
    EXPECT_EQ(codeOf([&] { c.check(c.text); }), c.code) << c.name;
  }
}

}  // namespace
}  // namespace obx::core
