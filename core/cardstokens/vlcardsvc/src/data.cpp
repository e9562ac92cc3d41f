// IVLCData of the engine object: card data reads and writes and card commands, through
// the reader manager (card name, per-reader cache) and a fresh card object per call.
//
// Inputs a card object would misread are refused with E_INVALIDARG before any card call:
// a PIN (authentication data, the new PIN of "Pin") of odd size or without a zero code
// unit within its size, and a "Subtype" input under 4 bytes. "Pin" is never cached, in
// any case of its name. PINs are never traced.
#include <cstring>
#include <string_view>

#include "engine.h"
#include "vlcommon/asn.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {

// A null BSTR gives an empty view, so Is and Cacheable treat a missing name as the empty string.
std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

bool Is(BSTR name, const char16_t* what) { return View(name) == std::u16string_view(what); }

// A zero-terminated UTF-16 string within size bytes, size even.
bool ValidPin(ULONG size, const BYTE* data) {
  // Only zero code units at even offsets count. Example: six bytes 'A',0,'B',0,0,0 hold a zero at
  // offset 4 and pass; four bytes 'A',0,'B',0 hold none and fail, as does any odd size.
  if (!data || size == 0 || size % 2) return false;
  for (ULONG i = 0; i < size; i += 2)
    if (data[i] == 0 && data[i + 1] == 0) return true;
  return false;
}

// The comparison ignores case, so any spelling of the PIN name is kept out of the cache.
bool Cacheable(BSTR name) { return !vl::EqualsNoCase(View(name), VL_DATA_PIN); }

template <class Q>
HRESULT Query(IUnknown* unk, vl::ComPtr<Q>& out, VLTraceNS::CTraceScope& scope, const char* expr,
              const char* what) {
  // A null unknown counts as E_NOINTERFACE. A failed query is traced with expr, and a success that
  // leaves out null is traced with what; both return a failure.
  HRESULT hr = unk ? unk->QueryInterface(IID_PPV_ARGS(&out)) : E_NOINTERFACE;
  if (FAILED(hr)) {
    scope.TraceResult(expr, hr);
    return hr;
  }
  if (!out) {
    scope.TraceResult(what, E_NOINTERFACE);
    return E_NOINTERFACE;
  }
  return S_OK;
}

// A CoTaskMem block freed at the end of the scope unless handed on.
struct TaskBlock {
  ULONG size = 0;
  BYTE* data = nullptr;
  ~TaskBlock() { Reset(); }
  // The block is passed to vl::SecureWipe before it is freed. Callers hand a block on by
  // exchanging data and size out, which leaves the destructor nothing to free.
  void Reset() {
    if (data) {
      vl::SecureWipe(data, size);
      CoTaskMemFree(data);
    }
    data = nullptr;
    size = 0;
  }
};

// One call's card: found in the named reader, with the optional PIN logon undone at the
// end of the call.
class CardCall {
 public:
  // The reader manager and engine are borrowed, and the scope is held by reference, so a CardCall
  // must not outlive the method that made it.
  CardCall(IUnknown* readerMgr, IVLCEngineInternal* engine, VLTraceNS::CTraceScope& scope)
      : m_readerMgr(readerMgr), m_engine(engine), m_scope(scope) {}
  ~CardCall() {
    // The logout runs while m_card is still held, because the destructor body runs before the
    // members are destroyed.
    if (m_auth) m_auth->Logout();
  }

