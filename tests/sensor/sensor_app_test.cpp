// The application object's light sensor on simulated cameras and monitors: the measurement
// step with a clock the test sets, the wheel, and the camera keys seen through the journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/capture/sim.h"
#include "preview/frame_texture.h"
#include "sensor/app.h"
#include "tests/sensor/sensor_support.h"
#include "tests/test_support.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testsupport::CapturedStdout;
using testsupport::ManualClock;
using testsupport::readLines;
using testsupport::RecordingShell;
using testsupport::scenarioFrom;
using testsupport::tempPath;
using testsupport::waitUntil;

namespace {

// One monitor whose brightness is the percentage itself, and cameras as given.
std::string scenario(const std::string& cameras) {
  return R"({"displays": [{"handle": 1, "physical": [
    {"handle": 11, "description": "Panel", "min": 0, "current": 30, "max": 100}]}],
    "cameras": [)" +
         cameras + "]}";
}

constexpr const char* kGreyCamera = R"({"name": "Grey", "sizes": [[8, 6]], "fps": 200,
  "frames": [{"at": 0, "value": 128}],
  "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1},
                   "7": {"min": 2800, "max": 6500, "delta": 10, "value": 4600, "flags": 1}},
  "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1, "value": -6, "flags": 1}}})";

class SensorAppTest : public testing::Test {
 protected:
  void load(const std::string& json) {
    app.reset();
    journalPath = tempPath("journal.txt");
    journal = std::make_unique<platform::sim::Journal>(journalPath);
    const auto s = scenarioFrom(json.c_str());
    clock.set(0.0);
    monitors = std::make_unique<platform::sim::SimMonitors>(s.displays, *journal, clock);
    capture = std::make_unique<platform::sim::SimCapture>(s.cameras, *journal, clock);
    services =
        std::make_unique<platform::Services>(platform::Services{*monitors, shell, *capture, clock});
    app = std::make_unique<triangleApp>(*services);
    g_deviceId = 0;
    g_lastUpdateTime = 0.0;
  }

  // Sets the app up on `device` and waits for its first frame.
  void setUp(int device = 0) {
    CapturedStdout out;
    app->setup(device);
    ASSERT_TRUE(waitUntil([&] { return app->capture().hasNewFrame(device); }));
    out.take();
  }

  // Moves the clock on to `t`; with a camera set up, waits until it has made the frames due
  // by then. True when a frame waits in the kit.
  bool frameAt(double t) {
    clock.set(t);
    if (app->capture().isSetUp(g_deviceId)) {
      EXPECT_TRUE(clock.nextWait()) << "the camera waits for its next frame";
    }
    return app->capture().hasNewFrame(g_deviceId);
  }

  // The same, frame by frame, as the camera makes them in real time.
  bool framesUntil(double t) {
    while (const std::optional<double> next = clock.nextWait())
      if (*next <= t)
        clock.set(*next);
      else
        break;
    return frameAt(t);
  }

  // One measurement step at clock reading `t`, and what it printed.
  std::pair<bool, std::string> step(double t) {
    frameAt(t);
    CapturedStdout out;
    const bool measured = app->update();
    return {measured, out.take()};
  }

  std::vector<std::string> journalLines() { return readLines(journalPath); }
  std::vector<std::string> brightnessLines() {
    std::vector<std::string> lines;
    for (const auto& line : journalLines())
      if (line.rfind("SetMonitorBrightness", 0) == 0) lines.push_back(line);
    return lines;
  }

  void TearDown() override {
    CapturedStdout out;
    app.reset();
  }

  ManualClock clock;
  RecordingShell shell;
  std::string journalPath;
  std::unique_ptr<platform::sim::Journal> journal;
  std::unique_ptr<platform::sim::SimMonitors> monitors;
  std::unique_ptr<platform::sim::SimCapture> capture;
  std::unique_ptr<platform::Services> services;
  std::unique_ptr<triangleApp> app;
};

