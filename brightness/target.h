// The target every monitor is driven to: the light reading through the control law, then
// the optional dead band that ignores small changes and the ramp that limits how fast the
// value moves. A monitor's own limits (monitor_rules.h) are applied to it per monitor by
// the walk. Pure: every input is a parameter.
#pragma once

#include <cstdint>

namespace brightness {

// reading × 100 / 255 + shift, the division truncating before the offset is added.
std::int32_t controlLaw(std::int32_t reading, std::int32_t shift);

struct Hysteresis {
  int deadband = 0;   // percentage points; 0 takes every target
  double ramp = 0.0;  // points a second; 0 moves at once
};

// What the rules remember between two targets.
struct Smoothing {
  bool started = false;
  int goal = 0;          // the last target taken
  double applied = 0.0;  // where the ramp stands
  double at = 0.0;       // seconds, when `applied` was last moved
};

// Why a new target is computed: a new light reading goes through the dead band and the
// ramp; a step the user asked for (the wheel) is taken at once.
enum class TargetCause { reading, user };

// The percentage (0..100) for every monitor from a light reading (0..255) and the user's
// offset at `now` seconds, under the rules. With no dead band and no ramp it is the
// control law's value clamped to 0..100, and `state` is left alone.
int nextTarget(Smoothing& state, std::int32_t reading, std::int32_t shift, double now,
               const Hysteresis& rules, TargetCause cause);

// The percentage to apply for a new `target` (0..100) at `now` seconds. A target is taken
// when it differs from the last one taken by at least the dead band, or is 0 or 100; the
// value then moves towards it by at most ramp × the seconds since the last call. The
// first target is taken and applied as it is.
int smooth(Smoothing& state, int target, double now, const Hysteresis& rules);

// Takes `target` and applies it at once, as for a step the user asked for.
void jump(Smoothing& state, int target, double now);

}  // namespace brightness
