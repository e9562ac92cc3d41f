// Shared parts of the reader-driver controller tests: the simulated drivers in the
// library folder with short waits, the simulated driver reached through the module the
// controller loaded, plug-and-play ids in the form the system gives them, a recording
// event sink, and the multiplexor fixture with vlsdkdev (and vlsdkdevx) registered.
#pragma once
#include <dlfcn.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vlcommon/records.h"
#include "vldevmanager/tests/opstest.h"
#include "vlinterfaces/makervids.h"
#include "vlplatform/paths.h"
#include "vlreaderdrv/tests/simtest.h"
#include "vltest/eventsink.h"
#include "vlsdkdev/src/sdkmanager.h"

namespace vltest {

inline std::string SimFolder() {
  std::string f = VL_SIMDRIVER_5000;
  return f.substr(0, f.rfind('/'));
}

// The library folder pointed at the simulated drivers, the driver state folder, and the
// waits of detection and readers shortened; all restored at the end.
class SdkEnvironment {
 public:
  void SetUp() {
    if (const char* m = getenv("VL_MODULE_DIR")) saved_ = m;
    setenv("VL_MODULE_DIR", SimFolder().c_str(), 1);
    vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
    VLDetectionLimits::retryMs = 20;
    VLSdkReaderLimits::reopenRoundMs = 2;
    VLSdkReaderLimits::resumeTryMs = 20;
    VLSdkReaderLimits::settleMs = 1;
  }
  void TearDown() {
    VLDetectionLimits::retryMs = 1000;
    VLDetectionLimits::windowMs = 120000;
    VLSdkReaderLimits::reopenRoundMs = 50;
    VLSdkReaderLimits::resumeTries = 60;
    VLSdkReaderLimits::resumeTryMs = 500;
    VLSdkReaderLimits::settleMs = 10;
    if (saved_)
      setenv("VL_MODULE_DIR", saved_->c_str(), 1);
    else
      unsetenv("VL_MODULE_DIR");
  }

  // Lines the driver runs before it answers its first call.
  static void Script(const std::string& lines, const char* library = "vlreaderdrv5000") {
    std::ofstream(vl::paths::StateDir() + "/simreader/" + library + ".script") << lines;
  }
  // One command to the driver library loaded in this process ("<not loaded>" when none).
  static std::string Sim(const std::string& command, const char* library = "vlreaderdrv5000") {
    std::string path = SimFolder() + "/lib" + library + ".so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "<not loaded>";
    auto fn = reinterpret_cast<PFN_vlsimdrv_control>(dlsym(h, "vlsimdrv_control"));
    char reply[16384] = "<no control>";
    if (fn) fn(command.c_str(), reply, sizeof reply);
    dlclose(h);
    return reply;
  }
  // The driver's calls so far, one entry each.
  static std::vector<std::string> History(const char* library = "vlreaderdrv5000") {
    std::string h = Sim("history", library);
    std::vector<std::string> out;
    if (h.rfind("OK ", 0) != 0) return out;
    std::stringstream ss(h.substr(3));
    for (std::string e; std::getline(ss, e, ';');) out.push_back(e);
    return out;
  }
  static size_t Calls(const std::string& entry, const char* library = "vlreaderdrv5000") {
    size_t n = 0;
    for (const std::string& e : History(library))
      if (e == entry || e.rfind(entry + " ", 0) == 0) ++n;
    return n;
  }

