// The asynchronous runtime: one io_context served by a small pool of worker threads, and the one
// strand on which every core command and core continuation runs (so core state needs no locks).
// Construction starts the workers; stop() (or destruction) stops the context, dropping tasks not yet
// run, and joins the workers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/asio.h"

namespace obx::platform {

// The process's allocator set for this program's shape: one strand does the engine's work, hopping
// between the pool's threads, so every allocation comes from one arena. With an arena per thread (the
// C library's default) the memory a large sync or import has freed on one worker is not reused by the
// other, and every batch faults its buffers in afresh. Call first thing in main(), before any thread.
void configureProcessAllocator();

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::strand<asio::io_context::executor_type>& coreStrand() { return core_; }

  void post(std::function<void()> task);
  void postCore(std::function<void()> task);

  // Idempotent; must not be called from a worker thread.
  void stop();

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace obx::platform
