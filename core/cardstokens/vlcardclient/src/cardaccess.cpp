// Readers and card access: reader lists without virtual readers, reader and card
// records, named card data, card initialisation, clearing and the key operations, each
// one procedure of RpcvlcardclientImpl whose reply is copied into the caller's memory.
//
// What the engine sends back is bounded: a record is copied up to the bytes present, a
// card name is read only up to a zero inside the reply, and a reader list yields only
// the names it holds. Signatures use SHA-256 (VLSCSign); MD5 is refused (NTE_BAD_ALGID).
#include <algorithm>
#include <cstring>

#include "client.h"
#include "vlcommon/asn.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

// Default visibility keeps each exported entry point visible from the shared library, even when
// the build hides symbols by default; extern "C" keeps the names unmangled so they match the
// header's declarations.
#define VLSC_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlcardclient {

namespace {

// VLSCIsCardInitialized returns this for a card whose ulType is none of the three known kinds.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032u);
constexpr char16_t kMsVscPrefix[] = u"Microsoft Virtual Smart Card ";
constexpr size_t kMsVscPrefixLength = 29;
// Ties the hand-written length to the literal, so MsVscInstance's substr arithmetic stays correct
// if the prefix text changes.
static_assert(std::char_traits<char16_t>::length(kMsVscPrefix) == kMsVscPrefixLength);
constexpr char16_t kIntercedePrefix[] = u"Intercede Virtual Reader ";
constexpr char16_t kVscRegistry[] = u"System\\CurrentControlSet\\Enum\\ROOT\\SMARTCARDREADER";

// Maps a null string to an empty one so that no RPC stub is ever handed a null WCHAR pointer.
const WCHAR* S(const WCHAR* s) { return s ? s : u""; }

// Results after which the other middleware is not tried.
bool Final(HRESULT hr) {
  // S_FALSE and the three PIN statuses count as final along with S_OK. A wrong or blocked PIN is
  // therefore reported from the first middleware and never resubmitted through the second.
  return hr == S_OK || hr == S_FALSE || hr == SCARD_E_INVALID_CHV || hr == SCARD_W_WRONG_CHV ||
         hr == SCARD_W_CHV_BLOCKED;
}

// InitializeCardLocked uses this to pass PIN statuses through unchanged while mapping every other
// failure to NTE_NO_KEY.
bool IsPinStatus(HRESULT hr) { return hr == SCARD_E_INVALID_CHV || hr == SCARD_W_WRONG_CHV || hr == SCARD_W_CHV_BLOCKED; }

// Subtype 0: first, then (unless the first result is final) second.
template <class F>
HRESULT WithMiddleware(VLTraceNS::CTraceScope& scope, DWORD subtype, ULONG first, const char* firstText,
                       const char* retryText, F&& call) {
  // An explicit subtype means exactly one call with no fallback; only subtype 0 selects the
  // two-step path below.
  if (subtype) {
    scope.Trace(0, "Caller selected subtype: %x", static_cast<unsigned>(subtype));
    return call(subtype);
  }
  scope.Trace(0, "%s", firstText);
  HRESULT hr = call(first);
  if (Final(hr)) return hr;
  scope.Trace(0, retryText, static_cast<unsigned>(hr));
  // The fallback is always the other PKI subtype. For example, with first = PKCS11, a call
  // returning E_FAIL is retried with CSP, and the CSP result is returned even when it is also a
  // failure.
  hr = call(first == VL_eCE_PKI_SubType_CSP ? VL_eCE_PKI_SubType_PKCS11 : VL_eCE_PKI_SubType_CSP);
  scope.Trace(0, "... done, result: %x", static_cast<unsigned>(hr));
  return hr;
}

// Only a failed encode is mapped to E_OUTOFMEMORY; the encoded sequence becomes the byte payload
// sent to the engine.
HRESULT Payload(CVLAsnSequence& seq, CHeapBlob& out) { return seq.Encode(out) ? S_OK : E_OUTOFMEMORY; }

// The reply is a sequence holding a signed count followed by that many strings. A reply that is
// missing or does not decode is treated as zero readers, not as an error.
HRESULT EnumReadersLocked(VLTraceNS::CTraceScope& _vlScope, handle_t h, ULONG* count, WCHAR** readers) {
  if (!count) return VLSC_FAIL("pnReadersCount", E_INVALIDARG);
  Reply reply;
  HRESULT hr = CallEngine([&] { return rpc::SCE_GetReadersList(h, &reply.size, &reply.bytes); });
  if (FAILED(hr)) return VLSC_FAIL("hr", hr);
  CVLAsnSequence seq;
  int32_t received = 0;
  if (reply.bytes && seq.Decode(reply.bytes, reply.size)) seq.ReadInt(received);
  // A negative count from the engine is clamped to zero, so it can never feed a huge unsigned
  // count or loop bound.
  if (received < 0) received = 0;
  _vlScope.Trace(0, "Found %d readers", static_cast<int>(received));
  // With a null pszReaders only the count is returned, and no names are read. That count is the
  // engine's own, so it includes virtual readers that a listing would drop.
  if (received == 0 || !readers) {
    *count = static_cast<ULONG>(received);
    return S_OK;
  }
  std::vector<std::u16string> names;
  // Starts at 1 for the final terminator of the double-zero-terminated list. Skipped virtual names
  // are also counted, so the block can be longer than needed; the memset keeps that tail zero.
  size_t chars = 1;
  for (int32_t i = 0; i < received; ++i) {
    const DWORD before = seq.Cursor();
    std::u16string name;
    seq.ReadString(name);
    // A read that does not advance the cursor means the reply holds fewer names than its count, so
    // the loop stops rather than repeating empty reads.
    if (seq.Cursor() == before) break;  // fewer names than the count says
    chars += name.size() + 1;
    if (IsVirtualReader(_vlScope, name.c_str())) {
      _vlScope.TraceW(0, "Virtual reader %ls ignored", name.c_str());
      continue;
    }
    names.push_back(std::move(name));
  }
  // When every name was virtual, *readers is left as the caller had it and only a zero count is
  // written.
  if (!names.empty()) {
    auto* block = static_cast<WCHAR*>(CoTaskMemAlloc(chars * sizeof(WCHAR)));
    if (!block) return E_OUTOFMEMORY;
    // The block is zeroed first, so stepping past each name leaves its terminator. For example,
    // "A" and "BC" give chars = 1 + 2 + 3 = 6 and the block "A\0BC\0\0".
    memset(block, 0, chars * sizeof(WCHAR));
    WCHAR* at = block;
    for (const auto& n : names) {
      memcpy(at, n.data(), n.size() * sizeof(WCHAR));
      at += n.size() + 1;
    }
    *readers = block;
  }
  *count = static_cast<ULONG>(names.size());
  return S_OK;
}

// Shared tail of the calls that return data. A success with an empty reply becomes
// SCARD_E_UNSUPPORTED_FEATURE. If the copy into caller memory fails, *size is not written.
// Otherwise the engine's own success code, possibly S_FALSE, is returned unchanged.
HRESULT CryptOut(VLTraceNS::CTraceScope& _vlScope, HRESULT hr, Reply& reply, BYTE** out, DWORD* size) {
  if (FAILED(hr)) return VLSC_FAIL("hr", hr);
  if (!reply.size || !reply.bytes) return VLSC_FAIL("Blob.cbData", SCARD_E_UNSUPPORTED_FEATURE);
  HRESULT copied = TaskCopy(reply.bytes, reply.size, out);
  if (FAILED(copied)) return copied;
  *size = reply.size;
  return hr;
}

using CryptStub = error_status_t (*)(handle_t, const WCHAR*, const WCHAR*, ULONG, ULONG, const BYTE*, ULONG*, BYTE**);

// Sends one payload blob to the given engine procedure and hands the reply to CryptOut. When the
// payload is empty, the address of a local zero byte is passed so the stub always receives a
// non-null data pointer.
HRESULT CryptCall(VLTraceNS::CTraceScope& _vlScope, CryptStub stub, handle_t h, const WCHAR* reader, const WCHAR* pin,
                  DWORD subtype, const CHeapBlob& payload, BYTE** out, DWORD* size) {
  Reply reply;
  BYTE none = 0;
  HRESULT hr = CallEngine([&] {
    return stub(h, S(reader), S(pin), subtype, payload.cbData, payload.pbData ? payload.pbData : &none, &reply.size,
                &reply.bytes);
  });
  return CryptOut(_vlScope, hr, reply, out, size);
}

// Wraps SCE_InitializeCard with the subtype chosen per attempt; each attempt is a separate engine
// call.
HRESULT InitializeCardLocked(VLTraceNS::CTraceScope& _vlScope, handle_t h, const WCHAR* reader, const WCHAR* pin,
                             DWORD subtype) {
  auto init = [&](ULONG st) { return CallEngine([&] { return rpc::SCE_InitializeCard(h, S(reader), S(pin), st); }); };
  HRESULT hr;
  // The two-middleware path, PKCS11 first and then CSP, is taken only with a non-empty PIN and
  // subtype 0. An empty or null PIN with subtype 0 makes a single call with subtype 0.
  if (pin && *pin && subtype == 0) {
    _vlScope.Trace(0, "... key pair not found, trying to create a new one...");
    hr = WithMiddleware(_vlScope, 0, VL_eCE_PKI_SubType_PKCS11, "Using PKCS11...", "PKCS11 failed with error %x, trying CSP...",
                        init);
  } else {
    _vlScope.Trace(0, "Caller selected subtype: %x", static_cast<unsigned>(subtype));
    hr = init(subtype);
  }
  if (FAILED(hr)) {
    _vlScope.Trace(0, "... initialization failed, error %x", static_cast<unsigned>(hr));
    // A PIN status stays as it is; any other failure means the key could not be made.
    if (!IsPinStatus(hr)) hr = NTE_NO_KEY;
  }
  return hr;
}

// Shared by VLSCSign and VLSCSignEx. Every pointer and the input size are checked before any
// engine call, and MD5 is rejected here, so the engine never sees it.
HRESULT SignLocked(VLTraceNS::CTraceScope& _vlScope, handle_t h, const WCHAR* reader, const WCHAR* pin, DWORD subtype,
                   DWORD alg, const BYTE* in, DWORD inSize, BYTE** out, DWORD* outSize) {
  if (!in) return VLSC_FAIL("pInData", E_INVALIDARG);
  if (!inSize) return VLSC_FAIL("dwInDataSize", E_INVALIDARG);
  if (!out) return VLSC_FAIL("ppOutData", E_INVALIDARG);
  if (!outSize) return VLSC_FAIL("pdwOutDataSize", E_INVALIDARG);
  if (alg == CALG_MD5) return VLSC_FAIL("dwHashAlg != CALG_MD5", NTE_BAD_ALGID);
  CVLAsnSequence seq;
  // The payload is the sequence [data blob, empty blob, hash algorithm]; the empty second blob
  // keeps the same layout as the verify request, which carries the signature in that slot.
  seq.AddBlob(inSize, in).AddBlob(0, nullptr).AddULong(alg);
  CHeapBlob payload;
  if (FAILED(Payload(seq, payload))) return E_OUTOFMEMORY;
  // With subtype 0, PKCS11 is tried first and CSP second. Each attempt sends the same encoded
  // payload and writes into the same output pointers.
  return WithMiddleware(_vlScope, subtype, VL_eCE_PKI_SubType_PKCS11, "Using PKCS11...",
                        "PKCS11 failed with error %x, trying CSP...", [&](ULONG st) {
                          return CryptCall(_vlScope, rpc::SCE_SignData, h, reader, pin, st, payload, out, outSize);
                        });
}

// The instance part of a "Microsoft Virtual Smart Card <n>" name, empty when the name is
// not of that form.
std::u16string MsVscInstance(std::u16string_view name) {
  // The name needs at least one character after the prefix. For example, "Microsoft Virtual Smart
  // Card 3" yields "3", while the bare prefix or a different lead yields an empty string.
  if (name.size() <= kMsVscPrefixLength || name.substr(0, kMsVscPrefixLength) != kMsVscPrefix) return {};
  return std::u16string(name.substr(kMsVscPrefixLength));
}

// Each device key under the virtual smart-card readers in order, with its friendly name;
// stops when f returns true. SCARD_E_NO_READERS_AVAILABLE without the key.
template <class F>
HRESULT EachVscDevice(VLTraceNS::CTraceScope& _vlScope, F&& f) {
  vl::RegKey root;
  // A missing or unreadable root key is traced as a failure. Running out of subkeys without a
  // match returns the same code but is not traced.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kVscRegistry, vl::KEY_READ, root) != ERROR_SUCCESS)
    return VLSC_FAIL("( VSCKey.Open( HKEY_LOCAL_MACHINE, __MS_VSC_REGISTRY, KEY_READ ) == ERROR_SUCCESS )",
                     SCARD_E_NO_READERS_AVAILABLE);
  std::u16string sub;
  // Enumeration ends at the first index for which EnumKey does not succeed.
  for (DWORD i = 0; root.EnumKey(i, sub) == ERROR_SUCCESS; ++i) {
    vl::RegKey device;
    // Subkey names over 260 characters and subkeys that fail to open are skipped, not treated as
    // errors.
    if (sub.size() > 260 || root.OpenSubKey(sub, vl::KEY_READ, device) != ERROR_SUCCESS) continue;
    std::u16string friendly;
    // Devices without a usable friendly name (missing, empty or over 260 characters) are skipped.
    if (device.QueryString(u"FriendlyName", friendly) != ERROR_SUCCESS || friendly.empty() || friendly.size() > 260)
      continue;
    if (f(sub, friendly)) return S_OK;
  }
  return SCARD_E_NO_READERS_AVAILABLE;
}

HRESULT LookupVirtualReader(const char* scopeName, const char* traceText, const char16_t* prefix,
                            const WCHAR* friendlyName, BSTR* out) {
  VL_TRACE_SCOPE(scopeName);
  return vl::Guard([&]() -> HRESULT {
    if (!friendlyName) return VLSC_FAIL("szReaderFriendlyName", E_INVALIDARG);
    const std::u16string_view wanted(friendlyName);
    std::u16string built;
    // The first device whose friendly name matches exactly wins. The name built from it is the
    // prefix followed by the device key minus its first three characters; for example, key "0001"
    // gives the prefix followed by "1".
    HRESULT hr = EachVscDevice(_vlScope, [&](const std::u16string& key, const std::u16string& friendly) {
      if (friendly != wanted) return false;
      built = std::u16string(prefix) + (key.size() > 3 ? key.substr(3) : std::u16string());
      return true;
    });
    // No matching device, or no registry key at all, yields SCARD_E_NO_READERS_AVAILABLE, and no
    // BSTR is allocated.
    if (FAILED(hr)) return hr;
    _vlScope.TraceW(0, traceText, friendlyName, built.c_str());
    // A null out pointer is allowed; the call then only reports whether such a reader exists.
    if (out) {
      *out = SysAllocString(built.c_str());
      if (!*out) return E_OUTOFMEMORY;
    }
    return S_OK;
  });
}

}  // namespace

