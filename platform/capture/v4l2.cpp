#include "platform/capture/v4l2.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>

#include "platform/capture/v4l2_controls.h"
#include "platform/os/fd.h"
#include "platform/os/library.h"
#include "platform/os/report.h"
#include "platform/os/retry.h"

namespace platform::v4l2 {
namespace {

// ---- libv4l2, loaded on first use, and the system's calls ------------------------------

struct Libv4l2 {
  decltype(&v4l2_open) open = nullptr;
  decltype(&v4l2_close) close = nullptr;
  decltype(&v4l2_ioctl) ioctl = nullptr;
  decltype(&v4l2_mmap) mmap = nullptr;
  decltype(&v4l2_munmap) munmap = nullptr;
};

// The library's functions, or null when it cannot be loaded (said once on stderr).
const Libv4l2* libv4l2() {
  static os::Library library("v4l2", {"libv4l2.so.0"});
  static Libv4l2 f;
  static const bool bound =
      library.bind({os::symbol(f.open, "v4l2_open"), os::symbol(f.close, "v4l2_close"),
                    os::symbol(f.ioctl, "v4l2_ioctl"), os::symbol(f.mmap, "v4l2_mmap"),
                    os::symbol(f.munmap, "v4l2_munmap")});
  return bound ? &f : nullptr;
}

class SystemCalls final : public Calls {
 public:
  std::vector<int> nodes() override {
    std::vector<int> numbers;
    os::Dir dev("/dev");
    for (const std::string& name : dev.names()) {
      if (name.size() < 6 || name.compare(0, 5, "video") != 0 || name.size() > 10) continue;
      if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      numbers.push_back(std::stoi(name.substr(5)));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  std::string serial(int node) override {
    // The node's device is the camera's USB interface; its parent is the USB device.
    const std::string path =
        "/sys/class/video4linux/video" + std::to_string(node) + "/device/../serial";
    const os::Fd fd(os::retryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
    if (!fd) return {};
    char text[128];
    const ssize_t n = os::retryOnEintr([&] { return ::read(fd.get(), text, sizeof text); });
    if (n <= 0) return {};
    std::string serial(text, static_cast<std::size_t>(n));
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
    return serial;
  }

  int open(const char* path, int flags) override {
    const Libv4l2* lib = libv4l2();
    if (!lib) return errno = ENOSYS, -1;
    return os::retryOnEintr([&] { return lib->open(path, flags); });
  }

  int close(int fd) override {
    const Libv4l2* lib = libv4l2();
    return lib ? lib->close(fd) : (errno = ENOSYS, -1);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    const Libv4l2* lib = libv4l2();
    return lib ? lib->ioctl(fd, request, arg) : (errno = ENOSYS, -1);
  }

  void* mmap(std::size_t length, int fd, std::int64_t offset) override {
    const Libv4l2* lib = libv4l2();
    if (!lib) return errno = ENOSYS, nullptr;
    void* p = lib->mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
  }

  int munmap(void* start, std::size_t length) override {
    const Libv4l2* lib = libv4l2();
    return lib ? lib->munmap(start, length) : (errno = ENOSYS, -1);
  }

  int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    return ::poll(fds, count, timeoutMs);
  }

  int eventfd() override { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  int eventfdWrite(int fd) override {
    const eventfd_t one = 1;
    return static_cast<int>(os::retryOnEintr([&] { return ::write(fd, &one, sizeof one); }));
  }
  int eventfdRead(int fd) override {
    eventfd_t count = 0;
    return static_cast<int>(os::retryOnEintr([&] { return ::read(fd, &count, sizeof count); }));
  }
  int eventfdClose(int fd) override { return ::close(fd); }
};

// An ioctl, retried while a signal interrupts it.
bool io(Calls& calls, int fd, unsigned long request, void* arg) {
  return os::retryOnEintr([&] { return calls.ioctl(fd, request, arg); }) == 0;
}

// ---- the session -----------------------------------------------------------------------

// One open node and what is set up on it. Destroying it stops streaming, unmaps and frees
// the buffers and closes the node, whichever of these was done.
class Device {
 public:
  struct Buffer {
    void* start = nullptr;
    std::size_t length = 0;
  };

  Device(Calls& calls, int fd) : m_calls(calls), m_fd(fd) {}
  ~Device() {
    if (streaming) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      ioctl(VIDIOC_STREAMOFF, &type);  // fails harmlessly for a lost camera
    }
    for (const Buffer& b : buffers) m_calls.munmap(b.start, b.length);
    if (requested) {
      v4l2_requestbuffers none{};
      none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      none.memory = V4L2_MEMORY_MMAP;
      ioctl(VIDIOC_REQBUFS, &none);
    }
    m_calls.close(m_fd);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int fd() const { return m_fd; }
  bool ioctl(unsigned long request, void* arg) const { return io(m_calls, m_fd, request, arg); }

  bool requested = false;  // buffers were asked for
  std::vector<Buffer> buffers;
  bool streaming = false;

 private:
  Calls& m_calls;
  const int m_fd;
};

class V4l2Session final : public CaptureSession {
 public:
  V4l2Session(Calls& calls, int node, std::string path, std::string card)
      : m_calls(calls), m_node(node), m_path(std::move(path)), m_card(std::move(card)) {}

  ~V4l2Session() override {
    m_device.reset();
    if (m_wake >= 0) m_calls.eventfdClose(m_wake);
  }

  // Opens the node and negotiates size, format and rate; buffers are queued, streaming
  // starts with start(). On failure what was opened is closed again.
  bool openAt(const OpenRequest& request, OpenStatus& status);

  int width() const override { return static_cast<int>(m_width); }
  int height() const override { return static_cast<int>(m_height); }

  bool start(FrameSink&) override { return stream(); }

  bool restart() override {
    m_device.reset();
    OpenStatus status = OpenStatus::failed;
    return openAt(OpenRequest{static_cast<int>(m_width), static_cast<int>(m_height), m_frameTime},
                  status) &&
           stream();
  }

  Wait waitFrame() override;
  bool acquire(FrameView& frame) override;
  void release() override { requeue(m_held); }
  void wake() override { m_calls.eventfdWrite(m_wake); }

  bool hasGroup(PropertyGroup group) override;
  bool getRange(PropertyGroup group, std::int32_t property, PropertyRange& range) override;
  bool get(PropertyGroup group, std::int32_t property, std::int32_t& value,
           std::int32_t& flags) override;
  bool set(PropertyGroup group, std::int32_t property, std::int32_t value,
           std::int32_t flags) override;
  void showSettings() override;

  std::string identity() const override { return m_identity; }
  std::vector<CameraValue> values() override;
  bool writeValues(const std::vector<CameraValue>& values) override;

 private:
  // How colour is switched off on this camera.
  enum class ColourSwitch { none, effect, saturation };

  // Says on stderr which call failed and why; false, for the failure paths.
  bool report(const std::string& call, int error) const {
    os::reportFailure("v4l2", m_path + ": " + call, os::errnoText(error));
    return false;
  }
  bool io(unsigned long request, void* arg) const {
    if (!m_device) return errno = EBADF, false;
    return m_device->ioctl(request, arg);
  }
  bool negotiate(const OpenRequest& request, OpenStatus& status);
  std::vector<std::pair<int, int>> offeredSizes(int width, int height) const;
  void requestFrameTime();
  bool stream();
  void requeue(v4l2_buffer& buffer);
  Wait lose();

  bool query(std::uint32_t cid, v4l2_queryctrl& q) const;
  bool hasMenuItem(std::uint32_t cid, std::uint32_t index) const;
  bool readControl(std::uint32_t cid, std::int32_t& value) const;
  bool writeControl(std::uint32_t cid, std::int32_t value, const char* what);
  ColourSwitch colourSwitch() const;
  void switchAuto(std::uint32_t autoCid, bool on);

  Calls& m_calls;
  const int m_node;
  const std::string m_path;
  const std::string m_card;
  // The bus the camera is on, its card name and its serial, where it has one; found at
  // the first open.
  std::string m_identity;
  std::unique_ptr<Device> m_device;  // null when closed: a failed restart
  int m_wake = -1;                   // the eventfd that ends the capture thread's poll
  std::uint32_t m_width = 0;
  std::uint32_t m_height = 0;
  std::uint32_t m_stride = 0;
  std::int64_t m_frameTime = 0;

  // The capture thread's own: the buffer it holds and whether the camera is lost.
  v4l2_buffer m_held{};
  bool m_lost = false;

  // What the session changed besides the property itself, to put back the camera's own
  // choice: the automatic mode control's value, the colour effect and the saturation.
  std::map<std::uint32_t, std::int32_t> m_before;
};

bool V4l2Session::openAt(const OpenRequest& request, OpenStatus& status) {
  status = OpenStatus::failed;
  if (m_wake < 0) {
    m_wake = m_calls.eventfd();
    if (m_wake < 0) return report("eventfd", errno);
  }
  const int fd = m_calls.open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    status = (errno == ENOENT || errno == ENODEV || errno == ENXIO) ? OpenStatus::noDevice
             : errno == EBUSY                                       ? OpenStatus::busy
                                                                    : OpenStatus::failed;
    return report("open", errno);
  }
  m_device = std::make_unique<Device>(m_calls, fd);
  if (negotiate(request, status)) {
    status = OpenStatus::opened;
    return true;
  }
  m_device.reset();  // closes what was set up, whichever step failed
  return false;
}

// Size, format, rate and buffers on the open node.
bool V4l2Session::negotiate(const OpenRequest& request, OpenStatus& status) {
  v4l2_capability cap{};
  if (!io(VIDIOC_QUERYCAP, &cap)) return report("VIDIOC_QUERYCAP", errno);
  const std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
    std::printf("v4l2: %s: not a streaming capture device\n", m_path.c_str());
    status = OpenStatus::noDevice;
    return false;
  }
  if (m_identity.empty()) {
    const auto field = [](const std::uint8_t* text, std::size_t size) {
      return std::string(reinterpret_cast<const char*>(text),
                         strnlen(reinterpret_cast<const char*>(text), size));
    };
    m_identity = field(cap.bus_info, sizeof cap.bus_info) + " " + field(cap.card, sizeof cap.card);
    const std::string serial = m_calls.serial(m_node);
    if (!serial.empty()) m_identity += " serial " + serial;
  }

  const auto sizes = offeredSizes(request.width, request.height);
  const auto [width, height] = sizes.empty() ? std::pair{request.width, request.height}
                                             : nearestSize(sizes, request.width, request.height);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<std::uint32_t>(std::max(width, 1));
  format.fmt.pix.height = static_cast<std::uint32_t>(std::max(height, 1));
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (!io(VIDIOC_S_FMT, &format)) {
    if (errno == EBUSY) status = OpenStatus::busy;
    return report("VIDIOC_S_FMT", errno);
  }
  if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_RGB24 || format.fmt.pix.width == 0 ||
      format.fmt.pix.height == 0) {
    std::printf("v4l2: %s: no RGB24 frames at %dx%d\n", m_path.c_str(), width, height);
    return false;
  }
  m_width = format.fmt.pix.width;
  m_height = format.fmt.pix.height;
  m_stride = std::max(format.fmt.pix.bytesperline, m_width * 3);
  m_frameTime = request.frameTime;
  requestFrameTime();

