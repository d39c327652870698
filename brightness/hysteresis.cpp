/*
 * Smooths a target in a record the caller owns, and maps or matches a monitor's own settings. The
 * first smooth call goes through jump, which seeds every field. Later calls settle the goal first,
 * then move the applied value towards it by the time elapsed.
 */
#include "brightness/hysteresis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace brightness {

int smooth(Smoothing& state, int target, double now, const Hysteresis& rules) {
  if (!state.started) {
    jump(state, target, now);
    return target;
  }
  if (target != state.goal &&
      (std::abs(target - state.goal) >= rules.deadband || target == 0 || target == 100))
    state.goal = target;
  if (rules.ramp <= 0.0) {
    state.applied = state.goal;
  } else {
    // A clock that steps back gives 0, not a move away from the goal. Ramp 10 over 0.25 s gives
    // 2.5.
    const double step = rules.ramp * std::max(0.0, now - state.at);
    state.applied = state.applied < state.goal ? std::min<double>(state.goal, state.applied + step)
                                               : std::max<double>(state.goal, state.applied - step);
  }
  state.at = now;
  return static_cast<int>(std::lround(state.applied));
}

void jump(Smoothing& state, int target, double now) {
  state.started = true;
  state.goal = target;
  state.applied = target;
  state.at = now;
}

int limitPercent(int percent, int min, int max) { return min + (max - min) * percent / 100; }

bool matchesMonitor(const std::string& match, int index, const std::string& description) {
  return match == description || match == std::to_string(index);
}

}  // namespace brightness