bool IsVirtualReader(VLTraceNS::CTraceScope& scope, const WCHAR* name) {
  // A null or empty name counts as virtual, so EnumReadersLocked drops it from the list.
  if (!name || !*name) return true;
  const std::u16string_view n(name);
  // The prefix may occur anywhere in the name, but the registry check runs only when it leads the
  // name. For example, "Microsoft Virtual Smart Card 2" opens the device key "0002" and is virtual
  // only if that key's FriendlyName contains "DEVUD".
  if (n.find(kMsVscPrefix) != std::u16string_view::npos) {
    const std::u16string instance = MsVscInstance(n);
    if (!instance.empty()) {
      vl::RegKey key;
      std::u16string friendly;
      if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(kVscRegistry) + u"\\000" + instance, vl::KEY_READ, key) ==
              ERROR_SUCCESS &&
          key.QueryString(u"FriendlyName", friendly) == ERROR_SUCCESS && !friendly.empty() && friendly.size() <= 260 &&
          friendly.find(u"DEVUD") != std::u16string::npos) {
        scope.TraceW(0, "found VL VSC reader %ls (real name %ls)", friendly.c_str(), name);
        return true;
      }
    }
  }
  // Any name containing the second prefix is treated as virtual without a registry check.
  if (n.find(kIntercedePrefix) != std::u16string_view::npos) {
    scope.TraceW(0, "found Intercede VSC reader %ls", name);
    return true;
  }
  return false;
}

