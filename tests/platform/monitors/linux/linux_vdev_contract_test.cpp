// The monitor contract over the Linux backend with the real libddcutil, on the virtual
// monitors of solmira-vdev (the program runs under it). The first display monitor is a
// laptop panel (eDP with its backlight, named by the connector's EDID); every other one a
// DisplayPort connector of a second card with one DDC/CI monitor per I2C adapter, the
// first on the connector's own adapter, the others behind it as a dock's.
#include <ddcutil_c_api.h>
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/monitors/linux/backend.h"
#include "tests/platform/monitors/contract.h"
#include "tests/platform/monitors/support.h"
#include "tests/vdev/common.h"
#include "tests/vdev/control.h"

namespace {

using monitorcontract::Backend;
using monitorcontract::Layout;
using monitorcontract::MonitorContractTest;
using monitorcontract::PhysicalSetup;
using monitorcontract::Place;

constexpr const char* kPanel = "intel_backlight";

nlohmann::json edidNamed(const std::string& name, int product) {
  return {{"manufacturer", "SOL"}, {"product", product}, {"name", name}};
}

class LinuxVdevBackend final : public Backend {
 public:
  explicit LinuxVdevBackend(const Layout& layout) {
    nlohmann::json connectors = nlohmann::json::array();
    int bus = 3;
    for (std::size_t d = 0; d < layout.size(); ++d) {
      const std::vector<PhysicalSetup>& physical = layout[d].physical;
      if (d == 0) {
        EXPECT_LE(physical.size(), 1u) << "a panel has one backlight";
        nlohmann::json panel = {
            {"card", 0},
            {"name", "eDP-1"},
            {"status", "connected"},
            {"i2cBus", bus++},
            {"edid", edidNamed(physical.empty() ? "" : physical[0].description, 1)}};
        if (!physical.empty()) {
          panel["backlight"] = {
              {"name", kPanel}, {"max", physical[0].maximum}, {"current", physical[0].current}};
          m_places.push_back({kPanel, -1});
          m_panelRangeFails = physical[0].rangeFails;
        }
        connectors.push_back(panel);
        continue;
      }
      // The connector's own adapter is the dock's, with a nameless EDID and no DDC/CI;
      // each monitor behind it has an adapter of its own.
      nlohmann::json connector = {{"card", 1},
                                  {"name", "DP-" + std::to_string(d)},
                                  {"status", "connected"},
                                  {"i2cBus", bus++},
                                  {"edid", edidNamed("", static_cast<int>(10 * d))}};
      nlohmann::json branches = nlohmann::json::array();
      for (std::size_t p = 0; p < physical.size(); ++p) {
        branches.push_back(
            {{"i2cBus", bus},
             {"edid", edidNamed(physical[p].description, static_cast<int>(10 * d + p + 1))},
             {"ddc",
              {{"vcp", {{"16", {{"current", physical[p].current}, {"max", physical[p].maximum}}}}},
               {"replyDelayMs", 0},
               {"fault", physical[p].rangeFails ? "unsupported" : "none"}}}});
        m_places.push_back({{}, bus++, physical[p].maximum});
      }
      connector["branches"] = branches;
      connectors.push_back(connector);
    }
    m_offsets.push_back(0);
    for (const auto& display : layout)
      m_offsets.push_back(m_offsets.back() + display.physical.size());
    EXPECT_EQ(vdev::replaceDevices({{"connectors", connectors}}), "");
    if (m_panelRangeFails)
      std::filesystem::remove(std::string("/sys/class/backlight/") + kPanel + "/max_brightness");
    // libddcutil keeps the displays it found for the life of the process: once an earlier
    // test's backend has loaded it (privately, so it is reached by its own handle), it is
    // told the monitors changed. The call is the same in 1.4 and 2.x.
    for (const char* name : platform::kDdcutilLibraries)
      if (void* library = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
        const auto redetect = reinterpret_cast<decltype(&ddca_redetect_displays)>(
            ::dlsym(library, "ddca_redetect_displays"));
        EXPECT_NE(redetect, nullptr);
        if (redetect) {
          EXPECT_EQ(redetect(), 0);
        }
        ::dlclose(library);
      }
    m_monitors = std::make_unique<platform::LinuxMonitors>(platform::LinuxMonitorsConfig{
        "/sys", platform::defaultDdcutilLibraries(), "unix:path=/nonexistent/solmira-bus"});
  }

