// The optional rules between a light reading's target and the value applied: a dead band
// that ignores small changes, a ramp that limits how fast the value moves, and a monitor's
// own floor and ceiling. Pure: every input is a parameter.
#pragma once

#include <cstdint>
#include <string>

namespace brightness {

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

// The percentage to apply for a new `target` (0..100) at `now` seconds. A target is taken
// when it differs from the last one taken by at least the dead band, or is 0 or 100; the
// value then moves towards it by at most ramp × the seconds since the last call. The
// first target is taken and applied as it is.
int smooth(Smoothing& state, int target, double now, const Hysteresis& rules);

// Takes `target` and applies it at once, as for a step the user asked for.
void jump(Smoothing& state, int target, double now);

// `percent` (0..100) mapped into [min, max]: min + (max - min) × percent / 100, truncating.
int limitPercent(int percent, int min, int max);

// True when a [[monitor]] match names the monitor at running index `index` with the
// (narrowed) description: the description, or the index as decimal text, exactly.
bool matchesMonitor(const std::string& match, int index, const std::string& description);

}  // namespace brightness
