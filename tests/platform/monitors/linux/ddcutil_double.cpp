// A double of the part of libddcutil that the monitor backend uses, with the library's
// documented behaviour: a detected list the caller frees, display references valid for
// the process, sessions that must be closed, one session per display at a time, status
// codes from ddcutil_status_codes.h, and messages written to the thread's fout/ferr.
#include "tests/platform/monitors/linux/ddcutil_double.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

struct Display {
  DdcDoubleDisplay given;
  bool open = false;
  bool unplugged = false;
  int sets = 0;
};

struct Session {
  Display* display;
};

std::vector<Display>& displays() {
  static std::vector<Display> all;
  return all;
}
std::set<Session*>& sessions() {
  static std::set<Session*> all;
  return all;
}
int g_detections = 0;
DDCA_Status g_detectionStatus = DDCRC_OK;
thread_local FILE* t_fout = nullptr;  // null: the library's default, stdout
thread_local FILE* t_ferr = nullptr;
thread_local bool t_verify = true;

FILE* fout() { return t_fout ? t_fout : stdout; }
FILE* ferr() { return t_ferr ? t_ferr : stderr; }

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
};
constexpr StatusText kStatusTexts[] = {
    {DDCRC_OK, "DDCRC_OK", "success"},
    {DDCRC_ARG, "DDCRC_ARG", "illegal argument"},
    {DDCRC_RETRIES, "DDCRC_RETRIES", "too many retries"},
    {DDCRC_REPORTED_UNSUPPORTED, "DDCRC_REPORTED_UNSUPPORTED", "DDC reply says unsupported"},
    {DDCRC_LOCKED, "DDCRC_LOCKED", "resource locked"},
    {DDCRC_ALREADY_OPEN, "DDCRC_ALREADY_OPEN", "already open in current thread"},
    {-ENODEV, "ENODEV", "No such device"},
};

}  // namespace

extern "C" {

void ddcDoubleSetDisplays(const DdcDoubleDisplay* wanted, int count) {
  for (Session* session : sessions()) delete session;
  sessions().clear();
  displays().clear();
  displays().reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) displays().push_back(Display{wanted[i]});
  g_detections = 0;
  g_detectionStatus = DDCRC_OK;
}
void ddcDoubleFailDetection(int status) { g_detectionStatus = status; }
void ddcDoubleUnplug(int index) { displays().at(static_cast<std::size_t>(index)).unplugged = true; }
int ddcDoubleDetections() { return g_detections; }
int ddcDoubleOpenSessions() { return static_cast<int>(sessions().size()); }
int ddcDoubleSets(int index) { return displays().at(static_cast<std::size_t>(index)).sets; }
std::uint16_t ddcDoubleCurrent(int index) {
  return displays().at(static_cast<std::size_t>(index)).given.current;
}

void ddca_set_fout(FILE* file) { t_fout = file; }
void ddca_set_ferr(FILE* file) { t_ferr = file; }
bool ddca_enable_verify(bool onoff) {
  const bool prior = t_verify;
  t_verify = onoff;
  return prior;
}

const char* ddca_rc_name(DDCA_Status status_code) {
  for (const StatusText& s : kStatusTexts)
    if (s.status == status_code) return s.name;
  return nullptr;
}

const char* ddca_rc_desc(DDCA_Status status_code) {
  for (const StatusText& s : kStatusTexts)
    if (s.status == status_code) return s.text;
  return "unknown status code";
}

DDCA_Status ddca_get_display_info_list2(bool include_invalid_displays,
                                        DDCA_Display_Info_List** dlist_loc) {
  (void)include_invalid_displays;
  ++g_detections;
  if (g_detectionStatus != DDCRC_OK) return g_detectionStatus;
  // Like the library, detection reports on the thread's normal output.
  std::fprintf(fout(), "ddcutil double: %zu display(s) detected\n", displays().size());
  const std::size_t n = displays().size();
  auto* list = static_cast<DDCA_Display_Info_List*>(
      std::calloc(1, sizeof(DDCA_Display_Info_List) + n * sizeof(DDCA_Display_Info)));
  list->ct = static_cast<int>(n);
  for (std::size_t i = 0; i < n; ++i) {
    DDCA_Display_Info& info = list->info[i];
    const DdcDoubleDisplay& given = displays()[i].given;
    std::memcpy(info.marker, DDCA_DISPLAY_INFO_MARKER, 4);
    info.dispno = static_cast<int>(i) + 1;
    info.path.io_mode = given.i2cBus >= 0 ? DDCA_IO_I2C : DDCA_IO_USB;
    if (given.i2cBus >= 0) info.path.path.i2c_busno = given.i2cBus;
    std::memcpy(info.model_name, given.modelName, sizeof info.model_name);
    std::memcpy(info.edid_bytes, given.edid, sizeof info.edid_bytes);
    info.dref = &displays()[i];
  }
  *dlist_loc = list;
  return DDCRC_OK;
}

void ddca_free_display_info_list(DDCA_Display_Info_List* dlist) { std::free(dlist); }

DDCA_Status ddca_open_display2(DDCA_Display_Ref ddca_dref, bool wait,
                               DDCA_Display_Handle* ddca_dh_loc) {
  (void)wait;
  Display* display = nullptr;
  for (Display& d : displays())
    if (&d == ddca_dref) display = &d;
  if (!display) return DDCRC_ARG;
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
  Session* session = sessionOf(ddca_dh);
  if (!session || !valrec) return DDCRC_ARG;
  Display& display = *session->display;
  if (display.unplugged) return DDCRC_RETRIES;
  if (display.given.readStatus != 0) return display.given.readStatus;
  if (feature_code != 0x10) return DDCRC_REPORTED_UNSUPPORTED;
  valrec->mh = static_cast<std::uint8_t>(display.given.maximum >> 8);
  valrec->ml = static_cast<std::uint8_t>(display.given.maximum & 0xFF);
  valrec->sh = static_cast<std::uint8_t>(display.given.current >> 8);
  valrec->sl = static_cast<std::uint8_t>(display.given.current & 0xFF);
  return DDCRC_OK;
}

DDCA_Status ddca_set_non_table_vcp_value(DDCA_Display_Handle ddca_dh,
                                         DDCA_Vcp_Feature_Code feature_code, uint8_t hi_byte,
                                         uint8_t lo_byte) {
  Session* session = sessionOf(ddca_dh);
  if (!session) return DDCRC_ARG;
  Display& display = *session->display;
  if (display.unplugged) return DDCRC_RETRIES;
  if (feature_code != 0x10) return DDCRC_REPORTED_UNSUPPORTED;
  display.given.current = static_cast<std::uint16_t>(hi_byte << 8 | lo_byte);
  ++display.sets;
  return DDCRC_OK;
}

}  // extern "C"
