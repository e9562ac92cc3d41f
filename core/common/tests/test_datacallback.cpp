// Data callbacks over a stand-in transport (libvlcallback.so in a test folder, loaded as
// the configured library folder): in-process queueing, OnMessage decoding, the marshal
// packet, the binder and the subscription record.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/sync.h"

using vltest::Hex;
using vltest::ToHex;

namespace {

// The binder reads the library folder once: point it at the stand-in first.
const bool g_moduleDir = (setenv("VL_MODULE_DIR", VL_TEST_CALLBACK_DIR, 1), true);

// Records what reaches InternalOnEvent.
class CRecorder : public CVLDataCallback {
 public:
  // When a gate is set, waits for up to 5000 ms so a test can hold delivery back. It then records
  // a copy of the event and the delivering thread under m, wakes WaitCalls and returns result,
  // which lets tests inject a failure. A null header is recorded as an empty event.
  HRESULT InternalOnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override {
    if (gate) vl::WaitForSingleObject(gate, 5000);
    std::lock_guard<std::mutex> g(m);
    calls.push_back(header ? std::make_unique<CVLOperEvent>(header, count, params) : std::make_unique<CVLOperEvent>());
    threads.push_back(GetCurrentThreadId());
    cv.notify_all();
    return result;
  }
  HRESULT StartListening() override { return S_OK; }
  HRESULT StopListening() override { return S_OK; }

  // Returns false if fewer than n calls arrive within 5 seconds.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }

  // m guards calls and threads, which the delivery thread fills while the test reads them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::unique_ptr<CVLOperEvent>> calls;
  std::vector<DWORD> threads;
  HRESULT result = S_OK;
  // Null means InternalOnEvent does not wait.
  vl::Event* gate = nullptr;
};

// Creates a recorder and returns it as its interface. *raw is a downcast pointer that stays valid
// only while a reference to the object is held.
vl::ComPtr<IVLDataCallback> NewRecorder(CRecorder** raw) {
  vl::ComPtr<IVLDataCallback> cb;
  EXPECT_EQ(vl::CreateComInstance<CRecorder>(cb.ReleaseAndGetAddressOf()), S_OK);
  *raw = static_cast<CRecorder*>(cb.Get());
  return cb;
}

vl::ComPtr<IVLCallbackStub> StubOf(IVLDataCallback* cb) {
  vl::ComPtr<IVLCallbackStub> stub;
  EXPECT_EQ(cb->QueryInterface(IID_PPV_ARGS(&stub)), S_OK);
  return stub;
}

// Builds a header with a fixed vendor GUID, a timestamp converted from Unix seconds and session 3;
// value initialization leaves the remaining fields zero.
VL_OPER_EVENT Header(ULONG group, ULONG type) {
  VL_OPER_EVENT h{};
  h.VendorUID = vl::GuidLiteral("479D6AD1-B9A8-11D2-A7A7-0040339F1317");
  h.TimeStamp = vl::U64ToFileTime(vl::UnixToFileTime(1709642096));
  h.uGroup = group;
  h.uType = type;
  h.SessionID = 3;
  return h;
}

TEST(DataCallback, InProcessEventIsQueuedAndCopied) {
  ASSERT_EQ(vlcallback::InitInprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  // Until gate.Set(), the delivery thread blocks inside InternalOnEvent, so the test can see
  // OnEvent return before anything is recorded.
  vl::Event gate(true, false);
  rec->gate = &gate;
  {
    VL_OPER_EVENT h = Header(EVGROUP_DEVICE, AD_FPEVENT_FINGER_TOUCHED);
    auto* params = new VL_EVPARAM[1];
    params[0].EvParamID = PRMID_SAMPLE;
    params[0].EvValue.SetString(u"sample");
    ASSERT_EQ(cb->OnEvent(&h, 1, params), S_OK);
    // Returned before delivery: the caller frees its parameters at once.
    delete[] params;
    EXPECT_TRUE(rec->calls.empty());
  }
  gate.Set();
  ASSERT_TRUE(rec->WaitCalls(1));
  {
    std::lock_guard<std::mutex> g(rec->m);
    EXPECT_NE(rec->threads[0], GetCurrentThreadId());
    const CVLOperEvent& ev = *rec->calls[0];
    EXPECT_EQ(ev.Header().uType, AD_FPEVENT_FINGER_TOUCHED);
    ASSERT_EQ(ev.Count(), 1u);
    // The string survives the delete[] of params above, which shows the queued item holds its own
    // copy.
    EXPECT_EQ(std::u16string(ev.Params()[0].EvValue.pwszVal), u"sample");
    // Cleared under the lock because gate is a local that goes out of scope at the end of the
    // test.
    rec->gate = nullptr;
  }
  cb.Reset();  // the queued item held its own reference until delivered
  vlcallback::TermInprocCallback();
  // Without the in-process thread, queueing fails with the transport's answer.
  CRecorder* other = nullptr;
  auto cb2 = NewRecorder(&other);
  VL_OPER_EVENT h = Header(EVGROUP_DEVICE, 7);
  EXPECT_EQ(cb2->OnEvent(&h, 0, nullptr), CO_E_NOTINITIALIZED);
}

TEST(DataCallback, OnMessageDeliversEventsAndDropsGarbage) {
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  // The stub path decodes a blob and calls InternalOnEvent synchronously, so calls can be read
  // without WaitCalls.
  auto stub = StubOf(cb.Get());

  VL_OPER_EVENT h = Header(EVGROUP_OPSTATUS, AD_OPEVENT_STOPPED);
  VL_EVPARAM p[1];
  p[0].EvParamID = PRMID_ERROR;
  p[0].EvValue.SetULong(0x80004005u, VLVAR_DWORD);
  CVLOperEvent ev(&h, 1, p);
  CHeapBlob enc;
  ev.Encode(&enc);
  ASSERT_EQ(stub->OnMessage(&enc), S_OK);
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->threads[0], GetCurrentThreadId());  // on the reader's own thread
  EXPECT_EQ(rec->calls[0]->Header().uType, AD_OPEVENT_STOPPED);
  EXPECT_EQ(rec->calls[0]->Params()[0].EvValue.ulVal, 0x80004005u);

  // InternalOnEvent's failure is the result.
  rec->result = E_ACCESSDENIED;
  EXPECT_EQ(stub->OnMessage(&enc), E_ACCESSDENIED);
  rec->result = S_OK;

  // Nothing that fails to decode reaches InternalOnEvent as an empty event.
  std::vector<std::vector<uint8_t>> garbage = {
      {}, Hex("00"), Hex("30 00"), Hex("30 03 02 01 00"), Hex("FF FF FF FF"),
      std::vector<uint8_t>(enc.pbData, enc.pbData + enc.cbData - 3),
  };
  for (auto& g : garbage) {
    CRYPTOAPI_BLOB in = vltest::View(g);
    EXPECT_TRUE(FAILED(stub->OnMessage(&in))) << ToHex(g);
  }
  EXPECT_TRUE(FAILED(stub->OnMessage(nullptr)));
  // The two recorded calls are the first delivery and the one that returned E_ACCESSDENIED; none
  // of the garbage inputs or the null blob added a call.
  EXPECT_EQ(rec->calls.size(), 2u);
}

TEST(DataCallback, MarshalPacketIsThePinnedEncoding) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  auto stub = StubOf(cb.Get());
  CHeapBlob packet;
  // Not registered yet: the transport's "not found".
  EXPECT_EQ(rec->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // The library's VLTestSetNextCallbackNumber export fixes the next callback number, so the
  // expected bytes below are predictable.
  auto setNext = reinterpret_cast<void (*)(ULONG)>(vlcallback::GetCallbackDllProc("VLTestSetNextCallbackNumber"));
  setNext(0x89ABCDEFu);
  ASSERT_EQ(vlcallback::RegisterCallback(stub.Get()), S_OK);
  ASSERT_EQ(rec->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL), S_OK);
  // { BMPString "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}" with its NUL, 0x89ABCDEF }
  std::string name;
  // Each character becomes two bytes, a zero byte followed by its own value.
  for (char c : std::string("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")) name += " 00 " + ToHex(reinterpret_cast<const uint8_t*>(&c), 1);
  EXPECT_EQ(ToHex(packet), "30 57 1E 4E" + name + " 00 00 02 05 00 89 AB CD EF");
  EXPECT_LE(packet.cbData, kMarshalPacketSizeMax);

