// The reader object over the simulated sensor library: the open sequence by sensor kind
// and firmware (memory format, authentication paths, calibration) as a table, the reader
// GUID across opens, and the capture thread's images through the event queue.
#include "upektest.h"

namespace {

using upektest::Called;
using upektest::Calls;
using upektest::History;
using upektest::Tfm;

using upektest::AuthEntry;
using upektest::Hex;

// The key the simulated sensor holds, which also goes into table entry 7; kOtherKey gives the same
// id with other bytes, for the wrong-key case.
const std::vector<uint8_t> kKey(16, 0xA5);
const std::vector<uint8_t> kOtherKey(16, 0x5A);

class UpekDeviceTest : public upektest::UpekTest {
 protected:
  // A reader of the first listed sensor after Init; its result in *result.
  vl::ComPtr<vl::ComObject<CUpekDevice>> NewReader(const std::string& dsn, int* result) {
    // The reader object is created and then held by the ComPtr, which owns it from here on. Init's
    // result goes out through *result, so a failing Init still returns the object for inspection.
    vl::ComObject<CUpekDevice>* p = nullptr;
    EXPECT_EQ(vl::ComObject<CUpekDevice>::CreateInstance(&p), S_OK);
    vl::ComPtr<vl::ComObject<CUpekDevice>> reader(p);
    CDeviceStrings strings(vl::W(dsn).c_str(), nullptr, u"UPEK");
    *result = reader->Init(dsn, 0x147e201600010001ull, strings, &queue_, &wrapper_);
    return reader;
  }
  // Dsn(1) gives "usb,vid=147e,pid=2016,sn=1". Each n names a distinct sensor and so a distinct
  // name-based GUID.
  static std::string Dsn(unsigned n) { return "usb,vid=147e,pid=2016,sn=" + std::to_string(n); }

