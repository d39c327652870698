// The capture contract on the V4L2 backend over the real libv4l2, driving the virtual
// webcams of solmira-vdev (the program runs under it). Camera 0 is a YUYV webcam at the
// rig's rate; camera 1 is streamed by another program. And frames of a picture through
// libv4l2's conversion, from YUYV and from MJPEG with and without Huffman tables.
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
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

// A 4 x 3 picture, rows top-down: colours whose red and blue lie far apart, no two rows
// alike, so that rows taken bottom-up, every row taken from the first or red and blue
// swapped all show.
const std::uint8_t kPicture[3][4][3] = {
    {{230, 30, 30}, {30, 200, 40}, {40, 40, 220}, {220, 210, 40}},
    {{40, 200, 210}, {210, 40, 200}, {240, 140, 20}, {30, 60, 240}},
    {{20, 20, 20}, {100, 30, 160}, {20, 120, 100}, {250, 250, 250}}};

TEST(V4l2OnVirtualDevicesFrames, APictureComesThroughUprightInItsColoursFromEachFormat) {
  const std::string image =
      testing::TempDir() + "vdev-rig-picture-" + std::to_string(::getpid()) + ".ppm";
  {
    std::ofstream out(image, std::ios::binary);
    out << "P6\n4 3\n255\n";
    for (const auto& row : kPicture)
      for (const auto& pixel : row) out.write(reinterpret_cast<const char*>(pixel), 3);
  }
  struct Case {
    const char* format;
    bool huffman;
    // YUYV: libv4lconvert's colour conversion, whose coefficients are near BT.601's (22
    // off at most here); MJPEG: libjpeg's, exact but for the coding (1 off here).
    int tolerance;
  };
  for (const Case c : {Case{"YUYV", true, 32}, Case{"MJPG", true, 8}, Case{"MJPG", false, 8}}) {
    SCOPED_TRACE(std::string(c.format) + (c.huffman ? "" : " without Huffman tables"));
    nlohmann::json camera = {
        {"index", 0},
        {"formats", {c.format}},
        {"sizes", {{160, 120}}},
        {"fps", {30}},
        {"huffman", c.huffman},
        {"frames", {{{"at", 0}, {"image", image}}}},
        {"controls", {{"saturation", {{"min", 0}, {"max", 128}, {"value", 64}}}}}};
    ASSERT_EQ(vdev::replaceDevices({{"cameras", {camera}}}), "");
    platform::v4l2::V4l2Capture backend{platform::v4l2::systemCalls()};
    platform::CaptureKit kit(backend);
    ASSERT_TRUE(kit.setUp(0, 160, 120));
    ASSERT_EQ(kit.frameBytes(0), 160u * 120 * 3);
    std::vector<std::uint8_t> rgb(kit.frameBytes(0));
    // Red first, rows top-down: the picture as written.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!kit.hasNewFrame(0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(kit.copyFrame(0, rgb.data(), rgb.size(), true, true));
    // Each of the picture's pixels is 40 x 40; 8 pixels from their edges the coding's
    // blur and the shared colour of YUYV's pairs are left out.
    int largest = 0, worstX = 0, worstY = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x) {
        if (x % 40 < 8 || x % 40 >= 32 || y % 40 < 8 || y % 40 >= 32) continue;
        const std::uint8_t* want = kPicture[y / 40][x / 40];
        for (int k = 0; k < 3; ++k) {
          const int d = std::abs(rgb[(std::size_t(y) * 160 + x) * 3 + k] - want[k]);
          if (d > largest) largest = d, worstX = x, worstY = y;
        }
      }
    EXPECT_LE(largest, c.tolerance) << "at " << worstX << "," << worstY;
    kit.stop(0);
  }
}

INSTANTIATE_TEST_SUITE_P(V4l2OnVirtualDevices, CaptureContractTest,
                         testing::Values(rigFactory<V4l2VdevRig>("v4l2_vdev")), rigName);

}  // namespace
}  // namespace testsupport
