#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace {

TEST(CmdlineTest, ReadNumberFollowsAtoiAndSaturates) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"50", 50},
      {"  \t42", 42},
      {"-7", -7},
      {"+8", 8},
      {"75%", 75},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"--5", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
      {"000000000000000000000012", 12},
      {"12 34", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(cmdline::readNumber(c.text), c.value) << c.text;
}

TEST(CmdlineTest, ArgumentCountChoosesTheMode) {
  const char* none[] = {"solmira"};
  const char* one[] = {"solmira", "2"};
  const char* word[] = {"solmira", "cam"};
  const char* two[] = {"solmira", "DELL U2720Q", "75%"};
  const char* three[] = {"solmira", "-1", "50", "9"};

  auto c = cmdline::choose(1, none);
  EXPECT_EQ(c.mode, cmdline::Mode::sensor);
  EXPECT_EQ(c.device, 0);
  c = cmdline::choose(2, one);
  EXPECT_EQ(c.mode, cmdline::Mode::sensor);
  EXPECT_EQ(c.device, 2);
  EXPECT_EQ(cmdline::choose(2, word).device, 0);
  c = cmdline::choose(3, two);
  EXPECT_EQ(c.mode, cmdline::Mode::oneShot);
  EXPECT_EQ(c.selector, two[1]);  // passed on unchanged, not copied
  EXPECT_EQ(c.percent, 75);
  c = cmdline::choose(4, three);
  EXPECT_EQ(c.mode, cmdline::Mode::sensor);
  EXPECT_EQ(c.device, 0);
}

}  // namespace
