/*
 * Plays a scenario's monitors against a clock: an entry answers only while the current time lies
 * in its interval, and its stored level changes through sets and through the scenario's own timed
 * changes. Handles lead to entries through two indexes built once in the constructor. A caller
 * enumerates displays, asks for the count, fetches exactly that many records, which opens their
 * handles, and only then can read or set a level. Each fetch is balanced by a destroy, counted per
 * handle in m_open.
 */
#include "platform/monitors/sim.h"

#include <algorithm>
#include <cwchar>
#include <string>

namespace platform::sim {

namespace {

// The interval is half open: an entry from 10 until 20 is there at 10 and gone at 20, so another
// with the same handle can take over at 20 without both existing at once.
template <class Spec>
bool existsAt(const Spec& spec, double t) {
  return spec.from <= t && t < spec.until;
}

// The physical monitors of a display monitor that exist at `t`, in scenario order.
std::vector<const PhysicalSpec*> presentPhysical(const DisplaySpec& display, double t) {
  std::vector<const PhysicalSpec*> present;
  for (const PhysicalSpec& physical : display.physical)
    if (existsAt(physical, t)) present.push_back(&physical);
  return present;
}

}  // namespace

// The indexes hold positions in m_displays, and m_changesTaken later holds addresses of its
// elements, so the vectors must not be resized or reordered after this. The lists keep scenario
// order, which decides which entry wins when several with one handle exist at once.
SimMonitors::SimMonitors(std::vector<DisplaySpec> displays, Journal& journal, Clock& clock)
    : m_displays(std::move(displays)), m_clock(clock), m_journal(journal) {
  for (std::size_t d = 0; d < m_displays.size(); ++d) {
    m_displaysByHandle[static_cast<MonitorHandle>(m_displays[d].handle)].push_back(d);
    for (std::size_t p = 0; p < m_displays[d].physical.size(); ++p)
      m_physicalByHandle[static_cast<PhysicalHandle>(m_displays[d].physical[p].handle)]
          .emplace_back(d, p);
  }
}

int SimMonitors::EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) {
  // One time is used for the whole walk, so a callback that takes long does not change which
  // displays are listed. A callback that stops the walk still leaves the result at 1.
  const double t = m_clock.seconds();
  for (const auto& display : m_displays) {
    if (!existsAt(display, t)) continue;
    MonitorRect rect{0, 0, 1920, 1080};
    if (!proc(static_cast<MonitorHandle>(display.handle), 0, &rect, datum)) break;
  }
  return 1;
}

const DisplaySpec* SimMonitors::findDisplay(MonitorHandle monitor, double t) const {
  const auto it = m_displaysByHandle.find(monitor);
  if (it == m_displaysByHandle.end()) return nullptr;
  for (const std::size_t d : it->second)
    if (existsAt(m_displays[d], t)) return &m_displays[d];
  return nullptr;
}

PhysicalSpec* SimMonitors::findPhysical(PhysicalHandle monitor, double t) {
  const auto it = m_physicalByHandle.find(monitor);
  if (it == m_physicalByHandle.end()) return nullptr;
  for (const auto& [d, p] : it->second)
    if (existsAt(m_displays[d], t) && existsAt(m_displays[d].physical[p], t))
      return &m_displays[d].physical[p];
  return nullptr;
}

int SimMonitors::GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor,
                                                         std::uint32_t* count) {
  const double t = m_clock.seconds();
  const DisplaySpec* display = findDisplay(monitor, t);
  if (!display || display->countFails || !count) return 0;
  *count = static_cast<std::uint32_t>(presentPhysical(*display, t).size());
  return 1;
}

int SimMonitors::GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                                 PHYSICAL_MONITOR* monitors) {
  const double t = m_clock.seconds();
  const DisplaySpec* display = findDisplay(monitor, t);
  if (!display || display->recordsFails || !monitors) return 0;
  const std::vector<const PhysicalSpec*> present = presentPhysical(*display, t);
  // The count must match the monitors present now. If one came or went since the caller asked for
  // the number, the call fails before any handle is opened, and the caller has to ask again.
  if (count != present.size()) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const PhysicalSpec& spec = *present[i];
    PHYSICAL_MONITOR& record = monitors[i];
    record.hPhysicalMonitor = static_cast<PhysicalHandle>(spec.handle);
    // Like the real record: NUL-terminated when shorter, all 128 characters otherwise.
    std::fill(std::begin(record.szPhysicalMonitorDescription),
              std::end(record.szPhysicalMonitorDescription), L'\0');
    std::wmemcpy(record.szPhysicalMonitorDescription, spec.description.data(),
                 std::min<std::size_t>(spec.description.size(), kPhysicalMonitorDescriptionSize));
    // The same handle fetched twice counts 2 and stays open until it has been destroyed twice.
    ++m_open[record.hPhysicalMonitor];
  }
  return 1;
}

