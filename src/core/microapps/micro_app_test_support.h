// Helpers shared by the micro-app tests: running the reference tools (openssl, node, python3, zip)
// in a scratch folder, a valid manifest to vary, and did:key identifiers for raw keys.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::microapps::testing {

// A scratch folder removed at the end of the test.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obx-microapps-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw Error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Runs a shell command; its standard output, or an Error when it fails (a missing tool fails the test).
inline std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw Error("popen failed: " + command);
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0) throw Error("command failed (" + std::to_string(status) + "): " + command + "\n" + out);
  return out;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string didKeyFor(std::uint8_t prefix0, std::uint8_t prefix1, ByteView key) {
  Bytes bytes{prefix0, prefix1};
  bytes.insert(bytes.end(), key.begin(), key.end());
  return "did:key:z" + util::base58btcEncode(bytes);
}

inline constexpr const char* kEntryHtml = "<!doctype html><title>t</title><script type=module src=./app.js></script>";

// A manifest that parses; tests change one member at a time.
inline nlohmann::json validManifest(const std::string& integrity) {
  return nlohmann::json{{"id", "demo-app"},
                        {"version", "1.0.0"},
                        {"sdkVersion", "1.0.0"},
                        {"publisher", "did:key:z6MkTestPublisher"},
                        {"permissions", {"vault:status", "items:list:note"}},
                        {"entry", {{"type", "iframe"}, {"path", "index.html"}, {"integrity", integrity}}},
                        {"minHostVersion", "0.0.1"},
                        {"routes", {{{"path", "/"}, {"label", "Demo"}}}}};
}

}  // namespace obx::core::microapps::testing
