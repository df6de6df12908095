/*
 * Worker threads share one io_context, a strand keeps core tasks from overlapping, and a work
 * guard keeps idle workers waiting.
 */
#include "platform/runtime.h"

#include <malloc.h>

#include <algorithm>

namespace obx::platform {

void configureProcessAllocator() { mallopt(M_ARENA_MAX, 1); }

Runtime::Runtime(std::size_t workers) : core_(asio::make_strand(io_)), guard_(io_.get_executor()) {
  // Zero workers would leave posted tasks with no thread to run them.
  workers = std::max<std::size_t>(1, workers);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::post(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::postCore(std::function<void()> task) { asio::post(core_, std::move(task)); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  // A second stop() finds this list empty.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace obx::platform
