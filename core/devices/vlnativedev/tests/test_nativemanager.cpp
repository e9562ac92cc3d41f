// The native manager and its readers against the simulated native driver, with a
// recording sink in place of the multiplexor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "nativetest.h"
#include "vlinterfaces/makervids.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

namespace vltest {
namespace {

const std::string kGuidA = "{11111111-0001-4ABC-8DEF-0123456789AB}";
const std::string kGuidB = "{22222222-0002-4ABC-8DEF-0123456789AB}";

GUID G(const std::string& s) { return *vl::GuidFromString(s); }

std::u16string HardwareId(uint16_t vid, uint16_t pid) {
  return vl::W(vl::Format("usb\\vid_%04x&pid_%04x&rev_0001", unsigned{vid}, unsigned{pid}));
}

template <class T>
using Obj = vl::ComPtr<vl::ComObject<T>>;

class NativeManagerTest : public NativeTest {
 protected:
  void SetUp() override {
    NativeTest::SetUp();
    vl::ComObject<CVLFPDeviceManager2>* m = nullptr;
    ASSERT_EQ(vl::ComObject<CVLFPDeviceManager2>::CreateInstance(&m), S_OK);
    manager_ = Obj<CVLFPDeviceManager2>(m);
    vl::ComObject<RecordingSink>* s = nullptr;
    ASSERT_EQ(vl::ComObject<RecordingSink>::CreateInstance(&s), S_OK);
    sink_ = Obj<RecordingSink>(s);
    ASSERT_EQ(manager_->Init(static_cast<IVLDataCallback*>(sink_.Get())), S_OK);
  }
  void TearDown() override {
    manager_.Reset();
    NativeTest::TearDown();
  }
  // Loaded with the script's readers.
  void Load(const std::string& script) {
    Script(script);
    ASSERT_EQ(manager_->LoadDriver(), S_OK);
  }
  // Every notification the driver raised so far has been handled.
  static void Idle() { ASSERT_EQ(Sim("wait-idle"), "OK"); }
  ULONG Count() {
    ULONG n = 0;
    EXPECT_EQ(manager_->GetDeviceCount(0xFFFFFFFF, &n), S_OK);
    return n;
  }
  vl::ComPtr<IUnknown> Reader(const std::string& guid) {
    vl::ComPtr<IUnknown> r;
    GUID id = G(guid);
    manager_->GetDevice(0, &id, r.GetAddressOf());
    return r;
  }
  template <class I>
  static vl::ComPtr<I> As(const vl::ComPtr<IUnknown>& unk) {
    vl::ComPtr<I> out;
    if (unk) unk->QueryInterface(vl::IidOf<I>(), reinterpret_cast<void**>(out.GetAddressOf()));
    return out;
  }
  static ULONG Status(const vl::ComPtr<IUnknown>& reader) {
    ULONG s = 0xDEAD;
    EXPECT_EQ(As<IADDevice2>(reader)->GetStatus(&s), S_OK);
    return s;
  }
  std::vector<std::string> Results(const std::string& type) {
    std::vector<std::string> out;
    for (const std::string& e : History())
      if (e.rfind("manager-callback type=" + type + " ", 0) == 0) out.push_back(e.substr(e.find("-> ") + 3));
    return out;
  }

  Obj<CVLFPDeviceManager2> manager_;
  Obj<RecordingSink> sink_;
};

// ---- manager ----

TEST_F(NativeManagerTest, LoadFindsReadersAndUnloadReportsEachOnce) {
  Load("attach guid=" + kGuidB + "\nattach guid=" + kGuidA + "\n");
  EXPECT_EQ(sink_->Codes(), (std::vector<std::string>{"1.101", "1.101"}));
  EXPECT_EQ(Count(), 2u);
  BOOL loaded = FALSE;
  EXPECT_EQ(manager_->IsDriverLoaded(&loaded), S_OK);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(manager_->LoadDriver(), S_OK);  // already loaded: nothing opens again
  EXPECT_EQ(Calls("FD_OpenDeviceManager").size(), 1u);

  // Enumeration in ascending byte order of the GUIDs.
  vl::ComPtr<IUnknown> e;
  EXPECT_EQ(manager_->EnumerateDevices(0xFFFFFFFF, e.GetAddressOf()), S_FALSE);
  auto guids = As<IEnumGUID>(e);
  ASSERT_TRUE(guids);
  GUID got[3];
  ULONG fetched = 0;
  guids->Next(3, got, &fetched);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(vl::GuidToString(got[0]), kGuidA);
  EXPECT_EQ(vl::GuidToString(got[1]), kGuidB);
  ULONG n = 7;
  EXPECT_EQ(manager_->GetDeviceCount(5, &n), S_FALSE);  // not the console session
  EXPECT_EQ(n, 0u);

  sink_->Clear();
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);
  EXPECT_EQ(sink_->Codes(), (std::vector<std::string>{"1.103", "1.103"}));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);
  EXPECT_EQ(sink_->Codes().size(), 2u);
  const std::string trace = TraceText();
  EXPECT_LT(trace.rfind("Event fired"), trace.find("Map cleared"));
  EXPECT_NE(trace.find("Attempt to unload Device DLLs twice - ignoring"), std::string::npos);
  EXPECT_FALSE(FDDriver().IsLoaded());
}

