// DDC/CI displays through libddcutil, 2.x (libddcutil.so.5) or 1.4 (libddcutil.so.4). The
// library is loaded at first use, so that the messages it prints while it loads,
// initialises and detects displays can be sent to standard error: standard output carries
// only the program's own lines.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/fd.h"
#include "platform/os/library.h"

namespace platform {

// libddcutil keeps a display's identity (DDCA_Display_Ref: in 1.4 a pointer valid until
// displays are detected again, in 2.x an id number the library checks on every call)
// apart from an open session with it (DDCA_Display_Handle); so do these two types, which
// the compiler keeps from being passed one for the other.
template <class Tag>
class DdcPointer {
 public:
  DdcPointer() = default;
  explicit DdcPointer(void* pointer) : m_pointer(pointer) {}
  void* get() const { return m_pointer; }
  explicit operator bool() const { return m_pointer != nullptr; }

 private:
  void* m_pointer = nullptr;
};
using DdcDisplayRef = DdcPointer<struct DdcDisplayRefTag>;
using DdcSession = DdcPointer<struct DdcSessionTag>;

struct DdcDisplay {
  int i2cBus = -1;                 // -1 for a display not reached over I2C (USB)
  std::vector<std::uint8_t> edid;  // the base block ddcutil read from the display
  DdcDisplayRef ref;
  // libddcutil's display number: 1 and up for a display that answers DDC/CI; below 0 for
  // one detection found (an EDID answered) but cannot talk to: -1 DDC/CI failed, -4 the
  // bus is busy (another driver holds the DDC/CI address), -5 DDC/CI disabled (2.x).
  int dispno = 0;
};

// The library's file names, tried in order. A constant array, so that a backend made
// during static initialisation (the program's one) already sees it.
inline constexpr const char* kDdcutilLibraries[] = {"libddcutil.so.5", "libddcutil.so.4"};
inline std::vector<std::string> defaultDdcutilLibraries() {
  return {std::begin(kDdcutilLibraries), std::end(kDdcutilLibraries)};
}

// How an exchange with a monitor ended: what the caller does next depends on it.
enum class DdcOutcome {
  ok,
  // No reply in time (Null messages only, retries used up, the reply garbled) or the
  // bus held by another program: worth another try, with longer waits.
  noReply,
  // Anything else: the monitor answered that it can't (unsupported), or it is gone.
  failed,
};

// The status's outcome.
DdcOutcome ddcOutcomeOf(int status);

// Exclusive use of an I2C bus against other processes while alive: flock(2) on the bus's
// device file, as libddcutil 2.x and the ddcutil command take it. Empty when the bus was
// not locked (none needed, or it could not be had in time).
class DdcBusLock {
 public:
  DdcBusLock() = default;
  explicit DdcBusLock(os::Fd fd) : m_fd(std::move(fd)) {}
  explicit operator bool() const { return bool(m_fd); }

 private:
  os::Fd m_fd;  // closing it releases the lock
};

class DdcutilDisplays {
 public:
  // The library's file names, tried in order; tests load a double of it.
  explicit DdcutilDisplays(std::vector<std::string> libraries = defaultDdcutilLibraries());
  ~DdcutilDisplays();
  DdcutilDisplays(const DdcutilDisplays&) = delete;
  DdcutilDisplays& operator=(const DdcutilDisplays&) = delete;

  // The displays that answer DDC/CI, detected at the first call; empty when the library is
  // missing.
  const std::vector<DdcDisplay>& displays();
  // The displays the same detection found but cannot talk to (dispno below 0), leaving
  // out phantoms (a second path to a display already listed).
  const std::vector<DdcDisplay>& invalidDisplays() {
    displays();
    return m_invalid;
  }
  // 2.x: the sleep multiplier detection starts with on every bus (libddcutil's
  // --sleep-multiplier option), for a monitor known to reply that slowly; 1.0 leaves the
  // library's own. Applies when given before the first displays().
  void setDetectionMultiplier(double multiplier) { m_detectionMultiplier = multiplier; }
  // Loads the library on this thread, standard output sent to standard error meanwhile
  // (1.4 reads its configuration file as it loads), without initialising or detecting: a
  // detection on another thread (detectInBackground()) then finds it loaded.
  void prepare();
  // What displays() does, on a thread of its own while the program's own threads go on
  // writing their output: so standard output is left as it is, and the library's
  // messages of this thread go to standard error (prepareThread()).
  void detectInBackground();
  // For a thread that talks to the displays: the library's messages of this thread to
  // standard error, and no read-back after a set (1.4 keeps both per thread).
  void prepareThread();
  // Whether the library loaded and initialised (after the first displays()).
  bool loaded() const { return m_api != nullptr; }
  // The library's generation from the file that loaded, "libddcutil.so.5" being 2.x and
  // "libddcutil.so.4" 1.4: 2 or 1, or 0 when none loaded.
  int generation() const;
  // "<status name>: <status text>", as libddcutil names them.
  std::string statusText(int status) const;
  // Why an invalid display does not answer: the status of one luminance read (for a read
  // retried to no avail, that of its last try), not reported. 1.4 only: 2.x refuses to
  // open a display whose DDC/CI failed, and then DDCRC_INVALID_DISPLAY is all there is.
  int whyInvalid(const DdcDisplay& display);
  // Whether the displays have been detected (so that a redetection means anything).
  bool detected() const { return m_detected && m_api; }
  // Detects the displays again (ddca_redetect_displays), after the caller has closed every
  // session: the references of the earlier displays are no longer valid. False when it
  // lacks the function (the displays are kept) or the redetection failed. Like the first
  // detection, it may detect once more for a display too slow for it.
  bool redetect();
  // 2.x gives up on a display whose replies come later than its waits allow (its EDID
  // read, DDC/CI failed): each such display on one of `buses` (monitors, not laptop
  // panels, whose DDC/CI detection checked) not yet given longer waits gets the longest
  // step's, and the displays are detected once more, the caller's sessions all closed.
  // Whether it detected again; nothing happens when there is no such display.
  bool detectSlowAgain(const std::vector<int>& buses);
  // Whether detectSlowAgain(buses) would detect again (so that the sessions must close).
  bool wouldDetectSlowAgain(const std::vector<int>& buses) const;

