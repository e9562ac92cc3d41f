/*
 * Implements the fingerprint token's entry points on top of the host's verification component, the
 * local user database, each user's server credential interface and the device multiplexor's secure
 * readers. Input blobs are ASN sequences that DecodeInput decodes and that are then read field by
 * field in a fixed order. Outputs are CoTaskMem copies made by HandOut or CoTaskString, so the
 * receiver frees them. Finger-mask queries go through GetUserFPMask (the server first for a domain
 * user, then the local database) or IsUserEnrolled (the local database, then the secure readers of
 * the caller's session), and both end in EncodeFPMask. Deletions first pass CheckCallerMayChange,
 * then ask the server under ActingForCaller, then clear the local database and the readers.
 */
#include "fptoken.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "authenticateop.h"
#include "vlcommon/asn.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/payload.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/hostobject.h"
#include "vlfingerops/helpers/serverbyname.h"
#include "vlfingerops/helpers/sidtranslate.h"
#include "vlfingerops/helpers/usercredentials.h"
#include "vlinterfaces/multiplexor.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/token.h"

namespace vlfingerops {

namespace {

using vlfphelpers::HostInterface;

// Delete passes this as the session when it walks the secure readers, in place of the caller's own
// session.
constexpr ULONG kEverySession = 0xFFFFFFFF;

// "NetworkSupport" 0 or "StandaloneMode" nonzero: nothing involves a server.
bool LocalInstallation() {
  // The starting values, network 1 and standalone 0, are the ones for which the result is false,
  // so the installation counts as local only when a read changes one of them.
  LONG network = 1, standalone = 0;
  vlfphelpers::ReadPolicy(u"NetworkSupport", network);
  vlfphelpers::ReadPolicy(u"StandaloneMode", standalone);
  return network == 0 || standalone != 0;
}

// Either pointer may be null; each non-null one is reset, so an early failure leaves no stale size
// or buffer behind.
void ClearOut(ULONG* cb, BYTE** p) {
  if (cb) *cb = 0;
  if (p) *p = nullptr;
}

// A CoTaskMem copy of bytes into the outs (nothing when either is null).
HRESULT HandOut(const BYTE* data, DWORD cb, ULONG* cbOut, BYTE** out) {
  // Both outs are needed to hand anything out; with either one null the bytes are dropped and the
  // call still succeeds, so EncodeFPMask can serve callers that want only the result code.
  if (!cbOut || !out) return S_OK;
  ClearOut(cbOut, out);
  // Zero bytes leave the outs at 0 and null rather than allocating an empty block.
  if (!cb) return S_OK;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(cb));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, data, cb);
  *out = p;
  *cbOut = cb;
  return S_OK;
}

// Adds a terminating zero after the characters, so a 3-character view takes (3 + 1) * 2 = 8 bytes;
// returns null when the allocation fails, and the receiver frees the result with CoTaskMemFree.
WCHAR* CoTaskString(std::u16string_view s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  p[s.size()] = 0;
  return p;
}

// The user object of the local database.
HRESULT OpenUser(const WCHAR* user, vl::ComPtr<IUnknown>& object) {
  vl::ComPtr<IVLUsers> users;
  HRESULT hr = HostInterface(users);
  if (FAILED(hr)) return hr;
  // A success that yields no object becomes E_POINTER, so callers can use object after a SUCCEEDED
  // check.
  hr = users->GetUser(user, VL_USER_NAME_SID, object.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && !object) return E_POINTER;
  return hr;
}

HRESULT LocalMask(IUnknown* object, DWORD& mask) {
  mask = 0;
  vl::ComPtr<IVLUserFingerprints> fingers;
  // A user object without the fingerprint interface gives E_POINTER, with mask left at 0.
  if (FAILED(object->QueryInterface(IID_PPV_ARGS(&fingers))) || !fingers) return E_POINTER;
  return fingers->GetFingerMask(&mask);
}

