// The platform-free half of the capture kit: the device table, the capture thread that
// pulls a session's frames, the frame hand-over between it (or a pushing session's own
// thread) and the caller, the memory of changed properties, and the percentage rule.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "platform/capture/capture.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace platform {
namespace {

const char* groupName(PropertyGroup group) {
  return group == PropertyGroup::videoProcAmp ? "video proc amp" : "camera control";
}

std::int32_t saturate(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Copies one row of `width` pixels, swapping the first and third byte of each when asked.
void copyRow(std::uint8_t* to, const std::uint8_t* from, int width, bool swap) {
  if (!swap) {
    std::memcpy(to, from, static_cast<std::size_t>(width) * 3);
    return;
  }
  for (int x = 0; x < width; ++x, to += 3, from += 3) {
    to[0] = from[2];
    to[1] = from[1];
    to[2] = from[0];
  }
}

// The record of a camera's own values: a first line that says what the file is, the
// camera's identity, then one setting a line (id, value, flags, in decimal).
constexpr const char* kRecordHeader = "solmira camera record 1";
constexpr std::size_t kRecordLimit = 64 * 1024;
constexpr std::size_t kMostRecordValues = 1024;

// An identity fit for one line of the record.
std::string oneLine(const std::string& identity) {
  std::string line = identity;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

// The record's file name part for an identity: 64-bit FNV-1a, in hex. The identity in the
// file itself tells two cameras apart that the names would not.
std::string recordName(const std::string& identity) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : identity) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

std::string formatRecord(const std::string& identity, const std::vector<CameraValue>& values) {
  std::string text = std::string(kRecordHeader) + "\nidentity " + oneLine(identity) + "\n";
  for (const CameraValue& v : values)
    text +=
        std::to_string(v.id) + " " + std::to_string(v.value) + " " + std::to_string(v.flags) + "\n";
  return text;
}

// One decimal number that fits in [min, max].
bool number(const std::string& field, long long min, long long max, long long& out) {
  if (field.empty() || field.size() > 12) return false;
  std::size_t at = field[0] == '-' ? 1 : 0;
  if (at == field.size()) return false;
  long long v = 0;
  for (; at < field.size(); ++at) {
    if (field[at] < '0' || field[at] > '9') return false;
    v = v * 10 + (field[at] - '0');
  }
  if (field[0] == '-') v = -v;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// The values of a record of `identity`; false with the reason when the text is none.
bool parseRecord(const std::string& text, const std::string& identity,
                 std::vector<CameraValue>& values, std::string& error) {
  values.clear();
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) {
      error = "it ends in the middle of a line";
      return false;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kRecordHeader || lines[1].rfind("identity ", 0) != 0) {
    error = "not a camera record";
    return false;
  }
  if (lines[1].substr(9) != oneLine(identity)) {
    error = "the record of another camera";
    return false;
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    long long id = 0, value = 0, flags = 0;
    if (b == std::string::npos || values.size() >= kMostRecordValues ||
        !number(line.substr(0, a), 0, std::numeric_limits<std::uint32_t>::max(), id) ||
        !number(line.substr(a + 1, b - a - 1), std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::max(), value) ||
        !number(line.substr(b + 1), std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::max(), flags)) {
      error = "line " + std::to_string(i + 1) + " is not a setting";
      return false;
    }
    values.push_back({static_cast<std::uint32_t>(id), static_cast<std::int32_t>(value),
                      static_cast<std::int32_t>(flags)});
  }
  return true;
}

constexpr std::int32_t kGroupProperties[2] = {10, 7};  // video proc amp 0..9, camera control 0..6

}  // namespace

std::vector<CameraValue> CaptureSession::values() {
  std::vector<CameraValue> found;
  for (const PropertyGroup group : {PropertyGroup::videoProcAmp, PropertyGroup::cameraControl}) {
    if (!hasGroup(group)) continue;
    const std::uint32_t g = group == PropertyGroup::videoProcAmp ? 0 : 1;
    for (std::int32_t property = 0; property < kGroupProperties[g]; ++property) {
      std::int32_t value = 0, flags = 0;
      if (get(group, property, value, flags))
        found.push_back({g << 16 | static_cast<std::uint32_t>(property), value, flags});
    }
  }
  return found;
}

bool CaptureSession::writeValues(const std::vector<CameraValue>& values) {
  bool all = true;
  for (const CameraValue& v : values) {
    const std::uint32_t g = v.id >> 16;
    const auto property = static_cast<std::int32_t>(v.id & 0xffff);
    if (g > 1 || property >= kGroupProperties[g]) {
      all = false;
      continue;
    }
    const PropertyGroup group = g == 0 ? PropertyGroup::videoProcAmp : PropertyGroup::cameraControl;
    all = set(group, property, v.value, v.flags) && all;
  }
  return all;
}

// One device number: what it asks of its camera, the open session and the thread that
// pulls its frames, the frame handed over from that thread, and what the kit changed on
// the camera.
struct CaptureKit::Device final : FrameSink {
  std::int64_t frameTime = 0;
  std::unique_ptr<CaptureSession> session;

