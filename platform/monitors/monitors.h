// The monitor-configuration layer: display monitors of the desktop and the physical
// monitors behind each, in the shape of the Windows monitor-configuration API. Every
// platform has one backend; results are nonzero for success, as the real API gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using MonitorHandle = std::uintptr_t;   // a display monitor
using PhysicalHandle = std::uintptr_t;  // an open physical monitor
using DcHandle = std::uintptr_t;        // a device context (always 0 here)

struct MonitorRect {
  long left, top, right, bottom;
};

inline constexpr int kPhysicalMonitorDescriptionSize = 128;

// One physical monitor: its open handle and its description, 128 wide characters.
// The description is NUL-terminated when it is shorter than the array, but a backend
// may fill all 128 characters, so readers never go past the array.
struct PHYSICAL_MONITOR {
  PhysicalHandle hPhysicalMonitor;
  wchar_t szPhysicalMonitorDescription[kPhysicalMonitorDescriptionSize];
};

// Called once per display monitor, synchronously, with the datum given to the
// enumeration. Returning 0 stops the enumeration.
using MonitorEnumCallback = int (*)(MonitorHandle monitor, DcHandle dc, MonitorRect* rect,
                                    void* datum);

// A monitor the system shows but that cannot be driven: where it is, what it is called,
// and why it cannot be reached (with the remedy, where there is one).
struct UnreachableMonitor {
  std::string location;     // "DP-2, i2c-4"
  std::string description;  // its EDID name, or empty
  std::string reason;       // "DDCRC_NULL_RESPONSE: ..."; "permission denied: ..."
};

// A read of a monitor's level made to notice a change someone else made: the level found,
// the monitor's maximum, and, when the backend keeps it (`lastSetKept`), the level the
// program had last set on it when it was read (-1: none yet). A backend that reads in the
// background keeps it; otherwise the caller's own record of its last set stands.
struct LevelReading {
  std::uint32_t current = 0;
  std::uint32_t maximum = 0;
  bool lastSetKept = false;
  std::int64_t lastSet = -1;
};

// How often a monitor's level is read for that: before every set (a panel's backlight, a
// simulated monitor: cheap), or paced, at most once a minute, because each read holds a
// slow bus (a DDC/CI monitor).
enum class LevelReads { beforeEverySet, paced };

class Monitors {
 public:
  virtual ~Monitors() = default;

  virtual int EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) = 0;
  virtual int GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor,
                                                      std::uint32_t* count) = 0;
  virtual int GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                              PHYSICAL_MONITOR* monitors) = 0;
  virtual int DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) = 0;
  virtual int GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum,
                                   std::uint32_t* current, std::uint32_t* maximum) = 0;
  virtual int SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) = 0;

  // Beyond the monitor-configuration API, for the monitor list and the messages:
  // where an open physical monitor is (Linux: its connector and its bus or backlight
  // device, "DP-1, i2c-3"; Windows: the display device name), empty when not known;
  // and the monitors the last enumeration found but could not reach.
  virtual std::string PhysicalMonitorLocation(PhysicalHandle /*monitor*/) { return {}; }
  virtual std::vector<UnreachableMonitor> UnreachableMonitors() { return {}; }

  // Reading a monitor's level between the program's own sets. For a monitor read before
  // every set, ReadLevel reads it now (`start` is ignored) and is nonzero when it could.
  // For a paced one, `start` begins a read (unless one is under way), which a backend may
  // make in the background; the call gives the result of a read that has finished and
  // not been given yet (the one just begun, when it was made at once), nonzero only then.
  // A background read is made after the sets asked for before it; when it finds a level
  // other than the last set, that monitor's sets made after it are left out until its
  // result is given, so that the change is not overwritten before the caller has seen it.
  virtual LevelReads LevelReadsOf(PhysicalHandle /*monitor*/) { return LevelReads::beforeEverySet; }
  virtual int ReadLevel(PhysicalHandle monitor, bool start, LevelReading* reading) {
    if (LevelReadsOf(monitor) == LevelReads::paced && !start) return 0;
    std::uint32_t minimum = 0;
    if (!reading || !GetMonitorBrightness(monitor, &minimum, &reading->current, &reading->maximum))
      return 0;
    reading->lastSetKept = false;
    return 1;
  }
  // For a backend whose sets finish after SetMonitorBrightness returns: starts finding
  // the monitors (the program calls it as it starts, so that the first request finds
  // them found), and waits until every set made so far is done: a one-shot before it
  // exits; sensor mode, `timeoutMs` at most (below 0: no limit), before it puts the
  // camera back. Nothing to do for a backend that does everything at once.
  virtual void StartDetection() {}
  virtual void FinishPendingSets(int timeoutMs = -1) { (void)timeoutMs; }
};

}  // namespace platform
