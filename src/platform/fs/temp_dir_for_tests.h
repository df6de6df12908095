// A fresh directory under the system temp folder for one test, removed afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace obx::platform::testing_support {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // Memory-backed when available: the tests flush often and need not wait for a disk.
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path();
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) root = "/dev/shm";
    path_ = root /
            ("obx-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace obx::platform::testing_support
