// The monitor contract over the Linux backend on a fake sysfs tree and the libddcutil
// double of each generation (1.4 and 2.x): the first display monitor is a laptop panel (eDP, its
// backlight under the connector, named by the connector's EDID), every other one a connector on a
// second card whose physical monitors are DDC/CI displays, one per I2C bus, named by their own
// EDIDs.
#include <ddcutil_status_codes.h>

#include <memory>

#include "platform/monitors/linux/backend.h"
#include "tests/platform/monitors/contract.h"
#include "tests/platform/monitors/linux/ddcutil_double.h"
#include "tests/platform/monitors/linux/fake_sysfs.h"

namespace {

using monitorcontract::Backend;
using monitorcontract::Layout;
using monitorcontract::MonitorContractTest;
using monitorcontract::PhysicalSetup;
using monitorcontract::Place;

constexpr const char* kPanel = "intel_backlight";

// The double of one generation of libddcutil.
struct Ddcutil4 {
  static constexpr const char* library = SOLMIRA_TEST_DDCUTIL_DOUBLE;
};
struct Ddcutil5 {
  static constexpr const char* library = SOLMIRA_TEST_DDCUTIL5_DOUBLE;
};

template <class Ddcutil>
class LinuxBackend final : public Backend {
 public:
  explicit LinuxBackend(const Layout& layout) {
    std::vector<DdcDoubleDisplay> ddc;
    for (std::size_t d = 0; d < layout.size(); ++d) {
      const std::vector<PhysicalSetup>& physical = layout[d].physical;
      for (const PhysicalSetup& monitor : physical)
        EXPECT_EQ(monitor.minimum, 0u) << "a backlight and VCP luminance start at 0";
      if (d == 0) {
        EXPECT_LE(physical.size(), 1u) << "a panel has one backlight";
        m_tree.add(testsupport::FakeConnector{
            .directory = "card0-eDP-1",
            .edid = testsupport::makeEdid(physical.empty() ? "" : physical[0].description)});
        if (physical.empty()) continue;
        m_tree.add(testsupport::FakeBacklight{.name = kPanel,
                                              .connector = "card0-eDP-1",
                                              .max = physical[0].maximum,
                                              .brightness = physical[0].current});
        if (physical[0].rangeFails)
          m_tree.remove(std::string("class/backlight/") + kPanel + "/max_brightness");
        m_places.push_back({kPanel, -1});
        continue;
      }
      // A nameless EDID on the connector: each display's own names it.
      testsupport::FakeConnector connector{.directory = "card1-DP-" + std::to_string(d),
                                           .edid = testsupport::makeEdid("")};
      for (std::size_t p = 0; p < physical.size(); ++p) {
        const int bus = static_cast<int>(10 * d + p);
        connector.adapterBuses.push_back(bus);
        DdcDoubleDisplay display;
        display.i2cBus = bus;
        const std::vector<std::uint8_t> edid = testsupport::makeEdid(physical[p].description);
        std::copy(edid.begin(), edid.end(), display.edid);
        display.current = static_cast<std::uint16_t>(physical[p].current);
        display.maximum = static_cast<std::uint16_t>(physical[p].maximum);
        if (physical[p].rangeFails) display.readStatus = DDCRC_REPORTED_UNSUPPORTED;
        m_places.push_back({{}, static_cast<int>(ddc.size())});
        ddc.push_back(display);
      }
      m_tree.add(connector);
    }
    m_offsets.push_back(0);
    for (const auto& display : layout)
      m_offsets.push_back(m_offsets.back() + display.physical.size());
    m_ddc.setDisplays(ddc.data(), static_cast<int>(ddc.size()));
    m_monitors = std::make_unique<platform::LinuxMonitors>(platform::LinuxMonitorsConfig{
        m_tree.root(), {Ddcutil::library}, "unix:path=/nonexistent/solmira-bus"});
  }

  platform::Monitors& monitors() override { return *m_monitors; }

  std::uint32_t stored(Place place) override {
    // What the monitor holds once the sets handed to its bus are done.
    m_monitors->FinishPendingSets();
    const Physical& physical = at(place);
    if (physical.ddc >= 0) return m_ddc.current(physical.ddc);
    return static_cast<std::uint32_t>(std::stoul(m_tree.brightness(physical.backlight)));
  }

  bool reportsMinimum() const override { return false; }
  // A DDC/CI display is sent any level that fits its 16 bits; the display judges it. The
  // kernel refuses a backlight level above max_brightness, and so does the backend.
  bool refusesAboveMaximum(Place place) const override { return at(place).ddc < 0; }
  // A backlight is never switched off: level 0 is written as 1. A DDC/CI display keeps 0.
  std::uint32_t levelKept(Place place, std::uint32_t sent) const override {
    return at(place).ddc < 0 ? std::max<std::uint32_t>(sent, 1) : sent;
  }

 private:
  // A physical monitor: the backlight device, or the index of the DDC/CI display.
  struct Physical {
    std::string backlight;
    int ddc = -1;
  };
  const Physical& at(Place place) const {
    return m_places.at(m_offsets.at(place.display) + place.physical);
  }

  DdcDouble m_ddc{Ddcutil::library};
  testsupport::FakeSysfs m_tree;
  std::vector<Physical> m_places;
  std::vector<std::size_t> m_offsets;  // each display's first place
  std::unique_ptr<platform::LinuxMonitors> m_monitors;
};

INSTANTIATE_TEST_SUITE_P(
    Linux, MonitorContractTest,
    testing::Values(monitorcontract::kindOf<LinuxBackend<Ddcutil4>>("LinuxDdcutil1_4"),
                    monitorcontract::kindOf<LinuxBackend<Ddcutil5>>("LinuxDdcutil2_x")),
    monitorcontract::kindName);

}  // namespace
