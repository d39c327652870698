// Real webcams on Linux through V4L2 and libv4l2: the /dev/video* capture nodes in number
// order, named by their card name, opened at the offered size nearest the request, asked
// for the requested frame rate, converted to RGB24 by libv4l2 (so YUYV and MJPEG cameras
// both work) and streamed through mmap buffers that the kit's capture thread pulls. The
// thread sleeps in poll on the device and an eventfd that wakes it, with no timeout.
//
// Every call into the library and the system goes through Calls, so a test can stand in
// for them.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <set>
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
  // poll(2) on the device and the wake descriptor; a timeout of -1 waits for good.
  virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;

  // The wake descriptor: a non-blocking eventfd, readable once written to until read.
  virtual int eventfd() = 0;
  virtual int eventfdWrite(int fd) = 0;
  virtual int eventfdRead(int fd) = 0;
  virtual int eventfdClose(int fd) = 0;

  // The serial number of the USB device behind /dev/videoN (its sysfs `serial`); empty
  // for a camera without one.
  virtual std::string serial(int node) {
    (void)node;
    return {};
  }
};

// libv4l2, loaded on first use so a program that never opens a camera does not load it,
// and the system's poll and eventfd. Without the library every libv4l2 call fails with
// ENOSYS.
Calls& systemCalls();

class V4l2Capture final : public CaptureBackend {
 public:
  explicit V4l2Capture(Calls& calls) : m_calls(calls) {}

  const char* name() const override { return "V4L2"; }
  ExposureUnit exposureUnit() const override { return ExposureUnit::hundredMicroseconds; }
  std::vector<std::string> listDevices() override;
  std::unique_ptr<CaptureSession> open(int device, const OpenRequest& request,
                                       OpenStatus& status) override;

 private:
  struct Node {
    std::string path;
    std::string card;
  };
  // The capture nodes in number order; `denied`, when given, receives how many nodes
  // this user may not open (each reported once).
  std::vector<Node> captureNodes(int* denied = nullptr);

  Calls& m_calls;
  std::set<std::string> m_deniedReported;
};

}  // namespace platform::v4l2
