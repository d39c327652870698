#include "platform/capture/dshow.h"

// clang-format off
#include <windows.h>
#include <dshow.h>
#include <dvdmedia.h>
#include <olectl.h>
#include <qedit.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os/report.h"
#include "platform/os/win32.h"

namespace platform {
namespace {

using os::ComPtr;

// Says on stderr which call failed and the system's reason.
void report(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  os::reportFailure("DirectShow", what,
                    os::win32Message(static_cast<unsigned long>(hr)) + " (" + code + ")");
}

// The sample grabber and the null renderer (qedit.dll), whose class identifiers the
// installed headers do not declare.
constexpr CLSID kSampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr CLSID kNullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

bool fail(const char* what, HRESULT hr) {
  report(what, hr);
  return false;
}

// COM on the calling thread, in the multithreaded apartment so that no message loop is
// needed for the graph's objects. Kept until the process ends: the kit's objects live in
// a global that is destroyed after the thread's own clean-up would have run. A thread that
// already has COM in the other mode keeps it; DirectShow works there too.
bool comReady() {
  thread_local const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
    report("CoInitializeEx", hr);
    return false;
  }
  return true;
}

// The program's text is UTF-8 on Windows; names keep every character.
std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

std::wstring widen(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

// Media types handed out by DirectShow are freed by their receiver.
void freeMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return;
  if (type->cbFormat) CoTaskMemFree(type->pbFormat);
  if (type->pUnk) type->pUnk->Release();
  *type = AM_MEDIA_TYPE{};
}

void deleteMediaType(AM_MEDIA_TYPE* type) {
  freeMediaType(type);
  CoTaskMemFree(type);
}

// The bitmap header and the frame time of a video media type; null for other types.
BITMAPINFOHEADER* bitmapHeader(const AM_MEDIA_TYPE& type) {
  if (!type.pbFormat) return nullptr;
  if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader;
  if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<VIDEOINFOHEADER2*>(type.pbFormat)->bmiHeader;
  return nullptr;
}

REFERENCE_TIME* frameTimeField(const AM_MEDIA_TYPE& type) {
  if (!type.pbFormat) return nullptr;
  if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->AvgTimePerFrame;
  if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<VIDEOINFOHEADER2*>(type.pbFormat)->AvgTimePerFrame;
  return nullptr;
}

// The video input devices, in the system's order.
std::vector<ComPtr<IMoniker>> videoInputs() {
  std::vector<ComPtr<IMoniker>> inputs;
  ComPtr<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, devices.putVoid());
  if (FAILED(hr)) {
    report("creating the system device enumerator", hr);
    return inputs;
  }
  ComPtr<IEnumMoniker> monikers;
  hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0);
  if (hr != S_OK) return inputs;  // S_FALSE: the category is empty
  ComPtr<IMoniker> moniker;
  while (monikers->Next(1, moniker.put(), nullptr) == S_OK) inputs.push_back(moniker);
  return inputs;
}

// A text the device's property bag holds; empty when it holds none.
std::string bagText(IMoniker* moniker, const wchar_t* key) {
  ComPtr<IPropertyBag> bag;
  if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.putVoid()))) return {};
  VARIANT value;
  VariantInit(&value);
  std::string text;
  if (SUCCEEDED(bag->Read(key, &value, nullptr)) && value.vt == VT_BSTR)
    text = narrow(value.bstrVal);
  VariantClear(&value);
  return text;
}

std::string friendlyName(IMoniker* moniker) { return bagText(moniker, L"FriendlyName"); }

std::wstring displayName(IMoniker* moniker);

// The sample grabber's callback: each sample, as the graph delivers it on its streaming
// thread, goes to the sink while one is attached.
class GrabberCallback final : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
      *object = static_cast<ISampleGrabberCB*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP SampleCB(double time, IMediaSample* sample) override {
    (void)time;
    std::lock_guard lock(m_mutex);
    if (!m_sink || !sample) return S_OK;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
    const long length = sample->GetActualDataLength();
    if (length < 0 || static_cast<std::size_t>(length) < m_view.stride * m_view.height) return S_OK;
    FrameView view = m_view;
    view.data = data;
    m_sink->deliver(view);
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

  // Frames of this layout go to `sink` from now on.
  void attach(FrameSink* sink, const FrameView& layout) {
    std::lock_guard lock(m_mutex);
    m_sink = sink;
    m_view = layout;
  }
  // No frame reaches the sink once this returns.
  void detach() {
    std::lock_guard lock(m_mutex);
    m_sink = nullptr;
  }

 private:
  ~GrabberCallback() = default;

  std::atomic<ULONG> m_references{1};
  std::mutex m_mutex;
  FrameSink* m_sink = nullptr;
  FrameView m_view;
};

