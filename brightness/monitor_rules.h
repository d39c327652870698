// A monitor's own rules: the [[monitor]] entries that give a monitor a floor and a ceiling,
// and how an entry is matched to a monitor. Pure: every input is a parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brightness {

// A monitor's own floor and ceiling: its percentage is mapped into [min, max].
struct MonitorLimits {
  std::string match;  // a monitor's description, or its running index as decimal text
  std::int32_t min = 0;
  std::int32_t max = 100;
};

// `percent` (0..100) mapped into [min, max]: min + (max - min) × percent / 100, truncating.
int limitPercent(int percent, int min, int max);

// True when a [[monitor]] match names the monitor at running index `index` with the
// (narrowed) description: the description, or the index as decimal text, exactly. As for
// the selector, a description that lost characters in the narrowing (`exact` false) is
// never matched by its text.
bool matchesMonitor(const std::string& match, int index, const std::string& description,
                    bool exact = true);

// The percentage the monitor at `index` gets for `percent`: within the limits of the first
// entry that matches it, or `percent` itself when none does.
int monitorPercent(const std::vector<MonitorLimits>& limits, int percent, int index,
                   const std::string& description, bool exact);

}  // namespace brightness
