// A video input device for the tests: a DirectShow source filter with one capture pin
// that sends 24-bit RGB frames of one byte value, offers the frame sizes, the frame-time
// range and the camera properties that fake-camera.txt beside the DLL gives, and appends
// every change made to it to fake-camera.log there. The tests register it in the Wine
// prefix as a member of the video input device category.
//
// fake-camera.txt, one item per line:
//   sizes <w>x<h> ...                  offered sizes, in this order
//   value <byte>                       every byte of every frame
//   top <r> <g> <b>                    the colour of the upper half of every frame
//   bottom <r> <g> <b>                 the colour of the lower half (both or neither)
//   fps <n>                            frames sent per second
//   intervals <min> <max>              frame-time range of every size, in 100 ns
//   videoProcAmp <property> <min> <max> <delta> <default>
//   cameraControl <property> <min> <max> <delta> <default>
//   busy                               pausing fails, as for a camera in use
//   busy-on-reopen                     the first filter made works; pausing any later one
//                                      fails, as when another program took the camera
//                                      in between
//
// The DLL also serves a second camera class, kBusyCamera, that is always in use. For
// tests that load the camera in their own process, FakeCameraSetPlugged pulls the camera
// out (no frames; it cannot be started) and puts it back, and FakeCameraProperty reads a
// property's present value.
//
// The log has one line per change: "SetFormat <w>x<h> <frame time>", "Run", "Stop",
// "SetVideoProcAmp <property> <value> <flags>", "SetCameraControl <property> <value>
// <flags>".
// clang-format off
#include <windows.h>
#include <dshow.h>
// clang-format on

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// {5D0C3F52-7B1A-4C39-9E4B-6A2F3C1D8E01}
constexpr CLSID kFakeCamera = {
    0x5D0C3F52, 0x7B1A, 0x4C39, {0x9E, 0x4B, 0x6A, 0x2F, 0x3C, 0x1D, 0x8E, 0x01}};
// {5D0C3F53-7B1A-4C39-9E4B-6A2F3C1D8E01}
constexpr CLSID kBusyCamera = {
    0x5D0C3F53, 0x7B1A, 0x4C39, {0x9E, 0x4B, 0x6A, 0x2F, 0x3C, 0x1D, 0x8E, 0x01}};
constexpr wchar_t kPinName[] = L"Capture";

struct Property {
  bool videoProcAmp;
  long id, minimum, maximum, delta, fallback, value, flags;
};

struct Config {
  std::vector<std::pair<int, int>> sizes;
  int value = 128;
  bool halves = false;
  int top[3] = {0, 0, 0};
  int bottom[3] = {0, 0, 0};
  int fps = 10;
  REFERENCE_TIME minInterval = 333333;
  REFERENCE_TIME maxInterval = 10000000;
  std::vector<Property> properties;
  bool busy = false;
  bool busyOnReopen = false;
};

HINSTANCE g_module;
Config g_config;
std::atomic<bool> g_unplugged{false};
std::string g_logPath;
std::mutex g_logMutex;

void journal(const char* format, ...) {
  std::lock_guard lock(g_logMutex);
  FILE* log = std::fopen(g_logPath.c_str(), "ab");
  if (!log) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log, format, args);
  va_end(args);
  std::fputs("\n", log);
  std::fclose(log);
}

