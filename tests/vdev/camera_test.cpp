/*
 * Plays the part of webcam programs against CameraFile and checks the answers, errno values
 * included, that V4L2 promises them. A test builds a State in ordinary memory with one camera
 * described by JSON, opens one or more Device wrappers on it, and sends ioctls, mmap and poll
 * calls straight to the object, so no device node is involved. Format, rate, controls, priority
 * and buffer ownership live in that shared State, which is how two Devices on one State see and
 * block each other. Streaming follows a fixed order: set the format, request buffers, map them,
 * queue them, switch the stream on, then dequeue and requeue. Time is the real monotonic clock,
 * with the start of the camera's script moved into the past to reach a later step without
 * sleeping, so several checks hold only if the lines between them run promptly. The remaining
 * tests feed JSON and PPM input to the parsers and match the field named in the error.
 */
#include "tests/vdev/camera.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/vdev/common.h"
#include "tests/vdev/devices.h"

namespace vdev {
namespace {

// The tests lean on these numbers. The first format, size and rate (YUYV, 640x480, 30) are what a
// new camera starts with, the script's steps at 5 s and 8 s decide the `ago` values passed to
// makeState, and both automatic modes being on makes exposure_absolute and
// white_balance_temperature inactive until a test turns the mode off.
const char* const kCamera = R"({
  "index": 0, "name": "Virtual Camera", "formats": ["YUYV", "MJPG"],
  "sizes": [[640, 480], [320, 240], [160, 120]], "fps": [30, 15, 5],
  "frames": [ { "at": 0, "value": 128 }, { "at": 5, "value": 20 }, { "at": 8, "unplug": true } ],
  "controls": { "exposure_auto": 3,
                "exposure_absolute": { "min": 3, "max": 2047, "step": 1, "value": 250 },
                "white_balance_temperature_auto": 1,
                "white_balance_temperature": { "min": 2800, "max": 6500, "step": 10, "value": 4600 },
                "saturation": { "min": 0, "max": 100, "step": 1, "value": 60 } },
  "busy": false })";

// Nanoseconds, the unit of nowNs() and State::startNs. Buffer timestamps arrive as seconds and
// microseconds and are converted to this unit before they are compared.
constexpr std::int64_t kSecond = 1000000000;

// The shared state with the one camera of kCamera, its script started `ago` seconds back.
std::unique_ptr<State> makeState(double ago = 0, const char* json = kCamera) {
  // Failures in here are reported with EXPECT because ASSERT needs a function returning void, so
  // after a bad JSON the test still runs on with a half-filled camera and the first failure is the
  // one to read.
  auto state = std::make_unique<State>();
  // The lock lives inside the State, so it is set up before a CameraFile can use it.
  initLock(*state);
  // Moving the start back makes the script already `ago` seconds old. With 4.9, startNs lies
  // 4,900,000,000 ns in the past, and the step at 5 s of kCamera falls 0.1 s from now.
  state->startNs = nowNs() - static_cast<std::int64_t>(ago * 1e9);
  EXPECT_EQ(cameraFromJson(nlohmann::json::parse(json), state->cameras[0]), "");
  // cameraFromJson leaves the index alone even when the JSON has one, so it is set here, and the
  // camera counts as present only once cameraCount covers it.
  state->cameras[0].index = 0;
  state->cameraCount = 1;
  return state;
}

// A CameraFile driven as a program drives /dev/video0, with errno-style results.
struct Device {
  // Opens camera 0. The State has to outlive the Device, because closing the file still gives back
  // its buffers and its priority there; the tests get this by declaring the state first.
  explicit Device(State& state, bool nonblocking = false)
      : file(std::make_unique<CameraFile>(state, 0, nonblocking)) {}

  // `request` lets the same call serve VIDIOC_TRY_FMT, which answers like VIDIOC_S_FMT but must
  // change nothing. The driver writes the format it settled on into the argument, and `out`
  // receives that, whether or not the call succeeded.
  long setFormat(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h, v4l2_format* out = nullptr,
                 unsigned long request = VIDIOC_S_FMT) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    const long result = file->ioctl(request, &f);
    if (out) *out = f;
    return result;
  }
  // V4L2 speaks of the time per frame, not of frames per second, so 15 fps is passed as 1/15.
  // `got` is the interval the camera chose, which may differ from the one asked for.
  long setRate(std::uint32_t numerator, std::uint32_t denominator, v4l2_fract* got = nullptr) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {numerator, denominator};
    const long result = file->ioctl(VIDIOC_S_PARM, &p);
    if (got) *got = p.parm.capture.timeperframe;
    return result;
  }
  // A count of 0 frees the buffers and gives up the ownership of the camera. The number of buffers
  // granted is not handed back; start() would notice a smaller grant when QUERYBUF fails for a
  // missing index.
  long request(std::uint32_t count) {
    v4l2_requestbuffers r{};
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    r.count = count;
    return file->ioctl(VIDIOC_REQBUFS, &r);
  }
  // Clears `b` before each call, so nothing from an earlier buffer survives in it and the caller
  // may pass an uninitialised one. For QUERYBUF and QBUF the index chooses the buffer; for DQBUF
  // it is only a filler, and the driver overwrites it with the index of the buffer it hands out.
  long buffer(unsigned long request, std::uint32_t index, v4l2_buffer& b) {
    b = v4l2_buffer{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return file->ioctl(request, &b);
  }
  long queue(std::uint32_t index) {
    v4l2_buffer b;
    return buffer(VIDIOC_QBUF, index, b);
  }
  long dequeue(v4l2_buffer& b) { return buffer(VIDIOC_DQBUF, 0, b); }
  // Both requests take a pointer to the buffer type rather than the type itself, hence the local
  // variable.
  long stream(bool on) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return file->ioctl(on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
  }
  // Maps every buffer, as QUERYBUF describes it.
  std::vector<const std::uint8_t*> mapAll(std::uint32_t count) {
    // The length of a mapping is kept in `sizes` at the same position as its address in the
    // returned vector. unmapAll() pairs the two by position, which holds as long as a Device calls
    // mapAll() once.
    std::vector<const std::uint8_t*> maps;
    for (std::uint32_t i = 0; i < count; ++i) {
      v4l2_buffer b;
      EXPECT_EQ(buffer(VIDIOC_QUERYBUF, i, b), 0);
      int error = 0;
      // The offset is the token QUERYBUF gave out for this buffer, not a position the caller may
      // compute. Reading is all the tests need, while MAP_SHARED is required: a private mapping is
      // refused.
      void* at = file->mmap(nullptr, b.length, PROT_READ, MAP_SHARED, b.m.offset, error);
      EXPECT_NE(at, MAP_FAILED) << std::strerror(error);
      maps.push_back(static_cast<const std::uint8_t*>(at));
      sizes.push_back(b.length);
    }
    return maps;
  }
  // Formats, maps and queues `count` buffers and starts streaming.
  std::vector<const std::uint8_t*> start(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h,
                                         std::uint32_t count = 2) {
    // The order matters. The format must be set before buffers exist, since VIDIOC_S_FMT answers
    // EBUSY afterwards, and the buffers are queued before the stream starts so that frame 0, due
    // at that very moment, has somewhere to go.
    EXPECT_EQ(setFormat(fourcc, w, h), 0);
    EXPECT_EQ(request(count), 0);
    auto maps = mapAll(count);
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(queue(i), 0);
    EXPECT_EQ(stream(true), 0);
    return maps;
  }
  // `value` goes in and comes out: after a successful write it holds what the camera stored, for
  // example 2047 after writing 5000 to exposure_absolute, and after a read the current value.
  long control(unsigned long request, std::uint32_t id, std::int32_t& value) {
    v4l2_control c{id, value};
    const long result = file->ioctl(request, &c);
    value = c.value;
    return result;
  }
  // `id` may carry V4L2_CTRL_FLAG_NEXT_CTRL, in which case the answer describes the next control
  // above it and q.id names the one found.
  long query(std::uint32_t id, v4l2_queryctrl& q) {
    q = v4l2_queryctrl{};
    q.id = id;
    return file->ioctl(VIDIOC_QUERYCTRL, &q);
  }
  // CameraFile::munmap answers two questions: the return value says whether the range is one of
  // its mappings, and `result` what unmapping gave. Presetting `result` to -1 makes sure that the
  // 0 expected was really written.
  void unmapAll(const std::vector<const std::uint8_t*>& maps) {
    for (std::size_t i = 0; i < maps.size(); ++i) {
      long result = -1;
      EXPECT_TRUE(file->munmap(const_cast<std::uint8_t*>(maps[i]), sizes[i], result));
      EXPECT_EQ(result, 0);
    }
  }

  // Held by pointer so that a test can close the file with reset() while the Device itself is
  // still in scope.
  std::unique_ptr<CameraFile> file;
  // Mapping lengths, parallel to the addresses mapAll() returned.
  std::vector<std::size_t> sizes;
};

// Averages all red, green and blue samples. A frame of one grey level decodes to nearly equal
// channels, so the average comes out close to the scripted level. libjpeg's standard error handler
// ends the process on a fatal error, so a broken frame stops the whole test program instead of
// failing one check.
double meanOfJpeg(const std::uint8_t* data, std::size_t size, int& width, int& height) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr errors{};
  d.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d, TRUE);
  // Has to stand between the two calls: jpeg_read_header fills in the default output colour space,
  // and jpeg_start_decompress fixes the choice and the output dimensions read below.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  width = static_cast<int>(d.output_width);
  height = static_cast<int>(d.output_height);
  std::vector<JSAMPLE> row(d.output_width * 3);
  double sum = 0;
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&d, rows, 1);
    for (JSAMPLE v : row) sum += v;
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return sum / (static_cast<double>(width) * height * 3);
}

