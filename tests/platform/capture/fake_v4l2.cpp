/*
 * Plays the part of a V4L2 driver in memory, so that a capture backend can be run against cameras
 * with known formats, timing, controls and failures. A caller opens a node, sets a format with
 * S_FMT, asks for buffers, maps and queues them, starts streaming, then alternates poll, DQBUF and
 * QBUF; the sizes S_FMT leaves in the node decide how large the buffers are. Frames are not made
 * by a thread: each node holds the time its next frame is due, and DQBUF draws the picture when it
 * is taken. One mutex guards the nodes, descriptors and log, and the private helpers expect it to
 * be held. One condition variable wakes poll and waitForLoss when a change may concern them.
 */
#include "tests/platform/capture/fake_v4l2.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a frame time into a clock interval: 1/50 gives 20 ms. A zero denominator, which would
// divide by zero, gives 5 ms instead.
Clock::duration period(const v4l2_fract& timePerFrame) {
  const double seconds = timePerFrame.denominator ? static_cast<double>(timePerFrame.numerator) /
                                                        timePerFrame.denominator
                                                  : 0.005;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Builds one control entry. The query struct starts zeroed and at most size - 1 bytes of the name
// are copied, so a long name is cut but still terminated. The current value is separate from the
// default and is not checked against the range.
FakeControl control(std::uint32_t id, std::uint32_t type, const char* name, std::int32_t min,
                    std::int32_t max, std::int32_t step, std::int32_t def, std::int32_t value,
                    std::vector<std::string> menu = {}) {
  FakeControl c;
  c.query.id = id;
  c.query.type = type;
  std::strncpy(reinterpret_cast<char*>(c.query.name), name, sizeof c.query.name - 1);
  c.query.minimum = min;
  c.query.maximum = max;
  c.query.step = step;
  c.query.default_value = def;
  c.value = value;
  c.menu = std::move(menu);
  return c;
}

// Spells a pixel format as text for the log, lowest byte first, which is how V4L2 packs the four
// characters: RGB24 comes out as "RGB3".
std::string fourcc(std::uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
  return s;
}

// Limits a size to the range, then rounds it down to a whole number of steps above the minimum.
// Wanting 333 from 160 to 640 in steps of 16 gives 160 + 10 * 16 = 320. A step of 0 counts as 1,
// which avoids a division by zero; lo must not exceed hi.
int clampStep(int want, int lo, int hi, int step) {
  want = std::clamp(want, lo, hi);
  return lo + (want - lo) / std::max(step, 1) * std::max(step, 1);
}

}  // namespace

std::map<std::uint32_t, FakeControl> webcamControls() {
  std::map<std::uint32_t, FakeControl> c;
  auto put = [&c](FakeControl f) { c[f.query.id] = std::move(f); };
  put(control(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0));
  put(control(V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, "Saturation", 0, 128, 1, 64, 70));
  // Starts switched on, so writes to the temperature below are refused with EBUSY until this is
  // set to 0.
  put(control(V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1,
              1, 1, 1));
  put(control(V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER,
              "White Balance Temperature", 2800, 6500, 10, 4600, 4600));
  put(control(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1,
              1, 1, {"Disabled", "50 Hz", "60 Hz"}));
  put(control(V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0, 0));
  // The empty names at 0 and 2 are holes in the menu: QUERYMENU answers EINVAL for them, so a
  // reader must go on past a failed index to find item 3. The mode starts at 3, which keeps the
  // exposure time locked until it is set to 1.
  put(control(V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3, 1, 3, 3,
              {"", "Manual Mode", "", "Aperture Priority Mode"}));
  // The default 250 and the current value 166 differ, so a test can tell which of the two was
  // read.
  put(control(V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 3,
              2047, 1, 250, 166));
  return c;
}

// Adding a number that exists replaces its camera and frame time but keeps the rest of the node,
// such as its frame count and whether it is gone.
void FakeV4l2::add(int node, FakeCamera camera) {
  std::lock_guard lock(m_mutex);
  Node& n = m_nodes[node];
  n.timePerFrame = camera.defaultTimePerFrame;
  n.camera = std::move(camera);
}

std::vector<int> FakeV4l2::nodes() {
  std::lock_guard lock(m_mutex);
  std::vector<int> numbers;
  for (const auto& [number, node] : m_nodes)
    if (!node.gone) numbers.push_back(number);
  return numbers;
}

