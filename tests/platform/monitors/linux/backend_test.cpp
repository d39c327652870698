// The Linux monitor backend on a fake sysfs tree and the libddcutil double.
#include "platform/monitors/linux/backend.h"

#include <ddcutil_status_codes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "platform/capture/sim.h"
#include "platform/monitors/linux/ddcutil_v2.h"
#include "sensor/app.h"
#include "tests/platform/monitors/linux/ddcutil_double.h"
#include "tests/platform/monitors/linux/fake_sysfs.h"
#include "tests/platform/monitors/support.h"
#include "tests/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::description;
using testsupport::enumerate;
using testsupport::FakeBacklight;
using testsupport::FakeConnector;
using testsupport::FakeSysfs;
using testsupport::linesStartingWith;
using testsupport::makeEdid;
using testsupport::physicalMonitors;

DdcDoubleDisplay ddcDisplay(int bus, const std::string& name, std::uint16_t current,
                            std::uint16_t maximum) {
  DdcDoubleDisplay d;
  d.i2cBus = bus;
  const std::vector<std::uint8_t> edid = makeEdid(name);
  std::copy(edid.begin(), edid.end(), d.edid);
  std::strncpy(d.modelName, name.c_str(), sizeof d.modelName - 1);
  d.current = current;
  d.maximum = maximum;
  return d;
}

void setDisplays(DdcDouble& ddc, const std::vector<DdcDoubleDisplay>& displays) {
  ddc.setDisplays(displays.data(), static_cast<int>(displays.size()));
}

// The libddcutil double of each generation; the DDC/CI tests run over both, and expect
// the same outcomes and lines from both.
struct Generation {
  const char* name;
  const char* library;
};
constexpr Generation kGenerations[] = {{"libddcutil_1_4", SOLMIRA_TEST_DDCUTIL_DOUBLE},
                                       {"libddcutil_2_x", SOLMIRA_TEST_DDCUTIL5_DOUBLE}};
void PrintTo(const Generation& generation, std::ostream* out) { *out << generation.name; }
std::string generationName(const testing::TestParamInfo<Generation>& info) {
  return info.param.name;
}

platform::LinuxMonitorsConfig configFor(const FakeSysfs& tree,
                                        const char* library = SOLMIRA_TEST_DDCUTIL_DOUBLE) {
  // No logind here: the tests run as root, who can write every brightness file.
  return {tree.root(), {library}, "unix:path=/nonexistent/solmira-bus"};
}

// A test over the double of each generation.
class LinuxDdcTest : public testing::TestWithParam<Generation> {
 protected:
  platform::LinuxMonitorsConfig config(const FakeSysfs& tree) const {
    return configFor(tree, GetParam().library);
  }
  bool v2() { return ddc.major() >= 2; }

  DdcDouble ddc{GetParam().library};
};

// A desktop with a laptop panel and external monitors on two cards.
class LinuxDesktopTest : public LinuxDdcTest {
 protected:
  void SetUp() override {
    tree.add(FakeConnector{.directory = "card0-eDP-1", .edid = makeEdid("")});
    tree.add(FakeBacklight{.name = "intel_backlight",
                           .connector = "card0-eDP-1",
                           .max = 1000,
                           .brightness = 300,
                           .actual = 310});
    tree.add(FakeBacklight{.name = "acpi_video0", .type = "firmware"});
    tree.add(
        FakeConnector{.directory = "card0-DP-2", .edid = makeEdid("DELL U2720Q"), .ddcBus = 5});
    tree.add(FakeConnector{
        .directory = "card0-DP-10", .edid = makeEdid("LG HDR 4K"), .adapterBuses = {7}});
    tree.add(FakeConnector{.directory = "card0-HDMI-A-1", .status = "disconnected", .ddcBus = 3});
    tree.add(
        FakeConnector{.directory = "card1-HDMI-A-1", .edid = makeEdid("Generic"), .ddcBus = 11});
    // Entries of class/drm that are not connectors.
    std::filesystem::create_directories(tree.root() + "/class/drm/card0");
    std::filesystem::create_directories(tree.root() + "/class/drm/renderD128");
    std::ofstream(tree.root() + "/class/drm/version") << "drm 1.1.0 20060810\n";

    DdcDoubleDisplay generic = ddcDisplay(11, "Generic", 0, 100);
    generic.readStatus = DDCRC_RETRIES;  // answers sets but not reads
    setDisplays(ddc, {ddcDisplay(5, "DELL U2720Q", 30, 100), ddcDisplay(7, "LG HDR 4K", 60, 80),
                      ddcDisplay(9, "Elsewhere", 10, 100), generic});
  }

  FakeSysfs tree;
};

TEST_P(LinuxDesktopTest, RequestSetsPanelAndDdcMonitorsInConnectorOrder) {
  platform::LinuxMonitors monitors(config(tree));
  testsupport::RecordingShell shell;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimCapture cameras({}, journal, clock);
  platform::Services services{monitors, shell, cameras, clock};
  {
    triangleApp app(services);
    testing::internal::CaptureStderr();
    testsupport::CapturedStdout out;
    app.ApplyBrightness("-1", 50);
    // The sets were handed to the buses; a one-shot waits for them before it exits.
    monitors.FinishPendingSets();
    EXPECT_EQ(out.take(),
              "MonitorEnumProc(0x10001, 0x0, ...)\n"
              "OnEnumMonitor: Handle = 0x10001\n"
              "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
              "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
              "Physical monitor 0: \"DELL U2720Q\" (handle = 0x1)\n"
              "Brightness: 30 (0 - 100) -> 1\n"
              "\nSetMonitorBrightness(50)\n"
              "MonitorEnumProc(0x10002, 0x0, ...)\n"
              "OnEnumMonitor: Handle = 0x10002\n"
              "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
              "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
              "Physical monitor 0: \"LG HDR 4K\" (handle = 0x2)\n"
              "Brightness: 60 (0 - 80) -> 1\n"
              "\nSetMonitorBrightness(40)\n"
              "MonitorEnumProc(0x10003, 0x0, ...)\n"
              "OnEnumMonitor: Handle = 0x10003\n"
              "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
              "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
              "Physical monitor 0: \"eDP-1\" (handle = 0x3)\n"
              "Brightness: 310 (0 - 1000) -> 1\n"
              "\nSetMonitorBrightness(500)\n"
              "MonitorEnumProc(0x10004, 0x0, ...)\n"
              "OnEnumMonitor: Handle = 0x10004\n"
              "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
              "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
              "Physical monitor 0: \"Generic\" (handle = 0x4)\n"
              "Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n"
              "Brightness: 0 (0 - 100) -> 1\n"
              "\nSetMonitorBrightness(50)\n");
    // The library's own message went to standard error; 2.x printed it on standard
    // output from a thread of its own, while it was initialised before any other call.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("4 display(s) detected"));
    EXPECT_EQ(ddc.explicitInits(), v2() ? 1 : 0);
    EXPECT_EQ(ddc.implicitInits(), 0);
    EXPECT_EQ(tree.brightness("intel_backlight"), "500\n");
    EXPECT_EQ(tree.brightness("acpi_video0"), "100\n");
    EXPECT_EQ(ddc.current(0), 50);
    EXPECT_EQ(ddc.current(1), 40);
    EXPECT_EQ(ddc.sets(2), 0);  // on a bus of no connector, with nobody's EDID
    EXPECT_EQ(ddc.current(3), 50);
    EXPECT_THAT(shell.started, ElementsAre("nircmd SetBrightness 50"));
    // Only the last display monitor's session is held.
    EXPECT_EQ(ddc.openSessions(), 1);

    testsupport::CapturedStdout again;
    app.ApplyBrightness("-1", 20);
    monitors.FinishPendingSets();
    const std::string second = again.take();
    EXPECT_THAT(second, Not(HasSubstr("Brightness:")));  // ranges are read once
    EXPECT_EQ(tree.brightness("intel_backlight"), "200\n");
    EXPECT_EQ(ddc.current(0), 20);
    EXPECT_EQ(ddc.current(1), 16);
    EXPECT_EQ(ddc.detections(), 1);
  }
  monitors.FinishPendingSets();
  EXPECT_EQ(ddc.openSessions(), 0);
}

