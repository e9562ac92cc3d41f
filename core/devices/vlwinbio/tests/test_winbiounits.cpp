// The biometric library over libfprint's virtual devices (an image device and a storage
// device with their sockets in a 0700 folder of the test), reached through the
// controller's binding: units, capture, the private pool's enrol/identify/delete, the
// payload control codes and the reference-counted session.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>

#include "fpsynth/fpsynth.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"
#include "virtualdev.h"
#include "vlwinbio/src/wbfconfig.h"
#include "vlwinbio/src/winbiosession.h"

using namespace vlwbftest;

namespace {

// Temporary folder holding both virtual device sockets, set once by the environment and read by
// every capture and scan helper.
std::string g_dir;

class VirtualDevices : public ::testing::Environment {
 public:
  // mkdtemp creates the folder with mode 0700, which FP_VIRTUAL_IMAGE needs to be accepted; the
  // socket variables and the library path are set before any test enumerates units.
  void SetUp() override {
    char tmpl[] = "/tmp/vlwinbio.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    setenv("FP_VIRTUAL_IMAGE", (g_dir + "/image").c_str(), 1);
    setenv("FP_VIRTUAL_DEVICE_STORAGE", (g_dir + "/storage").c_str(), 1);
    vlwbf::SetWinBioLibrary(VL_WINBIO_LIB);
  }
  // The two sockets go first, since rmdir only deletes an empty folder.
  void TearDown() override {
    unlink((g_dir + "/image").c_str());
    unlink((g_dir + "/storage").c_str());
    rmdir(g_dir.c_str());
  }
};
// Registering from a namespace-scope initialiser puts the environment in place before the tests
// run; the pointer is kept only so the call runs.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new VirtualDevices);

// Value-initialised schemas, so a driver not found leaves UnitId at 0, which the tests assert
// against.
struct Units {
  WINBIO_UNIT_SCHEMA image{};
  WINBIO_UNIT_SCHEMA storage{};
};

// Picks the two units by the driver name in Manufacturer; if a driver appeared twice the later
// unit would win. The schemas are copied out before the library's array goes back to vlwbf::Free.
Units FindUnits() {
  Units out;
  WINBIO_UNIT_SCHEMA* units = nullptr;
  size_t count = 0;
  EXPECT_EQ(vlwbf::EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count), S_OK);
  for (size_t i = 0; i < count; ++i) {
    std::string driver = vl::U8(units[i].Manufacturer);
    if (driver == "virtual_image") out.image = units[i];
    if (driver == "virtual_device_storage") out.storage = units[i];
  }
  vlwbf::Free(units);
  return out;
}

void AddConfiguration(const std::u16string& instanceId, const char16_t* name, const GUID& database) {
  vl::RegKey key;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE,
                               u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId +
                                   u"\\Device Parameters\\WinBio\\Configurations\\" + name,
                               vl::KEY_READ | vl::KEY_WRITE, key),
            ERROR_SUCCESS);
  std::u16string id = vl::GuidToWString(database);
  // DatabaseId is written without the first and last characters of the GUID text: for a
  // 38-character text, the 36 between them.
  ASSERT_EQ(key.SetString(u"DatabaseId", id.substr(1, id.size() - 2)), ERROR_SUCCESS);
}

struct CaptureResult {
  // Starts as E_FAIL, so a result the callback never filled reads as a failure.
  HRESULT hr = E_FAIL;
  WINBIO_REJECT_DETAIL reject = 0;
  std::vector<uint8_t> sample;
};

// Copies the sample into the result before the library's buffer goes to vlwbf::Free, then fulfils
// the promise; a second call on the same promise would throw.
void OnCapture(void* ctx, HRESULT hr, WINBIO_UNIT_ID, WINBIO_BIR* sample, size_t size, WINBIO_REJECT_DETAIL reject) {
  CaptureResult r;
  r.hr = hr;
  r.reject = reject;
  if (sample) r.sample.assign(reinterpret_cast<uint8_t*>(sample), reinterpret_cast<uint8_t*>(sample) + size);
  vlwbf::Free(sample);
  static_cast<std::promise<CaptureResult>*>(ctx)->set_value(r);
}