TEST_F(SensorAppTest, SetupOpensTheSmallestSizeAtOneFramePerSecondWithColourOff) {
  load(scenario(R"({"name": "Cam", "sizes": [[640, 480], [160, 120], [320, 240]], "fps": 5,
    "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1}}})"));
  CapturedStdout out;
  EXPECT_TRUE(app->setup(0));
  const std::string text = out.take();
  EXPECT_THAT(text, HasSubstr("  0: Cam\nCapture kit: 1 device(s)\n"));
  EXPECT_THAT(journalLines(), ElementsAre("Setup 0 160x120", "SetVideoProcAmp 0 6 0 2"));
  ASSERT_NE(app->texture(), nullptr);
  EXPECT_EQ(app->texture()->m_width, 160);
  EXPECT_EQ(app->texture()->m_height, 120);
  ASSERT_NE(app->pixels(), nullptr);
  EXPECT_EQ(app->pixels()[160 * 120 * 3 - 1], 0) << "the buffer starts zeroed";
}

TEST_F(SensorAppTest, NoCameraMeansNoMeasurementEver) {
  // A missing camera, numbers outside 0..19 (negative ones included), a busy camera, a
  // camera without the video-processing interface (colour cannot be switched off).
  struct Case {
    int device;
    const char* line;
    bool setUp;
  };
  const Case cases[] = {
      {-1, "Capture kit: device -1: no such device (numbers are 0 to 19)\n", false},
      {20, "Capture kit: device 20: no such device (numbers are 0 to 19)\n", false},
      {3, "Capture kit: device 3: no such device\n", false},
      {1, "Capture kit: device 1: in use by another program\n", false},
      {2, "Capture kit: device 2: capturing at 8x6\n", true},
  };
  for (const Case& c : cases) {
    load(scenario(std::string(kGreyCamera) + R"(, {"name": "Busy", "busy": true},
      {"name": "Plain", "sizes": [[8, 6]], "fps": 200})"));
    CapturedStdout out;
    EXPECT_FALSE(app->setup(c.device)) << c.device;
    EXPECT_THAT(out.take(), HasSubstr(c.line));
    EXPECT_EQ(g_deviceId, c.device);
    if (c.setUp) continue;
    EXPECT_EQ(app->texture()->m_width, 0);
    EXPECT_EQ(app->texture()->m_height, 0);
    EXPECT_FALSE(step(10.0).first) << c.device;
    EXPECT_THAT(brightnessLines(), IsEmpty());
  }
}

TEST_F(SensorAppTest, MeasuresAWaitingFrameOnlyMoreThanHalfASecondAfterTheLast) {
  load(scenario(kGreyCamera));
  setUp();
  // Before the clock has passed 0.5 s: nothing, however many frames arrive.
  for (const double t : {0.0, 0.25, 0.5}) {
    EXPECT_EQ(step(t), std::pair(false, std::string())) << t;
    EXPECT_TRUE(app->capture().hasNewFrame(0)) << "the frame waits in the kit";
  }
  EXPECT_THAT(brightnessLines(), IsEmpty());

  auto [measured, text] = step(0.625);
  EXPECT_TRUE(measured);
  EXPECT_THAT(text, StartsWith("avg=128; MonitorEnumProc("));
  EXPECT_EQ(app->average(), 128);
  EXPECT_EQ(g_lastUpdateTime, 0.625);
  EXPECT_THAT(brightnessLines(), ElementsAre("SetMonitorBrightness 0xB 50"));
  EXPECT_THAT(shell.started, ElementsAre("nircmd SetBrightness 50"));

  ASSERT_TRUE(frameAt(1.0));
  EXPECT_FALSE(step(1.0).first);
  EXPECT_FALSE(step(1.125).first) << "exactly 0.5 s is not enough";
  // The percentage is unchanged: the request is dropped, and the log runs on in one line.
  EXPECT_EQ(step(1.25), std::pair(true, std::string("avg=128; ")));
  EXPECT_EQ(g_lastUpdateTime, 1.25);
  EXPECT_THAT(brightnessLines(), ElementsAre("SetMonitorBrightness 0xB 50"));
}

TEST_F(SensorAppTest, TheAverageTruncatesOverEveryByteOfTheFrame) {
  struct Case {
    std::uint8_t top, bottom;  // the two rows of a 4 × 2 image
    bool alternate;            // every other byte `bottom` instead
    std::int32_t average, percent;
  };
  const Case cases[] = {
      {0, 0, false, 0, 0},
      {255, 255, false, 255, 100},
      {0, 1, true, 0, 0},
      {254, 255, false, 254, 99},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image(24, c.top);
    for (std::size_t i = 0; i < image.size(); ++i)
      if (c.alternate ? i % 2 == 1 : i >= 12) image[i] = c.bottom;
    const std::string path = tempPath("image.ppm");
    testsupport::writePpm(path, 4, 2, image);
    load(scenario(R"({"sizes": [[4, 2]], "fps": 200, "image": ")" + path + R"("})"));
    setUp();
    const auto [measured, text] = step(1.0);
    EXPECT_TRUE(measured);
    EXPECT_THAT(text, StartsWith("avg=" + std::to_string(c.average) + "; "));
    EXPECT_EQ(app->average(), c.average);
    EXPECT_EQ(monitors->current(11), static_cast<std::uint32_t>(c.percent));
    // The frame buffer holds the bottom row first.
    EXPECT_EQ(app->pixels()[0], c.alternate ? c.top : c.bottom);
    EXPECT_EQ(app->pixels()[23], c.alternate ? c.bottom : c.top);
  }
}

TEST_F(SensorAppTest, TheWheelMovesTheOffsetWithinHundredAndLosesMovementBeyond) {
  struct Case {
    std::vector<int> positions;
    std::vector<int> shifts;
  };
  const Case cases[] = {
      {{3, 1}, {3, 1}},
      {{250, 249}, {100, 99}},
      {{-250, -249, -251}, {-100, -99, -100}},
      {{0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    load(scenario(kGreyCamera));
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      CapturedStdout out;
      app->mouseWheel(c.positions[i]);
      // No light reading yet: the offset moves, nothing is requested.
      EXPECT_EQ(out.take(), "\nm_brightness=-1; m_shift=" + std::to_string(c.shifts[i]) + "\n");
      EXPECT_EQ(app->shift(), c.shifts[i]);
      EXPECT_EQ(app->wheelPosition(), c.positions[i]);
    }
    EXPECT_THAT(brightnessLines(), IsEmpty());
    EXPECT_THAT(shell.started, IsEmpty());
  }
}

TEST_F(SensorAppTest, AfterAMeasurementTheWheelAppliesTheOffsetAtOnce) {
  load(scenario(kGreyCamera));
  app->mouseWheel(-10);  // before any reading: only the offset moves
  setUp();
  ASSERT_TRUE(step(1.0).first);
  EXPECT_THAT(brightnessLines(), ElementsAre("SetMonitorBrightness 0xB 40"));

  CapturedStdout out;
  app->mouseWheel(-7);
  EXPECT_THAT(out.take(), StartsWith("\nm_brightness=40; m_shift=-7\nMonitorEnumProc("));
  EXPECT_THAT(brightnessLines(),
              ElementsAre("SetMonitorBrightness 0xB 40", "SetMonitorBrightness 0xB 43"));
  EXPECT_THAT(shell.started, ElementsAre("nircmd SetBrightness 40", "nircmd SetBrightness 43"));

  CapturedStdout again;
  app->mouseWheel(-7);  // unchanged: the line, and a request that is dropped
  EXPECT_EQ(again.take(), "\nm_brightness=43; m_shift=-7\n");

  // The next measurement keeps the offset.
  ASSERT_TRUE(frameAt(2.0));
  EXPECT_EQ(step(2.0), std::pair(true, std::string("avg=128; ")));
}

// Light at 128 with ±2 noise: readings of 126..130, targets of 49 and 50.
constexpr const char* kNoisyCamera = R"({"name": "Noisy", "sizes": [[8, 6]], "fps": 200,
  "frames": [{"at": 0, "value": 128, "noise": 2}]})";

