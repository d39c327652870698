// solmira-vdev DEVICES.json [--journal FILE] -- COMMAND [ARG...]
//
// Runs COMMAND with the virtual devices of DEVICES.json: in a private mount namespace,
// /sys is a generated tree (DRM connectors with their EDIDs and DDC adapters, backlights,
// video4linux) and /dev holds the machine's nodes except its own I2C and video nodes, plus
// i2c-N and videoN for the virtual devices. A library preloaded into COMMAND and its
// children answers the calls made on those nodes. One line per device event goes to FILE.
// COMMAND runs in a process group of its own; the signals that end a program, sent to
// this one (from a terminal too), are passed on to it. Its exit status is this program's
// (128 + the signal if it was killed). Where the tool cannot run at all (no mount namespace
// of its own can be made here), it says why in one line and exits with status 77, which
// tests take for a skip.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vdev/backlight.h"
#include "tests/vdev/common.h"
#include "tests/vdev/devices.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::cerr << "usage: solmira-vdev DEVICES.json [--journal FILE] -- COMMAND [ARG...]\n";
  return 2;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "solmira-vdev: " << what << "\n";
  std::exit(125);
}

void failIf(bool failed, const std::string& what) {
  if (failed) fail(what + ": " + std::strerror(errno));
}

// The exit status when this machine (or chroot, or container) cannot give the tool what
// it needs, as opposed to a fault in its use (125).
constexpr int kCannotRunHere = 77;

[[noreturn]] void cannotRunHere(const std::string& why) {
  std::cerr << "solmira-vdev: " << why << "\n";
  std::exit(kCannotRunHere);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out.flush()) fail("cannot write " + path);
}

// A private mount namespace. Without root, a user namespace too, with the caller's own
// user and group mapped to themselves, so COMMAND runs as the caller.
void enterNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      // A container without the capability to mount.
      if (errno == EPERM)
        cannotRunHere("no mount namespace can be made here (unshare(CLONE_NEWNS): " +
                      std::string(std::strerror(errno)) + ")");
      failIf(true, "unshare(CLONE_NEWNS)");
    }
  } else {
    // Refused in a chroot, and where unprivileged user namespaces are turned off.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      if (errno == EPERM || errno == ENOSPC)
        cannotRunHere("no user namespace can be made here (unshare(CLONE_NEWUSER | CLONE_NEWNS): " +
                      std::string(std::strerror(errno)) + "); run it as root");
      failIf(true, "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    }
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  // In a chroot whose root is a plain directory, "/" names no mount: nothing can be made
  // private, and a mount made here could reach the machine's own namespace. The tool
  // mounts nothing then.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (errno == EINVAL)
      cannotRunHere("/ is not a mount point (in a chroot, bind-mount its root on itself first)");
    failIf(true, "making the mounts private");
  }
}

void bindMount(const std::string& from, const std::string& to, bool recursive) {
  failIf(
      ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0,
      "bind " + from + " on " + to);
}

// Nodes of the machine's own that the virtual devices replace.
bool hidden(const std::string& name) {
  auto numbered = [&](const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return name.size() > n && name.compare(0, n, prefix) == 0 &&
           name.find_first_not_of("0123456789", n) == std::string::npos;
  };
  return numbered("i2c-") || numbered("video") || numbered("media") || numbered("v4l-subdev") ||
         name == "v4l";
}