// A node may be opened several times, and a busy camera still opens; the conflict shows only
// later, at S_FMT or REQBUFS.
int FakeV4l2::open(const char* path, int flags) {
  (void)flags;
  std::lock_guard lock(m_mutex);
  if (std::strncmp(path, "/dev/video", 10) != 0) return fail(ENOENT);
  const int number = std::atoi(path + 10);
  const auto it = m_nodes.find(number);
  if (it == m_nodes.end() || it->second.gone) return fail(ENOENT);
  // Nodes and eventfds draw from the same counter and numbers are not reused, so poll can tell
  // them apart by number and a stale descriptor stays invalid.
  const int fd = m_nextFd++;
  m_fds[fd] = {number};
  m_log.push_back(std::string("open ") + path);
  return fd;
}

int FakeV4l2::close(int fd) {
  std::lock_guard lock(m_mutex);
  const auto it = m_fds.find(fd);
  if (it == m_fds.end()) return fail(EBADF);
  Node& n = m_nodes[it->second.node];
  // Only the descriptor that holds the buffers ends the stream when closed; closing another one on
  // the same node leaves it running.
  if (n.owner == fd) {
    n.streaming = false;
    n.owner = -1;
    // Buffers still mapped stay valid until they are unmapped, as with the kernel.
    bool mapped = false;
    for (const auto& b : n.buffers) mapped = mapped || b.mapped > 0;
    if (!mapped) n.buffers.clear();
  }
  m_log.push_back("close /dev/video" + std::to_string(it->second.node));
  m_fds.erase(it);
  // Wakes a poll that is waiting on this descriptor, which then reports POLLNVAL.
  m_changed.notify_all();
  return 0;
}

// Gives null for a descriptor that is closed, unknown or an eventfd. The caller holds the mutex,
// and nodes are never erased, so the pointer stays good.
FakeV4l2::Node* FakeV4l2::nodeOf(int fd) {
  const auto it = m_fds.find(fd);
  return it == m_fds.end() ? nullptr : &m_nodes[it->second.node];
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(m_mutex);
  // Checked before the descriptor, so an interrupted call has no effect at all and can be repeated
  // unchanged.
  if (m_interrupts > 0) {
    --m_interrupts;
    return fail(EINTR);
  }
  Node* n = nodeOf(fd);
  if (!n) return fail(EBADF);
  // Unplugging alone does not set lost; it is set here or in poll, when a caller actually meets
  // the missing camera. waitForLoss relies on that difference.
  if (n->gone) {
    n->lost = true;
    m_changed.notify_all();
    return fail(ENODEV);
  }
  const int result = handle(*n, fd, request, arg);
  // Queueing a buffer or starting the stream can give a sleeping poll a frame to wait for, so it
  // must work out its wake time again.
  m_changed.notify_all();
  return result;
}

