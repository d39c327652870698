#include "tests/vdev/camera.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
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

// A baseline JPEG of `width` x `height` from its pixels as Y, Cb, Cr, row by row
// (`row(y)` gives row y), 4:2:2 as webcams send them. Without `huffman` it leaves out its
// Huffman tables, as many UVC cameras do: the decoder then uses the standard ones, which
// are the ones it was coded with.
template <class Row>
std::shared_ptr<const std::vector<std::uint8_t>> encodeJpeg(std::uint32_t width,
                                                            std::uint32_t height, bool huffman,
                                                            Row row) {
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
  if (!huffman) {
    // Counted as written already; starting without "write all tables" then leaves them
    // out and writes only the quantization tables.
    for (JHUFF_TBL* table : compress.dc_huff_tbl_ptrs)
      if (table) table->sent_table = TRUE;
    for (JHUFF_TBL* table : compress.ac_huff_tbl_ptrs)
      if (table) table->sent_table = TRUE;
  }
  jpeg_start_compress(&compress, huffman ? TRUE : FALSE);
  while (compress.next_scanline < compress.image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row(compress.next_scanline))};
    jpeg_write_scanlines(&compress, rows, 1);
  }
  jpeg_finish_compress(&compress);
  auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(out, out + outSize);
  jpeg_destroy_compress(&compress);
  std::free(out);
  return jpeg;
}

// The frame caches below are never destroyed: a program's capture thread may still take
// frames while exit() runs the static destructors, and a cache made on the first frame is
// destroyed before the program's global objects, whose destructors may be what stops that
// thread. Their mutexes have nothing to destroy.

// Every pixel grey `level`. Kept per size and level: a stream encodes each once.
std::shared_ptr<const std::vector<std::uint8_t>> greyJpeg(std::uint32_t width, std::uint32_t height,
                                                          int level, bool huffman) {
  static std::mutex mutex;
  static auto& cache = *new std::map<std::tuple<std::uint32_t, std::uint32_t, int, bool>,
                                     std::shared_ptr<const std::vector<std::uint8_t>>>;
  std::lock_guard<std::mutex> hold(mutex);
  auto& cached = cache[{width, height, level, huffman}];
  if (cached) return cached;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  for (std::size_t x = 0; x < width; ++x) {
    row[3 * x] = static_cast<JSAMPLE>(level);
    row[3 * x + 1] = 128;
    row[3 * x + 2] = 128;
  }
  cached = encodeJpeg(width, height, huffman, [&](std::uint32_t) { return row.data(); });
  return cached;
}

// --- image frames ----------------------------------------------------------------------

