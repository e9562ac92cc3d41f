// The capture-only reader over the scripted biometric library: records, database choice,
// the capture chain and what each capture result queues, and the ANSI-381 refusals.
#include "vlwbfdev/src/wbfdevice.h"

#include "vlplatform/guid.h"
#include "wbftest.h"

using namespace wbftest;

namespace {

// The returned pointer is kept only so that registration of the shim environment happens at static
// initialization, once for the whole binary.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new ShimEnvironment);

class WbfReader : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Resets the shim so that history, pending captures and scripted results from one test do not
    // reach the next.
    Shim::Get().Reset();
    units_ = {Unit(7, "USB\\VID_1234&PID_5678\\1")};
    Shim::Get().SetUnits(units_.data(), units_.size());
  }
  void TearDown() override {
    reader_.Reset();
    RootTest::TearDown();
  }
  // A reader on unit 7 with that vendor id in its device number.
  void MakeReader(uint16_t vid = 0x1234, const std::string& instance = "USB\\VID_1234&PID_5678\\1") {
    // Replaces unit 7's instance name before Init, because the database choice also depends on
    // that name.
    units_[0] = Unit(7, instance);
    Shim::Get().SetUnits(units_.data(), units_.size());
    vl::ComObject<CWbfUnsecureDevice>* p = nullptr;
    ASSERT_EQ(vl::ComObject<CWbfUnsecureDevice>::CreateInstance(&p), S_OK);
    reader_ = Obj<CWbfUnsecureDevice>(p);
    // The device number puts vid in bits 48 to 63, 0x5678 in bits 32 to 47 and 3 in the low bits.
    // For vid 0x1234 this gives 0x1234567800000003, the reader id checked below. hr_ keeps Init's
    // result so callers can assert failures; an ASSERT here returns only from this helper.
    hr_ = reader_->Init(units_[0], VL_WBF_DB_SYSTEM, uint64_t{vid} << 48 | 0x5678ull << 32 | 3, &queue_);
  }
  std::vector<VL_WBF_SENSOR_EVENT> Drain() {
    std::vector<VL_WBF_SENSOR_EVENT> out;
    VL_WBF_SENSOR_EVENT e;
    while (queue_.Pop(e)) out.push_back(std::move(e));
    return out;
  }
  // Resumes capture and completes the first capture with that status and sample.
  VL_WBF_SENSOR_EVENT One(HRESULT status, const std::vector<uint8_t>& sample, WINBIO_REJECT_DETAIL reject = 0) {
    EXPECT_EQ(reader_->ResumePendingOperation(), S_OK);
    EXPECT_EQ(Shim::Get().Complete(status, sample.empty() ? nullptr : sample.data(), sample.size(), reject), 1);
    auto events = Drain();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? VL_WBF_SENSOR_EVENT{} : std::move(events[0]);
  }

  std::vector<WINBIO_UNIT_SCHEMA> units_;
  CVLWbfSensorQueue queue_;
  Obj<CWbfUnsecureDevice> reader_;
  HRESULT hr_ = E_FAIL;
};

