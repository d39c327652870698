// The V4L2 backend, through the capture kit, against a stand-in for libv4l2.
#include "platform/capture/v4l2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/capture/capture.h"
#include "platform/monitors/sim.h"
#include "sensor/app.h"
#include "tests/platform/capture/fake_v4l2.h"
#include "tests/sensor/sensor_support.h"
#include "tests/test_support.h"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::CapturedStderr;
using testsupport::CapturedStdout;
using testsupport::FakeCamera;
using testsupport::FakeV4l2;
using testsupport::waitUntil;
namespace fs = std::filesystem;

namespace {

// Drives the capture kit over the V4L2 backend and checks both ends: what the kit returns and
// prints, and what reached the fake that stands for libv4l2. A test describes a camera, adds it to
// the fake under a node number and sets it up through the kit. The fake's log then shows the calls
// in order, and its counters show whether nodes and buffers were given back. The last test puts
// the whole sensor application on top of the same backend.
FakeCamera webcam(const char* card = "USB Webcam") {
  FakeCamera camera;
  camera.card = card;
  camera.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}, {160, 120}}},
                    {V4L2_PIX_FMT_MJPEG, {{1280, 720}, {176, 144}}}};
  camera.controls = testsupport::webcamControls();
  return camera;
}

class V4l2Test : public testing::Test {
 protected:
  // Output is captured before the backend and the kit exist, so whatever they print from their
  // construction on is caught. The kit works on the backend and the backend on the fake. The
  // members are declared in that order, so they are torn down from the kit back to the fake.
  void SetUp() override {
    out = std::make_unique<CapturedStdout>();
    err = std::make_unique<CapturedStderr>();
    backend = std::make_unique<platform::v4l2::V4l2Capture>(fake);
    kit = std::make_unique<platform::CaptureKit>(*backend);
  }
  // The fake's log from the last open of a node on.
  std::vector<std::string> lastSession() {
    const auto log = fake.log();
    // The search runs backwards, so it stops at the newest open. The base of a reverse iterator
    // lies one element past the line found, hence the - 1 below. At least one open must be in the
    // log before this is called.
    const auto it = std::find_if(log.rbegin(), log.rend(), [](const std::string& line) {
      return line.rfind("open ", 0) == 0;
    });
    return {it.base() - 1, log.end()};
  }

  FakeV4l2 fake;
  std::unique_ptr<CapturedStdout> out;
  std::unique_ptr<CapturedStderr> err;
  std::unique_ptr<platform::v4l2::V4l2Capture> backend;
  std::unique_ptr<platform::CaptureKit> kit;
};

TEST_F(V4l2Test, DevicesAreTheCaptureNodesInNumberOrderByCardName) {
  // Node 10 is added first and would also come before 2 if the names were sorted as text. Only an
  // order by number gives 0, 2, 10.
  fake.add(10, webcam("Third"));
  fake.add(0, webcam("First"));
  FakeCamera metadata = webcam("First");
  metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;  // the same camera's metadata node
  fake.add(1, metadata);
  fake.add(2, webcam("Second"));
  EXPECT_EQ(kit->listDevices(true), 3);
  EXPECT_THAT(out->take(), HasSubstr("  0: First\n  1: Second\n  2: Third\n"
                                     "Capture kit: 3 device(s)\n"));
  EXPECT_EQ(fake.openFds(), 0) << "listing leaves no node open";
  // Index 2 counts the listed devices and not the nodes: the metadata node 1 is skipped, so the
  // third device is /dev/video10.
  EXPECT_TRUE(kit->setUp(2, 3, 3));
  EXPECT_EQ(lastSession().front(), "open /dev/video10");
}