// 0 % would switch the panel's backlight off: it gets 1. The DDC/CI monitors get their 0,
// and the lines show what the request computed.
TEST_P(LinuxDesktopTest, ZeroPercentLeavesThePanelAtOneAndDdcMonitorsAtZero) {
  platform::LinuxMonitors monitors(config(tree));
  testsupport::RecordingShell shell;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimCapture cameras({}, journal, clock);
  platform::Services services{monitors, shell, cameras, clock};
  triangleApp app(services);
  testing::internal::CaptureStderr();
  testsupport::CapturedStdout out;
  app.ApplyBrightness("-1", 0);
  monitors.FinishPendingSets();
  const std::string lines = out.take();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesStartingWith(lines, "SetMonitorBrightness("),
            std::vector<std::string>(4, "SetMonitorBrightness(0)"));
  EXPECT_EQ(tree.brightness("intel_backlight"), "1\n");
  EXPECT_EQ(ddc.current(0), 0);
  EXPECT_EQ(ddc.current(1), 0);
  EXPECT_EQ(ddc.current(3), 0);
}

// A level someone else set: the panel's is read before each set, the DDC/CI monitors' on
// their buses, behind the sets already handed off; the set queued behind a read that
// found a change is held until the walk has taken it in.
TEST_P(LinuxDesktopTest, LevelsSetByOthersAreFoundAndTheirSetsHeldUntilTaken) {
  platform::LinuxMonitors monitors(config(tree));
  testsupport::RecordingShell shell;
  testsupport::ManualClock clock;
  testing::internal::CaptureStderr();
  {
    brightness::MonitorWalk walk(monitors, shell);
    walk.followManualChanges(clock);
    const auto apply = [&](double t, int percent) {
      clock.set(t);
      testsupport::CapturedStdout out;
      walk.ApplyBrightness("-1", percent);
      monitors.FinishPendingSets();
      return linesStartingWith(out.take(), "");
    };
    const auto changes = [](const std::vector<std::string>& lines) {
      std::vector<std::string> found;
      for (const std::string& line : lines)
        if (line.find("manual change") != std::string::npos) found.push_back(line);
      return found;
    };
    EXPECT_THAT(changes(apply(0, 50)), ElementsAre());
    EXPECT_EQ(ddc.current(0), 50);
    EXPECT_EQ(tree.brightness("intel_backlight"), "500\n");
    // Set at the DELL's buttons and by the brightness keys.
    ddc.setCurrent(0, 80);
    std::ofstream(tree.root() + "/class/backlight/intel_backlight/brightness", std::ios::trunc)
        << "700\n";
    EXPECT_THAT(changes(apply(10, 40)),
                ElementsAre("eDP-1: manual change to 70 %, offset now +20"));
    EXPECT_EQ(tree.brightness("intel_backlight"), "600\n");
    EXPECT_EQ(ddc.current(0), 80) << "the set behind the read that found 80 is held";
    EXPECT_EQ(ddc.current(1), 32) << "the LG's read found its own level: set";
    EXPECT_THAT(changes(apply(11, 30)),
                ElementsAre("DELL U2720Q: manual change to 80 %, offset now +30"));
    EXPECT_EQ(ddc.current(0), 60);
    EXPECT_EQ(tree.brightness("intel_backlight"), "500\n");
    // Nothing changed since: no line, and the DELL is not read again within a minute.
    const int reads = ddc.reads(0);
    EXPECT_THAT(changes(apply(20, 20)), ElementsAre());
    EXPECT_EQ(ddc.reads(0), reads);
    EXPECT_EQ(ddc.current(0), 50);
  }
  monitors.FinishPendingSets();
  testing::internal::GetCapturedStderr();
}

TEST_P(LinuxDesktopTest, HandlesStayWithTheirConnectors) {
  platform::LinuxMonitors monitors(config(tree));
  const std::vector<platform::MonitorHandle> first = enumerate(monitors);
  ASSERT_EQ(first.size(), 4u);

  tree.setStatus("card0-DP-2", "disconnected");
  EXPECT_EQ(physicalMonitors(monitors, first[0]).size(), 0u);  // the count query fails
  std::uint32_t count = 7;
  EXPECT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(first[0], &count), 0);
  EXPECT_THAT(enumerate(monitors), ElementsAre(first[1], first[2], first[3]));

  tree.setStatus("card0-HDMI-A-1", "connected");
  tree.setStatus("card0-DP-2", "connected");
  const std::vector<platform::MonitorHandle> later = enumerate(monitors);
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[0], first[0]);
  EXPECT_EQ(later[1], first[1]);
  EXPECT_EQ(later[3], first[2]);
  EXPECT_EQ(later[4], first[3]);
  EXPECT_EQ(std::count(later.begin(), later.end(), later[2]), 1);  // a handle of its own
}

TEST_P(LinuxDesktopTest, ConnectorGoneBetweenCountAndRecordsFailsTheRecordQuery) {
  platform::LinuxMonitors monitors(config(tree));
  const platform::MonitorHandle dp2 = enumerate(monitors)[0];
  std::uint32_t count = 0;
  ASSERT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(dp2, &count), 1);
  ASSERT_EQ(count, 1u);
  tree.setStatus("card0-DP-2", "disconnected");
  platform::PHYSICAL_MONITOR record{};
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(dp2, count, &record), 0);
  EXPECT_EQ(ddc.openSessions(), 0);
  // A count that no longer matches fails the same way.
  tree.setStatus("card0-DP-2", "connected");
  platform::PHYSICAL_MONITOR two[2]{};
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(dp2, 2, two), 0);
}

