// The capture kit on simulated cameras: the percentage rule, the nearest size, set-up
// and its failures, the frame hand-over, properties and what is put back, stop, restart,
// and a camera unplugged and plugged back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/capture/sim.h"
#include "tests/sensor/sensor_support.h"
#include "tests/test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::CapturedStdout;
using testsupport::readLines;
using testsupport::scenarioFrom;
using testsupport::tempPath;
using testsupport::waitUntil;

namespace fs = std::filesystem;

namespace {

TEST(PercentageRuleTest, WorkedValues) {
  struct Case {
    std::int32_t min, max, delta;
    float percent;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {0, 100, 10, 0.12f, 10},  // 11 before the delta
      {0, 100, 10, 0.88f, 90},  // 87 before the delta
      {0, 100, 10, 0.15f, 20},  // a remainder of exactly half the delta goes up
      {-13, -1, 1, 0.1f, -11},  // truncated toward zero
      {-13, -1, 1, 0.9f, -2},   //
      {0, 1, 1, 0.12f, 0},      // two values: the minimum below one half
      {0, 1, 1, 0.88f, 1},      // and the maximum from it on
      {0, 10, 10, 0.5f, 10},    //
      {0, 100, 1, 0.12f, 11},   // the single-precision 0.12 lies below 0.12
      {0, 100, 1, 0.88f, 87},   //
      {2800, 6500, 10, 0.12f, 3240},
      {2800, 6500, 10, 0.88f, 6060},
      {-100, 0, 10, 0.12f, -80},  // a negative value moves toward 0
      {0, 100, 10, 1.5f, 100},    // percentages are clamped to 0..1
      {0, 100, 10, -0.5f, 0},
      {0, 95, 10, 1.0f, 100},           // the rounding may leave the range; the camera decides
      {5, 5, 1, 0.5f, std::nullopt},    // no range
      {10, 0, 1, 0.5f, std::nullopt},   // a negative range
      {0, 100, 0, 0.5f, std::nullopt},  // no delta
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::percentageValue(c.min, c.max, c.delta, c.percent), c.value)
        << c.min << ".." << c.max << " delta " << c.delta << " at " << c.percent;
}

TEST(ExposureSecondsTest, EachUnitAsSeconds) {
  using platform::ExposureUnit;
  EXPECT_EQ(platform::exposureSeconds(-6, ExposureUnit::log2Seconds), 1.0 / 64);
  EXPECT_EQ(platform::exposureSeconds(0, ExposureUnit::log2Seconds), 1.0);
  EXPECT_EQ(platform::exposureSeconds(2, ExposureUnit::log2Seconds), 4.0);
  EXPECT_DOUBLE_EQ(*platform::exposureSeconds(333, ExposureUnit::hundredMicroseconds), 0.0333);
  EXPECT_EQ(platform::exposureSeconds(0, ExposureUnit::hundredMicroseconds), std::nullopt);
  EXPECT_EQ(platform::exposureSeconds(-5, ExposureUnit::hundredMicroseconds), std::nullopt);
  EXPECT_EQ(platform::exposureSeconds(-6, ExposureUnit::none), std::nullopt);
}

TEST(NearestSizeTest, TakesTheSizeNearestTheRequest) {
  using Sizes = std::vector<std::pair<int, int>>;
  struct Case {
    Sizes sizes;
    int width, height;
    std::pair<int, int> nearest;
  };
  const Case cases[] = {
      {{{640, 480}, {320, 240}, {160, 120}}, 3, 3, {160, 120}},
      {{{640, 480}, {320, 240}, {160, 120}}, 330, 250, {320, 240}},
      {{{640, 480}, {320, 240}, {160, 120}}, 9000, 9000, {640, 480}},
      {{{100, 100}, {50, 50}}, 75, 75, {50, 50}},   // a tie goes to the smaller frame
      {{{100, 50}, {50, 100}}, 75, 75, {100, 50}},  // then to the earlier one
      {{}, 3, 3, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::nearestSize(c.sizes, c.width, c.height), c.nearest)
        << c.width << "x" << c.height;
}

// A kit on the sim backend with a journal of its own.
class CaptureKitTest : public testing::Test {
 protected:
  void load(const std::string& json) {
    kit.reset();
    backend.reset();
    journalPath = tempPath("journal.txt");
    journal = std::make_unique<platform::sim::Journal>(journalPath);
    backend = std::make_unique<platform::sim::SimCapture>(scenarioFrom(json.c_str()).cameras,
                                                          *journal, clock);
    kit = std::make_unique<platform::CaptureKit>(*backend);
  }
  std::vector<std::string> journalLines() { return readLines(journalPath); }

  testsupport::ManualClock clock;  // the cameras' frame times
  std::string journalPath;
  std::unique_ptr<platform::sim::Journal> journal;
  std::unique_ptr<platform::sim::SimCapture> backend;
  std::unique_ptr<platform::CaptureKit> kit;
};

constexpr const char* kCameras = R"({"cameras": [
  {"name": "Front Camera", "sizes": [[640, 480], [160, 120], [320, 240]], "fps": 100,
   "frames": [{"at": 0, "value": 77}]},
  {"name": "Busy Camera", "busy": true}]})";