  // An open session with a display, or an empty one when it can't be opened (already
  // open, locked by another program, gone). Never waits for a lock. A failure is
  // reported unless `quiet`; `status`, when given, receives the call's status.
  DdcSession open(const DdcDisplay& display, int* status = nullptr, bool quiet = false);
  void close(DdcSession session);

  // VCP feature 0x10 (luminance): its current value and maximum. A failure is reported
  // on stderr unless `quiet` (the caller tries again, and reports the last one).
  DdcOutcome readBrightness(DdcSession session, std::uint32_t& current, std::uint32_t& maximum,
                            bool quiet = false, int* status = nullptr);
  bool setBrightness(DdcSession session, std::uint32_t value);

  // The sleep multiplier for the session's exchanges from now on: 1.4 sets it for this
  // thread (so it is set on the thread that talks to the monitor, before each exchange),
  // 2.x for the display; 1.0 leaves a 2.x display its library's own (dynamic) waits.
  void setSleepMultiplier(DdcSession session, double multiplier);

  // The bus for one exchange sequence, against other programs. libddcutil 1.4 takes no
  // lock of its own, so this one flocks /dev/i2c-N, waiting up to `kBusWaitMs`; 2.x holds
  // that very lock while a display is open, so (since a second open file of the same
  // device in this process would wait on the library's own lock) it takes none. Past the
  // wait one stderr line says the bus is busy and the exchange goes on without the lock.
  DdcBusLock lockBus(int bus);
  static constexpr int kBusWaitMs = 2000;

  // One stderr line for a call that failed with `status`.
  void reportStatus(const char* call, int status) const { succeeded(call, status); }
  // The status's name ("DDCRC_ALL_RESPONSES_NULL"), or its number.
  std::string statusName(int status) const;

 private:
  bool load();
  // Binds the functions (m_api), true when the library is there.
  bool bind();
  // The detection of displays(): the library loaded and initialised, the displays listed.
  void detect();
  // 2.x: ddca_init2 (ddca_init on 2.0) before any other call that needs the library
  // initialised, reading the configuration file as 1.4 does when it loads.
  bool initialise();
  // Whether a call's status is DDCRC_OK; if not, one stderr line with the status's name
  // and text.
  bool succeeded(const char* call, int status) const;
  // Lists the detected displays into m_displays. With 1.4, which probes every bus
  // without a lock, every bus is locked meanwhile, so that it does not talk over another
  // program's exchange.
  void list();
  std::vector<DdcBusLock> lockAllBuses();
  // Whether the invalid display is one detectSlowAgain(buses) gives longer waits.
  bool slowCandidate(const DdcDisplay& display, const std::vector<int>& buses) const;
  // Whether the library's multiplier for the bus is one this program set above its own.
  bool raised(int bus) const;

  struct Api;
  os::Library m_library;
  std::unique_ptr<Api> m_api;
  bool m_bound = false;  // bind() was tried
  bool m_detected = false;
  std::vector<DdcDisplay> m_displays;
  std::vector<DdcDisplay> m_invalid;
  // 2.x: the display of each open session, whose sleep multiplier is set by reference.
  struct SessionDisplay {
    void* handle;
    DdcDisplayRef ref;
    int bus;
  };
  std::vector<SessionDisplay> m_sessionRefs;
  // Guards m_sessionRefs and m_busyReported: sessions are used on the buses' threads.
  mutable std::mutex m_mutex;
  double m_detectionMultiplier = 1.0;
  std::vector<int> m_raisedBuses;   // 2.x: buses whose displays detectSlowAgain() raised
  std::vector<int> m_busyReported;  // buses whose busy line has been written
};

}  // namespace platform
