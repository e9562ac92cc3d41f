// Pieces of the capture and get-template tests: a client process with the callback proxy
// that reaches it, reader events as a controller raises them, checks of forwarded events
// and of results, the fixture that registers the callback proxy, and the one that adds the
// credential store and the outside services, on which the get-template, verification and
// registration fixtures build.
#pragma once
#include <memory>

#include "fingeropstest.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/datacallback.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/clock.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vloutside/fake.h"
#include "vloutside/vloutside.h"

namespace fotest {


inline constexpr GUID kVendor = vl::GuidLiteral("3C1D0000-0000-4000-8000-00000000C0DE");
inline constexpr GUID kReader = vl::GuidLiteral("5EAD0000-0003-4001-8000-000000000001");

inline Bytes BlobOf(const CVLVariant& v) {
  return v.VarType == VLVAR_BLOB && v.blob.pbData ? Bytes(v.blob.pbData, v.blob.pbData + v.blob.cbData) : Bytes();
}

// A client process and the proxy that reaches it; its lines are waited for up to 30 s.
class Client {
 public:
  Client() : peer_(VL_FINGEROPS_CLIENT_PEER, {}, Options()) {
    const std::string hex = peer_.Expect("packet ");
    if (hex == "<none>") return;
    Bytes packet = vltest::Hex(hex);
    vl::ComPtr<IVLCallbackInit> init;
    if (FAILED(CoCreateInstance(CLSID_VLCallbackProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IVLCallbackInit,
                                reinterpret_cast<void**>(init.ReleaseAndGetAddressOf()))))
      return;
    CRYPTOAPI_BLOB b{static_cast<DWORD>(packet.size()), packet.data()};
    if (init->Init(&b) != S_OK) return;
    init.As(&proxy_);
  }
  IVLDataCallback* Proxy() const { return proxy_.Get(); }
  // The next event the client received, in delivery order.
  std::unique_ptr<CVLOperEvent> Next() {
    auto ev = std::make_unique<CVLOperEvent>();
    const std::string hex = peer_.Expect("event ");
    EXPECT_NE(hex, "<none>") << "no event reached the client";
    Bytes bytes = vltest::Hex(hex);
    CRYPTOAPI_BLOB b{static_cast<DWORD>(bytes.size()), bytes.data()};
    EXPECT_EQ(ev->Decode(&b), S_OK);
    return ev;
  }
  void Kill() { peer_.Kill(); }

 private:
  static vltest::PeerOptions Options() {
    vltest::PeerOptions o;
    o.waitMs = 30000;
    return o;
  }
  vltest::PeerProcess peer_;
  vl::ComPtr<IVLDataCallback> proxy_;
};

// A reader event as the controller raises it.
struct ReaderEvent {
  VL_OPER_EVENT header{};
  std::vector<VL_EVPARAM> params;