// Shows the filter's property pages in a frame of their own; returns when it is closed.
void showPropertyPages(IUnknown* filter, const std::wstring& title) {
  ComPtr<ISpecifyPropertyPages> specify;
  HRESULT hr = filter->QueryInterface(IID_ISpecifyPropertyPages, specify.putVoid());
  if (FAILED(hr)) {
    report("asking the camera for its property pages", hr);
    return;
  }
  CAUUID pages{};
  hr = specify->GetPages(&pages);
  if (FAILED(hr)) {
    report("ISpecifyPropertyPages::GetPages", hr);
    return;
  }
  IUnknown* objects[] = {filter};
  hr = OleCreatePropertyFrame(nullptr, 0, 0, title.c_str(), 1, objects, pages.cElems, pages.pElems,
                              0, 0, nullptr);
  if (FAILED(hr)) report("OleCreatePropertyFrame", hr);
  CoTaskMemFree(pages.pElems);
}

class DshowSession final : public CaptureSession {
 public:
  DshowSession(ComPtr<IMoniker> moniker, std::string name, const OpenRequest& request)
      : m_moniker(std::move(moniker)),
        m_name(std::move(name)),
        m_request(request),
        m_callback(new GrabberCallback),
        m_dialogOpen(std::make_shared<std::atomic<bool>>(false)) {}

  ~DshowSession() override {
    teardown();
    m_procAmp.reset();
    m_cameraControl.reset();
    m_callback->Release();
  }

  // Builds the graph and makes it ready to run; on failure says why in `status`.
  bool build(OpenStatus& status);

  int width() const override { return m_width; }
  int height() const override { return m_height; }

  // The sample grabber calls back on the graph's streaming thread.
  bool pushes() const override { return true; }

  bool start(FrameSink& sink) override {
    m_sink = &sink;
    return run();
  }

  bool restart() override {
    teardown();
    // The same size as before, which the camera offers.
    m_request.width = m_width;
    m_request.height = m_height;
    OpenStatus status = OpenStatus::opened;
    if (!build(status)) return false;
    return m_sink && run();
  }

  bool hasGroup(PropertyGroup group) override {
    return group == PropertyGroup::videoProcAmp ? static_cast<bool>(m_procAmp)
                                                : static_cast<bool>(m_cameraControl);
  }

  bool getRange(PropertyGroup group, std::int32_t property, PropertyRange& range) override {
    long minimum = 0, maximum = 0, delta = 0, fallback = 0, caps = 0;
    HRESULT hr = E_NOINTERFACE;
    if (group == PropertyGroup::videoProcAmp && m_procAmp)
      hr = m_procAmp->GetRange(property, &minimum, &maximum, &delta, &fallback, &caps);
    else if (group == PropertyGroup::cameraControl && m_cameraControl)
      hr = m_cameraControl->GetRange(property, &minimum, &maximum, &delta, &fallback, &caps);
    if (FAILED(hr)) return false;
    range = {static_cast<std::int32_t>(minimum), static_cast<std::int32_t>(maximum),
             static_cast<std::int32_t>(delta), static_cast<std::int32_t>(fallback),
             static_cast<std::int32_t>(caps)};
    return true;
  }

  bool get(PropertyGroup group, std::int32_t property, std::int32_t& value,
           std::int32_t& flags) override {
    long v = 0, f = 0;
    HRESULT hr = E_NOINTERFACE;
    if (group == PropertyGroup::videoProcAmp && m_procAmp)
      hr = m_procAmp->Get(property, &v, &f);
    else if (group == PropertyGroup::cameraControl && m_cameraControl)
      hr = m_cameraControl->Get(property, &v, &f);
    if (FAILED(hr)) return false;
    value = static_cast<std::int32_t>(v);
    flags = static_cast<std::int32_t>(f);
    return true;
  }

  bool set(PropertyGroup group, std::int32_t property, std::int32_t value,
           std::int32_t flags) override {
    HRESULT hr = E_NOINTERFACE;
    if (group == PropertyGroup::videoProcAmp && m_procAmp)
      hr = m_procAmp->Set(property, value, flags);
    else if (group == PropertyGroup::cameraControl && m_cameraControl)
      hr = m_cameraControl->Set(property, value, flags);
    return SUCCEEDED(hr);
  }