  platform::Monitors& monitors() override { return *m_monitors; }

  std::uint32_t stored(Place place) override {
    // What the monitor holds once the sets handed to its bus are done.
    m_monitors->FinishPendingSets();
    const Physical& physical = at(place);
    if (physical.bus >= 0) {
      vdev::State* state = vdev::runningState();
      vdev::Locked hold(*state);
      for (std::uint32_t i = 0; i < state->busCount; ++i)
        if (state->buses[i].number == physical.bus)
          for (std::uint32_t v = 0; v < state->buses[i].vcpCount; ++v)
            if (state->buses[i].vcp[v].code == 0x10) return state->buses[i].vcp[v].current;
      ADD_FAILURE() << "no bus " << physical.bus;
      return 0;
    }
    std::ifstream in("/sys/class/backlight/" + physical.backlight + "/brightness");
    std::uint32_t level = 0;
    in >> level;
    return level;
  }

  bool reportsMinimum() const override { return false; }
  // A DDC/CI monitor is sent any level that fits its 16 bits and judges it; the kernel
  // refuses a backlight level above max_brightness, and so does the backend.
  bool refusesAboveMaximum(Place place) const override { return at(place).bus < 0; }
  // A monitor that answers "unsupported" for luminance ignores a level sent for it.
  bool takesLevelWithoutRange(Place place) const override { return at(place).bus < 0; }
  // The virtual monitor holds a level above its maximum at its maximum.
  std::uint32_t levelKept(Place place, std::uint32_t sent) const override {
    const Physical& physical = at(place);
    // A backlight is never switched off: level 0 is written as 1.
    return physical.bus >= 0 ? std::min(sent, physical.maximum) : std::max<std::uint32_t>(sent, 1);
  }

 private:
  struct Physical {
    std::string backlight;
    int bus = -1;  // the DDC/CI monitor's I2C bus number
    std::uint32_t maximum = 0;
  };
  const Physical& at(Place place) const {
    return m_places.at(m_offsets.at(place.display) + place.physical);
  }