// V4L2 enumerations are walked by counting an index up until the driver answers EINVAL, so both
// the entries and the place where the list ends are checked.
TEST(CameraFile, DescribesItselfAsUvcvideoDoes) {
  auto state = makeState();
  Device device(*state);
  v4l2_capability cap{};
  ASSERT_EQ(device.file->ioctl(VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "uvcvideo");
  EXPECT_STREQ(reinterpret_cast<char*>(cap.card), "Virtual Camera");
  EXPECT_STREQ(reinterpret_cast<char*>(cap.bus_info), "usb-0000:00:14.0-1");
  EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING),
            V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
  // This bit tells a program that device_caps has been filled in at all; without it the check
  // above would have no meaning to a real caller.
  EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);

  struct Format {
    std::uint32_t fourcc, flags;
    const char* description;
  };
  const Format formats[] = {{V4L2_PIX_FMT_YUYV, 0, "YUYV 4:2:2"},
                            {V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED, "Motion-JPEG"}};
  // Two formats are offered, so the third round, index 2, has to be the refusal that ends the
  // list.
  for (std::uint32_t i = 0; i < 3; ++i) {
    v4l2_fmtdesc f{};
    f.index = i;
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const long result = device.file->ioctl(VIDIOC_ENUM_FMT, &f);
    if (i == 2) {
      EXPECT_EQ(result, -EINVAL);
      break;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(f.pixelformat, formats[i].fourcc);
    EXPECT_EQ(f.flags, formats[i].flags);
    EXPECT_STREQ(reinterpret_cast<char*>(f.description), formats[i].description);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  // Only index and pixel_format are inputs. The loop stops at the first refused index, and the
  // comparison below therefore also catches a size too many or too few.
  for (v4l2_frmsizeenum s{.index = 0,
                        .pixel_format = V4L2_PIX_FMT_MJPEG,
                        .type = 0,
                        .discrete = {},
                        .reserved = {}};
       device.file->ioctl(VIDIOC_ENUM_FRAMESIZES, &s) == 0; ++s.index) {
    EXPECT_EQ(s.type, V4L2_FRMSIZE_TYPE_DISCRETE);
    sizes.emplace_back(s.discrete.width, s.discrete.height);
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                       {640, 480}, {320, 240}, {160, 120}}));
  std::vector<std::uint32_t> rates;
  v4l2_frmivalenum interval{};
  interval.pixel_format = V4L2_PIX_FMT_YUYV;
  interval.width = 320;
  interval.height = 240;
  for (; device.file->ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
    EXPECT_EQ(interval.discrete.numerator, 1u);
    rates.push_back(interval.discrete.denominator);
  }
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{30, 15, 5}));
  interval.index = 0;
  // Enumerating intervals needs a size exactly as offered: 321x240 is refused here, whereas
  // VIDIOC_S_FMT would settle on the nearest size.
  interval.width = 321;
  EXPECT_EQ(device.file->ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval), -EINVAL);

  v4l2_input input{};
  ASSERT_EQ(device.file->ioctl(VIDIOC_ENUMINPUT, &input), 0);
  EXPECT_EQ(input.type, static_cast<std::uint32_t>(V4L2_INPUT_TYPE_CAMERA));
  input.index = 1;
  EXPECT_EQ(device.file->ioctl(VIDIOC_ENUMINPUT, &input), -EINVAL);
  v4l2_std_id standard = 0;
  // Analogue video standards do not apply to a webcam, and ENOTTY is how V4L2 says that an ioctl
  // is not implemented, as opposed to EINVAL for a bad argument.
  EXPECT_EQ(device.file->ioctl(VIDIOC_G_STD, &standard), -ENOTTY);
}

TEST(CameraFile, NegotiatesTheNearestOfferedFormatSizeAndRate) {
  struct Case {
    std::uint32_t fourcc, w, h;
    std::uint32_t gotFourcc, gotW, gotH, bytesperline;
  };
  // YUYV takes two bytes per pixel, so 640 pixels give a line of 1280 bytes, while a compressed
  // format has no fixed line length and reports 0. For the nearest size, take 200x150: its 30000
  // pixels are 10800 above 160x120 and 46800 below 320x240, so the smaller one is chosen. A
  // request of 0x0 ends at the smallest size instead of failing.
  const Case cases[] = {
      {V4L2_PIX_FMT_YUYV, 640, 480, V4L2_PIX_FMT_YUYV, 640, 480, 1280},
      {V4L2_PIX_FMT_MJPEG, 320, 240, V4L2_PIX_FMT_MJPEG, 320, 240, 0},
      {V4L2_PIX_FMT_YUYV, 1920, 1080, V4L2_PIX_FMT_YUYV, 640, 480, 1280},
      {V4L2_PIX_FMT_YUYV, 300, 200, V4L2_PIX_FMT_YUYV, 320, 240, 640},
      {V4L2_PIX_FMT_YUYV, 0, 0, V4L2_PIX_FMT_YUYV, 160, 120, 320},
      {V4L2_PIX_FMT_RGB24, 200, 150, V4L2_PIX_FMT_YUYV, 160, 120, 320},  // not offered: the first
  };
  for (const Case& c : cases) {
    auto state = makeState();  // the format set is the camera's: each case on a fresh one
    // TRY_FMT has to come first. The check below expects the camera still at its initial 640x480
    // YUYV after it, which would no longer hold once S_FMT had changed the shared state.
    for (unsigned long request : {VIDIOC_TRY_FMT, VIDIOC_S_FMT}) {
      Device device(*state);
      v4l2_format f{};
      ASSERT_EQ(device.setFormat(c.fourcc, c.w, c.h, &f, request), 0);
      EXPECT_EQ(f.fmt.pix.pixelformat, c.gotFourcc) << c.w << "x" << c.h;
      EXPECT_EQ(f.fmt.pix.width, c.gotW) << c.w << "x" << c.h;
      EXPECT_EQ(f.fmt.pix.height, c.gotH) << c.w << "x" << c.h;
      EXPECT_EQ(f.fmt.pix.bytesperline, c.bytesperline);
      // The size of the buffer, not of the frame: MJPEG reports width x height x 2 as well, 153600
      // bytes for 320x240, and a compressed frame then fills only part of it.
      EXPECT_EQ(f.fmt.pix.sizeimage, c.gotW * c.gotH * 2);
      EXPECT_EQ(f.fmt.pix.field, V4L2_FIELD_NONE);
      v4l2_format current{};
      current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      ASSERT_EQ(device.file->ioctl(VIDIOC_G_FMT, &current), 0);
      const bool set = request == VIDIOC_S_FMT;
      EXPECT_EQ(current.fmt.pix.width, set ? c.gotW : 640u);
      EXPECT_EQ(current.fmt.pix.pixelformat, set ? c.gotFourcc : V4L2_PIX_FMT_YUYV);
    }
  }

  struct Rate {
    std::uint32_t numerator, denominator, fps;
  };
  // The camera offers 30, 15 and 5 fps. As intervals, 1/20 is 50 ms, exactly midway between 33.3
  // and 66.7 ms, and is expected to give 15 fps; 2/15 is 133.3 ms, midway between 66.7 and 200 ms,
  // and gives 5. A zero denominator counts as endlessly slow and ends at 5 fps, a zero numerator
  // as endlessly fast and ends at 30. 1001/30000, the usual 29.97 fps, is nearest to 30.
  const Rate rates[] = {{1, 30, 30}, {1, 15, 15}, {1, 1, 5},  {1, 60, 30}, {1, 20, 15},
                        {1, 10, 15}, {1, 0, 5},   {0, 1, 30}, {2, 15, 5},  {1001, 30000, 30}};
  auto state = makeState();
  Device device(*state);
  for (const Rate& r : rates) {
    v4l2_fract got{};
    ASSERT_EQ(device.setRate(r.numerator, r.denominator, &got), 0);
    EXPECT_EQ(got.numerator, 1u) << r.numerator << "/" << r.denominator;
    EXPECT_EQ(got.denominator, r.fps) << r.numerator << "/" << r.denominator;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(device.file->ioctl(VIDIOC_G_PARM, &p), 0);
    // The flag by which a driver says that the frame interval can be set; programs look at it
    // before they try VIDIOC_S_PARM.
    EXPECT_EQ(p.parm.capture.capability, static_cast<std::uint32_t>(V4L2_CAP_TIMEPERFRAME));
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, r.fps);
  }
  // A new format starts again at the default rate.
  ASSERT_EQ(device.setRate(1, 5), 0);
  ASSERT_EQ(device.setFormat(V4L2_PIX_FMT_YUYV, 320, 240), 0);
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(device.file->ioctl(VIDIOC_G_PARM, &p), 0);
  EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);
}

TEST(CameraFile, StreamsYuyvFramesOfTheScriptedLevelAtTheRate) {
  // 4.9 s into the script: the level is 128 for 0.1 s more, then 20.
  auto state = makeState(4.9);
  Device device(*state);
  // Nine frames at 30 fps span 8/30 s, about 267 ms, so the run starts just after 4.9 s and ends
  // near 5.17 s, with the change of level inside it.
  const auto maps = device.start(V4L2_PIX_FMT_YUYV, 160, 120, 3);
  std::vector<int> levels;
  std::vector<std::uint32_t> sequences;
  std::vector<std::int64_t> stamps;
  for (int n = 0; n < 9; ++n) {
    v4l2_buffer b;
    ASSERT_EQ(device.dequeue(b), 0);
    EXPECT_EQ(b.bytesused, 160u * 120 * 2);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_MAPPED);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    const std::uint8_t* pixels = maps[b.index];
    // Four bytes hold two pixels: luma, U, luma, V. Chroma of 128 is neutral, so a frame of one
    // grey level has 128 at the odd offsets and the same luma at all even ones.
    for (std::size_t i = 0; i < b.bytesused; i += 4) {
      ASSERT_EQ(pixels[i + 1], 128);
      ASSERT_EQ(pixels[i + 3], 128);
      ASSERT_EQ(pixels[i], pixels[0]);
      ASSERT_EQ(pixels[i + 2], pixels[0]);
    }
    levels.push_back(pixels[0]);
    sequences.push_back(b.sequence);
    stamps.push_back(b.timestamp.tv_sec * kSecond + b.timestamp.tv_usec * 1000);
    // Handing the buffer back at once keeps the other two waiting for the next frames, which
    // matters because the sequence numbers are expected to rise by exactly one.
    ASSERT_EQ(device.queue(b.index), 0);
  }
  EXPECT_EQ(levels.front(), 128);
  EXPECT_EQ(levels.back(), 20);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    // The level may stay or drop from 128 to 20, but never climb back. Together with the first and
    // last values this allows exactly one change.
    EXPECT_TRUE(levels[i] == levels[i - 1] || (levels[i - 1] == 128 && levels[i] == 20));
    EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
    // 1/30 s is 33,333,333 ns, but timestamps carry whole microseconds, so a difference of two of
    // them can be off by up to about 1000 ns. The tolerance of 2000 covers that and nothing like a
    // real delay, so the times have to come from the frame schedule and not from when DQBUF
    // happened to return.
    EXPECT_NEAR(static_cast<double>(stamps[i] - stamps[i - 1]), kSecond / 30.0, 2000.0);
  }
  // A frame carries the level of its own time: its timestamp tells which side of 5 s.
  for (std::size_t i = 0; i < levels.size(); ++i)
    EXPECT_EQ(levels[i], stamps[i] - state->startNs >= 5 * kSecond ? 20 : 128);
  // A frame must not be delivered before the moment it claims to have been taken.
  EXPECT_LE(stamps.back(), nowNs());
  device.unmapAll(maps);
}

