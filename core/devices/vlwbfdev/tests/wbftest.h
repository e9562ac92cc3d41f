// Shared pieces of the WBF controller tests: the scripted biometric library reached
// through its test hooks (the controller's binding is pointed at it before the first
// WinBio call), unit records, ANSI-381 samples and a sink that records the events.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"
#include "vltest/wait.h"
#include "vlwinbio/src/winbioapi.h"
#include "vlwinbio/winbio.h"

namespace wbftest {

// The shim's hooks, bound from the file the binding loads.
struct Shim {
  void (*Reset)();
  void (*SetUnits)(const WINBIO_UNIT_SCHEMA*, size_t);
  void (*SetEnumResult)(HRESULT);
  void (*SetOpenResult)(ULONG, HRESULT);
  const char* (*History)();
  int (*CapturesStarted)();
  int (*Pending)();
  int (*Complete)(HRESULT, const void*, size_t, WINBIO_REJECT_DETAIL);

  // Resolved once, on first use. When the binding has already loaded the same file, dlopen returns
  // that instance, so the hooks change the state the controller's WinBio calls see.
  static Shim& Get() {
    static Shim s = [] {
      Shim r{};
      void* h = dlopen(VL_WBF_SHIM, RTLD_NOW);
      // A failed load is recorded as a test failure, and construction continues.
      EXPECT_NE(h, nullptr) << dlerror();
// Stringizing builds the symbol name: VL_HOOK(Reset, Reset) looks up "VlWbfShimReset".
#define VL_HOOK(name, field) r.field = reinterpret_cast<decltype(r.field)>(dlsym(h, "VlWbfShim" #name))
      VL_HOOK(Reset, Reset);
      VL_HOOK(SetUnits, SetUnits);
      VL_HOOK(SetEnumResult, SetEnumResult);
      VL_HOOK(SetOpenResult, SetOpenResult);
      VL_HOOK(History, History);
      VL_HOOK(CapturesStarted, CapturesStarted);
      VL_HOOK(Pending, Pending);
      VL_HOOK(Complete, Complete);
#undef VL_HOOK
      return r;
    }();
    return s;
  }
};

class ShimEnvironment : public ::testing::Environment {
 public:
  // gtest runs registered environments before any test, so the binding is pointed at the shim
  // ahead of the first WinBio call.
  void SetUp() override { vlwbf::SetWinBioLibrary(VL_WBF_SHIM); }
};

// The defaults make a private-pool fingerprint sensor. Unit(3, "usb-1") gets the description
// "Sensor", subtype 2 and manufacturer "Maker 3".
inline WINBIO_UNIT_SCHEMA Unit(WINBIO_UNIT_ID id, const std::string& instance, const std::string& description = "Sensor",
                               ULONG subtype = 2) {
  WINBIO_UNIT_SCHEMA u{};
  u.UnitId = id;
  u.PoolType = WINBIO_POOL_PRIVATE;
  u.BiometricFactor = WINBIO_TYPE_FINGERPRINT;
  u.SensorSubType = subtype;
  u.Capabilities = WINBIO_CAPABILITY_SENSOR;
  // Copies the converted text and its terminator into the fixed array.
  auto put = [](WCHAR* dst, const std::string& s) {
    std::u16string w = vl::W(s);
    std::memcpy(dst, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  };
  put(u.DeviceInstanceId, instance);
  put(u.Description, description);
  put(u.Manufacturer, "Maker " + std::to_string(id));
  return u;
}

// The defaults give a 4 by 3, 8-bit image at 500 pixels per inch, since scale unit 1 means pixels
// per inch.
struct SampleSpec {
  int width = 4, height = 3;
  UCHAR scaleUnits = 1;
  USHORT resolution = 500;
  UCHAR depth = 8;
  bool withImage = true;
};

// A sample as the biometric library builds it: table, header, ANSI-381 header, record,
// pixels (row r, column c has the value 16 r + c).
inline std::vector<uint8_t> Sample(const SampleSpec& s = {}) {
  // With natural alignment the BIR table is 32 bytes and the BIR header 48, so hdr is 80. The
  // default 12 pixels make the standard block 40 + 16 + 12 = 68 bytes and the whole sample 148.
  const size_t pixels = s.withImage ? size_t(s.width) * s.height : 0;
  const size_t hdr = sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER);
  const size_t std = sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD) + pixels;
  std::vector<uint8_t> out(hdr + std, 0);
  WINBIO_BIR bir{};
  // The header block sits right after the table and the ANSI data right after the header. The
  // header's own fields stay zero.
  bir.HeaderBlock = {sizeof(WINBIO_BIR_HEADER), sizeof(WINBIO_BIR)};
  bir.StandardDataBlock = {ULONG(std), ULONG(hdr)};
  std::memcpy(out.data(), &bir, sizeof bir);
  WINBIO_BDB_ANSI_381_HEADER ah{};
  ah.RecordLength = std;
  ah.HorizontalImageResolution = ah.VerticalImageResolution = s.resolution;
  ah.ElementCount = 1;
  ah.ScaleUnits = s.scaleUnits;
  ah.PixelDepth = s.depth;
  WINBIO_BDB_ANSI_381_RECORD ar{};
  // Without an image, the record keeps its line lengths but has block length 0 and no pixels
  // follow it.
  ar.BlockLength = s.withImage ? ULONG(sizeof ar + pixels) : 0;
  ar.HorizontalLineLength = USHORT(s.width);
  ar.VerticalLineLength = USHORT(s.height);
  std::memcpy(out.data() + hdr, &ah, sizeof ah);
  std::memcpy(out.data() + hdr + sizeof ah, &ar, sizeof ar);
  for (size_t i = 0; i < pixels; ++i)
    out[hdr + sizeof ah + sizeof ar + i] = uint8_t(16 * (i / s.width) + i % s.width);
  return out;
}
// Where the ANSI-381 header starts inside a Sample: 80 bytes with natural alignment.
inline constexpr size_t kAnsiOffset = sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER);

// Collects every event the controller reports. Each access takes mu, so events can arrive on
// another thread while the test reads them.
class RecordingSink : public vl::ComClass<RecordingSink, IVLDataCallback> {
 public:
  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::make_unique<CVLOperEvent>(header, count, params));
    return S_OK;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return events.size();
  }
  // The event codes so far.
  std::vector<ULONG> Codes() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<ULONG> out;
    for (auto& e : events) out.push_back(e->Header().uType);
    return out;
  }
  // Polls Count through vltest::WaitFor and returns WaitFor's result.
  bool WaitCount(size_t n) {
    return vltest::WaitFor([&] { return Count() >= n; });
  }
  std::mutex mu;
  std::vector<std::unique_ptr<CVLOperEvent>> events;
};

template <class T>
using Obj = vl::ComPtr<vl::ComObject<T>>;

// Reads the WBFDevice value from the host process's registry key. It stays 0xFFFFFFFF when the key
// cannot be opened.
inline DWORD WbfDeviceFlag() {
  DWORD v = 0xFFFFFFFFu;
  vl::RegKey k;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\vlhostproc", vl::KEY_READ, k) == ERROR_SUCCESS)
    k.QueryDword(u"WBFDevice", v);
  return v;
}

}  // namespace wbftest