// Which backlight device lights which connector's panel.
TEST(LinuxBacklightTest, PanelFindsItsBacklightDevice) {
  const struct {
    const char* what;
    std::vector<std::string> connectors;  // connected, on card0, without an EDID name
    std::vector<FakeBacklight> devices;
    std::map<std::string, std::string> expected;  // device → the connector it serves
  } cases[] = {
      {"the device under the connector wins over a firmware one",
       {"eDP-1"},
       {{.name = "intel_backlight", .connector = "card0-eDP-1"},
        {.name = "acpi_video0", .type = "firmware"}},
       {{"intel_backlight", "eDP-1"}}},
      {"the one firmware device of the only panel",
       {"eDP-1", "DP-1"},
       {{.name = "acpi_video0", .type = "firmware"}},
       {{"acpi_video0", "eDP-1"}}},
      {"firmware before platform before raw",
       {"LVDS-1"},
       {{.name = "amdgpu_bl0", .type = "raw"},
        {.name = "dell_backlight", .type = "platform"},
        {.name = "acpi_video0", .type = "firmware"}},
       {{"acpi_video0", "LVDS-1"}}},
      {"platform before raw",
       {"DSI-1"},
       {{.name = "amdgpu_bl0", .type = "raw"}, {.name = "thinkpad_screen", .type = "platform"}},
       {{"thinkpad_screen", "DSI-1"}}},
      {"two panels share no unowned device",
       {"eDP-1", "eDP-2"},
       {{.name = "intel_backlight", .connector = "card0-eDP-1"},
        {.name = "acpi_video0", .type = "firmware"}},
       {{"intel_backlight", "eDP-1"}}},
      {"an external monitor has no backlight device",
       {"DP-1", "HDMI-A-1"},
       {{.name = "acpi_video0", .type = "firmware"}},
       {}},
      {"a device of an unknown type is no panel's",
       {"eDP-1"},
       {{.name = "odd", .type = "vendor"}},
       {}},
  };
  DdcDouble ddc(SOLMIRA_TEST_DDCUTIL_DOUBLE);
  setDisplays(ddc, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs tree;
    for (const std::string& name : c.connectors)
      tree.add(FakeConnector{.directory = "card0-" + name, .edid = makeEdid("")});
    for (const FakeBacklight& device : c.devices) tree.add(device);
    platform::LinuxMonitors monitors(configFor(tree));

    // Each physical monitor gets a value of its own; the files then tell who is who.
    std::map<std::string, std::string> connectorOfValue;
    unsigned value = 11;
    for (const platform::MonitorHandle display : enumerate(monitors))
      for (const auto& record : physicalMonitors(monitors, display)) {
        EXPECT_EQ(monitors.SetMonitorBrightness(record.hPhysicalMonitor, value), 1);
        connectorOfValue[std::to_string(value++) + "\n"] = description(record);
      }
    std::map<std::string, std::string> found;
    for (const FakeBacklight& device : c.devices) {
      const auto it = connectorOfValue.find(tree.brightness(device.name));
      if (it != connectorOfValue.end()) found[device.name] = it->second;
    }
    EXPECT_EQ(found, c.expected);
  }
}

TEST(LinuxBacklightTest, CurrentLevelFromWhatTheHardwareHas) {
  const struct {
    const char* what;
    std::optional<unsigned> actual;
    bool actualUnreadable;
    bool brightnessUnreadable;
    std::uint32_t current;
  } cases[] = {
      {"actual_brightness first", 310, false, false, 310},
      {"brightness when the driver has no actual_brightness", std::nullopt, false, false, 300},
      {"brightness when actual_brightness can't be read", std::nullopt, true, false, 300},
      {"0 when neither can be read; the maximum stands", std::nullopt, true, true, 0},
  };
  DdcDouble ddc(SOLMIRA_TEST_DDCUTIL_DOUBLE);
  setDisplays(ddc, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs tree;
    tree.add(FakeConnector{.directory = "card0-eDP-1"});
    tree.add(FakeBacklight{.name = "intel_backlight",
                           .connector = "card0-eDP-1",
                           .max = 1000,
                           .brightness = 300,
                           .actual = c.actual});
    if (c.actualUnreadable)  // reading a directory fails with EISDIR, even for root
      std::filesystem::create_directory(tree.root() +
                                        "/class/backlight/intel_backlight/actual_brightness");
    if (c.brightnessUnreadable) {
      tree.remove("class/backlight/intel_backlight/brightness");
      std::filesystem::create_directory(tree.root() +
                                        "/class/backlight/intel_backlight/brightness");
    }
    platform::LinuxMonitors monitors(configFor(tree));
    const auto records = physicalMonitors(monitors, enumerate(monitors).at(0));
    ASSERT_EQ(records.size(), 1u);
    std::uint32_t minimum = 9, current = 9, maximum = 9;
    ASSERT_EQ(
        monitors.GetMonitorBrightness(records[0].hPhysicalMonitor, &minimum, &current, &maximum),
        1);
    EXPECT_EQ(minimum, 0u);
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(maximum, 1000u);
  }
}

TEST(LinuxBacklightTest, FailedReadsAndWritesNameTheFileAndTheReason) {
  enum class Fault { none, noMaximum, maximumNotANumber, levelIsADirectory };
  const struct {
    const char* what;
    Fault fault;
    std::uint32_t value;
    int rangeResult, setResult;
    std::vector<std::string> reasons;  // attribute: reason, on the range read and the set
  } cases[] = {
      {"max_brightness missing: no range, the set goes through",
       Fault::noMaximum,
       50,
       0,
       1,
       {"max_brightness: No such file or directory"}},
      {"max_brightness is no number",
       Fault::maximumNotANumber,
       50,
       0,
       1,
       {"max_brightness: Invalid argument"}},
      {"brightness can be neither read nor written: the maximum alone is the range",
       Fault::levelIsADirectory,
       50,
       1,
       0,
       {"brightness: Is a directory", "brightness: Is a directory"}},
      {"a level above max_brightness is refused as the kernel refuses it",
       Fault::none,
       1001,
       1,
       0,
       {"brightness: Invalid argument"}},
      {"nothing to report", Fault::none, 1000, 1, 1, {}},
  };
  DdcDouble ddc(SOLMIRA_TEST_DDCUTIL_DOUBLE);
  setDisplays(ddc, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs tree;
    tree.add(FakeConnector{.directory = "card0-eDP-1"});
    tree.add(FakeBacklight{.name = "intel_backlight", .connector = "card0-eDP-1", .max = 1000});
    const std::string device = "class/backlight/intel_backlight/";
    if (c.fault == Fault::noMaximum) tree.remove(device + "max_brightness");
    if (c.fault == Fault::maximumNotANumber)
      std::ofstream(tree.root() + "/" + device + "max_brightness") << "max\n";
    if (c.fault == Fault::levelIsADirectory) {
      tree.remove(device + "brightness");
      std::filesystem::create_directory(tree.root() + "/" + device + "brightness");
    }
    platform::LinuxMonitors monitors(configFor(tree));
    const auto records = physicalMonitors(monitors, enumerate(monitors).at(0));
    ASSERT_EQ(records.size(), 1u);

    testing::internal::CaptureStderr();
    std::uint32_t minimum = 0, current = 0, maximum = 0;
    EXPECT_EQ(
        monitors.GetMonitorBrightness(records[0].hPhysicalMonitor, &minimum, &current, &maximum),
        c.rangeResult);
    EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, c.value), c.setResult);
    std::vector<std::string> expected;
    for (const std::string& reason : c.reasons)
      expected.push_back("sysfs: " + tree.root() + "/" + device + reason);
    EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "sysfs: "), expected);
  }
}