  // The capture thread of a pulled session; it runs from set-up (or restart) until stop,
  // or until the camera is lost.
  std::thread capture;
  std::atomic<bool> stopping{false};

  void launch() {
    if (session->pushes()) return;
    stopping = false;
    capture = std::thread([this, &s = *session] { pull(s); });
  }

  // The one stop path of a pulled session's thread.
  void halt() {
    if (!capture.joinable()) return;
    stopping = true;
    session->wake();
    capture.join();
  }

  // The capture loop: sleeps until a frame is ready or the kit stops it. A lost camera
  // ends it quietly; the device stays set up and delivers nothing until a restart.
  void pull(CaptureSession& s) {
    for (;;) {
      const Wait wait = s.waitFrame();
      if (wait == Wait::lost || stopping) return;
      FrameView view;
      if (wait != Wait::frame || !s.acquire(view)) continue;
      deliver(view);
      s.release();
    }
  }

  struct Saved {
    PropertyGroup group;
    std::int32_t property;
    std::int32_t value;
    std::int32_t flags;
  };
  std::vector<Saved> saved;  // in the order of their first change

  // The record of the camera's own values in the state folder: its file (empty for none),
  // whether the file there is this set-up's (written before the first change, or found
  // and put back), and whether no record is kept for this set-up (one that could not be
  // read is left alone; one that could not be written was said once).
  std::string recordPath;
  bool recorded = false;
  bool unrecorded = false;

  // The hand-over, guarded by `mutex`: the last frame that arrived, rows bottom-up as a
  // 24-bit DIB keeps them, its channels in the order the backend delivered them (a DIB's
  // blue, green, red, or red first), and whether it is new. Keeping the backend's channel
  // order means a frame is swapped at most once on its way to the caller.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::uint8_t> frame;
  ChannelOrder channels = ChannelOrder::bgr;
  int width = 0;
  int height = 0;
  bool fresh = false;

  // Makes the hand-over ready for frames of one size, with no frame waiting.
  void expect(int w, int h) {
    std::lock_guard lock(mutex);
    width = w;
    height = h;
    frame.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0);
    fresh = false;
  }

  void deliver(const FrameView& view) override {
    {
      std::lock_guard lock(mutex);
      // A frame of another size than the one set up is dropped.
      if (!view.data || view.width != width || view.height != height || width == 0) return;
      const std::size_t row = static_cast<std::size_t>(width) * 3;
      for (int y = 0; y < height; ++y) {
        const int to = view.rows == RowOrder::bottomUp ? y : height - 1 - y;
        copyRow(frame.data() + static_cast<std::size_t>(to) * row, view.data + y * view.stride,
                width, false);
      }
      channels = view.channels;
      fresh = true;
    }
    arrived.notify_all();
  }
};

CaptureKit::CaptureKit(CaptureBackend& backend, std::optional<std::string> recordPrefix)
    : m_backend(backend),
      m_devices(std::make_unique<Device[]>(kCaptureDevices)),
      m_recordPrefix(std::move(recordPrefix)) {}

void CaptureKit::announce() {
  std::printf("Capture kit (%s): devices 0 to %d\n", m_backend.name(), kCaptureDevices - 1);
}

CaptureKit::~CaptureKit() {
  for (int d = 0; d < kCaptureDevices; ++d) stop(d);
}

int CaptureKit::listDevices(bool print) {
  const std::vector<std::string> names = m_backend.listDevices();
  if (print) {
    std::printf("Capture kit: video-capture devices:\n");
    for (std::size_t i = 0; i < names.size(); ++i)
      platform::text::writeOut("  " + std::to_string(i) + ": " + names[i] + "\n");
    std::printf("Capture kit: %d device(s)\n", static_cast<int>(names.size()));
  }
  return static_cast<int>(names.size());
}

void CaptureKit::setReporting(bool on) { m_reporting = on; }

