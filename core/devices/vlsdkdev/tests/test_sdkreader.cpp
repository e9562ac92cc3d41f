// The reader object of vlsdkdev over the simulated driver: records, captures and their
// events, streaming, parameters, driver errors, suspend and resume, and the driver going
// away under open readers. The manager is made here with a recording sink.
#include <thread>

#include "sdktest.h"

namespace {

using vltest::DirectManager;
using vltest::SdkEnvironment;
using Manager = CVlreaderdrvFPDeviceManager;
using Reader = CVLFPDevice5;

constexpr uint16_t kVid = VL_MAKER_VID_FIRST;
const std::string kSerial = "{6A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5B}";
const GUID kGuid = vl::GuidLiteral("6A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5B");
const std::string kSerial2 = "{6A1B2C3D-0002-4E5F-8A9B-0C1D2E3F4A5B}";
const GUID kGuid2 = vl::GuidLiteral("6A1B2C3D-0002-4E5F-8A9B-0C1D2E3F4A5B");

class SdkReaderTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    TraceOn();
    env_.SetUp();
  }
  void TearDown() override {
    dm_.reset();
    env_.TearDown();
    TraceFixture::TearDown();
  }

  // The manager with the readers of script (one "attach" line each) attached, after one
  // arrival of the first; returns once count readers are present.
  void Start(const std::string& script, size_t count = 1, uint16_t pid = 0x000C, const std::string& serial = kSerial) {
    SdkEnvironment::Script(script);
    dm_ = std::make_unique<DirectManager<Manager>>();
    EXPECT_EQ(dm_->manager->DeviceAddedEx4(vltest::HardwareId(kVid, pid).c_str(),
                                           vltest::InstanceId(kVid, pid, serial).c_str(), u"", &GUID_NULL),
              S_FALSE);
    ASSERT_TRUE(vltest::OpsTest::WaitFor([&] { return dm_->ReaderCount() == count; }));
  }
  Reader* R(const GUID& id = kGuid) { return dm_->Reader(id); }
  static std::string Sim(const std::string& c) { return SdkEnvironment::Sim(c); }
  // Waits until the reader's capture blocks in the driver.
  static void Blocked(int reader = 1) {
    ASSERT_EQ(Sim("wait-capture reader=" + std::to_string(reader)), "OK");
  }
  std::string Pgm(uint32_t w, uint32_t h, std::vector<uint8_t>* pixels = nullptr, unsigned seed = 0) {
    std::string p = root_ + "/img" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(seed) + ".pgm";
    auto px = vltest::WritePgm(p, w, h, seed);
    if (pixels) *pixels = px;
    return p;
  }
  HRESULT Set(Reader* r, uint32_t id, uint32_t total, std::vector<uint8_t> value = {}) {
    auto rec = vltest::ParamRecord(id, total, std::move(value));
    return r->SetParameter(vltest::AsParam(rec));
  }
  static std::string TraceText() { return vltest::LiveTrace(); }
  vltest::RecordingSink& Sink() { return *dm_->sink.Get(); }
  std::vector<std::string> DeviceCodes() {
    std::vector<std::string> out;
    for (auto& e : Sink().DeviceEvents()) out.push_back(std::to_string(e->Header().uType));
    return out;
  }

  SdkEnvironment env_;
  std::unique_ptr<DirectManager<Manager>> dm_;
};

const std::string kAttach = "attach serial=" + kSerial + "\n";

