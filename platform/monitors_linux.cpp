// Placeholder until the DRM, DDC/CI and backlight backend lands: no display monitors.
#include "platform/monitors_linux.h"

namespace platform {

// Succeeds without calling the callback, so a caller sees a desktop with no monitors, not a failed
// enumeration.
int LinuxMonitors::EnumDisplayMonitors(MonitorEnumCallback, void*) { return 1; }
int LinuxMonitors::GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle, std::uint32_t*) {
  // Failure; the count is left unwritten, so the caller must not use it.
  return 0;
}
int LinuxMonitors::GetPhysicalMonitorsFromHMONITOR(MonitorHandle, std::uint32_t,
                                                   PHYSICAL_MONITOR*) {
  return 0;
}
// Succeeds whatever is passed: this class opens no handles, so there is nothing to close.
int LinuxMonitors::DestroyPhysicalMonitors(std::uint32_t, PHYSICAL_MONITOR*) { return 1; }
int LinuxMonitors::GetMonitorBrightness(PhysicalHandle, std::uint32_t*, std::uint32_t*,
                                        std::uint32_t*) {
  return 0;
}
int LinuxMonitors::SetMonitorBrightness(PhysicalHandle, std::uint32_t) { return 0; }

}  // namespace platform
