// The get-template operation end to end: the host object in this process with the engine,
// the credential store, the policy provider and the outside services, the operation fed
// reader events, and a client process that receives the results.
#include "capturetest.h"
#include "vlfingerops/src/gettemplateop.h"
#include "vlfingerops/src/wsqcompression.h"
#include "vlinterfaces/storage.h"
#include "vloutside/vloutside.h"

namespace fotest {
namespace {

using vlfingerops::CVLGetTemplateOp;

// Drives the get-template operation directly, with the host, credential store, policy provider and
// outside services in this process. Operation creates a CVLGetTemplateOp, subscribes it as the
// given caller to the client's proxy for the requested sample type, and returns its data-callback
// interface, which the tests feed with reader events. For each capture the client first gets the
// forwarded event and then a result with the quality. When the request yields output, a completion
// follows whose second parameter holds a credential handle or a blob. Completed checks that shape,
// NothingMore proves nothing else followed by sending a finger-gone marker and expecting it as the
// very next event, and GetCredential reads a handle back from the host's store as a chosen caller.
class GetTemplateTest : public StoreTest {
 protected:
  void TearDown() override {
    // The clock a test installs is a local of the test body and is already destroyed by now, so
    // the global must not keep pointing at it.
    vl::SetClock(nullptr);
    StoreTest::TearDown();
  }
  // A get-template operation prepared by caller for the requested type.
  vl::ComPtr<IVLDataCallback> Operation(LONG requested, Client& client, vl::sec::TokenPtr caller = SystemCaller()) {
    vl::ComPtr<IVLGetTemplateOp> op;
    EXPECT_EQ(vl::CreateComInstance<CVLGetTemplateOp>(op.ReleaseAndGetAddressOf()), S_OK);
    {
      auto scope = As(std::move(caller));
      OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), GUID{}};
      EXPECT_EQ(op->CreateOperation(client.Proxy(), &params, nullptr, 0, 0, requested), S_OK) << requested;
    }
    vl::ComPtr<IVLDataCallback> events;
    EXPECT_EQ(op.As(&events), S_OK);
    return events;
  }
  HRESULT GetCredential(DWORD handle, vl::sec::TokenPtr caller) {
    vl::ComPtr<IVLCredentialStorage> store;
    EXPECT_EQ(host_->QueryInterface(IID_PPV_ARGS(&store)), S_OK);
    auto scope = As(std::move(caller));
    CRYPTOAPI_BLOB b{};
    HRESULT hr = store->GetCredential(handle, &b);
    // Only the status matters here; the returned secret is freed.
    CoTaskMemFree(b.pbData);
    return hr;
  }
  // The completion's second parameter, after checking the first.
  static const CVLVariant& Completed(const CVLOperEvent& got, ULONG id) {
    // Returned when the event has the wrong count, so the caller gets an empty variant instead of
    // reading past the parameters.
    static const CVLVariant none;
    EXPECT_EQ(got.Header().uGroup, EVGROUP_OPERATION);
    EXPECT_EQ(got.Count(), 2u);
    if (got.Count() != 2) return none;
    EXPECT_EQ(got.Params()[0].EvParamID, vlfingerops::PRMID_COMPLETED);
    EXPECT_EQ(got.Params()[0].EvValue.VarType, static_cast<ULONG>(VLVAR_LONG));
    EXPECT_EQ(got.Params()[0].EvValue.lVal, 1);
    EXPECT_EQ(got.Params()[1].EvParamID, id);
    return got.Params()[1].EvValue;
  }
  // Nothing more before the marker event reaches the client.
  static void NothingMore(Client& client, IVLDataCallback* op) {
    // Any event the operation still had to send would reach the client before this forwarded
    // marker.
    const ReaderEvent gone(EVGROUP_DEVICE, AD_FPEVENT_FINGER_GONE);
    EXPECT_EQ(gone.To(op), S_OK);
    ExpectForwarded(*client.Next(), gone, {});
  }
};

TEST_F(GetTemplateTest, VerificationFeaturesBecomeACredentialOfTheCaller) {
  vl::ManualClock clock(vl::CurrentClock().FileTimeNow(), 1000000);
  Client client;
  auto op = Operation(VL_SAMPLE_TYPE_VERIFY, client, UserCaller(1000));
  // Installed before the capture, so advancing it further down makes the store see the
  // credential's life as over.
  vl::SetClock(&clock);
  const ReaderEvent capture = Transferred(Capture(61));
  ASSERT_EQ(capture.To(op.Get()), S_OK);
  ExpectForwarded(*client.Next(), capture, {PRMID_DEVICE_INFO});
  ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});
  auto completion = client.Next();
  const CVLVariant& handle = Completed(*completion, PRMID_TEMPLATE);
  ASSERT_EQ(handle.VarType, static_cast<ULONG>(VLVAR_ULONG));
  ASSERT_NE(handle.ulVal, 0u);

  // The capturing user and the system may read the credential, while another user is refused.
  EXPECT_EQ(GetCredential(handle.ulVal, UserCaller(1000)), S_OK);
  EXPECT_EQ(GetCredential(handle.ulVal, SystemCaller()), S_OK);
  EXPECT_EQ(GetCredential(handle.ulVal, UserCaller(1001)), E_ACCESSDENIED);
  clock.AdvanceMs(61001);  // past the 61 s life
  EXPECT_EQ(GetCredential(handle.ulVal, UserCaller(1000)), SEC_E_CONTEXT_EXPIRED);
}

