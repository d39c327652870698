// Linux monitors: DRM connectors as display monitors.
#pragma once

#include "platform/monitors.h"

namespace platform {

// A backend without state that finds no monitors. Enumerating and destroying succeed, while
// counting, fetching, reading and setting return 0 and leave their output arguments untouched, so
// callers must check the result before using them.
class LinuxMonitors final : public Monitors {
 public:
  int EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) override;
  int GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t* count) override;
  int GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                      PHYSICAL_MONITOR* monitors) override;
  int DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) override;
  int GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum, std::uint32_t* current,
                           std::uint32_t* maximum) override;
  int SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) override;
};

}  // namespace platform
