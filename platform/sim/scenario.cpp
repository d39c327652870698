/*
 * Turns a JSON description of simulated displays and cameras into a Scenario, or supplies a
 * built-in one. parseScenario goes down the tree through parseDisplay, parsePhysical and
 * parseCamera; an object has its keys checked against a table before its values are read. Values
 * go through one Reader, which keeps the first error with its path, such as
 * cameras[0].frames[2].value, and returns false so that the callers stop in turn. processScenario
 * builds the scenario once for the process, checks the images that cameras name, and ends the
 * process with code 2 when something is refused.
 */
#include "platform/sim/scenario.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/sim/file.h"

namespace platform::sim {
namespace {

using nlohmann::json;

// Decodes UTF-8 into wide characters; a malformed sequence becomes U+FFFD.
std::wstring widen(const std::string& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    // The lead byte gives the length and the top bits of the code point. C3 A9 starts with 3, and
    // the next byte makes it (3 << 6) | 0x29 = 0xE9. A stray continuation byte matches no case and
    // leaves len at 0, which marks it malformed.
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    }
    // The length is tested before the continuation bytes are read, so a sequence cut off by the
    // end of the text is not read past it.
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Only the lead byte is dropped, so valid text right after it survives: E2 28 A1 gives
      // U+FFFD, "(" and U+FFFD.
      ++i;
      continue;
    }
    // Where wchar_t has 16 bits, a code point above U+FFFF needs a surrogate pair: U+1F600 less
    // 0x10000 is 0xF600, which gives D83D and DE00.
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        i += len;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

// The keys each kind of object may carry. A key not listed is refused, so a misspelt one
// does not quietly run another scenario than the one written. A key's value is checked
// where it is read; `check`, when given, checks a key that this parser only passes on.
using Check = const char* (*)(const json& value);  // the reason, or null when fine

// A null check means the key is merely allowed here; its value is then up to the code that reads
// it.
struct KnownKey {
  const char* name;
  Check check = nullptr;
};
using KeyTable = std::initializer_list<KnownKey>;

// The type is tested first because get<double> throws on a value that is not a number, and this
// parser reports instead of throwing.
const char* secondsFromStart(const json& value) {
  return value.is_number() && value.get<double>() >= 0.0 && std::isfinite(value.get<double>())
             ? nullptr
             : "must be a number of seconds, 0 or more";
}

// One key a line, so that a new key is a line of its own.
const KeyTable kScenarioKeys = {
    {"displays"},
    {"cameras"},
};
const KeyTable kDisplayKeys = {
    {"handle"},
    {"count"},
    {"records"},
    {"physical"},
    {"from", secondsFromStart},
    {"until", secondsFromStart},
};
const KeyTable kPhysicalKeys = {
    {"handle"},
    {"description"},
    {"min"},
    {"current"},
    {"max"},
    {"range"},
    {"flaky"},
    {"from", secondsFromStart},
    {"until", secondsFromStart},
    {"changes"},
};
const KeyTable kChangeKeys = {
    {"at", secondsFromStart},
    {"current"},
};
const KeyTable kCameraKeys = {
    {"name"}, {"sizes"},        {"fps"},           {"frames"},       {"image"},
    {"busy"}, {"videoProcAmp"}, {"cameraControl"}, {"autoExposure"},
};
// "at" has no check in this table; parseCamera tests its range after reading it.
const KeyTable kFrameKeys = {
    {"at"},
    {"value"},
    {"absent"},
    {"noise"},
};
const KeyTable kPropertyKeys = {
    {"min"}, {"max"}, {"delta"}, {"value"}, {"flags"},
};

// Small typed readers that report instead of throwing.
class Reader {
 public:
  // Keeps a reference to the caller's string, which must outlive the reader and be empty at the
  // start, since fail does not replace a text that is already there.
  explicit Reader(std::string& error) : m_error(error) {}

  // The first reason stays, so a later failure on the way out cannot hide the cause. The result is
  // always false, so a caller can report and return in one statement.
  bool fail(const std::string& where, const char* what) {
    if (m_error.empty()) m_error = where + ": " + what;
    return false;
  }

