// The test vendor's secure reader through the real multiplexor: its finger store per
// user, the argument checks of StartEnrollment, scripted failures, and the enrolment's
// reports raised on the vendor's sink and routed to the secure registration.
#include "opstest.h"
#include "vlcommon/records.h"

namespace {

using vltest::OpsTest;
using vltest::Reader;
using Lines = std::vector<std::string>;

// The size of the encoded report of a sample type with data bytes.
std::string ReportBlob(int32_t type, DWORD cb) {
  BYTE data[4] = {};
  CVLFPSample s(type, CRYPTOAPI_BLOB{cb, cb ? data : nullptr});
  CHeapBlob enc;
  s.Encode(enc);
  return "2.9 blob=" + std::to_string(enc.cbData);
}

template <class Fn>
Fn VendorFn(OpsTest* t, const char* name) {
  return reinterpret_cast<Fn>(dlsym(t->V(1).handle, name));
}

TEST_F(OpsTest, SecureReaderEnrolsThroughTheMultiplexor) {
  const GUID kSecure = Reader(1, 7);
  auto add = VendorFn<PFN_VLTestVendorAddSecureReader>(this, "VLTestVendorAddSecureReader");
  auto report = VendorFn<PFN_VLTestVendorSecureReport>(this, "VLTestVendorSecureReport");
  auto enrolled = VendorFn<PFN_VLTestVendorEnrolledFingers>(this, "VLTestVendorEnrolledFingers");
  auto setEnrolled = VendorFn<PFN_VLTestVendorSetEnrolledFingers>(this, "VLTestVendorSetEnrolledFingers");
  ASSERT_TRUE(add && report && enrolled && setEnrolled);
  add(0, &kSecure);
  V(1).script->noSampleProcessor = TRUE;  // reports pass unconverted, as from a secure device
  StartMux();

  vl::ComPtr<IUnknown> device;
  ASSERT_EQ(itf_->GetDevice(0, &kSecure, device.GetAddressOf()), S_OK);
  vl::ComPtr<IADDeviceSecureControl> secure;
  ASSERT_EQ(device->QueryInterface(IID_PPV_ARGS(&secure)), S_OK);
  ULONG caps[8] = {};
  ASSERT_EQ(secure->GetCapabilities(caps), S_OK);
  EXPECT_EQ(std::vector<ULONG>(caps, caps + 8), (std::vector<ULONG>{1, 1, 1, 0, 0, 1, 0, 0}));

  const std::u16string sid = vl::W(vl::sec::EffectiveToken()->user.ToString());
  const BYTE payloadBytes[] = {1, 2, 3};
  CRYPTOAPI_BLOB payload{sizeof payloadBytes, const_cast<BYTE*>(payloadBytes)};
  CRYPTOAPI_BLOB empty{};
  struct Bad {
    const char16_t* user;
    ULONG type, mask;
    const CRYPTOAPI_BLOB* payload;
  } bad[] = {{sid.c_str(), VL_USER_NAME_SID, 1u << 6, &empty},
             {sid.c_str(), VL_USER_NAME_SID, 0, &payload},
             {sid.c_str(), VL_USER_NAME_SID, (1u << 6) | 1u, &payload},
             {sid.c_str(), VL_USER_NAME_SID, 1u << 10, &payload},
             {u"VLTEST-NO-SUCH-USER", VL_USER_NAME_SAM, 1u << 6, &payload}};
  for (const Bad& b : bad) EXPECT_EQ(secure->StartEnrollment(b.user, b.type, b.mask, b.payload), E_INVALIDARG) << b.mask;
  V(1).script->secureStartResult = E_FAIL;
  EXPECT_EQ(secure->StartEnrollment(sid.c_str(), VL_USER_NAME_SID, 1u << 6, &payload), E_FAIL);
  V(1).script->secureStartResult = S_OK;
  EXPECT_EQ(report(&kSecure, 9, S_OK), E_FAIL);  // no enrolment pending

  // A secure registration on the reader receives the reports; 8 commits the finger.
  Answers(40, 1, 40);  // the registration's process holds the input desktop
  OP_PARAMS_SUBSCRIBE p{2, 40, kSecure};
  ULONG h = 0;
  ASSERT_EQ(Ops()->CreateOperation(VLTYPE_SecureRegisterOp, nullptr, &p, sid.c_str(), VL_USER_NAME_SID, 7, 0, &h),
            S_OK);
  ASSERT_EQ(Ops()->StartOperation(h), S_OK);
  ClearJournal();
  ASSERT_EQ(secure->StartEnrollment(sid.c_str(), VL_USER_NAME_SID, 1u << 6, &payload), S_OK);
  ASSERT_EQ(report(&kSecure, 9, S_OK), S_OK);
  ASSERT_EQ(report(&kSecure, 8, S_OK), S_OK);
  EXPECT_EQ(report(&kSecure, 9, S_OK), E_FAIL);  // the enrolment ended
  // The registration's reader events (its input-desktop question aside).
  auto reports = [&] {
    Lines out;
    for (const std::string& l : Events(40))
      if (l.rfind("2.", 0) == 0) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return reports().size() >= 2; }));
  EXPECT_EQ(reports(), (Lines{ReportBlob(9, 0), ReportBlob(8, 0)}));
  ULONG mask = 0;
  ASSERT_EQ(secure->GetEnrolledFingers(sid.c_str(), VL_USER_NAME_SID, &mask), S_OK);
  EXPECT_EQ(mask, 1u << 6);
  EXPECT_EQ(enrolled(&kSecure, sid.c_str()), 1u << 6);

  // A failed enrolment stores nothing; its report carries the HRESULT.
  ClearJournal();
  ASSERT_EQ(secure->StartEnrollment(sid.c_str(), VL_USER_NAME_SID, 1u << 2, &payload), S_OK);
  ASSERT_EQ(report(&kSecure, 10, E_ABORT), S_OK);
  ASSERT_TRUE(WaitFor([&] { return reports().size() >= 1; }));
  EXPECT_EQ(reports(), (Lines{ReportBlob(10, 4)}));
  ASSERT_EQ(secure->GetEnrolledFingers(sid.c_str(), VL_USER_NAME_SID, &mask), S_OK);
  EXPECT_EQ(mask, 1u << 6);

  // Removal: mask 0 does nothing, a scripted failure is returned, else the fingers go.
  setEnrolled(&kSecure, sid.c_str(), (1u << 6) | (1u << 1));
  EXPECT_EQ(secure->RemoveEnrolledFingers(sid.c_str(), VL_USER_NAME_SID, 0), S_OK);
  V(1).script->secureRemoveResult = E_ACCESSDENIED;
  EXPECT_EQ(secure->RemoveEnrolledFingers(sid.c_str(), VL_USER_NAME_SID, 1u << 6), E_ACCESSDENIED);
  V(1).script->secureRemoveResult = S_OK;
  EXPECT_EQ(secure->RemoveEnrolledFingers(u"VLTEST-NO-SUCH-USER", VL_USER_NAME_SAM, 1u << 6), E_INVALIDARG);
  EXPECT_EQ(secure->RemoveEnrolledFingers(sid.c_str(), VL_USER_NAME_SID, 1u << 6), S_OK);
  EXPECT_EQ(enrolled(&kSecure, sid.c_str()), 1u << 1);
}

}  // namespace