TEST(CameraFile, StreamsJpegFramesThatDecodeToTheLevelInSharedMappings) {
  // Halfway between the step at 5 s and the unplugging at 8 s, so neither can fall into the few
  // frames read below.
  auto state = makeState(5.5);  // level 20
  Device device(*state);
  const auto maps = device.start(V4L2_PIX_FMT_MJPEG, 320, 240, 2);
  // A second mapping of a buffer sees what the first does.
  v4l2_buffer info;
  // Buffer 1 gets a second mapping from the same offset. Four dequeues over two buffers bring it
  // round, and the memcmp in the loop then shows that both addresses lead to the same memory.
  ASSERT_EQ(device.buffer(VIDIOC_QUERYBUF, 1, info), 0);
  int error = 0;
  void* second =
      device.file->mmap(nullptr, info.length, PROT_READ, MAP_SHARED, info.m.offset, error);
  ASSERT_NE(second, MAP_FAILED);
  for (int n = 0; n < 4; ++n) {
    v4l2_buffer b;
    ASSERT_EQ(device.dequeue(b), 0);
    ASSERT_GT(b.bytesused, 0u);
    // bytesused is the size of this JPEG, length the capacity of the buffer. The decoder must be
    // given the former, as the rest of the buffer is not part of the frame.
    ASSERT_LE(b.bytesused, b.length);
    const std::uint8_t* jpeg = maps[b.index];
    // FF D8 is the start-of-image marker that opens a JPEG stream.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    int w = 0, h = 0;
    // JPEG coding and the conversion to RGB round, so the average may miss the scripted 20 by up
    // to 2.
    EXPECT_NEAR(meanOfJpeg(jpeg, b.bytesused, w, h), 20, 2);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    if (b.index == 1) {
      EXPECT_EQ(std::memcmp(second, jpeg, b.bytesused), 0);
    }
    ASSERT_EQ(device.queue(b.index), 0);
  }
  long result = -1;
  EXPECT_TRUE(device.file->munmap(second, info.length, result));
  EXPECT_EQ(result, 0);
  // A repeated munmap has to be disowned: the range was forgotten with the first call, so the file
  // no longer answers for this address.
  EXPECT_FALSE(device.file->munmap(second, info.length, result));  // no longer its mapping
  // Offsets other than QUERYBUF's, private or oversized mappings are refused.
  EXPECT_EQ(device.file->mmap(nullptr, info.length, PROT_READ, MAP_SHARED, 12345, error),
            MAP_FAILED);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(device.file->mmap(nullptr, info.length, PROT_READ, MAP_PRIVATE, info.m.offset, error),
            MAP_FAILED);
  EXPECT_EQ(
      device.file->mmap(nullptr, info.length * 2, PROT_READ, MAP_SHARED, info.m.offset, error),
      MAP_FAILED);
  device.unmapAll(maps);
}

// A 4 x 3 picture, rows top-down, of colours far apart from each other, red from blue
// among them, and rows unlike each other.
const std::uint8_t kPicture[4 * 3][3] = {{230, 30, 30},  {30, 200, 40},   {40, 40, 220},
                                         {220, 210, 40}, {40, 200, 210},  {210, 40, 200},
                                         {240, 140, 20}, {230, 230, 230}, {20, 20, 20},
                                         {100, 30, 160}, {20, 120, 100},  {128, 128, 128}};

std::string writeFile(const std::string& name, const std::string& content) {
  // The process id keeps test programs running side by side from overwriting each other's
  // pictures. Within one process the same name is written anew by later tests.
  const std::string path =
      testing::TempDir() + "vdev-camera-" + std::to_string(::getpid()) + "-" + name;
  // The stream is a temporary and is flushed and closed at the end of this statement, so the file
  // is complete when the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string picturePpm() {
  // The comment line in the header is there to exercise the PPM reader, which has to skip it
  // between the magic number and the size. After the header come 4 x 3 x 3 = 36 bytes of pixels.
  std::string ppm = "P6\n# a comment\n4 3\n255\n";
  for (const auto& p : kPicture) ppm.append(reinterpret_cast<const char*>(p), 3);
  return ppm;
}

// A camera showing `image` from the start, with a saturation control at `saturation`.
std::string imageCamera(const std::string& image, int saturation, bool huffman = true) {
  // Both sizes are whole multiples of the 4 x 3 picture, 2 and 16 times, so a picture pixel covers
  // a whole square of the frame. The path is pasted into the JSON unescaped and must not contain
  // quotes or backslashes.
  return R"({"formats": ["YUYV", "MJPG"], "sizes": [[8, 6], [64, 48]], "fps": [30],
             "huffman": )" +
         std::string(huffman ? "true" : "false") + R"(, "frames": [{"at": 0, "image": ")" + image +
         R"("}], "controls": {"saturation": {"min": 0, "max": 100, "value": )" +
         std::to_string(saturation) + "}}}";
}

// The first frame of `json`'s camera in `fourcc` at `w` x `h`, its bytes.
std::vector<std::uint8_t> firstFrame(const std::string& json, std::uint32_t fourcc, std::uint32_t w,
                                     std::uint32_t h) {
  auto state = makeState(0, json.c_str());
  Device device(*state);
  const auto maps = device.start(fourcc, w, h, 1);
  v4l2_buffer b;
  EXPECT_EQ(device.dequeue(b), 0);
  // The bytes are copied out because the mapping they lie in is gone after unmapAll(). With a
  // single buffer the frame is bound to be in maps[0].
  std::vector<std::uint8_t> bytes(maps[0], maps[0] + b.bytesused);
  device.unmapAll(maps);
  return bytes;
}

// A JPEG decoded to red, green, blue per pixel, rows top-down.
std::vector<std::uint8_t> decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr errors{};
  d.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<std::uint8_t> rgb(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    // Decodes straight into the result: output_scanline counts the rows already read, so row 2 of
    // a 64 pixel wide frame starts at byte 2 x 64 x 3 = 384.
    JSAMPROW rows[1] = {&rgb[std::size_t{d.output_scanline} * d.output_width * 3]};
    jpeg_read_scanlines(&d, rows, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return rgb;
}

// The JPEG without its DHT segments.
std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
  // Walks the segments ahead of the image data. A segment is FF, a marker byte and a big-endian
  // length that counts its own two bytes but not the marker, so it occupies 2 + length bytes:
  // length bytes 00 43 mean 67, and the next segment starts 69 bytes on. The walk ends at DA,
  // start of scan, because entropy-coded data follows there that has no such lengths; that tail is
  // copied unchanged.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (jpeg[at + 1] != 0xC4)
      out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
    at += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

// Uses the same walk as withoutHuffmanTables(), so it finds only markers that come before the
// start of scan. The shift is in parentheses because + binds tighter than <<.
bool hasMarker(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    if (jpeg[at + 1] == marker) return true;
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return false;
}

// Each pixel of a YUYV frame as red, green, blue (BT.601 full range, as JFIF).
std::vector<std::uint8_t> yuyvToRgb(const std::vector<std::uint8_t>& yuyv) {
  std::vector<std::uint8_t> rgb;
  // The two pixels of a four-byte group share one U and one V. With both at 128 the colour terms
  // vanish and red, green and blue all equal the luma; strong colours can land outside 0 to 255,
  // hence the clamp.
  auto put = [&](double y, double u, double v) {
    for (double c : {y + 1.402 * (v - 128), y - 0.344136 * (u - 128) - 0.714136 * (v - 128),
                     y + 1.772 * (u - 128)})
      rgb.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(c), 0L, 255L)));
  };
  for (std::size_t i = 0; i + 3 < yuyv.size(); i += 4) {
    put(yuyv[i], yuyv[i + 1], yuyv[i + 3]);
    put(yuyv[i + 2], yuyv[i + 1], yuyv[i + 3]);
  }
  return rgb;
}

// Compares a frame of `w` x `h` (red, green, blue, top-down) with kPicture scaled to it:
// the largest difference of a channel, over the pixels at least `margin` away from the
// edges of the picture's pixels.
int largestDifference(const std::vector<std::uint8_t>& rgb, int w, int h, int margin, bool grey) {
  int largest = 0;
  // How many frame pixels one picture pixel covers: 16 x 16 in a 64 x 48 frame, 2 x 2 in an 8 x 6
  // one. The width has to be a multiple of 4 and the height of 3, otherwise the leftover columns
  // or rows would index past the picture's edge.
  const int tw = w / 4, th = h / 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Skips a border inside each picture pixel's square, where JPEG smears neighbouring colours
      // into one another. With squares of 16 and a margin of 4, the inner 8 x 8 pixels are
      // compared; a margin of 0 compares everything.
      if (x % tw < margin || x % tw >= tw - margin || y % th < margin || y % th >= th - margin)
        continue;
      const std::uint8_t* want = kPicture[(y / th) * 4 + x / tw];
      const std::uint8_t g = luma(want[0], want[1], want[2]);
      for (int c = 0; c < 3; ++c) {
        const int expected = grey ? g : want[c];
        largest = std::max(largest, std::abs(rgb[(std::size_t(y) * w + x) * 3 + c] - expected));
      }
    }
  return largest;
}

TEST(CameraFile, StreamsTheImageOfAStepScaledUprightAndGreyWithTheColourOff) {
  const std::string image = writeFile("picture.ppm", picturePpm());
  for (const int saturation : {60, 0}) {
    SCOPED_TRACE(saturation ? "colour" : "colour off");
    const bool grey = saturation == 0;
    // YUYV at twice the picture's size: the luma of every pixel exact, its colour that of
    // the picture's pixel under it.
    const auto yuyv = firstFrame(imageCamera(image, saturation), V4L2_PIX_FMT_YUYV, 8, 6);
    ASSERT_EQ(yuyv.size(), 8u * 6 * 2);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) {
        // Two frame pixels per picture pixel in both directions, so frame pixel (5, 3) shows
        // picture pixel (2, 1). The two pixels that share chroma always lie in the same picture
        // pixel here, so no colours are averaged.
        const std::uint8_t* p = kPicture[(y / 2) * 4 + x / 2];
        EXPECT_EQ(yuyv[(std::size_t(y) * 8 + x) * 2], luma(p[0], p[1], p[2])) << x << "," << y;
      }
    // In colour, U and V are rounded to whole numbers, which can shift a channel by up to 2 on the
    // way back to RGB. In grey there is no chroma to round and nothing may differ.
    EXPECT_LE(largestDifference(yuyvToRgb(yuyv), 8, 6, 0, grey), grey ? 0 : 2);
    // MJPEG at 16 times its size: away from the edges of its pixels the colour comes
    // through the coding; grey, every 8 x 8 block of one level comes through exactly.
    const auto jpeg = firstFrame(imageCamera(image, saturation), V4L2_PIX_FMT_MJPEG, 64, 48);
    const auto rgb = decodeJpeg(jpeg);
    ASSERT_EQ(rgb.size(), 64u * 48 * 3);
    EXPECT_LE(largestDifference(rgb, 64, 48, grey ? 0 : 4, grey), grey ? 0 : 12);
    // Without Huffman tables: the same frame less its DHT segments, which a decoder
    // supplies as the standard tables it was coded with.
    EXPECT_TRUE(hasMarker(jpeg, 0xC4));
    const auto bare = firstFrame(imageCamera(image, saturation, false), V4L2_PIX_FMT_MJPEG, 64, 48);
    EXPECT_FALSE(hasMarker(bare, 0xC4));
    EXPECT_TRUE(hasMarker(bare, 0xDB)) << "the quantization tables stay";
    // Byte for byte equality also shows that the coding is deterministic, since the two frames
    // come from two separate cameras.
    EXPECT_EQ(bare, withoutHuffmanTables(jpeg));
    // Rests on the libjpeg in use filling in the standard Huffman tables when a stream brings
    // none.
    EXPECT_EQ(decodeJpeg(bare), rgb);
  }
}