TEST_F(SensorAppTest, ADeadBandOfTwoKeepsNoisyLightFromWritingTheMonitor) {
  for (const int deadband : {0, 2}) {
    load(scenario(kNoisyCamera));
    settings::Settings s;
    s.deadband = deadband;
    app->configure(s);
    setUp();
    for (int t = 1; t <= 40; ++t) {  // a fresh frame each second of the test's clock
      ASSERT_TRUE(frameAt(t));
      ASSERT_TRUE(step(t).first);
    }
    const auto writes = brightnessLines().size();
    if (deadband == 0)
      EXPECT_GT(writes, 5u) << "the noise flips the target between 49 and 50";
    else
      EXPECT_EQ(writes, 1u);
  }
}

TEST_F(SensorAppTest, TheDeadBandJudgesTheComputedPercentageAndTheCurveAndLimitsFollow) {
  // 50 %, then 53 % (within the dead band of 5), then 56 %.
  load(scenario(R"({"name": "Steps", "sizes": [[8, 6]], "fps": 200,
    "frames": [{"at": 0, "value": 128}, {"at": 2.5, "value": 136}, {"at": 5.5, "value": 143}]})"));
  settings::Settings s;
  s.deadband = 5;
  // Steep between 50 and 60: the three points from 50 to 53 would move it by 30.
  s.monitors = {{"Panel", 20, 80, {{0, 0}, {50, 0}, {60, 100}, {100, 100}}}};
  app->configure(s);
  setUp();
  for (int t = 1; t <= 8; ++t) {
    ASSERT_TRUE(frameAt(t));
    ASSERT_TRUE(step(t).first);
  }
  // 50: 0 on the curve, the floor 20; 56: 60 on the curve, 20 + 60 x 60 / 100.
  EXPECT_THAT(brightnessLines(),
              ElementsAre("SetMonitorBrightness 0xB 20", "SetMonitorBrightness 0xB 56"));
}

