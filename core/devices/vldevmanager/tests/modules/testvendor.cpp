// A scriptable device controller (see testvendor.h), compiled once; vendorid.cpp, compiled
// once per build, gives each build its number and class.
#include "testvendor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlcommon/commodule.h"
#include "vlcommon/datacallback.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/records.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comenum.h"
#include "vlplatform/comptr.h"
#include "vlplatform/text.h"

namespace vltestvendor {
extern const int kId;
extern const CLSID kClsid;
}  // namespace vltestvendor
#define VLTEST_VENDOR_CLSID ::vltestvendor::kClsid

namespace {

const std::string kName = "V" + std::to_string(vltestvendor::kId);

void Record(const std::string& what) {
  const char* path = getenv("VL_TEST_JOURNAL");
  if (!path || !*path) return;
  std::string line = kName + " " + what + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

VLTestVendorScript DefaultScript() {
  VLTestVendorScript s{};
  s.pnpLevel = 4;
  return s;
}

VLTestVendorScript g_script = DefaultScript();
std::mutex g_lock;
std::map<ULONG, std::vector<GUID>> g_readers;
std::vector<BYTE> g_output;

// Secure readers: their session, the finger store by SID, the pending enrolment.
struct SecureEnrolment {
  std::u16string sid;
  ULONG mask = 0;
};
struct SecureReader {
  ULONG session = 0;
  std::map<std::u16string, ULONG> fingers;
  bool pending = false;
  SecureEnrolment enrolment;
};
std::map<GUID, SecureReader, bool (*)(const GUID&, const GUID&)> g_secure(
    [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) < 0; });

// The SID of a user name through the host's name translator; empty when none.
std::u16string SidOf(LPCWSTR user, ULONG nameType) {
  if (!user || !*user) return {};
  if (nameType == VL_USER_NAME_SID) return vl::ToUpper(user);
  vl::ComPtr<IVLNameTranslator> tr;
  if (FAILED(vlcore::GetNameTranslator(tr)) || !tr) return {};
  CVLNameResult r;
  const DWORD want = VL_USER_NAME_SID;
  if (FAILED(tr->TranslateNames(user, nameType, 1, &want, r.Receive()))) return {};
  const VL_NAME_ENTRY* e = r.GetName(want);
  return e && e->status == S_OK && e->name ? vl::ToUpper(e->name) : std::u16string();
}

bool OneFinger(ULONG mask) { return mask && mask < (1u << 10) && (mask & (mask - 1)) == 0; }

std::string Hex(const void* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const BYTE b = static_cast<const BYTE*>(p)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The two GetCapabilities of a reader, told apart.
struct PowerControlPart : IADDevicePowerControl {
  HRESULT GetCapabilities(ULONG caps[2]) override { return PowerCapabilities(caps); }
  virtual HRESULT PowerCapabilities(ULONG caps[2]) = 0;
};
struct SecureControlPart : IADDeviceSecureControl2 {
  HRESULT GetCapabilities(ULONG caps[8]) override { return SecureCapabilities(caps); }
  virtual HRESULT SecureCapabilities(ULONG caps[8]) = 0;
};

class CTestReader : public vl::ComClass<CTestReader, IADDevice2, IADDeviceLEDControl>,
                    public PowerControlPart,
                    public SecureControlPart,
                    public IFPDeviceControl3 {
 public:
  void Init(const GUID& id) { m_id = id; }
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    *ppv = nullptr;
    IUnknown* p = nullptr;
    const bool secure = m_id == g_script.secureReader || IsStoreReader();
    if (iid == IID_IADDevicePowerControl)
      p = static_cast<IADDevicePowerControl*>(this);
    else if ((iid == IID_IFPDeviceControl2 || iid == IID_IFPDeviceControl3) && !g_script.noDeviceControl)
      p = static_cast<IFPDeviceControl3*>(this);
    else if (iid == IID_IADDeviceSecureControl && secure)
      p = static_cast<IADDeviceSecureControl*>(this);
    else if (iid == IID_IADDeviceSecureControl2 && secure && !g_script.noSecureControl2)
      p = static_cast<IADDeviceSecureControl2*>(this);
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    *ppv = p;
    return S_OK;
  }
  // IADDevicePowerControl
  HRESULT WakeUp() override {
    Record("WakeUp " + Id());
    return S_OK;
  }
  HRESULT Suspend() override { return S_OK; }
  HRESULT PowerCapabilities(ULONG caps[2]) override {
    caps[0] = g_script.powerCaps[0];
    caps[1] = g_script.powerCaps[1];
    return S_OK;
  }
  // IADDeviceLEDControl
  HRESULT Reserved3() override { return g_script.ledProbeResult; }
  HRESULT SetLEDStatus(LONG status) override {
    Record("LED " + Id() + " " + std::to_string(status));
    return S_OK;
  }
  // IADDeviceSecureControl2: the finger store of a secure reader, else the script.
  HRESULT StartEnrollment(LPCWSTR user, ULONG nameType, ULONG mask, const CRYPTOAPI_BLOB* payload) override {
    if (!IsStoreReader()) return E_NOTIMPL;
    if (!payload || !payload->cbData || !payload->pbData) return E_INVALIDARG;
    if (!OneFinger(mask)) return E_INVALIDARG;
    std::u16string sid = SidOf(user, nameType);
    Record("StartEnrollment " + Id() + " " + (sid.empty() ? "-" : vl::U8(sid)) + " " + std::to_string(mask));
    if (sid.empty()) return E_INVALIDARG;
    if (FAILED(g_script.secureStartResult)) return g_script.secureStartResult;
    std::lock_guard<std::mutex> g(g_lock);
    SecureReader& r = g_secure[m_id];
    r.pending = true;
    r.enrolment = SecureEnrolment{sid, mask};
    return S_OK;
  }
  HRESULT StopEnrollment() override {
    if (!IsStoreReader()) return E_NOTIMPL;
    Record("StopEnrollment " + Id());
    std::lock_guard<std::mutex> g(g_lock);
    g_secure[m_id].pending = false;
    return g_script.secureStopResult;
  }
  HRESULT GetEnrolledFingers(LPCWSTR user, ULONG nameType, ULONG* mask) override {
    Record("GetEnrolledFingers " + Id() + " " + (user ? vl::U8(user) : "-") + " " + std::to_string(nameType));
    if (!mask) return E_POINTER;
    *mask = 0;
    if (!IsStoreReader()) {
      *mask = g_script.enrolledFingers;
      return S_OK;
    }
    if (FAILED(g_script.secureFingersResult)) return g_script.secureFingersResult;
    std::u16string sid = SidOf(user, nameType);
    if (sid.empty()) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(g_lock);
    auto& fingers = g_secure[m_id].fingers;
    auto it = fingers.find(sid);
    *mask = it == fingers.end() ? 0 : it->second;
    return S_OK;
  }
  HRESULT RemoveEnrolledFingers(LPCWSTR user, ULONG nameType, ULONG mask) override {
    if (!IsStoreReader()) return E_NOTIMPL;
    std::u16string sid = SidOf(user, nameType);
    Record("RemoveEnrolledFingers " + Id() + " " + (sid.empty() ? "-" : vl::U8(sid)) + " " + std::to_string(mask));
    if (sid.empty()) return E_INVALIDARG;
    if (!mask) return S_OK;
    if (FAILED(g_script.secureRemoveResult)) return g_script.secureRemoveResult;
    std::lock_guard<std::mutex> g(g_lock);
    auto& fingers = g_secure[m_id].fingers;
    if (auto it = fingers.find(sid); it != fingers.end()) {
      it->second &= ~mask;
      if (!it->second) fingers.erase(it);
    }
    return S_OK;
  }
  HRESULT SecureCapabilities(ULONG caps[8]) override {
    static const ULONG kStoreReaderCaps[8] = {1, 1, 1, 0, 0, 1, 0, 0};
    const bool scripted = std::any_of(std::begin(g_script.secureCaps), std::end(g_script.secureCaps), [](ULONG c) { return c != 0; });
    std::memcpy(caps, IsStoreReader() && !scripted ? kStoreReaderCaps : g_script.secureCaps, sizeof g_script.secureCaps);
    return S_OK;
  }
  HRESULT IsTemplateUpdateNeeded(LPCWSTR, ULONG, BOOL* needed) override {
    if (!needed) return E_POINTER;
    *needed = g_script.templateUpdate;
    return S_OK;
  }
  // IFPDeviceControl3
  HRESULT GetDataFormat(VL_DATA_FORMAT* format) override {
    if (!format) return E_POINTER;
    *format = g_script.dataFormat;
    return S_OK;
  }
  HRESULT SetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT SetParameter(VL_DEVICE_PARAMETER* param) override {
    if (!param) return E_INVALIDARG;
    Record("SetParameter " + Id() + " " + Hex(param, param->cbSize));
    return S_OK;
  }
  HRESULT GetParameter(VL_DEVICE_PARAMETER* param) override {
    if (!param) return E_INVALIDARG;
    Record("GetParameter " + Id() + " " + Hex(param, param->cbSize));
    BYTE* value = VlParameterValue(param);
    uint32_t field = 0;
    const bool text = param->dwId == 201 && VlParameterValueSize(param) >= 4;
    if (text) std::memcpy(&field, value, 4);
    for (uint32_t i = 0; i < VlParameterValueSize(param); ++i) value[i] = static_cast<BYTE>('a' + i % 26);
    if (text) {
      if (g_script.textSizeField) field = g_script.textSizeField;
      std::memcpy(value, &field, 4);
    }
    return S_OK;
  }
  // IADDevice2
  HRESULT GetInfo(VL_DEVICE_INFO* info) override {
    if (!info) return E_INVALIDARG;
    std::memset(info, 0, sizeof *info);
    info->cbSize = sizeof *info;
    info->dwDeviceKind = 1;
    info->ullIdentity = g_script.identity;
    std::memcpy(info->reserved3, &g_script.infoValue, 4);
    Copy(info->szVendor, vl::W(kName));
    Copy(info->szDevUID, vl::GuidToWString(m_id));
    return S_OK;
  }
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override {
    if (!info) return E_INVALIDARG;
    std::memset(info, 0, sizeof *info);
    info->DevUID = m_id;
    info->dwSensorKind = 2;
    Copy(info->szVendor, vl::W(kName));
    Copy(info->szDevUID, vl::GuidToWString(m_id));
    return S_OK;
  }
  HRESULT GetStatus(ULONG*) override { return E_NOTIMPL; }
  HRESULT Test(ULONG) override { return E_NOTIMPL; }

 private:
  std::string Id() const { return vl::U8(vl::GuidToWString(m_id)); }
  bool IsStoreReader() const {
    std::lock_guard<std::mutex> g(g_lock);
    return g_secure.count(m_id) != 0;
  }
  template <size_t N>
  static void Copy(char16_t (&dst)[N], const std::u16string& s) {
    s.copy(dst, N - 1);
  }
  GUID m_id{};
};

class CTestVendor;
std::atomic<CTestVendor*> g_live{nullptr};

class CTestVendor : public vl::ComClass<CTestVendor, IADDeviceManager2>,
                    public IADDeviceManagerControl,
                    public IADDeviceManagerPnP4,
                    public IBISampleProcessor2,
                    public IADDeviceCaptureControl {
 public:
  void FinalRelease() {
    CTestVendor* self = this;
    g_live.compare_exchange_strong(self, nullptr);
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_sink.Reset();
    Record("Released");
  }

  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    IUnknown* p = nullptr;
    if (iid == IID_IADDeviceManagerControl && !g_script.noControl)
      p = static_cast<IADDeviceManagerControl*>(this);
    else if (iid == IID_IADDeviceCaptureControl && !g_script.noCaptureControl)
      p = static_cast<IADDeviceCaptureControl*>(this);
    else if (iid == IID_IBISampleProcessor2 && !g_script.noSampleProcessor)
      p = static_cast<IBISampleProcessor2*>(this);
    else if ((iid == IID_IADDeviceManagerPnP && g_script.pnpLevel >= 1) ||
             (iid == IID_IADDeviceManagerPnP2 && g_script.pnpLevel >= 2) ||
             (iid == IID_IADDeviceManagerPnP3 && g_script.pnpLevel >= 3) ||
             (iid == IID_IADDeviceManagerPnP4 && g_script.pnpLevel >= 4))
      p = static_cast<IADDeviceManagerPnP4*>(this);
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    return S_OK;
  }

