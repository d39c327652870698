/*
 * Checks that scenario JSON is parsed into displays and cameras, that malformed input is refused
 * with a reason, and that SimMonitors plays the parsed displays as a monitor API. The monitor
 * tests parse a small scenario, hand its displays to a SimMonitors together with a Journal and a
 * ManualClock, and move the time by hand where it matters. A monitor can be read or set only
 * between GetPhysicalMonitorsFromHMONITOR, which opens it, and DestroyPhysicalMonitors, which
 * closes it, so the order of those calls is part of what is tested.
 */
#include "platform/sim/scenario.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/monitors/sim.h"
#include "platform/sim/journal.h"
#include "tests/test_support.h"

namespace {

using platform::sim::parseScenario;
using platform::sim::Scenario;

// One scenario mixes full entries with sparse ones, so that given values and defaults are checked
// side by side.
TEST(ScenarioTest, ReadsEveryField) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(parseScenario(R"({
    "displays": [
      {"handle": 65537, "physical": [
        {"handle": 1281, "description": "DELL U2720Q", "min": 0, "current": 30, "max": 100,
         "changes": [{"at": 5, "current": 70}, {"at": 9.5, "current": 0}]},
        {"handle": 1282, "description": "Caf\u00e9", "max": 100, "range": "fail"}]},
      {"handle": 65538, "count": "fail", "physical": []},
      {"handle": 65539, "records": "fail"}],
    "cameras": [
      {"name": "Sim Camera", "sizes": [[640, 480], [160, 120]], "fps": 10,
       "frames": [{"at": 0, "value": 128}, {"at": 5, "value": 20, "noise": 2}, {"at": 7, "absent": true}],
       "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1},
                        "7": {"min": 2800, "max": 6500, "delta": 10, "value": 4600, "flags": 1}},
       "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1}}},
      {"name": "Busy", "busy": true, "image": "frame.ppm", "fps": [30, 15, 7.5]}]})",
                            s, error))
      << error;
  // The size checks are fatal because the lines after them index into the vectors.
  ASSERT_EQ(s.displays.size(), 3u);
  EXPECT_EQ(s.displays[0].handle, 65537u);
  EXPECT_EQ(s.displays[0].physical[0].current, 30u);
  ASSERT_EQ(s.displays[0].physical[0].changes.size(), 2u);
  EXPECT_EQ(s.displays[0].physical[0].changes[1].at, 9.5);
  EXPECT_EQ(s.displays[0].physical[0].changes[0].current, 70u);
  EXPECT_TRUE(s.displays[0].physical[1].changes.empty());
  // Inside the raw string the JSON parser sees the six characters of the escape and must decode
  // them itself; the result is a wide string.
  EXPECT_EQ(s.displays[0].physical[1].description, L"Caf\u00e9");
  // The text "fail" under range, count or records turns into a flag of its own on the monitor or
  // display.
  EXPECT_TRUE(s.displays[0].physical[1].rangeFails);
  EXPECT_TRUE(s.displays[1].countFails);
  EXPECT_TRUE(s.displays[2].recordsFails);
  ASSERT_EQ(s.cameras.size(), 2u);
  EXPECT_EQ(s.cameras[0].sizes[1], std::make_pair(160, 120));
  // A single number is stored as a list of one rate, so users of fps handle one form only; a list
  // keeps its order.
  EXPECT_EQ(s.cameras[0].fps, std::vector<double>{10.0});
  EXPECT_EQ(s.cameras[1].fps, (std::vector<double>{30.0, 15.0, 7.5}));
  EXPECT_EQ(s.cameras[0].frames[1].value, 20);
  EXPECT_EQ(s.cameras[0].frames[1].noise, 2);
  EXPECT_EQ(s.cameras[0].frames[0].noise, 0) << "none unless given";
  EXPECT_FALSE(s.cameras[0].frames[1].absent);
  EXPECT_TRUE(s.cameras[0].frames[2].absent);
  // JSON object keys are strings, so "6" in the text becomes the integer key 6 here.
  EXPECT_EQ(s.cameras[0].videoProcAmp.at(6).max, 1);
  EXPECT_EQ(s.cameras[0].videoProcAmp.at(6).value, 0) << "the minimum unless given";
  EXPECT_EQ(s.cameras[0].videoProcAmp.at(6).flags, 2) << "manual unless given";
  EXPECT_EQ(s.cameras[0].videoProcAmp.at(7).value, 4600);
  EXPECT_EQ(s.cameras[0].videoProcAmp.at(7).flags, 1);
  EXPECT_EQ(s.cameras[0].cameraControl.at(4).min, -13);
  EXPECT_TRUE(s.cameras[1].busy);
  EXPECT_EQ(s.cameras[1].image, "frame.ppm");
}

