// The WBF manager over the scripted biometric library, with the detection timer fired by
// the test and a recording sink: arrivals, readers and their events, removal, capture
// control, sleep and wake, and the device numbers.
#include "vlwbfdev/src/wbfmanager.h"

#include "vlcommon/regkeys.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/guid.h"
#include "wbftest.h"

using namespace wbftest;

namespace {

// The returned pointer is kept only so that registration of the shim environment happens at static
// initialization.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new ShimEnvironment);

// A mutex guards the timer because capture completions reach the manager on other threads. Fire
// copies the callback under the lock and calls it outside, so a pass that calls Idle or Start does
// not block on the same mutex.
class ManualTimer : public CVLDetectionTimer {
 public:
  HRESULT Start(ULONG, ULONG, VLTIMERCALLBACK c, void* a) override {
    std::lock_guard<std::mutex> g(mu);
    if (destroyed) return E_FAIL;
    cb = c;
    arg = a;
    running = true;
    return S_OK;
  }
  void Idle() override {
    std::lock_guard<std::mutex> g(mu);
    running = false;
  }
  HRESULT Destroy() override {
    std::lock_guard<std::mutex> g(mu);
    destroyed = true;
    running = false;
    return S_OK;
  }
  bool Fire() {
    VLTIMERCALLBACK c;
    void* a;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!running || !cb) return false;
      c = cb;
      a = arg;
    }
    c(a);
    return true;
  }
  bool Running() {
    std::lock_guard<std::mutex> g(mu);
    return running;
  }
  std::mutex mu;
  VLTIMERCALLBACK cb = nullptr;
  void* arg = nullptr;
  bool running = false, destroyed = false;
};

const std::u16string kFirst = u"USB\\VID_138A&PID_0090&REV_0164\\1";
const std::u16string kSecond = u"USB\\VID_1234&PID_0002\\2";

class WbfManager : public vltest::RootTest {
 protected:
  // WBFDevice is set to 7 before the manager is built, so a test reading 0 shows that construction
  // wrote it.
  void SetUp() override {
    RootTest::SetUp();
    Shim::Get().Reset();
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kHostServiceKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(u"WBFDevice", 7), ERROR_SUCCESS);
    Make(VL_WBF_SHIM);
  }
  void TearDown() override {
    manager_.Reset();
    sink_.Reset();
    RootTest::TearDown();
  }
  // The old manager is released before the new timer is made, and the new manager owns that timer.
  // timer_ stays valid only until manager_ is next reset.
  void Make(const std::string& library) {
    manager_.Reset();
    timer_ = new ManualTimer;
    vl::ComObject<CWbfFPDeviceManager>* p = nullptr;
    ASSERT_EQ(vl::ComObject<CWbfFPDeviceManager>::CreateInstance(&p, std::unique_ptr<CVLDetectionTimer>(timer_), library),
              S_OK);
    manager_ = Obj<CWbfFPDeviceManager>(p);
    vl::ComObject<RecordingSink>* s = nullptr;
    ASSERT_EQ(vl::ComObject<RecordingSink>::CreateInstance(&s), S_OK);
    sink_ = Obj<RecordingSink>(s);
    manager_->Init(static_cast<IVLDataCallback*>(sink_.Get()));
  }
  void List(std::initializer_list<WINBIO_UNIT_SCHEMA> units) {
    std::vector<WINBIO_UNIT_SCHEMA> v(units);
    Shim::Get().SetUnits(v.data(), v.size());
  }
  // Every arrival uses the same hardware id and description; the class defaults to biometric.
  HRESULT Arrive(const std::u16string& instance, const GUID* cls = &GUID_DEVCLASS_BIOMETRIC) {
    return manager_->DeviceAddedEx4(u"USB\\VID_138A&PID_0090", instance.c_str(), u"Sensor", cls);
  }
  // Fires passes until the timer parks or n passes ran.
  int FireAll(int n = 100) {
    int i = 0;
    while (i < n && timer_->Fire()) ++i;
    return i;
  }
  // Collects the DevUID of every event of type 101 that the sink recorded, in order.
  std::vector<GUID> Readers() {
    std::vector<GUID> out;
    ULONG count = 0;
    manager_->GetDeviceCount(0xFFFFFFFFu, &count);
    std::lock_guard<std::mutex> g(sink_->mu);
    for (auto& e : sink_->events)
      if (e->Header().uType == 101) out.push_back(e->Header().DevUID);
    return out;
  }
  vl::ComPtr<IADDeviceCaptureControl> Capture() {
    vl::ComPtr<IADDeviceCaptureControl> c;
    EXPECT_EQ(manager_->QueryInterface(IID_IADDeviceCaptureControl, reinterpret_cast<void**>(c.GetAddressOf())), S_OK);
    return c;
  }
  // The two readers of one arrival.
  void TwoReaders() {
    List({Unit(1, vl::U8(kFirst)), Unit(2, vl::U8(kSecond))});
    ASSERT_EQ(Arrive(kFirst), S_FALSE);
    timer_->Fire();
    ASSERT_EQ(manager_->ReaderCount(), 2u);
  }

  ManualTimer* timer_ = nullptr;
  Obj<CWbfFPDeviceManager> manager_;
  Obj<RecordingSink> sink_;
};