// Maps a virtual reader's friendly name to the reader name built from the first prefix; for
// example, device key "0001" gives the prefix followed by "1".
HRESULT GetVirtualReaderRealName(const WCHAR* friendlyName, BSTR* realName) {
  return LookupVirtualReader("_getVirtualReaderRealName", "VSC reader %ls, real name %ls", kMsVscPrefix, friendlyName,
                             realName);
}

// Same lookup as above, but the result is the device instance path. For example, key "0001" gives
// "ROOT\SMARTCARDREADER\0001".
HRESULT GetVirtualReaderInstanceName(const WCHAR* friendlyName, BSTR* instanceName) {
  return LookupVirtualReader("_getVirtualReaderInstanceName", "VSC reader %ls, Instance name %ls",
                             u"ROOT\\SMARTCARDREADER\\000", friendlyName, instanceName);
}

HRESULT GetCardInfoLocked(VLTraceNS::CTraceScope& _vlScope, handle_t h, const WCHAR* reader, BSTR* name,
                          VL_CARDINFO* info) {
  // The caller's ulVersion is read before the call and sent to the engine, which chooses the
  // record layout by it; the record is then overwritten by the reply.
  if (!info) return VLSC_FAIL("pCardInfo", E_INVALIDARG);
  Reply reply;
  HRESULT hr = CallEngine([&] { return rpc::GetCardInfo(h, S(reader), info->ulVersion, &reply.size, &reply.bytes); });
  // A missing card is returned as it is and traced plainly, without the failure trace given to
  // other errors.
  if (hr == SCARD_E_NO_SMARTCARD) {
    _vlScope.Trace(0, "No card on reader!");
    return hr;
  }
  if (FAILED(hr)) return VLSC_FAIL("hr", hr);
  if (!reply.size || !reply.bytes) return VLSC_FAIL("Blob.cbData", SCARD_E_UNSUPPORTED_FEATURE);
  // Copies no more than the record size and no more than the reply holds, so a short reply leaves
  // the record's remaining bytes as the caller set them.
  memcpy(info, reply.bytes, std::min<size_t>(reply.size, sizeof *info));
  // The name: whole characters after the record, up to a zero.
  std::u16string card;
  // Reads whole 2-byte units after the record. For example, with 5 trailing bytes, two characters
  // are read and the odd last byte is ignored. A missing terminator simply ends the name at the
  // end of the reply.
  for (size_t at = sizeof *info; at + 1 < reply.size; at += 2) {
    WCHAR c;
    memcpy(&c, reply.bytes + at, 2);
    if (!c) break;
    card.push_back(c);
  }
  // A null name pointer is allowed here, as VLSCIsCardInitialized passes one; the export itself
  // rejects it earlier.
  if (name) {
    BSTR bs = SysAllocStringLen(card.data(), static_cast<UINT>(card.size()));
    if (!bs) return E_OUTOFMEMORY;
    *name = bs;
  }
  _vlScope.TraceW(0, "Card: %ls", card.c_str());
  _vlScope.Trace(0, "Type %x, Subtype %x, Attrs %x, Options %x", static_cast<unsigned>(info->ulType),
                 static_cast<unsigned>(info->ulSubtype), static_cast<unsigned>(info->ulAttributes),
                 static_cast<unsigned>(info->ulOptions));
  return hr;
}

