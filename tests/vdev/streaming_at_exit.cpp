// Run under solmira-vdev with one MJPG camera at /dev/video0: a program whose capture
// thread is still taking frames while the process ends, as a program does that stops its
// camera in the destructor of a global object. The thread polls, dequeues and queues on
// while exit() runs the static destructors, the ones of objects the library made while
// the camera streamed among them, and is never stopped. Exit status 0 when the thread took
// frames then and nothing crashed; 1 with a line on stderr when the camera could not be
// set up or no frame came.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<long> g_frames{0};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "streaming_at_exit: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

// Waits until the capture thread has taken `count` more frames; false after 5 s without.
bool moreFrames(long count) {
  const long until = g_frames.load() + count;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_frames.load() < until) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void capture(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (::ioctl(fd, VIDIOC_DQBUF, &b) != 0) continue;
    ++g_frames;
    ::ioctl(fd, VIDIOC_QBUF, &b);
  }
}

// Built before main, so destroyed after every static object made while the camera
// streamed; it lets the thread take frames there, as a program's capture thread does
// until the object that owns it stops it.
struct Owner {
  ~Owner() {
    if (!moreFrames(3)) {
      std::fputs("streaming_at_exit: no frame while the static destructors ran\n", stderr);
      _exit(1);
    }
  }
} g_owner;

}  // namespace

int main() {
  const int fd = ::open("/dev/video0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open /dev/video0");
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = 160;
  format.fmt.pix.height = 120;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  if (::ioctl(fd, VIDIOC_S_FMT, &format) != 0) fail("VIDIOC_S_FMT");
  if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG) fail("no MJPG");
  v4l2_requestbuffers request{};
  request.count = 4;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (::ioctl(fd, VIDIOC_REQBUFS, &request) != 0 || request.count < 1) fail("VIDIOC_REQBUFS");
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (::ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) fail("VIDIOC_QUERYBUF");
    if (::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset) == MAP_FAILED)
      fail("mmap");
    if (::ioctl(fd, VIDIOC_QBUF, &b) != 0) fail("VIDIOC_QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (::ioctl(fd, VIDIOC_STREAMON, &type) != 0) fail("VIDIOC_STREAMON");
  std::thread(capture, fd).detach();
  // Frames before the end: the model's own static state exists by then.
  if (!moreFrames(3)) fail("no frame");
  return 0;
}
