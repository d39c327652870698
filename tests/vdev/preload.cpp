// Preloaded into every process under solmira-vdev: the calls a program makes on the
// virtual nodes (/dev/i2c-N, /dev/videoN) and on the virtual backlights' brightness files
// go to the device models; every other call goes on to the C library unchanged. libv4l2
// makes some of its calls through syscall(), so that is answered too.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/vdev/backlight.h"
#include "tests/vdev/camera.h"
#include "tests/vdev/common.h"
#include "tests/vdev/i2c_device.h"
#include "tests/vdev/state.h"

namespace {

// The C library's own functions.
template <class F>
F next(const char* name) {
  // RTLD_NEXT looks for the next definition after this library in the search order, so a wrapper
  // such as close() reaches the C library's close and not itself.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
// Each use expands to a lambda of its own, whose static keeps the pointer, so dlsym runs once per
// place of use. The type comes from the header's declaration, so arguments convert as in a direct
// call.
#define REAL(name)                                        \
  (*[] {                                                  \
    static const auto f = next<decltype(&::name)>(#name); \
    return f;                                             \
  }())

using SyscallFn = long (*)(long, ...);
SyscallFn realSyscall() {
  static const SyscallFn f = next<SyscallFn>("syscall");
  return f;
}

// Set only once start() has mapped and checked the state. While it is null deviceOf() matches no
// path, so files() stays empty and the wrappers pass their calls on.
vdev::State* g_state = nullptr;

// What an open file of a virtual node is.
struct Entry {
  // Shared, because duplicated descriptors, the copies lookup() hands out and epoll watches all
  // refer to one open file. An entry in the table has exactly one of i2c, camera or a backlight of
  // 0 or more.
  std::shared_ptr<vdev::I2cFile> i2c;
  std::shared_ptr<vdev::CameraFile> camera;
  int backlight = -1;
  // Stays 0 for a backlight, which withNumber() takes to mean that stat's answer is left as it is.
  dev_t device = 0;  // the node's device number: 89:N for i2c-N, 81:N for videoN
};

// Not recursive, and forget() takes it even for a close() made by a model. So no model's file may
// be released, and no model called, while this is held.
std::mutex g_lock;  // guards files()
// The open files of virtual nodes, by descriptor. Made on first use, which may come
// before this library's static objects are constructed (the constructor below closes a
// descriptor), and never destroyed: threads of the program and of its libraries that are
// never joined still call in while exit() runs the static destructors and finalizers.
std::map<int, Entry>& files() {
  static auto* const table = new std::map<int, Entry>;
  return *table;
}
// Written under g_lock. Zero lets lookup() answer without the mutex, so a program with no virtual
// file open pays one load per call.
std::atomic<int> g_count{0};    // files().size(), read without the lock
// Counts descriptors, not open files: a camera opened once and then duplicated with dup() counts
// as two.
std::atomic<int> g_cameras{0};  // camera files open (their mappings may be unmapped)

// The virtual descriptors added to epoll instances: the kernel takes none of them (they are
// plain files underneath), so their readiness is asked of the models as poll asks it.
struct Watched {
  // The caller's whole mask, flags such as EPOLLONESHOT included; doEpollWait() picks out the bits
  // a model can be asked about.
  std::uint32_t events = 0;  // EPOLL*
  epoll_data_t data{};
  Entry entry;
  bool disarmed = false;  // EPOLLONESHOT, reported once: nothing more until EPOLL_CTL_MOD
};
std::mutex g_epollLock;  // guards epolls()
// By epoll descriptor, then by descriptor; never destroyed, as files() is.
std::map<int, std::map<int, Watched>>& epolls() {
  static auto* const table = new std::map<int, std::map<int, Watched>>;
  return *table;
}
std::atomic<int> g_epollCount{0};  // epolls().size(), read without the lock

// Drops what epoll instances hold of a descriptor closed (or of an instance closed). The
// models' files they held go after the lock: releasing one closes its buffers' descriptors.
void forgetWatches(int fd) {
  if (g_epollCount.load(std::memory_order_relaxed) == 0) return;
  std::vector<Watched> gone;
  {
    std::lock_guard<std::mutex> hold(g_epollLock);
    // The descriptor may itself be an epoll instance, and then its whole set goes: closing
    // instance 7, which watches 5 and 6, drops both watches.
    const auto instance = epolls().find(fd);
    if (instance != epolls().end()) {
      for (auto& [watchedFd, w] : instance->second) gone.push_back(std::move(w));
      epolls().erase(instance);
    }
    // It may also be watched by several instances at once, so each one is searched.
    for (auto& [epfd, watched] : epolls()) {
      const auto it = watched.find(fd);
      if (it == watched.end()) continue;
      gone.push_back(std::move(it->second));
      watched.erase(it);
    }
    g_epollCount = static_cast<int>(epolls().size());
  }
}

// Runs when the library is loaded. Whatever fails on the way, g_state stays null and the program
// runs with the plain C library.
__attribute__((constructor)) void start() {
  const char* path = std::getenv("SOLMIRA_VDEV_STATE");
  if (!path || !*path) return;
  const int fd = REAL(open)(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // Shared, so that a change such as a new backlight level is seen by the other processes that map
  // the same file. The mapping outlives the descriptor, which is closed at once.
  void* map = REAL(mmap)(nullptr, sizeof(vdev::State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  REAL(close)(fd);
  if (map == MAP_FAILED) return;
  auto* state = static_cast<vdev::State*>(map);
  // Checked before g_state is set, so no other function reads a state laid out differently from
  // the one this library was built with.
  if (state->magic != vdev::kMagic || state->version != vdev::kVersion) return;
  g_state = state;
  vdev::setJournal(std::getenv("SOLMIRA_VDEV_JOURNAL"));
  ::pthread_atfork(
      [] {
        // A forked child has only the thread that forked, so a mutex held by another thread would
        // stay locked in it for good. Taking both first also means the child gets its tables
        // between changes. Code that ever needs both locks must take them in this order.
        g_lock.lock();
        g_epollLock.lock();
      },
      [] {
        g_epollLock.unlock();
        g_lock.unlock();
      },
      [] {
        g_epollLock.unlock();
        g_lock.unlock();
      });
}

// Set while a device model runs on this thread: the calls it makes itself (its buffers'
// mappings, its journal) go straight to the C library.
thread_local int g_inside = 0;
// A depth and not a flag, because guards nest: a model running under doWrite()'s guard may close a
// descriptor, and forget() adds its own. The thread counts as inside until the outermost guard is
// gone.
struct Inside {
  Inside() { ++g_inside; }
  ~Inside() { --g_inside; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// Copies the entry out, so the caller goes on with its own reference after the lock is dropped.
// Another thread may then close the descriptor without the model's file being destroyed in the
// middle of a call. False means that the C library answers.
bool lookup(int fd, Entry& out) {
  if (g_inside) return false;
  // A negative descriptor is ordinary here: anonymous mappings pass -1 to mmap, and poll sets use
  // negative numbers for slots to skip.
  if (g_count.load(std::memory_order_relaxed) == 0 || fd < 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = files().find(fd);
  if (it == files().end()) return false;
  out = it->second;
  return true;
}

void remember(int fd, Entry entry) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Tested before the entry is moved into the table, since the move leaves its camera pointer
  // empty.
  if (entry.camera) ++g_cameras;
  // Assigns where the number is already present, so an entry left from an earlier use of the same
  // descriptor number cannot hide the new file.
  auto [it, added] = files().insert_or_assign(fd, std::move(entry));
  (void)it;
  (void)added;
  g_count = static_cast<int>(files().size());
}

// Drops a descriptor; the model's file is released with its last descriptor.
void forget(int fd) {
  // Declared before gone and so destroyed after it: the guard is still up when the model's file is
  // released, and the lock in the inner block has already been dropped.
  Inside inside;  // the model's file may be released here
  Entry gone;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = files().find(fd);
    if (it == files().end()) return;
    gone = std::move(it->second);
    files().erase(it);
    if (gone.camera) --g_cameras;
    g_count = static_cast<int>(files().size());
  }
}

// The models answer as the kernel does, with a negative errno value. For example -EINVAL becomes
// errno = EINVAL and a return of -1, while 0 and above pass unchanged.
long fromResult(long result) {
  if (result >= 0) return result;
  errno = static_cast<int>(-result);
  return -1;
}

// Reads the number that must make up the whole rest of the name: "i2c-12" gives 12, while "i2c-"
// and "i2c-1x" are refused. number is written only on success.
bool numbered(const char* name, const char* prefix, int& number) {
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(name, prefix, n) != 0 || !name[n]) return false;
  char* end = nullptr;
  const long value = std::strtol(name + n, &end, 10);
  // strtol would skip blanks and take a sign, so the first character must be a digit; without that
  // test "i2c- 5" and "i2c-+5" would name bus 5.
  if (*end || value < 0 || value > INT_MAX || name[n] < '0' || name[n] > '9') return false;
  number = static_cast<int>(value);
  return true;
}

// The virtual device a path names: -1 if none. Kind 0: an I2C bus, 1: a camera, 2: a
// backlight's brightness.
int deviceOf(const char* path, int& kind) {
  if (!g_state || !path) return -1;
  int number = 0;
  if (std::strncmp(path, "/dev/", 5) == 0) {
    if (numbered(path + 5, "i2c-", number)) {
      // What is returned is the place in the array, not the number in the name: if buses[1].number
      // is 7, "/dev/i2c-7" gives 1.
      for (std::uint32_t i = 0; i < g_state->busCount; ++i)
        if (g_state->buses[i].number == number) return kind = 0, static_cast<int>(i);
    } else if (numbered(path + 5, "video", number)) {
      for (std::uint32_t i = 0; i < g_state->cameraCount; ++i)
        if (g_state->cameras[i].index == number) return kind = 1, static_cast<int>(i);
    }
    return -1;
  }
  const std::size_t length = std::strlen(path);
  constexpr const char kBrightness[] = "/brightness";
  constexpr std::size_t kSuffix = sizeof kBrightness - 1;
  // A cheap test of the text first, so that only paths under /sys ending in "/brightness" pay for
  // realpath. The slash in the suffix keeps "actual_brightness" out.
  if (std::strncmp(path, "/sys/", 5) != 0 || length < kSuffix ||
      std::strcmp(path + length - kSuffix, kBrightness) != 0)
    return -1;
  char resolved[PATH_MAX];
  // /sys reaches one attribute by several paths through symbolic links, so both sides are resolved
  // before they are compared. A path that does not exist fails here and names no device.
  if (!::realpath(path, resolved)) return -1;
  for (std::uint32_t i = 0; i < g_state->backlightCount; ++i) {
    const std::string device =
        std::string("/sys/class/backlight/") + g_state->backlights[i].name + "/brightness";
    char known[PATH_MAX];
    if (::realpath(device.c_str(), known) && std::strcmp(known, resolved) == 0)
      return kind = 2, static_cast<int>(i);
  }
  return -1;
}

// The device number of a virtual node's path (the node is a plain file underneath).
bool nodeNumber(const char* path, dev_t& number) {
  int kind = -1;
  const int device = deviceOf(path, kind);
  if (device < 0 || kind == 2) return false;
  number = kind == 0 ? makedev(89, static_cast<unsigned>(g_state->buses[device].number))
                     : makedev(81, static_cast<unsigned>(g_state->cameras[device].index));
  return true;
}

// Opens the plain file under a virtual node and records which model answers for it. The refusals
// come before the real open, since the file underneath has permissions of its own. Paths that name
// no virtual device go straight through.
int openDevice(int dirfd, const char* path, int flags, mode_t mode, bool at) {
  int kind = -1;
  // A path relative to a directory descriptor cannot be matched by its text, so it counts as no
  // virtual device.
  const int device =
      (at && dirfd != AT_FDCWD && path && path[0] != '/') ? -1 : deviceOf(path, kind);
  if (device >= 0 && kind == 2 && (flags & O_ACCMODE) != O_RDONLY &&
      !g_state->backlights[device].writable) {
    errno = EACCES;  // the file belongs to root, and this user is not root
    return -1;
  }
  // A sysfs attribute takes each write whole, wherever the file's offset is.
  if (device >= 0 && kind == 2) flags &= ~O_APPEND;
  if (device >= 0 &&
      ((kind == 0 && g_state->buses[device].denied) ||
       (kind == 1 && g_state->cameras[device].denied)) &&
      ::geteuid() != 0) {
    errno = EACCES;  // the node belongs to root and a group this user is not in
    return -1;
  }
  // The real open supplies a descriptor number from the kernel, so an entry's key cannot collide
  // with another file the program has open.
  const int fd = at ? REAL(openat)(dirfd, path, flags, mode) : REAL(open)(path, flags, mode);
  if (fd < 0 || device < 0) return fd;
  Entry entry;
  // Building a model's file may open or map things itself, and those calls must not be taken for
  // the program's.
  Inside inside;
  if (kind == 0) entry.i2c = std::make_shared<vdev::I2cFile>(*g_state, device);
  if (kind == 1)
    entry.camera = std::make_shared<vdev::CameraFile>(*g_state, device, (flags & O_NONBLOCK) != 0);
  if (kind == 2) entry.backlight = device;
  if (kind != 2) nodeNumber(path, entry.device);
  remember(fd, std::move(entry));
  return fd;
}

// The mode argument is read only when the flags say the caller passed one. O_TMPFILE includes the
// bits of O_DIRECTORY, so it is compared whole; a plain test for any shared bit would also match
// an ordinary open of a directory.
mode_t modeOf(int flags, va_list& args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// A level written to a backlight: what the kernel takes (a number up to max_brightness,
// else EINVAL), kept in the file, and journalled; a refused one is journalled as such and
// leaves the level as it was (also in a file emptied by opening it with O_TRUNC, which a
// sysfs attribute ignores). The state's lock is held throughout, so the supervisor, which
// reviews the file when it is closed, finds it and the level journalled in step.
ssize_t writeBacklight(int fd, int backlight, const void* buffer, std::size_t size) {
  vdev::Locked hold(*g_state);
  vdev::Backlight& device = g_state->backlights[backlight];
  const std::string_view text(static_cast<const char*>(buffer), size);
  std::uint32_t value = 0;
  const bool taken = vdev::backlightLevel(text, device, value);
  // Written over, then cut: the file is never seen empty.
  const std::string line = std::to_string(taken ? value : device.level) + "\n";
  // Overwriting "120\n" with "90\n" leaves one byte too many, which the cut to 3 bytes removes.
  // Linux makes pwrite append on a descriptor opened with O_APPEND, whatever the offset, which is
  // why openDevice() strips that flag for backlights.
  const auto put = [&](int to) {
    return REAL(pwrite)(to, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()) &&
           REAL(ftruncate)(to, static_cast<off_t>(line.size())) == 0;
  };
  if (!taken) {
    (void)put(fd);
    vdev::journal(vdev::backlightRefusedLine(device, text));
    // Set last, because the calls above may change errno themselves.
    errno = EINVAL;
    return -1;
  }
  // errno is that of the call that failed. The level in the state is not changed and nothing is
  // journalled.
  if (!put(fd)) return -1;
  device.level = value;
  const std::string actual =
      std::string("/sys/class/backlight/") + device.name + "/actual_brightness";
  // The attribute that reports the level in effect follows the one written. If it cannot be opened
  // the write still counts, as the new level is already in place.
  const int a = REAL(open)(actual.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (a >= 0) {
    (void)put(a);
    REAL(close)(a);
  }
  vdev::journal(vdev::backlightLine(device, value));
  // The caller's own size, though the line stored may differ in length. A smaller count would make
  // the caller write the rest as a second level.
  return static_cast<ssize_t>(size);
}

// The entries go before the real close. Once the kernel has freed the number another thread may be
// given it by open(), and forgetting afterwards would drop that new file's entry.
int doClose(int fd) {
  forget(fd);
  forgetWatches(fd);
  return REAL(close)(fd);
}

// Takes the result of a duplication already made and gives the new descriptor the same model file,
// so both share one state as duplicates do in the kernel. A failure passes through with its errno.
int doDup(int fd, int result) {
  if (result < 0) return result;
  Entry entry;
  if (lookup(fd, entry)) remember(result, std::move(entry));
  return result;
}

long doIoctl(int fd, unsigned long request, void* argument) {
  Entry entry;
  // A backlight is a plain file for everything but writing, so its other calls go to the C
  // library. An entry past this test is an I2C bus or a camera.
  if (!lookup(fd, entry) || entry.backlight >= 0) return REAL(ioctl)(fd, request, argument);
  Inside inside;
  if (entry.i2c) return fromResult(entry.i2c->ioctl(request, argument));
  return fromResult(entry.camera->ioctl(request, argument));
}

ssize_t doRead(int fd, void* buffer, std::size_t size) {
  Entry entry;
  // Reading a backlight gives the plain file's text, which writeBacklight() keeps in step with the
  // level.
  if (!lookup(fd, entry) || entry.backlight >= 0) return REAL(read)(fd, buffer, size);
  Inside inside;
  if (entry.i2c) return fromResult(entry.i2c->read(buffer, size));
  errno = EINVAL;  // a UVC camera streams only; it has no read()
  return -1;
}

ssize_t doWrite(int fd, const void* buffer, std::size_t size) {
  Entry entry;
  if (!lookup(fd, entry)) return REAL(write)(fd, buffer, size);
  // Covers writeBacklight() too, so what it calls to journal is not answered by the models.
  Inside inside;
  if (entry.backlight >= 0) return writeBacklight(fd, entry.backlight, buffer, size);
  if (entry.i2c) return fromResult(entry.i2c->write(buffer, size));
  errno = EINVAL;
  return -1;
}

// The open flags of an fopen() mode; false for one that does not write.
bool writingMode(const char* mode, int& flags) {
  if (!mode) return false;
  const char* end = std::strchr(mode, ',');  // ",ccs=..." follows the flags
  const std::string letters(mode, end ? static_cast<std::size_t>(end - mode) : std::strlen(mode));
  const int access = letters.find('+') != std::string::npos ? O_RDWR : O_WRONLY;
  switch (letters.empty() ? 0 : letters[0]) {
    case 'w':
      flags = access | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = access | O_CREAT | O_APPEND;
      break;
    case 'r':
      flags = access == O_RDWR ? O_RDWR : O_RDONLY;
      break;
    default:
      return false;
  }
  if (letters.find('e') != std::string::npos) flags |= O_CLOEXEC;
  if (letters.find('x') != std::string::npos) flags |= O_EXCL;
  return (flags & O_ACCMODE) != O_RDONLY;
}

// A stream on a backlight's brightness: stdio's own writes go to the C library's write
// underneath, which no preloaded library sees, so the stream is one of stdio's cookie
// streams whose writes go through doWrite.
ssize_t cookieRead(void* cookie, char* buffer, std::size_t size) {
  // The cookie is the descriptor itself, carried in the pointer's value, so nothing is allocated
  // for it or has to be freed.
  return doRead(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), buffer, size);
}
ssize_t cookieWrite(void* cookie, const char* buffer, std::size_t size) {
  return doWrite(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), buffer, size);
}
// The cookie interface wants the new position stored through offset and 0 returned, where lseek
// returns the position.
int cookieSeek(void* cookie, off64_t* offset, int whence) {
  const off64_t at =
      ::lseek64(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}
int cookieClose(void* cookie) {
  // Goes through doClose(), so fclose() drops the descriptor's entry and its watches as close()
  // does.
  return doClose(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
}

FILE* backlightStream(int fd, const char* mode) {
  const cookie_io_functions_t functions{cookieRead, cookieWrite, cookieSeek, cookieClose};
  FILE* stream =
      ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), mode, functions);
  if (!stream) {
    // Kept aside because closing may change errno, and the caller should see why the stream could
    // not be made.
    const int error = errno;
    doClose(fd);
    errno = error;
    return nullptr;
  }
#ifdef __GLIBC__
  // fileno() gives the descriptor, as for a stream of fopen()'s: libstdc++'s file streams
  // write to it directly (through write(), which is seen).
  stream->_fileno = fd;
#endif
  return stream;
}

using FopenFn = FILE* (*)(const char*, const char*);
// real is the caller's own variant, fopen or fopen64. Only a backlight opened for writing takes
// the cookie stream; reading needs nothing beyond the plain file.
FILE* doFopen(FopenFn real, const char* path, const char* mode) {
  int flags = 0, kind = -1;
  if (g_inside || !writingMode(mode, flags) || deviceOf(path, kind) < 0 || kind != 2)
    return real(path, mode);
  // 0666 is the mode fopen() creates files with, before the umask. A backlight this user may not
  // write fails here with EACCES, so fopen() returns null.
  const int fd = openDevice(AT_FDCWD, path, flags, 0666, false);
  if (fd < 0) return nullptr;
  return backlightStream(fd, mode);
}

void* doMmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  Entry entry;
  if (!lookup(fd, entry) || !entry.camera)
    return REAL(mmap)(address, length, protection, flags, fd, offset);
  // The model reports its error through this variable, and errno is set from it only when the
  // mapping failed.
  int error = 0;
  Inside inside;
  void* mapped = entry.camera->mmap(address, length, protection, flags, offset, error);
  if (mapped == MAP_FAILED) errno = error;
  return mapped;
}

// munmap gives an address and no descriptor, so each open camera is asked whether the range is one
// of its mappings. The first to claim it decides the result; if none does, the C library unmaps
// it.
int doMunmap(void* address, std::size_t length) {
  if (!g_inside && g_cameras.load(std::memory_order_relaxed) > 0) {
    Inside inside;
    // References are collected under the lock and the models called after it is dropped, so a
    // camera closed meanwhile by another thread stays alive until it has answered.
    std::vector<std::shared_ptr<vdev::CameraFile>> cameras;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (auto& [fd, entry] : files())
        if (entry.camera) cameras.push_back(entry.camera);
    }
    for (auto& camera : cameras) {
      long result = 0;
      if (camera->munmap(address, length, result)) return static_cast<int>(fromResult(result));
    }
  }
  return REAL(munmap)(address, length);
}

int doFcntl(int fd, int command, long argument) {
  // The real call comes first: it checks the descriptor and does the work on the plain file, and
  // the virtual side only follows what succeeded.
  const int result = REAL(fcntl)(fd, command, argument);
  if (result < 0) return result;
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) return doDup(fd, result);
  Entry entry;
  // The camera keeps its own non-blocking flag, first set from the open flags, so a later change
  // has to be passed on. Duplicates share the camera file and see the change too, as the kernel's
  // status flags behave.
  if (command == F_SETFL && lookup(fd, entry) && entry.camera)
    entry.camera->setNonblocking((argument & O_NONBLOCK) != 0);
  return result;
}

// poll over real and virtual descriptors: the virtual ones are asked whether they are
// ready and when they will be; the real ones are polled for at most that long.
int doPoll(pollfd* fds, nfds_t count, std::int64_t timeoutNs, const sigset_t* mask) {
  std::vector<std::pair<nfds_t, Entry>> virtuals;
  if (g_count.load(std::memory_order_relaxed) > 0)
    for (nfds_t i = 0; i < count; ++i) {
      Entry entry;
      // The position in the caller's array is kept beside the entry, so the answer can be written
      // back to the right slot.
      if (lookup(fds[i].fd, entry) && entry.backlight < 0) virtuals.emplace_back(i, entry);
    }
  // Splits nanoseconds for ppoll: 1500000000 becomes 1 s and 500000000 ns. The signal mask is
  // handed to every slice, so it holds for each sleep.
  auto realPoll = [&](pollfd* set, std::int64_t ns) {
    if (ns < 0) return REAL(ppoll)(set, count, nullptr, mask);
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return REAL(ppoll)(set, count, &t, mask);
  };
  if (virtuals.empty()) return realPoll(fds, timeoutNs);

  // An absolute time, so that several short sleeps do not add up to more than the caller asked
  // for.
  const std::int64_t deadline = timeoutNs < 0 ? -1 : vdev::nowNs() + timeoutNs;
  // Works on a copy because the caller's descriptors must stay as they are. The virtual ones are
  // blanked in it since the kernel reports a plain file as always ready, which would end each wait
  // at once.
  std::vector<pollfd> real(fds, fds + count);
  for (auto& [i, entry] : virtuals) real[i].fd = -1;  // poll leaves these alone
  for (;;) {
    int ready = 0;
    std::int64_t wait = -1;
    for (auto& [i, entry] : virtuals) {
      std::int64_t next = -1;
      short events = 0;
      if (entry.i2c) {
        // A bus is ready at once for whatever reading or writing was asked.
        events = static_cast<short>(fds[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
      } else {
        Inside guard;
        // The camera gives the events it has now or, through next, how many nanoseconds until it
        // is worth asking again; a negative value sets no such time.
        events = entry.camera->ready(fds[i].events, next);
      }
      fds[i].revents = events;
      if (events)
        ++ready;
      else if (next >= 0 && (wait < 0 || next < wait))
        wait = next;
    }
    // Sleeps for the shortest wait that applies. With a frame due in 10 ms and 30 ms left it
    // sleeps 10 ms and asks again. With something virtual already ready it is 0, which only picks
    // up real descriptors ready at this moment.
    std::int64_t slice = ready ? 0 : wait;
    if (deadline >= 0) {
      const std::int64_t left = std::max<std::int64_t>(0, deadline - vdev::nowNs());
      if (slice < 0 || left < slice) slice = left;
    }
    const int got = realPoll(real.data(), slice);
    if (got < 0) return got;
    for (nfds_t i = 0; i < count; ++i)
      if (real[i].fd >= 0) fds[i].revents = real[i].revents;
    // The two counts cover separate slots, so their sum is the number of slots with events.
    if (got + ready > 0) return got + ready;
    if (deadline >= 0 && vdev::nowNs() >= deadline) return 0;
  }
}

int doEpollCtl(int epfd, int op, int fd, epoll_event* event) {
  Entry entry;
  if (!lookup(fd, entry) || entry.backlight >= 0) return REAL(epoll_ctl)(epfd, op, fd, event);
  struct stat info {};
  // The kernel's epoll_ctl is not called for a virtual descriptor, so this is what notices a
  // closed instance.
  if (REAL(fstat)(epfd, &info) != 0) return -1;  // EBADF, as the kernel's
  Inside inside;
  Watched dropped;  // released after the lock
  std::lock_guard<std::mutex> hold(g_epollLock);
  // The first use for an instance creates its set. A set may be left empty afterwards, which
  // doEpollWait() treats as having nothing virtual to watch.
  auto& watched = epolls()[epfd];
  g_epollCount = static_cast<int>(epolls().size());
  const auto it = watched.find(fd);
  // Handled before event is looked at, since a removal may pass a null event.
  if (op == EPOLL_CTL_DEL) {
    if (it == watched.end()) return errno = ENOENT, -1;
    dropped = std::move(it->second);
    watched.erase(it);
    return 0;
  }
  if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD) return errno = EINVAL, -1;
  if (!event) return errno = EFAULT, -1;
  if (op == EPOLL_CTL_ADD && it != watched.end()) return errno = EEXIST, -1;
  if (op == EPOLL_CTL_MOD && it == watched.end()) return errno = ENOENT, -1;
  // Adding and modifying share these lines: an add finds a fresh record, and a modify replaces the
  // mask and data and arms a one-shot watch again.
  Watched& w = watched[fd];
  w.events = event->events;
  w.data = event->data;
  w.entry = entry;
  w.disarmed = false;
  return 0;
}

// epoll_wait over an instance that may watch virtual descriptors: those are asked, as poll
// asks them (level-triggered; EPOLLONESHOT kept), and the kernel's instance is waited on
// for at most as long as the next of them may take.
int doEpollWait(int epfd, epoll_event* events, int capacity, std::int64_t timeoutNs,
                const sigset_t* mask) {
  auto realWait = [&](epoll_event* out, int room, std::int64_t ns) {
    // Rounded up to whole milliseconds: 1500000 ns becomes 2 ms. Rounded down, a wait of less than
    // 1 ms would become 0 and the loop would spin until the model was due.
    const int ms = ns < 0 ? -1 : static_cast<int>((ns + 999999) / 1000000);
    return REAL(epoll_pwait)(epfd, out, room, ms, mask);
  };
  bool any = false;
  if (g_epollCount.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> hold(g_epollLock);
    const auto it = epolls().find(epfd);
    any = it != epolls().end() && !it->second.empty();
  }
  // With nothing virtual in the set one plain call is enough. A capacity of 0 or less also goes to
  // the kernel, which refuses it.
  if (!any || capacity <= 0) return realWait(events, capacity, timeoutNs);

  const std::int64_t deadline = timeoutNs < 0 ? -1 : vdev::nowNs() + timeoutNs;
  for (;;) {
    // Taken afresh each round, since other threads may add, remove or re-arm watches during the
    // sleep. The copies also let the models be asked without the lock.
    std::vector<std::pair<int, Watched>> watched;
    {
      std::lock_guard<std::mutex> hold(g_epollLock);
      const auto it = epolls().find(epfd);
      if (it != epolls().end())
        for (const auto& [fd, w] : it->second)
          if (!w.disarmed) watched.emplace_back(fd, w);
    }
    int ready = 0;
    std::int64_t wait = -1;
    for (auto& [fd, w] : watched) {
      // Watches that found no room are not lost: they are level-triggered and still armed, so a
      // later call can report them.
      if (ready == capacity) break;
      // The EPOLL bits chosen here have the same values as their POLL counterparts on Linux, so
      // the mask serves as poll events for the model and its answer serves as epoll events below.
      // High flags such as EPOLLONESHOT are masked off before the value is narrowed to a short.
      const short asked = static_cast<short>(
          w.events & (EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM));
      std::int64_t next = -1;
      short got = 0;
      if (w.entry.i2c) {
        got = static_cast<short>(asked & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
      } else {
        Inside guard;
        got = w.entry.camera->ready(asked, next);
      }
      if (got) {
        events[ready].events = static_cast<std::uint32_t>(got);
        events[ready].data = w.data;
        ++ready;
        if (w.events & EPOLLONESHOT) {
          std::lock_guard<std::mutex> hold(g_epollLock);
          epolls()[epfd][fd].disarmed = true;
        }
      } else if (next >= 0 && (wait < 0 || next < wait)) {
        wait = next;
      }
    }
    std::int64_t slice = ready ? 0 : wait;
    if (deadline >= 0) {
      const std::int64_t left = std::max<std::int64_t>(0, deadline - vdev::nowNs());
      if (slice < 0 || left < slice) slice = left;
    }
    int got = 0;
    // Real events go after the virtual ones: with a capacity of 8 and 3 virtual events, the kernel
    // may fill the 5 slots from events[3]. A full array skips the kernel for this call.
    if (ready < capacity) {
      got = realWait(events + ready, capacity - ready, slice);
      // Virtual events already gathered win over an error, because their one-shot watches are
      // disarmed and would not report again.
      if (got < 0) return ready ? ready : got;
    }
    if (got + ready > 0) return got + ready;
    if (deadline >= 0 && vdev::nowNs() >= deadline) return 0;
  }
}

// The generated /sys is a tmpfs; libudev takes only a sysfs for /sys.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kSysfsMagic = 0x62656572;

// The character after "/sys" must end the name or be a slash, so "/sys" and "/sys/class" match and
// "/system" does not.
bool underSys(const char* path) {
  return path && std::strncmp(path, "/sys", 4) == 0 && (path[4] == '/' || path[4] == '\0');
}

template <class Statfs>
void asSysfs(Statfs& info, bool inSys) {
  // Only a tmpfs is relabelled, so another kind of file system mounted below /sys keeps its own
  // type.
  if (g_state && inSys && static_cast<long>(info.f_type) == kTmpfsMagic) info.f_type = kSysfsMagic;
}

bool fdUnderSys(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return underSys(path);
}

// stat and its kin give a virtual node its own device number, as tools that find a
// device's sysfs entry from it (/sys/dev/char/M:N) expect.
template <class Stat>
int withNumber(int result, Stat* info, const char* path, int fd) {
  // Changes only a successful result. A path that is neither null nor empty decides alone;
  // otherwise the descriptor's entry does.
  if (result != 0 || !g_state) return result;
  dev_t number = 0;
  Entry entry;
  if (path && *path) {
    if (!nodeNumber(path, number)) return result;
  } else if (lookup(fd, entry) && entry.device) {
    number = entry.device;
  } else {
    return result;
  }
  // Swaps the file type and keeps the permission bits: a plain file of mode 0100660 becomes the
  // character device 0020660.
  info->st_mode = (info->st_mode & ~S_IFMT) | S_IFCHR;
  info->st_rdev = number;
  info->st_size = 0;
  return result;
}

// Widened before multiplying: 5000 ms is 5000000000 ns, more than a 32-bit int holds. Each
// negative timeout becomes -1, meaning no limit.
std::int64_t toNs(int ms) { return ms < 0 ? -1 : static_cast<std::int64_t>(ms) * 1000000; }

}  // namespace

extern "C" {

// Default visibility exports the wrapper from this library, and preloading puts it ahead of the C
// library's function of the same name.
__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openDevice(AT_FDCWD, path, flags, mode, false);
}
__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openDevice(AT_FDCWD, path, flags, mode, false);
}
// The C library's fortified headers call the _2 variants for an open without a mode argument, so 0
// is passed on.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  return openDevice(AT_FDCWD, path, flags, 0, false);
}
__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  return openDevice(AT_FDCWD, path, flags, 0, false);
}
__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openDevice(dirfd, path, flags, mode, true);
}
__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openDevice(dirfd, path, flags, mode, true);
}
__attribute__((visibility("default"))) int __openat_2(int dirfd, const char* path, int flags) {
  return openDevice(dirfd, path, flags, 0, true);
}
__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char* path, int flags) {
  return openDevice(dirfd, path, flags, 0, true);
}
__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
  return doFopen(REAL(fopen), path, mode);
}
__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
  return doFopen(REAL(fopen64), path, mode);
}
__attribute__((visibility("default"))) FILE* fdopen(int fd, const char* mode) {
  Entry entry;
  int flags = 0;
  // Only a stream that writes to a backlight needs the cookie functions; others are made by the C
  // library on the same descriptor.
  if (lookup(fd, entry) && entry.backlight >= 0 && writingMode(mode, flags))
    return backlightStream(fd, mode);
  return REAL(fdopen)(fd, mode);
}
__attribute__((visibility("default"))) int close(int fd) { return doClose(fd); }
__attribute__((visibility("default"))) int dup(int fd) { return doDup(fd, REAL(dup)(fd)); }
__attribute__((visibility("default"))) int dup2(int fd, int to) {
  // dup2 closes the target silently, so the target's entry has to go first or it would describe
  // the wrong file. With both numbers equal nothing is closed and the entry must stay.
  if (fd != to) forget(to);
  return doDup(fd, REAL(dup2)(fd, to));
}
__attribute__((visibility("default"))) int dup3(int fd, int to, int flags) {
  if (fd != to) forget(to);
  return doDup(fd, REAL(dup3)(fd, to, flags));
}
__attribute__((visibility("default"))) int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  // Read as a long, which on 64-bit Linux is wide enough for a pointer as well as an int. Commands
  // that take no argument ignore it.
  const long argument = va_arg(args, long);
  va_end(args);
  return doFcntl(fd, command, argument);
}
__attribute__((visibility("default"))) int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const long argument = va_arg(args, long);
  va_end(args);
  return doFcntl(fd, command, argument);
}
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  return static_cast<int>(doIoctl(fd, request, argument));
}
__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size) {
  return doRead(fd, buffer, size);
}
__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t size,
                                                          size_t) {
  return doRead(fd, buffer, size);
}
__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t size) {
  return doWrite(fd, buffer, size);
}
__attribute__((visibility("default"))) void* mmap(void* address, size_t length, int protection,
                                                  int flags, int fd, off_t offset) {
  return doMmap(address, length, protection, flags, fd, offset);
}
__attribute__((visibility("default"))) void* mmap64(void* address, size_t length, int protection,
                                                    int flags, int fd, off_t offset) {
  return doMmap(address, length, protection, flags, fd, offset);
}
__attribute__((visibility("default"))) int munmap(void* address, size_t length) {
  return doMunmap(address, length);
}
__attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t count, int timeout) {
  return doPoll(fds, count, toNs(timeout), nullptr);
}
__attribute__((visibility("default"))) int __poll_chk(pollfd* fds, nfds_t count, int timeout,
                                                      size_t) {
  return doPoll(fds, count, toNs(timeout), nullptr);
}
__attribute__((visibility("default"))) int ppoll(pollfd* fds, nfds_t count, const timespec* t,
                                                 const sigset_t* mask) {
  return doPoll(fds, count, t ? t->tv_sec * 1000000000LL + t->tv_nsec : -1, mask);
}
__attribute__((visibility("default"))) int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* t,
                                                       const sigset_t* mask, size_t) {
  return doPoll(fds, count, t ? t->tv_sec * 1000000000LL + t->tv_nsec : -1, mask);
}
__attribute__((visibility("default"))) int select(int count, fd_set* readable, fd_set* writable,
                                                  fd_set* failed, timeval* timeout) {
  bool any = false;
  Entry entry;
  // Looks for a first virtual descriptor in the sets. Without one the caller's sets go to the real
  // select untouched.
  for (int fd = 0; fd < count && !any; ++fd)
    any = ((readable && FD_ISSET(fd, readable)) || (writable && FD_ISSET(fd, writable)) ||
           (failed && FD_ISSET(fd, failed))) &&
          lookup(fd, entry);
  if (!any) return REAL(select)(count, readable, writable, failed, timeout);
  std::vector<pollfd> fds;
  for (int fd = 0; fd < count; ++fd) {
    short events = 0;
    if (readable && FD_ISSET(fd, readable)) events |= POLLIN;
    if (writable && FD_ISSET(fd, writable)) events |= POLLOUT;
    if (failed && FD_ISSET(fd, failed)) events |= POLLPRI;
    // A descriptor in several sets becomes one poll slot: 5 in both readable and writable gives
    // {5, POLLIN | POLLOUT}.
    if (events) fds.push_back({fd, events, 0});
  }
  const std::int64_t ns = timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_usec * 1000LL : -1;
  const int got = doPoll(fds.data(), fds.size(), ns, nullptr);
  if (got < 0) return got;
  // Cleared only once the poll has succeeded, so after an error the sets still hold what the
  // caller asked for.
  if (readable) FD_ZERO(readable);
  if (writable) FD_ZERO(writable);
  if (failed) FD_ZERO(failed);
  int marked = 0;
  for (const pollfd& p : fds) {
    // A hang-up or error counts as readable, since a read would then return at once. select counts
    // set bits and not descriptors, so one ready for both reading and writing adds 2.
    if (readable && (p.revents & (POLLIN | POLLHUP | POLLERR))) FD_SET(p.fd, readable), ++marked;
    if (writable && (p.revents & (POLLOUT | POLLERR))) FD_SET(p.fd, writable), ++marked;
    if (failed && (p.revents & POLLPRI)) FD_SET(p.fd, failed), ++marked;
  }
  return marked;
}

