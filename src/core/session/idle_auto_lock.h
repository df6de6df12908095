// The idle auto-lock: after 270 s without activity a 30 s warning countdown starts (one tick per
// second, never below 0; the warning stays up at 0), and at 300 s the idle callback fires. reset()
// restarts the whole five minutes and hides the warning; clear() stops everything.
//
// A running batch (an import, a job the user started) holds the session active: while any hold is
// on there is no countdown, and releasing the last one starts the whole five minutes from there. A
// holder that stops showing signs of life cannot keep the vault open: without a reset() for five
// minutes every hold lapses and the countdown starts. clear() drops every hold; a release of a hold
// taken before it is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/session/timer.h"

namespace obx::core::session {

inline constexpr std::chrono::milliseconds kIdleAutoLock{300000};
inline constexpr std::chrono::milliseconds kAutoLockWarning{30000};
inline constexpr std::chrono::milliseconds kAutoLockTick{1000};

class IdleAutoLockTimer {
 public:
  // `changed` is called whenever the warning's visibility or seconds change; `idle` when the time is up.
  IdleAutoLockTimer(TimerService& timers, std::function<void()> changed, std::function<void()> idle);
  ~IdleAutoLockTimer();
  IdleAutoLockTimer(const IdleAutoLockTimer&) = delete;
  IdleAutoLockTimer& operator=(const IdleAutoLockTimer&) = delete;

  void reset();
  void clear();
  // Answers the hold's generation, which its release gives back.
  std::uint64_t hold();
  void release(std::uint64_t generation);
  int holds() const { return holds_; }

  bool warningVisible() const { return warningVisible_; }
  int warningSecondsLeft() const { return secondsLeft_; }

 private:
  void cancelAll();
  void showWarning();
  void tick();
  void hideWarning();
  void armLapse();

  TimerService& timers_;
  std::function<void()> changed_;
  std::function<void()> idle_;
  TimerService::Handle warningTimer_ = 0;
  TimerService::Handle idleTimer_ = 0;
  TimerService::Handle tickTimer_ = 0;
  TimerService::Handle lapseTimer_ = 0;
  int holds_ = 0;
  std::uint64_t generation_ = 1;
  bool warningVisible_ = false;
  int secondsLeft_ = 0;
};

}  // namespace obx::core::session
