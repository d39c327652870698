/*
 * Turns the bytes of a settings file into checked Settings, or into one line that says what is
 * wrong. decode() runs first and leaves UTF-8 text; parse() hands that to toml++ and walks the
 * tables through a Reader. Each read function returns false as soon as something is refused, and
 * the callers pass that straight up, so the first error found is the one reported. A key that is
 * absent leaves its field alone, so the default in Settings stands.
 */
#include "app/settings_file.h"

// toml.hpp in newer releases of toml++, toml.h in 3.3.
#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace settings {
namespace {

// Reads the keys of one table into Settings, reporting the first key that is wrong.
class Reader {
 public:
  Reader(const std::string& file, std::string& error) : m_file(file), m_error(error) {}

  bool fail(const toml::node& at, const std::string& key, const std::string& allowed) {
    m_error = m_file + ":" + std::to_string(at.source().begin.line) + ": " + key + ": " + allowed;
    return false;
  }

  // Refuses a key of `table` that is not among `known`.
  bool onlyKnown(const toml::table& table, const std::string& where,
                 std::initializer_list<std::string_view> known) {
    // toml++ keeps a table's keys sorted, so with several unknown keys the first by name is
    // reported, not the first in the file.
    for (auto&& [key, value] : table) {
      bool found = false;
      for (const auto k : known) found = found || key.str() == k;
      if (found) continue;
      std::string allowed = "unknown key; ";
      allowed += where.empty() ? std::string("the file takes") : "[" + where + "] takes";
      // The message ends with the accepted keys, each after a space, so a misspelt key can be
      // corrected from the error alone.
      for (const auto k : known) (allowed += ' ') += k;
      return fail(value,
                  where.empty() ? std::string(key.str()) : where + "." + std::string(key.str()),
                  allowed);
    }
    return true;
  }

  bool integer(const toml::table& table, const std::string& where, const char* key,
               std::int32_t& out, std::int32_t min, std::int32_t max) {
    const toml::node* node = table.get(key);
    // Absent is no error: `out` keeps the value it came with.
    if (!node) return true;
    const auto* value = node->as_integer();
    const std::string allowed = "an integer " + std::to_string(min) + ".." + std::to_string(max);
    // The test is made on the 64-bit value, before the cast: 4294967301 is refused here, where a
    // cast first would wrap it to 5. A floating-point 5.0 is no integer node and is refused too.
    if (!value || value->get() < min || value->get() > max)
      return fail(*node, where + "." + key, allowed);
    out = static_cast<std::int32_t>(value->get());
    return true;
  }

  // An integer or a floating-point number; `above` makes the lower bound exclusive.
  bool number(const toml::table& table, const std::string& where, const char* key, double& out,
              double min, double max, bool above, const char* allowed) {
    const toml::node* node = table.get(key);
    if (!node) return true;
    double value = 0.0;
    if (const auto* i = node->as_integer())
      value = static_cast<double>(i->get());
    else if (const auto* f = node->as_floating_point())
      value = f->get();
    else
      return fail(*node, where + "." + key, allowed);
    // TOML can spell inf and nan. A nan makes every comparison after it false and would pass the
    // range test, so isfinite() has to be asked as well.
    if (!std::isfinite(value) || value < min || (above && value == min) || value > max)
      return fail(*node, where + "." + key, allowed);
    out = value;
    return true;
  }

  bool boolean(const toml::table& table, const std::string& where, const char* key, bool& out) {
    const toml::node* node = table.get(key);
    if (!node) return true;
    const auto* value = node->as_boolean();
    if (!value) return fail(*node, where + "." + key, "true or false");
    out = value->get();
    return true;
  }

  // The table under `key`, null when absent; false when `key` is something else.
  bool table(const toml::table& root, const char* key, const toml::table*& out) {
    // Cleared first because parse() uses one pointer for several tables; an absent table must not
    // leave the previous one in it.
    out = nullptr;
    const toml::node* node = root.get(key);
    if (!node) return true;
    out = node->as_table();
    if (!out) return fail(*node, key, std::string("a table, [") + key + "]");
    return true;
  }