  // IADDeviceManager2
  HRESULT Init(IUnknown* sink) override {
    Record("Init");
    if (FAILED(g_script.initResult)) return g_script.initResult;
    if (!sink) return E_FAIL;
    m_sink.Reset();
    HRESULT hr = sink->QueryInterface(IID_PPV_ARGS(&m_sink));
    if (FAILED(hr)) return hr;
    g_live = this;
    if (g_script.raiseEvents && !m_thread.joinable()) m_thread = std::thread([this] { RaiseLoop(); });
    return S_OK;
  }
  HRESULT GetInfo(VL_DEVICE_MANAGER_INFO* info) override {
    Record("GetInfo");
    if (!info) return E_INVALIDARG;
    std::memset(info, 0, sizeof *info);
    info->VendorUID = VLTEST_VENDOR_CLSID;
    return S_OK;
  }
  HRESULT GetDeviceCount(ULONG session, ULONG* count) override {
    Record("GetDeviceCount " + std::to_string(session));
    if (!count) return E_INVALIDARG;
    *count = static_cast<ULONG>(Readers(session).size());
    return g_script.countResult;
  }
  HRESULT EnumerateDevices(ULONG session, IUnknown** devices) override {
    Record("EnumerateDevices " + std::to_string(session));
    if (!devices) return E_INVALIDARG;
    *devices = nullptr;
    if (FAILED(g_script.enumResult)) return g_script.enumResult;
    std::vector<GUID> ids = Readers(session);
    if (ids.empty()) return S_FALSE;
    IEnumGUID* e = nullptr;
    HRESULT hr = vl::CreateEnumGUID(ids, &e);
    if (FAILED(hr)) return hr;
    *devices = e;
    return S_FALSE;
  }
  HRESULT GetDevice(ULONG session, const GUID* devUID, IUnknown** device) override {
    Record("GetDevice " + std::to_string(session));
    if (!device || !devUID) return E_INVALIDARG;
    *device = nullptr;
    bool known = false;
    {
      std::lock_guard<std::mutex> g(g_lock);
      for (auto& [s, ids] : g_readers)
        for (const GUID& id : ids) known = known || id == *devUID;
    }
    if (!known) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (FAILED(g_script.getDeviceResult)) return g_script.getDeviceResult;
    vl::ComObject<CTestReader>* r = nullptr;
    HRESULT hr = vl::ComObject<CTestReader>::CreateInstance(&r);
    if (FAILED(hr)) return hr;
    r->Init(*devUID);
    r->AddRef();
    *device = static_cast<IADDevice2*>(r);
    return S_OK;
  }

