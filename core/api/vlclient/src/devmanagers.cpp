// The managers of the readers: listing, information by level, parameters and the LED.
// Each learns its caller's session from the caller's token and asks the multiplexor for
// the readers of that session.
#include <algorithm>
#include <cstring>
#include <vector>

#include "managerframe.h"
#include "rpchost.h"
#include "vlclient/devices.h"
#include "vlcommon/asn.h"
#include "vlcommon/nameresult.h"
#include "vlinterfaces/authpolicy.h"
#include "vlinterfaces/multiplexor.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/text.h"

namespace vlclient {

namespace {

constexpr ULONG kTextSetLimit = 15;  // parameter 200: value bytes before the zero
constexpr ULONG kTextGetSize = 16;   // parameter 201: value bytes
constexpr ULONG kTextHead = VL_DEVICE_PARAMETER_HEAD + 4;  // head and value-size field

// The terminal session of the RPC caller, read while acting as the caller.
template <uint32_t Opnum>
ULONG CallerSession() {
  // The impersonation lasts until return, so the token read is the caller's and not the server's.
  CallerImpersonation<Opnum> as;
  vl::sec::TokenPtr token = vl::sec::ThreadToken();
  // Having no thread token while impersonating is answered as access denied.
  if (!token) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  return token->sessionId;
}

// A reader's parameters change it for the users of every session it serves: only the
// system account and administrators (the Administrators group of the caller's token, or
// the policy provider's IsAdmin) set them; anyone else gets 0x80070005.
void RequireParameterRight() {
  // The token is taken inside the block, so the impersonation ends before the policy provider is
  // created and asked.
  vl::sec::TokenPtr token;
  {
    CallerImpersonation<31> as;
    token = vl::sec::ThreadToken();
  }
  if (!token) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  // The system account and members of the token's Administrators group pass without asking the
  // policy provider.
  if (token->IsSystem() || token->IsAdministrator()) return;
  const std::u16string sid = vl::W(token->user.ToString());
  vl::ComPtr<IVLAuthenticationPolicyEx> policy;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&policy));
  // Only an exact S_OK from IsAdmin grants the right. S_FALSE, a failure or no provider all fall
  // through to the denial.
  if (SUCCEEDED(hr) && policy && policy->IsAdmin(sid.c_str(), VL_USER_NAME_SID) == S_OK) return;
  vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

// The reader of the caller's session; the multiplexor's failure when it does not know it.
template <uint32_t Opnum>
vl::ComPtr<IUnknown> CallerReader(const GUID& device) {
  const ULONG session = CallerSession<Opnum>();
  auto mux = HostInterface<IADMultiplexor>();
  vl::ComPtr<IUnknown> reader;
  // The lookup is keyed by the caller's session as well as the GUID. A success that yields no
  // object becomes E_POINTER.
  vl::ThrowIfFailed(mux->GetDevice(session, &device, reader.ReleaseAndGetAddressOf()));
  if (!reader) vl::ThrowHr(E_POINTER);
  return reader;
}

// The reader's interface Itf, null when it has none.
template <class Itf>
vl::ComPtr<Itf> Optional(IUnknown* reader) {
  vl::ComPtr<Itf> itf;
  // A failed QueryInterface resets the pointer, so nothing it may have written is kept.
  if (FAILED(reader->QueryInterface(vl::IidOf<Itf>(), reinterpret_cast<void**>(itf.ReleaseAndGetAddressOf()))))
    itf.Reset();
  return itf;
}

// The reader's interface Itf; E_POINTER when it has none.
template <class Itf>
vl::ComPtr<Itf> Required(IUnknown* reader) {
  vl::ComPtr<Itf> itf = Optional<Itf>(reader);
  if (!itf) vl::ThrowHr(E_POINTER);
  return itf;
}

template <class T>
void Append(std::vector<BYTE>& out, const T& value) {
  // The object's raw bytes are copied in host order, so the reply's layout is that of T in memory.
  const auto* p = reinterpret_cast<const BYTE*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// "MaxNumberOfFingerprints"; its failure is thrown.
LONG MaxFingerprints() {
  LONG value = 0;
  vl::ThrowIfFailed(HostInterface<IVLServerInfo>()->GetItemLong(u"MaxNumberOfFingerprints", &value));
  return value;
}

// The GUID_NULL finger mask of a fingerprint-token record; 0 for anything it cannot read.
ULONG MaskFromTokenRecord(VLTraceNS::CTraceScope& scope, const CRYPTOAPI_BLOB& record) {
  CVLAsnSequence seq;
  if (!record.pbData || !seq.Decode(&record)) {
    scope.Trace(0, "!!! cannot decode the token data");
    return 0;
  }
  uint32_t version = 0, count = 0;
  seq.ReadULong(version);
  if (version != 2) {
    scope.Trace(0, "!!! unknown version of data: %d", static_cast<int>(version));
    return 0;
  }
  seq.ReadULong(count);
  ULONG mask = 0;
  for (uint32_t i = 0; i < count; ++i) {
    CVLAsnSequence pair;
    // A pair that cannot be read ends the scan; a mask found before it is kept.
    if (!seq.ReadSequence(pair)) break;
    // The GUID starts as all ones, so a pair whose GUID cannot be read never matches GUID_NULL.
    GUID id = vl::GuidLiteral("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    uint32_t fingers = 0;
    pair.ReadGUID(id).ReadULong(fingers);
    // When several pairs carry GUID_NULL, the last one wins; with no such pair the mask stays 0.
    if (id == GUID_NULL) mask = fingers;
  }
  return mask;
}

// The enrolled fingers of the user on a reader without secure control, from the token
// manager's fingerprint token.
ULONG TokenFingerMask(VLTraceNS::CTraceScope& scope, const WCHAR* user, ULONG nameType) {
  const bool named = user && *user;
  CVLAsnSequence request;
  // The request is a sequence of the user name and the name type. With no name, an empty string
  // and 0 are sent.
  request.AddString(named ? user : u"").AddInt(named ? static_cast<int32_t>(nameType) : 0);
  CHeapBlob encoded;
  if (!request.Encode(encoded)) vl::ThrowHr(E_OUTOFMEMORY);
  auto tokens = HostInterface<IVLAuthTokenManager>();
  ComBlob answer;
  HRESULT hr = tokens->Passthrough(&VL_FINGERPRINT_TOKEN, VL_FPTOKEN_ENROLLED_FINGERS, &encoded, &answer);
  // Only S_OK is decoded; S_FALSE or any failure reports no enrolled fingers.
  return hr == S_OK ? MaskFromTokenRecord(scope, answer) : 0;
}

std::vector<BYTE> LevelReply(IUnknown* reader, const WCHAR* user, ULONG nameType, ULONG level) {
  VL_TRACE_SCOPE("Rpc::GetDeviceInfo reply");
  VLTraceNS::CTraceScope& scope = _vlScope;
  scope.Trace(0, "Level %d", static_cast<int>(level));
  std::vector<BYTE> out;
  switch (level) {
    case VL_DEVINFO_ENROLLED_FINGERS: {
      scope.Trace(0, "Getting information about enrolled fingers...");
      // The maximum is read first, so a failing server-info item fails this level before the
      // reader is asked.
      const LONG max = MaxFingerprints();
      ULONG mask = 0;
      if (auto secure = Optional<IADDeviceSecureControl>(reader)) {
        scope.Trace(0, "This is secure reader...");
        vl::ThrowIfFailed(secure->GetEnrolledFingers(user ? user : u"", nameType, &mask));
      } else {
        scope.Trace(0, "This is unsecure reader...");
        mask = TokenFingerMask(scope, user, nameType);
      }
      scope.Trace(0, "Mask is 0x%X", static_cast<unsigned>(mask));
      // The reply is 8 bytes: the 4-byte mask, then the 4-byte maximum.
      Append(out, mask);
      Append(out, max);
      break;
    }
    case VL_DEVINFO_CAPABILITIES: {
      // This is called only so that its failure is thrown; the value is not used.
      MaxFingerprints();
      // Without secure control the reply is this fixed set of eight ULONGs, with the fourth set to
      // 1. A secure reader fills all eight itself after the zeroing.
      ULONG caps[8] = {0, 0, 0, 1, 0, 0, 0, 0};
      if (auto secure = Optional<IADDeviceSecureControl>(reader)) {
        scope.Trace(0, "Secure reader.");
        std::memset(caps, 0, sizeof caps);
        vl::ThrowIfFailed(secure->GetCapabilities(caps));
      } else {
        scope.Trace(0, "Unsecure reader.");
      }
      Append(out, caps);
      break;
    }
    case VL_DEVINFO_FEATURES: {
      ULONG led = 0, power = 0;
      // LED support is 1 only when Reserved3 returns exactly S_OK.
      if (auto l = Optional<IADDeviceLEDControl>(reader)) led = l->Reserved3() == S_OK ? 1 : 0;
      if (auto p = Optional<IADDevicePowerControl>(reader)) {
        ULONG caps[2] = {0, 0};
        if (FAILED(p->GetCapabilities(caps))) caps[0] = caps[1] = 0;
        // Power support is 1 when either capability word is nonzero; a failed query counts as
        // none.
        power = caps[0] != 0 || caps[1] != 0 ? 1 : 0;
      }
      Append(out, led);
      Append(out, power);
      break;
    }
    case VL_DEVINFO_TEMPLATE_UPDATE: {
      BOOL needed = FALSE;
      if (auto secure = Optional<IADDeviceSecureControl2>(reader))
        vl::ThrowIfFailed(secure->IsTemplateUpdateNeeded(user ? user : u"", nameType, &needed));
      // Without the second secure interface the answer is 0.
      Append(out, static_cast<ULONG>(needed ? 1 : 0));
      break;
    }
    case VL_DEVINFO_VERSION: {
      VL_DEVICE_INFO info{};
      vl::ThrowIfFailed(Required<IADDevice2>(reader)->GetInfo(&info));
      const uint64_t v = info.ullIdentity;
      // Three 16-bit words are taken from bits 32–47, 16–31 and 0–15. For example,
      // 0x0000000100020003 gives 1, 2, 3; bits 48–63 are dropped.
      Append(out, static_cast<uint16_t>(v >> 32));
      Append(out, static_cast<uint16_t>(v >> 16));
      Append(out, static_cast<uint16_t>(v));
      break;
    }
    case VL_DEVINFO_INFO_EX: {
      VL_DEVICE_INFO_EX info{};
      vl::ThrowIfFailed(Required<IADDevice2>(reader)->GetInfoEx(&info));
      Append(out, info);
      break;
    }
    case VL_DEVINFO_IMAGE: {
      VL_DEVICE_INFO info{};
      vl::ThrowIfFailed(Required<IADDevice2>(reader)->GetInfo(&info));
      VL_DATA_FORMAT format{};
      vl::ThrowIfFailed(Required<IFPDeviceControl2>(reader)->GetDataFormat(&format));
      VL_DEVICE_IMAGE_INFO image{};
      image.dwFormat = format.Format;
      image.dwXResolution = format.XResolution;
      image.dwYResolution = format.YResolution;
      image.dwBitsPerPixel = format.BitsPerPixel;
      image.dwWidth = format.Width;
      image.dwHeight = format.Height;
      // dwInfoValue is copied from a fixed byte offset of the VL_DEVICE_INFO record, not from a
      // named member.
      std::memcpy(&image.dwInfoValue, reinterpret_cast<const BYTE*>(&info) + 456, sizeof image.dwInfoValue);
      Append(out, image);
      break;
    }
    // An unknown level gives an empty reply, and GetDeviceInfo still answers S_OK with size 0.
    default:
      break;
  }
  return out;
}

// A parameter record: head, then value bytes (zero-filled).
std::vector<BYTE> ParameterRecord(ULONG id, ULONG valueBytes) {
  // The bound uses kTextHead, so the head, the value and a possible 4-byte size field all fit in
  // the 32-bit size the head records.
  if (valueBytes > UINT32_MAX - kTextHead) vl::ThrowHr(E_INVALIDARG);
  std::vector<BYTE> rec(VL_DEVICE_PARAMETER_HEAD + valueBytes, 0);
  // The head records the size of the whole record, head included: a 20-byte value gives
  // VL_DEVICE_PARAMETER_HEAD + 20.
  VL_DEVICE_PARAMETER head{static_cast<uint32_t>(rec.size()), id};
  std::memcpy(rec.data(), &head, sizeof head);
  return rec;
}

// The record of parameters 200 and 201: head, value-size field (n + 4), n value bytes.
std::vector<BYTE> TextRecord(ULONG id, ULONG n) {
  std::vector<BYTE> rec = ParameterRecord(id, 4 + n);
  // The size field counts itself. For n = 16 the field holds 20, and the record is
  // VL_DEVICE_PARAMETER_HEAD + 20 bytes.
  const uint32_t field = n + 4;
  std::memcpy(rec.data() + VL_DEVICE_PARAMETER_HEAD, &field, sizeof field);
  return rec;
}

// This views the vector's bytes as the record head, so it is valid only until the vector is
// resized or replaced.
VL_DEVICE_PARAMETER* AsParameter(std::vector<BYTE>& rec) { return reinterpret_cast<VL_DEVICE_PARAMETER*>(rec.data()); }

error_status_t EnumerateDevices(handle_t, ULONG* count, GUID** devices) {
  *count = 0;
  *devices = nullptr;
  return ManagerFrame("Rpc::EnumerateDevices", [&]() -> HRESULT {
    // The count and the enumerator are both taken for the caller's session.
    const ULONG session = CallerSession<26>();
    auto mux = HostInterface<IADMultiplexor>();
    ULONG n = 0;
    vl::ThrowIfFailed(mux->GetDeviceCount(session, &n));
    // With no readers the answer is S_OK, count 0 and no array.
    if (n == 0) return S_OK;
    vl::ComPtr<IEnumGUID> readers;
    vl::ThrowIfFailed(mux->EnumerateDevices(session, readers.ReleaseAndGetAddressOf()));
    if (!readers) return S_OK;
    // The array is sized by the count read before enumerating.
    _auto_rpc_mem<GUID> array(static_cast<GUID*>(_rpc_allocator::Alloc(sizeof(GUID) * static_cast<size_t>(n))));
    if (!array) vl::ThrowHr(E_OUTOFMEMORY);
    ULONG filled = 0;
    while (filled < n) {
      ULONG fetched = 0;
      // Next is asked for one GUID at a time. A short or failing enumerator stops the fill, and
      // the count is what was fetched.
      if (readers->Next(1, &array[filled], &fetched) != S_OK || fetched != 1) break;
      ++filled;
    }
    // With nothing fetched the array is not handed out, so the caller gets count 0 and null.
    if (filled) {
      *devices = array.Release();
      *count = filled;
    }
    return S_OK;
  });
}

error_status_t GetDeviceInfo(handle_t, GUID device, const WCHAR* user, ULONG nameType, ULONG level, ULONG* size,
                             BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::GetDeviceInfo", [&]() -> HRESULT {
    vl::ComPtr<IUnknown> reader = CallerReader<27>(device);
    std::vector<BYTE> reply = LevelReply(reader.Get(), user, nameType, level);
    CRYPTOAPI_BLOB blob{static_cast<DWORD>(reply.size()), reply.data()};
    CopyOut(blob, size, bytes);
    return S_OK;
  });
}

error_status_t SetDeviceParameter(handle_t, GUID device, ULONG id, ULONG length, const BYTE* value) {
  return ManagerFrame("Rpc::SetDeviceParameter", [&]() -> HRESULT {
    // The right is checked before the reader is looked up, so an unprivileged caller gets access
    // denied even for an unknown reader.
    RequireParameterRight();
    auto control = Required<IFPDeviceControl3>(CallerReader<31>(device).Get());
    // A null value counts as empty, whatever length says.
    if (!value) length = 0;
    std::vector<BYTE> rec;
    if (id == VL_DEVPARAM_SET_TEXT) {
      // Text is cut at 15 bytes and a zero byte follows. Sending 20 bytes gives a field of 20 (16
      // + 4), copies 15 bytes, and leaves the 16th value byte zero.
      const ULONG n = std::min(length, kTextSetLimit);
      rec = TextRecord(id, n + 1);
      if (n) std::memcpy(rec.data() + kTextHead, value, n);
    } else {
      rec = ParameterRecord(id, length);
      // All other parameters carry the value bytes as given, at their full length.
      if (length) std::memcpy(VlParameterValue(AsParameter(rec)), value, length);
    }
    return control->SetParameter(AsParameter(rec));
  });
}

error_status_t GetDeviceParameter(handle_t, GUID device, ULONG id, ULONG length, BYTE* value) {
  return ManagerFrame("Rpc::GetDeviceParameter", [&]() -> HRESULT {
    auto control = Required<IFPDeviceControl3>(CallerReader<32>(device).Get());
    if (!value) length = 0;
    if (id == VL_DEVPARAM_GET_TEXT) {
      // The text is read into a fixed 16-byte value, whatever length the caller asked for.
      std::vector<BYTE> rec = TextRecord(id, kTextGetSize);
      HRESULT hr = control->GetParameter(AsParameter(rec));
      if (FAILED(hr)) return hr;
      // The reader's value-size field counts itself; never more than the record's bytes.
      uint32_t field = 0;
      std::memcpy(&field, rec.data() + VL_DEVICE_PARAMETER_HEAD, sizeof field);
      // n is capped by the reader's field, by 16 and by the caller's buffer. A field of 10 with a
      // 32-byte buffer copies 6 bytes; a field below 4 copies none.
      const ULONG n = std::min({field >= 4 ? field - 4 : 0u, kTextGetSize, length});
      if (n) std::memcpy(value, rec.data() + kTextHead, n);
      return hr;
    }
    std::vector<BYTE> rec = ParameterRecord(id, length);
    // The caller's bytes are sent in the record. On success, the same number of bytes from the
    // reader is copied back over them.
    if (length) std::memcpy(VlParameterValue(AsParameter(rec)), value, length);
    HRESULT hr = control->GetParameter(AsParameter(rec));
    if (SUCCEEDED(hr) && length) std::memcpy(value, VlParameterValue(AsParameter(rec)), length);
    return hr;
  });
}

error_status_t SetDeviceLED(handle_t, ULONG handle, ULONG status) {
  return ManagerFrame("Rpc::SetDeviceLED", [&]() -> HRESULT {
    // This is called only so that a caller without a token is refused. The session is not used;
    // the LED is set through the multiplexor by handle.
    CallerSession<54>();
    return HostInterface<IADMultiplexorControlLED>()->SetDeviceLED(handle, static_cast<LONG>(status));
  });
}

}  // namespace

void InstallDeviceManagers(rpc::Managers& m) {
  // These lines point the table's reader entries at the managers above.
  m.EnumerateDevices = &EnumerateDevices;
  m.GetDeviceInfo = &GetDeviceInfo;
  m.SetDeviceParameter = &SetDeviceParameter;
  m.GetDeviceParameter = &GetDeviceParameter;
  m.SetDeviceLED = &SetDeviceLED;
}

}  // namespace vlclient
