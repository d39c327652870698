// Windows monitors: display monitors from user32's enumeration, physical monitors and
// their brightness from dxva2's monitor-configuration functions (DDC/CI).
#pragma once

#include <map>

#include "platform/monitors/monitors.h"

namespace platform {

class Dxva2Monitors final : public Monitors {
 public:
  int EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) override;
  int GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t* count) override;
  int GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                      PHYSICAL_MONITOR* monitors) override;
  int DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) override;
  int GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum, std::uint32_t* current,
                           std::uint32_t* maximum) override;
  int SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) override;
  // The display device name of the display monitor the physical monitor was obtained
  // from (GetMonitorInfoW's szDevice, "\\.\DISPLAY1"); empty when that is not known.
  std::string PhysicalMonitorLocation(PhysicalHandle monitor) override;
  // Every monitor here speaks DDC/CI, whose reads are slow: paced, each read made at once.
  LevelReads LevelReadsOf(PhysicalHandle /*monitor*/) override { return LevelReads::paced; }

 private:
  // The display monitor each open physical monitor was obtained from.
  std::map<PhysicalHandle, MonitorHandle> m_displayOf;
};

}  // namespace platform
