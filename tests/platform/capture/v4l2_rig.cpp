// The capture contract on the V4L2 backend over the stand-in for libv4l2.
#include <linux/videodev2.h>

#include "platform/capture/v4l2.h"
#include "platform/capture/v4l2_controls.h"
#include "tests/platform/capture/contract.h"
#include "tests/platform/capture/fake_v4l2.h"

namespace testsupport {
namespace {

// Runs the shared contract tests against the V4L2 backend, with a fake in place of libv4l2. The
// constructor gives the fake two nodes, a working webcam and a busy one, and the backend makes its
// calls on that fake. The rig unplugs and reads node 0 on the fake directly, so a property is
// checked where the backend's call ended up.
class V4l2Rig final : public CaptureRig {
 public:
  explicit V4l2Rig(double framesPerSecond) : m_framesPerSecond(framesPerSecond) {
    FakeCamera camera;
    camera.card = "Contract Camera";
    camera.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}, {160, 120}}}};
    camera.controls = webcamControls();
    // Frames a second as a frame time in milliseconds' resolution.
    camera.defaultTimePerFrame = {1000, static_cast<std::uint32_t>(framesPerSecond * 1000)};
    m_fake.add(0, camera);
    camera.card = "Busy Camera";
    camera.busy = true;
    m_fake.add(1, camera);
  }

  platform::CaptureBackend& backend() override { return m_backend; }
  // Zero means that no rate was asked for, and the camera then stays at its default.
  double framesPerSecond(int asked) const override { return asked ? asked : m_framesPerSecond; }
  void unplug() override { m_fake.unplug(0); }
  void plugBack() override { m_fake.plugBack(0); }
  bool property(platform::PropertyGroup group, std::int32_t number, std::int32_t& value,
                std::int32_t& flags) override {
    const platform::v4l2::ControlMap* c = platform::v4l2::findControl(group, number);
    if (!c) return false;
    value = m_fake.control(0, c->cid);
    // The flag comes from the partner control: a control without one (autoCid 0) is always manual.
    flags = c->autoCid && platform::v4l2::isAuto(c->autoCid, m_fake.control(0, c->autoCid))
                ? platform::kPropertyAuto
                : platform::kPropertyManual;
    return true;
  }

 private:
  const double m_framesPerSecond;
  FakeV4l2 m_fake;
  // Initialised from m_fake, so it has to stay declared after it.
  platform::v4l2::V4l2Capture m_backend{m_fake};
};

INSTANTIATE_TEST_SUITE_P(V4l2, CaptureContractTest, testing::Values(rigFactory<V4l2Rig>("v4l2")),
                         rigName);

}  // namespace
}  // namespace testsupport