void CaptureKit::setIdealFrameRate(int device, int framesPerSecond) {
  if (device < 0 || device >= kCaptureDevices || framesPerSecond <= 0) return;
  Device& d = m_devices[device];
  if (d.session) return;
  d.frameTime = 10'000'000 / framesPerSecond;
}

CaptureKit::Device* CaptureKit::setUpDevice(int device) const {
  if (device < 0 || device >= kCaptureDevices) return nullptr;
  Device& d = m_devices[device];
  return d.session ? &d : nullptr;
}

bool CaptureKit::isSetUp(int device) const { return setUpDevice(device) != nullptr; }

bool CaptureKit::setUp(int device, int width, int height) {
  if (device < 0 || device >= kCaptureDevices) {
    if (m_reporting)
      std::printf("Capture kit: device %d: no such device (numbers are 0 to %d)\n", device,
                  kCaptureDevices - 1);
    return false;
  }
  Device& d = m_devices[device];
  if (d.session) {
    if (m_reporting) std::printf("Capture kit: device %d: already set up\n", device);
    return false;
  }
  OpenStatus status = OpenStatus::failed;
  std::unique_ptr<CaptureSession> session =
      m_backend.open(device, OpenRequest{width, height, d.frameTime}, status);
  if (!session || status != OpenStatus::opened) {
    if (m_reporting) {
      const char* why = status == OpenStatus::noDevice ? "no such device"
                        : status == OpenStatus::busy   ? "in use by another program"
                                                       : "could not be opened";
      std::printf("Capture kit: device %d: %s\n", device, why);
    }
    return false;
  }
  const int w = session->width(), h = session->height();
  if (w < 1 || h < 1) {
    if (m_reporting) std::printf("Capture kit: device %d: no frame size\n", device);
    return false;
  }
  d.expect(w, h);
  if (!session->start(d)) {
    if (m_reporting) std::printf("Capture kit: device %d: could not start capturing\n", device);
    return false;
  }
  d.session = std::move(session);
  openRecord(device, d);
  d.launch();
  if (m_reporting) std::printf("Capture kit: device %d: capturing at %dx%d\n", device, w, h);
  return true;
}

void CaptureKit::openRecord(int device, Device& d) {
  d.recordPath.clear();
  d.recorded = false;
  d.unrecorded = false;
  const std::string identity = d.session->identity();
  if (!m_recordPrefix || identity.empty()) return;
  d.recordPath = *m_recordPrefix + recordName(identity);
  std::string text, error;
  const files::Read read = files::readFile(d.recordPath, text, error, kRecordLimit);
  if (read == files::Read::missing) return;
  std::vector<CameraValue> values;
  if (read == files::Read::failed || !parseRecord(text, identity, values, error)) {
    // Left as it is, for the user to look at: this set-up keeps no record of its own. Said
    // once a run, however often the camera is opened (sample and release).
    d.unrecorded = true;
    if (m_recordsReported.insert(d.recordPath).second)
      platform::text::writeErr(
          "solmira: " + d.recordPath + ": the camera's own settings cannot be read (" + error +
          "); left in place, the camera is put back only when the program ends "
          "cleanly: remove the file once its settings are right\n");
    return;
  }
  // A former run that did not end cleanly left the camera changed: its own values go back
  // first, and count as its own from here on. The record stays until this run puts the
  // camera back.
  const bool all = d.session->writeValues(values);
  d.recorded = true;
  if (m_reporting)
    std::printf("Capture kit: device %d: put back the settings a former run left changed%s\n",
                device, all ? "" : " (some refused)");
}

void CaptureKit::keepRecord(Device& d) {
  if (d.recordPath.empty() || d.recorded || d.unrecorded) return;
  const std::vector<CameraValue> values = d.session->values();
  if (values.empty()) return;
  std::string error;
  if (files::writeFileAtomically(d.recordPath, formatRecord(d.session->identity(), values),
                                 error)) {
    d.recorded = true;
    return;
  }
  d.unrecorded = true;
  if (m_recordsReported.insert(d.recordPath).second)
    platform::text::writeErr("solmira: the camera's own settings not kept: " + error +
                             "; they are put back only when the program ends cleanly\n");
}

int CaptureKit::frameWidth(int device) const {
  const Device* d = setUpDevice(device);
  return d ? d->session->width() : 0;
}

int CaptureKit::frameHeight(int device) const {
  const Device* d = setUpDevice(device);
  return d ? d->session->height() : 0;
}

