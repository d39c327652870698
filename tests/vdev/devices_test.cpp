/*
 * Checks two things: how the device list is read, and how a written brightness file is reconciled
 * with the shared state. The first group feeds JSON text through a helper to the parser and
 * compares the returned error string, with an empty string meaning success. The second builds a
 * small sysfs tree in the temporary directory and a matching state by hand, then alternates writes
 * to the file with reviews of it. There each step starts from the level and file the previous one
 * left, so the order of the steps is part of the test.
 */
#include "tests/vdev/devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vdev/backlight.h"
#include "tests/vdev/common.h"

namespace vdev {
namespace {

namespace fs = std::filesystem;

// Only the error survives; the state and devices are dropped. Text that is not JSON at all throws
// from nlohmann's parse instead of coming back as an error string.
std::string parse(const std::string& text) {
  auto state = std::make_unique<State>();
  Devices devices;
  return parseDevices(nlohmann::json::parse(text), *state, devices);
}

TEST(DeviceKeys, EachLevelRefusesAKeyNoParserReads) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A key is judged by the level it stands at: "name" is fine on a connector but refused on a
  // branch. Indices count from 0, so the fault in the second branch is reported as branches[1]. A
  // VCP code appears in quotes in the path, a control's name does not.
  const Case cases[] = {
      {R"({"connector": []})", "connector: unknown key"},
      {R"({"connectors": [{"name": "DP-1", "ddc": {"replyDelay": 40}}]})",
       "connectors[0].ddc.replyDelay: unknown key"},
      {R"({"connectors": [{"name": "DP-1"}, {"name": "DP-2", "bus": 4}]})",
       "connectors[1].bus: unknown key"},
      {R"({"connectors": [{"name": "DP-1", "edid": {"vendor": "DEL"}}]})",
       "connectors[0].edid.vendor: unknown key"},
      {R"({"connectors": [{"name": "DP-1", "ddc": {"vcp": {"16": {"current": 1, "max": 9,
          "min": 0}}}}]})",
       "connectors[0].ddc.vcp.\"16\".min: unknown key"},
      {R"({"connectors": [{"name": "eDP-1", "backlight": {"maximum": 100}}]})",
       "connectors[0].backlight.maximum: unknown key"},
      {R"({"connectors": [{"name": "DP-1", "branches": [{"i2cBus": 9}, {"name": "x"}]}]})",
       "connectors[0].branches[1].name: unknown key"},
      {R"({"connectors": [{"name": "DP-1", "branches": [{"ddc": {"faults": "nak"}}]}]})",
       "connectors[0].branches[0].ddc.faults: unknown key"},
      {R"({"connectors": [{"name": "DP-1", "branches": [{"edid": {"serial": "1", "week": 3}}]}]})",
       "connectors[0].branches[0].edid.week: unknown key"},
      {R"({"cameras": [{"name": "Cam", "rates": [30]}]})", "cameras[0].rates: unknown key"},
      {R"({"cameras": [{}, {"frames": [{"at": 0, "level": 3}]}]})",
       "cameras[1].frames[0].level: unknown key"},
      {R"({"cameras": [{"modes": [{"format": "YUYV", "sizes": [[640, 480]]}]}]})",
       "cameras[0].modes[0].sizes: unknown key"},
      {R"({"cameras": [{"controls": {"saturation": {"min": 0, "max": 9, "value": 1,
          "maximum": 9}}}]})",
       "cameras[0].controls.saturation.maximum: unknown key"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.json), c.error) << c.json;
}

TEST(DeviceKeys, TakesEveryKeyTheParsersRead) {
  // Every key at every level, those of the newer parsers too (whose values this test does
  // not judge: only the key check runs).
  const nlohmann::json all = nlohmann::json::parse(R"({
    "i2cDev": true,
    "connectors": [{
      "card": 0, "name": "DP-1", "status": "connected", "i2cBus": 3,
      "edid": {"manufacturer": "DEL", "product": 1, "name": "A", "serial": "B"},
      "ddc": {"vcp": {"16": {"current": 1, "max": 9}}, "replyDelayMs": 0, "fault": "none",
              "setRecoveryMs": 50, "faultEvery": 2, "permission": "denied",
              "changes": [{"at": 5, "current": 3}]},
      "backlight": {"name": "intel_backlight", "max": 9, "current": 1, "writable": true},
      "branches": [{"i2cBus": 4, "edid": "00ffffffffffff00", "ddc": {"fault": "nak"}}]}],
    "cameras": [{
      "index": 0, "name": "Cam", "formats": ["YUYV"], "sizes": [[640, 480]], "fps": [30],
      "frames": [{"at": 0, "value": 1}, {"at": 1, "unplug": true}, {"at": 2, "image": "a.ppm"}],
      "controls": {"exposure_auto": 3, "saturation": {"min": 0, "max": 9, "step": 1,
                   "value": 1, "default": 1}, "power_line_frequency": {"value": 1, "items": [0, 1]}},
      "busy": false, "modes": [{"format": "MJPG", "size": [640, 480], "fps": [30]}],
      "jitterMs": 3, "huffman": false, "permission": "denied"}]})");
  // Calls the key check directly because parsing would also judge values: the branch's EDID of 16
  // hex digits is 8 bytes, and rawEdid takes only multiples of 128.
  EXPECT_EQ(unknownDeviceKey(all), "");
}

