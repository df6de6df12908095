/*
 * Answers a request for a micro-app's file with a status, headers and a body read fully into
 * memory. The path is percent-decoded once, split into vault, app and relative path, held against
 * the running scope and the name rules, and then walked down from the application-data folder one
 * descriptor at a time. A scope that does not match gives 403; a path or file that cannot be
 * served gives 404. Decoding has to come before the split and the checks, so that an encoded slash
 * or dot is judged in the form the file system would see.
 */
#include "core/microapps/micro_app_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/microapps/micro_app_manifest.h"

namespace obx::core::microapps {

namespace {

// Larger files are not served: no bundle entry may be larger (the bundle reader's limit).
constexpr off_t kMaxAssetBytes = 16 * 1024 * 1024;

// Owns one descriptor and closes it on scope exit, so the early returns of the walk leak nothing.
// Copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Decodes in a single pass: "%252E" becomes the text "%2E" and is not decoded again. A '+' stays a
// '+'.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the '%' sits at 1, and 1 + 2 reaches the size 3, so the
    // text is refused.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    const char hex[3] = {text[i + 1], text[i + 2], 0};
    const char c = static_cast<char>(std::strtol(hex, nullptr, 16));
    // A NUL would end the C string given to openat early: "index.html%00.js" would name index.html
    // there while its type was taken from "js".
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

MicroAppAssetResponse assetRefusal(int status) {
  MicroAppAssetResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = status == 403 ? "Forbidden" : "Not found";
  return response;
}

// Keeps empty segments, so "a//b" gives "a", "", "b" and "a/" gives "a", ""; the caller relies on
// this to refuse them.
std::vector<std::string> assetSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string microAppAssetContentType(std::string_view path) {
  // The last dot of the whole path counts, so "v1.2/readme" yields the extension "2/readme", which
  // matches no entry and falls through to the default.
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"webp", "image/webp"},                {"ico", "image/x-icon"},
      {"woff", "font/woff"},                 {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [name, type] : kTypes)
    if (ext == name) return type;
  return "application/octet-stream";
}

MicroAppAssetResponse serveMicroAppAsset(const std::filesystem::path& appDataDir,
                                         const std::optional<MicroAppAssetScope>& scope, std::string_view urlPath,
                                         std::string_view selfSource) {
  while (!urlPath.empty() && urlPath.front() == '/') urlPath.remove_prefix(1);
  const auto decoded = percentDecoded(urlPath);
  if (!decoded) return assetRefusal(404);
  const auto firstSlash = decoded->find('/');
  const auto secondSlash = firstSlash == std::string::npos ? std::string::npos : decoded->find('/', firstSlash + 1);
  // Both slashes are needed: "v1/demo" has only one and names no file.
  if (secondSlash == std::string::npos) return assetRefusal(404);
  const std::string vaultId = decoded->substr(0, firstSlash);
  const std::string appId = decoded->substr(firstSlash + 1, secondSlash - firstSlash - 1);
  const std::string relative = decoded->substr(secondSlash + 1);
  // With no scope this answers 403 before the app id or the relative path is looked at.
  if (!scope || scope->vaultId != vaultId) return assetRefusal(403);
  try {
    assertMicroAppStorageId(appId);
    assertMicroAppRelativePath(relative);
  } catch (const std::exception&) {
    return assetRefusal(404);
  }
  // Compared after the name rules, so a malformed id gives 404 and a well-formed id of another app
  // gives 403.
  if (scope->appId != appId) return assetRefusal(403);
  std::vector<std::string> components{"obx", "vaults", vaultId, "micro-apps", appId};
  for (auto& segment : assetSegments(relative)) components.push_back(std::move(segment));
  for (const auto& c : components)
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) return assetRefusal(404);

  // Every component below the application-data folder is opened without following links.
  auto dir = std::make_unique<Fd>(::open(appDataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->fd < 0) return assetRefusal(404);
  // Stops one short of the end, since the last component is the file and must not be opened as a
  // directory.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = std::make_unique<Fd>(::openat(dir->fd, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->fd < 0) return assetRefusal(404);
    dir = std::move(next);
  }
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging; the regular-file test then
  // turns it away. fstat looks at the opened descriptor and not at the name, so the file checked
  // is the file read.
  Fd file(::openat(dir->fd, components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxAssetBytes)
    return assetRefusal(404);
  MicroAppAssetResponse response;
  response.body.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < response.body.size()) {
    const ssize_t got = ::read(file.fd, response.body.data() + done, response.body.size() - done);
    // A read may return less than asked, hence the loop. Zero before the expected size means the
    // file shrank, and answering then would send a body padded with zero bytes.
    if (got <= 0) return assetRefusal(404);
    done += static_cast<std::size_t>(got);
  }
  const std::string type = microAppAssetContentType(relative);
  // Carries its own leading space, so it can be appended straight after 'self' and leaves the
  // policy well formed when empty.
  const std::string self = selfSource.empty() ? std::string() : " " + std::string(selfSource);
  // Pages may load their own folder's scripts, styles, images and fonts, and nothing from anywhere else,
  // and stay sandboxed (an opaque origin) even when opened outside their frame; other files carry a
  // policy that lets them do nothing when opened as a document.
  const std::string policy =
      type.rfind("text/html", 0) == 0
          ? "default-src 'none'; script-src 'self'" + self + "; style-src 'self'" + self +
                " 'unsafe-inline'; img-src 'self'" + self + " data: blob:; font-src 'self'" + self +
                "; media-src 'self'" + self + "; connect-src 'none'; frame-src 'none'; worker-src 'none'; "
                "object-src 'none'; form-action 'none'; base-uri 'none'; sandbox allow-scripts"
          : "default-src 'none'; sandbox";
  response.status = 200;
  response.headers = {{"Content-Type", type},
                      {"Content-Security-Policy", policy},
                      {"Access-Control-Allow-Origin", "*"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-store"},
                      {"Referrer-Policy", "no-referrer"}};
  return response;
}

}  // namespace obx::core::microapps