std::size_t CaptureKit::frameBytes(int device) const {
  return static_cast<std::size_t>(frameWidth(device)) *
         static_cast<std::size_t>(frameHeight(device)) * 3;
}

bool CaptureKit::hasNewFrame(int device) {
  Device* d = setUpDevice(device);
  if (!d) return false;
  std::lock_guard lock(d->mutex);
  return d->fresh;
}

bool CaptureKit::copyFrame(int device, std::uint8_t* buffer, std::size_t capacity, bool swapRedBlue,
                           bool flipVertically) {
  Device* d = setUpDevice(device);
  if (!d || !buffer) return false;
  std::unique_lock lock(d->mutex);
  if (!d->arrived.wait_for(lock, std::chrono::seconds(1), [d] { return d->fresh; })) {
    lock.unlock();
    if (m_reporting) std::printf("Capture kit: device %d: no frame within 1 s\n", device);
    return false;
  }
  if (d->frame.size() > capacity) {
    // This frame can never fit; it is given up rather than offered again.
    d->fresh = false;
    lock.unlock();
    if (m_reporting)
      std::printf("Capture kit: device %d: a frame of %llu bytes does not fit in %llu\n", device,
                  static_cast<unsigned long long>(d->frame.size()),
                  static_cast<unsigned long long>(capacity));
    return false;
  }
  // The caller asks for a DIB's order (blue first) or, swapped, red first.
  const bool swap = swapRedBlue != (d->channels == ChannelOrder::rgb);
  const std::size_t row = static_cast<std::size_t>(d->width) * 3;
  for (int y = 0; y < d->height; ++y) {
    const int from = flipVertically ? d->height - 1 - y : y;
    copyRow(buffer + static_cast<std::size_t>(y) * row,
            d->frame.data() + static_cast<std::size_t>(from) * row, d->width, swap);
  }
  d->fresh = false;
  return true;
}

bool CaptureKit::setProperty(int device, PropertyGroup group, std::int32_t property,
                             std::int32_t value, std::int32_t flags, bool useDefault) {
  Device* d = setUpDevice(device);
  if (!d || !d->session->hasGroup(group)) return false;
  CaptureSession& session = *d->session;
  if (useDefault) {
    PropertyRange range;
    if (!session.getRange(group, property, range)) return true;  // refused, as by the camera
    value = range.defaultValue;
  }
  bool known = false;
  for (const auto& s : d->saved) known = known || (s.group == group && s.property == property);
  // On disk before the camera is changed, so that a run that is killed leaves it there.
  keepRecord(*d);
  if (!known) {
    std::int32_t before = 0, beforeFlags = 0;
    if (session.get(group, property, before, beforeFlags))
      d->saved.push_back({group, property, before, beforeFlags});
  }
  const bool accepted = session.set(group, property, value, flags);
  if (m_reporting)
    std::printf("Capture kit: device %d: %s property %d = %d, flags %d%s\n", device,
                groupName(group), static_cast<int>(property), static_cast<int>(value),
                static_cast<int>(flags), accepted ? "" : " (refused)");
  return true;
}

bool CaptureKit::setPropertyByPercent(int device, PropertyGroup group, std::int32_t property,
                                      float percent, std::int32_t flags) {
  Device* d = setUpDevice(device);
  if (!d || !d->session->hasGroup(group)) return false;
  PropertyRange range;
  if (!d->session->getRange(group, property, range)) return false;
  const std::optional<std::int32_t> value =
      percentageValue(range.min, range.max, range.delta, percent);
  if (!value) return false;
  return setProperty(device, group, property, *value, flags, false);
}

bool CaptureKit::setVideoProcAmp(int device, std::int32_t property, std::int32_t value,
                                 std::int32_t flags, bool useDefault) {
  return setProperty(device, PropertyGroup::videoProcAmp, property, value, flags, useDefault);
}

bool CaptureKit::setCameraControl(int device, std::int32_t property, std::int32_t value,
                                  std::int32_t flags, bool useDefault) {
  return setProperty(device, PropertyGroup::cameraControl, property, value, flags, useDefault);
}

bool CaptureKit::setVideoProcAmpByPercent(int device, std::int32_t property, float percent,
                                          std::int32_t flags) {
  return setPropertyByPercent(device, PropertyGroup::videoProcAmp, property, percent, flags);
}

bool CaptureKit::setCameraControlByPercent(int device, std::int32_t property, float percent,
                                           std::int32_t flags) {
  return setPropertyByPercent(device, PropertyGroup::cameraControl, property, percent, flags);
}