TEST_P(LinuxDdcTest, FailuresGiveTheUsualOutcomesAndTheirReasons) {
  enum class Fault { openFails, readFails, stopsAnswering };
  const struct {
    const char* what;
    Fault fault;
    int rangeResult, setResult;
    std::uint16_t stored;
    std::vector<std::string> reasons;  // on the records query, then on the range read and set
  } cases[] = {
      {"open refused: another program holds the display",
       Fault::openFails,
       0,
       0,
       30,
       {"ddcutil: ddca_open_display2: DDCRC_LOCKED: resource locked"}},
      {"the luminance read fails, the write gets through",
       Fault::readFails,
       0,
       1,
       70,
       {"ddcutil: ddca_get_non_table_vcp_value: DDCRC_REPORTED_UNSUPPORTED: DDC reply says "
        "unsupported"}},
      // The set is handed to the monitor's bus, and its failure reported there.
      {"the display stops answering after its records",
       Fault::stopsAnswering,
       0,
       1,
       30,
       // Tried with every wait, then one line that names the monitor.
       {"ddcutil: DELL U2720Q: no reply to the brightness read (DDCRC_RETRIES), even with "
        "waits for 200 ms replies; its range is not known",
        "ddcutil: ddca_set_non_table_vcp_value: DDCRC_RETRIES: too many retries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs tree;
    tree.add(
        FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
    DdcDoubleDisplay display = ddcDisplay(4, "DELL U2720Q", 30, 100);
    if (c.fault == Fault::openFails) display.openStatus = DDCRC_LOCKED;
    if (c.fault == Fault::readFails) display.readStatus = DDCRC_REPORTED_UNSUPPORTED;
    setDisplays(ddc, {display});
    platform::LinuxMonitors monitors(config(tree));

    testing::internal::CaptureStderr();
    std::vector<platform::PHYSICAL_MONITOR> records =
        physicalMonitors(monitors, enumerate(monitors).at(0));
    std::string stderrText = testing::internal::GetCapturedStderr();
    // The record is there whatever the display does.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(description(records[0]), "DELL U2720Q");
    if (c.fault == Fault::stopsAnswering) ddc.unplug(0);

    std::uint32_t minimum = 0, current = 0, maximum = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        monitors.GetMonitorBrightness(records[0].hPhysicalMonitor, &minimum, &current, &maximum),
        c.rangeResult);
    EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, 70), c.setResult);
    monitors.FinishPendingSets();
    stderrText += testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(stderrText, "ddcutil: "), c.reasons);
    EXPECT_EQ(ddc.current(0), c.stored);
    EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, records.data()), 1);
    monitors.FinishPendingSets();
    EXPECT_EQ(ddc.openSessions(), 0);
  }
}

TEST_P(LinuxDdcTest, FailedDetectionIsReportedByTheStatusNameOrNumber) {
  const struct {
    int status;
    const char* reason;
  } cases[] = {
      {DDCRC_ARG, "ddcutil: ddca_get_display_info_list2: DDCRC_ARG: illegal argument"},
      {-3999, "ddcutil: ddca_get_display_info_list2: status -3999: unknown status code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeSysfs tree;
    tree.add(
        FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
    setDisplays(ddc, {ddcDisplay(4, "DELL U2720Q", 30, 100)});
    ddc.failDetection(c.status);
    platform::LinuxMonitors monitors(config(tree));
    testing::internal::CaptureStderr();
    EXPECT_EQ(physicalMonitors(monitors, enumerate(monitors).at(0)).size(), 0u);
    EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
              std::vector<std::string>{c.reason});
  }
}

// Every physical monitor says where it is; the connectors behind which nothing can be
// driven are listed with the reason, and each gets one stderr line per run, however many
// walks there are. A panel with a backlight and a disconnected connector get none.
TEST_P(LinuxDdcTest, UnreachableMonitorsAndWhereEachMonitorIs) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-eDP-1", .edid = makeEdid("")});
  tree.add(FakeBacklight{.name = "intel_backlight", .connector = "card0-eDP-1"});
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  tree.add(FakeConnector{.directory = "card0-DP-2", .edid = makeEdid("LG HDR 4K"), .ddcBus = 5});
  tree.add(FakeConnector{.directory = "card0-DP-3", .edid = makeEdid("Busy One"), .ddcBus = 6});
  tree.add(FakeConnector{.directory = "card0-DP-4", .edid = makeEdid("Locked One"), .ddcBus = 7});
  tree.add(FakeConnector{.directory = "card0-HDMI-A-1", .ddcBus = 8});  // no EDID
  tree.add(FakeConnector{.directory = "card0-HDMI-A-2", .status = "disconnected", .ddcBus = 9});
  DdcDoubleDisplay silent = ddcDisplay(5, "LG HDR 4K", 0, 100);
  silent.dispno = -1;
  silent.readStatus = DDCRC_NULL_RESPONSE;
  DdcDoubleDisplay busy = ddcDisplay(6, "Busy One", 0, 100);
  busy.dispno = -4;
  DdcDoubleDisplay locked = ddcDisplay(7, "Locked One", 0, 100);
  locked.openStatus = DDCRC_LOCKED;
  setDisplays(ddc, {ddcDisplay(4, "DELL U2720Q", 30, 100), silent, busy, locked});
  const std::string dev = tree.root() + "/dev";
  std::filesystem::create_directories(dev);
  for (int bus = 4; bus <= 9; ++bus) std::ofstream(dev + "/i2c-" + std::to_string(bus));

  platform::LinuxMonitorsConfig settings = config(tree);
  settings.devRoot = dev;
  platform::LinuxMonitors monitors(settings);
  testing::internal::CaptureStderr();
  std::vector<std::string> locations;
  for (int walk = 0; walk < 2; ++walk) {
    locations.clear();
    for (const platform::MonitorHandle display : enumerate(monitors)) {
      std::vector<platform::PHYSICAL_MONITOR> records = physicalMonitors(monitors, display);
      for (const auto& record : records)
        locations.push_back(monitors.PhysicalMonitorLocation(record.hPhysicalMonitor));
      monitors.DestroyPhysicalMonitors(static_cast<std::uint32_t>(records.size()), records.data());
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(locations,
            (std::vector<std::string>{"DP-1, i2c-4", "DP-4, i2c-7", "eDP-1, intel_backlight"}));
  EXPECT_EQ(monitors.PhysicalMonitorLocation(12345), "");

  // 1.4 opens a display whose DDC/CI failed and tells what its read met; 2.x refuses to.
  const std::string silence = v2() ? "DDCRC_INVALID_DISPLAY: invalid display"
                                   : "DDCRC_NULL_RESPONSE: received DDC null "
                                     "response";
  const std::vector<std::vector<std::string>> expected = {
      {"DP-2, i2c-5", "LG HDR 4K",
       "DDC/CI does not answer (" + silence + "): is DDC/CI switched on in the monitor's menu?"},
      {"DP-3, i2c-6", "Busy One",
       "the bus is busy: another driver (ddcci?) holds the DDC/CI address"},
      {"HDMI-A-1, i2c-8", "", "no EDID: the monitor does not answer on its DDC bus"},
      {"DP-4, i2c-7", "Locked One", "ddca_open_display2: DDCRC_LOCKED: resource locked"},
  };
  std::vector<std::vector<std::string>> unreachable;
  for (const platform::UnreachableMonitor& m : monitors.UnreachableMonitors())
    unreachable.push_back({m.location, m.description, m.reason});
  EXPECT_EQ(unreachable, expected);
  std::vector<std::string> lines;
  for (const auto& m : expected)
    lines.push_back("monitors: " + m[0] + (m[1].empty() ? "" : " \"" + m[1] + "\"") + ": " + m[2]);
  EXPECT_EQ(linesStartingWith(err, "monitors: "), lines);
}

// Without the i2c-dev nodes nothing reaches a DDC/CI monitor: the remedy is to load the
// module.
TEST_P(LinuxDdcTest, NoI2cDevNodesNamesTheModule) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  setDisplays(ddc, {});
  platform::LinuxMonitorsConfig settings = config(tree);
  settings.devRoot = tree.root() + "/no-dev";
  platform::LinuxMonitors monitors(settings);
  testing::internal::CaptureStderr();
  EXPECT_EQ(physicalMonitors(monitors, enumerate(monitors).at(0)).size(), 0u);
  EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "monitors: "),
            std::vector<std::string>{"monitors: DP-1, i2c-4 \"DELL U2720Q\": no " + tree.root() +
                                     "/no-dev/i2c-* devices: load the i2c-dev module (modprobe "
                                     "i2c-dev)"});
}

