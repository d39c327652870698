#include "platform/monitors/linux/ddcutil.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/monitors/linux/ddc_waits.h"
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

// While alive, the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are held back from this
// thread: the program's other threads take them, or they wait until it ends. libddcutil
// 2.2 crashed (SIGSEGV inside ddca_init2) when one came while it initialised, which
// sensor mode does in its first half second.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &m_before);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t m_before;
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
constexpr int kDispnoPhantom = -2;    // another path to a display listed already
constexpr int kDispnoRemoved = -3;    // gone since detection
constexpr int kDispnoDdcFailed = -1;  // EDID read, DDC/CI did not answer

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

using Clock = std::chrono::steady_clock;

// Takes the lock on an open bus file, polling until `deadline`; false when it is held
// elsewhere all that time (or flock fails outright).
bool flockUntil(int fd, Clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

os::Fd openBus(int bus, int mode = O_RDONLY) {
  const std::string path = "/dev/i2c-" + std::to_string(bus);
  return os::Fd(
      os::retryOnEintr([&] { return ::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY); }));
}

}  // namespace

DdcOutcome ddcOutcomeOf(int status) {
  switch (status) {
    case DDCRC_OK:
      return DdcOutcome::ok;
    // The monitor was too slow for the wait (Null messages, no bytes, retries used up) or
    // its reply came garbled (as when another program talks on the bus meanwhile).
    case DDCRC_NULL_RESPONSE:
    case DDCRC_ALL_RESPONSES_NULL:
    case DDCRC_RETRIES:
    case DDCRC_ALL_TRIES_ZERO:
    case DDCRC_READ_ALL_ZERO:
    case DDCRC_DDC_DATA:
    case DDCRC_MULTI_PART_READ_FRAGMENT:
    case DDCRC_BAD_DATA:
    // Another thread or program has the display.
    case DDCRC_LOCKED:
    case ddcutil2::kFlocked:
    case -EBUSY:
    case -EAGAIN:
    case -EIO:
      return DdcOutcome::noReply;
    default:
      return DdcOutcome::failed;
  }
}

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
  // The sleep multiplier: 1.4's per thread, 2.x's per display; whichever is present.
  ddcutil2::SetSleepMultiplier* setSleepMultiplier = nullptr;
  ddcutil2::SetDisplaySleepMultiplier* setDisplaySleepMultiplier = nullptr;
  // 2.x only: one of the two.
  ddcutil2::Init2* init2 = nullptr;
  ddcutil2::Init* init = nullptr;
  int major = 1;  // the library's generation: 1 (1.4) or 2
};

DdcutilDisplays::DdcutilDisplays(std::vector<std::string> libraries)
    : m_library("ddcutil", std::move(libraries)) {}

// The library stays loaded: it keeps state (and may keep threads) for the process.
DdcutilDisplays::~DdcutilDisplays() = default;

bool DdcutilDisplays::bind() {
  m_bound = true;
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
  if (api->major >= 2)
    m_library.bindIfPresent(
        {os::symbol(api->setDisplaySleepMultiplier, "ddca_set_display_sleep_multiplier")});
  else
    m_library.bindIfPresent({os::symbol(api->setSleepMultiplier, "ddca_set_sleep_multiplier")});
  if (api->major >= 2 && !m_library.bindIfPresent({os::symbol(api->init2, "ddca_init2")}) &&
      !m_library.bind({os::symbol(api->init, "ddca_init")}))
    return false;
  m_api = std::move(api);
  return true;
}

bool DdcutilDisplays::load() {
  if (!m_bound) bind();
  if (!m_api) return false;
  if (m_api->major < 2 || initialise()) return true;
  m_api.reset();
  return false;
}

void DdcutilDisplays::prepare() {
  if (m_bound) return;
  StdoutToStderr redirect;
  bind();
}

void DdcutilDisplays::prepareThread() {
  if (!m_api) return;
  m_api->setFout(stderr);
  m_api->setFerr(stderr);
  m_api->enableVerify(false);
}

void DdcutilDisplays::detect() {
  const StopSignalsHeld held;
  if (load()) list();
}

