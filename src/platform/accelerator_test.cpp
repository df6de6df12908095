/*
 * Checks toGtkAccelerator against a table of input texts and expected outcomes. Successes and
 * refusals share one string column, with refusals marked by an "error: " prefix. A new case
 * therefore needs only a new row, and error wording is compared exactly.
 */
#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace obx::platform {
namespace {

TEST(Accelerator, TextsInGtkNotationOrRefused) {
  struct Case {
    const char* text;
    const char* expected;  // GTK text, or "error: <reason>"
  };
  // Besides plain translations, the rows pin the edges: '+' as the key, output order unlike input
  // order, F0 and F25 just outside the accepted range, and a two-byte UTF-8 key.
  const Case cases[] = {
      {"CommandOrControl+Shift+L", "<Control><Shift>l"},
      {"CmdOrCtrl+Shift+F", "<Control><Shift>f"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+N", "<Control>n"},
      {"cmdorctrl+w", "<Control>w"},
      {"Shift+Alt+Super+Ctrl+F12", "<Control><Shift><Alt><Super>F12"},
      {"Ctrl++", "<Control>plus"},
      {"Alt+PageDown", "<Alt>Page_Down"},
      {"F1", "F1"},
      {"", "error: empty accelerator"},
      {"Ctrl+", "error: invalid accelerator \"Ctrl+\": missing key"},
      {"Ctrl+Shift", "error: invalid accelerator \"Ctrl+Shift\": missing key"},
      {"Hyper+L", "error: invalid accelerator \"Hyper+L\": unknown modifier \"Hyper\""},
      {"Ctrl+Control+L", "error: invalid accelerator \"Ctrl+Control+L\": repeated modifier \"Control\""},
      {"Ctrl++L", "error: invalid accelerator \"Ctrl++L\": empty part"},
      {"Ctrl+F0", "error: invalid accelerator \"Ctrl+F0\": unknown key \"F0\""},
      {"Ctrl+F25", "error: invalid accelerator \"Ctrl+F25\": unknown key \"F25\""},
      {"Ctrl+\xc3\xa9", "error: invalid accelerator \"Ctrl+\xc3\xa9\": unknown key \"\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = toGtkAccelerator(c.text);
    // The streamed text names the failing row, and EXPECT_EQ lets the remaining rows still run.
    EXPECT_EQ(got ? got.value() : "error: " + got.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace obx::platform