TEST_F(WbfManager, ArrivalsOfAnotherClassOrWithoutTheLibraryAreIgnored) {
  EXPECT_EQ(WbfDeviceFlag(), 0u);  // written at construction
  const GUID other = vl::GuidLiteral("4D36E96C-E325-11CE-BFC1-08002BE10318");
  // An arrival of another class, or with no class, returns S_FALSE and leaves nothing pending.
  EXPECT_EQ(Arrive(kFirst, &other), S_FALSE);
  EXPECT_EQ(Arrive(kFirst, nullptr), S_FALSE);
  EXPECT_EQ(manager_->PendingCount(), 0u);
  BOOL loaded = TRUE;
  manager_->IsDriverLoaded(&loaded);
  EXPECT_FALSE(loaded);

  // With a library path that does not exist, arrivals are not queued and LoadDriver fails.
  Make(root_ + "/no-such-library.so");
  EXPECT_EQ(Arrive(kFirst), S_FALSE);
  EXPECT_EQ(manager_->PendingCount(), 0u);
  EXPECT_EQ(manager_->LoadDriver(), E_FAIL);
}

TEST_F(WbfManager, AUnitListedLateIsFoundByALaterTryAndAllUnlistedUnitsBecomeReaders) {
  ASSERT_EQ(Arrive(kFirst), S_FALSE);
  BOOL loaded = FALSE;
  manager_->IsDriverLoaded(&loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(manager_->LoadDriver(), S_FALSE);
  // Same instance in lower case: it is already pending, so the count stays at 1.
  EXPECT_EQ(Arrive(u"usb\\vid_138a&pid_0090&rev_0164\\1"), S_FALSE);  // pending already (case aside)
  EXPECT_EQ(manager_->PendingCount(), 1u);
  // Not listed yet: tried and kept.
  EXPECT_TRUE(timer_->Fire());
  EXPECT_TRUE(timer_->Fire());
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  EXPECT_EQ(manager_->PendingCount(), 1u);
  EXPECT_EQ(WbfDeviceFlag(), 0u);
  // Listed, with a second unit the arrival did not name.
  List({Unit(1, vl::U8(kFirst)), Unit(2, vl::U8(kSecond))});
  // One pass makes a reader for each listed unit, including the unit the arrival did not name. It
  // sets the flag to 1 and queues two events of type 101.
  EXPECT_TRUE(timer_->Fire());
  EXPECT_EQ(manager_->ReaderCount(), 2u);
  EXPECT_EQ(manager_->PendingCount(), 0u);
  EXPECT_EQ(WbfDeviceFlag(), 1u);
  EXPECT_EQ(sink_->Codes(), (std::vector<ULONG>{101, 101}));
  ULONG count = 0;
  EXPECT_EQ(manager_->GetDeviceCount(0xFFFFFFFFu, &count), S_OK);
  EXPECT_EQ(count, 2u);
  // The next pass finds nothing pending and parks the timer.
  EXPECT_TRUE(timer_->Fire());
  EXPECT_FALSE(timer_->Running());
  // Another arrival adds nothing new.
  ASSERT_EQ(Arrive(kSecond), S_FALSE);
  timer_->Fire();
  EXPECT_EQ(manager_->ReaderCount(), 2u);
  EXPECT_EQ(sink_->Count(), 2u);
}

// The default limit is 40, so FireAll runs 40 passes: 39 tries and a final pass that drops the
// arrival and idles the timer.
TEST_F(WbfManager, AnArrivalWhoseUnitNeverComesIsDroppedAfterThirtyNineTries) {
  List({Unit(2, vl::U8(kSecond))});
  ASSERT_EQ(Arrive(kFirst), S_FALSE);
  EXPECT_EQ(FireAll(), 40);
  EXPECT_EQ(manager_->PendingCount(), 0u);
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  // Each of the 39 tries enumerated once.
}

TEST_F(WbfManager, ACaptureBecomesTouchGoneAndTheSampleOfTheMirroredImage) {
  List({Unit(1, vl::U8(kFirst))});
  ASSERT_EQ(Arrive(kFirst), S_FALSE);
  timer_->Fire();
  ASSERT_EQ(manager_->ReaderCount(), 1u);
  const GUID reader = Readers().at(0);
  auto capture = Capture();
  EXPECT_EQ(capture->StartCapture(0xFFFFFFFFu), S_OK);
  // A second start while capture is already on returns S_FALSE and starts nothing more.
  EXPECT_EQ(capture->StartCapture(0xFFFFFFFFu), S_FALSE);
  ASSERT_EQ(Shim::Get().Pending(), 1);
  const auto sample = Sample();  // 4 x 3, row r = 16 r + c
  ASSERT_EQ(Shim::Get().Complete(S_OK, sample.data(), sample.size(), 0), 1);
  // Events reach the sink on another thread, so the test waits for all four before reading them.
  ASSERT_TRUE(sink_->WaitCount(4));
  EXPECT_EQ(sink_->Codes(), (std::vector<ULONG>{101, 4, 7, 9}));
  std::lock_guard<std::mutex> g(sink_->mu);
  const CVLOperEvent& nine = *sink_->events[3];
  EXPECT_TRUE(vl::GuidEquals(nine.Header().DevUID, reader));
  const VL_EVPARAM* blob = nullptr;
  for (ULONG i = 0; i < nine.Count(); ++i)
    if (nine.Params()[i].EvParamID == 1) blob = &nine.Params()[i];
  ASSERT_NE(blob, nullptr);
  // The raw image is the last header-plus-12 bytes of the blob, so the view is taken from its end.
  const size_t raw = vlimage::kHeaderSize + 12;
  ASSERT_GE(blob->EvValue.blob.cbData, raw);
  vlimage::RawImageView view(blob->EvValue.blob.pbData + blob->EvValue.blob.cbData - raw, raw);
  ASSERT_EQ(view.Status(), vlimage::RawImageStatus::Ok);
  EXPECT_EQ(view.Width(), 4u);
  EXPECT_EQ(view.Height(), 3u);
  // Vendor 0x138A: rows 3, 2, 1.
  const uint8_t* px = view.Pixels();
  // Source row r holds 16 r + c. Output row 0 is source row 2, giving 0x20; px[4] starts source
  // row 1, giving 0x10. px[8] starts source row 0, giving 0x00, and px[11] is its column 3, giving
  // 0x03.
  EXPECT_EQ(px[0], 0x20);
  EXPECT_EQ(px[4], 0x10);
  EXPECT_EQ(px[8], 0x00);
  EXPECT_EQ(px[11], 0x03);
}

TEST_F(WbfManager, QualityEventsAndResultsThatSendNothing) {
  List({Unit(1, vl::U8(kSecond))});
  ASSERT_EQ(Arrive(kSecond), S_FALSE);
  timer_->Fire();
  ASSERT_EQ(Capture()->StartCapture(0xFFFFFFFFu), S_OK);
  const auto sample = Sample();
  // Type 0 with a quality code: nothing; type 1: its code; a refused sample: 13.
  ASSERT_EQ(Shim::Get().Complete(S_OK, sample.data(), sample.size(), WINBIO_FP_TOO_HIGH), 1);
  ASSERT_EQ(Shim::Get().Complete(WINBIO_E_BAD_CAPTURE, nullptr, 0, WINBIO_FP_TOO_SHORT), 1);
  auto bad = sample;
  // A record length of 100000 runs past the sample, so it is refused and reported with quality 13.
  reinterpret_cast<WINBIO_BDB_ANSI_381_RECORD*>(bad.data() + kAnsiOffset + sizeof(WINBIO_BDB_ANSI_381_HEADER))
      ->BlockLength = 100000;
  ASSERT_EQ(Shim::Get().Complete(S_OK, bad.data(), bad.size(), 0), 1);
  // A quality event is an empty 9, then 14.
  ASSERT_TRUE(sink_->WaitCount(5));
  // Waits until the manager's queue is empty as well, so no event is still in transit when codes
  // are compared.
  ASSERT_TRUE(vltest::WaitFor([&] { return manager_->Queue().Size() == 0; }));
  EXPECT_EQ(sink_->Codes(), (std::vector<ULONG>{101, 9, 14, 9, 14}));
  std::lock_guard<std::mutex> g(sink_->mu);
  auto value = [&](size_t i) {
    const CVLOperEvent& e = *sink_->events[i];
    for (ULONG k = 0; k < e.Count(); ++k)
      if (e.Params()[k].EvParamID == 5) return e.Params()[k].EvValue.ulVal;
    return 0xFFFFFFFFu;
  };
  // Event 2 follows the WINBIO_FP_TOO_SHORT capture and carries 16; event 4 follows the refused
  // sample and carries 13.
  EXPECT_EQ(value(2), 16u);
  EXPECT_EQ(value(4), 13u);
}

TEST_F(WbfManager, RemovalDisconnectsEveryReaderWhoseUnitIsGone) {
  TwoReaders();
  auto readers = Readers();
  // One of two gone.
  List({Unit(2, vl::U8(kSecond))});
  // Removal lists the units again and disconnects each reader whose unit is missing. It returns
  // S_FALSE, and the flag stays 1 while one reader remains.
  EXPECT_EQ(manager_->DeviceRemovedEx4(u"", kFirst.c_str(), &GUID_DEVCLASS_BIOMETRIC), S_FALSE);
  EXPECT_EQ(manager_->ReaderCount(), 1u);
  EXPECT_EQ(WbfDeviceFlag(), 1u);
  // Both gone: two 102 in one pass, and the flag is reset.
  TwoReaders();
  List({});
  EXPECT_EQ(manager_->DeviceRemovedEx4(u"", kFirst.c_str(), &GUID_DEVCLASS_BIOMETRIC), S_FALSE);
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  EXPECT_EQ(WbfDeviceFlag(), 0u);
  const auto codes = sink_->Codes();
  // One event of type 102 from the first removal plus two from the second gives 3.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 102u), 3);
  // An enumeration failure removes every reader.
  TwoReaders();
  Shim::Get().SetEnumResult(E_ACCESSDENIED);
  // When enumeration fails, its error is returned and every reader is removed.
  EXPECT_EQ(manager_->DeviceRemovedEx4(u"", kFirst.c_str(), &GUID_DEVCLASS_BIOMETRIC), E_ACCESSDENIED);
  EXPECT_EQ(manager_->ReaderCount(), 0u);
}

TEST_F(WbfManager, AUnitLostDuringCaptureIsRemoved) {
  TwoReaders();
  ASSERT_EQ(Capture()->StartCapture(0xFFFFFFFFu), S_OK);
  ASSERT_EQ(Shim::Get().Pending(), 2);
  List({Unit(2, vl::U8(kSecond))});
  // Completes one of the two pending captures with WINBIO_E_INVALID_UNIT. Unit 1 is no longer
  // listed, so that reader is removed on another thread while the other stays.
  ASSERT_EQ(Shim::Get().Complete(WINBIO_E_INVALID_UNIT, nullptr, 0, 0), 1);
  ASSERT_TRUE(vltest::WaitFor([&] { return manager_->ReaderCount() == 1; }));
  EXPECT_EQ(sink_->Codes().back(), 102u);
  EXPECT_EQ(WbfDeviceFlag(), 1u);
}

TEST_F(WbfManager, CaptureSessionsSleepAndWake) {
  TwoReaders();
  auto capture = Capture();
  EXPECT_EQ(capture->StopCapture(0xFFFFFFFFu), S_FALSE);
  ASSERT_EQ(capture->StartCapture(0xFFFFFFFFu), S_OK);
  // A stop with mask 1 returns S_FALSE and leaves both captures pending.
  EXPECT_EQ(capture->StopCapture(1), S_FALSE);
  EXPECT_EQ(Shim::Get().Pending(), 2);

  // Asleep: every reader is disconnected and its capture stops.
  EXPECT_EQ(manager_->ToSleep(), S_OK);
  // Sleep and wake each return S_FALSE when repeated.
  EXPECT_EQ(manager_->ToSleep(), S_FALSE);
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  EXPECT_EQ(Shim::Get().Pending(), 0);
  auto codes = sink_->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 102u), 2);
  // Awake: both are detected again (limit 60) and, capture being on, capture again.
  EXPECT_EQ(manager_->WakeUp(), S_OK);
  EXPECT_EQ(manager_->WakeUp(), S_FALSE);
  // Waking puts both units back in the pending list. One pass rebuilds the readers, and since
  // capture is still on, each starts a capture again.
  EXPECT_EQ(manager_->PendingCount(), 2u);
  timer_->Fire();
  EXPECT_EQ(manager_->ReaderCount(), 2u);
  EXPECT_EQ(Shim::Get().Pending(), 2);
  codes = sink_->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 101u), 4);

  EXPECT_EQ(capture->StopCapture(0xFFFFFFFFu), S_OK);
  EXPECT_EQ(Shim::Get().Pending(), 0);
}