// Carries out one request on a node that is present, with the mutex held. Returns 0, or -1 with
// errno set through fail.
int FakeV4l2::handle(Node& n, int fd, unsigned long request, void* arg) {
  FakeCamera& cam = n.camera;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      *cap = v4l2_capability{};
      std::strncpy(reinterpret_cast<char*>(cap->driver), "fake", sizeof cap->driver - 1);
      std::strncpy(reinterpret_cast<char*>(cap->card), cam.card.c_str(), sizeof cap->card - 1);
      std::strncpy(reinterpret_cast<char*>(cap->bus_info), cam.busInfo.c_str(),
                   sizeof cap->bus_info - 1);
      cap->capabilities = cam.caps | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = cam.caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      const std::uint32_t natives = static_cast<std::uint32_t>(cam.formats.size());
      // libv4l2 lists the formats it converts to after the camera's own.
      const std::uint32_t emulated[] = {V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24};
      // With one native format, index 0 is that format, 1 is RGB24, 2 is BGR24, and 3 fails with
      // EINVAL, which ends the listing. A camera without formats lists nothing, not even the
      // emulated ones.
      if (desc->index < natives) {
        desc->pixelformat = cam.formats[desc->index].fourcc;
        desc->flags = 0;
      } else if (desc->index < natives + 2 && natives > 0) {
        desc->pixelformat = emulated[desc->index - natives];
        desc->flags = V4L2_FMT_FLAG_EMULATED;
      } else {
        return fail(EINVAL);
      }
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(arg);
      // The first entry with the wanted fourcc answers. A stepwise entry has a single answer at
      // index 0, and a discrete one ends with EINVAL after its last size.
      for (const auto& f : cam.formats) {
        if (f.fourcc != size->pixel_format) continue;
        if (f.stepwise) {
          if (size->index != 0) return fail(EINVAL);
          size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          size->stepwise = f.range;
          return 0;
        }
        if (size->index >= f.sizes.size()) return fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = static_cast<std::uint32_t>(f.sizes[size->index].first);
        size->discrete.height = static_cast<std::uint32_t>(f.sizes[size->index].second);
        return 0;
      }
      return fail(EINVAL);
    }
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(arg);
      if (cam.busy) return fail(EBUSY);
      if (cam.formats.empty()) return fail(EINVAL);
      auto& pix = format->fmt.pix;
      // The driver takes its own size nearest the request.
      const int wantW = static_cast<int>(pix.width), wantH = static_cast<int>(pix.height);
      int bestW = 0, bestH = 0;
      long best = -1;
      // Sizes of all native formats compete, whatever fourcc was asked for. The distance is the
      // width difference plus the height difference: for 400x300, 640x480 is 420 away and 320x240
      // is 140 away, so the latter wins. On a tie the earlier one stays.
      for (const auto& f : cam.formats) {
        std::vector<std::pair<int, int>> sizes = f.sizes;
        if (f.stepwise)
          sizes = {{clampStep(wantW, f.range.min_width, f.range.max_width, f.range.step_width),
                    clampStep(wantH, f.range.min_height, f.range.max_height, f.range.step_height)}};
        for (const auto& [w, h] : sizes) {
          const long d = std::labs(w - wantW) + std::labs(h - wantH);
          if (best < 0 || d < best) best = d, bestW = w, bestH = h;
        }
      }
      // A request for RGB24 is kept as asked; any other gets the camera's first native format. At
      // 160x120 with 16 bytes of padding an RGB24 row takes 496 bytes and the image 59520.
      const bool converted = pix.pixelformat == V4L2_PIX_FMT_RGB24;
      if (!converted) pix.pixelformat = cam.formats[0].fourcc;
      pix.width = static_cast<std::uint32_t>(bestW);
      pix.height = static_cast<std::uint32_t>(bestH);
      pix.field = V4L2_FIELD_NONE;
      pix.bytesperline = converted ? pix.width * 3 + cam.padding : pix.width * 2;
      pix.sizeimage = pix.bytesperline * pix.height;
      // Kept for REQBUFS, which sizes the buffers from stride and height, so the format has to be
      // set before buffers are asked for.
      n.width = bestW;
      n.height = bestH;
      n.stride = pix.bytesperline;
      m_log.push_back("S_FMT " + std::to_string(bestW) + "x" + std::to_string(bestH) + " " +
                      fourcc(pix.pixelformat));
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* parm = static_cast<v4l2_streamparm*>(arg);
      if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_PARM) {
        if (!cam.timePerFrame) return fail(EINVAL);
        // Taken as asked, without rounding, and read before the capture struct is cleared below,
        // which would wipe it. Both requests then report the node's current frame time.
        n.timePerFrame = parm->parm.capture.timeperframe;
        m_log.push_back("S_PARM " + std::to_string(n.timePerFrame.numerator) + "/" +
                        std::to_string(n.timePerFrame.denominator));
      }
      parm->parm.capture = v4l2_captureparm{};
      parm->parm.capture.capability = cam.timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
      parm->parm.capture.timeperframe = n.timePerFrame;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* req = static_cast<v4l2_requestbuffers*>(arg);
      if (req->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      if (cam.busy || (n.owner >= 0 && n.owner != fd)) return fail(EBUSY);
      // A mapping points straight into a buffer's storage, so the buffers must not be freed or
      // replaced while one remains. This holds after the owner has closed its descriptor too.
      for (const auto& b : n.buffers)
        if (b.mapped > 0) return fail(EBUSY);
      n.buffers.clear();
      n.streaming = false;
      // A count of 0 frees the buffers and gives up ownership, so that another descriptor can take
      // the camera.
      if (req->count == 0) {
        n.owner = -1;
        return 0;
      }
      // The granted count is written back and may be smaller than asked: 8 becomes 4. The caller
      // must go by the returned number.
      req->count = std::min<std::uint32_t>(req->count, 4);
      n.buffers.resize(req->count);
      for (auto& b : n.buffers) b.data.assign(static_cast<std::size_t>(n.stride) * n.height, 0);
      n.owner = fd;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto* buf = static_cast<v4l2_buffer*>(arg);
      if (n.owner != fd || buf->index >= n.buffers.size()) return fail(EINVAL);
      Buffer& b = n.buffers[buf->index];
      buf->length = static_cast<std::uint32_t>(b.data.size());
      // The offset is only a handle that mmap shifts back into an index: buffer 2 gets 131072. It
      // does not limit a buffer to 64 KiB.
      buf->m.offset = buf->index << 16;
      if (request == VIDIOC_QBUF) b.queued = true;
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* buf = static_cast<v4l2_buffer*>(arg);
      if (n.owner != fd || !n.streaming) return fail(EINVAL);
      const auto now = Clock::now();
      // Never blocks; waiting is left to poll. With a 20 ms frame time, a frame due at 100 ms and
      // taken at 105 sets the next to 120, while one taken at 300 sets it to 300, so a single
      // frame is ready at once and the missed ones are dropped.
      if (now < n.nextFrame) return fail(EAGAIN);
      // Takes the queued buffer with the lowest index, not the one queued first, so callers must
      // use the returned index.
      for (std::uint32_t i = 0; i < n.buffers.size(); ++i) {
        Buffer& b = n.buffers[i];
        if (!b.queued) continue;
        b.queued = false;
        // The next frame one frame time on; a camera read late does not catch up.
        n.nextFrame = std::max(n.nextFrame + period(n.timePerFrame), now);
        fill(n, b, n.dequeued++);
        buf->index = i;
        buf->bytesused = static_cast<std::uint32_t>(b.data.size());
        buf->flags = 0;
        // With unplugAfter at 3 the third frame is still delivered, and the next ioctl on the node
        // fails with ENODEV.
        if (cam.unplugAfter >= 0 && n.dequeued >= cam.unplugAfter) n.gone = true;
        return 0;
      }
      return fail(EAGAIN);
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (n.owner != fd) return fail(EINVAL);
      n.streaming = request == VIDIOC_STREAMON;
      // The first frame is due one whole frame time after the start, not immediately.
      if (n.streaming) n.nextFrame = Clock::now() + period(n.timePerFrame);
      // Stopping takes the buffers back from the queue, so they must be queued again before the
      // next start can deliver frames.
      if (!n.streaming)
        for (auto& b : n.buffers) b.queued = false;
      m_log.push_back(n.streaming ? "STREAMON" : "STREAMOFF");
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      auto it = cam.controls.end();
      // With the flag set, the answer is the first control whose id is above the given one.
      // Starting from 0 and passing back each returned id walks the map in rising order until
      // EINVAL.
      if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL)
        it = cam.controls.upper_bound(q->id & ~V4L2_CTRL_FLAG_NEXT_CTRL);
      else
        it = cam.controls.find(q->id);
      if (it == cam.controls.end()) return fail(EINVAL);
      *q = it->second.query;
      return 0;
    }
    case VIDIOC_QUERYMENU: {
      auto* item = static_cast<v4l2_querymenu*>(arg);
      const auto it = cam.controls.find(item->id);
      if (it == cam.controls.end() || item->index >= it->second.menu.size() ||
          it->second.menu[item->index].empty())
        return fail(EINVAL);
      std::strncpy(reinterpret_cast<char*>(item->name), it->second.menu[item->index].c_str(),
                   sizeof item->name - 1);
      return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      const auto it = cam.controls.find(c->id);
      if (it == cam.controls.end()) return fail(EINVAL);
      if (request == VIDIOC_G_CTRL) {
        c->value = it->second.value;
        return 0;
      }
      const v4l2_queryctrl& q = it->second.query;
      // A value outside the range is refused, not clamped: 65 for a brightness of -64 to 64 gives
      // ERANGE and changes nothing.
      if (c->value < q.minimum || c->value > q.maximum) return fail(ERANGE);
      // Like many webcams: a value the automatic mode controls cannot be written.
      const auto autoOn = [&cam](std::uint32_t id, std::int32_t manual) {
        const auto a = cam.controls.find(id);
        return a != cam.controls.end() && a->second.value != manual;
      };
      if (c->id == V4L2_CID_WHITE_BALANCE_TEMPERATURE && autoOn(V4L2_CID_AUTO_WHITE_BALANCE, 0))
        return fail(EBUSY);
      if (c->id == V4L2_CID_EXPOSURE_ABSOLUTE && autoOn(V4L2_CID_EXPOSURE_AUTO, 1))
        return fail(EBUSY);
      it->second.value = c->value;
      // Reached only by writes that succeeded; refused ones leave no log line.
      m_log.push_back(std::string("S_CTRL ") + reinterpret_cast<const char*>(q.name) + " " +
                      std::to_string(c->value));
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// Makes each row and frame recognisable: row 5 of frame 7 has red 15 and green 107, so flipped
// rows or a stale frame show up in the pixels.
void FakeV4l2::fill(Node& n, Buffer& b, int k) {
  for (int y = 0; y < n.height; ++y) {
    std::uint8_t* row = b.data.data() + static_cast<std::size_t>(y) * n.stride;
    for (int x = 0; x < n.width; ++x) {
      row[3 * x] = red(y);
      row[3 * x + 1] = green(k);
      row[3 * x + 2] = kBlue;
    }
    // Marks the padding with a value unlike the picture's blue, so a reader that ignores the
    // stride gets visibly wrong pixels. At width 160 and stride 496 this covers bytes 480 to 495.
    std::fill(row + 3 * n.width, row + n.stride, std::uint8_t{0xEE});
  }
}

// Returns the buffer's own storage, so a frame drawn by DQBUF is seen through the pointer without
// a copy. Failure gives null with errno set, not MAP_FAILED as the system call does.
void* FakeV4l2::mmap(std::size_t length, int fd, std::int64_t offset) {
  std::lock_guard lock(m_mutex);
  Node* n = nodeOf(fd);
  const std::size_t index = static_cast<std::size_t>(offset >> 16);
  if (!n || n->owner != fd || index >= n->buffers.size() ||
      length > n->buffers[index].data.size()) {
    errno = EINVAL;
    return nullptr;
  }
  ++n->buffers[index].mapped;
  return n->buffers[index].data.data();
}

// Finds the buffer by its address, without a descriptor, so unmapping still works after the node
// was closed. Each call undoes one mapping; an address that is not mapped gives EINVAL.
int FakeV4l2::munmap(void* start, std::size_t length) {
  (void)length;
  std::lock_guard lock(m_mutex);
  for (auto& [number, n] : m_nodes)
    for (auto& b : n.buffers)
      if (b.data.data() == start && b.mapped > 0) {
        --b.mapped;
        return 0;
      }
  return fail(EINVAL);
}

// Lowers at to this node's next frame if that comes sooner, so after poll has gone over its
// descriptors it holds the earliest time worth waking for. A node that is stopped or has no queued
// buffer leaves it alone, since time alone will not make it ready.
bool FakeV4l2::frameReady(Node& n, Clock::time_point now, std::optional<Clock::time_point>& at) {
  bool queued = false;
  for (const auto& b : n.buffers) queued = queued || b.queued;
  if (!n.streaming || !queued) return false;
  if (now >= n.nextFrame) return true;
  if (!at || n.nextFrame < *at) at = n.nextFrame;
  return false;
}

int FakeV4l2::poll(pollfd* fds, nfds_t count, int timeoutMs) {
  std::unique_lock lock(m_mutex);
  const std::optional<Clock::time_point> deadline =
      timeoutMs < 0 ? std::nullopt
                    : std::optional(Clock::now() + std::chrono::milliseconds(timeoutMs));
  for (;;) {
    // One reading of the clock serves the whole pass, so all descriptors and the deadline are
    // judged at the same moment.
    const auto now = Clock::now();
    std::optional<Clock::time_point> change = deadline;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      pollfd& p = fds[i];
      p.revents = 0;
      // An eventfd stays readable until eventfdRead empties it, so a wake-up written before poll
      // begins is not lost.
      if (const auto e = m_eventfds.find(p.fd); e != m_eventfds.end()) {
        if (e->second > 0) p.revents = POLLIN;
      } else if (Node* n = nodeOf(p.fd); !n) {
        p.revents = POLLNVAL;
      } else if (n->gone) {
        n->lost = true;
        p.revents = POLLERR | POLLHUP;
      } else if (frameReady(*n, now, change)) {
        p.revents = POLLIN;
      }
      ready += p.revents != 0;
    }
    // The descriptors are checked before the deadline, so a timeout of 0 still makes one full
    // pass, and a frame ready at the deadline is reported rather than a timeout.
    if (ready > 0 || (deadline && now >= *deadline)) {
      ++m_polls;
      m_changed.notify_all();
      return ready;
    }
    // With no deadline and no frame due, only a notification can end the wait. Whatever wakes it,
    // the loop examines everything again, so a needless wake-up does no harm.
    if (change)
      m_changed.wait_until(lock, *change);
    else
      m_changed.wait(lock);
  }
}

