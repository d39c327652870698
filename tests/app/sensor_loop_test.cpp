// Sensor mode in-process: the sensor loop on the null window, driving the one application
// object on simulated monitors and a simulated camera. A test scripts the user from the
// window's poll hook, holds the window clock (the program's clock) at 0.125 s a poll, and
// reads the journal, the window and what the program printed. What only a real window
// shows (pixels, a window manager's minimise and close) stays with e2e.sensor_mode.
#include "app/sensor_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/sim.h"
#include "platform/monitors/sim.h"
#include "platform/process/stop_request.h"
#include "platform/window/clock.h"
#include "platform/window/null.h"
#include "platform/window/window.h"
#include "sensor/app.h"
#include "tests/sensor/sensor_support.h"
#include "tests/test_support.h"

namespace window = platform::window;
namespace null = platform::window::null;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testsupport::CapturedStdout;

namespace {

// One monitor that takes the percentage as it is, and a camera with the properties the
// keys set, making frames of grey 128 (50 %) at 200 a second.
constexpr const char* kScenario = R"({
  "displays": [{"handle": 65537, "physical": [
    {"handle": 1281, "description": "Sim Panel", "min": 0, "current": 30, "max": 100}]}],
  "cameras": [{"name": "Sim Camera", "sizes": [[160, 120], [8, 6]], "fps": 200,
    "frames": [{"at": 0, "value": 128}],
    "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1},
                     "7": {"min": 0, "max": 100, "delta": 10, "value": 50, "flags": 1}},
    "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1, "value": -6, "flags": 1}}}]})";

constexpr double kSecondsPerPoll = 0.125;  // exact in binary: no rounding at the 0.5 s edge
constexpr long kPollLimit = 400;           // a script that never ends the loop fails here

class SensorLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    journalPath = testsupport::tempPath("journal.txt");
    journal = std::make_unique<platform::sim::Journal>(journalPath);
    const auto scenario = testsupport::scenarioFrom(kScenario);
    monitors = std::make_unique<platform::sim::SimMonitors>(scenario.displays, *journal, clock);
    capture = std::make_unique<platform::sim::SimCapture>(scenario.cameras, *journal, clock);
    services =
        std::make_unique<platform::Services>(platform::Services{*monitors, shell, *capture, clock});
    CapturedStdout out;  // the kit's start-up line
    replaceApp(*services);
    g_deviceId = 0;
    g_lastUpdateTime = 0.0;
    null::holdTime(0.0);
  }

  void TearDown() override {
    putBack();
    null::setPollHook(nullptr);
    null::runTime();
    null::setDisplayAvailable(true);
  }

  // Runs sensor mode with `script` called at every poll, after the clock has moved on to
  // that poll's time; returns what the program printed.
  std::string run(std::function<void(long poll)> script, int device = 0,
                  settings::Preview preview = settings::Preview::window) {
    null::setPollHook([this, script = std::move(script)](long poll) {
      moveClock(static_cast<double>(poll) * kSecondsPerPoll);
      script(poll);
      if (poll == kPollLimit) {
        ADD_FAILURE() << "the script did not end the loop";
        null::requestClose();
      }
    });
    CapturedStdout out;
    sensorMode(*app, device, preview);
    return out.take();
  }

  // Ends the application object's life, if there is one (its camera is put back, as at
  // the program's exit), and starts a new one on `services`: each test gets a fresh object.
  void replaceApp(const platform::Services& services) {
    app.reset();
    app = std::make_unique<triangleApp>(services);
  }

  // Holds the window clock at `t`, and the services' with it; a camera set up has made the
  // frames due by then when this returns.
  void moveClock(double t) {
    null::holdTime(t);
    clock.set(t);
    if (app && app->capture().isSetUp(g_deviceId)) {
      EXPECT_TRUE(clock.nextWait()) << "the camera waits for its next frame";
    }
  }

  // The application object's end, as at the program's exit: the camera is put back.
  void putBack() {
    CapturedStdout out;
    app.reset();
  }

  std::vector<std::string> journalLines() { return testsupport::readLines(journalPath); }
  std::vector<std::string> brightness() {
    std::vector<std::string> values;
    for (const auto& line : journalLines())
      if (line.rfind("SetMonitorBrightness 0x501 ", 0) == 0) values.push_back(line.substr(27));
    return values;
  }
  // Measurements so far: the step notes the clock reading of each.
  static bool measured() { return g_lastUpdateTime > 0; }

