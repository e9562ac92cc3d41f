// The multiplexor's device-level methods over three real test vendors loaded in vendor
// order 1, 2, 3; its interface list; the session-sink and power-sink lists.
#include "common/tests/testutil.h"
#include "devtest.h"
#include "vlplatform/alloc.h"

namespace {

using vltest::DevTest;
using vltest::Reader;
using vltest::VendorClsid;

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
const GUID kShared = vl::GuidLiteral("5EAD0000-00FF-4000-8000-0000000000FF");

std::vector<GUID> ReadAll(IEnumGUID* e) {
  std::vector<GUID> out;
  GUID g;
  ULONG n = 0;
  while (e && e->Next(1, &g, &n) == S_OK && n == 1) out.push_back(g);
  return out;
}

// The vendor text of a reader object.
std::string VendorOf(IUnknown* device) {
  vl::ComPtr<IADDevice2> d;
  if (!device || FAILED(device->QueryInterface(IID_PPV_ARGS(&d)))) return "";
  VL_DEVICE_INFO info;
  d->GetInfo(&info);
  return vl::U8(info.szVendor);
}

struct Row {
  const char* name;
  std::function<void(DevTest&)> script;
  std::function<void(DevTest&, IADMultiplexor*, IADMultiplexorControl*)> check;
};

class DeviceMethods : public DevTest, public ::testing::WithParamInterface<Row> {};

std::string ConvertOnce(IADMultiplexor* mux, const GUID& vendor, HRESULT expected) {
  BYTE image[3] = {9, 8, 7};
  ULONG cb = 99;
  BYTE* sample = reinterpret_cast<BYTE*>(1);
  EXPECT_EQ(mux->ConvertImage(&vendor, sizeof image, image, &cb, &sample), expected);
  std::string hex = sample ? vltest::ToHex(sample, cb) : "null";
  CoTaskMemFree(sample);
  return hex;
}

const Row kRows[] = {
    {"CountSumsTheVendorsAndSkipsAFailingOne",
     [](DevTest& t) {
       t.GiveReaders(1, 1, {Reader(1, 1), Reader(1, 2)});
       t.GiveReaders(2, 1, {Reader(2, 1)});
       t.GiveReaders(3, 1, {Reader(3, 1), Reader(3, 2), Reader(3, 3), Reader(3, 4)});
       t.GiveReaders(2, 4, {Reader(2, 2)});
       t.V(3).script->countResult = E_FAIL;
     },
     [](DevTest& t, IADMultiplexor* mux, IADMultiplexorControl*) {
       ULONG n = 0;
       EXPECT_EQ(mux->GetDeviceCount(1, &n), S_OK);
       EXPECT_EQ(n, 3u);
       EXPECT_EQ(mux->GetDeviceCount(4, &n), S_OK);
       EXPECT_EQ(n, 1u);
       EXPECT_EQ(mux->GetDeviceCount(1, nullptr), E_INVALIDARG);
       EXPECT_EQ(t.Count("GetDeviceCount 4"), 3u);  // the session goes to every vendor unchanged
       EXPECT_NE(t.TraceText().find("EXCEPTION in loop on vendors"), std::string::npos);
     }},
    {"EnumerationKeepsDuplicatesInVendorOrder",
     [](DevTest& t) {
       t.GiveReaders(1, 1, {Reader(1, 1), kShared});
       t.GiveReaders(2, 1, {kShared, Reader(2, 1)});
       t.GiveReaders(3, 1, {Reader(3, 1)});
       t.V(3).script->enumResult = E_ACCESSDENIED;
     },
     [](DevTest&, IADMultiplexor* mux, IADMultiplexorControl*) {
       vl::ComPtr<IEnumGUID> e;
       EXPECT_EQ(mux->EnumerateDevices(1, e.GetAddressOf()), S_FALSE);
       EXPECT_EQ(ReadAll(e.Get()), (std::vector<GUID>{Reader(1, 1), kShared, kShared, Reader(2, 1)}));
       IEnumGUID* none = reinterpret_cast<IEnumGUID*>(1);
       EXPECT_EQ(mux->EnumerateDevices(2, &none), S_FALSE);  // no vendor has a reader there
       EXPECT_EQ(none, nullptr);
     }},
    {"GetDeviceFromTheFirstVendorThatKnowsTheReader",
     [](DevTest& t) {
       t.GiveReaders(1, 1, {Reader(1, 1), kShared});
       t.GiveReaders(2, 1, {kShared, Reader(2, 1)});
       t.GiveReaders(3, 1, {kShared});
       t.V(1).script->getDeviceResult = E_FAIL;  // knows kShared but fails
     },
     [](DevTest&, IADMultiplexor* mux, IADMultiplexorControl*) {
       struct {
         GUID reader;
         HRESULT hr;
         const char* vendor;
       } cases[] = {{kShared, S_OK, "V2"}, {Reader(2, 1), S_OK, "V2"}, {Reader(1, 1), kNotFound, ""},
                    {Reader(3, 9), kNotFound, ""}};
       for (auto& c : cases) {
         vl::ComPtr<IUnknown> d;
         EXPECT_EQ(mux->GetDevice(1, &c.reader, d.GetAddressOf()), c.hr);
         EXPECT_EQ(VendorOf(d.Get()), c.vendor);
       }
       EXPECT_EQ(mux->GetDevice(1, &kShared, nullptr), E_INVALIDARG);
     }},
    {"ConvertImageCases",
     [](DevTest& t) {
       BYTE out[3] = {1, 2, 3};
       t.V(1).setOutput(out, sizeof out);
       t.V(1).script->convertResult = E_ABORT;
       t.V(2).script->noSampleProcessor = TRUE;
     },
     [](DevTest& t, IADMultiplexor* mux, IADMultiplexorControl*) {
       // A failing vendor's output is still encoded, and its HRESULT comes back.
       EXPECT_EQ(ConvertOnce(mux, VendorClsid(1), E_ABORT), "30 08 02 01 04 04 03 01 02 03");
       EXPECT_EQ(t.Count("V1 ConvertImage 3"), 1u);
       // No output: an empty OCTET STRING.
       EXPECT_EQ(ConvertOnce(mux, VendorClsid(3), S_OK), "30 05 02 01 04 04 00");
       EXPECT_EQ(ConvertOnce(mux, VendorClsid(2), E_NOINTERFACE), "null");
       EXPECT_EQ(ConvertOnce(mux, vl::GuidLiteral("0BADF00D-0000-4000-8000-000000000001"), kNotFound), "null");
       // Null out pointers: the encoding is freed, the vendor's result comes back.
       BYTE image[1] = {0};
       BYTE* sample = nullptr;
       ULONG cb = 0;
       EXPECT_EQ(mux->ConvertImage(&VendorClsid(1), 1, image, nullptr, &sample), E_ABORT);
       EXPECT_EQ(sample, nullptr);
       EXPECT_EQ(mux->ConvertImage(&VendorClsid(3), 1, image, &cb, nullptr), S_OK);
       EXPECT_EQ(cb, 0u);
       std::string trace = t.TraceText();
       EXPECT_NE(trace.find("Vendor is NULL"), std::string::npos);
       EXPECT_NE(trace.find("Vendor converted Image, hr=0x80004004"), std::string::npos);
     }},
    {"LoadDriverForEveryVendorSucceedsWhenAllFail",
     [](DevTest& t) {
       t.V(1).script->loadResult = E_FAIL;
       t.V(2).script->loadResult = E_ACCESSDENIED;
       t.V(3).script->noControl = TRUE;
     },
     [](DevTest& t, IADMultiplexor*, IADMultiplexorControl* control) {
       EXPECT_EQ(control->LoadDriver(GUID{}), S_OK);
       auto j = t.Journal();
       auto a = std::find(j.begin(), j.end(), "V1 LoadDriver");
       auto b = std::find(j.begin(), j.end(), "V2 LoadDriver");
       EXPECT_TRUE(a != j.end() && b != j.end() && a < b);
       EXPECT_NE(t.TraceText().find("NULL Vendor ID provided, trying all vendors"), std::string::npos);
     }},
    {"DriverControlOfOneVendor",
     [](DevTest& t) {
       t.V(1).script->loadResult = E_ABORT;
       t.V(1).script->unloadResult = S_FALSE;
       t.V(2).script->loadResult = S_FALSE;
       t.V(3).script->noControl = TRUE;
     },
     [](DevTest& t, IADMultiplexor*, IADMultiplexorControl* control) {
       EXPECT_EQ(control->LoadDriver(VendorClsid(1)), E_ABORT);
       EXPECT_EQ(control->LoadDriver(VendorClsid(2)), S_OK);
       EXPECT_EQ(control->UnloadDriver(VendorClsid(1)), S_OK);
       EXPECT_EQ(control->LoadDriver(VendorClsid(3)), E_FAIL);
       EXPECT_EQ(control->UnloadDriver(vl::GuidLiteral("0BADF00D-0000-4000-8000-000000000001")), kNotFound);
       EXPECT_EQ(t.Count("V1 LoadDriver"), 1u);
       EXPECT_EQ(t.Count("V1 UnloadDriver"), 1u);
       EXPECT_EQ(t.Count("V2 UnloadDriver"), 0u);
     }},
};

TEST_P(DeviceMethods, Table) {
  for (int n = 1; n <= 3; ++n) RegisterVendor(n);
  GetParam().script(*this);
  CreateMux(3);
  GetParam().check(*this, Mux(), Control());
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceMethods, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// A sink with a controllable identity.
class CSink : public vl::ComClass<CSink, IVLPowerNotificationCallback> {
 public:
  HRESULT OnSleep() override { return S_OK; }
  HRESULT OnWakeUp() override { return S_OK; }
};

TEST_F(DevTest, InterfacesAndRegistrationLists) {
  CreateMux(0);
  // Exactly the seven interfaces, IADMultiplexor the identity.
  const IID answered[] = {IID_IADMultiplexor,     IID_IADMultiplexorControl, IID_IADMultiplexorControlLED,
                          IID_IVLOperationStorage, IID_IVLWTSNotification,    IID_IVLPowerNotification,
                          IID_IVLTestDesktop};
  for (const IID& iid : answered) {
    vl::ComPtr<IUnknown> p;
    EXPECT_EQ(mux_->QueryInterface(iid, reinterpret_cast<void**>(p.GetAddressOf())), S_OK);
  }
  EXPECT_EQ(static_cast<void*>(mux_.Get()), static_cast<void*>(Mux()));
  for (const IID& iid : {IID_IVLDataCallback, IID_IADDeviceManager2, IID_IVLHostPowerBroadcast}) {
    vl::ComPtr<IUnknown> p;
    EXPECT_EQ(mux_->QueryInterface(iid, reinterpret_cast<void**>(p.GetAddressOf())), E_NOINTERFACE);
  }

  vl::ComPtr<IVLWTSNotification> wts;
  vl::ComPtr<IVLPowerNotification> power;
  ASSERT_EQ(mux_.As(&wts), S_OK);
  ASSERT_EQ(mux_.As(&power), S_OK);
  vl::ComPtr<IVLPowerNotificationCallback> a, b;
  ASSERT_EQ(vl::CreateComInstance<CSink>(a.GetAddressOf()), S_OK);
  ASSERT_EQ(vl::CreateComInstance<CSink>(b.GetAddressOf()), S_OK);
  struct {
    HRESULT (*call)(IVLWTSNotification*, IVLPowerNotification*, IUnknown*);
    IUnknown* arg;
    HRESULT hr;
  } steps[] = {
      {[](IVLWTSNotification* w, IVLPowerNotification*, IUnknown* s) { return w->RegisterNotification(s); }, a.Get(), S_OK},
      {[](IVLWTSNotification* w, IVLPowerNotification*, IUnknown* s) { return w->RegisterNotification(s); }, a.Get(), S_FALSE},
      {[](IVLWTSNotification*, IVLPowerNotification* p, IUnknown* s) { return p->RegisterPowerNotification(s); }, a.Get(), S_OK},
      {[](IVLWTSNotification*, IVLPowerNotification* p, IUnknown* s) { return p->RegisterPowerNotification(s); }, b.Get(), S_OK},
      {[](IVLWTSNotification* w, IVLPowerNotification*, IUnknown* s) { return w->UnregisterNotification(s); }, b.Get(), S_FALSE},
      {[](IVLWTSNotification* w, IVLPowerNotification*, IUnknown* s) { return w->UnregisterNotification(s); }, a.Get(), S_OK},
      {[](IVLWTSNotification* w, IVLPowerNotification*, IUnknown* s) { return w->UnregisterNotification(s); }, a.Get(), S_FALSE},
      {[](IVLWTSNotification*, IVLPowerNotification* p, IUnknown* s) { return p->UnregisterPowerNotification(s); }, b.Get(), S_OK},
      {[](IVLWTSNotification* w, IVLPowerNotification*, IUnknown* s) { return w->RegisterNotification(s); }, nullptr, E_INVALIDARG},
  };
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(steps[i].call(wts.Get(), power.Get(), steps[i].arg), steps[i].hr) << "step " << i;

  // The lists hold a reference until unregistered or until the multiplexor goes:
  // a stays registered as a power sink.
  a->AddRef();
  ULONG held = a->Release();
  wts.Reset();
  power.Reset();
  itf_.Reset();
  control_.Reset();
  mux_.Reset();
  a->AddRef();
  EXPECT_EQ(a->Release(), held - 1);
}

}  // namespace