TEST(CameraFile, TheColourGoesOffAndOnWithSaturationWhileStreaming) {
  const std::string image = writeFile("picture.ppm", picturePpm());
  auto state = makeState(0, imageCamera(image, 60).c_str());
  Device device(*state);
  const auto maps = device.start(V4L2_PIX_FMT_YUYV, 8, 6, 1);
  // The values show that saturation acts as a switch: 1 must give the same full colours as 60, and
  // only 0 turns them off. Going back to 0 at the end checks that the change works more than once.
  for (const std::int32_t saturation : {60, 0, 1, 0}) {
    std::int32_t value = saturation;
    // From the second round on, the only buffer is already queued when the control changes, and
    // the very next frame must show the new setting. The colour therefore cannot be settled at the
    // time of QBUF.
    ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
    v4l2_buffer b;
    ASSERT_EQ(device.dequeue(b), 0);
    const std::vector<std::uint8_t> frame(maps[0], maps[0] + b.bytesused);
    // Grey exactly, or the picture's colours.
    EXPECT_LE(largestDifference(yuyvToRgb(frame), 8, 6, 0, saturation == 0), saturation ? 2 : 0)
        << saturation;
    bool chroma = false;
    for (std::size_t i = 1; i < frame.size(); i += 2) chroma = chroma || frame[i] != 128;
    EXPECT_EQ(chroma, saturation != 0) << saturation;
    ASSERT_EQ(device.queue(0), 0);
  }
  device.unmapAll(maps);
}

TEST(ParseDevices, ReadsEachImageFromTheDevicesFolderAndRefusesABadOneNamingTheStep) {
  const std::string good = writeFile("good.ppm", picturePpm());
  const std::string folder = good.substr(0, good.rfind('/'));
  const std::string name = good.substr(good.rfind('/') + 1);
  // Puts the image in the second step of the second camera, so that the indices in
  // "cameras[1].frames[1].image" are not zero by accident.
  auto devicesWith = [](const std::string& image) {
    return nlohmann::json::parse(R"({"cameras": [{"name": "A"}, {"frames": [
        {"at": 0, "value": 5}, {"at": 1, "image": ")" +
                                 image + R"("}]}]})");
  };
  auto state = std::make_unique<State>();
  Devices devices;
  // A relative path is taken from the folder, and kept absolute for every process.
  ASSERT_EQ(parseDevices(devicesWith(name), *state, devices, folder), "");
  EXPECT_STREQ(state->cameras[1].steps[1].image, good.c_str());
  EXPECT_EQ(state->cameras[1].huffman, 1);
  // No folder x is made by this test, so the path can only be resolved by tidying its text, not by
  // walking the file system.
  ASSERT_EQ(parseDevices(devicesWith("./x/../" + name), *state, devices, folder), "");
  EXPECT_STREQ(state->cameras[1].steps[1].image, good.c_str());

  struct Case {
    std::string content;
    const char* reason;
  };
  // Exactly the 36 bytes a 4 x 3 picture needs, so a case that should fail on its header cannot
  // fail for want of pixels. The 65535 case doubles them, as samples above 255 take two bytes, and
  // the truncated case is one byte short.
  const std::string pixels(4 * 3 * 3, 'x');
  const Case cases[] = {
      {"P3\n4 3\n255\n" + pixels, "not a binary PPM (P6)"},
      {"P6\n4 3\n65535\n" + pixels + pixels, "maxval must be 255"},
      {"P6\n4 3\n15\n" + pixels, "maxval must be 255"},
      {"P6\n4 3\n255\n" + pixels.substr(1), "truncated"},
      {"P6\n4 3\n255", "no blank after maxval"},
      {"P6\n4\n", "malformed header"},
      {"P6\n0 3\n255\n", "width and height"},
  };
  for (const Case& c : cases) {
    const std::string bad = writeFile("bad.ppm", c.content);
    const std::string error = parseDevices(devicesWith(bad), *state, devices, folder);
    // rfind with position 0 matches only at the beginning, so this checks that the message starts
    // with the field and the path; the reason after them is then searched for separately.
    EXPECT_EQ(error.rfind("cameras[1].frames[1].image: " + bad + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  const std::string missing = folder + "/no-such.ppm";
  EXPECT_EQ(
      parseDevices(devicesWith("no-such.ppm"), *state, devices, folder),
      "cameras[1].frames[1].image: " + missing + ": cannot be read: No such file or directory");
  EXPECT_EQ(parseDevices(devicesWith(folder), *state, devices, folder),
            "cameras[1].frames[1].image: " + folder + ": not a regular file");
}

TEST(CameraFile, PollAndNonblockingDequeueFollowTheFramesDue) {
  auto state = makeState();
  Device device(*state, true);
  std::int64_t wait = 0;
  EXPECT_EQ(device.file->ready(POLLIN, wait), POLLERR);  // before STREAMON
  ASSERT_EQ(device.setFormat(V4L2_PIX_FMT_YUYV, 160, 120), 0);
  // 5 fps puts 200 ms between frames. The checks that frame 1 is not yet due rely on the lines
  // from the second STREAMON up to there taking less than that.
  ASSERT_EQ(device.setRate(1, 5), 0);
  ASSERT_EQ(device.request(1), 0);
  ASSERT_EQ(device.stream(true), 0);
  // Nothing is queued, so no frame could ever arrive; poll reports an error instead of letting the
  // program wait for one.
  EXPECT_EQ(device.file->ready(POLLIN, wait), POLLERR);  // streaming, nothing queued yet
  // The stream is stopped and started again so that frame 0 falls due at the second STREAMON, with
  // a buffer already queued for it.
  ASSERT_EQ(device.stream(false), 0);
  ASSERT_EQ(device.queue(0), 0);
  ASSERT_EQ(device.stream(true), 0);
  // Frame 0 is due at STREAMON: ready at once.
  EXPECT_EQ(device.file->ready(POLLIN | POLLRDNORM, wait), POLLIN | POLLRDNORM);
  v4l2_buffer b;
  ASSERT_EQ(device.dequeue(b), 0);
  EXPECT_EQ(b.sequence, 0u);
  EXPECT_EQ(device.dequeue(b), -EAGAIN);  // nothing queued
  ASSERT_EQ(device.queue(0), 0);
  // Frame 1 comes 200 ms after frame 0.
  EXPECT_EQ(device.file->ready(POLLIN, wait), 0);
  // The wait tells the caller of ready() how long it may sleep. It counts from now to the due
  // time, so it is at most the 200 ms between frames and less by the time already spent.
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, kSecond / 5);
  EXPECT_EQ(device.dequeue(b), -EAGAIN);
  // A blocking file waits for it instead, without holding the state for others.
  device.file->setNonblocking(false);
  std::thread other([&] {
    Device second(*state);
    v4l2_queryctrl q;
    EXPECT_EQ(second.query(V4L2_CID_SATURATION, q), 0);
  });
  ASSERT_EQ(device.dequeue(b), 0);
  other.join();
  EXPECT_EQ(b.sequence, 1u);
  // The blocking call must not hand the frame out ahead of its own timestamp.
  EXPECT_GE(nowNs() - (b.timestamp.tv_sec * kSecond + b.timestamp.tv_usec * 1000), 0);
  EXPECT_EQ(device.stream(false), 0);
  // After STREAMOFF, DQBUF fails at once even though the file is now blocking. Waiting would never
  // end, as no frame can come.
  EXPECT_EQ(device.dequeue(b), -EINVAL);
  EXPECT_EQ(device.file->ready(POLLIN, wait), POLLERR);
}

TEST(CameraFile, ABusyCameraOrAnotherFilesBuffersRefuseStreaming) {
  auto state = makeState();
  Camera& camera = state->cameras[0];
  // Written straight into the shared state, as if another program were streaming. Whatever would
  // claim or reconfigure the camera is refused, while trying a format and reading a control still
  // work.
  camera.busy = 1;
  {
    Device device(*state);
    EXPECT_EQ(device.setFormat(V4L2_PIX_FMT_YUYV, 320, 240), -EBUSY);
    EXPECT_EQ(device.request(2), -EBUSY);
    EXPECT_EQ(device.stream(true), -EBUSY);
    v4l2_format f{};
    EXPECT_EQ(device.setFormat(V4L2_PIX_FMT_YUYV, 320, 240, &f, VIDIOC_TRY_FMT), 0);
    std::int32_t saturation = 0;
    EXPECT_EQ(device.control(VIDIOC_G_CTRL, V4L2_CID_SATURATION, saturation), 0);
    EXPECT_EQ(saturation, 60);
  }
  camera.busy = 0;

  Device first(*state);
  Device second(*state);
  ASSERT_EQ(first.request(2), 0);
  // Ownership begins with REQBUFS, not with STREAMON: from here on the camera is refused to the
  // other file although nothing streams yet.
  EXPECT_EQ(camera.ownerPid, ::getpid());
  EXPECT_EQ(second.setFormat(V4L2_PIX_FMT_YUYV, 320, 240), -EBUSY);
  EXPECT_EQ(second.request(2), -EBUSY);
  EXPECT_EQ(second.stream(true), -EBUSY);
  EXPECT_EQ(first.setFormat(V4L2_PIX_FMT_YUYV, 320, 240), -EBUSY);  // its own buffers exist
  ASSERT_EQ(first.stream(true), 0);
  // The buffers cannot be freed under a running stream; the owner has to call STREAMOFF first or
  // close the file.
  EXPECT_EQ(first.request(0), -EBUSY);  // not while streaming
  first.file.reset();                   // closing frees the buffers
  EXPECT_EQ(camera.ownerPid, 0);
  EXPECT_EQ(second.request(2), 0);
  // Asking for 0 buffers is the other way to release the camera, and it leaves the file open. The
  // format can be changed again right after.
  EXPECT_EQ(second.request(0), 0);
  EXPECT_EQ(camera.ownerPid, 0);
  EXPECT_EQ(second.setFormat(V4L2_PIX_FMT_YUYV, 320, 240), 0);

  // A holder that died holds nothing.
  camera.ownerPid = 0x7ffffff0;
  // The owner's process id set just above is larger than Linux ever hands out, so no such process
  // lives. REQBUFS has to notice that and take the camera over instead of answering EBUSY.
  camera.ownerFile = 1;
  EXPECT_EQ(second.request(1), 0);
}

TEST(CameraFile, AnUnpluggedCameraAnswersNothing) {
  auto state = makeState(7.9);  // unplugged 0.1 s from now
  Device device(*state);
  const auto maps = device.start(V4L2_PIX_FMT_YUYV, 160, 120, 1);
  v4l2_buffer b;
  ASSERT_EQ(device.dequeue(b), 0);
  ASSERT_EQ(device.queue(b.index), 0);
  // A waiting DQBUF ends with the queue's error when the camera goes.
  long result = 0;
  // Dequeues and requeues until the script unplugs the camera, about 0.1 s or three frames later.
  // The call that was waiting at that moment ends with EIO; calls made afterwards get ENODEV, as
  // checked below.
  do result = device.dequeue(b);
  while (result == 0 && device.queue(b.index) == 0);
  EXPECT_EQ(result, -EIO);
  // The script's step leaves its mark in the shared state, which is how other open files learn of
  // it.
  EXPECT_TRUE(state->cameras[0].unplugged);
  std::int64_t wait = 0;
  EXPECT_EQ(device.file->ready(POLLIN, wait), POLLERR | POLLHUP);
  v4l2_capability cap{};
  EXPECT_EQ(device.file->ioctl(VIDIOC_QUERYCAP, &cap), -ENODEV);
  EXPECT_EQ(device.dequeue(b), -ENODEV);
  EXPECT_EQ(device.stream(false), -ENODEV);

  // Set by a test, at once.
  auto other = makeState();
  Device plugged(*other);
  ASSERT_EQ(plugged.file->ioctl(VIDIOC_QUERYCAP, &cap), 0);
  // The same flag set by hand, with the script still at its beginning: the next call must see it
  // without any frame having been due.
  other->cameras[0].unplugged = 1;
  std::int32_t value = 0;
  EXPECT_EQ(plugged.control(VIDIOC_G_CTRL, V4L2_CID_SATURATION, value), -ENODEV);
  EXPECT_EQ(plugged.file->ready(POLLIN, wait), POLLERR | POLLHUP);
  // Unplugging does not take the mappings away. The program may still hold pointers into them, and
  // unmapping them must keep working.
  device.unmapAll(maps);
}

TEST(CameraFile, EnumeratesControlsWithTheirClassesRangesAndAutoModes) {
  auto state = makeState();
  Device device(*state);
  struct Seen {
    std::uint32_t id, type;
    std::string name;
    std::int32_t minimum, maximum, step, defaultValue;
    std::uint32_t flags;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  v4l2_queryctrl q;
  // With V4L2_CTRL_FLAG_NEXT_CTRL set, a query finds the next control above the given id, so the
  // walk begins with the bare flag, meaning id 0, and goes on from the id just found. It ends when
  // nothing lies above.
  for (std::uint32_t id = V4L2_CTRL_FLAG_NEXT_CTRL; device.query(id, q) == 0;
       id = q.id | V4L2_CTRL_FLAG_NEXT_CTRL)
    seen.push_back({q.id, q.type, reinterpret_cast<char*>(q.name), q.minimum, q.maximum, q.step,
                    q.default_value, q.flags});
  const std::uint32_t klass = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
  // The order is by ascending id with a class heading ahead of its controls, not the order of the
  // JSON, where exposure comes first. The default is the control's "value" from the JSON, and the
  // two controls governed by an automatic mode are flagged inactive.
  const std::vector<Seen> expected = {
      {V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0, klass},
      {V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, "Saturation", 0, 100, 1, 60, 0},
      {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 1,
       0},
      {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER, "White Balance Temperature",
       2800, 6500, 10, 4600, V4L2_CTRL_FLAG_INACTIVE},
      {V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0, klass},
      {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 1, 3, 1, 3, 0},
      {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 3, 2047, 1,
       250, V4L2_CTRL_FLAG_INACTIVE},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(device.query(V4L2_CID_BRIGHTNESS, q), -EINVAL);

  std::vector<std::string> items;
  // The menu runs from 1 to 3 but has a hole at 2. A program has to ask for each index and skip
  // those refused, so the loop also asks beyond both ends.
  for (std::uint32_t i = 0; i < 5; ++i) {
    v4l2_querymenu m{};
    m.id = V4L2_CID_EXPOSURE_AUTO;
    m.index = i;
    if (device.file->ioctl(VIDIOC_QUERYMENU, &m) == 0)
      items.push_back(std::to_string(i) + " " + reinterpret_cast<char*>(m.name));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"1 Manual Mode", "3 Aperture Priority Mode"}));

  // Manual exposure makes exposure_absolute active.
  std::int32_t manual = V4L2_EXPOSURE_MANUAL;
  ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_EXPOSURE_AUTO, manual), 0);
  ASSERT_EQ(device.query(V4L2_CID_EXPOSURE_ABSOLUTE, q), 0);
  EXPECT_EQ(q.flags, 0u);
  // And it is the same camera in every open file.
  Device other(*state);
  ASSERT_EQ(other.query(V4L2_CID_EXPOSURE_ABSOLUTE, q), 0);
  EXPECT_EQ(q.flags, 0u);
}