  v4l2_requestbuffers request_buffers{};
  request_buffers.count = 4;
  request_buffers.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request_buffers.memory = V4L2_MEMORY_MMAP;
  if (!io(VIDIOC_REQBUFS, &request_buffers)) {
    if (errno == EBUSY) status = OpenStatus::busy;
    return report("VIDIOC_REQBUFS", errno);
  }
  m_device->requested = true;
  if (request_buffers.count < 1) {
    std::printf("v4l2: %s: no capture buffers\n", m_path.c_str());
    return false;
  }
  for (std::uint32_t i = 0; i < request_buffers.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (!io(VIDIOC_QUERYBUF, &buffer)) return report("VIDIOC_QUERYBUF", errno);
    void* start = m_calls.mmap(buffer.length, m_device->fd(), buffer.m.offset);
    if (!start) return report("mmap", errno);
    m_device->buffers.push_back({start, buffer.length});
    if (!io(VIDIOC_QBUF, &buffer)) return report("VIDIOC_QBUF", errno);
  }
  return true;
}

// Every frame size of the camera's own formats (not the ones libv4l2 converts to), a
// stepwise or continuous range as its size nearest the request.
std::vector<std::pair<int, int>> V4l2Session::offeredSizes(int width, int height) const {
  std::vector<std::pair<int, int>> sizes;
  for (std::uint32_t f = 0;; ++f) {
    v4l2_fmtdesc desc{};
    desc.index = f;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!io(VIDIOC_ENUM_FMT, &desc)) break;
    if (desc.flags & V4L2_FMT_FLAG_EMULATED) continue;
    for (std::uint32_t s = 0;; ++s) {
      v4l2_frmsizeenum size{};
      size.index = s;
      size.pixel_format = desc.pixelformat;
      if (!io(VIDIOC_ENUM_FRAMESIZES, &size)) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.emplace_back(size.discrete.width, size.discrete.height);
        continue;
      }
      const auto nearest = [](long want, long lo, long hi, long step) {
        if (step < 1) step = 1;
        want = std::clamp(want, lo, hi);
        long v = lo + (want - lo + step / 2) / step * step;
        while (v > hi) v -= step;
        return static_cast<int>(v);
      };
      const auto& sw = size.stepwise;
      sizes.emplace_back(nearest(width, sw.min_width, sw.max_width, sw.step_width),
                         nearest(height, sw.min_height, sw.max_height, sw.step_height));
      break;  // a range has one entry
    }
  }
  return sizes;
}