TEST(DeviceKeys, TheRepositorysDevicesFilesParse) {
  for (const char* name : {"example.json", "empty.json"}) {
    std::ifstream in(fs::path(SOLMIRA_VDEV_SOURCE_DIR) / name);
    // Stops here when the file is missing; going on would hand the JSON parser an empty text,
    // which throws.
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(parse(text.str()), "") << name;
  }
}

// The brightness file of one backlight in a tree of its own, as the supervisor reviews it.
class BacklightReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at once apart. Tests within one process get the
    // same path, so TearDown has to remove it.
    m_sys = fs::temp_directory_path() / ("vdev-backlight." + std::to_string(::getpid()));
    fs::create_directories(m_sys + "/class/backlight/panel");
    m_state = std::make_unique<State>();
    // parseDevices, which otherwise sets up the lock, is not used here.
    initLock(*m_state);
    m_state->backlightCount = 1;
    std::memcpy(m_state->backlights[0].name, "panel", 5);
    m_state->backlights[0].maximum = 1000;
    m_state->backlights[0].level = 400;
    // Both files start at the state's level of 400, so the first case's 700 counts as a change.
    put("brightness", "400\n");
    put("actual_brightness", "400\n");
  }
  void TearDown() override { fs::remove_all(m_sys); }

  void put(const std::string& file, const std::string& text) {
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is in the file before a review reads it. An append is therefore imitated by writing
    // both lines at once.
    std::ofstream(m_sys + "/class/backlight/panel/" + file) << text;
  }
  std::string get(const std::string& file) {
    std::stringstream text;
    text << std::ifstream(m_sys + "/class/backlight/panel/" + file).rdbuf();
    return text.str();
  }
  std::string m_sys;
  std::unique_ptr<State> m_state;
};

TEST_F(BacklightReviewTest, JournalsWhatNoCallSawOnceAndPutsBackWhatTheKernelRefuses) {
  struct Case {
    const char* written;
    const char* kept;  // the file afterwards
    const char* line;  // journalled, or ""
  };
  // Reordering these changes the results. After "1000" the level equals the maximum, so 1001 is
  // refused and the file goes back to 1000; after the appended 20, the malformed and empty writes
  // go back to 20.
  const Case cases[] = {
      {"700\n", "700\n", "backlight panel 700"},
      {"700\n", "700\n", ""},  // reviewed again: journalled already
      {"1000", "1000\n", "backlight panel 1000"},
      {"1001\n", "1000\n", "backlight panel refused 1001"},
      {"-5\n", "1000\n", "backlight panel refused -5"},
      {"1000\n20\n", "20\n", "backlight panel 20"},  // appended
      {"20\n20\n", "20\n", ""},                      // the same level appended
      {"12 34\n", "20\n", "backlight panel refused 12\\x2034"},
      {"", "20\n", ""},  // opened with O_TRUNC, nothing written
      {"0\n", "0\n", "backlight panel 0"},
  };
  for (const Case& c : cases) {
    put("brightness", c.written);
    std::vector<std::string> lines;
    reviewBacklight(*m_state, "panel", m_sys,
                    [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(get("brightness"), c.kept) << c.written;
    // Comparing the whole vector also catches a second line, or a line where none is due.
    EXPECT_EQ(lines, *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{})
        << c.written;
  }
  EXPECT_EQ(m_state->backlights[0].level, 0u);
  // The loop writes only the brightness file, so this 0 can only have come from the review.
  EXPECT_EQ(get("actual_brightness"), "0\n");
}

}  // namespace
}  // namespace vdev