  // The program's clock, held with the null window's: the cameras and the monitors read it.
  testsupport::ManualClock clock;
  testsupport::RecordingShell shell;
  std::string journalPath;
  std::unique_ptr<platform::sim::Journal> journal;
  std::unique_ptr<platform::sim::SimMonitors> monitors;
  std::unique_ptr<platform::sim::SimCapture> capture;
  std::unique_ptr<platform::Services> services;
  std::unique_ptr<triangleApp> app;  // after what it runs on, so that it ends first
};

TEST_F(SensorLoopTest, StartsUpInOrderThenMeasuresDrawsAndEndsOnEsc) {
  std::vector<std::string> journalAtFirstPoll;
  bool openAtFirstPoll = false;
  std::vector<std::string> titles;  // each drawing pass's title, with its poll's number
  std::vector<long> drawingPolls;
  long lastSwaps = 0;
  const std::string output = run([&](long poll) {
    if (poll == 1) journalAtFirstPoll = journalLines(), openAtFirstPoll = null::isOpen();
    if (null::swapCount() != lastSwaps) {
      lastSwaps = null::swapCount();
      titles.push_back(null::title());
      drawingPolls.push_back(poll);
    }
    // Pressed and released before the loop asks: sticky keys keep the press for it.
    if (titles.size() == 3) null::pressKey(window::kKeyEsc), null::releaseKey(window::kKeyEsc);
  });

  // The window opened and the callbacks registered (the wheel's and the size's report at
  // once), then the camera set up, then the loop; no monitor is set before a measurement.
  EXPECT_TRUE(openAtFirstPoll);
  EXPECT_THAT(output, StartsWith("mousewheelfun(0)\n\nm_brightness=-1; m_shift=0\n"
                                 "windowsizefun(160, 120)\n"));
  const std::size_t setUp = output.find("  0: Sim Camera\n");
  ASSERT_NE(setUp, std::string::npos) << output;
  EXPECT_LT(output.find("windowsizefun"), setUp);
  EXPECT_GT(output.find("avg=128; "), setUp);
  EXPECT_THAT(journalAtFirstPoll, ElementsAre("Setup 0 8x6", "SetVideoProcAmp 0 6 0 2"));

  // Measured every half second from 0.5 s on: each draws, and the title gives the rate of
  // drawing passes and the pass (one poll a pass: the buffer swap does not poll).
  ASSERT_EQ(drawingPolls.size(), 3u);
  EXPECT_GE(drawingPolls[0], 6);  // 0.625 s, the first reading past 0.5 s
  double lastDraw = 0;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const double at = static_cast<double>(drawingPolls[i] - 1) * kSecondsPerPoll;
    char want[64];
    std::snprintf(want, sizeof want, "Solmira (%.1f FPS); %ld", 1.0 / (at - lastDraw),
                  drawingPolls[i]);
    EXPECT_EQ(titles[i], want);
    if (i > 0) {
      EXPECT_GE(drawingPolls[i] - drawingPolls[i - 1], 5) << "0.5 s apart at least";
    }
    lastDraw = at;
  }
  EXPECT_EQ(brightness(), std::vector<std::string>{"50"});  // repeats are not sent

  // Esc: one line, the loop's end and the window closed; the camera is put back when the
  // application object ends, as at the program's exit.
  EXPECT_THAT(output, testing::EndsWith("ESC => quit program\n"));
  EXPECT_EQ(null::pollCount(), drawingPolls.back());
  EXPECT_FALSE(null::isOpen());
  EXPECT_THAT(journalLines(), Not(testing::Contains("Stop 0")));
  putBack();
  const auto lines = journalLines();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("SetVideoProcAmp 0 6 1 2", "Stop 0"));
}

TEST_F(SensorLoopTest, WheelMovesTheOffsetAndReappliesAtOnce) {
  int step = 0;
  const std::string output = run([&](long poll) {
    if (poll == 1) null::scrollWheel(1);  // before any reading: kept, nothing applied
    if (!measured()) return;
    switch (step++) {
      case 0:
        null::scrollWheel(1), null::scrollWheel(1);
        break;
      case 1:
        null::scrollWheel(-4);
        break;
      case 2:
        null::pressKey(window::kKeyEsc);
        break;
    }
  });
  EXPECT_EQ(brightness(), (std::vector<std::string>{"51", "52", "53", "49"}));
  EXPECT_THAT(output, HasSubstr("mousewheelfun(1)\n\nm_brightness=-1; m_shift=1\n"));
  for (const char* line : {"mousewheelfun(2)\n\nm_brightness=51; m_shift=2\n",
                           "mousewheelfun(3)\n\nm_brightness=52; m_shift=3\n",
                           "mousewheelfun(-1)\n\nm_brightness=53; m_shift=-1\n"})
    EXPECT_THAT(output, HasSubstr(line));
  std::size_t wheelLines = 0;
  for (std::size_t at = 0; (at = output.find("mousewheelfun(", at)) != std::string::npos; ++at)
    ++wheelLines;
  EXPECT_EQ(wheelLines, 5u) << "the registration's and one a wheel event:\n" << output;
}

