/*
 * Turns a light reading and the user's shift into the percentage to apply. nextTarget computes and
 * clamps the target, then returns it directly, jumps to it or smooths towards it, depending on the
 * rules and the cause. The caller keeps the Smoothing record from call to call.
 */
#include "brightness/target.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brightness/selector.h"

namespace brightness {

std::int32_t controlLaw(std::int32_t reading, std::int32_t shift) {
  // Reading 128 with shift -10 gives 50 - 10 = 40.
  const std::int64_t percent = static_cast<std::int64_t>(reading) * 100 / 255 + shift;
  if (percent > INT32_MAX) return INT32_MAX;
  if (percent < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(percent);
}

int nextTarget(Smoothing& state, std::int32_t reading, std::int32_t shift, double now,
               const Hysteresis& rules, TargetCause cause) {
  const int target = clampPercent(controlLaw(reading, shift));
  if (rules.deadband <= 0 && rules.ramp <= 0.0) return target;
  if (cause == TargetCause::user) {
    jump(state, target, now);
    return target;
  }
  return smooth(state, target, now, rules);
}

int smooth(Smoothing& state, int target, double now, const Hysteresis& rules) {
  if (!state.started) {
    jump(state, target, now);
    return target;
  }
  // Compared with the goal, not the last reading, so slow drift adds up: at goal 50 and dead band
  // 5, 54 is ignored and 55 taken.
  if (target != state.goal &&
      (std::abs(target - state.goal) >= rules.deadband || target == 0 || target == 100))
    state.goal = target;
  if (rules.ramp <= 0.0) {
    state.applied = state.goal;
  } else {
    const double step = rules.ramp * std::max(0.0, now - state.at);
    state.applied = state.applied < state.goal ? std::min<double>(state.goal, state.applied + step)
                                               : std::max<double>(state.goal, state.applied - step);
  }
  // Moved on even when nothing changed, or idle time would turn the next ramp into a leap.
  state.at = now;
  return static_cast<int>(std::lround(state.applied));
}

void jump(Smoothing& state, int target, double now) {
  state.started = true;
  state.goal = target;
  state.applied = target;
  state.at = now;
}

}  // namespace brightness
