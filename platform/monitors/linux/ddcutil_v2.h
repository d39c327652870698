// What libddcutil 2.x (libddcutil.so.5) declares that the 1.4 header the build uses lacks,
// or lays out differently. Everything else the backend calls has the same signature in
// both generations and is typed from the installed header.
#pragma once

#include <ddcutil_c_api.h>
#include <ddcutil_macros.h>
#include <ddcutil_status_codes.h>

#include <cstddef>
#include <cstdint>

namespace platform::ddcutil2 {

// ddca_init2()'s arguments (DDCA_Syslog_Level and DDCA_Init_Options, both C enums).
enum class SyslogLevel : int { notSet = -1, never = 0 };
enum InitOptions : int {
  kInitNone = 0,
  kInitDisableConfigFile = 1,  // do not read the [libddcutil] section of ddcutilrc
};

// 2.1 and later; `infomsg_loc` receives a null-terminated array of malloc'd strings (or
// null), which the caller frees.
using Init2 = DDCA_Status(const char* libopts, SyslogLevel syslog_level, InitOptions opts,
                          char*** infomsg_loc);
// 2.0, deprecated since 2.1.
using Init = DDCA_Status(const char* libopts, SyslogLevel syslog_level, InitOptions opts);

// ddca_set_display_sleep_multiplier() (2.0 and later); DDCA_Sleep_Multiplier is a double.
using SetDisplaySleepMultiplier = DDCA_Status(DDCA_Display_Ref dref, double multiplier);
// ddca_set_sleep_multiplier(): 1.4 sets the calling thread's multiplier with it (2.x
// declares it deprecated, and means the display open on the thread).
using SetSleepMultiplier = double(double multiplier);

// 2.0 dropped the ADL member of DDCA_IO_Path and DDCA_IO_ADL from DDCA_IO_Mode: the path
// is 4 bytes shorter, every field of DDCA_Display_Info after it sits 4 bytes earlier, and
// a USB display's mode is 1, no longer 2.
enum class IoMode : int { i2c = 0, usb = 1 };
struct IoPath {
  IoMode io_mode;
  union {
    int i2c_busno;
    int hiddev_devno;
  } path;
};
struct DisplayInfo {
  char marker[4];  // "DDIN"
  int dispno;
  IoPath path;
  int usb_bus;
  int usb_device;
  char mfg_id[DDCA_EDID_MFG_ID_FIELD_SIZE];
  char model_name[DDCA_EDID_MODEL_NAME_FIELD_SIZE];
  char sn[DDCA_EDID_SN_ASCII_FIELD_SIZE];
  std::uint16_t product_code;
  std::uint8_t edid_bytes[128];
  DDCA_MCCS_Version_Spec vcp_version;
  DDCA_Display_Ref dref;  // an id number, no longer a pointer, checked on every call
};

// The record layout of the other generation, when the build's header is 2.x's (a build on
// a system with ddcutil 2.x): 1.4's, with the ADL member of the path.
#if DDCUTIL_VMAJOR >= 2
struct DisplayInfo1 {
  char marker[4];
  int dispno;
  struct {
    int io_mode;  // 0: I2C, 1: ADL, 2: USB
    union {
      int i2c_busno;
      struct {
        int iAdapterIndex, iDisplayIndex;
      } adlno;
      int hiddev_devno;
    } path;
  } path;
  int usb_bus;
  int usb_device;
  char mfg_id[DDCA_EDID_MFG_ID_FIELD_SIZE];
  char model_name[DDCA_EDID_MODEL_NAME_FIELD_SIZE];
  char sn[DDCA_EDID_SN_ASCII_FIELD_SIZE];
  std::uint16_t product_code;
  std::uint8_t edid_bytes[128];
  DDCA_MCCS_Version_Spec vcp_version;
  DDCA_Display_Ref dref;
};
static_assert(offsetof(DisplayInfo, edid_bytes) == offsetof(DDCA_Display_Info, edid_bytes));
static_assert(offsetof(DisplayInfo, dref) == offsetof(DDCA_Display_Info, dref));
static_assert(sizeof(DisplayInfo) == sizeof(DDCA_Display_Info));
#else
using DisplayInfo1 = DDCA_Display_Info;
static_assert(offsetof(DisplayInfo, edid_bytes) + 4 == offsetof(DDCA_Display_Info, edid_bytes));
static_assert(sizeof(IoPath) + 4 == sizeof(DDCA_IO_Path));
#endif

// DDCA_Display_Info_List in either layout: a count, then `ct` records from the first
// offset after it that suits a record (the C flexible array member `info[]`).
inline int countOf(const void* list) { return *static_cast<const int*>(list); }
template <class Info>
Info* infoAt(void* list, int index) {
  constexpr std::size_t first = (sizeof(int) + alignof(Info) - 1) / alignof(Info) * alignof(Info);
  return reinterpret_cast<Info*>(static_cast<char*>(list) + first) + index;
}

// Status codes 2.x added.
constexpr DDCA_Status kConfigError = -(RCRANGE_DDC_START + 28);   // DDCRC_CONFIG_ERROR
constexpr DDCA_Status kDisconnected = -(RCRANGE_DDC_START + 29);  // DDCRC_DISCONNECTED
constexpr DDCA_Status kDpmsAsleep = -(RCRANGE_DDC_START + 30);    // DDCRC_DPMS_ASLEEP
constexpr DDCA_Status kFlocked = -(RCRANGE_DDC_START + 31);       // DDCRC_FLOCKED
constexpr DDCA_Status kQuiesced = -(RCRANGE_DDC_START + 32);      // DDCRC_QUIESCED

}  // namespace platform::ddcutil2