TEST_F(NativeManagerTest, SessionChangesUnknownReadersAndAFailingDeviceManager) {
  Load("attach guid=" + kGuidA + "\nattach guid=" + kGuidB + "\n");
  sink_->Clear();
  EXPECT_EQ(manager_->WTSessionChange(3, VL_WTS_CONSOLE_DISCONNECT), S_OK);
  EXPECT_EQ(manager_->WTSessionChange(3, 7), S_OK);
  auto events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);
  for (auto& e : events) {
    EXPECT_EQ(e->Header().uType, AD_DMEVENT_DEVICE_DISCONNECTED);
    EXPECT_EQ(e->Header().SessionID, 3);
  }
  EXPECT_EQ(Status(Reader(kGuidA)), 3u);  // the readers stay open
  GUID unknown = G("{99999999-0001-4ABC-8DEF-0123456789AB}");
  vl::ComPtr<IUnknown> none;
  EXPECT_EQ(manager_->GetDevice(0, &unknown, none.GetAddressOf()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(manager_->Init(nullptr), E_FAIL);

  // The driver's device manager refuses to open: its failure, the libraries stay.
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);
  Script("fail FD_OpenDeviceManager code=80070015\n");
  EXPECT_EQ(manager_->LoadDriver(), static_cast<HRESULT>(0x80070015));
  EXPECT_TRUE(FDDriver().IsLoaded());
  EXPECT_EQ(Count(), 0u);
}

TEST_F(NativeManagerTest, RepeatedArrivalReplacesTheReader) {
  Load("attach guid=" + kGuidA + "\n");
  vl::ComPtr<IUnknown> first = Reader(kGuidA);
  ASSERT_TRUE(first);
  EXPECT_EQ(Status(first), 3u);
  for (const char* again : {"0", "1"}) {
    ASSERT_EQ(Sim(std::string("attach guid=") + kGuidA + " again=" + again), "OK 1");
    Idle();
  }
  // One 101 per arrival, no 102 for the replaced objects.
  EXPECT_EQ(sink_->Codes(), (std::vector<std::string>{"1.101", "1.101", "1.101"}));
  EXPECT_EQ(Count(), 1u);
  vl::ComPtr<IUnknown> now = Reader(kGuidA);
  EXPECT_NE(now.Get(), first.Get());
  EXPECT_EQ(Status(first), 0x80000002u);  // closed as removed, the driver still bound
  EXPECT_EQ(Status(now), 3u);
  EXPECT_EQ(Calls("FD_OpenDevice").size(), 3u);
  EXPECT_EQ(Calls("FD_CloseDevice").size(), 2u);
}

TEST_F(NativeManagerTest, RemovalsAndRefusedArrivals) {
  Load("attach guid=" + kGuidA + "\nattach guid=" + kGuidB + "\n");
  sink_->Clear();
  vl::ComPtr<IUnknown> a = Reader(kGuidA);
  ASSERT_EQ(Sim("detach reader=1 type=3"), "OK");
  ASSERT_EQ(Sim("detach reader=2 type=4"), "OK");
  Idle();
  EXPECT_EQ(sink_->Codes(), (std::vector<std::string>{"1.103", "1.102"}));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Status(a), 0x80000002u);
  EXPECT_EQ(As<IADDevice2>(a)->Test(0), E_FAIL);

  // Arrivals the manager cannot take: a GUID text of 35 or 37 characters, a record too
  // short for its identifier. Their removals then name unknown readers.
  sink_->Clear();
  const std::string bare = kGuidA.substr(1, 36);
  ASSERT_EQ(Sim("attach guidtext=" + bare.substr(1)), "OK 3");
  ASSERT_EQ(Sim("attach guidtext=" + bare + "C"), "OK 4");
  ASSERT_EQ(Sim("attach guid=" + kGuidA + " short=20"), "OK 5");
  for (const char* r : {"3", "4", "5"}) ASSERT_EQ(Sim(std::string("detach reader=") + r), "OK");
  Idle();
  const std::vector<std::string> refused(3, "0x8000FFFF");
  EXPECT_EQ(Results("1"), refused);
  EXPECT_EQ(Results("2"), refused);
  EXPECT_EQ(Results("3"), std::vector<std::string>{"0x0"});
  EXPECT_EQ(Results("4"), std::vector<std::string>{"0x0"});
  EXPECT_TRUE(sink_->Codes().empty());
  EXPECT_EQ(Count(), 0u);
  EXPECT_NE(TraceText().find("Unusual situation. Device is not connected."), std::string::npos);
}

