// The managers of user attributes and secrets: the user database's user objects and the
// authentication operations behind context handles decide what may be read or written.
#include <cstring>
#include <string>

#include "managerframe.h"
#include "rpchost.h"
#include "userdata.h"
#include "varianttransport.h"
#include "vlcommon/asn.h"
#include "vlinterfaces/outside.h"

namespace vlclient {

HRESULT GetUserPointer(const WCHAR* user, ULONG nameType, IUnknown** userObject) {
  VL_TRACE_SCOPE_L("GetUserPointer", 10);
  *userObject = nullptr;
  HRESULT hr = vl::Guard([&] { return HostInterface<IVLUsers>()->GetUser(user, nameType, userObject); });
  _vlScope.Trace(10, "GetUserPointer, result: 0x%08X", static_cast<unsigned>(hr));
  return hr;
}

HRESULT GetCredentialsFromHandle(ULONG handle, const CRYPTOAPI_BLOB& key, CRYPTOAPI_BLOB& credentials) {
  VL_TRACE_SCOPE("_GetCredentialsFromHandle");
  credentials = CRYPTOAPI_BLOB{0, nullptr};
  if (handle == 0) return S_FALSE;
  return vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> op;
    vl::ThrowIfFailed(HostInterface<IVLOperationList>()->FindContext(handle, op.ReleaseAndGetAddressOf()));
    vl::ComPtr<IVLAuthOperationPayload> payload;
    if (!op || FAILED(op->QueryInterface(IID_PPV_ARGS(&payload))) || !payload) return E_POINTER;
    return payload->GetCredentials(&key, &credentials);
  });
}

namespace {

// The user object's interface Itf; E_POINTER when it has none.
template <class Itf>
vl::ComPtr<Itf> UserInterface(const vl::ComPtr<IUnknown>& user) {
  vl::ComPtr<Itf> itf;
  if (!user || FAILED(user->QueryInterface(IID_PPV_ARGS(&itf))) || !itf) vl::ThrowHr(E_POINTER);
  return itf;
}

vl::ComPtr<IUnknown> AccountUser(const WCHAR* user, ULONG nameType) {
  vl::ComPtr<IUnknown> object;
  vl::ThrowIfFailed(HostInterface<IVLUserAccounts>()->GetUser(user, nameType, object.ReleaseAndGetAddressOf()));
  return object;
}

// The attribute's name as the key of its credentials: its UTF-16 bytes with the NUL.
CRYPTOAPI_BLOB NameKey(const WCHAR* attribute) {
  if (!attribute) return CRYPTOAPI_BLOB{0, nullptr};
  size_t n = std::char_traits<char16_t>::length(attribute) + 1;
  return CRYPTOAPI_BLOB{static_cast<DWORD>(n * sizeof(WCHAR)),
                        reinterpret_cast<BYTE*>(const_cast<WCHAR*>(attribute))};
}

// The value as the reply (an empty value when the read failed); the read's result, or
// the refusal of a value that cannot travel.
HRESULT ReplyValue(HRESULT read, VARIANT& value, ULONG* size, BYTE** bytes) {
  if (FAILED(read)) VariantClear(&value);
  CHeapBlob encoded;
  HRESULT hr = EncodeVariant(value, encoded);
  if (FAILED(hr)) {
    vl::Variant empty;
    vl::ThrowIfFailed(EncodeVariant(empty, encoded));
    if (SUCCEEDED(read)) read = hr;
  }
  CopyOut(encoded, size, bytes);
  encoded.Free(true);
  return read;
}

error_status_t GetUserAttribute(handle_t, const WCHAR* user, ULONG nameType, const WCHAR* attribute, ULONG* size,
                                BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::GetUserAttribute", [&] {
    auto attributes = UserInterface<IVLUserAttributes>(AccountUser(user, nameType));
    vl::Variant value;
    HRESULT hr = attributes->GetAttribute(attribute, &value);
    return ReplyValue(hr, value, size, bytes);
  });
}

error_status_t GetUserAttributeEx(handle_t, const WCHAR* user, ULONG nameType, const WCHAR* attribute, ULONG handle,
                                  ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::GetUserAttributeEx", [&] {
    auto attributes = UserInterface<IVLUserAttributesEx>(AccountUser(user, nameType));
    ComBlob credentials;
    GetCredentialsFromHandle(handle, NameKey(attribute), credentials);
    vl::Variant value;
    HRESULT hr = attributes->GetAttributeEx(attribute, &credentials, &value);
    return ReplyValue(hr, value, size, bytes);
  });
}

error_status_t PutUserAttribute(handle_t, const WCHAR* user, ULONG nameType, const WCHAR* attribute, ULONG flags,
                                ULONG handle, ULONG size, const BYTE* bytes) {
  return ManagerFrame("Rpc::PutUserAttribute", [&] {
    auto attributes = UserInterface<IVLUserAttributes>(AccountUser(user, nameType));
    vl::Variant value;
    vl::ThrowIfFailed(DecodeVariant(bytes, bytes ? size : 0, &value));
    ComBlob credentials;
    GetCredentialsFromHandle(handle, NameKey(attribute), credentials);
    return attributes->PutAttribute(attribute, flags, &value, &credentials);
  });
}

// ---- secrets ----

