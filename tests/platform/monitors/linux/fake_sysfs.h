// A sysfs tree of the test's own, laid out as the kernel lays out class/drm and
// class/backlight: connector directories with status, edid and modes, I2C adapters as
// "ddc" links or i2c-<N> children, backlight devices as links into their parents.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// A 128-byte EDID base block: header, one detailed timing, then the given name as a
// display-product-name descriptor (none when empty) in descriptor slot `nameSlot`, and
// a serial-number descriptor, so the parser has to pick the right one.
inline std::vector<std::uint8_t> makeEdid(const std::string& name, int nameSlot = 1) {
  std::vector<std::uint8_t> e(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  e[8] = 0x10;  // manufacturer and product bytes, so EDIDs differ by name
  e[9] = 0xAC;
  for (std::size_t i = 0; i < name.size() && i < 4; ++i)
    e[12 + i] = static_cast<std::uint8_t>(name[i]);
  const int offsets[4] = {54, 72, 90, 108};
  // Slot 0: a detailed timing (nonzero pixel clock).
  e[54] = 0x56;
  e[55] = 0x5E;
  auto text = [&](int slot, std::uint8_t tag, const std::string& s) {
    std::uint8_t* d = e.data() + offsets[slot];
    std::fill(d, d + 18, 0);
    d[3] = tag;
    std::size_t i = 0;
    for (; i < s.size() && i < 13; ++i) d[5 + i] = static_cast<std::uint8_t>(s[i]);
    if (i < 13) d[5 + i++] = 0x0A;
    for (; i < 13; ++i) d[5 + i] = 0x20;
  };
  text(nameSlot == 2 ? 3 : 2, 0xFF, "SN12345");
  if (!name.empty()) text(nameSlot, 0xFC, name);
  return e;
}

struct FakeConnector {
  std::string directory = {};  // "card0-eDP-1"
  std::string status = "connected";
  std::vector<std::uint8_t> edid = {};  // empty: an empty edid file
  std::string modes = "1920x1080\n";
  int ddcBus = -1;                     // a "ddc" link to i2c-<N>
  std::vector<int> adapterBuses = {};  // i2c-<N> directories under the connector
};

struct FakeBacklight {
  std::string name = {};
  std::string type = "raw";
  std::string connector = {};  // the connector it is registered under; empty: a platform device
  unsigned max = 255;
  unsigned brightness = 100;
  std::optional<unsigned> actual = {};  // actual_brightness, when the driver has one
};

class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "solmira-sysfs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
    m_root = pattern;
    std::filesystem::create_directories(m_root / "class/drm");
    std::filesystem::create_directories(m_root / "class/backlight");
    std::filesystem::create_directories(m_root / "devices/platform");
  }
  ~FakeSysfs() {
    std::error_code ignored;
    std::filesystem::permissions(m_root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_root, ignored);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  std::string root() const { return m_root.string(); }

  void add(const FakeConnector& c) {
    const auto dir = m_root / "class/drm" / c.directory;
    std::filesystem::create_directories(dir);
    write(dir / "status", c.status + "\n");
    write(dir / "edid", std::string(c.edid.begin(), c.edid.end()));
    write(dir / "modes", c.modes);
    if (c.ddcBus >= 0) {
      const auto adapter = m_root / "devices" / ("i2c-" + std::to_string(c.ddcBus));
      std::filesystem::create_directories(adapter);
      std::filesystem::create_directory_symlink(adapter, dir / "ddc");
    }
    for (const int bus : c.adapterBuses)
      std::filesystem::create_directories(dir / ("i2c-" + std::to_string(bus)));
  }

  void add(const FakeBacklight& b) {
    const auto dir = b.connector.empty() ? m_root / "devices/platform" / b.name
                                         : m_root / "class/drm" / b.connector / b.name;
    std::filesystem::create_directories(dir);
    write(dir / "type", b.type + "\n");
    write(dir / "max_brightness", std::to_string(b.max) + "\n");
    write(dir / "brightness", std::to_string(b.brightness) + "\n");
    if (b.actual) write(dir / "actual_brightness", std::to_string(*b.actual) + "\n");
    std::filesystem::create_directory_symlink(dir, m_root / "class/backlight" / b.name);
  }

  void setStatus(const std::string& connector, const std::string& status) {
    write(m_root / "class/drm" / connector / "status", status + "\n");
  }

  // What was written to a backlight's brightness file.
  std::string brightness(const std::string& device) const {
    std::ifstream in(m_root / "class/backlight" / device / "brightness");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void chmod(const std::string& relative, mode_t mode) {
    ASSERT_EQ(::chmod((m_root / relative).c_str(), mode), 0) << relative;
  }

  void remove(const std::string& relative) { std::filesystem::remove(m_root / relative); }

 private:
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::filesystem::path m_root;
};

}  // namespace testsupport