void loadConfig() {
  char path[MAX_PATH + 32];
  const DWORD n = GetModuleFileNameA(g_module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  char* slash = std::strrchr(path, '\\');
  if (!slash) return;
  std::strcpy(slash + 1, "fake-camera.log");
  g_logPath = path;
  std::strcpy(slash + 1, "fake-camera.txt");
  FILE* file = std::fopen(path, "rb");
  if (!file) return;
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    char word[32] = {0};
    int used = 0;
    if (std::sscanf(line, "%31s%n", word, &used) != 1) continue;
    const char* rest = line + used;
    Property p{};
    if (!std::strcmp(word, "sizes")) {
      int w, h, k;
      while (std::sscanf(rest, " %dx%d%n", &w, &h, &k) == 2) {
        g_config.sizes.emplace_back(w, h);
        rest += k;
      }
    } else if (!std::strcmp(word, "value")) {
      std::sscanf(rest, "%d", &g_config.value);
    } else if (!std::strcmp(word, "top")) {
      g_config.halves =
          std::sscanf(rest, "%d %d %d", &g_config.top[0], &g_config.top[1], &g_config.top[2]) == 3;
    } else if (!std::strcmp(word, "bottom")) {
      std::sscanf(rest, "%d %d %d", &g_config.bottom[0], &g_config.bottom[1], &g_config.bottom[2]);
    } else if (!std::strcmp(word, "fps")) {
      std::sscanf(rest, "%d", &g_config.fps);
    } else if (!std::strcmp(word, "intervals")) {
      std::sscanf(rest, "%lld %lld", &g_config.minInterval, &g_config.maxInterval);
    } else if (!std::strcmp(word, "busy")) {
      g_config.busy = true;
    } else if (!std::strcmp(word, "busy-on-reopen")) {
      g_config.busyOnReopen = true;
    } else if ((p.videoProcAmp = !std::strcmp(word, "videoProcAmp")) ||
               !std::strcmp(word, "cameraControl")) {
      if (std::sscanf(rest, "%ld %ld %ld %ld %ld", &p.id, &p.minimum, &p.maximum, &p.delta,
                      &p.fallback) == 5) {
        p.value = p.fallback;
        p.flags = 1;  // auto
        g_config.properties.push_back(p);
      }
    }
  }
  std::fclose(file);
  if (g_config.sizes.empty()) g_config.sizes.emplace_back(640, 480);
  if (g_config.fps < 1) g_config.fps = 1;
}

std::size_t frameBytes(int width, int height) {
  return ((static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3}) *
         static_cast<std::size_t>(height);
}

// A 24-bit RGB media type of one size and frame time, its format block from the task
// allocator as DirectShow's receivers free it.
bool fillMediaType(AM_MEDIA_TYPE& type, int width, int height, REFERENCE_TIME frameTime) {
  type = AM_MEDIA_TYPE{};
  auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (!info) return false;
  *info = VIDEOINFOHEADER{};
  info->AvgTimePerFrame = frameTime;
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biWidth = width;
  info->bmiHeader.biHeight = height;
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = 24;
  info->bmiHeader.biCompression = BI_RGB;
  info->bmiHeader.biSizeImage = static_cast<DWORD>(frameBytes(width, height));
  type.majortype = MEDIATYPE_Video;
  type.subtype = MEDIASUBTYPE_RGB24;
  type.bFixedSizeSamples = TRUE;
  type.lSampleSize = info->bmiHeader.biSizeImage;
  type.formattype = FORMAT_VideoInfo;
  type.cbFormat = sizeof(VIDEOINFOHEADER);
  type.pbFormat = reinterpret_cast<BYTE*>(info);
  return true;
}

void freeMediaType(AM_MEDIA_TYPE& type) {
  if (type.cbFormat) CoTaskMemFree(type.pbFormat);
  if (type.pUnk) type.pUnk->Release();
  type = AM_MEDIA_TYPE{};
}

const VIDEOINFOHEADER* videoInfo(const AM_MEDIA_TYPE* type) {
  if (!type || type->formattype != FORMAT_VideoInfo || type->cbFormat < sizeof(VIDEOINFOHEADER) ||
      !type->pbFormat)
    return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
}

class Filter;

