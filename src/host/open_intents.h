// Open intents: files and links the program was asked to open (launch arguments, later a second
// launch), kept in a queue until the page drains it.
//
// An argument is trimmed; "file://" URLs naming a local ".obxbackup"/".obxshare"/".obxlegacy" file (ASCII case
// ignored) become file intents with their bytes read now, other "file://" URLs stay links;
// "obx:" and "http://localhost:" links (exact case) are links; a bare path of an accepted file is a
// file intent; everything else is dropped. A drain turns "file://" links into files read at that
// moment (or drops them when they name no local path). Bytes travel as standard Base64. The page may
// read back only a file that a drain handed it: any other path is refused as unreadable.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace obx::platform {
class Application;
}

namespace obx::host {

struct OpenIntentFile {
  std::string path;
  std::optional<std::string> contentsBase64;
  bool operator==(const OpenIntentFile&) const = default;
};
struct OpenIntentUrl {
  std::string url;
  bool operator==(const OpenIntentUrl&) const = default;
};
using OpenIntent = std::variant<OpenIntentUrl, OpenIntentFile>;

class OpenIntentQueue {
 public:
  // Appends the batch in order; an empty batch takes no lock.
  void enqueue(std::vector<OpenIntent> intents);
  // Takes the whole queue, leaving it empty.
  std::vector<OpenIntent> takeAll();
  // Remembers that a drain gave the page this file's path.
  void handOut(const std::string& path);
  bool wasHandedOut(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<OpenIntent> intents_;
  std::set<std::string> handedOut_;
};

bool isOpenIntentFile(std::string_view path);
// The local path a "file://" URL names: host empty or "localhost", percent-decoded path; nullopt for
// another host, a malformed URL or a path that cannot name a file.
std::optional<std::string> fileUrlToPath(std::string_view url);
std::optional<std::string> readFileBase64(const std::string& path);

std::optional<OpenIntent> parseOpenIntentArg(std::string_view argument);
std::vector<OpenIntent> collectOpenIntents(const std::vector<std::string>& arguments);

// {"urls": [..], "files": [{"path", "contentsBase64"?}]}, emptying the queue.
nlohmann::json drainPendingOpenIntents(OpenIntentQueue& queue);
// The file's bytes as Base64 when a drain of `queue` handed its path out; "Missing file path." /
// "Could not read file." (also for any path never handed out).
Result<std::string> readOpenIntentFile(const OpenIntentQueue& queue, std::string_view path);

// With the application (defined with the start-up): append to its queue; emit "obx-open-intents-ready"
// (payload null) to window "main", nothing when that window does not exist.
void enqueueOpenIntents(platform::Application& app, std::vector<OpenIntent> intents);
void emitOpenIntentsReady(platform::Application& app);

}  // namespace obx::host