  void showSettings() override;

  // The device path of a camera with hardware behind it (USB port and serial, or the
  // device's instance); a camera without one (a software source) is known by its
  // moniker's name.
  std::string identity() const override {
    const std::string path = bagText(m_moniker.get(), L"DevicePath");
    if (!path.empty()) return path;
    const std::wstring name = displayName(m_moniker.get());
    return narrow(name.c_str());
  }

 private:
  void chooseFormat();
  bool run();
  void teardown();

  ComPtr<IMoniker> m_moniker;
  std::string m_name;
  OpenRequest m_request;
  GrabberCallback* m_callback;  // one reference of ours
  std::shared_ptr<std::atomic<bool>> m_dialogOpen;

  ComPtr<IGraphBuilder> m_graph;
  ComPtr<ICaptureGraphBuilder2> m_builder;
  ComPtr<IBaseFilter> m_source;
  ComPtr<IBaseFilter> m_grabberFilter;
  ComPtr<ISampleGrabber> m_grabber;
  ComPtr<IBaseFilter> m_renderer;
  ComPtr<IMediaControl> m_control;
  ComPtr<IAMVideoProcAmp> m_procAmp;
  ComPtr<IAMCameraControl> m_cameraControl;

  int m_width = 0;
  int m_height = 0;
  FrameView m_layout;
  FrameSink* m_sink = nullptr;
};

// Sets the camera's output pin to the offered size nearest the request, preferring 24-bit
// RGB among the formats of that size, and asks for the requested frame time within the
// range that format allows. The camera keeps its own format when it refuses.
void DshowSession::chooseFormat() {
  ComPtr<IAMStreamConfig> config;
  HRESULT hr = m_builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_source.get(),
                                        IID_IAMStreamConfig, config.putVoid());
  if (FAILED(hr)) {
    report("finding the camera's stream configuration", hr);
    return;
  }
  int count = 0, size = 0;
  hr = config->GetNumberOfCapabilities(&count, &size);
  if (FAILED(hr) || size != sizeof(VIDEO_STREAM_CONFIG_CAPS)) return;

  std::vector<std::pair<int, int>> sizes;
  std::vector<int> indices;
  for (int i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    if (FAILED(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)))) continue;
    if (const BITMAPINFOHEADER* header = bitmapHeader(*type)) {
      sizes.emplace_back(static_cast<int>(header->biWidth), std::abs(header->biHeight));
      indices.push_back(i);
    }
    deleteMediaType(type);
  }
  const auto [width, height] = nearestSize(sizes, m_request.width, m_request.height);

  int chosen = -1;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (sizes[k] != std::pair{width, height}) continue;
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    if (FAILED(config->GetStreamCaps(indices[k], &type, reinterpret_cast<BYTE*>(&caps)))) continue;
    const bool rgb = type->subtype == MEDIASUBTYPE_RGB24;
    deleteMediaType(type);
    if (chosen < 0 || rgb) chosen = indices[k];
    if (rgb) break;
  }
  if (chosen < 0) return;

  AM_MEDIA_TYPE* type = nullptr;
  VIDEO_STREAM_CONFIG_CAPS caps;
  if (FAILED(config->GetStreamCaps(chosen, &type, reinterpret_cast<BYTE*>(&caps)))) return;
  if (REFERENCE_TIME* frameTime = frameTimeField(*type); frameTime && m_request.frameTime > 0) {
    REFERENCE_TIME wanted = m_request.frameTime;
    if (caps.MaxFrameInterval > 0 && wanted > caps.MaxFrameInterval) wanted = caps.MaxFrameInterval;
    if (caps.MinFrameInterval > 0 && wanted < caps.MinFrameInterval) wanted = caps.MinFrameInterval;
    *frameTime = wanted;
  }
  hr = config->SetFormat(type);
  if (FAILED(hr)) report("IAMStreamConfig::SetFormat", hr);
  deleteMediaType(type);
}

