// The preloaded library's answers to epoll and select on a camera node: run under
// solmira-vdev with example.json, whose /dev/video0 streams at 30 fps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

std::int64_t nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// What epoll_wait gives for the descriptor marked `tag`: its events, or 0 if it is not among
// those ready within `ms`.
std::uint32_t waitFor(int epfd, std::uint64_t tag, int ms) {
  epoll_event out[4] = {};
  const int got = ::epoll_wait(epfd, out, 4, ms);
  EXPECT_GE(got, 0) << errno;
  for (int i = 0; i < got; ++i)
    if (out[i].data.u64 == tag) return out[i].events;
  return 0;
}

TEST(Preload, EpollAndSelectOnACameraAnswerAsPollDoes) {
  const int fd = ::open("/dev/video0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "not under solmira-vdev?";
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  f.fmt.pix.width = 160;
  f.fmt.pix.height = 120;
  ASSERT_EQ(::ioctl(fd, VIDIOC_S_FMT, &f), 0);
  v4l2_requestbuffers r{};
  r.count = 2;
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(::ioctl(fd, VIDIOC_REQBUFS, &r), 0);
  auto queue = [&](std::uint32_t index) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return ::ioctl(fd, VIDIOC_QBUF, &b);
  };
  ASSERT_EQ(queue(0), 0);
  ASSERT_EQ(queue(1), 0);

  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epfd, 0);
  constexpr std::uint64_t kCamera = 7, kPipe = 9;
  epoll_event ev{};
  ev.data.u64 = kCamera;
  ASSERT_EQ(::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev), 0) << errno;
  EXPECT_EQ(::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev), -1);
  EXPECT_EQ(errno, EEXIST);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  epoll_event pipeEv{};
  pipeEv.events = EPOLLIN;
  pipeEv.data.u64 = kPipe;
  ASSERT_EQ(::epoll_ctl(epfd, EPOLL_CTL_ADD, pipeFds[0], &pipeEv), 0);

  // Nothing asked for: nothing ready. Then, before STREAMON, vb2's EPOLLERR.
  EXPECT_EQ(waitFor(epfd, kCamera, 30), 0u);
  ev.events = EPOLLIN | EPOLLPRI;
  ASSERT_EQ(::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev), 0);
  EXPECT_TRUE(waitFor(epfd, kCamera, 30) & EPOLLERR);

  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(::ioctl(fd, VIDIOC_STREAMON, &type), 0);
  // A control event: EPOLLPRI.
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_SATURATION;
  sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
  ASSERT_EQ(::ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  sigset_t none;
  sigemptyset(&none);
  epoll_event out{};
  ASSERT_EQ(::epoll_pwait(epfd, &out, 1, 1000, &none), 1);
  EXPECT_EQ(out.data.u64, kCamera);
  EXPECT_TRUE(out.events & EPOLLPRI);
  v4l2_event e{};
  ASSERT_EQ(::ioctl(fd, VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.id, static_cast<std::uint32_t>(V4L2_CID_SATURATION));

  // Frames: EPOLLIN as each comes, at the camera's rate.
  const std::int64_t start = nowMs();
  std::uint32_t first = 0, last = 0;
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(waitFor(epfd, kCamera, 1000) & EPOLLIN) << "frame " << n;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(::ioctl(fd, VIDIOC_DQBUF, &b), 0);
    if (n == 0) first = b.sequence;
    last = b.sequence;
    ASSERT_EQ(queue(b.index), 0);
  }
  EXPECT_GE(last - first, 3u);
  EXPECT_GE(nowMs() - start, 2 * 1000 / 30);
  EXPECT_LT(nowMs() - start, 1000);

  // The kernel's descriptors in the same instance still come through.
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  EXPECT_TRUE(waitFor(epfd, kPipe, 1000) & EPOLLIN);
  char drained = 0;
  ASSERT_EQ(::read(pipeFds[0], &drained, 1), 1);

  // One-shot: told once until modified again.
  ASSERT_EQ(::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr), 0);
  EXPECT_EQ(::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev), -1);
  EXPECT_EQ(errno, ENOENT);
  ev.events = EPOLLIN | EPOLLONESHOT;
  ASSERT_EQ(::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev), 0);
  EXPECT_TRUE(waitFor(epfd, kCamera, 1000) & EPOLLIN);
  EXPECT_EQ(waitFor(epfd, kCamera, 100), 0u);

  // select with only an exception set: an event pending.
  std::int32_t value = 0;
  {
    const int other = ::open("/dev/video0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    v4l2_control c{V4L2_CID_SATURATION, 33};
    ASSERT_EQ(::ioctl(other, VIDIOC_S_CTRL, &c), 0);
    value = c.value;
    ::close(other);
  }
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(fd, &failed);
  timeval wait{1, 0};
  ASSERT_EQ(::select(fd + 1, nullptr, nullptr, &failed, &wait), 1);
  EXPECT_TRUE(FD_ISSET(fd, &failed));
  ASSERT_EQ(::ioctl(fd, VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.u.ctrl.value, value);

  // A closed descriptor leaves the instance.
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(waitFor(epfd, kCamera, 30), 0u);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(epfd);
}

}  // namespace