TEST_F(WbfManager, AnUnusableUnitRestartsAndAReaderThatCannotResumeIsDetectedAgain) {
  TwoReaders();
  auto capture = Capture();
  ASSERT_EQ(capture->StartCapture(0xFFFFFFFFu), S_OK);
  // WINBIO_E_DEVICE_BUSY restarts the unit: both readers leave and wait in the pending list for
  // the next pass.
  ASSERT_EQ(Shim::Get().Complete(WINBIO_E_DEVICE_BUSY, nullptr, 0, 0), 1);
  // Restart: both readers leave (102) and come back through the detection.
  ASSERT_TRUE(vltest::WaitFor([&] { return manager_->PendingCount() == 2; }));
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  timer_->Fire();
  EXPECT_EQ(manager_->ReaderCount(), 2u);
  ASSERT_EQ(capture->StopCapture(0xFFFFFFFFu), S_OK);

  // A reader whose session cannot open at StartCapture is disconnected and pending again.
  Shim::Get().SetOpenResult(VL_WBF_DB_SYSTEM.Data1, WINBIO_E_DEVICE_BUSY);
  ASSERT_EQ(capture->StartCapture(0xFFFFFFFFu), S_OK);
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  EXPECT_EQ(manager_->PendingCount(), 2u);
}

