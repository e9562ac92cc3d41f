// The framework manager through a test-derived manager (the simulated driver as its
// library, an event thread that raises driver events) with the multiplexor aggregated
// into an in-process host, as the host service runs it.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "drvtest.h"
#include "vlcommon/records.h"
#include "vldevfw/devicemanager.h"
#include "vlhostproc/src/host.h"
#include "vlinterfaces/multiplexor.h"
#include "vlplatform/com.h"
#include "vlplatform/comenum.h"

namespace {

using vltest::DriverTest;

const CLSID kTestVendor = vl::GuidLiteral("A8E1C2D3-4B5A-4C6D-9E8F-0A1B2C3D4E5F");
// Text order and byte order differ: the first is bytewise smaller.
const GUID kReaderA = vl::GuidLiteral("01000000-0000-4000-8000-00000000000A");
const GUID kReaderB = vl::GuidLiteral("00000002-0000-4000-8000-00000000000B");
const GUID kReaderC = vl::GuidLiteral("00000003-0000-4000-8000-00000000000C");

class CTestReader : public vl::ComClass<CTestReader, IADDevice2, IFPDeviceControl2, IADDeviceCapture> {
 public:
  GUID id{};
  HRESULT status = S_OK;
  std::atomic<int> suspends{0}, resumes{0};

  HRESULT GetInfo(VL_DEVICE_INFO* info) override {
    std::memset(info, 0, sizeof *info);
    info->cbSize = sizeof *info;
    info->ullReaderId = 0x2F70000C00010005ull;
    info->ullIdentity = VlPackReaderIdentity(0x2F70, 0x000C, 1);
    info->dwDeviceKind = 1;
    vl::GuidToWString(id).copy(info->szDevUID, 63);
    return S_OK;
  }
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override {
    info->DevUID = id;
    info->dwSensorKind = 2;
    return S_OK;
  }
  HRESULT GetStatus(ULONG*) override { return status; }
  HRESULT Test(ULONG) override { return E_NOTIMPL; }
  HRESULT GetDataFormat(VL_DATA_FORMAT* f) override {
    *f = VL_DATA_FORMAT{2, 316, 472, 500, 500, 8, {2, 8, 2, 0, 1}};
    return S_OK;
  }
  HRESULT SetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT ResumePendingOperation() override {
    ++resumes;
    return S_OK;
  }
  HRESULT SuspendPendingOperation() override {
    ++suspends;
    return S_OK;
  }
};

class CTestManager : public CThirdPartyFPDeviceManager {
 public:
  CTestManager() {
    m_pDriver = &m_wrapper;
    m_pEventThread = &EventThread;
  }
  ~CTestManager() override { Unregister(); }
  const CLSID& GetVendorClsid() override { return kTestVendor; }
  ULONG GetVendorId() override { return vendorId; }
  void SignalEvent() override {
    ++signals;
    CThirdPartyFPDeviceManager::SignalEvent();
  }

  void AddReader(CTestReader* r) {
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    m_mapReaders[r->id] = vl::ComPtr<IUnknown>(static_cast<IADDevice2*>(r));
  }
  size_t Detected() {
    std::lock_guard<std::recursive_mutex> lock(m_critsec);
    return m_listDetected.size();
  }
  IVLWTSNotificationCallback* Notification() { return m_pNotification.Get(); }
  IVLWTSNotification* Target() { return m_pTarget.Get(); }
  // The event thread raises this driver event.
  void Raise(const GUID& reader, const VL_DEVICE_MANAGER_EVENT& e) {
    {
      std::lock_guard<std::mutex> g(mu);
      queue.emplace_back(reader, e);
    }
    work.Set();
  }
  void OpenGate() {
    std::lock_guard<std::mutex> g(mu);
    gateOpen = true;
    gate.notify_all();
  }

  ULONG vendorId = VL_HWVENDOR_SDKDEV;
  std::atomic<bool> stuck{false};  // on stop, wait for the gate
  std::atomic<int> signals{0};
  CDeviceVlreaderdrvDLLWrapper m_wrapper;

