// One display monitor with one panel, served by two backends: the sysfs backlight on a
// fake tree and the sim platform. Both must keep the same contract.
#include <gtest/gtest.h>

#include <memory>

#include "platform/monitors/linux/backend.h"
#include "platform/monitors/sim.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"
#include "tests/platform/monitors/linux/ddcutil_double.h"
#include "tests/platform/monitors/linux/fake_sysfs.h"
#include "tests/platform/monitors/linux/support.h"

namespace {

using testsupport::description;
using testsupport::enumerate;
using testsupport::physicalMonitors;

// What both backends are built from. The defaults put the level, 120, well inside 0..400, so a
// test can tell an unchanged level from one it has set.
struct PanelSetup {
  std::string description = "Laptop Panel";
  std::uint32_t current = 120;
  std::uint32_t maximum = 400;
  bool rangeFails = false;
};

// Gives the tests one shape for both backends. stored() goes round GetMonitorBrightness, so a set
// can be checked even when the range can't be read.
class PanelBackend {
 public:
  virtual ~PanelBackend() = default;
  virtual platform::Monitors& monitors() = 0;
  // The level the panel holds now, read from the backend's "hardware".
  virtual std::uint32_t stored() = 0;
};

// The panel as a scenario with one display that holds one physical monitor. m_journal is declared
// before m_monitors because it is passed to that one's constructor.
class SimPanel final : public PanelBackend {
 public:
  explicit SimPanel(const PanelSetup& setup)
      : m_journal(""), m_monitors(displays(setup), m_journal) {}
  platform::Monitors& monitors() override { return m_monitors; }
  // The handle that displays() gives the panel; the two numbers must stay the same.
  std::uint32_t stored() override { return m_monitors.current(1281); }

 private:
  static std::vector<platform::sim::DisplaySpec> displays(const PanelSetup& setup) {
    platform::sim::PhysicalSpec panel;
    panel.handle = 1281;
    // Copied element by element: each char becomes one character of the panel's text, with no
    // decoding of multi-byte text.
    panel.description.assign(setup.description.begin(), setup.description.end());
    panel.current = setup.current;
    panel.max = setup.maximum;
    panel.rangeFails = setup.rangeFails;
    platform::sim::DisplaySpec display;
    display.handle = 65537;
    display.physical = {panel};
    return {display};
  }
  platform::sim::Journal m_journal;
  platform::sim::SimMonitors m_monitors;
};

// The backend is created through a pointer at the end of the constructor, once the tree has its
// connector and backlight. As m_tree is declared first, it is destroyed after the backend that was
// given its root.
class SysfsPanel final : public PanelBackend {
 public:
  explicit SysfsPanel(const PanelSetup& setup) {
    // No displays for the ddcutil double, so that the panel is the only monitor and open() finds
    // exactly one.
    ddcDoubleSetDisplays(nullptr, 0);
    m_tree.add(testsupport::FakeConnector{.directory = "card0-eDP-1",
                                          .edid = testsupport::makeEdid(setup.description)});
    m_tree.add(testsupport::FakeBacklight{.name = "intel_backlight",
                                          .connector = "card0-eDP-1",
                                          .max = setup.maximum,
                                          .brightness = setup.current});
    // With max_brightness gone the range can't be read, while the brightness file is still there
    // to be set and read back.
    if (setup.rangeFails) m_tree.remove("class/backlight/intel_backlight/max_brightness");
    // The bus address leads nowhere, so a level can reach the tree only by a direct write to the
    // file.
    m_monitors = std::make_unique<platform::LinuxMonitors>(platform::LinuxMonitorsConfig{
        m_tree.root(), SOLMIRA_TEST_DDCUTIL_DOUBLE, "unix:path=/nonexistent/solmira-bus"});
  }
  platform::Monitors& monitors() override { return *m_monitors; }
  std::uint32_t stored() override {
    // stoul stops at the newline that ends the file's text: "120\n" gives 120.
    return static_cast<std::uint32_t>(std::stoul(m_tree.brightness("intel_backlight")));
  }