TEST_F(NativeManagerTest, ConfigChangeReloadsOnlyALoadedDriver) {
  EXPECT_EQ(manager_->QueryChangeConfig(), S_OK);
  EXPECT_EQ(manager_->ConfigChanged(), S_OK);
  EXPECT_FALSE(FDDriver().IsLoaded());

  Load("attach guid=" + kGuidA + "\n");
  EXPECT_EQ(manager_->QueryChangeConfig(), S_OK);
  EXPECT_FALSE(FDDriver().IsLoaded());
  EXPECT_EQ(manager_->ConfigChanged(), S_OK);
  EXPECT_TRUE(FDDriver().IsLoaded());
  EXPECT_EQ(sink_->Codes(), (std::vector<std::string>{"1.101", "1.103", "1.101"}));
  EXPECT_EQ(Count(), 1u);
}

TEST_F(NativeManagerTest, ArrivalsOnlyForRowsOfTheNativeController) {
  struct Case {
    uint16_t vid, pid;
    HRESULT expected;
  } cases[] = {
      {0x1234, 0x000a, S_FALSE},                // no row
      {VL_MAKER_VID_FIRST, 0x000c, S_FALSE},    // the maker's, not of this line
      {VL_MAKER_VID_FIRST, 0x000a, S_OK},       // loads the driver, finds the reader
      {0x03ee, 0x0007, S_OK},                   // a reader is known: nothing loads again
  };
  Script("attach guid=" + kGuidA + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const std::u16string hw = HardwareId(c.vid, c.pid);
    EXPECT_EQ(manager_->DeviceAddedEx(hw.c_str(), u"USB\\VID_X&PID_Y\\1", u""), c.expected);
    EXPECT_EQ(manager_->DeviceRemoved(hw.c_str(), u"USB\\VID_X&PID_Y\\1"), c.expected);
  }
  EXPECT_EQ(Calls("FD_OpenDeviceManager").size(), 1u);
  EXPECT_EQ(Count(), 1u);  // removals leave the readers to the driver's own notification

  // A supported device while the driver finds no reader: loaded, but not taken.
  manager_->UnloadDriver();
  Script("");
  const std::u16string hw = HardwareId(VL_MAKER_VID_FIRST, 0x0009);
  EXPECT_EQ(manager_->DeviceAddedEx(hw.c_str(), u"i", u""), S_FALSE);
  EXPECT_TRUE(FDDriver().IsLoaded());
}

// ---- reader ----