  // Every key of `obj` is one of `table`, and passes its check.
  bool keys(const json& obj, const KeyTable& table, const std::string& where) {
    for (const auto& [name, value] : obj.items()) {
      const KnownKey* known = nullptr;
      for (const KnownKey& key : table)
        if (name == key.name) known = &key;
      if (!known) return fail(where + "." + name, "unknown key");
      if (known->check)
        if (const char* reason = known->check(value)) return fail(where + "." + name, reason);
    }
    return true;
  }

  // An absent optional key succeeds and leaves `out` untouched, so the default already in the spec
  // stands. The other readers treat absence the same way, except array, which sets its pointer to
  // null. A number written as 5.0 is not an integer and is refused.
  template <typename T>
  bool integer(const json& obj, const char* key, T& out, const std::string& where,
               bool required = false) {
    const auto it = obj.find(key);
    if (it == obj.end()) return required ? fail(where + "." + key, "missing") : true;
    if (!it->is_number_integer()) return fail(where + "." + key, "must be an integer");
    // The JSON library stores a parsed non-negative integer as unsigned. Reading it as such keeps
    // values above the signed 64-bit maximum from turning negative before the comparison.
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(where + "." + key, "out of range");
      out = static_cast<T>(v);
    } else {
      const auto v = it->get<std::int64_t>();
      // The upper bound is compared as unsigned, and only for v > 0, because a negative v would
      // become a huge number in that cast. For an unsigned T the minimum is 0, so -1 is out of
      // range.
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(where + "." + key, "out of range");
      out = static_cast<T>(v);
    }
    return true;
  }

  bool number(const json& obj, const char* key, double& out, const std::string& where,
              bool required = false) {
    const auto it = obj.find(key);
    if (it == obj.end()) return required ? fail(where + "." + key, "missing") : true;
    if (!it->is_number()) return fail(where + "." + key, "must be a number");
    out = it->get<double>();
    return true;
  }

  // A number, or a non-empty list of numbers, each in (0, 1000].
  bool rates(const json& obj, const char* key, std::vector<double>& out, const std::string& where) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    const std::string here = where + "." + key;
    // A single rate is wrapped in a list of one, so 5 and [5] take the same path below.
    const json list = it->is_array() ? *it : json::array({*it});
    if (list.empty()) return fail(here, "must list at least one rate");
    std::vector<double> given;
    for (const json& rate : list) {
      if (!rate.is_number()) return fail(here, "must be a number or a list of numbers");
      const double value = rate.get<double>();
      // Written as a negated range so that a NaN, for which both comparisons are false, would be
      // refused as well.
      if (!(value > 0.0 && value <= 1000.0)) return fail(here, "must lie in (0, 1000]");
      given.push_back(value);
    }
    // Replaced only when the whole list is good; a given list takes the place of the default and
    // is not added to it.
    out = std::move(given);
    return true;
  }

  bool text(const json& obj, const char* key, std::string& out, const std::string& where) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return fail(where + "." + key, "must be a string");
    out = it->get<std::string>();
    return true;
  }

  // `"key": "fail"` sets the flag; anything else there is an error.
  bool failFlag(const json& obj, const char* key, bool& out, const std::string& where) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string() || it->get<std::string>() != "fail")
      return fail(where + "." + key, "may only be \"fail\"");
    out = true;
    return true;
  }

  bool boolean(const json& obj, const char* key, bool& out, const std::string& where) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_boolean()) return fail(where + "." + key, "must be true or false");
    out = it->get<bool>();
    return true;
  }

  // `out` points into the JSON tree and is not a copy, so it is valid only while the tree lives.
  // parseScenario keeps the root alive until the parsing ends. Null means the key was absent,
  // while an empty array gives a pointer.
  bool array(const json& obj, const char* key, const json*& out, const std::string& where) {
    out = nullptr;
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return fail(where + "." + key, "must be an array");
    out = &*it;
    return true;
  }

  bool properties(const json& obj, const char* key, std::map<long, PropertyRange>& out,
                  const std::string& where) {
    const auto it = obj.find(key);
    if (it == obj.end()) return true;
    const std::string here = where + "." + key;
    if (!it->is_object()) return fail(here, "must be an object");
    for (const auto& [name, value] : it->items()) {
      char* end = nullptr;
      const long number = std::strtol(name.c_str(), &end, 10);
      // The number must use up the whole key: "6" is accepted, "6x" and an empty key are not.
      if (name.empty() || *end != '\0') return fail(here, "keys must be property numbers");
      if (!value.is_object()) return fail(here + "." + name, "must be an object");
      PropertyRange range;
      const std::string at = here + "." + name;
      if (!keys(value, kPropertyKeys, at)) return false;
      if (!integer(value, "min", range.min, at, true) ||
          !integer(value, "max", range.max, at, true) ||
          !integer(value, "delta", range.delta, at, true))
        return false;
      // The value starts at min, so leaving out "value" passes the range check below even where 0
      // lies outside min..max. This must come after min is read and before "value" is.
      range.value = range.min;
      if (!integer(value, "value", range.value, at) || !integer(value, "flags", range.flags, at))
        return false;
      if (range.min > range.max) return fail(at + ".max", "must not be below min");
      if (range.delta < 0) return fail(at + ".delta", "must not be negative");
      if (range.value < range.min || range.value > range.max)
        return fail(at + ".value", "must lie in min..max");
      out[number] = range;
    }
    return true;
  }

 private:
  std::string& m_error;
};

