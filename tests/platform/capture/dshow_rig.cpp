// The capture contract on the DirectShow backend over the fake camera (tests/windows/
// fake_camera.cpp), under Wine. The fake camera's DLL lies beside this program, registered
// as the video input device; the rig writes its settings and registers the DLL's busy
// camera after it, so that it is device 1.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/capture/dshow.h"
#include "tests/platform/capture/contract.h"

namespace testsupport {
namespace {

constexpr const char* kBusyClsid = "{5D0C3F53-7B1A-4C39-9E4B-6A2F3C1D8E01}";
constexpr const char* kVideoInputCategory = "{860BB310-5D01-11D0-BD3B-00A0C911CE86}";
constexpr double kFramesPerSecond = 50;

std::string besideProgram(const char* name) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.rfind('\\') + 1) + name;
}

bool setValue(const std::string& key, const char* name, const std::string& value) {
  HKEY handle;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const LONG result =
      RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
  RegCloseKey(handle);
  return result == ERROR_SUCCESS;
}

// A function the fake camera exports, the DLL loaded if it is not yet.
template <class F>
F* fakeCamera(const char* name) {
  HMODULE module = LoadLibraryA(besideProgram("fake_camera.dll").c_str());
  return module ? reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

class DshowRig final : public CaptureRig {
 public:
  explicit DshowRig(double framesPerSecond) {
    // The DLL reads its settings once, when it is loaded: one rate for the whole run.
    EXPECT_EQ(framesPerSecond, kFramesPerSecond) << "the fake camera has one rate per run";
    if (FILE* settings = std::fopen(besideProgram("fake-camera.txt").c_str(), "w")) {
      std::fputs(
          "sizes 640x480 320x240 160x120\nvalue 77\nfps 50\nintervals 100000 10000000\n"
          "videoProcAmp 7 2800 6500 10 4600\ncameraControl 4 3 2047 1 166\n",
          settings);
      std::fclose(settings);
    }
    const std::string clsid = std::string("CLSID\\") + kBusyClsid;
    const std::string instance =
        std::string("CLSID\\") + kVideoInputCategory + "\\Instance\\" + kBusyClsid;
    EXPECT_TRUE(setValue(clsid + "\\InprocServer32", nullptr, besideProgram("fake_camera.dll")) &&
                setValue(clsid + "\\InprocServer32", "ThreadingModel", "Both") &&
                setValue(instance, "FriendlyName", "Busy Camera") &&
                setValue(instance, "CLSID", kBusyClsid))
        << "the busy camera registered";
    plugBack();
  }

  platform::CaptureBackend& backend() override { return m_backend; }
  // The fake camera sends at its own rate; the frame time asked for only picks the format.
  double framesPerSecond(int) const override { return kFramesPerSecond; }
  void unplug() override { setPlugged(FALSE); }
  void plugBack() override { setPlugged(TRUE); }
  bool property(platform::PropertyGroup group, std::int32_t number, std::int32_t& value,
                std::int32_t& flags) override {
    auto* read = fakeCamera<BOOL WINAPI(BOOL, long, long*, long*)>("FakeCameraProperty");
    long v = 0, f = 0;
    if (!read || !read(group == platform::PropertyGroup::videoProcAmp, number, &v, &f))
      return false;
    value = static_cast<std::int32_t>(v);
    flags = static_cast<std::int32_t>(f);
    return true;
  }

 private:
  static void setPlugged(BOOL plugged) {
    auto* set = fakeCamera<void WINAPI(BOOL)>("FakeCameraSetPlugged");
    ASSERT_TRUE(set) << "the fake camera beside the program";
    set(plugged);
  }

  platform::DshowCaptureBackend m_backend;
};

INSTANTIATE_TEST_SUITE_P(DirectShow, CaptureContractTest,
                         testing::Values(rigFactory<DshowRig>("dshow")), rigName);

}  // namespace
}  // namespace testsupport
