// The state of the virtual devices, shared by every process that runs under solmira-vdev:
// a file of fixed layout that the supervisor fills from DEVICES.json and each process maps.
// What one process does to a device (a level set, a control changed, a stream started) is
// what the next one sees, as with real hardware. Only plain data lives here.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace vdev {

inline constexpr std::uint32_t kMagic = 0x56444556;  // "VDEV"
inline constexpr std::uint32_t kVersion = 1;

inline constexpr int kMaxBuses = 16;
inline constexpr int kMaxVcp = 8;
inline constexpr int kMaxBacklights = 8;
inline constexpr int kMaxCameras = 8;
inline constexpr int kMaxFormats = 4;
inline constexpr int kMaxSizes = 8;
inline constexpr int kMaxRates = 8;
inline constexpr int kMaxSteps = 32;
inline constexpr int kMaxControls = 16;
inline constexpr int kNameSize = 32;
inline constexpr int kPathSize = 512;
inline constexpr int kMaxModes = 48;
inline constexpr int kMaxOpenFiles = 16;
inline constexpr int kMaxSubscriptions = 32;
inline constexpr int kMaxEdidBlocks = 8;
inline constexpr int kMaxRequest = 40;  // the longest DDC/CI message a host writes

// How a monitor's DDC/CI goes wrong ("ddc.fault").
enum class Fault : std::uint32_t {
  none,
  nak,          // no acknowledge at 0x37
  noReply,      // acknowledges, never answers (the bus reads 0xFF)
  badChecksum,  // answers with a wrong checksum
  unsupported,  // answers "unsupported VCP code" for 0x10
  flaky,        // every other exchange fails
  // every `faultEvery`-th reply has a wrong checksum
  intermittent,
  // the first `faultEvery` requests after the devices came up go unanswered (the Null message)
  slowStart,
};

struct Vcp {
  std::uint8_t code = 0;
  std::uint16_t current = 0;
  std::uint16_t maximum = 0;
};

// /dev/i2c-<number>: the DDC channel of one connector, with the monitor behind it.
struct Bus {
  std::int32_t number = -1;
  std::uint8_t hasEdid = 0;  // the monitor answers at 0x50
  std::uint8_t hasDdc = 0;   // the monitor answers at 0x37
  std::uint8_t edid[kMaxEdidBlocks * 128] = {};
  Vcp vcp[kMaxVcp];
  std::uint32_t vcpCount = 0;
  std::uint32_t replyDelayMs = 0;
  Fault fault = Fault::none;
  // The monitor's side of the conversation, kept across processes like a monitor keeps it.
  std::uint64_t exchanges = 0;  // I2C transactions seen, for `flaky`
  std::int64_t requestNs = 0;   // when the current request was first written (CLOCK_MONOTONIC)
  std::uint8_t reply[64] = {};  // what a read at 0x37 returns next
  std::uint32_t replyLength = 0;
  std::uint8_t edidOffset = 0;  // the 0x50 read pointer
  std::uint8_t segment = 0;     // the 0x30 segment pointer
  // The EDID's length in `edid` (128 per block); how the monitor's DDC/CI behaves.
  std::uint32_t edidLength = 0;
  std::uint32_t setRecoveryMs = 0;  // after a Set VCP, requests go unanswered this long
  std::uint32_t faultEvery = 5;     // the period of `intermittent`, the length of `slowStart`
  std::uint8_t denied = 0;          // opening the node fails with EACCES unless root
  std::uint64_t replies = 0;        // replies prepared, for `intermittent`
  std::int64_t setNs = 0;           // when the last Set VCP was taken (0: none yet)
  std::uint8_t silent = 0;          // the last request went unanswered: reads give idle bytes
  // The request the prepared reply answers: the same bytes written again before the reply
  // is read are a retry of it, not a new request.
  std::uint8_t request[kMaxRequest] = {};
  std::uint32_t requestLength = 0;
  // Brightness levels set at the monitor itself (its buttons, another program on another
  // machine): from `atMs` after the devices came up (`upNs`), VCP 0x10 is `level`. Each is
  // taken in when the first request after its time arrives.
  struct LevelChange {
    std::uint32_t atMs = 0;
    std::uint16_t level = 0;
  };
  LevelChange changes[kMaxSteps];
  std::uint32_t changeCount = 0;
  std::uint32_t changesTaken = 0;
  std::int64_t upNs = 0;
};

// /sys/class/backlight/<name>; its level is the brightness file itself.
struct Backlight {
  char name[kNameSize] = {};
  std::uint32_t maximum = 0;
  std::uint8_t writable = 1;  // 0: opening brightness for writing fails with EACCES
  // The level the file holds as far as the journal goes: set up from "current", then each
  // level journalled. What a write left in the file that is not this level is a write not
  // yet journalled (made where no interposed call saw it).
  std::uint32_t level = 0;
};