// `dev`: the machine's /dev, entry by entry, without the hidden nodes.
void copyDev(const std::string& dev) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev")) {
    const std::string name = entry.path().filename();
    if (hidden(name)) continue;
    const std::string to = dev + "/" + name;
    std::error_code error;
    if (entry.is_symlink(error)) {
      fs::create_symlink(fs::read_symlink(entry.path()), to, error);
    } else if (entry.is_directory(error)) {
      fs::create_directory(to, error);
      if (::mount(entry.path().c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        std::cerr << "solmira-vdev: /dev/" << name << ": " << std::strerror(errno) << "\n";
    } else {
      const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      if (::mount(entry.path().c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        std::cerr << "solmira-vdev: /dev/" << name << ": " << std::strerror(errno) << "\n";
    }
  }
}

// A virtual node: an empty file of its own, so that each node is a file of its own to the
// kernel (flock, which libddcutil 2 takes on each bus, locks one node only). The preloaded
// library makes stat show it as the character device it stands for.
bool makeNode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return ::chmod(path.c_str(), 0666) == 0;
}

// The CPU lists the C library reads for the number of processors, for a machine (a
// chroot, a container) with no sysfs of its own: the processors configured and online as
// the C library counts them without sysfs, and at least those this process may run on.
void writeCpus(const std::string& system) {
  long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (long cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) online = std::max(online, cpu + 1);
  online = std::max(online, 1L);
  configured = std::max(configured, online);
  const auto range = [](long count) {
    return count == 1 ? std::string("0\n") : "0-" + std::to_string(count - 1) + "\n";
  };
  const std::string cpu = system + "/cpu";
  fs::create_directories(cpu);
  writeFile(cpu + "/possible", range(configured));
  writeFile(cpu + "/present", range(configured));
  writeFile(cpu + "/online", range(online));
  for (long n = 0; n < configured; ++n) fs::create_directories(cpu + "/cpu" + std::to_string(n));
}

// When each scripted unplug happens, in seconds from the start.
struct Unplug {
  double at;
  int camera;
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string devicesFile = argv[1];
  std::string journalFile;
  int i = 2;
  if (std::string(argv[i]) == "--journal") {
    if (i + 1 >= argc) return usage();
    journalFile = fs::absolute(argv[i + 1]);
    i += 2;
  }
  if (i >= argc || std::string(argv[i]) != "--" || i + 1 >= argc) return usage();
  char** command = argv + i + 1;

  nlohmann::json json;
  {
    std::ifstream in(devicesFile);
    if (!in) fail(devicesFile + ": " + std::strerror(errno));
    try {
      json = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
      fail(devicesFile + ": " + e.what());
    }
  }
  auto state = std::make_unique<vdev::State>();
  vdev::Devices devices;
  // Image paths in it are relative to its own folder.
  const std::string folder = fs::absolute(devicesFile).parent_path().string();
  if (const std::string error = vdev::parseDevices(json, *state, devices, folder); !error.empty())
    fail(devicesFile + ": " + error);

  const std::string preload =
      std::getenv("SOLMIRA_VDEV_PRELOAD")
          ? std::getenv("SOLMIRA_VDEV_PRELOAD")
          : (fs::read_symlink("/proc/self/exe").parent_path() / "libsolmira-vdev.so").string();
  if (!fs::exists(preload)) fail(preload + ": not found");

  char runtimeTemplate[] = "/tmp/solmira-vdev.XXXXXX";
  const char* made = ::mkdtemp(runtimeTemplate);
  failIf(!made, "mkdtemp");
  const std::string runtime = made;

  enterNamespace();
  failIf(::mount("solmira-vdev", runtime.c_str(), "tmpfs", 0, "mode=0755") != 0,
         "tmpfs on " + runtime);
  const std::string statePath = runtime + "/state";
  {
    const int fd = ::open(statePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    failIf(fd < 0, statePath);
    const auto* bytes = reinterpret_cast<const char*>(state.get());
    failIf(::write(fd, bytes, sizeof *state) != static_cast<ssize_t>(sizeof *state), statePath);
    ::close(fd);
  }
  const std::string sys = runtime + "/sys", dev = runtime + "/dev";
  fs::create_directories(sys);
  fs::create_directories(dev);
  try {
    vdev::writeSysfs(sys, *state, devices);
    // The CPU list, which the C library reads for the number of processors: the
    // machine's, or one made up where there is no sysfs.
    fs::create_directories(sys + "/devices/system");
    if (fs::is_directory("/sys/devices/system/cpu"))
      bindMount("/sys/devices/system", sys + "/devices/system", true);
    else
      writeCpus(sys + "/devices/system");
    copyDev(dev);
    vdev::writeNodes(dev, *state, makeNode);
  } catch (const fs::filesystem_error& e) {
    fail(e.what());
  } catch (const std::runtime_error& e) {
    fail(e.what());
  }
  bindMount(sys, "/sys", true);
  bindMount(dev, "/dev", true);

  // The signals to pass on, and the child's end, are taken in turn below.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&signals, s);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &signals, &previous);

  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  failIf(child < 0, "fork");
  if (child == 0) {
    // A group of its own: a signal sent to this program's group reaches COMMAND once,
    // passed on, not twice.
    ::setpgid(0, 0);
    // Should this program be killed outright, COMMAND is asked to end too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(125);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    const char* old = std::getenv("LD_PRELOAD");
    const std::string preloads = old && *old ? preload + ":" + old : preload;
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    ::setenv("SOLMIRA_VDEV_STATE", statePath.c_str(), 1);
    ::setenv("SOLMIRA_VDEV_JOURNAL", journalFile.c_str(), 1);
    // A sanitized program checks that its runtime comes first among the libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    ::execvp(command[0], command);
    std::cerr << "solmira-vdev: " << command[0] << ": " << std::strerror(errno) << "\n";
    ::_exit(127);
  }

  // The backlights' files are watched for the writes that no interposed call saw.
  vdev::setJournal(journalFile.c_str());
  vdev::State* shared = nullptr;
  {
    const int fd = ::open(statePath.c_str(), O_RDWR | O_CLOEXEC);
    failIf(fd < 0, statePath);
    void* map = ::mmap(nullptr, sizeof *state, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    failIf(map == MAP_FAILED, "mmap " + statePath);
    shared = static_cast<vdev::State*>(map);
  }
  auto watcher = std::make_unique<vdev::BacklightWatcher>(*shared, "/sys");

  std::vector<Unplug> unplugs;
  for (std::uint32_t c = 0; c < state->cameraCount; ++c)
    for (std::uint32_t s = 0; s < state->cameras[c].stepCount; ++s)
      if (state->cameras[c].steps[s].unplug)
        unplugs.push_back({state->cameras[c].steps[s].at, static_cast<int>(c)});

  const std::int64_t start = state->startNs;
  int status = 0;
  for (;;) {
    double next = -1;
    const double now = static_cast<double>(vdev::nowNs() - start) / 1e9;
    for (Unplug& unplug : unplugs) {
      if (unplug.done) continue;
      if (unplug.at <= now) {
        // The node and the device vanish; open files keep failing with ENODEV.
        unplug.done = true;
        const vdev::Camera& camera = state->cameras[unplug.camera];
        ::unlink(("/dev/video" + std::to_string(camera.index)).c_str());
        std::error_code ignored;
        fs::remove("/sys/class/video4linux/video" + std::to_string(camera.index), ignored);
        fs::remove("/sys/dev/char/81:" + std::to_string(camera.index), ignored);
        fs::remove_all(vdev::cameraSysfsDirectory("/sys", camera), ignored);
        continue;
      }
      if (next < 0 || unplug.at - now < next) next = unplug.at - now;
    }
    siginfo_t info{};
    int got;
    if (next < 0) {
      got = ::sigwaitinfo(&signals, &info);
    } else {
      timespec wait{static_cast<time_t>(next), static_cast<long>(std::fmod(next, 1.0) * 1e9)};
      got = ::sigtimedwait(&signals, &info, &wait);
    }
    if (got < 0) continue;  // the next unplug is due, or EINTR
    if (got == SIGCHLD) {
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended == child) break;
      continue;
    }
    ::kill(child, got);
  }
  watcher.reset();  // what COMMAND wrote last is reviewed first
  ::umount2("/sys", MNT_DETACH);
  ::umount2("/dev", MNT_DETACH);
  ::umount2(runtime.c_str(), MNT_DETACH);
  ::rmdir(runtime.c_str());
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