int FakeV4l2::eventfd() {
  std::lock_guard lock(m_mutex);
  const int fd = m_nextFd++;
  m_eventfds[fd] = 0;
  return fd;
}

// Returns 8, the size of the 64-bit counter a real eventfd write transfers.
int FakeV4l2::eventfdWrite(int fd) {
  std::lock_guard lock(m_mutex);
  const auto it = m_eventfds.find(fd);
  if (it == m_eventfds.end()) return fail(EBADF);
  ++it->second;
  m_changed.notify_all();
  return 8;
}

// Empties the counter in one go: after three writes the first read succeeds and the second fails
// with EAGAIN.
int FakeV4l2::eventfdRead(int fd) {
  std::lock_guard lock(m_mutex);
  const auto it = m_eventfds.find(fd);
  if (it == m_eventfds.end()) return fail(EBADF);
  if (it->second == 0) return fail(EAGAIN);
  it->second = 0;
  return 8;
}

int FakeV4l2::eventfdClose(int fd) {
  std::lock_guard lock(m_mutex);
  return m_eventfds.erase(fd) ? 0 : fail(EBADF);
}

// Replaces any count still left rather than adding to it. It applies to ioctls on all nodes
// together; poll and mmap are not interrupted.
void FakeV4l2::interrupt(int count) {
  std::lock_guard lock(m_mutex);
  m_interrupts = count;
}

