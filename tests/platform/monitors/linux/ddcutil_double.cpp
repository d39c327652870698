// A double of the part of libddcutil that the monitor backend uses, with the library's
// documented behaviour: a detected list the caller frees, display references, sessions
// that must be closed, one session per display at a time, status codes from
// ddcutil_status_codes.h, and messages written to the thread's fout/ferr.
//
// Built once per generation (DDC_DOUBLE_MAJOR). As 1.4: display references are
// pointers, the list has 1.4's record layout, detection happens at the first list. As
// 2.x: ddca_init2 and ddca_init, which read the configuration file unless told not to,
// detect the displays (printing from a thread of their own, whose output is stdout) and
// fail a second time; a call that needs the library before them initialises it without
// the file; references are id numbers, the list has 2.x's record layout, and 2.x's
// status codes have names.
#include "tests/platform/monitors/linux/ddcutil_double.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/monitors/linux/ddcutil_v2.h"

#ifndef DDC_DOUBLE_MAJOR
#error "DDC_DOUBLE_MAJOR: the libddcutil generation to imitate, 1 or 2"
#endif

namespace {

struct Display {
  DdcDoubleDisplay given;
  bool open = false;
  bool unplugged = false;
  int sets = 0;
  std::vector<std::uint16_t> setValues{};  // in the order they came
  int reads = 0;
  double multiplier = 1.0;  // 2.x: set for the display
};

struct Session {
  Display* display;
};

std::vector<Display>& displays() {
  static std::vector<Display> all;
  return all;
}
// Never destroyed: a session a program leaves open at exit (a worker let go with its close
// still queued) stays the library's, as in the real one, not a leak.
std::set<Session*>& sessions() {
  static auto* all = new std::set<Session*>;
  return *all;
}
constexpr bool kV2 = DDC_DOUBLE_MAJOR >= 2;
namespace v2 = platform::ddcutil2;

int g_detections = 0;
int g_redetections = 0;
std::vector<DdcDoubleDisplay> g_replacement;  // what the next redetection finds
bool g_replacementSet = false;
DDCA_Status g_detectionStatus = DDCRC_OK;
// 2.x initialisation.
enum class Init { none, done, failed };
Init g_init = Init::none;
int g_explicitInits = 0;
int g_implicitInits = 0;
std::string g_configOptions;
DDCA_Status g_configStatus = DDCRC_OK;
bool g_configApplied = false;
std::uintptr_t g_firstRefId = 1;  // 2.x ids are never given twice
// Sessions are opened, used and closed on several threads at once, as the backend uses
// one thread per bus: each entry point that touches a display or a session holds this.
std::mutex g_mutex;
thread_local FILE* t_fout = nullptr;  // null: the library's default, stdout
thread_local FILE* t_ferr = nullptr;
thread_local bool t_verify = true;
thread_local double t_multiplier = 1.0;  // 1.4: the thread's sleep multiplier

FILE* fout() { return t_fout ? t_fout : stdout; }
FILE* ferr() { return t_ferr ? t_ferr : stderr; }

// "ddcutil double: N display(s) detected" on `out`.
void reportDetection(FILE* out) {
  std::fprintf(out, "ddcutil double: %zu display(s) detected\n", displays().size());
}

DDCA_Status initialise(v2::InitOptions options, char*** messages) {
  if (messages) *messages = nullptr;
  if (g_init == Init::done) return DDCRC_INVALID_OPERATION;  // "already initialized"
  if (!(options & v2::kInitDisableConfigFile)) {
    if (g_configStatus != DDCRC_OK) {
      g_init = Init::failed;
      return g_configStatus;
    }
    if (!g_configOptions.empty()) {
      g_configApplied = true;
      const std::string note =
          "libddcutil: Applying libddcutil options from /home/user/.config/ddcutil/ddcutilrc: " +
          g_configOptions;
      if (messages) {
        *messages = static_cast<char**>(std::calloc(2, sizeof(char*)));
        (*messages)[0] = strdup(note.c_str());
      }
    } else if (messages) {
      // With no options anywhere, 2.2 still notes both (empty) option lists.
      *messages = static_cast<char**>(std::calloc(3, sizeof(char*)));
      (*messages)[0] = strdup("libddcutil: Options passed from client: ");
      (*messages)[1] = strdup("libddcutil: Applying combined libddcutil options: ");
    }
  }
  // Buses are examined on threads of the library's own.
  std::thread([] { reportDetection(stdout); }).join();
  g_init = Init::done;
  return DDCRC_OK;
}

// What 2.x does first in a call that needs the library initialised.
DDCA_Status ensureInitialised() {
  if (!kV2 || g_init == Init::done) return DDCRC_OK;
  if (g_init == Init::failed) return DDCRC_UNINITIALIZED;
  ++g_implicitInits;
  return initialise(v2::kInitDisableConfigFile, nullptr);
}

DDCA_Display_Ref refOf(std::size_t index) {
  if (kV2) return reinterpret_cast<DDCA_Display_Ref>(g_firstRefId + index);
  return &displays()[index];
}

Display* displayOf(DDCA_Display_Ref ref) {
  for (std::size_t i = 0; i < displays().size(); ++i)
    if (refOf(i) == ref) return &displays()[i];
  return nullptr;
}

Session* sessionOf(DDCA_Display_Handle handle) {
  auto* session = static_cast<Session*>(handle);
  return sessions().count(session) ? session : nullptr;
}

// The names and texts of the statuses this double gives; errno values as the library
// gives them, by their symbol and the system's text.
struct StatusText {
  DDCA_Status status;
  const char* name;
  const char* text;
  bool v2Only = false;
};
constexpr StatusText kStatusTexts[] = {
    {DDCRC_OK, "DDCRC_OK", "success"},
    {DDCRC_ARG, "DDCRC_ARG", "illegal argument"},
    {DDCRC_RETRIES, "DDCRC_RETRIES", "too many retries"},
    {DDCRC_ALL_RESPONSES_NULL, "DDCRC_ALL_RESPONSES_NULL", "all responses are DDC Null Message"},
    {DDCRC_REPORTED_UNSUPPORTED, "DDCRC_REPORTED_UNSUPPORTED", "DDC reply says unsupported"},
    {DDCRC_LOCKED, "DDCRC_LOCKED", "resource locked"},
    {DDCRC_NULL_RESPONSE, "DDCRC_NULL_RESPONSE", "received DDC null response"},
    {DDCRC_ALREADY_OPEN, "DDCRC_ALREADY_OPEN", "already open in current thread"},
    {DDCRC_INVALID_OPERATION, "DDCRC_INVALID_OPERATION", "invalid operation"},
    {DDCRC_UNINITIALIZED, "DDCRC_UNINITIALIZED", "library uninitialized"},
    {DDCRC_INVALID_DISPLAY, "DDCRC_INVALID_DISPLAY", "invalid display"},
    {-ENODEV, "ENODEV", "No such device"},
    // Those only 2.x knows.
    {v2::kConfigError, "DDCRC_CONFIG_ERROR", "invalid configuration arg or config file error",
     true},
    {v2::kDisconnected, "DDCRC_DISCONNECTED", "display no longer connected", true},
    {v2::kDpmsAsleep, "DDCRC_DPMS_ASLEEP", "display is in a DPMS sleep mode", true},
};

// One record in either generation's layout.
template <class Info, class Mode>
void fill(Info& info, std::size_t i, Mode i2c, Mode usb) {
  const DdcDoubleDisplay& given = displays()[i].given;
  std::memcpy(info.marker, DDCA_DISPLAY_INFO_MARKER, 4);
  info.dispno = given.dispno != 0 ? given.dispno : static_cast<int>(i) + 1;
  info.path.io_mode = static_cast<decltype(info.path.io_mode)>(given.i2cBus >= 0 ? i2c : usb);
  if (given.i2cBus >= 0) info.path.path.i2c_busno = given.i2cBus;
  std::memcpy(info.model_name, given.modelName, sizeof info.model_name);
  std::memcpy(info.edid_bytes, given.edid, sizeof info.edid_bytes);
  info.dref = refOf(i);
}

}  // namespace

