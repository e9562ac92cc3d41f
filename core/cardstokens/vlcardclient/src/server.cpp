// Server half of RpcvlcardclientImpl inside the card engine: the caller check of every
// call, and the Rpc:: managers over the engine object's interfaces.
//
// Callers: the engine of the system account serves the system account only; a user's
// engine serves its own uid in its own session (the session of the caller's token) and
// the system account. Anyone else gets E_ACCESSDENIED before a manager runs.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vlcardclient/rpcvlcardclient.h"
#include "vlcommon/asn.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/bstr.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/token.h"

namespace vlcardclient::rpc {

// Null, anonymous or uid -1 callers are refused, and the system account passes everywhere. A
// system engine refuses everyone else. A user engine needs both the uid and the session to match:
// with engine uid 1000 in session 2, a caller of uid 1000 in session 3 is refused.
bool CallerAllowed(const vl::sec::Token* caller, bool systemEngine, uid_t engineUid, DWORD engineSession) {
  if (!caller || caller->anonymous || caller->uid == static_cast<uid_t>(-1)) return false;
  if (vl::paths::IsSystemAccount(caller->uid)) return true;
  if (systemEngine) return false;
  return caller->uid == engineUid && caller->sessionId == engineSession;
}

namespace {

// The callback proxy of the callback transport.
constexpr CLSID kCallbackProxy = vl::GuidLiteral("D5088E18-0F7C-4A53-8666-A4F24D18626F");

// Two uppercase digits per byte, high nibble first: bytes 0x3A 0x05 give "3A05".
std::string Hex(const BYTE* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out;
}

// Checks the token of the current RPC caller against this process: whether it runs as the system
// account, its effective uid and its session.
bool CallerOfThisCallAllowed() {
  return rpc::CallerAllowed(vl::sec::CurrentCaller().get(), vl::paths::IsSystemAccount(), geteuid(),
                       vl::session::ProcessSessionId());
}

// The engine object's interface, created afresh; E_NOINTERFACE (traced as what) when
// it does not answer.
template <class Itf>
vl::ComPtr<Itf> Engine(VLTraceNS::CTraceScope& scope, const char* what) {
  // A new engine object is created on every call. A failed create, a failed query or a null
  // pointer all throw E_NOINTERFACE, and the real status is lost. The calling manager stops there
  // and Frame's guard turns the throw into the result.
  vl::ComPtr<IUnknown> unk;
  HRESULT hr = CoCreateInstance(CLSID_VLCEngine, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(unk.GetAddressOf()));
  vl::ComPtr<Itf> itf;
  if (SUCCEEDED(hr)) hr = unk->QueryInterface(IID_PPV_ARGS(&itf));
  if (FAILED(hr) || !itf) {
    scope.TraceResult(what, E_NOINTERFACE);
    vl::ThrowHr(E_NOINTERFACE);
  }
  return itf;
}

// Traces the failed step by its text and returns hr unchanged, so a check reads as one return
// line.
HRESULT Fail(VLTraceNS::CTraceScope& scope, const char* text, HRESULT hr) {
  scope.TraceResult(text, hr);
  return hr;
}

// The frame: trace scope, exceptions mapped, the result traced and returned as the
// status word.
template <class F>
error_status_t Frame(const char* name, F&& body) {
  // Exceptions from the body, including Engine's E_NOINTERFACE, come out of vl::Guard as an
  // HRESULT. That HRESULT is traced and converted to the status word the RPC run time sends back.
  VL_TRACE_SCOPE(name);
  const HRESULT hr = vl::Guard<vl::BadAlloc::Unexpected>([&] { return body(_vlScope); });
  _vlScope.Trace(0, "%s, result: 0x%08X", name, static_cast<unsigned>(hr));
  return StatusFromHResult(hr);
}

// A CoTaskMem block from the engine, wiped and freed at the end of the scope.
struct TaskBlock {
  ULONG cbData = 0;
  BYTE* pbData = nullptr;
  // The engine writes cbData and pbData through the pointers passed to it. Every reply byte is
  // wiped before the block is freed, including on early returns.
  ~TaskBlock() {
    if (pbData) {
      vl::SecureWipe(pbData, cbData);
      CoTaskMemFree(pbData);
    }
  }
};

// Hands bytes to the RPC run time as the call's out block.
HRESULT Out(const BYTE* p, size_t n, ULONG* pcb, BYTE** ppb) {
  *pcb = 0;
  *ppb = nullptr;
  // Both outputs are cleared first, so a failure or an empty reply leaves 0 and null. Zero bytes
  // give S_OK without allocating.
  if (!n) return S_OK;
  BYTE* b = static_cast<BYTE*>(_rpc_allocator::Alloc(n));
  if (!b) return E_OUTOFMEMORY;
  memcpy(b, p, n);
  *ppb = b;
  *pcb = static_cast<ULONG>(n);
  return S_OK;
}

// A PIN as authentication bytes: the UTF-16 string with its terminating zero.
struct Pin {
  // A null PIN becomes empty, and Given is false only for an empty one. Size counts the
  // terminator: "1234" gives 5 × 2 = 10 bytes. The destructor wipes the characters but not the
  // terminator.
  explicit Pin(const WCHAR* s) : text(s ? s : u"") {}
  bool Given() const { return text.size() > 0; }
  ULONG Size() const { return static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)); }
  BYTE* Bytes() { return reinterpret_cast<BYTE*>(text.data()); }
  ~Pin() { vl::SecureWipe(text.data(), text.size() * sizeof(WCHAR)); }
  std::u16string text;
};