TEST(CameraFile, WritesControlsAsUvcvideoDoes) {
  struct Case {
    const char* what;
    std::uint32_t id;
    std::int32_t written;
    long result;
    std::int32_t stored;
  };
  // exposure_auto is manual and white balance automatic here.
  const Case cases[] = {
      {"in range", V4L2_CID_EXPOSURE_ABSOLUTE, 300, 0, 300},
      {"above max, clamped", V4L2_CID_EXPOSURE_ABSOLUTE, 5000, 0, 2047},
      {"below min, clamped", V4L2_CID_EXPOSURE_ABSOLUTE, -7, 0, 3},
      {"inactive while automatic", V4L2_CID_WHITE_BALANCE_TEMPERATURE, 2800, -EACCES, 4600},
      {"boolean clamped", V4L2_CID_AUTO_WHITE_BALANCE, 5, 0, 1},
      {"menu item missing", V4L2_CID_EXPOSURE_AUTO, 2, -EINVAL, 1},
      {"menu below the items", V4L2_CID_EXPOSURE_AUTO, 0, -ERANGE, 1},
      {"menu above the items", V4L2_CID_EXPOSURE_AUTO, 4, -ERANGE, 1},
      {"no such control", V4L2_CID_BRIGHTNESS, 1, -EINVAL, 0},
      {"a class", V4L2_CID_CAMERA_CLASS, 1, -EACCES, 0},
  };
  auto state = makeState();
  Device device(*state);
  std::int32_t manual = V4L2_EXPOSURE_MANUAL;
  ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_EXPOSURE_AUTO, manual), 0);
  // The cases share one camera and run in order, each on what the previous ones left behind.
  for (const Case& c : cases) {
    std::int32_t value = c.written;
    EXPECT_EQ(device.control(VIDIOC_S_CTRL, c.id, value), c.result) << c.what;
    std::int32_t stored = 0;
    if (c.result == 0) {
      EXPECT_EQ(value, c.stored) << c.what;  // S_CTRL reports what it stored
    }
    if (device.control(VIDIOC_G_CTRL, c.id, stored) == 0) {
      EXPECT_EQ(stored, c.stored) << c.what;
    }
  }
  // Off the step, once white balance is manual: rounded to the nearest step.
  std::int32_t value = 0;
  ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_AUTO_WHITE_BALANCE, value), 0);
  // Steps count from the minimum of 2800. 4604 is 180.4 steps up and becomes 4600, 4605 is 180.5
  // steps and rounds up to 4610, and 6501 is clamped to the maximum of 6500.
  for (auto [written, stored] : {std::pair{4604, 4600}, {4605, 4610}, {6501, 6500}}) {
    value = written;
    ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_WHITE_BALANCE_TEMPERATURE, value), 0);
    EXPECT_EQ(value, stored) << written;
  }

  // Setting the auto mode and the value in one S_EXT_CTRLS: the mode in the same call counts.
  v4l2_ext_control both[2] = {};
  both[0].id = V4L2_CID_EXPOSURE_AUTO;
  both[0].value = 3;
  both[1].id = V4L2_CID_EXPOSURE_ABSOLUTE;
  both[1].value = 100;
  v4l2_ext_controls ext{};
  ext.which = V4L2_CTRL_WHICH_CUR_VAL;
  ext.count = 2;
  ext.controls = both;
  // The camera is in manual mode at this point, so the refusal can only come from the automatic
  // mode asked for in the same call.
  EXPECT_EQ(device.file->ioctl(VIDIOC_S_EXT_CTRLS, &ext), -EACCES);
  // An index equal to the count says that the check failed before anything was written, so neither
  // control has changed and the caller need not undo half a call.
  EXPECT_EQ(ext.error_idx, 2u);
  EXPECT_EQ(device.file->ioctl(VIDIOC_TRY_EXT_CTRLS, &ext), 0);  // trying checks no mode
  both[0].value = V4L2_EXPOSURE_MANUAL;
  EXPECT_EQ(device.file->ioctl(VIDIOC_S_EXT_CTRLS, &ext), 0);
  // Cleared so that the values compared below must have come from the read and are not those just
  // written.
  both[0].value = both[1].value = 0;
  ASSERT_EQ(device.file->ioctl(VIDIOC_G_EXT_CTRLS, &ext), 0);
  EXPECT_EQ(both[0].value, V4L2_EXPOSURE_MANUAL);
  EXPECT_EQ(both[1].value, 100);
  // Reads the defaults instead of the current values: automatic exposure, 3, and 250, although the
  // camera now stands at manual and 100.
  ext.which = V4L2_CTRL_WHICH_DEF_VAL;
  ASSERT_EQ(device.file->ioctl(VIDIOC_G_EXT_CTRLS, &ext), 0);
  EXPECT_EQ(both[0].value, 3);
  EXPECT_EQ(both[1].value, 250);
  ext.which = V4L2_CTRL_CLASS_CAMERA;  // the class of both, as v4l2-ctl asks
  ASSERT_EQ(device.file->ioctl(VIDIOC_G_EXT_CTRLS, &ext), 0);
  EXPECT_EQ(both[1].value, 100);
  ext.which = V4L2_CTRL_CLASS_USER;  // controls of another class
  EXPECT_EQ(device.file->ioctl(VIDIOC_G_EXT_CTRLS, &ext), -EINVAL);
}

TEST(CameraFile, JournalsStreamsControlWritesAndCloses) {
  // A writable array, because mkstemp replaces the X characters in place. Its descriptor is closed
  // at once, as the journal is given the path.
  char path[] = "/tmp/vdev-camera-journal-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  setJournal(path);
  auto state = makeState();
  {
    Device device(*state);
    std::int32_t value = 55;
    ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
    value = 1000;
    ASSERT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);  // clamped
    value = 2800;
    EXPECT_EQ(device.control(VIDIOC_S_CTRL, V4L2_CID_WHITE_BALANCE_TEMPERATURE, value), -EACCES);
    ASSERT_EQ(device.setFormat(V4L2_PIX_FMT_MJPEG, 320, 240), 0);
    ASSERT_EQ(device.setRate(1, 15), 0);
    ASSERT_EQ(device.request(1), 0);
    ASSERT_EQ(device.stream(true), 0);
    ASSERT_EQ(device.stream(false), 0);
    ASSERT_EQ(device.stream(false), 0);  // not streaming: nothing to tell
    ASSERT_EQ(device.stream(true), 0);
  }  // closed while streaming
  { Device idle(*state); }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The journal records what took effect: the clamped 100 instead of 1000, and no line for the
  // refused write or the second STREAMOFF. Format and rate show only as part of the streamon line.
  // Closing a streaming file writes streamoff before close, and the last close belongs to the idle
  // file, which never streamed.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"video0 ctrl saturation 55", "video0 ctrl saturation 100",
                                      "video0 streamon 320x240 MJPG 15", "video0 streamoff",
                                      "video0 streamon 320x240 MJPG 15", "video0 streamoff",
                                      "video0 close", "video0 close"}));
  ::unlink(path);
}