std::uint8_t clampByte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The pixels of `image` scaled to `width` x `height` by nearest neighbour (the source
// pixel under each pixel's centre), as full-range Y, Cb, Cr (JFIF's BT.601), rows
// top-down. `grey`: the colour switched off, Cb and Cr 128.
std::vector<std::uint8_t> scaledYcc(const Image& image, std::uint32_t width, std::uint32_t height,
                                    bool grey) {
  std::vector<std::uint8_t> ycc(std::size_t{width} * height * 3);
  std::uint8_t* to = ycc.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t sy =
        (2 * std::uint64_t{y} + 1) * image.height / (2 * std::uint64_t{height});
    for (std::uint32_t x = 0; x < width; ++x, to += 3) {
      const std::uint64_t sx =
          (2 * std::uint64_t{x} + 1) * image.width / (2 * std::uint64_t{width});
      const std::uint8_t* p = &image.rgb[(sy * image.width + sx) * 3];
      const int r = p[0], g = p[1], b = p[2];
      to[0] = luma(p[0], p[1], p[2]);
      to[1] = grey ? 128 : clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      to[2] = grey ? 128 : clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  }
  return ycc;
}

// The image of `path` as this process read it (each once), or null when it cannot be read
// (it was there when the devices came up, but has gone since).
std::shared_ptr<const Image> loadedImage(const std::string& path) {
  static std::mutex mutex;
  static auto& cache = *new std::map<std::string, std::shared_ptr<const Image>>;
  std::lock_guard<std::mutex> hold(mutex);
  const auto found = cache.find(path);
  if (found != cache.end()) return found->second;
  auto image = std::make_shared<Image>();
  std::shared_ptr<const Image> loaded;
  if (readImage(path, *image).empty()) loaded = std::move(image);
  cache[path] = loaded;
  return loaded;
}

// A frame of the image of `path` at `width` x `height`, in `fourcc`'s bytes. Kept per
// image, size, format and colour: a stream makes each once. Null when the image cannot
// be read.
std::shared_ptr<const std::vector<std::uint8_t>> imageFrame(const std::string& path,
                                                            std::uint32_t fourcc,
                                                            std::uint32_t width,
                                                            std::uint32_t height, bool grey,
                                                            bool huffman) {
  const std::shared_ptr<const Image> image = loadedImage(path);
  if (!image) return nullptr;
  static std::mutex mutex;
  static auto& cache = *new std::map<
      std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t, bool, bool>,
      std::shared_ptr<const std::vector<std::uint8_t>>>;
  std::lock_guard<std::mutex> hold(mutex);
  auto& cached = cache[{path, fourcc, width, height, grey, huffman}];
  if (cached) return cached;
  const std::vector<std::uint8_t> ycc = scaledYcc(*image, width, height, grey);
  if (fourcc == V4L2_PIX_FMT_MJPEG) {
    cached = encodeJpeg(width, height, huffman,
                        [&](std::uint32_t y) { return &ycc[std::size_t{y} * width * 3]; });
    return cached;
  }
  // YUYV: each pair of pixels has its two Y and the mean of their Cb and of their Cr.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 2);
  std::uint8_t* to = bytes->data();
  for (std::size_t i = 0; i + 5 < ycc.size(); i += 6, to += 4) {
    to[0] = ycc[i];
    to[1] = static_cast<std::uint8_t>((ycc[i + 1] + ycc[i + 4] + 1) / 2);
    to[2] = ycc[i + 3];
    to[3] = static_cast<std::uint8_t>((ycc[i + 2] + ycc[i + 5] + 1) / 2);
  }
  cached = std::move(bytes);
  return cached;
}

std::atomic<std::uint64_t> g_nextFile{1};

// How much of an ioctl's argument the V4L2 core copies in before the driver sees it: the
// bytes up to the end of the field it names for the ioctl (INFO_FL_CLEAR), the rest reaching
// the driver zeroed; all of it for the others.
#define VDEV_UP_TO(type, field) (offsetof(type, field) + sizeof(type::field))
std::size_t keptOnEntry(unsigned long request, std::size_t size) {
  switch (request) {
    case VIDIOC_QUERYBUF:
      return VDEV_UP_TO(v4l2_buffer, length);
    case VIDIOC_G_PARM:
      return VDEV_UP_TO(v4l2_streamparm, type);
    case VIDIOC_ENUMSTD:
      return VDEV_UP_TO(v4l2_standard, index);
    case VIDIOC_ENUMINPUT:
      return VDEV_UP_TO(v4l2_input, index);
    case VIDIOC_G_CTRL:
      return VDEV_UP_TO(v4l2_control, id);
    case VIDIOC_QUERYCTRL:
      return VDEV_UP_TO(v4l2_queryctrl, id);
    case VIDIOC_QUERYMENU:
      return VDEV_UP_TO(v4l2_querymenu, index);
    case VIDIOC_CROPCAP:
      return VDEV_UP_TO(v4l2_cropcap, type);
    case VIDIOC_G_CROP:
      return VDEV_UP_TO(v4l2_crop, type);
    case VIDIOC_G_SELECTION:
    case VIDIOC_S_SELECTION:
      return VDEV_UP_TO(v4l2_selection, r);
    case VIDIOC_ENUM_FRAMESIZES:
      return VDEV_UP_TO(v4l2_frmsizeenum, pixel_format);
    case VIDIOC_ENUM_FRAMEINTERVALS:
      return VDEV_UP_TO(v4l2_frmivalenum, height);
    case VIDIOC_EXPBUF:
      return VDEV_UP_TO(v4l2_exportbuffer, flags);
    case VIDIOC_QUERY_EXT_CTRL:
      return VDEV_UP_TO(v4l2_query_ext_ctrl, id);
    default:
      return size;
  }
}
#undef VDEV_UP_TO

// The ioctls the V4L2 core refuses (EBUSY) to a file whose priority is below another's.
bool prioritised(unsigned long request) {
  switch (request) {
    case VIDIOC_S_FMT:
    case VIDIOC_REQBUFS:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_S_PARM:
    case VIDIOC_S_CTRL:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_S_INPUT:
    case VIDIOC_S_PRIORITY:
      return true;
    default:
      return false;
  }
}

// A fixed pseudo-random number for frame `k` of camera `camera` (splitmix64).
std::uint64_t scramble(std::uint64_t k, std::uint64_t camera) {
  std::uint64_t z = k * 0x9e3779b97f4a7c15ull + camera * 0xbf58476d1ce4e5b9ull + 1;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool alive(std::int32_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

void resetFormat(Camera& camera) {
  if (camera.modeCount == 0) return;
  const Mode& first = camera.modes[0];
  camera.fourcc = first.fourcc;
  camera.width = first.width;
  camera.height = first.height;
  camera.rate = first.rates[0];
}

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
  // The format, size and rate negotiated (uvcvideo's probe and commit): the camera's, which
  // every open file shares and the next open finds.
  std::uint32_t& fourcc;
  std::uint32_t& width;
  std::uint32_t& height;
  std::uint32_t& rate;
  std::uint32_t priority = V4L2_PRIORITY_DEFAULT;  // this file's own (v4l2_prio_open)
  std::vector<Buffer> buffers;
  std::vector<Buffer> retired;  // freed, to be unmapped and closed without the lock
  std::deque<int> queued;       // buffers waiting for a frame, in QBUF order
  std::deque<int> done;         // buffers with a frame, in capture order
  std::vector<Mapping> mappings;
  bool streaming = false;
  bool waitingForBuffers = false;  // streaming, no QBUF since: poll gives POLLERR
  std::int64_t streamStartNs = 0;
  std::int64_t nextFrame = 0;  // the first frame of the stream not yet captured or lost

  Impl(State& s, int camera, bool nb)
      : state(s),
        index(camera),
        nonblocking(nb),
        fourcc(s.cameras[camera].fourcc),
        width(s.cameras[camera].width),
        height(s.cameras[camera].height),
        rate(s.cameras[camera].rate) {
    Locked hold(state);
    if (cam().modeCount > 0 && rate == 0) resetFormat(cam());
    openFile();
  }

  Camera& cam() { return state.cameras[index]; }

  // --- the core's record of the open file: priority and events ------------------------------
  bool mine(std::int32_t p, std::uint64_t f) const { return p == pid && f == file; }
  // This file's slot, taken if it has none (a slot is lost when the devices are replaced);
  // null when every slot is held by a live file.
  OpenFile* openFile() {
    Camera& c = cam();
    OpenFile* vacant = nullptr;
    for (OpenFile& slot : c.files) {
      if (slot.pid && mine(slot.pid, slot.file)) return &slot;
      if (slot.pid && !alive(slot.pid)) forgetFile(slot.pid, slot.file);
      if (!slot.pid && !vacant) vacant = &slot;
    }
    if (!vacant) return nullptr;
    *vacant = OpenFile{};
    vacant->pid = pid;
    vacant->file = file;
    vacant->priority = priority;
    return vacant;
  }
  // A file gone: its slot and its subscriptions are freed (v4l2_fh_release).
  void forgetFile(std::int32_t p, std::uint64_t f) {
    Camera& c = cam();
    for (OpenFile& slot : c.files)
      if (slot.pid == p && slot.file == f) slot = OpenFile{};
    for (Subscription& sub : c.subscriptions)
      if (sub.pid == p && sub.file == f) sub = Subscription{};
  }
  // v4l2_prio_max: the highest priority of the open files.
  std::uint32_t maxPriority() {
    std::uint32_t highest = priority;
    for (OpenFile& slot : cam().files) {
      if (!slot.pid || mine(slot.pid, slot.file)) continue;
      if (!alive(slot.pid)) {
        forgetFile(slot.pid, slot.file);
        continue;
      }
      highest = std::max(highest, slot.priority);
    }
    return highest;
  }
  Subscription* subscription(std::uint32_t id) {
    for (Subscription& sub : cam().subscriptions)
      if (sub.pid && mine(sub.pid, sub.file) && sub.id == id) return &sub;
    return nullptr;
  }
  bool subscribed() {
    for (const Subscription& sub : cam().subscriptions)
      if (sub.pid && mine(sub.pid, sub.file)) return true;
    return false;
  }
  // The pending event queued first, or null.
  Subscription* firstPending(std::uint32_t& pending) {
    Subscription* first = nullptr;
    pending = 0;
    for (Subscription& sub : cam().subscriptions) {
      if (!sub.pid || !mine(sub.pid, sub.file) || !sub.changes) continue;
      ++pending;
      if (!first || static_cast<std::int32_t>(sub.sequence - first->sequence) < 0) first = &sub;
    }
    return first;
  }
  // v4l2_event_queue_fh for one subscription: the event replaces one still pending, the
  // changes of both kept.
  void queueEvent(Subscription& sub, std::uint32_t changes, std::int64_t now) {
    std::uint32_t sequence = 0;
    for (OpenFile& slot : cam().files)
      if (slot.pid == sub.pid && slot.file == sub.file) sequence = slot.sequence++;
    const Control* found = control(sub.id);
    sub.changes |= changes;
    sub.value = found ? found->value : 0;
    sub.controlFlags = found && inactive(*found) ? V4L2_CTRL_FLAG_INACTIVE : 0;
    sub.sequence = sequence;
    sub.queuedNs = now;
  }
  // The events of a change of control `id` by this file, as uvcvideo sends them: to every
  // subscriber but this file, unless it asked for its own changes back or the flags changed.
  void notify(std::uint32_t id, std::uint32_t changes, std::int64_t now) {
    for (Subscription& sub : cam().subscriptions) {
      if (!sub.pid || sub.id != id) continue;
      if (mine(sub.pid, sub.file) && !(sub.flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK) &&
          !(changes & V4L2_EVENT_CTRL_CH_FLAGS))
        continue;
      queueEvent(sub, changes, now);
    }
  }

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
  // When frame k of the stream comes: its time at the rate, moved by up to the camera's
  // jitter either way (never before STREAMON, and by less than half a frame, so that frames
  // keep their order).
  std::int64_t frameDue(std::int64_t k) const {
    const std::int64_t nominal = streamStartNs + k * kSecond / rate;
    const std::uint32_t jitterUs = state.cameras[index].jitterUs;
    if (jitterUs == 0) return nominal;
    const std::int64_t spread =
        std::min<std::int64_t>(std::int64_t{jitterUs} * 1000, (kSecond / rate - 1) / 2);
    const std::int64_t offset =
        static_cast<std::int64_t>(
            scramble(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(index)) %
            static_cast<std::uint64_t>(2 * spread + 1)) -
        spread;
    return std::max(streamStartNs, nominal + offset);
  }
  // The frame that fills the buffer at the head of the queue: the first one due after both
  // the last captured frame and the buffer's QBUF.
  std::int64_t frameFor(const Buffer& buffer) const {
    std::int64_t k = 0;
    if (buffer.queuedNs > streamStartNs)
      k = ((buffer.queuedNs - streamStartNs) * rate + kSecond - 1) / kSecond;
    k = std::max(k, nextFrame);
    if (state.cameras[index].jitterUs != 0) {
      while (k > nextFrame && frameDue(k - 1) >= buffer.queuedNs) --k;
      while (frameDue(k) < buffer.queuedNs) ++k;
    }
    return k;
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
      fill(buffer, due);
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
  // The image of the step in force at `ns`, or "" when it shows a level.
  std::string imageAt(std::int64_t ns) {
    const Camera& c = cam();
    const char* image = "";
    for (std::uint32_t i = 0; i < c.stepCount; ++i)
      if (!c.steps[i].unplug &&
          state.startNs + static_cast<std::int64_t>(c.steps[i].at * 1e9) <= ns)
        image = c.steps[i].image;
    return std::string(image, strnlen(image, kPathSize));
  }
  // Saturation at 0 switches the colour off, as a UVC camera's does.
  bool colourOff() {
    const Control* saturation = control(V4L2_CID_SATURATION);
    return saturation && saturation->value == 0;
  }
  // The frame due at `due`: the step's image (black should it have gone since the start),
  // or every pixel its level.
  void fill(Buffer& buffer, std::int64_t due) {
    auto* bytes = static_cast<std::uint8_t*>(buffer.data);
    const std::string image = imageAt(due);
    const bool huffman = cam().huffman != 0;
    if (!image.empty()) {
      const auto frame = imageFrame(image, fourcc, width, height, colourOff(), huffman);
      if (frame) {
        const std::size_t size = std::min(frame->size(), buffer.length);
        std::memcpy(bytes, frame->data(), size);
        buffer.bytesused = static_cast<std::uint32_t>(size);
        return;
      }
    }
    const int level = image.empty() ? levelAt(due) : 0;
    if (fourcc == V4L2_PIX_FMT_MJPEG) {
      const auto jpeg = greyJpeg(width, height, level, huffman);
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
  // The catalogue: formats in the order first offered, each format's sizes in order.
  std::uint32_t formatAt(std::uint32_t n) {
    const Camera& c = cam();
    for (std::uint32_t i = 0; i < c.modeCount; ++i) {
      bool seen = false;
      for (std::uint32_t j = 0; j < i && !seen; ++j) seen = c.modes[j].fourcc == c.modes[i].fourcc;
      if (!seen && n-- == 0) return c.modes[i].fourcc;
    }
    return 0;
  }
  const Mode* sizeAt(std::uint32_t format, std::uint32_t n) {
    const Camera& c = cam();
    for (std::uint32_t i = 0; i < c.modeCount; ++i)
      if (c.modes[i].fourcc == format && n-- == 0) return &c.modes[i];
    return nullptr;
  }
  const Mode* mode(std::uint32_t format, std::uint32_t w, std::uint32_t h) {
    const Camera& c = cam();
    for (std::uint32_t i = 0; i < c.modeCount; ++i)
      if (c.modes[i].fourcc == format && c.modes[i].width == w && c.modes[i].height == h)
        return &c.modes[i];
    return nullptr;
  }
  bool offers(std::uint32_t format) { return sizeAt(format, 0) != nullptr; }
  // uvcvideo's choice: the format if offered, else the first; of that format's sizes the
  // one whose area outside the overlap with the asked one is least (the first of equals).
  const Mode* tryFormat(v4l2_pix_format& pix) {
    const std::uint32_t format = offers(pix.pixelformat) ? pix.pixelformat : formatAt(0);
    const std::uint32_t rw = static_cast<std::uint16_t>(pix.width);
    const std::uint32_t rh = static_cast<std::uint16_t>(pix.height);
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    const Mode* chosen = sizeAt(format, 0);
    for (std::uint32_t i = 0; best != 0; ++i) {
      const Mode* m = sizeAt(format, i);
      if (!m) break;
      const std::uint64_t fw = m->width, fh = m->height;
      const std::uint64_t overlap =
          std::min<std::uint64_t>(fw, rw) * std::min<std::uint64_t>(fh, rh);
      const std::uint64_t d = fw * fh + std::uint64_t{rw} * rh - 2 * overlap;
      if (d < best) {
        best = d;
        chosen = m;
      }
    }
    if (chosen) describe(pix, format, chosen->width, chosen->height);
    return chosen;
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
    const Mode* m = mode(fourcc, width, height);
    if (!m) return rate;
    std::uint32_t chosen = m->rates[0];
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t i = 0; i < m->rateCount; ++i) {
      const std::uint64_t offered = 10000000 / m->rates[i];
      const std::uint64_t d = offered > interval ? offered - interval : interval - offered;
      if (d <= best) {
        best = d;
        chosen = m->rates[i];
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
    forgetFile(pid, file);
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
  // Enumerating with NEXT_COMPOUND alone finds nothing: the camera has no compound controls.
  long query(std::uint32_t requested, v4l2_query_ext_ctrl& out) {
    const bool next = requested & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const std::uint32_t id = requested & V4L2_CTRL_ID_MASK;
    const std::uint32_t classes[] = {kCameraClass, kUserClass};
    out = v4l2_query_ext_ctrl{};
    if ((requested & V4L2_CTRL_FLAG_NEXT_COMPOUND) && !(requested & V4L2_CTRL_FLAG_NEXT_CTRL))
      return -EINVAL;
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
      const std::uint32_t id = c.controls[i].id;
      const long result = set ? writable(id, c.controls, c.count)
                          : (id == kCameraClass || id == kUserClass) ? -EACCES
                          : control(id)                              ? 0
                                                                     : -EINVAL;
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
    // The events, as uvcvideo sends them after the write: a control whose auto mode was
    // written gets its flags' change (and its value) told, and so does one whose mode was
    // written in the same call.
    auto inCall = [&](std::uint32_t id) {
      for (std::uint32_t i = 0; i < c.count; ++i)
        if (c.controls[i].id == id) return true;
      return false;
    };
    const std::int64_t now = nowNs();
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const std::uint32_t id = c.controls[i].id;
      for (const ControlKind& kind : kControlKinds)
        if (kind.master == id && control(kind.id) && !inCall(kind.id))
          notify(kind.id, V4L2_EVENT_CTRL_CH_FLAGS | V4L2_EVENT_CTRL_CH_VALUE, now);
      const ControlKind* kind = kindOf(id);
      notify(id,
             V4L2_EVENT_CTRL_CH_VALUE |
                 (kind && kind->master && inCall(kind->master) ? V4L2_EVENT_CTRL_CH_FLAGS : 0),
             now);
    }
    return 0;
  }
  // The next event, as v4l2_event_dequeue gives it.
  bool takeEvent(v4l2_event& out) {
    std::uint32_t pending = 0;
    Subscription* sub = firstPending(pending);
    if (!sub) return false;
    out = v4l2_event{};
    out.type = V4L2_EVENT_CTRL;
    out.id = sub->id;
    v4l2_query_ext_ctrl q{};
    if (query(sub->id, q) == 0) {
      out.u.ctrl.type = q.type;
      out.u.ctrl.minimum = static_cast<std::int32_t>(q.minimum);
      out.u.ctrl.maximum = static_cast<std::int32_t>(q.maximum);
      out.u.ctrl.step = static_cast<std::int32_t>(q.step);
      out.u.ctrl.default_value = static_cast<std::int32_t>(q.default_value);
    }
    out.u.ctrl.changes = sub->changes;
    out.u.ctrl.value = sub->value;
    out.u.ctrl.flags = sub->controlFlags;
    out.pending = pending - 1;
    out.sequence = sub->sequence;
    out.timestamp.tv_sec = static_cast<time_t>(sub->queuedNs / kSecond);
    out.timestamp.tv_nsec = static_cast<long>(sub->queuedNs % kSecond);
    sub->changes = 0;
    return true;
  }
  long subscribe(const v4l2_event_subscription& asked, std::int64_t now) {
    if (asked.type != V4L2_EVENT_CTRL) return -EINVAL;
    const bool isClass = (asked.id == kCameraClass || asked.id == kUserClass) && hasClass(asked.id);
    const Control* found = control(asked.id);
    if (!found && !isClass) return -EINVAL;
    if (subscription(asked.id)) return 0;  // already: no second initial event
    if (!openFile()) return -ENOMEM;
    Subscription* vacant = nullptr;
    for (Subscription& sub : cam().subscriptions) {
      if (sub.pid && !alive(sub.pid)) forgetFile(sub.pid, sub.file);
      if (!sub.pid && !vacant) vacant = &sub;
    }
    if (!vacant) return -ENOMEM;
    *vacant = Subscription{};
    vacant->pid = pid;
    vacant->file = file;
    vacant->id = asked.id;
    vacant->flags = asked.flags;
    // A class has no value to tell.
    if (found && (asked.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL))
      queueEvent(*vacant, V4L2_EVENT_CTRL_CH_FLAGS | V4L2_EVENT_CTRL_CH_VALUE, now);
    return 0;
  }
  void unsubscribe(const v4l2_event_subscription& asked) {
    for (Subscription& sub : cam().subscriptions)
      if (sub.pid && mine(sub.pid, sub.file) &&
          (asked.type == V4L2_EVENT_ALL || (asked.type == V4L2_EVENT_CTRL && sub.id == asked.id)))
        sub = Subscription{};
  }

  long dequeueEvent(v4l2_event& e);

  long dequeue(v4l2_buffer& b);
  long handle(unsigned long request, void* argument);
};

long CameraFile::Impl::dequeueEvent(v4l2_event& e) {
  for (;;) {
    std::int64_t wake = 0;
    {
      Locked hold(state);
      const std::int64_t now = nowNs();
      if (gone(now)) return -ENODEV;
      if (takeEvent(e)) return 0;
      // A blocking file waits for an event, as the core's does; another process's control
      // write is seen at the next look.
      if (nonblocking) return -ENOENT;
      wake = std::min(unplugNs(), now + kRecheckNs);
    }
    timespec until{static_cast<time_t>(wake / kSecond), static_cast<long>(wake % kSecond)};
    if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) return -EINTR;
  }
}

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
  if (request == VIDIOC_DQEVENT) return dequeueEvent(*static_cast<v4l2_event*>(argument));
  Locked hold(state);
  const std::int64_t now = nowNs();
  if (gone(now)) return -ENODEV;
  Camera& c = cam();
  if (prioritised(request) && priority < maxPriority()) return -EBUSY;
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
      const std::uint32_t format = formatAt(f.index);
      if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !format) return -EINVAL;
      const std::uint32_t i = f.index;
      f = v4l2_fmtdesc{};
      f.index = i;
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.pixelformat = format;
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
      const Mode* chosen = tryFormat(pix);
      if (!chosen) return -EINVAL;  // an empty catalogue
      std::memset(&f.fmt, 0, sizeof f.fmt);
      f.fmt.pix = pix;
      if (request == VIDIOC_TRY_FMT) return 0;
      // Not while buffers exist, this file's or another's.
      if (blocked() || !buffers.empty()) return -EBUSY;
      fourcc = pix.pixelformat;
      width = pix.width;
      height = pix.height;
      rate = chosen->rates[0];  // a new format starts at the frame's default interval
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& s = *static_cast<v4l2_frmsizeenum*>(argument);
      const Mode* m = sizeAt(s.pixel_format, s.index);
      if (!m) return -EINVAL;
      s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
      s.discrete.width = m->width;
      s.discrete.height = m->height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& f = *static_cast<v4l2_frmivalenum*>(argument);
      const Mode* m = mode(f.pixel_format, f.width, f.height);
      if (!m || f.index >= m->rateCount) return -EINVAL;
      f.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      f.discrete.numerator = 1;
      f.discrete.denominator = m->rates[f.index];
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
      // vb2 clears the memory flags (no cache hints) and the reserved bytes after them.
      std::memset(reinterpret_cast<unsigned char*>(&r) +
                      offsetof(v4l2_requestbuffers, capabilities) + sizeof r.capabilities,
                  0,
                  sizeof r - offsetof(v4l2_requestbuffers, capabilities) - sizeof r.capabilities);
      // Not while another file holds the buffers, to free them neither (uvcvideo's
      // privileges); a file that holds none frees none.
      if (blocked()) return -EBUSY;
      if (r.count == 0 && !owns()) return 0;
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
      // The device's: the highest of its open files'.
      *static_cast<std::uint32_t*>(argument) = maxPriority();
      return 0;
    case VIDIOC_S_PRIORITY: {
      const std::uint32_t asked = *static_cast<const std::uint32_t*>(argument);
      if (asked != V4L2_PRIORITY_BACKGROUND && asked != V4L2_PRIORITY_INTERACTIVE &&
          asked != V4L2_PRIORITY_RECORD)
        return -EINVAL;
      priority = asked;
      if (OpenFile* slot = openFile()) slot->priority = asked;
      return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT:
      return subscribe(*static_cast<const v4l2_event_subscription*>(argument), now);
    case VIDIOC_UNSUBSCRIBE_EVENT:
      unsubscribe(*static_cast<const v4l2_event_subscription*>(argument));
      return 0;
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
  const unsigned direction = _IOC_DIR(request);
  if (!argument && direction != _IOC_NONE) return -EFAULT;
  // The argument as video_usercopy hands it on: copied in as far as the core keeps it (an
  // argument only read gets zeroes), copied back only if the ioctl returns something and
  // succeeded (the extended controls' always, for their error_idx).
  const std::size_t size = _IOC_SIZE(request);
  alignas(std::max_align_t) unsigned char small[512];  // V4L2's arguments fit
  std::vector<unsigned char> large(size > sizeof small ? size : 0);
  unsigned char* copy = size > sizeof small ? large.data() : small;
  std::memset(copy, 0, size);
  if (direction & _IOC_WRITE)
    std::memcpy(copy, argument, std::min(keptOnEntry(request, size), size));
  const long result = m_impl->handle(request, direction == _IOC_NONE ? argument : copy);
  const bool always = request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS ||
                      request == VIDIOC_TRY_EXT_CTRLS;
  if ((direction & _IOC_READ) && (result >= 0 || (always && result != -ENOTTY)))
    std::memcpy(argument, copy, size);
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
  std::int64_t wait = unplug == kNever ? -1 : unplug - now;
  short got = 0;
  // vb2_poll: POLLPRI while an event is pending.
  std::uint32_t pending = 0;
  if ((events & POLLPRI) && impl.firstPending(pending)) got |= POLLPRI;
  if (events & (POLLIN | POLLRDNORM)) {
    // vb2: nothing to wait for before STREAMON, or before the first QBUF after it.
    if (!impl.streaming || impl.waitingForBuffers) return static_cast<short>(got | POLLERR);
    impl.capture(now);
    if (!impl.done.empty()) {
      got |= static_cast<short>(events & (POLLIN | POLLRDNORM));
    } else {
      const std::int64_t next = impl.nextEventNs();
      if (next != kNever) wait = std::max<std::int64_t>(next - now, 0);
    }
  }
  if (got) return got;
  // Another process's control write may queue an event at any time: looked for again soon.
  if ((events & POLLPRI) && impl.subscribed())
    wait = wait < 0 ? kRecheckNs : std::min(wait, kRecheckNs);
  waitNs = wait;
  return 0;
}

void CameraFile::setNonblocking(bool nonblocking) {
  Locked hold(m_impl->state);
  m_impl->nonblocking = nonblocking;
}

std::string readImage(const std::string& path, Image& image) {
  image = Image{};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::string("cannot be read: ") + std::strerror(errno);
  // Neither read until memory runs out nor waited on for a writer.
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.compare(0, 2, "P6") != 0) return "not a binary PPM (P6)";
  std::size_t at = 2;
  // The three numbers of the header, each after blanks and comments.
  std::uint64_t numbers[3] = {};
  for (std::uint64_t& number : numbers) {
    const std::size_t before = at;
    for (;;) {
      while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
      if (at < data.size() && data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
        continue;
      }
      break;
    }
    if (at == before) return "malformed header: no blank before a number";
    if (at == data.size() || !std::isdigit(static_cast<unsigned char>(data[at])))
      return "malformed header: width, height and maxval must be decimal numbers";
    for (; at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])); ++at) {
      number = number * 10 + static_cast<std::uint64_t>(data[at] - '0');
      if (number > 1u << 20) return "malformed header: a number is too large";
    }
  }
  const std::uint64_t width = numbers[0], height = numbers[1];
  if (width == 0 || height == 0 || width > 16384 || height > 16384)
    return "width and height must be 1 to 16384";
  if (numbers[2] != 255) return "maxval must be 255, not " + std::to_string(numbers[2]);
  if (at == data.size() || !std::isspace(static_cast<unsigned char>(data[at])))
    return "malformed header: no blank after maxval";
  ++at;
  const std::uint64_t bytes = width * height * 3;
  if (data.size() - at < bytes)
    return "truncated: " + std::to_string(data.size() - at) + " bytes of pixels, " +
           std::to_string(bytes) + " needed";
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + bytes));
  return "";
}