// The one output pin: capture category, one format at a time, a thread that sends frames
// while the filter runs.
class Pin final : public IPin, public IAMStreamConfig, public IKsPropertySet {
 public:
  explicit Pin(Filter& filter) : m_filter(filter) {
    m_width = g_config.sizes.front().first;
    m_height = g_config.sizes.front().second;
    m_frameTime = 10000000 / g_config.fps;
  }
  ~Pin() {
    stopStreaming();
    disconnect();
    CloseHandle(m_stop);
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IPin
  STDMETHODIMP Connect(IPin* receiver, const AM_MEDIA_TYPE* wanted) override;
  STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pin) override {
    if (!pin) return E_POINTER;
    *pin = m_connected;
    if (!m_connected) return VFW_E_NOT_CONNECTED;
    m_connected->AddRef();
    return S_OK;
  }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    if (!m_connected) return VFW_E_NOT_CONNECTED;
    return fillMediaType(*type, m_width, m_height, m_frameTime) ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override {
    if (!direction) return E_POINTER;
    *direction = PINDIR_OUTPUT;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kPinName));
    if (!*id) return E_OUTOFMEMORY;
    std::memcpy(*id, kPinName, sizeof kPinName);
    return S_OK;
  }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* type) override {
    return accepts(type) ? S_OK : S_FALSE;
  }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override;
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* type) override {
    const VIDEOINFOHEADER* info = videoInfo(type);
    if (!info || type->subtype != MEDIASUBTYPE_RGB24) return VFW_E_INVALIDMEDIATYPE;
    const std::pair<int, int> size{info->bmiHeader.biWidth, std::abs(info->bmiHeader.biHeight)};
    bool offered = false;
    for (const auto& s : g_config.sizes) offered = offered || s == size;
    const REFERENCE_TIME frameTime = info->AvgTimePerFrame;
    if (!offered || frameTime < g_config.minInterval || frameTime > g_config.maxInterval)
      return VFW_E_INVALIDMEDIATYPE;
    if (m_connected) return VFW_E_ALREADY_CONNECTED;
    m_width = size.first;
    m_height = size.second;
    m_frameTime = frameTime;
    journal("SetFormat %dx%d %lld", m_width, m_height, static_cast<long long>(m_frameTime));
    return S_OK;
  }
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** type) override {
    if (!type) return E_POINTER;
    *type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!*type || !fillMediaType(**type, m_width, m_height, m_frameTime)) return E_OUTOFMEMORY;
    return S_OK;
  }
  STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int>(g_config.sizes.size());
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
  }
  STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* capsBytes) override {
    if (!type || !capsBytes) return E_POINTER;
    if (index < 0 || index >= static_cast<int>(g_config.sizes.size())) return S_FALSE;
    const auto [w, h] = g_config.sizes[static_cast<std::size_t>(index)];
    *type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!*type || !fillMediaType(**type, w, h, 10000000 / g_config.fps)) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    caps.guid = FORMAT_VideoInfo;
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = {w, h};
    caps.MinOutputSize = caps.MaxOutputSize = {w, h};
    caps.MinFrameInterval = g_config.minInterval;
    caps.MaxFrameInterval = g_config.maxInterval;
    caps.MinBitsPerSecond = caps.MaxBitsPerSecond = 0;
    std::memcpy(capsBytes, &caps, sizeof caps);
    return S_OK;
  }

  // IKsPropertySet: the pin category, which the capture graph builder looks pins up by.
  STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size,
                   DWORD* returned) override {
    if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (returned) *returned = sizeof(GUID);
    if (!data) return returned ? S_OK : E_POINTER;
    if (size < sizeof(GUID)) return E_UNEXPECTED;
    std::memcpy(data, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    return S_OK;
  }
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
  }

  bool accepts(const AM_MEDIA_TYPE* type) const {
    const VIDEOINFOHEADER* info = videoInfo(type);
    return info && type->majortype == MEDIATYPE_Video && type->subtype == MEDIASUBTYPE_RGB24 &&
           info->bmiHeader.biWidth == m_width && std::abs(info->bmiHeader.biHeight) == m_height;
  }

  HRESULT commit() { return m_allocator ? m_allocator->Commit() : S_OK; }
  void decommit() {
    if (m_allocator) m_allocator->Decommit();
  }
  void startStreaming();
  // Asks the streaming thread to send no more frames, without waiting for it.
  void endStreaming() { SetEvent(m_stop); }
  // Ends the streaming thread and waits until it has.
  void stopStreaming();

 private:
  void disconnect() {
    if (m_allocator) m_allocator->Release();
    if (m_input) m_input->Release();
    if (m_connected) m_connected->Release();
    m_allocator = nullptr;
    m_input = nullptr;
    m_connected = nullptr;
  }
  void stream();

  Filter& m_filter;
  int m_width, m_height;
  REFERENCE_TIME m_frameTime;
  IPin* m_connected = nullptr;
  IMemInputPin* m_input = nullptr;
  IMemAllocator* m_allocator = nullptr;
  std::thread m_thread;
  HANDLE m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// The camera properties of one group, on an object that shares the filter's identity.