  // The reader manager supplies the card name and the reader's type and attributes. The engine's
  // card manager then turns them into a card object, applying GetCard's provider and support
  // checks.
  HRESULT Find(BSTR reader) {
    vl::ComPtr<IVLReaderManager> rmgr;
    HRESULT hr = Query(m_readerMgr, rmgr, m_scope, "pRMgr", "pRMgr");
    if (FAILED(hr)) return hr;
    vl::Bstr card;
    ULONG rtype = 0, rattr = 0;
    if (FAILED(hr = rmgr->GetCardReaderInfo(reader, 0, &card, &rtype, &rattr))) {
      m_scope.TraceResult("pRMgr->GetCardReaderInfo( bsReaderName, 0, &bsCardName, &dwRType, &dwRAttr )", hr);
      return hr;
    }
    vl::ComPtr<IVLCardManager> cmgr;
    if (FAILED(hr = m_engine->GetCardManager(vl::IidOf<IVLCardManager>(), reinterpret_cast<void**>(cmgr.GetAddressOf()))) ||
        !cmgr) {
      m_scope.TraceResult("pCMgr", E_NOINTERFACE);
      return E_NOINTERFACE;
    }
    if (FAILED(hr = cmgr->GetCard(reader, card.Get(), rtype, rattr, m_card.GetAddressOf()))) {
      m_scope.TraceResult("pCMgr->GetCard( bsReaderName, bsCardName, dwRType, dwRAttr, &pCUnk )", hr);
      return hr;
    }
    if (!m_card) {
      m_scope.TraceResult("pCUnk", E_NOINTERFACE);
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  HRESULT Logon(ULONG options, ULONG authSize, BYTE* auth) {
    // Without the PIN option no logon happens and m_auth stays empty, so nothing is logged out at
    // the end.
    if (!(options & VL_eCE_Attribs_Pin)) return S_OK;
    m_scope.Trace(0, "Data protected by PIN.");
    vl::ComPtr<IVLCardAuth> a;
    HRESULT hr = Query(m_card.Get(), a, m_scope, "pCUnk->QueryInterface( &pCardAuth )", "pCardAuth");
    if (FAILED(hr)) return hr;
    // The auth bytes are passed as a BSTR; CheckInputs has already made sure they hold a zero code
    // unit within authSize.
    if (FAILED(hr = a->Logon(reinterpret_cast<BSTR>(auth), 0))) {
      m_scope.TraceResult("pCardAuth->Logon( (BSTR)pAuthData, 0 )", hr);
      return hr;
    }
    (void)authSize;
    m_auth = std::move(a);
    // m_loggedOn stays set after Logout; PutData reads it to keep PIN-protected data out of the
    // cache.
    m_loggedOn = true;
    return S_OK;
  }
  HRESULT Data(vl::ComPtr<IVLCard>& out) {
    return Query(m_card.Get(), out, m_scope, "pCUnk->QueryInterface( &pCard )", "pCard");
  }
  HRESULT Subtype(IVLCard* card, ULONG algorithm) {
    // Zero means no subtype is requested, and the card is left as it is.
    if (!algorithm) return S_OK;
    m_scope.Trace(0, "Set desired Subtype %x", static_cast<unsigned>(algorithm));
    HRESULT hr = card->put_Subtype(algorithm);
    if (FAILED(hr)) m_scope.TraceResult("pCard->put_Subtype( ulAlgorithm )", hr);
    return hr;
  }
  IUnknown* Card() const { return m_card.Get(); }
  bool LoggedOn() const { return m_loggedOn; }
  // Ends the logon now (a PIN change logs out after its own call).
  void Logout() {
    if (m_auth) m_auth->Logout();
    // Resetting m_auth keeps the destructor from logging out a second time.
    m_auth.Reset();
  }
  // Takes over an auth object so the destructor logs it out; used after a PIN change whether or
  // not the change succeeded.
  void KeepLogon(vl::ComPtr<IVLCardAuth> a) { m_auth = std::move(a); }

 private:
  IUnknown* m_readerMgr;
  IVLCEngineInternal* m_engine;
  VLTraceNS::CTraceScope& m_scope;
  vl::ComPtr<IUnknown> m_card;
  vl::ComPtr<IVLCardAuth> m_auth;
  bool m_loggedOn = false;
};

// The checks every method makes before it looks for the card.
HRESULT CheckInputs(BSTR name, ULONG options, ULONG authSize, BYTE* auth, VLTraceNS::CTraceScope& scope) {
  if (!name || !*name) {
    scope.TraceResult("( bsDataName && *bsDataName )", E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (options & VL_eCE_Attribs_Pin) {
    if (!authSize) {
      scope.TraceResult("ulAuthDataSize", E_INVALIDARG);
      return E_INVALIDARG;
    }
    // With the PIN option the auth data must be non-empty and pass ValidPin; the size is checked
    // on its own so each failure is traced separately.
    if (!ValidPin(authSize, auth)) {
      scope.TraceResult("pAuthData", E_INVALIDARG);
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

void Store(IVLCardCache* cache, BSTR reader, std::u16string_view name, ULONG size, BYTE* data) {
  // Nothing is cached when there is no cache, when size is zero or when data is null.
  if (!cache || !size || !data) return;
  vl::Bstr key(name);
  cache->PutToCache(reader, key.Get(), size, data);
}

// The SEOS record with the page folded in: item 3 the web-enrolment owner, item 4 empty,
// item 7 the page; items 1, 2, 5 and 6 kept.
HRESULT FoldPage(const BYTE* record, ULONG recordSize, const BYTE* page, ULONG pageSize, CHeapBlob& out) {
  CVLAsnSequence in;
  // A record that fails to decode or has fewer than six items gives CRYPT_E_ASN1_BADTAG. Items
  // past the sixth are not carried into the new record.
  if (!in.Decode(record, recordSize) || in.Count() < 6) return CRYPT_E_ASN1_BADTAG;
  CVLAsnSequence seq;
  seq.AddEncoded(in.Item(0)).AddEncoded(in.Item(1));
  seq.AddString(std::u16string_view(VL_SEOS_WEB_OWNER));
  seq.AddString(static_cast<const WCHAR*>(nullptr));
  seq.AddEncoded(in.Item(4)).AddEncoded(in.Item(5));
  seq.AddBlob(pageSize, page);
  return seq.Encode(out) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

IVLCEngineInternal* CVLCEngine::Internal() { return static_cast<IVLCEngineInternal*>(this); }

HRESULT CVLCEngine::GetData(BSTR reader, BSTR name, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth,
                            ULONG* outSize, BYTE** out) {
  VL_TRACE_SCOPE("CVLCEngine::GetData()");
  return vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "Reader %ls, data: >> %ls  <<", std::u16string(View(reader)).c_str(),
                    std::u16string(View(name)).c_str());
    HRESULT hr = CheckInputs(name, options, authSize, auth, _vlScope);
    if (FAILED(hr)) return hr;
    // The out pointers are checked after the shared input checks and are cleared only once both
    // checks pass.
    if (!outSize || !out) {
      _vlScope.TraceResult("( pulOutDataSize && ppOutData )", E_INVALIDARG);
      return E_INVALIDARG;
    }
    *outSize = 0;
    *out = nullptr;
    const bool pin = options & VL_eCE_Attribs_Pin;
    vl::ComPtr<IVLCardCache> cache;
    if (m_pReaderMgr) m_pReaderMgr->QueryInterface(IID_PPV_ARGS(&cache));
    // The cache is read only when one exists, NoCache is not set, no PIN is used and the name is
    // not the PIN name.
    if (cache && !(options & VL_eCE_Options_NoCache) && !pin && Cacheable(name)) {
      _vlScope.Trace(0, "From cache...");
      TaskBlock hit;
      hr = cache->GetFromCache(reader, name, &hit.size, &hit.data);
      // SCARD_E_NO_SMARTCARD from the cache ends the call without going to the card. Any other
      // failure, or an empty hit, falls through to the card.
      if (hr == SCARD_E_NO_SMARTCARD) return hr;
      if (SUCCEEDED(hr) && hit.size) {
        _vlScope.Trace(0, "...succeeded!");
        *outSize = std::exchange(hit.size, 0);
        *out = std::exchange(hit.data, nullptr);
        return hr;
      }
      _vlScope.Trace(0, "... not found, go to card!");
    }
    CardCall call(m_pReaderMgr.Get(), Internal(), _vlScope);
    if (FAILED(hr = call.Find(reader))) return hr;
    TaskBlock result;
    // UID and card name are read through IVLSimpleCard with no PIN logon. Every other name goes
    // through IVLCard, after the optional logon and subtype.
    if (Is(name, VL_DATA_UID)) {
      vl::ComPtr<IVLSimpleCard> card;
      if (FAILED(hr = Query(call.Card(), card, _vlScope, "pCUnk->QueryInterface( &pCard )", "pCard"))) return hr;
      ULONG attrs = 0, cardOptions = 0;
      if (FAILED(hr = card->get_Attributes(&attrs))) return _vlScope.TraceResult("pCard->get_Attributes( &ulAttrs )", hr), hr;
      if (!(attrs & VL_eCE_Attribs_UID)) {
        _vlScope.TraceResult("( ulAttrs & VL_eCE_Attribs_UID )", SCARD_E_UNSUPPORTED_FEATURE);
        return SCARD_E_UNSUPPORTED_FEATURE;
      }
      BYTE uid[VL_CARD_UID_SIZE] = {};
      if (FAILED(hr = card->get_UID(uid))) return _vlScope.TraceResult("pCard->get_UID( bUID )", hr), hr;
      // The UID is copied into a CoTaskMem block of VL_CARD_UID_SIZE bytes; if a later step fails,
      // result frees it.
      result.data = static_cast<BYTE*>(CoTaskMemAlloc(sizeof uid));
      if (!result.data) return E_OUTOFMEMORY;
      memcpy(result.data, uid, sizeof uid);
      result.size = sizeof uid;
      if (FAILED(hr = card->get_Options(&cardOptions))) return _vlScope.TraceResult("pCard->get_Options( &ulptions )", hr), hr;
      // On a Seos card the CardData record is also read and, without a PIN, cached; a page write
      // in PutData folds into that cached record. A failed read here is ignored, and the UID is
      // still returned.
      if (cardOptions & VL_eCE_Options_Seos) {
        vl::ComPtr<IVLCard> data;
        if (FAILED(hr = call.Data(data))) return hr;
        TaskBlock record;
        vl::Bstr key(VL_DATA_CARDDATA);
        if (SUCCEEDED(data->GetData(key.Get(), options, &record.size, &record.data)) && !pin)
          Store(cache.Get(), reader, VL_DATA_CARDDATA, record.size, record.data);
      }
      hr = S_OK;
    } else if (Is(name, VL_DATA_CARDNAME)) {
      vl::ComPtr<IVLSimpleCard> card;
      if (FAILED(hr = Query(call.Card(), card, _vlScope, "pCUnk->QueryInterface( &pCard )", "pCard"))) return hr;
      vl::Bstr cardName;
      if (FAILED(hr = card->get_Name(&cardName))) return _vlScope.TraceResult("pCard->get_Name( &bsName )", hr), hr;
      // The name is returned with a zero code unit appended. A two-character name gives 4 bytes
      // plus 2, a size of 6.
      const size_t bytes = cardName.View().size() * sizeof(char16_t);
      result.data = static_cast<BYTE*>(CoTaskMemAlloc(bytes + 2));
      if (!result.data) return E_OUTOFMEMORY;
      if (bytes) memcpy(result.data, cardName.View().data(), bytes);
      result.data[bytes] = result.data[bytes + 1] = 0;
      result.size = static_cast<ULONG>(bytes + 2);
    } else {
      if (FAILED(hr = call.Logon(options, authSize, auth))) return hr;
      vl::ComPtr<IVLCard> data;
      if (FAILED(hr = call.Data(data)) || FAILED(hr = call.Subtype(data.Get(), algorithm))) return hr;
      hr = data->GetData(name, options, &result.size, &result.data);
      if (FAILED(hr)) {
        _vlScope.TraceResult("pCard->GetData( bsDataName, ulOptions, pulOutDataSize, ppOutData )", hr);
        return hr;
      }
      // Reading CardData without a PIN also reads and caches the UID; a failure there is ignored.
      if (Is(name, VL_DATA_CARDDATA) && !pin) {
        vl::Bstr key(VL_DATA_UID);
        TaskBlock id;
        if (SUCCEEDED(data->GetData(key.Get(), options, &id.size, &id.data)))
          Store(cache.Get(), reader, VL_DATA_UID, id.size, id.data);
      }
    }
    // The result is cached under its name for this reader, except with a PIN or for the PIN name.
    if (SUCCEEDED(hr) && !pin && Cacheable(name)) Store(cache.Get(), reader, View(name), result.size, result.data);
    *outSize = std::exchange(result.size, 0);
    *out = std::exchange(result.data, nullptr);
    return hr;
  });
}

HRESULT CVLCEngine::PutData(BSTR reader, BSTR name, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth,
                            ULONG size, BYTE* data) {
  VL_TRACE_SCOPE("CVLCEngine::PutData()");
  return vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "Reader %ls, data: >> %ls  <<", std::u16string(View(reader)).c_str(),
                    std::u16string(View(name)).c_str());
    HRESULT hr = CheckInputs(name, options, authSize, auth, _vlScope);
    if (FAILED(hr)) return hr;
    // A Subtype write needs at least four bytes, and its first sizeof(ULONG) bytes are read as the
    // value. The subtype is set without a logon, and nothing is cached.
    const bool subtype = Is(name, VL_DATA_SUBTYPE);
    if (subtype && (size < sizeof(ULONG) || !data)) {
      _vlScope.TraceResult("( ulDataSize >= sizeof(ULONG) )", E_INVALIDARG);
      return E_INVALIDARG;
    }
    // A non-zero size must come with data; a size of zero with null data is passed on to the card.
    if (size && !data) return E_INVALIDARG;
    CardCall call(m_pReaderMgr.Get(), Internal(), _vlScope);
    if (FAILED(hr = call.Find(reader))) return hr;
    vl::ComPtr<IVLCard> card;
    if (subtype) {
      if (FAILED(hr = call.Data(card))) return hr;
      ULONG value = 0;
      memcpy(&value, data, sizeof value);
      if (FAILED(hr = card->put_Subtype(value))) {
        _vlScope.TraceResult("pCard->put_Subtype( (ULONG)*((ULONG*)pInData) )", hr);
        return hr;
      }
      return S_OK;
    }
    vl::ComPtr<IVLCardCache> cache;
    if (m_pReaderMgr) m_pReaderMgr->QueryInterface(IID_PPV_ARGS(&cache));
    if (FAILED(hr = call.Logon(options, authSize, auth)) || FAILED(hr = call.Data(card))) return hr;
    // True only when the PIN option was set, because Logon returns early without it and a failed
    // logon has already returned.
    const bool pin = call.LoggedOn();
    // Without the Seos option a page is written as sent. On a Seos card it is folded into the
    // CardData record instead, which needs the cache.
    if (Is(name, VL_DATA_PAGE)) {
      ULONG cardOptions = 0;
      if (FAILED(hr = card->get_Options(&cardOptions))) return _vlScope.TraceResult("pCard->get_Options( &ulptions )", hr), hr;
      if (!(cardOptions & VL_eCE_Options_Seos)) {
        hr = card->PutData(name, 0, size, data);
      } else {
        if (!cache) return _vlScope.TraceResult("pCardCache", E_POINTER), E_POINTER;
        vl::Bstr key(VL_DATA_CARDDATA);
        TaskBlock record;
        // The record is taken from the cache when it is present and non-empty. Otherwise the block
        // is reset and the card's own record is read, where an empty record counts as
        // SCARD_E_FILE_NOT_FOUND.
        if (FAILED(cache->GetFromCache(reader, key.Get(), &record.size, &record.data)) || !record.size) {
          // Not cached: the card's own record, or the failure and nothing written.
          record.Reset();
          hr = card->GetData(key.Get(), 0, &record.size, &record.data);
          if (SUCCEEDED(hr) && !record.size) hr = SCARD_E_FILE_NOT_FOUND;
          if (FAILED(hr)) {
            _vlScope.TraceResult("pCard->GetData( CComBSTR(L\"CardData\"), 0, &cbData, &pbData )", hr);
            return hr;
          }
        }
        CHeapBlob folded;
        if (FAILED(hr = FoldPage(record.data, record.size, data, size, folded))) {
          _vlScope.TraceResult("seosData.Decode()", hr);
          return hr;
        }
        // The folded record is written as CardData and, without a PIN, cached, so a later page
        // write or read sees it.
        hr = card->PutData(key.Get(), 0, folded.cbData, folded.pbData);
        if (!pin) Store(cache.Get(), reader, VL_DATA_CARDDATA, folded.cbData, folded.pbData);
      }
    } else {
      if (FAILED(hr = call.Subtype(card.Get(), algorithm))) return hr;
      hr = card->PutData(name, options, size, data);
    }
    if (FAILED(hr)) {
      _vlScope.TraceResult("pCard->PutData( bsDataName, ulOptions, ulDataSize, pInData )", hr);
      return hr;
    }
    // On success the logon ends before caching; on a failed write the CardCall destructor logs out
    // instead.
    call.Logout();
    // For a page this also caches the page bytes under the page name, next to the folded record.
    if (!pin && Cacheable(name)) Store(cache.Get(), reader, View(name), size, data);
    return hr;
  });
}

HRESULT CVLCEngine::ProcessData(BSTR reader, BSTR command, ULONG options, ULONG algorithm, ULONG authSize,
                                BYTE* auth, ULONG inSize, BYTE* in, ULONG* outSize, BYTE** out) {
  VL_TRACE_SCOPE("CVLCEngine::ProcessData()");
  return vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "Reader %ls, command: >> %ls  <<", std::u16string(View(reader)).c_str(),
                    std::u16string(View(command)).c_str());
    const bool change = Is(command, VL_DATA_PIN);
    // A PIN change always needs the old PIN, and its input is the new one.
    HRESULT hr = CheckInputs(command, change ? options | VL_eCE_Attribs_Pin : options, authSize, auth, _vlScope);
    if (FAILED(hr)) return hr;
    // The new PIN in the input must meet the same rules as the old one.
    if (change && !ValidPin(inSize, in)) {
      _vlScope.TraceResult("pInData", E_INVALIDARG);
      return E_INVALIDARG;
    }
    if (inSize && !in) return E_INVALIDARG;
    // Either out pointer may be null. Each one given is cleared before the card is reached, and
    // both are passed unchanged to the card's ProcessData.
    if (outSize) *outSize = 0;
    if (out) *out = nullptr;
    CardCall call(m_pReaderMgr.Get(), Internal(), _vlScope);
    if (FAILED(hr = call.Find(reader))) return hr;
    if (change) {
      _vlScope.Trace(0, "Change PIN command.");
      vl::ComPtr<IVLCardAuth> a;
      if (FAILED(hr = Query(call.Card(), a, _vlScope, "pCUnk->QueryInterface( &pCardAuth )", "pCardAuth"))) return hr;
      // ChangePIN takes the new PIN first and the old one second, both as BSTRs.
      hr = a->ChangePIN(reinterpret_cast<BSTR>(in), reinterpret_cast<BSTR>(auth), 0);
      call.KeepLogon(std::move(a));  // logged out when the call ends
      if (FAILED(hr)) {
        _vlScope.TraceResult("pCardAuth->ChangePIN( (BSTR)pInData, (BSTR)pAuthData, 0 )", hr);
        return hr;
      }
      return S_OK;
    }
    // Other commands follow the GetData path: optional logon, then IVLCard, then the subtype.
    // Nothing is cached here.
    if (FAILED(hr = call.Logon(options, authSize, auth))) return hr;
    vl::ComPtr<IVLCard> card;
    if (FAILED(hr = call.Data(card)) || FAILED(hr = call.Subtype(card.Get(), algorithm))) return hr;
    hr = card->ProcessData(command, options, inSize, in, outSize, out);
    if (FAILED(hr))
      _vlScope.TraceResult("pCard->ProcessData( bsDataName, ulOptions, ulInDataSize, pInData, pulOutDataSize, ppOutData )", hr);
    return hr;
  });
}

}  // namespace vlcardsvc
