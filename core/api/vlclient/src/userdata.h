// What the server half's managers of attributes, secrets and persistent data share: the
// user object of the user database, the credentials of an authentication context, and
// the persistent-data record with its access check.
#pragma once
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlcommon/secure.h"
#include "vlplatform/comptr.h"
#include "vlplatform/types.h"

namespace vlclient {

// The user object of IVLUsers::GetUser; exceptions become their HRESULT.
HRESULT GetUserPointer(const WCHAR* user, ULONG nameType, IUnknown** userObject);

// The credentials the context holds for key (CoTaskMem, into credentials): S_FALSE and
// nothing for handle 0; FindContext's failure, E_POINTER without IVLAuthOperationPayload,
// else GetCredentials' result. Never throws.
HRESULT GetCredentialsFromHandle(ULONG handle, const CRYPTOAPI_BLOB& key, CRYPTOAPI_BLOB& credentials);

// Access rights of a persistent record.
constexpr DWORD kPersistentRead = 1;
constexpr DWORD kPersistentWrite = 2;
// The mask a record that does not exist yet is checked with: write for the system
// account, administrators and the owning user.
constexpr ULONG kFirstWriteMask = 0x2A;

// The stored record DER {mask, data}.
void EncodePersistentRecord(ULONG mask, const BYTE* data, ULONG size, CHeapBlob& out);
// False for bytes that are not such a record.
bool DecodePersistentRecord(const CRYPTOAPI_BLOB& record, ULONG& mask, CHeapBlob& data);

// One stored record as a secure object: each mask bit one access-allowed entry, in
// order 0x01 system read, 0x02 system write, 0x04/0x08 administrators, 0x10/0x20
// principal self, 0x40/0x80 everyone; mask 0 no access list at all.
class CVLPersistentData : public CVLSecureObject {
 public:
  explicit CVLPersistentData(ULONG mask);
  HRESULT CreateDefaultSecurityDescriptor() override;
  ULONG Mask() const { return m_mask; }

 private:
  ULONG m_mask;
};

}  // namespace vlclient
