/*
 * Carries a brightness request to the physical monitors by enumerating display monitors through a
 * callback. ApplyBrightness and ListMonitors put the request into members, start the enumeration
 * and then act on what it left there. MonitorEnumProc hands each display monitor to OnEnumMonitor,
 * which opens its physical monitors, counts them with one running index and lists or sets them.
 * Ranges, identities and level notes sit in parallel vectors under that index and outlast a walk.
 * With following on, a level is read before it is overwritten, and a difference found becomes an
 * offset for the monitor rules.
 */
#include "brightness/walk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "brightness/selector.h"
#include "platform/text/text.h"

namespace brightness {

namespace {

// Handles are printed as "0x%X" of their low 32 bits.
unsigned low32(std::uintptr_t handle) { return static_cast<unsigned>(handle & 0xFFFFFFFFu); }

// "Physical monitor %i: \"%s\" (handle = 0x%X)\n", written whole through the text
// backend, so that a console shows every character of the description.
void printPhysicalMonitor(int index, const std::string& description, unsigned handle) {
  // The head fits exactly: 17 characters, up to 11 for the index, 3 more and the NUL make 32. The
  // description is joined as a string, so its length does not matter here.
  char head[32], tail[48];
  std::snprintf(head, sizeof head, "Physical monitor %i: \"", index);
  std::snprintf(tail, sizeof tail, "\" (handle = 0x%X)\n", handle);
  platform::text::writeOut(std::string(head) + description + tail);
}

}  // namespace

std::optional<ManualChange> manualChange(std::int64_t found, std::int64_t lastSet,
                                         std::int64_t maximum, int offset) {
  // The maximum is a divisor below, so 0 has to leave here.
  if (lastSet < 0 || maximum <= 0 || found == lastSet) return std::nullopt;
  // With maximum 255, last set 127 and found 153, 26 steps are 10.2 %, so the offset moves by 10
  // and the level is reported as 60 %. One step is 0.4 %, rounds to 0 and counts as no change.
  const long difference =
      std::lround(static_cast<double>(found - lastSet) * 100.0 / static_cast<double>(maximum));
  if (difference == 0) return std::nullopt;
  const long moved = std::clamp<long>(offset + difference, -100, 100);
  const long percent =
      std::lround(static_cast<double>(found) * 100.0 / static_cast<double>(maximum));
  return ManualChange{static_cast<int>(percent), static_cast<int>(moved)};
}

MonitorWalk::MonitorWalk(platform::Monitors& monitors, platform::Shell& shell)
    : m_monitors(monitors), m_shell(shell) {}

MonitorWalk::~MonitorWalk() { releasePhysicalMonitors(); }

void MonitorWalk::ApplyBrightness(const char* selector, int percent) {
  const int clamped = clampPercent(percent);
  if (clamped == m_brightness) return;
  // Stored before the walk because OnEnumMonitor takes the percentage from here. It is also what
  // the next request is compared with.
  m_brightness = clamped;
  m_monitorIndex = 0;
  m_selector = selector;
  m_picked = false;

  m_monitors.EnumDisplayMonitors(MonitorEnumProc, this);

  if (selectsAll(selector))
    startTool(clamped);
  else if (!m_picked)
    platform::text::writeErr(std::string("solmira: no monitor matches \"") + selector +
                             "\"; solmira --list shows them\n");
}

void MonitorWalk::ListMonitors() {
  m_monitorIndex = 0;
  m_selector = "";
  // Makes OnEnumMonitor collect entries and skip every set. It is cleared after the walk, or later
  // requests would set nothing.
  m_listOnly = true;
  m_listed.clear();
  m_failedDisplays.clear();
  m_monitors.EnumDisplayMonitors(MonitorEnumProc, this);
  m_listOnly = false;
  m_selector = nullptr;
  platform::text::writeOut(
      formatMonitorList(m_listed, m_monitors.UnreachableMonitors(), m_failedDisplays));
  m_listed.clear();
  m_failedDisplays.clear();
}

void MonitorWalk::followManualChanges(platform::Clock& clock, MonitorOffsets offsets,
                                      std::function<void(const MonitorOffsets&)> save) {
  // Only the address is kept, so the clock must outlive its use here. A non-null pointer is also
  // what switches following on.
  m_followClock = &clock;
  m_offsets = std::move(offsets);
  m_saveOffsets = std::move(save);
}

int MonitorWalk::followedOffset(platform::PhysicalHandle monitor, int index,
                                const std::string& description) {
  const auto known = m_offsets.find(description);
  const int offset = known == m_offsets.end() ? 0 : known->second;
  // OnEnumMonitor has grown the vector past this index before it calls.
  LevelNote& note = m_levelNotes[static_cast<std::size_t>(index)];
  const bool paced = m_monitors.LevelReadsOf(monitor) == platform::LevelReads::paced;
  const double now = m_followClock->seconds();
  // A paced monitor's read is begun at most once a minute, and only once the program has
  // set it: before, there is nothing to compare with. Its result may come at a later walk,
  // with the level the backend had set last when it was read, which it is compared with.
  const bool start =
      !paced || (note.lastSet >= 0 &&
                 (!note.readStarted || now - *note.readStarted >= kPacedLevelReadInterval));
  platform::LevelReading reading;
  // Called even when start is false, so that a read begun at an earlier walk can deliver its
  // result.
  const int read = m_monitors.ReadLevel(monitor, start, &reading);
  // Noted whether or not the read gave a result, so a monitor that does not answer is not asked
  // again before the interval is over.
  if (paced && start) note.readStarted = now;
  if (!read) return offset;
  const std::int64_t lastSet = reading.lastSetKept ? reading.lastSet : note.lastSet;
  // The maximum that came with the reading is preferred; the cached one stands in when it is 0 or
  // less.
  const std::int64_t maximum =
      reading.maximum > 0 ? reading.maximum : m_maxBrightness[static_cast<std::size_t>(index)];
  const std::optional<ManualChange> change =
      manualChange(reading.current, lastSet, maximum, offset);
  if (!change) return offset;
  // Keyed by description, so the offset follows a monitor to another running index, and monitors
  // with the same description share it.
  m_offsets[description] = change->offset;
  char tail[64];
  std::snprintf(tail, sizeof tail, ": manual change to %d %%, offset now %+d\n", change->percent,
                change->offset);
  platform::text::writeOut(description + tail);
  if (m_saveOffsets) m_saveOffsets(m_offsets);
  return change->offset;
}

void MonitorWalk::startTool(int percent) {
  const std::string arguments[] = {"SetBrightness", std::to_string(percent)};
  m_shell.start("nircmd", arguments);
}

int MonitorEnumProc(platform::MonitorHandle monitor, platform::DcHandle dc,
                    platform::MonitorRect* rect, void* datum) {
  (void)rect;
  std::printf("MonitorEnumProc(0x%X, 0x%X, ...)\n", low32(monitor), low32(dc));
  if (!datum) return 0;
  return static_cast<MonitorWalk*>(datum)->OnEnumMonitor(monitor);
}

void MonitorWalk::releasePhysicalMonitors() {
  if (!m_physicalMonitors) return;
  // A display monitor with no physical monitors still owns a one-record array: there is nothing to
  // destroy, but the array must be freed.
  if (m_physicalMonitorCount > 0)
    m_monitors.DestroyPhysicalMonitors(m_physicalMonitorCount, m_physicalMonitors);
  delete[] m_physicalMonitors;
  m_physicalMonitors = nullptr;
  m_physicalMonitorCount = 0;
}

int MonitorWalk::OnEnumMonitor(platform::MonitorHandle monitor) {
  std::printf("OnEnumMonitor: Handle = 0x%X\n", low32(monitor));
  // Done before anything new is opened, so handles of one display monitor at most are held. The
  // last ones stay open until the next walk or the destructor.
  releasePhysicalMonitors();

  std::uint32_t count = 0;
  const int countOk = m_monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &count);
  std::printf("GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=%i; bSuccess=%i\n",
              static_cast<int>(count), countOk);

