/*
 * Drives a MonitorWalk over simulated monitors and checks what it prints, the level each monitor
 * ends at and the tool commands it starts. A fixture builds the monitors from JSON text and puts a
 * new walk over them; requests then pass through the walk to the monitors and to a shell that
 * records commands. Where a test needs monitor places, unreachable monitors or delayed level
 * reads, a wrapper stands between walk and simulation. A walk releases its handles through the
 * monitors it was built on, so it has to go before they do. Selection, scaling and manual-change
 * arithmetic are also tested directly.
 */
#include "brightness/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "brightness/selector.h"
#include "platform/monitors/sim.h"
#include "tests/test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::CapturedStdout;
using testsupport::RecordingShell;
using testsupport::scenarioFrom;

namespace {

// Two display monitors: the first with two physical monitors, the second with one.
constexpr const char* kThree = R"({"displays": [
  {"handle": 65537, "physical": [
    {"handle": 1281, "description": "DELL U2720Q", "min": 0, "current": 30, "max": 100},
    {"handle": 1282, "description": "Generic PnP Monitor", "min": 0, "current": 10, "max": 50}]},
  {"handle": 65538, "physical": [
    {"handle": 1283, "description": "DELL U2720Q", "min": 0, "current": 70, "max": 80}]}]})";

// A test calls load before its first request, because the walk and the monitors do not exist until
// then. The tests that use a wrapper then replace the walk with one built over it.
class BrightnessTest : public testing::Test {
 protected:
  // Can be called repeatedly within a test. Each call starts with unread ranges, no remembered
  // request and an empty list of started commands.
  void load(const char* json) {
    walk.reset();  // it releases what it holds through the old monitors
    shell.started.clear();
    journal = std::make_unique<platform::sim::Journal>("");
    monitors =
        std::make_unique<platform::sim::SimMonitors>(scenarioFrom(json).displays, *journal, clock);
    walk = std::make_unique<brightness::MonitorWalk>(*monitors, shell);
  }

  // Runs one request and returns what it printed.
  std::string apply(const char* selector, int percent) {
    // The capture has to begin before the request, since the walk prints while it runs.
    CapturedStdout capture;
    walk->ApplyBrightness(selector, percent);
    return capture.take();
  }

  // The raw levels of the three kThree monitors, in each monitor's own units and not in percent.
  // The handles are fixed, so this fits just the scenarios that use 1281 to 1283.
  std::vector<std::uint32_t> currents() {
    return {monitors->current(1281), monitors->current(1282), monitors->current(1283)};
  }

  RecordingShell shell;
  std::unique_ptr<platform::sim::Journal> journal;
  std::unique_ptr<platform::sim::SimMonitors> monitors;
  testsupport::ManualClock clock;
  // Declared last so that it is destroyed first, while the monitors and the shell it works with
  // still exist.
  std::unique_ptr<brightness::MonitorWalk> walk;
};

// The order of the lines is part of the contract, so the whole output is compared as one string.
// Handles are printed in hex: 65537 is 0x10001 and 1281 is 0x501.
TEST_F(BrightnessTest, AllMonitorsPrintsEveryLineInOrderAndStartsTheToolOnce) {
  load(kThree);
  EXPECT_EQ(apply("-1", 50),
            "MonitorEnumProc(0x10001, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10001\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=2; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"DELL U2720Q\" (handle = 0x501)\n"
            "Brightness: 30 (0 - 100) -> 1\n"
            "\nSetMonitorBrightness(50)\n"
            "Physical monitor 1: \"Generic PnP Monitor\" (handle = 0x502)\n"
            "Brightness: 10 (0 - 50) -> 1\n"
            "\nSetMonitorBrightness(25)\n"
            "MonitorEnumProc(0x10002, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10002\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"DELL U2720Q\" (handle = 0x503)\n"
            "Brightness: 70 (0 - 80) -> 1\n"
            "\nSetMonitorBrightness(40)\n");
  // The percentage is scaled by each monitor's maximum: 50 % of 100, of 50 and of 80. The tool
  // receives the unscaled 50, once for the whole request.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{50, 25, 40}));
  EXPECT_THAT(shell.started, ElementsAre("nircmd SetBrightness 50"));
  // Only the last display monitor's physical monitors stay open.
  EXPECT_EQ(monitors->openHandles(1281), 0);
  EXPECT_EQ(monitors->openHandles(1283), 1);
  // The count too describes the last display monitor visited, not the total of three.
  EXPECT_EQ(walk->physicalMonitorCount(), 1u);
}