bool parsePhysical(Reader& r, const json& j, PhysicalSpec& p, const std::string& where) {
  if (!j.is_object()) return r.fail(where, "must be an object");
  std::string description;
  const json* changes = nullptr;
  if (!r.keys(j, kPhysicalKeys, where)) return false;
  if (!r.integer(j, "handle", p.handle, where, true) ||
      !r.text(j, "description", description, where) || !r.integer(j, "min", p.min, where) ||
      !r.integer(j, "current", p.current, where) || !r.integer(j, "max", p.max, where) ||
      !r.failFlag(j, "range", p.rangeFails, where) || !r.integer(j, "flaky", p.flaky, where) ||
      !r.number(j, "from", p.from, where) || !r.number(j, "until", p.until, where) ||
      !r.array(j, "changes", changes, where))
    return false;
  // The range is compared after all three levels are read. A key that was left out takes part with
  // its default, so giving "min" alone can be refused when it exceeds the default max.
  if (p.min > p.max) return r.fail(where + ".max", "must not be below min");
  if (p.current < p.min || p.current > p.max)
    return r.fail(where + ".current", "must lie in min..max");
  if (changes) {
    for (std::size_t i = 0; i < changes->size(); ++i) {
      const std::string at = where + ".changes[" + std::to_string(i) + "]";
      const json& c = (*changes)[i];
      if (!c.is_object()) return r.fail(at, "must be an object");
      LevelChange change;
      if (!r.keys(c, kChangeKeys, at) || !r.number(c, "at", change.at, at, true) ||
          !r.integer(c, "current", change.current, at, true))
        return false;
      if (change.current < p.min || change.current > p.max)
        return r.fail(at + ".current", "must lie in min..max");
      // Times may repeat but not go back: 5, 5, 8 is accepted and 5, 3 is refused. The list
      // therefore ends up in time order without sorting.
      if (!p.changes.empty() && change.at < p.changes.back().at)
        return r.fail(at + ".at", "must not be before the change above it");
      p.changes.push_back(change);
    }
  }
  p.description = widen(description);
  return true;
}