std::optional<double> exposureSeconds(std::int32_t value, ExposureUnit unit) {
  double seconds = 0.0;
  if (unit == ExposureUnit::log2Seconds) seconds = std::exp2(value);
  if (unit == ExposureUnit::hundredMicroseconds) seconds = value * 1e-4;
  if (!(seconds > 0.0)) return std::nullopt;
  return seconds;
}

std::optional<double> CaptureKit::exposureSeconds(int device) {
  Device* d = setUpDevice(device);
  if (!d || !d->session->hasGroup(PropertyGroup::cameraControl)) return std::nullopt;
  std::int32_t value = 0, flags = 0;
  if (!d->session->get(PropertyGroup::cameraControl, cameraControl::kExposure, value, flags))
    return std::nullopt;
  return platform::exposureSeconds(value, m_backend.exposureUnit());
}

double CaptureKit::gainFactor(int device) {
  Device* d = setUpDevice(device);
  std::int32_t value = 0, flags = 0;
  if (!d || !d->session->hasGroup(PropertyGroup::videoProcAmp) ||
      !d->session->get(PropertyGroup::videoProcAmp, videoProcAmp::kGain, value, flags) || value < 1)
    return 1.0;
  return value;
}

bool CaptureKit::putBack(Device& d) {
  bool all = true;
  for (const auto& s : d.saved) all = d.session->set(s.group, s.property, s.value, s.flags) && all;
  d.saved.clear();
  return all;
}

void CaptureKit::stop(int device) {
  Device* d = setUpDevice(device);
  if (!d) return;
  // A camera that took back all it had is as its own again: its record goes. One that
  // refused (a camera unplugged) keeps its record, for the next start.
  std::string error;
  if (putBack(*d) && d->recorded && !files::removeFile(d->recordPath, error))
    platform::text::writeErr("solmira: " + d->recordPath + ": cannot be removed: " + error + "\n");
  d->recordPath.clear();
  d->recorded = false;
  d->halt();
  d->session.reset();
  d->expect(0, 0);
  if (m_reporting) std::printf("Capture kit: device %d: stopped\n", device);
}

bool CaptureKit::restart(int device) {
  Device* d = setUpDevice(device);
  if (!d) return false;
  d->halt();
  if (d->session->restart()) {
    // A camera that came back at another size delivers frames of that size from now on.
    const int w = d->session->width(), h = d->session->height();
    if (w != d->width || h != d->height) d->expect(w, h);
    d->launch();
    if (m_reporting) std::printf("Capture kit: device %d: restarted at %dx%d\n", device, w, h);
    return true;
  }
  if (m_reporting) std::printf("Capture kit: device %d: could not be restarted\n", device);
  stop(device);
  return false;
}

void CaptureKit::showSettingsDialog(int device) {
  Device* d = setUpDevice(device);
  if (d) d->session->showSettings();
}

std::optional<std::int32_t> percentageValue(std::int32_t min, std::int32_t max, std::int32_t delta,
                                            float percent) {
  if (percent > 1.0f) percent = 1.0f;
  if (!(percent >= 0.0f)) percent = 0.0f;  // below 0, or not a number
  const float range = static_cast<float>(static_cast<std::int64_t>(max) - min);
  if (range <= 0.0f || delta == 0) return std::nullopt;
  const double raw = static_cast<double>(min) + static_cast<double>(range) * percent;
  const std::int32_t value = saturate(static_cast<std::int64_t>(raw));
  if (range == static_cast<float>(delta)) return percent < 0.5f ? min : max;
  const std::int32_t r = delta == -1 ? 0 : value % delta;
  const float h = static_cast<float>(delta) * 0.5f;
  if (h > static_cast<float>(r)) return value - r;
  return saturate(static_cast<std::int64_t>(value) + delta - r);
}

std::pair<int, int> nearestSize(std::span<const std::pair<int, int>> sizes, int width, int height) {
  std::pair<int, int> best{0, 0};
  long long bestDistance = -1, bestArea = 0;
  for (const auto& [w, h] : sizes) {
    const long long distance = std::llabs(static_cast<long long>(w) - width) +
                               std::llabs(static_cast<long long>(h) - height);
    const long long area = static_cast<long long>(w) * h;
    if (bestDistance < 0 || distance < bestDistance ||
        (distance == bestDistance && area < bestArea)) {
      best = {w, h};
      bestDistance = distance;
      bestArea = area;
    }
  }
  return best;
}

}  // namespace platform