template <class Interface, bool kVideoProcAmp>
class Properties final : public Interface {
 public:
  explicit Properties(IBaseFilter& owner) : m_owner(owner) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    return m_owner.QueryInterface(iid, object);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_owner.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_owner.Release(); }

  STDMETHODIMP GetRange(long id, long* minimum, long* maximum, long* delta, long* fallback,
                        long* caps) override {
    Property* p = find(id);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    *minimum = p->minimum;
    *maximum = p->maximum;
    *delta = p->delta;
    *fallback = p->fallback;
    *caps = 3;  // auto and manual
    return S_OK;
  }
  STDMETHODIMP Set(long id, long value, long flags) override {
    Property* p = find(id);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    journal("%s %ld %ld %ld", kVideoProcAmp ? "SetVideoProcAmp" : "SetCameraControl", id, value,
            flags);
    if (value < p->minimum || value > p->maximum) return E_INVALIDARG;
    p->value = value;
    p->flags = flags;
    return S_OK;
  }
  STDMETHODIMP Get(long id, long* value, long* flags) override {
    Property* p = find(id);
    if (!p) return E_PROP_ID_UNSUPPORTED;
    *value = p->value;
    *flags = p->flags;
    return S_OK;
  }

 private:
  static Property* find(long id) {
    for (Property& p : g_config.properties)
      if (p.videoProcAmp == kVideoProcAmp && p.id == id) return &p;
    return nullptr;
  }
  IBaseFilter& m_owner;
};

// An enumerator over one item: the camera has one pin, and the pin offers one media type.
// `Item` makes the item and the copy that Clone hands out.
template <class Interface, class Element, class Item>
class OneItemEnum final : public Interface {
 public:
  OneItemEnum(const IID& iid, Item item, ULONG position)
      : m_iid(iid), m_item(std::move(item)), m_position(position) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != m_iid) return *object = nullptr, E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --m_references;
    if (!left) delete this;
    return left;
  }
  STDMETHODIMP Next(ULONG count, Element** elements, ULONG* fetched) override {
    ULONG n = 0;
    if (count > 0 && m_position == 0) {
      Element* element = m_item.make();
      if (!element) return E_OUTOFMEMORY;
      elements[n++] = element;
      m_position = 1;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    if (count == 0) return S_OK;
    const bool ok = m_position == 0 && count == 1;
    m_position = 1;
    return ok ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    m_position = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Interface** clone) override {
    *clone = new OneItemEnum(m_iid, m_item, m_position);
    return S_OK;
  }

 private:
  std::atomic<ULONG> m_references{1};
  const IID& m_iid;
  Item m_item;
  ULONG m_position;
};

// The pin, with a reference of its own for as long as the enumerator lives.
class PinItem {
 public:
  explicit PinItem(IPin* pin) : m_pin(pin) { m_pin->AddRef(); }
  PinItem(const PinItem& other) : PinItem(other.m_pin) {}
  PinItem& operator=(const PinItem&) = delete;
  ~PinItem() { m_pin->Release(); }
  IPin* make() const {
    m_pin->AddRef();
    return m_pin;
  }

 private:
  IPin* m_pin;
};

// The pin's one format, as a media type the caller frees.
struct MediaTypeItem {
  int width, height;
  REFERENCE_TIME frameTime;
  AM_MEDIA_TYPE* make() const {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type || !fillMediaType(*type, width, height, frameTime)) {
      CoTaskMemFree(type);
      return nullptr;
    }
    return type;
  }
};