TEST_F(CaptureKitTest, ListsAndSetsUpAtTheNearestSizeOrSaysWhyNot) {
  {
    CapturedStdout built;
    load(kCameras);
    EXPECT_EQ(built.take(), "") << "the start-up line waits for announce()";
  }
  CapturedStdout out;
  kit->announce();
  EXPECT_EQ(kit->listDevices(true), 2);
  kit->setIdealFrameRate(0, 1);
  EXPECT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_EQ(kit->frameWidth(0), 160);
  EXPECT_EQ(kit->frameHeight(0), 120);
  EXPECT_EQ(kit->frameBytes(0), 160u * 120 * 3);
  EXPECT_FALSE(kit->setUp(0, 640, 480)) << "already set up";
  for (const int device : {1, 2, -1, 20, 1000}) {
    EXPECT_FALSE(kit->setUp(device, 3, 3)) << device;
    EXPECT_FALSE(kit->isSetUp(device)) << device;
    EXPECT_EQ(kit->frameWidth(device), 0) << device;
    EXPECT_EQ(kit->frameBytes(device), 0u) << device;
    EXPECT_FALSE(kit->hasNewFrame(device)) << device;
  }
  const std::string text = out.take();
  EXPECT_THAT(text, HasSubstr("Capture kit (sim): devices 0 to 19\n"));
  EXPECT_THAT(text, HasSubstr("Capture kit: video-capture devices:\n"
                              "  0: Front Camera\n"
                              "  1: Busy Camera\n"
                              "Capture kit: 2 device(s)\n"));
  EXPECT_THAT(text, HasSubstr("Capture kit: device 0: capturing at 160x120\n"));
  EXPECT_THAT(text, HasSubstr("Capture kit: device 1: in use by another program\n"));
  EXPECT_THAT(text, HasSubstr("Capture kit: device 2: no such device\n"));
  EXPECT_THAT(text, HasSubstr("Capture kit: device -1: no such device (numbers are 0 to 19)\n"));
  EXPECT_THAT(journalLines(), ElementsAre("Setup 0 160x120"));
}

TEST_F(CaptureKitTest, ReportingCanBeSwitchedOff) {
  CapturedStdout out;
  load(kCameras);
  out.take();
  CapturedStdout quiet;
  kit->setReporting(false);
  EXPECT_FALSE(kit->setUp(1, 3, 3));
  EXPECT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_EQ(quiet.take(), "");
}

// A 2 × 2 image, rows top-down: red, green / blue, white.
const std::vector<std::uint8_t> kImage = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};

TEST_F(CaptureKitTest, CopyHandsOverTheFrameInTheAskedLayout) {
  const std::string image = tempPath("image.ppm");
  testsupport::writePpm(image, 2, 2, kImage);
  CapturedStdout out;
  load(R"({"cameras": [{"sizes": [[2, 2]], "fps": 200, "image": ")" + image + R"("}]})");
  ASSERT_TRUE(kit->setUp(0, 2, 2));
  struct Case {
    bool swap, flip;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      // blue, green, red per pixel, rows bottom-up: the kit's own layout
      {false, false, {255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0}},
      // red first, rows bottom-up: what the frame buffer holds
      {true, false, {0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0}},
      // red first, rows top-down: the image as written
      {true, true, kImage},
  };
  for (const Case& c : cases) {
    clock.advance(1.0);
    ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));
    std::vector<std::uint8_t> buffer(12, 9);
    EXPECT_TRUE(kit->copyFrame(0, buffer.data(), buffer.size(), c.swap, c.flip));
    EXPECT_EQ(buffer, c.bytes) << "swap " << c.swap << ", flip " << c.flip;
  }
}

