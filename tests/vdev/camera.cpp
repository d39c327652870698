#include "tests/vdev/camera.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "tests/vdev/common.h"

namespace vdev {

namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// How long a blocking DQBUF sleeps at most before it looks again for a STREAMOFF from
// another thread or the camera's removal.
constexpr std::int64_t kRecheckNs = 20000000;

constexpr std::uint32_t kCameraClass = V4L2_CID_CAMERA_CLASS;
constexpr std::uint32_t kUserClass = V4L2_CID_USER_CLASS;

// The controls a UVC camera maps, as uvcvideo names and types them. `master`: the auto
// control that makes this one inactive unless it has the value `manual`.
struct ControlKind {
  const char* key;   // its name in DEVICES.json and in the journal
  std::uint32_t id;  // V4L2_CID_*
  std::uint32_t type;
  const char* title;  // QUERYCTRL's name, as the kernel's control names have it
  std::uint32_t master;
  std::int32_t manual;
};

constexpr ControlKind kControlKinds[] = {
    {"brightness", V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 0},
    {"contrast", V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 0},
    {"saturation", V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, "Saturation", 0, 0},
    {"hue", V4L2_CID_HUE, V4L2_CTRL_TYPE_INTEGER, "Hue", 0, 0},
    {"white_balance_temperature_auto", V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN,
     "White Balance, Automatic", 0, 0},
    {"gamma", V4L2_CID_GAMMA, V4L2_CTRL_TYPE_INTEGER, "Gamma", 0, 0},
    {"gain", V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 0},
    {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU,
     "Power Line Frequency", 0, 0},
    {"white_balance_temperature", V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER,
     "White Balance Temperature", V4L2_CID_AUTO_WHITE_BALANCE, 0},
    {"sharpness", V4L2_CID_SHARPNESS, V4L2_CTRL_TYPE_INTEGER, "Sharpness", 0, 0},
    {"backlight_compensation", V4L2_CID_BACKLIGHT_COMPENSATION, V4L2_CTRL_TYPE_INTEGER,
     "Backlight Compensation", 0, 0},
    {"exposure_auto", V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 0},
    {"exposure_absolute", V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER,
     "Exposure Time, Absolute", V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
    {"exposure_auto_priority", V4L2_CID_EXPOSURE_AUTO_PRIORITY, V4L2_CTRL_TYPE_BOOLEAN,
     "Exposure, Dynamic Framerate", 0, 0},
};

const ControlKind* kindOf(std::uint32_t id) {
  for (const ControlKind& kind : kControlKinds)
    if (kind.id == id) return &kind;
  return nullptr;
}

const char* menuItem(std::uint32_t id, std::uint32_t index) {
  static const char* const exposure[] = {"Auto Mode", "Manual Mode", "Shutter Priority Mode",
                                         "Aperture Priority Mode"};
  static const char* const powerLine[] = {"Disabled", "50 Hz", "60 Hz", "Auto"};
  if (index >= 4) return nullptr;
  if (id == V4L2_CID_EXPOSURE_AUTO) return exposure[index];
  if (id == V4L2_CID_POWER_LINE_FREQUENCY) return powerLine[index];
  return nullptr;
}

std::uint32_t classOf(std::uint32_t id) { return (id & 0x0fff0000u) | 1u; }

std::string fourccText(std::uint32_t fourcc) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i)
    text[static_cast<std::size_t>(i)] = static_cast<char>(fourcc >> (8 * i));
  return text;
}

std::string cameraName(const Camera& camera) { return "video" + std::to_string(camera.index); }

template <std::size_t N>
void copyText(std::uint8_t (&to)[N], const std::string& text) {
  std::memset(to, 0, N);
  std::memcpy(to, text.data(), std::min(text.size(), N - 1));
}
template <std::size_t N>
void copyText(char (&to)[N], const std::string& text) {
  std::memset(to, 0, N);
  std::memcpy(to, text.data(), std::min(text.size(), N - 1));
}

std::uint32_t kernelVersion() {
  utsname name{};
  unsigned major = 0, minor = 0, patch = 0;
  if (::uname(&name) == 0) std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
  return (major << 16) | (minor << 8) | std::min(patch, 255u);
}

std::size_t pageAligned(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// A baseline JPEG of `width` x `height`, every pixel grey `level`, 4:2:2 as webcams send
// them. Kept per size and level: a stream encodes each once. The cache is never destroyed:
// a program's capture thread may still take frames while exit() runs the static
// destructors, and one made on the first frame is run before those of the program's
// global objects, whose destructors may be what stops that thread.
std::shared_ptr<const std::vector<std::uint8_t>> greyJpeg(std::uint32_t width, std::uint32_t height,
                                                          int level) {
  static std::mutex mutex;  // trivially destructible
  static auto& cache = *new std::map<std::tuple<std::uint32_t, std::uint32_t, int>,
                                     std::shared_ptr<const std::vector<std::uint8_t>>>;
  std::lock_guard<std::mutex> hold(mutex);
  auto& cached = cache[{width, height, level}];
  if (cached) return cached;
  jpeg_compress_struct compress{};
  jpeg_error_mgr errors{};
  compress.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compress);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&compress, &out, &outSize);
  compress.image_width = width;
  compress.image_height = height;
  compress.input_components = 3;
  compress.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, 95, TRUE);
  compress.write_JFIF_header = FALSE;
  compress.comp_info[0].h_samp_factor = 2;
  compress.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&compress, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  for (std::size_t x = 0; x < width; ++x) {
    row[3 * x] = static_cast<JSAMPLE>(level);
    row[3 * x + 1] = 128;
    row[3 * x + 2] = 128;
  }
  JSAMPROW rows[1] = {row.data()};
  while (compress.next_scanline < compress.image_height) jpeg_write_scanlines(&compress, rows, 1);
  jpeg_finish_compress(&compress);
  cached = std::make_shared<const std::vector<std::uint8_t>>(out, out + outSize);
  jpeg_destroy_compress(&compress);
  std::free(out);
  return cached;
}

