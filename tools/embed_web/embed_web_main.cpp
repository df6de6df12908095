// obx-embed-web <web-output-dir> <generated.cpp>: writes the embedded file table of the UI build.
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <fstream>

#include "web_embedder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: obx-embed-web <web-output-dir> <generated.cpp>\n");
    return 2;
  }
  try {
    const std::filesystem::path root = argv[1];
    const std::filesystem::path target = argv[2];
    auto files = obx::tools::readWebOutput(root);
    // An empty output folder counts as a failure, checked before anything is written so that an
    // existing target stays as it was.
    if (files.empty()) {
      fmt::print(stderr, "obx-embed-web: {} holds no files\n", root.string());
      return 1;
    }
    obx::tools::TableStats stats;
    std::string source = obx::tools::generateTableSource(files, stats);
    std::filesystem::path temp = target;
    // The temporary sits next to the target, so the rename stays within one directory and a failed
    // write never leaves a half-written target.
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << source;
      // The explicit flush makes a failed open or a full disk show up here; the destructor would
      // drop such an error.
      if (!out.flush()) {
        fmt::print(stderr, "obx-embed-web: cannot write {}\n", temp.string());
        return 1;
      }
    }
    std::filesystem::rename(temp, target);
    fmt::print("obx-embed-web: {} files, {} bytes, {} bytes as Brotli\n", stats.files, stats.rawBytes,
               stats.compressedBytes);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "obx-embed-web: {}\n", e.what());
    return 1;
  }
}