bool parseDisplay(Reader& r, const json& j, DisplaySpec& d, const std::string& where) {
  if (!j.is_object()) return r.fail(where, "must be an object");
  const json* physical = nullptr;
  if (!r.keys(j, kDisplayKeys, where)) return false;
  if (!r.integer(j, "handle", d.handle, where, true) ||
      !r.failFlag(j, "count", d.countFails, where) ||
      !r.failFlag(j, "records", d.recordsFails, where) ||
      !r.array(j, "physical", physical, where) || !r.number(j, "from", d.from, where) ||
      !r.number(j, "until", d.until, where))
    return false;
  // Without "physical" the list stays as the spec's default, and the display is still accepted.
  if (physical) {
    for (std::size_t i = 0; i < physical->size(); ++i) {
      PhysicalSpec p;
      if (!parsePhysical(r, (*physical)[i], p, where + ".physical[" + std::to_string(i) + "]"))
        return false;
      d.physical.push_back(std::move(p));
    }
  }
  return true;
}

bool parseCamera(Reader& r, const json& j, CameraSpec& c, const std::string& where) {
  if (!j.is_object()) return r.fail(where, "must be an object");
  const json* sizes = nullptr;
  const json* frames = nullptr;
  if (!r.keys(j, kCameraKeys, where)) return false;
  if (!r.text(j, "name", c.name, where) || !r.array(j, "sizes", sizes, where) ||
      !r.rates(j, "fps", c.fps, where) || !r.array(j, "frames", frames, where) ||
      !r.text(j, "image", c.image, where) || !r.boolean(j, "busy", c.busy, where) ||
      !r.boolean(j, "autoExposure", c.autoExposure, where) ||
      !r.properties(j, "videoProcAmp", c.videoProcAmp, where) ||
      !r.properties(j, "cameraControl", c.cameraControl, where))
    return false;
  // Checked after both property maps are read, so the order of the keys in the file does not
  // matter.
  if (c.autoExposure && !c.cameraControl.count(4))
    return r.fail(where + ".autoExposure", "needs cameraControl 4 (exposure)");
  if (sizes) {
    for (const auto& s : *sizes) {
      if (!s.is_array() || s.size() != 2 || !s[0].is_number_integer() || !s[1].is_number_integer())
        return r.fail(where + ".sizes", "entries must be [width, height]");
      // An unsigned value too large for 64 signed bits turns negative here and is then refused by
      // the lower bound. The narrowing to int below is only reached with 1..8192.
      const auto w = s[0].get<std::int64_t>();
      const auto h = s[1].get<std::int64_t>();
      if (w < 1 || h < 1 || w > 8192 || h > 8192)
        return r.fail(where + ".sizes", "width and height must lie in 1..8192");
      c.sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
    }
  }
  if (frames) {
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const std::string at = where + ".frames[" + std::to_string(i) + "]";
      const json& f = (*frames)[i];
      if (!f.is_object()) return r.fail(at, "must be an object");
      FrameStep step;
      if (!r.keys(f, kFrameKeys, at)) return false;
      // "absent" has to be read before "value": the value is required only when the frame is not
      // absent, and step.absent is looked at only after the boolean reader has run.
      if (!r.number(f, "at", step.at, at, true) || !r.boolean(f, "absent", step.absent, at) ||
          !r.integer(f, "value", step.value, at, !step.absent) ||
          !r.integer(f, "noise", step.noise, at))
        return false;
      if (!(step.at >= 0.0 && std::isfinite(step.at)))
        return r.fail(at + ".at", "must be a number of seconds, 0 or more");
      // Tests the spec's default as well when "value" was left out for an absent frame.
      if (step.value < 0 || step.value > 255) return r.fail(at + ".value", "must lie in 0..255");
      if (step.noise < 0 || step.noise > 255) return r.fail(at + ".noise", "must lie in 0..255");
      c.frames.push_back(step);
    }
  }
  return true;
}

}  // namespace