int SimMonitors::DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) {
  if (!monitors) return 0;
  m_journal.write("DestroyPhysicalMonitors %u", count);
  int ok = 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto it = m_open.find(monitors[i].hPhysicalMonitor);
    if (it == m_open.end()) {
      // A handle that is not open makes the result 0, but the records after it are still closed.
      ok = 0;
      continue;
    }
    // The entry goes at zero because findOpen takes mere presence in the map as open.
    if (--it->second == 0) m_open.erase(it);
  }
  return ok;
}

// An open handle of a monitor that is there now; one that went answers nothing.
PhysicalSpec* SimMonitors::findOpen(PhysicalHandle monitor) {
  if (!m_open.count(monitor)) return nullptr;
  PhysicalSpec* spec = findPhysical(monitor, m_clock.seconds());
  // Due changes are taken in before the caller reads or sets, so a read sees them and a set made
  // now comes after them.
  if (spec) takeChanges(*spec);
  return spec;
}

// Applies each due change once, keeping the index of the next one for each monitor. The changes
// must be in time order, as the loop stops at the first that is still to come. With changes at 5
// and 10, a call at 7 applies the first; a set at 8 then holds until a call at 10 or later applies
// the second.
void SimMonitors::takeChanges(PhysicalSpec& spec) {
  std::size_t& taken = m_changesTaken[&spec];
  const double t = m_clock.seconds();
  while (taken < spec.changes.size() && spec.changes[taken].at <= t)
    spec.current = spec.changes[taken++].current;
}

// With flaky at 3, calls 3, 6 and 9 fail. Reads and sets share the count, which is kept by handle,
// and it does not advance while flaky is 0.
bool SimMonitors::missesThisCall(const PhysicalSpec& spec) {
  return spec.flaky > 0 && ++m_calls[spec.handle] % spec.flaky == 0;
}

int SimMonitors::GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum,
                                      std::uint32_t* current, std::uint32_t* maximum) {
  PhysicalSpec* spec = findOpen(monitor);
  if (!spec || spec->rangeFails || !minimum || !current || !maximum) return 0;
  // Tested after the other refusals, so a call refused for them does not use up a place in the
  // flaky count.
  if (missesThisCall(*spec)) return 0;
  *minimum = spec->min;
  *current = spec->current;
  *maximum = spec->max;
  return 1;
}

int SimMonitors::SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) {
  // Written before any check, so the journal also holds the sets that are refused.
  m_journal.write("SetMonitorBrightness 0x%llX %u", static_cast<unsigned long long>(monitor),
                  brightness);
  PhysicalSpec* spec = findOpen(monitor);
  if (!spec || brightness < spec->min || brightness > spec->max) return 0;
  if (missesThisCall(*spec)) return 0;
  spec->current = brightness;
  return 1;
}

std::string SimMonitors::PhysicalMonitorLocation(PhysicalHandle monitor) {
  const auto it = m_physicalByHandle.find(monitor);
  if (!m_open.count(monitor) || it == m_physicalByHandle.end()) return {};
  const double t = m_clock.seconds();
  for (const auto& [d, p] : it->second)
    if (existsAt(m_displays[d], t) && existsAt(m_displays[d].physical[p], t))
      return "sim display " + std::to_string(d + 1);
  return {};
}

std::uint32_t SimMonitors::current(PhysicalHandle monitor) const {
  const auto it = m_physicalByHandle.find(monitor);
  if (it == m_physicalByHandle.end()) return 0;
  // The entry that is there now, else the first.
  const double t = m_clock.seconds();
  for (const auto& [d, p] : it->second)
    if (existsAt(m_displays[d], t) && existsAt(m_displays[d].physical[p], t))
      return m_displays[d].physical[p].current;
  // A handle gets into the index together with its first entry, so the list here is not empty.
  const auto [d, p] = it->second.front();
  return m_displays[d].physical[p].current;
}

int SimMonitors::openHandles(PhysicalHandle monitor) const {
  const auto it = m_open.find(monitor);
  return it == m_open.end() ? 0 : it->second;
}

int SimMonitors::totalOpenHandles() const {
  int total = 0;
  for (const auto& [handle, count] : m_open) total += count;
  return total;
}

}  // namespace platform::sim