std::atomic<std::uint64_t> g_nextFile{1};

}  // namespace

struct CameraFile::Impl {
  enum class Held { dequeued, queued, done };
  struct Buffer {
    int fd = -1;               // memfd: every mapping of the buffer shares its pages
    void* data = nullptr;      // this file's own mapping, which frames are written through
    std::size_t length = 0;    // sizeimage when it was allocated
    std::uint32_t offset = 0;  // its mmap offset, as QUERYBUF gives it
    Held held = Held::dequeued;
    std::int64_t queuedNs = 0;
    std::uint32_t bytesused = 0;
    std::uint32_t sequence = 0;
    std::int64_t timestampNs = 0;
    int mappings = 0;
  };
  struct Mapping {
    void* address;
    std::size_t length;
    int buffer;  // -1 once the buffers were freed under it (vb2's orphaned buffers)
  };

  State& state;
  int index;
  bool nonblocking;
  std::uint64_t file = g_nextFile++;
  pid_t pid = ::getpid();
  // The format, size and rate this file negotiated (uvcvideo's probe and commit).
  std::uint32_t fourcc = 0, width = 0, height = 0, rate = 0;
  std::uint32_t priority = V4L2_PRIORITY_DEFAULT;
  std::vector<Buffer> buffers;
  std::vector<Buffer> retired;  // freed, to be unmapped and closed without the lock
  std::deque<int> queued;       // buffers waiting for a frame, in QBUF order
  std::deque<int> done;         // buffers with a frame, in capture order
  std::vector<Mapping> mappings;
  bool streaming = false;
  bool waitingForBuffers = false;  // streaming, no QBUF since: poll gives POLLERR
  std::int64_t streamStartNs = 0;
  std::int64_t nextFrame = 0;  // the first frame of the stream not yet captured or lost

  Impl(State& s, int camera, bool nb) : state(s), index(camera), nonblocking(nb) {
    const Camera& c = cam();
    fourcc = c.formats[0];
    width = c.sizes[0][0];
    height = c.sizes[0][1];
    rate = c.rates[0];
  }

  Camera& cam() { return state.cameras[index]; }

