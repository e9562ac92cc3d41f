// A secure reader's reports through the real multiplexor when its vendor also converts
// the images of its other readers: the reports reach the registration as the reader
// raised them, while an image of a plain reader of that vendor is still converted.
#include "opstest.h"
#include "vlcommon/records.h"

namespace {

using vltest::OpsTest;
using vltest::Reader;
using Lines = std::vector<std::string>;

std::string ReportBlob(int32_t type, DWORD cb) {
  BYTE data[4] = {};
  CVLFPSample s(type, CRYPTOAPI_BLOB{cb, cb ? data : nullptr});
  CHeapBlob enc;
  s.Encode(enc);
  return "2.9 blob=" + std::to_string(enc.cbData);
}

TEST_F(OpsTest, SecureReportsPassAVendorsImageConversionUnchanged) {
  const GUID kSecure = Reader(1, 7);
  auto add = reinterpret_cast<PFN_VLTestVendorAddSecureReader>(dlsym(V(1).handle, "VLTestVendorAddSecureReader"));
  auto report = reinterpret_cast<PFN_VLTestVendorSecureReport>(dlsym(V(1).handle, "VLTestVendorSecureReport"));
  auto raise = reinterpret_cast<PFN_VLTestVendorRaiseSample>(dlsym(V(1).handle, "VLTestVendorRaiseSample"));
  ASSERT_TRUE(add && report && raise);
  add(0, &kSecure);
  StartMux();

  vl::ComPtr<IUnknown> device;
  ASSERT_EQ(itf_->GetDevice(0, &kSecure, device.GetAddressOf()), S_OK);
  vl::ComPtr<IADDeviceSecureControl> secure;
  ASSERT_EQ(device->QueryInterface(IID_PPV_ARGS(&secure)), S_OK);
  const std::u16string sid = vl::W(vl::sec::EffectiveToken()->user.ToString());
  const BYTE payloadBytes[] = {1, 2, 3};
  CRYPTOAPI_BLOB payload{sizeof payloadBytes, const_cast<BYTE*>(payloadBytes)};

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
  ASSERT_EQ(secure->StartEnrollment(sid.c_str(), VL_USER_NAME_SID, 1u << 2, &payload), S_OK);
  ASSERT_EQ(report(&kSecure, 10, E_ABORT), S_OK);
  // Not a report: the reader's image goes through the vendor's conversion.
  const BYTE image[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_EQ(raise(0, &kSecure, image, sizeof image), S_OK);
  auto reports = [&] {
    Lines out;
    for (const std::string& l : Events(40))
      if (l.rfind("2.", 0) == 0) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return reports().size() >= 4; }));
  const std::string converted = ReportBlob(VL_SAMPLE_TYPE_IMAGE, 0);
  EXPECT_EQ(reports(), (Lines{ReportBlob(9, 0), ReportBlob(8, 0), ReportBlob(10, 4), converted}));
  EXPECT_EQ(VendorLines("ConvertImage"), (Lines{"V1 ConvertImage 5"}));
}

}  // namespace