  // IADDeviceManagerControl
  HRESULT LoadDriver() override {
    Record("LoadDriver");
    return g_script.loadResult;
  }
  HRESULT UnloadDriver() override {
    Record("UnloadDriver");
    return g_script.unloadResult;
  }
  HRESULT IsDriverLoaded(BOOL* loaded) override {
    Record("IsDriverLoaded");
    if (!loaded) return E_INVALIDARG;
    *loaded = TRUE;
    return S_OK;
  }

  // IADDeviceManagerPnP4 and its bases
  HRESULT DeviceAdded(LPCWSTR h, LPCWSTR i) override { return Pnp("DeviceAdded", h, i); }
  HRESULT DeviceRemoved(LPCWSTR h, LPCWSTR i) override { return Pnp("DeviceRemoved", h, i); }
  HRESULT ToSleep() override { return Pnp("ToSleep", nullptr, nullptr); }
  HRESULT WakeUp() override { return Pnp("WakeUp", nullptr, nullptr); }
  HRESULT DeviceAddedEx(LPCWSTR h, LPCWSTR i, LPCWSTR) override { return Pnp("DeviceAddedEx", h, i); }
  HRESULT QueryChangeConfig() override { return Pnp("QueryChangeConfig", nullptr, nullptr); }
  HRESULT ConfigChanged() override { return Pnp("ConfigChanged", nullptr, nullptr); }
  HRESULT DeviceAddedEx4(LPCWSTR h, LPCWSTR i, LPCWSTR, const GUID*) override { return Pnp("DeviceAddedEx4", h, i); }
  HRESULT DeviceRemovedEx4(LPCWSTR h, LPCWSTR i, const GUID*) override { return Pnp("DeviceRemovedEx4", h, i); }

