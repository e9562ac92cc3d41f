// Biometric, credential and secret records and their encoded forms (each a SEQUENCE OF
// ANY of asn.h). Every wrapper derives from its record, so it can be passed wherever the
// record is expected; its destructor releases what the record owns (secrets and sample
// data are wiped first) and zeroes the record.
//
// Encoded forms ("UINT" AddULong, "INT" AddInt, "GUID" 16-byte OCTET STRING, "STRING"
// BMPString with its NUL, "TIME" the FILETIME encoding, "OCTETS" OCTET STRING):
//   BI_DATAOBJECT_INFO    UINT type id, UINT biometric type, GUID instance, GUID format
//                         owner, UINT version
//   VL_BIO_SAMPLE         {BI_DATAOBJECT_INFO sequence, INT sample type}, OCTETS data
//   VL_FINGERPRINT_SAMPLE UINT SampleType, OCTETS data
//   VL_CREDENTIAL         UINT type, STRING user, UINT value 1, UINT value 2, OCTETS secret
//   AI_OBJECT_INFO        GUID object id, UINT value, TIME
//   VL_SECRET_INFO        STRING name, GUID owner, UINT value
//   VL_DATABASE_DATA      current (6 items): UINT version, TIME, STRING owner, UINT owner
//                         name type, STRING name, OCTETS data
//                         encoding 4 (0, 2..5 items): AI_OBJECT_INFO sequence, GUID owner,
//                         STRING name, OCTETS data
//                         encoding 3 (1 item): {AI_OBJECT_INFO sequence, VL_SECRET_INFO
//                         sequence, (not read), OCTETS data}
//
// Decoders bound everything by the bytes present: a blob that is not a sequence of the
// expected shape gives NTE_BAD_DATA and leaves the record cleared; a missing trailing
// value leaves its field cleared.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "vlcommon/asn.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/clock.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// ---- sample types ----

enum VLSampleType : int32_t {
  VL_SAMPLE_TYPE_REG = 1,
  VL_SAMPLE_TYPE_VERIFY = 2,
  VL_SAMPLE_TYPE_ENROLL = 3,
  VL_SAMPLE_TYPE_IMAGE = 4,
  VL_SAMPLE_TYPE_ALL_PURPOSE = 5,
  VL_SAMPLE_TYPE_JPEG2000_IMAGE = 6,
  VL_SAMPLE_TYPE_IMAGE_MULTI_FINGERS = 11,
  VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS = 12,
  VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE = 13,
  VL_SAMPLE_TYPE_WSQ_COMPRESSED_MULTI_IMAGE = 14,
};

constexpr DWORD VL_BIO_TYPE_FINGERPRINT = 2;
constexpr DWORD VL_BIO_SAMPLE_VERSION = 0x30000;
// {479D6AD1-B9A8-11D2-A7A7-0040339F1317}
inline constexpr GUID VL_BIO_FORMAT_OWNER = {0x479D6AD1, 0xB9A8, 0x11D2, {0xA7, 0xA7, 0x00, 0x40, 0x33, 0x9F, 0x13, 0x17}};
// Type id of a sample: 3 for the feature-set types 1, 2, 3 and 5, otherwise 2.
DWORD VlBioTypeIdOf(int32_t sampleType);

constexpr DWORD VL_CREDENTIAL_FEATURE_SET = 3;
constexpr DWORD VL_CREDENTIAL_VERIFIED_USER = 5;
constexpr DWORD VL_CREDENTIAL_FEATURE_SET_ARRAY = 7;

constexpr DWORD VL_DATABASE_DATA_OLD_VERSION = 0x10020001;
constexpr DWORD VL_SECRET_NAME_CHARS = 32;

// ---- records ----

struct BI_DATAOBJECT_INFO {
  DWORD dwTypeId;
  DWORD dwBiometricType;
  GUID InstanceId;
  GUID FormatOwner;
  DWORD dwVersion;
};
static_assert(sizeof(BI_DATAOBJECT_INFO) == 44);
static_assert(offsetof(BI_DATAOBJECT_INFO, dwBiometricType) == 4);
static_assert(offsetof(BI_DATAOBJECT_INFO, InstanceId) == 8);
static_assert(offsetof(BI_DATAOBJECT_INFO, FormatOwner) == 24);
static_assert(offsetof(BI_DATAOBJECT_INFO, dwVersion) == 40);

struct VL_BIO_SAMPLE {
  BI_DATAOBJECT_INFO Header;
  int32_t SampleType;
  CRYPTOAPI_BLOB Data;  // CoTaskMem memory owned by the record
};
static_assert(sizeof(VL_BIO_SAMPLE) == 64);
static_assert(offsetof(VL_BIO_SAMPLE, SampleType) == 44);
static_assert(offsetof(VL_BIO_SAMPLE, Data) == 48);

struct VL_FINGERPRINT_SAMPLE {
  int32_t SampleType;
  CRYPTOAPI_BLOB Data;  // heap memory owned by the wrapper
};
static_assert(sizeof(VL_FINGERPRINT_SAMPLE) == 24);
static_assert(offsetof(VL_FINGERPRINT_SAMPLE, Data) == 8);

