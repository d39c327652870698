// The dead band, the ramp and a monitor's limits, as pure rules over sequences of targets.
#include "brightness/hysteresis.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One step of a sequence: the time in seconds, the target asked for and the percentage that must
// come out.
struct Target {
  double at;
  int target;
  int applied;
};

// In the ramp row, five points a second allow 20 to reach 25 after one second. Between 2 and 5
// seconds 15 points are allowed, but 10 are left, so it stops at 40. The last step is 0.2 seconds
// long and moves one point, from 38 to 37.
TEST(HysteresisTest, DeadBandAndRampOverSequencesOfTargets) {
  const struct {
    const char* name;
    brightness::Hysteresis rules;
    std::vector<Target> steps;
  } cases[] = {
      {"off: every target at once", {0, 0.0}, {{0, 50, 50}, {1, 51, 51}, {2, 49, 49}}},
      {"dead band 2: ±1 is ignored, 2 is taken",
       {2, 0.0},
       {{0, 50, 50}, {1, 51, 50}, {2, 49, 50}, {3, 52, 52}, {4, 51, 52}, {5, 50, 50}}},
      {"dead band compares with the target taken, not the last one seen",
       {3, 0.0},
       {{0, 50, 50}, {1, 52, 50}, {2, 53, 53}, {3, 51, 53}}},
      {"dead band: 0 and 100 are always reached",
       {10, 0.0},
       {{0, 5, 5}, {1, 0, 0}, {2, 95, 95}, {3, 100, 100}, {4, 99, 100}}},
      {"ramp 5 a second: up and down, never past the target",
       {0, 5.0},
       {{0, 20, 20}, {1, 40, 25}, {2, 40, 30}, {5, 40, 40}, {6, 38, 38}, {6.2, 10, 37}}},
      {"ramp over a long pause moves at once", {0, 1.0}, {{0, 0, 0}, {1000, 100, 100}}},
      {"dead band and ramp together",
       {2, 10.0},
       {{0, 50, 50}, {1, 80, 60}, {2, 81, 70}, {3, 79, 80}, {4, 81, 80}}},
  };
  for (const auto& c : cases) {
    // A new state for each case. It has no earlier target, so the first step is applied in full
    // even where a ramp is set.
    brightness::Smoothing state;
    for (const auto& s : c.steps)
      EXPECT_EQ(brightness::smooth(state, s.target, s.at, c.rules), s.applied)
          << c.name << " at " << s.at;
  }
}

// A dead band of 5 and a ramp of 2 points a second. Had the jump not been recorded, the 52 asked
// for at 2 seconds would lie within the dead band of 50 and 50 would come back.
TEST(HysteresisTest, AJumpTakesTheTargetAtOnceAndTheRampGoesOnFromThere) {
  brightness::Smoothing state;
  const brightness::Hysteresis rules{5, 2.0};
  EXPECT_EQ(brightness::smooth(state, 50, 0, rules), 50);
  brightness::jump(state, 52, 1);  // within the dead band, taken all the same
  EXPECT_EQ(brightness::smooth(state, 52, 2, rules), 52);
  EXPECT_EQ(brightness::smooth(state, 70, 3, rules), 54);
}

// The percentage is spread over min..max: 50 in 10..80 is 10 + 70 x 50 / 100 = 45. Fractions are
// dropped, so 99 in 20..21 stays at 20.
TEST(HysteresisTest, LimitsMapThePercentageIntoTheMonitorsRange) {
  const struct {
    int percent, min, max, expected;
  } cases[] = {{0, 10, 80, 10},  {100, 10, 80, 80}, {50, 10, 80, 45}, {33, 0, 100, 33},
               {99, 20, 21, 20}, {100, 20, 21, 21}, {70, 40, 40, 40}};
  for (const auto& c : cases)
    EXPECT_EQ(brightness::limitPercent(c.percent, c.min, c.max), c.expected)
        << c.percent << " in " << c.min << ".." << c.max;
}

// The index is compared as text, so "03" is not 3, and letter case counts in a description.
TEST(HysteresisTest, AMatchIsTheDescriptionOrTheIndexExactly) {
  EXPECT_TRUE(brightness::matchesMonitor("DELL U2720Q", 3, "DELL U2720Q"));
  EXPECT_TRUE(brightness::matchesMonitor("3", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("dell u2720q", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("03", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("-1", 3, "DELL U2720Q"));
}

}  // namespace
