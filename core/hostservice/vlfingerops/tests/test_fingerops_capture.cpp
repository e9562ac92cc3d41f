// The capture operation between reader events and a client in another process: the host
// object in this process with the real engine and policy provider, the operation fed
// reader events as a controller raises them, and a real callback proxy into a client
// process that prints every event it receives.
#include <memory>

#include "fingeropstest.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/clock.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/peer.h"

namespace fotest {
namespace {

constexpr GUID kVendor = vl::GuidLiteral("3C1D0000-0000-4000-8000-00000000C0DE");
constexpr GUID kReader = vl::GuidLiteral("5EAD0000-0003-4001-8000-000000000001");

Bytes Unhex(const std::string& s) {
  Bytes v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

Bytes BlobOf(const CVLVariant& v) {
  return v.VarType == VLVAR_BLOB && v.blob.pbData ? Bytes(v.blob.pbData, v.blob.pbData + v.blob.cbData) : Bytes();
}

// A client process and the proxy that reaches it.
class Client {
 public:
  Client() : peer_(VL_FINGEROPS_CLIENT_PEER, {}) {
    const std::string hex = peer_.Expect("packet ", 30000);
    if (hex == "<none>") return;
    Bytes packet = Unhex(hex);
    vl::ComPtr<IVLCallbackInit> init;
    if (FAILED(CoCreateInstance(CLSID_VLCallbackProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IVLCallbackInit,
                                reinterpret_cast<void**>(init.ReleaseAndGetAddressOf()))))
      return;
    CRYPTOAPI_BLOB b{static_cast<DWORD>(packet.size()), packet.data()};
    if (init->Init(&b) != S_OK) return;
    init.As(&proxy_);
  }
  ~Client() {
    if (peer_.Started()) peer_.Say("quit");
  }
  IVLDataCallback* Proxy() const { return proxy_.Get(); }
  // The next event the client received, in delivery order.
  std::unique_ptr<CVLOperEvent> Next() {
    auto ev = std::make_unique<CVLOperEvent>();
    const std::string hex = peer_.Expect("event ", 30000);
    EXPECT_NE(hex, "<none>") << "no event reached the client";
    Bytes bytes = Unhex(hex);
    CRYPTOAPI_BLOB b{static_cast<DWORD>(bytes.size()), bytes.data()};
    EXPECT_EQ(ev->Decode(&b), S_OK);
    return ev;
  }
  void Kill() { peer_.Kill(); }

 private:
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

Bytes DeviceInfo() {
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

ReaderEvent Transferred(const Bytes& image, bool withInfo = true) {
  ReaderEvent ev(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
  ev.Blob(PRMID_SAMPLE, image.empty() ? Bytes() : Framed(VL_SAMPLE_TYPE_IMAGE, image));
  if (withInfo) ev.Blob(PRMID_DEVICE_INFO, DeviceInfo());
  return ev;
}

// The forwarded reader event: the controller's header and the given parameter ids.
void ExpectForwarded(const CVLOperEvent& got, const ReaderEvent& sent, std::vector<ULONG> ids) {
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
void ExpectResult(const CVLOperEvent& got, std::vector<std::pair<ULONG, std::pair<ULONG, ULONG>>> params) {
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
  void SetUp() override {
    FingerOpsTest::SetUp();
    if (HasFatalFailure()) return;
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

TEST_F(CaptureTest, EventsAndResultsReachTheClientInOrder) {
  SetPolicy(u"AllowImageOut", 0);
  Client client;
  CTestCaptureOp* raw = nullptr;
  auto op = Operation(VL_SAMPLE_TYPE_VERIFY, client, &raw);
  const ReaderEvent touched(EVGROUP_DEVICE, AD_FPEVENT_FINGER_TOUCHED), gone(EVGROUP_DEVICE, AD_FPEVENT_FINGER_GONE);
  const ReaderEvent capture = Transferred(Capture(51));

  EXPECT_EQ(touched.To(op.Get()), S_OK);
  EXPECT_EQ(capture.To(op.Get()), S_OK);
  EXPECT_EQ(gone.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), touched, {});
  ExpectForwarded(*client.Next(), capture, {PRMID_DEVICE_INFO});  // the image stays in the host
  ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});
  ExpectForwarded(*client.Next(), gone, {});
  EXPECT_EQ(raw->Sample().SampleType, VL_SAMPLE_TYPE_VERIFY);

  // A sample without the reader record goes out with no parameters.
  const ReaderEvent bare = Transferred(Capture(52), false);
  EXPECT_EQ(bare.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), bare, {});
  ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});

  // A blank capture: one quality result 6 and no failure result before the next event.
  const ReaderEvent blank = Transferred(BlankCapture());
  EXPECT_EQ(blank.To(op.Get()), S_OK);
  EXPECT_EQ(gone.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), blank, {PRMID_DEVICE_INFO});
  ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 6}}});
  ExpectForwarded(*client.Next(), gone, {});

  // A capture without a sample (a bad capture), then its quality event: forwarded, no
  // conversion, the working sample cleared.
  const ReaderEvent empty = Transferred(Bytes());
  ReaderEvent quality(EVGROUP_DEVICE, AD_FPEVENT_SAMPLE_QUALITY);
  quality.Value(PRMID_QUALITY, 3, VLVAR_DWORD);
  EXPECT_EQ(empty.To(op.Get()), S_OK);
  EXPECT_EQ(quality.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), empty, {PRMID_DEVICE_INFO});
  ExpectForwarded(*client.Next(), quality, {PRMID_QUALITY});
  EXPECT_EQ(raw->Sample().Data.pbData, nullptr);

  // A capture that cannot be converted: the failure result; the report reached the client.
  Bytes broken = Capture(53);
  SetWord(broken, 10, 100);
  const ReaderEvent bad = Transferred(broken);
  EXPECT_EQ(bad.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), bad, {PRMID_DEVICE_INFO});
  ExpectResult(*client.Next(), {{4, {VLVAR_LONG, 0}}, {PRMID_ERROR, {VLVAR_ULONG, static_cast<ULONG>(E_INVALIDARG)}}});

  // With "AllowImageOut" the capture goes out as the reader raised it.
  SetPolicy(u"AllowImageOut", 1);
  EXPECT_EQ(capture.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), capture, {PRMID_SAMPLE, PRMID_DEVICE_INFO});
  ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});
  // Reader arrivals and removals go out unchanged too.
  const ReaderEvent removed(EVGROUP_DEVICEMGR, AD_DMEVENT_DEVICE_DISCONNECTED);
  EXPECT_EQ(removed.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), removed, {});
}