TEST_F(CaptureKitTest, NewFrameQueryDoesNotConsumeAndTheCopyDoes) {
  CapturedStdout out;
  // One frame at set-up, the next half a second later.
  load(R"({"cameras": [{"sizes": [[4, 2]], "fps": 2, "frames": [{"at": 0, "value": 40}]}]})");
  ASSERT_TRUE(kit->setUp(0, 4, 2));
  ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));
  EXPECT_TRUE(kit->hasNewFrame(0));
  std::vector<std::uint8_t> buffer(24, 0);
  ASSERT_TRUE(kit->copyFrame(0, buffer.data(), buffer.size(), true, false));
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(24, 40));
  EXPECT_FALSE(kit->hasNewFrame(0));
  // The copy waits for the next frame, which the camera waits for until 0.5 s.
  std::optional<double> next;
  std::thread camera([&] {
    next = clock.nextWait();
    if (next) clock.set(*next);
  });
  buffer.assign(24, 0);
  EXPECT_TRUE(kit->copyFrame(0, buffer.data(), buffer.size(), true, false));
  camera.join();
  EXPECT_EQ(next, 0.5);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(24, 40));
}

TEST_F(CaptureKitTest, CopyGivesUpAfterOneSecondAndNeverOverfillsTheBuffer) {
  CapturedStdout out;
  // A frame every four seconds.
  load(R"({"cameras": [{"sizes": [[4, 2]], "fps": 0.25, "frames": [{"at": 0, "value": 40}]}]})");
  ASSERT_TRUE(kit->setUp(0, 4, 2));
  ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));

  // One byte short: nothing is written, and the frame is given up.
  std::vector<std::uint8_t> small(23, 9);
  EXPECT_FALSE(kit->copyFrame(0, small.data(), small.size(), true, false));
  EXPECT_EQ(small, std::vector<std::uint8_t>(23, 9));
  EXPECT_FALSE(kit->hasNewFrame(0));

  std::vector<std::uint8_t> buffer(24, 9);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(kit->copyFrame(0, buffer.data(), buffer.size(), true, false));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.99);
  EXPECT_LT(waited, 2.5);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(24, 9));
  EXPECT_FALSE(kit->copyFrame(1, buffer.data(), buffer.size(), true, false)) << "not set up";
  EXPECT_THAT(out.take(), HasSubstr("Capture kit: device 0: no frame within 1 s\n"));
}

constexpr const char* kPropertyCamera = R"({"cameras": [
  {"name": "Cam", "sizes": [[160, 120]], "fps": 50,
   "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1, "flags": 2},
                    "7": {"min": 2800, "max": 6500, "delta": 10, "value": 4600, "flags": 1}},
   "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1, "value": -6, "flags": 1}}},
  {"name": "Plain", "sizes": [[160, 120]], "fps": 50,
   "videoProcAmp": {"7": {"min": 0, "max": 100, "delta": 0}}}]})";