using EnumPins = OneItemEnum<IEnumPins, IPin, PinItem>;
using EnumMediaTypes = OneItemEnum<IEnumMediaTypes, AM_MEDIA_TYPE, MediaTypeItem>;

class Filter final : public IBaseFilter {
 public:
  // busy: the always-busy class; inUse: this filter of the working class is in use.
  Filter(bool busy, bool inUse)
      : m_busy(busy), m_inUse(inUse), m_pin(*this), m_procAmp(*this), m_cameraControl(*this) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IMediaFilter ||
        iid == IID_IBaseFilter)
      *object = static_cast<IBaseFilter*>(this);
    else if (iid == IID_IAMVideoProcAmp)
      *object = static_cast<IAMVideoProcAmp*>(&m_procAmp);
    else if (iid == IID_IAMCameraControl)
      *object = static_cast<IAMCameraControl*>(&m_cameraControl);
    else
      return *object = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --m_references;
    if (!left) delete this;
    return left;
  }

  STDMETHODIMP GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = m_busy ? kBusyCamera : kFakeCamera;
    return S_OK;
  }
  STDMETHODIMP Stop() override {
    std::lock_guard lock(m_mutex);
    // The graph stops the filters downstream first, so a frame a paused renderer held back
    // has been let go, and the thread ends.
    m_pin.stopStreaming();
    if (m_state != State_Stopped) {
      m_pin.decommit();
      journal("Stop");
    }
    m_state = State_Stopped;
    return S_OK;
  }
  STDMETHODIMP Pause() override {
    std::lock_guard lock(m_mutex);
    return pauseLocked();
  }
  STDMETHODIMP Run(REFERENCE_TIME) override {
    std::lock_guard lock(m_mutex);
    if (m_state == State_Running) return S_OK;
    if (m_state == State_Stopped) {
      const HRESULT hr = pauseLocked();
      if (FAILED(hr)) return hr;
    }
    m_pin.startStreaming();
    m_state = State_Running;
    journal("Run");
    return S_OK;
  }
  STDMETHODIMP GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *state = m_state;
    return m_state == State_Paused ? VFW_S_CANT_CUE : S_OK;
  }
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override {
    if (clock) clock->AddRef();
    if (m_clock) m_clock->Release();
    m_clock = clock;
    return S_OK;
  }
  STDMETHODIMP GetSyncSource(IReferenceClock** clock) override {
    if (!clock) return E_POINTER;
    *clock = m_clock;
    if (m_clock) m_clock->AddRef();
    return S_OK;
  }
  STDMETHODIMP EnumPins(IEnumPins** pins) override {
    if (!pins) return E_POINTER;
    *pins = new ::EnumPins(IID_IEnumPins, PinItem(&m_pin), 0);
    return S_OK;
  }
  STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override {
    if (!pin) return E_POINTER;
    *pin = nullptr;
    if (!id || std::wcscmp(id, kPinName) != 0) return VFW_E_NOT_FOUND;
    *pin = &m_pin;
    m_pin.AddRef();
    return S_OK;
  }
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override {
    if (!info) return E_POINTER;
    lstrcpynW(info->achName, m_name.c_str(), MAX_FILTER_NAME);
    info->pGraph = m_graph;
    if (m_graph) m_graph->AddRef();
    return S_OK;
  }
  // The graph owns its filters; a filter keeps no reference to it.
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
    m_graph = graph;
    m_name = name ? name : L"";
    return S_OK;
  }
  STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

  bool stopped() {
    std::lock_guard lock(m_mutex);
    return m_state == State_Stopped;
  }

 private:
  ~Filter() {
    if (m_clock) m_clock->Release();
  }
  HRESULT pauseLocked() {
    // A graph that stops from running pauses the renderer before this filter, and a paused
    // renderer holds the frame it is handed until the graph runs or stops. The thread may
    // be waiting there, so it is asked to end, and waited for in Stop or the next Run.
    if (m_state == State_Running) m_pin.endStreaming();
    if (m_state == State_Stopped) {
      if (g_config.busy || m_busy || m_inUse) return HRESULT_FROM_WIN32(ERROR_BUSY);
      if (g_unplugged) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
      const HRESULT hr = m_pin.commit();
      if (FAILED(hr)) return hr;
    }
    m_state = State_Paused;
    return VFW_S_CANT_CUE;  // a live source sends nothing while paused
  }

  const bool m_busy;
  const bool m_inUse;
  std::atomic<ULONG> m_references{1};
  std::mutex m_mutex;
  FILTER_STATE m_state = State_Stopped;
  IReferenceClock* m_clock = nullptr;
  IFilterGraph* m_graph = nullptr;
  std::wstring m_name;
  Pin m_pin;
  Properties<IAMVideoProcAmp, true> m_procAmp;
  Properties<IAMCameraControl, false> m_cameraControl;
};

