/*
 * Every payload, key blob and message credential function here returns E_NOTIMPL without reading
 * or writing any of its arguments, so each output blob keeps whatever it held before the call. A
 * caller that chains these calls gets E_NOTIMPL from the first one it reaches. Signatures mirror
 * the payload helpers that the credential and authentication code include through
 * vlcommon/payload.h.
 */
#include "payload.h"

HRESULT CreateVLPayload(CHeapBlob&) { return E_NOTIMPL; }
HRESULT AddVLPayloadField(CHeapBlob&, BYTE, const CRYPTOAPI_BLOB*) { return E_NOTIMPL; }
HRESULT GeneratePayload(CHeapBlob&, CHeapBlob&, CHeapBlob&) { return E_NOTIMPL; }
HRESULT QFCryptKeyBlobToRawKeyBlob(CHeapBlob&, const CRYPTOAPI_BLOB*, DWORD) { return E_NOTIMPL; }
HRESULT RawKeyBlobToQFCryptKeyBlob(CHeapBlob&, const CRYPTOAPI_BLOB*, DWORD, ALG_ID) { return E_NOTIMPL; }
HRESULT GetPayloadField(const BYTE*, DWORD, DWORD*, BYTE*, const BYTE**) { return E_NOTIMPL; }
HRESULT GetRawPayloadData(const CRYPTOAPI_BLOB*, BYTE, CHeapBlob&) { return E_NOTIMPL; }
HRESULT GetPayloadData(const CRYPTOAPI_BLOB*, BYTE, CHeapBlob&) { return E_NOTIMPL; }
HRESULT GetPrivateKeyData(const CRYPTOAPI_BLOB*, CHeapBlob&) { return E_NOTIMPL; }
HRESULT VLCryptDerive_HMAC_Hash1(const CRYPTOAPI_BLOB*, const CRYPTOAPI_BLOB*, HCRYPTHASH) { return E_NOTIMPL; }
HRESULT CreateMessageCredential(const CRYPTOAPI_BLOB*, const CRYPTOAPI_BLOB*, const FILETIME&, CHeapBlob&) {
  return E_NOTIMPL;
}
HRESULT CreateMessageCredentialWithKey(const CRYPTOAPI_BLOB*, const CRYPTOAPI_BLOB*, const FILETIME&,
                                       const CRYPTOAPI_BLOB*, CHeapBlob&) {
  return E_NOTIMPL;
}
HRESULT GetMessageCredentialKey(CHeapBlob&) { return E_NOTIMPL; }
HRESULT CheckMessageCredential(const CRYPTOAPI_BLOB*, const FILETIME&, const CRYPTOAPI_BLOB*, const CRYPTOAPI_BLOB*,
                               const CRYPTOAPI_BLOB*) {
  return E_NOTIMPL;
}
HRESULT CreateUserCredentials(const WCHAR*, ULONG, const CRYPTOAPI_BLOB*, const CRYPTOAPI_BLOB*, const FILETIME*,
                              CHeapBlob&) {
  return E_NOTIMPL;
}