void V4l2Session::requestFrameTime() {
  if (m_frameTime <= 0) return;
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!io(VIDIOC_G_PARM, &parm) || !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
    return;  // the camera keeps its own rate
  const std::int64_t unit = 10'000'000;
  const std::int64_t divisor = std::gcd(m_frameTime, unit);
  parm.parm.capture.timeperframe.numerator = static_cast<std::uint32_t>(m_frameTime / divisor);
  parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(unit / divisor);
  if (!io(VIDIOC_S_PARM, &parm)) report("VIDIOC_S_PARM", errno);
}

bool V4l2Session::stream() {
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!m_device) return false;
  if (!io(VIDIOC_STREAMON, &type)) return report("VIDIOC_STREAMON", errno);
  m_device->streaming = true;
  m_lost = false;
  m_calls.eventfdRead(m_wake);  // a wake left from the last capture thread
  return true;
}

// Sleeps in poll on the device and the wake descriptor, with no timeout.
Wait V4l2Session::waitFrame() {
  if (m_lost) return Wait::lost;
  pollfd fds[2] = {{m_device->fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
  if (os::retryOnEintr([&] { return m_calls.poll(fds, 2, -1); }) < 0) {
    report("poll", errno);
    return lose();
  }
  if (fds[1].revents & POLLIN) {
    m_calls.eventfdRead(m_wake);
    return Wait::woken;
  }
  if (fds[0].revents & POLLIN) return Wait::frame;
  if (!fds[0].revents) return Wait::woken;  // nothing happened; the kit looks again
  os::reportFailure("v4l2", m_path + ": poll", "the camera reports an error");
  return lose();
}

bool V4l2Session::acquire(FrameView& frame) {
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (!io(VIDIOC_DQBUF, &buffer)) {
    if (errno != EAGAIN) {
      report("VIDIOC_DQBUF", errno);
      lose();
    }
    return false;
  }
  const std::size_t needed = static_cast<std::size_t>(m_stride) * (m_height - 1) + m_width * 3;
  const auto& buffers = m_device->buffers;
  if (buffer.index >= buffers.size() || (buffer.flags & V4L2_BUF_FLAG_ERROR) ||
      buffer.bytesused < needed || buffers[buffer.index].length < needed) {
    requeue(buffer);  // a broken frame is skipped
    return false;
  }
  m_held = buffer;
  frame = FrameView{static_cast<const std::uint8_t*>(buffers[buffer.index].start),
                    static_cast<int>(m_width),
                    static_cast<int>(m_height),
                    m_stride,
                    ChannelOrder::rgb,
                    RowOrder::topDown};
  return true;
}

void V4l2Session::requeue(v4l2_buffer& buffer) {
  if (io(VIDIOC_QBUF, &buffer)) return;
  report("VIDIOC_QBUF", errno);
  lose();
}

// A camera that failed (it was unplugged, say) delivers no more; it is not reopened.
Wait V4l2Session::lose() {
  if (!m_lost) std::printf("v4l2: %s: the camera delivers no more frames\n", m_path.c_str());
  m_lost = true;
  return Wait::lost;
}

bool V4l2Session::query(std::uint32_t cid, v4l2_queryctrl& q) const {
  q = v4l2_queryctrl{};
  q.id = cid;
  return cid != 0 && io(VIDIOC_QUERYCTRL, &q) && q.id == cid &&
         !(q.flags & V4L2_CTRL_FLAG_DISABLED);
}

bool V4l2Session::hasMenuItem(std::uint32_t cid, std::uint32_t index) const {
  v4l2_querymenu item{};
  item.id = cid;
  item.index = index;
  return io(VIDIOC_QUERYMENU, &item);
}

bool V4l2Session::readControl(std::uint32_t cid, std::int32_t& value) const {
  v4l2_control control{cid, 0};
  if (!io(VIDIOC_G_CTRL, &control)) return false;
  value = control.value;
  return true;
}

bool V4l2Session::writeControl(std::uint32_t cid, std::int32_t value, const char* what) {
  if (!m_device) return false;  // closed: a failed restart
  v4l2_control control{cid, value};
  if (io(VIDIOC_S_CTRL, &control)) return true;
  return report(std::string("VIDIOC_S_CTRL ") + what + " = " + std::to_string(value), errno);
}

V4l2Session::ColourSwitch V4l2Session::colourSwitch() const {
  v4l2_queryctrl q;
  if (query(V4L2_CID_COLORFX, q) && q.minimum <= V4L2_COLORFX_BW && q.maximum >= V4L2_COLORFX_BW &&
      hasMenuItem(V4L2_CID_COLORFX, V4L2_COLORFX_BW))
    return ColourSwitch::effect;
  if (query(V4L2_CID_SATURATION, q) && q.maximum > q.minimum) return ColourSwitch::saturation;
  return ColourSwitch::none;
}

// Switches a property's automatic mode. The value it had before the first switch is kept,
// so that switching back on restores the camera's own mode (for exposure, the kind of
// automatic exposure it used).
void V4l2Session::switchAuto(std::uint32_t autoCid, bool on) {
  v4l2_queryctrl q;
  if (!query(autoCid, q)) return;
  std::int32_t now = 0;
  if (!readControl(autoCid, now)) return;
  if (isAuto(autoCid, now) == on) return;
  if (!m_before.count(autoCid)) m_before[autoCid] = now;
  std::int32_t value = on ? 1 : 0;
  if (autoCid == V4L2_CID_EXPOSURE_AUTO) {
    value = V4L2_EXPOSURE_MANUAL;
    if (on) {
      const auto it = m_before.find(autoCid);
      if (it != m_before.end() && isAuto(autoCid, it->second))
        value = it->second;
      else
        value = hasMenuItem(autoCid, V4L2_EXPOSURE_APERTURE_PRIORITY)
                    ? V4L2_EXPOSURE_APERTURE_PRIORITY
                    : V4L2_EXPOSURE_AUTO;
    }
  }
  writeControl(autoCid, value, controlName(q).c_str());
}

bool V4l2Session::hasGroup(PropertyGroup group) {
  if (group == PropertyGroup::videoProcAmp && colourSwitch() != ColourSwitch::none) return true;
  v4l2_queryctrl q;
  for (const auto& c : controls())
    if (c.group == group && query(c.cid, q)) return true;
  return false;
}

bool V4l2Session::getRange(PropertyGroup group, std::int32_t property, PropertyRange& range) {
  if (group == PropertyGroup::videoProcAmp && property == videoProcAmp::kColorEnable) {
    if (colourSwitch() == ColourSwitch::none) return false;
    range = {0, 1, 1, 1, kPropertyManual};
    return true;
  }
  const ControlMap* c = findControl(group, property);
  v4l2_queryctrl q;
  if (!c || !query(c->cid, q)) return false;
  v4l2_queryctrl autoQuery;
  range = {q.minimum, q.maximum, q.step, q.default_value,
           kPropertyManual | (query(c->autoCid, autoQuery) ? kPropertyAuto : 0)};
  return true;
}

bool V4l2Session::get(PropertyGroup group, std::int32_t property, std::int32_t& value,
                      std::int32_t& flags) {
  flags = kPropertyManual;
  if (group == PropertyGroup::videoProcAmp && property == videoProcAmp::kColorEnable) {
    std::int32_t now = 0;
    v4l2_queryctrl q;
    switch (colourSwitch()) {
      case ColourSwitch::effect:
        if (!readControl(V4L2_CID_COLORFX, now)) return false;
        value = now == V4L2_COLORFX_BW ? 0 : 1;
        return true;
      case ColourSwitch::saturation:
        if (!query(V4L2_CID_SATURATION, q) || !readControl(V4L2_CID_SATURATION, now)) return false;
        value = now > q.minimum ? 1 : 0;
        return true;
      case ColourSwitch::none:
        return false;
    }
  }
  const ControlMap* c = findControl(group, property);
  v4l2_queryctrl q;
  if (!c || !query(c->cid, q) || !readControl(c->cid, value)) return false;
  std::int32_t mode = 0;
  if (query(c->autoCid, q) && readControl(c->autoCid, mode) && isAuto(c->autoCid, mode))
    flags = kPropertyAuto;
  return true;
}

bool V4l2Session::set(PropertyGroup group, std::int32_t property, std::int32_t value,
                      std::int32_t flags) {
  if (group == PropertyGroup::videoProcAmp && property == videoProcAmp::kColorEnable) {
    const ColourSwitch how = colourSwitch();
    const std::uint32_t cid = how == ColourSwitch::effect ? V4L2_CID_COLORFX : V4L2_CID_SATURATION;
    v4l2_queryctrl q;
    std::int32_t now = 0;
    if (how == ColourSwitch::none || !query(cid, q) || !readControl(cid, now)) return false;
    const auto before = m_before.find(cid);
    std::int32_t target;
    if (value == 0) {
      if (before == m_before.end()) m_before[cid] = now;
      target = how == ColourSwitch::effect ? V4L2_COLORFX_BW : q.minimum;
    } else if (before != m_before.end()) {
      target = before->second;  // the colour the camera had before it was switched off
    } else {
      target = how == ColourSwitch::effect ? (now == V4L2_COLORFX_BW ? V4L2_COLORFX_NONE : now)
                                           : (now > q.minimum ? now : q.default_value);
    }
    return writeControl(cid, target, controlName(q).c_str());
  }
  const ControlMap* c = findControl(group, property);
  v4l2_queryctrl q;
  if (!c || !query(c->cid, q)) return false;
  const bool automatic = (flags & kPropertyAuto) && !(flags & kPropertyManual);
  // The value is written while the camera's own control is off, since many cameras refuse
  // it otherwise; automatic mode goes back on after it.
  if (!automatic) switchAuto(c->autoCid, false);
  const bool accepted = writeControl(c->cid, value, controlName(q).c_str());
  if (automatic) switchAuto(c->autoCid, true);
  return accepted;
}

// The controls the properties are made of, automatic modes and the colour too: each read
// as it is, automatic modes last, so that writing them back in this order puts each value
// while its automatic mode is still off and then the mode itself.
std::vector<CameraValue> V4l2Session::values() {
  std::vector<std::uint32_t> plain{V4L2_CID_COLORFX}, modes;
  const auto add = [](std::vector<std::uint32_t>& to, std::uint32_t cid) {
    if (cid != 0 && std::find(to.begin(), to.end(), cid) == to.end()) to.push_back(cid);
  };
  for (const auto& c : controls()) {
    add(plain, c.cid);
    add(modes, c.autoCid);
  }
  std::vector<CameraValue> found;
  for (const auto* list : {&plain, &modes})
    for (const std::uint32_t cid : *list) {
      v4l2_queryctrl q;
      std::int32_t value = 0;
      if (query(cid, q) && readControl(cid, value)) found.push_back({cid, value, 0});
    }
  return found;
}

bool V4l2Session::writeValues(const std::vector<CameraValue>& values) {
  // A control whose automatic mode is on refuses a value: the modes go off first where a
  // value comes with them, and back to what they were after the values.
  const auto isMode = [](std::uint32_t cid) {
    return std::any_of(controls().begin(), controls().end(),
                       [cid](const ControlMap& c) { return c.autoCid == cid; });
  };
  for (const CameraValue& v : values)
    if (isMode(v.id)) switchAuto(v.id, false);
  bool all = true;
  for (const bool modes : {false, true})
    for (const CameraValue& v : values) {
      if (isMode(v.id) != modes) continue;
      v4l2_queryctrl q;
      if (!query(v.id, q)) {
        all = false;
        continue;
      }
      std::int32_t now = 0;
      if (readControl(v.id, now) && now == v.value) continue;
      all = writeControl(v.id, v.value, controlName(q).c_str()) && all;
    }
  // What the session remembered while switching is the state now put back.
  m_before.clear();
  return all;
}

void V4l2Session::showSettings() {
  std::printf("v4l2: %s (%s): controls\n", m_path.c_str(), m_card.c_str());
  v4l2_queryctrl q{};
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (io(VIDIOC_QUERYCTRL, &q)) {
    const std::uint32_t next = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;
    if (!(q.flags & V4L2_CTRL_FLAG_DISABLED) && q.type != V4L2_CTRL_TYPE_CTRL_CLASS) {
      std::int32_t value = 0;
      const bool read = q.type != V4L2_CTRL_TYPE_INTEGER64 && q.type != V4L2_CTRL_TYPE_STRING &&
                        q.type != V4L2_CTRL_TYPE_BUTTON && readControl(q.id, value);
      std::printf("  %s: %d..%d step %d, default %d", controlName(q).c_str(),
                  static_cast<int>(q.minimum), static_cast<int>(q.maximum),
                  static_cast<int>(q.step), static_cast<int>(q.default_value));
      if (read) std::printf(", value %d", static_cast<int>(value));
      if (q.type == V4L2_CTRL_TYPE_MENU) {
        const char* separator = " (";
        for (std::int32_t i = q.minimum; i <= q.maximum; ++i) {
          v4l2_querymenu item{};
          item.id = q.id;
          item.index = static_cast<std::uint32_t>(i);
          if (!io(VIDIOC_QUERYMENU, &item)) continue;  // not offered
          std::printf("%s%d %s", separator, static_cast<int>(i),
                      reinterpret_cast<const char*>(item.name));
          separator = ", ";
        }
        if (separator[0] == ',') std::printf(")");
      }
      if (q.flags & V4L2_CTRL_FLAG_INACTIVE) std::printf(" [inactive]");
      std::printf("\n");
    }
    q = v4l2_queryctrl{};
    q.id = next;
  }
}

}  // namespace

Calls& systemCalls() {
  static SystemCalls calls;
  return calls;
}

std::vector<V4l2Capture::Node> V4l2Capture::captureNodes(int* denied) {
  std::vector<Node> found;
  if (denied) *denied = 0;
  for (const int number : m_calls.nodes()) {
    const std::string path = "/dev/video" + std::to_string(number);
    const int fd = m_calls.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // A node the user may not open is worth a line, once; one that is no camera is not.
      if (errno == EACCES || errno == EPERM) {
        const int error = errno;
        if (denied) ++*denied;
        if (m_deniedReported.insert(path).second)
          os::reportFailure(
              "v4l2", path + ": open",
              os::errnoText(error) + ": add yourself to the video group and log in again");
      }
      continue;
    }
    v4l2_capability cap{};
    if (io(m_calls, fd, VIDIOC_QUERYCAP, &cap)) {
      const std::uint32_t caps =
          (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      // Metadata and output nodes of the same camera are not capture devices.
      if (caps & V4L2_CAP_VIDEO_CAPTURE)
        found.push_back(
            {path, std::string(reinterpret_cast<const char*>(cap.card),
                               strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card))});
    }
    m_calls.close(fd);
  }
  return found;
}

std::vector<std::string> V4l2Capture::listDevices() {
  std::vector<std::string> names;
  for (auto& node : captureNodes()) names.push_back(std::move(node.card));
  return names;
}

std::unique_ptr<CaptureSession> V4l2Capture::open(int device, const OpenRequest& request,
                                                  OpenStatus& status) {
  status = OpenStatus::noDevice;
  if (device < 0) return nullptr;
  int denied = 0;
  std::vector<Node> nodes = captureNodes(&denied);
  if (static_cast<std::size_t>(device) >= nodes.size()) {
    // The camera may be one of the nodes this user may not open, which said so: it is
    // there, but could not be opened.
    if (static_cast<std::size_t>(device) < nodes.size() + static_cast<std::size_t>(denied))
      status = OpenStatus::failed;
    return nullptr;
  }
  Node& node = nodes[static_cast<std::size_t>(device)];
  const int number = std::stoi(node.path.substr(std::strlen("/dev/video")));
  auto session =
      std::make_unique<V4l2Session>(m_calls, number, std::move(node.path), std::move(node.card));
  if (!session->openAt(request, status)) return nullptr;
  return session;
}

}  // namespace platform::v4l2