// Null text becomes an empty BSTR, so managers never pass a null reader or name to the engine.
vl::Bstr B(const WCHAR* s) { return vl::Bstr(std::u16string_view(s ? s : u"")); }

// ProcessData with the PIN always as authentication, the option only when one is given.
HRESULT Command(VLTraceNS::CTraceScope& scope, const WCHAR* reader, const char16_t* command, const WCHAR* pin,
                ULONG options, ULONG alg, ULONG cbIn, const BYTE* in, TaskBlock& out) {
  // The PIN bytes always go to ProcessData, even an empty PIN, which gives 2 bytes of terminator
  // alone. Only the options value tells the engine whether to use them. The reply lands in the
  // caller's TaskBlock and is not copied here.
  auto data = Engine<IVLCData>(scope, "pCData");
  Pin p(pin);
  vl::Bstr r = B(reader), c(command);
  const HRESULT hr = data->ProcessData(r.Get(), c.Get(), options, alg, p.Size(), p.Bytes(), cbIn,
                                       const_cast<BYTE*>(in), &out.cbData, &out.pbData);
  if (FAILED(hr)) scope.TraceResult("pCData->ProcessData(...)", hr);
  return hr;
}

// The four card commands that must answer data.
HRESULT CryptCommand(VLTraceNS::CTraceScope& scope, const char16_t* command, const WCHAR* reader, const WCHAR* pin,
                     ULONG alg, ULONG cbIn, const BYTE* in, ULONG* pcb, BYTE** ppb) {
  // Each argument is checked in turn, and the first missing one is traced by name and gives
  // E_INVALIDARG.
  if (!in) return Fail(scope, "pInData", E_INVALIDARG);
  if (!cbIn) return Fail(scope, "cbInData", E_INVALIDARG);
  if (!pcb) return Fail(scope, "pcbData", E_INVALIDARG);
  if (!ppb) return Fail(scope, "ppbData", E_INVALIDARG);
  TaskBlock out;
  // The PIN option is set unconditionally here, unlike the other managers, which set it only for a
  // non-empty PIN.
  HRESULT hr = Command(scope, reader, command, pin, VL_eCE_Attribs_Pin, alg, cbIn, in, out);
  if (FAILED(hr)) return hr;
  // A success with no reply bytes counts as unsupported, since these commands must return data.
  if (!out.cbData) return Fail(scope, "dbTmp.cbData", SCARD_E_UNSUPPORTED_FEATURE);
  const HRESULT o = Out(out.pbData, out.cbData, pcb, ppb);
  return FAILED(o) ? o : hr;
}

}  // namespace

