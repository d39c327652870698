#include "brightness/monitor_rules.h"

#include "brightness/selector.h"

namespace brightness {

int limitPercent(int percent, int min, int max) { return min + (max - min) * percent / 100; }

bool matchesMonitor(const std::string& match, int index, const std::string& description,
                    bool exact) {
  return namesMonitor(match, index, description, exact);
}

int monitorPercent(const std::vector<MonitorLimits>& limits, int percent, int index,
                   const std::string& description, bool exact) {
  for (const MonitorLimits& entry : limits)
    if (matchesMonitor(entry.match, index, description, exact))
      return limitPercent(percent, entry.min, entry.max);
  return percent;
}

}  // namespace brightness