TEST(CameraFile, KeepsTheFormatSizeAndRateAcrossOpens) {
  auto state = makeState();
  {
    Device first(*state);
    ASSERT_EQ(first.setFormat(V4L2_PIX_FMT_MJPEG, 320, 240), 0);
    ASSERT_EQ(first.setRate(1, 15), 0);
    // A file open meanwhile sees the camera's format, not one of its own.
    Device meanwhile(*state);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(meanwhile.file->ioctl(VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_MJPEG);
  }
  // The next program, after the first closed, finds what it left.
  Device next(*state);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(next.file->ioctl(VIDIOC_G_FMT, &f), 0);
  EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(f.fmt.pix.width, 320u);
  EXPECT_EQ(f.fmt.pix.height, 240u);
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(next.file->ioctl(VIDIOC_G_PARM, &p), 0);
  EXPECT_EQ(p.parm.capture.timeperframe.denominator, 15u);
  // The rate is a field of the shared Camera itself, which is why it outlives the file that set
  // it.
  EXPECT_EQ(state->cameras[0].rate, 15u);
  // And streams it.
  ASSERT_EQ(next.request(1), 0);
  ASSERT_EQ(next.queue(0), 0);
  ASSERT_EQ(next.stream(true), 0);
  v4l2_buffer b;
  ASSERT_EQ(next.dequeue(b), 0);
  EXPECT_LE(b.bytesused, 320u * 240 * 2);
  // The buffer is sized for the size left by the first program, 320 x 240 x 2 = 153600 bytes, and
  // not for the camera's initial 640 x 480.
  EXPECT_EQ(b.length, 320u * 240 * 2);
  // A camera plugged in anew starts at its first format again.
  resetFormat(state->cameras[0]);
  EXPECT_EQ(state->cameras[0].fourcc, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(state->cameras[0].width, 640u);
  EXPECT_EQ(state->cameras[0].rate, 30u);
}

// Sizes per format and rates per size: YUYV at two sizes and 30 or 15 fps from the lists,
// with modes that add MJPG sizes, a rate at a listed size and a YUYV size of its own.
const char* const kCatalogue = R"({
  "index": 0, "formats": ["YUYV"], "sizes": [[640, 480], [320, 240]], "fps": [30, 15],
  "modes": [ { "format": "MJPG", "size": [1280, 720], "fps": [30, 15] },
             { "format": "MJPG", "size": [640, 480], "fps": [30] },
             { "format": "YUYV", "size": [320, 240], "fps": [5, 30] },
             { "format": "YUYV", "size": [1280, 720], "fps": [10] } ] })";

TEST(CameraFile, OffersSizesPerFormatAndRatesPerSize) {
  auto state = makeState(0, kCatalogue);
  Device device(*state);
  std::vector<std::uint32_t> formats;
  for (v4l2_fmtdesc f{.index = 0,
                    .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
                    .flags = 0,
                    .description = {},
                    .pixelformat = 0,
                    .mbus_code = 0,
                    .reserved = {}};
       device.file->ioctl(VIDIOC_ENUM_FMT, &f) == 0; ++f.index)
    formats.push_back(f.pixelformat);
  EXPECT_EQ(formats, (std::vector<std::uint32_t>{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}));

  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto sizesOf = [&](std::uint32_t fourcc) {
    Sizes sizes;
    v4l2_frmsizeenum s{};
    s.pixel_format = fourcc;
    for (; device.file->ioctl(VIDIOC_ENUM_FRAMESIZES, &s) == 0; ++s.index)
      sizes.emplace_back(s.discrete.width, s.discrete.height);
    return sizes;
  };
  // Sizes from the plain lists come first, then those that only a mode brings. The 320x240 mode
  // adds no second entry, as that size is already listed for YUYV.
  EXPECT_EQ(sizesOf(V4L2_PIX_FMT_YUYV), (Sizes{{640, 480}, {320, 240}, {1280, 720}}));
  EXPECT_EQ(sizesOf(V4L2_PIX_FMT_MJPEG), (Sizes{{1280, 720}, {640, 480}}));

  auto ratesOf = [&](std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint32_t> rates;
    v4l2_frmivalenum f{};
    f.pixel_format = fourcc;
    f.width = w;
    f.height = h;
    for (; device.file->ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &f) == 0; ++f.index)
      rates.push_back(f.discrete.denominator);
    return rates;
  };
  // The lists give 30 and 15, the mode adds 5 and 30. The 30 is already there and is not repeated,
  // so only 5 is appended.
  EXPECT_EQ(ratesOf(V4L2_PIX_FMT_YUYV, 320, 240), (std::vector<std::uint32_t>{30, 15, 5}));
  EXPECT_EQ(ratesOf(V4L2_PIX_FMT_YUYV, 1280, 720), (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(ratesOf(V4L2_PIX_FMT_MJPEG, 640, 480), (std::vector<std::uint32_t>{30}));
  // An unoffered pair of format and size is refused at index 0, so the result is empty; 320x240
  // exists for YUYV only.
  EXPECT_EQ(ratesOf(V4L2_PIX_FMT_MJPEG, 320, 240), (std::vector<std::uint32_t>{}));

  // S_FMT takes the nearest size of the format asked for, at that size's first rate;
  // S_PARM the nearest of that size's rates.
  struct Case {
    std::uint32_t fourcc, w, h;
    std::uint32_t gotW, gotH, rate;
    std::uint32_t askedFps, gotFps;
  };
  // Columns: what is asked, the size and first rate it settles on, then a rate asked and the one
  // given. In the first row MJPG has nothing as small as 320x240 and goes to 640x480, where 30 is
  // the only rate, so asking for 15 still gives 30. In the third, YUYV at 1280x720 has only 10.
  const Case cases[] = {
      {V4L2_PIX_FMT_MJPEG, 320, 240, 640, 480, 30, 15, 30},
      {V4L2_PIX_FMT_MJPEG, 1920, 1080, 1280, 720, 30, 15, 15},
      {V4L2_PIX_FMT_YUYV, 1920, 1080, 1280, 720, 10, 30, 10},
      {V4L2_PIX_FMT_YUYV, 320, 240, 320, 240, 30, 12, 15},
      {V4L2_PIX_FMT_YUYV, 320, 240, 320, 240, 30, 4, 5},
  };
  for (const Case& c : cases) {
    v4l2_format f{};
    ASSERT_EQ(device.setFormat(c.fourcc, c.w, c.h, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, c.gotW) << c.w << "x" << c.h;
    EXPECT_EQ(f.fmt.pix.height, c.gotH) << c.w << "x" << c.h;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(device.file->ioctl(VIDIOC_G_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, c.rate) << c.w << "x" << c.h;
    v4l2_fract got{};
    ASSERT_EQ(device.setRate(1, c.askedFps, &got), 0);
    EXPECT_EQ(got.denominator, c.gotFps) << c.w << "x" << c.h << " at " << c.askedFps;
  }

  // A camera of modes only starts at the first, and offers nothing else.
  auto only = makeState(0, R"({"index": 0, "modes": [
      {"format": "MJPG", "size": [1280, 720], "fps": [15, 30]}]})");
  // Mode entries do not count as formats of the plain lists, so this stays 0 although the camera
  // does offer MJPG.
  EXPECT_EQ(only->cameras[0].formatCount, 0u);
  Device single(*only);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(single.file->ioctl(VIDIOC_G_FMT, &f), 0);
  EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(f.fmt.pix.width, 1280u);
  ASSERT_EQ(single.setFormat(V4L2_PIX_FMT_YUYV, 640, 480, &f, VIDIOC_TRY_FMT), 0);
  EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(f.fmt.pix.width, 1280u);
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(single.file->ioctl(VIDIOC_G_PARM, &p), 0);
  // The first rate as written is the default, not the fastest: 15 stands before 30 in the JSON.
  EXPECT_EQ(p.parm.capture.timeperframe.denominator, 15u);
}

TEST(CameraFromJson, RefusesCataloguesThatMakeNoSense) {
  struct Case {
    const char* json;
    const char* field;
  };
  // Apart from malformed entries, these are clashes: a rate listed twice, the same format and size
  // in two modes, plain sizes and rates without a format to go with them, and a ninth rate for a
  // size that already has eight from the lists.
  const Case cases[] = {
      {R"({"modes": []})", "modes"},
      {R"({"modes": [{"format": "NV12", "size": [640, 480], "fps": [30]}]})", "modes[].format"},
      {R"({"modes": [{"format": "MJPG", "size": [641, 480], "fps": [30]}]})", "modes[].size"},
      {R"({"modes": [{"format": "MJPG", "fps": [30]}]})", "modes[].size"},
      {R"({"modes": [{"format": "MJPG", "size": [640, 480]}]})", "modes[].fps"},
      {R"({"modes": [{"format": "MJPG", "size": [640, 480], "fps": [30, 30]}]})", "modes[].fps"},
      {R"({"modes": [{"format": "MJPG", "size": [640, 480], "fps": [30]},
                     {"format": "MJPG", "size": [640, 480], "fps": [15]}]})",
       "modes[].size"},
      {R"({"sizes": [[640, 480]], "fps": [30],
           "modes": [{"format": "MJPG", "size": [640, 480], "fps": [30]}]})",
       "formats"},
      {R"({"formats": ["YUYV"], "sizes": [[640, 480]], "fps": [1, 2, 3, 4, 5, 6, 7, 8],
           "modes": [{"format": "YUYV", "size": [640, 480], "fps": [9]}]})",
       "modes[].fps"},
      {R"({"jitterMs": -1})", "jitterMs"},
      {R"({"jitterMs": "5"})", "jitterMs"},
  };
  for (const Case& c : cases) {
    Camera camera;
    const std::string error = cameraFromJson(nlohmann::json::parse(c.json), camera);
    // The message starts with the field, followed by a colon. If the JSON were accepted, the error
    // would be empty and match no field, so a missing refusal fails here as well.
    EXPECT_EQ(error.substr(0, error.find(':')), c.field) << c.json << " gave " << error;
  }
  Camera camera;
  // Fractions of a millisecond are allowed, since the jitter is kept in whole microseconds: 2.5 ms
  // becomes 2500.
  ASSERT_EQ(cameraFromJson(nlohmann::json::parse(R"({"jitterMs": 2.5})"), camera), "");
  EXPECT_EQ(camera.jitterUs, 2500u);
}

