// DDC/CI displays through libddcutil. The library is loaded at first use, so that the
// messages it prints while it loads and detects displays can be sent to standard error:
// standard output carries only the program's own lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct DdcDisplay {
  int i2cBus = -1;                 // -1 for a display not reached over I2C (USB)
  std::vector<std::uint8_t> edid;  // the base block ddcutil read from the display
  std::string modelName;
  void* ref = nullptr;  // the library's display reference, valid for the process
};

class DdcutilDisplays {
 public:
  // The library's file name; tests load a double of it.
  explicit DdcutilDisplays(std::string library = "libddcutil.so.4");
  ~DdcutilDisplays();
  DdcutilDisplays(const DdcutilDisplays&) = delete;
  DdcutilDisplays& operator=(const DdcutilDisplays&) = delete;

  // The displays that answer DDC/CI, detected once; empty when the library is missing.
  const std::vector<DdcDisplay>& displays();

  // An open session with a display, or null when it can't be opened (already open,
  // locked by another program, gone). Never waits for a lock.
  void* open(const DdcDisplay& display);
  void close(void* session);

  // VCP feature 0x10 (luminance): its current value and maximum.
  bool readBrightness(void* session, std::uint32_t& current, std::uint32_t& maximum);
  bool setBrightness(void* session, std::uint32_t value);

 private:
  bool load();

  struct Api;
  std::string m_library;
  std::unique_ptr<Api> m_api;
  bool m_detected = false;
  std::vector<DdcDisplay> m_displays;
};

}  // namespace platform
