// The cost of one brightness set on a DDC/CI monitor, through the Linux backend and the
// real libddcutil. Opens the physical monitors once (which loads the library and detects
// the displays), reads each one's range once, then makes N rounds of sets, each round
// setting every monitor to the next of two levels in turn, and times every call.
//
// Prints, one figure a line, in milliseconds:
//   open <ms>                      enumeration and opening of all physical monitors
//   range <ms> <ms>...             the range read of each monitor
//   set <median> <max> <count>     one SetMonitorBrightness call (the set is handed to
//                                  the monitor's bus: the call does not wait for it)
//   round <median> <max> <count>   one round: a set on every monitor, until each monitor
//                                  has its level
//
// Usage: ddc_set [N]   (run under solmira-vdev, or on a machine's own monitors)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/monitors/linux/backend.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Found {
  platform::Monitors* monitors;
  std::vector<platform::PHYSICAL_MONITOR> physical;
};

int collect(platform::MonitorHandle monitor, platform::DcHandle, platform::MonitorRect*,
            void* datum) {
  auto& found = *static_cast<Found*>(datum);
  std::uint32_t count = 0;
  if (!found.monitors->GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &count) || count == 0)
    return 1;
  std::vector<platform::PHYSICAL_MONITOR> records(count);
  if (found.monitors->GetPhysicalMonitorsFromHMONITOR(monitor, count, records.data()))
    found.physical.insert(found.physical.end(), records.begin(), records.end());
  return 1;
}

void printFigures(const char* name, const std::vector<double>& v) {
  std::printf("%s %.3f %.3f %zu\n", name, median(v), *std::max_element(v.begin(), v.end()),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [N]\n", argv[0]);
    return 2;
  }
  platform::LinuxMonitors monitors;
  Found found{&monitors, {}};

  const auto openStart = Clock::now();
  monitors.EnumDisplayMonitors(collect, &found);
  const double openMs = millisecondsSince(openStart);
  if (found.physical.empty()) {
    std::fprintf(stderr, "ddc_set: no physical monitors\n");
    return 1;
  }

  std::vector<std::uint32_t> maxima;
  std::vector<double> rangeMs;
  for (const platform::PHYSICAL_MONITOR& physical : found.physical) {
    std::uint32_t minimum = 0, current = 0, maximum = 0;
    const auto start = Clock::now();
    const int read =
        monitors.GetMonitorBrightness(physical.hPhysicalMonitor, &minimum, &current, &maximum);
    rangeMs.push_back(millisecondsSince(start));
    if (!read || maximum == 0) {
      std::fprintf(stderr, "ddc_set: a monitor's range could not be read\n");
      return 1;
    }
    maxima.push_back(maximum);
  }

  // Two levels, 30 % and 70 % of the range, so that every set changes the value.
  std::vector<double> setMs, roundMs;
  for (int r = 0; r < rounds; ++r) {
    const auto roundStart = Clock::now();
    for (std::size_t m = 0; m < found.physical.size(); ++m) {
      const std::uint32_t level = maxima[m] * (r % 2 == 0 ? 70 : 30) / 100;
      const auto start = Clock::now();
      if (!monitors.SetMonitorBrightness(found.physical[m].hPhysicalMonitor, level)) {
        std::fprintf(stderr, "ddc_set: a set failed\n");
        return 1;
      }
      setMs.push_back(millisecondsSince(start));
    }
    monitors.FinishPendingSets();
    roundMs.push_back(millisecondsSince(roundStart));
  }
  monitors.DestroyPhysicalMonitors(static_cast<std::uint32_t>(found.physical.size()),
                                   found.physical.data());

  std::printf("open %.3f\nrange", openMs);
  for (const double ms : rangeMs) std::printf(" %.3f", ms);
  std::printf("\n");
  printFigures("set", setMs);
  printFigures("round", roundMs);
  return 0;
}