TEST_F(SensorAppTest, ARampMovesTheMonitorTowardsANewLightLevelStepByStep) {
  // Grey 128 for the first measurement, then 255 from one and a half seconds on.
  load(scenario(R"({"name": "Step", "sizes": [[8, 6]], "fps": 200,
    "frames": [{"at": 0, "value": 128}, {"at": 1.5, "value": 255}]})"));
  settings::Settings s;
  s.ramp = 10.0;
  app->configure(s);
  setUp();
  ASSERT_TRUE(step(1.0).first);  // 128: the first target is taken at once
  EXPECT_THAT(brightnessLines(), ElementsAre("SetMonitorBrightness 0xB 50"));
  for (double t : {2.0, 3.0, 4.0, 5.0, 6.0, 7.0}) {  // the light is up now
    ASSERT_TRUE(frameAt(t));
    ASSERT_TRUE(step(t).first);
  }
  EXPECT_THAT(brightnessLines(),
              ElementsAre("SetMonitorBrightness 0xB 50", "SetMonitorBrightness 0xB 60",
                          "SetMonitorBrightness 0xB 70", "SetMonitorBrightness 0xB 80",
                          "SetMonitorBrightness 0xB 90", "SetMonitorBrightness 0xB 100"));
}

TEST_F(SensorAppTest, WithRememberOffsetEachNewOffsetIsHandedToTheKeeper) {
  load(scenario(kGreyCamera));
  std::vector<std::int32_t> kept;
  settings::Settings s;
  s.rememberOffset = true;
  app->configure(s, [&](std::int32_t offset) { kept.push_back(offset); });
  CapturedStdout out;
  app->mouseWheel(3);
  app->mouseWheel(3);  // no movement: nothing to keep
  app->mouseWheel(-200);
  app->mouseWheel(-300);  // held at -100 already
  EXPECT_THAT(kept, ElementsAre(3, -100));
}

class SampleAndReleaseTest : public SensorAppTest {
 protected:
  void configure(double releaseBetween) {
    settings::Settings s;
    s.releaseBetween = releaseBetween;
    app->configure(s);
  }

  // Steps from `t` on fresh frames, 10 ms apart, until a measurement; what the last step
  // printed.
  std::string measureFrom(double t) {
    for (int i = 0; i < 10; ++i) {
      const double at = t + 0.01 * i;
      if (i > 0 && !frameAt(at)) return "no frame";
      if (!waitUntil([&] { return app->capture().hasNewFrame(0); })) return "no frame";
      const auto [measured, printed] = step(at);
      if (measured) return printed;
    }
    return "never settled";
  }