// A DDC/CI monitor plugged in while the program runs is found by detecting the displays
// again, once the connected connectors change; one that goes loses its session. The range
// of each monitor at a running index it did not have before is read again.
TEST_P(LinuxDdcTest, MonitorsThatComeAndGoAreDetectedAgain) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  tree.add(FakeConnector{.directory = "card0-HDMI-A-1",
                         .status = "disconnected",
                         .edid = makeEdid("LG HDR 4K"),
                         .ddcBus = 6});
  const DdcDoubleDisplay dell = ddcDisplay(4, "DELL U2720Q", 30, 100);
  const DdcDoubleDisplay lg = ddcDisplay(6, "LG HDR 4K", 10, 80);
  setDisplays(ddc, {dell});
  platform::LinuxMonitors monitors(config(tree));
  testsupport::RecordingShell shell;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimCapture cameras({}, journal, clock);
  platform::Services services{monitors, shell, cameras, clock};
  triangleApp app(services);
  testing::internal::CaptureStderr();
  const auto request = [&](int percent) {
    testsupport::CapturedStdout out;
    app.ApplyBrightness("-1", percent);
    monitors.FinishPendingSets();
    return out.take();
  };

  request(50);
  EXPECT_EQ(ddc.current(0), 50);

  tree.setStatus("card0-HDMI-A-1", "connected");
  const DdcDoubleDisplay both[] = {dell, lg};
  ddc.replaceDisplays(both, 2);
  const std::string plugged = request(60);
  EXPECT_EQ(ddc.redetections(), 1);
  EXPECT_EQ(ddc.current(0), 60);
  EXPECT_EQ(ddc.current(1), 48);
  EXPECT_EQ(linesStartingWith(plugged, "Brightness: "),
            std::vector<std::string>{"Brightness: 10 (0 - 80) -> 1"});

  tree.setStatus("card0-DP-1", "disconnected");
  DdcDoubleDisplay lgNow = lg;
  lgNow.current = 48;  // the level it was set to
  ddc.replaceDisplays(&lgNow, 1);
  const std::string unplugged = request(70);
  EXPECT_EQ(ddc.redetections(), 2);
  EXPECT_EQ(ddc.current(0), 56);  // the LG, now the first monitor, with its own maximum
  EXPECT_EQ(linesStartingWith(unplugged, "Brightness: "),
            std::vector<std::string>{"Brightness: 48 (0 - 80) -> 1"});
  EXPECT_EQ(ddc.openSessions(), 1);

  request(80);  // the same connectors: nothing is detected again
  EXPECT_EQ(ddc.redetections(), 2);
  EXPECT_EQ(ddc.current(0), 64);

  // Another monitor on the same connector, between two requests: its EDID tells.
  const std::vector<std::uint8_t> benqEdid = makeEdid("BenQ GW2480");
  std::ofstream(tree.root() + "/class/drm/card0-HDMI-A-1/edid", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(benqEdid.data()),
             static_cast<std::streamsize>(benqEdid.size()));
  const DdcDoubleDisplay benq = ddcDisplay(6, "BenQ GW2480", 20, 200);
  ddc.replaceDisplays(&benq, 1);
  const std::string swapped = request(90);
  EXPECT_EQ(ddc.redetections(), 3);
  EXPECT_EQ(ddc.current(0), 180);
  EXPECT_EQ(linesStartingWith(swapped, "Brightness: "),
            std::vector<std::string>{"Brightness: 20 (0 - 200) -> 1"});
  // Every session was closed before its display's reference became invalid.
  EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
            std::vector<std::string>{});
}

