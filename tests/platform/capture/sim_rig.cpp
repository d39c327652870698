// The capture contract on the sim cameras.
#include <string>

#include "platform/capture/sim.h"
#include "platform/sim/journal.h"
#include "platform/sim/scenario.h"
#include "tests/platform/capture/contract.h"

namespace testsupport {
namespace {

// Runs the shared contract tests against the sim backend. The constructor writes a scenario as
// JSON around the asked frame rate, parses it and builds the backend from its cameras, and the
// tests then work through the rig's overrides. Camera 0 is the one that is unplugged, plugged back
// and read for its properties, while camera 1 only stands for a device in use.
class SimRig final : public CaptureRig {
 public:
  explicit SimRig(double framesPerSecond) : m_framesPerSecond(framesPerSecond) {
    // std::to_string writes a double with six decimals, so a rate of 30 goes in as 30.000000,
    // which JSON takes as a number.
    const std::string json =
        R"({"cameras": [{"name": "Contract Camera", "sizes": [[640, 480], [320, 240], [160, 120]],
        "fps": )" +
        std::to_string(framesPerSecond) + R"(, "frames": [{"at": 0, "value": 77}],
        "videoProcAmp": {"7": {"min": 2800, "max": 6500, "delta": 10, "value": 4600, "flags": 1}},
        "cameraControl": {"4": {"min": 3, "max": 2047, "delta": 1, "value": 166, "flags": 1}}},
      {"name": "Busy Camera", "busy": true}]})";
    platform::sim::Scenario scenario;
    std::string error;
    EXPECT_TRUE(platform::sim::parseScenario(json, scenario, error)) << error;
    m_backend = std::make_unique<platform::sim::SimCapture>(scenario.cameras, m_journal, m_clock);
  }

  platform::CaptureBackend& backend() override { return *m_backend; }
  // The sim camera keeps the scenario's rate, whatever is asked.
  double framesPerSecond(int) const override { return m_framesPerSecond; }
  void unplug() override { m_backend->setPlugged(0, false); }
  void plugBack() override { m_backend->setPlugged(0, true); }
  bool property(platform::PropertyGroup group, std::int32_t number, std::int32_t& value,
                std::int32_t& flags) override {
    return m_backend->property(0, group, number, value, flags);
  }

 private:
  const double m_framesPerSecond;
  platform::sim::Journal m_journal{""};
  // Real time, as the other backends' stand-ins run.
  platform::SteadyClock m_clock;
  // Filled in the constructor's body, once the scenario is parsed. Declared last, so it is
  // destroyed before the journal and the clock it was given.
  std::unique_ptr<platform::sim::SimCapture> m_backend;
};

INSTANTIATE_TEST_SUITE_P(Sim, CaptureContractTest, testing::Values(rigFactory<SimRig>("sim")),
                         rigName);

}  // namespace
}  // namespace testsupport
