// The capture kit: cameras by device number (0 to 19), each opened at the offered frame
// size nearest a request and capturing in the background, frames handed over through a
// new-frame query and a copy, camera properties by value or by a percentage of their
// range, stop, restart and the camera's settings.
//
// The kit itself is platform-free. Each OS camera API is one CaptureBackend (sim, V4L2,
// DirectShow) that lists devices and opens sessions. The kit owns the capture thread: it
// pulls a session's frames (wait, acquire, release) and wakes the wait to stop it, so
// there is one capture loop and one stop path. A session whose OS API calls back on a
// thread of its own (DirectShow's sample grabber) pushes its frames to the kit instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The kit handles device numbers 0 to kCaptureDevices - 1.
inline constexpr int kCaptureDevices = 20;

// Camera properties come in two groups, numbered as DirectShow numbers them: the video
// processing amplifier (IAMVideoProcAmp) and the camera control (IAMCameraControl).
enum class PropertyGroup { videoProcAmp, cameraControl };

namespace videoProcAmp {
inline constexpr std::int32_t kBrightness = 0;
inline constexpr std::int32_t kContrast = 1;
inline constexpr std::int32_t kHue = 2;
inline constexpr std::int32_t kSaturation = 3;
inline constexpr std::int32_t kSharpness = 4;
inline constexpr std::int32_t kGamma = 5;
inline constexpr std::int32_t kColorEnable = 6;
inline constexpr std::int32_t kWhiteBalance = 7;
inline constexpr std::int32_t kBacklightCompensation = 8;
inline constexpr std::int32_t kGain = 9;
}  // namespace videoProcAmp

namespace cameraControl {
inline constexpr std::int32_t kPan = 0;
inline constexpr std::int32_t kTilt = 1;
inline constexpr std::int32_t kRoll = 2;
inline constexpr std::int32_t kZoom = 3;
inline constexpr std::int32_t kExposure = 4;
inline constexpr std::int32_t kIris = 5;
inline constexpr std::int32_t kFocus = 6;
}  // namespace cameraControl

// Property flags, the same values for both groups.
inline constexpr std::int32_t kPropertyAuto = 1;
inline constexpr std::int32_t kPropertyManual = 2;

// What a camera reports about one property.
struct PropertyRange {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t delta = 0;  // stepping
  std::int32_t defaultValue = 0;
  std::int32_t capsFlags = 0;  // kPropertyAuto and/or kPropertyManual
};

// One frame as a backend has it: 24 bits per pixel, rows `stride` bytes apart.
enum class ChannelOrder { rgb, bgr };
enum class RowOrder { topDown, bottomUp };

struct FrameView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  ChannelOrder channels = ChannelOrder::bgr;
  RowOrder rows = RowOrder::bottomUp;
};

// Where a pushing session delivers its frames, on its own thread; one session delivers
// from one thread at a time. The kit's capture thread hands pulled frames to the same place.
class FrameSink {
 public:
  virtual void deliver(const FrameView& frame) = 0;

 protected:
  ~FrameSink() = default;
};

struct OpenRequest {
  int width = 0;
  int height = 0;
  std::int64_t frameTime = 0;  // in 100 ns units; 0 leaves the camera at its own rate
};

enum class OpenStatus { opened, noDevice, busy, failed };

// How a pulled session's wait for a frame ended.
enum class Wait {
  frame,  // a frame is ready for acquire()
  woken,  // wake() was called
  lost,   // the camera delivers no more frames (unplugged, failed); every later wait says so
};

// One setting as the camera keeps it, in the backend's own terms: for V4L2 a control's id
// and value, for the two property groups the group and property (`id` is group << 16 |
// property) with the value and its flags. A record of a camera's own values is a list of
// these.
struct CameraValue {
  std::uint32_t id = 0;
  std::int32_t value = 0;
  std::int32_t flags = 0;
};