// The comparison with the previous request happens after clamping. So -99 following 0 changes
// nothing, and 2147483647 following 40 counts as 100.
TEST_F(BrightnessTest, ClampingAndRepeats) {
  load(kThree);
  struct Step {
    int percent;
    bool applied;  // reaches the monitors and the tool
    std::uint32_t first;
  };
  const Step steps[] = {
      {150, true, 100}, {100, false, 100}, {-5, true, 0},   {0, false, 0},
      {-99, false, 0},  {40, true, 40},    {40, false, 40}, {2147483647, true, 100},
  };
  // A running total of the commands expected so far, so a repeat that starts the tool again is
  // caught at the step where it happens.
  std::size_t tools = 0;
  for (const Step& step : steps) {
    const std::string out = apply("-1", step.percent);
    EXPECT_EQ(!out.empty(), step.applied) << step.percent;
    if (step.applied) ++tools;
    EXPECT_EQ(shell.started.size(), tools) << step.percent;
    EXPECT_EQ(monitors->current(1281), step.first) << step.percent;
  }
  EXPECT_EQ(shell.started.back(), "nircmd SetBrightness 100");
}

// The range is remembered under the monitor's running index across display monitors, which spares
// a query on each later request.
TEST_F(BrightnessTest, RangeIsReadOncePerRunningIndex) {
  load(kThree);
  apply("-1", 50);
  const std::string second = apply("-1", 20);
  EXPECT_THAT(second, Not(HasSubstr("Brightness:")));
  EXPECT_THAT(second, HasSubstr("\nSetMonitorBrightness(20)\n"));
  // 20 % of the maxima 100, 50 and 80 learned in the first pass.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{20, 10, 16}));
}

// Indexes count across display monitors from 0, and the selector has to equal the index text
// exactly: "00", "+1" and " 1" pick nothing. A description picks each monitor that bears it, here
// the first and the third.
TEST_F(BrightnessTest, SelectorPicksByIndexOrDescription) {
  struct Case {
    const char* selector;
    std::vector<std::uint32_t> after;  // start values are 30, 10, 70
  };
  const Case cases[] = {
      {"0", {40, 10, 70}},           {"1", {30, 20, 70}},
      {"2", {30, 10, 32}},  // first physical monitor of the second display monitor
      {"DELL U2720Q", {40, 10, 32}}, {"Generic PnP Monitor", {30, 20, 70}},
      {"dell u2720q", {30, 10, 70}}, {"00", {30, 10, 70}},
      {"+1", {30, 10, 70}},          {" 1", {30, 10, 70}},
      {"3", {30, 10, 70}},           {"", {30, 10, 70}},
  };
  for (const Case& c : cases) {
    // Reloaded for each row: the expected levels start from 30, 10 and 70, and the range lines
    // checked below are printed just on the first encounter.
    load(kThree);
    const std::string out = apply(c.selector, 40);
    EXPECT_EQ(currents(), c.after) << '"' << c.selector << '"';
    // The tool is started for requests to all monitors, not for a chosen one.
    EXPECT_TRUE(shell.started.empty()) << c.selector;
    // Every range is read on first encounter, picked or not.
    EXPECT_THAT(out, HasSubstr("Brightness: 70 (0 - 80) -> 1")) << c.selector;
    // The request is remembered even when the selector picked nothing.
    EXPECT_EQ(walk->brightness(), 40);
  }
}

// The failure sits in the second of three display monitors, so the test can tell the one already
// set from the one never reached.
TEST_F(BrightnessTest, FailingQueriesEndTheEnumeration) {
  struct Case {
    const char* failure;
    const char* countLine;
  };
  const Case cases[] = {
      {R"("count": "fail")", "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=0\n"},
      {R"("records": "fail")",
       "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"},
  };
  for (const Case& c : cases) {
    // The failing property is spliced into the second display's object, with the rest of the
    // scenario the same for both rows.
    const std::string json = std::string(R"({"displays": [
      {"handle": 1, "physical": [{"handle": 11, "description": "A", "max": 100}]},
      {"handle": 2, )") + c.failure +
                             R"(, "physical": [{"handle": 21, "description": "B", "max": 100}]},
      {"handle": 3, "physical": [{"handle": 31, "description": "C", "max": 100}]}]})";
    load(json.c_str());
    const std::string out = apply("-1", 60);
    EXPECT_THAT(out, HasSubstr(std::string("OnEnumMonitor: Handle = 0x2\n") + c.countLine +
                               "GetPhysicalMonitorsFromHMONITOR: bSuccess=0\n"));
    EXPECT_THAT(out, Not(HasSubstr("0x3"))) << "later display monitors are skipped";
    // Set before the failure came up, and not undone by it.
    EXPECT_EQ(monitors->current(11), 60u);
    EXPECT_EQ(monitors->current(31), 0u);
    EXPECT_EQ(monitors->totalOpenHandles(), 0) << "nothing is held after a failed query";
    // The records of the first display were released before the second was queried, and no stale
    // pointer to them may remain.
    EXPECT_EQ(walk->physicalMonitors(), nullptr);
    EXPECT_THAT(shell.started, ElementsAre("nircmd SetBrightness 60"));
    EXPECT_EQ(apply("-1", 60), "") << "the failed request still counts as applied";
  }
}

