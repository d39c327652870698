// The monitor contract over the dxva2 backend, and its failure lines, under Wine with the
// dxva2.dll double beside the program: the layout becomes the double's text.
#include <windows.h>

#include <string>

#include "platform/monitors/dxva2.h"
#include "platform/os/win32.h"
#include "tests/platform/monitors/contract.h"
#include "tests/platform/monitors/support.h"

namespace {

using monitorcontract::Backend;
using monitorcontract::Layout;
using monitorcontract::MonitorContractTest;
using monitorcontract::Place;
using testsupport::enumerate;
using testsupport::linesStartingWith;
using testsupport::physicalMonitors;

// Runs the contract cases over Dxva2Monitors and adds cases for the lines it prints on standard
// error when calls fail. A layout is turned into text by textOf and handed to the double by
// loadDouble; stored then asks the double directly for a level, using the same handle formula that
// wrote the text. The text goes into the process's one dxva2.dll and not into a backend object, so
// it must be loaded before the displays are enumerated.
constexpr unsigned long kFirstDisplay = 65537;
// The double's code for a monitor whose luminance can't be read.
constexpr unsigned long kVcpNotSupported = 0xC0262584;
// Expected when a destroyed handle is used again, whether by a second destroy or by a set.
constexpr unsigned long kInvalidPhysicalMonitorHandle = 0xC026258C;

unsigned long physicalHandle(Place place) {
  // {0,0} gives 1281, {1,0} gives 1297 and {1,1} gives 1298. Handles stay distinct as long as no
  // display has more than 16 monitors.
  return 1281 + 16 * static_cast<unsigned long>(place.display) +
         static_cast<unsigned long>(place.physical);
}

// A function the double exports besides dxva2's.
template <class F>
F* doubleFunction(const char* name) {
  // Finds the DLL only if the process has already loaded it, and takes no reference to it.
  HMODULE dll = GetModuleHandleA("dxva2.dll");
  F* function =
      dll ? reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
  // Fails the test without ending it, so callers must cope with the null returned below.
  if (!function) ADD_FAILURE() << "dxva2.dll beside the program is not the double: no " << name;
  return function;
}

void loadDouble(const std::string& text) {
  // WINAPI is part of the function type because a call with another convention would upset the
  // stack on 32-bit x86.
  if (auto* load = doubleFunction<void WINAPI(const char*)>("dxva2DoubleLoad")) load(text.c_str());
}

// A monitor line belongs to the display line before it. The first display of desktop() becomes
// "display 65537" and "monitor 1281 0 120 400 Laptop Panel"; the description comes last because it
// may contain spaces.
std::string textOf(const Layout& layout) {
  std::string text;
  for (std::size_t d = 0; d < layout.size(); ++d) {
    text += "display " + std::to_string(kFirstDisplay + d) + "\n";
    for (std::size_t p = 0; p < layout[d].physical.size(); ++p) {
      const monitorcontract::PhysicalSetup& m = layout[d].physical[p];
      text += "monitor " + std::to_string(physicalHandle({d, p})) + " ";
      // The word stands in place of all three numbers, so such a monitor's current level is not
      // passed to the double.
      if (m.rangeFails)
        text += "no-range ";
      else
        text += std::to_string(m.minimum) + " " + std::to_string(m.current) + " " +
                std::to_string(m.maximum) + " ";
      text += m.description + "\n";
    }
  }
  return text;
}

// dxva2 hands levels to the monitor, which judges those below its minimum; a monitor that
// gives no range (its luminance unsupported) takes no level either.
class Dxva2Backend final : public Backend {
 public:
  // m_monitors is constructed before this body runs, so the text is loaded after that object
  // exists but before any call on it.
  explicit Dxva2Backend(const Layout& layout) { loadDouble(textOf(layout)); }
  platform::Monitors& monitors() override { return m_monitors; }
  std::uint32_t stored(Place place) override {
    auto* current = doubleFunction<DWORD WINAPI(HANDLE)>("dxva2DoubleCurrent");
    // Without the export there is no level to give; 0xFFFFFFFF equals none in the layouts, so
    // comparisons with a real level fail too.
    return current ? current(reinterpret_cast<HANDLE>(physicalHandle(place))) : 0xFFFFFFFFu;
  }
  bool refusesBelowMinimum() const override { return false; }
  // takesLevelWithoutRange isn't overridden and follows this answer, so the contract expects the
  // set to return 0 and the level to stay.
  bool setsWithoutRange() const override { return false; }

