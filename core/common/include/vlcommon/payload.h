// The user payload: a small container of a user's keys (version byte 1, a zero byte, a
// 16-bit field count, then the fields). Field: type, index (the count before it was
// added), 16-bit data length n, the data and zero padding to a multiple of four. Field
// types: 1 the raw AES-256 key, 2 the raw RSA key-exchange private key, 3 an RSA
// private key read when no type 2 field exists. Raw keys are the bodies of CryptoAPI key
// blobs without their heads (the public exponent of a raw private key is 65537).
//
// Also the signed message credential that user credentials carry to the server: an
// HMAC-SHA1 under the machine's message-credential key over DER {OCTET STRING message,
// time}, signed with the payload's private key.
//
// Every function returns an HRESULT (a COM error caught inside becomes its HRESULT,
// anything else E_UNEXPECTED); output blobs are replaced only on success; buffers that
// held keys are wiped when freed.
#pragma once
#include "vlcommon/cipher.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/clock.h"
#include "vlplatform/types.h"

constexpr BYTE VL_PAYLOAD_VERSION = 1;
constexpr BYTE VL_PAYLOAD_FIELD_SYMMETRIC_KEY = 1;
constexpr BYTE VL_PAYLOAD_FIELD_PRIVATE_KEY = 2;
constexpr BYTE VL_PAYLOAD_FIELD_PRIVATE_KEY_ALT = 3;
constexpr DWORD VL_PAYLOAD_HEADER_SIZE = 4;
constexpr DWORD VL_PAYLOAD_FIELD_HEAD_SIZE = 4;
// The size of a payload that GeneratePayload makes (2048-bit RSA, AES-256).
constexpr DWORD VL_GENERATED_PAYLOAD_SIZE = 1196;
// A field type without a key-blob form; a blob type without a raw form.
constexpr HRESULT VL_E_NO_BLOB_FORM = static_cast<HRESULT>(0x8007065Eu);  // HRESULT_FROM_WIN32(1630)

// The message-credential key: 16 random bytes per installation in the protected machine
// setting (only the system account reads it); the server side reads the same value.
inline constexpr char16_t kMessageCredentialKeyValue[] = u"MessageCredentialKey";
constexpr size_t kMessageCredentialKeySize = 16;

// The 4-byte header {1, 0, count 0}.
HRESULT CreateVLPayload(CHeapBlob& payload);
// Appends one field: type 1 takes the raw key of a PLAINTEXTKEYBLOB, types 2 and 3 the
// raw key of a PRIVATEKEYBLOB, any other type the blob's bytes as they are. E_INVALIDARG
// for a payload that is empty or not version 1, or no blob.
HRESULT AddVLPayloadField(CHeapBlob& payload, BYTE fieldType, const CRYPTOAPI_BLOB* keyBlob);
// A new payload {AES-256 key, 2048-bit RSA private key}, the RSA key's PUBLICKEYBLOB and
// the AES key's PLAINTEXTKEYBLOB.
HRESULT GeneratePayload(CHeapBlob& payload, CHeapBlob& publicKeyBlob, CHeapBlob& symmetricKeyBlob);

// The body of a key blob of type PUBLICKEYBLOB, PRIVATEKEYBLOB or PLAINTEXTKEYBLOB;
// E_INVALIDARG for no blob, a blob shorter than its head and body, or another type.
HRESULT QFCryptKeyBlobToRawKeyBlob(CHeapBlob& raw, const CRYPTOAPI_BLOB* keyBlob, DWORD blobType);
// The reverse: a key blob of that type and algorithm around the raw key. E_INVALIDARG for
// no raw data; VL_E_NO_BLOB_FORM for another type.
HRESULT RawKeyBlobToQFCryptKeyBlob(CHeapBlob& keyBlob, const CRYPTOAPI_BLOB* raw, DWORD blobType, ALG_ID alg);

// One field head at field with remaining bytes left: its data length, type and data
// (inside the caller's buffer). NTE_BAD_DATA when fewer than 4 bytes remain or the data
// runs past them.
HRESULT GetPayloadField(const BYTE* field, DWORD remaining, DWORD* length, BYTE* type, const BYTE** data);
// The data of the first field of a type. NTE_BAD_DATA for a malformed payload,
// 0x80070002 when the count is 0 or no field has the type.
HRESULT GetRawPayloadData(const CRYPTOAPI_BLOB* payload, BYTE fieldType, CHeapBlob& data);
// A field as a key blob: type 1 a PLAINTEXTKEYBLOB of CALG_AES_256, types 2 and 3 a
// PRIVATEKEYBLOB of CALG_RSA_KEYX; any other type VL_E_NO_BLOB_FORM.
HRESULT GetPayloadData(const CRYPTOAPI_BLOB* payload, BYTE fieldType, CHeapBlob& keyBlob);
// The payload's RSA private key (field 2, else field 3) as a PRIVATEKEYBLOB;
// E_INVALIDARG for an empty payload.
HRESULT GetPrivateKeyData(const CRYPTOAPI_BLOB* payload, CHeapBlob& privateKeyBlob);

// RFC 2104 HMAC with a 64-byte block built from duplicates of hash (SHA-1): hash receives
// the outer pad and the inner value and is left unfinished; finishing it gives the HMAC.
HRESULT VLCryptDerive_HMAC_Hash1(const CRYPTOAPI_BLOB* key, const CRYPTOAPI_BLOB* message, HCRYPTHASH hash);
// The signature (least significant byte first) of the HMAC under the message-credential
// key over DER {OCTET STRING message, time}. E_INVALIDARG for no message blob or no key
// (an empty message is signed as an empty OCTET STRING).
HRESULT CreateMessageCredential(const CRYPTOAPI_BLOB* message, const CRYPTOAPI_BLOB* privateKeyBlob,
                                const FILETIME& time, CHeapBlob& signature);
// The same over a key given as bytes (the server's check and the tests use it).
HRESULT CreateMessageCredentialWithKey(const CRYPTOAPI_BLOB* message, const CRYPTOAPI_BLOB* privateKeyBlob,
                                       const FILETIME& time, const CRYPTOAPI_BLOB* hmacKey, CHeapBlob& signature);
// The machine's message-credential key (created by the system account at first use).
HRESULT GetMessageCredentialKey(CHeapBlob& key);
// S_OK when signature is the message credential of message and time for the RSA public
// key blob under hmacKey; NTE_BAD_SIGNATURE when not; another failure for bad input.
HRESULT CheckMessageCredential(const CRYPTOAPI_BLOB* message, const FILETIME& time, const CRYPTOAPI_BLOB* signature,
                               const CRYPTOAPI_BLOB* publicKeyBlob, const CRYPTOAPI_BLOB* hmacKey);
