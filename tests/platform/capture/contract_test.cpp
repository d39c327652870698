// The capture contract's cases, run over every backend's rig: the nearest size, the frame
// rate, a camera in use, one unplugged, restart, stop, properties put back, and a capture
// thread that wakes only for frames.
#include "tests/platform/capture/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/sensor/sensor_support.h"
#include "tests/test_support.h"

#ifdef __linux__
#include <dirent.h>

#include <fstream>
#endif

using platform::CaptureKit;
using platform::PropertyGroup;
using testing::HasSubstr;
using testsupport::CapturedStdout;
using testsupport::waitUntil;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A rig and a kit on it, the kit's lines captured.
class Bench {
 public:
  explicit Bench(const RigFactory& factory, double framesPerSecond = 50)
      : rig(factory.make(framesPerSecond)), kit(std::make_unique<CaptureKit>(rig->backend())) {}

  // Waits for a frame and copies it; false when none came.
  bool copy(std::vector<std::uint8_t>& pixels, double seconds = 5.0) {
    pixels.assign(kit->frameBytes(0), 0);
    return waitUntil([&] { return kit->hasNewFrame(0); }, seconds) &&
           kit->copyFrame(0, pixels.data(), pixels.size(), false, false);
  }

  // Copies every frame that arrives for `seconds`; each must be a camera frame.
  int copyFor(double seconds) {
    std::vector<std::uint8_t> pixels(kit->frameBytes(0));
    int copies = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (!kit->hasNewFrame(0)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      EXPECT_TRUE(kit->copyFrame(0, pixels.data(), pixels.size(), false, false));
      EXPECT_FALSE(black(pixels)) << "copy " << copies;
      ++copies;
    }
    return copies;
  }

  static bool black(const std::vector<std::uint8_t>& pixels) {
    return std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t b) { return b == 0; });
  }

  std::unique_ptr<CapturedStdout> out = std::make_unique<CapturedStdout>();
  std::unique_ptr<CaptureRig> rig;
  std::unique_ptr<CaptureKit> kit;
};

TEST_P(CaptureContractTest, SetsUpAtTheOfferedSizeNearestTheRequest) {
  Bench b(GetParam());
  struct Case {
    int width, height, expectedWidth, expectedHeight;
  };
  const Case cases[] = {
      {3, 3, 160, 120}, {330, 250, 320, 240}, {9000, 9000, 640, 480}, {170, 130, 160, 120}};
  for (const Case& c : cases) {
    ASSERT_TRUE(b.kit->setUp(0, c.width, c.height)) << c.width << "x" << c.height;
    EXPECT_EQ(b.kit->frameWidth(0), c.expectedWidth);
    EXPECT_EQ(b.kit->frameHeight(0), c.expectedHeight);
    EXPECT_EQ(b.kit->frameBytes(0), std::size_t(c.expectedWidth) * c.expectedHeight * 3);
    EXPECT_FALSE(b.kit->setUp(0, c.width, c.height)) << "already set up";
    std::vector<std::uint8_t> pixels;
    EXPECT_TRUE(b.copy(pixels)) << "frames of the size set up";
    EXPECT_FALSE(Bench::black(pixels));
    b.kit->stop(0);
  }
  EXPECT_THAT(b.out->take(), HasSubstr("Capture kit: device 0: capturing at 320x240\n"
                                       "Capture kit: device 0: already set up\n"));
}

TEST_P(CaptureContractTest, RunsAtTheRateItIsAskedForWhereTheCameraTakesIt) {
  Bench b(GetParam());
  b.kit->setIdealFrameRate(0, 10);
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  std::vector<std::uint8_t> pixels;
  ASSERT_TRUE(b.copy(pixels));
  const double seconds = 1.5;
  const double expected = b.rig->framesPerSecond(10) * seconds;
  const int copies = b.copyFor(seconds);
  EXPECT_GE(copies, expected * 0.7) << "expected about " << expected;
  EXPECT_LE(copies, expected * 1.3 + 1) << "expected about " << expected;
}

