// Fixture of the fingerprint token tests: the host in this process with the engine, the
// credential store, the outside services' test build, the policy provider and the real
// multiplexor, which loads the first test vendor; that vendor offers a secure reader in
// session 1 and one in session 2, and every session's list (0xFFFFFFFF) holds both and,
// first, a reader that answers the secure interface but fails every removal.
#pragma once
#include <dlfcn.h>
#include <pwd.h>

#include <fstream>
#include <string>
#include <vector>

#include "capturetest.h"
#include "vlcommon/asn.h"
#include "vlcommon/authinfo.h"
#include "vlcommon/payload.h"
#include "vlcommon/regkeys.h"
#include "vldevmanager/tests/modules/testvendor.h"
#include "vlfingerops/helpers/sidtranslate.h"
#include "vlfingerops/src/fptoken.h"
#include "vlinterfaces/multiplexor.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/identity.h"
#include "vlplatform/module.h"
#include "vloutside/fake.h"
#include "vltest/wait.h"

namespace fotest {

inline const std::string kVendorModule = std::string(VL_DEVVENDOR_TEST_MODULE_DIR) + "/libvltestvendor1.so";
inline constexpr GUID kReaderSession1 = vl::GuidLiteral("5EAD0000-0010-4001-8000-000000000001");
inline constexpr GUID kReaderSession2 = vl::GuidLiteral("5EAD0000-0010-4001-8000-000000000002");
inline constexpr GUID kFailingReader = vl::GuidLiteral("5EAD0000-0010-4001-8000-0000000000FF");
// A user of another domain: the host's translator finds no local account for it.
inline constexpr char16_t kDomainSid[] = u"S-1-5-21-1111-2222-3333-1105";
constexpr uid_t kUserUid = 1000;
constexpr uid_t kOtherUid = 65534;

// The token as the token host creates it once it has the module's path: the module
// loaded by its absolute path, its DllGetClassObject, the class factory.
class TokenModule {
 public:
  HRESULT Create(vl::ComPtr<IVLAuthTokenLocal>& token) {
    HRESULT hr = vl::LoadModule(VL_FINGEROPS_MODULE, module_);
    if (FAILED(hr)) return hr;
    auto get = reinterpret_cast<PFN_DllGetClassObject>(module_.Proc("DllGetClassObject"));
    if (!get) return E_FAIL;
    vl::ComPtr<IClassFactory> factory;
    hr = get(CLSID_VLFpToken, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IVLAuthTokenLocal, reinterpret_cast<void**>(token.ReleaseAndGetAddressOf()));
  }

