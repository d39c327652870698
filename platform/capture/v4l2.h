// Real webcams on Linux through V4L2 and libv4l2: the /dev/video* capture nodes in number
// order, named by their card name, opened at the offered size nearest the request, asked
// for the requested frame rate, converted to RGB24 by libv4l2 (so YUYV and MJPEG cameras
// both work) and streamed through mmap buffers on a capture thread.
//
// Every call into the library goes through Calls, so a test can stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/capture.h"

namespace platform::v4l2 {

// The calls the backend makes. Results and errno as the C functions give them.
class Calls {
 public:
  virtual ~Calls() = default;

  // The numbers N of the /dev/videoN nodes, ascending.
  virtual std::vector<int> nodes() = 0;
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // A shared read-write mapping of a device buffer; null on failure.
  virtual void* mmap(std::size_t length, int fd, std::int64_t offset) = 0;
  virtual int munmap(void* start, std::size_t length) = 0;
  // Waits up to `timeoutMs` for the device: the poll events that came (POLLIN, POLLERR,
  // ...), 0 on timeout, -1 with errno on failure.
  virtual int poll(int fd, int timeoutMs) = 0;
};

// libv4l2, loaded on first use so a program that never opens a camera does not load it.
// Without the library every call fails with ENOSYS.
Calls& systemCalls();

// An ioctl retried while it is interrupted by a signal.
int xioctl(Calls& calls, int fd, unsigned long request, void* arg);

class V4l2Capture final : public CaptureBackend {
 public:
  explicit V4l2Capture(Calls& calls) : m_calls(calls) {}

  const char* name() const override { return "V4L2"; }
  std::vector<std::string> listDevices() override;
  std::unique_ptr<CaptureSession> open(int device, const OpenRequest& request,
                                       OpenStatus& status) override;

 private:
  struct Node {
    std::string path;
    std::string card;
  };
  std::vector<Node> captureNodes();

  Calls& m_calls;
};

}  // namespace platform::v4l2
