// The client exports of authentication domains, one-time passwords and full-volume-
// encryption settings.
#include <cstring>
#include <string>
#include <vector>

#include "rpcclient.h"
#include "vlclient/domains.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/asn.h"
#include "vlplatform/error.h"

#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

// The names of a reply (a sequence of strings) as one block: count pointers, then the
// strings, each pointer at its string. The size is checked against overflow; the count
// is that of the elements the reply holds.
HRESULT NameList(const Reply& reply, ULONG* count, WCHAR*** list) {
  // An empty reply is S_OK, with count 0 and a null list.
  if (!reply.bytes || !reply.size) return S_OK;
  CVLAsnSequence seq;
  if (!seq.Decode(reply.bytes, reply.size)) return NTE_BAD_DATA;
  std::vector<std::u16string> names;
  names.reserve(seq.Count());
  size_t total = 0;
  // The pointer array's bytes start the total; each string then adds its characters plus a
  // terminator.
  if (__builtin_mul_overflow(size_t{seq.Count()}, sizeof(WCHAR*), &total)) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < seq.Count(); ++i) {
    CVLWStrBlob text;
    // One element that is not a string fails the whole list with NTE_BAD_DATA, and nothing is
    // handed out.
    if (!text.DecodeFrom(seq.Item(i))) return NTE_BAD_DATA;
    names.push_back(text.Value());
    text.Free(true);
    size_t cb = 0;
    // On a 64-bit build, the names ab and c give 2 × 8 pointer bytes plus (3 + 2) × 2 text bytes,
    // 26 bytes in all.
    if (__builtin_add_overflow(names.back().size(), size_t{1}, &cb) || __builtin_mul_overflow(cb, sizeof(WCHAR), &cb) ||
        __builtin_add_overflow(total, cb, &total))
      return E_OUTOFMEMORY;
  }
  if (names.empty()) return S_OK;
  // One allocation holds both the pointers and the text, so the caller releases the whole list
  // with a single free.
  auto* block = static_cast<BYTE*>(_vlfp_allocator::Alloc(total));
  if (!block) return E_OUTOFMEMORY;
  // The zeroing gives each string its terminator, since only the characters are copied.
  std::memset(block, 0, total);
  auto** pointers = reinterpret_cast<WCHAR**>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + names.size() * sizeof(WCHAR*));
  for (size_t i = 0; i < names.size(); ++i) {
    pointers[i] = text;
    std::memcpy(text, names[i].data(), names[i].size() * sizeof(WCHAR));
    text += names[i].size() + 1;
  }
  *list = pointers;
  *count = static_cast<ULONG>(names.size());
  return S_OK;
}

// A string the server sent: the caller's on success, wiped and freed otherwise.
HRESULT HandSecret(HRESULT hr, WCHAR* received, WCHAR** out) {
  if (SUCCEEDED(hr))
    *out = received;
  else
    _vlfp_allocator::Free(received, true);
  return hr;
}

const WCHAR* Text(const WCHAR* s) { return s ? s : u""; }

}  // namespace

}  // namespace vlclient

using namespace vlclient;