// Without a PIN, the option, the length and the bytes are all zero or null, so the engine sees no
// authentication at all.
error_status_t Manager_SCE_PutData(handle_t, const WCHAR* reader, const WCHAR* pin, ULONG alg, ULONG size,
                                   const BYTE* data, const WCHAR* name) {
  return Frame("Rpc::SCE_PutData", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    auto cdata = Engine<IVLCData>(scope, "pCData");
    Pin p(pin);
    vl::Bstr r = B(reader), n = B(name);
    const HRESULT hr = cdata->PutData(r.Get(), n.Get(), p.Given() ? VL_eCE_Attribs_Pin : 0, alg,
                                      p.Given() ? p.Size() : 0, p.Given() ? p.Bytes() : nullptr, size,
                                      const_cast<BYTE*>(data));
    if (FAILED(hr)) scope.TraceResult("pCData->PutData(...)", hr);
    return hr;
  });
}

// The PIN change goes to the card's own PIN command: the old PIN authenticates it, the
// new one is its input, and nothing of it passes the cache.
error_status_t Manager_SCE_ChangePIN(handle_t, const WCHAR* reader, const WCHAR* pin, const WCHAR* newPin) {
  return Frame("Rpc::SCE_ChangePIN", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    // An empty new PIN is refused before the engine is created.
    if (!newPin || !*newPin) return Fail(scope, "( szNewUserPIN && *szNewUserPIN )", E_INVALIDARG);
    Pin fresh(newPin);
    TaskBlock out;
    // The new PIN, with its terminator, is the command's input, and the old PIN is the
    // authentication. Options and alg are 0, and the reply is dropped with the TaskBlock.
    return Command(scope, reader, VL_DATA_PIN, pin, 0, 0, fresh.Size(), fresh.Bytes(), out);
  });
}

error_status_t Manager_SCE_GetReadersList(handle_t, ULONG* pcb, BYTE** ppb) {
  return Frame("Rpc::SCE_GetReadersList", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    auto info = Engine<IVLCInfo>(scope, "pCInfo");
    vl::ComPtr<IEnumString> e;
    HRESULT hr = info->EnumReaders(e.GetAddressOf());
    if (FAILED(hr)) return Fail(scope, "pCInfo->EnumReaders( &pEnum )", hr);
    std::vector<std::u16string> names;
    scope.Trace(0, "Found readers:");
    // S_FALSE or a null enumerator lists no readers, and the encoded sequence is then just the
    // count 0.
    if (hr == S_OK && e) {
      LPOLESTR s = nullptr;
      while (e->Next(1, &s, nullptr) == S_OK) {
        names.emplace_back(s ? s : u"");
        // Each string the enumerator hands out is copied first and then freed with CoTaskMemFree.
        CoTaskMemFree(s);
        scope.TraceW(0, "    %ls", names.back().c_str());
      }
    }
    CVLAsnSequence seq;
    // The count comes first and then each name in enumeration order: two readers give {2, first,
    // second}.
    seq.AddInt(static_cast<int32_t>(names.size()));
    for (const auto& n : names) seq.AddString(std::u16string_view(n));
    CHeapBlob blob;
    if (!seq.Encode(blob)) return E_OUTOFMEMORY;
    return Out(blob.pbData, blob.cbData, pcb, ppb);
  });
}