TEST_F(WbfReader, InitFillsTheRecordsAndProvesASessionOpens) {
  MakeReader();
  ASSERT_EQ(hr_, S_OK);
  // The shim history string shows exactly the library calls Init made.
  EXPECT_STREQ(Shim::Get().History(), "O C");
  VL_DEVICE_INFO info;
  ASSERT_EQ(reader_->GetInfo(&info), S_OK);
  EXPECT_EQ(info.cbSize, 464u);
  // The reader id is the device number given to Init, unchanged.
  EXPECT_EQ(info.ullReaderId, 0x1234567800000003ull);
  EXPECT_EQ(info.ullIdentity >> 48, 0xAFu);
  EXPECT_EQ(info.ullIdentity & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(vl::U8(info.szVendor), "Maker 7");
  EXPECT_EQ(vl::U8(info.szProduct), "Sensor");
  EXPECT_EQ(std::u16string(info.szDevUID), vl::GuidToWString(reader_->DevUID()));
  EXPECT_EQ(info.dwDeviceKind, 1u);
  VL_DEVICE_INFO_EX ex;
  ASSERT_EQ(reader_->GetInfoEx(&ex), S_OK);
  EXPECT_TRUE(vl::GuidEquals(ex.DevUID, reader_->DevUID()));
  EXPECT_EQ(ex.dwReserved0, 1u);
  EXPECT_EQ(ex.dwSensorKind, 2u);
  VL_DATA_FORMAT f;
  ASSERT_EQ(reader_->GetDataFormat(&f), S_OK);
  // Before any image, the first 11 32-bit words of the data format must match this table exactly.
  const uint32_t expected[11] = {2, 0, 0, 0, 0, 0, 2, 0, 2, 0, 1};
  EXPECT_EQ(std::memcmp(&f, expected, sizeof expected), 0);
  EXPECT_EQ(reader_->GetInfo(nullptr), E_INVALIDARG);
  EXPECT_EQ(reader_->GetInfoEx(nullptr), E_INVALIDARG);
  EXPECT_EQ(reader_->GetDataFormat(nullptr), E_INVALIDARG);
  EXPECT_EQ(reader_->GetStatus(nullptr), E_NOTIMPL);
  EXPECT_EQ(reader_->SetParameter(nullptr), E_NOTIMPL);
  EXPECT_EQ(reader_->UnitId(), 7u);

  // Every Init makes a new identity.
  const GUID first = reader_->DevUID();
  // Calling Init again on the same object with a different device number succeeds and replaces
  // DevUID.
  ASSERT_EQ(reader_->Init(units_[0], VL_WBF_DB_SYSTEM, 1, &queue_), S_OK);
  EXPECT_FALSE(vl::GuidEquals(first, reader_->DevUID()));
}

// Vendor 0x0A5C or an instance containing CvUsbDrv selects the Broadcom database. A Broadcom open
// failing with VL_WBF_E_INVALID_IMAGE_HASH falls back to the system database. A system open
// failing with WINBIO_E_CONFIGURATION_FAILURE makes Init return that code.
TEST_F(WbfReader, DatabaseChoiceAndFallback) {
  struct Row {
    uint16_t vid;
    std::string instance;
    ULONG failing;  // database whose opening fails (first 32 bits), 0 none
    HRESULT failure;
    HRESULT init;
    GUID database;
  } rows[] = {
      {0x1234, "usb\\x", 0, S_OK, S_OK, VL_WBF_DB_SYSTEM},
      {0x0A5C, "usb\\x", 0, S_OK, S_OK, VL_WBF_DB_BROADCOM},
      {0x1234, "USB\\VID_1234&PID_1\\CvUsbDrv_7", 0, S_OK, S_OK, VL_WBF_DB_BROADCOM},
      {0x0A5C, "usb\\x", VL_WBF_DB_BROADCOM.Data1, VL_WBF_E_INVALID_IMAGE_HASH, S_OK, VL_WBF_DB_SYSTEM},
      {0x1234, "usb\\x", VL_WBF_DB_SYSTEM.Data1, WINBIO_E_CONFIGURATION_FAILURE, WINBIO_E_CONFIGURATION_FAILURE,
       VL_WBF_DB_SYSTEM},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.vid << " " << r.instance << " " << r.failing);
    Shim::Get().Reset();
    Shim::Get().SetUnits(units_.data(), units_.size());
    // Open failures are scripted per database, keyed by the first 32 bits of its GUID.
    if (r.failing) Shim::Get().SetOpenResult(r.failing, r.failure);
    MakeReader(r.vid, r.instance);
    EXPECT_EQ(hr_, r.init);
    if (SUCCEEDED(hr_)) {
      EXPECT_TRUE(vl::GuidEquals(reader_->Database(), r.database));
    }
  }
}