__attribute__((visibility("default"))) int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  return doEpollCtl(epfd, op, fd, event);
}
__attribute__((visibility("default"))) int epoll_wait(int epfd, epoll_event* events, int capacity,
                                                      int timeout) {
  return doEpollWait(epfd, events, capacity, toNs(timeout), nullptr);
}
__attribute__((visibility("default"))) int epoll_pwait(int epfd, epoll_event* events, int capacity,
                                                       int timeout, const sigset_t* mask) {
  return doEpollWait(epfd, events, capacity, toNs(timeout), mask);
}
#if __GLIBC_PREREQ(2, 35)
__attribute__((visibility("default"))) int epoll_pwait2(int epfd, epoll_event* events, int capacity,
                                                        const timespec* timeout,
                                                        const sigset_t* mask) {
  // With no virtual watches anywhere the real call keeps its nanosecond timeout; doEpollWait()
  // sleeps in whole milliseconds.
  if (g_epollCount.load(std::memory_order_relaxed) == 0)
    return REAL(epoll_pwait2)(epfd, events, capacity, timeout, mask);
  return doEpollWait(epfd, events, capacity,
                     timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1, mask);
}
#endif

__attribute__((visibility("default"))) int statfs(const char* path, struct statfs* info) {
  const int result = REAL(statfs)(path, info);
  if (result == 0) asSysfs(*info, underSys(path));
  return result;
}
__attribute__((visibility("default"))) int statfs64(const char* path, struct statfs64* info) {
  const int result = REAL(statfs64)(path, info);
  if (result == 0) asSysfs(*info, underSys(path));
  return result;
}
__attribute__((visibility("default"))) int fstatfs(int fd, struct statfs* info) {
  const int result = REAL(fstatfs)(fd, info);
  // The type is tested before fdUnderSys(), so the look through /proc is made only for a tmpfs.
  if (result == 0 && g_state && static_cast<long>(info->f_type) == kTmpfsMagic)
    asSysfs(*info, fdUnderSys(fd));
  return result;
}
__attribute__((visibility("default"))) int fstatfs64(int fd, struct statfs64* info) {
  const int result = REAL(fstatfs64)(fd, info);
  if (result == 0 && g_state && static_cast<long>(info->f_type) == kTmpfsMagic)
    asSysfs(*info, fdUnderSys(fd));
  return result;
}

