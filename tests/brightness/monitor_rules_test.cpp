// A monitor's own curve and limits, and how a [[monitor]] entry is matched to a monitor.
#include "brightness/monitor_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A range of a single value, 40..40, gives that value whatever is asked. In 20..21 nothing below
// the full 100 reaches the upper limit.
TEST(MonitorRulesTest, LimitsMapThePercentageIntoTheMonitorsRange) {
  const struct {
    int percent, min, max, expected;
  } cases[] = {{0, 10, 80, 10},  {100, 10, 80, 80}, {50, 10, 80, 45}, {33, 0, 100, 33},
               {99, 20, 21, 20}, {100, 20, 21, 21}, {70, 40, 40, 40}};
  for (const auto& c : cases)
    EXPECT_EQ(brightness::limitPercent(c.percent, c.min, c.max), c.expected)
        << c.percent << " in " << c.min << ".." << c.max;
}

// An entry can name a monitor in two ways, and either is enough: "3" matches through the index
// although the description differs.
TEST(MonitorRulesTest, AMatchIsTheDescriptionOrTheIndexExactly) {
  EXPECT_TRUE(brightness::matchesMonitor("DELL U2720Q", 3, "DELL U2720Q"));
  EXPECT_TRUE(brightness::matchesMonitor("3", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("dell u2720q", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("03", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("-1", 3, "DELL U2720Q"));
}

// The last argument says whether the description survived conversion intact. Two different
// monitors could both show as question marks, so such a text must not identify either.
TEST(MonitorRulesTest, ALossyDescriptionIsNeverMatchedByItsText) {
  // "????" is what a description with no 8-bit form shows; its index still matches.
  EXPECT_FALSE(brightness::matchesMonitor("????", 0, "????", false));
  EXPECT_TRUE(brightness::matchesMonitor("0", 0, "????", false));
  const std::vector<brightness::MonitorLimits> limits = {{"????", 20, 30}, {"1", 50, 60}};
  // The text may not match, and "1" is not index 0, so no entry applies and the percentage passes
  // through unchanged.
  EXPECT_EQ(brightness::monitorPercent(limits, 100, 0, "????", false), 100);
  // With an intact description the first entry matches, and 100 becomes its maximum of 30.
  EXPECT_EQ(brightness::monitorPercent(limits, 100, 0, "????", true), 30);
  // Index 1 skips the question marks entry and reaches the second, whose maximum is 60.
  EXPECT_EQ(brightness::monitorPercent(limits, 100, 1, "????", false), 60);
}

// The curves cover rising and falling lines, ends short of 0 and 100, and slopes that land on
// exact halves.
TEST(MonitorRulesTest, ACurveIsLinearBetweenItsPointsAndFlatBeyondItsEnds) {
  using Curve = std::vector<brightness::CurvePoint>;
  const Curve dusk = {{0, 5}, {50, 40}, {100, 100}};
  const Curve middle = {{20, 10}, {80, 90}};
  const Curve falling = {{0, 100}, {100, 0}};
  const Curve thirds = {{0, 0}, {3, 1}};
  const Curve halfUp = {{0, 0}, {2, 1}};
  // At 1 this curve stands at exactly 0.5 on its way down and must give 1. Rounding the step of
  // -0.5 away from zero would give 0 instead.
  const Curve halfDown = {{0, 1}, {2, 0}};
  const struct {
    const Curve* curve;
    int percent, expected;
  } cases[] = {
      // Every point is reached exactly.
      {&dusk, 0, 5},
      {&dusk, 50, 40},
      {&dusk, 100, 100},
      {&middle, 20, 10},
      {&middle, 80, 90},
      // Between points: 5 + 35 x 25 / 50 = 22.5; 40 + 60 x 1 / 50 = 41.2.
      {&dusk, 25, 23},
      {&dusk, 51, 41},
      {&dusk, 99, 99},
      {&middle, 50, 50},
      // Beyond the ends, the end's value.
      {&middle, 0, 10},
      {&middle, 19, 10},
      {&middle, 81, 90},
      {&middle, 100, 90},
      {&falling, 30, 70},
      {&falling, 100, 0},
      // Rounded to the nearest, halves up whichever way the curve goes.
      {&thirds, 1, 0},
      {&thirds, 2, 1},
      {&halfUp, 1, 1},
      {&halfDown, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brightness::curvePercent(*c.curve, c.percent), c.expected)
        << c.percent << " through a curve from " << c.curve->front().from;
  // An empty curve means no curve, so the input comes back as it is. It must not be read as a list
  // with a first or last point.
  EXPECT_EQ(brightness::curvePercent({}, 37), 37) << "no curve";
}

// The order shows in the result. At 0 with offset -50 the curve gives 5, the sum is clamped to 0
// and the floor of 20 comes out; taking the offset first would give 0, then 5 from the curve, then
// 22. A null entry leaves just the offset and the clamp to 0..100.
TEST(MonitorRulesTest, TheCurveComesFirstThenTheOffsetThenTheLimits) {
  const brightness::MonitorLimits entry = {"0", 20, 60, {{0, 5}, {100, 100}}};
  const brightness::MonitorLimits curveOnly = {"0", 0, 100, {{0, 5}, {50, 40}, {100, 100}}};
  const struct {
    const brightness::MonitorLimits* entry;
    int percent, offset, expected;
  } cases[] = {
      {&entry, 0, 0, 22},      // 5, then 20 + 40 x 5 / 100
      {&entry, 0, 10, 26},     // 5 + 10 = 15, then 20 + 40 x 15 / 100
      {&entry, 0, -50, 20},    // below 0 is 0: the floor
      {&entry, 100, 100, 60},  // above 100 is 100: the ceiling
      {&curveOnly, 0, 0, 5},  {&curveOnly, 50, -10, 30}, {&curveOnly, 100, 0, 100},
      {nullptr, 40, 15, 55},  {nullptr, 90, 15, 100},    {nullptr, 5, -15, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brightness::ruledPercent(c.entry, c.percent, c.offset), c.expected)
        << c.percent << " with offset " << c.offset;
  // Through the matching entry, first match first.
  const std::vector<brightness::MonitorLimits> limits = {curveOnly, entry};
  // Both entries match index 0. The first gives 40; the second would give 53 from its curve and
  // then 41 from its limits.
  EXPECT_EQ(brightness::monitorPercent(limits, 50, 0, "A", true, 0), 40);
  // Neither entry matches index 1, yet the offset still counts: 50 + 3.
  EXPECT_EQ(brightness::monitorPercent(limits, 50, 1, "A", true, 3), 53);
}

}  // namespace