 private:
  static DWORD EventThread(CThirdPartyFPDeviceManager* m) {
    auto* self = static_cast<CTestManager*>(m);
    vl::Waitable* objs[2] = {self->StopEvent(), &self->work};
    for (;;) {
      DWORD w = vl::WaitForMultipleObjects(2, objs, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) break;
      std::deque<std::pair<GUID, VL_DEVICE_MANAGER_EVENT>> events;
      {
        std::lock_guard<std::mutex> g(self->mu);
        events.swap(self->queue);
      }
      for (auto& [guid, e] : events) self->DeviceCallback(&guid, &e);
    }
    std::unique_lock<std::mutex> g(self->mu);
    if (self->stuck) self->gate.wait(g, [&] { return self->gateOpen; });
    return 0;
  }

  std::mutex mu;
  std::condition_variable gate;
  bool gateOpen = false;
  std::deque<std::pair<GUID, VL_DEVICE_MANAGER_EVENT>> queue;
  vl::Event work{false, false};
};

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
  std::mutex mu;
  std::vector<std::unique_ptr<CVLOperEvent>> events;
};

template <class T>
using Obj = vl::ComPtr<vl::ComObject<T>>;

template <class T>
Obj<T> Make() {
  vl::ComObject<T>* p = nullptr;
  EXPECT_EQ(vl::ComObject<T>::CreateInstance(&p), S_OK);
  return Obj<T>(p);
}

class ManagerTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The host service's process: the host object with the multiplexor aggregated.
    char real[PATH_MAX];
    ASSERT_NE(realpath(VL_DEVMANAGER_MODULE, real), nullptr);
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(u"CVLMultiplexor", vl::GuidToWString(CLSID_VLMultiplexor) + u":" + vl::W(real)),
              ERROR_SUCCESS);
    IUnknown* factory = nullptr;
    ASSERT_EQ(vl::CreateClassFactoryFor<vlhost::CFPHost>(&factory), S_OK);
    factory_.Attach(factory);
    ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, factory_.Get(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(host_.GetAddressOf())),
              S_OK);
    vl::ComPtr<IVLComponentInit> init;
    ASSERT_TRUE(SUCCEEDED(host_.As(&init)));
    ASSERT_EQ(init->Init(), S_OK);
    manager_ = Make<CTestManager>();
    sink_ = Make<RecordingSink>();
    ASSERT_EQ(manager_->Init(static_cast<IVLDataCallback*>(sink_.Get())), S_OK);
  }
  void TearDown() override {
    manager_.Reset();
    vl::ComPtr<IVLComponentInit> init;
    if (host_ && SUCCEEDED(host_.As(&init))) init->Term();
    init.Reset();
    host_.Reset();
    if (cookie_) CoRevokeClassObject(std::exchange(cookie_, 0));
    factory_.Reset();
    DriverTest::TearDown();
  }

  Obj<CTestReader> Reader(const GUID& id, HRESULT status = S_OK) {
    auto r = Make<CTestReader>();
    r->id = id;
    r->status = status;
    manager_->AddReader(r.Get());
    return r;
  }
  const CVLOperEvent& Event(size_t i) { return *sink_->events.at(i); }

  vl::ComPtr<IUnknown> factory_;
  vl::ComPtr<IUnknown> host_;
  DWORD cookie_ = 0;
  Obj<CTestManager> manager_;
  Obj<RecordingSink> sink_;
};