// The first two monitors fail the range query and get a substitute maximum, announced by the
// override line. The level then follows from it: 255 x 40 / 100 = 102 for the first, 40 for the
// second.
TEST_F(BrightnessTest, RangeFailureTakesTheFallbackMaximumOnce) {
  load(R"({"displays": [{"handle": 1, "physical": [
    {"handle": 11, "description": "A", "max": 255, "range": "fail"},
    {"handle": 12, "description": "B", "max": 100, "range": "fail"},
    {"handle": 13, "description": "C", "max": 0}]}]})");
  const std::string out = apply("-1", 40);
  EXPECT_THAT(out, HasSubstr("Physical monitor 0: \"A\" (handle = 0xB)\n"
                             "Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n"
                             "Brightness: 0 (0 - 255) -> 1\n"
                             "\nSetMonitorBrightness(102)\n"));
  EXPECT_THAT(out, HasSubstr("Physical monitor 1: \"B\" (handle = 0xC)\n"
                             "Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n"
                             "Brightness: 0 (0 - 100) -> 1\n"
                             "\nSetMonitorBrightness(40)\n"));
  // A maximum of 0 is read but never set.
  EXPECT_THAT(out, HasSubstr("Brightness: 0 (0 - 0) -> 1\n"));
  EXPECT_THAT(out, testing::EndsWith("Brightness: 0 (0 - 0) -> 1\n"));
  // The substitute is kept like a range that was read, so the query and its message do not come
  // back. 1 % of 255 is 2.55, which becomes 2.
  const std::string again = apply("-1", 1);
  EXPECT_THAT(again, Not(HasSubstr("Catalyst")));
  EXPECT_THAT(again, HasSubstr("\nSetMonitorBrightness(2)\n"));
}

// A count of 0 that succeeds is no error, unlike a failed count, so the enumeration carries on. An
// empty display uses up no index, which is why "0" picks the monitor of the second one.
TEST_F(BrightnessTest, EmptyDisplayMonitorGoesOnWithTheNext) {
  load(R"({"displays": [{"handle": 1, "physical": []},
    {"handle": 2, "physical": [{"handle": 21, "description": "B", "max": 100}]}]})");
  const std::string out = apply("0", 70);
  EXPECT_THAT(out, HasSubstr("GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=1\n"
                             "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
                             "MonitorEnumProc(0x2, 0x0, ...)\n"));
  EXPECT_EQ(monitors->current(21), 70u);
}

// The storage for ranges has to grow with the running index. Monitor i has the maximum 10 x (i +
// 1), so each has its own value and a range kept under the wrong index would show.
TEST_F(BrightnessTest, MoreThanTenMonitorsAreHandledLikeTheFirstTen) {
  std::string json = R"({"displays": [{"handle": 1, "physical": [)";
  for (int i = 0; i < 12; ++i) {
    if (i) json += ",";
    json += R"({"handle": )" + std::to_string(100 + i) + R"(, "description": "M", "max": )" +
            std::to_string(10 * (i + 1)) + "}";
  }
  json += "]}]}";
  load(json.c_str());
  apply("-1", 50);
  // Running index 10 has the maximum 110, so 50 % is 55.
  EXPECT_EQ(monitors->current(110), 55u);
  EXPECT_EQ(monitors->current(111), 60u);
  ASSERT_GE(walk->maxBrightness().size(), 12u);
  EXPECT_EQ(walk->maxBrightness()[11], 120);
  // Two-digit selectors work, and the range remembered for index 11 is used without another query:
  // 10 % of 120 is 12.
  const std::string out = apply("11", 10);
  EXPECT_THAT(out, Not(HasSubstr("Brightness:")));
  EXPECT_EQ(monitors->current(111), 12u);
}

// The datum carries the walk, so without one the callback has nothing to work on. Its return value
// of 0 tells the enumeration to stop, and no line follows the first.
TEST_F(BrightnessTest, NullDatumStopsTheEnumeration) {
  CapturedStdout capture;
  EXPECT_EQ(brightness::MonitorEnumProc(0x42, 0, nullptr, nullptr), 0);
  EXPECT_EQ(capture.take(), "MonitorEnumProc(0x42, 0x0, ...)\n");
}