struct VL_CREDENTIAL {
  DWORD dwCredentialType;
  WCHAR* pwszUser;  // heap copy
  DWORD dwValue1;
  DWORD dwValue2;
  CRYPTOAPI_BLOB Secret;  // heap memory
};
static_assert(sizeof(VL_CREDENTIAL) == 40);
static_assert(offsetof(VL_CREDENTIAL, pwszUser) == 8);
static_assert(offsetof(VL_CREDENTIAL, dwValue1) == 16);
static_assert(offsetof(VL_CREDENTIAL, dwValue2) == 20);
static_assert(offsetof(VL_CREDENTIAL, Secret) == 24);

struct AI_OBJECT_INFO {
  GUID ObjectId;
  DWORD dwValue;
  FILETIME ftTime;
};
static_assert(sizeof(AI_OBJECT_INFO) == 28);
static_assert(offsetof(AI_OBJECT_INFO, dwValue) == 16);
static_assert(offsetof(AI_OBJECT_INFO, ftTime) == 20);

struct VL_SECRET_INFO {
  DWORD dwValue;
  WCHAR szName[VL_SECRET_NAME_CHARS];  // at most 31 used, always NUL-terminated
  GUID Owner;
};
static_assert(sizeof(VL_SECRET_INFO) == 84);
static_assert(offsetof(VL_SECRET_INFO, szName) == 4);
static_assert(offsetof(VL_SECRET_INFO, Owner) == 68);

struct VL_DATABASE_DATA {
  DWORD dwVersion;
  FILETIME ftTime;
  WCHAR* pwszOwner;  // heap copy
  DWORD dwOwnerNameType;
  WCHAR* pwszName;       // heap copy
  CRYPTOAPI_BLOB Data;   // heap memory
};
static_assert(sizeof(VL_DATABASE_DATA) == 56);
static_assert(offsetof(VL_DATABASE_DATA, ftTime) == 4);
static_assert(offsetof(VL_DATABASE_DATA, pwszOwner) == 16);
static_assert(offsetof(VL_DATABASE_DATA, dwOwnerNameType) == 24);
static_assert(offsetof(VL_DATABASE_DATA, pwszName) == 32);
static_assert(offsetof(VL_DATABASE_DATA, Data) == 40);

// ---- wrappers ----

class CBIDataObjectInfo : public BI_DATAOBJECT_INFO {
 public:
  CBIDataObjectInfo() noexcept { Clear(); }
  explicit CBIDataObjectInfo(const BI_DATAOBJECT_INFO& info) noexcept : BI_DATAOBJECT_INFO(info) {}
  // Reads the five items; a null blob or a failure leaves every field 0.
  explicit CBIDataObjectInfo(const CRYPTOAPI_BLOB* encoded) noexcept;
  virtual ~CBIDataObjectInfo() { Clear(); }
  void Clear() noexcept;
  void Encode(CHeapBlob& out) const;
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
  // Reads the fields from an open sequence (positional).
  void ReadFrom(CVLAsnSequence& seq);
  void WriteTo(CVLAsnSequence& seq) const;
};

class CVLFPSample;

class CVLBioSample : public VL_BIO_SAMPLE {
 public:
  CVLBioSample() noexcept { Zero(); }
  // Header as for a new sample (type id by sample type, new instance id), data copied
  // into CoTaskMem memory.
  explicit CVLBioSample(const VL_FINGERPRINT_SAMPLE& fp);
  CVLBioSample(const CRYPTOAPI_BLOB& data, int32_t sampleType);
  CVLBioSample(const CVLBioSample& other);
  CVLBioSample& operator=(const CVLBioSample& other);
  virtual ~CVLBioSample() { Clear(); }

  void Encode(CHeapBlob& out) const;
  // Clears the sample, then decodes; NTE_BAD_DATA (sample cleared) for a blob that is
  // not a sample record.
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
  // Frees the data (wiped) and zeroes every field.
  void Clear() noexcept;
  // Takes over a CoTaskMem buffer as the data.
  void AttachData(DWORD cb, BYTE* coTaskMem) noexcept;
  // Scramble (Protect) or restore (Unprotect) the data in place: same length, a new
  // CoTaskMem buffer, the header untouched. No buffer: unchanged; a buffer of size 0 is
  // freed. The key is the installation's sample protection key (SampleProtectionKey);
  // its errors are thrown with the sample unchanged; out of memory throws E_OUTOFMEMORY
  // and leaves the sample without data.
  void Protect();
  void Unprotect();

 private:
  void Zero() noexcept;
  void InitHeader(int32_t sampleType);
};

class CVLFPSample : public VL_FINGERPRINT_SAMPLE {
 public:
  CVLFPSample() noexcept { Zero(); }
  CVLFPSample(int32_t sampleType, const CRYPTOAPI_BLOB& data);
  CVLFPSample(const CVLFPSample& other);
  CVLFPSample& operator=(const CVLFPSample& other);
  virtual ~CVLFPSample() { Clear(); }
  void Encode(CHeapBlob& out) const;
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
  void Clear() noexcept;