HRESULT GetDataLocked(VLTraceNS::CTraceScope& _vlScope, handle_t h, const WCHAR* name, const WCHAR* reader,
                      const WCHAR* pin, ULONG alg, ULONG options, BYTE** out, DWORD* size) {
  if (!out) return VLSC_FAIL("ppOutData", E_INVALIDARG);
  if (!size) return VLSC_FAIL("pdwDataSize", E_INVALIDARG);
  Reply reply;
  // A null data name, reader or PIN is sent as an empty string. The reply goes through CryptOut,
  // so an empty success becomes SCARD_E_UNSUPPORTED_FEATURE.
  HRESULT hr = CallEngine(
      [&] { return rpc::SCE_GetData(h, S(reader), S(pin), alg, options, &reply.size, &reply.bytes, S(name)); });
  return CryptOut(_vlScope, hr, reply, out, size);
}

// Sends a named command with options 0 through SCE_ProcessData. Unlike CryptOut, an empty reply is
// accepted and stored as it is.
HRESULT ExecuteLocked(VLTraceNS::CTraceScope& _vlScope, handle_t h, const WCHAR* command, const WCHAR* reader,
                      const CRYPTOAPI_BLOB& in, CHeapBlob& out) {
  Reply reply;
  BYTE none = 0;
  HRESULT hr = CallEngine([&] {
    return rpc::SCE_ProcessData(h, S(command), S(reader), 0, in.cbData, in.pbData ? in.pbData : &none, &reply.size,
                                &reply.bytes);
  });
  if (FAILED(hr)) return VLSC_FAIL("hr", hr);
  out.Set(reply.size, reply.bytes);
  return hr;
}

}  // namespace vlcardclient