TEST_F(CaptureKitTest, PropertiesAreSetByValueAndPercentAndPutBackOnStop) {
  CapturedStdout out;
  load(kPropertyCamera);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  using namespace platform;
  EXPECT_TRUE(kit->setVideoProcAmp(0, videoProcAmp::kColorEnable, 0, kPropertyManual, false));
  EXPECT_TRUE(
      kit->setVideoProcAmpByPercent(0, videoProcAmp::kWhiteBalance, 0.12f, kPropertyManual));
  EXPECT_TRUE(
      kit->setVideoProcAmpByPercent(0, videoProcAmp::kWhiteBalance, 0.88f, kPropertyManual));
  EXPECT_TRUE(kit->setCameraControlByPercent(0, cameraControl::kExposure, 0.9f, kPropertyManual));
  // The camera refuses a value outside the range; the kit does not notice.
  EXPECT_TRUE(kit->setCameraControl(0, cameraControl::kExposure, 5, kPropertyManual, false));
  EXPECT_TRUE(kit->setCameraControl(0, cameraControl::kExposure, 0, kPropertyAuto, true));
  // Nothing to set: no such property, or not set up.
  EXPECT_FALSE(kit->setCameraControlByPercent(0, cameraControl::kFocus, 0.5f, kPropertyManual));
  EXPECT_FALSE(kit->setVideoProcAmp(3, videoProcAmp::kColorEnable, 0, kPropertyManual, false));
  std::int32_t value = 0, flags = 0;
  ASSERT_TRUE(backend->property(0, PropertyGroup::videoProcAmp, 7, value, flags));
  EXPECT_EQ(value, 6060);
  EXPECT_EQ(flags, kPropertyManual);

  kit->stop(0);
  EXPECT_FALSE(kit->isSetUp(0));
  EXPECT_THAT(journalLines(), ElementsAre("Setup 0 160x120", "SetVideoProcAmp 0 6 0 2",
                                          "SetVideoProcAmp 0 7 3240 2",
                                          "SetVideoProcAmp 0 7 6060 2", "SetCameraControl 0 4 -2 2",
                                          "SetCameraControl 0 4 5 2", "SetCameraControl 0 4 -6 1",
                                          // put back as they were before the first change
                                          "SetVideoProcAmp 0 6 1 2", "SetVideoProcAmp 0 7 4600 1",
                                          "SetCameraControl 0 4 -6 1", "Stop 0"));
  for (const auto& [group, number, before, beforeFlags] :
       {std::tuple{PropertyGroup::videoProcAmp, 6, 1, 2},
        std::tuple{PropertyGroup::videoProcAmp, 7, 4600, 1},
        std::tuple{PropertyGroup::cameraControl, 4, -6, 1}}) {
    ASSERT_TRUE(backend->property(0, group, number, value, flags));
    EXPECT_EQ(value, before) << number;
    EXPECT_EQ(flags, beforeFlags) << number;
  }
  EXPECT_FALSE(kit->setVideoProcAmp(0, videoProcAmp::kColorEnable, 0, kPropertyManual, false))
      << "stopped";
}

TEST_F(CaptureKitTest, ACameraWithoutAPropertyOrAnInterfaceIsLeftAlone) {
  CapturedStdout out;
  load(kPropertyCamera);
  ASSERT_TRUE(kit->setUp(1, 3, 3));
  using namespace platform;
  EXPECT_FALSE(kit->setCameraControlByPercent(1, cameraControl::kExposure, 0.1f, kPropertyManual))
      << "no camera-control interface";
  EXPECT_FALSE(kit->setCameraControl(1, cameraControl::kExposure, -5, kPropertyManual, false));
  EXPECT_FALSE(kit->setVideoProcAmpByPercent(1, videoProcAmp::kWhiteBalance, 0.5f, kPropertyManual))
      << "delta 0";
  EXPECT_TRUE(kit->setVideoProcAmp(1, videoProcAmp::kColorEnable, 0, kPropertyManual, false))
      << "the interface is there; the camera refuses the property";
  EXPECT_THAT(journalLines(), ElementsAre("Setup 1 160x120", "SetVideoProcAmp 1 6 0 2"));
}

TEST_F(CaptureKitTest, DestroyingTheKitPutsBackAndStopsEveryCamera) {
  {
    CapturedStdout out;
    load(kPropertyCamera);
    ASSERT_TRUE(kit->setUp(0, 3, 3));
    ASSERT_TRUE(kit->setUp(1, 3, 3));
    kit->setVideoProcAmpByPercent(0, platform::videoProcAmp::kWhiteBalance, 0.12f,
                                  platform::kPropertyManual);
    kit.reset();
  }
  EXPECT_THAT(journalLines(),
              ElementsAre("Setup 0 160x120", "Setup 1 160x120", "SetVideoProcAmp 0 7 3240 2",
                          "SetVideoProcAmp 0 7 4600 1", "Stop 0", "Stop 1"));
}

TEST_F(CaptureKitTest, RestartAndSettingsActOnlyOnASetUpCamera) {
  CapturedStdout out;
  load(kPropertyCamera);
  EXPECT_FALSE(kit->restart(0));
  kit->showSettingsDialog(0);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_TRUE(kit->restart(0));
  EXPECT_EQ(kit->frameWidth(0), 160);
  // Frames go on after the restart.
  std::vector<std::uint8_t> buffer(kit->frameBytes(0));
  ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));
  EXPECT_TRUE(kit->copyFrame(0, buffer.data(), buffer.size(), true, false));
  clock.advance(1.0);
  ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));
  kit->showSettingsDialog(0);
  kit->stop(0);
  EXPECT_FALSE(kit->restart(0));
  kit->showSettingsDialog(0);
  EXPECT_THAT(journalLines(),
              ElementsAre("Setup 0 160x120", "Restart 0", "SettingsDialog 0", "Stop 0"));
  EXPECT_THAT(out.take(), HasSubstr("sim: camera 0 (Cam): settings\n"
                                    "  video proc amp 6: 0..1 step 1, value 1, flags 2\n"));
}

