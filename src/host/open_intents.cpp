/*
 * Turns launch arguments into file and link intents, queues them and hands them to the page as
 * JSON. collectOpenIntents classifies each argument, the queue holds the results under its mutex,
 * and drainPendingOpenIntents empties it. The drain also records each file path it gives out;
 * readOpenIntentFile serves only recorded paths, so a path must be drained before it can be read
 * back.
 */
#include "host/open_intents.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/util/encoding.h"

namespace obx::host {

using nlohmann::json;

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr const char* kMissingFilePath = "Missing file path.";
constexpr const char* kCouldNotReadFile = "Could not read file.";

// Unicode White_Space code points, as trimming uses them.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `at`; returns its length, or 0 for an ill-formed sequence.
std::size_t decodeAt(std::string_view text, std::size_t at, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4;
  // a stray continuation byte gives 0. The mask below keeps the payload bits: E2 80 89 starts as
  // 2, becomes 0x80, then 0x2009, a space that trimming removes.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  out = value;
  return length;
}

// The result is a view into the caller's text, which must outlive it. Trimming stops at ill-formed
// bytes and keeps them.
std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = decodeAt(text, 0, c);
    if (length == 0 || !isWhiteSpace(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    char32_t c = 0;
    const std::size_t length = decodeAt(text, start, c);
    // The decoded length must reach exactly to the end. For a space followed by a stray 0x80 it is
    // 1 while 2 bytes remain, so nothing is cut.
    if (length != text.size() - start || !isWhiteSpace(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// Only the text is folded, so the suffix must be given in lower case.
bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes valid %HH escapes; other '%' stay as they are, as URL parsing leaves them.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs both digits inside the text: "%41%zz%4" becomes "A%zz%4". The text is
    // decoded once, so "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Takes the segment before decoding, so "%2E%2e" counts as ".." instead of being decoded later
// into a name.
bool isDotSegment(std::string_view segment, bool twoDots) {
  std::string lowered;
  for (char c : segment) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (twoDots) return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
  return lowered == "." || lowered == "%2e";
}

std::optional<std::string> readFile(const std::string& path) {
  std::error_code error;
  // The error_code overload reports a missing path without throwing, and directories are refused
  // here too. An empty file is still a success with empty bytes.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

void OpenIntentQueue::enqueue(std::vector<OpenIntent> intents) {
  if (intents.empty()) return;
  std::lock_guard lock(mutex_);
  for (OpenIntent& intent : intents) intents_.push_back(std::move(intent));
}

std::vector<OpenIntent> OpenIntentQueue::takeAll() {
  std::lock_guard lock(mutex_);
  std::vector<OpenIntent> taken;
  // Swapping under the lock means an intent queued meanwhile falls into this drain or the next,
  // never both or neither.
  taken.swap(intents_);
  return taken;
}

void OpenIntentQueue::handOut(const std::string& path) {
  std::lock_guard lock(mutex_);
  // No method removes a path, so it stays readable for the queue's lifetime. Lookups compare the
  // exact string, not the file it leads to.
  handedOut_.insert(path);
}

bool OpenIntentQueue::wasHandedOut(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return handedOut_.count(path) != 0;
}

// Backups and share files, and legacy packages, which the executor's import page takes.
bool isOpenIntentFile(std::string_view path) {
  return endsWithIgnoringAsciiCase(path, ".obxbackup") || endsWithIgnoringAsciiCase(path, ".obxshare") ||
         endsWithIgnoringAsciiCase(path, ".obxlegacy");
}

std::optional<std::string> fileUrlToPath(std::string_view url) {
  if (!startsWith(url, kFileScheme)) return std::nullopt;
  std::string rest(url.substr(kFileScheme.size()));
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  const std::size_t slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only this machine's files have a local path.
  if (!host.empty() && host != "localhost") return std::nullopt;
  const std::string_view rawPath = slash == std::string::npos ? std::string_view() : std::string_view(rest).substr(slash);

  std::vector<std::string> segments;
  bool trailingDirectory = true;
  std::size_t start = 1;
  // The <= allows one more pass for the empty segment after a final slash: "/a/" ends with
  // trailingDirectory set and is refused, while the inner empty segment of "/a//b" is just
  // skipped.
  while (start <= rawPath.size()) {
    std::size_t end = rawPath.find('/', start);
    if (end == std::string_view::npos) end = rawPath.size();
    const std::string_view segment = rawPath.substr(start, end - start);
    if (isDotSegment(segment, true)) {
      if (!segments.empty()) segments.pop_back();
      trailingDirectory = true;
    } else if (isDotSegment(segment, false)) {
      trailingDirectory = true;
    } else if (segment.empty()) {
      trailingDirectory = end == rawPath.size();
    } else {
      std::string decoded = percentDecode(segment);
      // An escaped slash would add a path level after the segments were split, and a NUL would end
      // the path early in system calls, so either refuses the whole URL.
      if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
      segments.push_back(std::move(decoded));
      trailingDirectory = false;
    }
    start = end + 1;
  }
  if (segments.empty() || trailingDirectory) return std::nullopt;
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

std::optional<std::string> readFileBase64(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return util::base64Encode(asBytes(*bytes));
}

std::optional<OpenIntent> parseOpenIntentArg(std::string_view argument) {
  const std::string_view text = trimWhiteSpace(argument);
  if (text.empty()) return std::nullopt;
  // Tested before the bare-path case, since a URL ending in ".obxshare" would otherwise be taken
  // as a path. An accepted file that cannot be read still becomes an intent, without contents.
  if (startsWith(text, kFileScheme)) {
    if (auto path = fileUrlToPath(text); path && isOpenIntentFile(*path)) {
      return OpenIntent(OpenIntentFile{*path, readFileBase64(*path)});
    }
    return OpenIntent(OpenIntentUrl{std::string(text)});
  }
  if (startsWith(text, "obx:") || startsWith(text, "http://localhost:")) return OpenIntent(OpenIntentUrl{std::string(text)});
  if (isOpenIntentFile(text)) {
    const std::string path(text);
    return OpenIntent(OpenIntentFile{path, readFileBase64(path)});
  }
  return std::nullopt;
}

std::vector<OpenIntent> collectOpenIntents(const std::vector<std::string>& arguments) {
  std::vector<OpenIntent> intents;
  for (const std::string& argument : arguments) {
    if (auto intent = parseOpenIntentArg(argument)) intents.push_back(std::move(*intent));
  }
  return intents;
}

json drainPendingOpenIntents(OpenIntentQueue& queue) {
  json urls = json::array();
  json files = json::array();
  // The path is recorded even when contents are missing, so the page can try again through
  // readOpenIntentFile.
  const auto addFile = [&files, &queue](const std::string& path, const std::optional<std::string>& contents) {
    queue.handOut(path);
    json entry = {{"path", path}};
    if (contents) entry["contentsBase64"] = *contents;
    files.push_back(std::move(entry));
  };
  // takeAll has released the mutex before the loop body runs; handOut locks the same non-recursive
  // mutex and would deadlock otherwise.
  for (const OpenIntent& intent : queue.takeAll()) {
    if (const auto* file = std::get_if<OpenIntentFile>(&intent)) {
      addFile(file->path, file->contentsBase64);
      continue;
    }
    const std::string& url = std::get<OpenIntentUrl>(intent).url;
    if (startsWith(url, kFileScheme)) {
      if (auto path = fileUrlToPath(url)) addFile(*path, readFileBase64(*path));
    } else {
      urls.push_back(url);
    }
  }
  return json{{"urls", std::move(urls)}, {"files", std::move(files)}};
}

Result<std::string> readOpenIntentFile(const OpenIntentQueue& queue, std::string_view path) {
  const std::string trimmed(trimWhiteSpace(path));
  if (trimmed.empty()) return fail(kMissingFilePath);
  // The same answer as for a missing file, so the page learns nothing of files it was not given.
  if (!queue.wasHandedOut(trimmed)) return fail(kCouldNotReadFile);
  // Reads the file again, so the page gets its present bytes, not those captured with the intent.
  auto contents = readFileBase64(trimmed);
  if (!contents) return fail(kCouldNotReadFile);
  return *contents;
}

}  // namespace obx::host
