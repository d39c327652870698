// Setting a backlight through systemd-logind, which lets the user of a session set the
// devices of its seat without write access to sysfs.
#pragma once

#include <cstdint>
#include <string>

struct sd_bus;

namespace platform {

class LogindBrightness {
 public:
  // An empty address is the system bus, where logind lives; a test gives the address
  // of a bus of its own.
  explicit LogindBrightness(std::string busAddress = {});
  ~LogindBrightness();
  LogindBrightness(const LogindBrightness&) = delete;
  LogindBrightness& operator=(const LogindBrightness&) = delete;

  // Session.SetBrightness(subsystem, name, value) on the caller's session. True when
  // logind answered without an error.
  bool setBrightness(const char* subsystem, const std::string& name, std::uint32_t value);

 private:
  bool connect();

  std::string m_address;
  sd_bus* m_bus = nullptr;
};

}  // namespace platform
