// Turns the UI build output into a generated C++ source: every file as one Brotli stream (quality 11,
// 22-bit window) keyed by its URL path, the CSP hashes of every script file and the CSP hashes of the
// inline scripts of every HTML page. The generated source defines obx::host::embeddedWebFiles()
// (src/host/embedded/embedded_table.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace obx::tools {

// The text of every inline script element (one without a src attribute) of an HTML page, in document
// order, with line breaks normalised to "\n" as an HTML parser does before the browser hashes them.
std::vector<std::string> inlineScripts(std::string_view html);

// "'sha256-<Base64 of the SHA-256 digest of bytes>'", a CSP source expression.
std::string cspSha256(std::string_view bytes);

// One Brotli stream, quality 11, 22-bit window. Throws std::runtime_error if the encoder fails.
std::string brotliCompress(std::string_view bytes);

struct WebFile {
  std::string path;  // URL path: "/" + path relative to the output folder, "/" separated
  std::string bytes;
};

// Every regular file under `root`, sorted by path. Throws std::runtime_error on read errors.
std::vector<WebFile> readWebOutput(const std::filesystem::path& root);

struct TableStats {
  std::size_t files = 0;
  std::size_t rawBytes = 0;
  std::size_t compressedBytes = 0;
};

// The generated C++ source for `files` (which must be sorted by path).
std::string generateTableSource(const std::vector<WebFile>& files, TableStats& stats);

}  // namespace obx::tools
