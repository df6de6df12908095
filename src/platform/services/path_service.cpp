/*
 * Works on POSIX paths as plain text and offers the results as commands. The helpers do not look
 * at the disk, so links are not followed and ".." simply removes the name before it; join and
 * resolve both finish in normalize. Only the commands and baseDirectory read the process's
 * surroundings: its working directory, environment and application identifier. Each command checks
 * its arguments first and answers a bad one with an error.
 */
#include <cstdlib>
#include <filesystem>

#include "platform/application.h"
#include "platform/services/core_services.h"

namespace obx::platform {

namespace path {

namespace {

// Splits at slashes and drops empty pieces: "/a//b/" gives "a" and "b". The views point into
// `text`, which must outlive them.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Keeps the last character, so "///" becomes "/" and the root is not lost.
std::string_view stripTrailingSlashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

// "/a/../../b/" gives "/b/", because nothing lies above the root, while "a/../../b" gives "../b".
// A path that cancels out, such as "a/..", gives ".".
std::string normalize(std::string_view text) {
  if (text.empty()) return ".";
  const bool absolute = text.front() == '/';
  const bool trailing = text.back() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : segments(text)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." already kept stands for a folder above the start, so it cannot be cancelled by the
      // next one.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  if (result.empty()) return absolute ? "/" : ".";
  // A trailing slash is kept, but the root does not get a second one.
  if (trailing && result != "/") result += '/';
  return result;
}

// A later part with a leading slash does not start over: "/a" and "/b" give "/a/b". With no parts,
// or only empty ones, the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

// Goes from the last part backwards and stops at the first absolute one, since earlier parts no
// longer matter: "/a", "/c", "d" give "/c/d". If none is absolute, cwd goes in front: "a", "../b"
// under "/w" give "/w/b".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (it->front() == '/') break;
  }
  if (resolved.empty() || resolved.front() != '/') {
    resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
  }
  std::string normal = normalize(resolved);
  // Unlike normalize, the result has no trailing slash, except for the root itself.
  return std::string(stripTrailingSlashes(normal));
}

// "/a/b/" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string dirname(std::string_view text) {
  if (text.empty()) return ".";
  text = stripTrailingSlashes(text);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Strips again for doubled slashes: "a//b" is cut to "a/" and then to "a".
  return std::string(stripTrailingSlashes(text.substr(0, slash)));
}

std::string basename(std::string_view text, std::string_view ext) {
  text = stripTrailingSlashes(text);
  if (text == "/") return "";
  const std::size_t slash = text.rfind('/');
  std::string_view base = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // The name must be longer than the ending, so ".txt" with the ending ".txt" stays whole, while
  // "b.txt" becomes "b".
  if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

// Looks at the last name only, so a dot in a folder does not count: "x.d/file" gives "".
// "a.tar.gz" gives ".gz".
std::string extname(std::string_view text) {
  const std::string base = basename(text);
  const std::size_t dot = base.rfind('.');
  // A leading dot marks a hidden file, not an ending: ".profile" gives "".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

// Only builds the text; no folder is created here.
std::optional<std::string> baseDirectory(std::string_view name, std::string_view identifier) {
  const std::string home = envOr("HOME", "/");
  const std::string id(identifier);
  if (name == "appData" || name == "appLocalData") return appDataDir(identifier);
  if (name == "appConfig") return envOr("XDG_CONFIG_HOME", home + "/.config") + "/" + id;
  if (name == "appCache") return envOr("XDG_CACHE_HOME", home + "/.cache") + "/" + id;
  if (name == "appLog") return appDataDir(identifier) + "/logs";
  if (name == "home") return home;
  if (name == "temp") return std::filesystem::temp_directory_path().string();
  return std::nullopt;
}

}  // namespace path

namespace {

using PathFunction = std::string (*)(std::string_view);

// Fits helpers that take just a path. basename has a second parameter, so its type does not match
// and it is registered by hand.
void addSingle(CommandTable& commands, const char* name, PathFunction function) {
  commands.sync(name, [function](Call& call) -> Result<Json> {
    auto text = call.args().text("path");
    if (!text) return fail(text.error());
    return Json(function(text.value()));
  });
}

}  // namespace

std::unique_ptr<HostService> makePathService() {
  auto service = std::make_unique<HostService>("path");
  CommandTable& commands = service->commands();
  addSingle(commands, "normalize", &path::normalize);
  addSingle(commands, "dirname", &path::dirname);
  addSingle(commands, "extname", &path::extname);
  commands.sync("basename", [](Call& call) -> Result<Json> {
    const Args args = call.args();
    auto text = args.text("path");
    if (!text) return fail(text.error());
    auto ext = args.optionalText("ext");
    if (!ext) return fail(ext.error());
    return Json(path::basename(text.value(), ext.value().value_or("")));
  });
  commands.sync("is_absolute", [](Call& call) -> Result<Json> {
    // An empty path is relative; the test for it must come first, as front() needs a character.
    auto text = call.args().text("path");
    if (!text) return fail(text.error());
    return Json(!text.value().empty() && text.value().front() == '/');
  });
  commands.sync("join", [](Call& call) -> Result<Json> {
    auto parts = call.args().textList("paths");
    if (!parts) return fail(parts.error());
    return Json(path::join(parts.value()));
  });
  commands.sync("resolve", [](Call& call) -> Result<Json> {
    auto parts = call.args().textList("paths");
    if (!parts) return fail(parts.error());
    // With an error code, a working directory that has been removed becomes an error answer
    // instead of an exception.
    std::error_code error;
    const std::string cwd = std::filesystem::current_path(error).string();
    if (error) return fail("the current directory cannot be read");
    return Json(path::resolve(parts.value(), cwd));
  });
  commands.sync("resolve_directory", [](Call& call) -> Result<Json> {
    const Args args = call.args();
    auto directory = args.text("directory");
    if (!directory) return fail(directory.error());
    auto below = args.optionalText("path");
    if (!below) return fail(below.error());
    auto base = path::baseDirectory(directory.value(), call.app.context().identifier);
    if (!base) return fail("unknown base directory: " + directory.value());
    // Without a path the base is returned as it stands, not normalized.
    if (!below.value() || below.value()->empty()) return Json(*base);
    // join places even a path with a leading slash under the base: "/x" gives the base followed by
    // "/x".
    return Json(path::join({*base, *below.value()}));
  });
  return service;
}

}  // namespace obx::platform
