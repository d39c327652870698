// The settings file: every key read with its type and range, and each kind of bad file
// refused with one line naming the file, the line, the key and what is allowed.
#include "app/settings_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SettingsFileTest, AnEmptyFileGivesTheDefaults) {
  settings::Settings s;
  s.deadband = 9;
  std::string error = "stale";
  ASSERT_TRUE(settings::parse("", "f.toml", s, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.deadband, 0);
  EXPECT_EQ(s.ramp, 0.0);
  EXPECT_FALSE(s.rememberOffset);
  EXPECT_FALSE(s.followManual);
  EXPECT_EQ(s.releaseBetween, 0.0);
  EXPECT_EQ(s.measure, settings::Measure::frame);
  EXPECT_TRUE(s.monitors.empty());
}

TEST(SettingsFileTest, EveryKeyIsRead) {
  const char* text = R"(# all of them
[brightness]
deadband = 2
ramp = 1.5
remember_offset = true
follow_manual = true
[camera]
release_between = 30
[light]
measure = "scene"
dark = 50
bright = 2.5e5
[[monitor]]
match = "DELL U2720Q"
min = 10
max = 80
curve = [[0, 5], [50, 40],
         [100, 100]]
[[monitor]]
match = 1
max = 60
)";
  settings::Settings s;
  std::string error;
  ASSERT_TRUE(settings::parse(text, "f.toml", s, error)) << error;
  EXPECT_EQ(s.deadband, 2);
  EXPECT_EQ(s.ramp, 1.5);
  EXPECT_TRUE(s.rememberOffset);
  EXPECT_TRUE(s.followManual);
  EXPECT_EQ(s.releaseBetween, 30.0);
  EXPECT_EQ(s.measure, settings::Measure::scene);
  EXPECT_EQ(s.dark, 50.0);
  EXPECT_EQ(s.bright, 250000.0);
  ASSERT_EQ(s.monitors.size(), 2u);
  EXPECT_EQ(s.monitors[0].match, "DELL U2720Q");
  EXPECT_EQ(s.monitors[0].min, 10);
  EXPECT_EQ(s.monitors[0].max, 80);
  EXPECT_EQ(s.monitors[1].match, "1");
  EXPECT_EQ(s.monitors[1].min, 0);
  EXPECT_EQ(s.monitors[1].max, 60);
  const std::vector<brightness::CurvePoint> curve = {{0, 5}, {50, 40}, {100, 100}};
  EXPECT_EQ(s.monitors[0].curve, curve);
  EXPECT_TRUE(s.monitors[1].curve.empty());
}

#define CURVE                                                                               \
  "a list of two or more points [computed, given], integers 0..100, as [[0, 5], [50, 40], " \
  "[100, 100]]"

