/*
 * Runs the countdown on timers whose handles are zero while nothing is pending. Each callback
 * zeroes its own handle first, so cancelAll() does not cancel a timer that has already fired.
 * Activity, a new hold, the last release and a lapse all restart through reset(), which arms
 * either the lapse timer or the warning and idle pair, not both.
 */
#include "core/session/idle_auto_lock.h"

namespace obx::core::session {

IdleAutoLockTimer::IdleAutoLockTimer(TimerService& timers, std::function<void()> changed, std::function<void()> idle)
    : timers_(timers), changed_(std::move(changed)), idle_(std::move(idle)) {}

// The scheduled callbacks capture `this`, so none may outlive the object.
IdleAutoLockTimer::~IdleAutoLockTimer() { cancelAll(); }

void IdleAutoLockTimer::reset() {
  cancelAll();
  hideWarning();
  if (holds_ > 0) {
    armLapse();
    return;
  }
  warningTimer_ = timers_.schedule(kIdleAutoLock - kAutoLockWarning, [this] {
    warningTimer_ = 0;
    showWarning();
  });
  idleTimer_ = timers_.schedule(kIdleAutoLock, [this] {
    idleTimer_ = 0;
    if (idle_) idle_();
  });
}

void IdleAutoLockTimer::clear() {
  holds_ = 0;
  ++generation_;
  cancelAll();
  hideWarning();
}

std::uint64_t IdleAutoLockTimer::hold() {
  ++holds_;
  reset();
  return generation_;
}

void IdleAutoLockTimer::release(std::uint64_t generation) {
  // A hold taken in generation 1 and released after clear() or a lapse has moved to 2 is dropped
  // here, so it cannot take away a newer holder's count.
  if (generation != generation_ || holds_ == 0) return;
  --holds_;
  // The countdown starts from the end of the last batch.
  if (holds_ == 0) reset();
}

void IdleAutoLockTimer::armLapse() {
  lapseTimer_ = timers_.schedule(kIdleAutoLock, [this] {
    lapseTimer_ = 0;
    holds_ = 0;
    ++generation_;
    reset();
  });
}

void IdleAutoLockTimer::cancelAll() {
  for (auto* handle : {&warningTimer_, &idleTimer_, &tickTimer_, &lapseTimer_}) {
    if (*handle != 0) timers_.cancel(*handle);
    *handle = 0;
  }
}

void IdleAutoLockTimer::showWarning() {
  if (tickTimer_ != 0) timers_.cancel(tickTimer_);
  // Rounds up to whole ticks: (30000 + 1000 - 1) / 1000 gives 30.
  secondsLeft_ = static_cast<int>((kAutoLockWarning + kAutoLockTick - std::chrono::milliseconds(1)) / kAutoLockTick);
  warningVisible_ = true;
  tickTimer_ = timers_.schedule(kAutoLockTick, [this] { tick(); });
  if (changed_) changed_();
}

void IdleAutoLockTimer::tick() {
  tickTimer_ = 0;
  if (secondsLeft_ > 0) --secondsLeft_;
  if (secondsLeft_ > 0) tickTimer_ = timers_.schedule(kAutoLockTick, [this] { tick(); });
  if (changed_) changed_();
}

void IdleAutoLockTimer::hideWarning() {
  if (tickTimer_ != 0) timers_.cancel(tickTimer_);
  tickTimer_ = 0;
  const bool wasShown = warningVisible_ || secondsLeft_ != 0;
  warningVisible_ = false;
  secondsLeft_ = 0;
  // Silent when nothing was showing, so frequent resets do not notify the listener each time.
  if (wasShown && changed_) changed_();
}

}  // namespace obx::core::session
