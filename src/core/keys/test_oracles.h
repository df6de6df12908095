// Test helpers: run a real implementation (Node's Web Crypto, the openssl command) and read its
// output. Tests only.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace obx::core::keys::testing {

inline std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (status != 0) out = "(command failed: " + command + ")\n" + out;
  return out;
}

inline std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/obx-keys-" + std::to_string(::getpid()) + "-" + name;
}

// Runs an ES module under Node with `input` (JSON) as the global INPUT; the script prints one JSON
// value with console.log, which is returned parsed (a JSON null on failure, with the output kept
// in "error").
inline nlohmann::json runNode(const std::string& script, const nlohmann::json& input) {
  const std::string path = tempPath("oracle.mjs");
  {
    std::ofstream file(path);
    file << "const INPUT = " << input.dump() << ";\n"
         << "const subtle = globalThis.crypto.subtle;\n"
         << "const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');\n"
         << "const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));\n"
         << "const b64 = (b) => Buffer.from(new Uint8Array(b)).toString('base64');\n"
         << "const unb64 = (t) => new Uint8Array(Buffer.from(t, 'base64'));\n"
         << script << "\n";
  }
  const std::string out = runCommand("node " + path + " 2>&1");
  std::remove(path.c_str());
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json{{"error", out}};
  return parsed;
}

}  // namespace obx::core::keys::testing