using namespace vlcardclient;

VLSC_EXPORT HRESULT VLSCEnumReaders(ULONG* pnReadersCount, WCHAR** pszReaders) {
  return CardExport("VLSCEnumReaders", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    return EnumReadersLocked(scope, h, pnReadersCount, pszReaders);
  });
}

VLSC_EXPORT HRESULT VLSCGetReaderInfo(const WCHAR* szReader, VL_READERINFO* pReaderInfo) {
  return CardExport("VLSCGetReaderInfo", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    if (!pReaderInfo) return VLSC_FAIL("pReaderInfo", E_INVALIDARG);
    Reply reply;
    HRESULT hr =
        CallEngine([&] { return rpc::GetReaderInfo(h, S(szReader), pReaderInfo->ulVersion, &reply.size, &reply.bytes); });
    if (FAILED(hr)) return VLSC_FAIL("hr", hr);
    if (!reply.size || !reply.bytes) return VLSC_FAIL("Blob.cbData", SCARD_E_UNSUPPORTED_FEATURE);
    memcpy(pReaderInfo, reply.bytes, std::min<size_t>(reply.size, sizeof *pReaderInfo));
    _vlScope.Trace(0, "Type %x, Attrs %x", static_cast<unsigned>(pReaderInfo->Type),
                   static_cast<unsigned>(pReaderInfo->ulAttributes));
    return hr;
  });
}