  // --- time and the script -------------------------------------------------------------
  std::int64_t unplugNs() {
    std::int64_t at = kNever;
    const Camera& c = cam();
    for (std::uint32_t i = 0; i < c.stepCount; ++i)
      if (c.steps[i].unplug)
        at = std::min(at, state.startNs + static_cast<std::int64_t>(c.steps[i].at * 1e9));
    return at;
  }
  bool gone(std::int64_t now) {
    Camera& c = cam();
    if (!c.unplugged && now >= unplugNs()) c.unplugged = 1;
    return c.unplugged != 0;
  }
  int levelAt(std::int64_t ns) {
    const Camera& c = cam();
    int level = 0;
    for (std::uint32_t i = 0; i < c.stepCount; ++i)
      if (!c.steps[i].unplug &&
          state.startNs + static_cast<std::int64_t>(c.steps[i].at * 1e9) <= ns)
        level = std::clamp(c.steps[i].value, 0, 255);
    return level;
  }
  std::int64_t frameDue(std::int64_t k) const { return streamStartNs + k * kSecond / rate; }
  // The frame that fills the buffer at the head of the queue: the first one due after both
  // the last captured frame and the buffer's QBUF.
  std::int64_t frameFor(const Buffer& buffer) const {
    std::int64_t k = 0;
    if (buffer.queuedNs > streamStartNs)
      k = ((buffer.queuedNs - streamStartNs) * rate + kSecond - 1) / kSecond;
    return std::max(k, nextFrame);
  }
  // Captures every frame due by `now` into the queued buffers; frames due while none was
  // queued are lost, as the camera's are.
  void capture(std::int64_t now) {
    if (!streaming) return;
    const std::int64_t unplug = unplugNs();
    while (!queued.empty()) {
      Buffer& buffer = buffers[static_cast<std::size_t>(queued.front())];
      const std::int64_t k = frameFor(buffer);
      const std::int64_t due = frameDue(k);
      if (due > now || due >= unplug) break;
      fill(buffer, levelAt(due));
      buffer.sequence = static_cast<std::uint32_t>(k);
      buffer.timestampNs = due;
      buffer.held = Held::done;
      done.push_back(queued.front());
      queued.pop_front();
      nextFrame = k + 1;
    }
  }
  // When the next thing a waiter cares about happens: a frame for the head of the queue,
  // or the removal of the camera.
  std::int64_t nextEventNs() {
    std::int64_t at = unplugNs();
    if (streaming && !queued.empty())
      at = std::min(at, frameDue(frameFor(buffers[static_cast<std::size_t>(queued.front())])));
    return at;
  }
  void fill(Buffer& buffer, int level) {
    auto* bytes = static_cast<std::uint8_t*>(buffer.data);
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
      const auto jpeg = greyJpeg(width, height, level);
      const std::size_t size = std::min(jpeg->size(), buffer.length);
      std::memcpy(bytes, jpeg->data(), size);
      buffer.bytesused = static_cast<std::uint32_t>(size);
      return;
    }
    const std::size_t size = std::min<std::size_t>(std::size_t{width} * height * 2, buffer.length);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      bytes[i] = static_cast<std::uint8_t>(level);
      bytes[i + 1] = 128;
    }
    buffer.bytesused = static_cast<std::uint32_t>(size);
  }

  // --- who holds the queue ----------------------------------------------------------------
  bool owns() {
    const Camera& c = cam();
    return c.ownerPid == pid && c.ownerFile == file;
  }
  // Another open file holds the buffers (a process that died holding them released them).
  bool otherOwner() {
    Camera& c = cam();
    if (c.ownerPid == 0 || owns()) return false;
    if (::kill(c.ownerPid, 0) != 0 && errno == ESRCH) {
      c.ownerPid = 0;
      c.ownerFile = 0;
      return false;
    }
    return true;
  }
  // Another program streams (`busy`) or another file holds the queue.
  bool blocked() { return cam().busy || otherOwner(); }

  // --- formats ------------------------------------------------------------------------------
  std::uint32_t sizeImage(std::uint32_t w, std::uint32_t h) const { return w * h * 2; }
  bool offers(std::uint32_t format) {
    const Camera& c = cam();
    return std::find(c.formats, c.formats + c.formatCount, format) != c.formats + c.formatCount;
  }
  // uvcvideo's choice: the format if offered, else the first; the size whose area outside
  // the overlap with the asked one is least (the first of equals).
  void tryFormat(v4l2_pix_format& pix) {
    const Camera& c = cam();
    const std::uint32_t format = offers(pix.pixelformat) ? pix.pixelformat : c.formats[0];
    const std::uint32_t rw = static_cast<std::uint16_t>(pix.width);
    const std::uint32_t rh = static_cast<std::uint16_t>(pix.height);
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t w = c.sizes[0][0], h = c.sizes[0][1];
    for (std::uint32_t i = 0; i < c.sizeCount && best != 0; ++i) {
      const std::uint64_t fw = c.sizes[i][0], fh = c.sizes[i][1];
      const std::uint64_t overlap =
          std::min<std::uint64_t>(fw, rw) * std::min<std::uint64_t>(fh, rh);
      const std::uint64_t d = fw * fh + std::uint64_t{rw} * rh - 2 * overlap;
      if (d < best) {
        best = d;
        w = c.sizes[i][0];
        h = c.sizes[i][1];
      }
    }
    describe(pix, format, w, h);
  }
  void describe(v4l2_pix_format& pix, std::uint32_t format, std::uint32_t w, std::uint32_t h) {
    pix = v4l2_pix_format{};
    pix.width = w;
    pix.height = h;
    pix.pixelformat = format;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = format == V4L2_PIX_FMT_YUYV ? w * 2 : 0;  // MJPEG has no lines
    pix.sizeimage = sizeImage(w, h);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    pix.xfer_func = V4L2_XFER_FUNC_709;
  }
  // The offered rate whose frame interval is nearest to `interval` (100 ns units, as UVC
  // counts them); of equals, the later one, as uvcvideo's walk of the list ends there.
  std::uint32_t nearestRate(std::uint64_t interval) {
    const Camera& c = cam();
    std::uint32_t chosen = c.rates[0];
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t i = 0; i < c.rateCount; ++i) {
      const std::uint64_t offered = 10000000 / c.rates[i];
      const std::uint64_t d = offered > interval ? offered - interval : interval - offered;
      if (d <= best) {
        best = d;
        chosen = c.rates[i];
      }
    }
    return chosen;
  }

  // --- buffers ------------------------------------------------------------------------------
  void describe(const Buffer& buffer, std::uint32_t i, v4l2_buffer& out) {
    out = v4l2_buffer{};
    out.index = i;
    out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out.memory = V4L2_MEMORY_MMAP;
    out.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (buffer.mappings > 0) out.flags |= V4L2_BUF_FLAG_MAPPED;
    if (buffer.held == Held::queued) out.flags |= V4L2_BUF_FLAG_QUEUED;
    if (buffer.held == Held::done) out.flags |= V4L2_BUF_FLAG_DONE;
    out.field = V4L2_FIELD_NONE;
    out.bytesused = buffer.held == Held::queued ? 0 : buffer.bytesused;
    out.timestamp.tv_sec = static_cast<time_t>(buffer.timestampNs / kSecond);
    out.timestamp.tv_usec = static_cast<suseconds_t>(buffer.timestampNs % kSecond / 1000);
    out.sequence = buffer.sequence;
    out.m.offset = buffer.offset;
    out.length = static_cast<std::uint32_t>(buffer.length);
  }
  // Buffers freed under the state's lock are unmapped and closed after it: munmap and
  // close go through the interposed calls, which come back here and take it.
  void freeBuffers() {
    retired.insert(retired.end(), buffers.begin(), buffers.end());
    for (Mapping& mapping : mappings) mapping.buffer = -1;
    buffers.clear();
    queued.clear();
    done.clear();
  }
  void dropRetired() {
    std::vector<Buffer> old;
    {
      Locked hold(state);
      old.swap(retired);
    }
    for (Buffer& buffer : old) {
      if (buffer.data) ::munmap(buffer.data, pageAligned(buffer.length));
      if (buffer.fd >= 0) ::close(buffer.fd);
    }
  }
  long allocate(std::uint32_t count) {
    const std::size_t length = sizeImage(width, height);
    const std::size_t span = pageAligned(length);
    for (std::uint32_t i = 0; i < count; ++i) {
      Buffer buffer;
      const int fd = ::memfd_create("vdev-video-buffer", MFD_CLOEXEC);
      if (fd >= 0) {
        // Kept out of the low numbers, which the program's own opens expect to take.
        buffer.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 200);
        ::close(fd);
      }
      if (buffer.fd >= 0 && ::ftruncate(buffer.fd, static_cast<off_t>(span)) == 0)
        buffer.data = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
      if (buffer.data == MAP_FAILED) buffer.data = nullptr;
      buffer.length = length;
      buffer.offset = static_cast<std::uint32_t>(span * i);
      buffers.push_back(buffer);
      if (!buffer.data) {
        freeBuffers();
        return -ENOMEM;
      }
    }
    return 0;
  }
  void stopStreaming(bool journalIt) {
    if (streaming && journalIt) journal(cameraName(cam()) + " streamoff");
    streaming = false;
    waitingForBuffers = false;
    for (Buffer& buffer : buffers) buffer.held = Held::dequeued;
    queued.clear();
    done.clear();
  }
  void release() {
    stopStreaming(true);
    freeBuffers();
    if (owns()) {
      cam().ownerPid = 0;
      cam().ownerFile = 0;
    }
  }

  // --- controls ----------------------------------------------------------------------------
  Control* control(std::uint32_t id) {
    Camera& c = cam();
    for (std::uint32_t i = 0; i < c.controlCount; ++i)
      if (c.controls[i].id == id) return &c.controls[i];
    return nullptr;
  }
  bool hasClass(std::uint32_t ctrlClass) {
    const Camera& c = cam();
    for (std::uint32_t i = 0; i < c.controlCount; ++i)
      if (classOf(c.controls[i].id) == ctrlClass) return true;
    return false;
  }
  bool inactive(const Control& control) {
    const ControlKind* kind = kindOf(control.id);
    if (!kind || !kind->master) return false;
    const Control* master = this->control(kind->master);
    return master && master->value != kind->manual;
  }
  // QUERYCTRL as uvcvideo answers it: a control class when one lies between the asked id
  // and the next control (enumeration) or is asked for itself; else the control.
  long query(std::uint32_t requested, v4l2_query_ext_ctrl& out) {
    const bool next = requested & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const std::uint32_t id = requested & V4L2_CTRL_ID_MASK;
    const std::uint32_t classes[] = {kCameraClass, kUserClass};
    out = v4l2_query_ext_ctrl{};
    auto answerClass = [&](std::uint32_t ctrlClass) {
      out.id = ctrlClass;
      out.type = V4L2_CTRL_TYPE_CTRL_CLASS;
      copyText(out.name, ctrlClass == kUserClass ? "User Controls" : "Camera Controls");
      out.flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
      out.elems = 1;
      return 0L;
    };
    if (!next) {
      for (std::uint32_t ctrlClass : classes)
        if (ctrlClass == id && hasClass(ctrlClass)) return answerClass(ctrlClass);
    }
    const Control* found = nullptr;
    const Camera& c = cam();
    for (std::uint32_t i = 0; i < c.controlCount; ++i) {
      const Control& candidate = c.controls[i];
      if (next ? candidate.id > id && (!found || candidate.id < found->id) : candidate.id == id)
        found = &candidate;
    }
    if (!found) return -EINVAL;
    if (next) {
      for (std::uint32_t ctrlClass : classes)
        if (hasClass(ctrlClass) && ctrlClass > id && ctrlClass < found->id)
          return answerClass(ctrlClass);
    }
    const ControlKind* kind = kindOf(found->id);
    out.id = found->id;
    out.type = found->type;
    copyText(out.name, kind ? kind->title : found->name);
    out.minimum = found->minimum;
    out.maximum = found->maximum;
    out.step = static_cast<std::uint64_t>(found->step);
    out.default_value = found->defaultValue;
    if (inactive(*found)) out.flags |= V4L2_CTRL_FLAG_INACTIVE;
    out.elem_size = 4;
    out.elems = 1;
    return 0;
  }
  // The value a write stores, as uvcvideo's uvc_ctrl_set makes it: integers rounded to the
  // nearest step from the minimum and clamped into range, booleans clamped to 0 or 1; a
  // menu index outside the items' span is ERANGE, a missing item within it EINVAL.
  long coerce(const Control& control, std::int32_t& value) {
    switch (control.type) {
      case V4L2_CTRL_TYPE_BOOLEAN:
        value = std::clamp(value, 0, 1);
        return 0;
      case V4L2_CTRL_TYPE_MENU:
        if (value < control.minimum || value > control.maximum) return -ERANGE;
        if (!(control.menuMask >> value & 1)) return -EINVAL;
        return 0;
      default: {
        const std::int64_t step = std::max(control.step, 1);
        std::int64_t v = value;
        if (v < control.minimum) v = control.minimum;
        v = control.minimum + (v - control.minimum + step / 2) / step * step;
        value = static_cast<std::int32_t>(std::min<std::int64_t>(v, control.maximum));
        return 0;
      }
    }
  }
  // Whether writing `id` is allowed: a control whose auto mode is on is EACCES unless the
  // same call turns the mode to manual, as uvcvideo checks it.
  long writable(std::uint32_t id, const v4l2_ext_control* controls, std::uint32_t count) {
    if (id == kCameraClass || id == kUserClass) return -EACCES;
    const Control* target = control(id);
    if (!target) return -EINVAL;
    const ControlKind* kind = kindOf(id);
    if (!kind || !kind->master) return 0;
    for (std::uint32_t i = count; i-- > 0;)
      if (controls[i].id == kind->master) return controls[i].value == kind->manual ? 0 : -EACCES;
    return inactive(*target) ? -EACCES : 0;
  }
  long extControls(unsigned long request, v4l2_ext_controls& c) {
    // The checks of the V4L2 core before any driver sees the call.
    if (c.which == V4L2_CTRL_WHICH_DEF_VAL) {
      if (request != VIDIOC_G_EXT_CTRLS) {
        c.error_idx = c.count;
        return -EINVAL;
      }
    } else if (c.which == V4L2_CTRL_WHICH_REQUEST_VAL) {
      c.error_idx = c.count;
      return -EINVAL;
    } else if (c.which != V4L2_CTRL_WHICH_CUR_VAL) {
      for (std::uint32_t i = 0; i < c.count; ++i)
        if ((c.controls[i].id & 0x0fff0000u) != c.which) {
          c.error_idx = request == VIDIOC_TRY_EXT_CTRLS ? i : c.count;
          return -EINVAL;
        }
    }
    if (c.count == 0) return 0;
    if (c.count > 1024) return -EINVAL;
    if (request == VIDIOC_G_EXT_CTRLS) {
      for (std::uint32_t i = 0; i < c.count; ++i) {
        const std::uint32_t id = c.controls[i].id;
        if (id == kCameraClass || id == kUserClass) {
          c.error_idx = c.count;
          return -EACCES;
        }
        if (!control(id)) {
          c.error_idx = c.count;
          return -EINVAL;
        }
      }
      for (std::uint32_t i = 0; i < c.count; ++i) {
        const Control* found = control(c.controls[i].id);
        c.controls[i].value =
            c.which == V4L2_CTRL_WHICH_DEF_VAL ? found->defaultValue : found->value;
      }
      c.error_idx = 0;
      return 0;
    }
    const bool set = request == VIDIOC_S_EXT_CTRLS;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const long result = set ? writable(c.controls[i].id, c.controls, c.count)
                              : (control(c.controls[i].id) ? 0 : -EINVAL);
      if (result < 0) {
        c.error_idx = set ? c.count : i;
        return result;
      }
    }
    std::vector<std::int32_t> values(c.count);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      values[i] = c.controls[i].value;
      const long result = coerce(*control(c.controls[i].id), values[i]);
      if (result < 0) {
        c.error_idx = set ? c.count : i;
        return result;
      }
      c.controls[i].value = values[i];
    }
    c.error_idx = 0;
    if (!set) return 0;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      Control* target = control(c.controls[i].id);
      target->value = values[i];
      journal(cameraName(cam()) + " ctrl " +
              std::string(target->name, strnlen(target->name, kNameSize)) + " " +
              std::to_string(values[i]));
    }
    return 0;
  }

  long dequeue(v4l2_buffer& b);
  long handle(unsigned long request, void* argument);
};