error_status_t Manager_SCE_IsCardInserted(handle_t, const WCHAR* reader) {
  return Frame("Rpc::SCE_IsCardInserted", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    auto engine = Engine<IVLCEngine>(scope, "pCEngine");
    VL_CARDINFO info{};
    info.ulVersion = VL_CARDINFO_VERSION_1;
    vl::Bstr r = B(reader), name;
    HRESULT hr = engine->GetCardInfo(r.Get(), &name, &info);
    // A missing card goes back as SCARD_E_NO_SMARTCARD itself, so the client can tell it apart
    // from other failures.
    if (hr == SCARD_E_NO_SMARTCARD) {
      scope.Trace(0, "No");
      return hr;
    }
    if (FAILED(hr)) return hr;
    scope.TraceW(0, "Card: %ls", std::u16string(name.View()).c_str());
    scope.Trace(0, "Type %x, Attrs %x, Options %x", static_cast<unsigned>(info.ulType),
                static_cast<unsigned>(info.ulAttributes), static_cast<unsigned>(info.ulOptions));
    // The UID bytes are only meaningful, and only traced, when the card reports the UID attribute.
    if (info.ulAttributes & VL_eCE_Attribs_UID)
      scope.Trace(0, "Card Id: %s", Hex(info.UID, sizeof info.UID).c_str());
    else
      scope.Trace(0, "Card Id: N/A");
    scope.Trace(0, "Yes");
    return S_OK;
  });
}

error_status_t Manager_SCE_GetData(handle_t, const WCHAR* reader, const WCHAR* pin, ULONG alg, ULONG options,
                                   ULONG* pcb, BYTE** ppb, const WCHAR* name) {
  return Frame("Rpc::SCE_GetData", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    if (!pcb) return Fail(scope, "pcbData", E_INVALIDARG);
    if (!ppb) return Fail(scope, "ppbData", E_INVALIDARG);
    auto cdata = Engine<IVLCData>(scope, "pCData");
    Pin p(pin);
    vl::Bstr r = B(reader), n = B(name);
    TaskBlock out;
    // A given PIN adds the PIN flag to the caller's options and leaves the other bits as they are;
    // without one, the options pass through unchanged.
    HRESULT hr = cdata->GetData(r.Get(), n.Get(), p.Given() ? options | VL_eCE_Attribs_Pin : options, alg,
                                p.Given() ? p.Size() : 0, p.Given() ? p.Bytes() : nullptr, &out.cbData, &out.pbData);
    if (FAILED(hr)) return Fail(scope, "pCData->GetData(...)", hr);
    // As in the crypt commands, an empty reply is reported as unsupported.
    if (!out.cbData) return Fail(scope, "dbTmp.cbData", SCARD_E_UNSUPPORTED_FEATURE);
    const HRESULT o = Out(out.pbData, out.cbData, pcb, ppb);
    return FAILED(o) ? o : hr;
  });
}

error_status_t Manager_SCE_CheckData(handle_t, const WCHAR* reader, const WCHAR* pin, ULONG subtype, ULONG size,
                                     const BYTE* data, const WCHAR* name, ULONG* pcb, BYTE** ppb) {
  return Frame("Rpc::SCE_CheckData", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    const bool given = pin && *pin;
    TaskBlock out;
    const std::u16string command(name ? name : u"");
    // The name is used as the command and the subtype as the algorithm. Unlike the crypt commands,
    // an empty reply is passed back as success with no block.
    HRESULT hr = Command(scope, reader, command.c_str(), pin, given ? VL_eCE_Attribs_Pin : 0, subtype, size, data, out);
    if (FAILED(hr)) return hr;
    const HRESULT o = Out(out.pbData, out.cbData, pcb, ppb);
    return FAILED(o) ? o : hr;
  });
}

// The four managers differ only in their command constant. Each goes through CryptCommand, so all
// share its argument checks and its rule against empty replies.
#define VLCARD_CRYPT_MANAGER(name, command)                                                                  \
  error_status_t Manager_##name(handle_t, const WCHAR* reader, const WCHAR* pin, ULONG alg, ULONG cbIn,       \
                                const BYTE* in, ULONG* pcb, BYTE** ppb) {                                    \
    return Frame("Rpc::" #name, [&](VLTraceNS::CTraceScope& scope) {                                         \
      return CryptCommand(scope, command, reader, pin, alg, cbIn, in, pcb, ppb);                             \
    });                                                                                                      \
  }