TEST(ScenarioTest, RejectsMalformedInputWithAReason) {
  struct Case {
    const char* json;
    // Only a part of the expected error, looked up with find, so a case may leave out the path or
    // the end of the message.
    const char* reason;
  };
  // Several cases also fix which complaint wins. A frame with "vaule" lacks its value too, and a
  // change with "level" lacks its current, yet both are reported as unknown keys, which points at
  // the misspelling rather than at its consequence. Some cases lean on defaults: a current of 101
  // with no max given must already be out of range.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"displays": {}})", "scenario.displays: must be an array"},
      {R"({"displays": [{"physical": []}]})", "displays[0].handle: missing"},
      {R"({"displays": [{"handle": "x"}]})", "displays[0].handle: must be an integer"},
      {R"({"displays": [{"handle": -1}]})", "displays[0].handle: out of range"},
      {R"({"displays": [{"handle": 1, "count": "yes"}]})", "may only be \"fail\""},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "max": -3}]}]})",
       "displays[0].physical[0].max: out of range"},
      {R"({"cameras": [{"sizes": [[0, 10]]}]})", "width and height"},
      {R"({"cameras": [{"fps": 0}]})", "cameras[0].fps: must lie in (0, 1000]"},
      {R"({"cameras": [{"fps": [30, 1001]}]})", "cameras[0].fps: must lie in (0, 1000]"},
      {R"({"cameras": [{"fps": []}]})", "cameras[0].fps: must list at least one rate"},
      {R"({"cameras": [{"fps": [30, "15"]}]})", "cameras[0].fps: must be a number or a list"},
      {R"({"cameras": [{"frames": [{"at": 1, "value": 256}]}]})", "0..255"},
      {R"({"cameras": [{"frames": [{"at": 1}]}]})", "frames[0].value: missing"},
      {R"({"cameras": [{"autoExposure": true}]})",
       "cameras[0].autoExposure: needs cameraControl 4"},
      {R"({"cameras": [{"autoExposure": 1}]})", "cameras[0].autoExposure: must be true or false"},
      {R"({"cameras": [{"frames": [{"at": 1, "value": 9, "noise": -1}]}]})",
       "frames[0].noise: must lie in 0..255"},
      {R"({"cameras": [{"frames": [{"at": 1, "value": 9, "noise": 0.5}]}]})",
       "frames[0].noise: must be an integer"},
      {R"({"cameras": [{"frames": [{"at": 1, "absent": 1}]}]})", "absent: must be true or false"},
      {R"({"cameras": [{"videoProcAmp": {"x": {"min": 0, "max": 1, "delta": 1}}}]})",
       "property numbers"},
      {R"({"cameras": [{"cameraControl": {"4": {"min": 0, "max": 1}}}]})", "delta: missing"},
      {R"({"cameras": [{"cameraControl": {"4": {"min": 0, "max": 1, "delta": 1, "value": 0.5}}}]})",
       "value: must be an integer"},
      // Misspelt and unknown keys, at each level, with the path to them.
      {R"({"dispalys": []})", "scenario.dispalys: unknown key"},
      {R"({"displays": [{"handle": 1, "phyiscal": []}]})", "displays[0].phyiscal: unknown key"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "maximum": 100}]}]})",
       "displays[0].physical[0].maximum: unknown key"},
      {R"({"cameras": [{"name": "C", "size": [[160, 120]]}]})", "cameras[0].size: unknown key"},
      {R"({"cameras": [{"frames": [{"at": 0, "vaule": 1}]}]})",
       "cameras[0].frames[0].vaule: unknown key"},
      {R"({"cameras": [{"videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "default": 0}}}]})",
       "cameras[0].videoProcAmp.6.default: unknown key"},
      // Values out of their range.
      {R"({"displays": [{"handle": 1, "from": -1}]})",
       "displays[0].from: must be a number of seconds, 0 or more"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "until": "later"}]}]})",
       "displays[0].physical[0].until: must be a number of seconds, 0 or more"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "min": 50, "max": 40}]}]})",
       "displays[0].physical[0].max: must not be below min"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "current": 101}]}]})",
       "displays[0].physical[0].current: must lie in min..max"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "changes": [{"at": 1}]}]}]})",
       "displays[0].physical[0].changes[0].current: missing"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "changes": [{"current": 1}]}]}]})",
       "displays[0].physical[0].changes[0].at: missing"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "changes": [{"at": -1,
          "current": 1}]}]}]})",
       "displays[0].physical[0].changes[0].at: must be a number of seconds, 0 or more"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2, "max": 50,
          "changes": [{"at": 1, "current": 51}]}]}]})",
       "displays[0].physical[0].changes[0].current: must lie in min..max"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2,
          "changes": [{"at": 2, "current": 1}, {"at": 1, "current": 1}]}]}]})",
       "displays[0].physical[0].changes[1].at: must not be before the change above it"},
      {R"({"displays": [{"handle": 1, "physical": [{"handle": 2,
          "changes": [{"at": 2, "level": 1}]}]}]})",
       "displays[0].physical[0].changes[0].level: unknown key"},
      {R"({"cameras": [{"frames": [{"at": -0.5, "value": 1}]}]})",
       "cameras[0].frames[0].at: must be a number of seconds, 0 or more"},
      {R"({"cameras": [{"cameraControl": {"4": {"min": 0, "max": -1, "delta": 1}}}]})",
       "cameras[0].cameraControl.4.max: must not be below min"},
      {R"({"cameras": [{"cameraControl": {"4": {"min": 0, "max": 1, "delta": -1}}}]})",
       "cameras[0].cameraControl.4.delta: must not be negative"},
      {R"({"cameras": [{"cameraControl": {"4": {"min": 0, "max": 1, "delta": 1, "value": 2}}}]})",
       "cameras[0].cameraControl.4.value: must lie in min..max"},
  };
  // Scenario and error are new for each case, so nothing left by an earlier one can satisfy a
  // later check.
  for (const Case& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(parseScenario(c.json, s, error)) << c.json;
    // An empty error fails here too, since no reason can be found in it: refusing without saying
    // why is not enough.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.json << " gave: " << error;
  }
}