 private:
  vl::Module module_;
};

class FpTokenTest : public FingerOpsTest {
 protected:
  void AddComponents() override {
    FingerOpsTest::AddComponents();
    vendor_ = dlopen(kVendorModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vendor_, nullptr) << dlerror();
    reinterpret_cast<PFN_VLTestVendorReset>(dlsym(vendor_, "VLTestVendorReset"))();
    script_ = reinterpret_cast<PFN_VLTestVendorScriptOf>(dlsym(vendor_, "VLTestVendorScriptOf"))();
    setFingers_ = reinterpret_cast<PFN_VLTestVendorSetEnrolledFingers>(dlsym(vendor_, "VLTestVendorSetEnrolledFingers"));
    fingersOf_ = reinterpret_cast<PFN_VLTestVendorEnrolledFingers>(dlsym(vendor_, "VLTestVendorEnrolledFingers"));
    auto addSecure = reinterpret_cast<PFN_VLTestVendorAddSecureReader>(dlsym(vendor_, "VLTestVendorAddSecureReader"));
    auto setReaders = reinterpret_cast<PFN_VLTestVendorSetReaders>(dlsym(vendor_, "VLTestVendorSetReaders"));
    ASSERT_TRUE(setFingers_ && fingersOf_ && addSecure && setReaders);
    addSecure(1, &kReaderSession1);
    addSecure(2, &kReaderSession2);
    const GUID every[] = {kFailingReader, kReaderSession1, kReaderSession2};
    setReaders(0xFFFFFFFF, every, 3);
    script_->secureReader = kFailingReader;
    ASSERT_EQ(RegisterModule(vl::paths::ModuleDir() + "/libvlcallback.so"), S_OK);
    AddSystem(u"CVLStorage", CLSID_VLStorage, vl::paths::ModuleDir() + "/libvlcredstore.so");
    AddSystem(u"VLOutside", CLSID_VLOutside, VL_OUTSIDE_FAKE);
    AddSystem(u"CVLMultiplexor", CLSID_VLMultiplexor, VL_DEVMANAGER_MODULE);
    AddComponent(vlcore::kDevVendorComponentsKey, u"Vendor1", CLSID_TestVendor1, kVendorModule);
  }
  void SetUp() override {
    FingerOpsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&fake_)), S_OK);
    // The multiplexor loads its vendors on a work item.
    ASSERT_TRUE(vltest::WaitFor([&] { return Journal("V1 Init"); })) << "the vendor was not loaded";
    ASSERT_EQ(module_.Create(token_), S_OK);
    ASSERT_EQ(token_.As(&deleter_), S_OK);
    user_ = UserCaller(kUserUid)->user.ToWString();
  }
  void TearDown() override {
    token_ = nullptr;
    deleter_ = nullptr;
    fake_ = nullptr;
    FingerOpsTest::TearDown();
    if (vendor_) dlclose(vendor_);
  }

  static HRESULT RegisterModule(const std::string& path) {
    void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m) return E_FAIL;
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
    return reg ? reg() : E_FAIL;
  }
  int JournalCount(const std::string& line) const {
    std::ifstream in(journal_);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  bool Journal(const std::string& line) const { return JournalCount(line) > 0; }

  // The local database's fingers of a user (each a placeholder template).
  void SetLocalFingers(const std::u16string& sid, DWORD mask) {
    vl::ComPtr<IVLUserFingerprints> fingers = Fingers(sid);
    ASSERT_TRUE(fingers);
    ASSERT_EQ(fingers->DropFingerprints(), S_OK);
    static BYTE placeholder[] = {1, 2, 3, 4};
    CRYPTOAPI_BLOB t{sizeof placeholder, placeholder};
    for (LONG f = 0; f < 10; ++f)
      if (mask & (1u << f)) {
        ASSERT_EQ(fingers->SetFingerprint(f, &t), S_OK);
      }
  }
  DWORD LocalFingers(const std::u16string& sid) {
    vl::ComPtr<IVLUserFingerprints> fingers = Fingers(sid);
    DWORD mask = 0xDEAD;
    EXPECT_TRUE(fingers && fingers->GetFingerMask(&mask) == S_OK);
    return mask;
  }
  vl::ComPtr<IVLUserFingerprints> Fingers(const std::u16string& sid) {
    vl::ComPtr<IVLUsers> users;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users)), S_OK);
    vl::ComPtr<IUnknown> object;
    EXPECT_EQ(users->GetUser(sid.c_str(), VL_USER_NAME_SID, object.ReleaseAndGetAddressOf()), S_OK);
    vl::ComPtr<IVLUserFingerprints> fingers;
    if (object) object.As(&fingers);
    return fingers;
  }
  void SetServerUser(const std::u16string& sid, DWORD fingerMask, HRESULT mayEnroll = S_OK, DWORD kind = 2) {
    OutsideServerUser u;
    u.userKind = kind;
    u.fingerMask = fingerMask;
    u.mayEnroll = mayEnroll;
    ASSERT_EQ(fake_->SetServerUser(sid.c_str(), VL_USER_NAME_SID, u), S_OK);
  }
  std::vector<OutsideCall> Calls(const std::string& method) {
    std::vector<OutsideCall> all, out;
    EXPECT_EQ(fake_->History(all), S_OK);
    for (auto& c : all)
      if (c.method == method) out.push_back(c);
    return out;
  }

  // The encoded finger-mask record.
  static Bytes MaskRecord(DWORD mask) {
    CVLAsnSequence seq;
    seq.AddULong(2).AddULong(1).AddGuid(GUID{}).AddULong(mask);
    CHeapBlob enc;
    EXPECT_TRUE(seq.Encode(enc));
    return Bytes(enc.pbData, enc.pbData + enc.cbData);
  }
  // An out blob of the token (preset to a size the token must clear), freed.
  struct Out {
    ULONG cb = 7;
    BYTE* p = nullptr;
    ~Out() { CoTaskMemFree(p); }
    Bytes Data() const { return p ? Bytes(p, p + cb) : Bytes(); }
  };
  // A DER SEQUENCE OF ANY {BMPString name, UINT type[, OCTET STRING data]}.
  static Bytes NameInput(const std::u16string& name, DWORD type, const Bytes* data = nullptr) {
    CVLAsnSequence seq;
    seq.AddString(name).AddULong(type);
    if (data) seq.AddBlob(static_cast<DWORD>(data->size()), data->data());
    CHeapBlob enc;
    EXPECT_TRUE(seq.Encode(enc));
    return Bytes(enc.pbData, enc.pbData + enc.cbData);
  }

  void* vendor_ = nullptr;
  TokenModule module_;
  VLTestVendorScript* script_ = nullptr;
  PFN_VLTestVendorSetEnrolledFingers setFingers_ = nullptr;
  PFN_VLTestVendorEnrolledFingers fingersOf_ = nullptr;
  vl::ComPtr<IVLOutsideFake> fake_;
  vl::ComPtr<IVLAuthTokenLocal> token_;
  vl::ComPtr<IVLAuthTokenDeleter> deleter_;
  std::u16string user_;  // the SID of the local account kUserUid
};

}  // namespace fotest