extern "C" {

void ddcDoubleSetDisplays(const DdcDoubleDisplay* wanted, int count) {
  const std::lock_guard lock(g_mutex);
  for (Session* session : sessions()) delete session;
  sessions().clear();
  displays().clear();
  displays().reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) displays().push_back(Display{wanted[i]});
  g_detections = g_redetections = 0;
  g_replacementSet = false;
  g_detectionStatus = DDCRC_OK;
  g_firstRefId += static_cast<std::uintptr_t>(count) + 1;
  // A new process, as far as 2.x's initialisation goes.
  g_init = Init::none;
  g_explicitInits = g_implicitInits = 0;
  g_configOptions.clear();
  g_configStatus = DDCRC_OK;
  g_configApplied = false;
}
void ddcDoubleReplaceDisplays(const DdcDoubleDisplay* wanted, int count) {
  g_replacement.assign(wanted, wanted + count);
  g_replacementSet = true;
}
int ddcDoubleRedetections() { return g_redetections; }
void ddcDoubleSetConfig(const char* options, int status) {
  g_configOptions = options ? options : "";
  g_configStatus = status;
}
int ddcDoubleMajor() { return DDC_DOUBLE_MAJOR; }
int ddcDoubleExplicitInits() { return g_explicitInits; }
int ddcDoubleImplicitInits() { return g_implicitInits; }
bool ddcDoubleConfigApplied() { return g_configApplied; }
void ddcDoubleFailDetection(int status) { g_detectionStatus = status; }
void ddcDoubleUnplug(int index) { displays().at(static_cast<std::size_t>(index)).unplugged = true; }
int ddcDoubleDetections() { return g_detections; }
int ddcDoubleOpenSessions() {
  const std::lock_guard lock(g_mutex);
  return static_cast<int>(sessions().size());
}
int ddcDoubleSets(int index) {
  const std::lock_guard lock(g_mutex);
  return displays().at(static_cast<std::size_t>(index)).sets;
}
int ddcDoubleReads(int index) {
  const std::lock_guard lock(g_mutex);
  return displays().at(static_cast<std::size_t>(index)).reads;
}
std::uint16_t ddcDoubleCurrent(int index) {
  const std::lock_guard lock(g_mutex);
  return displays().at(static_cast<std::size_t>(index)).given.current;
}
void ddcDoubleSetCurrent(int index, std::uint16_t level) {
  const std::lock_guard lock(g_mutex);
  displays().at(static_cast<std::size_t>(index)).given.current = level;
}