// The sim monitors, with the places and the unreachable monitors a test gives.
class PlacedMonitors final : public platform::Monitors {
 public:
  // Keeps a reference, so the wrapped monitors must outlive this object.
  explicit PlacedMonitors(platform::Monitors& inner) : m_inner(inner) {}
  int EnumDisplayMonitors(platform::MonitorEnumCallback proc, void* datum) override {
    // Counted so that the question about unreachable monitors can be placed in time relative to
    // the walk.
    ++enumerations;
    return m_inner.EnumDisplayMonitors(proc, datum);
  }
  int GetNumberOfPhysicalMonitorsFromHMONITOR(platform::MonitorHandle m,
                                              std::uint32_t* count) override {
    return m_inner.GetNumberOfPhysicalMonitorsFromHMONITOR(m, count);
  }
  int GetPhysicalMonitorsFromHMONITOR(platform::MonitorHandle m, std::uint32_t count,
                                      platform::PHYSICAL_MONITOR* records) override {
    return m_inner.GetPhysicalMonitorsFromHMONITOR(m, count, records);
  }
  int DestroyPhysicalMonitors(std::uint32_t count, platform::PHYSICAL_MONITOR* records) override {
    return m_inner.DestroyPhysicalMonitors(count, records);
  }
  int GetMonitorBrightness(platform::PhysicalHandle m, std::uint32_t* minimum,
                           std::uint32_t* current, std::uint32_t* maximum) override {
    return m_inner.GetMonitorBrightness(m, minimum, current, maximum);
  }
  int SetMonitorBrightness(platform::PhysicalHandle m, std::uint32_t value) override {
    return m_inner.SetMonitorBrightness(m, value);
  }
  // Asked while the monitor is open; the place is known only for the handles in `places`.
  std::string PhysicalMonitorLocation(platform::PhysicalHandle m) override {
    // Looks the handle up without inserting it. An empty string stands for an unknown place, which
    // the list prints as "(place unknown)".
    const auto it = places.find(m);
    return it == places.end() ? std::string() : it->second;
  }
  std::vector<platform::UnreachableMonitor> UnreachableMonitors() override {
    unreachableAskedAfter = enumerations;
    return unreachable;
  }

  std::map<platform::PhysicalHandle, std::string> places;
  std::vector<platform::UnreachableMonitor> unreachable;
  // -1 means the question was never asked; otherwise the second field holds the number of
  // enumerations begun by then.
  int enumerations = 0, unreachableAskedAfter = -1;

 private:
  platform::Monitors& m_inner;
};

// The four monitors cover the forms a row can take: a range that was read, a range that could not
// be read, and a maximum of 0, which is never set. Numbers run on across displays, since they are
// what a user types as a selector. Unreachable monitors get a dash because they cannot be chosen.
TEST_F(BrightnessTest, ListNumbersEveryMonitorAcrossDisplaysWithItsPlaceThenTheUnreachable) {
  load(R"({"displays": [
    {"handle": 65537, "physical": [
      {"handle": 1281, "description": "DELL U2720Q", "min": 5, "current": 30, "max": 100},
      {"handle": 1282, "description": "Generic PnP Monitor", "max": 50, "range": "fail"}]},
    {"handle": 65538, "physical": [
      {"handle": 1283, "description": "DELL U2720Q", "min": 0, "current": 70, "max": 80},
      {"handle": 1284, "description": "Dark", "max": 0}]}]})");
  PlacedMonitors placed(*monitors);
  placed.places = {{1281, "DP-1, i2c-3"}, {1282, "DP-1, i2c-3"}, {1283, "DP-2, i2c-4"}};
  placed.unreachable = {{"DP-3, i2c-5", "DELL U2720Q", "DDCRC_NULL_RESPONSE: no answer"},
                        {"HDMI-A-1", "", "permission denied: /dev/i2c-6"}};
  walk.reset();
  // This walk calls through the local wrapper, so it must be gone before the wrapper is. The load
  // further down resets it in time.
  walk = std::make_unique<brightness::MonitorWalk>(placed, shell);
  CapturedStdout capture;
  walk->ListMonitors();
  const std::string out = capture.take();
  // The walk's own lines stay as they are; the list follows them.
  EXPECT_THAT(out, HasSubstr("Physical monitor 0: \"DELL U2720Q\" (handle = 0x503)\n"
                             "Brightness: 70 (0 - 80) -> 1\n"));
  EXPECT_THAT(out,
              testing::EndsWith(
                  "Brightness: 0 (0 - 0) -> 1\n"
                  "Monitors (solmira NUMBER PERCENT sets one):\n"
                  "0  \"DELL U2720Q\"  DP-1, i2c-3  range 5-100\n"
                  "1  \"Generic PnP Monitor\"  DP-1, i2c-3  no range read, taken as 0-100\n"
                  "2  \"DELL U2720Q\"  DP-2, i2c-4  range 0-80\n"
                  "3  \"Dark\"  (place unknown)  range 0-0, never set\n"
                  "-  \"DELL U2720Q\"  DP-3, i2c-5  unreachable: DDCRC_NULL_RESPONSE: no answer\n"
                  "-  \"\"  HDMI-A-1  unreachable: permission denied: /dev/i2c-6\n"));
  EXPECT_EQ(placed.unreachableAskedAfter, 1) << "asked once, after the walk";
  // The second monitor's scenario gives no current level, hence the 0.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{30, 0, 70})) << "nothing is set";
  EXPECT_TRUE(shell.started.empty());
  // Still -1, the value before any request, so the first real request after a listing is not
  // mistaken for a repeat.
  EXPECT_EQ(walk->brightness(), -1);

  // Only unreachable monitors: they are the list; with none at all, one line says so.
  load(R"({"displays": []})");
  PlacedMonitors none(*monitors);
  walk = std::make_unique<brightness::MonitorWalk>(none, shell);
  // Filled in after the walk was built, which works because the list is asked for during
  // ListMonitors and not at construction.
  none.unreachable = {{"DP-3, i2c-5", "LG", "no reply"}};
  CapturedStdout onlyUnreachable;
  walk->ListMonitors();
  EXPECT_EQ(onlyUnreachable.take(),
            "Monitors (solmira NUMBER PERCENT sets one):\n"
            "-  \"LG\"  DP-3, i2c-5  unreachable: no reply\n");
  none.unreachable.clear();
  CapturedStdout nothing;
  walk->ListMonitors();
  EXPECT_EQ(nothing.take(), "No monitor found.\n");
}

