// The callback transport in one process: the exports of libvlcallback.so (bound as every
// caller binds them), in-process delivery, subscriptions, the callback proxy with and
// without a session key, its registration, and the library's export list.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <set>
#include <thread>

#include "callback_fixture.h"
#include "vlcallback/src/hostsecurity.h"
#include "vlcallback/src/mailslot.h"
#include "vlcallback/src/proxy.h"
#include "vlcommon/asn.h"
#include "vlcommon/callbackinit.h"
#include "vlplatform/alloc.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

using cbtest::CRecorder;
using cbtest::NewRecorder;
using cbtest::Send;
using cbtest::Stub;

namespace {

class CallbackTest : public cbtest::RootFixture {
 protected:
  void TearDown() override {
    // Leave no handler behind for the next test.
    for (int i = 0; i < 4; ++i) vlcallback::TermOutprocCallback();
    for (int i = 0; i < 4; ++i) vlcallback::TermInprocCallback();
    RootFixture::TearDown();
  }
  std::u16string Name() {
    std::u16string n;
    EXPECT_EQ(vlcallback::GetMailslotName(n), S_OK);
    return n;
  }
  // A proxy made in this process from the object's packet.
  vl::ComPtr<IVLDataCallback> ProxyFor(CRecorder* rec, HRESULT* initResult = nullptr) {
    CHeapBlob packet;
    EXPECT_EQ(rec->MarshalInterface(packet, IID_IVLDataCallback, MSHCTX_LOCAL), S_OK);
    vl::ComPtr<IVLCallbackInit> init;
    EXPECT_EQ(vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf()), S_OK);
    HRESULT hr = init->Init(&packet);
    if (initResult) *initResult = hr;
    else EXPECT_EQ(hr, S_OK);
    vl::ComPtr<IVLDataCallback> cb;
    init.As(&cb);
    return cb;
  }
};

TEST_F(CallbackTest, CountsOfTheTwoHandlers) {
  WCHAR* raw = nullptr;
  auto getName = reinterpret_cast<PFN_GetMailslotName>(vlcallback::GetCallbackDllProc("GetMailslotName"));
  EXPECT_EQ(getName(&raw), CO_E_NOTINITIALIZED);
  ULONG n = 1;
  EXPECT_EQ(vlcallback::GetCallbackIdentifier(nullptr, &n), CO_E_NOTINITIALIZED);
  vlcallback::TermOutprocCallback();  // nothing started: the count stays 0
  vlcallback::TermInprocCallback();
  EXPECT_EQ(vlcallback::SendCallbackMessage(nullptr), CO_E_NOTINITIALIZED);

  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  EXPECT_EQ(vlcallback::InitOutprocCallback(), S_FALSE);
  std::u16string first = Name();
  EXPECT_TRUE(vlmailslot::IsValidName(first));
  vlcallback::TermOutprocCallback();
  EXPECT_EQ(Name(), first);  // still working, same name
  ASSERT_EQ(getName(&raw), S_OK);
  EXPECT_EQ(std::u16string(raw), first);
  CoTaskMemFree(raw);
  std::string path = vlmailslot::PathOf(first);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  vlcallback::TermOutprocCallback();
  EXPECT_EQ(getName(&raw), CO_E_NOTINITIALIZED);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the mailslot is gone with the handler
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  EXPECT_NE(Name(), first);

  ASSERT_EQ(vlcallback::InitInprocCallback(), S_OK);
  EXPECT_EQ(vlcallback::InitInprocCallback(), S_FALSE);
  vlcallback::TermInprocCallback();
  vlcallback::TermInprocCallback();
  EXPECT_EQ(vlcallback::SendCallbackMessage(nullptr), CO_E_NOTINITIALIZED);
}