VLCARD_CRYPT_MANAGER(SCE_EncryptData, VL_CARD_COMMAND_ENCRYPT)
VLCARD_CRYPT_MANAGER(SCE_DecryptData, VL_CARD_COMMAND_DECRYPT)
VLCARD_CRYPT_MANAGER(SCE_SignData, VL_CARD_COMMAND_SIGN)
VLCARD_CRYPT_MANAGER(SCE_VerifyData, VL_CARD_COMMAND_VERIFY)
#undef VLCARD_CRYPT_MANAGER

error_status_t Manager_SCE_InitializeCard(handle_t, const WCHAR* reader, const WCHAR* pin, ULONG alg) {
  return Frame("Rpc::SCE_InitializeCard", [&](VLTraceNS::CTraceScope& scope) {
    TaskBlock out;
    // Reset takes no input data; a PIN is sent as authentication only when it is non-empty.
    return Command(scope, reader, VL_CARD_COMMAND_RESET, pin, pin && *pin ? VL_eCE_Attribs_Pin : 0, alg, 0, nullptr,
                   out);
  });
}

error_status_t Manager_SCE_ClearCard(handle_t, const WCHAR* reader, const WCHAR* pin, ULONG clearData) {
  return Frame("Rpc::SCE_ClearCard", [&](VLTraceNS::CTraceScope& scope) {
    TaskBlock out;
    // The input is clearData's own four bytes, in this host's byte order.
    return Command(scope, reader, VL_CARD_COMMAND_CLEAR, pin, pin && *pin ? VL_eCE_Attribs_Pin : 0, 0,
                   sizeof clearData, reinterpret_cast<const BYTE*>(&clearData), out);
  });
}

error_status_t Manager_SCE_Subscribe(handle_t, const WCHAR* subscriber, ULONG processId, ULONG group, ULONG cbIn,
                                     const BYTE* in, ULONG* cookie) {
  return Frame("Rpc::SCE_Subscribe", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    // The callback packet and the cookie slot are required; the subscriber text is only traced.
    if (!in) return Fail(scope, "pInData", E_INVALIDARG);
    if (!cbIn) return Fail(scope, "cbInData", E_INVALIDARG);
    if (!cookie) return Fail(scope, "pcbCookie", E_INVALIDARG);
    auto info = Engine<IVLCInfo>(scope, "pCInfo");
    vl::ComPtr<IVLCallbackInit> init;
    HRESULT hr = CoCreateInstance(kCallbackProxy, nullptr, CLSCTX_ALL, IID_IVLCallbackInit,
                                  reinterpret_cast<void**>(init.GetAddressOf()));
    if (FAILED(hr)) return Fail(scope, "pCallbackInit.CoCreateInstance( CLSID_VLCallbackProxy )", hr);
    CRYPTOAPI_BLOB packet{cbIn, const_cast<BYTE*>(in)};
    // The proxy is set up from the client's packet before it is asked for the data callback. The
    // engine then registers that callback and writes the cookie.
    if (FAILED(hr = init->Init(&packet))) return Fail(scope, "pCallbackInit->Init( &dbCallback )", hr);
    vl::ComPtr<IVLDataCallback> callback;
    if (FAILED(hr = init->QueryInterface(IID_PPV_ARGS(&callback))) || !callback)
      return Fail(scope, "pCallback", FAILED(hr) ? hr : E_NOINTERFACE);
    if (FAILED(hr = info->SubscribeEx(callback.Get(), processId, group, cookie)))
      return Fail(scope, "pCInfo->SubscribeEx( pCallback, ulProcessID, ulPriorityGroup, pcbCookie )", hr);
    scope.TraceW(0, "Subscriber: %ls, Group %x, cookie (id): %x", subscriber ? subscriber : u"",
                 static_cast<unsigned>(group), static_cast<unsigned>(*cookie));
    return hr;
  });
}

