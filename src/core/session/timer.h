// One-shot timers for the session's idle lock. The engine schedules them on its strand; tests use
// ManualTimers, whose clock only moves when told to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/util/error.h"

namespace obx::core::session {

class TimerService {
 public:
  using Handle = std::uint64_t;
  virtual ~TimerService() = default;
  // Runs `fn` once after `delay`, on the caller's strand. Handles are never 0.
  virtual Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Forgets a pending timer; unknown or finished handles are ignored.
  virtual void cancel(Handle handle) = 0;
};

// Forwards to the timers in use, which can be replaced while nothing is scheduled (the engine's
// strand once the program runs; a manual clock in tests). Without any, scheduling fails.
class TimerSlot : public TimerService {
 public:
  void use(std::shared_ptr<TimerService> timers) { timers_ = std::move(timers); }
  Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    if (!timers_) throw Error("The session's timers are not running.");
    return timers_->schedule(delay, std::move(fn));
  }
  void cancel(Handle handle) override {
    if (timers_) timers_->cancel(handle);
  }

 private:
  std::shared_ptr<TimerService> timers_;
};

// A clock that stands still until advance() moves it; due timers fire in time order (ties in
// scheduling order), each seeing the clock at its own due time.
class ManualTimers : public TimerService {
 public:
  Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const Handle handle = next_++;
    pending_.emplace(std::make_pair(now_ + delay, handle), std::move(fn));
    return handle;
  }
  void cancel(Handle handle) override {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.second == handle) {
        pending_.erase(it);
        return;
      }
    }
  }
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    while (!pending_.empty() && pending_.begin()->first.first <= until) {
      auto first = pending_.begin();
      now_ = first->first.first;
      auto fn = std::move(first->second);
      pending_.erase(first);
      fn();
    }
    now_ = until;
  }
  std::chrono::milliseconds now() const { return now_; }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  Handle next_ = 1;
  std::map<std::pair<std::chrono::milliseconds, Handle>, std::function<void()>> pending_;
};

}  // namespace obx::core::session
