// The monitor contract over the sim backend: the layout as a scenario's displays.
#include "platform/monitors/sim.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"
#include "tests/platform/monitors/contract.h"
#include "tests/test_support.h"

namespace {

using monitorcontract::MonitorContractTest;

using monitorcontract::Backend;
using monitorcontract::Layout;
using monitorcontract::Place;

// Displays are numbered upwards from here: the second one in a layout gets 65538.
constexpr std::uint64_t kFirstDisplay = 65537;

// Gives a place its handle, both when the scenario is built and when stored() looks a level up.
// Display 1, physical 2 gives 1281 + 16 + 2 = 1299. Handles stay distinct as long as a display has
// at most 16 physical monitors; a 17th would get the first handle of the next display.
std::uint64_t physicalHandle(Place place) { return 1281 + 16 * place.display + place.physical; }

// Turns the layout into sim displays in the same order, so that indexes in a Place mean the same
// on both sides.
std::vector<platform::sim::DisplaySpec> displaysOf(const Layout& layout) {
  std::vector<platform::sim::DisplaySpec> displays;
  for (std::size_t d = 0; d < layout.size(); ++d) {
    platform::sim::DisplaySpec display;
    display.handle = kFirstDisplay + d;
    for (std::size_t p = 0; p < layout[d].physical.size(); ++p) {
      const monitorcontract::PhysicalSetup& given = layout[d].physical[p];
      platform::sim::PhysicalSpec physical;
      physical.handle = physicalHandle({d, p});
      physical.description.assign(given.description.begin(), given.description.end());
      physical.min = given.minimum;
      physical.current = given.current;
      physical.max = given.maximum;
      physical.rangeFails = given.rangeFails;
      display.physical.push_back(physical);
    }
    displays.push_back(display);
  }
  return displays;
}

// Sim monitors refuse what is outside min..max and take a set whatever their range does.
class SimBackend final : public Backend {
 public:
  explicit SimBackend(const Layout& layout)
      : m_journal(""), m_monitors(displaysOf(layout), m_journal, m_clock) {}
  platform::Monitors& monitors() override { return m_monitors; }
  std::uint32_t stored(Place place) override { return m_monitors.current(physicalHandle(place)); }

 private:
  // The journal and the clock are declared before the monitors, whose constructor is given both;
  // members are built in this order and destroyed in reverse.
  platform::sim::Journal m_journal;
  testsupport::ManualClock m_clock;
  platform::sim::SimMonitors m_monitors;
};

// Runs the shared contract tests with SimBackend as their backend.
INSTANTIATE_TEST_SUITE_P(Sim, MonitorContractTest,
                         testing::Values(monitorcontract::kindOf<SimBackend>("Sim")),
                         monitorcontract::kindName);

}  // namespace