TEST_F(GetTemplateTest, ImagesAndFeaturesGoOutAsAsked) {
  SetPolicy(u"AllowFPRedirect", 1);
  const Bytes image = Capture(62);
  {
    // The raw image with its header, without sample framing.
    Client client;
    auto op = Operation(VL_SAMPLE_TYPE_IMAGE, client);
    const ReaderEvent capture = Transferred(image);
    ASSERT_EQ(capture.To(op.Get()), S_OK);
    ExpectForwarded(*client.Next(), capture, {PRMID_DEVICE_INFO});
    ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});
    Bytes got = BlobOf(Completed(*client.Next(), vlfingerops::PRMID_SAMPLE_DATA));
    EXPECT_EQ(Word(got, 10), 112u);
    EXPECT_EQ(got, image);
  }
  {
    // An encoded feature sample of type 5 that deobfuscates with the feature-set key.
    Client client;
    auto op = Operation(VL_SAMPLE_TYPE_ALL_PURPOSE, client);
    ASSERT_EQ(Transferred(image).To(op.Get()), S_OK);
    // Skips the forwarded capture event.
    client.Next();
    ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});
    Bytes got = BlobOf(Completed(*client.Next(), PRMID_TEMPLATE));
    CVLFPSample sample;
    CRYPTOAPI_BLOB b{static_cast<DWORD>(got.size()), got.data()};
    ASSERT_EQ(sample.Decode(&b), S_OK);
    EXPECT_EQ(sample.SampleType, VL_SAMPLE_TYPE_ALL_PURPOSE);
    // The decoded features must equal what the engine itself extracts from the same image for any
    // purpose.
    EXPECT_EQ(OpenFeatures(Bytes(sample.Data.pbData, sample.Data.pbData + sample.Data.cbData), true),
              EngineFeatures(image, VL_EXTRACT_PURPOSE_ANY));
  }
}

TEST_F(GetTemplateTest, MultiFingerCaptureBecomesWsqImages) {
  SetPolicy(u"AllowFPRedirect", 1);
  const Bytes a = Capture(63), b = Capture(64, 300, 400);
  Client client;
  auto op = Operation(VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE, client);
  ReaderEvent capture(EVGROUP_DEVICE, AD_FPEVENT_FINGERPRINT_TRANSFERRED);
  // Three framed images, the third repeating the first with finger -1, so that order and finger
  // numbers can be checked entry by entry.
  capture.Blob(PRMID_SAMPLE, Framed(VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS, MultiSample({{a, 3}, {b, 6}, {a, -1}})));
  ASSERT_EQ(capture.To(op.Get()), S_OK);
  client.Next();
  Bytes got = BlobOf(Completed(*client.Next(), vlfingerops::PRMID_SAMPLE_DATA));
  CVLFPSample sample;
  CRYPTOAPI_BLOB blob{static_cast<DWORD>(got.size()), got.data()};
  ASSERT_EQ(sample.Decode(&blob), S_OK);
  EXPECT_EQ(sample.SampleType, VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE);
  std::vector<vlfingerops::VLMultiSampleEntry> images;
  ASSERT_EQ(vlfingerops::DecodeMultiSample(sample.Data.pbData, sample.Data.cbData, images), S_OK);
  ASSERT_EQ(images.size(), 3u);
  const Bytes* originals[] = {&a, &b, &a};
  const int32_t fingers[] = {3, 6, -1};
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].finger, fingers[i]);
    vlfingerops::CVLWSQCompression wsq;
    ASSERT_EQ(wsq.Start(), S_OK);
    CHeapBlob expanded;
    ASSERT_EQ(wsq.Expand(images[i].data.pbData, images[i].data.cbData, expanded), S_OK) << i;
    EXPECT_EQ(expanded.cbData, originals[i]->size()) << i;  // header and the same pixel count
    // Each compressed entry must also be smaller than its original.
    EXPECT_LT(images[i].data.cbData, originals[i]->size()) << i;
  }
  NothingMore(client, op.Get());
}

TEST_F(GetTemplateTest, NoCompletionForOtherRequestsFailuresAndEmptySamples) {
  // Requested 1 or 3: quality, never a completion.
  for (LONG requested : {VL_SAMPLE_TYPE_REG, VL_SAMPLE_TYPE_ENROLL}) {
    SCOPED_TRACE(requested);
    Client client;
    auto op = Operation(requested, client);
    ASSERT_EQ(Transferred(Capture(65)).To(op.Get()), S_OK);
    client.Next();
    ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 0}}});
    NothingMore(client, op.Get());
  }
  // One client serves the rest of the test. Each block ends with the marker, so events of one
  // operation cannot spill into the next check.
  Client client;
  {
    // Requested 6: a failure result with E_INVALIDARG.
    auto op = Operation(VL_SAMPLE_TYPE_JPEG2000_IMAGE, client);
    ASSERT_EQ(Transferred(Capture(66)).To(op.Get()), S_OK);
    client.Next();
    ExpectResult(*client.Next(), {{4, {VLVAR_LONG, 0}}, {PRMID_ERROR, {VLVAR_ULONG, static_cast<ULONG>(E_INVALIDARG)}}});
    NothingMore(client, op.Get());
  }
  auto op = Operation(VL_SAMPLE_TYPE_VERIFY, client);
  // A failed extraction (S_FALSE, no features): quality only.
  ASSERT_EQ(Transferred(BlankCapture()).To(op.Get()), S_FALSE);
  client.Next();
  ExpectResult(*client.Next(), {{PRMID_QUALITY, {VLVAR_ULONG, 6}}});
  NothingMore(client, op.Get());
  // A capture without a sample: nothing but the event itself.
  ASSERT_EQ(Transferred(Bytes()).To(op.Get()), S_OK);
  // Only the forwarded event is read before the marker.
  client.Next();
  NothingMore(client, op.Get());
}

}  // namespace
}  // namespace fotest
