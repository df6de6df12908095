// Test helper: runs a program text with an interpreter (and optional standard input) and returns
// what it printed; throws when the interpreter is missing or the program ends with an error, so an
// oracle never drops out silently.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/util/error.h"

namespace obx::core::otp::testing {

inline std::string runScript(const std::string& interpreter, const std::string& program, const std::string& suffix,
                             const std::string& input = "") {
  const std::string stem = "/tmp/obx-otp-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device()());
  const std::string script = stem + suffix;
  const std::string inputFile = stem + ".in";
  std::ofstream(script) << program;
  std::ofstream(inputFile) << input;
  FILE* raw = ::popen((interpreter + " " + script + " < " + inputFile).c_str(), "r");
  std::string out;
  int status = -1;
  if (raw != nullptr) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, raw)) > 0) out.append(buffer, n);
    status = ::pclose(raw);
  }
  std::remove(script.c_str());
  std::remove(inputFile.c_str());
  if (status != 0) throw core::Error(interpreter + " failed (" + std::to_string(status) + "): " + out.substr(0, 2000));
  return out;
}

}  // namespace obx::core::otp::testing
