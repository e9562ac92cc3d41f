// The secure registration against the secure reader of the test vendor, found through the
// real multiplexor in the caller's session: the reader's argument checks on
// StartEnrollment, its reports delivered through the operation's OnEvent as the
// multiplexor delivers them, commits, deletions and the roll-back at release.
#include <dlfcn.h>

#include <fstream>

#include "registertest.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/regkeys.h"
#include "vldevmanager/tests/modules/testvendor.h"
#include "vlfingerops/src/secureregisterop.h"
#include "vlinterfaces/multiplexor.h"
#include "vltest/wait.h"

namespace fotest {
namespace {

using vlfingerops::CVLSecureRegisterOp;
using Entry = CVLSecureRegisterOp::Entry;

constexpr uid_t kUser = 4242;
constexpr ULONG kSession = 1;
inline constexpr GUID kSecureReader = vl::GuidLiteral("5EAD0000-0003-4001-8000-0000000005EC");
const std::string kVendorModule = std::string(VL_DEVVENDOR_TEST_MODULE_DIR) + "/libvltestvendor1.so";

class CTestSecureOp : public CVLSecureRegisterOp {
 public:
  Bytes HeldPayload() const { return Bytes(m_payload.Data(), m_payload.Data() + m_payload.Size()); }
};

class SecureRegisterTest : public RegisterTest {
 protected:
  void AddComponents() override {
    RegisterTest::AddComponents();
    vendor_ = dlopen(kVendorModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vendor_, nullptr) << dlerror();
    Fn<PFN_VLTestVendorReset>("VLTestVendorReset")();
    Fn<PFN_VLTestVendorScriptOf>("VLTestVendorScriptOf")()->noSampleProcessor = TRUE;  // reports reach the op as raised
    Fn<PFN_VLTestVendorAddSecureReader>("VLTestVendorAddSecureReader")(kSession, &kSecureReader);
    for (const char* module : {"/libvlcallback.so", "/libvlfingerops.so"}) {
      void* m = dlopen((vl::paths::ModuleDir() + module).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      ASSERT_NE(m, nullptr) << dlerror();
      auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
      ASSERT_NE(reg, nullptr);
      ASSERT_EQ(reg(), S_OK) << module;
    }
    AddSystem(u"CVLMultiplexor", CLSID_VLMultiplexor, VL_DEVMANAGER_MODULE);
    AddComponent(vlcore::kDevVendorComponentsKey, u"Vendor1", CLSID_TestVendor1, kVendorModule);
  }
  void SetUp() override {
    RegisterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vltest::WaitFor([&] { return !Journal("V1 Init").empty(); })) << "the vendor was not loaded";
    user_ = SidOf(kUser);
    payload_ = Bytes(64, 0x3C);
    StorePayload(user_, payload_);
    vl::ComPtr<IVLOperationList> contexts;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&contexts)), S_OK);
    auto scope = As(UserCaller(kUser, kSession));
    ASSERT_EQ(contexts->OpenContext(user_.c_str(), VL_USER_NAME_SID, &auth_), S_OK);
  }
  void TearDown() override {
    RegisterTest::TearDown();
    if (vendor_) dlclose(vendor_);
  }
  template <class F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(dlsym(vendor_, name));
  }

  vl::ComPtr<IVLRegisterOp> NewSecureOp(CTestSecureOp** raw) {
    vl::ComPtr<IVLRegisterOp> op;
    EXPECT_EQ(vl::CreateComInstance<CTestSecureOp>(op.ReleaseAndGetAddressOf()), S_OK);
    *raw = static_cast<CTestSecureOp*>(op.Get());
    return op;
  }
  HRESULT CreateSecure(IVLRegisterOp* op, IVLDataCallback* client, ULONG auth, ULONG session = kSession) {
    auto scope = As(UserCaller(kUser, session));
    OP_PARAMS_SUBSCRIBE params{4, static_cast<ULONG>(getpid()), kSecureReader};
    return op->CreateOperation(client, &params, user_.c_str(), VL_USER_NAME_SID, auth, 0);
  }
  // Journal lines of the vendor that start with prefix.
  std::vector<std::string> Journal(const std::string& prefix) const {
    std::vector<std::string> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  std::string Reader() const { return vl::U8(vl::GuidToWString(kSecureReader)); }
  std::string Mask(ULONG mask) const { return Reader() + " " + vl::U8(vl::ToUpper(user_)) + " " + std::to_string(mask); }
  ULONG OnReader() { return Fn<PFN_VLTestVendorEnrolledFingers>("VLTestVendorEnrolledFingers")(&kSecureReader, user_.c_str()); }

  // A status event of the multiplexor.
  static HRESULT Status(IVLRegisterOp* op, ULONG type) {
    ReaderEvent ev(EVGROUP_OPSTATUS, type);
    ev.header.DevUID = kSecureReader;
    vl::ComPtr<IVLDataCallback> events;
    EXPECT_EQ(op->QueryInterface(IID_PPV_ARGS(&events)), S_OK);
    return ev.To(events.Get());
  }
  // A report of the reader's enrolment: raised by the vendor (which commits a type 8 in
  // its store) and delivered through the operation's OnEvent as the multiplexor does.
  std::vector<std::unique_ptr<CVLOperEvent>> Report(Client& client, IVLRegisterOp* op, ULONG type,
                                                    HRESULT failure = S_OK) {
    EXPECT_EQ(Fn<PFN_VLTestVendorSecureReport>("VLTestVendorSecureReport")(&kSecureReader, type, failure), S_OK);
    BYTE code[4];
    std::memcpy(code, &failure, 4);
    return Deliver(client, op, type, type == 10 ? Bytes(code, code + 4) : Bytes());
  }
  static std::vector<std::unique_ptr<CVLOperEvent>> Deliver(Client& client, IVLRegisterOp* op, ULONG type,
                                                            const Bytes& data) {
    CVLFPSample sample(static_cast<int32_t>(type),
                       CRYPTOAPI_BLOB{static_cast<DWORD>(data.size()), data.empty() ? nullptr : const_cast<BYTE*>(data.data())});
    CHeapBlob enc;
    sample.Encode(enc);
    ReaderEvent ev(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
    ev.header.DevUID = kSecureReader;
    ev.Blob(PRMID_SAMPLE, Bytes(enc.pbData, enc.pbData + enc.cbData));
    auto results = Feed(client, op, ev);
    return results;
  }
  static ULONG Quality(const std::vector<std::unique_ptr<CVLOperEvent>>& results) {
    for (auto& r : results)
      if (r->Count() == 1 && r->Params()[0].EvParamID == PRMID_QUALITY) return r->Params()[0].EvValue.ulVal;
    return 99;
  }

  void* vendor_ = nullptr;
  std::u16string user_;
  Bytes payload_;
  ULONG auth_ = 0;
};

TEST_F(SecureRegisterTest, NeedsAnOpenAuthenticationAndAReaderOfTheCallersSession) {
  CTestSecureOp* raw = nullptr;
  auto op = NewSecureOp(&raw);
  EXPECT_EQ(CreateSecure(op.Get(), nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(CreateSecure(op.Get(), nullptr, auth_ + 100), E_INVALIDARG);
  // The reader is looked up in the caller's session (the test vendor answers for every
  // session, so the lookup itself is what is checked; a controller that keeps sessions
  // apart finds no reader of another session).
  CTestSecureOp* other = nullptr;
  auto elsewhere = NewSecureOp(&other);
  EXPECT_EQ(Journal("V1 GetDevice 2").size(), 0u);
  EXPECT_EQ(CreateSecure(elsewhere.Get(), nullptr, auth_, 2), S_OK);
  EXPECT_EQ(Journal("V1 GetDevice 2").size(), 1u);
  // A reader the multiplexor does not know.
  {
    auto scope = As(UserCaller(kUser, kSession));
    OP_PARAMS_SUBSCRIBE params{4, static_cast<ULONG>(getpid()), kReader};
    CTestSecureOp* none = nullptr;
    auto unknown = NewSecureOp(&none);
    EXPECT_EQ(unknown->CreateOperation(nullptr, &params, user_.c_str(), VL_USER_NAME_SID, auth_, 0),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_EQ(CreateSecure(op.Get(), nullptr, auth_), S_OK);
  // The payload is held obfuscated under the secure-registration key.
  Bytes held = raw->HeldPayload();
  EXPECT_NE(held, payload_);
  CHeapBlob b(static_cast<DWORD>(held.size()), held.data());
  b.Deobfuscate(vl::ObfuscationKey(vl::ObfuscationRole::SecureRegistration));
  EXPECT_EQ(Bytes(b.pbData, b.pbData + b.cbData), payload_);
  EXPECT_EQ(CreateSecure(op.Get(), nullptr, auth_), S_FALSE);
}

TEST_F(SecureRegisterTest, ReportsBecomeProgressAndAnUnsavedFingerIsRolledBack) {
  Client client;
  {
    CTestSecureOp* raw = nullptr;
    auto op = NewSecureOp(&raw);
    ASSERT_EQ(CreateSecure(op.Get(), client.Proxy(), auth_), S_OK);
    ASSERT_EQ(op->SetFinger(6), S_OK);
    ASSERT_EQ(Status(op.Get(), AD_OPEVENT_SUBSCRIPTION_ACCEPTED), S_OK);
    EXPECT_EQ(Journal("V1 StartEnrollment"), (std::vector<std::string>{"V1 StartEnrollment " + Mask(1u << 6)}));

    auto more = Report(client, op.Get(), 9);
    EXPECT_EQ(Quality(more), 0u);
    EXPECT_EQ(Progress(more), (std::vector<LONG>{0}));
    auto done = Report(client, op.Get(), 8);
    EXPECT_EQ(Quality(done), 0u);
    EXPECT_EQ(Progress(done), (std::vector<LONG>{1}));
    EXPECT_EQ(raw->Entries(), (std::vector<Entry>{{1, 6}}));
    EXPECT_EQ(Journal("V1 StopEnrollment").size(), 1u);
    EXPECT_EQ(OnReader(), 1u << 6);
    EXPECT_EQ(EventIds(), (std::vector<std::string>{"01100104"}));
  }
  // Released without Save: the finger leaves the reader, a deletion is logged.
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers"), (std::vector<std::string>{"V1 RemoveEnrolledFingers " + Mask(1u << 6)}));
  EXPECT_EQ(OnReader(), 0u);
  EXPECT_EQ(EventIds(), (std::vector<std::string>{"01100104", "01100106"}));

  // Saved: the finger stays; Save without deletions asks the reader nothing.
  {
    CTestSecureOp* raw = nullptr;
    auto op = NewSecureOp(&raw);
    ASSERT_EQ(CreateSecure(op.Get(), client.Proxy(), auth_), S_OK);
    ASSERT_EQ(op->SetFinger(2), S_OK);
    ASSERT_EQ(Status(op.Get(), AD_OPEVENT_SUBSCRIPTION_ACCEPTED), S_OK);
    Report(client, op.Get(), 8);
    EXPECT_EQ(op->Save(), S_OK);
    EXPECT_TRUE(raw->Entries().empty());
    ASSERT_EQ(Status(op.Get(), AD_OPEVENT_SUBSCRIPTION_ENDED), S_OK);
  }
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers").size(), 1u);
  EXPECT_EQ(OnReader(), 1u << 2);
  EXPECT_EQ(EventIds(), (std::vector<std::string>{"01100104", "01100106", "01100104"}));
}

TEST_F(SecureRegisterTest, DeletionsRunAtSetFingerOrOnceAtSave) {
  Fn<PFN_VLTestVendorSetEnrolledFingers>("VLTestVendorSetEnrolledFingers")(&kSecureReader, user_.c_str(),
                                                                           (1u << 3) | (1u << 5) | (1u << 9));
  CTestSecureOp* raw = nullptr;
  auto op = NewSecureOp(&raw);
  ASSERT_EQ(CreateSecure(op.Get(), nullptr, auth_), S_OK);
  // A deletion of the finger chosen next is carried out at once.
  EXPECT_EQ(op->DeleteFinger(3), S_OK);
  EXPECT_EQ(op->SetFinger(3), S_OK);
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers"), (std::vector<std::string>{"V1 RemoveEnrolledFingers " + Mask(1u << 3)}));
  EXPECT_TRUE(raw->Entries().empty());
  EXPECT_EQ(OnReader(), (1u << 5) | (1u << 9));
  // Two deletions of one finger: two entries, one bit.
  EXPECT_EQ(op->DeleteFinger(5), S_OK);
  EXPECT_EQ(op->DeleteFinger(5), S_OK);
  EXPECT_EQ(op->DeleteFinger(10), E_INVALIDARG);
  EXPECT_EQ(raw->Entries(), (std::vector<Entry>{{0, 5}, {0, 5}}));
  EXPECT_EQ(op->Save(), S_OK);
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers").back(), "V1 RemoveEnrolledFingers " + Mask(1u << 5));
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers").size(), 2u);
  EXPECT_EQ(OnReader(), 1u << 9);
  EXPECT_EQ(EventIds(), (std::vector<std::string>{"01100106"}));
  // Nothing left to do.
  EXPECT_EQ(op->Save(), S_OK);
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers").size(), 2u);
}

TEST_F(SecureRegisterTest, ReaderFailuresReachTheClientAndTheLog) {
  Client client;
  CTestSecureOp* raw = nullptr;
  auto op = NewSecureOp(&raw);
  ASSERT_EQ(CreateSecure(op.Get(), client.Proxy(), auth_), S_OK);
  ASSERT_EQ(Status(op.Get(), AD_OPEVENT_SUBSCRIPTION_ACCEPTED), S_OK);
  EXPECT_EQ(Journal("V1 StartEnrollment"), (std::vector<std::string>{"V1 StartEnrollment " + Mask(1u)}));
  const HRESULT readerFailure = HRESULT_FROM_WIN32(ERROR_NOT_READY);
  EXPECT_EQ(Failure(Report(client, op.Get(), 10, readerFailure)), static_cast<ULONG>(readerFailure));
  // A failure report without its code.
  EXPECT_EQ(Failure(Deliver(client, op.Get(), 10, Bytes())), static_cast<ULONG>(E_FAIL));
  EXPECT_EQ(EventIds(), (std::vector<std::string>{"81100103", "81100103"}));
  EXPECT_TRUE(raw->Entries().empty());
  // The reader refuses a finger outside 0..9: the client gets the start's failure.
  ASSERT_EQ(op->SetFinger(12), S_OK);
  EXPECT_EQ(Status(op.Get(), AD_OPEVENT_SUBSCRIPTION_ACCEPTED), S_OK);
  auto failed = client.Next();
  ASSERT_EQ(failed->Count(), 2u);
  EXPECT_EQ(failed->Params()[1].EvParamID, vlfingerops::PRMID_FAILURE);
  EXPECT_EQ(failed->Params()[1].EvValue.ulVal, static_cast<ULONG>(E_INVALIDARG));
  EXPECT_EQ(Journal("V1 StartEnrollment").size(), 1u);
}

// The road in: the client API's server half opens a registration on the secure reader,
// the multiplexor makes it a secure registration (priority 4) and subscribes it, which
// starts the reader's enrolment of the chosen finger; the deletion of the operation ends
// the subscription and stops the reader.
TEST_F(SecureRegisterTest, TheMultiplexorRunsASecureRegistrationOnTheSecureReader) {
  Client client;
  vl::ComPtr<IVLOperationStorage> ops;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&ops)), S_OK);
  ULONG handle = 0;
  {
    auto scope = As(UserCaller(kUser, kSession));
    OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), kSecureReader};
    ASSERT_EQ(ops->CreateOperation(VLTYPE_RegisterOp, client.Proxy(), &params, user_.c_str(), VL_USER_NAME_SID, auth_,
                                   0, &handle),
              S_OK);
    EXPECT_EQ(params.adClientLevel, 4u);
    vl::ComPtr<IUnknown> op;
    ASSERT_EQ(ops->GetOperation(handle, op.ReleaseAndGetAddressOf()), S_OK);
    vl::ComPtr<IVLRegisterOp> reg;
    ASSERT_EQ(op.As(&reg), S_OK);
    vl::ComPtr<IVLComponentInit> init;
    EXPECT_EQ(op->QueryInterface(IID_PPV_ARGS(&init)), E_NOINTERFACE);  // a secure registration
    EXPECT_EQ(reg->SetFinger(4), S_OK);
    ASSERT_EQ(ops->StartOperation(handle), S_OK);
  }
  EXPECT_EQ(Journal("V1 StartEnrollment"), (std::vector<std::string>{"V1 StartEnrollment " + Mask(1u << 4)}));
  EXPECT_TRUE(Journal("V1 StopEnrollment").empty());
  {
    auto scope = As(UserCaller(kUser, kSession));
    EXPECT_EQ(ops->DeleteOperation(handle), S_OK);
  }
  EXPECT_FALSE(Journal("V1 StopEnrollment").empty());
  EXPECT_TRUE(Journal("V1 RemoveEnrolledFingers").empty());  // nothing was enrolled
}

}  // namespace
}  // namespace fotest
