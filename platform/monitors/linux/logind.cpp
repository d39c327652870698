#include "platform/monitors/linux/logind.h"

#include <systemd/sd-bus.h>

#include "platform/os/report.h"

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
// "auto" is the caller's session or, for a process outside any session (a user
// service), the user's graphical session.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/auto";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// logind answers at once; a bus that does not answer must not hold up the program.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

}  // namespace

LogindBrightness::LogindBrightness(std::string busAddress) : m_address(std::move(busAddress)) {}

LogindBrightness::~LogindBrightness() {
  if (m_bus) sd_bus_flush_close_unref(m_bus);
}

bool LogindBrightness::connect() {
  if (m_bus && sd_bus_is_open(m_bus) > 0) return true;
  if (m_bus) m_bus = sd_bus_flush_close_unref(m_bus);

  sd_bus* bus = nullptr;
  int r = 0;
  if (m_address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, m_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    if (bus) sd_bus_flush_close_unref(bus);
    os::reportFailure("logind", m_address.empty() ? "system bus" : "bus " + m_address,
                      os::errnoText(-r));
    return false;
  }
  m_bus = bus;
  return true;
}

bool LogindBrightness::setBrightness(const char* subsystem, const std::string& name,
                                     std::uint32_t value) {
  if (!connect()) return false;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(m_bus, &call, kService, kSessionPath, kSessionInterface,
                                         "SetBrightness");
  if (r >= 0) r = sd_bus_message_append(call, "ssu", subsystem, name.c_str(), value);
  if (r < 0) {
    sd_bus_message_unref(call);
    os::reportFailure("logind", "SetBrightness", os::errnoText(-r));
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(m_bus, call, kCallTimeoutUsec, &error, &reply);
  // logind's refusal, or the bus's reason when no answer came.
  if (r < 0)
    os::reportFailure(
        "logind", "SetBrightness",
        sd_bus_error_is_set(&error) && error.message ? error.message : os::errnoText(-r));
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r >= 0;
}

}  // namespace platform