// For vendors 0x138A, 0x1C7A and 0x2B41 the first record byte is 1, and for 0x1234 it is 0.
// Suspending after each capture leaves nothing pending when the next MakeReader replaces the
// reader.
TEST_F(WbfReader, ThreeVendorsAreMirrored) {
  for (uint16_t vid : {0x138A, 0x1C7A, 0x2B41, 0x1234}) {
    SCOPED_TRACE(vid);
    MakeReader(vid);
    ASSERT_EQ(hr_, S_OK);
    auto e = One(S_OK, Sample());
    ASSERT_GE(e.record.size(), 20u);
    EXPECT_EQ(e.record[0], vid == 0x1234 ? 0 : 1);
    EXPECT_EQ(reader_->SuspendPendingOperation(), S_OK);
  }
}

// Each row gives a completion status, whether a sample comes with it and its reject detail. It
// then states the event type queued (or -1 for none), the quality in the record, and whether the
// completion chains a new capture.
TEST_F(WbfReader, EachCaptureResultQueuesItsTypeAndDecidesTheChain) {
  const HRESULT rpcGone = static_cast<HRESULT>(0x800106BAu);  // facility 1
  struct Row {
    HRESULT status;
    bool sample;
    WINBIO_REJECT_DETAIL reject;
    int type;  // -1: nothing queued
    ULONG quality;
    bool continues;
  } rows[] = {
      {S_OK, true, 0, 0, 0, true},
      {S_OK, true, WINBIO_FP_TOO_LEFT, 0, 11, true},
      {S_OK, false, 0, 0, 13, true},
      {WINBIO_E_BAD_CAPTURE, false, WINBIO_FP_POOR_QUALITY, 1, 13, true},
      {WINBIO_E_BAD_CAPTURE, false, WINBIO_FP_TOO_SLOW, 1, 17, true},
      {E_FAIL, false, 99, 1, 13, true},  // unknown detail 1, and no image: 13
      {E_FAIL, true, 99, 1, 1, true},
      {rpcGone, false, 0, 2, 13, false},
      {WINBIO_E_INVALID_UNIT, false, 0, 2, 13, false},
      {E_INVALIDARG, false, 0, 3, 13, false},
      {WINBIO_E_INVALID_DEVICE_STATE, false, 0, 3, 13, false},
      {WINBIO_E_DEVICE_BUSY, false, 0, 3, 13, false},
      {WINBIO_E_CANCELED, false, 0, -1, 0, true},
      {WINBIO_E_CAPTURE_ABORTED, false, 0, -1, 0, false},
  };
  // One reader serves every row. Each row resumes, completes one capture, checks the result, then
  // suspends and drains so the next row starts with an empty queue.
  MakeReader();
  ASSERT_EQ(hr_, S_OK);
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.status << " reject " << std::dec << r.reject);
    ASSERT_EQ(reader_->ResumePendingOperation(), S_OK);
    // Read after the resume, so the difference below counts only a capture chained by the
    // completion itself.
    const int started = Shim::Get().CapturesStarted();
    const auto sample = Sample();
    ASSERT_EQ(Shim::Get().Complete(r.status, r.sample ? sample.data() : nullptr, r.sample ? sample.size() : 0, r.reject),
              1);
    auto events = Drain();
    if (r.type < 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, ULONG(r.type));
      EXPECT_EQ(events[0].mode, VL_WBF_MODE_UNSECURE);
      EXPECT_TRUE(vl::GuidEquals(events[0].device, reader_->DevUID()));
      VLWbfCaptureRecord rec;
      ASSERT_TRUE(ReadCaptureRecord(events[0].record, rec));
      EXPECT_EQ(rec.quality, r.quality);
      // Pixels appear only when the row passed a sample, even for a failed status. Index 5 is row
      // 1, column 1 of the 4 x 3 sample: 16 x 1 + 1 = 0x11.
      EXPECT_EQ(rec.pixels != nullptr, r.sample);
      if (rec.pixels) {
        EXPECT_EQ(rec.width, 4u);
        EXPECT_EQ(rec.height, 3u);
        EXPECT_EQ(rec.pixels[5], 0x11);
      }
    }
    // A row that continues has started exactly one new capture, and that capture is still pending.
    EXPECT_EQ(Shim::Get().CapturesStarted(), started + (r.continues ? 1 : 0));
    EXPECT_EQ(Shim::Get().Pending(), r.continues ? 1 : 0);
    reader_->SuspendPendingOperation();
    Drain();
  }
  EXPECT_NE(std::string(Shim::Get().History()).find("S2/32"), std::string::npos) << Shim::Get().History();
  // After an aborted capture and a suspension, nothing starts.
  EXPECT_EQ(reader_->StartCapture(), S_FALSE);
  EXPECT_EQ(reader_->ContinueCapture(TRUE), S_FALSE);
}