__attribute__((visibility("default"))) int stat(const char* path, struct stat* info) {
  return withNumber(REAL(stat)(path, info), info, path, -1);
}
__attribute__((visibility("default"))) int stat64(const char* path, struct stat64* info) {
  return withNumber(REAL(stat64)(path, info), info, path, -1);
}
__attribute__((visibility("default"))) int lstat(const char* path, struct stat* info) {
  return withNumber(REAL(lstat)(path, info), info, path, -1);
}
__attribute__((visibility("default"))) int lstat64(const char* path, struct stat64* info) {
  return withNumber(REAL(lstat64)(path, info), info, path, -1);
}
__attribute__((visibility("default"))) int fstat(int fd, struct stat* info) {
  return withNumber(REAL(fstat)(fd, info), info, nullptr, fd);
}
__attribute__((visibility("default"))) int fstat64(int fd, struct stat64* info) {
  return withNumber(REAL(fstat64)(fd, info), info, nullptr, fd);
}
__attribute__((visibility("default"))) int fstatat(int dirfd, const char* path, struct stat* info,
                                                   int flags) {
  // An absolute path ignores dirfd, and AT_FDCWD means the working directory, so in both cases the
  // path can be judged by its text. Otherwise withNumber() goes by dirfd, which serves a call with
  // an empty path on an open node.
  const bool named = path[0] == '/' || dirfd == AT_FDCWD;
  return withNumber(REAL(fstatat)(dirfd, path, info, flags), info, named ? path : nullptr, dirfd);
}
__attribute__((visibility("default"))) int fstatat64(int dirfd, const char* path,
                                                     struct stat64* info, int flags) {
  const bool named = path[0] == '/' || dirfd == AT_FDCWD;
  return withNumber(REAL(fstatat64)(dirfd, path, info, flags), info, named ? path : nullptr, dirfd);
}