namespace {

std::string fail(const std::string& field, const std::string& what) { return field + ": " + what; }

std::uint32_t fourccOf(const nlohmann::json& json) {
  const std::string text = json.is_string() ? json.get<std::string>() : "";
  if (text == "YUYV") return V4L2_PIX_FMT_YUYV;
  if (text == "MJPG") return V4L2_PIX_FMT_MJPEG;
  return 0;
}

std::string sizeOf(const nlohmann::json& s, const std::string& field, std::uint32_t& w,
                   std::uint32_t& h) {
  if (!s.is_array() || s.size() != 2 || !s[0].is_number_unsigned() || !s[1].is_number_unsigned())
    return fail(field, "each is [width, height]");
  w = s[0].get<std::uint32_t>();
  h = s[1].get<std::uint32_t>();
  if (w == 0 || h == 0 || w > 4096 || h > 4096 || w % 2 != 0)
    return fail(field, "width even, both 1 to 4096");
  return "";
}

std::string ratesOf(const nlohmann::json& rates, const std::string& field,
                    std::uint32_t (&out)[kMaxRates], std::uint32_t& count) {
  if (!rates.is_array() || rates.empty() || rates.size() > kMaxRates)
    return fail(field, "needs 1 to 8 rates");
  for (const nlohmann::json& r : rates) {
    if (!r.is_number_integer() || r.get<std::int64_t>() < 1 || r.get<std::int64_t>() > 240)
      return fail(field, "each is 1 to 240");
    const std::uint32_t rate = r.get<std::uint32_t>();
    if (std::find(out, out + count, rate) != out + count)
      return fail(field, std::to_string(rate) + " given twice");
    out[count++] = rate;
  }
  return "";
}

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