error_status_t Manager_SCE_Unsubscribe(handle_t, ULONG cookie) {
  return Frame("Rpc::SCE_Unsubscribe", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    // Cookie 0 is refused: the client uses 0 to mark a subscription that is still pending.
    if (!cookie) return Fail(scope, "cbCookie", E_INVALIDARG);
    auto info = Engine<IVLCInfo>(scope, "pCInfo");
    HRESULT hr = info->Unsubscribe(cookie);
    if (FAILED(hr)) return Fail(scope, "pCInfo->Unsubscribe( cbCookie )", hr);
    scope.Trace(0, "Unsubscribed cookie (id): %x", static_cast<unsigned>(cookie));
    return S_OK;
  });
}

error_status_t Manager_GetCardInfo(handle_t, const WCHAR* reader, ULONG version, ULONG* pcb, BYTE** ppb) {
  return Frame("Rpc::GetCardInfo", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    if (!pcb || !ppb) return Fail(scope, "( pcbData && ppbData )", E_INVALIDARG);
    auto engine = Engine<IVLCEngine>(scope, "pCEngine");
    VL_CARDINFO info{};
    // The caller's version is placed in the structure as given, before the engine call.
    info.ulVersion = version;
    vl::Bstr r = B(reader), name;
    HRESULT hr = engine->GetCardInfo(r.Get(), &name, &info);
    if (hr == SCARD_E_NO_SMARTCARD) {
      scope.Trace(0, "No card on reader.");
      return hr;
    }
    if (FAILED(hr)) return Fail(scope, "pCEngine->GetCardInfo( CComBSTR(szReaderName), &bsCardName, &ci )", hr);
    scope.TraceW(0, "Card: %ls", std::u16string(name.View()).c_str());
    scope.Trace(0, "Type %x, Subtype %x, Attrs %x, Options %x", static_cast<unsigned>(info.ulType),
                static_cast<unsigned>(info.ulSubtype), static_cast<unsigned>(info.ulAttributes),
                static_cast<unsigned>(info.ulOptions));
    // The reply is the VL_CARDINFO bytes, then the name in UTF-16, then a zero terminator that the
    // zero-filled buffer provides. The name "AB" gives sizeof info + 6 bytes.
    std::vector<BYTE> buf(sizeof info + name.View().size() * sizeof(WCHAR) + sizeof(WCHAR), 0);
    memcpy(buf.data(), &info, sizeof info);
    if (!name.View().empty()) memcpy(buf.data() + sizeof info, name.View().data(), name.View().size() * sizeof(WCHAR));
    const HRESULT o = Out(buf.data(), buf.size(), pcb, ppb);
    return FAILED(o) ? o : hr;
  });
}

error_status_t Manager_SCE_SetWinner(handle_t, ULONG processId, const WCHAR* reader) {
  return Frame("Rpc::SCE_SetWinner", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    auto mux = Engine<IVLCMux>(scope, "pMux");
    vl::Bstr r = B(reader);
    // The reader is set before the winner process, and the first failure stops the call before
    // SetWinner runs.
    HRESULT hr = mux->SetWinnerReader(r.Get());
    if (FAILED(hr)) return Fail(scope, "pMux->SetWinnerReader( (BSTR)szReaderName )", hr);
    if (FAILED(hr = mux->SetWinner(processId))) return Fail(scope, "pMux->SetWinner( ulProcessID )", hr);
    return hr;
  });
}