// The user's server object; S_FALSE (server null) when the user has none.
HRESULT ServerByUserName(const WCHAR* user, DWORD nameType, vl::ComPtr<IUnknown>& server, FILETIME* time) {
  server = nullptr;
  HRESULT hr = vlfphelpers::GetServerByUserName(user, nameType, server.ReleaseAndGetAddressOf(), time);
  // Mapping a plain S_OK with no object to S_FALSE lets callers tell "no server" (anything but
  // S_OK) apart from a failure.
  if (hr == S_OK && !server) return S_FALSE;
  return hr;
}

HRESULT ServerCredentials(IUnknown* server, vl::ComPtr<IVLServerCredentials>& out) {
  if (FAILED(server->QueryInterface(IID_PPV_ARGS(&out))) || !out) return E_POINTER;
  return S_OK;
}

// Impersonates the RPC caller of the call in progress, when there is one, for the
// scope's life; otherwise the thread acts as itself (the token host's own calls).
class ActingForCaller {
 public:
  // CurrentCaller is non-null only while an RPC call is in progress; the impersonation exists only
  // then and lives in the optional until this object goes away.
  ActingForCaller() {
    if (vl::sec::CurrentCaller()) m_imp.emplace(nullptr, false);
  }

 private:
  std::optional<CCallerImpersonation> m_imp;
};

// The calling client's terminal session: the caller of the call in progress, else the
// thread or process.
ULONG CallerSession() {
  // Falls back from the RPC caller's token to the effective token; when neither is available the
  // session is 0.
  vl::sec::TokenPtr t = vl::sec::CurrentCaller();
  if (!t) t = vl::sec::EffectiveToken();
  return t ? t->sessionId : 0;
}

// Calls f on every secure reader of the session, at most as many as the multiplexor
// counts. Failures of the count and the enumeration are returned; readers that cannot
// be opened are passed over. f returns true to stop.
template <class F>
HRESULT ForEachSecureReader(ULONG session, F&& f) {
  vl::ComPtr<IADMultiplexor> mux;
  HRESULT hr = HostInterface(mux);
  if (FAILED(hr)) return hr;
  ULONG count = 0;
  hr = mux->GetDeviceCount(session, &count);
  // A zero count returns the count call's own success without enumerating any device.
  if (FAILED(hr) || count == 0) return hr;
  vl::ComPtr<IEnumGUID> devices;
  hr = mux->EnumerateDevices(session, devices.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // An enumeration that succeeds but gives no enumerator is treated as having no readers.
  if (!devices) return S_OK;
  for (ULONG i = 0; i < count; ++i) {
    GUID id{};
    ULONG fetched = 0;
    // The walk ends early when the enumerator runs dry before count devices, and it never visits
    // more than count devices even when the enumerator holds more.
    if (devices->Next(1, &id, &fetched) != S_OK || fetched != 1) break;
    vl::ComPtr<IUnknown> device;
    // Devices that cannot be opened, or that lack the secure-control interface, are skipped and
    // not reported.
    if (FAILED(mux->GetDevice(session, &id, device.ReleaseAndGetAddressOf())) || !device) continue;
    vl::ComPtr<IADDeviceSecureControl> secure;
    if (FAILED(device->QueryInterface(IID_PPV_ARGS(&secure))) || !secure) continue;
    if (f(secure.Get())) break;
  }
  // S_OK whether f stopped the walk early or some devices were skipped.
  return S_OK;
}

// A null or empty input, and any bytes that do not decode as a sequence, are all rejected with
// E_INVALIDARG.
HRESULT DecodeInput(ULONG cb, const BYTE* in, CVLAsnSequence& seq) {
  if (!cb || !in) return E_INVALIDARG;
  return seq.Decode(in, cb) ? S_OK : E_INVALIDARG;
}

}  // namespace

HRESULT CVLFpToken::FinalConstruct() {
  VL_TRACE_SCOPE("CVLFpToken::FinalConstruct");
  return S_OK;
}