STDMETHODIMP Pin::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IPin)
    *object = static_cast<IPin*>(this);
  else if (iid == IID_IAMStreamConfig)
    *object = static_cast<IAMStreamConfig*>(this);
  else if (iid == IID_IKsPropertySet)
    *object = static_cast<IKsPropertySet*>(this);
  else
    return *object = nullptr, E_NOINTERFACE;
  AddRef();
  return S_OK;
}
STDMETHODIMP_(ULONG) Pin::AddRef() { return m_filter.AddRef(); }
STDMETHODIMP_(ULONG) Pin::Release() { return m_filter.Release(); }

STDMETHODIMP Pin::Connect(IPin* receiver, const AM_MEDIA_TYPE* wanted) {
  if (!receiver) return E_POINTER;
  if (m_connected) return VFW_E_ALREADY_CONNECTED;
  if (!m_filter.stopped()) return VFW_E_NOT_STOPPED;
  // Only the current format is offered; a partial type must agree with it.
  AM_MEDIA_TYPE type;
  if (!fillMediaType(type, m_width, m_height, m_frameTime)) return E_OUTOFMEMORY;
  const bool agrees =
      !wanted || ((wanted->majortype == GUID_NULL || wanted->majortype == type.majortype) &&
                  (wanted->subtype == GUID_NULL || wanted->subtype == type.subtype) &&
                  (wanted->formattype == GUID_NULL || accepts(wanted)));
  HRESULT hr = agrees ? receiver->ReceiveConnection(this, &type) : VFW_E_NO_ACCEPTABLE_TYPES;
  freeMediaType(type);
  if (FAILED(hr)) return VFW_E_NO_ACCEPTABLE_TYPES;

  IMemInputPin* input = nullptr;
  hr = receiver->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
  if (FAILED(hr)) {
    receiver->Disconnect();
    return hr;
  }
  IMemAllocator* allocator = nullptr;
  if (FAILED(input->GetAllocator(&allocator)))
    hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(&allocator));
  ALLOCATOR_PROPERTIES wantedProps{}, actual{};
  input->GetAllocatorRequirements(&wantedProps);
  wantedProps.cBuffers = wantedProps.cBuffers > 2 ? wantedProps.cBuffers : 2;
  wantedProps.cbBuffer = static_cast<long>(frameBytes(m_width, m_height));
  if (wantedProps.cbAlign < 1) wantedProps.cbAlign = 1;
  if (SUCCEEDED(hr)) hr = allocator->SetProperties(&wantedProps, &actual);
  if (SUCCEEDED(hr)) hr = input->NotifyAllocator(allocator, FALSE);
  if (FAILED(hr)) {
    if (allocator) allocator->Release();
    input->Release();
    receiver->Disconnect();
    return hr;
  }
  m_connected = receiver;
  m_connected->AddRef();
  m_input = input;
  m_allocator = allocator;
  return S_OK;
}

STDMETHODIMP Pin::Disconnect() {
  if (!m_filter.stopped()) return VFW_E_NOT_STOPPED;
  if (!m_connected) return S_FALSE;
  disconnect();
  return S_OK;
}

STDMETHODIMP Pin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = &m_filter;
  m_filter.AddRef();
  info->dir = PINDIR_OUTPUT;
  lstrcpynW(info->achName, kPinName, MAX_PIN_NAME);
  return S_OK;
}