TEST(PpmTest, ReadsBinaryPpmAndSaysWhyItCannot) {
  const std::string path = tempPath("image.ppm");
  testsupport::writePpm(path, 2, 2, kImage);
  platform::sim::PpmImage image;
  std::string error;
  ASSERT_TRUE(platform::sim::readPpm(path, image, error)) << error;
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.pixels, kImage);

  struct Case {
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"P3\n2 2\n255\n", "not a binary PPM"},
      {"P6\n2\n", "malformed header"},
      {"P6\n0 2\n255\n", "width and height"},
      {"P6\n2 2\n65535\n", "8-bit"},
      {"P6\n2 2\n254\n" + std::string(12, 'x'), "maxval must be 255"},
      {"P6\n2 2\n1\n" + std::string(12, 'x'), "maxval must be 255"},
      {"P6\n2 2\n255\n" + std::string(11, 'x'), "fewer pixels"},
      {"P62 2\n255\n" + std::string(12, 'x'), "a blank must come before each number"},
      {"P6\n4294967298 2\n255\n", "a number is too large"},
      {"P6\n2 -2\n255\n", "must be decimal numbers"},
      {"P6\n2 2\n255", "no pixel data"},
      {"P6\n2 2\n255x" + std::string(12, 'x'), "no blank after maxval"},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    EXPECT_FALSE(platform::sim::readPpm(path, image, error)) << c.reason;
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
  EXPECT_FALSE(platform::sim::readPpm(path + ".missing", image, error));
  EXPECT_EQ(error, "cannot be read");
  // Neither read until memory runs out, nor waited on for a writer.
  EXPECT_FALSE(platform::sim::readPpm("/dev/zero", image, error));
  EXPECT_EQ(error, "not a regular file");
  const std::string fifo = tempPath("image.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(platform::sim::readPpm(fifo, image, error));
  EXPECT_EQ(error, "not a regular file");
}

TEST_F(CaptureKitTest, ACameraWhoseImageCannotBeReadFailsSetUp) {
  CapturedStdout out;
  load(R"({"cameras": [{"sizes": [[4, 2]], "image": "/nonexistent/frame.ppm"}]})");
  EXPECT_FALSE(kit->setUp(0, 3, 3));
  EXPECT_THAT(out.take(),
              HasSubstr("sim: camera 0: image /nonexistent/frame.ppm: cannot be read\n"));
  EXPECT_THAT(journalLines(), IsEmpty());
}

// A pulled session leaves the sink alone.
class UnusedSink final : public platform::FrameSink {
 public:
  void deliver(const platform::FrameView&) override { ADD_FAILURE() << "a pulled session pushed"; }
};

// Camera 0 of a scenario, opened at 4 × 2 and streaming; no session when it cannot be.
struct SimSession {
  explicit SimSession(const char* json)
      : journal(tempPath("journal.txt")), backend(scenarioFrom(json).cameras, journal, clock) {
    platform::OpenStatus status = platform::OpenStatus::failed;
    session = backend.open(0, platform::OpenRequest{4, 2, 0}, status);
    if (session && !session->start(sink)) session.reset();
  }
  testsupport::ManualClock clock;
  platform::sim::Journal journal;
  platform::sim::SimCapture backend;
  UnusedSink sink;
  std::unique_ptr<platform::CaptureSession> session;
};

// Pulls frames from a sim session as the kit's capture thread does, recording the clock
// reading at each and its first byte, until `done` says so or the camera is lost. The clock
// runs on from one wait of the session to the next, each time to the reading it waits for.
template <typename Done>
platform::Wait pull(platform::CaptureSession& session, testsupport::ManualClock& clock,
                    std::vector<std::pair<double, int>>& frames, Done done) {
  std::atomic<bool> pulling{true};
  std::thread runner([&] {
    while (pulling)
      if (const std::optional<double> next = clock.nextWait(0.01)) clock.set(*next);
  });
  platform::Wait wait;
  for (;;) {
    wait = session.waitFrame();
    if (wait != platform::Wait::frame) break;
    platform::FrameView view;
    if (!session.acquire(view)) continue;
    frames.emplace_back(clock.seconds(), view.data[0]);
    session.release();
    if (done()) break;
  }
  pulling = false;
  runner.join();
  return wait;
}

