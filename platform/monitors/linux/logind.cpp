#include "platform/monitors/linux/logind.h"

#include <systemd/sd-bus.h>

#include "platform/os/library.h"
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

// The sd-bus functions used, typed from the installed header. libsystemd is opened on the
// first call that needs the bus: a run that never sets a backlight through logind (a
// one-shot on DDC/CI monitors, sensor mode without a backlight) does not load it and the
// libraries it pulls in.
struct SdBus {
  decltype(&sd_bus_open_system) openSystem = nullptr;
  decltype(&sd_bus_new) create = nullptr;
  decltype(&sd_bus_set_address) setAddress = nullptr;
  decltype(&sd_bus_set_bus_client) setBusClient = nullptr;
  decltype(&sd_bus_start) start = nullptr;
  decltype(&sd_bus_is_open) isOpen = nullptr;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;
  decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_unref) messageUnref = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_error_is_set) errorIsSet = nullptr;
  decltype(&sd_bus_error_free) errorFree = nullptr;
  bool bound = false;
};

// The bound functions, or nullptr when libsystemd cannot be loaded (reported once).
const SdBus* sdBus() {
  static os::Library library("logind", {"libsystemd.so.0"});
  static const SdBus api = [] {
    SdBus a;
    a.bound = library.bind(
        {os::symbol(a.openSystem, "sd_bus_open_system"), os::symbol(a.create, "sd_bus_new"),
         os::symbol(a.setAddress, "sd_bus_set_address"),
         os::symbol(a.setBusClient, "sd_bus_set_bus_client"), os::symbol(a.start, "sd_bus_start"),
         os::symbol(a.isOpen, "sd_bus_is_open"),
         os::symbol(a.flushCloseUnref, "sd_bus_flush_close_unref"),
         os::symbol(a.newMethodCall, "sd_bus_message_new_method_call"),
         os::symbol(a.append, "sd_bus_message_append"),
         os::symbol(a.messageUnref, "sd_bus_message_unref"), os::symbol(a.call, "sd_bus_call"),
         os::symbol(a.errorIsSet, "sd_bus_error_is_set"),
         os::symbol(a.errorFree, "sd_bus_error_free")});
    return a;
  }();
  return api.bound ? &api : nullptr;
}

}  // namespace

LogindBrightness::LogindBrightness(std::string busAddress) : m_address(std::move(busAddress)) {}

// A bus is only ever opened through the loaded library, so it is there to close it.
LogindBrightness::~LogindBrightness() {
  if (m_bus) sdBus()->flushCloseUnref(m_bus);
}

bool LogindBrightness::connect() {
  const SdBus* api = sdBus();
  if (!api) return false;
  if (m_bus && api->isOpen(m_bus) > 0) return true;
  if (m_bus) m_bus = api->flushCloseUnref(m_bus);

  sd_bus* bus = nullptr;
  int r = 0;
  if (m_address.empty()) {
    r = api->openSystem(&bus);
  } else {
    r = api->create(&bus);
    if (r >= 0) r = api->setAddress(bus, m_address.c_str());
    if (r >= 0) r = api->setBusClient(bus, 1);
    if (r >= 0) r = api->start(bus);
  }
  if (r < 0) {
    if (bus) api->flushCloseUnref(bus);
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
  const SdBus* api = sdBus();
  sd_bus_message* call = nullptr;
  int r =
      api->newMethodCall(m_bus, &call, kService, kSessionPath, kSessionInterface, "SetBrightness");
  if (r >= 0) r = api->append(call, "ssu", subsystem, name.c_str(), value);
  if (r < 0) {
    api->messageUnref(call);
    os::reportFailure("logind", "SetBrightness", os::errnoText(-r));
    return false;
  }
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  r = api->call(m_bus, call, kCallTimeoutUsec, &error, &reply);
  // logind's refusal, or the bus's reason when no answer came.
  if (r < 0)
    os::reportFailure("logind", "SetBrightness",
                      api->errorIsSet(&error) && error.message ? error.message : os::errnoText(-r));
  api->errorFree(&error);
  api->messageUnref(reply);
  api->messageUnref(call);
  return r >= 0;
}

}  // namespace platform