 private:
  std::optional<std::string> saved_;
};

// The trace this module has written so far, read without closing it (a closed sink that
// another thread reopens starts its file anew); a record being written is left out.
inline std::string LiveTrace() {
  std::string name;
  VLTraceNS::TraceKey key;
  if (!VLTraceNS::GetTraceFileName(name) || VLTraceNS::LoadTraceKey(key) != S_OK) return {};
  VLTraceNS::Trc3File f;
  VLTraceNS::ReadTrc3File(name, key, f);
  std::string all;
  for (const auto& r : f.records)
    if (r.kind != 't' && r.kind != 'T') all += std::string(1, r.kind) + ":" + r.text + "\n";
  return all;
}

// Plug-and-play ids as the system gives them.
inline std::u16string HardwareId(uint16_t vid, uint16_t pid, uint16_t rev = 1) {
  return vl::W(vl::Format("usb\\vid_%04x&pid_%04x&rev_%04x", unsigned{vid}, unsigned{pid}, unsigned{rev}));
}
inline std::u16string InstanceId(uint16_t vid, uint16_t pid, const std::string& serial) {
  return vl::W(vl::Format("USB\\VID_%04X&PID_%04X\\", unsigned{vid}, unsigned{pid})) + vl::W(serial);
}
inline CPnPDeviceRecord Node(const std::u16string& hw, const std::u16string& inst) {
  CPnPDeviceRecord r;
  r.HardwareId = hw;
  r.DeviceInstanceId = inst;
  return r;
}

// The blob bytes of parameter id (none when the event has no such blob).
inline std::optional<std::vector<uint8_t>> ParamBlob(const CVLOperEvent& e, ULONG id) {
  for (ULONG i = 0; i < e.Count(); ++i) {
    const VL_EVPARAM& p = e.Params()[i];
    if (p.EvParamID != id || p.EvValue.VarType != VLVAR_BLOB) continue;
    if (!p.EvValue.blob.cbData || !p.EvValue.blob.pbData) return std::vector<uint8_t>{};
    return std::vector<uint8_t>(p.EvValue.blob.pbData, p.EvValue.blob.pbData + p.EvValue.blob.cbData);
  }
  return std::nullopt;
}

// The raw image inside a controller sample (empty when it is none).
inline std::vector<uint8_t> SampleImage(const std::optional<std::vector<uint8_t>>& sample) {
  std::vector<uint8_t> out;
  if (!sample || sample->empty()) return out;
  CVLAsnSequence seq;
  if (!seq.Decode(sample->data(), static_cast<DWORD>(sample->size()))) return out;
  int32_t type = 0;
  CHeapBlob image;
  seq.ReadInt(type).ReadBlob(image);
  if (type != VL_SAMPLE_TYPE_RAW_IMAGE || !image.pbData) return out;
  out.assign(image.pbData, image.pbData + image.cbData);
  return out;
}
inline uint32_t HeaderWord(const std::vector<uint8_t>& image, size_t word) {
  uint32_t v = 0;
  if (image.size() >= (word + 1) * 4) std::memcpy(&v, image.data() + word * 4, 4);
  return v;
}

// A parameter record of total size bytes with the value given (the rest zero).
inline std::vector<uint8_t> ParamRecord(uint32_t id, uint32_t total, std::vector<uint8_t> value = {}) {
  std::vector<uint8_t> r(std::max<uint32_t>(total, VL_DEVICE_PARAMETER_HEAD) + 32, 0);
  VL_DEVICE_PARAMETER head{total, id};
  std::memcpy(r.data(), &head, sizeof head);
  if (!value.empty())
    std::memcpy(r.data() + VL_DEVICE_PARAMETER_HEAD, value.data(), std::min<size_t>(value.size(), r.size() - 8));
  return r;
}
inline std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
inline VL_DEVICE_PARAMETER* AsParam(std::vector<uint8_t>& r) { return reinterpret_cast<VL_DEVICE_PARAMETER*>(r.data()); }

template <class T>
using Obj = vl::ComPtr<vl::ComObject<T>>;

// A controller's manager made here (not through the multiplexor), with its own sink.
template <class Manager>
class DirectManager {
 public:
  DirectManager() {
    vl::ComObject<Manager>* p = nullptr;
    EXPECT_EQ(vl::ComObject<Manager>::CreateInstance(&p), S_OK);
    manager = Obj<Manager>(p);
    vl::ComObject<RecordingSink>* s = nullptr;
    EXPECT_EQ(vl::ComObject<RecordingSink>::CreateInstance(&s), S_OK);
    sink = Obj<RecordingSink>(s);
    EXPECT_EQ(manager->Init(static_cast<IVLDataCallback*>(sink.Get())), S_OK);
  }
  // The reader with that GUID, or null.
  typename Manager::Reader* Reader(const GUID& id) {
    vl::ComPtr<IUnknown> unk;
    if (manager->GetDevice(0, &id, unk.GetAddressOf()) != S_OK) return nullptr;
    vl::ComPtr<IADDevice2> d;
    unk.As(&d);
    held.push_back(unk);
    return static_cast<typename Manager::Reader*>(d.Get());
  }
  size_t ReaderCount() {
    ULONG n = 0;
    manager->GetDeviceCount(0xFFFFFFFF, &n);
    return n;
  }
  void Release() {
    held.clear();
    manager.Reset();
  }

