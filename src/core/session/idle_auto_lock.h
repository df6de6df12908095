// The idle auto-lock: after 270 s without activity a 30 s warning countdown starts (one tick per
// second, never below 0; the warning stays up at 0), and at 300 s the idle callback fires. reset()
// restarts the whole five minutes and hides the warning; clear() stops everything.
#pragma once

#include <chrono>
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

  bool warningVisible() const { return warningVisible_; }
  int warningSecondsLeft() const { return secondsLeft_; }

 private:
  void cancelAll();
  void showWarning();
  void tick();
  void hideWarning();

  TimerService& timers_;
  std::function<void()> changed_;
  std::function<void()> idle_;
  TimerService::Handle warningTimer_ = 0;
  TimerService::Handle idleTimer_ = 0;
  TimerService::Handle tickTimer_ = 0;
  bool warningVisible_ = false;
  int secondsLeft_ = 0;
};

}  // namespace obx::core::session