// The calls libv4l2 and libv4lconvert make through syscall(); the rest go on.
__attribute__((visibility("default"))) long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  // No Linux system call takes more than six arguments. Each is read as a whole long and narrowed
  // to its own type in the case that uses it.
  long a[6];
  for (long& v : a) v = va_arg(args, long);
  va_end(args);
  switch (number) {
    case SYS_open:
      return openDevice(AT_FDCWD, reinterpret_cast<const char*>(a[0]), static_cast<int>(a[1]),
                        static_cast<mode_t>(a[2]), false);
    case SYS_openat:
      return openDevice(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
                        static_cast<int>(a[2]), static_cast<mode_t>(a[3]), true);
    case SYS_close:
      return doClose(static_cast<int>(a[0]));
    case SYS_dup:
      // The wrapper defined above and not the C library's dup, so the copy is recorded; the next
      // two cases do likewise.
      return dup(static_cast<int>(a[0]));
    case SYS_dup2:
      return dup2(static_cast<int>(a[0]), static_cast<int>(a[1]));
    case SYS_dup3:
      return dup3(static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]));
    case SYS_ioctl:
      return doIoctl(static_cast<int>(a[0]), static_cast<unsigned long>(a[1]),
                     reinterpret_cast<void*>(a[2]));
    case SYS_read:
      return doRead(static_cast<int>(a[0]), reinterpret_cast<void*>(a[1]),
                    static_cast<size_t>(a[2]));
    case SYS_write:
      return doWrite(static_cast<int>(a[0]), reinterpret_cast<const void*>(a[1]),
                     static_cast<size_t>(a[2]));
    case SYS_mmap:
      // MAP_FAILED turns into -1 as a long, which is how syscall() reports a failure, with errno
      // already set.
      return reinterpret_cast<long>(doMmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]),
                                           static_cast<int>(a[2]), static_cast<int>(a[3]),
                                           static_cast<int>(a[4]), static_cast<off_t>(a[5])));
    case SYS_munmap:
      return doMunmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]));
    case SYS_fcntl:
      return doFcntl(static_cast<int>(a[0]), static_cast<int>(a[1]), a[2]);
    case SYS_poll:
      return doPoll(reinterpret_cast<pollfd*>(a[0]), static_cast<nfds_t>(a[1]),
                    toNs(static_cast<int>(a[2])), nullptr);
    default:
      // Passes all six words on whatever the number; the kernel reads only those the call takes.
      return realSyscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
}

}  // extern "C"