vl::ComPtr<IVLAuthOperationSecrets> ContextSecrets(ULONG handle) {
  vl::ComPtr<IUnknown> op;
  vl::ThrowIfFailed(HostInterface<IVLOperationList>()->FindContext(handle, op.ReleaseAndGetAddressOf()));
  return UserInterface<IVLAuthOperationSecrets>(op);
}

// The host's request array: CoTaskMem entries with copies of the names; contents are
// wiped before they are freed.
class CVLSecretsRequests {
 public:
  CVLSecretsRequests(ULONG count, const WCHAR* const* names) : m_count(count) {
    if (count > 0xFFFFFFFFu / sizeof(VL_SECRET_REQUEST)) vl::ThrowHr(E_OUTOFMEMORY);
    m_items = static_cast<VL_SECRET_REQUEST*>(CoTaskMemAlloc(sizeof(VL_SECRET_REQUEST) * (count ? count : 1)));
    if (!m_items) vl::ThrowHr(E_OUTOFMEMORY);
    std::memset(m_items, 0, sizeof(VL_SECRET_REQUEST) * count);
    for (ULONG i = 0; i < count; ++i) {
      const WCHAR* name = names ? names[i] : nullptr;
      if (!name) continue;
      size_t cb = (std::char_traits<char16_t>::length(name) + 1) * sizeof(WCHAR);
      m_items[i].name = static_cast<WCHAR*>(CoTaskMemAlloc(cb));
      if (!m_items[i].name) vl::ThrowHr(E_OUTOFMEMORY);
      std::memcpy(m_items[i].name, name, cb);
    }
  }
  ~CVLSecretsRequests() {
    Reset();
    for (ULONG i = 0; i < m_count; ++i) CoTaskMemFree(m_items[i].name);
    CoTaskMemFree(m_items);
  }
  CVLSecretsRequests(const CVLSecretsRequests&) = delete;
  CVLSecretsRequests& operator=(const CVLSecretsRequests&) = delete;

  void Reset() {
    for (ULONG i = 0; i < m_count; ++i) {
      m_items[i].status = S_OK;
      _com_allocator::Free(m_items[i].content.pbData, true);
      m_items[i].content = CRYPTOAPI_BLOB{0, nullptr};
    }
  }
  ULONG Count() const { return m_count; }
  VL_SECRET_REQUEST* Items() { return m_items; }

 private:
  ULONG m_count;
  VL_SECRET_REQUEST* m_items = nullptr;
};

error_status_t ReadSecret(handle_t, ULONG handle, ULONG count, const WCHAR* const* names, ULONG* size, BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::ReadSecret", [&] {
    auto secrets = ContextSecrets(handle);
    CVLSecretsRequests requests(count, names);
    requests.Reset();
    vl::ThrowIfFailed(secrets->ReadSecrets(requests.Count(), requests.Items()));
    CVLAsnSequence reply;
    for (ULONG i = 0; i < requests.Count(); ++i) {
      const VL_SECRET_REQUEST& r = requests.Items()[i];
      CVLAsnSequence one;
      one.AddString(r.name).AddULong(static_cast<uint32_t>(r.status)).AddBlob(r.content.pbData ? r.content.cbData : 0,
                                                                              r.content.pbData);
      reply.AddSequence(one);
    }
    CHeapBlob encoded;
    if (!reply.Encode(encoded)) vl::ThrowHr(E_OUTOFMEMORY);
    CopyOut(encoded, size, bytes);
    encoded.Free(true);
    return S_OK;
  });
}

error_status_t WriteSecret(handle_t, ULONG handle, const WCHAR* name, ULONG size, const BYTE* bytes) {
  return ManagerFrame("Rpc::WriteSecret", [&] {
    CRYPTOAPI_BLOB content{bytes ? size : 0, const_cast<BYTE*>(bytes)};
    vl::ThrowIfFailed(ContextSecrets(handle)->WriteSecret(name, &content));
    return S_OK;
  });
}

error_status_t DeleteSecret(handle_t, ULONG handle, const WCHAR* name) {
  return ManagerFrame("Rpc::DeleteSecret", [&] {
    vl::ThrowIfFailed(ContextSecrets(handle)->DeleteSecret(name));
    return S_OK;
  });
}

error_status_t IsSecretExists(handle_t, const WCHAR* user, ULONG nameType, const WCHAR* name) {
  return ManagerFrame("Rpc::IsSecretExists", [&]() -> HRESULT {
    vl::ComPtr<IUnknown> object;
    vl::ThrowIfFailed(GetUserPointer(user, nameType, object.ReleaseAndGetAddressOf()));
    HRESULT hr = UserInterface<IVLUserSecrets>(object)->SecretExists(name);
    vl::ThrowIfFailed(hr);
    return hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK;
  });
}

}  // namespace

void InstallAttributeManagers(rpc::Managers& m) {
  m.GetUserAttribute = &GetUserAttribute;
  m.GetUserAttributeEx = &GetUserAttributeEx;
  m.PutUserAttribute = &PutUserAttribute;
  m.IsSecretExists = &IsSecretExists;
  m.ReadSecret = &ReadSecret;
  m.WriteSecret = &WriteSecret;
  m.DeleteSecret = &DeleteSecret;
}

}  // namespace vlclient