TEST_F(SdkReaderTest, RecordsOfTheReader) {
  Start("attach serial=" + kSerial + " product=\"Veltrane Reader \xc2\xb7 5\" pid=000c\n");
  Reader* r = R();
  ASSERT_NE(r, nullptr);
  VL_DEVICE_INFO info;
  ASSERT_EQ(r->GetInfo(&info), S_OK);
  EXPECT_EQ(info.cbSize, 464u);
  EXPECT_EQ(info.ullReaderId >> 16, (uint64_t{kVid} << 32) | (0x000Cull << 16) | 0x0001);
  EXPECT_EQ(info.ullIdentity, VlPackReaderIdentity(kVid, 0x000C, 0x0001));
  EXPECT_EQ(std::u16string(info.szVendor), u"Veltrane, Inc.");
  EXPECT_EQ(std::u16string(info.szProduct), u"Veltrane Reader \u00b7 5");
  EXPECT_EQ(std::u16string(info.szDevUID), vl::GuidToWString(kGuid));
  EXPECT_EQ(info.dwDeviceKind, 1u);
  VL_DEVICE_INFO_EX ex;
  ASSERT_EQ(r->GetInfoEx(&ex), S_OK);
  EXPECT_TRUE(vl::GuidEquals(ex.DevUID, kGuid));
  EXPECT_EQ(ex.dwReserved0, 0u);
  EXPECT_EQ(ex.dwSensorKind, 2u);
  EXPECT_EQ(ex.dwBuild, 1u);
  EXPECT_EQ(std::u16string(ex.szProduct), u"Veltrane Reader \u00b7 5");
  EXPECT_EQ(r->GetInfo(nullptr), E_INVALIDARG);
  ULONG status = 0, caps[2] = {7, 7};
  EXPECT_EQ(r->GetStatus(&status), E_NOTIMPL);
  EXPECT_EQ(r->GetCapabilities(caps), S_OK);
  EXPECT_EQ(caps[0] + caps[1], 0u);
  EXPECT_EQ(r->ResumePendingOperation(), S_FALSE);  // open already
}

TEST_F(SdkReaderTest, DataFormatByProduct) {
  struct Row {
    uint16_t pid;
    ULONG width, height;
  } rows[] = {{0x000B, 252, 324}, {0x000C, 316, 472}, {0x000D, 300, 400}, {0x000E, 400, 500}, {0x0010, 0, 0}};
  std::string script;
  int n = 0;
  for (const Row& row : rows)
    script += vl::Format("attach pid=%04x serial={6A1B2C3D-0000-4E5F-8A9B-0C1D2E3F4A%02X}\n", unsigned{row.pid}, ++n);
  Start(script, std::size(rows), 0x000B, "{6A1B2C3D-0000-4E5F-8A9B-0C1D2E3F4A01}");
  n = 0;
  for (const Row& row : rows) {
    GUID id = vl::GuidLiteral("6A1B2C3D-0000-4E5F-8A9B-0C1D2E3F4A00");
    id.Data4[7] = static_cast<uint8_t>(++n);
    Reader* r = R(id);
    ASSERT_NE(r, nullptr) << n;
    VL_DATA_FORMAT f;
    ASSERT_EQ(r->GetDataFormat(&f), S_OK);
    VL_DATA_FORMAT want{2, row.width, row.height, 500, 500, 8, {2, 8, 2, 0, 1}};
    EXPECT_EQ(std::memcmp(&f, &want, sizeof f), 0) << std::hex << row.pid;
  }
}

TEST_F(SdkReaderTest, MapQualityTable) {
  struct Row {
    ULONG flags, value;
  } rows[] = {{0x4, 8}, {0x8, 22}, {0x10, 11}, {0x20, 12}, {0x40, 9}, {0x80, 10}, {0x100, 13},
              {0x84, 1}, {0x200, 1}, {0x3, 1}};
  for (const Row& row : rows) EXPECT_EQ(VlsdkMapQuality(row.flags), row.value) << std::hex << row.flags;
}

TEST_F(SdkReaderTest, TouchGivesTouchedImageGone) {
  Start(kAttach);
  Blocked();
  std::vector<uint8_t> pixels;
  ASSERT_EQ(Sim("touch file=" + Pgm(316, 472, &pixels)), "OK");
  ASSERT_TRUE(Sink().WaitDevice(3));
  auto events = Sink().DeviceEvents();
  ASSERT_EQ(DeviceCodes(), (std::vector<std::string>{"4", "9", "7"}));
  for (auto& e : events) {
    EXPECT_TRUE(vl::GuidEquals(e->Header().DevUID, kGuid));
    EXPECT_TRUE(vl::GuidEquals(e->Header().VendorUID, CVlsdkdevTraits::kClsid));
    EXPECT_EQ(e->Header().SessionID, -1);
  }
  EXPECT_EQ(events[0]->Count(), 0u);
  std::vector<uint8_t> image = vltest::SampleImage(vltest::ParamBlob(*events[1], PRMID_SAMPLE));
  ASSERT_EQ(image.size(), 112u + 316 * 472);
  EXPECT_EQ(vltest::HeaderWord(image, 0), 112u + 316 * 472);
  EXPECT_EQ(vltest::HeaderWord(image, 10), 112u);
  EXPECT_EQ(vltest::HeaderWord(image, 16), 316u);
  EXPECT_EQ(vltest::HeaderWord(image, 17), 472u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.begin() + 112));
  auto rec = vltest::ParamBlob(*events[1], PRMID_DEVICE_INFO);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), sizeof(VL_DEVICE_INFO_EX));
}