  platform::PHYSICAL_MONITOR* records = nullptr;
  int success = 0;
  if (countOk) {
    // A failed allocation gives null and ends as an unsuccessful read, not as an exception. At
    // least one record is allocated, and all start zeroed.
    records = new (std::nothrow) platform::PHYSICAL_MONITOR[count > 0 ? count : 1]();
    if (records) success = m_monitors.GetPhysicalMonitorsFromHMONITOR(monitor, count, records);
  }
  std::printf("GetPhysicalMonitorsFromHMONITOR: bSuccess=%i\n", success);
  if (!success) {
    // The members do not own the records yet, so they are freed here.
    delete[] records;
    if (m_listOnly) m_failedDisplays.push_back(monitor);
    return 0;
  }
  m_physicalMonitors = records;
  m_physicalMonitorCount = count;

  for (std::uint32_t i = 0; i < count; ++i) {
    const platform::PHYSICAL_MONITOR& physical = records[i];
    bool exact = true;
    const std::string description = narrowDescription(
        physical.szPhysicalMonitorDescription, platform::kPhysicalMonitorDescriptionSize, &exact);
    printPhysicalMonitor(static_cast<int>(i), description, low32(physical.hPhysicalMonitor));

    const int k = m_monitorIndex;
    // The maxima start with ten entries and the other vectors empty, so the first walk brings
    // those up to the same length.
    if (static_cast<std::size_t>(k) >= m_maxBrightness.size())
      m_maxBrightness.resize(static_cast<std::size_t>(k) + 1, -1);
    if (m_maxBrightnessOf.size() < m_maxBrightness.size()) {
      m_maxBrightnessOf.resize(m_maxBrightness.size());
      m_rangeNotes.resize(m_maxBrightness.size());
      m_levelNotes.resize(m_maxBrightness.size());
    }
    const wchar_t* text = physical.szPhysicalMonitorDescription;
    // The search for the NUL is bounded, so a description that fills its whole array is taken in
    // full.
    const MonitorIdentity identity{
        monitor, i,
        std::wstring(text,
                     std::find(text, text + platform::kPhysicalMonitorDescriptionSize, L'\0'))};
    // A maximum read for another monitor is not this one's: read this one's once.
    if (m_maxBrightness[k] != -1 && !(m_maxBrightnessOf[k] == identity)) {
      m_maxBrightness[k] = -1;
      // The last set level goes too, or it would be compared with this monitor's level and look
      // like a manual change.
      m_levelNotes[k] = {};
    }
    if (m_maxBrightness[k] == -1) {
      m_maxBrightnessOf[k] = identity;
      std::uint32_t minimum = 0, current = 0, maximum = 0;
      int read =
          m_monitors.GetMonitorBrightness(physical.hPhysicalMonitor, &minimum, &current, &maximum);
      const bool fallback = !read;
      if (fallback) {
        std::printf("Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n");
        // The fallback is cached like a real maximum, so a monitor that gave no range is not asked
        // again while its identity stays the same.
        maximum = k == 0 ? 255 : 100;
        read = 1;
      }
      std::printf("Brightness: %d (%d - %d) -> %d\n", static_cast<int>(current),
                  static_cast<int>(minimum), static_cast<int>(maximum), read);
      m_maxBrightness[k] = static_cast<std::int32_t>(maximum);
      m_rangeNotes[k] = {static_cast<std::int32_t>(minimum), fallback};
    }

    if (m_listOnly)
      m_listed.push_back({k, description,
                          m_monitors.PhysicalMonitorLocation(physical.hPhysicalMonitor),
                          !m_rangeNotes[k].fallback, m_rangeNotes[k].minimum, m_maxBrightness[k]});
    const bool picked = !m_listOnly && selectorPicks(m_selector, k, description, exact);
    // Noted before the maximum is checked, so a named monitor with maximum 0 is not reported as no
    // match.
    if (picked) m_picked = true;
    if (picked && m_maxBrightness[k] > 0) {
      // Must come before the set, which would overwrite the level someone else chose.
      const int offset =
          m_followClock ? followedOffset(physical.hPhysicalMonitor, k, description) : 0;
      // At 50 % with offset 10, limits 20 to 80 and no curve, 60 maps to 56, and a maximum of 255
      // gives 142.
      const std::int32_t value =
          scaleBrightness(m_maxBrightness[k],
                          monitorPercent(m_limits, m_brightness, k, description, exact, offset));
      const int set = m_monitors.SetMonitorBrightness(physical.hPhysicalMonitor,
                                                      static_cast<std::uint32_t>(value));
      std::printf("\nSetMonitorBrightness(%d)\n", value);
      // A set that failed leaves the level unknown: nothing is compared with it.
      if (m_followClock) m_levelNotes[k].lastSet = set ? value : -1;
    }
    // Counts monitors that were not picked too, so a number means the same monitor here as in the
    // list.
    ++m_monitorIndex;
  }
  return 1;
}

}  // namespace brightness