TEST(CameraFile, SpreadsFrameTimesByTheJitterWithoutReorderingThem) {
  struct Case {
    std::uint32_t fps, jitterMs;
    std::int64_t spreadNs;  // the most a frame may move: the jitter, below half a frame
  };
  // At 120 fps a frame lasts 8,333,333 ns. The first jitter, 3 ms, fits below half of that and is
  // used as it is. The second, 100 ms, is cut to (8,333,333 - 1) / 2 = 4,166,666 ns, so two
  // neighbours moved towards each other by the full amount close in by 8,333,332 ns and still keep
  // their order.
  const Case cases[] = {{120, 3, 3000000}, {120, 100, (kSecond / 120 - 1) / 2}};
  for (const Case& c : cases) {
    const std::string json = R"({"index": 0, "sizes": [[160, 120]], "fps": [)" +
                             std::to_string(c.fps) + R"(], "jitterMs": )" +
                             std::to_string(c.jitterMs) + "}";
    auto state = makeState(0, json.c_str());
    Device device(*state);
    ASSERT_EQ(device.setFormat(V4L2_PIX_FMT_YUYV, 160, 120), 0);
    ASSERT_EQ(device.request(4), 0);
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(device.queue(i), 0);
    const std::int64_t before = nowNs();
    ASSERT_EQ(device.stream(true), 0);
    const std::int64_t after = nowNs();
    // Starting from `before` makes the first comparison check that frame 0 is not moved ahead of
    // STREAMON, however large its jitter.
    std::int64_t last = before, most = 0;
    for (int n = 0; n < 24; ++n) {
      v4l2_buffer b;
      ASSERT_EQ(device.dequeue(b), 0);
      const std::int64_t stamp = b.timestamp.tv_sec * kSecond + b.timestamp.tv_usec * 1000;
      EXPECT_GT(stamp, last) << "frame " << b.sequence;
      EXPECT_GE(stamp, before);
      // Counted from the frame's own sequence number rather than from the loop, so the nominal
      // time stays right even if a frame were skipped. The true start is only known to lie between
      // `before` and `after`, hence the extra room in the upper bound below.
      const std::int64_t nominal = before + std::int64_t{b.sequence} * kSecond / c.fps;
      // STREAMON came at some time in [before, after]; timestamps are whole microseconds.
      EXPECT_GE(stamp - nominal, -c.spreadNs - 1000) << "frame " << b.sequence;
      EXPECT_LE(stamp - nominal, c.spreadNs + (after - before)) << "frame " << b.sequence;
      // Measured from the middle of the uncertain start, so the time STREAMON took does not pass
      // for jitter by itself.
      most = std::max(most, std::abs(stamp - nominal - (after - before) / 2));
      last = stamp;
      ASSERT_EQ(device.queue(b.index), 0);
    }
    // Without this, a camera that ignored jitterMs would meet all the bounds above. For 3 ms, at
    // least one of the 24 frames has to be more than 0.75 ms off its nominal time.
    EXPECT_GT(most, c.spreadNs / 4) << "no jitter seen at " << c.jitterMs << " ms";
  }
}

TEST(CameraFile, HoldsPriorityPerDevice) {
  auto state = makeState();
  auto first = std::make_unique<Device>(*state);
  Device second(*state);
  auto priorityOf = [](Device& d) {
    // Preset to a number that is no priority, so a call that wrote nothing would be noticed.
    std::uint32_t p = 99;
    EXPECT_EQ(d.file->ioctl(VIDIOC_G_PRIORITY, &p), 0);
    return p;
  };
  auto setPriority = [](Device& d, std::uint32_t p) {
    return d.file->ioctl(VIDIOC_S_PRIORITY, &p);
  };
  EXPECT_EQ(priorityOf(*first), static_cast<std::uint32_t>(V4L2_PRIORITY_DEFAULT));
  EXPECT_EQ(setPriority(*first, V4L2_PRIORITY_UNSET), -EINVAL);
  EXPECT_EQ(setPriority(*first, 4), -EINVAL);
  ASSERT_EQ(setPriority(*first, V4L2_PRIORITY_RECORD), 0);
  EXPECT_EQ(priorityOf(*first), static_cast<std::uint32_t>(V4L2_PRIORITY_RECORD));
  // VIDIOC_G_PRIORITY tells the highest priority held by any open file of the device, so the
  // second file sees what the first one set.
  EXPECT_EQ(priorityOf(second), static_cast<std::uint32_t>(V4L2_PRIORITY_RECORD));
  // The file below it may look, not change.
  EXPECT_EQ(setPriority(second, V4L2_PRIORITY_RECORD), -EBUSY);
  EXPECT_EQ(second.setFormat(V4L2_PIX_FMT_YUYV, 320, 240), -EBUSY);
  EXPECT_EQ(second.setRate(1, 15), -EBUSY);
  EXPECT_EQ(second.request(1), -EBUSY);
  std::int32_t value = 10;
  EXPECT_EQ(second.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), -EBUSY);
  EXPECT_EQ(second.control(VIDIOC_G_CTRL, V4L2_CID_SATURATION, value), 0);
  EXPECT_EQ(second.setFormat(V4L2_PIX_FMT_YUYV, 320, 240, nullptr, VIDIOC_TRY_FMT), 0);
  // The file that holds the highest priority is not held back by it.
  EXPECT_EQ(first->setFormat(V4L2_PIX_FMT_YUYV, 320, 240), 0);
  // Background is below everyone's default.
  ASSERT_EQ(setPriority(*first, V4L2_PRIORITY_BACKGROUND), 0);
  // With the first file lowered, the highest left is the second file's default, interactive. That
  // is above background, so now the first file is the one refused.
  EXPECT_EQ(priorityOf(second), static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE));
  EXPECT_EQ(first->setFormat(V4L2_PIX_FMT_YUYV, 320, 240), -EBUSY);
  // Closing the file gives its priority up.
  ASSERT_EQ(setPriority(second, V4L2_PRIORITY_RECORD), 0);
  Device third(*state);
  EXPECT_EQ(priorityOf(third), static_cast<std::uint32_t>(V4L2_PRIORITY_RECORD));
  // The second file has to step down first: while it holds the record priority, the third, being
  // lower, could not claim it, just as the second was refused earlier on.
  ASSERT_EQ(setPriority(second, V4L2_PRIORITY_INTERACTIVE), 0);
  ASSERT_EQ(setPriority(third, V4L2_PRIORITY_RECORD), 0);
  { Device gone(*state); }
  third.file.reset();
  EXPECT_EQ(priorityOf(second), static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE));
  // So does a process that died with it.
  state->cameras[0].files[kMaxOpenFiles - 1] = OpenFile{0x7ffffff0, 1, V4L2_PRIORITY_RECORD, 0};
  // The entry put into the last slot names a process id that no process can have, so it is not
  // counted, and the second file may change the format again.
  EXPECT_EQ(priorityOf(second), static_cast<std::uint32_t>(V4L2_PRIORITY_INTERACTIVE));
  EXPECT_EQ(second.setFormat(V4L2_PIX_FMT_YUYV, 160, 120), 0);
}

TEST(CameraFile, TellsControlChangesAsEvents) {
  auto state = makeState();
  // Nonblocking, so that VIDIOC_DQEVENT on an empty queue gives ENOENT instead of waiting for an
  // event that never comes.
  Device watcher(*state, true);
  Device writer(*state);
  auto subscribe = [&](std::uint32_t id, std::uint32_t flags,
                       std::uint32_t type = V4L2_EVENT_CTRL) {
    v4l2_event_subscription sub{};
    sub.type = type;
    sub.id = id;
    sub.flags = flags;
    return watcher.file->ioctl(VIDIOC_SUBSCRIBE_EVENT, &sub);
  };
  auto pri = [&] {
    // An exact comparison: POLLPRI alone is asked for, and no error bit may come with it although
    // this file never streams.
    std::int64_t wait = 0;
    return watcher.file->ready(POLLPRI, wait) == POLLPRI;
  };
  v4l2_event e{};
  EXPECT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), -ENOENT);
  EXPECT_EQ(subscribe(V4L2_CID_SATURATION, 0, V4L2_EVENT_VSYNC), -EINVAL);
  EXPECT_EQ(subscribe(V4L2_CID_BRIGHTNESS, 0), -EINVAL);  // not on this camera
  ASSERT_EQ(subscribe(V4L2_CID_USER_CLASS, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
  EXPECT_FALSE(pri());  // a class has no value to tell

  // The initial event: the control as it is.
  ASSERT_EQ(subscribe(V4L2_CID_SATURATION, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
  EXPECT_TRUE(pri());
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.type, static_cast<std::uint32_t>(V4L2_EVENT_CTRL));
  EXPECT_EQ(e.id, static_cast<std::uint32_t>(V4L2_CID_SATURATION));
  // The initial event marks both value and flags as changed, because the subscriber has seen
  // neither yet.
  EXPECT_EQ(e.u.ctrl.changes,
            static_cast<std::uint32_t>(V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
  EXPECT_EQ(e.u.ctrl.type, static_cast<std::uint32_t>(V4L2_CTRL_TYPE_INTEGER));
  EXPECT_EQ(e.u.ctrl.value, 60);
  EXPECT_EQ(e.u.ctrl.minimum, 0);
  EXPECT_EQ(e.u.ctrl.maximum, 100);
  EXPECT_EQ(e.u.ctrl.step, 1);
  EXPECT_EQ(e.u.ctrl.default_value, 60);
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_EQ(e.pending, 0u);
  EXPECT_LE(e.timestamp.tv_sec * kSecond + e.timestamp.tv_nsec, nowNs());
  EXPECT_FALSE(pri());
  ASSERT_EQ(subscribe(V4L2_CID_SATURATION, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
  EXPECT_FALSE(pri());  // subscribed already: no second initial event

  // Another file's writes: the later replaces the earlier, one event.
  std::int32_t value = 10;
  ASSERT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
  value = 20;
  ASSERT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
  EXPECT_TRUE(pri());
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.u.ctrl.changes, static_cast<std::uint32_t>(V4L2_EVENT_CTRL_CH_VALUE));
  EXPECT_EQ(e.u.ctrl.value, 20);
  // The initial event was number 0 and the two writes took 1 and 2. The write of 10 was replaced
  // before it was read but still used up its number, so the gap tells the reader that something
  // was merged.
  EXPECT_EQ(e.sequence, 2u);
  EXPECT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), -ENOENT);
  // Its own write is not told back to it, unless it asked for that.
  value = 30;
  ASSERT_EQ(watcher.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
  EXPECT_FALSE(pri());
  ASSERT_EQ(subscribe(V4L2_CID_AUTO_WHITE_BALANCE, V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK), 0);
  // The control already stands at 1. The event is expected all the same, so a write is told even
  // when it leaves the value as it was.
  value = 1;
  ASSERT_EQ(watcher.control(VIDIOC_S_CTRL, V4L2_CID_AUTO_WHITE_BALANCE, value), 0);
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.id, static_cast<std::uint32_t>(V4L2_CID_AUTO_WHITE_BALANCE));

  // A write while the initial event is pending merges into it.
  ASSERT_EQ(subscribe(V4L2_CID_EXPOSURE_AUTO, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
  value = V4L2_EXPOSURE_APERTURE_PRIORITY;
  ASSERT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_EXPOSURE_AUTO, value), 0);
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.id, static_cast<std::uint32_t>(V4L2_CID_EXPOSURE_AUTO));
  // The plain write would have marked only the value. The flags mark comes from the initial event
  // it was merged into, and nothing is left pending because there was just the one.
  EXPECT_EQ(e.u.ctrl.changes,
            static_cast<std::uint32_t>(V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
  EXPECT_EQ(e.pending, 0u);

  // Turning exposure to manual changes exposure_absolute's flags: told even to the writer.
  ASSERT_EQ(subscribe(V4L2_CID_EXPOSURE_ABSOLUTE, 0), 0);
  value = V4L2_EXPOSURE_MANUAL;
  // The watcher subscribed to exposure_auto without feedback, so its own write to that control
  // stays silent. What it is told is the consequence for another control, exposure_absolute
  // becoming active.
  ASSERT_EQ(watcher.control(VIDIOC_S_CTRL, V4L2_CID_EXPOSURE_AUTO, value), 0);
  value = 40;
  ASSERT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);  // in the order queued
  EXPECT_EQ(e.id, static_cast<std::uint32_t>(V4L2_CID_EXPOSURE_ABSOLUTE));
  EXPECT_EQ(e.u.ctrl.changes,
            static_cast<std::uint32_t>(V4L2_EVENT_CTRL_CH_FLAGS | V4L2_EVENT_CTRL_CH_VALUE));
  EXPECT_EQ(e.u.ctrl.flags, 0u);  // active now
  EXPECT_EQ(e.u.ctrl.value, 250);
  // `pending` counts the events still queued after this one, here the saturation change written
  // second.
  EXPECT_EQ(e.pending, 1u);
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);
  EXPECT_EQ(e.id, static_cast<std::uint32_t>(V4L2_CID_SATURATION));
  EXPECT_EQ(e.u.ctrl.value, 40);
  EXPECT_EQ(e.pending, 0u);

  // Unsubscribed: nothing more, and a blocking file waits for an event another writes.
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_SATURATION;
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_UNSUBSCRIBE_EVENT, &sub), 0);
  value = 50;
  ASSERT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, value), 0);
  EXPECT_FALSE(pri());
  ASSERT_EQ(subscribe(V4L2_CID_SATURATION, 0), 0);
  watcher.file->setNonblocking(false);
  // The delay gives the main thread time to be waiting in DQEVENT when the write comes. Should the
  // write win the race, the event is simply queued already and the test passes all the same.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::int32_t v = 55;
    EXPECT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_SATURATION, v), 0);
  });
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_DQEVENT, &e), 0);
  later.join();
  EXPECT_EQ(e.u.ctrl.value, 55);
  // This type drops all subscriptions of the file at once. exposure_absolute, subscribed above and
  // active since exposure went manual, serves to show that a write is no longer told.
  sub.type = V4L2_EVENT_ALL;
  ASSERT_EQ(watcher.file->ioctl(VIDIOC_UNSUBSCRIBE_EVENT, &sub), 0);
  value = 60;
  ASSERT_EQ(writer.control(VIDIOC_S_CTRL, V4L2_CID_EXPOSURE_ABSOLUTE, value), 0);
  EXPECT_FALSE(pri());
}

