// The settings file: every key read with its type and range, and each kind of bad file
// refused with one line naming the file, the line, the key and what is allowed.
#include "app/settings_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both outputs start with values a correct parse must replace, so a parse that returns true
// without touching them fails here.
TEST(SettingsFileTest, AnEmptyFileGivesTheDefaults) {
  settings::Settings s;
  // Nine is a legal dead band but not the default. Seeing 0 afterwards shows that parse resets the
  // settings rather than only overwriting the keys it finds.
  s.deadband = 9;
  // A successful parse has to clear an old message, or a caller that reuses the string would still
  // show it.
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
  EXPECT_EQ(s.preview, settings::Preview::window);
}

// Uses a value other than the default wherever the defaults test above pins one, so a key that is
// accepted but not stored is noticed.
TEST(SettingsFileTest, EveryKeyIsRead) {
  // The top-level preview key has to stand before the first table header, because TOML gives a key
  // that follows a header to that table. The first curve is split over two lines, which TOML
  // allows inside an array.
  const char* text = R"(# all of them
preview = "hidden"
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
  EXPECT_EQ(s.preview, settings::Preview::hidden);
  EXPECT_EQ(s.deadband, 2);
  EXPECT_EQ(s.ramp, 1.5);
  EXPECT_TRUE(s.rememberOffset);
  EXPECT_TRUE(s.followManual);
  EXPECT_EQ(s.releaseBetween, 30.0);
  EXPECT_EQ(s.measure, settings::Measure::scene);
  EXPECT_EQ(s.dark, 50.0);
  // 2.5e5 is 2.5 x 100000. The result is a whole number that a double holds exactly, so comparing
  // with EXPECT_EQ is sound.
  EXPECT_EQ(s.bright, 250000.0);
  ASSERT_EQ(s.monitors.size(), 2u);
  EXPECT_EQ(s.monitors[0].match, "DELL U2720Q");
  EXPECT_EQ(s.monitors[0].min, 10);
  EXPECT_EQ(s.monitors[0].max, 80);
  // The file gives the integer 1, but it is stored as the text "1". An index and a description
  // therefore share one field, and a monitor is later matched by comparing text.
  EXPECT_EQ(s.monitors[1].match, "1");
  // This entry leaves min out. It gets 0, its own default, and not the 10 of the entry before it.
  EXPECT_EQ(s.monitors[1].min, 0);
  EXPECT_EQ(s.monitors[1].max, 60);
  const std::vector<brightness::CurvePoint> curve = {{0, 5}, {50, 40}, {100, 100}};
  EXPECT_EQ(s.monitors[0].curve, curve);
  EXPECT_TRUE(s.monitors[1].curve.empty());
}

// A macro rather than a constant, because the rows below join it to the file, line and key by
// literal concatenation, which works only between string literals.
#define CURVE                                                                               \
  "a list of two or more points [computed, given], integers 0..100, as [[0, 5], [50, 40], " \
  "[100, 100]]"