TEST_F(V4l2Test, NegotiatesRgb24AtTheNearestOfferedSizeAndOneFramePerSecond) {
  struct Case {
    FakeCamera::Format format;
    int width, height;
    const char* expected;
  };
  // Widths 64 to 1920 in steps of 16, heights 48 to 1080 in steps of 8. A request of 3x3 lies
  // below both and gets the minimum, 64x48. For 300x203 the nearest width is 304 (64 + 15 * 16,
  // against 288) and the nearest height 200 (48 + 19 * 8, against 208).
  v4l2_frmsize_stepwise range{64, 1920, 16, 48, 1080, 8};
  const Case cases[] = {
      {{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}, {160, 120}}}, 3, 3, "S_FMT 160x120 RGB3"},
      {{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}, {160, 120}}}, 330, 250, "S_FMT 320x240 RGB3"},
      {{V4L2_PIX_FMT_MJPEG, {{1280, 720}, {176, 144}}}, 3, 3, "S_FMT 176x144 RGB3"},
      {{V4L2_PIX_FMT_YUYV, {}, true, range}, 3, 3, "S_FMT 64x48 RGB3"},
      {{V4L2_PIX_FMT_YUYV, {}, true, range}, 300, 203, "S_FMT 304x200 RGB3"},
  };
  for (const Case& c : cases) {
    // A fake of its own for each case, so the log holds no size or rate from an earlier one.
    FakeV4l2 local;
    FakeCamera camera = webcam();
    camera.formats = {c.format};
    local.add(0, camera);
    platform::v4l2::V4l2Capture v4l2(local);
    platform::CaptureKit localKit(v4l2);
    localKit.setIdealFrameRate(0, 1);
    ASSERT_TRUE(localKit.setUp(0, c.width, c.height)) << c.expected;
    const auto log = local.log();
    EXPECT_THAT(log, Contains(c.expected));
    EXPECT_THAT(log, Contains("S_PARM 1/1"));
    // The kit must report the size that was negotiated, not the one that was asked for. The
    // expected log line contains it, so the same string serves for both checks.
    const std::string size =
        std::to_string(localKit.frameWidth(0)) + "x" + std::to_string(localKit.frameHeight(0));
    EXPECT_THAT(c.expected, HasSubstr(size));
  }
  // Both formats: the smallest of all offered sizes.
  fake.add(0, webcam());
  // YUYV offers 160x120 at the least and MJPEG 176x144, so the choice has to look across both
  // lists.
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_EQ(kit->frameWidth(0), 160);
  EXPECT_EQ(kit->frameHeight(0), 120);
}

TEST_F(V4l2Test, FrameRateIsAskedOnlyOfACameraThatTakesIt) {
  FakeCamera fixedRate = webcam();
  // The camera does not take a frame time. The rate asked below for device 0 must then be dropped
  // without failing the set-up.
  fixedRate.timePerFrame = false;
  fake.add(0, fixedRate);
  fake.add(1, webcam());
  kit->setIdealFrameRate(0, 1);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_THAT(fake.log(), Not(Contains(HasSubstr("S_PARM"))));
  // The opposite case: this camera would take a rate, but the kit was asked for one on device 0
  // only, and the request must not carry over to device 1.
  ASSERT_TRUE(kit->setUp(1, 3, 3));
  EXPECT_THAT(lastSession(), Not(Contains(HasSubstr("S_PARM"))))
      << "no rate asked: the camera keeps its own";
}

TEST_F(V4l2Test, StreamsRgb24FramesThatArriveAsTheFrameBufferWantsThem) {
  FakeCamera camera = webcam();
  camera.padding = 4;  // rows longer than their pixels
  fake.add(0, camera);
  fake.interrupt(3);  // signals arrive during the first calls; they are retried
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  // The log reads like that of an undisturbed session: the interrupted calls show up neither as
  // failures nor as repeated steps.
  EXPECT_THAT(lastSession(), ElementsAre("open /dev/video0", "S_FMT 160x120 RGB3", "STREAMON"));
  std::vector<std::uint8_t> pixels(kit->frameBytes(0));
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));
    ASSERT_TRUE(kit->copyFrame(0, pixels.data(), pixels.size(), true, false));
    // Rows bottom-up, red first: the first row in memory is the camera's last.
    for (const int y : {0, 60, 119}) {
      // The copy is packed at 160 * 3 = 480 bytes a row, although the camera's rows are 4 bytes
      // longer. If the padding were copied along, each row would start 4 bytes later than the one
      // before and the colours would no longer line up.
      const std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * 160 * 3;
      // Row y in memory is the camera's row 119 - y, so row 0 holds the camera's row 119 and row
      // 60 its row 59.
      EXPECT_EQ(p[0], FakeV4l2::red(119 - y)) << "row " << y;
      EXPECT_EQ(p[2], FakeV4l2::kBlue);
      // Byte 479, the blue of the last pixel and the last byte of the packed row.
      EXPECT_EQ(p[159 * 3 + 2], FakeV4l2::kBlue) << "no padding byte in the row";
    }
  }
  EXPECT_GE(fake.dequeued(0), 3);
  // Stopping has to undo the whole session: the buffers are unmapped, and closing the node is the
  // last call made.
  kit->stop(0);
  EXPECT_EQ(fake.openFds(), 0);
  EXPECT_EQ(fake.mappedBuffers(), 0);
  EXPECT_EQ(fake.log().back(), "close /dev/video0");
}