 private:
  // Both are references: the file name and the error string must outlive the Reader. parse() keeps
  // it as a local beside its own parameters.
  const std::string& m_file;
  std::string& m_error;
};

// A top-level key: before the first [table] in the file.
bool readPreview(Reader& r, const toml::table& root, Settings& s) {
  const toml::node* node = root.get("preview");
  // Settings arrives with its defaults, so a missing key needs no assignment.
  if (!node) return true;
  const auto* value = node->as_string();
  if (!value || (value->get() != "window" && value->get() != "hidden"))
    return r.fail(*node, "preview", "\"window\" or \"hidden\"");
  s.preview = value->get() == "hidden" ? Preview::hidden : Preview::window;
  return true;
}

bool readBrightness(Reader& r, const toml::table& t, Settings& s) {
  // The && chain stops at the first failure, which keeps a later key from overwriting the error.
  // Unknown keys are looked for first, so a misspelt one is refused instead of silently leaving a
  // default in force.
  return r.onlyKnown(t, "brightness", {"deadband", "ramp", "remember_offset", "follow_manual"}) &&
         r.integer(t, "brightness", "deadband", s.deadband, 0, 100) &&
         r.number(t, "brightness", "ramp", s.ramp, 0.0, 10000.0, false,
                  "a number of points a second, 0..10000 (0: at once)") &&
         r.boolean(t, "brightness", "remember_offset", s.rememberOffset) &&
         r.boolean(t, "brightness", "follow_manual", s.followManual);
}

bool readCamera(Reader& r, const toml::table& t, Settings& s) {
  return r.onlyKnown(t, "camera", {"release_between"}) &&
         r.number(t, "camera", "release_between", s.releaseBetween, 0.0, 86400.0, false,
                  "a number of seconds, 0..86400 (0: the camera stays open)");
}

bool readLight(Reader& r, const toml::table& t, Settings& s) {
  if (!r.onlyKnown(t, "light", {"measure", "dark", "bright"})) return false;
  if (const toml::node* node = t.get("measure")) {
    const auto* value = node->as_string();
    if (!value || (value->get() != "frame" && value->get() != "scene"))
      return r.fail(*node, "light.measure", "\"frame\" or \"scene\"");
    s.measure = value->get() == "scene" ? Measure::scene : Measure::frame;
  }
  // The lower bound is exclusive for both anchors: 0 is refused, any finite positive number up to
  // 1e300 passes.
  constexpr const char* kAnchor = "a number above 0 (mean / (exposure seconds x gain))";
  if (!r.number(t, "light", "dark", s.dark, 0.0, 1e300, true, kAnchor) ||
      !r.number(t, "light", "bright", s.bright, 0.0, 1e300, true, kAnchor))
    return false;
  // Equal anchors are refused as well. If the file gives only one of them it is compared with the
  // other's default, so a lone dark can fail here; the error then points at the line of dark,
  // because bright has none.
  if (!(s.dark < s.bright)) {
    const toml::node* at = t.get("bright") ? t.get("bright") : t.get("dark");
    return r.fail(*at, "light.bright", "a number above light.dark");
  }
  return true;
}

// A monitor's curve: two or more [computed, given] points of integers 0..100, the computed
// percentages rising strictly.
bool readCurve(Reader& r, const toml::node& node, const std::string& key,
               std::vector<brightness::CurvePoint>& curve) {
  constexpr const char* kCurve =
      "a list of two or more points [computed, given], integers 0..100, as "
      "[[0, 5], [50, 40], [100, 100]]";
  const auto* points = node.as_array();
  if (!points || points->size() < 2) return r.fail(node, key, kCurve);
  for (std::size_t i = 0; i < points->size(); ++i) {
    const toml::node& item = *points->get(i);
    const auto* pair = item.as_array();
    int values[2] = {0, 0};
    bool ok = pair && pair->size() == 2;
    // The loop stops at the first bad value, and `values` is used only if both were good. [50, 40]
    // gives 50 and 40; [50], [50, 101] and [50, 4.5] are all refused.
    for (std::size_t k = 0; ok && k < 2; ++k) {
      const auto* value = pair->get(k)->as_integer();
      ok = value && value->get() >= 0 && value->get() <= 100;
      if (ok) values[k] = static_cast<int>(value->get());
    }
    if (!ok) return r.fail(item, key, kCurve);
    // Only the first number of each point must rise: [[0, 5], [50, 40], [50, 60]] fails at its
    // third point with "50 follows 50". The second numbers may stay level or fall.
    if (!curve.empty() && values[0] <= curve.back().from)
      return r.fail(item, key,
                    "the computed percentages must rise strictly: " + std::to_string(values[0]) +
                        " follows " + std::to_string(curve.back().from));
    curve.push_back({values[0], values[1]});
  }
  return true;
}

// Fills a local MonitorLimits and appends it only after every check has passed, so a refused entry
// never reaches s.monitors. The index counts from 0: the first [[monitor]] is reported as
// monitor[0].
bool readMonitor(Reader& r, const toml::node& node, std::size_t index, Settings& s) {
  const std::string where = "monitor[" + std::to_string(index) + "]";
  const auto* t = node.as_table();
  if (!t) return r.fail(node, where, "a table, [[monitor]]");
  MonitorLimits limits;
  if (!r.onlyKnown(*t, where, {"match", "min", "max", "curve"})) return false;
  const toml::node* match = t->get("match");
  if (!match) return r.fail(node, where + ".match", "missing: a monitor's description or index");
  // Text and index end up in the same string field, so match = 1 and match = "1" mean the same
  // from here on.
  if (const auto* text = match->as_string())
    limits.match = text->get();
  else if (const auto* number = match->as_integer(); number && number->get() >= 0)
    limits.match = std::to_string(number->get());
  else
    return r.fail(*match, where + ".match", "a monitor's description (text) or index (0 or more)");
  if (!r.integer(*t, where, "min", limits.min, 0, 100) ||
      !r.integer(*t, where, "max", limits.max, 0, 100))
    return false;
  // Each bound is already within 0..100; this compares them with each other, a missing one
  // standing at its default. Equal bounds are accepted.
  if (limits.min > limits.max) {
    const toml::node* at = t->get("max") ? t->get("max") : t->get("min");
    return r.fail(*at, where + ".max", "an integer min..100, not below min");
  }
  if (const toml::node* curve = t->get("curve");
      curve && !readCurve(r, *curve, where + ".curve", limits.curve))
    return false;
  s.monitors.push_back(std::move(limits));
  return true;
}

}  // namespace

