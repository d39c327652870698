// A stand-in for libv4l2 and the video nodes behind it, for the V4L2 backend's tests: it
// answers the ioctls the way libv4l2 answers them for a camera with the given native
// formats, converting to RGB24 (and listing the converted formats as emulated), streams
// frames into mmap buffers at the frame time asked for (200 a second unless asked), keeps
// controls with ranges, can be busy, unplugged and plugged back, and stands in for poll
// and the eventfd that wakes it.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/v4l2.h"

namespace testsupport {

struct FakeControl {
  v4l2_queryctrl query{};
  std::int32_t value = 0;
  std::vector<std::string> menu;  // item names by index; empty names are not offered
};

struct FakeCamera {
  std::string card = "Fake Camera";
  std::string busInfo = "usb-0000:00:14.0-1";
  std::string serial;  // the USB device's; none when empty
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  struct Format {
    std::uint32_t fourcc;
    std::vector<std::pair<int, int>> sizes;  // discrete sizes
    bool stepwise = false;
    v4l2_frmsize_stepwise range{};
  };
  std::vector<Format> formats;
  bool timePerFrame = true;                // takes a frame time asked for
  v4l2_fract defaultTimePerFrame{1, 200};  // its own
  std::uint32_t padding = 0;               // bytes after each RGB24 row
  bool busy = false;                       // another program streams from it
  int unplugAfter = -1;                    // frames dequeued before it disappears; -1 never
  std::map<std::uint32_t, FakeControl> controls;
};

// Controls of a typical UVC webcam: brightness, saturation, white balance with its automatic
// mode, exposure with its automatic mode (aperture priority), power line frequency.
std::map<std::uint32_t, FakeControl> webcamControls();

class FakeV4l2 final : public platform::v4l2::Calls {
 public:
  // Adds /dev/video<node>.
  void add(int node, FakeCamera camera);

  std::vector<int> nodes() override;
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(std::size_t length, int fd, std::int64_t offset) override;
  int munmap(void* start, std::size_t length) override;
  int poll(pollfd* fds, nfds_t count, int timeoutMs) override;
  int eventfd() override;
  int eventfdWrite(int fd) override;
  int eventfdRead(int fd) override;
  int eventfdClose(int fd) override;
  std::string serial(int node) override;

  // Makes the next `count` ioctls fail with EINTR.
  void interrupt(int count);
  // Unplugs a camera now, or plugs it back in (as a new device: it streams nothing until
  // it is opened again).
  void unplug(int node);
  void plugBack(int node);
  // Another camera on the same node, offering other formats from now on.
  void setFormats(int node, std::vector<FakeCamera::Format> formats);

  // What was done, one line per call that changes something: "S_FMT 160x120 RGB3",
  // "S_PARM 1/1", "S_CTRL <name> <value>", "STREAMON", "STREAMOFF", "open /dev/video0",
  // "close /dev/video0".
  std::vector<std::string> log();
  std::int32_t control(int node, std::uint32_t cid);
  // Sets a control as another program would, with no log line.
  void setControl(int node, std::uint32_t cid, std::int32_t value);
  // Open descriptors: nodes and eventfds.
  int openFds();
  int mappedBuffers();
  int dequeued(int node);
  // How many times poll has returned.
  int polls();
  // Waits up to `seconds` until a call on `node` has found it gone.
  bool waitForLoss(int node, double seconds);

  // The content of frame `k` in row `y`: R, G and B of every pixel in that row.
  static std::uint8_t red(int y) { return static_cast<std::uint8_t>(10 + y); }
  static std::uint8_t green(int k) { return static_cast<std::uint8_t>(100 + k % 100); }
  static constexpr std::uint8_t kBlue = 220;

 private:
  struct Buffer {
    std::vector<std::uint8_t> data;
    bool queued = false;
    int mapped = 0;
  };
  struct Node {
    FakeCamera camera;
    bool gone = false;
    bool lost = false;  // a call found it gone
    int width = 0, height = 0;
    std::uint32_t stride = 0;
    bool streaming = false;
    int owner = -1;  // the fd that holds the buffers
    std::vector<Buffer> buffers;
    int dequeued = 0;
    v4l2_fract timePerFrame{1, 200};
    std::chrono::steady_clock::time_point nextFrame;  // when the next frame is ready
  };
  struct Open {
    int node;
  };

  Node* nodeOf(int fd);
  int fail(int error) {
    errno = error;
    return -1;
  }
  int handle(Node& n, int fd, unsigned long request, void* arg);
  void fill(Node& n, Buffer& b, int k);
  // Whether a frame is ready on a streaming node; otherwise when one will be, if ever.
  bool frameReady(Node& n, std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point>& at);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, Node> m_nodes;
  std::map<int, Open> m_fds;
  std::map<int, std::uint64_t> m_eventfds;  // their counters
  int m_nextFd = 100;
  int m_interrupts = 0;
  int m_polls = 0;
  std::vector<std::string> m_log;
};

}  // namespace testsupport
