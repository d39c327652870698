#include "platform/monitors/dxva2.h"

// clang-format off
#include <windows.h>
#include <highlevelmonitorconfigurationapi.h>
#include <physicalmonitorenumerationapi.h>
// clang-format on

#include <memory>
#include <new>

namespace platform {
namespace {

static_assert(kPhysicalMonitorDescriptionSize == PHYSICAL_MONITOR_DESCRIPTION_SIZE);

// What the enumeration callback needs to reach our callback.
struct EnumContext {
  MonitorEnumCallback proc;
  void* datum;
};

BOOL CALLBACK enumProc(HMONITOR monitor, HDC dc, LPRECT rect, LPARAM data) {
  const auto* context = reinterpret_cast<const EnumContext*>(data);
  MonitorRect ours{};
  if (rect) ours = {rect->left, rect->top, rect->right, rect->bottom};
  return context->proc(reinterpret_cast<MonitorHandle>(monitor), reinterpret_cast<DcHandle>(dc),
                       rect ? &ours : nullptr, context->datum) != 0;
}

HANDLE toHandle(PhysicalHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Windows' records for ours: the handles only, which is all that closing them needs.
std::unique_ptr<::PHYSICAL_MONITOR[]> systemRecords(std::uint32_t count,
                                                    const PHYSICAL_MONITOR* monitors) {
  std::unique_ptr<::PHYSICAL_MONITOR[]> records(new (std::nothrow)::PHYSICAL_MONITOR[count]());
  if (records)
    for (std::uint32_t i = 0; i < count; ++i)
      records[i].hPhysicalMonitor = toHandle(monitors[i].hPhysicalMonitor);
  return records;
}

}  // namespace

int Dxva2Monitors::EnumDisplayMonitors(MonitorEnumCallback proc, void* datum) {
  EnumContext context{proc, datum};
  return ::EnumDisplayMonitors(nullptr, nullptr, enumProc, reinterpret_cast<LPARAM>(&context));
}

int Dxva2Monitors::GetNumberOfPhysicalMonitorsFromHMONITOR(MonitorHandle monitor,
                                                           std::uint32_t* count) {
  DWORD number = *count;
  const BOOL ok =
      ::GetNumberOfPhysicalMonitorsFromHMONITOR(reinterpret_cast<HMONITOR>(monitor), &number);
  *count = number;
  return ok;
}

int Dxva2Monitors::GetPhysicalMonitorsFromHMONITOR(MonitorHandle monitor, std::uint32_t count,
                                                   PHYSICAL_MONITOR* monitors) {
  // Windows fills its own records; ours get their fields copied one by one.
  std::unique_ptr<::PHYSICAL_MONITOR[]> records(
      new (std::nothrow)::PHYSICAL_MONITOR[count > 0 ? count : 1]());
  if (!records) return 0;
  const BOOL ok =
      ::GetPhysicalMonitorsFromHMONITOR(reinterpret_cast<HMONITOR>(monitor), count, records.get());
  if (!ok) return ok;
  for (std::uint32_t i = 0; i < count; ++i) {
    monitors[i].hPhysicalMonitor = reinterpret_cast<PhysicalHandle>(records[i].hPhysicalMonitor);
    for (int c = 0; c < kPhysicalMonitorDescriptionSize; ++c)
      monitors[i].szPhysicalMonitorDescription[c] = records[i].szPhysicalMonitorDescription[c];
  }
  return ok;
}

int Dxva2Monitors::DestroyPhysicalMonitors(std::uint32_t count, PHYSICAL_MONITOR* monitors) {
  std::unique_ptr<::PHYSICAL_MONITOR[]> records = systemRecords(count, monitors);
  if (!records) return 0;
  return ::DestroyPhysicalMonitors(count, records.get());
}

int Dxva2Monitors::GetMonitorBrightness(PhysicalHandle monitor, std::uint32_t* minimum,
                                        std::uint32_t* current, std::uint32_t* maximum) {
  DWORD low = *minimum, now = *current, high = *maximum;
  const BOOL ok = ::GetMonitorBrightness(toHandle(monitor), &low, &now, &high);
  *minimum = low;
  *current = now;
  *maximum = high;
  return ok;
}

int Dxva2Monitors::SetMonitorBrightness(PhysicalHandle monitor, std::uint32_t brightness) {
  return ::SetMonitorBrightness(toHandle(monitor), brightness);
}

}  // namespace platform