VLSC_EXPORT HRESULT VLSCGetCardInfo(const WCHAR* szReader, BSTR* pbsCardName, VL_CARDINFO* pCardInfo) {
  // Checked before CardExport runs, with its own trace scope, so a null name pointer is rejected
  // without reaching the engine.
  if (!pbsCardName) {
    VL_TRACE_SCOPE("VLSCGetCardInfo");
    return VLSC_FAIL("pbsCardName", E_INVALIDARG);
  }
  return CardExport("VLSCGetCardInfo", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    return GetCardInfoLocked(scope, h, szReader, pbsCardName, pCardInfo);
  });
}

VLSC_EXPORT HRESULT VLSCGetData(const WCHAR* szDataName, const WCHAR* szReader, const WCHAR* szPIN, ULONG cbAlg,
                                BYTE** ppOutData, DWORD* pdwDataSize) {
  return CardExport("VLSCGetData", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    return GetDataLocked(scope, h, szDataName, szReader, szPIN, cbAlg, 0, ppOutData, pdwDataSize);
  });
}

VLSC_EXPORT HRESULT VLSCGetDataEx(const WCHAR* szDataName, const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype,
                                  ULONG cbOptions, BYTE** ppOutData, DWORD* pdwDataSize) {
  return CardExport("VLSCGetDataEx", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    // Here CSP comes first and PKCS11 second. The chosen subtype is passed in GetDataLocked's alg
    // slot, while cbOptions goes in its options slot.
    return WithMiddleware(scope, dwSubtype, VL_eCE_PKI_SubType_CSP, "Using CSP...",
                          "CSP failed with error %x, trying PKCS11...", [&](ULONG st) {
                            return GetDataLocked(scope, h, szDataName, szReader, szPIN, st, cbOptions, ppOutData,
                                                 pdwDataSize);
                          });
  });
}

