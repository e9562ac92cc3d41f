// Interfaces of the credential storage, a system component of the host: short-lived
// credentials for their owners, protected data items handed from one process to another,
// and per-user payloads. All three live in memory only.
//
// Credentials: AddCredential keeps a copy under a random nonzero 32-bit handle for
// 61 seconds; only the owner (a token holding the owner SID) or the system account gets,
// replaces or deletes it.
//
// Data items: WriteData binds an item to the writer's session (flag 2: to no session,
// -1); ReadData returns it once, within 60 seconds, to a reader of the same session
// (anySession: the unbound items). Read access: flag 1 the writer or the system account,
// else flag 4 anyone, else only the system account. Items are kept by name, session and
// writer: a write replaces or removes only the writer's own item (the system account's,
// every item of the name and session). A reader gets its own item first, else the newest
// of the others that it may read.
//
// Key of a data item (when the key blob holds at least one byte): the data is enciphered
// with RC4 under a 16-byte key: the first 5 bytes of MD5(key blob) followed by 11 zero
// bytes (a 40-bit key with its zero salt). RC4 keeps the length, and nothing records
// whether an item was enciphered: a reader without the key gets the enciphered bytes, a
// wrong key gives other bytes, neither is an error.
//
// Payloads: one per user name, names compared without regard to case; kept obfuscated.
//
// Blobs handed out are CoTaskMem memory that the caller frees with CoTaskMemFree.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/com.h"
#include "vlplatform/security.h"

inline constexpr CLSID CLSID_VLStorage = vl::GuidLiteral("480C8D4C-3125-41A4-9A6B-D9B1AF6984E4");
inline constexpr GUID LIBID_VLStorage = vl::GuidLiteral("35C9B985-7A27-4DE5-A7FE-0943F3AD8294");

constexpr HRESULT SEC_E_NO_CREDENTIALS = static_cast<HRESULT>(0x8009030E);
constexpr HRESULT SEC_E_CONTEXT_EXPIRED = static_cast<HRESULT>(0x80090317);

// Data item write flags.
constexpr DWORD VL_DATA_OWNER_ONLY = 1;  // a reader must hold the writer's SID (or be the system account)
constexpr DWORD VL_DATA_ANY_SESSION = 2;  // stored under session -1
constexpr DWORD VL_DATA_NO_CHECK = 4;    // anyone may read (when VL_DATA_OWNER_ONLY is clear)

struct IVLCredentialStorage : IUnknown {
  VL_INTERFACE_ID("E43810EE-6A8F-4E23-9543-BDC55F59B5DB");
  // owner null: no owner (only the system account passes the check). E_INVALIDARG for an
  // invalid owner or one longer than 68 bytes in binary form.
  virtual HRESULT AddCredential(const vl::sec::Sid* owner, const CRYPTOAPI_BLOB* credential, DWORD* handle) = 0;
  // SEC_E_NO_CREDENTIALS for an unknown handle; SEC_E_CONTEXT_EXPIRED (entry removed)
  // past its life; the access check's failure (entry kept). The life is not renewed.
  virtual HRESULT ReplaceCredential(DWORD handle, const CRYPTOAPI_BLOB* credential) = 0;
  virtual HRESULT GetCredential(DWORD handle, CRYPTOAPI_BLOB* credential) = 0;
  // S_FALSE for an unknown handle.
  virtual HRESULT DeleteCredential(DWORD handle) = 0;

 protected:
  ~IVLCredentialStorage() = default;
};

struct IVLDataStorage : IUnknown {
  VL_INTERFACE_ID("857281C3-E4A7-4415-884D-B14118B0A828");
  // S_FALSE without data: the caller's item of that name and session is only removed.
  virtual HRESULT WriteData(const WCHAR* name, const CRYPTOAPI_BLOB* key, DWORD flags, const CRYPTOAPI_BLOB* data) = 0;
  // 0x80070002 when there is no item; HRESULT_FROM_WIN32(ERROR_TIMEOUT) (item removed)
  // past 60000 ms; the access check's failure (item kept).
  virtual HRESULT ReadData(const WCHAR* name, const CRYPTOAPI_BLOB* key, DWORD anySession, CRYPTOAPI_BLOB* data) = 0;

 protected:
  ~IVLDataStorage() = default;
};

struct IVLPayloadStorage : IUnknown {
  VL_INTERFACE_ID("E8C97562-EB60-4B18-83A5-4E2AA7090A4E");
  // S_FALSE for an empty payload or when the user has one already (kept).
  virtual HRESULT AddPayload(const WCHAR* user, const CRYPTOAPI_BLOB* payload) = 0;
  // 0x80070002 when the user has none.
  virtual HRESULT GetPayload(const WCHAR* user, CRYPTOAPI_BLOB* payload) = 0;
  // S_FALSE when the user has none.
  virtual HRESULT DeletePayload(const WCHAR* user) = 0;

 protected:
  ~IVLPayloadStorage() = default;
};