  ReaderEvent(ULONG group, ULONG type) {
    header.VendorUID = kVendor;
    GetSystemTimeAsFileTime(&header.TimeStamp);
    header.uGroup = group;
    header.uType = type;
    header.SessionID = -1;
    header.DevUID = kReader;
  }
  ReaderEvent& Blob(ULONG id, const Bytes& b) {
    params.emplace_back();
    params.back().EvParamID = id;
    params.back().EvValue.SetBlob(static_cast<DWORD>(b.size()), b.empty() ? nullptr : b.data());
    return *this;
  }
  ReaderEvent& Value(ULONG id, ULONG v, ULONG type) {
    params.emplace_back();
    params.back().EvParamID = id;
    params.back().EvValue.SetULong(v, type);
    return *this;
  }
  HRESULT To(IVLDataCallback* op) const {
    return op->OnEvent(&header, static_cast<ULONG>(params.size()), params.empty() ? nullptr : params.data());
  }
};

inline Bytes DeviceInfo() {
  VL_DEVICE_INFO_EX info{};
  info.DevUID = kReader;
  info.dwSensorKind = 2;
  info.dwBuild = 1;
  std::u16string(u"Test Vendor").copy(info.szVendor, 127);
  std::u16string(u"Test Reader").copy(info.szProduct, 127);
  vl::GuidToWString(kReader).copy(info.szDevUID, 127);
  const auto* p = reinterpret_cast<const uint8_t*>(&info);
  return Bytes(p, p + sizeof info);
}

inline ReaderEvent Transferred(const Bytes& image, bool withInfo = true) {
  ReaderEvent ev(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
  ev.Blob(PRMID_SAMPLE, image.empty() ? Bytes() : Framed(VL_SAMPLE_TYPE_IMAGE, image));
  if (withInfo) ev.Blob(PRMID_DEVICE_INFO, DeviceInfo());
  return ev;
}

// The forwarded reader event: the controller's header and the given parameter ids.
inline void ExpectForwarded(const CVLOperEvent& got, const ReaderEvent& sent, std::vector<ULONG> ids) {
  EXPECT_EQ(got.Header().uGroup, sent.header.uGroup);
  EXPECT_EQ(got.Header().uType, sent.header.uType);
  EXPECT_TRUE(vl::GuidEquals(got.Header().VendorUID, kVendor));
  EXPECT_TRUE(vl::GuidEquals(got.Header().DevUID, kReader));
  EXPECT_EQ(got.Header().SessionID, -1);
  ASSERT_EQ(got.Count(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(got.Params()[i].EvParamID, ids[i]);
    auto it = std::find_if(sent.params.begin(), sent.params.end(), [&](const VL_EVPARAM& p) { return p.EvParamID == ids[i]; });
    ASSERT_NE(it, sent.params.end());
    EXPECT_EQ(got.Params()[i].EvValue.VarType, it->EvValue.VarType);
    if (it->EvValue.VarType == VLVAR_BLOB) {
      EXPECT_EQ(BlobOf(got.Params()[i].EvValue), BlobOf(it->EvValue));
    } else {
      EXPECT_EQ(got.Params()[i].EvValue.ulVal, it->EvValue.ulVal);
    }
  }
}

// A result of the operation: group 3, type 0, the suite's vendor id, session 0.
inline void ExpectResult(const CVLOperEvent& got, std::vector<std::pair<ULONG, std::pair<ULONG, ULONG>>> params) {
  EXPECT_EQ(got.Header().uGroup, EVGROUP_OPERATION);
  EXPECT_EQ(got.Header().uType, 0u);
  EXPECT_TRUE(vl::GuidEquals(got.Header().VendorUID, VL_BIO_FORMAT_OWNER));
  EXPECT_TRUE(vl::GuidEquals(got.Header().DevUID, kReader));
  EXPECT_EQ(got.Header().SessionID, 0);
  ASSERT_EQ(got.Count(), params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(got.Params()[i].EvParamID, params[i].first);
    EXPECT_EQ(got.Params()[i].EvValue.VarType, params[i].second.first);
    EXPECT_EQ(got.Params()[i].EvValue.ulVal, params[i].second.second) << "parameter " << params[i].first;
  }
}

class CaptureTest : public FingerOpsTest {
 protected:
  void AddComponents() override {
    FingerOpsTest::AddComponents();
    ASSERT_EQ(vl::RegisterInprocServer(CLSID_VLCallbackProxy, vl::W(vl::paths::ModuleDir() + "/libvlcallback.so"),
                                       u"callback proxy"),
              S_OK);
  }
  vl::ComPtr<IVLDataCallback> Operation(LONG requested, Client& client, CTestCaptureOp** raw) {
    EXPECT_NE(client.Proxy(), nullptr);
    auto op = Prepared(requested, raw, client.Proxy());
    vl::ComPtr<IVLDataCallback> events;
    EXPECT_EQ(op.As(&events), S_OK);
    return events;
  }
};

// The capture fixture with the credential store and the outside services' test build as
// system components, and the fake's scripting and history in reach.
class StoreTest : public CaptureTest {
 protected:
  void AddComponents() override {
    CaptureTest::AddComponents();
    AddSystem(u"CVLStorage", CLSID_VLStorage, vl::paths::ModuleDir() + "/libvlcredstore.so");
    AddSystem(u"VLOutside", CLSID_VLOutside, VL_OUTSIDE_FAKE);
  }
  void SetUp() override {
    CaptureTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&fake_)), S_OK);
  }
  void TearDown() override {
    fake_.Reset();
    CaptureTest::TearDown();
  }

  vl::ComPtr<IVLOutsideFake> fake_;
};

}  // namespace fotest