void DdcutilDisplays::detectInBackground() {
  if (m_detected) return;
  m_detected = true;
  prepareThread();
  detect();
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
  // A longer wait for every bus's detection, when one is asked for.
  std::string options;
  if (m_detectionMultiplier > 1.0) {
    std::array<char, 32> number{};
    const auto end = std::to_chars(number.data(), number.data() + number.size() - 1,
                                   m_detectionMultiplier, std::chars_format::fixed, 2);
    options = "--sleep-multiplier " + std::string(number.data(), end.ptr);
  }
  const char* libopts = options.empty() ? nullptr : options.c_str();
  const auto init = [this, libopts](ddcutil2::InitOptions options) {
    char** messages = nullptr;
    const DDCA_Status status =
        m_api->init2 ? m_api->init2(libopts, ddcutil2::SyslogLevel::notSet, options, &messages)
                     : m_api->init(libopts, ddcutil2::SyslogLevel::notSet, options);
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

std::string DdcutilDisplays::statusName(int status) const {
  const char* name = m_api ? m_api->rcName(status) : nullptr;
  return name ? std::string(name) : "status " + std::to_string(status);
}

const std::vector<DdcDisplay>& DdcutilDisplays::displays() {
  if (m_detected) return m_displays;
  m_detected = true;
  // Detection may print from threads of the library's own, so the whole of it runs with
  // standard output sent to standard error.
  StdoutToStderr redirect;
  detect();
  return m_displays;
}

bool DdcutilDisplays::redetect() {
  if (!detected() || !m_api->redetectDisplays) return false;
  StdoutToStderr redirect;
  const StopSignalsHeld held;
  // Whatever the outcome, the earlier references may be gone: the list is taken anew.
  const bool ok = succeeded("ddca_redetect_displays", m_api->redetectDisplays());
  m_displays.clear();
  m_invalid.clear();
  list();
  return ok;
}

bool DdcutilDisplays::slowCandidate(const DdcDisplay& display,
                                    const std::vector<int>& buses) const {
  if (std::find(buses.begin(), buses.end(), display.i2cBus) == buses.end()) return false;
  // The library sets a display's multiplier on the record it makes when it opens the
  // bus: a bus it could not open has none to set.
  return display.dispno == kDispnoDdcFailed && display.i2cBus >= 0 &&
         m_detectionMultiplier < kDdcWaitSteps[kDdcWaitStepCount - 1] &&
         std::find(m_raisedBuses.begin(), m_raisedBuses.end(), display.i2cBus) ==
             m_raisedBuses.end() &&
         openBus(display.i2cBus, O_RDWR);
}

bool DdcutilDisplays::wouldDetectSlowAgain(const std::vector<int>& buses) const {
  if (!detected() || m_api->major < 2 || !m_api->setDisplaySleepMultiplier ||
      !m_api->redetectDisplays)
    return false;
  return std::any_of(m_invalid.begin(), m_invalid.end(),
                     [&](const DdcDisplay& display) { return slowCandidate(display, buses); });
}

bool DdcutilDisplays::detectSlowAgain(const std::vector<int>& buses) {
  if (!wouldDetectSlowAgain(buses)) return false;
  bool any = false;
  for (const DdcDisplay& display : m_invalid) {
    if (!slowCandidate(display, buses)) continue;
    if (m_api->setDisplaySleepMultiplier(display.ref.get(), kDdcWaitSteps[kDdcWaitStepCount - 1]) !=
        DDCRC_OK)
      continue;
    m_raisedBuses.push_back(display.i2cBus);
    any = true;
  }
  if (!any) return false;
  // The multiplier is kept for the bus, so the redetection uses it; the references of the
  // first detection are gone.
  StdoutToStderr redirect;
  succeeded("ddca_redetect_displays", m_api->redetectDisplays());
  m_displays.clear();
  m_invalid.clear();
  list();
  return true;
}

bool DdcutilDisplays::raised(int bus) const {
  return m_detectionMultiplier > 1.0 ||
         std::find(m_raisedBuses.begin(), m_raisedBuses.end(), bus) != m_raisedBuses.end();
}

std::vector<DdcBusLock> DdcutilDisplays::lockAllBuses() {
  std::vector<DdcBusLock> locks;
  if (m_api->major >= 2) return locks;
  std::vector<int> buses;
  if (DIR* dev = ::opendir("/dev")) {
    while (const dirent* entry = ::readdir(dev)) {
      const std::string_view name(entry->d_name);
      if (!name.starts_with("i2c-") || name.size() == 4 ||
          !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      buses.push_back(std::atoi(entry->d_name + 4));
    }
    ::closedir(dev);
  }
  std::sort(buses.begin(), buses.end());
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusWaitMs);
  for (const int bus : buses) {
    os::Fd fd = openBus(bus);
    // A bus this user may not open is one the library can't probe either.
    if (fd && flockUntil(fd.get(), deadline)) locks.emplace_back(std::move(fd));
  }
  return locks;
}

void DdcutilDisplays::list() {
  DDCA_Display_Info_List* list = nullptr;
  // The invalid displays too: those whose EDID answered but whose DDC/CI did not, so that
  // the monitors that cannot be reached can be told apart from those not there.
  {
    const std::vector<DdcBusLock> locks = lockAllBuses();
    if (!succeeded("ddca_get_display_info_list2", m_api->getDisplayInfoList2(true, &list)) || !list)
      return;
  }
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

// 2.x locks the bus against other programs while the display is open: a display another
// program has open is waited for, up to kBusWaitMs, polled (the library's own wait would
// be its configured one).
DdcSession DdcutilDisplays::open(const DdcDisplay& display, int* status, bool quiet) {
  if (status) *status = DDCRC_OK;
  if (!m_api || !display.ref) {
    if (status) *status = DDCRC_INVALID_DISPLAY;
    return {};
  }
  DDCA_Display_Handle handle = nullptr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusWaitMs);
  DDCA_Status result;
  while ((result = m_api->openDisplay2(display.ref.get(), false, &handle)) != DDCRC_OK &&
         (result == DDCRC_LOCKED || result == ddcutil2::kFlocked) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (status) *status = result;
  if (result != DDCRC_OK) {
    if (!quiet) succeeded("ddca_open_display2", result);
    return {};
  }
  if (m_api->major >= 2) {
    const std::lock_guard lock(m_mutex);
    m_sessionRefs.push_back({handle, display.ref, display.i2cBus});
  }
  return DdcSession(handle);
}

int DdcutilDisplays::whyInvalid(const DdcDisplay& display) {
  if (!m_api || !display.ref || m_api->major >= 2) return DDCRC_INVALID_DISPLAY;
  StdoutToStderr redirect;
  // The read is an exchange like any other: other programs are kept off the bus.
  const DdcBusLock lock = lockBus(display.i2cBus);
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
  if (!m_api || !session) return;
  {
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_sessionRefs, [&](const auto& entry) { return entry.handle == session.get(); });
  }
  succeeded("ddca_close_display", m_api->closeDisplay(session.get()));
}

DdcOutcome DdcutilDisplays::readBrightness(DdcSession session, std::uint32_t& current,
                                           std::uint32_t& maximum, bool quiet, int* status) {
  if (!m_api || !session) return DdcOutcome::failed;
  DDCA_Non_Table_Vcp_Value value{};
  const DDCA_Status got = m_api->getNonTableVcpValue(session.get(), kLuminance, &value);
  if (status) *status = got;
  if (got != DDCRC_OK) {
    if (!quiet) succeeded("ddca_get_non_table_vcp_value", got);
    return ddcOutcomeOf(got);
  }
  maximum = static_cast<std::uint32_t>(value.mh << 8 | value.ml);
  current = static_cast<std::uint32_t>(value.sh << 8 | value.sl);
  return DdcOutcome::ok;
}

void DdcutilDisplays::setSleepMultiplier(DdcSession session, double multiplier) {
  if (!m_api || !session) return;
  if (m_api->setSleepMultiplier) {
    m_api->setSleepMultiplier(multiplier);
    return;
  }
  if (!m_api->setDisplaySleepMultiplier) return;
  SessionDisplay display{};
  {
    const std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_sessionRefs.begin(), m_sessionRefs.end(),
                                 [&](const auto& entry) { return entry.handle == session.get(); });
    if (it == m_sessionRefs.end()) return;
    display = *it;
  }
  // At 1.0 the display keeps the library's own (dynamic) waits, an explicit multiplier
  // would take their place; unless its detection was given longer ones, which 1.0 undoes.
  if (multiplier > 1.0 || raised(display.bus))
    m_api->setDisplaySleepMultiplier(display.ref.get(), multiplier);
}

DdcBusLock DdcutilDisplays::lockBus(int bus) {
  if (!m_api || m_api->major >= 2 || bus < 0) return {};
  os::Fd fd = openBus(bus);
  if (!fd) return {};
  if (flockUntil(fd.get(), Clock::now() + std::chrono::milliseconds(kBusWaitMs)))
    return DdcBusLock(std::move(fd));
  const std::lock_guard lock(m_mutex);
  if (std::find(m_busyReported.begin(), m_busyReported.end(), bus) == m_busyReported.end()) {
    m_busyReported.push_back(bus);
    os::reportFailure("ddcutil", "/dev/i2c-" + std::to_string(bus),
                      "another program has held the bus for " + std::to_string(kBusWaitMs / 1000) +
                          " s; going on without waiting for it");
  }
  return {};
}

bool DdcutilDisplays::setBrightness(DdcSession session, std::uint32_t value) {
  if (!m_api || !session || value > 0xFFFF) return false;
  return succeeded(
      "ddca_set_non_table_vcp_value",
      m_api->setNonTableVcpValue(session.get(), kLuminance, static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value & 0xFF)));
}

}  // namespace platform