// One open camera. Destroying it stops it (a pushing session joins its threads before it
// returns) and releases the camera.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;

  // The frame size it was opened at.
  virtual int width() const = 0;
  virtual int height() const = 0;

  // Whether the session delivers its frames to a sink from a thread of its own instead of
  // being pulled by the kit's capture thread.
  virtual bool pushes() const { return false; }

  // Begins streaming width() × height() frames. A pushing session delivers them to `sink`
  // from then on; a pulled one makes them ready for the calls below. Clears a pending wake.
  virtual bool start(FrameSink& sink) = 0;

  // Stops and opens the camera again with the same size, frame time and format, then goes
  // on streaming (a pushing session to the same sink). False when it could not; it then
  // delivers nothing. The kit's capture thread is not running meanwhile. Clears a pending
  // wake.
  virtual bool restart() = 0;

  // Pulling, on the kit's capture thread (a pushing session has none of this).
  // Sleeps until a frame is ready, wake() is called or the camera is lost; no timeout.
  virtual Wait waitFrame() { return Wait::lost; }
  // The ready frame, valid until release(). False when none was there after all (a camera
  // found lost then says so at the next wait); release() is then not called.
  virtual bool acquire(FrameView& frame) {
    (void)frame;
    return false;
  }
  // Gives the acquired frame's buffer back to the camera.
  virtual void release() {}
  // From any thread: ends the waitFrame() in progress, or the next one if none is.
  virtual void wake() {}

  // Properties and settings, from the kit's caller while the capture thread pulls.
  // Whether the camera has the interface of this group at all.
  virtual bool hasGroup(PropertyGroup group) = 0;
  virtual bool getRange(PropertyGroup group, std::int32_t property, PropertyRange& range) = 0;
  virtual bool get(PropertyGroup group, std::int32_t property, std::int32_t& value,
                   std::int32_t& flags) = 0;
  // False when the camera refused the value.
  virtual bool set(PropertyGroup group, std::int32_t property, std::int32_t value,
                   std::int32_t flags) = 0;

  // Shows the camera's own settings, without blocking the caller for long.
  virtual void showSettings() = 0;

  // What tells this camera from others, the same across opens, runs and device numbers
  // (V4L2: bus, card name and serial; DirectShow: the device path; sim: the scenario and
  // the camera's index). Empty when the backend can tell none.
  virtual std::string identity() const { return {}; }

  // The present value of every setting that set() may change, beneath the properties
  // (V4L2: the colour effect, saturation and automatic modes as well), in the order
  // writeValues() puts them back. By default every property of both groups that get()
  // reads.
  virtual std::vector<CameraValue> values();
  // Puts back what values() gave, for a camera in whatever state a former run left it.
  // False when the camera refused one of them; the others are still written.
  virtual bool writeValues(const std::vector<CameraValue>& values);
};

// The unit in which a camera reports cameraControl::kExposure: DirectShow's log2 of
// seconds, V4L2's exposure_absolute in 100 µs, or none the kit can turn into a time.
enum class ExposureUnit { none, log2Seconds, hundredMicroseconds };

// An exposure value in seconds; none for a unit of none or a time of 0 or less.
std::optional<double> exposureSeconds(std::int32_t value, ExposureUnit unit);

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // A short name for the kit's start-up line: "sim", "V4L2", "DirectShow".
  virtual const char* name() const = 0;

  // How this API's cameras report their exposure.
  virtual ExposureUnit exposureUnit() const { return ExposureUnit::none; }

  // The friendly names of the video-capture devices, in the system's order; the index in
  // this list is the device number.
  virtual std::vector<std::string> listDevices() = 0;

  // Opens device `device` at the offered size nearest to the request. Returns null and
  // says why in `status` when it cannot; a backend may print the OS reason itself.
  virtual std::unique_ptr<CaptureSession> open(int device, const OpenRequest& request,
                                               OpenStatus& status) = 0;
};

class CaptureKit {
 public:
  // Reporting is on from the start; the start-up line waits for announce(). With
  // `recordPrefix`, each camera with an identity has a record of its own values in the
  // file <recordPrefix><16 hex digits of a hash of its identity>: written (durably, in one
  // step) before the kit first changes the camera, removed once stop() has put every change
  // back. A record found at set-up is a former run's that did not end cleanly: its values
  // are put back at once and taken as the camera's own. One that cannot be read is said in
  // one line on stderr and left as it is.
  explicit CaptureKit(CaptureBackend& backend,
                      std::optional<std::string> recordPrefix = std::nullopt);
  // Stops every camera that is set up, putting back what the kit changed on it.
  ~CaptureKit();
  CaptureKit(const CaptureKit&) = delete;
  CaptureKit& operator=(const CaptureKit&) = delete;

  // Prints the kit's start-up line: its backend and the device numbers it takes. Apart
  // from the constructor, so that a run that only answers a question (help, version,
  // the monitor list) prints no line of the kit's.
  void announce();