TEST_F(SensorLoopTest, KeysReachTheApplicationObject) {
  const int kp = window::kKeyKp0;
  struct Case {
    int key;
    std::vector<std::string> lines;  // what the camera was asked to do
  } cases[] = {
      {'1', {"SetCameraControl 0 4 -11 2"}},
      {'2', {"SetCameraControl 0 4 -2 2"}},
      {kp + 1, {"SetCameraControl 0 4 -11 2"}},  // a keypad digit is its digit
      {kp + 2, {"SetCameraControl 0 4 -2 2"}},
      {'5', {"SetVideoProcAmp 0 7 10 2"}},
      {'6', {"SetVideoProcAmp 0 7 90 2"}},
      {kp + 5, {"SetVideoProcAmp 0 7 10 2"}},
      {kp + 6, {"SetVideoProcAmp 0 7 90 2"}},
      // Keypad 3, 4, 7 and 8 carry codes whose low 8 bits are those of '1', '2', '5' and
      // '6'; as digits they do nothing. Nor do other keys.
      {kp + 3, {}},
      {kp + 4, {}},
      {kp + 7, {}},
      {kp + 8, {}},
      {'3', {}},
      {'W', {}},
      {window::kKeyF1, {}},
      {window::kKeyUp, {}},
      {window::kKeySpace, {}},
      {'S', {"SettingsDialog 0"}},
      {'R', {"Restart 0"}},
      // The stop puts back what set-up and the keys changed.
      {'Q',
       {"SetVideoProcAmp 0 6 1 2", "SetCameraControl 0 4 -6 1", "SetVideoProcAmp 0 7 50 1",
        "Stop 0"}},
      {'R', {}},  // a stopped camera is not restarted
      {'1', {}},
  };
  constexpr std::size_t kCases = std::size(cases);
  std::vector<std::vector<std::string>> seen;
  std::size_t next = 0, before = 0;
  std::vector<std::string> afterStop;
  const std::string output = run([&](long) {
    if (!measured()) return;
    const auto lines = journalLines();
    if (next > 0) {
      seen.emplace_back();
      for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].rfind("SetMonitorBrightness", 0) != 0) seen.back().push_back(lines[i]);
    }
    before = lines.size();
    if (next < kCases) {
      null::pressKey(cases[next].key);
      // A held key acts once: its repeat is no new press.
      null::pressKey(cases[next].key);
      null::releaseKey(cases[next].key);
    } else {
      null::pressKey(window::kKeyEsc);
    }
    ++next;
  });
  ASSERT_EQ(seen.size(), kCases);
  for (std::size_t i = 0; i < kCases; ++i)
    EXPECT_EQ(seen[i], cases[i].lines) << "case " << i << ", key " << cases[i].key;
  EXPECT_EQ(brightness(), std::vector<std::string>{"50"}) << "nothing measured after the stop";
  EXPECT_THAT(output, testing::EndsWith("ESC => quit program\n"));
}

TEST_F(SensorLoopTest, MinimisedWindowIsNotDrawnAndTheLoopSleeps) {
  using Clock = std::chrono::steady_clock;
  enum { shown, minimised, restored } phase = shown;
  long swapsAtMinimise = 0;
  std::string titleAtMinimise;
  double readingAtMinimise = 0;
  int readingsWhileMinimised = 0;
  double lastReading = 0;
  std::vector<double> gaps;  // real seconds between polls while minimised
  Clock::time_point lastPoll;
  const std::string output = run([&](long) {
    const Clock::time_point now = Clock::now();
    switch (phase) {
      case shown:
        if (null::swapCount() == 0) break;
        phase = minimised;
        swapsAtMinimise = null::swapCount();
        titleAtMinimise = null::title();
        readingAtMinimise = lastReading = g_lastUpdateTime;
        null::iconify();
        break;
      case minimised:
        gaps.push_back(std::chrono::duration<double>(now - lastPoll).count());
        EXPECT_EQ(null::swapCount(), swapsAtMinimise);
        EXPECT_EQ(null::title(), titleAtMinimise);
        if (g_lastUpdateTime != lastReading) ++readingsWhileMinimised;
        lastReading = g_lastUpdateTime;
        if (readingsWhileMinimised == 2) phase = restored, null::restore();
        break;
      case restored:
        if (null::swapCount() > swapsAtMinimise) null::pressKey(window::kKeyEsc);
        break;
    }
    lastPoll = now;
  });
  ASSERT_EQ(phase, restored);
  EXPECT_GT(lastReading, readingAtMinimise) << "measurements go on";
  // Every pass while minimised slept, the ones that measured included.
  ASSERT_FALSE(gaps.empty());
  for (double gap : gaps) EXPECT_GE(gap, 0.033);
  EXPECT_NE(null::title(), titleAtMinimise) << "drawn again after the restore";
  const std::size_t minimise = output.find("windowsizefun(0, 0)\n");
  ASSERT_NE(minimise, std::string::npos) << output;
  EXPECT_NE(output.find("windowsizefun(160, 120)\n", minimise), std::string::npos);
}