CaptureResult Capture(WINBIO_SESSION_HANDLE session, int w, int h, const std::vector<uint8_t>& pixels) {
  std::promise<CaptureResult> done;
  auto f = done.get_future();
  // The capture is requested before the image is sent, so the device has a pending capture to
  // answer.
  EXPECT_EQ(vlwbf::CaptureSampleWithCallback(session, 2, WINBIO_DATA_FLAG_RAW, OnCapture, &done), S_OK);
  EXPECT_TRUE(SendImage(g_dir + "/image", w, h, pixels));
  // The promise lives on this stack frame and the callback writes to it, so after a timeout the
  // capture is cancelled and the wait goes on until the callback has run.
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    vlwbf::Cancel(session);
    f.wait();
    ADD_FAILURE() << "no capture";
  }
  return f.get();
}

class WinBioUnits : public vltest::RootTest {};

TEST_F(WinBioUnits, UnitsHaveTheirKinds) {
  Units u = FindUnits();
  ASSERT_NE(u.image.UnitId, 0u);
  ASSERT_NE(u.storage.UnitId, 0u);
  EXPECT_EQ(u.image.Capabilities & WINBIO_CAPABILITY_DATABASE, 0u);
  EXPECT_NE(u.storage.Capabilities & WINBIO_CAPABILITY_DATABASE, 0u);
  EXPECT_EQ(u.image.BiometricFactor, WINBIO_TYPE_FINGERPRINT);
  EXPECT_NE(std::u16string_view(u.image.DeviceInstanceId), std::u16string_view(u.storage.DeviceInstanceId));
  // rfind at position 0 is a prefix test: the image unit's instance id must begin with usb\vid_.
  EXPECT_EQ(vl::U8(u.image.DeviceInstanceId).rfind("usb\\vid_", 0), 0u);

  WINBIO_UNIT_SCHEMA* units = nullptr;
  size_t count = 0;
  // An unsupported factor makes enumeration fail and leaves the count at zero.
  EXPECT_EQ(vlwbf::EnumBiometricUnits(1, &units, &count), WINBIO_E_UNSUPPORTED_FACTOR);
  EXPECT_EQ(count, 0u);
}

TEST_F(WinBioUnits, CaptureGivesTheImageAsAnAnsi381Record) {
  ASSERT_NE(FindUnits().image.UnitId, 0u);
  WINBIO_SESSION_HANDLE session = 0;
  ASSERT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, 0, nullptr, 0, nullptr, &session), S_OK);
  fpsynth::ImpressionOptions opts;
  fpsynth::Impression imp = fpsynth::MakeImpression(fpsynth::MakeMaster(11), 1, opts);
  const auto& img = imp.image;
  CaptureResult r = Capture(session, img.width, img.height, img.pixels);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_GE(r.sample.size(), sizeof(WINBIO_BIR));
  WINBIO_BIR bir;
  std::memcpy(&bir, r.sample.data(), sizeof bir);
  // The standard data block's offset plus size is checked against the sample length before the
  // header, record and pixels are read from it.
  ASSERT_LE(size_t(bir.StandardDataBlock.Offset) + bir.StandardDataBlock.Size, r.sample.size());
  const uint8_t* std = r.sample.data() + bir.StandardDataBlock.Offset;
  WINBIO_BDB_ANSI_381_HEADER h;
  WINBIO_BDB_ANSI_381_RECORD rec;
  std::memcpy(&h, std, sizeof h);
  std::memcpy(&rec, std + sizeof h, sizeof rec);
  EXPECT_EQ(h.PixelDepth, 8);
  EXPECT_EQ(h.HorizontalImageResolution, 500);
  EXPECT_EQ(h.ScaleUnits, 1);
  EXPECT_EQ(rec.HorizontalLineLength, img.width);
  EXPECT_EQ(rec.VerticalLineLength, img.height);
  // BlockLength counts the record header and the pixels, so an image of W by H pixels gives sizeof
  // rec plus W times H bytes.
  ASSERT_EQ(rec.BlockLength, sizeof rec + img.pixels.size());
  std::vector<uint8_t> pixels(std + sizeof h + sizeof rec, std + sizeof h + sizeof rec + img.pixels.size());
  EXPECT_EQ(pixels, img.pixels);

  // A featureless image is a bad capture with a reject detail, and the unit captures again.
  r = Capture(session, 256, 360, std::vector<uint8_t>(256 * 360, 0xFF));
  // 256 by 360 pixels all at 0xFF, 92160 bytes, deliver no sample, only the code and a reject
  // detail.
  EXPECT_EQ(r.hr, WINBIO_E_BAD_CAPTURE);
  EXPECT_NE(r.reject, 0u);
  EXPECT_TRUE(r.sample.empty());
  r = Capture(session, img.width, img.height, img.pixels);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(vlwbf::CloseSession(session), S_OK);
}