TEST(SimCameraTest, DeliversTheOfferedRateNearestTheAskedOne) {
  struct Case {
    std::vector<double> offered;
    std::int64_t frameTime;  // 100 ns units; 0 asks for nothing
    double delivered;
  };
  const Case cases[] = {
      {{30, 15, 5, 1}, 10'000'000, 1},  // 1 fps offered: given
      {{30, 15, 5, 1}, 5'000'000, 1},   // 2 fps: 1 is nearer than 5
      {{30, 15, 5}, 10'000'000, 5},     // none as slow: the slowest
      {{1, 3}, 5'000'000, 3},           // 2 fps, as near to 1 as to 3: the faster
      {{15, 30}, 0, 15},                // nothing asked: the camera's own, the first listed
      {{10}, 333'333, 10},              // one rate: always that one
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::sim::deliveredRate(c.offered, c.frameTime), c.delivered)
        << "frame time " << c.frameTime;
}

TEST(SimCameraTest, FramesComeAtTheDeliveredRate) {
  testsupport::ManualClock clock;
  platform::sim::Journal journal(tempPath("journal.txt"));
  platform::sim::SimCapture backend(
      scenarioFrom(R"({"cameras": [{"sizes": [[4, 2]], "fps": [100, 10]}]})").cameras, journal,
      clock);
  platform::OpenStatus status = platform::OpenStatus::failed;
  UnusedSink sink;
  auto session = backend.open(0, platform::OpenRequest{4, 2, 1'000'000}, status);  // 10 fps
  ASSERT_TRUE(session && session->start(sink));
  std::vector<std::pair<double, int>> frames;
  pull(*session, clock, frames, [&] { return frames.size() == 4; });
  ASSERT_EQ(frames.size(), 4u);
  // The first at once, then one every 100 ms, not every 10 ms.
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_NEAR(frames[i].first, 0.1 * static_cast<double>(i), 1e-9) << "frame " << i;
}

TEST(SimCameraTest, ALateFrameIsFollowedByOneAtOnceAndThenTheRateGoesOnFromThere) {
  SimSession sim(R"({"cameras": [{"sizes": [[4, 2]], "fps": 10}]})");
  auto& session = sim.session;
  ASSERT_TRUE(session);
  EXPECT_EQ(session->waitFrame(), platform::Wait::frame);
  platform::FrameView view;
  ASSERT_TRUE(session->acquire(view));
  session->release();
  // The reader was away for 0.35 s: the frame due at 0.1 comes now, the next one too (no
  // burst of the three it missed), then one every 100 ms from now.
  sim.clock.set(0.35);
  std::vector<std::pair<double, int>> frames;
  pull(*session, sim.clock, frames, [&] { return frames.size() == 3; });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, 0.35);
  EXPECT_EQ(frames[1].first, 0.35);
  EXPECT_NEAR(frames[2].first, 0.45, 1e-9);
}

TEST(SimCameraTest, AnUnpluggedCameraDeliversNothingUntilPluggedBack) {
  SimSession sim(R"({"cameras": [{"sizes": [[4, 2]], "fps": 100, "frames": [
    {"at": 0, "value": 40}, {"at": 0.2, "absent": true}, {"at": 1.2, "value": 90}]}]})");
  auto& session = sim.session;
  ASSERT_TRUE(session);
  std::vector<std::pair<double, int>> frames;
  EXPECT_EQ(pull(*session, sim.clock, frames,
                 [&] { return frames.back().second == 90 || frames.back().first > 10.0; }),
            platform::Wait::frame);

  std::size_t before = 0;
  while (before < frames.size() && frames[before].second == 40) ++before;
  ASSERT_GT(before, 0u) << "frames before the camera is unplugged";
  ASSERT_LT(before, frames.size()) << "no frame after it was plugged back";
  for (std::size_t i = before; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].second, 90) << "frame " << i << " after the first plugged-back one";
  EXPECT_LT(frames[before - 1].first, 0.2) << "a frame while unplugged";
  EXPECT_EQ(frames[before].first, 1.2) << "the first frame comes as it is plugged back";
  EXPECT_NEAR(static_cast<double>(before), 20.0, 1.0) << "100 frames a second for 0.2 s";
}

