/*
 * Changes the devices of a running test by editing the shared State mapped from a file, together
 * with the /dev nodes and /sys entries that describe it. The functions that change devices start
 * at runningState and do nothing, or return a message, when there is no mapping. State fields are
 * written under Locked, while nodes and sysfs entries are changed outside the lock. A replacement
 * is parsed into a private State first and copied over only when parsing succeeds.
 */
#include "tests/vdev/control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tests/vdev/camera.h"
#include "tests/vdev/common.h"
#include "tests/vdev/devices.h"

namespace vdev {

namespace fs = std::filesystem;

namespace {

// The node is made relative to its folder, so that making it is not taken for opening
// the device.
bool makeNode(const std::string& path) {
  // "/dev/video0" is split into the folder "/dev" and the name "video0", so the path must contain
  // a slash.
  const std::size_t slash = path.rfind('/');
  const int dir = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const int fd = ::openat(dir, path.c_str() + slash + 1, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ::close(dir);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

void removeNode(const std::string& path) { ::unlink(path.c_str()); }

// The index is the number in /dev/videoN, which need not be the camera's position in the array.
Camera* cameraAt(State& state, int index) {
  for (std::uint32_t i = 0; i < state.cameraCount; ++i)
    if (state.cameras[i].index == index) return &state.cameras[i];
  return nullptr;
}

}  // namespace

State* runningState() {
  // The lambda runs once per process: a failure is remembered as null, and a successful mapping is
  // kept until the process ends.
  static State* const state = []() -> State* {
    const char* path = std::getenv("SOLMIRA_VDEV_STATE");
    if (!path || !*path) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* map = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    auto* s = static_cast<State*>(map);
    // A file with another magic or version is refused here, before a caller reads its fields by
    // this layout.
    return s->magic == kMagic && s->version == kVersion ? s : nullptr;
  }();
  return state;
}

std::string replaceDevices(const nlohmann::json& json) {
  State* state = runningState();
  if (!state) return "not running under solmira-vdev";
  auto fresh = std::make_unique<State>();
  Devices devices;
  // Read back as from a file, so numbers have the types a file's have.
  const nlohmann::json read = nlohmann::json::parse(json.dump());
  if (std::string error = parseDevices(read, *fresh, devices); !error.empty()) return error;
  // The old numbers are needed to find the old nodes, so this comes before the copy that
  // overwrites them.
  for (std::uint32_t i = 0; i < state->busCount; ++i)
    removeNode("/dev/i2c-" + std::to_string(state->buses[i].number));
  for (std::uint32_t i = 0; i < state->cameraCount; ++i)
    removeNode("/dev/video" + std::to_string(state->cameras[i].index));
  {
    Locked hold(*state);
    // Everything but the lock and the clock's origin is replaced.
    const std::int64_t start = state->startNs;
    std::memcpy(state->buses, fresh->buses, sizeof state->buses);
    state->busCount = fresh->busCount;
    std::memcpy(state->backlights, fresh->backlights, sizeof state->backlights);
    state->backlightCount = fresh->backlightCount;
    std::memcpy(state->cameras, fresh->cameras, sizeof state->cameras);
    state->cameraCount = fresh->cameraCount;
    state->i2cDev = fresh->i2cDev;
    state->startNs = start;
  }
  for (const char* top : {"class", "bus", "module", "dev"}) fs::remove_all(fs::path("/sys") / top);
  // The old devices go before writeSysfs runs, because it makes links that must not exist yet.
  for (const fs::directory_entry& entry : fs::directory_iterator("/sys/devices"))
    if (entry.path().filename() != "system") fs::remove_all(entry.path());
  writeSysfs("/sys", *state, devices);
  writeNodes("/dev", *state, makeNode);
  return "";
}

void unplugCamera(int index) {
  State* state = runningState();
  if (!state) return;
  Camera* camera = cameraAt(*state, index);
  if (!camera) return;
  {
    Locked hold(*state);
    camera->unplugged = 1;
  }
  removeNode("/dev/video" + std::to_string(index));
  std::error_code ignored;
  fs::remove("/sys/class/video4linux/video" + std::to_string(index), ignored);
}

void plugCameraBack(int index) {
  State* state = runningState();
  if (!state) return;
  Camera* camera = cameraAt(*state, index);
  if (!camera) return;
  {
    Locked hold(*state);
    camera->unplugged = 0;
    camera->ownerPid = 0;
    camera->ownerFile = 0;
    resetFormat(*camera);  // a camera plugged in anew starts at its first format
  }
  makeNode("/dev/video" + std::to_string(index));
  const std::string name = "video" + std::to_string(index);
  std::error_code ignored;
  // unplugCamera removes just this class link, so the device's own folder is still there to point
  // at. For camera 0 the target is
  // ../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/video4linux/video0.
  fs::create_directory_symlink(
      fs::relative(cameraSysfsDirectory("/sys", *camera) + "/video4linux/" + name,
                   "/sys/class/video4linux"),
      "/sys/class/video4linux/" + name, ignored);
}

}  // namespace vdev
