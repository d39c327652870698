// The control side of the libddcutil double: the test says which displays the library
// detects and how they answer, and reads back what was done to them. The double is built
// as each generation of the library (1.4 and 2.x); DdcDouble reaches the control
// functions of the one a backend loads.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {

struct DdcDoubleDisplay {
  int i2cBus = -1;  // -1: a display not reached over I2C
  std::uint8_t edid[128] = {};
  char modelName[14] = {};
  std::uint16_t current = 0;  // VCP 0x10
  std::uint16_t maximum = 100;
  int openStatus = 0;  // what ddca_open_display2 returns, 0 for success
  int readStatus = 0;  // what a VCP read returns
  // Its display number; 0: numbered by its place, from 1. Below 0, a display detection
  // found but cannot talk to (-1 DDC/CI failed, -4 busy), listed as libddcutil lists it
  // when asked for invalid displays too.
  int dispno = 0;
  // A slow monitor: its reads get only Null messages (DDCRC_ALL_RESPONSES_NULL) while
  // the sleep multiplier in force (1.4: the thread's, 2.x: the display's) is below this.
  double needsMultiplier = 0;
  // A slow monitor: each VCP write takes this long.
  int setDelayMs = 0;
};

// The displays found by the next detection; drops every session. As 2.x, the library
// is back to uninitialised, with no configuration file.
void ddcDoubleSetDisplays(const DdcDoubleDisplay* displays, int count);
// The displays found by the next ddca_redetect_displays, as when monitors are plugged in
// or unplugged while the program runs; nothing else changes until then.
void ddcDoubleReplaceDisplays(const DdcDoubleDisplay* displays, int count);
// As 2.x: the [libddcutil] options of the configuration file, and what an
// initialisation that reads the file returns (0, or the status it fails with).
void ddcDoubleSetConfig(const char* options, int status);
// The next detections fail with `status` (until the displays are set again).
void ddcDoubleFailDetection(int status);
// The display stops answering: every I/O with it fails after the library's retries.
void ddcDoubleUnplug(int index);

int ddcDoubleDetections();      // calls of ddca_get_display_info_list2
int ddcDoubleRedetections();    // calls of ddca_redetect_displays
int ddcDoubleOpenSessions();    // sessions not closed yet
int ddcDoubleSets(int index);   // VCP 0x10 writes that reached the display
int ddcDoubleReads(int index);  // VCP reads tried on the display
std::uint16_t ddcDoubleCurrent(int index);
// The display's level set at the display itself (its buttons), as someone else sets it.
void ddcDoubleSetCurrent(int index, std::uint16_t level);
// The VCP 0x10 values written to the display, in order: up to `capacity` into `values`;
// returns how many there are.
int ddcDoubleSetValues(int index, std::uint16_t* values, int capacity);
int ddcDoubleMajor();           // the generation imitated: 1 or 2
int ddcDoubleExplicitInits();   // calls of ddca_init2 and ddca_init
int ddcDoubleImplicitInits();   // initialisations by a call made before them
bool ddcDoubleConfigApplied();  // whether the configuration file's options are in force
}

// The control functions of the double at `path`, the same copy the backend loads there.
// The double stays loaded once opened, as the backend keeps its library: a thread-local
// library unloaded and loaded again leaves a stale entry in the threads' TLS tables, on
// which LeakSanitizer's exit scan crashes.
class DdcDouble {
 public:
  explicit DdcDouble(const char* path)
      : m_path(path), m_handle(::dlopen(path, RTLD_NOW | RTLD_NODELETE)) {
    if (!m_handle) ADD_FAILURE() << ::dlerror();
  }
  ~DdcDouble() {
    if (m_handle) ::dlclose(m_handle);
  }
  DdcDouble(const DdcDouble&) = delete;
  DdcDouble& operator=(const DdcDouble&) = delete;

  const char* path() const { return m_path.c_str(); }
  void setDisplays(const DdcDoubleDisplay* displays, int count) {
    get<decltype(&ddcDoubleSetDisplays)>("ddcDoubleSetDisplays")(displays, count);
  }
  void setConfig(const char* options, int status) {
    get<decltype(&ddcDoubleSetConfig)>("ddcDoubleSetConfig")(options, status);
  }
  void replaceDisplays(const DdcDoubleDisplay* displays, int count) {
    get<decltype(&ddcDoubleReplaceDisplays)>("ddcDoubleReplaceDisplays")(displays, count);
  }
  int redetections() { return get<decltype(&ddcDoubleRedetections)>("ddcDoubleRedetections")(); }
  void failDetection(int status) {
    get<decltype(&ddcDoubleFailDetection)>("ddcDoubleFailDetection")(status);
  }
  void unplug(int index) { get<decltype(&ddcDoubleUnplug)>("ddcDoubleUnplug")(index); }
  int detections() { return get<decltype(&ddcDoubleDetections)>("ddcDoubleDetections")(); }
  int openSessions() { return get<decltype(&ddcDoubleOpenSessions)>("ddcDoubleOpenSessions")(); }
  int sets(int index) { return get<decltype(&ddcDoubleSets)>("ddcDoubleSets")(index); }
  int reads(int index) { return get<decltype(&ddcDoubleReads)>("ddcDoubleReads")(index); }
  std::vector<std::uint16_t> setValues(int index) {
    std::vector<std::uint16_t> values(64);
    const int n = get<decltype(&ddcDoubleSetValues)>("ddcDoubleSetValues")(
        index, values.data(), static_cast<int>(values.size()));
    values.resize(static_cast<std::size_t>(std::min(n, 64)));
    return values;
  }
  std::uint16_t current(int index) {
    return get<decltype(&ddcDoubleCurrent)>("ddcDoubleCurrent")(index);
  }
  void setCurrent(int index, std::uint16_t level) {
    get<decltype(&ddcDoubleSetCurrent)>("ddcDoubleSetCurrent")(index, level);
  }
  int major() { return get<decltype(&ddcDoubleMajor)>("ddcDoubleMajor")(); }
  int explicitInits() { return get<decltype(&ddcDoubleExplicitInits)>("ddcDoubleExplicitInits")(); }
  int implicitInits() { return get<decltype(&ddcDoubleImplicitInits)>("ddcDoubleImplicitInits")(); }
  bool configApplied() {
    return get<decltype(&ddcDoubleConfigApplied)>("ddcDoubleConfigApplied")();
  }

 private:
  template <class F>
  F get(const char* name) {
    void* address = m_handle ? ::dlsym(m_handle, name) : nullptr;
    if (!address) throw std::runtime_error(std::string("ddcutil double lacks ") + name);
    return reinterpret_cast<F>(address);
  }

  std::string m_path;
  void* m_handle;
};