TEST(ScenarioTest, KnowsTheKeysOfMonitorsThatComeAndGo) {
  Scenario s;
  std::string error;
  // Only acceptance is checked. The monitor's times, 1 to 10, reach past the end of its display at
  // 2.5, and that is no error.
  EXPECT_TRUE(parseScenario(R"({"displays": [{"handle": 1, "from": 0, "until": 2.5, "physical": [
      {"handle": 2, "from": 1, "until": 10}]}]})",
                            s, error))
      << error;
}

TEST(ScenarioTest, BuiltinScenarioHasTwoDisplayMonitorsAndACamera) {
  const Scenario s = platform::sim::builtinScenario();
  EXPECT_EQ(s.displays.size(), 2u);
  // Fatal, as the next line reads the first camera.
  ASSERT_EQ(s.cameras.size(), 1u);
  EXPECT_GT(s.cameras[0].frames.size(), 1u);
}

// Shows that with "flaky": 3 the third and sixth sets fail and the others pass.
TEST(SimMonitorsTest, FlakyMonitorMissesEveryNthCall) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(parseScenario(R"({"displays": [{"handle": 1, "physical": [
      {"handle": 7, "max": 100, "flaky": 3}]}]})",
                            s, error))
      << error;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimMonitors monitors(s.displays, journal, clock);
  platform::PHYSICAL_MONITOR record{};
  // The monitor must be open before it can be set. This call does not count towards the flaky
  // ones: if it did, the second set would be the one to fail.
  ASSERT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(1, 1, &record), 1);
  std::string results;
  // Each try sets its own number as the level, so the final level tells which set was the last to
  // succeed.
  for (int i = 1; i <= 7; ++i) results += monitors.SetMonitorBrightness(7, i) ? '1' : '0';
  EXPECT_EQ(results, "1101101");
  // The seventh set passed, so its level stands; the refused 3 and 6 were replaced by later ones
  // in any case.
  EXPECT_EQ(monitors.current(7), 7u);
}

