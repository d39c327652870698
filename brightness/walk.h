// Brightness requests and the walk over display and physical monitors: the request's clamp
// and repeat check, the walk with its lines, each monitor's maximum read once and kept with
// the monitor it was read from, the physical monitors held from one display monitor to the
// next, and the external tool for "-1".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brightness/monitor_list.h"
#include "brightness/monitor_rules.h"
#include "brightness/selector.h"
#include "platform/monitors/monitors.h"
#include "platform/process/clock.h"
#include "platform/shell/shell.h"

namespace brightness {

// A level someone else set, as the program adopts it: the level found in percent of the
// monitor's maximum, and the monitor's offset that follows.
struct ManualChange {
  int percent = 0;
  int offset = 0;
};

// Whether `found` (a level read from the monitor) differs from `lastSet` (the level the
// program set on it last) by at least one percent of `maximum`; if so, `offset` moved by
// that difference (rounded to whole percents, kept within -100..100). None when the
// program has set nothing (`lastSet` below 0) or the maximum is not known.
std::optional<ManualChange> manualChange(std::int64_t found, std::int64_t lastSet,
                                         std::int64_t maximum, int offset);

// The monitors' own offsets, by description.
using MonitorOffsets = std::map<std::string, int>;

// How often at most the level of a monitor whose reads are paced is read: seconds.
inline constexpr double kPacedLevelReadInterval = 60.0;

class MonitorWalk {
 public:
  MonitorWalk(platform::Monitors& monitors, platform::Shell& shell);
  // Releases the physical monitors still held.
  ~MonitorWalk();
  MonitorWalk(const MonitorWalk&) = delete;
  MonitorWalk& operator=(const MonitorWalk&) = delete;

  // Clamps to 0..100, drops a repeat of the last applied value, sets every physical monitor
  // the selector picks (within its own limits), and starts the external tool for "-1".
  void ApplyBrightness(const char* selector, int percent);
  // Walks the monitors with the request's lines and reads each one's range, setting
  // nothing and starting no tool; the last applied percentage stays as it was. Then prints
  // the monitor list (formatMonitorList): each physical monitor with its number, where it
  // is and its range, and the monitors that cannot be reached.
  void ListMonitors();
  // One display monitor of the walk: its physical monitors, their ranges and settings.
  // Nonzero to go on with the next display monitor.
  int OnEnumMonitor(platform::MonitorHandle monitor);

  // The monitors' own curves, floors and ceilings, first match first; none by default.
  void setMonitorLimits(std::vector<MonitorLimits> limits) { m_limits = std::move(limits); }

  // From now on, before each set a monitor's level is read (a paced one's at most every
  // kPacedLevelReadInterval seconds of `clock`), and a level someone else set becomes that
  // monitor's own offset, added to its later percentages after its curve. `offsets` are the ones a
  // former run kept; `save`, when given, keeps them all after each change. Off by default.
  void followManualChanges(platform::Clock& clock, MonitorOffsets offsets = {},
                           std::function<void(const MonitorOffsets&)> save = nullptr);
  const MonitorOffsets& monitorOffsets() const { return m_offsets; }

  // The clamped percentage of the last request that went through; -1 before the first.
  std::int32_t brightness() const { return m_brightness; }
  // Maximum brightness per running index, -1 where not read yet.
  const std::vector<std::int32_t>& maxBrightness() const { return m_maxBrightness; }
  // The physical monitors of the display monitor handled last, held open.
  std::uint32_t physicalMonitorCount() const { return m_physicalMonitorCount; }
  const platform::PHYSICAL_MONITOR* physicalMonitors() const { return m_physicalMonitors; }

 private:
  // The physical monitor whose maximum a cache entry holds: its display monitor, its
  // place behind it and its description. When another monitor comes to that running
  // index (one was plugged in, unplugged or moved), its range is read again.
  struct MonitorIdentity {
    platform::MonitorHandle display = 0;
    std::uint32_t place = 0;
    std::wstring description;
    bool operator==(const MonitorIdentity&) const = default;
  };

  // What the cache holds beside each maximum: the minimum read with it, and whether the
  // monitor gave no range and the fallback maximum stands in.
  struct RangeNote {
    std::int32_t minimum = 0;
    bool fallback = false;
  };

  // What is known of a monitor's level between the walks: what the walk set last (-1:
  // nothing yet) and when its last paced read was begun.
  struct LevelNote {
    std::int64_t lastSet = -1;
    std::optional<double> readStarted;
  };

  void releasePhysicalMonitors();
  void startTool(int percent);
  // Reads the monitor's level before a set and adopts a change someone else made; gives
  // the monitor's offset.
  int followedOffset(platform::PhysicalHandle monitor, int index, const std::string& description);

  platform::Monitors& m_monitors;
  platform::Shell& m_shell;
  std::int32_t m_brightness = -1;
  std::int32_t m_monitorIndex = 0;   // running index within the request under way
  const char* m_selector = nullptr;  // the request's selector, for its length
  // Grows past its first ten entries when more physical monitors are met.
  std::vector<std::int32_t> m_maxBrightness = std::vector<std::int32_t>(10, -1);
  std::vector<MonitorIdentity> m_maxBrightnessOf;  // beside m_maxBrightness, entry by entry
  std::vector<RangeNote> m_rangeNotes;             // the same
  std::uint32_t m_physicalMonitorCount = 0;
  platform::PHYSICAL_MONITOR* m_physicalMonitors = nullptr;
  bool m_listOnly = false;  // the walk under way sets nothing
  // What the list walk met: the physical monitors, and display monitors that failed.
  std::vector<ListedMonitor> m_listed;
  std::vector<platform::MonitorHandle> m_failedDisplays;
  // The request under way picked a monitor; without one, it says so.
  bool m_picked = false;
  std::vector<MonitorLimits> m_limits;
  // Following changes made by others: off while null.
  platform::Clock* m_followClock = nullptr;
  MonitorOffsets m_offsets;
  std::function<void(const MonitorOffsets&)> m_saveOffsets;
  std::vector<LevelNote> m_levelNotes;  // beside m_maxBrightness, entry by entry
};

// The display-monitor enumeration callback: `datum` is the MonitorWalk. A null datum stops
// the enumeration.
int MonitorEnumProc(platform::MonitorHandle monitor, platform::DcHandle dc,
                    platform::MonitorRect* rect, void* datum);

}  // namespace brightness
