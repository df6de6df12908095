// Test helper: runs the Web Crypto peer script (testdata/webcrypto_peer.mjs) under Node with a list
// of operations and returns its results. Binary values travel as standard Base64.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::crypto::testing {

inline std::string sourceDir() {
  const char* env = std::getenv("OBX_SOURCE_DIR");
#ifdef OBX_SOURCE_DIR
  return env ? env : OBX_SOURCE_DIR;
#else
  return env ? env : ".";
#endif
}

// Runs the ops; throws core::Error when Node fails or answers with something else than JSON.
// `script`: another peer script of the same request and answer form, relative to the source tree.
inline nlohmann::json runWebCryptoPeer(const nlohmann::json& ops,
                                       const std::string& script = "src/core/crypto/testdata/webcrypto_peer.mjs") {
  char path[] = "/tmp/obx-webcrypto-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw core::Error("mkstemp failed");
  {
    std::ofstream out(path);
    out << nlohmann::json{{"ops", ops}}.dump();
  }
  const std::string command = "node '" + sourceDir() + "/" + script + "' '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  }
  const int status = pipe ? pclose(pipe) : -1;
  std::remove(path);
  if (status != 0) throw core::Error("node failed (" + std::to_string(status) + "): " + output);
  return nlohmann::json::parse(output).at("results");
}

inline std::string b64(ByteView bytes) { return util::base64Encode(bytes); }
inline Bytes unb64(const nlohmann::json& text) { return util::base64Decode(text.get<std::string>()); }

}  // namespace obx::core::crypto::testing
