/*
 * Pins what callers rely on in Result and core::Error: the error side of a success reads as empty
 * strings, the value side of a failure throws, and a code survives the move from one Result type
 * to another.
 */
#include "core/util/result.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx {
namespace {

TEST(Result, CarriesValueOrErrorText) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_EQ(good.error(), "");

  Result<int> bad = fail("Command x not found");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Command x not found");
  EXPECT_THROW((void)bad.value(), std::logic_error);

  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> refused = fail("no");
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(refused.errorCode(), "");
}

TEST(Result, KeepsAnErrorsCodeWhenHandedOn) {
  Result<int> locked = fail("database_locked", "database is locked");
  EXPECT_EQ(locked.error(), "database is locked");
  EXPECT_EQ(locked.errorCode(), "database_locked");
  // failure() yields the ErrorText itself, which converts into a Result of another value type;
  // rebuilding it with fail(locked.error()) would keep the text but drop the code.
  Result<std::string> handedOn = locked.failure();
  EXPECT_EQ(handedOn.errorCode(), "database_locked");
  EXPECT_EQ(handedOn.error(), "database is locked");
  Result<int> good = 3;
  EXPECT_EQ(good.errorCode(), "");
}

TEST(Error, KeepsCodeAndMessage) {
  core::Error e("vault_locked", "The vault is locked.");
  EXPECT_EQ(e.code(), "vault_locked");
  EXPECT_STREQ(e.what(), "The vault is locked.");
  EXPECT_EQ(core::Error("plain").code(), "");
}

}  // namespace
}  // namespace obx
