/*
 * Pins how the command line becomes a mode with its device, selector and percentage. Tables of
 * inputs go through the number reader alone, then through the choice of mode, where that reader's
 * results return as device or percent. The later tables cover the two exceptions to choosing by
 * argument count: a percentage without a number, and the exact option words. The tests share no
 * state, so their order does not matter.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CmdlineTest, ReadNumberFollowsAtoiAndSaturates) {
  struct Case {
    const char* text;
    int value;
  };
  // Blanks, then at most one sign, then digits up to the first other character; a sign must touch
  // its digit, so "- 5" gives 0. Out-of-range text stops at the nearest int limit, where atoi
  // itself promises nothing. Leading zeros must not count as overflow: 24 characters still give
  // 12. The lowest int is written as a subtraction because 2147483648 does not fit an int.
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
  // The first argument is -1 so that reading it as a device would show: the expected device is 0.
  const char* three[] = {"solmira", "-1", "50", "9"};

  // The count includes the program name, so 1 means no arguments and 3 means a selector and a
  // percentage.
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

// A one-shot percentage in which no digit can be read is refused; one that atoi reads a
// number from keeps that number, whatever follows it.
TEST(CmdlineTest, APercentageWithoutADigitIsRefused) {
  // "0" and "abc" both read as 0, so the value alone cannot tell them apart; holdsNumber does. 150
  // and -3 are accepted because the choice does not limit the range. In refused rows the value is
  // not checked.
  const struct {
    const char* percent;
    bool refused;
    int value;
  } cases[] = {
      {"abc", true, 0},  {"", true, 0},       {"-", true, 0},     {"+", true, 0},
      {"%", true, 0},    {" ", true, 0},      {"- 5", true, 0},   {"--5", true, 0},
      {"+-5", true, 0},  {"x50", true, 0},    {"75%", false, 75}, {" 50", false, 50},
      {"+5", false, 5},  {"-3", false, -3},   {"0", false, 0},    {"5abc", false, 5},
      {"\t7", false, 7}, {"150", false, 150},
  };
  for (const auto& c : cases) {
    const char* argv[] = {"solmira", "0", c.percent};
    const cmdline::Choice choice = cmdline::choose(3, argv);
    EXPECT_EQ(cmdline::holdsNumber(c.percent), !c.refused) << '"' << c.percent << '"';
    if (c.refused) {
      EXPECT_EQ(choice.mode, cmdline::Mode::badPercent) << '"' << c.percent << '"';
      // Compares pointers, not characters: the refused text is the caller's own argument.
      EXPECT_EQ(choice.text, argv[2]);
    } else {
      EXPECT_EQ(choice.mode, cmdline::Mode::oneShot) << '"' << c.percent << '"';
      EXPECT_EQ(choice.percent, c.value) << '"' << c.percent << '"';
    }
    EXPECT_EQ(choice.selector, argv[1]);
  }
}

// The words only as a single, exact argument; every near miss keeps its older meaning.
TEST(CmdlineTest, HelpVersionAndListOnlyAsTheOneExactArgument) {
  using cmdline::Mode;
  const struct {
    std::vector<const char*> args;  // after the program name
    Mode mode;
    int device;
    // Null means the selector is not checked in that row.
    const char* selector;
  } cases[] = {
      {{"--help"}, Mode::help, 0, nullptr},
      {{"-h"}, Mode::help, 0, nullptr},
      {{"--version"}, Mode::version, 0, nullptr},
      {{"-V"}, Mode::version, 0, nullptr},
      {{"--list"}, Mode::list, 0, nullptr},
      {{"-l"}, Mode::list, 0, nullptr},
      {{"-1"}, Mode::sensor, -1, nullptr},
      {{"--"}, Mode::sensor, 0, nullptr},
      {{"-x"}, Mode::sensor, 0, nullptr},
      {{"--helpme"}, Mode::sensor, 0, nullptr},
      {{"-H"}, Mode::sensor, 0, nullptr},
      {{"-v"}, Mode::sensor, 0, nullptr},
      {{"--LIST"}, Mode::sensor, 0, nullptr},
      {{" -h"}, Mode::sensor, 0, nullptr},
      {{"-h "}, Mode::sensor, 0, nullptr},
      {{"3"}, Mode::sensor, 3, nullptr},
      {{"-h", "50"}, Mode::oneShot, 0, "-h"},
      {{"--list", "-1"}, Mode::oneShot, 0, "--list"},
      {{"--help", "--version", "--list"}, Mode::sensor, 0, nullptr},
  };
  for (const auto& c : cases) {
    // No null pointer ends this array, unlike main's argv, so the choice has to go by the count.
    std::vector<const char*> argv = {"solmira"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const cmdline::Choice choice = cmdline::choose(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.device, c.device);
    if (c.selector) {
      EXPECT_STREQ(choice.selector, c.selector);
    }
  }
}

}  // namespace