class PrivatePool : public vltest::RootTest {
 protected:
  // Each test gets a new database GUID and a configuration named 0 on the storage unit pointing at
  // it, which a private session on that unit and database requires.
  void SetUp() override {
    RootTest::SetUp();
    units_ = FindUnits();
    database_ = vl::NewGuid();
    AddConfiguration(units_.storage.DeviceInstanceId, u"0", database_);
    unit_ = units_.storage.UnitId;
    ASSERT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit_, 1, &database_, &session_),
              S_OK);
  }
  // session_ stays 0 when the open in SetUp failed, so only a session that was opened is closed.
  void TearDown() override {
    if (session_) {
      EXPECT_EQ(vlwbf::CloseSession(session_), S_OK);
    }
    RootTest::TearDown();
  }
  // One scan is sent per expected capture before enrolment reads any: five in all, four answered
  // with WINBIO_I_MORE_DATA and the last with S_OK. SendCommand returns only once the device has
  // closed the connection, so no scan replaces an unread one.
  WINBIO_IDENTITY Enroll(const std::string& id, WINBIO_BIOMETRIC_SUBTYPE finger) {
    EXPECT_EQ(vlwbf::EnrollBegin(session_, finger, unit_), S_OK);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(SendCommand(g_dir + "/storage", "SCAN " + id));
    HRESULT hr;
    int more = 0;
    WINBIO_REJECT_DETAIL reject;
    while ((hr = vlwbf::EnrollCapture(session_, &reject)) == WINBIO_I_MORE_DATA) ++more;
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(more, 4);
    WINBIO_IDENTITY identity{};
    BOOLEAN isNew = 0;
    EXPECT_EQ(vlwbf::EnrollCommit(session_, &identity, &isNew), S_OK);
    EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_GUID);
    return identity;
  }
  // Each identification consumes one scan of the named finger, sent before the call.
  HRESULT Identify(const std::string& id, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* finger) {
    EXPECT_TRUE(SendCommand(g_dir + "/storage", "SCAN " + id));
    WINBIO_UNIT_ID unit = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    return vlwbf::Identify(session_, &unit, identity, finger, &reject);
  }
  Units units_;
  GUID database_{};
  WINBIO_UNIT_ID unit_ = 0;
  WINBIO_SESSION_HANDLE session_ = 0;
};