  std::vector<Physical> m_places;
  std::vector<std::size_t> m_offsets;
  bool m_panelRangeFails = false;
  std::unique_ptr<platform::LinuxMonitors> m_monitors;
};

// libddcutil has detected its displays once an earlier backend of this process used it; it
// is told the monitors changed, as a fresh process would find them.
void redetectLoadedLibrary() {
  for (const char* name : platform::kDdcutilLibraries)
    if (void* library = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
      const auto redetect = reinterpret_cast<decltype(&ddca_redetect_displays)>(
          ::dlsym(library, "ddca_redetect_displays"));
      if (redetect) {
        EXPECT_EQ(redetect(), 0);
      }
      ::dlclose(library);
    }
}

nlohmann::json ddcConnector(const char* name, int bus, const char* monitor, bool connected) {
  return {{"card", 1},
          {"name", name},
          {"status", connected ? "connected" : "disconnected"},
          {"i2cBus", bus},
          {"edid", edidNamed(monitor, bus)},
          {"ddc",
           {{"vcp", {{"16", {{"current", 30}, {"max", 100}}}}},
            {"replyDelayMs", 0},
            {"fault", "none"}}}};
}

std::uint16_t luminanceOnBus(int number) {
  vdev::State* state = vdev::runningState();
  vdev::Locked hold(*state);
  for (std::uint32_t i = 0; i < state->busCount; ++i)
    if (state->buses[i].number == number)
      for (std::uint32_t v = 0; v < state->buses[i].vcpCount; ++v)
        if (state->buses[i].vcp[v].code == 0x10) return state->buses[i].vcp[v].current;
  ADD_FAILURE() << "no bus " << number;
  return 0;
}

// The real libddcutil, while monitors are plugged in and unplugged: a monitor that comes
// is found once the connectors change, a monitor that goes loses its session without a
// complaint, and the one that stays keeps answering.
TEST(LinuxVdevHotplugTest, DdcMonitorsThatComeAndGoAreFound) {
  ASSERT_EQ(vdev::replaceDevices({{"connectors",
                                   {ddcConnector("DP-1", 4, "DELL U2720Q", true),
                                    ddcConnector("HDMI-A-1", 6, "LG HDR 4K", false)}}}),
            "");
  redetectLoadedLibrary();
  platform::LinuxMonitors monitors(platform::LinuxMonitorsConfig{
      "/sys", platform::defaultDdcutilLibraries(), "unix:path=/nonexistent/solmira-bus"});
  testing::internal::CaptureStderr();
  // One walk as a request makes it: each display monitor's records set, then closed.
  const auto walk = [&](std::uint32_t level) {
    std::vector<std::string> found;
    for (const platform::MonitorHandle display : testsupport::enumerate(monitors)) {
      std::vector<platform::PHYSICAL_MONITOR> records =
          testsupport::physicalMonitors(monitors, display);
      for (const auto& record : records) {
        found.push_back(testsupport::description(record));
        EXPECT_EQ(monitors.SetMonitorBrightness(record.hPhysicalMonitor, level), 1);
      }
      if (!records.empty())
        monitors.DestroyPhysicalMonitors(static_cast<std::uint32_t>(records.size()),
                                         records.data());
    }
    // The sets were handed to the buses.
    monitors.FinishPendingSets();
    return found;
  };

  EXPECT_EQ(walk(50), std::vector<std::string>{"DELL U2720Q"});
  EXPECT_EQ(luminanceOnBus(4), 50);

  ASSERT_EQ(vdev::replaceDevices({{"connectors",
                                   {ddcConnector("DP-1", 4, "DELL U2720Q", true),
                                    ddcConnector("HDMI-A-1", 6, "LG HDR 4K", true)}}}),
            "");
  EXPECT_EQ(walk(60), (std::vector<std::string>{"DELL U2720Q", "LG HDR 4K"}));
  EXPECT_EQ(luminanceOnBus(4), 60);
  EXPECT_EQ(luminanceOnBus(6), 60);

  ASSERT_EQ(vdev::replaceDevices({{"connectors",
                                   {ddcConnector("DP-1", 4, "DELL U2720Q", false),
                                    ddcConnector("HDMI-A-1", 6, "LG HDR 4K", true)}}}),
            "");
  EXPECT_EQ(walk(70), std::vector<std::string>{"LG HDR 4K"});
  EXPECT_EQ(luminanceOnBus(6), 70);
  EXPECT_EQ(testsupport::linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
            std::vector<std::string>{});
}

// A monitor slower than libddcutil's default waits: its replies take 60 ms where
// libddcutil waits 50, and after a Set it answers nothing for 150 ms where libddcutil
// pauses 50. Its level is read, set and read back through the retries.
TEST(LinuxVdevTimingTest, SlowMonitorIsReadAndSetWithTheDefaultWaits) {
  nlohmann::json slow = ddcConnector("DP-1", 4, "DELL U2720Q", true);
  slow["ddc"]["replyDelayMs"] = 60;
  slow["ddc"]["setRecoveryMs"] = 150;
  ASSERT_EQ(vdev::replaceDevices({{"connectors", {slow}}}), "");
  redetectLoadedLibrary();
  platform::LinuxMonitors monitors(platform::LinuxMonitorsConfig{
      "/sys", platform::defaultDdcutilLibraries(), "unix:path=/nonexistent/solmira-bus"});
  testing::internal::CaptureStderr();
  const std::vector<platform::MonitorHandle> displays = testsupport::enumerate(monitors);
  ASSERT_EQ(displays.size(), 1u);
  std::vector<platform::PHYSICAL_MONITOR> records =
      testsupport::physicalMonitors(monitors, displays[0]);
  ASSERT_EQ(records.size(), 1u);
  const auto level = [&] {
    std::uint32_t minimum = 0, current = 0, maximum = 0;
    EXPECT_EQ(
        monitors.GetMonitorBrightness(records[0].hPhysicalMonitor, &minimum, &current, &maximum),
        1);
    EXPECT_EQ(maximum, 100u);
    return current;
  };
  EXPECT_EQ(level(), 30u);
  EXPECT_EQ(monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, 70), 1);
  EXPECT_EQ(level(), 70u);
  EXPECT_EQ(luminanceOnBus(4), 70);
  monitors.DestroyPhysicalMonitors(static_cast<std::uint32_t>(records.size()), records.data());
  EXPECT_EQ(testsupport::linesStartingWith(testing::internal::GetCapturedStderr(), "ddcutil: "),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LinuxOnVirtualDevices, MonitorContractTest,
                         testing::Values(monitorcontract::kindOf<LinuxVdevBackend>("LinuxVdev")),
                         monitorcontract::kindName);

}  // namespace