TEST(CameraFile, AnotherFilesBuffersCannotBeFreedOrTaken) {
  auto state = makeState();
  Device owner(*state);
  Device other(*state);
  ASSERT_EQ(other.request(0), 0);  // nobody's buffers: nothing to free
  ASSERT_EQ(owner.request(2), 0);
  EXPECT_EQ(other.request(0), -EBUSY);
  EXPECT_EQ(other.request(1), -EBUSY);
  ASSERT_EQ(owner.request(0), 0);
  EXPECT_EQ(other.request(1), 0);
  // The roles have changed: once the other file has buffers, the former owner cannot free them
  // either, even though it held the camera a moment ago.
  EXPECT_EQ(owner.request(0), -EBUSY);
}

TEST(CameraFile, ArgumentsAndEnumerationsAsTheV4l2CoreHandlesThem) {
  auto state = makeState();
  Device device(*state);
  // Reserved fields reach the caller zeroed; a failing call leaves the argument alone.
  v4l2_frmsizeenum s;
  // The struct is filled with ones first, so the zeros found afterwards in the reserved fields
  // must have been written by the call.
  std::memset(&s, 0xff, sizeof s);
  s.index = 0;
  s.pixel_format = V4L2_PIX_FMT_YUYV;
  ASSERT_EQ(device.file->ioctl(VIDIOC_ENUM_FRAMESIZES, &s), 0);
  EXPECT_EQ(s.reserved[0], 0u);
  EXPECT_EQ(s.reserved[1], 0u);
  v4l2_frmivalenum f;
  std::memset(&f, 0xff, sizeof f);
  f.index = 0;
  f.pixel_format = V4L2_PIX_FMT_YUYV;
  f.width = 640;
  f.height = 480;
  ASSERT_EQ(device.file->ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &f), 0);
  EXPECT_EQ(f.reserved[0], 0u);
  v4l2_querymenu m;
  std::memset(&m, 0x5a, sizeof m);
  m.id = V4L2_CID_EXPOSURE_AUTO;
  m.index = 0;  // not an item of this camera's
  EXPECT_EQ(device.file->ioctl(VIDIOC_QUERYMENU, &m), -EINVAL);
  // The name still has the fill pattern, so the failing call copied nothing back, not even a
  // cleared struct.
  EXPECT_EQ(m.name[0], 0x5a);

  // NEXT_COMPOUND: no compound controls; with NEXT_CTRL the plain ones, once.
  auto listed = [&](std::uint32_t flags) {
    std::vector<std::uint32_t> ids;
    v4l2_query_ext_ctrl q{};
    // Putting the flags back onto the id just found asks for the next one after it, and the loop
    // ends when there is none.
    for (q.id = flags; device.file->ioctl(VIDIOC_QUERY_EXT_CTRL, &q) == 0; q.id |= flags)
      ids.push_back(q.id);
    return ids;
  };
  EXPECT_EQ(listed(V4L2_CTRL_FLAG_NEXT_COMPOUND), std::vector<std::uint32_t>{});
  const auto plain = listed(V4L2_CTRL_FLAG_NEXT_CTRL);
  // Five controls from the JSON and the headings of the two classes they belong to.
  EXPECT_EQ(plain.size(), 7u);
  EXPECT_EQ(listed(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND), plain);
  v4l2_queryctrl q;
  // Saturation exists, but with this flag the query asks for the next compound control above it,
  // and there is none.
  EXPECT_EQ(device.query(V4L2_CID_SATURATION | V4L2_CTRL_FLAG_NEXT_COMPOUND, q), -EINVAL);

  // A class is read-only to TRY_EXT_CTRLS as well.
  v4l2_ext_control one{};
  one.id = V4L2_CID_CAMERA_CLASS;
  v4l2_ext_controls ext{};
  ext.count = 1;
  ext.controls = &one;
  EXPECT_EQ(device.file->ioctl(VIDIOC_TRY_EXT_CTRLS, &ext), -EACCES);
  // Here the index names the control at fault. That differs from VIDIOC_S_EXT_CTRLS, which above
  // reported the count when its check failed.
  EXPECT_EQ(ext.error_idx, 0u);
}

TEST(CameraFromJson, FillsTheCameraAndNamesTheWrongField) {
  Camera camera;
  // A value unlike the 0 in the JSON, to show that the parser leaves the index to its caller.
  camera.index = 4;
  ASSERT_EQ(cameraFromJson(nlohmann::json::parse(kCamera), camera), "");
  EXPECT_EQ(camera.index, 4);
  EXPECT_STREQ(camera.name, "Virtual Camera");
  EXPECT_EQ(camera.formatCount, 2u);
  EXPECT_EQ(camera.formats[1], V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(camera.sizeCount, 3u);
  EXPECT_EQ(camera.sizes[2][0], 160u);
  EXPECT_EQ(camera.rateCount, 3u);
  EXPECT_EQ(camera.rates[2], 5u);
  ASSERT_EQ(camera.stepCount, 3u);
  EXPECT_EQ(camera.steps[1].value, 20);
  EXPECT_TRUE(camera.steps[2].unplug);
  ASSERT_EQ(camera.controlCount, 5u);
  // Looked up by id, so the test does not depend on the order in which the controls are stored.
  const Control* exposure = nullptr;
  for (const Control& c : camera.controls)
    if (c.id == V4L2_CID_EXPOSURE_ABSOLUTE) exposure = &c;
  ASSERT_NE(exposure, nullptr);
  EXPECT_STREQ(exposure->name, "exposure_absolute");
  EXPECT_EQ(exposure->minimum, 3);
  EXPECT_EQ(exposure->maximum, 2047);
  EXPECT_EQ(exposure->defaultValue, 250);

  struct Case {
    const char* json;
    const char* field;
  };
  // Among the refusals: a step without a time, a level above 255, a bare number for a control that
  // needs a range, a start value outside its own range, a name that does not fit the 32 bytes of
  // V4L2's card field, numbers where true or false is wanted, and a step with both an image and a
  // level.
  const Case cases[] = {
      {R"({"formats": ["NV12"]})", "formats"},
      {R"({"sizes": [[640]]})", "sizes"},
      {R"({"fps": [0]})", "fps"},
      {R"({"frames": [{"value": 3}]})", "frames[].at"},
      {R"({"frames": [{"at": 1, "value": 300}]})", "frames[].value"},
      {R"({"controls": {"zoom": 1}})", "controls.zoom"},
      {R"({"controls": {"exposure_auto": 0}})", "controls.exposure_auto"},
      {R"({"controls": {"saturation": 5}})", "controls.saturation"},
      {R"({"controls": {"saturation": {"min": 0, "max": 9, "value": 10}}})",
       "controls.saturation.value"},
      {R"({"name": "a name far too long for the card field of V4L2"})", "name"},
      {R"({"busy": 1})", "busy"},
      {R"({"huffman": 0})", "huffman"},
      {R"({"permission": "none"})", "permission"},
      {R"({"frames": [{"at": 0, "image": 3}]})", "frames[].image"},
      {R"({"frames": [{"at": 0, "image": ""}]})", "frames[].image"},
      {R"({"frames": [{"at": 0, "image": "a.ppm", "value": 3}]})", "frames[].image"},
  };
  for (const Case& c : cases) {
    const std::string error = cameraFromJson(nlohmann::json::parse(c.json), camera);
    EXPECT_EQ(error.substr(0, error.find(':')), c.field) << c.json << " gave " << error;
  }
}

}  // namespace
}  // namespace vdev
