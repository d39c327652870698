/*
 * Exercises the input state that needs no window: turning typed text into a key code, tracking
 * which keys are down, and adding scroll offsets up to whole wheel notches. The key table and the
 * wheel counter carry state from call to call, so their tests are sequences in which each
 * expectation rests on the calls before it. With sticky keys even a query can change the next
 * answer.
 */
#include "platform/window/input.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::window {
namespace {

// Text is one UTF-8 character and the result its Latin-1 code, in upper case where Latin-1 has
// that form. \xC3\xB6 decodes to 0xF6 and loses 0x20 to give 0xD6; the same step would turn ÷
// (0xF7) into ×, so it stays.
TEST(PrintableKeyCode, UpperCaseLatin1OrNothing) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"q", 'Q'},         {"Q", 'Q'},
      {"1", '1'},         {" ", 32},
      {"~", 126},         {"`", 96},
      {"\xC3\xB6", 0xD6},  // ö -> Ö
      {"\xC3\x96", 0xD6}, {"\xC3\xA0", 0xC0},
      {"\xC3\xBE", 0xDE},  // à -> À, þ -> Þ
      {"\xC3\xB7", 0xF7}, {"\xC3\x9F", 0xDF},
      {"\xC2\xA0", 0xA0},                      // ÷, ß, no-break space
      {"\xC2\xB5", 0xB5}, {"\xC3\xBF", 0xFF},  // µ, ÿ keep their form
      {nullptr, -1},      {"", -1},
      {"ab", -1},         {"\t", -1},
      {"\x7F", -1},       {"\xC2\x80", -1},
      {"\xC2\x9F", -1},                          // control characters
      {"\xC1\x81", -1},                          // overlong 'A'
      {"\xD0\xB9", -1},   {"\xE2\x82\xAC", -1},  // й, €
      {"\xC3", -1},       {"\xC3\xB6x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(printableKeyCode(c.text), c.code);
  }
}

// press and release answer whether the state changed, which tells a new press from auto-repeat.
// Codes past kKeyLast or below 0 are refused and read as released.
TEST(KeyStates, PressesAndReleasesWithoutRepeat) {
  KeyStates keys;
  EXPECT_FALSE(keys.release('A'));  // never pressed
  EXPECT_TRUE(keys.press('A'));
  EXPECT_FALSE(keys.press('A'));  // auto-repeat
  EXPECT_EQ(keys.query('A'), kPress);
  EXPECT_TRUE(keys.release('A'));
  EXPECT_FALSE(keys.release('A'));
  EXPECT_EQ(keys.query('A'), kRelease);  // sticky keys are off at first
  EXPECT_TRUE(keys.press(kKeyLast));
  EXPECT_FALSE(keys.press(kKeyLast + 1));
  EXPECT_FALSE(keys.press(-1));
  EXPECT_EQ(keys.query(kKeyLast + 1), kRelease);
}

TEST(KeyStates, StickyKeysReportAReleasedPressOnce) {
  KeyStates keys;
  keys.setSticky(true);
  keys.press(kKeyEsc);
  keys.release(kKeyEsc);
  EXPECT_EQ(keys.query(kKeyEsc), kPress);
  EXPECT_EQ(keys.query(kKeyEsc), kRelease);

  // Held across queries, then released: down at each, then one sticky report.
  keys.press(kKeyEsc);
  EXPECT_EQ(keys.query(kKeyEsc), kPress);
  EXPECT_EQ(keys.query(kKeyEsc), kPress);
  keys.release(kKeyEsc);
  EXPECT_EQ(keys.query(kKeyEsc), kPress);
  EXPECT_EQ(keys.query(kKeyEsc), kRelease);

  // A key stuck and pressed again is a new press.
  keys.press('Q');
  keys.release('Q');
  EXPECT_TRUE(keys.press('Q'));
  keys.release('Q');

  // Turning sticky keys off forgets the stuck key; reset forgets everything.
  keys.setSticky(false);
  // Q was released without a query, so its press was still waiting to be reported.
  EXPECT_EQ(keys.query('Q'), kRelease);
  keys.setSticky(true);
  keys.press('R');
  keys.reset();
  EXPECT_EQ(keys.query('R'), kRelease);
  keys.press('R');
  keys.release('R');
  EXPECT_EQ(keys.query('R'), kRelease);  // reset turns sticky keys off too
}

// Only whole notches move the position; the signed remainder is carried on. 0.5 and then three
// times -0.5 leaves 0.5, 0, -0.5 and -1, so only the last steps back. Ten tenths must make a notch
// although their plain double sum falls just short of 1. NaN adds nothing and keeps the carried
// 0.5.
TEST(WheelCounter, WholeNotchesFromOffsets) {
  struct Case {
    const char* name;
    std::vector<double> offsets;
    std::vector<int> positions;
  } cases[] = {
      {"notches", {1, 1, 1, -1}, {1, 2, 3, 2}},
      {"towards the user", {-1, -1, 1}, {-1, -2, -1}},
      {"several notches at once", {3, -5}, {3, -2}},
      {"quarters add up", {0.25, 0.25, 0.25, 0.25, 0.25}, {0, 0, 0, 1, 1}},
      {"tenths without drift",
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fractions in both directions cancel", {0.5, -0.5, -0.5, -0.5}, {0, 0, 0, -1}},
      {"fraction carried over a whole notch", {1.5, 0.5, -1}, {1, 2, 1}},
      {"nothing", {0}, {0}},
      {"not a number", {0.5, 0.0 / 0.0, 0.5}, {0, 0, 1}},
      {"huge offsets saturate", {1e300, 1e300, 1e300}, {8333333, 16666666, 25000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WheelCounter wheel;
    EXPECT_EQ(wheel.position(), 0);
    std::vector<int> positions;
    for (double offset : c.offsets) positions.push_back(wheel.add(offset));
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(wheel.position(), c.positions.back());
    wheel.reset();
    EXPECT_EQ(wheel.position(), 0);
  }
}

}  // namespace
}  // namespace platform::window