  // Shared by every reader a test makes. wrapper_.Load() must succeed before NewReader, because
  // Init talks to the library through it.
  CUpekEventQueue queue_;
  CDeviceUpekPtDLLWrapper wrapper_;
};

TEST_F(UpekDeviceTest, OpenSequence) {
  // Appended to a sensor's attach line: key id 7 with kKey in hex, which matches the table entry
  // built below.
  const std::string key = " key=7 keydata=" + Hex(kKey);
  struct Case {
    const char* name;
    std::string sensor;  // attach arguments
    std::string table;   // authentication table file ("-": none)
    std::string fail;    // a fault of the library
    int result;
    std::vector<std::string> calls;    // history entries that must occur (prefixes)
    std::vector<std::string> nocalls;  // and must not
    std::string trace;
  };
  const std::string table = AuthEntry(7, kKey);
  const std::vector<Case> cases = {
      {"old sensor, no key", "fw=0x02000000", "-", "", 0, {"PTOpen", "PTInfo", "PTExtendedInfo"},
       {"PTAuthentify", "PTCalibrate", "PTGlobalInfo"}, "strong security not supported"},
      {"memory formatted and reopened", "fw=0x02000000 nvm=bad", "-", "", 0,
       {"PTFormatInternalNVM", "PTClose"}, {}, "formatting the sensor memory"},
      {"memory unreadable twice", "fw=0x02000000 nvm=stuck", "-", "", 2, {"PTFormatInternalNVM"}, {},
       "PTInfo() returned error: -1118"},
      {"no table entry", "fw=0x05000000 key=9 keydata=" + Hex(kKey), table, "", 0, {}, {"PTAuthentify"},
       "no authentication entry for key 9"},
      {"new firmware: advanced", "fw=0x05000000" + key, table, "", 0, {"PTAuthentifyAdv"}, {"PTSecureChannel"},
       "strong security supported"},
      {"top sensor bits: advanced, short key", "fw=0x04000000 flags=40000000" + key, table, "", 0, {}, {}, ""},
      {"middle firmware: secure channel", "fw=0x04020000" + key, table, "", 0, {"PTAuthentifyEx", "PTSecureChannel"},
       {"PTAuthentifyAdv"}, "PTSecureChannel() returned 0"},
      {"old firmware: plain", "fw=0x04000000" + key, table, "", 0, {"PTAuthentify 1 key=7"},
       {"PTAuthentifyEx", "PTAuthentifyAdv"}, "PTAuthentify() returned 0"},
      {"wrong key", "fw=0x05000000" + key, AuthEntry(7, kOtherKey), "", 2, {"PTClose"}, {"PTExtendedInfo"},
       "sensor authentication failed (-1040)"},
      {"refused table: no authentication", "fw=0x05000000" + key, "short", "", 0, {}, {"PTAuthentify"},
       "authentication table refused"},
      {"calibrated on demand", "fw=0x05000000 flags=80000008 calibrated=0", "-", "", 0, {"PTCalibrate 1 type=2"}, {},
       ""},
      {"not calibrated", "fw=0x05000000 calibrated=0", "-", "", 2, {}, {"PTCalibrate"}, "Device is not calibrated"},
      {"open fails", "fw=0x05000000", "-", "fail PTOpen code=-1013", 1, {}, {"PTInfo"},
       "PTOpen() returned error: -1013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    // Every case first loses the table file, so a "-" case really has none.
    std::remove(UpekAuthTablePath().c_str());
    if (c.table != "-") AuthTable(c.table);
    // The library runs these lines at its initialisation, so they must be set before
    // wrapper_.Load().
    Sensors("attach " + c.sensor + "\n");
    ASSERT_EQ(wrapper_.Load(), S_OK);
    // The fault is armed only after the load, since the command goes to the loaded library.
    if (!c.fail.empty()) {
      ASSERT_EQ(Tfm(c.fail), "OK");
    }
    int result = -1;
    auto reader = NewReader(Dsn(1), &result);
    EXPECT_EQ(result, c.result);
    const std::vector<std::string> history = History();
    std::string all;
    // The history is joined with ';' only to show it in failure messages.
    for (const std::string& h : history) all += h + ";";
    for (const std::string& call : c.calls) EXPECT_TRUE(Called(call)) << call << " in " << all;
    for (const std::string& call : c.nocalls) EXPECT_FALSE(Called(call)) << call << " in " << all;
    // Every open is closed again: the probe leaves the sensor closed.
    EXPECT_EQ(Calls("PTOpen") - (c.result == 1 ? 1 : 0), Calls("PTClose")) << all;
    // For the top-sensor-bits case, the check is that the advanced call used the short key,
    // reported as bits=56.
    if (c.sensor.find("flags=40000000") != std::string::npos) {
      EXPECT_TRUE(Called("PTAuthentifyAdv 1 bits=56")) << all;
    }
    // Reader and library are released within each case, so the next case's Reload starts with the
    // library unloaded.
    reader.Reset();
    wrapper_.Unload();
    if (!c.trace.empty()) {
      const std::string trace = TraceText();
      EXPECT_NE(trace.find(c.trace), std::string::npos) << c.trace << "\n" << trace;
    }
  }
}

TEST_F(UpekDeviceTest, ReaderGuidIsStableAcrossOpens) {
  const GUID own = vl::GuidLiteral("5C0FFEE0-1111-4ABC-8DEF-0123456789AB");
  Sensors("attach fw=0x02000000 extinfo=0\nattach fw=0x02000000 guid=" + vl::GuidToString(own) + "\n");
  ASSERT_EQ(wrapper_.Load(), S_OK);
  int result = -1;
  auto plain = NewReader(Dsn(1), &result);
  ASSERT_EQ(result, 0);
  // The first sensor gives no extended info, so its GUID is derived from its connection string: it
  // equals UpekNameGuid(Dsn(1)) and differs for serial 2.
  const GUID first = plain->ReaderGuid();
  EXPECT_TRUE(vl::GuidEquals(first, UpekNameGuid(Dsn(1))));
  EXPECT_FALSE(vl::GuidEquals(first, UpekNameGuid(Dsn(2))));
  // A resume opens the sensor again, and that open must not derive a new GUID.
  ASSERT_EQ(plain->ResumePendingOperation(), S_OK);
  EXPECT_TRUE(vl::GuidEquals(plain->ReaderGuid(), first)) << "a second open keeps the GUID";
  EXPECT_EQ(plain->SuspendPendingOperation(), S_OK);
  // The upper-case spelling of the same string yields the same GUID, so letter case does not
  // change the derivation.
  auto upper = NewReader("USB,VID=147E,PID=2016,SN=1", &result);
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(vl::GuidEquals(upper->ReaderGuid(), first)) << "letter case names the same sensor";

  // A sensor that reports its own GUID keeps it both as ReaderGuid and in GetInfoEx's DevUID and
  // its text form.
  auto withInfo = NewReader(Dsn(2), &result);
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(vl::GuidEquals(withInfo->ReaderGuid(), own));
  VL_DEVICE_INFO_EX ex;
  ASSERT_EQ(withInfo->GetInfoEx(&ex), S_OK);
  EXPECT_TRUE(vl::GuidEquals(ex.DevUID, own));
  EXPECT_EQ(vl::U8(ex.szDevUID), vl::GuidToString(own));
  EXPECT_EQ(ex.dwSensorKind, 2u);
}

TEST_F(UpekDeviceTest, RecordsAndFormat) {
  Sensors("attach fw=0x05000000 size=200x300\nattach fw=0x05000000 flags=8 size=200x300\n");
  ASSERT_EQ(wrapper_.Load(), S_OK);
  int result = -1;
  auto full = NewReader(Dsn(1), &result);
  ASSERT_EQ(result, 0);
  auto small = NewReader(Dsn(2), &result);
  ASSERT_EQ(result, 0);
  VL_DATA_FORMAT f;
  ASSERT_EQ(full->GetDataFormat(&f), S_OK);
  // The full-size sensor reports its attached size unchanged: 200 x 300 at 508 in both directions,
  // 8 bits per pixel.
  EXPECT_EQ(std::vector<uint32_t>({f.Format, f.Width, f.Height, f.XResolution, f.YResolution, f.BitsPerPixel}),
            std::vector<uint32_t>({2, 200, 300, 508, 508, 8}));
  ASSERT_EQ(small->GetDataFormat(&f), S_OK);
  // With flags=8 every figure is three quarters: 200 gives 150, 300 gives 225 and 508 gives 381.
  EXPECT_EQ(std::vector<uint32_t>({f.Width, f.Height, f.XResolution}), std::vector<uint32_t>({150, 225, 381}));
  VL_DEVICE_INFO info;
  ASSERT_EQ(small->GetInfo(&info), S_OK);
  EXPECT_EQ(info.cbSize, 464u);
  EXPECT_EQ(info.ullReaderId, 0x147e201600010001ull);
  // Only the top 16 bits and the low 32 bits of the identity are fixed here.
  EXPECT_EQ(info.ullIdentity >> 48, 0xAFu);
  EXPECT_EQ(info.ullIdentity & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(vl::U8(info.szVendor), "UPEK, Inc.");
  EXPECT_EQ(vl::U8(info.szProduct), "UPEK");
  EXPECT_EQ(info.dwDeviceKind, 1u);
  VL_DEVICE_INFO_EX ex;
  ASSERT_EQ(small->GetInfoEx(&ex), S_OK);
  EXPECT_EQ(ex.dwSensorKind, 1u);
  EXPECT_EQ(ex.dwBuild, 2u);
  EXPECT_EQ(small->GetInfo(nullptr), E_INVALIDARG);
  EXPECT_EQ(small->GetDataFormat(nullptr), E_INVALIDARG);
  ULONG caps[2] = {};
  EXPECT_EQ(small->GetCapabilities(caps), S_OK);
  // Only the total of the two capability words is fixed, not how it is split between them.
  EXPECT_EQ(caps[0] + caps[1], 2u);
  EXPECT_EQ(small->SetParameter(nullptr), E_NOTIMPL);
  // The reader was never resumed, so it has nothing to close and still answers S_OK.
  EXPECT_EQ(small->SuspendPendingOperation(), S_OK) << "a closed reader suspends without a call";
}

TEST_F(UpekDeviceTest, CaptureThreadPostsImagesAndStopsOnCancel) {
  // A sensor of kind 2 waits for the finger to lift before the next grab; a grab that
  // claims more bytes than it wrote gives an image of the announced size only.
  Sensors("attach fw=0x02000000 size=100x120\n");
  ASSERT_EQ(wrapper_.Load(), S_OK);
  int result = -1;
  auto reader = NewReader(Dsn(1), &result);
  ASSERT_EQ(result, 0);
  // Resume starts the capture thread and opens the sensor again. Together with the Init probe's
  // open that makes two PTOpen calls.
  ASSERT_EQ(reader->ResumePendingOperation(), S_OK);
  EXPECT_EQ(reader->ResumePendingOperation(), S_OK) << "a running capture goes on";
  EXPECT_EQ(Calls("PTOpen"), 2u);
  // Blocks until the library sits in a grab, so the touch lands inside it.
  ASSERT_EQ(Tfm("wait-capture timeout=20000"), "OK");
  ASSERT_EQ(Tfm("touch gen=3,1 short=5000"), "OK");
  UPEK_EVENT image;
  // Pops every queued event and keeps only the first image; other events are dropped.
  ASSERT_TRUE(vltest::WaitFor([&] {
    for (UPEK_EVENT e; queue_.Pop(&e);)
      if (e.uCode == VL_UPEK_EVENT_IMAGE) return image = std::move(e), true;
    return false;
  }));
  EXPECT_TRUE(vl::GuidEquals(image.DevUID, reader->ReaderGuid()));
  uint32_t w = 0, h = 0;
  const uint8_t* pixels = nullptr;
  ASSERT_TRUE(ReadUpekImage(image.data, &w, &h, &pixels));
  // 100 x 120 comes back as 75 x 90, three quarters of each side, with the data sized to that
  // image and not to the grab's claim.
  EXPECT_EQ(w, 75u);
  EXPECT_EQ(h, 90u);
  EXPECT_EQ(image.data.size(), VL_UPEK_IMAGE_HEAD + 75 * 90 + 4);
  // The next grab waits again; stopping cancels it through the callback.
  ASSERT_TRUE(vltest::WaitFor([&] { return Called("PTDetectFingerEx"); }));
  ASSERT_EQ(Tfm("wait-capture timeout=20000"), "OK");
  EXPECT_TRUE(reader->IsCapturing());
  // Suspending cancels the waiting grab through the callback and closes the sensor, so every open
  // is matched by a close again.
  EXPECT_EQ(reader->SuspendPendingOperation(), S_OK);
  EXPECT_FALSE(reader->IsCapturing());
  EXPECT_EQ(Calls("PTOpen"), Calls("PTClose"));
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("Grab canceled"), std::string::npos) << trace;
}

}  // namespace