namespace {

// Appends the code point `c` in UTF-8.
void appendUtf8(std::string& out, std::uint32_t c) {
  // The shortest form that fits is chosen: the lead byte carries the top bits and each following
  // byte six more. U+20AC takes three bytes, E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the UTF-8 sequence at `at`, 0 when it is none (a stray or missing
// continuation byte, an overlong form, a surrogate, a code point past U+10FFFF).
std::size_t utf8Sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs at < text.size(); decode() calls it only inside its loop, which ensures that.
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t c = 0;
  // C0 and C1 could only start overlong forms of ASCII, and F5 upward would pass U+10FFFF, so
  // neither range counts as a lead byte. That is why the overlong test below needs no case for two
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  return length;
}

std::string lineOf(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return std::to_string(line);
}

}  // namespace

// Works in place. The UTF-16 branch builds a separate string and replaces `bytes` only on success;
// the UTF-8 branch changes nothing but the mark it removes.
bool decode(std::string& bytes, const std::string& file, std::string& error) {
  const auto starts = [&](std::string_view mark) { return bytes.starts_with(mark); };
  const bool little = starts("\xFF\xFE"), big = starts("\xFE\xFF");
  if (little || big) {
    std::string text;
    const auto unit = [&](std::size_t i) -> std::uint32_t {
      const auto a = static_cast<unsigned char>(bytes[i]),
                 b = static_cast<unsigned char>(bytes[i + 1]);
      return little ? (b << 8 | a) : (a << 8 | b);
    };
    // Starts behind the two bytes of the mark; a file holding only the mark becomes empty text.
    std::size_t i = 2;
    for (; i + 1 < bytes.size(); i += 2) {
      std::uint32_t c = unit(i);
      // A high surrogate counts only with a low one right behind it, and i + 3 must be in range
      // before that second unit is read.
      if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
          unit(i + 2) <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 here and
        // the loop's own step pass both units.
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        break;
      }
      appendUtf8(text, c);
    }
    // The loop reaches the exact end only for clean input: a lone surrogate breaks out early, and
    // an odd last byte leaves i one short. The line is counted in the text converted so far.
    if (i != bytes.size()) {
      error = file + ":" + lineOf(text, text.size()) +
              ": broken UTF-16 (a lone surrogate or an odd byte); save the file as UTF-8";
      return false;
    }
    bytes = std::move(text);
    return true;
  }
  if (starts("\xEF\xBB\xBF")) bytes.erase(0, 3);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8Sequence(bytes, at);
    if (length == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[at]));
      error = file + ":" + lineOf(bytes, at) + ": the byte " + hex +
              " is not UTF-8 (the file is in another encoding); save the file as UTF-8";
      return false;
    }
    // Moving by whole sequences keeps `at` on a lead byte, so a continuation byte found there is a
    // stray one.
    at += length;
  }
  return true;
}

bool parse(std::string_view text, const std::string& file, Settings& settings, std::string& error) {
  // Starts from the defaults, whatever the caller passed in. After a failure the object may be
  // partly filled, so it is usable only when true is returned.
  settings = Settings{};
  error.clear();
  toml::parse_result parsed = toml::parse(text, file);
  // Testing the result and asking it for error() needs toml++ built with exceptions off; with them
  // on, parse_result is the table itself and errors are thrown.
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    error = file + ":" + std::to_string(e.source().begin.line) +
            ": syntax: " + std::string(e.description());
    return false;
  }
  const toml::table& root = parsed.table();
  Reader r(file, error);
  // Top-level names are checked before any value, so an unknown table is reported ahead of a wrong
  // value in a known one.
  if (!r.onlyKnown(root, "", {"brightness", "camera", "light", "monitor", "preview"})) return false;
  if (!readPreview(r, root, settings)) return false;
  const toml::table* t = nullptr;
  // table() leaves t null for an absent section, which is then skipped with its defaults in place.
  if (!r.table(root, "brightness", t) || (t && !readBrightness(r, *t, settings))) return false;
  if (!r.table(root, "camera", t) || (t && !readCamera(r, *t, settings))) return false;
  if (!r.table(root, "light", t) || (t && !readLight(r, *t, settings))) return false;
  if (const toml::node* node = root.get("monitor")) {
    // A single [monitor] is a table, not an array, and is refused with the double-bracket form as
    // the hint. Entries are kept in file order.
    const auto* monitors = node->as_array();
    if (!monitors) return r.fail(*node, "monitor", "an array of tables, [[monitor]]");
    for (std::size_t i = 0; i < monitors->size(); ++i)
      if (!readMonitor(r, *monitors->get(i), i, settings)) return false;
  }
  return true;
}

}  // namespace settings