    // The catalogue: every one of "formats" at every one of "sizes" at every one of "fps",
    // and the "modes", each a format at a size with its own rates. Given both, the camera
    // offers the union: a mode at a size the lists give as well adds its rates there.
    const bool hasModes = json.contains("modes");
    const bool hasLists =
        json.contains("formats") || json.contains("sizes") || json.contains("fps");
    if (hasModes && hasLists)
      for (const char* key : {"formats", "sizes", "fps"})
        if (!json.contains(key))
          return fail(key, "needed beside \"modes\" when formats, sizes or fps is given");
    if (!hasModes || hasLists) {
      const nlohmann::json formats = json.value("formats", nlohmann::json::parse(R"(["YUYV"])"));
      if (!formats.is_array() || formats.empty() || formats.size() > kMaxFormats)
        return fail("formats", "needs 1 to 4 formats");
      for (const nlohmann::json& f : formats) {
        const std::uint32_t fourcc = fourccOf(f);
        const std::string text = f.is_string() ? f.get<std::string>() : "";
        if (!fourcc) return fail("formats", "\"" + text + "\" is not YUYV or MJPG");
        camera.formats[camera.formatCount++] = fourcc;
      }

      const nlohmann::json sizes =
          json.contains("sizes") ? json["sizes"] : nlohmann::json::parse("[[640, 480]]");
      if (!sizes.is_array() || sizes.empty() || sizes.size() > kMaxSizes)
        return fail("sizes", "needs 1 to 8 sizes");
      for (const nlohmann::json& s : sizes) {
        std::uint32_t w = 0, h = 0;
        if (std::string error = sizeOf(s, "sizes", w, h); !error.empty()) return error;
        camera.sizes[camera.sizeCount][0] = w;
        camera.sizes[camera.sizeCount][1] = h;
        ++camera.sizeCount;
      }

      const nlohmann::json rates = json.value("fps", nlohmann::json::parse("[30]"));
      if (std::string error = ratesOf(rates, "fps", camera.rates, camera.rateCount); !error.empty())
        return error;

      for (std::uint32_t f = 0; f < camera.formatCount; ++f)
        for (std::uint32_t i = 0; i < camera.sizeCount; ++i) {
          Mode& mode = camera.modes[camera.modeCount++];
          mode.fourcc = camera.formats[f];
          mode.width = camera.sizes[i][0];
          mode.height = camera.sizes[i][1];
          std::copy(camera.rates, camera.rates + camera.rateCount, mode.rates);
          mode.rateCount = camera.rateCount;
        }
    }
    if (hasModes) {
      const nlohmann::json& modes = json["modes"];
      if (!modes.is_array() || modes.empty()) return fail("modes", "needs 1 or more modes");
      const std::uint32_t fromLists = camera.modeCount;
      for (const nlohmann::json& m : modes) {
        if (!m.is_object()) return fail("modes[]", "not an object");
        Mode given;
        given.fourcc = fourccOf(m.value("format", nlohmann::json()));
        if (!given.fourcc) return fail("modes[].format", "needs YUYV or MJPG");
        if (!m.contains("size")) return fail("modes[].size", "needs [width, height]");
        if (std::string error = sizeOf(m["size"], "modes[].size", given.width, given.height);
            !error.empty())
          return error;
        if (!m.contains("fps")) return fail("modes[].fps", "needs 1 to 8 rates");
        if (std::string error = ratesOf(m["fps"], "modes[].fps", given.rates, given.rateCount);
            !error.empty())
          return error;
        Mode* same = nullptr;
        for (std::uint32_t i = 0; i < camera.modeCount; ++i)
          if (camera.modes[i].fourcc == given.fourcc && camera.modes[i].width == given.width &&
              camera.modes[i].height == given.height)
            same = &camera.modes[i];
        if (same && same - camera.modes >= static_cast<std::ptrdiff_t>(fromLists))
          return fail("modes[].size", fourccText(given.fourcc) + " " + std::to_string(given.width) +
                                          "x" + std::to_string(given.height) + " given twice");
        if (same) {
          for (std::uint32_t r = 0; r < given.rateCount; ++r) {
            if (std::find(same->rates, same->rates + same->rateCount, given.rates[r]) !=
                same->rates + same->rateCount)
              continue;
            if (same->rateCount == kMaxRates)
              return fail("modes[].fps", "more than 8 rates at one size with \"fps\"");
            same->rates[same->rateCount++] = given.rates[r];
          }
          continue;
        }
        if (camera.modeCount == kMaxModes) return fail("modes", "more than 48 sizes in all");
        camera.modes[camera.modeCount++] = given;
      }
    }
    resetFormat(camera);