VLSC_EXPORT HRESULT VLSCPutData(const WCHAR* szDataName, const WCHAR* szReader, const WCHAR* szPIN, ULONG cbAlg,
                                const BYTE* pData, DWORD dwDataSize) {
  return CardExport("VLSCPutData", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    // A null buffer is accepted only with size 0; the engine then receives the address of a local
    // zero byte with a length of 0.
    if (!pData && dwDataSize) return VLSC_FAIL("pData", E_INVALIDARG);
    const CHeapBlob copy(dwDataSize, pData);
    BYTE none = 0;
    return CallEngine([&] {
      return rpc::SCE_PutData(h, S(szReader), S(szPIN), cbAlg, copy.cbData, copy.pbData ? copy.pbData : &none,
                              S(szDataName));
    });
  });
}

VLSC_EXPORT HRESULT VLSCInitializeCardEx(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype) {
  return CardExport("VLSCInitializeCardEx", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    return InitializeCardLocked(scope, h, szReader, szPIN, dwSubtype);
  });
}

VLSC_EXPORT HRESULT VLSCInitializeCard(const WCHAR* szReader, const WCHAR* szPIN) {
  // Subtype 0 makes InitializeCardLocked use the two-middleware path only when the PIN is
  // non-empty.
  return VLSCInitializeCardEx(szReader, szPIN, 0);
}

VLSC_EXPORT HRESULT VLSCClearCard(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwCardAttr) {
  return CardExport("VLSCClearCard", [&](VLTraceNS::CTraceScope&, handle_t h) {
    return CallEngine([&] { return rpc::SCE_ClearCard(h, S(szReader), S(szPIN), dwCardAttr); });
  });
}

VLSC_EXPORT HRESULT VLSCIsCardInitialized(const WCHAR* szReader) {
  return CardExport("VLSCIsCardInitialized", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    // The record is zeroed and marked version 2 before the engine fills it; the card name is not
    // wanted, so null is passed.
    VL_CARDINFO info{};
    info.ulVersion = VL_CARDINFO_VERSION_2;
    HRESULT hr = GetCardInfoLocked(_vlScope, h, szReader, nullptr, &info);
    if (FAILED(hr)) return hr;
    switch (info.ulType) {
      case VL_eCE_Type_SmartCard: {
        BYTE* key = nullptr;
        DWORD size = 0;
        // Reading "PublicKey" with an empty PIN and algorithm 0 serves as the probe. The returned
        // block is freed whatever the result, and freeing null is harmless.
        hr = GetDataLocked(_vlScope, h, u"PublicKey", szReader, u"", 0, 0, &key, &size);
        CoTaskMemFree(key);
        if (SUCCEEDED(hr)) {
          _vlScope.Trace(0, "Smart Card initialized.");
          return S_OK;
        }
        // Only the two no-file results mean an uninitialised card. Any other failure, such as a
        // reader error, is returned as it is.
        if (hr == SCARD_E_NO_FILE || hr == SCARD_E_FILE_NOT_FOUND) {
          _vlScope.Trace(0, "Smart Card not initialized!");
          return VLSC_E_CARD_NOT_INITIALIZED;
        }
        return hr;
      }
      case VL_eCE_Type_Contactless:
      // Contactless and proximity cards are reported as initialised without asking the engine
      // anything more.
      case VL_eCE_Type_Proximity: return S_OK;
      default: return kNotSupported;
    }
  });
}

VLSC_EXPORT HRESULT VLSCEncrypt(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, const BYTE* pInData,
                                DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize) {
  return CardExport("VLSCEncrypt", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    if (!pInData) return VLSC_FAIL("pInData", E_INVALIDARG);
    if (!dwInDataSize) return VLSC_FAIL("dwInDataSize", E_INVALIDARG);
    if (!ppOutData) return VLSC_FAIL("ppOutData", E_INVALIDARG);
    if (!pdwOutDataSize) return VLSC_FAIL("pdwOutDataSize", E_INVALIDARG);
    // Encryption sends the caller's bytes as the raw payload, with no sequence wrapping. The
    // subtype is passed as given, with no fallback between middlewares.
    const CHeapBlob payload(dwInDataSize, pInData);
    return CryptCall(_vlScope, rpc::SCE_EncryptData, h, szReader, szPIN, dwSubtype, payload, ppOutData, pdwOutDataSize);
  });
}

