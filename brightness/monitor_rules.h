// A monitor's own rules: the [[monitor]] entries that give a monitor a curve, a floor and a
// ceiling, and how an entry is matched to a monitor. Pure: every input is a parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brightness {

// One point of a monitor's curve: the percentage the program computed, and the percentage
// this monitor gets for it (both 0..100).
struct CurvePoint {
  int from = 0;
  int to = 0;
  bool operator==(const CurvePoint&) const = default;
};

// A monitor's own rules: its curve (none when empty), then its floor and ceiling: its
// percentage is mapped into [min, max].
struct MonitorLimits {
  std::string match;  // a monitor's description, or its running index as decimal text
  std::int32_t min = 0;
  std::int32_t max = 100;
  std::vector<CurvePoint> curve = {};  // at least two points, `from` rising strictly
};

// `percent` through `curve`: linear between two points (rounded to the nearest whole
// percentage, halves up), the end point's value beyond either end. Without points,
// `percent` itself.
int curvePercent(const std::vector<CurvePoint>& curve, int percent);

// What a monitor gets for `percent` under its rules (`entry`, none when no entry matches)
// and its own offset: the curve, then the offset (the sum kept within 0..100), then the
// limits.
int ruledPercent(const MonitorLimits* entry, int percent, int offset);

// `percent` (0..100) mapped into [min, max]: min + (max - min) × percent / 100, truncating.
int limitPercent(int percent, int min, int max);

// True when a [[monitor]] match names the monitor at running index `index` with the
// (narrowed) description: the description, or the index as decimal text, exactly. As for
// the selector, a description that lost characters in the narrowing (`exact` false) is
// never matched by its text.
bool matchesMonitor(const std::string& match, int index, const std::string& description,
                    bool exact = true);

// The first entry that matches the monitor at `index`, or null.
const MonitorLimits* monitorRules(const std::vector<MonitorLimits>& limits, int index,
                                  const std::string& description, bool exact);

// The percentage the monitor at `index` gets for `percent`: through the curve and within
// the limits of the first entry that matches it, or `percent` itself when none does; its
// own `offset` is added after the curve.
int monitorPercent(const std::vector<MonitorLimits>& limits, int percent, int index,
                   const std::string& description, bool exact, int offset = 0);

}  // namespace brightness
