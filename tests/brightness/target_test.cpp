// The target pipeline as pure rules: the control law, and the dead band and the ramp over
// sequences of targets.
#include "brightness/target.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The average runs from 0 to 255 and is scaled as average x 100 / 255 with the fraction dropped: 2
// gives 0.78 and so 0, 3 gives 1.17 and so 1. The offset is added after the scaling, in percentage
// points, and the sum may leave 0..100.
TEST(ControlLawTest, MapsTheAverageToAPercentageAndAddsTheOffset) {
  struct Case {
    std::int32_t average, shift, percent;
  };
  const Case cases[] = {
      {0, 0, 0},    {1, 0, 0},        {2, 0, 0},     {3, 0, 1},      {127, 0, 49},
      {128, 0, 50}, {254, 0, 99},     {255, 0, 100}, {255, 10, 110},  // passed on unclamped
      {0, -5, -5},  {128, -100, -50}, {2, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(brightness::controlLaw(c.average, c.shift), c.percent)
        << c.average << " + " << c.shift;
}

struct Target {
  double at;
  int target;
  int applied;
};

// With a dead band of 3, 53 is taken because it is 3 away from the 50 in force; measured from the
// ignored 52 it would be 1 away and be dropped. In the last row 81 is ignored, but the ramp keeps
// moving toward the 80 already taken, so a step can change the output without accepting its
// target.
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
    brightness::Smoothing state;
    // The state carries over from step to step, so the order and the rising times of a case are
    // part of what it tests.
    for (const auto& s : c.steps)
      EXPECT_EQ(brightness::smooth(state, s.target, s.at, c.rules), s.applied)
          << c.name << " at " << s.at;
  }
}

// After the jump to 52, the target 70 is outside the dead band and one second allows 2 points,
// hence 54. The ramp starts from the jumped value, not from the 50 before it.
TEST(HysteresisTest, AJumpTakesTheTargetAtOnceAndTheRampGoesOnFromThere) {
  brightness::Smoothing state;
  const brightness::Hysteresis rules{5, 2.0};
  EXPECT_EQ(brightness::smooth(state, 50, 0, rules), 50);
  brightness::jump(state, 52, 1);  // within the dead band, taken all the same
  EXPECT_EQ(brightness::smooth(state, 52, 2, rules), 52);
  EXPECT_EQ(brightness::smooth(state, 70, 3, rules), 54);
}

// Unlike the bare control law, the result is clamped: 255 with offset 10 gives 100, and 0 with
// offset -5 gives 0. The cause decides whether dead band and ramp apply. In the ramp case the
// user's step to 40 lands at once at 1.5 seconds, and a second after the reading at 2 the target
// 100 has moved the output to 50.
TEST(TargetTest, OneFunctionForReadingsAndTheUsersSteps) {
  // Each step: the light reading, the offset, the time, and whether the user moved the
  // wheel; the percentage every monitor gets.
  struct Step {
    std::int32_t reading, shift;
    double at;
    brightness::TargetCause cause;
    int expected;
  };
  using enum brightness::TargetCause;
  const struct {
    const char* name;
    brightness::Hysteresis rules;
    std::vector<Step> steps;
  } cases[] = {
      {"no rules: the control law, clamped",
       {0, 0.0},
       {{128, 0, 0, reading, 50},
        {255, 10, 1, reading, 100},
        {0, -5, 2, user, 0},
        {3, 0, 3, reading, 1}}},
      {"dead band: a reading within it is ignored, the user's step is not",
       {5, 0.0},
       {{128, 0, 0, reading, 50},
        {128, 2, 1, reading, 50},
        {128, 2, 2, user, 52},
        {128, 4, 3, reading, 52}}},
      {"ramp: a reading moves slowly, the user's step at once, and the ramp goes on from it",
       {0, 10.0},
       {{0, 0, 0, reading, 0},
        {255, 0, 1, reading, 10},
        {255, -60, 1.5, user, 40},
        {255, -60, 2, reading, 40},
        {255, 0, 3, reading, 50}}},
  };
  for (const auto& c : cases) {
    // One state per case, shared by readings and user steps, since a user step must also move the
    // point from which later readings are judged.
    brightness::Smoothing state;
    for (const Step& s : c.steps)
      EXPECT_EQ(brightness::nextTarget(state, s.reading, s.shift, s.at, c.rules, s.cause),
                s.expected)
          << c.name << " at " << s.at;
  }
}

}  // namespace