DDCA_Ddcutil_Version_Spec ddca_ddcutil_version(void) {
  return kV2 ? DDCA_Ddcutil_Version_Spec{2, 2, 0} : DDCA_Ddcutil_Version_Spec{1, 4, 1};
}

#if DDC_DOUBLE_MAJOR >= 2
// Typed as the build's header declares them, when it is 2.x's.
#if DDCUTIL_VMAJOR >= 2
using SyslogLevelArg = DDCA_Syslog_Level;
using InitOptionsArg = DDCA_Init_Options;
#else
using SyslogLevelArg = v2::SyslogLevel;
using InitOptionsArg = v2::InitOptions;
#endif
DDCA_Status ddca_init2(const char* libopts, SyslogLevelArg syslog_level, InitOptionsArg opts,
                       char*** infomsg_loc) {
  (void)libopts;
  (void)syslog_level;
  ++g_explicitInits;
  return initialise(static_cast<v2::InitOptions>(opts), infomsg_loc);
}
DDCA_Status ddca_init(const char* libopts, SyslogLevelArg syslog_level, InitOptionsArg opts) {
  return ddca_init2(libopts, syslog_level, opts, nullptr);
}
#endif

void ddca_set_fout(FILE* file) { t_fout = file; }
void ddca_set_ferr(FILE* file) { t_ferr = file; }
bool ddca_enable_verify(bool onoff) {
  const bool prior = t_verify;
  t_verify = onoff;
  return prior;
}

