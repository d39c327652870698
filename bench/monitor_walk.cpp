// The time of one walk over many display monitors, as a brightness request makes it: the
// enumeration, and for each display monitor the count and record queries and the closing
// of its records. Once over the Linux backend on a generated sysfs tree of N connected
// connectors (no backlight, no libddcutil), once over the sim backend with N display
// monitors of one physical monitor each. A walk that reads every connector again for each
// display monitor grows with N²; one that reads them once grows with N.
//
// Prints one line per backend and size: "<backend> <N> <ms per walk>", the median of a few
// walks.
//
// Usage: monitor_walk [N...]   (default: 100 1000 5000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/monitors/linux/backend.h"
#include "platform/monitors/sim.h"
#include "platform/sim/journal.h"

namespace {

using Clock = std::chrono::steady_clock;

int walkOne(platform::MonitorHandle monitor, platform::DcHandle, platform::MonitorRect*,
            void* datum) {
  auto& monitors = *static_cast<platform::Monitors*>(datum);
  std::uint32_t count = 0;
  if (!monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &count)) return 0;
  std::vector<platform::PHYSICAL_MONITOR> records(count > 0 ? count : 1);
  if (!monitors.GetPhysicalMonitorsFromHMONITOR(monitor, count, records.data())) return 0;
  if (count > 0) monitors.DestroyPhysicalMonitors(count, records.data());
  return 1;
}

double medianWalk(platform::Monitors& monitors, int walks) {
  std::vector<double> ms;
  for (int i = 0; i < walks; ++i) {
    const auto start = Clock::now();
    monitors.EnumDisplayMonitors(walkOne, &monitors);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// class/drm with `n` connected DisplayPort connectors, each with an EDID and a mode.
std::string makeTree(int n) {
  std::string root = (std::filesystem::temp_directory_path() / "solmira-walk-XXXXXX").string();
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::filesystem::create_directories(root + "/class/backlight");
  for (int i = 0; i < n; ++i) {
    const std::string dir = root + "/class/drm/card0-DP-" + std::to_string(i + 1);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/status") << "connected\n";
    std::ofstream(dir + "/edid") << std::string(128, '\0');
    std::ofstream(dir + "/modes") << "1920x1080\n";
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 5000};

  for (const int n : sizes) {
    const std::string root = makeTree(n);
    {
      platform::LinuxMonitors monitors(
          {root, {"libsolmira-no-ddcutil.so"}, "unix:path=/nonexistent/solmira-bus"});
      std::printf("linux %d %.1f\n", n, medianWalk(monitors, 5));
    }
    std::filesystem::remove_all(root);

    std::vector<platform::sim::DisplaySpec> displays(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      displays[i].handle = 0x10001 + static_cast<std::uint64_t>(i);
      platform::sim::PhysicalSpec physical;
      physical.handle = 0x501 + static_cast<std::uint64_t>(i);
      physical.description = L"Sim Monitor";
      displays[i].physical.push_back(physical);
    }
    platform::sim::Journal journal("");
    platform::SteadyClock clock;
    platform::sim::SimMonitors monitors(std::move(displays), journal, clock);
    std::printf("sim %d %.1f\n", n, medianWalk(monitors, 5));
    std::fflush(stdout);
  }
  return 0;
}