TEST(SimMonitorsTest, LevelsSetByOthersAreFoundFromTheirTimeOn) {
  Scenario s;
  std::string error;
  // Two changes share the time 5, so their order in the list decides which level remains.
  ASSERT_TRUE(parseScenario(R"({"displays": [{"handle": 1, "physical": [
      {"handle": 7, "current": 10, "max": 100,
       "changes": [{"at": 5, "current": 70}, {"at": 5, "current": 60}, {"at": 20, "current": 5}]}]}]})",
                            s, error))
      << error;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimMonitors monitors(s.displays, journal, clock);
  platform::PHYSICAL_MONITOR record{};
  ASSERT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(1, 1, &record), 1);
  std::uint32_t minimum = 0, current = 0, maximum = 0;
  // Reads through the API, not through current(), and returns the level just written to the shared
  // variable.
  const auto read = [&] {
    EXPECT_EQ(monitors.GetMonitorBrightness(7, &minimum, &current, &maximum), 1);
    return current;
  };
  clock.set(4.9);
  EXPECT_EQ(read(), 10u);
  // A change is due at exactly its time, not only after it: 4.9 still gives 10, and 5 gives 60.
  clock.set(5);
  EXPECT_EQ(read(), 60u) << "the last of the changes due";
  ASSERT_EQ(monitors.SetMonitorBrightness(7, 30), 1);
  // The next change is due at 20, so nothing may touch the 30 here; the changes at 5 must not be
  // applied a second time.
  clock.set(19);
  EXPECT_EQ(read(), 30u) << "a set after a change stays";
  // The change to 5 fell due at 20 but no read has seen it. The set at 25 is the later of the two,
  // so the read must give 40; applying the overdue change at the read would wrongly give 5.
  clock.set(25);
  ASSERT_EQ(monitors.SetMonitorBrightness(7, 40), 1);
  EXPECT_EQ(read(), 40u) << "a change before a set is overwritten by it";
}

// The place belongs to the display a monitor was opened through, and is the empty string while the
// monitor is not open.
TEST(SimMonitorsTest, AnOpenMonitorIsAtItsDisplaysPlace) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(parseScenario(R"({"displays": [{"handle": 1, "physical": [{"handle": 7}]},
      {"handle": 2, "physical": [{"handle": 8}, {"handle": 9}]}]})",
                            s, error))
      << error;
  platform::sim::Journal journal("");
  testsupport::ManualClock clock;
  platform::sim::SimMonitors monitors(s.displays, journal, clock);
  EXPECT_EQ(monitors.PhysicalMonitorLocation(8), "") << "not open yet";
  // Room for the two monitors of display 2; the call for display 1 fills only the first record.
  platform::PHYSICAL_MONITOR records[2]{};
  ASSERT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(1, 1, records), 1);
  EXPECT_EQ(monitors.PhysicalMonitorLocation(7), "sim display 1");
  // This overwrites the record of monitor 7, so the array now describes the monitors of display 2,
  // and those are what the destroy call below is given.
  ASSERT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(2, 2, records), 1);
  // The second monitor of the display is asked for, so a lookup that knew only the first one would
  // fail.
  EXPECT_EQ(monitors.PhysicalMonitorLocation(9), "sim display 2");
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(2, records), 1);
  EXPECT_EQ(monitors.PhysicalMonitorLocation(9), "") << "closed";
}