// The reader keeps its sample buffer from capture to capture: each sample holds exactly
// its own image, encoded as the sample record encoder would, whatever came before.
TEST_F(SdkReaderTest, SuccessiveCapturesOfOtherSizesCarryOnlyTheirOwnImage) {
  Start(kAttach);
  const std::pair<uint32_t, uint32_t> sizes[] = {{316, 472}, {100, 50}, {316, 472}, {7, 3}};
  std::vector<std::vector<uint8_t>> touched;
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    Blocked();
    std::vector<uint8_t> pixels;
    ASSERT_EQ(Sim("touch file=" + Pgm(sizes[i].first, sizes[i].second, &pixels, i + 1)), "OK");
    ASSERT_TRUE(Sink().WaitDevice(3 * (i + 1)));
    touched.push_back(pixels);
  }
  auto events = Sink().DeviceEvents();
  ASSERT_EQ(events.size(), 3 * std::size(sizes));
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    const auto [w, h] = sizes[i];
    ASSERT_EQ(events[3 * i + 1]->Header().uType, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
    auto sample = vltest::ParamBlob(*events[3 * i + 1], PRMID_SAMPLE);
    std::vector<uint8_t> image = vltest::SampleImage(sample);
    ASSERT_EQ(image.size(), 112u + w * h);
    EXPECT_EQ(vltest::HeaderWord(image, 0), 112u + w * h);
    EXPECT_EQ(vltest::HeaderWord(image, 16), w);
    EXPECT_EQ(vltest::HeaderWord(image, 17), h);
    EXPECT_EQ(vltest::HeaderWord(image, 27), 0u);
    EXPECT_TRUE(std::equal(touched[i].begin(), touched[i].end(), image.begin() + 112));
    CHeapBlob expected;
    CVLFPSample(VL_SAMPLE_TYPE_RAW_IMAGE, CRYPTOAPI_BLOB{static_cast<DWORD>(image.size()), image.data()})
        .Encode(expected);
    EXPECT_EQ(*sample, std::vector<uint8_t>(expected.pbData, expected.pbData + expected.cbData));
  }
}

TEST_F(SdkReaderTest, BadCapturesReportTheirQuality) {
  Start(kAttach);
  Blocked();
  ASSERT_EQ(Sim("touch bad=80"), "OK");
  ASSERT_TRUE(Sink().WaitDevice(2));
  ASSERT_EQ(Sim("touch bad=84"), "OK");
  ASSERT_TRUE(Sink().WaitDevice(4));
  auto events = Sink().DeviceEvents();
  ASSERT_EQ(DeviceCodes(), (std::vector<std::string>{"9", "14", "9", "14"}));
  auto empty = vltest::ParamBlob(*events[0], PRMID_SAMPLE);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(events[1]->Params()[0].EvParamID, PRMID_QUALITY);
  EXPECT_EQ(events[1]->Params()[0].EvValue.ulVal, 10u);
  EXPECT_EQ(events[3]->Params()[0].EvValue.ulVal, 1u);  // several flags
}

TEST_F(SdkReaderTest, AnImageLargerThanItsBytesIsDroppedAndTheNextCaptureRuns) {
  Start(kAttach);
  Blocked();
  ASSERT_EQ(Sim("touch file=" + Pgm(316, 472) + " report=400x500"), "OK");
  std::vector<uint8_t> pixels;
  ASSERT_EQ(Sim("touch file=" + Pgm(316, 472, &pixels, 5)), "OK");
  ASSERT_TRUE(Sink().WaitDevice(3));
  ASSERT_EQ(DeviceCodes(), (std::vector<std::string>{"4", "9", "7"}));
  auto image = vltest::SampleImage(vltest::ParamBlob(*Sink().DeviceEvents()[1], PRMID_SAMPLE));
  ASSERT_EQ(image.size(), 112u + pixels.size());
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.begin() + 112));
  EXPECT_NE(TraceText().find("does not fit the"), std::string::npos);
}