TEST_P(CaptureContractTest, ACameraInUseOrMissingIsNotSetUp) {
  Bench b(GetParam());
  EXPECT_EQ(b.kit->listDevices(false), 2);
  for (const int device : {1, 2, -1, 20}) {
    EXPECT_FALSE(b.kit->setUp(device, 3, 3)) << device;
    EXPECT_FALSE(b.kit->isSetUp(device)) << device;
    EXPECT_EQ(b.kit->frameWidth(device), 0) << device;
    EXPECT_FALSE(b.kit->hasNewFrame(device)) << device;
    EXPECT_FALSE(b.kit->restart(device)) << device;
  }
  const std::string text = b.out->take();
  EXPECT_THAT(text, HasSubstr("Capture kit: device 1: in use by another program\n"));
  EXPECT_THAT(text, HasSubstr("Capture kit: device 2: no such device\n"));
  // The camera next to a busy one works.
  EXPECT_TRUE(b.kit->setUp(0, 3, 3));
}

// An unplugged camera gives no more frames, and never a black one; the kit goes on, and
// the camera plugged back in comes back with a restart or a new set-up.
TEST_P(CaptureContractTest, AnUnpluggedCameraGivesNoMoreFramesUntilItIsBack) {
  Bench b(GetParam());
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  std::vector<std::uint8_t> pixels;
  ASSERT_TRUE(b.copy(pixels));
  b.rig->unplug();
  // A frame that came before may still be waiting; after it, none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (b.kit->hasNewFrame(0)) {
    EXPECT_TRUE(b.kit->copyFrame(0, pixels.data(), pixels.size(), false, false));
    EXPECT_FALSE(Bench::black(pixels));
  }
  pixels.assign(pixels.size(), 9);
  EXPECT_FALSE(b.kit->copyFrame(0, pixels.data(), pixels.size(), false, false));
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(pixels.size(), 9)) << "nothing written";
  EXPECT_FALSE(b.kit->hasNewFrame(0));
  EXPECT_TRUE(b.kit->isSetUp(0)) << "no automatic stop";
  EXPECT_THAT(b.out->take(), HasSubstr("Capture kit: device 0: no frame within 1 s\n"));

  b.rig->plugBack();
  ASSERT_TRUE(b.kit->restart(0));
  EXPECT_GE(b.copyFor(0.5), 5) << "frames again after the restart";
  b.rig->unplug();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.kit->stop(0);
  EXPECT_FALSE(b.kit->isSetUp(0));
  b.rig->plugBack();
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  EXPECT_TRUE(b.copy(pixels)) << "frames again after a new set-up";
}

TEST_P(CaptureContractTest, RestartGoesOnAtTheSameSize) {
  Bench b(GetParam());
  ASSERT_TRUE(b.kit->setUp(0, 330, 250));
  std::vector<std::uint8_t> pixels;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(b.kit->restart(0)) << round;
    EXPECT_TRUE(b.kit->isSetUp(0));
    EXPECT_EQ(b.kit->frameWidth(0), 320);
    EXPECT_EQ(b.kit->frameHeight(0), 240);
    EXPECT_TRUE(b.copy(pixels)) << "frames after restart " << round;
    EXPECT_FALSE(Bench::black(pixels));
  }
  EXPECT_THAT(b.out->take(), HasSubstr("Capture kit: device 0: restarted at 320x240\n"));
}

TEST_P(CaptureContractTest, StopEndsCapturingAndReleasesTheCamera) {
  Bench b(GetParam());
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  std::vector<std::uint8_t> pixels;
  ASSERT_TRUE(b.copy(pixels));
  b.kit->stop(0);
  EXPECT_FALSE(b.kit->isSetUp(0));
  EXPECT_EQ(b.kit->frameWidth(0), 0);
  EXPECT_FALSE(b.kit->hasNewFrame(0));
  std::vector<std::uint8_t> buffer(160 * 120 * 3, 9);
  EXPECT_FALSE(b.kit->copyFrame(0, buffer.data(), buffer.size(), false, false));
  EXPECT_FALSE(b.kit->restart(0)) << "not set up";
  b.kit->stop(0);  // again: nothing happens
  // Released: another kit, as another program would, can open it now.
  CaptureKit other(b.rig->backend());
  ASSERT_TRUE(other.setUp(0, 3, 3));
  other.stop(0);
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  EXPECT_TRUE(b.copy(pixels));
  // Destroying the kit stops the camera too.
  b.kit.reset();
  CaptureKit after(b.rig->backend());
  EXPECT_TRUE(after.setUp(0, 3, 3));
  EXPECT_THAT(b.out->take(), HasSubstr("Capture kit: device 0: stopped\n"));
}