TEST_F(PrivatePool, EnrolIdentifyDelete) {
  WINBIO_IDENTITY alice = Enroll("alice", 2);
  WINBIO_IDENTITY bob = Enroll("bob", 7);
  // Distinct scans give distinct template identities; the identify results below are compared byte
  // for byte against them.
  EXPECT_NE(std::memcmp(&alice, &bob, sizeof alice), 0);

  WINBIO_IDENTITY found{};
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  ASSERT_EQ(Identify("bob", &found, &finger), S_OK);
  EXPECT_EQ(std::memcmp(&found, &bob, sizeof bob), 0);
  // The subtype given at enrolment, 7 for bob, comes back with the match.
  EXPECT_EQ(finger, 7);
  ASSERT_EQ(Identify("alice", &found, &finger), S_OK);
  EXPECT_EQ(std::memcmp(&found, &alice, sizeof alice), 0);

  struct stat st;
  // The private pool's database is a file named after its GUID under the test root, readable and
  // writable by its owner only.
  ASSERT_EQ(stat((root_ + "/var/lib/veltrane/winbio/" + vl::GuidToString(database_) + ".db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(vlwbf::DeleteTemplate(session_, unit_, &alice, WINBIO_SUBTYPE_ANY), S_OK);
  // Deleting the same identity twice shows the first delete removed it; bob's delete names his
  // exact subtype instead of WINBIO_SUBTYPE_ANY.
  EXPECT_EQ(vlwbf::DeleteTemplate(session_, unit_, &alice, WINBIO_SUBTYPE_ANY), WINBIO_E_UNKNOWN_ID);
  EXPECT_EQ(Identify("alice", &found, &finger), WINBIO_E_UNKNOWN_ID);
  ASSERT_EQ(Identify("bob", &found, &finger), S_OK);
  EXPECT_EQ(vlwbf::DeleteTemplate(session_, unit_, &bob, 7), S_OK);
}

TEST_F(PrivatePool, DiscardedEnrollmentKeepsNothing) {
  ASSERT_EQ(vlwbf::EnrollBegin(session_, 1, unit_), S_OK);
  ASSERT_TRUE(SendCommand(g_dir + "/storage", "SCAN carol"));
  WINBIO_REJECT_DETAIL reject;
  // One scan gives one capture, short of the five needed, so enrolment is still in progress when
  // it is discarded.
  EXPECT_EQ(vlwbf::EnrollCapture(session_, &reject), WINBIO_I_MORE_DATA);
  EXPECT_EQ(vlwbf::EnrollDiscard(session_), S_OK);
  EXPECT_EQ(vlwbf::EnrollCommit(session_, nullptr, nullptr), WINBIO_E_INVALID_OPERATION);
  WINBIO_IDENTITY found{};
  WINBIO_UNIT_ID unit = 0;
  EXPECT_EQ(vlwbf::Identify(session_, &unit, &found, nullptr, &reject), WINBIO_E_UNKNOWN_ID);
}

TEST_F(PrivatePool, PayloadRoundTripAndUnlockOnEveryPath) {
  WINBIO_IDENTITY alice = Enroll("alice", 2);
  const std::u16string user = u"S-1-5-21-1-2-3-1000";
  std::vector<uint8_t> payload(2048);
  // Each byte is i*7 truncated to 8 bits: i = 40 gives 280, stored as 24.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  // 2048 bytes is the largest payload accepted; one more is refused further down.
  ASSERT_EQ(WBFWritePayload(session_, unit_, user, 2, payload), S_OK);

  // Another session can take the unit's lock: the write let it go.
  WINBIO_SESSION_HANDLE other = 0;
  ASSERT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit_, 1, &database_, &other), S_OK);
  // True only if the second session could take the lock, which it then releases so the next check
  // starts from the same state.
  auto unlocked = [&] {
    bool ok = vlwbf::LockUnit(other, unit_) == S_OK;
    if (ok) {
      EXPECT_EQ(vlwbf::UnlockUnit(other, unit_), S_OK);
    }
    return ok;
  };
  EXPECT_TRUE(unlocked());

  std::vector<uint8_t> read;
  ASSERT_EQ(WBFReadPayload(session_, unit_, alice, 2, read), S_OK);
  EXPECT_EQ(read, payload);
  EXPECT_TRUE(unlocked());

  // Failing paths: an unknown identity, an oversize payload, no lock to be had.
  WINBIO_IDENTITY stranger{};
  stranger.Type = WINBIO_ID_TYPE_GUID;
  stranger.Value.TemplateGuid = vl::NewGuid();
  std::vector<uint8_t> untouched{1, 2, 3};
  // A fresh GUID matches no template, so the read fails and the caller's vector keeps its three
  // bytes.
  EXPECT_EQ(WBFReadPayload(session_, unit_, stranger, 2, untouched), WINBIO_E_UNKNOWN_ID);
  EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(WBFWritePayload(session_, unit_, user, 2, std::vector<uint8_t>(2049, 1)), WINBIO_E_INVALID_BUFFER);
  EXPECT_TRUE(unlocked());
  ASSERT_EQ(WBFReadPayload(session_, unit_, alice, 2, read), S_OK);
  EXPECT_EQ(read, payload);

  // With the other session holding the lock, both payload calls fail, and the read afterwards
  // shows the refused write changed nothing.
  ASSERT_EQ(vlwbf::LockUnit(other, unit_), S_OK);
  EXPECT_EQ(WBFWritePayload(session_, unit_, user, 2, {9}), WINBIO_E_DEVICE_BUSY);
  EXPECT_EQ(WBFReadPayload(session_, unit_, alice, 2, read), WINBIO_E_DEVICE_BUSY);
  EXPECT_EQ(vlwbf::UnlockUnit(other, unit_), S_OK);
  ASSERT_EQ(WBFReadPayload(session_, unit_, alice, 2, read), S_OK);
  EXPECT_EQ(read, payload);  // the refused write changed nothing

  // A control message without the lock is refused by the library itself.
  UCHAR request[80] = {};
  // 2571 bytes is the record size for a 2048-byte payload, the size CVLWbfPayload::Allocate(2048)
  // gives in RecordLayout.
  UCHAR reply[2571];
  size_t got = 0;
  ULONG status = 0;
  // ControlUnit is called directly, without the lock WBFReadPayload takes around it.
  EXPECT_EQ(vlwbf::ControlUnit(session_, unit_, 3, VL_WBF_CTL_READ_PAYLOAD, request, 80, reply, sizeof reply, &got,
                               &status),
            WINBIO_E_LOCK_VIOLATION);
  EXPECT_EQ(vlwbf::CloseSession(other), S_OK);
}

TEST(WbfPayload, RecordLayout) {
  CVLWbfPayload p;
  // 300 characters is longer than the record's user field, which keeps 255 of them and a
  // terminator.
  std::u16string user(300, u'u');
  ASSERT_EQ(p.Set(user, {0xAA, 0xBB}), S_OK);
  // The record carries 523 bytes besides the payload, so 2 payload bytes give 525 and 2048 give
  // 2571.
  ASSERT_EQ(p.Buffer().size(), 2u + 523);
  EXPECT_EQ(p.Length(), 2u);
  // User characters take two bytes each, so character 254, the last kept, starts at byte 508 and
  // the terminator at 510; the payload starts at byte 520.
  EXPECT_EQ(p.Buffer()[2 * 254], 'u');
  EXPECT_EQ(p.Buffer()[2 * 255], 0);  // 255 characters and the terminator
  EXPECT_EQ(p.Buffer()[520], 0xAA);
  EXPECT_EQ(p.Buffer()[521], 0xBB);
  EXPECT_EQ(p.Buffer()[522], 0);
  // An empty user or an empty payload gives S_FALSE and no record, clearing the one built before.
  EXPECT_EQ(p.Set(u"", {1}), S_FALSE);
  EXPECT_TRUE(p.Buffer().empty());
  EXPECT_EQ(p.Set(u"x", {}), S_FALSE);
  ASSERT_EQ(p.Allocate(2048), S_OK);
  EXPECT_EQ(p.Buffer().size(), 2571u);
}

TEST_F(WinBioUnits, PrivatePoolNeedsTheUnitsConfiguration) {
  Units u = FindUnits();
  GUID database = vl::NewGuid();
  WINBIO_SESSION_HANDLE h = 0;
  WINBIO_UNIT_ID unit = u.storage.UnitId;
  // No configuration names this database on the storage unit yet, so the open is refused; the
  // configuration added next names a different GUID and is refused the same way.
  EXPECT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit, 1, &database, &h),
            WINBIO_E_CONFIGURATION_FAILURE);
  AddConfiguration(u.storage.DeviceInstanceId, u"0", vl::NewGuid());
  EXPECT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit, 1, &database, &h),
            WINBIO_E_CONFIGURATION_FAILURE);
  // An image device cannot keep a private pool, configured or not.
  unit = u.image.UnitId;
  AddConfiguration(u.image.DeviceInstanceId, u"0", database);
  EXPECT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit, 1, &database, &h),
            WINBIO_E_CONFIGURATION_FAILURE);
  // An id no unit has gives WINBIO_E_INVALID_UNIT instead, and none of the failed opens wrote a
  // handle.
  unit = 999;
  EXPECT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit, 1, &database, &h),
            WINBIO_E_INVALID_UNIT);
  EXPECT_EQ(h, 0u);

  // A raw (capture-only) session admits the image device once a global configuration
  // names the database, and only a raw one.
  unit = u.image.UnitId;
  const GUID capture = vl::NewGuid();
  // const_cast is there only because OpenSession takes a non-const GUID pointer.
  EXPECT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_RAW, &unit, 1,
                               const_cast<GUID*>(&capture), &h),
            WINBIO_E_CONFIGURATION_FAILURE);
  vl::RegKey key;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(vlwbf::kGlobalConfigurationsKey) + u"\\0",
                               vl::KEY_READ | vl::KEY_WRITE, key),
            ERROR_SUCCESS);
  const std::u16string id = vl::GuidToWString(capture);
  ASSERT_EQ(key.SetString(u"DatabaseId", id.substr(1, id.size() - 2)), ERROR_SUCCESS);
  // Even with the global configuration in place, the image unit opened without WINBIO_FLAG_RAW is
  // refused.
  EXPECT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit, 1, const_cast<GUID*>(&capture), &h),
            WINBIO_E_CONFIGURATION_FAILURE);
  ASSERT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_RAW, &unit, 1,
                               const_cast<GUID*>(&capture), &h),
            S_OK);
  EXPECT_EQ(vlwbf::CloseSession(h), S_OK);
}