// Part of a description and a place name such as "DP-1" are no selectors. The report goes to
// standard error, which keeps it apart from the walk's own lines.
TEST_F(BrightnessTest, ASelectorThatPicksNoMonitorSaysSoOnStandardError) {
  const struct {
    const char* selector;
    bool reported;
  } cases[] = {
      {"7", true}, {"dell u2720q", true}, {"DELL", true},         {"DP-1", true},
      {"", true},  {"2", false},          {"DELL U2720Q", false}, {"-1", false},
  };
  for (const auto& c : cases) {
    // Without a new walk, each row after the first would ask for the 40 already in force.
    load(kThree);
    testsupport::CapturedStderr errors;
    apply(c.selector, 40);
    EXPECT_EQ(errors.take(), c.reported ? std::string("solmira: no monitor matches \"") +
                                              c.selector + "\"; solmira --list shows them\n"
                                        : "")
        << '"' << c.selector << '"';
  }
  // A repeat that does nothing says nothing either.
  load(kThree);
  apply("7", 40);
  // Capturing starts after the first request, whose report is expected, so just the repeat is
  // judged.
  testsupport::CapturedStderr errors;
  apply("7", 40);
  EXPECT_EQ(errors.take(), "");
}

// The record's array may be full to the last character with no terminator, so the length passed in
// has to bound the read.
TEST(SelectorTest, DescriptionsAreReadWithinTheirRecord) {
  wchar_t full[platform::kPhysicalMonitorDescriptionSize];
  std::fill(std::begin(full), std::end(full), L'x');
  EXPECT_EQ(brightness::narrowDescription(full, platform::kPhysicalMonitorDescriptionSize),
            std::string(128, 'x'));
  const wchar_t shortText[] = L"AB\0CD";
  // The first null ends the text even though the length given covers the characters after it.
  EXPECT_EQ(brightness::narrowDescription(shortText, 5), "AB");
}

// In a locale without these characters each becomes '?', and such a text selects nothing
// by its name: not even the question marks it shows.
TEST(SelectorTest, ALossyDescriptionIsNeverSelectedByItsText) {
  const wchar_t monitor[] = L"\u30E2\u30CB\u30BF\u30FC";
  // Starts as true so that the false expected below must have been written by the call.
  bool exact = true;
  const std::string description = brightness::narrowDescription(monitor, 4, &exact);
  EXPECT_EQ(description, "????");
  EXPECT_FALSE(exact);
  EXPECT_FALSE(brightness::selectorPicks("????", 0, description, exact));
  EXPECT_TRUE(brightness::selectorPicks("0", 0, description, exact));
  // "-1" stands for all monitors and looks at neither text nor index, so a lossy description does
  // not exclude one.
  EXPECT_TRUE(brightness::selectorPicks("-1", 3, description, exact));
  // The flag is still false from the call before, so this also checks that a clean conversion sets
  // it back to true.
  const std::string plain = brightness::narrowDescription(L"Generic PnP", 11, &exact);
  EXPECT_TRUE(exact);
  EXPECT_TRUE(brightness::selectorPicks("Generic PnP", 0, plain, exact));
}

// The fraction is dropped: 255 x 50 / 100 = 127.5 gives 127. With the largest 32-bit maximum the
// product is 214748364700, so the multiplication needs a wider type than the result.
TEST(SelectorTest, ScalingNeverOverflows) {
  EXPECT_EQ(brightness::scaleBrightness(255, 1), 2);
  EXPECT_EQ(brightness::scaleBrightness(255, 50), 127);
  EXPECT_EQ(brightness::scaleBrightness(100, 100), 100);
  EXPECT_EQ(brightness::scaleBrightness(2147483647, 100), 2147483647);
  EXPECT_EQ(brightness::scaleBrightness(2147483647, 50), 1073741823);
}