TEST_F(ManagerTest, InfoCountsAndEnumerationBySession) {
  VL_DEVICE_MANAGER_INFO info;
  ASSERT_EQ(manager_->GetInfo(&info), S_OK);
  EXPECT_TRUE(vl::GuidEquals(info.VendorUID, kTestVendor));
  EXPECT_EQ(vl::U8(info.szCompany), "Veltrane, Inc.");
  EXPECT_EQ(info.szBrand[0], 0);

  Reader(kReaderB);
  Reader(kReaderA, E_NOTIMPL);
  Reader(kReaderC, E_FAIL);  // not usable
  ULONG count = 7;
  const ULONG console = vlcore::GetActiveConsoleSessionId();
  ULONG other = console == 5 ? 6 : 5;
  EXPECT_EQ(manager_->GetDeviceCount(other, &count), S_FALSE);
  EXPECT_EQ(count, 0u);
  vl::ComPtr<IUnknown> e;
  EXPECT_EQ(manager_->EnumerateDevices(other, e.GetAddressOf()), S_FALSE);
  EXPECT_FALSE(e);
  for (ULONG session : {0xFFFFFFFFu, console}) {
    EXPECT_EQ(manager_->GetDeviceCount(session, &count), S_OK);
    EXPECT_EQ(count, 2u);
  }
  EXPECT_EQ(manager_->GetDeviceCount(0xFFFFFFFF, nullptr), E_INVALIDARG);
  ASSERT_EQ(manager_->EnumerateDevices(0xFFFFFFFF, e.GetAddressOf()), S_FALSE);
  vl::ComPtr<IEnumGUID> guids;
  ASSERT_TRUE(SUCCEEDED(e.As(&guids)));
  GUID got[4];
  ULONG fetched = 0;
  guids->Next(4, got, &fetched);
  ASSERT_EQ(fetched, 2u);
  EXPECT_TRUE(vl::GuidEquals(got[0], kReaderA));
  EXPECT_TRUE(vl::GuidEquals(got[1], kReaderB));

  vl::ComPtr<IUnknown> device;
  EXPECT_EQ(manager_->GetDevice(3, &kReaderC, device.GetAddressOf()), S_OK) << "the session is not looked at";
  const GUID unknown = vl::GuidLiteral("99999999-0000-4000-8000-000000000000");
  EXPECT_EQ(manager_->GetDevice(0, &unknown, device.ReleaseAndGetAddressOf()), static_cast<HRESULT>(0x80070002));
  EXPECT_FALSE(device);
  std::string trace = TraceText();
  EXPECT_NE(trace.find("This type of device work only with console session!!!!"), std::string::npos);
  EXPECT_NE(trace.find("Device count = 2"), std::string::npos);
  EXPECT_NE(trace.find("Done, DevCount=2"), std::string::npos);
  EXPECT_NE(trace.find("Device not found."), std::string::npos);
}

TEST_F(ManagerTest, ConsoleChangesReachEveryReaderInByteOrder) {
  ASSERT_TRUE(manager_->Notification()) << "registered with the host";
  ASSERT_TRUE(manager_->Target());
  Reader(kReaderB);
  Reader(kReaderA);
  EXPECT_EQ(manager_->WTSessionChange(3, 7), S_OK);
  EXPECT_EQ(sink_->Count(), 0u);
  // The change goes the way the multiplexor sends it: through the notification object
  // and the callback transport's thread.
  ASSERT_EQ(manager_->Notification()->OnSessionNotification(3, VL_WTS_CONSOLE_CONNECT), S_OK);
  ASSERT_TRUE(vltest::WaitFor([&] { return sink_->Count() >= 2; }));
  ASSERT_EQ(manager_->WTSessionChange(4, VL_WTS_CONSOLE_DISCONNECT), S_OK);
  ASSERT_EQ(sink_->Count(), 4u);
  const GUID order[] = {kReaderA, kReaderB, kReaderA, kReaderB};
  for (size_t i = 0; i < 4; ++i) {
    const VL_OPER_EVENT& h = Event(i).Header();
    EXPECT_TRUE(vl::GuidEquals(h.VendorUID, kTestVendor));
    EXPECT_EQ(h.uGroup, EVGROUP_DEVICEMGR);
    EXPECT_EQ(h.uType, i < 2 ? 101u : 102u);
    EXPECT_EQ(h.SessionID, i < 2 ? 3 : 4);
    EXPECT_TRUE(vl::GuidEquals(h.DevUID, order[i])) << i;
    EXPECT_EQ(Event(i).Count(), 0u);
  }
}