  // Whether another program could open the camera now.
  bool freeForAnother() {
    platform::OpenStatus status;
    auto other = capture->open(0, {8, 6, 0}, status);
    return other && status == platform::OpenStatus::opened;
  }
};

TEST_F(SampleAndReleaseTest, OpensSettlesMeasuresPutsBackAndReleasesUntilTheNextSample) {
  load(scenario(kGreyCamera));
  configure(30.0);
  setUp();
  EXPECT_FALSE(freeForAnother());
  // The camera is released before the monitors are set, which takes long over DDC/CI.
  EXPECT_THAT(measureFrom(1.0), StartsWith("Capture kit: device 0: stopped\navg=128; "
                                           "MonitorEnumProc("));
  // Set up with colour off, colour put back as it was, released.
  EXPECT_THAT(journalLines(),
              ElementsAre("Setup 0 8x6", "SetVideoProcAmp 0 6 0 2", "SetVideoProcAmp 0 6 1 2",
                          "Stop 0", "SetMonitorBrightness 0xB 50"));
  std::int32_t value = 0, flags = 0;
  ASSERT_TRUE(capture->property(0, platform::PropertyGroup::videoProcAmp, 6, value, flags));
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(app->capture().isSetUp(0));
  EXPECT_TRUE(freeForAnother());  // another program's own Setup and Stop
  // The preview keeps the last frame's size while the camera is away.
  EXPECT_EQ(app->previewWidth(), 8);
  EXPECT_EQ(app->previewHeight(), 6);

  // Nothing until 30 s after the release, which came with the reading.
  const double released = g_lastUpdateTime;
  EXPECT_GE(released, 1.0);
  EXPECT_FALSE(step(released + 19.0).first);
  EXPECT_FALSE(step(released + 29.9).first);
  EXPECT_FALSE(app->capture().isSetUp(0));
  const auto before = journalLines().size();
  EXPECT_FALSE(step(released + 30.0).first);  // opens, the first frame comes later
  EXPECT_TRUE(app->capture().isSetUp(0));
  EXPECT_THAT(measureFrom(released + 30.2), HasSubstr("avg=128; "));
  const auto lines = journalLines();
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
      ElementsAre("Setup 0 8x6", "SetVideoProcAmp 0 6 0 2", "SetVideoProcAmp 0 6 1 2", "Stop 0"))
      << "an unchanged reading is not applied again";
}

TEST_F(SampleAndReleaseTest, ACameraInUseIsTriedAgainAtTheNextSample) {
  load(scenario(kGreyCamera));
  configure(10.0);
  setUp();
  EXPECT_THAT(measureFrom(1.0), HasSubstr("avg=128; "));
  platform::OpenStatus status;
  auto other = capture->open(0, {8, 6, 0}, status);  // another program takes the camera
  ASSERT_TRUE(other);
  const auto [measured, printed] = step(11.5);
  EXPECT_FALSE(measured);
  EXPECT_THAT(printed, HasSubstr("Capture kit: device 0: in use by another program"));
  other.reset();
  EXPECT_FALSE(step(15.0).first);
  EXPECT_FALSE(app->capture().isSetUp(0)) << "not before the next sample is due";
  EXPECT_FALSE(step(21.5).first);
  EXPECT_TRUE(app->capture().isSetUp(0));
  EXPECT_THAT(measureFrom(21.6), HasSubstr("avg=128; "));
}

TEST_F(SampleAndReleaseTest, AReadingThatNeverSettlesIsTakenAfterThreeSeconds) {
  load(scenario(R"({"name": "Flicker", "sizes": [[8, 6]], "fps": 200,
    "frames": [{"at": 0, "value": 128, "noise": 60}]})"));
  configure(30.0);
  setUp();
  bool measured = false;
  for (double t = 0.1; t < 2.95 && !measured; t += 0.1) {  // set up at 0
    ASSERT_TRUE(frameAt(t));
    measured = step(t).first;
  }
  // Three frames in ±2 of each other out of noise of ±60 are possible, but rare enough.
  EXPECT_FALSE(measured);
  EXPECT_TRUE(app->capture().isSetUp(0));
  EXPECT_TRUE(step(3.0).first);
  EXPECT_FALSE(app->capture().isSetUp(0));
}