TEST_F(NativeManagerTest, ReaderRecordsAndTests) {
  struct Case {
    std::string pid;
    ULONG sensorKind;
  } cases[] = {{"0010", 1}, {"2600", 1}, {"000a", 2}};
  std::string script;
  for (size_t i = 0; i < std::size(cases); ++i)
    script += "attach guid={3333333" + std::to_string(i) + "-0001-4ABC-8DEF-0123456789AB} pid=" + cases[i].pid + "\n";
  Load(script);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].pid);
    const std::string guid = "{3333333" + std::to_string(i) + "-0001-4ABC-8DEF-0123456789AB}";
    vl::ComPtr<IUnknown> r = Reader(guid);
    ASSERT_TRUE(r);
    VL_DEVICE_INFO info;
    ASSERT_EQ(As<IADDevice2>(r)->GetInfo(&info), S_OK);
    VL_DEVICE_INFO_EX ex;
    ASSERT_EQ(As<IADDevice2>(r)->GetInfoEx(&ex), S_OK);
    EXPECT_EQ(vl::GuidToString(ex.DevUID), guid);
    EXPECT_EQ(ex.dwSensorKind, cases[i].sensorKind);
    EXPECT_EQ(ex.dwBuild, 1u);
    EXPECT_EQ(ex.dwReserved1, info.dwReserved1[3]);
    EXPECT_EQ(vl::U8(std::u16string(ex.szDevUID)), guid);
    EXPECT_EQ(vl::U8(std::u16string(ex.szVendor)), "Veltrane, Inc.");
    EXPECT_EQ(std::memcmp(ex.reserved2, info.reserved2, 24), 0);
  }
  auto r = As<IADDevice2>(Reader("{33333330-0001-4ABC-8DEF-0123456789AB}"));
  auto control = As<IFPDeviceControl3>(Reader("{33333330-0001-4ABC-8DEF-0123456789AB}"));
  Sim("history clear");
  EXPECT_EQ(r->Test(0xFFFFFFFF), S_OK);
  EXPECT_TRUE(Calls("FD_TestDevice").empty());
  EXPECT_EQ(r->Test(2), S_OK);
  EXPECT_EQ(r->Test(9), static_cast<HRESULT>(FD_E_INVALIDARG));
  EXPECT_EQ(Calls("FD_TestDevice").size(), 2u);
  VL_DATA_FORMAT f{};
  EXPECT_EQ(control->GetDataFormat(&f), S_OK);
  EXPECT_EQ(f.Width, 256u);
  EXPECT_EQ(f.Height, 360u);
  EXPECT_EQ(control->SetParameters(0, 1, nullptr), E_NOTIMPL);
}