TEST(SimCameraTest, ACameraNeverPluggedBackIsLostAndAWakeEndsTheWait) {
  SimSession sim(R"({"cameras": [{"sizes": [[4, 2]], "fps": 0.5, "frames": [
    {"at": 0, "value": 40}, {"at": 3, "absent": true}]}]})");
  auto& session = sim.session;
  ASSERT_TRUE(session);
  std::vector<std::pair<double, int>> frames;
  // The first frame at once; the next one would be due in two seconds.
  EXPECT_EQ(pull(*session, sim.clock, frames, [] { return true; }), platform::Wait::frame);
  // A wake given before the wait ends it, and one given during it.
  session->wake();
  EXPECT_EQ(session->waitFrame(), platform::Wait::woken);
  std::optional<double> waitedFor;
  std::thread waker([&] {
    waitedFor = sim.clock.nextWait();
    session->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->waitFrame(), platform::Wait::woken);
  waker.join();
  EXPECT_EQ(waitedFor, 2.0) << "the wait was for the next frame";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(sim.clock.seconds(), 0.0);
  // The frame at two seconds; at four the camera is unplugged for good: lost.
  EXPECT_EQ(pull(*session, sim.clock, frames, [] { return false; }), platform::Wait::lost);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].first, 2.0);
  EXPECT_EQ(session->waitFrame(), platform::Wait::lost) << "lost stays lost";
}

// The record of a camera's own values, in a folder of the test's own: the sim camera known
// by its scenario's name and index.
class CameraRecordTest : public CaptureKitTest {
 protected:
  void SetUp() override {
    folder = fs::path(tempPath("records"));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    kit.reset();
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder);
  }
  void start(const std::string& json, const std::string& prefix) {
    kit.reset();
    backend.reset();
    journalPath = tempPath("journal.txt");
    journal = std::make_unique<platform::sim::Journal>(journalPath);
    backend = std::make_unique<platform::sim::SimCapture>(scenarioFrom(json.c_str()).cameras,
                                                          *journal, clock, "scenario.json");
    kit = std::make_unique<platform::CaptureKit>(*backend, prefix);
  }
  void start(const std::string& json) { start(json, (folder / "camera-").string()); }
  std::vector<fs::path> records() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }
  void colourOff() {
    EXPECT_TRUE(kit->setVideoProcAmp(0, platform::videoProcAmp::kColorEnable, 0,
                                     platform::kPropertyManual, false));
  }
  // The camera's three properties as (value, flags).
  std::vector<std::pair<int, int>> properties() const {
    using platform::PropertyGroup;
    std::vector<std::pair<int, int>> got;
    for (const auto& [group, number] :
         {std::pair{PropertyGroup::videoProcAmp, 6}, std::pair{PropertyGroup::videoProcAmp, 7},
          std::pair{PropertyGroup::cameraControl, 4}}) {
      std::int32_t value = 0, flags = 0;
      EXPECT_TRUE(backend->property(0, group, number, value, flags));
      got.emplace_back(value, flags);
    }
    return got;
  }

  fs::path folder;
};

// The camera as a killed run leaves it: colour off, white balance and exposure by hand.
constexpr const char* kLeftChanged = R"({"cameras": [
  {"name": "Cam", "sizes": [[160, 120]], "fps": 50,
   "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 0, "flags": 2},
                    "7": {"min": 2800, "max": 6500, "delta": 10, "value": 3240, "flags": 2}},
   "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1, "value": -2, "flags": 2}}}]})";