// Open descriptors remain in the table and must still be closed. The notification lets a waiting
// poll report the loss at once.
void FakeV4l2::unplug(int node) {
  std::lock_guard lock(m_mutex);
  m_nodes[node].gone = true;
  m_changed.notify_all();
}

void FakeV4l2::plugBack(int node) {
  std::lock_guard lock(m_mutex);
  Node& n = m_nodes[node];
  n.gone = false;
  n.lost = false;
  // The frame count is not reset, so an old limit would already be reached and would unplug the
  // camera again at its next frame.
  n.camera.unplugAfter = -1;
}

// The size, stride and buffers already agreed stay as they are until the next S_FMT and REQBUFS.
void FakeV4l2::setFormats(int node, std::vector<FakeCamera::Format> formats) {
  std::lock_guard lock(m_mutex);
  m_nodes[node].camera.formats = std::move(formats);
}

std::vector<std::string> FakeV4l2::log() {
  std::lock_guard lock(m_mutex);
  return m_log;
}

// The camera must have this control: at throws std::out_of_range otherwise.
std::int32_t FakeV4l2::control(int node, std::uint32_t cid) {
  std::lock_guard lock(m_mutex);
  return m_nodes[node].camera.controls.at(cid).value;
}

// Skips the range check and the automatic-mode lock that S_CTRL applies, so it can set up states a
// caller could not write.
void FakeV4l2::setControl(int node, std::uint32_t cid, std::int32_t value) {
  std::lock_guard lock(m_mutex);
  m_nodes[node].camera.controls.at(cid).value = value;
}