// A scene of level 2 for the first second, then 100 times brighter, seen by a camera that
// exposes automatically (from 1/64 s, log2 seconds -6).
constexpr const char* kAutoExposureCamera = R"({"name": "Auto", "sizes": [[8, 6]], "fps": 200,
  "autoExposure": true, "frames": [{"at": 0, "value": 2}, {"at": 1, "value": 200}],
  "cameraControl": {"4": {"min": -13, "max": 0, "delta": 1, "value": -6, "flags": 1}}})";

TEST_F(SensorAppTest, TheSceneReadingFollowsALightChangeThatAutoExposureHides) {
  const struct {
    settings::Measure measure;
    std::int32_t dark, bright;  // readings
    const char* scenes;         // on stderr
  } cases[] = {
      // Exposure 2^0 s brings 2 up to 128; 2^-7 s takes 200 down to 100.
      {settings::Measure::frame, 128, 100, ""},
      // 128 / 1 s and 100 × 128, between the anchors 100 and 100000.
      {settings::Measure::scene, 9, 179, "scene=128\nscene=12800\n"},
  };
  for (const auto& c : cases) {
    load(scenario(kAutoExposureCamera));
    settings::Settings s;
    s.measure = c.measure;
    app->configure(s);
    testsupport::CapturedStderr err;
    setUp();
    // Exposed for the dark scene, frame by frame, before the light changes at 1 s.
    ASSERT_TRUE(framesUntil(0.9));
    ASSERT_TRUE(step(0.9).first);
    const std::int32_t dark = app->average();
    ASSERT_TRUE(framesUntil(2.0));
    ASSERT_TRUE(step(2.0).first);
    EXPECT_EQ(dark, c.dark);
    EXPECT_EQ(app->average(), c.bright);
    EXPECT_EQ(err.take(), c.scenes);
  }
}

TEST_F(SensorAppTest, WithoutAnExposureTheSceneMeasureSaysSoOnceAndReadsTheMean) {
  load(scenario(R"({"name": "Plain", "sizes": [[8, 6]], "fps": 200,
    "frames": [{"at": 0, "value": 128}]})"));
  settings::Settings s;
  s.measure = settings::Measure::scene;
  app->configure(s);
  testsupport::CapturedStderr err;
  setUp();
  for (double t : {1.0, 2.0, 3.0}) {
    ASSERT_TRUE(frameAt(t));
    ASSERT_TRUE(step(t).first);
    EXPECT_EQ(app->average(), 128);
  }
  EXPECT_EQ(err.take(),
            "solmira: light.measure = \"scene\": the camera reports no exposure time; the "
            "frame's mean is the reading\n");
}

// The journal lines one key adds.
std::vector<std::string> added(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
  return {after.begin() + static_cast<long>(before.size()), after.end()};
}

TEST_F(SensorAppTest, CameraKeysSetExposureAndWhiteBalanceByTheLowEightBits) {
  struct Case {
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {'1', {"SetCameraControl 0 4 -11 2"}},
      {'2', {"SetCameraControl 0 4 -2 2"}},
      {'5', {"SetVideoProcAmp 0 7 3240 2"}},
      {'6', {"SetVideoProcAmp 0 7 6060 2"}},
      {305, {"SetCameraControl 0 4 -11 2"}},
      {306, {"SetCameraControl 0 4 -2 2"}},
      {309, {"SetVideoProcAmp 0 7 3240 2"}},
      {310, {"SetVideoProcAmp 0 7 6060 2"}},
      {'A', {}},
      {'q', {}},
      {'r', {}},
      {'s', {}},
      {'3', {}},
      {257, {}},
      {0, {}},
      {' ', {}},
  };
  load(scenario(kGreyCamera));
  setUp();
  for (const Case& c : cases) {
    const auto before = journalLines();
    CapturedStdout out;
    app->keyDown(static_cast<char>(c.code));  // the key callback passes the low 8 bits
    out.take();
    EXPECT_THAT(added(before, journalLines()), ElementsAreArray(c.lines)) << "key " << c.code;
  }
}