// Two scalings follow one another, first percent into the limits and then percent into the
// monitor's maximum. The second monitor shows the loss in the second step: 75 % of 50 is 37.5 and
// becomes 37.
TEST_F(BrightnessTest, MonitorLimitsMapEachMatchedMonitorsPercentageFirstMatchFirst) {
  load(kThree);
  // The description picks both DELLs; the index entry after it is never reached for
  // index 2, and "1" gives the second monitor its own range.
  walk->setMonitorLimits({{"DELL U2720Q", 20, 60}, {"2", 0, 10}, {"1", 50, 100}});
  apply("-1", 50);
  // 20 + 40 × 50 / 100 = 40 of 100; 50 + 50 × 50 / 100 = 75 % of 50; 40 % of 80.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{40, 37, 32}));
  // At 0 the lower limits remain: 20 % of 100, 50 % of 50 and 20 % of 80.
  apply("-1", 0);
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{20, 25, 16}));
  // A selector picks as before; the limits apply to what it sets.
  apply("1", 100);
  // The chosen monitor goes to its full 50, and the other two keep their levels from the previous
  // request.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{20, 50, 16}));
}

TEST_F(BrightnessTest, ACurveGivesEachMatchedMonitorItsOwnPercentageButNircmdThePlainOne) {
  load(kThree);
  // At dusk (20 %) the first monitor gets 5 %, the others the plain percentage.
  walk->setMonitorLimits({{"0", 0, 100, {{20, 5}, {60, 70}, {100, 100}}},
                          {"1", 0, 100, {{0, 0}, {100, 100}}},
                          {"2", 25, 75, {{0, 100}, {100, 0}}}});
  apply("-1", 20);
  // 5 % of 100; 20 % of 50; 25 + 50 x 80 / 100 = 65 % of 80.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{5, 10, 52}));
  EXPECT_THAT(shell.started, ElementsAre("nircmd SetBrightness 20"));
  // 60 is a point of the first curve and gives 70. The third monitor's falling curve gives 40, its
  // limits make that 25 + 50 x 40 / 100 = 45 %, and 45 % of 80 is 36.
  apply("-1", 60);
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{70, 30, 36}));
  apply("-1", 40);  // between 5 and 70: 37.5, halves up
  EXPECT_EQ(currents()[0], 38u);
  EXPECT_EQ(shell.started.back(), "nircmd SetBrightness 40");
}

// The monitors of kThree, with someone else setting the first to 70 of 100 at 10 s and to
// 20 at 30 s, and the second to 45 of 50 at 50 s.
constexpr const char* kChanged = R"({"displays": [
  {"handle": 65537, "physical": [
    {"handle": 1281, "description": "DELL U2720Q", "min": 0, "current": 30, "max": 100,
     "changes": [{"at": 10, "current": 70}, {"at": 30, "current": 20}]},
    {"handle": 1282, "description": "Generic PnP Monitor", "min": 0, "current": 10, "max": 50,
     "changes": [{"at": 50, "current": 45}]}]},
  {"handle": 65538, "physical": [
    {"handle": 1283, "description": "Dell Other", "min": 0, "current": 70, "max": 80}]}]})";

// Before setting a monitor, the walk compares its level with the one it last set. A difference
// counts as someone's wish and is added, in percent, to the offset kept under that monitor's
// description, so the next target is raised or lowered by it.
TEST_F(BrightnessTest, ALevelSetByOthersBecomesThatMonitorsOffsetBeforeTheNextSet) {
  load(kChanged);
  // Collects a copy of the offsets at each save, so the number of saves can be checked as well as
  // their content.
  std::vector<brightness::MonitorOffsets> saved;
  walk->followManualChanges(clock, {{"Dell Other", -10}},
                            [&](const brightness::MonitorOffsets& o) { saved.push_back(o); });
  // Before the first scheduled change. Nothing has been set yet, so there is no level to compare
  // with; the third monitor gets 40 - 10 = 30 % of 80.
  clock.set(0);
  std::string out = apply("-1", 40);
  EXPECT_THAT(out, Not(HasSubstr("manual change")));
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{40, 20, 24})) << "a kept offset applies";
  clock.set(20);
  out = apply("-1", 50);
  // 70 where 40 was set: 30 % more, kept for every later target of that monitor only.
  EXPECT_THAT(out, HasSubstr("DELL U2720Q: manual change to 70 %, offset now +30\n"));
  // 50 + 30 = 80 for the first, the plain 50 % of 50 for the second and 50 - 10 = 40 % of 80 for
  // the third.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{80, 25, 32}));
  // The first request found no change, so it caused no save. The offset passed in at the start is
  // part of what is saved, not lost.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (brightness::MonitorOffsets{{"DELL U2720Q", 30}, {"Dell Other", -10}}));
  clock.set(25);
  out = apply("-1", 60);
  EXPECT_THAT(out, Not(HasSubstr("manual change")));
  // The 80 found now is the walk's own last level and not a second change, so the offset stays at
  // +30.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{90, 30, 40}));
  // Down to 20 where 90 was set: the offset moves by -70.
  clock.set(40);
  out = apply("-1", 70);
  EXPECT_THAT(out, HasSubstr("DELL U2720Q: manual change to 20 %, offset now -40\n"));
  // The old offset of +30 moves by -70 to -40, and 70 - 40 = 30.
  EXPECT_EQ(currents()[0], 30u);
  // 45 of 50 where 35 was set: 20 % of its maximum.
  clock.set(60);
  out = apply("-1", 50);
  EXPECT_THAT(out, HasSubstr("Generic PnP Monitor: manual change to 90 %, offset now +20\n"));
  // The first monitor gets 50 - 40 = 10. The second gets 50 + 20 = 70 % of its maximum of 50,
  // which is 35.
  EXPECT_EQ(currents(), (std::vector<std::uint32_t>{10, 35, 32}));
  EXPECT_EQ(walk->monitorOffsets(),
            (brightness::MonitorOffsets{
                {"DELL U2720Q", -40}, {"Dell Other", -10}, {"Generic PnP Monitor", 20}}));
  // One save for each change adopted, none for the requests that found nothing new.
  EXPECT_EQ(saved.size(), 3u);
}