TEST_F(NativeManagerTest, StreamingAndNotifications) {
  Load("attach guid=" + kGuidA + " size=64x48\n");
  vl::ComPtr<IUnknown> reader = Reader(kGuidA);
  auto control = As<IFPDeviceControl3>(reader);
  auto streamingCalls = [] { return Calls("FD_SetParameter"); };
  auto param = [](uint32_t id, std::vector<uint8_t> value) {
    std::vector<uint8_t> r(8 + value.size());
    const uint32_t head[2] = {static_cast<uint32_t>(r.size()), id};
    std::memcpy(r.data(), head, 8);
    std::copy(value.begin(), value.end(), r.begin() + 8);
    return r;
  };
  auto start = param(VL_DEVPARAM_START_OPERATION, {1}), next = param(VL_DEVPARAM_NEXT_IMAGE, {});
  auto led = param(VL_DEVPARAM_LED_SWITCH, {1, 0, 0, 0, 1, 0, 0, 0});
  Sim("history clear");
  EXPECT_EQ(control->SetParameter(reinterpret_cast<VL_DEVICE_PARAMETER*>(start.data())), S_OK);
  EXPECT_EQ(control->SetParameter(reinterpret_cast<VL_DEVICE_PARAMETER*>(led.data())), S_OK);
  EXPECT_TRUE(streamingCalls().empty());
  EXPECT_EQ(control->SetParameter(reinterpret_cast<VL_DEVICE_PARAMETER*>(next.data())), S_OK);
  ASSERT_EQ(streamingCalls().size(), 1u);
  EXPECT_NE(streamingCalls()[0].find(" id=40000004 size=37 value=1"), std::string::npos);

  sink_->Clear();
  ASSERT_EQ(Sim("touch gen=7,1"), "OK");
  Idle();
  // Touched, the image, gone; the image with blob and reader record, streaming switched
  // off before it was sent.
  EXPECT_EQ(sink_->Codes(), (std::vector<std::string>{"2.4", "2.9", "2.7"}));
  auto events = sink_->Events();
  events.erase(events.begin());
  EXPECT_EQ(events[0]->Header().uGroup, EVGROUP_DEVICE);
  EXPECT_EQ(events[0]->Header().uType, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
  EXPECT_EQ(vl::GuidToString(events[0]->Header().DevUID), kGuidA);
  ASSERT_EQ(events[0]->Count(), 2u);
  EXPECT_EQ(events[0]->Params()[0].EvValue.blob.cbData, 112u + 64 * 48);
  EXPECT_EQ(events[0]->Params()[1].EvParamID, PRMID_DEVICE_INFO);
  EXPECT_EQ(events[0]->Params()[1].EvValue.blob.cbData, 824u);
  EXPECT_EQ(streamingCalls().size(), 2u);
  EXPECT_NE(streamingCalls()[1].find("value=0"), std::string::npos);

  // Other notifications: quality, unhandled types, empty data.
  struct Case {
    std::string command;
    std::vector<std::string> codes;
  } cases[] = {
      {"touch quality=30", {"2.9", "2.14"}},
      {"event type=34 size=4", {}},
      {"event type=14 size=4", {}},
      {"event type=10 size=0", {}},
      {"event type=10 size=4", {"2.4"}},
      {"event type=0 size=1", {"2.100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    sink_->Clear();
    ASSERT_EQ(Sim(c.command), "OK");
    Idle();
    EXPECT_EQ(sink_->Codes(), c.codes);
  }
  sink_->Clear();
  ASSERT_EQ(Sim("touch quality=30"), "OK");
  Idle();
  events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0]->Count(), 2u);
  EXPECT_EQ(events[0]->Params()[0].EvValue.blob.cbData, 0u);
  ASSERT_EQ(events[1]->Count(), 1u);
  EXPECT_EQ(events[1]->Params()[0].EvParamID, PRMID_QUALITY);
  EXPECT_EQ(events[1]->Params()[0].EvValue.ulVal, 15u);
  EXPECT_EQ(std::memcmp(&events[0]->Header().TimeStamp, &events[1]->Header().TimeStamp, sizeof(FILETIME)), 0);
}

TEST_F(NativeManagerTest, SuspendClosesOnlyStreamingReaders) {
  Load("attach guid=" + kGuidA + "\n");
  vl::ComPtr<IUnknown> reader = Reader(kGuidA);
  EXPECT_EQ(manager_->ToSleep(), S_OK);
  EXPECT_EQ(Status(reader), 3u);
  EXPECT_EQ(manager_->WakeUp(), S_OK);
  EXPECT_EQ(Calls("FD_OpenDevice").size(), 1u);

  std::vector<uint8_t> start(9, 0);
  const uint32_t head[2] = {9, VL_DEVPARAM_START_OPERATION};
  std::memcpy(start.data(), head, 8);
  start[8] = 1;
  ASSERT_EQ(As<IFPDeviceControl3>(reader)->SetParameter(reinterpret_cast<VL_DEVICE_PARAMETER*>(start.data())), S_OK);
  EXPECT_EQ(manager_->ToSleep(), S_OK);
  EXPECT_EQ(Status(reader), 2u);
  EXPECT_EQ(manager_->WakeUp(), S_OK);
  EXPECT_EQ(Status(reader), 3u);
  EXPECT_EQ(Calls("FD_OpenDevice").size(), 2u);
}

// ---- images ----

TEST_F(NativeManagerTest, ConvertImageChecksTheDriverData) {
  Load("attach guid=" + kGuidA + " size=40x30\n");
  ASSERT_EQ(Sim("touch gen=3,1"), "OK");
  ASSERT_EQ(Sim("touch gen=3,1 report=20x10"), "OK");
  ASSERT_EQ(Sim("touch gen=3,1 report=400x300"), "OK");
  ASSERT_EQ(Sim("touch gen=3,1 oversize=1"), "OK");
  Idle();
  auto events = sink_->Events();
  std::vector<std::vector<uint8_t>> images;
  for (auto& e : events)
    if (e->Header().uType == AD_FPEVENT_FINGERPRINT_TRANSFERRED) {
      const auto& b = e->Params()[0].EvValue.blob;
      images.emplace_back(b.pbData, b.pbData + b.cbData);
    }
  ASSERT_EQ(images.size(), 4u);
  // Pixel offsets that lie: far beyond the data, inside the header.
  for (uint32_t offset : {0xFFFFFFF0u, 40u}) {
    images.push_back(images[0]);
    std::memcpy(images.back().data() + 40, &offset, 4);
  }
  struct Case {
    size_t image;
    ULONG length;  // 0: the whole data
    HRESULT expected;
    ULONG outSize;
  } cases[] = {
      {0, 0, S_OK, 112 + 40 * 30},
      {1, 0, S_OK, 112 + 20 * 10},     // claims less than it holds
      {2, 0, E_INVALIDARG, 0},         // claims more than it holds
      {0, 111, E_INVALIDARG, 0},       // no whole header
      {0, 112 + 40 * 30 - 1, E_INVALIDARG, 0},  // one pixel short
      {3, 0, E_FAIL, 0},               // the driver reports more than the buffer
      {4, 0, E_INVALIDARG, 0},
      {5, 0, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image * 100000 + c.length);
    const std::vector<uint8_t>& in = images[c.image];
    ULONG cb = 77;
    BYTE* out = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(manager_->ConvertImage(c.length ? c.length : static_cast<ULONG>(in.size()), in.data(), &cb, &out),
              c.expected);
    EXPECT_EQ(cb, c.outSize);
    if (c.expected != S_OK) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    uint32_t words[18];
    std::memcpy(words, out, sizeof words);
    EXPECT_EQ(words[0], c.outSize);
    EXPECT_EQ(words[10], 112u);
    // The pixels as they were before the driver stored them.
    for (ULONG p = 112; p < c.outSize; ++p) ASSERT_EQ(out[p], 255 - in[p]) << p;
    CoTaskMemFree(out);
  }
  ULONG cb = 0;
  BYTE* out = nullptr;
  EXPECT_EQ(manager_->ConvertImage(0, images[0].data(), &cb, &out), E_POINTER);
  EXPECT_NE(TraceText().find("FD_GetData claims"), std::string::npos);
}

TEST_F(NativeManagerTest, ImagesRefusedWithoutGetData) {
  UseDriver(VL_NATIVEDRV_NODATA);
  Load("attach guid=" + kGuidA + "\n");
  BOOL loaded = TRUE;
  EXPECT_EQ(manager_->IsDriverLoaded(&loaded), S_OK);
  EXPECT_FALSE(loaded);
  std::vector<uint8_t> image(112 + 16, 0);
  ULONG cb = 0;
  BYTE* out = nullptr;
  EXPECT_EQ(manager_->ConvertImage(static_cast<ULONG>(image.size()), image.data(), &cb, &out),
            static_cast<HRESULT>(0x8007048F));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);  // bound control entry points are enough to unload
  EXPECT_FALSE(FDDriver().IsLoaded());
}