TEST_F(WinBioUnits, SessionCountsItsOpens) {
  Units u = FindUnits();
  GUID database = vl::NewGuid();
  AddConfiguration(u.storage.DeviceInstanceId, u"1", database);
  CVLWinBioSession s;
  ASSERT_EQ(s.Configure(0, vl::ToUpper(u.storage.DeviceInstanceId), database), S_OK);
  EXPECT_EQ(s.GetUnitId(), u.storage.UnitId);  // found despite the letter case
  ASSERT_EQ(s.Open(), S_OK);
  // A second Open only counts: it returns S_FALSE, and two Close calls are needed before the
  // handle is released.
  EXPECT_EQ(s.Open(), S_FALSE);
  EXPECT_EQ(s.OpenCount(), 2);
  // Configure is refused while any open is outstanding and leaves the unit id as it was.
  EXPECT_EQ(s.Configure(0, u"other", GUID_NULL), HRESULT_FROM_WIN32(ERROR_BUSY));
  EXPECT_EQ(s.GetUnitId(), u.storage.UnitId);
  EXPECT_EQ(s.Close(), S_OK);
  EXPECT_NE(s.Handle(), 0u);
  EXPECT_EQ(s.Close(), S_OK);
  EXPECT_EQ(s.Handle(), 0u);
  EXPECT_EQ(s.Close(), S_FALSE);

  // A unit that is not attached: id 0, and the open fails with the library's code.
  ASSERT_EQ(s.Configure(0, u"usb\\vid_dead&pid_beef\\x", database), S_OK);
  EXPECT_EQ(s.GetUnitId(), 0u);
  EXPECT_EQ(s.Open(), WINBIO_E_INVALID_UNIT);
  EXPECT_EQ(s.OpenCount(), 0);
  EXPECT_EQ(s.Close(), S_FALSE);
}