TEST_F(CallbackTest, RegistrationsAndSubscriptions) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  CRecorder *a = nullptr, *b = nullptr;
  auto cbA = NewRecorder(&a);
  auto cbB = NewRecorder(&b);
  ULONG n = 7;
  EXPECT_EQ(vlcallback::GetCallbackIdentifier(Stub(a), &n), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(vlcallback::SubscribeToOutprocEvents(Stub(a)), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(vlcallback::UnsubscribeFromOutprocEvents(Stub(a)), S_OK);
  EXPECT_EQ(vlcallback::UnregisterCallback(Stub(a)), S_OK);

  ASSERT_EQ(vlcallback::RegisterCallback(Stub(a)), S_OK);
  ASSERT_EQ(vlcallback::RegisterCallback(Stub(b)), S_OK);
  ASSERT_EQ(a->StartListening(), S_OK);
  ASSERT_EQ(b->StartListening(), S_OK);
  auto toA = ProxyFor(a);
  auto toB = ProxyFor(b);
  // Group 4 travels on the reader, in order: the sequence is exact.
  ASSERT_EQ(Send(toA.Get(), 4, 501, 1), S_OK);
  ASSERT_EQ(Send(toB.Get(), 4, 501, 2), S_OK);
  ASSERT_TRUE(a->WaitCalls(1));
  ASSERT_TRUE(b->WaitCalls(1));

  // A new registration makes the old number dead for the object.
  ULONG before = 0, after = 0;
  ASSERT_EQ(vlcallback::GetCallbackIdentifier(Stub(a), &before), S_OK);
  ASSERT_EQ(vlcallback::RegisterCallback(Stub(a)), S_OK);
  ASSERT_EQ(vlcallback::GetCallbackIdentifier(Stub(a), &after), S_OK);
  EXPECT_NE(before, after);
  ASSERT_EQ(a->StartListening(), S_OK);
  ASSERT_EQ(Send(toA.Get(), 4, 501, 3), S_OK);  // old number: dropped, the reader goes on
  ASSERT_EQ(Send(ProxyFor(a).Get(), 4, 501, 4), S_OK);
  ASSERT_TRUE(a->WaitCalls(2));
  EXPECT_EQ(a->Calls()[1].p0, 4u);

  // Unregistering removes the subscription too.
  ASSERT_EQ(vlcallback::UnregisterCallback(Stub(b)), S_OK);
  ASSERT_EQ(Send(toB.Get(), 4, 501, 5), S_OK);
  ASSERT_EQ(Send(ProxyFor(a).Get(), 4, 501, 6), S_OK);  // a marker after it
  ASSERT_TRUE(a->WaitCalls(3));
  EXPECT_EQ(b->Calls().size(), 1u);
  EXPECT_EQ(a->StopListening(), S_OK);
}

TEST_F(CallbackTest, SubscriptionKeepsItsObjectUntilUnsubscribed) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  cbtest::Destroyed destroyed;
  auto cb = NewRecorder(&rec);
  rec->destroyed = &destroyed;
  ASSERT_EQ(vlcallback::RegisterCallback(Stub(rec)), S_OK);
  ASSERT_EQ(rec->StartListening(), S_OK);
  auto proxy = ProxyFor(rec);
  cb.Reset();  // the client's last reference: the subscription keeps the object
  EXPECT_FALSE(destroyed);
  ASSERT_EQ(Send(proxy.Get(), 3, 1, 1), S_OK);
  ASSERT_TRUE(rec->WaitCalls(1));
  ASSERT_EQ(vlcallback::UnsubscribeFromOutprocEvents(Stub(rec)), S_OK);
  // Released after the export's lock, unregistering itself: by this thread, or by the
  // pool thread when its delivery still holds the object.
  EXPECT_TRUE(destroyed.Wait());
}

TEST_F(CallbackTest, ObjectUnsubscribesFromItsOwnOnMessage) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  ASSERT_EQ(vlcallback::RegisterCallback(Stub(rec)), S_OK);
  ASSERT_EQ(rec->StartListening(), S_OK);
  rec->onEvent = [rec](const cbtest::Delivery&) { rec->StopListening(); };
  auto proxy = ProxyFor(rec);
  ASSERT_EQ(Send(proxy.Get(), 4, 505, 1), S_OK);
  ASSERT_EQ(Send(proxy.Get(), 4, 505, 2), S_OK);
  ASSERT_TRUE(rec->WaitCalls(1));
  usleep(50000);
  EXPECT_EQ(rec->Calls().size(), 1u);
}

