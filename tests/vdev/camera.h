// The webcam behind /dev/videoN, as a UVC webcam speaks V4L2: capabilities, formats,
// sizes per format and intervals per size, S_FMT/S_PARM (the size and rate used are the
// nearest offered; kept by the device across opens), priorities, control events, mmap
// streaming, frames of the scripted light level in YUYV or MJPEG, controls with their
// ranges and auto modes, EBUSY while another program streams, ENODEV once unplugged.
// One CameraFile per open file of the node; the camera's own state is the Camera in the
// shared state, the buffers are this process's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/vdev/state.h"

namespace vdev {

class CameraFile {
 public:
  // `camera`: index into state.cameras; `nonblocking`: the file was opened O_NONBLOCK
  // (DQBUF then gives EAGAIN instead of waiting for a frame).
  CameraFile(State& state, int camera, bool nonblocking);
  ~CameraFile();  // stops streaming if this file streams, frees the buffers, journals close

  long ioctl(unsigned long request, void* argument);  // the result, or -errno
  // mmap of a buffer at its QUERYBUF offset: the address, or MAP_FAILED with `error` set.
  void* mmap(void* address, std::size_t length, int protection, int flags, off_t offset,
             int& error);
  // Whether [address, address + length) is one of this file's mappings; unmaps it if so.
  bool munmap(void* address, std::size_t length, long& result);
  // poll: the events ready now out of `events` (POLLIN when a frame can be dequeued,
  // POLLERR once unplugged), and, when none is, in how many nanoseconds one will be (-1:
  // never without another call).
  short ready(short events, std::int64_t& waitNs);
  void setNonblocking(bool nonblocking);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Fills `camera` (everything but its index) from a camera of DEVICES.json. Returns "" or
// what is wrong, naming the field. Image paths are kept as given (see parseDevices).
std::string cameraFromJson(const nlohmann::json& json, Camera& camera);

// A picture a frame step shows: red, green, blue per pixel, rows top-down.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Reads a binary PPM (P6, maxval 255, comments allowed in the header). Returns "" or what
// is wrong with it.
std::string readImage(const std::string& path, Image& image);

// The grey a camera with its colour off makes of a pixel: its luma, 0.299 R + 0.587 G +
// 0.114 B, rounded (JFIF's, in 16-bit fixed point as libjpeg has it).
inline std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}
// Sets the camera's format, size and rate to what it starts with: the first of its catalogue
// at its first rate (what a camera plugged in anew has).
void resetFormat(Camera& camera);

}  // namespace vdev