// The same scenario as above without followManualChanges. The 70 set at 10 seconds is ignored and
// the plain target written.
TEST_F(BrightnessTest, WithoutFollowingALevelSetByOthersIsOverwritten) {
  load(kChanged);
  apply("-1", 40);
  clock.set(20);
  EXPECT_THAT(apply("-1", 50), Not(HasSubstr("manual change")));
  EXPECT_EQ(currents()[0], 50u);
}

// The level found and the last one set are turned into percent of the maximum, and their
// difference is added to the old offset: 20 after 90 with offset 30 gives 30 - 70 = -40. A lastSet
// of -1 or a maximum of 0 leaves nothing to compare, so no change is reported.
TEST(ManualChangeTest, TheDifferenceInPercentOfTheMaximumMovesTheOffset) {
  const struct {
    std::int64_t found, lastSet, maximum;
    int offset;
    bool change;
    // Looked at in the rows that expect a change; in the others the zeros are placeholders.
    int percent, moved;
  } cases[] = {
      {70, 40, 100, 0, true, 70, 30},    {20, 90, 100, 30, true, 20, -40},
      {200, 100, 255, 0, true, 78, 39},  // 100 of 255 is 39.2 %
      {101, 100, 255, 5, false, 0, 0},   // under half a percent: noise, not a change
      {40, 40, 100, 0, false, 0, 0},     {60, -1, 100, 0, false, 0, 0},  // nothing set yet
      {60, 40, 0, 0, false, 0, 0},                                       // no maximum known
      {100, 0, 100, 50, true, 100, 100},                                 // kept within -100..100
      {0, 100, 100, -50, true, 0, -100},
  };
  for (const auto& c : cases) {
    const auto change = brightness::manualChange(c.found, c.lastSet, c.maximum, c.offset);
    // An assertion, because the lines below read through the optional.
    ASSERT_EQ(change.has_value(), c.change) << c.found << " after " << c.lastSet;
    if (!change) continue;
    EXPECT_EQ(change->percent, c.percent) << c.found << " after " << c.lastSet;
    EXPECT_EQ(change->offset, c.moved) << c.found << " after " << c.lastSet;
  }
}

// Sim monitors whose level reads are paced and made in the background: a read begun is
// made before the next set of that monitor (or at the next call), and a change it finds
// holds the sets until its result is given.
class BackgroundReads final : public platform::Monitors {
 public:
  // Keeps a reference to the simulation, where the real levels stay; this class adds the timing of
  // the reads.
  explicit BackgroundReads(platform::sim::SimMonitors& sim) : m_sim(sim) {}
  int EnumDisplayMonitors(platform::MonitorEnumCallback proc, void* datum) override {
    return m_sim.EnumDisplayMonitors(proc, datum);
  }
  int GetNumberOfPhysicalMonitorsFromHMONITOR(platform::MonitorHandle m,
                                              std::uint32_t* count) override {
    return m_sim.GetNumberOfPhysicalMonitorsFromHMONITOR(m, count);
  }
  int GetPhysicalMonitorsFromHMONITOR(platform::MonitorHandle m, std::uint32_t count,
                                      platform::PHYSICAL_MONITOR* records) override {
    return m_sim.GetPhysicalMonitorsFromHMONITOR(m, count, records);
  }
  int DestroyPhysicalMonitors(std::uint32_t count, platform::PHYSICAL_MONITOR* records) override {
    return m_sim.DestroyPhysicalMonitors(count, records);
  }
  int GetMonitorBrightness(platform::PhysicalHandle m, std::uint32_t* minimum,
                           std::uint32_t* current, std::uint32_t* maximum) override {
    return m_sim.GetMonitorBrightness(m, minimum, current, maximum);
  }
  int SetMonitorBrightness(platform::PhysicalHandle m, std::uint32_t value) override {
    // A read begun earlier has to be made now, before the level is overwritten, or it would find
    // the walk's own new value and miss the change.
    readIfAsked(m);
    // A held set reports success but leaves the level alone, so the value someone else chose
    // survives until the walk has learned of it.
    if (m_held.count(m)) return 1;
    const int ok = m_sim.SetMonitorBrightness(m, value);
    // Records just the sets that reached the monitor. A held or failed one would make the next
    // comparison use a level the monitor never had.
    if (ok) m_lastSet[m] = value;
    return ok;
  }
  platform::LevelReads LevelReadsOf(platform::PhysicalHandle) override {
    return platform::LevelReads::paced;
  }
  // Does up to three things in order: makes a read begun earlier, hands over a finished result and
  // begins a new read if asked. Because the new one is noted last, its result can come no sooner
  // than the next call. Returns 1 when the reading was filled in and 0 when it was left untouched.
  int ReadLevel(platform::PhysicalHandle m, bool start, platform::LevelReading* reading) override {
    readIfAsked(m);
    const auto done = m_done.find(m);
    const bool gave = done != m_done.end();
    if (gave) {
      *reading = done->second;
      m_done.erase(done);
      // Handing over the result lifts the hold, so the next set goes through, by then with the
      // adopted offset.
      m_held.erase(m);
    }
    // Asking again while a read is pending does not count, since the insertion then fails.
    if (start && m_asked.insert(m).second) ++started;
    return gave ? 1 : 0;
  }
  int started = 0;

