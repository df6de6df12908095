#include "web_embedder.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace obx::tools {
namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive search for an ASCII `needle` (given in lower case) from `from`.
std::size_t findNoCase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      if (lower(text[i + j]) != needle[j]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// A tag name ends at whitespace, "/", ">" or the end of the text.
bool endsTagName(std::string_view text, std::size_t at) {
  return at >= text.size() || isHtmlSpace(text[at]) || text[at] == '/' || text[at] == '>';
}

struct OpeningTag {
  std::size_t end = std::string_view::npos;  // index just past ">"
  bool hasSrc = false;
};

// Reads the attributes of a tag whose name ends at `at`, up to and including its ">".
OpeningTag readAttributes(std::string_view html, std::size_t at) {
  OpeningTag tag;
  std::size_t i = at;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (isHtmlSpace(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t nameStart = i;
    while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::string name;
    for (std::size_t k = nameStart; k < i; ++k) name += lower(html[k]);
    if (name == "src") tag.hasSrc = true;
    while (i < html.size() && isHtmlSpace(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && isHtmlSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i];
        std::size_t close = html.find(quote, i + 1);
        if (close == std::string_view::npos) return tag;
        i = close + 1;
      } else {
        while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return tag;
}

std::string normaliseNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A C++ string literal body for arbitrary bytes. Octal escapes are always three digits so a
// following digit can never be read as part of them.
void appendLiteral(std::string& out, std::string_view bytes) {
  constexpr std::size_t kLineBytes = 96;
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % kLineBytes == 0) out += "\"\n\"";
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::string> inlineScripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", lt + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (findNoCase(html.substr(lt, 7), "<script", 0) != 0 || !endsTagName(html, lt + 7)) {
      i = lt + 1;
      continue;
    }
    OpeningTag tag = readAttributes(html, lt + 7);
    if (tag.end == std::string_view::npos) break;
    std::size_t close = tag.end;
    while (true) {
      close = findNoCase(html, "</script", close);
      if (close == std::string_view::npos || endsTagName(html, close + 8)) break;
      ++close;
    }
    if (close == std::string_view::npos) break;
    if (!tag.hasSrc) scripts.push_back(normaliseNewlines(html.substr(tag.end, close - tag.end)));
    i = close + 8;
  }
  return scripts;
}

std::string cspSha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64.data()),
                                                     static_cast<std::size_t>(written)));
}

std::string brotliCompress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<WebFile> readWebOutput(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(root)) {
    throw std::runtime_error(fmt::format("{} is not a directory", root.string()));
  }
  std::vector<WebFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) throw std::runtime_error(fmt::format("cannot read {}", entry.path().string()));
    files.push_back({"/" + entry.path().lexically_relative(root).generic_string(), std::move(bytes)});
  }
  std::sort(files.begin(), files.end(), [](const WebFile& a, const WebFile& b) { return a.path < b.path; });
  return files;
}

std::string generateTableSource(const std::vector<WebFile>& files, TableStats& stats) {
  stats = {};
  std::string out =
      "// Generated by obx-embed-web from the UI build output. Do not edit.\n"
      "#include \"host/embedded/embedded_table.h\"\n\n"
      "namespace obx::host {\nnamespace {\n\n";

  std::vector<std::string> scriptHashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const WebFile& file = files[i];
    std::string compressed = brotliCompress(file.bytes);
    stats.files += 1;
    stats.rawBytes += file.bytes.size();
    stats.compressedBytes += compressed.size();
    out += fmt::format("constexpr char kData{}[] =\n", i);
    appendLiteral(out, compressed);
    out += ";\n\n";
    if (endsWith(file.path, ".js")) scriptHashes.push_back(cspSha256(file.bytes));
    if (endsWith(file.path, ".html")) {
      std::vector<std::string> hashes;
      for (const std::string& script : inlineScripts(file.bytes)) hashes.push_back(cspSha256(script));
      if (!hashes.empty()) pages.emplace_back(file.path, std::move(hashes));
    }
  }

  auto literal = [](std::string_view text) {
    std::string s;
    appendLiteral(s, text);
    return s;
  };

  if (!files.empty()) {
    out += "constexpr EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out += fmt::format("    {{{}, {{kData{}, sizeof(kData{}) - 1}}, {}}},\n", literal(files[i].path), i, i,
                         files[i].bytes.size());
    }
    out += "};\n\n";
  }
  if (!scriptHashes.empty()) {
    out += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& hash : scriptHashes) out += fmt::format("    {},\n", literal(hash));
    out += "};\n\n";
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out += fmt::format("constexpr std::string_view kPage{}Hashes[] = {{\n", p);
    for (const std::string& hash : pages[p].second) out += fmt::format("    {},\n", literal(hash));
    out += "};\n\n";
  }
  if (!pages.empty()) {
    out += "constexpr EmbeddedPageHashes kPages[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
      out += fmt::format("    {{{}, kPage{}Hashes}},\n", literal(pages[p].first), p);
    }
    out += "};\n\n";
  }

  out += "}  // namespace\n\nconst EmbeddedTable& embeddedWebFiles() {\n  static constexpr EmbeddedTable kTable{";
  out += files.empty() ? "{}, " : "kFiles, ";
  out += scriptHashes.empty() ? "{}, " : "kScriptHashes, ";
  out += pages.empty() ? "{}" : "kPages";
  out += "};\n  return kTable;\n}\n\n}  // namespace obx::host\n";
  return out;
}

}  // namespace obx::tools