bool DshowSession::build(OpenStatus& status) {
  status = OpenStatus::failed;
  m_width = m_height = 0;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                m_graph.putVoid());
  if (FAILED(hr)) return fail("creating the filter graph", hr);
  hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                        IID_ICaptureGraphBuilder2, m_builder.putVoid());
  if (FAILED(hr)) return fail("creating the capture graph builder", hr);
  m_builder->SetFiltergraph(m_graph.get());

  hr = m_moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, m_source.putVoid());
  if (FAILED(hr)) return fail("opening the camera", hr);
  // The properties are the device filter's own and answer before any graph runs, so they
  // are taken from it at once: a graph that then fails to start (the camera in use by
  // another program) still leaves them to put back what was changed. A filter without
  // them leaves the earlier ones in place.
  if (auto procAmp = m_source.query<IAMVideoProcAmp>(IID_IAMVideoProcAmp)) m_procAmp = procAmp;
  if (auto control = m_source.query<IAMCameraControl>(IID_IAMCameraControl))
    m_cameraControl = control;
  hr = m_graph->AddFilter(m_source.get(), L"Camera");
  if (FAILED(hr)) return fail("adding the camera to the graph", hr);
  chooseFormat();

  hr = CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        m_grabberFilter.putVoid());
  // Some editions and newer builds of Windows come without it.
  if (FAILED(hr)) return fail("the Sample Grabber (qedit.dll) is not available on this system", hr);
  m_grabber = m_grabberFilter.query<ISampleGrabber>(IID_ISampleGrabber);
  if (!m_grabber) return fail("asking the sample grabber for its interface", E_NOINTERFACE);
  AM_MEDIA_TYPE rgb{};
  rgb.majortype = MEDIATYPE_Video;
  rgb.subtype = MEDIASUBTYPE_RGB24;
  rgb.formattype = FORMAT_VideoInfo;
  m_grabber->SetMediaType(&rgb);
  m_grabber->SetOneShot(FALSE);
  m_grabber->SetBufferSamples(FALSE);
  m_grabber->SetCallback(m_callback, 0);  // 0: SampleCB
  hr = m_graph->AddFilter(m_grabberFilter.get(), L"Sample Grabber");
  if (FAILED(hr)) return fail("adding the sample grabber to the graph", hr);

  hr = CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        m_renderer.putVoid());
  if (FAILED(hr)) return fail("creating the null renderer", hr);
  hr = m_graph->AddFilter(m_renderer.get(), L"Null Renderer");
  if (FAILED(hr)) return fail("adding the null renderer to the graph", hr);

  hr = m_builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_source.get(),
                               m_grabberFilter.get(), m_renderer.get());
  if (FAILED(hr)) return fail("connecting the camera to the sample grabber", hr);

  AM_MEDIA_TYPE connected{};
  hr = m_grabber->GetConnectedMediaType(&connected);
  if (FAILED(hr)) return fail("reading the connected format", hr);
  const BITMAPINFOHEADER* header = bitmapHeader(connected);
  if (header && header->biWidth > 0 && header->biHeight != 0) {
    m_width = static_cast<int>(header->biWidth);
    m_height = std::abs(header->biHeight);
    // RGB rows are padded to 4 bytes; a positive height means bottom-up.
    m_layout.width = m_width;
    m_layout.height = m_height;
    m_layout.stride = (static_cast<std::size_t>(m_width) * 3 + 3) & ~std::size_t{3};
    m_layout.channels = ChannelOrder::bgr;
    m_layout.rows = header->biHeight > 0 ? RowOrder::bottomUp : RowOrder::topDown;
  }
  freeMediaType(&connected);
  if (m_width == 0) return fail("reading the frame size", E_UNEXPECTED);

  // Samples go to the renderer as they come, none held back for their time stamps.
  if (ComPtr<IMediaFilter> timing = m_graph.query<IMediaFilter>(IID_IMediaFilter))
    timing->SetSyncSource(nullptr);

  m_control = m_graph.query<IMediaControl>(IID_IMediaControl);
  if (!m_control) return fail("asking the graph for its control", E_NOINTERFACE);
  // Pausing claims the camera, so a camera in use by another program fails here. The
  // graph may finish the change later (S_FALSE); its state then tells how it went.
  hr = m_control->Pause();
  if (hr == S_FALSE) {
    OAFilterState state = State_Stopped;
    hr = m_control->GetState(2000, &state);
  }
  if (FAILED(hr)) {
    // Refused by the privacy settings, the camera is not in use: it could not be opened.
    if (hr == E_ACCESSDENIED) {
      os::reportFailure("DirectShow", "starting the camera",
                        os::win32Message(static_cast<unsigned long>(hr)) +
                            " (0x80070005): allow apps to use the camera in Settings, Privacy");
      return false;
    }
    report("starting the camera", hr);
    status = OpenStatus::busy;
    return false;
  }

  status = OpenStatus::opened;
  return true;
}

