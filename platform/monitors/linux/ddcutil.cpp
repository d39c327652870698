#include "platform/monitors/linux/ddcutil.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/monitors/linux/ddcutil_v2.h"
#include "platform/os/fd.h"
#include "platform/os/report.h"
#include "platform/os/retry.h"

namespace platform {

namespace {

constexpr DDCA_Vcp_Feature_Code kLuminance = 0x10;

// While alive, whatever is written to file descriptor 1 goes to descriptor 2. libddcutil
// prints on standard output while it loads, before any of its settings can be made (1.4
// reads its configuration file then), and from threads of its own while it detects
// displays (2.x detects on several buses at once), whose output is not this thread's.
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

// The display's bus, EDID and reference from either generation's record.
template <class Info>
DdcDisplay displayOf(const Info& info, bool overI2c) {
  DdcDisplay display;
  display.i2cBus = overI2c ? info.path.path.i2c_busno : -1;
  display.edid.assign(info.edid_bytes, info.edid_bytes + sizeof info.edid_bytes);
  display.ref = DdcDisplayRef(info.dref);
  display.dispno = info.dispno;
  return display;
}

// libddcutil's numbers for a display it lists without a display number.
constexpr int kDispnoPhantom = -2;  // another path to a display listed already
constexpr int kDispnoRemoved = -3;  // gone since detection

// The N of a file name ending in ".so.N", or -1.
int sonameNumber(std::string_view file) {
  const std::size_t at = file.rfind(".so.");
  if (at == std::string_view::npos || at + 4 == file.size()) return -1;
  int number = 0;
  for (const char c : file.substr(at + 4)) {
    if (c < '0' || c > '9' || number > 1000) return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

// A note that names an option list with nothing in it ("libddcutil: Options passed from
// client: "): 2.x writes these on every start, and they say nothing.
bool emptyNote(const char* note) {
  std::string_view text(note);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text.ends_with(':');
}

// Frees what ddca_init2 returned in its message list.
void freeMessages(char** messages) {
  if (!messages) return;
  for (char** m = messages; *m; ++m) std::free(*m);
  std::free(messages);
}

}  // namespace

// The functions used, typed from the installed header where both generations agree.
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
  // Since 1.2; bound when present, so that a library without it still serves.
  decltype(&ddca_redetect_displays) redetectDisplays = nullptr;
  decltype(&ddca_get_error_detail) getErrorDetail = nullptr;
  decltype(&ddca_free_error_detail) freeErrorDetail = nullptr;
  // 2.x only: one of the two.
  ddcutil2::Init2* init2 = nullptr;
  ddcutil2::Init* init = nullptr;
  int major = 1;  // the library's generation: 1 (1.4) or 2
};

DdcutilDisplays::DdcutilDisplays(std::vector<std::string> libraries)
    : m_library("ddcutil", std::move(libraries)) {}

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
  // The generation is the file's: ddca_ddcutil_version() would tell it too, but 1.4.1
  // traces that call on standard error on every run.
  api->major = sonameNumber(m_library.loadedName()) >= 5 ? 2 : 1;
  m_library.bindIfPresent({os::symbol(api->redetectDisplays, "ddca_redetect_displays")});
  m_library.bindIfPresent({os::symbol(api->getErrorDetail, "ddca_get_error_detail"),
                           os::symbol(api->freeErrorDetail, "ddca_free_error_detail")});
  if (api->major >= 2 && !m_library.bindIfPresent({os::symbol(api->init2, "ddca_init2")}) &&
      !m_library.bind({os::symbol(api->init, "ddca_init")}))
    return false;
  m_api = std::move(api);
  if (m_api->major < 2 || initialise()) return true;
  m_api.reset();
  return false;
}

// 2.x reads the [libddcutil] section of the configuration file only when told to, and
// detects the displays then; a function called before it initialises the library
// without the file. The file's options are what 1.4 applies at load, so it is read; the
// library's notes on it ("Applying libddcutil options from ...") go to standard error,
// as 1.4 prints them. A file the library refuses is reported and left out, as 1.4 ignores
// an option string it can't parse. A library already initialised in this process (by an
// earlier backend) answers DDCRC_INVALID_OPERATION and is used as it is.
bool DdcutilDisplays::initialise() {
  const char* call = m_api->init2 ? "ddca_init2" : "ddca_init";
  const auto init = [this](ddcutil2::InitOptions options) {
    char** messages = nullptr;
    const DDCA_Status status =
        m_api->init2 ? m_api->init2(nullptr, ddcutil2::SyslogLevel::notSet, options, &messages)
                     : m_api->init(nullptr, ddcutil2::SyslogLevel::notSet, options);
    for (char** m = messages; m && *m; ++m)
      if (!emptyNote(*m)) std::fprintf(stderr, "%s\n", *m);
    freeMessages(messages);
    return status;
  };
  const DDCA_Status status = init(ddcutil2::kInitNone);
  if (status == DDCRC_OK || status == DDCRC_INVALID_OPERATION) return true;
  succeeded(call, status);
  return succeeded(call, init(ddcutil2::kInitDisableConfigFile));
}

int DdcutilDisplays::generation() const {
  if (!m_api) return 0;
  return m_api->major;
}

std::string DdcutilDisplays::statusText(int status) const {
  const char* name = m_api ? m_api->rcName(status) : nullptr;
  const char* text = m_api ? m_api->rcDesc(status) : nullptr;
  return (name ? std::string(name) : "status " + std::to_string(status)) + ": " +
         (text ? text : "unknown status code");
}

// "ddcutil: <call>: <status name>: <status text>", and whether the call succeeded.
bool DdcutilDisplays::succeeded(const char* call, int status) const {
  if (status == DDCRC_OK) return true;
  os::reportFailure("ddcutil", call, statusText(status));
  return false;
}

const std::vector<DdcDisplay>& DdcutilDisplays::displays() {
  if (m_detected) return m_displays;
  m_detected = true;
  // Detection may print from threads of the library's own, so the whole of it runs with
  // standard output sent to standard error.
  StdoutToStderr redirect;
  if (load()) list();
  return m_displays;
}

bool DdcutilDisplays::redetect() {
  if (!detected() || !m_api->redetectDisplays) return false;
  StdoutToStderr redirect;
  // Whatever the outcome, the earlier references may be gone: the list is taken anew.
  const bool ok = succeeded("ddca_redetect_displays", m_api->redetectDisplays());
  m_displays.clear();
  m_invalid.clear();
  list();
  return ok;
}

void DdcutilDisplays::list() {
  DDCA_Display_Info_List* list = nullptr;
  // The invalid displays too: those whose EDID answered but whose DDC/CI did not, so that
  // the monitors that cannot be reached can be told apart from those not there.
  if (!succeeded("ddca_get_display_info_list2", m_api->getDisplayInfoList2(true, &list)) || !list)
    return;
  // The same list in each generation's record layout; I2C is mode 0 in both.
  for (int i = 0; i < ddcutil2::countOf(list); ++i) {
    DdcDisplay display;
    if (m_api->major >= 2) {
      const auto& info = *ddcutil2::infoAt<ddcutil2::DisplayInfo>(list, i);
      display = displayOf(info, info.path.io_mode == ddcutil2::IoMode::i2c);
    } else {
      const auto& info = *ddcutil2::infoAt<ddcutil2::DisplayInfo1>(list, i);
      display = displayOf(info, static_cast<int>(info.path.io_mode) == 0);
    }
    if (display.dispno > 0)
      m_displays.push_back(std::move(display));
    else if (display.dispno != kDispnoPhantom && display.dispno != kDispnoRemoved)
      m_invalid.push_back(std::move(display));
  }
  m_api->freeDisplayInfoList(list);
}

DdcSession DdcutilDisplays::open(const DdcDisplay& display, int* status) {
  if (status) *status = DDCRC_OK;
  if (!m_api || !display.ref) {
    if (status) *status = DDCRC_INVALID_DISPLAY;
    return {};
  }
  DDCA_Display_Handle handle = nullptr;
  const DDCA_Status result = m_api->openDisplay2(display.ref.get(), false, &handle);
  if (status) *status = result;
  if (!succeeded("ddca_open_display2", result)) return {};
  return DdcSession(handle);
}

int DdcutilDisplays::whyInvalid(const DdcDisplay& display) {
  if (!m_api || !display.ref || m_api->major >= 2) return DDCRC_INVALID_DISPLAY;
  StdoutToStderr redirect;
  DDCA_Display_Handle handle = nullptr;
  DDCA_Status status = m_api->openDisplay2(display.ref.get(), false, &handle);
  if (status != DDCRC_OK) return status;
  DDCA_Non_Table_Vcp_Value value{};
  status = m_api->getNonTableVcpValue(handle, kLuminance, &value);
  // A read retried to no avail: what its last try met says more than "too many retries".
  if (status == DDCRC_RETRIES && m_api->getErrorDetail && m_api->freeErrorDetail) {
    if (DDCA_Error_Detail* detail = m_api->getErrorDetail()) {
      if (detail->cause_ct > 0 && detail->causes[detail->cause_ct - 1])
        status = detail->causes[detail->cause_ct - 1]->status_code;
      m_api->freeErrorDetail(detail);
    }
  }
  m_api->closeDisplay(handle);
  return status == DDCRC_OK ? DDCRC_INVALID_DISPLAY : status;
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