    const nlohmann::json jitter = json.value("jitterMs", nlohmann::json(0));
    if (!jitter.is_number() || jitter.get<double>() < 0 || jitter.get<double>() > 1000)
      return fail("jitterMs", "needs milliseconds, 0 to 1000");
    camera.jitterUs = static_cast<std::uint32_t>(std::lround(jitter.get<double>() * 1000));

    const nlohmann::json frames = json.value("frames", nlohmann::json::array());
    if (!frames.is_array() || frames.size() > kMaxSteps) return fail("frames", "up to 32 steps");
    for (const nlohmann::json& f : frames) {
      Step& step = camera.steps[camera.stepCount];
      if (!f.is_object() || !f.contains("at") || !f["at"].is_number() || f["at"].get<double>() < 0)
        return fail("frames[].at", "needs seconds, 0 or more");
      step.at = f["at"].get<double>();
      step.unplug = f.value("unplug", false) ? 1 : 0;
      if (!step.unplug && f.contains("image")) {
        const nlohmann::json& image = f["image"];
        if (f.contains("value")) return fail("frames[].image", "a step has a value or an image");
        if (!image.is_string() || image.get<std::string>().empty())
          return fail("frames[].image", "needs the path of a binary PPM");
        const std::string path = image.get<std::string>();
        if (path.size() >= kPathSize || path.find('\0') != std::string::npos)
          return fail("frames[].image", "path too long (511 bytes at most) or holding a NUL");
        std::memcpy(step.image, path.data(), path.size());
      } else if (!step.unplug) {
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

    if (json.contains("permission")) {
      const nlohmann::json& permission = json["permission"];
      if (permission != "granted" && permission != "denied")
        return fail("permission", permission.dump() + " is not one of granted, denied");
      camera.denied = permission == "denied" ? 1 : 0;
    }

    const nlohmann::json huffman =
        json.contains("huffman") ? json["huffman"] : nlohmann::json(true);
    if (!huffman.is_boolean()) return fail("huffman", "not true or false");
    camera.huffman = huffman.get<bool>() ? 1 : 0;
  } catch (const nlohmann::json::exception& e) {
    return std::string("cameras[]: ") + e.what();
  }
  return "";
}

}  // namespace vdev