// Sessions held across a redetection: the display still there keeps answering, the one that
// went answers nothing and is closed with no complaint.
TEST_P(LinuxDdcTest, HeldSessionsOfDisplaysThatWentAreDropped) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  tree.add(FakeConnector{.directory = "card0-DP-2", .edid = makeEdid("LG HDR 4K"), .ddcBus = 6});
  const DdcDoubleDisplay lg = ddcDisplay(6, "LG HDR 4K", 10, 80);
  setDisplays(ddc, {ddcDisplay(4, "DELL U2720Q", 30, 100), lg});
  platform::LinuxMonitors monitors(config(tree));
  const std::vector<platform::MonitorHandle> displays = enumerate(monitors);
  ASSERT_EQ(displays.size(), 2u);
  std::vector<platform::PHYSICAL_MONITOR> dellRecords = physicalMonitors(monitors, displays[0]);
  std::vector<platform::PHYSICAL_MONITOR> lgRecords = physicalMonitors(monitors, displays[1]);
  ASSERT_EQ(dellRecords.size(), 1u);
  ASSERT_EQ(lgRecords.size(), 1u);
  EXPECT_EQ(ddc.openSessions(), 2);

  testing::internal::CaptureStderr();
  tree.setStatus("card0-DP-1", "disconnected");
  ddc.replaceDisplays(&lg, 1);
  EXPECT_EQ(enumerate(monitors), std::vector<platform::MonitorHandle>{displays[1]});
  EXPECT_EQ(ddc.redetections(), 1);
  EXPECT_EQ(ddc.openSessions(), 1);
  std::uint32_t minimum = 0, current = 0, maximum = 0;
  EXPECT_EQ(
      monitors.GetMonitorBrightness(lgRecords[0].hPhysicalMonitor, &minimum, &current, &maximum),
      1);
  EXPECT_EQ(maximum, 80u);
  EXPECT_EQ(monitors.SetMonitorBrightness(lgRecords[0].hPhysicalMonitor, 40), 1);
  monitors.FinishPendingSets();
  EXPECT_EQ(ddc.current(0), 40);
  EXPECT_EQ(
      monitors.GetMonitorBrightness(dellRecords[0].hPhysicalMonitor, &minimum, &current, &maximum),
      0);
  EXPECT_EQ(monitors.SetMonitorBrightness(dellRecords[0].hPhysicalMonitor, 40), 0);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, dellRecords.data()), 1);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, lgRecords.data()), 1);
  monitors.FinishPendingSets();
  EXPECT_EQ(ddc.openSessions(), 0);
  EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
            std::vector<std::string>{});
}

TEST_P(LinuxDdcTest, DisplayOffEveryConnectorBusIsMatchedByItsEdid) {
  FakeSysfs tree;
  // A driver whose I2C buses are not under its connectors.
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("ASUS PB278")});
  tree.add(FakeConnector{.directory = "card0-DP-2", .edid = makeEdid("BenQ GW2480")});
  tree.add(FakeConnector{.directory = "card0-HDMI-A-1", .edid = {}, .ddcBus = 6});
  setDisplays(ddc, {ddcDisplay(-1, "BenQ GW2480", 10, 100), ddcDisplay(4, "ASUS PB278", 20, 100),
                    ddcDisplay(6, "On the bus", 30, 100), ddcDisplay(8, "Nobody", 40, 100)});
  platform::LinuxMonitors monitors(config(tree));

  std::vector<std::vector<std::string>> found;
  for (const platform::MonitorHandle display : enumerate(monitors)) {
    found.emplace_back();
    for (const auto& record : physicalMonitors(monitors, display))
      found.back().push_back(description(record));
  }
  // The connector without an EDID takes the name ddcutil read from the display.
  EXPECT_EQ(found, (std::vector<std::vector<std::string>>{
                       {"ASUS PB278"}, {"BenQ GW2480"}, {"On the bus"}}));
  EXPECT_EQ(ddc.openSessions(), 3);
}

TEST(LinuxDdcTest, WithoutTheLibraryPanelsStillWork) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-eDP-1"});
  tree.add(FakeBacklight{.name = "intel_backlight", .connector = "card0-eDP-1"});
  platform::LinuxMonitorsConfig config = configFor(tree);
  config.ddcutilLibraries = {"libsolmira-no-such-library.so.5", "libsolmira-no-such-library.so.4"};
  platform::LinuxMonitors monitors(config);
  testing::internal::CaptureStderr();
  const auto records = physicalMonitors(monitors, enumerate(monitors).at(0));
  const std::vector<std::string> reasons =
      linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: ");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_THAT(reasons[0],
              testing::StartsWith("ddcutil: cannot load libsolmira-no-such-library.so.5 or "
                                  "libsolmira-no-such-library.so.4: "));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, 42), 1);
  EXPECT_EQ(tree.brightness("intel_backlight"), "42\n");
}

INSTANTIATE_TEST_SUITE_P(Generations, LinuxDesktopTest, testing::ValuesIn(kGenerations),
                         generationName);
INSTANTIATE_TEST_SUITE_P(Generations, LinuxDdcTest, testing::ValuesIn(kGenerations),
                         generationName);

