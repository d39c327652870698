/*
 * Turns the common percentage into the one a given monitor gets. monitorPercent finds the first
 * matching entry, and ruledPercent passes the value through its curve, adds the offset and maps
 * the result into its limits. Nothing is kept between calls.
 */
#include "brightness/monitor_rules.h"

#include <algorithm>

#include "brightness/selector.h"

namespace brightness {

int limitPercent(int percent, int min, int max) { return min + (max - min) * percent / 100; }

int curvePercent(const std::vector<CurvePoint>& curve, int percent) {
  if (curve.empty()) return percent;
  if (percent <= curve.front().from) return curve.front().to;
  if (percent >= curve.back().from) return curve.back().to;
  // Needs no bound check: percent is below the last point's from here, so the loop stops there at
  // the latest. A one-point curve has already returned.
  std::size_t i = 1;
  while (curve[i].from < percent) ++i;
  const CurvePoint& a = curve[i - 1];
  const CurvePoint& b = curve[i];
  // a.to + (b.to - a.to) x (percent - a.from) / (b.from - a.from), rounded half up.
  const int span = b.from - a.from;
  const int rise = (b.to - a.to) * (percent - a.from);
  // Adding half the span before the division rounds. From (0,50) to (100,0), percent 25 gives rise
  // -1250, -2400 / 200 = -12, so 37.5 becomes 38.
  const int numerator = 2 * rise + span;
  const int denominator = 2 * span;
  // Floor division, so that a falling curve rounds its halves up too.
  const int step =
      numerator >= 0 ? numerator / denominator : -((-numerator + denominator - 1) / denominator);
  return a.to + step;
}

int ruledPercent(const MonitorLimits* entry, int percent, int offset) {
  int value = entry ? curvePercent(entry->curve, percent) : percent;
  // Clamped before the limits, so that 90 + 20 cannot push the result past the entry's max.
  value = std::clamp(value + offset, 0, 100);
  return entry ? limitPercent(value, entry->min, entry->max) : value;
}

bool matchesMonitor(const std::string& match, int index, const std::string& description,
                    bool exact) {
  return namesMonitor(match, index, description, exact);
}

const MonitorLimits* monitorRules(const std::vector<MonitorLimits>& limits, int index,
                                  const std::string& description, bool exact) {
  for (const MonitorLimits& entry : limits)
    if (matchesMonitor(entry.match, index, description, exact)) return &entry;
  return nullptr;
}

int monitorPercent(const std::vector<MonitorLimits>& limits, int percent, int index,
                   const std::string& description, bool exact, int offset) {
  return ruledPercent(monitorRules(limits, index, description, exact), percent, offset);
}

}  // namespace brightness