  Obj<Manager> manager;
  Obj<RecordingSink> sink;
  std::vector<vl::ComPtr<IUnknown>> held;
};

// The multiplexor over the reader-driver controllers: the real host object, the test
// operation registered, a console session 3 of alice.
class SdkMuxTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    env_.SetUp();
    ConsoleIsSessionThree();
  }
  void TearDown() override {
    readerOps_.clear();
    OpsTest::TearDown();
    env_.TearDown();
  }

  // The multiplexor with the given controllers registered, once it has loaded them.
  void StartControllers(bool first = true, bool second = false) {
    if (first) Register(u"CVlreaderdrvFPDeviceManager", CVlsdkdevTraits::kClsid, VL_SDKDEV_MODULE);
    if (second) Register(u"CVlreaderdrvFPDeviceManagerX", CVlsdkdevxTraits::kClsid, VL_SDKDEVX_MODULE);
    ASSERT_EQ(vl::CreateComInstance<CVLMultiplexor>(nullptr, IID_IUnknown,
                                                    reinterpret_cast<void**>(mux_.ReleaseAndGetAddressOf())),
              S_OK);
    // A vendor the multiplexor has loaded answers UnloadDriver (with nothing loaded yet).
    for (const CLSID* c : {first ? &CVlsdkdevTraits::kClsid : nullptr, second ? &CVlsdkdevxTraits::kClsid : nullptr}) {
      if (!c) continue;
      ASSERT_TRUE(WaitFor([&] { return SUCCEEDED(Control()->UnloadDriver(*c)); }));
    }
  }
  // A level-1 operation of alice's process pid, started, whose events reach sink.
  ULONG StartRecordingOperation(RecordingSink* sink, ULONG pid = 10) {
    vl::sec::CallerTokenScope alice(UserToken(1000, 3), vl::sec::CallKind::Rpc);
    OP_PARAMS_SUBSCRIBE p{1, pid, GUID{}};
    ULONG h = 0;
    EXPECT_EQ(Ops()->CreateOperation(VLTYPE_GetTemplateOp, static_cast<IVLDataCallback*>(sink), &p, nullptr, 0, 0, 0, &h),
              S_OK);
    EXPECT_EQ(Ops()->StartOperation(h), S_OK);
    return h;
  }
  // An operation of alice's process pid in the console session, started.
  ULONG StartedInConsole(ULONG level, ULONG pid) {
    vl::sec::CallerTokenScope alice(UserToken(1000, 3), vl::sec::CallKind::Rpc);
    return Started(level, pid);
  }
  bool Arrive(const std::u16string& hw, const std::u16string& inst) {
    return Impl()->PnPOfferConnectedDevice(Node(hw, inst));
  }
  bool Remove(const std::u16string& hw, const std::u16string& inst) {
    return Impl()->PnPOfferRemovedDevice(Node(hw, inst));
  }
  // The trace written so far by the controller module of that base name (it keeps
  // writing; a record being written at the end is left out).
  std::string ModuleTrace(const std::string& module = "vlsdkdev") {
    VLTraceNS::TraceKey key;
    EXPECT_EQ(VLTraceNS::LoadTraceKey(key), S_OK);
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(traceDir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find("." + module + ".so.") == std::string::npos) continue;
      VLTraceNS::Trc3File f;
      VLTraceNS::ReadTrc3File(entry.path().string(), key, f);
      for (const std::string& t : Texts(f)) all += t + "\n";
    }
    return all;
  }
  // The reader object the multiplexor knows under id (null when none).
  vl::ComPtr<IUnknown> MuxReader(const GUID& id) {
    vl::ComPtr<IUnknown> r;
    Mux()->GetDevice(0xFFFFFFFF, &id, r.GetAddressOf());
    return r;
  }
  ULONG MuxReaderCount() {
    ULONG n = 0;
    Mux()->GetDeviceCount(0xFFFFFFFF, &n);
    return n;
  }

  SdkEnvironment env_;
  std::vector<vl::ComPtr<IUnknown>> readerOps_;
};

}  // namespace vltest