// Quiet mode: the window opens hidden and stays undrawn while the measurements drive the
// monitor; its status text follows the percentage; shown, it is drawn at the next
// measurement; a close request (the notification-area menu's quit) ends it.
TEST_F(SensorLoopTest, HiddenPreviewMeasuresWithoutDrawingUntilShown) {
  using Clock = std::chrono::steady_clock;
  bool openAtFirstPoll = false, visibleAtFirstPoll = true;
  std::string statusBeforeReading;
  int readingsWhileHidden = 0;
  double lastReading = 0;
  long shownAt = 0;
  std::vector<double> gaps;  // real seconds between polls while hidden
  Clock::time_point lastPoll;
  const std::string output = run(
      [&](long poll) {
        const Clock::time_point now = Clock::now();
        if (poll == 1) {
          openAtFirstPoll = null::isOpen(), visibleAtFirstPoll = null::isVisible();
          statusBeforeReading = null::statusText();
        } else if (!shownAt) {
          gaps.push_back(std::chrono::duration<double>(now - lastPoll).count());
          EXPECT_EQ(null::swapCount(), 0) << "poll " << poll;
          if (g_lastUpdateTime != lastReading) ++readingsWhileHidden;
          lastReading = g_lastUpdateTime;
          if (readingsWhileHidden == 3) shownAt = poll, null::setVisible(true);
        } else if (null::swapCount() > 0) {
          null::requestClose();
        }
        lastPoll = now;
      },
      0, settings::Preview::hidden);

  EXPECT_TRUE(openAtFirstPoll);
  EXPECT_FALSE(visibleAtFirstPoll);
  EXPECT_EQ(statusBeforeReading, "Solmira: no light reading yet");
  ASSERT_NE(shownAt, 0) << output;
  // The same start-up as with a shown window, and every pass slept while hidden.
  EXPECT_THAT(output, StartsWith("mousewheelfun(0)\n\nm_brightness=-1; m_shift=0\n"
                                 "windowsizefun(160, 120)\n"));
  for (double gap : gaps) EXPECT_GE(gap, 0.033);
  EXPECT_EQ(brightness(), std::vector<std::string>{"50"});
  EXPECT_EQ(null::statusText(), "Solmira: brightness 50 %");
  EXPECT_THAT(null::title(), StartsWith("Solmira (")) << "drawn once shown";
  EXPECT_FALSE(null::isOpen());
  EXPECT_THAT(output, Not(HasSubstr("ESC")));
  putBack();
  EXPECT_EQ(journalLines().back(), "Stop 0");
}

TEST_F(SensorLoopTest, CloseRequestEndsTheLoopWithoutEsc) {
  long requestedAt = 0;
  const std::string output = run([&](long poll) {
    if (measured() && !requestedAt) requestedAt = poll, null::requestClose();
  });
  EXPECT_EQ(null::pollCount(), requestedAt) << "the pass that saw it was the last";
  EXPECT_FALSE(null::isOpen());
  EXPECT_THAT(output, Not(HasSubstr("ESC")));
  putBack();
  EXPECT_EQ(journalLines().back(), "Stop 0");
}