TEST_F(ManagerTest, DriverEventsBecomeMultiplexorEvents) {
  Reader(kReaderA);
  const uint8_t sample[] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    VL_DEVICE_MANAGER_EVENT event;
    // code, group and parameter ids of each event sent
    std::vector<std::tuple<ULONG, ULONG, std::vector<ULONG>>> sent;
  };
  const std::vector<Case> cases = {
      {"bad quality", {0, 0, 14, 10, 0, nullptr}, {{9, 2, {1, 0}}, {14, 2, {5}}}},
      {"image", {0, 0, 9, 0, sizeof sample, sample}, {{9, 2, {1, 0}}}},
      {"image without sample", {0, 0, 9, 0, 0, sample}, {}},
      {"finger touched", {0, 0, 4, 0, 0, nullptr}, {{4, 2, {}}}},
      {"finger gone", {0, 0, 7, 0, 0, nullptr}, {{7, 2, {}}}},
      {"other capture code", {0, 0, 33, 0, 0, nullptr}, {}},
      {"connected", {1, 0, 101, 0, 0, nullptr}, {{101, 1, {}}}},
      {"disconnected", {1, 0, 102, 0, 0, nullptr}, {{102, 1, {}}}},
      {"other pnp code", {1, 0, 103, 0, 0, nullptr}, {}},
      {"capture error", {2, 0, 0x11, 0x22, 0, nullptr}, {}},
      {"unknown kind", {7, 0, 9, 0, sizeof sample, sample}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->events.clear();
    EXPECT_EQ(manager_->DeviceCallback(&kReaderA, &c.event), S_OK);
    ASSERT_EQ(sink_->Count(), c.sent.size());
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const CVLOperEvent& e = Event(i);
      auto& [code, group, ids] = c.sent[i];
      EXPECT_EQ(e.Header().uType, code);
      EXPECT_EQ(e.Header().uGroup, group);
      EXPECT_EQ(e.Header().SessionID, -1);
      EXPECT_TRUE(vl::GuidEquals(e.Header().DevUID, kReaderA));
      std::vector<ULONG> got;
      for (ULONG p = 0; p < e.Count(); ++p) got.push_back(e.Params()[p].EvParamID);
      EXPECT_EQ(got, ids);
    }
  }
  // The parameters' values, from the first two cases again.
  sink_->events.clear();
  VL_DEVICE_MANAGER_EVENT bad{0, 0, 14, 10, 0, nullptr};
  manager_->DeviceCallback(&kReaderA, &bad);
  VL_DEVICE_MANAGER_EVENT image{0, 0, 9, 0, sizeof sample, sample};
  manager_->DeviceCallback(&kReaderA, &image);
  ASSERT_EQ(sink_->Count(), 3u);
  EXPECT_EQ(Event(0).Params()[0].EvValue.VarType, VLVAR_BLOB);
  EXPECT_EQ(Event(0).Params()[0].EvValue.blob.cbData, 0u);
  EXPECT_EQ(Event(0).Params()[1].EvValue.blob.cbData, sizeof(VL_DEVICE_INFO_EX));
  VL_DEVICE_INFO_EX ex;
  std::memcpy(&ex, Event(0).Params()[1].EvValue.blob.pbData, sizeof ex);
  EXPECT_TRUE(vl::GuidEquals(ex.DevUID, kReaderA));
  EXPECT_EQ(Event(1).Params()[0].EvValue.VarType, VLVAR_DWORD);
  EXPECT_EQ(Event(1).Params()[0].EvValue.ulVal, 10u);
  const auto& blob = Event(2).Params()[0].EvValue.blob;
  EXPECT_EQ(std::vector<uint8_t>(blob.pbData, blob.pbData + blob.cbData), std::vector<uint8_t>(sample, sample + 5));
  std::string trace = TraceText();
  EXPECT_NE(trace.find("device capture error, api error code: 0x11, sdk error code: 0x22"), std::string::npos);
  EXPECT_NE(trace.find("unexpected PnP event: 103, ignoring"), std::string::npos);
  EXPECT_NE(trace.find("unknown event type: 0x7, ignoring"), std::string::npos);

  // Raised by the event thread of the loaded driver.
  sink_->events.clear();
  ASSERT_EQ(manager_->LoadDriver(), S_OK);
  manager_->Raise(kReaderA, VL_DEVICE_MANAGER_EVENT{0, 0, 4, 0, 0, nullptr});
  ASSERT_TRUE(vltest::WaitFor([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(Event(0).Header().uType, 4u);
}

TEST_F(ManagerTest, ImageHeaderAndSample) {
  auto reader = Reader(kReaderA);
  const ULONG w = 5, h = 3;
  std::vector<uint8_t> image(112 + w * h, 0xEE);
  for (ULONG i = 0; i < w * h; ++i) image[112 + i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> before = image;
  CRYPTOAPI_BLOB shortBlob{static_cast<DWORD>(image.size() - 1), image.data()};
  IUnknown* unk = static_cast<IADDevice2*>(reader.Get());
  EXPECT_EQ(CThirdPartyFPDeviceManager::FillImageParams(unk, &shortBlob, w, h), E_INVALIDARG);
  EXPECT_EQ(image, before) << "nothing written";

  CRYPTOAPI_BLOB blob{static_cast<DWORD>(image.size()), image.data()};
  ASSERT_EQ(CThirdPartyFPDeviceManager::FillImageParams(unk, &blob, w, h), S_OK);
  uint32_t words[28];
  std::memcpy(words, image.data(), sizeof words);
  const uint32_t expected[27] = {112 + w * h, 0, 1, 0, 0x00010005, 0x2F70000C, 0x000C0001, 0x00AF2F70, 100, 0, 112,
                                 1, 0, 0, 1, 2, w, h, 500, 500, 8, 2, 8, 2, 0, 1, 0};
  EXPECT_EQ(std::vector<uint32_t>(words, words + 27), std::vector<uint32_t>(expected, expected + 27));
  EXPECT_EQ(words[27], 0xEEEEEEEEu) << "word 27 is not written";
  EXPECT_TRUE(std::equal(image.begin() + 112, image.end(), before.begin() + 112)) << "pixels untouched";

  CHeapBlob sample;
  ASSERT_EQ(CThirdPartyFPDeviceManager::ImageToSample(&blob, &sample), S_OK);
  CVLFPSample fp;
  ASSERT_EQ(fp.Decode(&sample), S_OK);
  EXPECT_EQ(fp.SampleType, VL_SAMPLE_TYPE_RAW_IMAGE);
  EXPECT_EQ(std::vector<uint8_t>(fp.Data.pbData, fp.Data.pbData + fp.Data.cbData), image);
}

// The sample is built without the generic encoder; its bytes must still be the encoder's,
// also where the DER length forms change.
TEST(ImageToSampleTest, BytesAreTheSampleRecordEncoding) {
  for (DWORD cb : {0u, 1u, 120u, 121u, 122u, 123u, 124u, 125u, 127u, 128u, 250u, 251u, 252u, 255u, 256u, 65528u,
                   65529u, 65530u, 65535u, 65536u, 200112u, 0xFFFFF7u, 0xFFFFF8u, 0x1000000u}) {
    SCOPED_TRACE(cb);
    std::vector<uint8_t> image(cb);
    for (DWORD i = 0; i < cb; ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    CRYPTOAPI_BLOB blob{cb, cb ? image.data() : nullptr};
    CHeapBlob sample, expected;
    ASSERT_EQ(CThirdPartyFPDeviceManager::ImageToSample(&blob, &sample), S_OK);
    CVLFPSample(VL_SAMPLE_TYPE_RAW_IMAGE, blob).Encode(expected);
    ASSERT_EQ(sample.cbData, expected.cbData);
    EXPECT_EQ(std::memcmp(sample.pbData, expected.pbData, expected.cbData), 0);
    BYTE prefix[CThirdPartyFPDeviceManager::kSamplePrefixMax];
    const size_t n = CThirdPartyFPDeviceManager::SamplePrefix(cb, prefix);
    ASSERT_EQ(n + cb, expected.cbData);
    EXPECT_EQ(std::memcmp(prefix, expected.pbData, n), 0);
  }
  BYTE prefix[CThirdPartyFPDeviceManager::kSamplePrefixMax];
  EXPECT_EQ(CThirdPartyFPDeviceManager::SamplePrefix(0xFFFFFFF0u, prefix), 15u) << "the largest that fits";
  EXPECT_EQ(CThirdPartyFPDeviceManager::SamplePrefix(0xFFFFFFF1u, prefix), 0u) << "no 32-bit size";
}

TEST_F(ManagerTest, ArrivalsDeviceStringsAndRemoval) {
  vltest::SimDriver held(VL_SIMDRIVER_5000);
  const std::u16string hw = u"USB\\VID_2F70&PID_000C&REV_0001";
  const std::u16string instA = u"USB\\VID_2F70&PID_000C\\{AAAAAAAA-0000-4000-8000-00000000000A}";
  const std::u16string instB = u"USB\\VID_2F70&PID_000C\\{BBBBBBBB-0000-4000-8000-00000000000B}";
  const std::u16string hwD = u"USB\\VID_2F70&PID_000D&REV_0002";
  const std::u16string instD = u"USB\\VID_2F70&PID_000D\\5&1234&0&1";
  EXPECT_EQ(manager_->DeviceAdded(u"USB\\VID_1234&PID_0001", u"USB\\VID_1234&PID_0001\\1"), S_FALSE);
  EXPECT_EQ(manager_->DeviceAdded(u"USB\\VID_2F70&PID_0007", u"USB\\VID_2F70&PID_0007\\1"), S_FALSE);
  EXPECT_EQ(manager_->Detected(), 0u) << "not supported by row 17";
  BOOL loaded = TRUE;
  ASSERT_EQ(manager_->IsDriverLoaded(&loaded), S_OK);
  EXPECT_FALSE(loaded);

  EXPECT_EQ(manager_->DeviceAddedEx(hw.c_str(), instA.c_str(), u"first"), S_FALSE);
  EXPECT_EQ(manager_->DeviceAddedEx4(hw.c_str(), instB.c_str(), u"second", &GUID_NULL), S_FALSE);
  EXPECT_EQ(manager_->DeviceAdded(hwD.c_str(), instD.c_str()), S_FALSE);
  EXPECT_EQ(manager_->Detected(), 3u);
  ASSERT_EQ(manager_->IsDriverLoaded(&loaded), S_OK);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(held.Control("history"), "OK version;init") << "loaded once, at the first arrival";

  struct Case {
    const char* name;
    std::u16string text;
    BOOL result;
    std::u16string first, third;
    const char* trace;
  };
  const std::vector<Case> cases = {
      {"instance component", u"usb/vid_2f70&pid_000c/{bbbbbbbb-0000-4000-8000-00000000000b}", TRUE, instB, u"second",
       "matching instance string is found"},
      {"vid and pid", u"usb/VID_2F70&PID_000D/{other}", TRUE, instD, u"", "matching VID and PID are found"},
      {"oldest entry", u"something else", TRUE, instA, u"first", "strings from first recognized device used"},
      {"defaults", u"vid_2f70pid_000crev_0003", FALSE, u"vid_2f70pid_000crev_0003", u"Veltrane",
       "matching string is not found, defaults used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDeviceStrings out;
    EXPECT_EQ(manager_->FindDeviceStrings(c.text.c_str(), &out), c.result);
    EXPECT_EQ(out.m_szFirst, c.first);
    EXPECT_EQ(out.m_szThird, c.third);
    EXPECT_NE(out.ReaderId >> 32, 0u);
    EXPECT_NE(TraceText().find(c.trace), std::string::npos);
  }
  EXPECT_EQ(manager_->Detected(), 0u);

  // Removal: S_OK for a supported device of this controller, matched or not.
  ASSERT_EQ(manager_->DeviceAdded(hw.c_str(), instA.c_str()), S_FALSE);
  EXPECT_EQ(manager_->DeviceRemoved(hw.c_str(), instB.c_str()), S_OK);
  EXPECT_EQ(manager_->Detected(), 1u);
  EXPECT_EQ(manager_->DeviceRemovedEx4(hw.c_str(), instA.c_str(), &GUID_NULL), S_OK);
  EXPECT_EQ(manager_->Detected(), 0u);
  EXPECT_EQ(manager_->DeviceRemoved(u"USB\\VID_2F70&PID_0007", u"USB\\VID_2F70&PID_0007\\1"), S_FALSE);
  EXPECT_EQ(manager_->DeviceRemoved(u"USB\\VID_1234&PID_0001", u"x"), S_FALSE);
  EXPECT_EQ(held.Control("history"), "OK version;init") << "no second load";
}

TEST_F(ManagerTest, UpekDefaultsWithAnEmptyList) {
  manager_->vendorId = VL_HWVENDOR_UPEK;
  CDeviceStrings out;
  EXPECT_FALSE(manager_->FindDeviceStrings(u"vid_147epid_2016rev_0001", &out));
  EXPECT_EQ(out.m_szFirst, u"vid_147epid_2016rev_0001");
  EXPECT_EQ(out.m_szSecond, u"vid_147epid_2016rev_0001");
  EXPECT_EQ(out.m_szThird, u"STMicro (UPEK)");
  EXPECT_EQ(out.m_szVID, u"147e");
  EXPECT_EQ(out.m_szPID, u"2016");
  EXPECT_EQ(out.m_szREV, u"0001");
}

TEST_F(ManagerTest, LoadAndUnloadAroundReaders) {
  EXPECT_EQ(manager_->UnloadDriver(), S_FALSE);
  EXPECT_NE(TraceText().find("attempt to unload device DLLs twice - ignoring"), std::string::npos);
  vltest::SimDriver held(VL_SIMDRIVER_5000);
  ASSERT_EQ(manager_->LoadDriver(), S_OK);
  EXPECT_EQ(manager_->LoadDriver(), S_OK) << "no readers: reloaded";
  auto a = Reader(kReaderA);
  auto b = Reader(kReaderB);
  EXPECT_EQ(manager_->LoadDriver(), 1) << "readers hold driver handles";
  EXPECT_EQ(held.Control("history"), "OK version;init;exit;version;init");
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);
  EXPECT_EQ(a->suspends, 1);
  EXPECT_EQ(b->suspends, 1);
  EXPECT_EQ(a->resumes, 0);
  ASSERT_EQ(manager_->LoadDriver(), S_OK);
  EXPECT_EQ(a->resumes, 1);
  EXPECT_EQ(b->resumes, 1);
  std::string trace = TraceText();
  EXPECT_NE(trace.find("device DLLs are loaded, libvlreaderdrv5000.so (5.0.2.1)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("attempt to load device DLLs twice - ignoring"), std::string::npos);
  EXPECT_NE(trace.find("event thread started"), std::string::npos);
  EXPECT_NE(trace.find("device DLLs are unloaded"), std::string::npos);

  // A library that cannot be loaded: its error, and nothing is left running.
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);
  ASSERT_EQ(held.Control("version api=1.8"), "OK");
  EXPECT_EQ(manager_->LoadDriver(), static_cast<HRESULT>(0x8007007E));
  EXPECT_NE(TraceText().find("loading device DLLs resulted in hr: 0x8007007e"), std::string::npos);
  BOOL loaded = TRUE;
  manager_->IsDriverLoaded(&loaded);
  EXPECT_FALSE(loaded);
}

TEST_F(ManagerTest, StuckEventThreadKeepsTheLibrary) {
  ASSERT_EQ(manager_->LoadDriver(), S_OK);
  manager_->stuck = true;
  EXPECT_EQ(manager_->UnloadDriver(), E_FAIL);
  BOOL loaded = FALSE;
  manager_->IsDriverLoaded(&loaded);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(vltest::DriverTest::Mapped("libvlreaderdrv5000.so"));
  EXPECT_NE(TraceText().find("cannot stop event thread!!!!"), std::string::npos);
  EXPECT_EQ(manager_->LoadDriver(), E_FAIL) << "no reload beside the running thread";

  // The release waits for the thread (which ends once the gate opens) and then unloads.
  std::thread opener([m = manager_.Get(), before = manager_->signals.load()] {
    while (m->signals.load() < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m->OpenGate();
  });
  manager_.Reset();
  opener.join();
  EXPECT_FALSE(vltest::DriverTest::Mapped("libvlreaderdrv5000.so"));
}

}  // namespace
