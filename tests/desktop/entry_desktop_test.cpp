// First start of the real program in its desktop window under an X server: on an empty data folder
// the page provisions the passwordless default vault and shows it unlocked. The page's text is read
// through the bridge self-check, which answers again whenever open intents are announced (a second
// launch with a file makes that happen).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace obx::desktop_tests;

// The page texts the self-check reported so far, in order.
std::vector<std::string> pageTexts(const std::string& output) {
  std::vector<std::string> pages;
  for (const nlohmann::json& answer : selfChecks(output)) {
    // Change reports carry the text of a page still drawing; the answers to calls come after it settled.
    if (answer.is_object() && !isChangeReport(answer) && answer.contains("page") &&
        answer["page"].is_string()) {
      pages.push_back(answer["page"]);
    }
  }
  return pages;
}

// The default vaults of the local vault index file.
std::vector<nlohmann::json> defaultVaults(const fs::path& dataDir) {
  auto index = nlohmann::json::parse(readFile(dataDir / "obx" / "local-vault-index.json"), nullptr, false);
  std::vector<nlohmann::json> out;
  if (!index.is_object()) return out;
  for (const auto& [id, entry] : index.items()) {
    if (entry.is_object() && entry.value("vaultKind", "") == "default") out.push_back(entry);
  }
  return out;
}

class DesktopFirstStart : public DesktopProgramTest {
 protected:
  void SetUp() override { startIn("first-start"); }

  // A second launch with a backup file: the running window is told of open intents and its page
  // answers.
  void announceOpenIntent() {
    const fs::path file = root_ / "home.obxbackup";
    std::ofstream(file, std::ios::binary) << "backup";
    pid_t second = spawn({OBX_VAULT_BINARY, file.string()}, environment(), root_ / "second.log");
    waitFor([&] { return !running(second); }, 60s);
    stop(second);
  }
};

TEST_F(DesktopFirstStart, ProvisionsAndOpensTheDefaultVault) {
  const fs::path log = root_ / "program.log";
  program_ = spawn({OBX_VAULT_BINARY}, environment(), log);
  ASSERT_TRUE(waitFor([&] { return !pageTexts(readFile(log)).empty() || !running(program_); }, 120s))
      << readFile(log);
  ASSERT_TRUE(running(program_)) << readFile(log);

  bool provisioned = waitFor([&] { return !defaultVaults(root_ / "data").empty(); }, 20s);
  // The page answers again after the announced drain; its text then is the screen shown now.
  const std::size_t answers = pageTexts(readFile(log)).size();
  announceOpenIntent();
  waitFor([&] { return pageTexts(readFile(log)).size() > answers || !running(program_); }, 60s);
  const std::vector<std::string> pages = pageTexts(readFile(log));
  const std::string page = pages.empty() ? std::string() : pages.back();
  ASSERT_TRUE(provisioned) << page << "\n" << readFile(log);
  const std::vector<nlohmann::json> vaults = defaultVaults(root_ / "data");
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].value("displayName", ""), "Default");
  // The vault screen with its chrome: the vault's name and the lock action.
  EXPECT_NE(page.find("Default"), std::string::npos) << page;
  EXPECT_NE(page.find("Lock vault"), std::string::npos) << page;
  EXPECT_TRUE(running(program_)) << readFile(log);
}

}  // namespace