  // Lists the devices, with their numbers and names and then their count when `print` is
  // set. Returns the count.
  int listDevices(bool print);

  // Switches the kit's own progress and error lines on or off.
  void setReporting(bool on);

  // Frames per second asked for when `device` is set up. Ignored for a camera that is
  // already set up and for device numbers outside 0..19.
  void setIdealFrameRate(int device, int framesPerSecond);

  // Opens the camera at the offered size nearest to width × height and starts capturing
  // in the background. False for a device number outside 0..19, a missing camera, one in
  // use, or one already set up.
  bool setUp(int device, int width, int height);
  bool isSetUp(int device) const;

  // The frame size of a set-up camera; 0 otherwise.
  int frameWidth(int device) const;
  int frameHeight(int device) const;
  std::size_t frameBytes(int device) const;  // width × height × 3

  // True when a frame has arrived since the last copy. Does not consume it.
  bool hasNewFrame(int device);

  // Copies the waiting frame into `buffer` as blue, green, red per pixel with rows bottom-up
  // (a 24-bit DIB's layout), or with red and blue swapped and/or rows top-down, and marks
  // it consumed. Waits at most one second for a frame. Writes nothing and returns false
  // when no frame came, the device is not set up, or the frame does not fit in `capacity`.
  bool copyFrame(int device, std::uint8_t* buffer, std::size_t capacity, bool swapRedBlue,
                 bool flipVertically);

  // Sets a property by value (or to its default). False when the device is not set up or
  // the camera has no interface of that group; true otherwise, also when the camera
  // refuses the value. The first set of each property remembers the value it replaces.
  bool setVideoProcAmp(int device, std::int32_t property, std::int32_t value, std::int32_t flags,
                       bool useDefault);
  bool setCameraControl(int device, std::int32_t property, std::int32_t value, std::int32_t flags,
                        bool useDefault);

  // Sets a property to `percent` (0..1) of its range (see percentageValue). False, and
  // nothing set, when the device is not set up, the camera has no such property or its
  // range gives no value.
  bool setVideoProcAmpByPercent(int device, std::int32_t property, float percent,
                                std::int32_t flags);
  bool setCameraControlByPercent(int device, std::int32_t property, float percent,
                                 std::int32_t flags);

  // The exposure time the camera reports using now, in seconds, and its gain as a factor
  // (the gain property's value, counted as 1 when below 1, or 1 without one). None for
  // the exposure when the device is not set up or reports none.
  std::optional<double> exposureSeconds(int device);
  double gainFactor(int device);

  // Puts back every property the kit changed, then stops and releases the camera; the
  // device counts as not set up afterwards.
  void stop(int device);

  // Stops a set-up camera and opens it again with the same size, frame rate and format.
  // Does nothing for a device that is not set up.
  bool restart(int device);

  // Shows the camera's settings. Does nothing for a device that is not set up.
  void showSettingsDialog(int device);

 private:
  struct Device;

  Device* setUpDevice(int device) const;
  bool setProperty(int device, PropertyGroup group, std::int32_t property, std::int32_t value,
                   std::int32_t flags, bool useDefault);
  bool setPropertyByPercent(int device, PropertyGroup group, std::int32_t property, float percent,
                            std::int32_t flags);
  // Whether every property went back.
  bool putBack(Device& d);
  void openRecord(int device, Device& d);
  void keepRecord(Device& d);

  CaptureBackend& m_backend;
  std::unique_ptr<Device[]> m_devices;
  bool m_reporting = true;
  std::optional<std::string> m_recordPrefix;
  std::set<std::string> m_recordsReported;  // the records whose failure was said
};

// The value a percentage of a property's range gives: the percentage clamped to 0..1,
// minimum + range × percent truncated toward zero, then the minimum or maximum for a
// two-valued property (range equal to the delta), else moved to a multiple of the delta
// (counted from 0, a remainder of half the delta or more going up). None for a range of 0
// or less or a delta of 0.
std::optional<std::int32_t> percentageValue(std::int32_t min, std::int32_t max, std::int32_t delta,
                                            float percent);

// The size among `sizes` nearest to width × height: least |Δwidth| + |Δheight|, the
// smaller area on a tie, the earlier entry after that. {0, 0} for no sizes.
std::pair<int, int> nearestSize(std::span<const std::pair<int, int>> sizes, int width, int height);

}  // namespace platform
