#include "platform/monitors/linux/ddcutil.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/os/fd.h"
#include "platform/os/report.h"
#include "platform/os/retry.h"

namespace platform {

namespace {

constexpr DDCA_Vcp_Feature_Code kLuminance = 0x10;

// While alive, whatever is written to file descriptor 1 goes to descriptor 2. libddcutil
// prints on standard output while it loads, before any of its settings can be made.
class StdoutToStderr {
 public:
  StdoutToStderr() : m_saved(::fcntl(1, F_DUPFD_CLOEXEC, 3)) {
    std::fflush(stdout);
    if (m_saved && os::retryOnEintr([] { return ::dup2(2, 1); }) < 0) m_saved.reset();
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (m_saved) os::retryOnEintr([this] { return ::dup2(m_saved.get(), 1); });
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  os::Fd m_saved;  // the program's standard output
};

}  // namespace

// The functions used, typed from the installed header.
struct DdcutilDisplays::Api {
  decltype(&ddca_set_fout) setFout = nullptr;
  decltype(&ddca_set_ferr) setFerr = nullptr;
  decltype(&ddca_enable_verify) enableVerify = nullptr;
  decltype(&ddca_get_display_info_list2) getDisplayInfoList2 = nullptr;
  decltype(&ddca_free_display_info_list) freeDisplayInfoList = nullptr;
  decltype(&ddca_open_display2) openDisplay2 = nullptr;
  decltype(&ddca_close_display) closeDisplay = nullptr;
  decltype(&ddca_get_non_table_vcp_value) getNonTableVcpValue = nullptr;
  decltype(&ddca_set_non_table_vcp_value) setNonTableVcpValue = nullptr;
  decltype(&ddca_rc_name) rcName = nullptr;
  decltype(&ddca_rc_desc) rcDesc = nullptr;
};

DdcutilDisplays::DdcutilDisplays(const std::string& library)
    : m_library("ddcutil", {library.c_str()}) {}

// The library stays loaded: it keeps state (and may keep threads) for the process.
DdcutilDisplays::~DdcutilDisplays() = default;

bool DdcutilDisplays::load() {
  auto api = std::make_unique<Api>();
  if (!m_library.bind(
          {os::symbol(api->setFout, "ddca_set_fout"), os::symbol(api->setFerr, "ddca_set_ferr"),
           os::symbol(api->enableVerify, "ddca_enable_verify"),
           os::symbol(api->getDisplayInfoList2, "ddca_get_display_info_list2"),
           os::symbol(api->freeDisplayInfoList, "ddca_free_display_info_list"),
           os::symbol(api->openDisplay2, "ddca_open_display2"),
           os::symbol(api->closeDisplay, "ddca_close_display"),
           os::symbol(api->getNonTableVcpValue, "ddca_get_non_table_vcp_value"),
           os::symbol(api->setNonTableVcpValue, "ddca_set_non_table_vcp_value"),
           os::symbol(api->rcName, "ddca_rc_name"), os::symbol(api->rcDesc, "ddca_rc_desc")}))
    return false;
  // Messages of this thread, normal and error alike, go to standard error. A set is not
  // read back: its result is not looked at, and a read-back doubles the bus traffic.
  api->setFout(stderr);
  api->setFerr(stderr);
  api->enableVerify(false);
  m_api = std::move(api);
  return true;
}

// "ddcutil: <call>: <status name>: <status text>", and whether the call succeeded.
bool DdcutilDisplays::succeeded(const char* call, int status) const {
  if (status == DDCRC_OK) return true;
  const char* name = m_api->rcName(status);
  const char* text = m_api->rcDesc(status);
  os::reportFailure("ddcutil", call,
                    (name ? std::string(name) : "status " + std::to_string(status)) + ": " +
                        (text ? text : "unknown status code"));
  return false;
}

const std::vector<DdcDisplay>& DdcutilDisplays::displays() {
  if (m_detected) return m_displays;
  m_detected = true;
  // Detection may print from threads of the library's own, so the whole of it runs with
  // standard output sent to standard error.
  StdoutToStderr redirect;
  if (!load()) return m_displays;
  DDCA_Display_Info_List* list = nullptr;
  if (!succeeded("ddca_get_display_info_list2", m_api->getDisplayInfoList2(false, &list)) || !list)
    return m_displays;
  for (int i = 0; i < list->ct; ++i) {
    const DDCA_Display_Info& info = list->info[i];
    DdcDisplay display;
    display.i2cBus = info.path.io_mode == DDCA_IO_I2C ? info.path.path.i2c_busno : -1;
    display.edid.assign(info.edid_bytes, info.edid_bytes + sizeof info.edid_bytes);
    display.ref = DdcDisplayRef(info.dref);
    m_displays.push_back(std::move(display));
  }
  m_api->freeDisplayInfoList(list);
  return m_displays;
}

DdcSession DdcutilDisplays::open(const DdcDisplay& display) {
  if (!m_api || !display.ref) return {};
  DDCA_Display_Handle handle = nullptr;
  if (!succeeded("ddca_open_display2", m_api->openDisplay2(display.ref.get(), false, &handle)))
    return {};
  return DdcSession(handle);
}

void DdcutilDisplays::close(DdcSession session) {
  if (m_api && session) succeeded("ddca_close_display", m_api->closeDisplay(session.get()));
}

bool DdcutilDisplays::readBrightness(DdcSession session, std::uint32_t& current,
                                     std::uint32_t& maximum) {
  if (!m_api || !session) return false;
  DDCA_Non_Table_Vcp_Value value{};
  if (!succeeded("ddca_get_non_table_vcp_value",
                 m_api->getNonTableVcpValue(session.get(), kLuminance, &value)))
    return false;
  maximum = static_cast<std::uint32_t>(value.mh << 8 | value.ml);
  current = static_cast<std::uint32_t>(value.sh << 8 | value.sl);
  return true;
}

bool DdcutilDisplays::setBrightness(DdcSession session, std::uint32_t value) {
  if (!m_api || !session || value > 0xFFFF) return false;
  return succeeded(
      "ddca_set_non_table_vcp_value",
      m_api->setNonTableVcpValue(session.get(), kLuminance, static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value & 0xFF)));
}

}  // namespace platform