const char* ddca_rc_name(DDCA_Status status_code) {
  for (const StatusText& s : kStatusTexts)
    if (s.status == status_code && (kV2 || !s.v2Only)) return s.name;
  return nullptr;
}

const char* ddca_rc_desc(DDCA_Status status_code) {
  for (const StatusText& s : kStatusTexts)
    if (s.status == status_code && (kV2 || !s.v2Only)) return s.text;
  return "unknown status code";
}

DDCA_Status ddca_get_display_info_list2(bool include_invalid_displays,
                                        DDCA_Display_Info_List** dlist_loc) {
  (void)include_invalid_displays;
  if (const DDCA_Status status = ensureInitialised(); status != DDCRC_OK) return status;
  ++g_detections;
  if (g_detectionStatus != DDCRC_OK) return g_detectionStatus;
  // 1.4 detects here, and reports on the thread's normal output; 2.x detected at init.
  if (!kV2) reportDetection(fout());
  const std::size_t n = displays().size();
  const auto make = [n](auto* record, auto i2c, auto usb) {
    using Info = std::remove_pointer_t<decltype(record)>;
    void* list = std::calloc(1, sizeof(Info) * (n + 1));  // room for the count before them
    *static_cast<int*>(list) = static_cast<int>(n);
    for (std::size_t i = 0; i < n; ++i)
      fill(*v2::infoAt<Info>(list, static_cast<int>(i)), i, i2c, usb);
    return list;
  };
  void* memory =
      kV2 ? make(static_cast<v2::DisplayInfo*>(nullptr), v2::IoMode::i2c, v2::IoMode::usb)
          : make(static_cast<v2::DisplayInfo1*>(nullptr), 0, 2);  // 1.4: USB is 2
  *dlist_loc = static_cast<DDCA_Display_Info_List*>(memory);
  return DDCRC_OK;
}

void ddca_free_display_info_list(DDCA_Display_Info_List* dlist) { std::free(dlist); }

// Every display reference given so far becomes invalid, and so does every session, which
// belonged to the displays detected before: a later call with one fails.
DDCA_Status ddca_redetect_displays(void) {
  if (const DDCA_Status status = ensureInitialised(); status != DDCRC_OK) return status;
  ++g_redetections;
  for (Session* session : sessions()) delete session;
  sessions().clear();
  std::vector<Display> found;
  if (g_replacementSet) {
    for (const DdcDoubleDisplay& given : g_replacement) found.push_back(Display{given});
  } else {
    for (const Display& display : displays()) found.push_back(Display{display.given});
  }
  g_replacementSet = false;
  displays().swap(found);
  g_firstRefId += displays().size() + 1;
  if (!kV2) reportDetection(fout());
  return DDCRC_OK;
}

DDCA_Status ddca_open_display2(DDCA_Display_Ref ddca_dref, bool wait,
                               DDCA_Display_Handle* ddca_dh_loc) {
  (void)wait;
  if (const DDCA_Status status = ensureInitialised(); status != DDCRC_OK) return status;
  const std::lock_guard lock(g_mutex);
  Display* display = displayOf(ddca_dref);
  // 2.x looks the id up among those it gave out.
  if (!display) return kV2 ? DDCRC_INVALID_DISPLAY : DDCRC_ARG;
  if (display->open) return DDCRC_ALREADY_OPEN;
  if (display->given.openStatus != 0) {
    std::fprintf(ferr(), "ddcutil double: open failed: %d\n", display->given.openStatus);
    return display->given.openStatus;
  }
  if (display->unplugged) return -ENODEV;
  display->open = true;
  auto* session = new Session{display};
  sessions().insert(session);
  *ddca_dh_loc = session;
  return DDCRC_OK;
}