TEST_F(WbfReader, TheFirstImageSetsTheDataFormatOnly) {
  MakeReader();
  ASSERT_EQ(hr_, S_OK);
  SampleSpec cm;
  // ANSI-381 scale units 2 means pixels per centimetre. 197 per cm is about 500.4 per inch, which
  // the format reports as 500.
  cm.scaleUnits = 2;
  cm.resolution = 197;
  One(S_OK, Sample(cm));
  SampleSpec inch;
  inch.resolution = 300;
  // No resume is needed first, because the successful capture before it already chained a new one.
  // Its resolution of 300 must not replace the 500 set by the first image.
  ASSERT_EQ(Shim::Get().Complete(S_OK, Sample(inch).data(), Sample(inch).size(), 0), 1);
  VL_DATA_FORMAT f;
  ASSERT_EQ(reader_->GetDataFormat(&f), S_OK);
  EXPECT_EQ(f.XResolution, 500u);
  EXPECT_EQ(f.YResolution, 500u);
  EXPECT_EQ(f.BitsPerPixel, 8u);
  EXPECT_EQ(f.Extra[1], 8u);
  EXPECT_EQ(f.Width, 0u);
}

TEST_F(WbfReader, ReleaseCancelsAndClosesEveryOpen) {
  MakeReader();
  ASSERT_EQ(hr_, S_OK);
  ASSERT_EQ(reader_->ResumePendingOperation(), S_OK);
  // Each resume opens the session again, so the count reaches 2 before release.
  ASSERT_EQ(reader_->ResumePendingOperation(), S_OK);  // a second open of the session
  EXPECT_EQ(reader_->Session().OpenCount(), 2);
  // Clearing the history here means the string checked below holds only the calls made by the
  // release.
  Shim::Get().Reset();
  reader_.Reset();
  EXPECT_STREQ(Shim::Get().History(), "X C");
  EXPECT_EQ(Shim::Get().Pending(), 0);
}