long CameraFile::Impl::dequeue(v4l2_buffer& b) {
  bool waited = false;
  for (;;) {
    std::int64_t wake = 0;
    {
      Locked hold(state);
      const std::int64_t now = nowNs();
      // A wait that the camera's removal ends fails as the queue's error; a call made
      // after it finds the device gone.
      if (gone(now)) return waited ? -EIO : -ENODEV;
      if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      if (blocked()) return -EBUSY;
      if (!streaming) return -EINVAL;
      capture(now);
      if (!done.empty()) {
        const int i = done.front();
        done.pop_front();
        Buffer& buffer = buffers[static_cast<std::size_t>(i)];
        buffer.held = Held::dequeued;
        describe(buffer, static_cast<std::uint32_t>(i), b);
        return 0;
      }
      if (nonblocking) return -EAGAIN;
      wake = std::min(nextEventNs(), now + kRecheckNs);
    }
    timespec until{static_cast<time_t>(wake / kSecond), static_cast<long>(wake % kSecond)};
    const int slept = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (slept == EINTR) return -EINTR;
    waited = true;
  }
}

long CameraFile::Impl::handle(unsigned long request, void* argument) {
  if (request == VIDIOC_DQBUF) return dequeue(*static_cast<v4l2_buffer*>(argument));
  Locked hold(state);
  const std::int64_t now = nowNs();
  if (gone(now)) return -ENODEV;
  Camera& c = cam();
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(argument);
      cap = v4l2_capability{};
      copyText(cap.driver, "uvcvideo");
      copyText(cap.card, std::string(c.name, strnlen(c.name, kNameSize)));
      copyText(cap.bus_info, "usb-0000:00:14.0-" + std::to_string(c.index + 1));
      cap.version = kernelVersion();
      // The V4L2 core adds EXT_PIX_FORMAT to what the driver gives.
      cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
      cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& f = *static_cast<v4l2_fmtdesc*>(argument);
      if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f.index >= c.formatCount) return -EINVAL;
      const std::uint32_t i = f.index;
      f = v4l2_fmtdesc{};
      f.index = i;
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.pixelformat = c.formats[i];
      // The descriptions are the V4L2 core's, which fills them in for every driver.
      if (f.pixelformat == V4L2_PIX_FMT_MJPEG) {
        f.flags = V4L2_FMT_FLAG_COMPRESSED;
        copyText(f.description, "Motion-JPEG");
      } else {
        copyText(f.description, "YUYV 4:2:2");
      }
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto& f = *static_cast<v4l2_format*>(argument);
      if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      std::memset(&f.fmt, 0, sizeof f.fmt);
      describe(f.fmt.pix, fourcc, width, height);
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto& f = *static_cast<v4l2_format*>(argument);
      if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      v4l2_pix_format pix = f.fmt.pix;
      tryFormat(pix);
      std::memset(&f.fmt, 0, sizeof f.fmt);
      f.fmt.pix = pix;
      if (request == VIDIOC_TRY_FMT) return 0;
      // Not while buffers exist, this file's or another's.
      if (blocked() || !buffers.empty()) return -EBUSY;
      fourcc = pix.pixelformat;
      width = pix.width;
      height = pix.height;
      rate = c.rates[0];  // a new format starts at the frame's default interval
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& s = *static_cast<v4l2_frmsizeenum*>(argument);
      if (!offers(s.pixel_format) || s.index >= c.sizeCount) return -EINVAL;
      s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
      s.discrete.width = c.sizes[s.index][0];
      s.discrete.height = c.sizes[s.index][1];
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& f = *static_cast<v4l2_frmivalenum*>(argument);
      bool sized = false;
      for (std::uint32_t i = 0; i < c.sizeCount; ++i)
        sized = sized || (c.sizes[i][0] == f.width && c.sizes[i][1] == f.height);
      if (!offers(f.pixel_format) || !sized || f.index >= c.rateCount) return -EINVAL;
      f.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      f.discrete.numerator = 1;
      f.discrete.denominator = c.rates[f.index];
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto& p = *static_cast<v4l2_streamparm*>(argument);
      if (p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      if (request == VIDIOC_S_PARM) {
        const v4l2_fract asked = p.parm.capture.timeperframe;
        // uvcvideo's v4l2_fraction_to_interval: 100 ns units, saturating.
        std::uint64_t interval = std::numeric_limits<std::uint32_t>::max();
        if (asked.denominator != 0 && asked.numerator / asked.denominator < 429)
          interval = std::uint64_t{asked.numerator} * 10000000 / asked.denominator;
        if (streaming || blocked()) return -EBUSY;
        rate = nearestRate(interval);
        p.parm.capture.extendedmode = 0;
        p.parm.capture.capturemode &= V4L2_MODE_HIGHQUALITY;
        std::memset(p.parm.capture.reserved, 0, sizeof p.parm.capture.reserved);
      } else {
        std::memset(&p.parm, 0, sizeof p.parm);
      }
      p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p.parm.capture.timeperframe = v4l2_fract{1, rate};
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto& r = *static_cast<v4l2_requestbuffers*>(argument);
      if (r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r.memory != V4L2_MEMORY_MMAP) return -EINVAL;
      r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
      std::memset(r.reserved, 0, sizeof r.reserved);
      // A file that holds no buffers frees none: the other program's are not its to free.
      if (r.count == 0 && !owns()) return 0;
      if (blocked()) return -EBUSY;
      if (streaming) return -EBUSY;
      freeBuffers();
      if (r.count == 0) {
        c.ownerPid = 0;
        c.ownerFile = 0;
        return 0;
      }
      r.count = std::min<std::uint32_t>(r.count, VIDEO_MAX_FRAME);
      const long result = allocate(r.count);
      if (result < 0) return result;
      c.ownerPid = pid;
      c.ownerFile = file;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto& b = *static_cast<v4l2_buffer*>(argument);
      if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      if (blocked()) return -EBUSY;
      if (b.index >= buffers.size()) return -EINVAL;
      Buffer& buffer = buffers[b.index];
      if (request == VIDIOC_QBUF) {
        if (b.memory != V4L2_MEMORY_MMAP || buffer.held != Held::dequeued) return -EINVAL;
        buffer.held = Held::queued;
        buffer.queuedNs = now;
        queued.push_back(static_cast<int>(b.index));
        waitingForBuffers = false;
        capture(now);
      }
      describe(buffer, b.index, b);
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      const auto type = *static_cast<const int*>(argument);
      if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      if (request == VIDIOC_STREAMOFF) {
        if (blocked()) return -EBUSY;
        stopStreaming(true);
        return 0;
      }
      if (blocked()) return -EBUSY;
      if (streaming) return 0;
      if (buffers.empty()) return -EINVAL;
      streaming = true;
      waitingForBuffers = queued.empty();
      streamStartNs = now;
      nextFrame = 0;
      journal(cameraName(c) + " streamon " + std::to_string(width) + "x" + std::to_string(height) +
              " " + fourccText(fourcc) + " " + std::to_string(rate));
      capture(now);
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      auto& in = *static_cast<v4l2_input*>(argument);
      if (in.index != 0) return -EINVAL;
      in = v4l2_input{};
      copyText(in.name, "Camera 1");
      in.type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(argument) = 0;
      return 0;
    case VIDIOC_S_INPUT:
      if (!buffers.empty() || otherOwner()) return -EBUSY;
      return *static_cast<const int*>(argument) == 0 ? 0 : -EINVAL;
    case VIDIOC_QUERYCTRL: {
      auto& q = *static_cast<v4l2_queryctrl*>(argument);
      v4l2_query_ext_ctrl ext{};
      const long result = query(q.id, ext);
      if (result < 0) return result;
      q = v4l2_queryctrl{};
      q.id = ext.id;
      q.type = ext.type;
      std::memcpy(q.name, ext.name, sizeof q.name);
      q.minimum = static_cast<std::int32_t>(ext.minimum);
      q.maximum = static_cast<std::int32_t>(ext.maximum);
      q.step = static_cast<std::int32_t>(ext.step);
      q.default_value = static_cast<std::int32_t>(ext.default_value);
      q.flags = ext.flags;
      return 0;
    }
    case VIDIOC_QUERY_EXT_CTRL: {
      auto& q = *static_cast<v4l2_query_ext_ctrl*>(argument);
      return query(q.id, q);
    }
    case VIDIOC_QUERYMENU: {
      auto& m = *static_cast<v4l2_querymenu*>(argument);
      const std::uint32_t id = m.id, item = m.index;
      m = v4l2_querymenu{};
      m.id = id;
      m.index = item;
      const Control* found = control(id);
      if (!found || found->type != V4L2_CTRL_TYPE_MENU || item >= 64 ||
          !(found->menuMask >> item & 1) || !menuItem(id, item))
        return -EINVAL;
      std::strncpy(reinterpret_cast<char*>(m.name), menuItem(id, item), sizeof m.name - 1);
      return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      // The V4L2 core makes these one-control G_EXT_CTRLS and S_EXT_CTRLS.
      auto& ctrl = *static_cast<v4l2_control*>(argument);
      v4l2_ext_control one{};
      one.id = ctrl.id;
      one.value = ctrl.value;
      v4l2_ext_controls all{};
      all.which = V4L2_CTRL_WHICH_CUR_VAL;
      all.count = 1;
      all.controls = &one;
      const long result =
          extControls(request == VIDIOC_G_CTRL ? VIDIOC_G_EXT_CTRLS : VIDIOC_S_EXT_CTRLS, all);
      if (result == 0) ctrl.value = one.value;
      return result;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
      return extControls(request, *static_cast<v4l2_ext_controls*>(argument));
    case VIDIOC_G_SELECTION: {
      auto& s = *static_cast<v4l2_selection*>(argument);
      if (s.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      if (s.target != V4L2_SEL_TGT_CROP_DEFAULT && s.target != V4L2_SEL_TGT_CROP_BOUNDS)
        return -EINVAL;
      s.r = v4l2_rect{0, 0, width, height};
      return 0;
    }
    case VIDIOC_CROPCAP: {
      // The V4L2 core answers it from G_SELECTION's crop bounds and default.
      auto& cc = *static_cast<v4l2_cropcap*>(argument);
      if (cc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      cc.bounds = v4l2_rect{0, 0, width, height};
      cc.defrect = cc.bounds;
      cc.pixelaspect = v4l2_fract{1, 1};
      return 0;
    }
    case VIDIOC_G_CROP:  // the core asks G_SELECTION for the crop itself, which uvcvideo has not
      return -EINVAL;
    case VIDIOC_G_PRIORITY:
      *static_cast<std::uint32_t*>(argument) = priority;
      return 0;
    case VIDIOC_S_PRIORITY: {
      const std::uint32_t asked = *static_cast<const std::uint32_t*>(argument);
      if (asked != V4L2_PRIORITY_BACKGROUND && asked != V4L2_PRIORITY_INTERACTIVE &&
          asked != V4L2_PRIORITY_RECORD)
        return -EINVAL;
      priority = asked;
      return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT: {
      const auto& sub = *static_cast<const v4l2_event_subscription*>(argument);
      if (request == VIDIOC_UNSUBSCRIBE_EVENT && sub.type == V4L2_EVENT_ALL) return 0;
      if (sub.type != V4L2_EVENT_CTRL) return -EINVAL;
      return control(sub.id) || sub.id == kCameraClass || sub.id == kUserClass ? 0 : -EINVAL;
    }
    case VIDIOC_DQEVENT:
      return -ENOENT;  // no control changes by other files are told
    default:
      // Standards, tuners, audio, outputs, DV timings, EDID, overlays, S_SELECTION,
      // LOG_STATUS, EXPBUF, CREATE_BUFS: not here.
      return -ENOTTY;
  }
}

CameraFile::CameraFile(State& state, int camera, bool nonblocking)
    : m_impl(std::make_unique<Impl>(state, camera, nonblocking)) {}

CameraFile::~CameraFile() {
  {
    Locked hold(m_impl->state);
    m_impl->release();
    journal(cameraName(m_impl->cam()) + " close");
  }
  m_impl->dropRetired();
}

long CameraFile::ioctl(unsigned long request, void* argument) {
  if (!argument && _IOC_DIR(request) != _IOC_NONE) return -EFAULT;
  const long result = m_impl->handle(request, argument);
  m_impl->dropRetired();
  return result;
}

void* CameraFile::mmap(void* address, std::size_t length, int protection, int flags, off_t offset,
                       int& error) {
  Locked hold(m_impl->state);
  Impl& impl = *m_impl;
  if (impl.gone(nowNs())) {
    error = ENODEV;
    return MAP_FAILED;
  }
  // vb2_mmap: a shared, readable mapping of one buffer from its offset, no longer than it.
  for (std::size_t i = 0; i < impl.buffers.size(); ++i) {
    Impl::Buffer& buffer = impl.buffers[i];
    if (offset < 0 || static_cast<std::uint64_t>(offset) != buffer.offset) continue;
    if (!(flags & MAP_SHARED) || !(protection & PROT_READ) || length == 0 ||
        length > pageAligned(buffer.length)) {
      error = EINVAL;
      return MAP_FAILED;
    }
    void* mapped = ::mmap(address, length, protection, flags, buffer.fd, 0);
    if (mapped == MAP_FAILED) {
      error = errno;
      return MAP_FAILED;
    }
    ++buffer.mappings;
    impl.mappings.push_back({mapped, length, static_cast<int>(i)});
    return mapped;
  }
  error = EINVAL;
  return MAP_FAILED;
}

bool CameraFile::munmap(void* address, std::size_t length, long& result) {
  Impl::Mapping mapping{};
  {
    Locked hold(m_impl->state);
    auto& mappings = m_impl->mappings;
    const auto found = std::find_if(mappings.begin(), mappings.end(),
                                    [&](const Impl::Mapping& m) { return m.address == address; });
    if (found == mappings.end()) return false;
    mapping = *found;
    // Forgotten before the unmapping itself, which may come back here through the
    // interposed munmap and must then find nothing of this file's.
    mappings.erase(found);
    if (mapping.buffer >= 0) --m_impl->buffers[static_cast<std::size_t>(mapping.buffer)].mappings;
  }
  result = ::munmap(address, length ? length : mapping.length) == 0 ? 0 : -errno;
  return true;
}

short CameraFile::ready(short events, std::int64_t& waitNs) {
  Locked hold(m_impl->state);
  Impl& impl = *m_impl;
  const std::int64_t now = nowNs();
  waitNs = -1;
  // The V4L2 core's answer for a device that is gone.
  if (impl.gone(now)) return static_cast<short>(POLLERR | POLLHUP | (events & POLLPRI));
  const std::int64_t unplug = impl.unplugNs();
  if (!(events & (POLLIN | POLLRDNORM))) {
    if (unplug != kNever) waitNs = unplug - now;
    return 0;
  }
  // vb2: nothing to wait for before STREAMON, or before the first QBUF after it.
  if (!impl.streaming || impl.waitingForBuffers) return POLLERR;
  impl.capture(now);
  if (!impl.done.empty()) return static_cast<short>(events & (POLLIN | POLLRDNORM));
  const std::int64_t next = impl.nextEventNs();
  if (next != kNever) waitNs = std::max<std::int64_t>(next - now, 0);
  return 0;
}

void CameraFile::setNonblocking(bool nonblocking) {
  Locked hold(m_impl->state);
  m_impl->nonblocking = nonblocking;
}

namespace {

std::string fail(const std::string& field, const std::string& what) { return field + ": " + what; }

std::string controlFromJson(const std::string& key, const nlohmann::json& json, Control& control) {
  const std::string field = "controls." + key;
  const ControlKind* kind = nullptr;
  for (const ControlKind& k : kControlKinds)
    if (key == k.key) kind = &k;
  if (!kind) return fail(field, "unknown control");
  control = Control{};
  control.id = kind->id;
  control.type = kind->type;
  std::memcpy(control.name, key.data(), std::min(key.size(), std::size_t{kNameSize - 1}));
  const nlohmann::json value = json.is_object() ? json.value("value", nlohmann::json()) : json;
  if (!value.is_number_integer()) return fail(field, "needs an integer value");
  control.value = value.get<std::int32_t>();
  if (kind->type == V4L2_CTRL_TYPE_MENU) {
    // Most webcams offer manual and aperture priority exposure only; power line
    // frequency: disabled, 50 Hz, 60 Hz.
    std::uint64_t mask = kind->id == V4L2_CID_EXPOSURE_AUTO ? 0b1010 : 0b0111;
    if (json.is_object() && json.contains("items")) {
      mask = 0;
      for (const nlohmann::json& item : json["items"]) {
        if (!item.is_number_integer() || !menuItem(kind->id, item.get<std::uint32_t>()))
          return fail(field + ".items", "no such menu item");
        mask |= std::uint64_t{1} << item.get<std::uint32_t>();
      }
    }
    control.menuMask = mask;
    control.minimum = __builtin_ctzll(mask);
    control.maximum = 63 - __builtin_clzll(mask);
    if (control.value < 0 || control.value > 63 || !(mask >> control.value & 1))
      return fail(field, "value is no menu item");
  } else if (kind->type == V4L2_CTRL_TYPE_BOOLEAN) {
    control.minimum = 0;
    control.maximum = 1;
    if (control.value != 0 && control.value != 1) return fail(field, "value is not 0 or 1");
  } else {
    if (!json.is_object() || !json.contains("min") || !json.contains("max"))
      return fail(field, "needs min, max and value");
    control.minimum = json["min"].get<std::int32_t>();
    control.maximum = json["max"].get<std::int32_t>();
    control.step = json.value("step", 1);
    if (control.step < 1) return fail(field + ".step", "below 1");
    if (control.minimum > control.maximum) return fail(field, "min above max");
    if (control.value < control.minimum || control.value > control.maximum)
      return fail(field + ".value", "out of range");
  }
  control.step = std::max(control.step, 1);
  control.defaultValue = json.is_object() ? json.value("default", control.value) : control.value;
  return "";
}

}  // namespace

std::string cameraFromJson(const nlohmann::json& json, Camera& camera) {
  const std::int32_t index = camera.index;
  camera = Camera{};
  camera.index = index;
  if (!json.is_object()) return "cameras[]: not an object";
  try {
    const std::string name = json.value("name", std::string("Virtual Camera"));
    if (name.empty() || name.size() >= kNameSize) return fail("name", "empty or too long");
    std::memcpy(camera.name, name.data(), name.size());

    const nlohmann::json formats = json.value("formats", nlohmann::json::parse(R"(["YUYV"])"));
    if (!formats.is_array() || formats.empty() || formats.size() > kMaxFormats)
      return fail("formats", "needs 1 to 4 formats");
    for (const nlohmann::json& f : formats) {
      const std::string text = f.is_string() ? f.get<std::string>() : "";
      std::uint32_t fourcc = 0;
      if (text == "YUYV") fourcc = V4L2_PIX_FMT_YUYV;
      if (text == "MJPG") fourcc = V4L2_PIX_FMT_MJPEG;
      if (!fourcc) return fail("formats", "\"" + text + "\" is not YUYV or MJPG");
      camera.formats[camera.formatCount++] = fourcc;
    }

    const nlohmann::json sizes =
        json.contains("sizes") ? json["sizes"] : nlohmann::json::parse("[[640, 480]]");
    if (!sizes.is_array() || sizes.empty() || sizes.size() > kMaxSizes)
      return fail("sizes", "needs 1 to 8 sizes");
    for (const nlohmann::json& s : sizes) {
      if (!s.is_array() || s.size() != 2 || !s[0].is_number_unsigned() ||
          !s[1].is_number_unsigned())
        return fail("sizes", "each is [width, height]");
      const std::uint32_t w = s[0].get<std::uint32_t>(), h = s[1].get<std::uint32_t>();
      if (w == 0 || h == 0 || w > 4096 || h > 4096 || w % 2 != 0)
        return fail("sizes", "width even, both 1 to 4096");
      camera.sizes[camera.sizeCount][0] = w;
      camera.sizes[camera.sizeCount][1] = h;
      ++camera.sizeCount;
    }

    const nlohmann::json rates = json.value("fps", nlohmann::json::parse("[30]"));
    if (!rates.is_array() || rates.empty() || rates.size() > kMaxRates)
      return fail("fps", "needs 1 to 8 rates");
    for (const nlohmann::json& r : rates) {
      if (!r.is_number_integer() || r.get<std::int64_t>() < 1 || r.get<std::int64_t>() > 240)
        return fail("fps", "each is 1 to 240");
      camera.rates[camera.rateCount++] = r.get<std::uint32_t>();
    }

    const nlohmann::json frames = json.value("frames", nlohmann::json::array());
    if (!frames.is_array() || frames.size() > kMaxSteps) return fail("frames", "up to 32 steps");
    for (const nlohmann::json& f : frames) {
      Step& step = camera.steps[camera.stepCount];
      if (!f.is_object() || !f.contains("at") || !f["at"].is_number() || f["at"].get<double>() < 0)
        return fail("frames[].at", "needs seconds, 0 or more");
      step.at = f["at"].get<double>();
      step.unplug = f.value("unplug", false) ? 1 : 0;
      if (!step.unplug) {
        if (!f.contains("value") || !f["value"].is_number_integer() || f["value"].get<int>() < 0 ||
            f["value"].get<int>() > 255)
          return fail("frames[].value", "needs a level 0 to 255");
        step.value = f["value"].get<std::int32_t>();
      }
      ++camera.stepCount;
    }

    const nlohmann::json controls = json.value("controls", nlohmann::json::object());
    if (!controls.is_object()) return fail("controls", "not an object");
    if (controls.size() > kMaxControls) return fail("controls", "more than 16");
    for (auto it = controls.begin(); it != controls.end(); ++it) {
      const std::string error =
          controlFromJson(it.key(), it.value(), camera.controls[camera.controlCount]);
      if (!error.empty()) return error;
      ++camera.controlCount;
    }

    const nlohmann::json busy = json.contains("busy") ? json["busy"] : nlohmann::json(false);
    if (!busy.is_boolean()) return fail("busy", "not true or false");
    camera.busy = busy.get<bool>() ? 1 : 0;
  } catch (const nlohmann::json::exception& e) {
    return std::string("cameras[]: ") + e.what();
  }
  return "";
}

}  // namespace vdev