  // IADDeviceCaptureControl
  HRESULT StartCapture(ULONG session) override {
    Record("StartCapture " + std::to_string(session));
    return S_OK;
  }
  HRESULT StopCapture(ULONG session) override {
    Record("StopCapture " + std::to_string(session));
    return S_OK;
  }

  // IBISampleProcessor2
  HRESULT ConvertImage(ULONG cbImage, const BYTE* image, ULONG* cbOut, BYTE** out) override {
    Record("ConvertImage " + std::to_string(cbImage));
    if (!cbOut || !out) return E_INVALIDARG;
    *cbOut = 0;
    *out = nullptr;
    std::vector<BYTE> bytes;
    {
      std::lock_guard<std::mutex> g(g_lock);
      bytes = g_output;
    }
    if (!bytes.empty()) {
      *out = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size()));
      if (!*out) return E_OUTOFMEMORY;
      std::memcpy(*out, bytes.data(), bytes.size());
      *cbOut = static_cast<ULONG>(bytes.size());
    }
    return g_script.convertResult;
  }

  // A secure reader's report: a fingerprint-transferred event carrying an encoded
  // VL_FINGERPRINT_SAMPLE.
  HRESULT RaiseReport(const GUID& reader, ULONG session, ULONG sampleType, HRESULT failure) {
    BYTE code[4];
    std::memcpy(code, &failure, 4);
    CVLFPSample sample(static_cast<int32_t>(sampleType),
                       CRYPTOAPI_BLOB{sampleType == 10 ? 4u : 0u, sampleType == 10 ? code : nullptr});
    CHeapBlob enc;
    sample.Encode(enc);
    return RaiseSample(reader, session, enc.pbData, enc.cbData);
  }
  HRESULT RaiseSample(const GUID& reader, ULONG session, const BYTE* data, ULONG cb) {
    vl::ComPtr<IVLDataCallback> sink = m_sink;
    if (!sink) return E_FAIL;
    VL_OPER_EVENT h{};
    h.VendorUID = VLTEST_VENDOR_CLSID;
    GetSystemTimeAsFileTime(&h.TimeStamp);
    h.uGroup = EVGROUP_DEVICE;
    h.uType = AD_FPEVENT_FINGERPRINT_TRANSFERRED;
    h.SessionID = static_cast<LONG>(session);
    h.DevUID = reader;
    VL_EVPARAM p{};
    p.EvParamID = PRMID_SAMPLE;
    p.EvValue.SetBlob(cb, data);
    return sink->OnEvent(&h, 1, &p);
  }

  HRESULT Raise(ULONG type) {
    vl::ComPtr<IVLDataCallback> sink = m_sink;
    if (!sink) return E_FAIL;
    VL_OPER_EVENT h{};
    h.VendorUID = VLTEST_VENDOR_CLSID;
    GetSystemTimeAsFileTime(&h.TimeStamp);
    h.uGroup = EVGROUP_DEVICE;
    h.uType = type;
    h.SessionID = -1;
    return sink->OnEvent(&h, 0, nullptr);
  }

 private:
  static std::vector<GUID> Readers(ULONG session) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_readers.find(session);
    return it == g_readers.end() ? std::vector<GUID>{} : it->second;
  }
  HRESULT Pnp(const char* call, LPCWSTR h, LPCWSTR i) {
    Record(std::string(call) + (h ? " " + vl::U8(h) : "") + (i ? " " + vl::U8(i) : ""));
    const std::string claim(g_script.claimHardware, strnlen(g_script.claimHardware, sizeof g_script.claimHardware));
    if (h && !claim.empty() && vl::U8(h).find(claim) != std::string::npos) return S_OK;
    return g_script.pnpResult;
  }
  void RaiseLoop() {
    while (!m_stop) {
      Raise(AD_FPEVENT_FINGER_TOUCHED);
      std::this_thread::yield();
    }
  }

  vl::ComPtr<IVLDataCallback> m_sink;  // written by Init only, before the thread starts
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