bool parseScenario(std::string_view text, Scenario& scenario, std::string& error) {
  error.clear();
  // Emptied first, so a reused object keeps nothing from an earlier parse. After a failure it may
  // hold the displays and cameras parsed so far, so use it only when the result is true.
  scenario = Scenario{};
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is tested
  // below.
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  Reader r(error);
  if (root.is_discarded()) return r.fail("scenario", "not valid JSON");
  if (!root.is_object()) return r.fail("scenario", "must be a JSON object");
  const json* displays = nullptr;
  const json* cameras = nullptr;
  if (!r.keys(root, kScenarioKeys, "scenario") ||
      !r.array(root, "displays", displays, "scenario") ||
      !r.array(root, "cameras", cameras, "scenario"))
    return false;
  if (displays) {
    for (std::size_t i = 0; i < displays->size(); ++i) {
      DisplaySpec d;
      if (!parseDisplay(r, (*displays)[i], d, "displays[" + std::to_string(i) + "]")) return false;
      scenario.displays.push_back(std::move(d));
    }
  }
  if (cameras) {
    for (std::size_t i = 0; i < cameras->size(); ++i) {
      CameraSpec c;
      if (!parseCamera(r, (*cameras)[i], c, "cameras[" + std::to_string(i) + "]")) return false;
      scenario.cameras.push_back(std::move(c));
    }
  }
  return true;
}

// Built directly, without parseScenario, so none of the checks above run on it. Whoever edits
// these values must keep to the same rules by hand, such as current within min..max.
Scenario builtinScenario() {
  Scenario s;
  s.displays.push_back({65537, false, false, {{1281, L"Sim Monitor A", 0, 50, 100, false}}});
  s.displays.push_back({65538, false, false, {{1282, L"Sim Monitor B", 0, 50, 100, false}}});
  CameraSpec camera;
  camera.name = "Sim Camera";
  camera.sizes = {{640, 480}, {320, 240}, {160, 120}};
  camera.fps = {5.0};
  // Light that dims and brightens again over a minute, then stays bright.
  const int levels[] = {200, 170, 140, 110, 80, 60, 80, 110, 140, 170, 200, 220};
  // One step each 5 seconds, from 0 to 55: i = 3 gives level 110 at 15 s. The count of 12 must
  // match the length of `levels`.
  for (int i = 0; i < 12; ++i) camera.frames.push_back({5.0 * i, levels[i]});
  camera.videoProcAmp[6] = {0, 1, 1, 1, 2};
  camera.videoProcAmp[7] = {2800, 6500, 10, 4600, 1};
  camera.cameraControl[4] = {-13, -1, 1, -6, 1};
  s.cameras.push_back(std::move(camera));
  return s;
}

const Scenario& processScenario() {
  constexpr std::size_t kMaxScenarioBytes = 16 * 1024 * 1024;
  // Built at the first call and kept for the life of the process. Later changes to the environment
  // or the file have no effect, and the language makes concurrent first calls wait for one
  // initialization.
  static const Scenario scenario = [] {
    const char* path = std::getenv("SOLMIRA_SIM");
    if (!path || !*path) return builtinScenario();
    Scenario s;
    std::string text, error;
    // Does not return, so the code after a call runs only with good data. It prints `error` as it
    // stands at the call, so the reason must be set before.
    const auto refuse = [&] {
      std::fprintf(stderr, "solmira-sim: scenario %s: %s\n", path, error.c_str());
      std::exit(2);
    };
    if (!readRegularFile(path, kMaxScenarioBytes, text, error) || !parseScenario(text, s, error))
      refuse();
    // An image path is taken relative to the scenario file. Each image is read once now,
    // so a malformed one is refused here rather than found when its camera is set up.
    const std::string file(path);
    // With no slash in the scenario path, relative image paths stay as written and resolve against
    // the current folder. With /tmp/t/s.json, the image a.ppm becomes /tmp/t/a.ppm.
    const auto slash = file.find_last_of('/');
    for (std::size_t i = 0; i < s.cameras.size(); ++i) {
      auto& camera = s.cameras[i];
      if (camera.image.empty()) continue;
      if (camera.image[0] != '/' && slash != std::string::npos)
        camera.image = file.substr(0, slash + 1) + camera.image;
      // The decoded pixels are dropped after the check; the scenario keeps only the resolved path.
      PpmImage image;
      std::string reason;
      if (!readPpm(camera.image, image, reason)) {
        error = "cameras[" + std::to_string(i) + "].image: " + camera.image + ": " + reason;
        refuse();
      }
    }
    return s;
  }();
  return scenario;
}

}  // namespace platform::sim