// Walks one monitor through its life, unopened, open and closed, and then compares the journal of
// the whole run.
TEST(SimMonitorsTest, RefusesWhatARealMonitorRefusesAndJournalsChanges) {
  Scenario s;
  std::string error;
  // 2748 is 0xABC, the form in which the journal writes the handle. The range 5 to 80 leaves room
  // for a wrong level on either side.
  ASSERT_TRUE(parseScenario(R"({"displays": [{"handle": 1, "physical": [
      {"handle": 2748, "description": "A", "min": 5, "current": 30, "max": 80}]}]})",
                            s, error));
  const std::string path = testing::TempDir() + "sim_monitors_journal.txt";
  // Clears away what an earlier run may have left, since the file is compared as a whole.
  std::remove(path.c_str());
  {
    // The journal lives in this inner scope so that it is destroyed, and its file finished, before
    // the test reads it.
    platform::sim::Journal journal(path);
    testsupport::ManualClock clock;
    platform::sim::SimMonitors monitors(s.displays, journal, clock);
    std::uint32_t lo = 0, cur = 0, hi = 0;
    EXPECT_EQ(monitors.GetMonitorBrightness(2748, &lo, &cur, &hi), 0) << "not open yet";
    // Refused, but journaled all the same: it is the first line of the expected text.
    EXPECT_EQ(monitors.SetMonitorBrightness(2748, 50), 0) << "not open yet";
    platform::PHYSICAL_MONITOR record{};
    std::uint32_t count = 0;
    ASSERT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(1, &count), 1);
    EXPECT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(9, &count), 0) << "no such display";
    ASSERT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(1, count, &record), 1);
    EXPECT_EQ(monitors.GetMonitorBrightness(2748, &lo, &cur, &hi), 1);
    EXPECT_EQ(lo, 5u);
    EXPECT_EQ(cur, 30u);
    EXPECT_EQ(hi, 80u);
    // One step outside each end of 5 to 80; the start value and the accepted 60 lie inside.
    EXPECT_EQ(monitors.SetMonitorBrightness(2748, 81), 0) << "above the maximum";
    EXPECT_EQ(monitors.SetMonitorBrightness(2748, 4), 0) << "below the minimum";
    EXPECT_EQ(monitors.SetMonitorBrightness(2748, 60), 1);
    EXPECT_EQ(monitors.current(2748), 60u);
    EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, &record), 1);
    // The record still holds the handle, but the monitor is no longer open, so closing it twice is
    // an error and not a silent success.
    EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, &record), 0) << "already closed";
    EXPECT_EQ(monitors.SetMonitorBrightness(2748, 70), 0) << "closed";
    // current() still answers for a closed monitor and shows the last accepted level, which proves
    // that the refused 70 changed nothing.
    EXPECT_EQ(monitors.current(2748), 60u);
  }
  std::ifstream in(path);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The journal records attempts, not successes: the levels 50, 81, 4 and 70 were refused and the
  // second destroy failed, yet each has its line, in the order of the calls. Reading, counting and
  // opening leave no line, so the seven lines are five sets and two destroys.
  EXPECT_EQ(text,
            "SetMonitorBrightness 0xABC 50\n"
            "SetMonitorBrightness 0xABC 81\n"
            "SetMonitorBrightness 0xABC 4\n"
            "SetMonitorBrightness 0xABC 60\n"
            "DestroyPhysicalMonitors 1\n"
            "DestroyPhysicalMonitors 1\n"
            "SetMonitorBrightness 0xABC 70\n");
}

}  // namespace