 private:
  // Erasing doubles as the test: it reports 0 when no read was begun, and it makes sure that a
  // read begun once is made once.
  void readIfAsked(platform::PhysicalHandle m) {
    if (!m_asked.erase(m)) return;
    std::uint32_t minimum = 0;
    platform::LevelReading read;
    m_sim.GetMonitorBrightness(m, &minimum, &read.current, &read.maximum);
    const auto set = m_lastSet.find(m);
    read.lastSetKept = true;
    // -1 marks that nothing was set yet, which is why the field is signed and wider than a level.
    read.lastSet = set == m_lastSet.end() ? -1 : set->second;
    // Holds further sets just when a level was set before and the monitor now shows another one.
    if (read.lastSet >= 0 && read.current != read.lastSet) m_held.insert(m);
    m_done[m] = read;
  }

  platform::sim::SimMonitors& m_sim;
  // Handles whose read is begun but not made, and handles whose sets are held back.
  std::set<platform::PhysicalHandle> m_asked, m_held;
  std::map<platform::PhysicalHandle, platform::LevelReading> m_done;
  std::map<platform::PhysicalHandle, std::int64_t> m_lastSet;
};

// Reads are rationed here, so a request compares levels just when a result is in. The times follow
// from that: the reads begin at 10, 70 and 131 seconds, each at least a minute after the one
// before.
TEST_F(BrightnessTest, APacedMonitorIsReadOnceAMinuteAndItsChangeKeptUntilTheReadIsIn) {
  load(R"({"displays": [{"handle": 1, "physical": [
    {"handle": 11, "description": "Slow", "max": 100,
     "changes": [{"at": 30, "current": 90}, {"at": 100, "current": 80}]}]}]})");
  BackgroundReads paced(*monitors);
  walk = std::make_unique<brightness::MonitorWalk>(paced, shell);
  // No earlier offsets and no save function are given, so the offset starts at nothing and the
  // change shows in the output alone.
  walk->followManualChanges(clock);
  const auto at = [&](double t, int percent) {
    clock.set(t);
    return apply("-1", percent);
  };
  at(0, 40);
  EXPECT_EQ(paced.started, 0) << "nothing set yet, nothing to compare with";
  // The read begun here is made just before the 41 is written, so it finds the 40 from the
  // previous request and reports no change.
  at(10, 41);  // the first read: 40 where 40 was set
  EXPECT_EQ(paced.started, 1);
  EXPECT_THAT(at(20, 42), Not(HasSubstr("manual change")));
  // A change between two reads is not seen: the next set overwrites it.
  EXPECT_THAT(at(40, 43), Not(HasSubstr("manual change")));
  EXPECT_EQ(monitors->current(11), 43u);
  EXPECT_EQ(paced.started, 1) << "one read in the first minute";
  // A full minute after the read at 10 seconds, so the next one is due.
  at(70, 44);  // the second: 43 where 43 was set
  EXPECT_EQ(paced.started, 2);
  // The third finds 80 where 44 was set: the set after it is held, and the change is
  // adopted when the result is in.
  EXPECT_THAT(at(131, 45), Not(HasSubstr("manual change")));
  EXPECT_EQ(monitors->current(11), 80u);
  EXPECT_THAT(at(132, 46), HasSubstr("Slow: manual change to 80 %, offset now +36\n"));
  // The adopted offset is 80 - 44 = 36, and 46 + 36 = 82.
  EXPECT_EQ(monitors->current(11), 82u);
  EXPECT_EQ(paced.started, 3);
  walk.reset();  // it releases what it holds through `paced`
}

}  // namespace
