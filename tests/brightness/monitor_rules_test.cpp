// A monitor's own limits and how a [[monitor]] entry is matched to a monitor.
#include "brightness/monitor_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MonitorRulesTest, LimitsMapThePercentageIntoTheMonitorsRange) {
  const struct {
    int percent, min, max, expected;
  } cases[] = {{0, 10, 80, 10},  {100, 10, 80, 80}, {50, 10, 80, 45}, {33, 0, 100, 33},
               {99, 20, 21, 20}, {100, 20, 21, 21}, {70, 40, 40, 40}};
  for (const auto& c : cases)
    EXPECT_EQ(brightness::limitPercent(c.percent, c.min, c.max), c.expected)
        << c.percent << " in " << c.min << ".." << c.max;
}

TEST(MonitorRulesTest, AMatchIsTheDescriptionOrTheIndexExactly) {
  EXPECT_TRUE(brightness::matchesMonitor("DELL U2720Q", 3, "DELL U2720Q"));
  EXPECT_TRUE(brightness::matchesMonitor("3", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("dell u2720q", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("03", 3, "DELL U2720Q"));
  EXPECT_FALSE(brightness::matchesMonitor("-1", 3, "DELL U2720Q"));
}

TEST(MonitorRulesTest, ALossyDescriptionIsNeverMatchedByItsText) {
  // "????" is what a description with no 8-bit form shows; its index still matches.
  EXPECT_FALSE(brightness::matchesMonitor("????", 0, "????", false));
  EXPECT_TRUE(brightness::matchesMonitor("0", 0, "????", false));
  const std::vector<brightness::MonitorLimits> limits = {{"????", 20, 30}, {"1", 50, 60}};
  EXPECT_EQ(brightness::monitorPercent(limits, 100, 0, "????", false), 100);
  EXPECT_EQ(brightness::monitorPercent(limits, 100, 0, "????", true), 30);
  EXPECT_EQ(brightness::monitorPercent(limits, 100, 1, "????", false), 60);
}

}  // namespace