TEST_F(V4l2Test, PropertiesMapToControlsWithTheirRangesAndArePutBack) {
  fake.add(0, webcam());
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  using namespace platform;
  // Colour off: saturation to its minimum.
  EXPECT_TRUE(kit->setVideoProcAmp(0, videoProcAmp::kColorEnable, 0, kPropertyManual, false));
  // White balance 12 % of 2800..6500 step 10, automatic white balance off first.
  EXPECT_TRUE(
      kit->setVideoProcAmpByPercent(0, videoProcAmp::kWhiteBalance, 0.12f, kPropertyManual));
  // Exposure 90 % of 3..2047: manual exposure first.
  EXPECT_TRUE(kit->setCameraControlByPercent(0, cameraControl::kExposure, 0.9f, kPropertyManual));
  // White balance: 12 % of the span of 3700 is 444, which gives 3244 and, on the step of 10, 3240.
  // Exposure: 90 % of 2044 is 1839.6, which gives 1842.6 and is cut to 1842. Each automatic mode
  // is switched off before its value is written, and Auto Exposure 1 is the manual mode.
  EXPECT_THAT(
      lastSession(),
      ElementsAre("open /dev/video0", "S_FMT 160x120 RGB3", "STREAMON", "S_CTRL Saturation 0",
                  "S_CTRL White Balance, Automatic 0", "S_CTRL White Balance Temperature 3240",
                  "S_CTRL Auto Exposure 1", "S_CTRL Exposure Time, Absolute 1842"));
  EXPECT_FALSE(kit->setCameraControlByPercent(0, cameraControl::kFocus, 0.5f, kPropertyManual))
      << "no focus control";

  // Stopping is what puts the camera's own values back, so the checks below read the fake only
  // after it.
  kit->stop(0);
  // Everything as it was: saturation 70, automatic white balance at 4600, exposure 166 under
  // aperture priority.
  EXPECT_EQ(fake.control(0, V4L2_CID_SATURATION), 70);
  EXPECT_EQ(fake.control(0, V4L2_CID_WHITE_BALANCE_TEMPERATURE), 4600);
  EXPECT_EQ(fake.control(0, V4L2_CID_AUTO_WHITE_BALANCE), 1);
  EXPECT_EQ(fake.control(0, V4L2_CID_EXPOSURE_ABSOLUTE), 166);
  EXPECT_EQ(fake.control(0, V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_APERTURE_PRIORITY);
  EXPECT_EQ(fake.openFds(), 0);
}

// The record of the camera's own values holds its controls, automatic modes among them,
// and is known by the camera's bus, card name and serial. Put back on a camera a killed run
// left changed, each value goes in while its automatic mode is still off, and then the mode.
TEST_F(V4l2Test, ACameraLeftChangedIsPutBackFromItsRecordControlByControl) {
  const fs::path folder = fs::path(testsupport::tempPath("records"));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The kit puts its record's file name behind this prefix, so the folder holds nothing but
  // records and can simply be counted.
  const std::string prefix = (folder / "camera-").string();
  FakeCamera camera = webcam();
  camera.serial = "SN0042";
  fake.add(0, camera);
  // Replaces the fixture's kit, which was made without a prefix.
  kit = std::make_unique<platform::CaptureKit>(*backend, prefix);
  using namespace platform;
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_TRUE(kit->setVideoProcAmp(0, videoProcAmp::kColorEnable, 0, kPropertyManual, false));
  EXPECT_TRUE(
      kit->setVideoProcAmpByPercent(0, videoProcAmp::kWhiteBalance, 0.12f, kPropertyManual));
  EXPECT_TRUE(kit->setCameraControlByPercent(0, cameraControl::kExposure, 0.9f, kPropertyManual));
  const auto files = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  };
  // Three settings were changed, yet there is one file: a record belongs to a camera, not to a
  // control.
  ASSERT_EQ(files().size(), 1u);
  const fs::path record = files()[0];
  std::vector<std::string> lines = testsupport::readLines(record.string());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "identity usb-0000:00:14.0-1 USB Webcam serial SN0042");
  // A line starts with the control's number and the value it had before the run changed it:
  // saturation is recorded as 70, not as the 0 just set.
  for (const auto& [cid, value] : {std::pair<std::uint32_t, int>{V4L2_CID_SATURATION, 70},
                                   {V4L2_CID_AUTO_WHITE_BALANCE, 1},
                                   {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}})
    EXPECT_THAT(lines, Contains(std::to_string(cid) + " " + std::to_string(value) + " 0"));
  // The text is read now because a regular stop deletes the record. It is written back below to
  // stand for a run that never got to its stop.
  std::string kept;
  {
    std::ifstream in(record);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  kit->stop(0);
  EXPECT_TRUE(files().empty());

  // Killed instead: the camera keeps what the run set, and the record is there.
  std::ofstream(record) << kept;
  // The same values the first half of the test set through the kit, now written straight into the
  // fake, so that no kit knows of the change.
  fake.setControl(0, V4L2_CID_SATURATION, 0);
  fake.setControl(0, V4L2_CID_AUTO_WHITE_BALANCE, 0);
  fake.setControl(0, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 3240);
  fake.setControl(0, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
  fake.setControl(0, V4L2_CID_EXPOSURE_ABSOLUTE, 1842);
  // A new kit remembers nothing of the earlier session, so the record is its only source for the
  // old values.
  kit = std::make_unique<platform::CaptureKit>(*backend, prefix);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  // Putting back happens during the set-up, after the stream has started and before the caller
  // changes anything. All three values come first and both automatic modes last.
  EXPECT_THAT(
      lastSession(),
      ElementsAre("open /dev/video0", "S_FMT 160x120 RGB3", "STREAMON", "S_CTRL Saturation 70",
                  "S_CTRL White Balance Temperature 4600", "S_CTRL Exposure Time, Absolute 166",
                  "S_CTRL White Balance, Automatic 1", "S_CTRL Auto Exposure 3"));
  // Taken as the camera's own: changed and put back to them again.
  EXPECT_TRUE(kit->setVideoProcAmp(0, videoProcAmp::kColorEnable, 0, kPropertyManual, false));
  // If the kit had taken what it found on opening, 0 and 1842, as the camera's own, the stop would
  // bring those back instead of 70 and 166.
  EXPECT_TRUE(kit->setCameraControlByPercent(0, cameraControl::kExposure, 0.1f, kPropertyManual));
  kit->stop(0);
  EXPECT_EQ(fake.control(0, V4L2_CID_SATURATION), 70);
  EXPECT_EQ(fake.control(0, V4L2_CID_EXPOSURE_ABSOLUTE), 166);
  EXPECT_EQ(fake.control(0, V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_APERTURE_PRIORITY);
  EXPECT_TRUE(files().empty());
  fs::remove_all(folder);
}

TEST_F(V4l2Test, ColourOffUsesTheBlackAndWhiteEffectWhereTheCameraHasOne) {
  FakeCamera camera = webcam();
  testsupport::FakeControl effect;
  effect.query.id = V4L2_CID_COLORFX;
  effect.query.type = V4L2_CTRL_TYPE_MENU;
  // The name in the kernel's structure is an array of unsigned bytes, hence the cast. It has 32 of
  // them, enough for this text and its end.
  std::strcpy(reinterpret_cast<char*>(effect.query.name), "Colour Effects");
  effect.query.maximum = 3;
  effect.query.step = 1;
  // The camera starts on Sepia and not on None, so the last check can tell a value put back from
  // an effect merely switched off.
  effect.value = V4L2_COLORFX_SEPIA;
  effect.menu = {"None", "Black & White", "Sepia", "Negative"};
  camera.controls[V4L2_CID_COLORFX] = effect;
  fake.add(0, camera);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  EXPECT_TRUE(kit->setVideoProcAmp(0, platform::videoProcAmp::kColorEnable, 0,
                                   platform::kPropertyManual, false));
  EXPECT_EQ(fake.control(0, V4L2_CID_COLORFX), V4L2_COLORFX_BW);
  // The effect takes the place of the saturation, it does not add to it: with both changed, this
  // would read 0.
  EXPECT_EQ(fake.control(0, V4L2_CID_SATURATION), 70) << "saturation untouched";
  kit->stop(0);
  EXPECT_EQ(fake.control(0, V4L2_CID_COLORFX), V4L2_COLORFX_SEPIA);
}

TEST_F(V4l2Test, SettingsPrintTheControlsWithRangesAndValues) {
  fake.add(0, webcam());
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  out->take();
  // A capture of its own around the one call, so the comparison below sees the settings and
  // nothing from the set-up.
  CapturedStdout settings;
  kit->showSettingsDialog(0);
  // The controls come in the order of their numbers, the user controls before the camera controls.
  // A menu shows the items it has: Auto Exposure ranges over 0..3 but names 1 and 3 alone.
  EXPECT_EQ(
      settings.take(),
      "v4l2: /dev/video0 (USB Webcam): controls\n"
      "  Brightness: -64..64 step 1, default 0, value 0\n"
      "  Saturation: 0..128 step 1, default 64, value 70\n"
      "  White Balance, Automatic: 0..1 step 1, default 1, value 1\n"
      "  Power Line Frequency: 0..2 step 1, default 1, value 1 (0 Disabled, 1 50 Hz, 2 60 Hz)\n"
      "  White Balance Temperature: 2800..6500 step 10, default 4600, value 4600\n"
      "  Auto Exposure: 0..3 step 1, default 3, value 3 (1 Manual Mode, 3 Aperture Priority Mode)\n"
      "  Exposure Time, Absolute: 3..2047 step 1, default 250, value 166\n");
}

TEST_F(V4l2Test, ABusyCameraFailsSetUpAndIsClosedAgain) {
  FakeCamera camera = webcam();
  camera.busy = true;
  fake.add(0, camera);
  // The node opens, and only setting the format reports it busy. The failed set-up must therefore
  // close what it had already opened and leave no size behind.
  EXPECT_FALSE(kit->setUp(0, 3, 3));
  EXPECT_FALSE(kit->isSetUp(0));
  EXPECT_EQ(kit->frameWidth(0), 0);
  EXPECT_EQ(fake.openFds(), 0);
  // The reason on stderr, the kit's line on stdout.
  EXPECT_EQ(err->take(), "v4l2: /dev/video0: VIDIOC_S_FMT: Device or resource busy\n");
  EXPECT_THAT(out->take(), HasSubstr("Capture kit: device 0: in use by another program\n"));
  EXPECT_FALSE(kit->setUp(1, 3, 3)) << "no such node";
}

TEST_F(V4l2Test, ACameraUnpluggedWhileStreamingStopsDeliveringAndCanBeStopped) {
  FakeCamera camera = webcam();
  // The fake hands out three frames and then behaves as if the camera were pulled.
  camera.unplugAfter = 3;
  fake.add(0, camera);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  // The loss happens while the stream is running, so the test waits for it, up to five seconds,
  // before it counts the frames.
  ASSERT_TRUE(fake.waitForLoss(0, 5.0));
  EXPECT_EQ(fake.dequeued(0), 3);
  // The last frame that came may still be waiting; after it, none.
  std::vector<std::uint8_t> pixels(kit->frameBytes(0));
  if (kit->hasNewFrame(0)) {
    EXPECT_TRUE(kit->copyFrame(0, pixels.data(), pixels.size(), true, false));
  }
  EXPECT_FALSE(kit->hasNewFrame(0));
  EXPECT_TRUE(kit->isSetUp(0)) << "no reconnection, no automatic stop";
  // A restart closes the old session before it opens the node again. When the opening fails, the
  // device is left not set up, with no node open and no buffer mapped.
  EXPECT_FALSE(kit->restart(0)) << "the node is gone";
  EXPECT_FALSE(kit->isSetUp(0));
  EXPECT_EQ(fake.openFds(), 0);
  EXPECT_EQ(fake.mappedBuffers(), 0);
  EXPECT_THAT(out->take(), HasSubstr("v4l2: /dev/video0: the camera delivers no more frames\n"));
}

TEST_F(V4l2Test, RestartOpensTheSameNodeAgainAtTheSameSizeAndRate) {
  fake.add(0, webcam());
  kit->setIdealFrameRate(0, 1);
  ASSERT_TRUE(kit->setUp(0, 3, 3));
  ASSERT_TRUE(kit->restart(0));
  // The kit keeps the rate asked for and sends it again: the new session has the same S_PARM as a
  // first set-up would.
  EXPECT_THAT(lastSession(),
              ElementsAre("open /dev/video0", "S_FMT 160x120 RGB3", "S_PARM 1/1", "STREAMON"));
  std::vector<std::uint8_t> pixels(kit->frameBytes(0));
  // The new session must really stream, not just log the right calls.
  ASSERT_TRUE(waitUntil([&] { return kit->hasNewFrame(0); }));
  EXPECT_TRUE(kit->copyFrame(0, pixels.data(), pixels.size(), true, false));
}

// A camera that comes back from a restart at another size (another camera on the same
// node) delivers frames that do not fit the frame buffer: the copy fails, and no
// measurement is made from a buffer the copy did not fill.
TEST_F(V4l2Test, AFrameThatDoesNotFitTheFrameBufferGivesNoMeasurement) {
  fake.add(0, webcam());
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimMonitors monitors(
      testsupport::scenarioFrom(R"({"displays": [{"handle": 1, "physical": [
        {"handle": 11, "description": "Panel", "current": 30, "max": 100}]}]})")
          .displays,
      journal, clock);
  testsupport::RecordingShell shell;
  platform::Services services{monitors, shell, *backend, clock};
  triangleApp app(services);
  // These globals outlive a single test, so they are set before the application reads them.
  g_deviceId = 0;
  g_lastUpdateTime = 0.0;
  app.setup(0);
  ASSERT_EQ(app.capture().frameWidth(0), 160);

  // The camera changes its sizes behind the running application. The restart on the key then gets
  // 320x240, a frame of 230400 bytes, while the application's buffer still holds 160 * 120 * 3 =
  // 57600.
  fake.setFormats(0, {{V4L2_PIX_FMT_YUYV, {{320, 240}}}});
  app.keyDown('R');
  ASSERT_EQ(app.capture().frameWidth(0), 320);
  ASSERT_TRUE(waitUntil([&] { return app.capture().hasNewFrame(0); }));
  // The clock stands still until it is set, so update() sees exactly one second since
  // g_lastUpdateTime.
  clock.set(1.0);
  out->take();
  CapturedStdout step;
  // A frame is waiting, so the false comes from the failed copy and not from a lack of frames. The
  // checks below follow the measurement onwards: no average printed or kept, no brightness asked
  // for, and the monitor still at its 30.
  EXPECT_FALSE(app.update());
  EXPECT_THAT(step.take(), Not(HasSubstr("avg=")));
  EXPECT_EQ(app.average(), 0);
  EXPECT_EQ(app.walk().brightness(), -1) << "no brightness request";
  EXPECT_EQ(monitors.current(11), 30u);
  EXPECT_TRUE(std::all_of(app.pixels(), app.pixels() + 160 * 120 * 3, [](std::uint8_t b) {
    return b == 0;
  })) << "the buffer is untouched";
}

}  // namespace