TEST_F(CameraRecordTest, KeptBeforeTheFirstChangePutBackAtTheNextStartAndGoneAfterACleanStop) {
  using namespace platform;
  CapturedStdout out;
  start(kPropertyCamera);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_THAT(records(), IsEmpty()) << "nothing changed yet";
  colourOff();
  ASSERT_EQ(records().size(), 1u);
  const fs::path record = records()[0];
  EXPECT_EQ(record.filename().string().rfind("camera-", 0), 0u) << record;
  std::string kept;
  {
    std::ifstream in(record);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(
      kit->setVideoProcAmpByPercent(0, videoProcAmp::kWhiteBalance, 0.12f, kPropertyManual));
  EXPECT_TRUE(kit->setCameraControlByPercent(0, cameraControl::kExposure, 0.9f, kPropertyManual));
  EXPECT_EQ(properties(), (std::vector<std::pair<int, int>>{{0, 2}, {3240, 2}, {-2, 2}}));
  {
    std::ifstream in(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept)
        << "written once, with the values before the first change";
  }
  kit->stop(0);
  EXPECT_THAT(records(), IsEmpty()) << "a clean stop removes it";

  // The run was killed instead: the camera is as it left it, and the record is there.
  start(kLeftChanged);
  std::ofstream(record) << kept;
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_EQ(properties(), (std::vector<std::pair<int, int>>{{1, 2}, {4600, 1}, {-6, 1}}));
  EXPECT_THAT(records(), ElementsAre(record)) << "kept until this run puts the camera back";
  // What the record holds is the camera's own from now on: changed and put back again.
  colourOff();
  EXPECT_TRUE(kit->setCameraControl(0, cameraControl::kExposure, -9, kPropertyManual, false));
  kit->stop(0);
  EXPECT_EQ(properties(), (std::vector<std::pair<int, int>>{{1, 2}, {4600, 1}, {-6, 1}}));
  EXPECT_THAT(records(), IsEmpty());
  EXPECT_THAT(
      out.take(),
      HasSubstr("Capture kit: device 0: put back the settings a former run left changed\n"));
}

TEST_F(CameraRecordTest, ARecordThatCannotBeReadIsSaidOnceAndLeftInPlace) {
  // Where the record goes: from a run that changes the camera.
  CapturedStdout out;
  start(kPropertyCamera);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  colourOff();
  ASSERT_EQ(records().size(), 1u);
  const fs::path record = records()[0];
  kit->stop(0);

  const struct {
    const char* what;
    std::string text;  // empty: a folder in its place
    const char* reason;
  } cases[] = {
      {"not a record", "exposure=207\n", "not a camera record"},
      {"cut short", "solmira camera record 1\nidentity sim scenario.json camera 0\n65542 1",
       "it ends in the middle of a line"},
      {"another camera's", "solmira camera record 1\nidentity sim other camera 0\n",
       "another camera"},
      {"a bad line", "solmira camera record 1\nidentity sim scenario.json camera 0\n6 x 2\n",
       "line 3 is not a setting"},
      {"a folder", "", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(record);
    if (c.text.empty())
      fs::create_directory(record);
    else
      std::ofstream(record) << c.text;
    start(kLeftChanged);
    std::string said;
    {
      testsupport::CapturedStderr err;
      // Opened twice, as sample and release opens it: said once.
      for (int open = 0; open < 2; ++open) {
        ASSERT_TRUE(kit->setUp(0, 3, 3));
        colourOff();
        kit->stop(0);
      }
      said = err.take();
    }
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_THAT(said, HasSubstr(record.string() + ": the camera's own settings cannot be read ("));
    EXPECT_THAT(said, HasSubstr(c.reason));
    EXPECT_THAT(said, HasSubstr("remove the file once its settings are right"));
    // Not put back from the record, and not replaced by one of this run's.
    EXPECT_EQ(properties()[1], (std::pair<int, int>{3240, 2}));
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(record));
    } else {
      std::ifstream in(record);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    }
  }
}

TEST_F(CameraRecordTest, ARecordThatCannotBeWrittenIsSaidOnceAndTheCameraIsStillPutBack) {
  CapturedStdout out;
  // No folder can be made in /proc, not even by root.
  start(kPropertyCamera, "/proc/solmira-no-folder/camera-");
  std::string said;
  {
    testsupport::CapturedStderr err;
    ASSERT_TRUE(kit->setUp(0, 3, 3));
    colourOff();
    EXPECT_TRUE(kit->setCameraControl(0, platform::cameraControl::kExposure, -9,
                                      platform::kPropertyManual, false));
    kit->stop(0);
    said = err.take();
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_THAT(said, HasSubstr("the camera's own settings not kept: "));
  EXPECT_THAT(said, HasSubstr("/proc/solmira-no-folder"));
  EXPECT_EQ(properties(), (std::vector<std::pair<int, int>>{{1, 2}, {4600, 1}, {-6, 1}}));
}

}  // namespace