TEST(SettingsFileTest, BadFilesAreRefusedWithFileLineKeyAndWhatIsAllowed) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      // Syntax.
      {"[brightness\n",
       "f.toml:1: syntax: Error while parsing table header: expected ']', saw '\\n'"},
      {"\n[light]\nmeasure = scene\n", "f.toml:3: syntax: "},
      // Unknown keys, at the top and in each table.
      {"deadband = 2\n",
       "f.toml:1: deadband: unknown key; the file takes brightness camera light monitor"},
      {"[brightness]\ndeadband = 2\nhysteresis = 1\n",
       "f.toml:3: brightness.hysteresis: unknown key; [brightness] takes deadband ramp "
       "remember_offset follow_manual"},
      {"[camera]\nrelease = 3\n",
       "f.toml:2: camera.release: unknown key; [camera] takes release_between"},
      {"[light]\nanchor = 3\n",
       "f.toml:2: light.anchor: unknown key; [light] takes measure dark bright"},
      {"[[monitor]]\nmatch = \"A\"\nfloor = 3\n",
       "f.toml:3: monitor[0].floor: unknown key; [monitor[0]] takes match min max curve"},
      // Wrong types.
      {"brightness = 3\n", "f.toml:1: brightness: a table, [brightness]"},
      {"[brightness]\ndeadband = 2.5\n", "f.toml:2: brightness.deadband: an integer 0..100"},
      {"[brightness]\nramp = \"fast\"\n",
       "f.toml:2: brightness.ramp: a number of points a second, 0..10000 (0: at once)"},
      {"[brightness]\nremember_offset = 1\n",
       "f.toml:2: brightness.remember_offset: true or false"},
      {"[brightness]\nfollow_manual = \"yes\"\n",
       "f.toml:2: brightness.follow_manual: true or false"},
      {"[light]\nmeasure = 1\n", "f.toml:2: light.measure: \"frame\" or \"scene\""},
      {"[monitor]\nmatch = \"A\"\n", "f.toml:1: monitor: an array of tables, [[monitor]]"},
      {"[[monitor]]\nmatch = true\n",
       "f.toml:2: monitor[0].match: a monitor's description (text) or index (0 or more)"},
      // Out of range.
      {"[brightness]\ndeadband = 101\n", "f.toml:2: brightness.deadband: an integer 0..100"},
      {"[brightness]\ndeadband = -1\n", "f.toml:2: brightness.deadband: an integer 0..100"},
      {"[brightness]\nramp = -1\n",
       "f.toml:2: brightness.ramp: a number of points a second, 0..10000 (0: at once)"},
      {"[camera]\nrelease_between = 1e6\n",
       "f.toml:2: camera.release_between: a number of seconds, 0..86400 (0: the camera stays "
       "open)"},
      {"[camera]\nrelease_between = nan\n",
       "f.toml:2: camera.release_between: a number of seconds, 0..86400 (0: the camera stays "
       "open)"},
      {"[light]\nmeasure = \"spot\"\n", "f.toml:2: light.measure: \"frame\" or \"scene\""},
      {"[light]\ndark = 0\n",
       "f.toml:2: light.dark: a number above 0 (mean / (exposure seconds x gain))"},
      {"[light]\ndark = 10\nbright = 5\n", "f.toml:3: light.bright: a number above light.dark"},
      {"[light]\nbright = 50\n", "f.toml:2: light.bright: a number above light.dark"},
      {"[[monitor]]\nmatch = -1\n",
       "f.toml:2: monitor[0].match: a monitor's description (text) or index (0 or more)"},
      {"[[monitor]]\nmin = 3\n",
       "f.toml:1: monitor[0].match: missing: a monitor's description or index"},
      {"[[monitor]]\nmatch = \"A\"\n[[monitor]]\nmatch = \"B\"\nmax = 120\n",
       "f.toml:5: monitor[1].max: an integer 0..100"},
      {"[[monitor]]\nmatch = \"A\"\nmin = 60\nmax = 40\n",
       "f.toml:4: monitor[0].max: an integer min..100, not below min"},
      // Curves: the whole list, or the point that is wrong, is named by its line.
      {"[[monitor]]\nmatch = 0\ncurve = 5\n", "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = []\n", "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5]]\n", "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], 7]\n", "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], [100]]\n", "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], [50, 6, 7]]\n",
       "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], [50, 40.5]]\n",
       "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], [\"50\", 40]]\n",
       "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[-1, 5], [50, 40]]\n",
       "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], [101, 40]]\n",
       "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [[0, 5], [50, 140]]\n",
       "f.toml:3: monitor[0].curve: " CURVE},
      {"[[monitor]]\nmatch = 0\ncurve = [\n  [0, 5],\n  [50, 40],\n  [50, 60],\n]\n",
       "f.toml:6: monitor[0].curve: the computed percentages must rise strictly: 50 follows 50"},
      {"[[monitor]]\nmatch = 0\ncurve = [[60, 5], [50, 40]]\n",
       "f.toml:3: monitor[0].curve: the computed percentages must rise strictly: 50 follows 60"},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    std::string error;
    EXPECT_FALSE(settings::parse(c.text, "f.toml", s, error)) << c.text;
    // A syntax error's description is the library's; only its start is ours.
    if (std::string(c.error).ends_with("syntax: "))
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave " << error;
    else
      EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

}  // namespace