void CVLFpToken::FinalRelease() { VL_TRACE_SCOPE("CVLFpToken::FinalRelease"); }

HRESULT CVLFpToken::GetTokenInfo(VLAuthTokenInfo* info) {
  VL_TRACE_SCOPE("CVLFpToken::GetTokenInfo");
  if (!info) return E_INVALIDARG;
  *info = VLAuthTokenInfo{};
  WCHAR* name = CoTaskString(kFpTokenName);
  WCHAR* preBoot = CoTaskString(kFpTokenPreBootName);
  if (!name || !preBoot) {
    CoTaskMemFree(name);
    CoTaskMemFree(preBoot);
    return E_OUTOFMEMORY;
  }
  info->tokenType = VL_FPTOKEN_TYPE;
  info->tokenName = name;
  info->tokenFlag = kFpTokenFlag;
  info->tokenCapability = kFpTokenCapability;
  info->preBootName = preBoot;
  return S_OK;
}

HRESULT CVLFpToken::Match(const WCHAR* userSid, ULONG cbIn, const BYTE* in, ULONG* cbOut1, BYTE** out1,
                          ULONG* cbOut2, BYTE** out2) {
  VL_TRACE_SCOPE("CVLFpToken::Match");
  if (!userSid || !cbIn || !in) return E_INVALIDARG;
  if (!cbOut1 || !out1 || !cbOut2 || !out2) return E_INVALIDARG;
  ClearOut(cbOut1, out1);
  ClearOut(cbOut2, out2);
  // The recursive lock is held through decoding, authentication and encoding, and it is released
  // when Match returns.
  std::lock_guard<std::recursive_mutex> lock(m_critsec);
  HRESULT hr = vl::Guard([&] {
    CVLAsnSequence seq;
    vl::ThrowIfFailed(DecodeInput(cbIn, in, seq));
    // Fewer than two values cannot carry the credential handle in the second position.
    if (seq.Count() < 2) vl::ThrowHr(E_INVALIDARG);
    uint32_t unused = 0, handle = 0;
    seq.ReadULong(unused).ReadULong(handle);
    vl::ComPtr<IVLAuthenticateOp> op;
    vl::ThrowIfFailed(HostInterface(op));
    int matched = 0;
    CRYPTOAPI_BLOB payload{};
    // When present, the payload is a CoTaskMem buffer that this call owns until it goes to out1,
    // which is why each failure path below frees it.
    HRESULT auth = op->Authenticate(handle, userSid, VL_USER_NAME_SID, &matched, &payload);
    if (FAILED(auth)) {
      CoTaskMemFree(payload.pbData);
      vl::ThrowHr(auth);
    }
    CVLAsnSequence result;
    // out2 carries SEQUENCE {1, matched}; a matched index of 3, for example, encodes as {1, 3}.
    result.AddULong(1).AddULong(static_cast<uint32_t>(matched));
    CHeapBlob enc;
    // An encoding failure is reported as E_OUTOFMEMORY.
    HRESULT copy = result.Encode(enc) ? HandOut(enc.pbData, enc.cbData, cbOut2, out2) : E_OUTOFMEMORY;
    if (FAILED(copy)) {
      CoTaskMemFree(payload.pbData);
      vl::ThrowHr(copy);
    }
    *cbOut1 = payload.pbData ? payload.cbData : 0;
    *out1 = payload.pbData;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::IsEnrolled(const WCHAR* userSid, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFpToken::IsEnrolled");
  _vlScope.TraceW(0, "user: %ls", userSid ? userSid : u"");
  if (!userSid) return E_INVALIDARG;
  // Without outs only the enrolment result is wanted: the local database and the readers are
  // asked, never the server.
  if (!cbOut || !out) return IsUserEnrolled(userSid, nullptr, nullptr);
  ClearOut(cbOut, out);
  HRESULT hr;
  // A local installation or local-only storage checks the local database and the secure readers;
  // otherwise GetUserFPMask is used, which tries the server first, returns S_OK for any nonzero
  // mask and does not apply the MinNumberOfFingerprints check.
  if (LocalInstallation()) {
    _vlScope.Trace(0, "This is all local installation...");
    hr = IsUserEnrolled(userSid, cbOut, out);
  } else if (CVLAuthenticateOp::GetStorageMode() == VL_STORAGE_LOCAL_ONLY) {
    _vlScope.Trace(0, "This is server installation but use of server storage disabled");
    hr = IsUserEnrolled(userSid, cbOut, out);
  } else {
    hr = GetUserFPMask(userSid, cbOut, out);
  }
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::IsUserEnrolled(const WCHAR* user, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFpToken::IsUserEnrolled");
  vl::ComPtr<IUnknown> object;
  HRESULT hr = OpenUser(user, object);
  if (FAILED(hr)) return hr;
  DWORD mask = 0;
  hr = LocalMask(object.Get(), mask);
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "fp mask in local db: 0x%x", static_cast<unsigned>(mask));
  // The readers are consulted only when the local database records no finger.
  if (mask == 0) {
    // The secure readers of the caller's session keep their fingers inside the device.
    const ULONG session = CallerSession();
    // The first reader that answers with a nonzero mask supplies it and stops the walk; a reader
    // that fails is skipped, and a zero answer keeps the walk going.
    HRESULT readers = ForEachSecureReader(session, [&](IADDeviceSecureControl* reader) {
      DWORD m = 0;
      if (FAILED(reader->GetEnrolledFingers(user, VL_USER_NAME_SID, reinterpret_cast<ULONG*>(&m)))) return false;
      mask = m;
      return m != 0;
    });
    // Reader failures are only traced; mask stays 0 and the result below is S_FALSE.
    if (FAILED(readers)) _vlScope.TraceResult("secure readers", readers);
    _vlScope.Trace(0, "fp mask on secure readers of session %u: 0x%x", static_cast<unsigned>(session),
                   static_cast<unsigned>(mask));
    if (mask == 0) return S_FALSE;
  }
  // The mask is nonzero here, so EncodeFPMask's S_FALSE cannot occur; encoding happens only when
  // both outs are given.
  if (cbOut && out) {
    hr = EncodeFPMask(mask, cbOut, out);
    if (FAILED(hr)) return hr;
  }
  // The result follows the minimum-finger policy, not the encoding: mask 0x3 with a minimum of 4
  // hands out the mask yet returns S_FALSE.
  return CheckFPMask(mask);
}

HRESULT CVLFpToken::CheckFPMask(DWORD mask) {
  VL_TRACE_SCOPE("CVLFpToken::CheckFPMask");
  // The minimum starts at 0, so a single finger is enough unless the policy read raises it.
  LONG minimum = 0;
  vlfphelpers::ReadPolicy(u"MinNumberOfFingerprints", minimum);
  // Bits above 9 are ignored: mask 0x403 becomes 0x003, which counts 2 fingers.
  const int count = std::popcount(mask & kAllFingers);
  _vlScope.Trace(0, "fingers %d, minimum %d", count, static_cast<int>(minimum));
  // A mask without any of fingers 0 to 9 names no enrolled finger.
  return count == 0 || count < minimum ? S_FALSE : S_OK;
}

HRESULT CVLFpToken::EncodeFPMask(DWORD mask, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFpToken::EncodeFPMask");
  HRESULT hr = vl::Guard([&] {
    CVLAsnSequence seq;
    // The field order is record version 2, then 1, then a zero GUID, then the mask; mask 0x5, for
    // example, encodes as {2, 1, zero GUID, 5}.
    seq.AddULong(kFpMaskRecordVersion).AddULong(1).AddGuid(GUID{}).AddULong(mask);
    CHeapBlob enc;
    if (!seq.Encode(enc)) vl::ThrowHr(E_OUTOFMEMORY);
    vl::ThrowIfFailed(HandOut(enc.pbData, enc.cbData, cbOut, out));
  });
  if (FAILED(hr)) return hr;
  // A zero mask is still encoded and handed out before S_FALSE is returned.
  return mask == 0 ? S_FALSE : S_OK;
}

HRESULT CVLFpToken::GetUserFPMask(const WCHAR* user, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFpToken::GetUserFPMask");
  // Only a non-local user with server storage allowed asks the server. A failure falls back to the
  // local database. An S_FALSE from the server (no server, or an unknown reply version) counts as
  // success and is returned as is, with nothing handed out.
  if (!CVLAuthenticateOp::IsLocalUser(user, VL_USER_NAME_SID) &&
      CVLAuthenticateOp::GetStorageMode() != VL_STORAGE_LOCAL_ONLY) {
    HRESULT hr = GetFpmaskFromServer(user, cbOut, out);
    if (SUCCEEDED(hr)) {
      _vlScope.Trace(0, "Got up-to-date info from Mk Server!!!");
      return hr;
    }
    _vlScope.TraceResult("server", hr);
  }
  vl::ComPtr<IUnknown> object;
  HRESULT hr = OpenUser(user, object);
  if (FAILED(hr)) return hr;
  DWORD mask = 0;
  hr = LocalMask(object.Get(), mask);
  if (FAILED(hr)) return hr;
  _vlScope.Trace(0, "fp mask in local db: 0x%x", static_cast<unsigned>(mask));
  // Unlike IsUserEnrolled, this path neither consults the readers nor applies the minimum.
  return EncodeFPMask(mask, cbOut, out);
}

HRESULT CVLFpToken::GetFpmaskFromServer(const WCHAR* user, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFpToken::GetFpmaskFromServer");
  vl::ComPtr<IUnknown> server;
  HRESULT hr = ServerByUserName(user, VL_USER_NAME_SID, server, nullptr);
  if (FAILED(hr)) return hr;
  // A user with no server gives S_FALSE, not a failure.
  if (hr != S_OK) return S_FALSE;
  _vlScope.Trace(0, "domain user");
  vl::ComPtr<IVLServerCredentials> credentials;
  hr = ServerCredentials(server.Get(), credentials);
  if (FAILED(hr)) return hr;
  CComBlob reply;
  hr = credentials->Query(&VL_FP_CREDENTIAL_TYPE, user, VL_USER_NAME_SID, &reply);
  if (FAILED(hr)) return hr;
  CVLAsnSequence seq;
  uint32_t version = 0, mask = 0;
  // An empty reply, or one that fails to decode, leaves version at 0 and is rejected below as an
  // unknown version.
  if (reply.pbData && reply.cbData && seq.Decode(reply.pbData, reply.cbData)) seq.ReadULong(version);
  if (version != kFpMaskServerVersion) {
    _vlScope.Trace(0, "!!! unknown version of server data: %d", static_cast<int>(version));
    return S_FALSE;
  }
  // In the reply the mask follows the version, as {1, mask}.
  seq.ReadULong(mask);
  _vlScope.Trace(0, "FP mask from server: 0x%X", static_cast<unsigned>(mask));
  return EncodeFPMask(mask, cbOut, out);
}

HRESULT CVLFpToken::IsEnrollmentAllowed(ULONG cbIn, const BYTE* in) {
  VL_TRACE_SCOPE("CVLFpToken::IsEnrollmentAllowed");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // In a local installation the answer is S_FALSE once the user database check succeeds, and the
    // input is not read at all.
    if (LocalInstallation()) {
      vl::ComPtr<IVLUsers> users;
      vl::ThrowIfFailed(HostInterface(users));
      vl::ThrowIfFailed(users->CheckDatabase(u"", 0));
      return S_FALSE;
    }
    CVLAsnSequence seq;
    vl::ThrowIfFailed(DecodeInput(cbIn, in, seq));
    // The input is {user name, name type, optional data blob}; the blob goes to the server
    // together with the question.
    if (seq.Count() < 2) return E_INVALIDARG;
    std::u16string user;
    uint32_t nameType = 0;
    seq.ReadString(user).ReadULong(nameType);
    CHeapBlob data;
    if (seq.Count() > 2) seq.ReadBlob(data);
    _vlScope.TraceW(0, "User name %ls", user.c_str());
    if (user.empty()) return E_INVALIDARG;
    // For local users and for local-only storage no server decides, and the result is S_FALSE.
    if (CVLAuthenticateOp::IsLocalUser(user.c_str(), nameType) ||
        CVLAuthenticateOp::GetStorageMode() == VL_STORAGE_LOCAL_ONLY)
      return S_FALSE;
    vl::ComPtr<IUnknown> server;
    HRESULT found = ServerByUserName(user.c_str(), nameType, server, nullptr);
    if (FAILED(found)) return found;
    // A domain user with no server is refused rather than allowed.
    if (found != S_OK) return E_ACCESSDENIED;
    _vlScope.Trace(0, "domain user");
    vl::ComPtr<IVLServerCredentials> credentials;
    vl::ThrowIfFailed(ServerCredentials(server.Get(), credentials));
    CRYPTOAPI_BLOB blob{data.cbData, data.pbData};
    HRESULT may;
    {
      ActingForCaller acting;
      may = credentials->MayEnroll(&VL_FP_CREDENTIAL_TYPE, user.c_str(), nameType, &blob);
    }
    _vlScope.Trace(0, "server answer 0x%X", static_cast<unsigned>(may));
    // Only an exact S_OK allows enrolment; an S_FALSE or any failure from the server becomes
    // E_ACCESSDENIED.
    return may == S_OK ? S_OK : E_ACCESSDENIED;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::PassthroughAction(ULONG command, ULONG cbIn, const BYTE* in, ULONG* cbOut, BYTE** out) {
  VL_TRACE_SCOPE("CVLFpToken::PassthroughAction");
  _vlScope.Trace(0, "command %u", static_cast<unsigned>(command));
  // Enrolment-permission requests skip ClearOut and never touch the outs.
  if (command == VL_FPTOKEN_ENROLLMENT_ALLOWED) return IsEnrollmentAllowed(cbIn, in);
  // Every command other than these two is answered with E_NOTIMPL.
  if (command != VL_FPTOKEN_FINGER_MASK) return E_NOTIMPL;
  ClearOut(cbOut, out);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLAsnSequence seq;
    vl::ThrowIfFailed(DecodeInput(cbIn, in, seq));
    if (seq.Count() < 2) return E_INVALIDARG;
    std::u16string user;
    uint32_t nameType = 0;
    seq.ReadString(user).ReadULong(nameType);
    _vlScope.TraceW(0, "User %ls, Type %d", user.c_str(), static_cast<int>(nameType));
    if (user.empty()) return E_INVALIDARG;
    std::u16string sid;
    // The name is turned into a SID first, because GetUserFPMask looks users up by SID; a failed
    // translation fails the command.
    vl::ThrowIfFailed(vlfphelpers::TranslateToSID(user.c_str(), nameType, sid));
    _vlScope.TraceW(0, "SID %ls", sid.c_str());
    // The installation mode is not checked here; GetUserFPMask decides only by the user's locality
    // and the storage mode.
    return GetUserFPMask(sid.c_str(), cbOut, out);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::CheckCallerMayChange(const WCHAR* userSid) {
  VL_TRACE_SCOPE("CVLFpToken::CheckCallerMayChange");
  vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
  if (!caller) caller = vl::sec::EffectiveToken();
  if (!caller) return E_ACCESSDENIED;
  // The system account and administrators may change any user's enrolment.
  if (caller->IsSystem() || caller->IsAdministrator()) return S_OK;
  // A null SID, or one that cannot be parsed, matches no caller, so then only the system account
  // or an administrator passes.
  std::optional<vl::sec::Sid> sid = vl::sec::Sid::Parse(std::u16string_view(userSid ? userSid : u""));
  if (sid && caller->user == *sid) return S_OK;
  _vlScope.TraceW(0, "caller %ls may not change the fingers of %ls", caller->user.ToWString().c_str(),
                  userSid ? userSid : u"");
  return E_ACCESSDENIED;
}

HRESULT CVLFpToken::Delete(const WCHAR* userSid) {
  VL_TRACE_SCOPE("CVLFpToken::Delete");
  if (!userSid || !*userSid) return E_INVALIDARG;
  HRESULT hr = CheckCallerMayChange(userSid);
  if (FAILED(hr)) return hr;
  hr = vl::Guard([&] {
    vl::ComPtr<IUnknown> object;
    vl::ThrowIfFailed(OpenUser(userSid, object));
    // The server is asked to delete first, and only in a server installation for an account of
    // server or server-cached kind; a server failure aborts before anything local is removed.
    if (!LocalInstallation()) {
      vl::ComPtr<IVLUserAccount> account;
      if (FAILED(object->QueryInterface(IID_PPV_ARGS(&account))) || !account) vl::ThrowHr(E_POINTER);
      VL_USER_ACCOUNT_RECORD record{};
      HRESULT got = account->GetAccount(&record);
      // The kind is read before the record is freed, and the record is freed before its result is
      // checked, so it is released on both paths.
      const DWORD kind = record.userKind;
      VlFreeUserAccountRecord(record);
      vl::ThrowIfFailed(got);
      if (kind == VL_USER_KIND_SERVER || kind == VL_USER_KIND_SERVER_CACHED) {
        vl::ComPtr<IUnknown> server;
        HRESULT found = ServerByUserName(userSid, VL_USER_NAME_SID, server, nullptr);
        vl::ThrowIfFailed(found);
        // Here a user without a server is an error, unlike in the other server lookups.
        if (!server) vl::ThrowHr(E_POINTER);
        vl::ComPtr<IVLServerCredentials> credentials;
        vl::ThrowIfFailed(ServerCredentials(server.Get(), credentials));
        CRYPTOAPI_BLOB empty{};
        HRESULT deleted;
        {
          ActingForCaller acting;
          deleted = credentials->Delete(&VL_FP_CREDENTIAL_TYPE, userSid, VL_USER_NAME_SID, &empty);
        }
        _vlScope.Trace(0, "server delete 0x%X", static_cast<unsigned>(deleted));
        vl::ThrowIfFailed(deleted);
      }
    }
    vl::ComPtr<IVLUserFingerprints> fingers;
    // Local fingerprints are dropped only when the interface is present, and the drop's result is
    // ignored.
    if (SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(&fingers))) && fingers) fingers->DropFingerprints();
    // Each reader reached is asked to remove all ten fingers (mask 0x3FF); a reader's failure is
    // only traced, and because the lambda always returns false the walk goes on.
    vl::ThrowIfFailed(ForEachSecureReader(kEverySession, [&](IADDeviceSecureControl* reader) {
      HRESULT removed = reader->RemoveEnrolledFingers(userSid, VL_USER_NAME_SID, kAllFingers);
      if (FAILED(removed))
        _vlScope.Trace(0, "removing fingers from secure reader failed with error: 0x%x", static_cast<unsigned>(removed));
      return false;
    }));
    _vlScope.Trace(0, "Deleted from readers");
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::DeleteEx(const WCHAR* userSid, ULONG cbData, const BYTE* data) {
  VL_TRACE_SCOPE("CVLFpToken::DeleteEx");
  if (!userSid || !*userSid) return E_INVALIDARG;
  // A nonzero size with no bytes is refused; a zero size means there is no data, whatever the
  // pointer holds.
  if (cbData && !data) return E_INVALIDARG;
  HRESULT hr = CheckCallerMayChange(userSid);
  if (FAILED(hr)) return hr;
  hr = vl::Guard([&]() -> HRESULT {
    CHeapBlob copy;
    if (cbData) copy.Set(cbData, data);
    vl::ComPtr<IVLNameTranslator2> names;
    vl::ThrowIfFailed(HostInterface(names));
    // For a local user only the local cache is cleared, and the call reports S_FALSE.
    if (names->IsLocal(userSid, VL_USER_NAME_SID) == S_OK) {
      ClearLocalCache(userSid);
      return S_FALSE;
    }
    CRYPTOAPI_BLOB blob{copy.cbData, copy.pbData};
    // The local cache is cleared only after the server deletion succeeds (S_FALSE included), so a
    // failed server deletion leaves the local fingerprints in place; the clearing's own result is
    // not returned.
    HRESULT removed = removeTokenFromServer(VL_FP_CREDENTIAL_TYPE, userSid, cbData ? &blob : nullptr);
    if (SUCCEEDED(removed)) ClearLocalCache(userSid);
    return removed;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::removeTokenFromServer(const GUID& credentialType, const WCHAR* user, const CRYPTOAPI_BLOB* data) {
  VL_TRACE_SCOPE("CVLFpToken::removeTokenFromServer");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLNameResult names;
    // A nonzero result from TranslateFromSID ends the call with S_FALSE before any server is
    // sought.
    if (vlfphelpers::TranslateFromSID(user, names) != 0) {
      _vlScope.Trace(0, "local user, nothing to delete on a server");
      return S_FALSE;
    }
    vl::ComPtr<IUnknown> server;
    FILETIME time{};
    // time receives a value from the server lookup and is passed on into the credential built
    // below.
    HRESULT found = ServerByUserName(user, VL_USER_NAME_SID, server, &time);
    // Any result other than S_OK, failures included, becomes S_FALSE: nothing is deleted, but the
    // call does not fail.
    if (found != S_OK) {
      _vlScope.Trace(0, "cannot delete data from server, error 0x%08x, return S_FALSE", static_cast<unsigned>(found));
      return S_FALSE;
    }
    CHeapBlob credential;
    // Without data the credential stays empty, and an empty blob is what reaches the server's
    // Delete.
    if (data && data->cbData && data->pbData) {
      // An empty message: no bytes, but a message all the same.
      static BYTE none = 0;
      CRYPTOAPI_BLOB message{0, &none};
      vl::ThrowIfFailed(
          ::CreateUserCredentials(user, VL_USER_NAME_SID, &message, data, &time, credential));
    }
    vl::ComPtr<IVLServerCredentials> credentials;
    vl::ThrowIfFailed(ServerCredentials(server.Get(), credentials));
    CRYPTOAPI_BLOB blob{credential.cbData, credential.pbData};
    HRESULT deleted;
    {
      ActingForCaller acting;
      // The credential type given by the caller is used, not always the fingerprint type.
      deleted = credentials->Delete(&credentialType, user, VL_USER_NAME_SID, &blob);
    }
    if (deleted == S_OK)
      _vlScope.Trace(0, "data deleted from server");
    else
      _vlScope.Trace(0, "cannot delete data from server, error 0x%08x", static_cast<unsigned>(deleted));
    // The server's own result is returned, including S_FALSE or a failure.
    return deleted;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLFpToken::ClearLocalCache(const WCHAR* userSid) {
  VL_TRACE_SCOPE("CVLFpToken::ClearLocalCache");
  if (!userSid || !*userSid) return E_INVALIDARG;
  // When reached from DeleteEx, the access check runs a second time here.
  HRESULT hr = CheckCallerMayChange(userSid);
  if (FAILED(hr)) return hr;
  vl::ComPtr<IUnknown> object;
  hr = OpenUser(userSid, object);
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLUserFingerprints> fingers;
  if (FAILED(object->QueryInterface(IID_PPV_ARGS(&fingers))) || !fingers) return E_POINTER;
  // Only the local database copy is dropped; servers and secure readers are left untouched.
  return fingers->DropFingerprints();
}

}  // namespace vlfingerops