TEST_F(SensorAppTest, WhiteBalanceOfTwoValuesAndRangesThatGiveNoValue) {
  struct Case {
    const char* camera;
    char key;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {R"("videoProcAmp": {"7": {"min": 0, "max": 10, "delta": 10}})",
       '5',
       {"SetVideoProcAmp 0 7 0 2"}},
      {R"("videoProcAmp": {"7": {"min": 0, "max": 10, "delta": 10}})",
       '6',
       {"SetVideoProcAmp 0 7 10 2"}},
      {R"("videoProcAmp": {"7": {"min": 0, "max": 100, "delta": 0}})", '5', {}},
      {R"("videoProcAmp": {"7": {"min": 50, "max": 50, "delta": 1}})", '6', {}},
      {R"("videoProcAmp": {"7": {"min": 0, "max": 100, "delta": 1}})",
       '1',
       {}},  // no camera control
      {R"("cameraControl": {"4": {"min": -13, "max": -1, "delta": 1}})", '5', {}},  // no proc amp
  };
  for (const Case& c : cases) {
    load(scenario(std::string(R"({"sizes": [[8, 6]], "fps": 200, )") + c.camera + "}"));
    setUp();
    const auto before = journalLines();
    CapturedStdout out;
    app->keyDown(c.key);
    out.take();
    EXPECT_THAT(added(before, journalLines()), ElementsAreArray(c.lines))
        << c.camera << " " << c.key;
  }
}

TEST_F(SensorAppTest, QStopsAndPutsTheCameraBackAndThenNoKeyActs) {
  load(scenario(kGreyCamera));
  setUp();
  CapturedStdout out;
  app->keyDown('5');
  app->keyDown('1');
  app->keyDown('Q');
  EXPECT_FALSE(app->capture().isSetUp(0));
  for (const char key : {'R', 'S', '1', '2', '5', '6', 'Q'}) app->keyDown(key);
  out.take();
  EXPECT_THAT(journalLines(),
              ElementsAre("Setup 0 8x6", "SetVideoProcAmp 0 6 0 2", "SetVideoProcAmp 0 7 3240 2",
                          "SetCameraControl 0 4 -11 2", "SetVideoProcAmp 0 6 1 2",
                          "SetVideoProcAmp 0 7 4600 1", "SetCameraControl 0 4 -6 1", "Stop 0"));
  EXPECT_FALSE(step(5.0).first);
  EXPECT_FALSE(step(50.0).first);
}

TEST_F(SensorAppTest, RRestartsAndSShowsTheSettingsAndMeasurementsGoOn) {
  load(scenario(kGreyCamera));
  setUp();
  CapturedStdout out;
  app->keyDown('R');
  app->keyDown('S');
  out.take();
  EXPECT_THAT(journalLines(), ElementsAre("Setup 0 8x6", "SetVideoProcAmp 0 6 0 2", "Restart 0",
                                          "SettingsDialog 0"));
  ASSERT_TRUE(frameAt(1.0));
  EXPECT_TRUE(step(1.0).first);
}

TEST_F(SensorAppTest, EveryKeyAddressesTheSelectedCamera) {
  load(scenario(std::string(kGreyCamera) + ", " + kGreyCamera));
  setUp(1);
  CapturedStdout out;
  for (const char key : {'1', '2', '5', '6', 'R', 'S', 'Q'}) app->keyDown(key);
  out.take();
  EXPECT_THAT(journalLines(),
              ElementsAre("Setup 1 8x6", "SetVideoProcAmp 1 6 0 2", "SetCameraControl 1 4 -11 2",
                          "SetCameraControl 1 4 -2 2", "SetVideoProcAmp 1 7 3240 2",
                          "SetVideoProcAmp 1 7 6060 2", "Restart 1", "SettingsDialog 1",
                          "SetVideoProcAmp 1 6 1 2", "SetCameraControl 1 4 -6 1",
                          "SetVideoProcAmp 1 7 4600 1", "Stop 1"));
}

}  // namespace
