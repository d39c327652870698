// The capture contract on the V4L2 backend over the real libv4l2, driving the virtual
// webcams of solmira-vdev (the program runs under it). Camera 0 is a YUYV webcam at the
// rig's rate; camera 1 is streamed by another program.
#include <linux/videodev2.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/capture/v4l2.h"
#include "platform/capture/v4l2_controls.h"
#include "tests/platform/capture/contract.h"
#include "tests/vdev/common.h"
#include "tests/vdev/control.h"

namespace testsupport {
namespace {

class V4l2VdevRig final : public CaptureRig {
 public:
  explicit V4l2VdevRig(double framesPerSecond) {
    m_rates = {static_cast<int>(std::lround(framesPerSecond)), 30, 10};
    nlohmann::json camera = {
        {"index", 0},
        {"name", "Contract Camera"},
        {"formats", {"YUYV"}},
        {"sizes", {{640, 480}, {320, 240}, {160, 120}}},
        {"fps", m_rates},
        {"frames", {{{"at", 0}, {"value", 77}}}},
        {"controls",
         {{"exposure_auto", 3},
          {"exposure_absolute", {{"min", 3}, {"max", 2047}, {"step", 1}, {"value", 166}}},
          {"white_balance_temperature_auto", 1},
          {"white_balance_temperature",
           {{"min", 2800}, {"max", 6500}, {"step", 10}, {"value", 4600}}},
          {"saturation", {{"min", 0}, {"max", 128}, {"step", 1}, {"value", 64}}}}}};
    nlohmann::json busy = camera;
    busy["index"] = 1;
    busy["name"] = "Busy Camera";
    busy["busy"] = true;
    const std::string error = vdev::replaceDevices({{"cameras", {camera, busy}}});
    EXPECT_EQ(error, "");
  }

  platform::CaptureBackend& backend() override { return m_backend; }

  // The camera runs at the offered rate nearest the one asked for.
  double framesPerSecond(int asked) const override {
    if (!asked) return m_rates[0];
    int best = m_rates[0];
    for (const int rate : m_rates)
      if (std::abs(rate - asked) < std::abs(best - asked)) best = rate;
    return best;
  }

  void unplug() override { vdev::unplugCamera(0); }
  void plugBack() override { vdev::plugCameraBack(0); }

  bool property(platform::PropertyGroup group, std::int32_t number, std::int32_t& value,
                std::int32_t& flags) override {
    const platform::v4l2::ControlMap* c = platform::v4l2::findControl(group, number);
    vdev::State* state = vdev::runningState();
    if (!c || !state) return false;
    vdev::Locked hold(*state);
    const vdev::Camera& camera = state->cameras[0];
    auto valueOf = [&](std::uint32_t id, std::int32_t& out) {
      for (std::uint32_t i = 0; i < camera.controlCount; ++i)
        if (camera.controls[i].id == id) return out = camera.controls[i].value, true;
      return false;
    };
    if (!valueOf(c->cid, value)) return false;
    std::int32_t automatic = 0;
    flags = c->autoCid && valueOf(c->autoCid, automatic) &&
                    platform::v4l2::isAuto(c->autoCid, automatic)
                ? platform::kPropertyAuto
                : platform::kPropertyManual;
    return true;
  }

 private:
  std::vector<int> m_rates;
  platform::v4l2::V4l2Capture m_backend{platform::v4l2::systemCalls()};
};

INSTANTIATE_TEST_SUITE_P(V4l2OnVirtualDevices, CaptureContractTest,
                         testing::Values(rigFactory<V4l2VdevRig>("v4l2_vdev")), rigName);

}  // namespace
}  // namespace testsupport