DDCA_Status ddca_close_display(DDCA_Display_Handle ddca_dh) {
  if (!ddca_dh) return DDCRC_OK;
  const std::lock_guard lock(g_mutex);
  Session* session = sessionOf(ddca_dh);
  if (!session) return DDCRC_ARG;
  session->display->open = false;
  sessions().erase(session);
  delete session;
  return DDCRC_OK;
}

DDCA_Status ddca_get_non_table_vcp_value(DDCA_Display_Handle ddca_dh,
                                         DDCA_Vcp_Feature_Code feature_code,
                                         DDCA_Non_Table_Vcp_Value* valrec) {
  const std::lock_guard lock(g_mutex);
  Session* session = sessionOf(ddca_dh);
  if (!session || !valrec) return DDCRC_ARG;
  Display& display = *session->display;
  ++display.reads;
  if (display.unplugged) return DDCRC_RETRIES;
  if (display.given.readStatus != 0) return display.given.readStatus;
  if (display.given.needsMultiplier > (kV2 ? display.multiplier : t_multiplier) + 1e-9)
    return DDCRC_ALL_RESPONSES_NULL;
  if (feature_code != 0x10) return DDCRC_REPORTED_UNSUPPORTED;
  valrec->mh = static_cast<std::uint8_t>(display.given.maximum >> 8);
  valrec->ml = static_cast<std::uint8_t>(display.given.maximum & 0xFF);
  valrec->sh = static_cast<std::uint8_t>(display.given.current >> 8);
  valrec->sl = static_cast<std::uint8_t>(display.given.current & 0xFF);
  return DDCRC_OK;
}

double ddca_set_sleep_multiplier(double multiplier) {
  const double old = t_multiplier;
  t_multiplier = multiplier;
  return old;
}

DDCA_Status ddca_set_display_sleep_multiplier(DDCA_Display_Ref dref, double multiplier) {
  const std::lock_guard lock(g_mutex);
  Display* display = displayOf(dref);
  if (!display || multiplier < 0 || multiplier > 10) return DDCRC_ARG;
  display->multiplier = multiplier;
  return DDCRC_OK;
}

DDCA_Status ddca_set_non_table_vcp_value(DDCA_Display_Handle ddca_dh,
                                         DDCA_Vcp_Feature_Code feature_code, uint8_t hi_byte,
                                         uint8_t lo_byte) {
  std::unique_lock lock(g_mutex);
  Session* session = sessionOf(ddca_dh);
  if (!session) return DDCRC_ARG;
  Display* display = session->display;
  // A slow monitor: the set takes that long (the lock is not held meanwhile).
  if (const int delay = display->given.setDelayMs; delay > 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
    if (!sessionOf(ddca_dh)) return DDCRC_ARG;
  }
  if (display->unplugged) return DDCRC_RETRIES;
  if (feature_code != 0x10) return DDCRC_REPORTED_UNSUPPORTED;
  display->given.current = static_cast<std::uint16_t>(hi_byte << 8 | lo_byte);
  ++display->sets;
  display->setValues.push_back(display->given.current);
  return DDCRC_OK;
}

}  // extern "C"

extern "C" int ddcDoubleSetValues(int index, std::uint16_t* values, int capacity) {
  const std::lock_guard lock(g_mutex);
  const std::vector<std::uint16_t>& all = displays().at(static_cast<std::size_t>(index)).setValues;
  const int n = std::min(capacity, static_cast<int>(all.size()));
  std::copy(all.begin(), all.begin() + n, values);
  return static_cast<int>(all.size());
}