// Samples cut or wrong in every field the reader reads: refused, never read beyond.
TEST(Ansi381Refusals, EveryFieldCutOrOutOfRange) {
  const std::vector<uint8_t> good = Sample();
  VLAnsi381Image image;
  const char* why = nullptr;
  ASSERT_EQ(ParseAnsi381Sample(reinterpret_cast<const WINBIO_BIR*>(good.data()), good.size(), image, &why), S_OK);
  // The 4 x 3 sample gives 12 pixels.
  ASSERT_EQ(image.count, 12u);

  // Cut at every byte before the end of the pixels: the sample and its block both shrink.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> s(good.begin(), good.begin() + cut);
    // Once the table fits, the block size is rewritten to match the cut, so the refusal must come
    // from the field checks and not from a size mismatch alone. For example, a cut 10 bytes past
    // kAnsiOffset sets Size to 10.
    if (cut >= sizeof(WINBIO_BIR)) {
      WINBIO_BIR bir;
      std::memcpy(&bir, s.data(), sizeof bir);
      bir.StandardDataBlock.Size = cut > kAnsiOffset ? ULONG(cut - kAnsiOffset) : 0;
      std::memcpy(s.data(), &bir, sizeof bir);
    }
    // Heap copies of exactly cut bytes, so the sanitizer sees a read past them.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[cut ? cut : 1]);
    if (cut) std::memcpy(exact.get(), s.data(), cut);
    EXPECT_EQ(ParseAnsi381Sample(reinterpret_cast<const WINBIO_BIR*>(exact.get()), cut, image, &why), E_INVALIDARG);
  }

  // Copies the good sample, applies one change, places it in a heap buffer of exactly its size,
  // and parses it.
  auto mutate = [&](auto&& change) {
    std::vector<uint8_t> s = good;
    change(s);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[s.size()]);
    std::memcpy(exact.get(), s.data(), s.size());
    return ParseAnsi381Sample(reinterpret_cast<const WINBIO_BIR*>(exact.get()), s.size(), image, &why);
  };
  // The ANSI header sits at kAnsiOffset and the record directly after it; table views the
  // WINBIO_BIR at the start of the sample.
  auto header = [](std::vector<uint8_t>& s) { return reinterpret_cast<WINBIO_BDB_ANSI_381_HEADER*>(s.data() + kAnsiOffset); };
  auto record = [](std::vector<uint8_t>& s) {
    return reinterpret_cast<WINBIO_BDB_ANSI_381_RECORD*>(s.data() + kAnsiOffset + sizeof(WINBIO_BDB_ANSI_381_HEADER));
  };
  auto table = [](std::vector<uint8_t>& s) { return reinterpret_cast<WINBIO_BIR*>(s.data()); };
  EXPECT_EQ(mutate([&](auto& s) { record(s)->BlockLength += 1; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { record(s)->BlockLength = 0xFFFFFFFFu; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { record(s)->BlockLength = 16 + 11; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { table(s)->StandardDataBlock.Offset = 0xFFFFFFF0u; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { table(s)->StandardDataBlock.Size = 0xFFFFFFFFu; }), E_INVALIDARG);
  // Zero sizes and 4097 in either dimension are refused, as are scale units 0 and 3 and pixel
  // depths 16 and 1.
  EXPECT_EQ(mutate([&](auto& s) { record(s)->HorizontalLineLength = 0; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { record(s)->VerticalLineLength = 0; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { record(s)->HorizontalLineLength = 4097; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { record(s)->VerticalLineLength = 4097; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { header(s)->ScaleUnits = 0; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { header(s)->ScaleUnits = 3; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { header(s)->PixelDepth = 16; }), E_INVALIDARG);
  EXPECT_EQ(mutate([&](auto& s) { header(s)->PixelDepth = 1; }), E_INVALIDARG);
  // A larger block than needed is fine; the pixels stay width x height.
  EXPECT_EQ(mutate([&](auto& s) {
              // Growing the buffer, the block size and the record length by the same 8 bytes keeps
              // all three consistent.
              s.resize(s.size() + 8);
              table(s)->StandardDataBlock.Size += 8;
              record(s)->BlockLength += 8;
            }),
            S_OK);
  EXPECT_EQ(image.count, 12u);
}

TEST_F(WbfReader, ARefusedSampleIsABadCaptureAndTheNextStarts) {
  MakeReader();
  ASSERT_EQ(hr_, S_OK);
  auto s = Sample();
  // A pixel depth of 4 is refused, so the status is S_OK but the sample cannot be used.
  reinterpret_cast<WINBIO_BDB_ANSI_381_HEADER*>(s.data() + kAnsiOffset)->PixelDepth = 4;
  auto e = One(S_OK, s);
  EXPECT_EQ(e.type, VL_WBF_CAPTURE_FAILED);
  VLWbfCaptureRecord rec;
  ASSERT_TRUE(ReadCaptureRecord(e.record, rec));
  EXPECT_EQ(rec.quality, 13u);
  EXPECT_EQ(rec.pixels, nullptr);
  // The refusal still chains the next capture.
  EXPECT_EQ(Shim::Get().Pending(), 1);
  // The data format is not taken from a refused sample.
  VL_DATA_FORMAT f;
  ASSERT_EQ(reader_->GetDataFormat(&f), S_OK);
  EXPECT_EQ(f.BitsPerPixel, 0u);
}

}  // namespace