 private:
  platform::Dxva2Monitors m_monitors;
};

// This only supplies the parameter; the cases are registered in contract.cpp, which must be linked
// into the same program.
INSTANTIATE_TEST_SUITE_P(Dxva2, MonitorContractTest,
                         testing::Values(monitorcontract::kindOf<Dxva2Backend>("Dxva2")),
                         monitorcontract::kindName);

// Uses the same win32Message as the expected text's source, so the comparison checks the call's
// name and code whatever wording or language the system has.
std::string reason(const char* call, unsigned long code) {
  return std::string("dxva2: ") + call + ": " + platform::os::win32Message(code);
}

// Each failed call names itself and the text of the code it left for GetLastError.
TEST(Dxva2FailureTest, FailedCallsNameTheCallAndTheSystemsText) {
  // One display that works, with a second monitor that gives no range, then one display whose
  // count query fails and one whose records query fails.
  loadDouble(
      "display 65537\nmonitor 1281 0 30 100 DELL U2720Q\nmonitor 1282 no-range Generic\n"
      "display 65538 count-fail\ndisplay 65539 records-fail\nmonitor 1283 0 1 2 Third\n");
  platform::Dxva2Monitors monitors;
  const std::vector<platform::MonitorHandle> displays = enumerate(monitors);
  ASSERT_EQ(displays.size(), 3u);

  // Capturing starts after the enumeration, so the text holds only what the calls below print.
  testing::internal::CaptureStderr();
  std::uint32_t count = 0;
  EXPECT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(displays[1], &count), 0);
  platform::PHYSICAL_MONITOR third{};
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[2], 1, &third), 0);
  platform::PHYSICAL_MONITOR wrong[3]{};
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[0], 3, wrong), 0);
  std::vector<platform::PHYSICAL_MONITOR> records = physicalMonitors(monitors, displays[0]);
  ASSERT_EQ(records.size(), 2u);
  std::uint32_t minimum = 0, current = 0, maximum = 0;
  EXPECT_EQ(
      monitors.GetMonitorBrightness(records[1].hPhysicalMonitor, &minimum, &current, &maximum), 0);
  // One above the maximum of 100 is refused; the 50 that follows is accepted and must print
  // nothing.
  EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, 101), 0);
  EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, 50), 1);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(2, records.data()), 1);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(2, records.data()), 0);
  EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, 50), 0);
  const std::string text = testing::internal::GetCapturedStderr();

  // One line for each of the seven calls that returned 0, in the order they were made. An extra
  // line from a successful call would break the match.
  EXPECT_EQ(linesStartingWith(text, "dxva2: "),
            (std::vector<std::string>{
                reason("GetNumberOfPhysicalMonitorsFromHMONITOR", ERROR_GEN_FAILURE),
                reason("GetPhysicalMonitorsFromHMONITOR", ERROR_GEN_FAILURE),
                reason("GetPhysicalMonitorsFromHMONITOR", ERROR_INVALID_PARAMETER),
                reason("GetMonitorBrightness", kVcpNotSupported),
                reason("SetMonitorBrightness", ERROR_INVALID_PARAMETER),
                reason("DestroyPhysicalMonitors", kInvalidPhysicalMonitorHandle),
                reason("SetMonitorBrightness", kInvalidPhysicalMonitorHandle),
            }));
  // The system's own words, not a number, where it has them.
  EXPECT_EQ(platform::os::win32Message(ERROR_INVALID_PARAMETER).rfind("error 0x", 0),
            std::string::npos);
}

TEST(Dxva2FailureTest, EnumerationEndedByTheCallbackIsNoFailure) {
  // Two displays, so a walk that ignored the callback's 0 would count 2.
  loadDouble("display 65537\ndisplay 65538\n");
  platform::Dxva2Monitors monitors;
  testing::internal::CaptureStderr();
  int calls = 0;
  monitors.EnumDisplayMonitors(
      [](platform::MonitorHandle, platform::DcHandle, platform::MonitorRect*, void* datum) {
        ++*static_cast<int*>(datum);
        return 0;
      },
      &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "dxva2: "),
            std::vector<std::string>{});
}

}  // namespace
