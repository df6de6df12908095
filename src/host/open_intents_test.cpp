/*
 * Checks how launch arguments and file URLs become open intents and what happens to them later.
 * The tests follow the data: parseOpenIntentArg judges one argument, collectOpenIntents a whole
 * command line, OpenIntentQueue holds the result, drainPendingOpenIntents turns it into JSON, and
 * readOpenIntentFile serves paths that a drain gave out. The fixture writes small files with known
 * bytes for each test, so expected values contain real paths and Base64.
 */
#include "host/open_intents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/util/encoding.h"

namespace obx::host {
namespace {

namespace fs = std::filesystem;

class OpenIntentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test binaries that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("obx-open-intents-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write("Home.OBXBACKUP", "backup bytes");
    // The explicit length 8 is needed because the text starts with a zero byte, where a plain
    // literal would end.
    write("y.obxshare", std::string("\x00\xff share", 8));
    write("notes.txt", "text");
    write("kit.obxrecovery", "kit");
    write("with space.obxbackup", "spaced");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string b64(const std::string& bytes) { return util::base64Encode(asBytes(bytes)); }

  fs::path dir_;
};

// Flattens an intent to one line so that table rows compare as strings. "<unread>" marks a file
// without contents; a file that was read and is empty would end in a space instead.
std::string describe(const std::optional<OpenIntent>& intent) {
  if (!intent) return "<none>";
  if (const auto* url = std::get_if<OpenIntentUrl>(&*intent)) return "url " + url->url;
  const auto& file = std::get<OpenIntentFile>(*intent);
  return "file " + file.path + (file.contentsBase64 ? " " + *file.contentsBase64 : " <unread>");
}

TEST_F(OpenIntentsTest, ParsesLaunchArguments) {
  const std::string backup = path("Home.OBXBACKUP");
  const std::string share = path("y.obxshare");
  const std::string missing = path("gone.obxbackup");
  struct Case {
    std::string argument;
    std::string expected;
  };
  // Unicode spaces such as U+00A0 and U+3000 are trimmed like ordinary ones. The obx scheme must
  // be in lower case, while file extensions match in any case but have to come last, so
  // will.obxlegacy.txt is refused. A file URL with an accepted extension becomes a file with a
  // plain path; the recovery kit and the URL with another host stay URLs. A missing file is still
  // an intent, only without contents.
  const std::vector<Case> cases = {
      {backup, "file " + backup + " " + b64("backup bytes")},
      {share, "file " + share + " " + b64(std::string("\x00\xff share", 8))},
      {path("notes.txt"), "<none>"},
      {"/usr/bin/obx-vault", "<none>"},
      {"", "<none>"},
      {" \t\u00a0 ", "<none>"},
      {"  obx://share/abc  ", "url obx://share/abc"},
      {"\u3000obx:invite\u2003", "url obx:invite"},
      {"OBX://share/abc", "<none>"},
      {"http://localhost:5173/open?x=1", "url http://localhost:5173/open?x=1"},
      {"http://127.0.0.1:5173/open", "<none>"},
      {"https://localhost:5173/open", "<none>"},
      {"file://" + backup, "file " + backup + " " + b64("backup bytes")},
      {"file://localhost" + backup, "file " + backup + " " + b64("backup bytes")},
      {"file://" + dir_.string() + "/with%20space.obxbackup", "file " + path("with space.obxbackup") + " " + b64("spaced")},
      {"file://" + dir_.string() + "/x/../Home.OBXBACKUP", "file " + backup + " " + b64("backup bytes")},
      {"file://" + path("kit.obxrecovery"), "url file://" + path("kit.obxrecovery")},
      {"file://otherhost/share/a.obxbackup", "url file://otherhost/share/a.obxbackup"},
      {"file://", "url file://"},
      {missing, "file " + missing + " <unread>"},
      {"file://" + missing, "file " + missing + " <unread>"},
      {"relative/dir/a.ObxShare", "file relative/dir/a.ObxShare <unread>"},
      {".obxshare", "file .obxshare <unread>"},
      {"/home/me/Will.OBXLEGACY", "file /home/me/Will.OBXLEGACY <unread>"},
      {"/home/me/will.obxlegacy.txt", "<none>"},
      {dir_.string(), "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parseOpenIntentArg(c.argument)), c.expected) << c.argument;
}

TEST_F(OpenIntentsTest, FileUrlsToLocalPaths) {
  // Only an empty host or localhost gives a path. Escapes are decoded and dot segments resolved,
  // so /a/%2e%2E/b reads as /a/../b and ends as /b. An encoded slash or zero byte is refused, as
  // is a path without a file name, while the malformed %zz stays as written.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///home/a/b.obxbackup", "/home/a/b.obxbackup"},
      {"file://LOCALHOST/home/a", "/home/a"},
      {"file:///a%2fb", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a/b?q=1#frag", "/a/b"},
      {"file:///a/%2e%2E/b", "/b"},
      {"file:///a/", std::nullopt},
      {"file:///", std::nullopt},
      {"file://host/a", std::nullopt},
      {"file:///a/%zz", "/a/%zz"},
      {"http:///a", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(fileUrlToPath(url), expected) << url;
}

TEST_F(OpenIntentsTest, DrainTakesEverythingInOrderAndReadsFileUrls) {
  OpenIntentQueue queue;
  queue.enqueue(collectOpenIntents({"/usr/bin/obx-vault", "obx:first", path("Home.OBXBACKUP"),
                                    "file://" + path("kit.obxrecovery"), "file://", path("gone.obxshare"),
                                    "http://localhost:1/x"}));
  const nlohmann::json drained = drainPendingOpenIntents(queue);
  // The missing share is listed by path alone: the contentsBase64 key is left out, not set to
  // null.
  const nlohmann::json expected = {
      {"urls", {"obx:first", "http://localhost:1/x"}},
      {"files",
       {{{"path", path("Home.OBXBACKUP")}, {"contentsBase64", b64("backup bytes")}},
        {{"path", path("kit.obxrecovery")}, {"contentsBase64", b64("kit")}},
        {{"path", path("gone.obxshare")}}}},
  };
  EXPECT_EQ(drained, expected);
  const nlohmann::json empty = {{"urls", nlohmann::json::array()}, {"files", nlohmann::json::array()}};
  EXPECT_EQ(drainPendingOpenIntents(queue), empty);
}

TEST_F(OpenIntentsTest, ReadsBackOnlyFilesADrainHandedOut) {
  OpenIntentQueue queue;
  queue.enqueue(collectOpenIntents({path("Home.OBXBACKUP"), "file://" + path("notes.txt"), path("gone.obxbackup")}));
  // Called for its side effect: handing the paths out is what lets readOpenIntentFile accept them
  // below.
  drainPendingOpenIntents(queue);
  write("Home.OBXBACKUP", "newer bytes");
  struct Case {
    std::string path;
    std::string expected;
  };
  // Requests are trimmed, then have to match a handed-out path as spelled, so the "/./" form of a
  // known file is refused. Refusals use the same text as a handed-out file that is gone, so the
  // answer does not reveal whether some other file exists.
  const std::vector<Case> cases = {
      {"   ", "error: Missing file path."},
      {"", "error: Missing file path."},
      {"  " + path("Home.OBXBACKUP") + "\n", b64("newer bytes")},  // read at the request
      {path("notes.txt"), b64("text")},                          // a file URL's path, handed out as a file
      {path("gone.obxbackup"), "error: Could not read file."},
      // Never handed out: refused whatever they are.
      {"/etc/passwd", "error: Could not read file."},
      {"/proc/self/environ", "error: Could not read file."},
      {path("y.obxshare"), "error: Could not read file."},
      {dir_.string() + "/./Home.OBXBACKUP", "error: Could not read file."},
      {dir_.string(), "error: Could not read file."},
  };
  for (const Case& c : cases) {
    auto result = readOpenIntentFile(queue, c.path);
    EXPECT_EQ(result ? result.value() : "error: " + result.error(), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace obx::host