  CVLMarshalPacket parsed;
  ASSERT_EQ(parsed.Decode(&packet), S_OK);
  EXPECT_EQ(parsed.mailslotName, u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(parsed.callbackNumber, 0x89ABCDEFu);
  // A packet with only two items decodes with an empty session key.
  EXPECT_TRUE(parsed.sessionKey.IsEmpty());
  // A packet with a session key has a third item, and reads back.
  parsed.sessionKey.Set(3, "\x01\x02\x03");
  CHeapBlob three;
  parsed.Encode(three);
  CVLMarshalPacket again;
  ASSERT_EQ(again.Decode(&three), S_OK);
  EXPECT_EQ(ToHex(again.sessionKey), "01 02 03");
  for (const char* bad : {"30 00", "30 04 1E 02 00 00", "30 0A 1E 02 00 00 02 05 01 00 00 00 00", "04 00"}) {
    auto b = Hex(bad);
    CRYPTOAPI_BLOB in = vltest::View(b);
    // Each malformed packet fails with NTE_BAD_DATA.
    EXPECT_EQ(again.Decode(&in), NTE_BAD_DATA) << bad;
  }

  CLSID clsid{};
  DWORD size = 0;
  EXPECT_EQ(rec->GetUnmarshalClass(IID_IVLDataCallback, MSHCTX_LOCAL, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_VLCallbackProxy);
  // The no-shared-memory context is accepted with a maximum of 268 bytes, while the cross-machine
  // and in-process contexts below are rejected by all three calls.
  EXPECT_EQ(rec->GetMarshalSizeMax(IID_IVLDataCallback, MSHCTX_NOSHAREDMEM, &size), S_OK);
  EXPECT_EQ(size, 268u);
  for (DWORD ctx : {MSHCTX_DIFFERENTMACHINE, MSHCTX_INPROC}) {
    EXPECT_EQ(rec->GetUnmarshalClass(IID_IVLDataCallback, ctx, &clsid), E_INVALIDARG);
    EXPECT_EQ(rec->GetMarshalSizeMax(IID_IVLDataCallback, ctx, &size), E_INVALIDARG);
    EXPECT_EQ(rec->MarshalInterface(packet, IID_IVLDataCallback, ctx), E_INVALIDARG);
  }
  EXPECT_EQ(rec->MarshalInterface(packet, IID_IVLCallbackStub, MSHCTX_LOCAL), E_NOINTERFACE);
  // out starts non-null so the test can see UnmarshalInterface clear it while returning E_NOTIMPL.
  void* out = &size;
  EXPECT_EQ(rec->UnmarshalInterface(&packet, IID_IVLDataCallback, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  // Undoes RegisterCallback and InitOutprocCallback in reverse order.
  vlcallback::UnregisterCallback(stub.Get());
  vlcallback::TermOutprocCallback();
}

TEST(DataCallback, EventItemWithoutOwnerFails) {
  vl::ComPtr<IVLEvent> item;
  ASSERT_EQ(vl::CreateComInstance<CVLEvent>(item.ReleaseAndGetAddressOf()), S_OK);
  // An item that was never given an owner fails with E_FAIL.
  EXPECT_EQ(item->OnEvent(), E_FAIL);
  // An owner without IVLInternalCallback.
  vl::ComPtr<IVLEvent> plain;
  ASSERT_EQ(vl::CreateComInstance<CVLEvent>(plain.ReleaseAndGetAddressOf()), S_OK);
  auto* ev = static_cast<CVLEvent*>(item.Get());
  // plain is a CVLEvent, used here only as an owner that lacks IVLInternalCallback.
  ASSERT_EQ(ev->Init(plain.Get(), nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(item->OnEvent(), E_POINTER);
  // A held event with no header is delivered as null, 0, null.
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  ASSERT_EQ(ev->Init(cb.Get(), nullptr, 0, nullptr), S_OK);
  // OnEvent delivers synchronously, so the single recorded call with Count 0 is the null header,
  // zero count and null parameters.
  EXPECT_EQ(item->OnEvent(), S_OK);
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0]->Count(), 0u);
}

TEST(CallbackBinder, ReportsMissingLibraryAndExport) {
  using vlcallback::CVLCallbackBinder;
  // Construction does not fail on a missing library. The error surfaces as a thrown vl::com_error
  // when Proc is called.
  CVLCallbackBinder missing("/nonexistent/dir/libvlcallback.so");
  try {
    missing.Proc("InitInprocCallback");
    FAIL();
  } catch (const vl::com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  }
  CVLCallbackBinder stub(std::string(VL_TEST_CALLBACK_DIR) + "/libvlcallback.so");
  EXPECT_NE(stub.Proc("GetMailslotName"), nullptr);  // through the "W" name
  try {
    stub.Proc("NoSuchExport");
    FAIL();
  } catch (const vl::com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  }
  try {
    // A null export name throws E_INVALIDARG.
    stub.Proc(nullptr);
    FAIL();
  } catch (const vl::com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
  }
  // The shared binder's path comes from VL_MODULE_DIR, which g_moduleDir sets during static
  // initialization, before any test runs.
  EXPECT_EQ(vlcallback::Binder().Path(), std::string(VL_TEST_CALLBACK_DIR) + "/libvlcallback.so");
  // Outside the init/term pair the stand-in answers "not initialised".
  std::u16string name;
  EXPECT_EQ(vlcallback::GetMailslotName(name), CO_E_NOTINITIALIZED);
}

TEST(SubscribeParams, DecodesTheRecord) {
  CVLSubscribeParams p;
  p.adClientLevel = 4;
  p.ProcessID = 4242;
  p.SubscribeUID = vl::GuidLiteral("00112233-4455-6677-8899-AABBCCDDEEFF");
  CHeapBlob enc;
  // Encode writes the fixed bytes expected below, and constructing from the blob reads them back
  // field by field.
  p.Encode(enc);
  EXPECT_EQ(ToHex(enc), "30 19 02 01 04 02 02 10 92 04 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  CVLSubscribeParams back(&enc);
  EXPECT_EQ(back.adClientLevel, 4u);
  EXPECT_EQ(back.ProcessID, 4242u);
  EXPECT_EQ(back.SubscribeUID, p.SubscribeUID);
  // A null blob leaves the level at 0 and the GUID null.
  CVLSubscribeParams none(nullptr);
  EXPECT_EQ(none.adClientLevel, 0u);
  EXPECT_EQ(none.SubscribeUID, GUID_NULL);
}

}  // namespace