bool DshowSession::run() {
  if (!m_control) return false;
  m_callback->attach(m_sink, m_layout);
  const HRESULT hr = m_control->Run();
  if (FAILED(hr)) {
    report("IMediaControl::Run", hr);
    m_callback->detach();
    return false;
  }
  return true;
}

void DshowSession::teardown() {
  m_callback->detach();
  if (m_control) m_control->Stop();
  if (m_grabber) m_grabber->SetCallback(nullptr, 0);
  // The property interfaces stay: a restart that fails must still put the camera back.
  m_control.reset();
  m_renderer.reset();
  m_grabber.reset();
  m_grabberFilter.reset();
  m_source.reset();
  m_builder.reset();
  m_graph.reset();
}

// Drops a marshalled interface that will not be taken: its marshal data and the stream.
void releaseStream(IStream* stream) {
  if (!stream) return;
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  CoReleaseMarshalData(stream);
  stream->Release();
}

// The camera's filter for the settings thread: one of its own, bound in its apartment
// from the device's name, so that the pages talk to the filter directly and not through a
// proxy of the capture graph's filter (some drivers' pages ask for interfaces no proxy
// carries); else the capture graph's filter, marshalled in `stream`. The stream is
// released either way.
ComPtr<IUnknown> settingsFilter(const std::wstring& device, IStream* stream) {
  ComPtr<IUnknown> filter;
  ComPtr<IBindCtx> context;
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  if (!device.empty() && SUCCEEDED(CreateBindCtx(0, context.put())) &&
      SUCCEEDED(MkParseDisplayName(context.get(), device.c_str(), &eaten, moniker.put())) &&
      SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.putVoid()))) {
    releaseStream(stream);
    return filter;
  }
  const HRESULT got = CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, filter.putVoid());
  if (FAILED(got)) report("taking over the camera on the settings thread", got);
  return filter;
}

// The device's name, by which another apartment binds a filter of its own.
std::wstring displayName(IMoniker* moniker) {
  std::wstring name;
  ComPtr<IBindCtx> context;
  LPOLESTR text = nullptr;
  if (SUCCEEDED(CreateBindCtx(0, context.put())) &&
      SUCCEEDED(moniker->GetDisplayName(context.get(), nullptr, &text)) && text)
    name = text;
  CoTaskMemFree(text);
  return name;
}

// The property frame is modal and has its own message loop, so it runs on a thread of its
// own, in a single-threaded apartment as OLE's user interface needs, with a reference to
// the camera's filter of its own. One frame per camera at a time.
void DshowSession::showSettings() {
  if (!m_source) return;
  if (m_dialogOpen->exchange(true)) return;
  IStream* stream = nullptr;
  const HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, m_source.get(), &stream);
  if (FAILED(hr)) {
    report("handing the camera to the settings thread", hr);
    *m_dialogOpen = false;
    return;
  }
  try {
    std::thread([stream, device = displayName(m_moniker.get()), title = widen(m_name),
                 open = m_dialogOpen] {
      if (SUCCEEDED(OleInitialize(nullptr))) {
        if (ComPtr<IUnknown> filter = settingsFilter(device, stream))
          showPropertyPages(filter.get(), title);
        OleUninitialize();
      } else if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        releaseStream(stream);
        CoUninitialize();
      }
      *open = false;
    }).detach();
  } catch (const std::system_error& error) {
    os::reportFailure("DirectShow", "starting the settings thread", error.what());
    releaseStream(stream);
    *m_dialogOpen = false;
  }
}

}  // namespace

std::vector<std::string> DshowCaptureBackend::listDevices() {
  std::vector<std::string> names;
  if (!comReady()) return names;
  for (const ComPtr<IMoniker>& moniker : videoInputs())
    names.push_back(friendlyName(moniker.get()));
  return names;
}

std::unique_ptr<CaptureSession> DshowCaptureBackend::open(int device, const OpenRequest& request,
                                                          OpenStatus& status) {
  status = OpenStatus::failed;
  if (!comReady()) return nullptr;
  std::vector<ComPtr<IMoniker>> inputs = videoInputs();
  if (device < 0 || static_cast<std::size_t>(device) >= inputs.size()) {
    status = OpenStatus::noDevice;
    return nullptr;
  }
  IMoniker* moniker = inputs[static_cast<std::size_t>(device)].get();
  auto session = std::make_unique<DshowSession>(inputs[static_cast<std::size_t>(device)],
                                                friendlyName(moniker), request);
  if (!session->build(status)) return nullptr;
  return session;
}

}  // namespace platform
