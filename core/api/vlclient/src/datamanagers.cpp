// The managers of protected data (the credential storage's short-lived items) and of
// persistent data (records {mask, data} in the user database's data items, checked
// against the mask with the RPC caller and the owning user as principal self).
#include "managerframe.h"
#include "rpchost.h"
#include "userdata.h"
#include "vlcommon/asn.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/security.h"

namespace vlclient {

void EncodePersistentRecord(ULONG mask, const BYTE* data, ULONG size, CHeapBlob& out) {
  CVLAsnSequence record;
  record.AddULong(mask).AddBlob(data ? size : 0, data);
  if (!record.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

bool DecodePersistentRecord(const CRYPTOAPI_BLOB& stored, ULONG& mask, CHeapBlob& data) {
  CVLAsnSequence record;
  if (!stored.pbData || !record.Decode(&stored) || record.Count() != 2) return false;
  const CRYPTOAPI_BLOB* first = record.Item(0);
  vl::der::Tlv t;
  if (!vl::der::ParseSingle(first->pbData, first->cbData, t) || t.ident != vl::der::kInteger) return false;
  uint32_t m = 0;
  record.ReadULong(m);
  const BYTE* p = nullptr;
  DWORD cb = 0;
  if (!record.NextOctets(p, cb)) return false;
  mask = m;
  data.Free(true);
  data.Set(cb, p);
  return true;
}

CVLPersistentData::CVLPersistentData(ULONG mask) : m_mask(mask) { InitSecurityDescriptor(); }

HRESULT CVLPersistentData::CreateDefaultSecurityDescriptor() {
  if (m_mask == 0) {
    SetNoDacl();
    return S_OK;
  }
  const vl::sec::Sid accounts[] = {vl::sec::wk::LocalSystem(), vl::sec::wk::Administrators(),
                                   vl::sec::wk::PrincipalSelf(), vl::sec::wk::Everyone()};
  for (int i = 0; i < 4; ++i) {
    if (m_mask & (1u << (2 * i))) vl::ThrowIfFailed(AddAllowedAce(accounts[i], kPersistentRead));
    if (m_mask & (2u << (2 * i))) vl::ThrowIfFailed(AddAllowedAce(accounts[i], kPersistentWrite));
  }
  return S_OK;
}

namespace {

// ---- protected data ----

error_status_t ProtectData(handle_t, const WCHAR* name, ULONG keySize, const BYTE* key, ULONG flags, ULONG dataSize,
                           const BYTE* data) {
  return ManagerFrame("Rpc::ProtectData", [&] {
    CRYPTOAPI_BLOB k{key ? keySize : 0, const_cast<BYTE*>(key)};
    CRYPTOAPI_BLOB d{data ? dataSize : 0, const_cast<BYTE*>(data)};
    vl::ThrowIfFailed(HostInterface<IVLDataStorage>()->WriteData(name, &k, flags, &d));
    return S_OK;
  });
}

error_status_t UnprotectData(handle_t, const WCHAR* name, ULONG keySize, const BYTE* key, ULONG flags, ULONG* size,
                             BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::UnprotectData", [&] {
    CRYPTOAPI_BLOB k{key ? keySize : 0, const_cast<BYTE*>(key)};
    ComBlob data;
    vl::ThrowIfFailed(HostInterface<IVLDataStorage>()->ReadData(name, &k, flags, &data));
    CopyOut(data, size, bytes);
    return S_OK;
  });
}

// ---- persistent data ----

vl::ComPtr<IVLUserData> UserData(const WCHAR* user, ULONG nameType) {
  vl::ComPtr<IUnknown> object;
  vl::ThrowIfFailed(GetUserPointer(user, nameType, object.ReleaseAndGetAddressOf()));
  vl::ComPtr<IVLUserData> data;
  if (!object || FAILED(object->QueryInterface(IID_PPV_ARGS(&data))) || !data) vl::ThrowHr(E_POINTER);
  return data;
}

// Raises the denial of right under mask for the RPC caller, the user standing for self.
void Check(ULONG mask, const WCHAR* user, ULONG nameType, DWORD right) {
  CVLPersistentData record(mask);
  vl::ThrowIfFailed(record.AccessCheck3(user, nameType, right, nullptr));
}

error_status_t WritePersistentData(handle_t, const WCHAR* user, ULONG nameType, const WCHAR* name, ULONG size,
                                   const BYTE* bytes, ULONG mask) {
  return ManagerFrame("Rpc::WritePersistentData", [&] {
    auto items = UserData(user, nameType);
    ComBlob old;
    ULONG oldMask = kFirstWriteMask;
    if (SUCCEEDED(items->GetDataContent(name, &old)) && old.cbData && old.pbData) {
      CHeapBlob oldData;
      // A record that cannot be read is replaced only as a new one would be.
      if (!DecodePersistentRecord(old, oldMask, oldData)) oldMask = kFirstWriteMask;
      oldData.Free(true);
    }
    // No record yet: only the owner, an administrator or the system account creates it.
    Check(oldMask, user, nameType, kPersistentWrite);
    if (size == 0 || !bytes) return items->DeleteData(name);
    CHeapBlob record;
    EncodePersistentRecord(mask, bytes, size, record);
    HRESULT hr = items->SetDataContent(name, &record);
    record.Free(true);
    return hr;
  });
}

error_status_t ReadPersistentData(handle_t, const WCHAR* user, ULONG nameType, const WCHAR* name, ULONG* size,
                                  BYTE** bytes) {
  *size = 0;
  *bytes = nullptr;
  return ManagerFrame("Rpc::ReadPersistentData", [&] {
    auto items = UserData(user, nameType);
    ComBlob stored;
    vl::ThrowIfFailed(items->GetDataContent(name, &stored));
    ULONG mask = 0;
    CHeapBlob data;
    if (!DecodePersistentRecord(stored, mask, data)) vl::ThrowHr(NTE_BAD_DATA);
    Check(mask, user, nameType, kPersistentRead);
    CopyOut(data, size, bytes);
    data.Free(true);
    return S_OK;
  });
}

}  // namespace

void InstallDataManagers(rpc::Managers& m) {
  m.ProtectData = &ProtectData;
  m.UnprotectData = &UnprotectData;
  m.WritePersistentData = &WritePersistentData;
  m.ReadPersistentData = &ReadPersistentData;
}

}  // namespace vlclient