TEST_F(SensorLoopTest, StopRequestEndsTheLoopAndTheCameraIsPutBack) {
  // The request stays noted for the rest of the process: the loop runs in a child, which
  // leaves what it printed in a file.
  const std::string outputPath = testsupport::tempPath("stdout.txt");
  EXPECT_EXIT(
      {
        const std::string text = run([](long poll) {
          if (measured() && poll % 4 == 0) std::raise(SIGTERM);  // handlers installed by then
        });
        putBack();
        std::FILE* file = std::fopen(outputPath.c_str(), "w");
        std::fputs(text.c_str(), file);
        std::fclose(file);
        std::_Exit(platform::stopRequested() && !null::isOpen() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream in(outputPath);
  const std::string output(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(output, HasSubstr("avg=128; "));
  EXPECT_THAT(output, Not(HasSubstr("ESC")));
  // The colour switched off at set-up is switched back on, then the camera is stopped.
  const auto lines = journalLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines, testing::Contains("SetVideoProcAmp 0 6 0 2"));
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("SetVideoProcAmp 0 6 1 2", "Stop 0"));
}

// A laptop docked and undocked while sensor mode runs: the DELL (maximum 100) on the first
// display monitor, the panel (maximum 19393) on the second, each monitor existing only in
// its scenario window of time on the program's clock. The first measurement (50 %) and the
// wheel make the requests; the light stays the same.
TEST_F(SensorLoopTest, DockingAndUndockingReadTheRangeOfEachMonitorThatMoves) {
  const std::string dell =
      R"({"handle": 1281, "description": "DELL U2720Q", "min": 0, "current": 30, "max": 100})";
  const std::string panel = R"({"handle": 65538, "physical": [{"handle": 1282,)"
                            R"( "description": "Panel", "min": 0, "current": 900, "max": 19393}]})";
  const auto dellDisplay = [&](const std::string& window) {
    return R"({"handle": 65537, )" + window + R"("physical": [)" + dell + "]}";
  };
  const struct {
    const char* what;
    std::string displays;
    std::vector<std::pair<long, int>> wheel;  // at poll, notches
    std::vector<std::string> sets;            // the journal's SetMonitorBrightness lines
    std::size_t rangeReads;
  } cases[] = {
      {"undocked: the panel moves to index 0 and gets its own maximum",
       dellDisplay(R"("until": 2.0, )") + ", " + panel,
       {{10, 10}, {20, 1}},
       {"0x501 50", "0x502 9696", "0x501 60", "0x502 11635", "0x502 11829"},
       3},
      {"docked: the DELL takes index 0, the panel moves to index 1",
       dellDisplay(R"("from": 2.0, )") + ", " + panel,
       {{10, 10}, {20, 1}},
       {"0x502 9696", "0x502 11635", "0x501 61", "0x502 11829"},
       3},
      {"undocked and docked again: the DELL's range is read again, the panel's entry at index 1 "
       "is still its own",
       dellDisplay(R"("until": 2.0, )") + ", " + dellDisplay(R"("from": 3.0, )") + ", " + panel,
       {{10, 10}, {20, 1}, {28, 1}, {29, 1}},
       {"0x501 50", "0x502 9696", "0x501 60", "0x502 11635", "0x502 11829", "0x501 62",
        "0x502 12023", "0x501 63", "0x502 12217"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string json =
        R"({"displays": [)" + c.displays +
        R"(], "cameras": [{"name": "Sim Camera",)"
        R"( "sizes": [[8, 6]], "fps": 200, "frames": [{"at": 0, "value": 128}]}]})";
    putBack();  // the object ends before what it runs on is replaced
    std::remove(journalPath.c_str());
    journal = std::make_unique<platform::sim::Journal>(journalPath);
    const auto scenario = testsupport::scenarioFrom(json.c_str());
    clock.set(0.0);
    monitors = std::make_unique<platform::sim::SimMonitors>(scenario.displays, *journal, clock);
    capture = std::make_unique<platform::sim::SimCapture>(scenario.cameras, *journal, clock);
    services =
        std::make_unique<platform::Services>(platform::Services{*monitors, shell, *capture, clock});
    {
      CapturedStdout out;
      replaceApp(*services);
    }
    g_lastUpdateTime = 0.0;
    null::holdTime(0.0);

    const long last = c.wheel.back().first;
    const std::string output = run([&](long poll) {
      for (const auto& [at, notches] : c.wheel)
        if (poll == at) null::scrollWheel(notches);
      if (poll == last + 1) null::pressKey(window::kKeyEsc);
    });
    std::vector<std::string> sets;
    for (const auto& line : journalLines())
      if (line.rfind("SetMonitorBrightness ", 0) == 0) sets.push_back(line.substr(21));
    EXPECT_EQ(sets, c.sets) << output;
    std::size_t reads = 0;
    for (std::size_t at = 0; (at = output.find("\nBrightness: ", at)) != std::string::npos; ++at)
      ++reads;
    EXPECT_EQ(reads, c.rangeReads) << output;
    putBack();
  }
}

TEST_F(SensorLoopTest, WithoutADisplayTheCameraIsNeverSetUp) {
  null::setDisplayAvailable(false);
  const std::string output = run([](long) { ADD_FAILURE() << "no loop without a window"; });
  EXPECT_EQ(output, "");
  putBack();
  EXPECT_THAT(journalLines(), IsEmpty());
}

}  // namespace