TEST_P(CaptureContractTest, PropertiesAreSetAndPutBackOnStop) {
  Bench b(GetParam());
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  using namespace platform;
  // 12 % of 2800..6500 is 3244, to a multiple of 10; 90 % of 3..2047 is 1842.
  EXPECT_TRUE(
      b.kit->setVideoProcAmpByPercent(0, videoProcAmp::kWhiteBalance, 0.12f, kPropertyManual));
  EXPECT_TRUE(b.kit->setCameraControlByPercent(0, cameraControl::kExposure, 0.9f, kPropertyManual));
  EXPECT_TRUE(b.kit->setCameraControl(0, cameraControl::kExposure, 500, kPropertyManual, false));
  struct Expected {
    PropertyGroup group;
    std::int32_t number, value, flags;
  };
  const auto check = [&](std::initializer_list<Expected> expected, const char* when) {
    for (const Expected& e : expected) {
      std::int32_t value = 0, flags = 0;
      ASSERT_TRUE(b.rig->property(e.group, e.number, value, flags)) << e.number;
      EXPECT_EQ(value, e.value) << "property " << e.number << " " << when;
      EXPECT_EQ(flags, e.flags) << "property " << e.number << " " << when;
    }
  };
  check({{PropertyGroup::videoProcAmp, videoProcAmp::kWhiteBalance, 3240, kPropertyManual},
         {PropertyGroup::cameraControl, cameraControl::kExposure, 500, kPropertyManual}},
        "while set");
  // Frames go on while properties change.
  std::vector<std::uint8_t> pixels;
  EXPECT_TRUE(b.copy(pixels));
  const std::initializer_list<Expected> before = {
      {PropertyGroup::videoProcAmp, videoProcAmp::kWhiteBalance, kWhiteBalance[3], kPropertyAuto},
      {PropertyGroup::cameraControl, cameraControl::kExposure, kExposure[3], kPropertyAuto}};
  b.kit->stop(0);
  check(before, "after stop");

  // Once more, put back by the kit's end.
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  EXPECT_TRUE(b.kit->setVideoProcAmp(0, videoProcAmp::kWhiteBalance, 6000, kPropertyManual, false));
  check({{PropertyGroup::videoProcAmp, videoProcAmp::kWhiteBalance, 6000, kPropertyManual}},
        "while set");
  b.kit.reset();
  check(before, "after the kit's end");
}

#ifdef __linux__
// The voluntary context switches of a thread of this process so far.
long voluntarySwitches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

std::set<std::string> threads() {
  std::set<std::string> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') tids.insert(entry->d_name);
    closedir(dir);
  }
  return tids;
}

// The capture thread sleeps until a frame comes or it is stopped: over a second of a
// camera at five frames a second it wakes about five times, not on a timer.
TEST_P(CaptureContractTest, TheCaptureThreadWakesOnlyForFrames) {
  Bench b(GetParam(), 5.0);
  // A thread started first, so that a sanitizer's helper thread, started with the first
  // one, is not taken for the capture thread.
  std::thread([] {}).join();
  const std::set<std::string> before = threads();
  ASSERT_TRUE(b.kit->setUp(0, 3, 3));
  std::vector<std::string> started;
  for (const std::string& tid : threads())
    if (!before.count(tid)) started.push_back(tid);
  ASSERT_EQ(started.size(), 1u) << "one capture thread";
  const long switchesBefore = voluntarySwitches(started[0]);
  ASSERT_GE(switchesBefore, 0);

  // The copies wait on the kit's hand-over, never on the backend.
  const auto start = Clock::now();
  std::vector<std::uint8_t> pixels(b.kit->frameBytes(0));
  int frames = 0;
  while (Clock::now() - start < std::chrono::seconds(1))
    frames += b.kit->copyFrame(0, pixels.data(), pixels.size(), false, false);
  const long wakeups = voluntarySwitches(started[0]) - switchesBefore;
  b.out->take();
  std::printf("[ figures  ] %s: %ld wakeups of the capture thread for %d frames in 1 s\n",
              GetParam().name.c_str(), wakeups, frames);
  std::fflush(stdout);
  EXPECT_GE(frames, 4);
  EXPECT_LE(frames, 7);
  EXPECT_LE(wakeups, frames + 3);
}
#endif

}  // namespace
}  // namespace testsupport
