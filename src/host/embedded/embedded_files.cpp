/*
 * Turns a request path into a response from a table of Brotli-compressed files. serveEmbedded
 * normalises the path, finds the file by binary search, decompresses it and picks the content type
 * from the stored path. For HTML it also parses the policy into directives, swaps the nonce
 * placeholders in the body, adds the matching nonces and the hashes, and writes the policy back as
 * a header. Body and header must come from the same pass, because a nonce works only when both
 * carry the same value.
 */
#include "host/embedded/embedded_files.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace obx::host {
namespace {

constexpr std::string_view kScriptNonceToken = "__HOST_SCRIPT_NONCE__";
constexpr std::string_view kStyleNonceToken = "__HOST_STYLE_NONCE__";
constexpr std::string_view kMainPage = "/index.html";

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<Directive> parsePolicy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The loop ends because the last segment sets `end` to the size, so `start` becomes size + 1. An
  // empty policy makes one pass and yields no directive.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = splitWords(policy.substr(start, end - start));
    // Blank segments are skipped, so ` default-src 'self';; ;img-src data: ` gives two directives,
    // not four.
    if (!words.empty()) {
      Directive directive{words.front(), {}};
      directive.sources.assign(words.begin() + 1, words.end());
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return directives;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative values other than
           // EOF, which a plain char may hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Finds a directive regardless of case, or appends an empty one. The first match is used, as
// browsers ignore later duplicates. A new entry does not inherit the sources of `default-src`. The
// reference is valid only until the vector grows again.
Directive& directiveNamed(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& d : directives) {
    if (sameName(d.name, name)) return d;
  }
  directives.push_back({std::string(name), {}});
  return directives.back();
}

std::string serialise(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& source : d.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// 128 random bits in standard Base64; empty if the generator fails.
std::string freshNonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  // 16 bytes encode to 24 characters, and EVP_EncodeBlock also writes a terminating NUL, hence 25.
  // `written` leaves the NUL out.
  std::array<unsigned char, 25> text{};
  int written = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
}

// Replaces every `token` in `page` with its own fresh nonce; returns the nonces in order, or nullopt if
// the random generator failed.
std::optional<std::vector<std::string>> replaceNonceTokens(std::string& page, std::string_view token) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(token, at)) != std::string::npos) {
    std::string nonce = freshNonce();
    if (nonce.empty()) return std::nullopt;
    page.replace(at, token.size(), nonce);
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

// Binary search, so `table.files` must be sorted by path in ascending byte order; in an unsorted
// table an existing file may be missed. The pointer refers to the table's own entry.
const EmbeddedFile* findFile(const EmbeddedTable& table, std::string_view path) {
  auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != table.files.end() && it->path == path ? &*it : nullptr;
}

const EmbeddedPageHashes* findPage(const EmbeddedTable& table, std::string_view path) {
  auto it = std::lower_bound(table.pageHashes.begin(), table.pageHashes.end(), path,
                             [](const EmbeddedPageHashes& p, std::string_view key) { return p.path < key; });
  return it != table.pageHashes.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the capacity of `out` and comes back as the number of bytes written. A stream that
  // holds more or less than the recorded size is treated as damaged.
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                        &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length check comes first because for a shorter text the subtraction would wrap and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

platform::WebResponse failure(int status, std::string_view text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

}  // namespace

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : kTypes) {
    // The order of the entries is free: `version.json` does not end in `.js`. The comparison is
    // case-sensitive.
    if (endsWith(path, extension)) return type;
  }
  return "application/octet-stream";
}

platform::WebResponse serveEmbedded(const EmbeddedTable& table, std::string_view path, std::string_view policy,
                                    const std::function<void(const std::string&)>& log) {
  std::string_view key = path;
  // `/docs/` becomes `docs` and is looked up as `/docs`, then as `/docs/index.html`. A lone `/` is
  // already emptied by this step, so the next one must check for empty again.
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::string lookup = key.empty() ? std::string(kMainPage) : "/" + std::string(key);

  const EmbeddedFile* file = findFile(table, lookup);
  if (!file) file = findFile(table, lookup + "/index.html");
  if (!file) {
    if (log) log(fmt::format("Asset `{}` not found; fallback to index.html", key));
    file = findFile(table, kMainPage);
    if (!file) return failure(404, "Not found");
  }

  std::optional<std::string> body = decompress(*file);
  if (!body) return failure(500, "The embedded file is damaged");

  platform::WebResponse response;
  // Uses the path of the file found, not the one requested, so `/docs` and fallback routes are
  // typed as HTML.
  response.headers.emplace_back("Content-Type", std::string(contentTypeFor(file->path)));
  if (endsWith(file->path, ".html")) {
    auto directives = parsePolicy(policy);

    std::vector<std::string> scriptSources;
    auto scriptNonces = replaceNonceTokens(*body, kScriptNonceToken);
    auto styleNonces = replaceNonceTokens(*body, kStyleNonceToken);
    if (!scriptNonces || !styleNonces) return failure(500, "No random nonce available");
    for (const std::string& nonce : *scriptNonces) scriptSources.push_back(fmt::format("'nonce-{}'", nonce));
    for (std::string_view hash : table.scriptHashes) scriptSources.emplace_back(hash);
    if (const EmbeddedPageHashes* page = findPage(table, file->path)) {
      for (std::string_view hash : page->hashes) scriptSources.emplace_back(hash);
    }
    if (!scriptSources.empty()) {
      auto& sources = directiveNamed(directives, "script-src").sources;
      sources.insert(sources.end(), scriptSources.begin(), scriptSources.end());
    }
    // Without placeholders `style-src` stays as configured. Browsers ignore 'unsafe-inline' once a
    // nonce is listed, and creating an empty directive would block all styles.
    if (!styleNonces->empty()) {
      auto& sources = directiveNamed(directives, "style-src").sources;
      for (const std::string& nonce : *styleNonces) sources.push_back(fmt::format("'nonce-{}'", nonce));
    }
    response.headers.emplace_back("Content-Security-Policy", serialise(directives));
  }
  response.body = std::move(*body);
  return response;
}

platform::WebResponse serveEmbedded(std::string_view path, std::string_view policy) {
  return serveEmbedded(embeddedWebFiles(), path, policy, [](const std::string& record) {
    fmt::print(stderr, "[obx::host::embedded] {}\n", record);
  });
}

platform::WebContentProvider embeddedContent(std::string policy) {
  // The lambda owns the policy, so the provider does not depend on the caller's string.
  return [policy = std::move(policy)](std::string_view path) { return serveEmbedded(path, policy); };
}

}  // namespace obx::host