VLSC_EXPORT HRESULT VLSCDecrypt(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, const BYTE* pInData,
                                DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize) {
  return CardExport("VLSCDecrypt", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    if (!pInData) return VLSC_FAIL("pInData", E_INVALIDARG);
    if (!dwInDataSize) return VLSC_FAIL("dwInDataSize", E_INVALIDARG);
    if (!ppOutData) return VLSC_FAIL("ppOutData", E_INVALIDARG);
    if (!pdwOutDataSize) return VLSC_FAIL("pdwOutDataSize", E_INVALIDARG);
    CVLAsnSequence seq;
    // Decryption wraps the data as [data blob, empty blob], unlike VLSCEncrypt's raw payload.
    seq.AddBlob(dwInDataSize, pInData).AddBlob(0, nullptr);
    CHeapBlob payload;
    if (FAILED(Payload(seq, payload))) return E_OUTOFMEMORY;
    return CryptCall(_vlScope, rpc::SCE_DecryptData, h, szReader, szPIN, dwSubtype, payload, ppOutData, pdwOutDataSize);
  });
}

VLSC_EXPORT HRESULT VLSCSignEx(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, DWORD dwHashAlg,
                               const BYTE* pInData, DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize) {
  return CardExport("VLSCSignEx", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    return SignLocked(scope, h, szReader, szPIN, dwSubtype, dwHashAlg, pInData, dwInDataSize, ppOutData, pdwOutDataSize);
  });
}

VLSC_EXPORT HRESULT VLSCSign(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, const BYTE* pInData,
                             DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize) {
  return CardExport("VLSCSign", [&](VLTraceNS::CTraceScope& scope, handle_t h) {
    // The same as VLSCSignEx with the hash fixed to SHA-256, so MD5 can never be selected through
    // this entry point.
    return SignLocked(scope, h, szReader, szPIN, dwSubtype, CALG_SHA_256, pInData, dwInDataSize, ppOutData,
                      pdwOutDataSize);
  });
}

// Always fails without contacting the engine; verification is available only through
// VLSCVerifySignatureEx.
VLSC_EXPORT HRESULT VLSCVerifySignature() { return SCARD_E_CARD_UNSUPPORTED; }

VLSC_EXPORT HRESULT VLSCVerifySignatureEx(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, DWORD dwHashAlg,
                                          const BYTE* pInData, DWORD dwInDataSize, const BYTE* pSignature,
                                          DWORD dwSignatureSize) {
  return CardExport("VLSCVerifySignatureEx", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    if (!pInData) return VLSC_FAIL("pInData", E_INVALIDARG);
    if (!dwInDataSize) return VLSC_FAIL("dwInDataSize", E_INVALIDARG);
    // A signature may be empty only when its size is 0; the payload is then [data, empty blob,
    // algorithm].
    if (!pSignature && dwSignatureSize) return VLSC_FAIL("pSignature", E_INVALIDARG);
    if (dwHashAlg == CALG_MD5) return VLSC_FAIL("dwHashAlg != CALG_MD5", NTE_BAD_ALGID);
    CVLAsnSequence seq;
    seq.AddBlob(dwInDataSize, pInData).AddBlob(dwSignatureSize, pSignature).AddULong(dwHashAlg);
    CHeapBlob payload;
    if (FAILED(Payload(seq, payload))) return E_OUTOFMEMORY;
    Reply reply;
    // Whatever the engine returns in the reply is discarded; the caller gets only the call's
    // HRESULT.
    return CallEngine([&] {
      return rpc::SCE_VerifyData(h, S(szReader), S(szPIN), dwSubtype, payload.cbData, payload.pbData, &reply.size,
                                 &reply.bytes);
    });
  });
}

VLSC_EXPORT HRESULT VLSCAddReaderProvider(const WCHAR* szProvider) {
  return CardExport("VLSCAddReaderProvider", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    if (!szProvider) return VLSC_FAIL("szProvider", E_INVALIDARG);
    HRESULT hr = CallEngine([&] { return rpc::SCE_AddReaderProvider(h, szProvider); });
    // The failure is traced with the engine's code, and that code is returned unchanged; any
    // success, including S_FALSE, is reported as S_OK.
    if (FAILED(hr))
      return VLSC_FAIL("_com_get_rpc_error( proxy_SCE_AddReaderProvider( ( *g_pClient ), szProvider ) )", hr);
    return S_OK;
  });
}