TEST(LinuxDdcLibraryTest, TheFirstNameThatLoadsIsUsed) {
  DdcDouble ddc4(SOLMIRA_TEST_DDCUTIL_DOUBLE);
  DdcDouble ddc5(SOLMIRA_TEST_DDCUTIL5_DOUBLE);
  const struct {
    std::vector<std::string> names;
    int detections4, detections5;
  } cases[] = {
      {{SOLMIRA_TEST_DDCUTIL5_DOUBLE, SOLMIRA_TEST_DDCUTIL_DOUBLE}, 0, 1},
      {{"libsolmira-no-such-library.so.5", SOLMIRA_TEST_DDCUTIL_DOUBLE}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    FakeSysfs tree;
    tree.add(
        FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
    for (DdcDouble* ddc : {&ddc4, &ddc5})
      setDisplays(*ddc, {ddcDisplay(4, "DELL U2720Q", 30, 100)});
    platform::LinuxMonitorsConfig config = configFor(tree);
    config.ddcutilLibraries = c.names;
    platform::LinuxMonitors monitors(config);
    testing::internal::CaptureStderr();
    EXPECT_EQ(physicalMonitors(monitors, enumerate(monitors).at(0)).size(), 1u);
    EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
              std::vector<std::string>{});
    EXPECT_EQ(ddc4.detections(), c.detections4);
    EXPECT_EQ(ddc5.detections(), c.detections5);
  }
}

// 2.x is initialised before anything else, reading the configuration file as 1.4 does
// when it loads; what it says about the file goes to standard error, never to standard
// output.
TEST(LinuxDdc2Test, InitialisationReadsTheConfigurationFileAndReportsOnStderr) {
  const struct {
    const char* what;
    const char* options;
    int configStatus;
    int backends;  // made one after the other in the process
    bool applied;
    int inits;
    std::vector<std::string> notes;  // lines from the library, then from the backend
  } cases[] = {
      {"no options in the file", "", 0, 1, false, 1, {}},
      {"options applied",
       "--sleep-multiplier 2",
       0,
       1,
       true,
       1,
       {"libddcutil: Applying libddcutil options from /home/user/.config/ddcutil/ddcutilrc: "
        "--sleep-multiplier 2"}},
      {"a file the library refuses is reported and left out",
       "--no-such-option",
       platform::ddcutil2::kConfigError,
       1,
       false,
       2,
       {"ddcutil: ddca_init2: DDCRC_CONFIG_ERROR: invalid configuration arg or config file "
        "error"}},
      {"a later backend finds the library initialised and uses it",
       "--sleep-multiplier 2",
       0,
       2,
       true,
       2,
       {"libddcutil: Applying libddcutil options from /home/user/.config/ddcutil/ddcutilrc: "
        "--sleep-multiplier 2"}},
  };
  DdcDouble ddc(SOLMIRA_TEST_DDCUTIL5_DOUBLE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs tree;
    tree.add(
        FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
    setDisplays(ddc, {ddcDisplay(4, "DELL U2720Q", 30, 100)});
    ddc.setConfig(c.options, c.configStatus);
    std::string err;
    for (int b = 0; b < c.backends; ++b) {
      platform::LinuxMonitors monitors(configFor(tree, SOLMIRA_TEST_DDCUTIL5_DOUBLE));
      testing::internal::CaptureStderr();
      testsupport::CapturedStdout out;
      const std::vector<platform::MonitorHandle> displays = enumerate(monitors);
      ASSERT_EQ(displays.size(), 1u);
      EXPECT_EQ(physicalMonitors(monitors, displays[0]).size(), 1u);
      EXPECT_EQ(out.take(), "");
      err += testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> notes = linesStartingWith(err, "libddcutil: ");
    for (const std::string& line : linesStartingWith(err, "ddcutil: ")) notes.push_back(line);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(ddc.configApplied(), c.applied);
    EXPECT_EQ(ddc.explicitInits(), c.inits);
    EXPECT_EQ(ddc.implicitInits(), 0);
    EXPECT_EQ(ddc.detections(), c.backends);
  }
}

// A monitor slower than libddcutil's waits: the read is tried with longer ones until it
// answers, and the wait that worked is kept in the file, so that the next backend (the
// next run) reads it at once. One that answers no wait gets one line, once.
TEST_P(LinuxDdcTest, SlowMonitorsAreReadWithLongerWaitsKeptForTheNextRun) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  const std::string waitsFile = tree.root() + "/state/solmira/ddc-waits";
  const std::string identity = "DEL-0000-4C4C4544-SN12345";
  DdcDoubleDisplay slow = ddcDisplay(4, "DELL U2720Q", 30, 100);
  slow.needsMultiplier = 3.0;
  const auto readRange = [](platform::LinuxMonitors& monitors, std::uint32_t& maximum) {
    std::vector<platform::PHYSICAL_MONITOR> records =
        physicalMonitors(monitors, enumerate(monitors).at(0));
    std::uint32_t minimum = 0, current = 0;
    const int ok =
        monitors.GetMonitorBrightness(records.at(0).hPhysicalMonitor, &minimum, &current, &maximum);
    monitors.DestroyPhysicalMonitors(1, records.data());
    return ok;
  };
  const auto fileText = [&] {
    std::ifstream in(waitsFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  setDisplays(ddc, {slow});
  {
    platform::LinuxMonitors monitors(config(tree), waitsFile);
    testing::internal::CaptureStderr();
    std::uint32_t maximum = 0;
    EXPECT_EQ(readRange(monitors, maximum), 1);
    EXPECT_EQ(maximum, 100u);
    // Multipliers 1 and 2 get Null messages, 3 answers, and a fresh read at 3 confirms it.
    EXPECT_EQ(ddc.reads(0), 4);
    EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
              std::vector<std::string>{});
    EXPECT_EQ(fileText(), identity + " 3.00\n");
    // The run goes on with the wait found, without asking the file again.
    std::filesystem::remove(waitsFile);
    EXPECT_EQ(readRange(monitors, maximum), 1);
    EXPECT_EQ(ddc.reads(0), 5);
  }
  std::ofstream(waitsFile) << identity << " 3.00\n";
  setDisplays(ddc, {slow});
  {
    platform::LinuxMonitors monitors(config(tree), waitsFile);
    std::uint32_t maximum = 0;
    EXPECT_EQ(readRange(monitors, maximum), 1);
    EXPECT_EQ(ddc.reads(0), 1);  // the kept wait: the first read answers
  }
  DdcDoubleDisplay silent = slow;
  silent.needsMultiplier = 9.0;
  setDisplays(ddc, {silent});
  {
    platform::LinuxMonitors monitors(config(tree), waitsFile);
    testing::internal::CaptureStderr();
    std::uint32_t maximum = 0;
    EXPECT_EQ(readRange(monitors, maximum), 0);
    EXPECT_EQ(readRange(monitors, maximum), 0);
    EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
              std::vector<std::string>{
                  "ddcutil: DELL U2720Q: no reply to the brightness read "
                  "(DDCRC_ALL_RESPONSES_NULL), even with waits for 200 ms replies; its range "
                  "is not known"});
    // From the kept wait up, then the longest alone.
    EXPECT_EQ(ddc.reads(0), 3);
    EXPECT_EQ(fileText(), identity + " 3.00\n");  // nothing learnt, nothing changed
  }
}

// A DDC/CI set is handed to the monitor's bus: the call returns before the monitor has it.
// On one monitor the sets come in the order made, a newer one taking the place of one
// still waiting; the other bus's monitor gets its own meanwhile.
TEST_P(LinuxDdcTest, SetsReachEachMonitorInOrderTheLatestWaitingOneWinning) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  tree.add(FakeConnector{.directory = "card0-DP-2", .edid = makeEdid("LG HDR 4K"), .ddcBus = 6});
  DdcDoubleDisplay dell = ddcDisplay(4, "DELL U2720Q", 30, 100);
  DdcDoubleDisplay lg = ddcDisplay(6, "LG HDR 4K", 10, 80);
  dell.setDelayMs = lg.setDelayMs = 200;
  setDisplays(ddc, {dell, lg});
  platform::LinuxMonitors monitors(config(tree));
  const std::vector<platform::MonitorHandle> displays = enumerate(monitors);
  ASSERT_EQ(displays.size(), 2u);
  std::vector<platform::PHYSICAL_MONITOR> dellRecords = physicalMonitors(monitors, displays[0]);
  std::vector<platform::PHYSICAL_MONITOR> lgRecords = physicalMonitors(monitors, displays[1]);
  ASSERT_EQ(dellRecords.size(), 1u);
  ASSERT_EQ(lgRecords.size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  for (const std::uint32_t level : {10u, 20u, 30u, 40u})
    EXPECT_EQ(monitors.SetMonitorBrightness(dellRecords[0].hPhysicalMonitor, level), 1);
  EXPECT_EQ(monitors.SetMonitorBrightness(lgRecords[0].hPhysicalMonitor, 50), 1);
  // Five sets of 200 ms made one after another would take a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  monitors.FinishPendingSets();
  const std::vector<std::uint16_t> dellLevels = ddc.setValues(0);
  // The first may have started before the others came; of the rest only the last is set.
  ASSERT_FALSE(dellLevels.empty());
  EXPECT_LE(dellLevels.size(), 2u);
  EXPECT_EQ(dellLevels.back(), 40);
  EXPECT_TRUE(std::is_sorted(dellLevels.begin(), dellLevels.end()));
  EXPECT_EQ(ddc.setValues(1), std::vector<std::uint16_t>{50});
  // A range read after a set sees it: it waits for the set on the monitor's bus.
  EXPECT_EQ(monitors.SetMonitorBrightness(dellRecords[0].hPhysicalMonitor, 70), 1);
  std::uint32_t minimum = 0, current = 0, maximum = 0;
  EXPECT_EQ(
      monitors.GetMonitorBrightness(dellRecords[0].hPhysicalMonitor, &minimum, &current, &maximum),
      1);
  EXPECT_EQ(current, 70u);
  monitors.DestroyPhysicalMonitors(1, dellRecords.data());
  monitors.DestroyPhysicalMonitors(1, lgRecords.data());
  monitors.FinishPendingSets();
  EXPECT_EQ(ddc.openSessions(), 0);
}

// The walk with monitors on two buses: each range is read once, both side by side, and
// the lines are those of a walk that reads and sets one monitor after the other.
TEST_P(LinuxDdcTest, FirstRangeReadsOfMonitorsOnTwoBusesGoSideBySide) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  tree.add(FakeConnector{.directory = "card0-DP-2", .edid = makeEdid("LG HDR 4K"), .ddcBus = 6});
  setDisplays(ddc, {ddcDisplay(4, "DELL U2720Q", 30, 100), ddcDisplay(6, "LG HDR 4K", 10, 80)});
  platform::LinuxMonitors monitors(config(tree));
  testsupport::RecordingShell shell;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimCapture cameras({}, journal, clock);
  platform::Services services{monitors, shell, cameras, clock};
  triangleApp app(services);
  testing::internal::CaptureStderr();
  testsupport::CapturedStdout out;
  app.ApplyBrightness("-1", 50);
  monitors.FinishPendingSets();
  EXPECT_EQ(out.take(),
            "MonitorEnumProc(0x10001, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10001\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"DELL U2720Q\" (handle = 0x1)\n"
            "Brightness: 30 (0 - 100) -> 1\n"
            "\nSetMonitorBrightness(50)\n"
            "MonitorEnumProc(0x10002, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10002\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"LG HDR 4K\" (handle = 0x2)\n"
            "Brightness: 10 (0 - 80) -> 1\n"
            "\nSetMonitorBrightness(40)\n");
  EXPECT_EQ(linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
            std::vector<std::string>{});
  EXPECT_EQ(ddc.reads(0), 1);
  EXPECT_EQ(ddc.reads(1), 1);
  EXPECT_EQ(ddc.current(0), 50);
  EXPECT_EQ(ddc.current(1), 40);
}

// As the program ends (sensor mode), a set still under way is waited for a bounded time
// only; releasing the monitors waits for nothing, so the camera, put back after that and
// before the backend goes, is not held up.
TEST_P(LinuxDdcTest, TheEndWaitsForASetStillUnderWayABoundedTimeOnly) {
  FakeSysfs tree;
  tree.add(FakeConnector{.directory = "card0-DP-1", .edid = makeEdid("DELL U2720Q"), .ddcBus = 4});
  DdcDoubleDisplay dell = ddcDisplay(4, "DELL U2720Q", 30, 100);
  dell.setDelayMs = 1500;
  setDisplays(ddc, {dell});
  platform::LinuxMonitorsConfig settings = config(tree);
  settings.ddcEndWaitMs = 100;
  const auto threadCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  const auto threadsBefore = threadCount();
  auto monitors = std::make_unique<platform::LinuxMonitors>(settings);
  testsupport::RecordingShell shell;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimCapture cameras({}, journal, clock);
  platform::Services services{*monitors, shell, cameras, clock};
  const auto start = std::chrono::steady_clock::now();
  {
    triangleApp app(services);
    testsupport::CapturedStdout out;
    app.ApplyBrightness("-1", 50);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  monitors.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  // The set goes on by itself and gets through; it is let finish before the next test.
  const auto deadline = start + std::chrono::seconds(10);
  while (ddc.sets(0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ddc.current(0), 50);
  // Its thread then ends, freeing what it held.
  while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(DdcWaitsTest, FileLinesThatAreNotAMonitorsWaitAreLeftOut) {
  const std::string text =
      "DEL-A112-00000000-7XK2 3.00\n"
      "GSM-5B7F-0001E240 2\n"        // taken to the step it names
      "LGD-0000-00000000 2.5\n"      // between steps: the one below
      "BNQ-0000-00000000 0.5\n"      // shorter than libddcutil's own
      "AOC-0000-00000000 11\n"       // longer than the longest step
      "ACR-0000-00000000 nan\n"      //
      "SAM-0000-00000000 3 extra\n"  // a field too many
      "bad/identity 3\n"             // a character no identity has
      "HWP-0000-00000000\n"          // no wait
      "\n";
  EXPECT_EQ(platform::DdcWaits::parse(text),
            (std::map<std::string, double>{{"DEL-A112-00000000-7XK2", 3.0},
                                           {"GSM-5B7F-0001E240", 2.0},
                                           {"LGD-0000-00000000", 2.0}}));
  EXPECT_EQ(platform::DdcWaits::format(platform::DdcWaits::parse(text)),
            "DEL-A112-00000000-7XK2 3.00\nGSM-5B7F-0001E240 2.00\nLGD-0000-00000000 2.00\n");
}

// Only a regular file of a sensible size is read: a FIFO would block, a huge file is
// not this program's. Neither is taken, and the run starts from libddcutil's own wait.
TEST(DdcWaitsTest, OnlyASmallRegularFileIsRead) {
  FakeSysfs scratch;  // a temporary folder
  const std::string folder = scratch.root() + "/state";
  std::filesystem::create_directories(folder);
  const std::string fifo = folder + "/fifo", big = folder + "/big", fine = folder + "/fine";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(big);
    out << "DEL-A112-00000000-7XK2 3.00\n";
    out << std::string(20000, '#') << "\n";
  }
  std::ofstream(fine) << "DEL-A112-00000000-7XK2 3.00\n";
  EXPECT_EQ(platform::DdcWaits(fifo).step("DEL-A112-00000000-7XK2"), 0u);
  EXPECT_EQ(platform::DdcWaits(big).step("DEL-A112-00000000-7XK2"), 0u);
  EXPECT_EQ(platform::DdcWaits(folder).step("DEL-A112-00000000-7XK2"), 0u);
  EXPECT_EQ(platform::DdcWaits(fine).step("DEL-A112-00000000-7XK2"), 2u);
  // A wait learnt again replaces the file whole, with nothing left beside it.
  platform::DdcWaits waits(fine);
  waits.remember("GSM-5B7F-0001E240", 1);
  std::ifstream in(fine);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "DEL-A112-00000000-7XK2 3.00\nGSM-5B7F-0001E240 2.00\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            3);
}

}  // namespace
