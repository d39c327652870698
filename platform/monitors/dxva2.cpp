/*
 * Forwards the monitor interface to the Windows calls of the same names, translating handles,
 * records and integer types on the way. Display monitors come from the enumeration, physical
 * monitors are obtained from one of them, and brightness calls then take the physical handle until
 * it is destroyed. Obtaining a physical monitor also records its display monitor in a map, which
 * the location lookup reads and destruction clears. Failed system calls go through one helper that
 * reports them and passes the result on, except in the location lookup, which just returns an
 * empty string.
 */
#include "platform/monitors/dxva2.h"

// clang-format off
#include <windows.h>
#include <highlevelmonitorconfigurationapi.h>
#include <physicalmonitorenumerationapi.h>
// clang-format on

#include <memory>
#include <new>
#include <string>

#include "platform/os/report.h"
#include "platform/os/win32.h"

namespace platform {
namespace {

// The description copy below indexes both our array and Windows' with our constant, so the two
// sizes must agree.
static_assert(kPhysicalMonitorDescriptionSize == PHYSICAL_MONITOR_DESCRIPTION_SIZE);

// A call's result; when it failed, "dxva2: <call>: <the system's text>" on stderr, with
// the error code the call left.
BOOL checked(const char* call, BOOL result) {
  if (!result) os::reportFailure("dxva2", call, os::win32Message(GetLastError()));
  return result;
}

// What the enumeration callback needs to reach our callback.
struct EnumContext {
  MonitorEnumCallback proc;
  void* datum;
  bool stopped = false;  // our callback ended the enumeration
};

// Runs once for each display monitor, inside the system's enumeration. A 0 from our callback sets
// `stopped` and returns FALSE, which ends the enumeration; EnumDisplayMonitors then knows that the
// early end was asked for.
BOOL CALLBACK enumProc(HMONITOR monitor, HDC dc, LPRECT rect, LPARAM data) {
  auto* context = reinterpret_cast<EnumContext*>(data);
  MonitorRect ours{};
  if (rect) ours = {rect->left, rect->top, rect->right, rect->bottom};
  context->stopped =
      context->proc(reinterpret_cast<MonitorHandle>(monitor), reinterpret_cast<DcHandle>(dc),
                    rect ? &ours : nullptr, context->datum) == 0;
  return !context->stopped;
}

HANDLE toHandle(PhysicalHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Windows' records for ours: the handles only, which is all that closing them needs.
std::unique_ptr<::PHYSICAL_MONITOR[]> systemRecords(std::uint32_t count,
                                                    const PHYSICAL_MONITOR* monitors) {
  // The records start zeroed, so descriptions stay empty, and a failed allocation gives null
  // instead of throwing; the caller has to test for it.
  std::unique_ptr<::PHYSICAL_MONITOR[]> records(new (std::nothrow)::PHYSICAL_MONITOR[count]());
  if (records)
    for (std::uint32_t i = 0; i < count; ++i)
      records[i].hPhysicalMonitor = toHandle(monitors[i].hPhysicalMonitor);
  return records;
}

}  // namespace

int Dxva2Monitors::EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) {
  // The context can live on the stack because the system makes all its callbacks before the
  // enumeration call returns.
  EnumContext context{proc, datum};
  const BOOL ok =
      ::EnumDisplayMonitors(nullptr, nullptr, enumProc, reinterpret_cast<LPARAM>(&context));
  // An enumeration our callback ended may count as failed; that is no failure to report.
  return context.stopped ? ok : checked("EnumDisplayMonitors", ok);
}

int Dxva2Monitors::GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor,
                                                           std::uint32_t* count) {
  // DWORD is unsigned long, a different type from std::uint32_t though equally wide, so the call
  // gets a local of its own. It starts with the caller's value, which therefore survives a call
  // that writes nothing.
  DWORD number = *count;
  const BOOL ok = checked(
      "GetNumberOfPhysicalMonitorsFromHMONITOR",
      ::GetNumberOfPhysicalMonitorsFromHMONITOR(reinterpret_cast<HMONITOR>(monitor), &number));
  *count = number;
  return ok;
}

int Dxva2Monitors::GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                                   PHYSICAL_MONITOR* monitors) {
  // Windows fills its own records; ours get their fields copied one by one.
  std::unique_ptr<::PHYSICAL_MONITOR[]> records(
      new (std::nothrow)::PHYSICAL_MONITOR[count > 0 ? count : 1]());
  // Running out of memory returns 0 with no report, since no system call has failed.
  if (!records) return 0;
  const BOOL ok = checked(
      "GetPhysicalMonitorsFromHMONITOR",
      ::GetPhysicalMonitorsFromHMONITOR(reinterpret_cast<HMONITOR>(monitor), count, records.get()));
  // After a failure neither the caller's records nor the map is touched.
  if (!ok) return ok;
  for (std::uint32_t i = 0; i < count; ++i) {
    monitors[i].hPhysicalMonitor = reinterpret_cast<PhysicalHandle>(records[i].hPhysicalMonitor);
    // Remembered for PhysicalMonitorLocation, as the physical handle alone doesn't tell its
    // display. A handle value seen before takes the new display.
    m_displayOf[monitors[i].hPhysicalMonitor] = monitor;
    for (int c = 0; c < kPhysicalMonitorDescriptionSize; ++c)
      monitors[i].szPhysicalMonitorDescription[c] = records[i].szPhysicalMonitorDescription[c];
  }
  return ok;
}

int Dxva2Monitors::DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) {
  std::unique_ptr<::PHYSICAL_MONITOR[]> records = systemRecords(count, monitors);
  if (!records) return 0;
  // The entries go with their handles, so that a lookup no longer finds a display for a destroyed
  // monitor.
  for (std::uint32_t i = 0; i < count; ++i) m_displayOf.erase(monitors[i].hPhysicalMonitor);
  return checked("DestroyPhysicalMonitors", ::DestroyPhysicalMonitors(count, records.get()));
}

int Dxva2Monitors::GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum,
                                        std::uint32_t* current, std::uint32_t* maximum) {
  // All three are seeded from the caller's values, so they must be initialized before the call;
  // the copies back run on failure too.
  DWORD low = *minimum, now = *current, high = *maximum;
  const BOOL ok =
      checked("GetMonitorBrightness", ::GetMonitorBrightness(toHandle(monitor), &low, &now, &high));
  *minimum = low;
  *current = now;
  *maximum = high;
  return ok;
}

int Dxva2Monitors::SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) {
  return checked("SetMonitorBrightness", ::SetMonitorBrightness(toHandle(monitor), brightness));
}

std::string Dxva2Monitors::PhysicalMonitorLocation(PhysicalHandle monitor) {
  const auto it = m_displayOf.find(monitor);
  if (it == m_displayOf.end()) return {};
  MONITORINFOEXW info{};
  // The size tells GetMonitorInfoW that this is the extended structure, the one with room for
  // szDevice.
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(reinterpret_cast<HMONITOR>(it->second),
                         reinterpret_cast<MONITORINFO*>(&info)))
    return {};
  // The length excludes the terminating NUL, so the converted name has none to strip.
  const int length = lstrlenW(info.szDevice);
  if (length <= 0) return {};
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, info.szDevice, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string device(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, info.szDevice, length, device.data(), bytes, nullptr, nullptr);
  return device;
}

}  // namespace platform
