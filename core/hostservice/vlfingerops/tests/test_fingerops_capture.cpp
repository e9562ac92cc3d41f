// The capture operation between reader events and a client in another process: the host
// object in this process with the real engine and policy provider, the operation fed
// reader events as a controller raises them, and a real callback proxy into a client
// process that prints every event it receives.
#include "capturetest.h"

namespace fotest {
namespace {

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
  EXPECT_EQ(blank.To(op.Get()), S_FALSE);  // no feature set: a success for the multiplexor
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