TEST_F(WbfManager, UnloadingDisconnectsEveryReader) {
  TwoReaders();
  // Unloading disconnects each reader, queues a type 102 event for each, and resets the flag to 0.
  EXPECT_EQ(manager_->UnloadDriver(), S_OK);
  EXPECT_EQ(manager_->ReaderCount(), 0u);
  EXPECT_EQ(WbfDeviceFlag(), 0u);
  const auto codes = sink_->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 102u), 2);
}

TEST(WbfDeviceNumbers, IdsAndTheMaskedCount) {
  // The number has vid in bits 48 to 63, pid in 32 to 47, the revision in 16 to 31 and the low 16
  // bits of the count below. 0x12345 keeps only 0x2345.
  EXPECT_EQ(WbfDeviceNumber(u"USB\\VID_138A&PID_0090&REV_0164\\1", 0x12345), 0x138A009001642345ull);
  // No revision: the product id is repeated there.
  EXPECT_EQ(WbfDeviceNumber(u"usb\\vid_0000&pid_0000\\virtual_image_0", 0), 0ull);
  EXPECT_EQ(WbfDeviceNumber(u"USB\\VID_1234&PID_0002\\2", 0xFFFF), 0x123400020002FFFFull);
  // A non-hex digit in the vendor id leaves the vendor bits at 0, while the pid and the count are
  // still filled.
  EXPECT_EQ(WbfDeviceNumber(u"USB\\VID_12G4&PID_0002\\2", 1), 0x0000000200020001ull);
}

}  // namespace