 private:
  testsupport::FakeSysfs m_tree;
  std::unique_ptr<platform::LinuxMonitors> m_monitors;
};

// The backend named by the test's parameter.
std::unique_ptr<PanelBackend> makePanel(const std::string& backend, const PanelSetup& setup) {
  // Any name other than "Sim" gives the sysfs backend, so a new parameter value needs a branch of
  // its own here.
  if (backend == "Sim") return std::make_unique<SimPanel>(setup);
  return std::make_unique<SysfsPanel>(setup);
}

// The parameter is a backend's name. Each test builds its own panel from it, so no level or handle
// carries over between tests.
class PanelContractTest : public testing::TestWithParam<std::string> {
 protected:
  // The panel's one open record.
  platform::PHYSICAL_MONITOR open(PanelBackend& backend) {
    // The expectations only record a failure and go on. With no display, at(0) throws and ends the
    // test; with no record, an empty one is returned.
    const std::vector<platform::MonitorHandle> displays = enumerate(backend.monitors());
    EXPECT_EQ(displays.size(), 1u);
    const std::vector<platform::PHYSICAL_MONITOR> records =
        physicalMonitors(backend.monitors(), displays.at(0));
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? platform::PHYSICAL_MONITOR{} : records[0];
  }
};

TEST_P(PanelContractTest, RecordHasTheDescriptionAndTheRange) {
  const auto backend = makePanel(GetParam(), PanelSetup{});
  const platform::PHYSICAL_MONITOR record = open(*backend);
  EXPECT_NE(record.hPhysicalMonitor, 0u);
  EXPECT_EQ(description(record), "Laptop Panel");
  // 7 is none of the expected values, so an output that the call leaves unwritten shows up.
  std::uint32_t minimum = 7, current = 7, maximum = 7;
  EXPECT_EQ(backend->monitors().GetMonitorBrightness(record.hPhysicalMonitor, &minimum, &current,
                                                     &maximum),
            1);
  EXPECT_EQ(minimum, 0u);
  EXPECT_EQ(current, 120u);
  EXPECT_EQ(maximum, 400u);
}

TEST_P(PanelContractTest, SetStoresLevelsUpToTheMaximumOnly) {
  // The maximum is 400, so 400 is the last level taken and 401 the first refused. A refused set
  // returns 0 and leaves the initial 120 in place; the largest 32-bit value must not wrap round
  // into the range.
  const struct {
    std::uint32_t value;
    int result;
    std::uint32_t stored;
  } cases[] = {{0, 1, 0}, {200, 1, 200}, {400, 1, 400}, {401, 0, 120}, {0xFFFFFFFFu, 0, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh panel for each row: a refused level is compared with 120, not with what the row
    // before it stored.
    const auto backend = makePanel(GetParam(), PanelSetup{});
    const platform::PHYSICAL_MONITOR record = open(*backend);
    EXPECT_EQ(backend->monitors().SetMonitorBrightness(record.hPhysicalMonitor, c.value), c.result);
    EXPECT_EQ(backend->stored(), c.stored);
  }
}

TEST_P(PanelContractTest, DestroyedHandleIsRefused) {
  const auto backend = makePanel(GetParam(), PanelSetup{});
  platform::PHYSICAL_MONITOR record = open(*backend);
  platform::Monitors& monitors = backend->monitors();
  // The record still holds the handle's number after the first destroy. The second destroy, the
  // query and the set all use that stale number and must each return 0.
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, &record), 1);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, &record), 0);
  std::uint32_t minimum = 0, current = 0, maximum = 0;
  EXPECT_EQ(monitors.GetMonitorBrightness(record.hPhysicalMonitor, &minimum, &current, &maximum),
            0);
  EXPECT_EQ(monitors.SetMonitorBrightness(record.hPhysicalMonitor, 10), 0);
  // Read past the closed handle, this shows that the refused set of 10 changed nothing.
  EXPECT_EQ(backend->stored(), 120u);
}

// Reading the range and setting the level fail independently: a backend that can't learn the
// maximum still passes 100 on, and the level is stored.
TEST_P(PanelContractTest, RangeThatCantBeReadFailsButTheSetGoesThrough) {
  PanelSetup setup;
  setup.rangeFails = true;
  const auto backend = makePanel(GetParam(), setup);
  const platform::PHYSICAL_MONITOR record = open(*backend);
  std::uint32_t minimum = 0, current = 0, maximum = 0;
  EXPECT_EQ(backend->monitors().GetMonitorBrightness(record.hPhysicalMonitor, &minimum, &current,
                                                     &maximum),
            0);
  EXPECT_EQ(backend->monitors().SetMonitorBrightness(record.hPhysicalMonitor, 100), 1);
  EXPECT_EQ(backend->stored(), 100u);
}

TEST_P(PanelContractTest, RecordQueryWithTheWrongCountFails) {
  const auto backend = makePanel(GetParam(), PanelSetup{});
  const platform::MonitorHandle display = enumerate(backend->monitors()).at(0);
  // Room for two, so that a backend which wrongly filled in the count it was asked for would stay
  // inside the array.
  platform::PHYSICAL_MONITOR records[2]{};
  // The panel's display has one physical monitor, so both 2 and 0 differ from the true count and
  // are refused.
  EXPECT_EQ(backend->monitors().GetPhysicalMonitorsFromHMONITOR(display, 2, records), 0);
  EXPECT_EQ(backend->monitors().GetPhysicalMonitorsFromHMONITOR(display, 0, records), 0);
  std::uint32_t count = 0;
  // The one display's handle plus 1000 belongs to no display, so even the count query fails.
  EXPECT_EQ(backend->monitors().GetNumberOfPhysicalMonitorsFromHMONITOR(display + 1000, &count), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PanelContractTest, testing::Values("Sim", "SysfsBacklight"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // The parameter becomes the last part of the test's name, so values may
                           // hold only letters, digits and underscores.
                           return info.param;
                         });

}  // namespace
