// The UI build embedded in the executable: one Brotli stream per file keyed by URL path, and the CSP
// hashes its pages need. The table is generated at build time from web/build by obx-embed-web and is
// constant for the life of the process.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace obx::host {

struct EmbeddedFile {
  std::string_view path;    // "/index.html", "/_app/version.json", ...
  std::string_view brotli;  // the file as one Brotli stream
  std::size_t size;         // decompressed size in bytes
};

struct EmbeddedPageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // the page's inline scripts, in document order
};

struct EmbeddedTable {
  std::span<const EmbeddedFile> files;              // sorted by path
  std::span<const std::string_view> scriptHashes;   // one "'sha256-...'" per script file
  std::span<const EmbeddedPageHashes> pageHashes;   // sorted by path; HTML pages with inline scripts
};

// The table of this build.
const EmbeddedTable& embeddedWebFiles();

}  // namespace obx::host