VLCLIENT_EXPORT HRESULT VLFPAuthDomainEnum(ULONG* count, WCHAR*** names) {
  if (!count || !names) return E_INVALIDARG;
  *count = 0;
  *names = nullptr;
  return CallExport("VLFPAuthDomainEnum", true, [&](handle_t h) -> HRESULT {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::DomainsEnum(h, &reply.size, &reply.bytes));
    if (FAILED(hr)) return hr;
    HRESULT built = NameList(reply, count, names);
    // A failure to build the list wins; otherwise the server's own success code is returned.
    return FAILED(built) ? built : hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPAuthDomainEnumUsers(const WCHAR* domain, ULONG* count, WCHAR*** users) {
  if (!count || !users) return E_INVALIDARG;
  *count = 0;
  *users = nullptr;
  return CallExport("VLFPAuthDomainEnumUsers", true, [&](handle_t h) -> HRESULT {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::DomainEnumUsers(h, Text(domain), &reply.size, &reply.bytes));
    if (FAILED(hr)) return hr;
    HRESULT built = NameList(reply, count, users);
    return FAILED(built) ? built : hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPAuthDomainGetInfo(const WCHAR* domain, ULONG level, void** info) {
  if (!info) return E_INVALIDARG;
  *info = nullptr;
  return CallExport("VLFPAuthDomainGetInfo", true, [&](handle_t h) -> HRESULT {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::DomainGetInfo(h, Text(domain), level, &reply.size, &reply.bytes));
    // The reply block itself is the caller's: the state at level 0, nothing otherwise.
    if (SUCCEEDED(hr) && level == 0 && reply.bytes && reply.size >= sizeof(DWORD)) {
      *info = reply.bytes;
      // The reply is cleared so it no longer refers to the block now owned by the caller.
      reply.bytes = nullptr;
      reply.size = 0;
    }
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPAuthDomainSetInfo(const WCHAR* domain, ULONG level, const void* info, WCHAR** message) {
  if (message) *message = nullptr;
  return CallExport("VLFPAuthDomainSetInfo", true, [&](handle_t) {
    // The procedure goes out on the binding that OnOwnBinding supplies; the handle from CallExport
    // is not used.
    return OnOwnBinding([&](handle_t h) {
      // 4 bytes of state at level 0, none at any other level (an in array is never null).
      static const BYTE kNone[1] = {0};
      // Level 0 with null info sends no bytes, which the manager refuses with E_INVALIDARG.
      const bool withState = level == 0 && info;
      WCHAR* received = nullptr;
      HRESULT hr = rpc::HResultFromWire(rpc::DomainSetInfo(h, Text(domain), level, withState ? sizeof(DWORD) : 0,
                                                           withState ? static_cast<const BYTE*>(info) : kNone,
                                                           &received));
      // The server's message goes to the caller when asked for; otherwise it is freed here.
      if (message)
        *message = received;
      else
        _vlfp_allocator::Free(received);
      return hr;
    });
  });
}

namespace {

HRESULT SetUser(const char* name, const WCHAR* domain, const WCHAR* user, ULONG nameType, ULONG operation) {
  return CallExport(name, true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      // A null domain or user is sent as an empty string. Operation 0 adds and 1 deletes; the
      // manager does nothing for any other value.
      return rpc::HResultFromWire(rpc::DomainSetUser(h, Text(domain), Text(user), nameType, operation));
    });
  });
}

}  // namespace

VLCLIENT_EXPORT HRESULT VLFPAuthDomainAddUser(const WCHAR* domain, const WCHAR* user, ULONG nameType) {
  return SetUser("VLFPAuthDomainAddUser", domain, user, nameType, 0);
}

VLCLIENT_EXPORT HRESULT VLFPAuthDomainDeleteUser(const WCHAR* domain, const WCHAR* user, ULONG nameType) {
  return SetUser("VLFPAuthDomainDeleteUser", domain, user, nameType, 1);
}

VLCLIENT_EXPORT HRESULT VLFPEnrollOTP(ULONG handle, const WCHAR* request, WCHAR** result) {
  // Handle 0 is refused here without a call. The manager looks the handle up among the open
  // authentication contexts.
  if (handle == 0 || !result) return E_INVALIDARG;
  *result = nullptr;
  return CallExport("VLFPEnrollOTP", true, [&](handle_t h) {
    WCHAR* received = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::EnrollOTP(h, handle, Text(request), &received));
    return HandSecret(hr, received, result);
  });
}

VLCLIENT_EXPORT HRESULT VLFPDeleteOTP(ULONG handle, const WCHAR* request) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport("VLFPDeleteOTP", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::DeleteOTP(h, handle, Text(request))); });
}

VLCLIENT_EXPORT HRESULT VLFPGetOTP(ULONG handle, const WCHAR* request, WCHAR** password) {
  if (handle == 0 || !password) return E_INVALIDARG;
  *password = nullptr;
  return CallExport("VLFPGetOTP", true, [&](handle_t h) {
    WCHAR* received = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::GetOTP(h, handle, Text(request), &received));
    return HandSecret(hr, received, password);
  });
}

VLCLIENT_EXPORT HRESULT VLFPIsOTPRegistered() {
  // The manager turns any success from the component, S_FALSE included, into S_OK.
  return CallExport("VLFPIsOTPRegistered", true, [&](handle_t h) { return rpc::HResultFromWire(rpc::IsOTPRegistered(h)); });
}

VLCLIENT_EXPORT HRESULT VLFPGetOTPApplicationName(WCHAR** name) {
  if (!name) return E_INVALIDARG;
  *name = nullptr;
  return CallExport("VLFPGetOTPApplicationName", true, [&](handle_t h) {
    WCHAR* received = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::GetOTPApplicationName(h, &received));
    return HandSecret(hr, received, name);
  });
}

VLCLIENT_EXPORT HRESULT VLFPFVEGet(ULONG setting, WCHAR** value) {
  if (!value) return E_INVALIDARG;
  *value = nullptr;
  return CallExport("VLFPFVEGet", true, [&](handle_t h) {
    WCHAR* received = nullptr;
    // Settings 0 and 1 can be read and 2 and 3 written. Any other number is answered with
    // ERROR_NOT_SUPPORTED as an HRESULT.
    HRESULT hr = rpc::HResultFromWire(rpc::FVEGet(h, setting, &received));
    return HandSecret(hr, received, value);
  });
}

VLCLIENT_EXPORT HRESULT VLFPFVESet(ULONG setting, const WCHAR* value) {
  return CallExport("VLFPFVESet", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::FVESet(h, setting, Text(value))); });
}

VLCLIENT_EXPORT HRESULT VLFPFVEGetMasterKey(CRYPTOAPI_BLOB* key) {
  if (!key) return E_INVALIDARG;
  key->cbData = 0;
  key->pbData = nullptr;
  return CallExport("VLFPFVEGetMasterKey", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::FVEGetMasterKey(h, &reply.size, &reply.bytes));
    // The key is handed out only when the reply holds bytes. The manager refuses any caller that
    // is neither the system account nor an administrator.
    if (SUCCEEDED(hr) && reply.size && reply.bytes) {
      key->cbData = reply.size;
      key->pbData = reply.bytes;
      reply.bytes = nullptr;
      reply.size = 0;
    }
    return hr;
  });
}