__attribute__((destructor)) void OnUnload() { Record("Unloaded"); }

}  // namespace

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(VLTEST_VENDOR_CLSID, CTestVendor)

VL_COM_EXPORT VLTestVendorScript* VLTestVendorScriptOf() { return &g_script; }

VL_COM_EXPORT void VLTestVendorReset() {
  g_script = DefaultScript();
  std::lock_guard<std::mutex> g(g_lock);
  g_readers.clear();
  g_output.clear();
  g_secure.clear();
}

VL_COM_EXPORT void VLTestVendorSetReaders(ULONG session, const GUID* readers, ULONG count) {
  std::lock_guard<std::mutex> g(g_lock);
  g_readers[session].assign(readers, readers + count);
}

VL_COM_EXPORT void VLTestVendorSetOutput(const BYTE* data, ULONG cb) {
  std::lock_guard<std::mutex> g(g_lock);
  g_output.assign(data, data + cb);
}

VL_COM_EXPORT HRESULT VLTestVendorRaise(ULONG type) {
  CTestVendor* v = g_live.load();
  return v ? v->Raise(type) : E_FAIL;
}

VL_COM_EXPORT void VLTestVendorAddSecureReader(ULONG session, const GUID* reader) {
  std::lock_guard<std::mutex> g(g_lock);
  g_readers[session].push_back(*reader);
  g_secure[*reader].session = session;
}