TEST(SettingsFileTest, BadFilesAreRefusedWithFileLineKeyAndWhatIsAllowed) {
  const struct {
    const char* text;
    // The whole message, or just its beginning where the text ends in "syntax: ". A new row with
    // that ending is compared by prefix alone.
    const char* error;
  } cases[] = {
      // Syntax.
      {"[brightness\n",
       "f.toml:1: syntax: Error while parsing table header: expected ']', saw '\\n'"},
      {"\n[light]\nmeasure = scene\n", "f.toml:3: syntax: "},
      // Unknown keys, at the top and in each table.
      {"deadband = 2\n",
       "f.toml:1: deadband: unknown key; the file takes brightness camera light monitor preview"},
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
      {"preview = \"tray\"\n", "f.toml:1: preview: \"window\" or \"hidden\""},
      {"preview = false\n", "f.toml:1: preview: \"window\" or \"hidden\""},
      // After a table header the key is that table's.
      {"[light]\npreview = \"hidden\"\n",
       "f.toml:2: light.preview: unknown key; [light] takes measure dark bright"},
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
    // New settings for each row, so that a value left by one bad file cannot decide how the next
    // is judged.
    settings::Settings s;
    std::string error;
    EXPECT_FALSE(settings::parse(c.text, "f.toml", s, error)) << c.text;
    // A syntax error's description is the library's; only its start is ours.
    if (std::string(c.error).ends_with("syntax: "))
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave " << error;
    else
      EXPECT_EQ(error, c.error) << c.text;
    // Applies to the syntax rows as well, whose tail is otherwise unchecked. A line break quoted
    // from the file must appear escaped, as in the first row, where the message shows a backslash
    // and an n.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

}  // namespace

// The bytes as editors save them: UTF-8 with or without its mark, UTF-16 with its mark in
// either byte order (Notepad's "Unicode"), and what else is refused with its remedy.
TEST(SettingsFileTest, TheBytesAreUtf8OrUtf16WithItsMark) {
  // The three symbols take two, three and four bytes in UTF-8, so each multi-byte length is
  // covered. The same text is written again as UTF-32 below, and the two must be changed together.
  const std::string text = "# Écran ☀ 🌞\n[brightness]\ndeadband = 3\n";
  // Builds the file by hand, byte by byte, so the expected input does not depend on the byte order
  // of the machine that runs the test.
  const auto utf16 = [&](bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    // The text's code points, each as UTF-16 (the sun with rays and the emoji's pair).
    for (const char32_t c : std::u32string(U"# Écran ☀ 🌞\n[brightness]\ndeadband = 3\n")) {
      std::vector<char16_t> units;
      // Code points from 0x10000 up need two units. For the emoji, 0x1F31E - 0x10000 = 0xF31E; its
      // upper bits give 0xD800 + 0x3C = 0xD83C and its lower ten give 0xDC00 + 0x31E = 0xDF1E.
      if (c >= 0x10000)
        units = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                 static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
      else
        units = {static_cast<char16_t>(c)};
      for (const char16_t u : units) {
        // The sun is 0x2600, so lo is 0x00 and hi is 0x26. Zero bytes like this one are why the
        // bytes travel in a std::string and not as a C string.
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
      }
    }
    return out;
  };
  const struct {
    const char* name;
    std::string bytes;
  } read[] = {
      {"UTF-8", text},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + text},
      {"UTF-16 LE", utf16(true)},
      {"UTF-16 BE", utf16(false)},
  };
  for (const auto& c : read) {
    // decode works in place: the string goes in as file bytes and comes out as UTF-8, so each row
    // works on a copy.
    std::string bytes = c.bytes, error;
    ASSERT_TRUE(settings::decode(bytes, "f.toml", error)) << c.name << ": " << error;
    // Equality with the plain text also proves that the mark is gone.
    EXPECT_EQ(bytes, text) << c.name;
    settings::Settings s;
    ASSERT_TRUE(settings::parse(bytes, "f.toml", s, error)) << c.name << ": " << error;
    EXPECT_EQ(s.deadband, 3) << c.name;
  }

  // Some literals are split after a hex escape, since the c that follows is itself a hex digit and
  // would be read as part of it. The UTF-16 rows give their length because they contain zero
  // bytes: 7 is the mark, two whole units and one byte left over; 8 is the mark and three units,
  // where 0xD800 is followed by # instead of its second half. A bad UTF-8 sequence is reported by
  // its first byte.
  const struct {
    const char* name;
    std::string bytes;
    // The start of the message. The remedy at its end is the same for each row and is checked
    // separately.
    std::string error;
  } refused[] = {
      // "Écran" in code page 1252 or 850: É is one byte, not a UTF-8 sequence.
      {"code page 1252",
       "[brightness]\n# \xC9"
       "cran\n",
       "f.toml:2: the byte 0xC9 is not UTF-8"},
      {"code page 850",
       "# \x90"
       "cran\n",
       "f.toml:1: the byte 0x90 is not UTF-8"},
      {"a sequence cut short", "# \xE2\x98\n", "f.toml:1: the byte 0xE2 is not UTF-8"},
      {"an overlong form", "# \xC0\xAF\n", "f.toml:1: the byte 0xC0 is not UTF-8"},
      {"a surrogate in UTF-8", "\n\n# \xED\xA0\x80\n", "f.toml:3: the byte 0xED is not UTF-8"},
      {"UTF-16 of an odd length", std::string("\xFF\xFE#\0\n\0x", 7), "f.toml:2: broken UTF-16"},
      {"a lone surrogate in UTF-16", std::string("\xFF\xFE#\0\x00\xD8#\0", 8),
       "f.toml:1: broken UTF-16"},
  };
  for (const auto& c : refused) {
    std::string bytes = c.bytes, error;
    EXPECT_FALSE(settings::decode(bytes, "f.toml", error)) << c.name;
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_TRUE(error.ends_with("; save the file as UTF-8")) << c.name << ": " << error;
  }
}