TEST_F(SdkReaderTest, StreamingDeliversRequestedImagesOnly) {
  Start(kAttach);
  Reader* r = R();
  Blocked();
  ASSERT_EQ(Set(r, VL_DEVPARAM_START_OPERATION, 9, {1}), S_OK);
  ASSERT_TRUE(vltest::OpsTest::WaitFor([] { return Sim("list").find("streaming=1") != std::string::npos; }));
  for (size_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> pixels;
    ASSERT_EQ(Sim("touch file=" + Pgm(316, 472, &pixels, static_cast<unsigned>(i))), "OK");
    ASSERT_EQ(Set(r, VL_DEVPARAM_NEXT_IMAGE, 8), S_OK);
    ASSERT_TRUE(Sink().WaitDevice(i));
    auto image = vltest::SampleImage(vltest::ParamBlob(*Sink().DeviceEvents()[i - 1], PRMID_SAMPLE));
    ASSERT_EQ(image.size(), 112u + pixels.size());
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.begin() + 112));
  }
  EXPECT_EQ(DeviceCodes(), (std::vector<std::string>{"9", "9", "9"}));
  // Back to single captures: the stream stops and a touch is a touch again.
  ASSERT_EQ(Set(r, VL_DEVPARAM_START_OPERATION, 9, {0}), S_OK);
  Blocked();
  EXPECT_NE(Sim("list").find("streaming=0"), std::string::npos);
  ASSERT_EQ(Sim("touch file=" + Pgm(316, 472)), "OK");
  ASSERT_TRUE(Sink().WaitDevice(6));
  EXPECT_EQ(DeviceCodes(), (std::vector<std::string>{"9", "9", "9", "4", "9", "7"}));
  // A total size of 0 is ignored.
  EXPECT_EQ(Set(r, VL_DEVPARAM_START_OPERATION, 0, {1}), S_OK);
  EXPECT_EQ(vltest::SdkEnvironment::Calls("start_stream"), 1u);
}

TEST_F(SdkReaderTest, ProcessingModeChangeCancelsTheWaitingCaptureWithoutEvents) {
  Start(kAttach);
  Reader* r = R();
  Blocked();
  Sim("history clear");
  EXPECT_EQ(Set(r, VL_DEVPARAM_PROCESSING_MODE, 12, vltest::U32s({0})), S_OK);
  EXPECT_NE(TraceText().find("image processing: 0, no change"), std::string::npos);
  EXPECT_EQ(vltest::SdkEnvironment::Calls("cancel"), 0u);
  EXPECT_EQ(Set(r, VL_DEVPARAM_PROCESSING_MODE, 12, vltest::U32s({3})), S_OK);
  ASSERT_TRUE(vltest::OpsTest::WaitFor([] { return vltest::SdkEnvironment::Calls("capture 1 cancelled") == 1; }));
  Blocked();  // the next capture waits, with the new mode
  EXPECT_NE(TraceText().find("capture canceled"), std::string::npos);
  EXPECT_EQ(Sink().DeviceEvents().size(), 0u);
}

TEST_F(SdkReaderTest, LedAndFakeFingerReachTheDriver) {
  Start(kAttach);
  Reader* r = R();
  Blocked();
  Sim("history clear");
  EXPECT_EQ(Set(r, VL_DEVPARAM_LED_SWITCH, 16, vltest::U32s({1, 2})), S_OK);
  EXPECT_EQ(Set(r, VL_DEVPARAM_LED_CONFIGURE, 16, vltest::U32s({3, 1})), S_OK);
  EXPECT_EQ(Set(r, VL_DEVPARAM_FAKE_FINGER, 12, vltest::U32s({1})), S_OK);
  EXPECT_EQ(Set(r, 0x80000199, 8), S_OK);  // unknown: nothing
  auto h = vltest::SdkEnvironment::History();
  EXPECT_EQ(h, (std::vector<std::string>{"led_ctrl 1 1=2", "led_config 1", "set_parameter 1"}));
  auto rec = vltest::ParamRecord(VL_DEVPARAM_FAKE_FINGER, 12);
  ASSERT_EQ(r->GetParameter(vltest::AsParam(rec)), S_OK);
  EXPECT_EQ(vltest::HeaderWord(std::vector<uint8_t>(rec.begin() + 8, rec.end()), 0), 1u);
}