VL_COM_EXPORT void VLTestVendorSetEnrolledFingers(const GUID* reader, LPCWSTR sid, ULONG mask) {
  std::lock_guard<std::mutex> g(g_lock);
  auto& fingers = g_secure[*reader].fingers;
  if (mask)
    fingers[vl::ToUpper(sid)] = mask;
  else
    fingers.erase(vl::ToUpper(sid));
}

VL_COM_EXPORT ULONG VLTestVendorEnrolledFingers(const GUID* reader, LPCWSTR sid) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_secure.find(*reader);
  if (it == g_secure.end()) return 0;
  auto f = it->second.fingers.find(vl::ToUpper(sid));
  return f == it->second.fingers.end() ? 0 : f->second;
}

VL_COM_EXPORT HRESULT VLTestVendorSecureReport(const GUID* reader, ULONG sampleType, HRESULT failure) {
  CTestVendor* v = g_live.load();
  if (!v || !reader) return E_FAIL;
  ULONG session = 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_secure.find(*reader);
    if (it == g_secure.end() || !it->second.pending) return E_FAIL;
    SecureReader& r = it->second;
    session = r.session;
    if (sampleType == 8) r.fingers[r.enrolment.sid] |= r.enrolment.mask;
    if (sampleType == 8 || sampleType == 10) r.pending = false;
  }
  Record("SecureReport " + vl::U8(vl::GuidToWString(*reader)) + " " + std::to_string(sampleType));
  return v->RaiseReport(*reader, session, sampleType, failure);
}

VL_COM_EXPORT HRESULT VLTestVendorRaiseSample(ULONG session, const GUID* reader, const BYTE* sample, ULONG cb) {
  CTestVendor* v = g_live.load();
  return v && reader ? v->RaiseSample(*reader, session, sample, cb) : E_FAIL;
}