error_status_t Manager_GetReaderInfo(handle_t, const WCHAR* reader, ULONG version, ULONG* pcb, BYTE** ppb) {
  return Frame("Rpc::GetReaderInfo", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    if (!pcb || !ppb) return Fail(scope, "( pcbData && ppbData )", E_INVALIDARG);
    auto engine = Engine<IVLCEngine>(scope, "pCEngine");
    VL_READERINFO info{};
    info.ulVersion = version;
    vl::Bstr r = B(reader);
    HRESULT hr = engine->GetReaderInfo(r.Get(), &info);
    if (FAILED(hr)) return Fail(scope, "pCEngine->GetReaderInfo( CComBSTR(szReaderName), &ri )", hr);
    scope.Trace(0, "Type %x, Attrs %x", static_cast<unsigned>(info.Type), static_cast<unsigned>(info.ulAttributes));
    // The reply is the raw VL_READERINFO bytes, with the version the caller asked for.
    const HRESULT o = Out(reinterpret_cast<const BYTE*>(&info), sizeof info, pcb, ppb);
    return FAILED(o) ? o : hr;
  });
}

error_status_t Manager_SCE_AddReaderProvider(handle_t, const WCHAR* provider) {
  return Frame("Rpc::SCE_AddReaderProvider", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    auto rm = Engine<IVLReaderManager>(scope, "pRM");
    vl::Bstr p = B(provider);
    // Success is always returned as S_OK, even when the engine answered another success code.
    HRESULT hr = rm->AddReaderProvider(p.Get());
    if (FAILED(hr)) return Fail(scope, "pRM->AddProvider( CComBSTR( szProvider ) )", hr);
    return S_OK;
  });
}

error_status_t Manager_SCE_ProcessData(handle_t, const WCHAR* command, const WCHAR* reader, ULONG options,
                                       ULONG size, const BYTE* data, ULONG* pcb, BYTE** ppb) {
  return Frame("Rpc::SCE_ProcessData", [&](VLTraceNS::CTraceScope& scope) -> HRESULT {
    auto cdata = Engine<IVLCData>(scope, "pCData");
    vl::Bstr r = B(reader), c = B(command);
    TaskBlock out;
    // No PIN and algorithm 0; the caller's options pass straight through, and an empty reply is
    // allowed.
    HRESULT hr = cdata->ProcessData(r.Get(), c.Get(), options, 0, 0, nullptr, size, const_cast<BYTE*>(data),
                                    &out.cbData, &out.pbData);
    if (FAILED(hr)) return Fail(scope, "pCData->ProcessData(...)", hr);
    const HRESULT o = Out(out.pbData, out.cbData, pcb, ppb);
    return FAILED(o) ? o : hr;
  });
}

namespace {

// Every invoker runs the caller check before unpacking the arguments, so a refused caller gets
// E_ACCESSDENIED and no manager runs.
#define VLCARD_INVOKER(op, name, types, sizes)                                    \
  error_status_t Invoke##name(handle_t h, void** slots) {                         \
    if (!CallerOfThisCallAllowed()) return StatusFromHResult(E_ACCESSDENIED);             \
    return VLCARD_PROTO(types)::Invoke(&Manager_##name, h, slots);                \
  }
// Expands to one invoker for each procedure of the interface.
VLCARD_RPC_PROCEDURES(VLCARD_INVOKER)
#undef VLCARD_INVOKER

constexpr vl::rpc::Invoker kInvokers[] = {
#define VLCARD_INVOKER_ENTRY(op, name, types, sizes) &Invoke##name,
    VLCARD_RPC_PROCEDURES(VLCARD_INVOKER_ENTRY)
#undef VLCARD_INVOKER_ENTRY
};
// Keeps the table in step with the procedure list: a procedure without an invoker fails the build.
static_assert(std::size(kInvokers) == kProcedureCount);

}  // namespace

// The table is built once, on first use, and pairs the interface with the invokers in
// procedure-list order.
const vl::rpc::DispatchTable& Dispatch() {
  static const vl::rpc::DispatchTable table{&Interface(), kInvokers};
  return table;
}

}  // namespace vlcardclient::rpc