 private:
  void Zero() noexcept;
};

class CVLCredential : public VL_CREDENTIAL {
 public:
  CVLCredential() noexcept { Zero(); }
  // A type 5 credential: the result of an earlier verification of a named user.
  CVLCredential(const WCHAR* user, DWORD value1, DWORD value2, const CRYPTOAPI_BLOB& secret);
  CVLCredential(const CVLCredential&) = delete;
  CVLCredential& operator=(const CVLCredential&) = delete;
  virtual ~CVLCredential() { Clear(); }
  void Encode(CHeapBlob& out) const;
  // Clears, then reads the five items; the user becomes a heap copy ("" for 1E 00).
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
  // Frees the user name, wipes and frees the secret, zeroes all fields.
  void Clear() noexcept;
  // Replaces the secret with a heap copy (the capture operations fill types 3 and 7).
  void SetSecret(DWORD cb, const void* p);

 private:
  void Zero() noexcept;
};

class CVLAIObjectInfo : public AI_OBJECT_INFO {
 public:
  CVLAIObjectInfo() noexcept { Clear(); }
  explicit CVLAIObjectInfo(const AI_OBJECT_INFO& info) noexcept : AI_OBJECT_INFO(info) {}
  // Reads GUID, UINT, TIME; a null blob or a failure leaves every field 0.
  explicit CVLAIObjectInfo(const CRYPTOAPI_BLOB* encoded) noexcept;
  virtual ~CVLAIObjectInfo() { Clear(); }
  void Clear() noexcept;
  void Encode(CHeapBlob& out) const;
  // NTE_BAD_DATA for a blob that is not a sequence; the time's decoding error when the
  // time is missing or bad. The record is cleared on failure.
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
};

class CSecretInfo : public VL_SECRET_INFO {
 public:
  CSecretInfo() noexcept { Clear(); }
  CSecretInfo(const WCHAR* name, const GUID& owner, DWORD value) noexcept;
  virtual ~CSecretInfo() { Clear(); }
  void Clear() noexcept;
  void Encode(CHeapBlob& out) const;
  bool Decode(const CRYPTOAPI_BLOB* encoded);
};

class CVLSecretObjectInfo : public CSecretInfo {
 public:
  using CSecretInfo::CSecretInfo;
};

// Zeroes info, decodes the sequence and, when it has at least one item, reads the name
// (cut to 31 characters), the owner and the value. True when there was at least one item.
bool DecodeSecretInfo(VL_SECRET_INFO& info, const CRYPTOAPI_BLOB* encoded);
void EncodeSecretInfo(const VL_SECRET_INFO& info, CHeapBlob& out);

// A stored secret.
class CPersistentBlob : public VL_DATABASE_DATA {
 public:
  CPersistentBlob() noexcept { Zero(); }
  CPersistentBlob(const CPersistentBlob&) = delete;
  CPersistentBlob& operator=(const CPersistentBlob&) = delete;
  virtual ~CPersistentBlob() { Clear(); }

  // Clears the record and decodes any of the three encodings, picked by the item count
  // of the outer sequence (1: encoding 3, more than 5: current, else encoding 4).
  // S_OK, or the failure (NTE_BAD_DATA for bytes that are not a sequence, E_POINTER for
  // null): the record is then cleared, never half-filled.
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
  // The current (6-item) encoding.
  void Encode(CHeapBlob& out) const;
  // Frees owner and name, wipes and frees the data, zeroes all fields.
  void Clear() noexcept;
  void SetOwner(const WCHAR* owner);
  void SetName(const WCHAR* name);
  void SetData(DWORD cb, const void* p);

 private:
  void Zero() noexcept;
  void DecodeCurrent(CVLAsnSequence& seq);
  void DecodeEncoding4(CVLAsnSequence& seq);
  void DecodeEncoding3(CVLAsnSequence& seq);
};

// An owning list of records; defined for bio samples, where each element is a heap copy
// of a VL_BIO_SAMPLE with its own CoTaskMem data.
template <class T, class W>
class CVLObjectArray;

template <>
class CVLObjectArray<VL_BIO_SAMPLE, CVLBioSample> {
 public:
  CVLObjectArray() = default;
  CVLObjectArray(const CVLObjectArray&) = delete;
  CVLObjectArray& operator=(const CVLObjectArray&) = delete;
  virtual ~CVLObjectArray() { Clear(); }
  void Add(const VL_BIO_SAMPLE& item);
  size_t Count() const noexcept { return m_items.size(); }
  VL_BIO_SAMPLE& operator[](size_t i) noexcept { return *m_items[i]; }
  const VL_BIO_SAMPLE& operator[](size_t i) const noexcept { return *m_items[i]; }
  void Clear() noexcept;

 private:
  std::vector<CVLBioSample*> m_items;
};
