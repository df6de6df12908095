/*
 * Switches the interface language through the command of a running program and checks that error
 * texts built elsewhere in the engine follow it. The steps build on each other: the refused switch
 * is judged against the German that the first one left in the shared translator.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "app/commands.h"
#include "app/running_program_for_tests.h"
#include "app/engine_startup.h"
#include "core/i18n/translator.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::app {
namespace {

using platform::Json;

TEST(I18nCommands, EngineTextsFollowThePageLanguage) {
  testing::RunningProgram program;
  auto invoke = [&](Json args) {
    return program.invoke("i18n.setUiLocale", std::move(args));
  };
  const std::string key = "settings.language.loadFailedOffline";

  const auto german = invoke({{"locale", "de"}});
  ASSERT_TRUE(german.ok) << german.value;
  EXPECT_EQ(german.value, true);
  EXPECT_EQ(std::string(core::i18n::catalogueError("offline", key).what()),
            core::i18n::translator().translateWithLocale("de", key));
  // Gives the comparison above its weight: with equal German and English texts it would pass even
  // if the switch had done nothing.
  EXPECT_NE(core::i18n::translator().translateWithLocale("de", key),
            core::i18n::translator().translateWithLocale("en", key));

  // An unknown language changes nothing; a missing argument is the bridge's argument error.
  EXPECT_EQ(invoke({{"locale", "pt"}}).value, false);
  EXPECT_EQ(core::i18n::translator().getUiLocale(), "de");
  const auto missing = invoke(Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.dump().find("missing required key locale"), std::string::npos) << missing.value;

  // The translator is reached without the program, so the test puts English back itself.
  EXPECT_EQ(invoke({{"locale", "en"}}).value, true);
  EXPECT_EQ(core::i18n::translator().getUiLocale(), "en");
}

}  // namespace
}  // namespace obx::app
