// The remote reader object: the connect record's size rule and where its fields land.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "remote/vlremotedev/src/tsdevice.h"
#include "remote/vlremotedev/src/vlchnl.h"
#include "vlplatform/comptr.h"

namespace {

// CreateInstance failing is recorded as a test failure, not an abort. The ComPtr then takes over
// the pointer it returned.
vl::ComPtr<vl::ComObject<CVLTSDevice>> NewDevice() {
  vl::ComObject<CVLTSDevice>* p = nullptr;
  EXPECT_EQ(vl::ComObject<CVLTSDevice>::CreateInstance(&p), S_OK);
  return vl::ComPtr<vl::ComObject<CVLTSDevice>>(p);
}

VLCHNL_DEVICE_CONNECT Record() {
  VLCHNL_DEVICE_CONNECT dc;
  std::memset(&dc, 0, sizeof dc);
  // Byte i of DeviceInfo gets i*3+1, wrapping at 256. Any field copied to a wrong offset therefore
  // shows up in the byte comparisons of FieldMapping.
  for (size_t i = 0; i < sizeof dc.DeviceInfo; ++i) reinterpret_cast<BYTE*>(&dc.DeviceInfo)[i] = static_cast<BYTE>(i * 3 + 1);
  dc.dwFormat = 2;
  dc.dwXResolution = 500;
  dc.dwYResolution = 501;
  dc.dwBitsPerPixel = 8;
  dc.dwImageWidth = 320;
  dc.dwImageHeight = 480;
  // This value turns up at byte 456 of VL_DEVICE_INFO after Init.
  dc.dwImageInfo6 = 0xA5A55A5A;
  return dc;
}

TEST(CVLTSDevice, InitTakesExactly852Bytes) {
  VLCHNL_DEVICE_CONNECT dc = Record();
  // The buffer is 860 bytes so that the 853-byte case stays inside it while reading past the
  // 852-byte record.
  std::vector<BYTE> bytes(860);
  std::memcpy(bytes.data(), &dc, sizeof dc);
  struct {
    DWORD size;
    HRESULT hr;
  } cases[] = {{851, E_INVALIDARG}, {852, S_OK}, {853, E_INVALIDARG}, {0, E_INVALIDARG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto dev = NewDevice();
    CRYPTOAPI_BLOB b{c.size, bytes.data()};
    EXPECT_EQ(dev->Init(&b), c.hr);
    VL_DATA_FORMAT f;
    ASSERT_EQ(dev->GetDataFormat(&f), S_OK);
    // A refused Init leaves the format width at 0. An accepted one carries dwImageWidth, 320.
    EXPECT_EQ(f.Width, c.hr == S_OK ? 320u : 0u);
  }
  EXPECT_EQ(NewDevice()->Init(nullptr), E_INVALIDARG);
}

TEST(CVLTSDevice, FieldMapping) {
  auto dev = NewDevice();
  VLCHNL_DEVICE_CONNECT dc = Record();
  CRYPTOAPI_BLOB b{sizeof dc, reinterpret_cast<BYTE*>(&dc)};
  ASSERT_EQ(dev->Init(&b), S_OK);

  VL_DATA_FORMAT f;
  // The output is filled with 0xEE first, so any field GetDataFormat left unwritten would fail the
  // expected zeros.
  std::memset(&f, 0xEE, sizeof f);
  ASSERT_EQ(dev->GetDataFormat(&f), S_OK);
  const uint32_t* fields = &f.Format;
  // The fields, in order, are Format, width 320, height 480, X and Y resolution 500 and 501, and 8
  // bits per pixel. The last five fields are zero.
  const uint32_t expect[11] = {2, 320, 480, 500, 501, 8, 0, 0, 0, 0, 0};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(fields[i], expect[i]) << "field " << i;

  VL_DEVICE_INFO info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(dev->GetInfo(&info), S_OK);
  VL_DEVICE_INFO zero{};
  uint32_t at456;
  std::memcpy(&at456, reinterpret_cast<BYTE*>(&info) + 456, 4);
  EXPECT_EQ(at456, 0xA5A55A5Au);
  // With those four bytes cleared the structure must equal all zeros, so GetInfo writes nothing
  // else from the record.
  std::memset(reinterpret_cast<BYTE*>(&info) + 456, 0, 4);
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  VL_DEVICE_INFO_EX ex;
  ASSERT_EQ(dev->GetInfoEx(&ex), S_OK);
  // GetInfoEx returns the record's DeviceInfo byte for byte.
  EXPECT_EQ(std::memcmp(&ex, &dc.DeviceInfo, sizeof ex), 0);

  ULONG status = 0;
  EXPECT_EQ(dev->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 1u);
  ULONG params[2] = {1, 2};
  // Neither parameter call is supported. Null output pointers fail differently: E_INVALIDARG for
  // GetInfo, E_POINTER for GetStatus.
  EXPECT_EQ(dev->SetParameters(0, 2, params), E_NOTIMPL);
  EXPECT_EQ(dev->GetParameters(0, 2, params), E_NOTIMPL);
  EXPECT_EQ(dev->GetInfo(nullptr), E_INVALIDARG);
  EXPECT_EQ(dev->GetStatus(nullptr), E_POINTER);
}

}  // namespace