TEST_F(CaptureTest, ASecondCreateKeepsTheFirstClient) {
  Client first, second;
  CTestCaptureOp* raw = nullptr;
  auto op = Operation(VL_SAMPLE_TYPE_VERIFY, first, &raw);
  vl::ComPtr<IVLGetTemplateOp> prepare;
  ASSERT_EQ(op.As(&prepare), S_OK);
  {
    auto scope = As(SystemCaller());
    OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), GUID{}};
    EXPECT_EQ(prepare->CreateOperation(second.Proxy(), &params, nullptr, 0, 0, VL_SAMPLE_TYPE_IMAGE), S_FALSE);
  }
  EXPECT_EQ(raw->Requested(), VL_SAMPLE_TYPE_VERIFY);
  const ReaderEvent touched(EVGROUP_DEVICE, AD_FPEVENT_FINGER_TOUCHED), gone(EVGROUP_DEVICE, AD_FPEVENT_FINGER_GONE);
  EXPECT_EQ(touched.To(op.Get()), S_OK);
  ExpectForwarded(*first.Next(), touched, {});
  // The second client's first event is the one sent to it directly afterwards.
  EXPECT_EQ(gone.To(second.Proxy()), S_OK);
  ExpectForwarded(*second.Next(), gone, {});
}

TEST_F(CaptureTest, AGoneClientFailsTheEvent) {
  Client client;
  CTestCaptureOp* raw = nullptr;
  auto op = Operation(VL_SAMPLE_TYPE_VERIFY, client, &raw);
  const ReaderEvent touched(EVGROUP_DEVICE, AD_FPEVENT_FINGER_TOUCHED);
  EXPECT_EQ(touched.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), touched, {});
  client.Kill();
  EXPECT_TRUE(FAILED(touched.To(op.Get())));
  EXPECT_TRUE(FAILED(Transferred(Capture(54)).To(op.Get())));
}

}  // namespace
}  // namespace fotest