TEST_F(SdkReaderTest, ShortParameterRecordsAreRejected) {
  Start(kAttach);
  Reader* r = R();
  struct Row {
    uint32_t id, total;
    HRESULT set, get;
  } rows[] = {
      {VL_DEVPARAM_START_OPERATION, 8, E_INVALIDARG, S_OK},  {VL_DEVPARAM_PROCESSING_MODE, 11, E_INVALIDARG, S_OK},
      {VL_DEVPARAM_LED_SWITCH, 15, E_INVALIDARG, S_OK},      {VL_DEVPARAM_LED_CONFIGURE, 12, E_INVALIDARG, S_OK},
      {VL_DEVPARAM_FAKE_FINGER, 11, E_INVALIDARG, S_OK},     {VL_DEVPARAM_READER_STATUS, 23, S_OK, E_INVALIDARG},
      {VL_DEVPARAM_READER_STATUS, 4, S_OK, E_INVALIDARG},
  };
  Blocked();
  Sim("history clear");
  for (const Row& row : rows) {
    EXPECT_EQ(Set(r, row.id, row.total), row.set) << std::hex << row.id << " " << row.total;
    auto rec = vltest::ParamRecord(row.id, row.total);
    EXPECT_EQ(r->GetParameter(vltest::AsParam(rec)), row.get) << std::hex << row.id << " " << row.total;
  }
  EXPECT_EQ(r->SetParameter(nullptr), E_INVALIDARG);
  EXPECT_EQ(r->GetParameter(nullptr), E_INVALIDARG);
  EXPECT_EQ(vltest::SdkEnvironment::History(), std::vector<std::string>{});  // no driver call
  // The status record of a value of 16 bytes.
  auto rec = vltest::ParamRecord(VL_DEVPARAM_READER_STATUS, 24, vltest::U32s({0, 7, 7, 7}));
  ASSERT_EQ(r->GetParameter(vltest::AsParam(rec)), S_OK);
  std::vector<uint8_t> value(rec.begin() + 8, rec.begin() + 24);
  EXPECT_EQ(vltest::HeaderWord(value, 0), 16u);
  EXPECT_EQ(vltest::HeaderWord(value, 1), 0u);  // idle
  EXPECT_EQ(vltest::SdkEnvironment::Calls("get_device_status"), 1u);
}

TEST_F(SdkReaderTest, ADriverErrorReopensOnce) {
  Start(kAttach);
  Blocked();
  Sim("history clear");
  ASSERT_EQ(Sim("fail capture"), "OK");
  ASSERT_EQ(Sim("touch bad=4"), "OK");  // wakes the waiting capture, whose next call fails
  ASSERT_TRUE(Sink().WaitDevice(2));
  Blocked();
  auto h = vltest::SdkEnvironment::History();
  // The failed capture, then close and open, then capturing again.
  auto at = std::find(h.begin(), h.end(), "close 1");
  ASSERT_NE(at, h.end());
  ASSERT_NE(at + 1, h.end());
  EXPECT_EQ(*(at + 1), "open 1");
  EXPECT_EQ(vltest::SdkEnvironment::Calls("open"), 1u);
  EXPECT_TRUE(R()->IsOpen());
}

TEST_F(SdkReaderTest, AFailingReopenClosesTheReaderUntilAResume) {
  Start(kAttach);
  Reader* r = R();
  Blocked();
  ASSERT_EQ(Sim("fail open"), "OK");
  ASSERT_EQ(Sim("fail capture"), "OK");
  ASSERT_EQ(Sim("touch bad=4"), "OK");
  ASSERT_TRUE(vltest::OpsTest::WaitFor([&] { return !r->IsOpen() && TraceText().find("Let's close thread.") != std::string::npos; }));
  EXPECT_FALSE(r->IsOpen());
  Sim("history clear");
  EXPECT_EQ(r->ResumePendingOperation(), S_OK);
  Blocked();
  EXPECT_TRUE(r->IsOpen());
  EXPECT_EQ(vltest::SdkEnvironment::Calls("open"), 1u);
  EXPECT_EQ(r->ResumePendingOperation(), S_FALSE);
}