TEST_F(NativeManagerTest, DetachDuringImagesNeitherHangsNorSendsForTheGoneReader) {
  Load("attach guid=" + kGuidA + "\n");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Sim("touch gen=5," + std::to_string(i + 1)), "OK");
  ASSERT_EQ(Sim("detach"), "OK");
  Idle();
  auto codes = sink_->Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), "1.102");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "2.9"), 3);
  EXPECT_EQ(Count(), 0u);
}

// ---- driver parameters ----

TEST_F(NativeManagerTest, DriverParametersOnlyFromTheList) {
  Load("attach guid=" + kGuidA + "\n");
  auto control = As<IFPDeviceControl3>(Reader(kGuidA));
  struct Case {
    uint32_t id, size;
    HRESULT expected;
  } cases[] = {
      {FD_PARAM_GAIN, 4, S_OK},         {FD_PARAM_GAIN, 3, E_INVALIDARG},   {FD_PARAM_GAIN, 5, E_INVALIDARG},
      {FD_PARAM_SERIAL, 32, S_OK},      {FD_PARAM_SERIAL, 31, E_INVALIDARG}, {FD_PARAM_SERIAL, 64, E_INVALIDARG},
      {FD_PARAM_LED, 4, S_OK},          {0x12, 4, E_INVALIDARG},             {FD_PARAM_STREAMING, 29, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.size));
    std::vector<uint8_t> rec(8 + c.size + 16, 0xEE);
    const uint32_t head[2] = {8 + c.size, c.id};
    std::memcpy(rec.data(), head, 8);
    for (uint32_t i = 0; i < c.size; ++i) rec[8 + i] = static_cast<uint8_t>(i + 1);
    Sim("history clear");
    EXPECT_EQ(control->SetParameter(reinterpret_cast<VL_DEVICE_PARAMETER*>(rec.data())), c.expected);
    std::vector<uint8_t> back(8 + c.size + 16, 0xEE);
    std::memcpy(back.data(), head, 8);
    EXPECT_EQ(control->GetParameter(reinterpret_cast<VL_DEVICE_PARAMETER*>(back.data())), c.expected);
    const size_t calls = Calls("FD_SetParameter").size() + Calls("FD_GetParameter").size();
    EXPECT_EQ(calls, c.expected == S_OK ? 2u : 0u);
    if (c.expected == S_OK) {
      EXPECT_TRUE(std::equal(rec.begin(), rec.end(), back.begin()));
    }
    // Nothing written past the caller's record.
    EXPECT_TRUE(std::all_of(back.begin() + 8 + c.size, back.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

}  // namespace
}  // namespace vltest