// One V4L2 control ("controls" in DEVICES.json).
struct Control {
  std::uint32_t id = 0;    // V4L2_CID_*
  std::uint32_t type = 0;  // V4L2_CTRL_TYPE_*
  std::int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0, value = 0;
  std::uint64_t menuMask = 0;  // menu controls: which items exist (bit n: item n)
  char name[kNameSize] = {};   // its journal name: "exposure_absolute"
};

// A step of the scripted light: from `at` seconds after the devices came up, frames have
// level `value`, or show the picture of `image`; or the camera is unplugged then.
struct Step {
  double at = 0;
  std::int32_t value = 0;
  std::uint8_t unplug = 0;
  // A binary PPM, its absolute path ("" for none); each process reads it for itself.
  char image[kPathSize] = {};
};

// One format at one size with the rates it offers there: an entry of the camera's
// catalogue, as a UVC camera describes its frames per format and intervals per frame.
struct Mode {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t rates[kMaxRates] = {};  // frames per second, the first the default
  std::uint32_t rateCount = 0;
};

// An open file of a camera as the V4L2 core keeps it (its v4l2_fh): the priority it holds
// and the count of the events queued to it. Kept here because another process's control
// write queues events to it.
struct OpenFile {
  std::int32_t pid = 0;  // 0: a free slot
  std::uint64_t file = 0;
  std::uint32_t priority = 0;  // V4L2_PRIORITY_*
  std::uint32_t sequence = 0;  // events queued to it so far: the next one's sequence
};

// A control event subscription of an open file with the event it has pending: one at most,
// a newer change replacing it with the changes merged, as for the core's control events.
struct Subscription {
  std::int32_t pid = 0;  // 0: a free slot
  std::uint64_t file = 0;
  std::uint32_t id = 0;       // the control (or its class)
  std::uint32_t flags = 0;    // V4L2_EVENT_SUB_FL_*
  std::uint32_t changes = 0;  // V4L2_EVENT_CTRL_CH_* of the pending event; 0: none pending
  std::int32_t value = 0;     // the control's value and flags when it was queued
  std::uint32_t controlFlags = 0;
  std::uint32_t sequence = 0;
  std::int64_t queuedNs = 0;
};

// /dev/video<index>.
struct Camera {
  std::int32_t index = -1;
  char name[kNameSize] = {};
  std::uint32_t formats[kMaxFormats] = {};  // fourcc, in the order offered
  std::uint32_t formatCount = 0;
  std::uint32_t sizes[kMaxSizes][2] = {};  // width, height; every format offers every size
  std::uint32_t sizeCount = 0;
  std::uint32_t rates[kMaxRates] = {};  // frames per second offered, every size offers them
  std::uint32_t rateCount = 0;          // (these three as given; `modes` holds them as offered)
  Step steps[kMaxSteps];
  std::uint32_t stepCount = 0;
  Control controls[kMaxControls];
  std::uint32_t controlCount = 0;
  std::uint8_t busy = 0;       // another program streams: S_FMT, REQBUFS, STREAMON give EBUSY
  std::uint8_t unplugged = 0;  // gone: every call on an open file gives ENODEV
  std::uint8_t denied = 0;     // opening the node fails with EACCES unless root
  // The open file that has buffers or streams (the process and its file number), if any.
  std::int32_t ownerPid = 0;
  std::uint64_t ownerFile = 0;
  std::uint8_t huffman = 1;  // 0: MJPEG frames leave out their Huffman tables (DHT)
  // The catalogue the formats, sizes and intervals are enumerated and negotiated from:
  // "formats" x "sizes" x "fps" and the "modes" of DEVICES.json together.
  Mode modes[kMaxModes];
  std::uint32_t modeCount = 0;
  // The format, size and rate set last, by any program: the device's, as uvcvideo keeps
  // them across opens.
  std::uint32_t fourcc = 0, width = 0, height = 0, rate = 0;
  std::uint32_t jitterUs = 0;  // each frame comes up to this much before or after its time
  OpenFile files[kMaxOpenFiles];
  Subscription subscriptions[kMaxSubscriptions];
};

struct State {
  std::uint32_t magic = kMagic;
  std::uint32_t version = kVersion;
  pthread_mutex_t lock;      // process-shared and robust; see Locked
  std::int64_t startNs = 0;  // CLOCK_MONOTONIC when the devices came up
  Bus buses[kMaxBuses];
  std::uint32_t busCount = 0;
  Backlight backlights[kMaxBacklights];
  std::uint32_t backlightCount = 0;
  Camera cameras[kMaxCameras];
  std::uint32_t cameraCount = 0;
  std::uint8_t i2cDev = 1;  // 0: the i2c-dev module is not loaded (no /dev/i2c-*)
};

}  // namespace vdev