// Registration gives a secure unit a private pool the library accepts, once.
TEST_F(WinBioUnits, RegisterDevicesGivesAWorkingPrivatePool) {
  Units u = FindUnits();
  const GUID systemDb = vl::NewGuid();
  // A system database is registered and both units get a configuration 0 pointing at it, with
  // sensor mode, system-sensor flag and adapter binaries set.
  WINBIO_STORAGE_SCHEMA schema{};
  schema.DatabaseId = systemDb;
  schema.Attributes = 3;
  ASSERT_EQ(vlwbf::RegisterDatabase(&schema), S_OK);
  for (const WINBIO_UNIT_SCHEMA* unit : {&u.image, &u.storage}) {
    vl::RegKey key;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlwbf::UnitConfigurationsKey(unit->DeviceInstanceId) + u"\\0",
                                 vl::KEY_READ | vl::KEY_WRITE, key),
              ERROR_SUCCESS);
    std::u16string id = vl::GuidToWString(systemDb);
    key.SetString(u"DatabaseId", id.substr(1, id.size() - 2));
    key.SetDword(u"SensorMode", 1);
    key.SetDword(u"SystemSensor", 1);
    key.SetString(u"SensorAdapterBinary", u"s.dll");
    key.SetString(u"EngineAdapterBinary", u"e.dll");
    key.SetString(u"StorageAdapterBinary", u"t.dll");
  }
  vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"CredentialsRoaming", 0);
  EXPECT_EQ(vlwbf::RegisterDevices(), S_OK);
  std::u16string name;
  // The name found for the storage unit is the GUID text of its private pool's database, which the
  // session then opens.
  ASSERT_EQ(vlwbf::FindRegisteredDevice(u.storage.DeviceInstanceId, name), S_OK);
  std::optional<GUID> pool = vl::GuidFromWString(name);
  ASSERT_TRUE(pool);
  EXPECT_EQ(vlwbf::VerifyPrivateConfiguration(u.storage, *pool), S_OK);
  WINBIO_SESSION_HANDLE h = 0;
  WINBIO_UNIT_ID unit = u.storage.UnitId;
  ASSERT_EQ(vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, 0, &unit, 1, &*pool, &h), S_OK);
  EXPECT_EQ(vlwbf::CloseSession(h), S_OK);

  // A second run leaves registered units alone.
  const size_t before = vlwbf::RegisteredDevices().size();
  EXPECT_EQ(vlwbf::RegisterDevices(), S_OK);
  EXPECT_EQ(vlwbf::RegisteredDevices().size(), before);
}

}  // namespace