TEST_F(CallbackTest, LastTermFromTheReaderThreadItself) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  std::string path = vlmailslot::PathOf(Name());
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  ASSERT_EQ(vlcallback::RegisterCallback(Stub(rec)), S_OK);
  ASSERT_EQ(rec->StartListening(), S_OK);
  auto proxy = ProxyFor(rec);
  // The handler cannot be deleted on its own reader: the work pool deletes it.
  rec->onEvent = [](const cbtest::Delivery&) { vlcallback::TermOutprocCallback(); };
  ASSERT_EQ(Send(proxy.Get(), 4, 501, 1), S_OK);
  ASSERT_TRUE(rec->WaitCalls(1));
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) == 0; ++i) usleep(10000);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  std::u16string n;
  EXPECT_EQ(vlcallback::GetMailslotName(n), CO_E_NOTINITIALIZED);
  rec->onEvent = nullptr;
}

TEST_F(CallbackTest, InprocDeliveryOrderFromTwoThreads) {
  ASSERT_EQ(vlcallback::InitInprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  // An event raised from inside a delivery waits for the current one.
  rec->onEvent = [&](const cbtest::Delivery& d) {
    if (d.p0 == 1000) Send(cb.Get(), 3, 2, 1001);
  };
  constexpr ULONG kEach = 200;
  std::vector<std::thread> posters;
  for (ULONG t = 0; t < 2; ++t)
    posters.emplace_back([&, t] {
      for (ULONG i = 0; i < kEach; ++i) EXPECT_EQ(Send(cb.Get(), 3, t, i), S_OK);
    });
  for (auto& t : posters) t.join();
  ASSERT_EQ(Send(cb.Get(), 3, 2, 1000), S_OK);
  ASSERT_TRUE(rec->WaitCalls(2 * kEach + 2));
  auto calls = rec->Calls();
  ULONG next[2] = {0, 0};
  for (size_t i = 0; i < 2 * kEach; ++i) {
    EXPECT_EQ(calls[i].p0, next[calls[i].type]++) << i;  // each poster's order is kept
    EXPECT_EQ(calls[i].thread, calls[0].thread);         // one private thread
  }
  EXPECT_NE(calls[0].thread, GetCurrentThreadId());
  EXPECT_EQ(calls[2 * kEach].p0, 1000u);
  EXPECT_EQ(calls[2 * kEach + 1].p0, 1001u);
}

TEST_F(CallbackTest, TermInprocReleasesQueuedItemsUndelivered) {
  ASSERT_EQ(vlcallback::InitInprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  cbtest::Destroyed destroyed;
  auto cb = NewRecorder(&rec);
  rec->destroyed = &destroyed;
  vl::Event entered(true, false), release(true, false);
  rec->onEvent = [&](const cbtest::Delivery& d) {
    if (d.p0 == 0) {
      entered.Set();
      vl::WaitForSingleObject(&release, 5000);
    }
  };
  for (ULONG i = 0; i < 10; ++i) ASSERT_EQ(Send(cb.Get(), 3, 1, i), S_OK);
  ASSERT_EQ(vl::WaitForSingleObject(&entered, 5000), WAIT_OBJECT_0);
  // The nine queued items hold one reference each to the object until Term drops them.
  auto refs = [&] {
    cb->AddRef();
    return cb->Release();
  };
  const ULONG before = refs();
  std::thread term([] { vlcallback::TermInprocCallback(); });
  for (int i = 0; i < 500 && refs() > before - 9; ++i) usleep(10000);
  EXPECT_EQ(refs(), before - 9);
  release.Set();
  term.join();
  EXPECT_EQ(rec->Calls().size(), 1u);  // the running one finished; nine released unrun
  EXPECT_EQ(vlcallback::SendCallbackMessage(cb.Get()), CO_E_NOTINITIALIZED);
  rec->onEvent = nullptr;
  cb.Reset();
  EXPECT_TRUE(destroyed);  // the queued items held no reference any more
}

TEST_F(CallbackTest, ProxyInitAndFailures) {
  vl::ComPtr<IVLCallbackInit> init;
  ASSERT_EQ(vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf()), S_OK);
  vl::ComPtr<IVLDataCallback> cb;
  ASSERT_EQ(init.As(&cb), S_OK);
  EXPECT_EQ(init->IsClientAlive(), E_FAIL);
  EXPECT_EQ(init->Init(nullptr), S_FALSE);
  EXPECT_EQ(Send(cb.Get(), 3, 1, 1), E_FAIL);

  // A mailslot that does not exist: the open error, then the same error for every event.
  CVLMarshalPacket p;
  p.mailslotName = vl::GuidToWString(vl::NewGuid());
  p.callbackNumber = 5;
  CHeapBlob bytes;
  p.Encode(bytes);
  EXPECT_EQ(init->Init(&bytes), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Send(cb.Get(), 3, 1, 1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(init->IsClientAlive(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // Names that are not the transport's braced GUID never reach the file system.
  std::string probe = root_ + "/probe";
  ASSERT_EQ(mkdir(probe.c_str(), 0700), 0);
  for (std::u16string bad : {vl::W("../../../probe"), vl::W(probe), std::u16string(u"{..\\..}"), std::u16string()}) {
    p.mailslotName = bad;
    p.Encode(bytes);
    EXPECT_EQ(init->Init(&bytes), NTE_BAD_DATA) << vl::U8(bad);
    EXPECT_EQ(Send(cb.Get(), 3, 1, 1), E_FAIL);
  }
  std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  CRYPTOAPI_BLOB j{static_cast<DWORD>(junk.size()), junk.data()};
  EXPECT_EQ(init->Init(&j), NTE_BAD_DATA);

  // Marshalling: never passed on.
  auto* proxy = static_cast<CVLCallbackProxy*>(init.Get());
  CLSID clsid{};
  EXPECT_EQ(proxy->GetUnmarshalClass(IID_IVLDataCallback, MSHCTX_LOCAL, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_VLCallbackProxy);
  EXPECT_EQ(proxy->GetUnmarshalClass(IID_IVLDataCallback, MSHCTX_DIFFERENTMACHINE, &clsid), E_INVALIDARG);
  EXPECT_EQ(proxy->GetUnmarshalClass(IID_IUnknown, MSHCTX_LOCAL, &clsid), E_INVALIDARG);
  DWORD size = 0;
  EXPECT_EQ(proxy->GetMarshalSizeMax(IID_IVLDataCallback, MSHCTX_LOCAL, &size), E_ACCESSDENIED);
  EXPECT_EQ(proxy->MarshalInterface(bytes, IID_IVLDataCallback, MSHCTX_LOCAL, MSHLFLAGS_NORMAL), E_ACCESSDENIED);
  void* out = nullptr;
  EXPECT_EQ(proxy->UnmarshalInterface(&bytes, IID_IUnknown, &out), E_INVALIDARG);
}

TEST_F(CallbackTest, ProxyWritesGroupsWithTheirCodesAndTheNumber) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  CRecorder* rec = nullptr;
  auto cb = NewRecorder(&rec);
  ASSERT_EQ(vlcallback::RegisterCallback(Stub(rec)), S_OK);
  ULONG number = 0;
  ASSERT_EQ(vlcallback::GetCallbackIdentifier(Stub(rec), &number), S_OK);
  // A server of our own under a name the proxy is given, to see the datagrams themselves.
  std::u16string name = vl::GuidToWString(vl::NewGuid());
  struct Raw {
    std::mutex m;
    std::vector<std::pair<ULONG, std::vector<BYTE>>> got;
    static void H(void* c, ULONG code, const BYTE* p, ULONG n) {
      auto* r = static_cast<Raw*>(c);
      std::lock_guard<std::mutex> g(r->m);
      r->got.emplace_back(code, std::vector<BYTE>(p, p + n));
    }
  } raw;
  CVLMailslotServer server(name, 1, kMailslotAccessOpen);
  ASSERT_EQ(server.StartMessageHandling(&Raw::H, &raw), S_OK);
  CVLMarshalPacket p;
  p.mailslotName = name;
  p.callbackNumber = number;
  CHeapBlob bytes;
  p.Encode(bytes);
  // Through UnmarshalInterface this time.
  vl::ComPtr<IVLCallbackInit> init;
  ASSERT_EQ(vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf()), S_OK);
  IVLDataCallback* dc = nullptr;
  ASSERT_EQ(static_cast<CVLCallbackProxy*>(init.Get())->UnmarshalInterface(&bytes, IID_IVLDataCallback,
                                                                           reinterpret_cast<void**>(&dc)),
            S_OK);
  vl::ComPtr<IVLDataCallback> proxy;
  proxy.Attach(dc);
  EXPECT_EQ(init->IsClientAlive(), S_OK);
  for (ULONG g : {1u, 2u, 3u, 4u, 5u}) ASSERT_EQ(Send(proxy.Get(), g, 9, g), S_OK);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(raw.m);
      if (raw.got.size() == 5) break;
    }
    usleep(10000);
  }
  std::lock_guard<std::mutex> g(raw.m);
  ASSERT_EQ(raw.got.size(), 5u);
  for (auto& [code, payload] : raw.got) {
    CRYPTOAPI_BLOB in{static_cast<DWORD>(payload.size()), payload.data()};
    CVLAsnSequence seq;
    ASSERT_TRUE(seq.Decode(&in));
    ASSERT_EQ(seq.Count(), 2u);
    uint32_t n = 0;
    CHeapBlob ev;
    seq.ReadULong(n).ReadBlob(ev);
    EXPECT_EQ(n, number);
    CVLOperEvent e;
    ASSERT_EQ(e.Decode(&ev), S_OK);
    EXPECT_EQ(code, e.Header().uGroup == 4 ? 0u : kMailslotCodePool);
    EXPECT_EQ(e.Params()[0].EvValue.ulVal, e.Header().uGroup);
  }
}

// ---- session keys against a test key provider ----

// Stands in for the host object: answers IVLSecurity with a key of its own.
class CTestHost : public vl::ComClass<CTestHost, IVLSecurity> {
 public:
  static inline EVP_PKEY* key = nullptr;
  HRESULT GetContext(evp_pkey_st** context) override {
    *context = key;
    return key ? S_OK : NTE_BAD_KEY;
  }
  HRESULT GetPublicKey(CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
};

TEST_F(CallbackTest, SessionKeyEnciphersEveryEvent) {
  ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> hostKey(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> otherKey(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(hostKey && otherKey);
  CTestHost::key = hostKey.get();

  std::u16string name = vl::GuidToWString(vl::NewGuid());
  struct Raw {
    std::mutex m;
    std::vector<std::vector<BYTE>> got;
    static void H(void* c, ULONG, const BYTE* p, ULONG n) {
      auto* r = static_cast<Raw*>(c);
      std::lock_guard<std::mutex> g(r->m);
      r->got.emplace_back(p, p + n);
    }
  } raw;
  CVLMailslotServer server(name, 1, kMailslotAccessOpen);
  ASSERT_EQ(server.StartMessageHandling(&Raw::H, &raw), S_OK);

  BYTE aes[32];
  for (int i = 0; i < 32; ++i) aes[i] = static_cast<BYTE>(i * 7 + 1);
  CVLMarshalPacket p;
  p.mailslotName = name;
  p.callbackNumber = 0x1234;
  ASSERT_EQ(vlcallback::WrapKey(hostKey.get(), aes, p.sessionKey), S_OK);
  CHeapBlob packet;
  p.Encode(packet);
  EXPECT_GT(packet.cbData, kMarshalPacketSizeMax);  // a 2048-bit wrap does not fit the client's 268

  vl::ComPtr<IVLCallbackInit> init;
  ASSERT_EQ(vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf()), S_OK);
  // No host object yet.
  EXPECT_EQ(init->Init(&packet), REGDB_E_CLASSNOTREG);

  vl::ComPtr<IClassFactory> factory;
  ASSERT_EQ(vl::CreateClassFactoryFor<CTestHost>(reinterpret_cast<IUnknown**>(factory.ReleaseAndGetAddressOf())), S_OK);
  DWORD cookie = 0;
  constexpr CLSID kHost = vl::GuidLiteral("D01AC23A-B04B-4BD2-B9D4-FBC9AD8A0A03");
  ASSERT_EQ(CoRegisterClassObject(kHost, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ASSERT_EQ(init->Init(&packet), S_OK);
  vl::ComPtr<IVLDataCallback> proxy;
  init.As(&proxy);
  ASSERT_EQ(Send(proxy.Get(), 3, 77, 5), S_OK);
  ASSERT_EQ(Send(proxy.Get(), 4, 501, 6), S_OK);

  // A key wrapped for another host, and a damaged blob, do not open.
  CVLMarshalPacket q = p;
  ASSERT_EQ(vlcallback::WrapKey(otherKey.get(), aes, q.sessionKey), S_OK);
  CHeapBlob other;
  q.Encode(other);
  vl::ComPtr<IVLCallbackInit> init2;
  ASSERT_EQ(vl::CreateComInstance<CVLCallbackProxy>(init2.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(init2->Init(&other), NTE_BAD_KEY);
  q.sessionKey.Set(5, "\x01\x02\x00\x00\x10");
  q.Encode(other);
  EXPECT_EQ(init2->Init(&other), NTE_BAD_DATA);
  CoRevokeClassObject(cookie);
  CTestHost::key = nullptr;

  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(raw.m);
      if (raw.got.size() == 2) break;
    }
    usleep(10000);
  }
  std::lock_guard<std::mutex> g(raw.m);
  ASSERT_EQ(raw.got.size(), 2u);
  std::set<ULONG> seen;  // the status event may overtake the other
  for (int i = 0; i < 2; ++i) {
    CRYPTOAPI_BLOB in{static_cast<DWORD>(raw.got[i].size()), raw.got[i].data()};
    CVLAsnSequence seq;
    ASSERT_TRUE(seq.Decode(&in));
    uint32_t n = 0;
    CHeapBlob ev;
    seq.ReadULong(n).ReadBlob(ev);
    EXPECT_EQ(n, 0x1234u);
    CVLOperEvent e;
    EXPECT_NE(e.Decode(&ev), S_OK);  // not readable without the key
    // AES-256-CBC, zero IV, PKCS#5 padding: what the imported key does.
    std::vector<BYTE> plain(ev.cbData + 16);
    int len1 = 0, len2 = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    BYTE iv[16] = {};
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, aes, iv), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &len1, ev.pbData, static_cast<int>(ev.cbData)), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(c, plain.data() + len1, &len2), 1);
    EVP_CIPHER_CTX_free(c);
    CRYPTOAPI_BLOB dec{static_cast<DWORD>(len1 + len2), plain.data()};
    ASSERT_EQ(e.Decode(&dec), S_OK);
    EXPECT_EQ(e.Params()[0].EvValue.ulVal, e.Header().uGroup == 4 ? 6u : 5u);
    seen.insert(e.Params()[0].EvValue.ulVal);
  }
  EXPECT_EQ(seen, (std::set<ULONG>{5, 6}));
}

// ---- the library as a COM server ----

TEST_F(CallbackTest, RegistrationAndActivation) {
  // What the library exports is checked by the exports test against its list.
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(vlcallback::GetCallbackDllProc("DllRegisterServer"));
  auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(vlcallback::GetCallbackDllProc("DllUnregisterServer"));
  ASSERT_EQ(reg(), S_OK);
  const std::u16string key = u"Software\\Classes\\CLSID\\{D5088E18-0F7C-4A53-8666-A4F24D18626F}";
  std::u16string text;
  EXPECT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, key, u"", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"CVLCallbackProxy");
  EXPECT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, key + u"\\InProcServer32", u"", text), ERROR_SUCCESS);
  EXPECT_EQ(vl::U8(text), vlcallback::Binder().Path());
  EXPECT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, key + u"\\InProcServer32", u"ThreadingModel", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Both");

  // Activation by class id goes through the registered module; aggregation is offered.
  vl::ComPtr<IVLCallbackInit> init;
  ASSERT_EQ(CoCreateInstance(CLSID_VLCallbackProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IVLCallbackInit,
                             reinterpret_cast<void**>(init.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(init->Init(nullptr), S_FALSE);
  vl::ComPtr<IVLDataCallback> dc;
  EXPECT_EQ(init.As(&dc), S_OK);
  init.Reset();
  dc.Reset();

  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(vl::RegGetString(vl::HKEY_LOCAL_MACHINE, key, u"", text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(unreg(), S_OK);  // nothing left to delete: still fine
}

}  // namespace