TEST_F(SdkReaderTest, SuspendClosesAndResumeRetriesUntilTheReaderOpens) {
  Start(kAttach);
  Reader* r = R();
  Blocked();
  EXPECT_EQ(r->SuspendPendingOperation(), S_OK);
  EXPECT_FALSE(r->IsOpen());
  EXPECT_EQ(r->SuspendPendingOperation(), S_FALSE);
  Sim("history clear");
  ASSERT_EQ(Sim("fail open count=3"), "OK");
  EXPECT_EQ(r->ResumePendingOperation(), S_OK);
  EXPECT_EQ(r->ResumePendingOperation(), S_FALSE);  // under way
  Blocked();
  EXPECT_EQ(vltest::SdkEnvironment::Calls("open"), 4u);
  EXPECT_TRUE(r->IsOpen());
}

TEST_F(SdkReaderTest, StartingAStreamWhileACaptureBuildsItsSampleReturnsInTime) {
  Start(kAttach);
  Reader* r = R();
  Blocked();
  // The capture takes its image and then waits for the reader lock to build the sample.
  r->Lock();
  ASSERT_EQ(Sim("touch file=" + Pgm(316, 472)), "OK");
  ASSERT_TRUE(vltest::OpsTest::WaitFor([] { return Sim("list").find("touches=0") != std::string::npos; }));
  HRESULT hr = E_FAIL;
  auto start = std::chrono::steady_clock::now();
  std::thread client([&] { hr = Set(r, VL_DEVPARAM_START_OPERATION, 9, {1}); });
  r->Unlock();
  client.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(hr, S_OK);
  EXPECT_LT(took.count(), 4000);
  ASSERT_TRUE(Sink().WaitDevice(3));  // the capture finished with its events
  vl::ComPtr<IVLPendingOp> op;
  ASSERT_EQ(r->GetPendingOp(op.GetAddressOf()), S_OK);
  ULONG type = 0;
  op->GetType(&type);
  EXPECT_EQ(type, VL_OPERATION_STREAM);
}

TEST_F(SdkReaderTest, UnloadWithCapturingReadersClosesThemBeforeTheDriverGoes) {
  Start("attach serial=" + kSerial + "\nattach serial=" + kSerial2 + "\n", 2);
  Blocked(1);
  Blocked(2);
  {
    // Held here too, so that its history outlives the controller's unload.
    vltest::SimDriver keep(vltest::SimFolder() + "/libvlreaderdrv5000.so");
    Sim("history clear");
    EXPECT_EQ(dm_->manager->UnloadDriver(), S_OK);
    auto h = vltest::SdkEnvironment::History();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back(), "exit");
    EXPECT_EQ(vltest::SdkEnvironment::Calls("close"), 2u);
    auto closes = std::find(h.begin(), h.end(), "close 1");
    EXPECT_LT(closes - h.begin(), static_cast<long>(h.size()) - 1);
  }
  // Loaded again (a fresh library: its script attaches the same readers), every reader
  // reopens and captures.
  EXPECT_EQ(dm_->manager->LoadDriver(), S_OK);
  Blocked(1);
  Blocked(2);
  EXPECT_TRUE(R(kGuid)->IsOpen());
  EXPECT_TRUE(R(kGuid2)->IsOpen());
  ASSERT_EQ(Sim("touch reader=2 file=" + Pgm(316, 472)), "OK");
  ASSERT_TRUE(Sink().WaitDevice(3));
  EXPECT_TRUE(vl::GuidEquals(Sink().DeviceEvents()[1]->Header().DevUID, kGuid2));
  // Unloaded for good while capturing: the manager's release must not crash either.
  EXPECT_EQ(dm_->manager->UnloadDriver(), S_OK);
  dm_->Release();
}

}  // namespace