// Looks the node up with find, so asking about an unknown number gives an empty string and does
// not create a node.
std::string FakeV4l2::serial(int node) {
  std::lock_guard lock(m_mutex);
  const auto it = m_nodes.find(node);
  return it == m_nodes.end() ? std::string() : it->second.camera.serial;
}

int FakeV4l2::openFds() {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_fds.size() + m_eventfds.size());
}

int FakeV4l2::polls() {
  std::lock_guard lock(m_mutex);
  return m_polls;
}

// Counts mappings, not buffers: one buffer mapped twice counts as two. Mappings that outlive their
// descriptor are included.
int FakeV4l2::mappedBuffers() {
  std::lock_guard lock(m_mutex);
  int mapped = 0;
  for (const auto& [number, n] : m_nodes)
    for (const auto& b : n.buffers) mapped += b.mapped;
  return mapped;
}

// Counts over the node's whole life; restarting the stream or plugging the camera back does not
// reset it.
int FakeV4l2::dequeued(int node) {
  std::lock_guard lock(m_mutex);
  return m_nodes[node].dequeued;
}

// Returns true at once if the loss was already noticed, and false if the time runs out. Unplugging
// is not enough: an ioctl or a poll on the node must have met the missing camera.
bool FakeV4l2::waitForLoss(int node, double seconds) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return m_nodes[node].lost; });
}

}  // namespace testsupport