STDMETHODIMP Pin::EnumMediaTypes(IEnumMediaTypes** types) {
  if (!types) return E_POINTER;
  *types = new ::EnumMediaTypes(IID_IEnumMediaTypes, {m_width, m_height, m_frameTime}, 0);
  return S_OK;
}

void Pin::startStreaming() {
  if (!m_input || !m_allocator) return;
  // The thread a pause asked to end is gone first: the graph runs the renderer before
  // this filter, which lets go of a frame it held.
  stopStreaming();
  ResetEvent(m_stop);
  m_thread = std::thread([this] { stream(); });
}

void Pin::stopStreaming() {
  SetEvent(m_stop);
  if (m_thread.joinable()) m_thread.join();
}

// A 24-bit DIB: blue, green, red per pixel, rows padded to 4 bytes, the bottom row first.
void paint(BYTE* data, int width, int height) {
  const std::size_t stride = frameBytes(width, 1);
  if (!g_config.halves) {
    std::memset(data, g_config.value, stride * static_cast<std::size_t>(height));
    return;
  }
  for (int row = 0; row < height; ++row) {
    const int* rgb = row < height / 2 ? g_config.bottom : g_config.top;
    BYTE* p = data + stride * static_cast<std::size_t>(row);
    std::memset(p, 0, stride);
    for (int x = 0; x < width; ++x, p += 3) {
      p[0] = static_cast<BYTE>(rgb[2]);
      p[1] = static_cast<BYTE>(rgb[1]);
      p[2] = static_cast<BYTE>(rgb[0]);
    }
  }
}

void Pin::stream() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::size_t bytes = frameBytes(m_width, m_height);
  const DWORD pause = static_cast<DWORD>(1000 / g_config.fps);
  do {
    // A frame with no free buffer is skipped, as a camera drops it.
    IMediaSample* sample = nullptr;
    if (g_unplugged) continue;  // a camera pulled out sends nothing
    if (m_allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT) != S_OK) continue;
    BYTE* data = nullptr;
    if (SUCCEEDED(sample->GetPointer(&data)) &&
        static_cast<std::size_t>(sample->GetSize()) >= bytes) {
      paint(data, m_width, m_height);
      sample->SetActualDataLength(static_cast<long>(bytes));
      sample->SetSyncPoint(TRUE);
      m_input->Receive(sample);
    }
    sample->Release();
  } while (WaitForSingleObject(m_stop, pause) == WAIT_TIMEOUT);
  CoUninitialize();
}

class Factory final : public IClassFactory {
 public:
  explicit Factory(bool busy) : m_busy(busy) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return *object = nullptr, E_NOINTERFACE;
    *object = this;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Filters of the working camera made after its first are in use by another program
    // when the test asks for that.
    const bool reopened = !m_busy && m_made++ > 0 && g_config.busyOnReopen;
    Filter* filter = new Filter(m_busy, reopened);
    const HRESULT hr = filter->QueryInterface(iid, object);
    filter->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  const bool m_busy;
  std::atomic<int> m_made{0};
};

Factory g_factory(false);
Factory g_busyFactory(true);

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT WINAPI DllGetClassObject(REFCLSID id, REFIID iid, void** object) {
  if (id == kFakeCamera) return g_factory.QueryInterface(iid, object);
  if (id == kBusyCamera) return g_busyFactory.QueryInterface(iid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The DLL stays loaded for the life of the process.
__declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

__declspec(dllexport) void WINAPI FakeCameraSetPlugged(BOOL plugged) { g_unplugged = !plugged; }

__declspec(dllexport) BOOL WINAPI
    FakeCameraProperty(BOOL videoProcAmp, long id, long* value, long* flags) {
  for (const Property& p : g_config.properties)
    if (p.videoProcAmp == (videoProcAmp != FALSE) && p.id == id) {
      *value = p.value;
      *flags = p.flags;
      return TRUE;
    }
  return FALSE;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = self;
    loadConfig();
  }
  return TRUE;
}

}  // extern "C"
