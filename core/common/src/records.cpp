/*
 * Converts several fixed-layout record structs to and from ASN sequences through CVLAsnSequence.
 * Each wrapper class derives from its struct, zeroes it with memset, and owns the buffers and
 * strings it points to, freeing them in Clear. Encoding throws on failure. Decoding first clears
 * the record, then runs under GuardedDecode, so any thrown error clears whatever was read and
 * comes back as an HRESULT. Biometric samples allocate with the COM allocator and the other
 * records with the heap allocator, and each Free must match the allocator that was used. Database
 * data chooses among three layouts by the number of items.
 */
#include "vlcommon/records.h"

#include <cstring>
#include <new>

#include "vlcommon/trace.h"
#include "vlplatform/text.h"

namespace {

using namespace vl;

// Copies (cb, p) into a new buffer of allocator A; empty for cb 0 or null p.
template <class A>
CRYPTOAPI_BLOB CopyBlob(DWORD cb, const void* p) {
  // Detach hands the copied buffer and its size to r, so b no longer frees it when it goes out of
  // scope.
  CCryptBlob<_CRYPTOAPI_BLOB, A> b(cb, p);
  CRYPTOAPI_BLOB r{0, nullptr};
  r.pbData = b.Detach(&r.cbData);
  return r;
}

// Both fields are reset, so a second free, or a Clear that follows, sees an empty blob.
template <class A>
void FreeBlob(CRYPTOAPI_BLOB& b) noexcept {
  A::Free(b.pbData, true);
  b.pbData = nullptr;
  b.cbData = 0;
}

// The next item's OCTET STRING content as a heap blob (empty when missing or mistyped).
template <class A>
CRYPTOAPI_BLOB ReadOctets(CVLAsnSequence& seq) {
  CCryptBlob<_CRYPTOAPI_BLOB, A> b;
  seq.ReadBlob(b);
  CRYPTOAPI_BLOB r{0, nullptr};
  r.pbData = b.Detach(&r.cbData);
  return r;
}

// Runs a decoder body; any failure clears the record and becomes the result.
template <class F, class C>
HRESULT GuardedDecode(F&& body, C&& clear) noexcept {
  HRESULT hr = vl::Guard(std::forward<F>(body));
  // Clearing on failure frees any buffers the body allocated before it threw.
  if (FAILED(hr)) clear();
  return hr;
}

// A null input becomes E_POINTER and undecodable bytes become NTE_BAD_DATA, both thrown for
// GuardedDecode to catch.
void DecodeOrThrow(CVLAsnSequence& seq, const CRYPTOAPI_BLOB* encoded) {
  if (!encoded) ThrowHr(E_POINTER);
  if (!seq.Decode(encoded)) ThrowHr(NTE_BAD_DATA);
}

void EncodeOrThrow(const CVLAsnSequence& seq, CHeapBlob& out) {
  if (!seq.Encode(out)) ThrowHr(kCryptBadEncode);
}

}  // namespace

// Sample types 1, 2, 3 and 5 map to 3; every other value, including 0 and 4, maps to 2.
DWORD VlBioTypeIdOf(int32_t sampleType) {
  switch (sampleType) {
    case 1:
    case 2:
    case 3:
    case 5:
      return 3;
    default:
      return 2;
  }
}

// ---- BI_DATAOBJECT_INFO ----

CBIDataObjectInfo::CBIDataObjectInfo(const CRYPTOAPI_BLOB* encoded) noexcept {
  // Clearing first means a null input, or a decode that fails, leaves a zeroed record. The decode
  // result is dropped.
  Clear();
  if (encoded) (void)Decode(encoded);
}

void CBIDataObjectInfo::Clear() noexcept { std::memset(static_cast<BI_DATAOBJECT_INFO*>(this), 0, sizeof(BI_DATAOBJECT_INFO)); }

// The field order must match ReadFrom: type id, biometric type, instance, format owner, version.
void CBIDataObjectInfo::WriteTo(CVLAsnSequence& seq) const {
  seq.AddULong(dwTypeId).AddULong(dwBiometricType).AddGuid(InstanceId).AddGuid(FormatOwner).AddULong(dwVersion);
}

void CBIDataObjectInfo::ReadFrom(CVLAsnSequence& seq) {
  seq.ReadULong(dwTypeId).ReadULong(dwBiometricType).ReadGUID(InstanceId).ReadGUID(FormatOwner).ReadULong(dwVersion);
}

void CBIDataObjectInfo::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  WriteTo(seq);
  EncodeOrThrow(seq, out);
}

HRESULT CBIDataObjectInfo::Decode(const CRYPTOAPI_BLOB* encoded) {
  Clear();
  return GuardedDecode(
      [&] {
        CVLAsnSequence seq;
        DecodeOrThrow(seq, encoded);
        ReadFrom(seq);
      },
      [&] { Clear(); });
}

// ---- VL_BIO_SAMPLE ----

void CVLBioSample::Zero() noexcept { std::memset(static_cast<VL_BIO_SAMPLE*>(this), 0, sizeof(VL_BIO_SAMPLE)); }

// A new instance GUID is made on each call, so two samples built from the same data still differ
// in InstanceId.
void CVLBioSample::InitHeader(int32_t sampleType) {
  Header.dwTypeId = VlBioTypeIdOf(sampleType);
  Header.dwBiometricType = VL_BIO_TYPE_FINGERPRINT;
  Header.InstanceId = NewGuid();
  Header.FormatOwner = VL_BIO_FORMAT_OWNER;
  Header.dwVersion = VL_BIO_SAMPLE_VERSION;
  SampleType = sampleType;
}

CVLBioSample::CVLBioSample(const VL_FINGERPRINT_SAMPLE& fp) {
  Zero();
  InitHeader(fp.SampleType);
  Data = CopyBlob<_com_allocator>(fp.Data.cbData, fp.Data.pbData);
}

CVLBioSample::CVLBioSample(const CRYPTOAPI_BLOB& data, int32_t sampleType) {
  Zero();
  InitHeader(sampleType);
  Data = CopyBlob<_com_allocator>(data.cbData, data.pbData);
}

// Zeroing before the assignment lets operator='s Clear free only null pointers instead of
// uninitialized ones.
CVLBioSample::CVLBioSample(const CVLBioSample& other) : VL_BIO_SAMPLE() {
  Zero();
  *this = other;
}

CVLBioSample& CVLBioSample::operator=(const CVLBioSample& other) {
  if (this == &other) return *this;
  // The copy is made before Clear, so if it throws this object is left unchanged.
  CRYPTOAPI_BLOB d = CopyBlob<_com_allocator>(other.Data.cbData, other.Data.pbData);
  Clear();
  Header = other.Header;
  SampleType = other.SampleType;
  Data = d;
  return *this;
}

void CVLBioSample::Clear() noexcept {
  FreeBlob<_com_allocator>(Data);
  Zero();
}

// Takes ownership of p. A non-null buffer of size 0 is freed and Data is left empty, and a null p
// gives an empty blob whatever cb is.
void CVLBioSample::AttachData(DWORD cb, BYTE* p) noexcept {
  FreeBlob<_com_allocator>(Data);
  if (p && cb == 0) {
    _com_allocator::Free(p);
    return;
  }
  Data.cbData = p ? cb : 0;
  Data.pbData = p;
}

// Layout: outer { inner { header fields, SampleType }, Data }, which Decode reads back in the same
// nesting.
void CVLBioSample::Encode(CHeapBlob& out) const {
  VL_TRACE_SCOPE("CVLBioSample::Encode");
  CVLAsnSequence header, inner, outer;
  CBIDataObjectInfo(Header).WriteTo(header);
  inner.AddSequence(header).AddInt(SampleType);
  outer.AddSequence(inner).AddBlob(Data);
  EncodeOrThrow(outer, out);
}

HRESULT CVLBioSample::Decode(const CRYPTOAPI_BLOB* encoded) {
  VL_TRACE_SCOPE("CVLBioSample::Decode");
  Clear();
  return GuardedDecode(
      [&] {
        CVLAsnSequence outer, inner, header;
        DecodeOrThrow(outer, encoded);
        // Missing nested sequences reject the record; later missing items keep their zero values.
        if (!outer.ReadSequence(inner) || !inner.ReadSequence(header)) ThrowHr(NTE_BAD_DATA);
        CBIDataObjectInfo info;
        info.ReadFrom(header);
        // Assigns only the BI_DATAOBJECT_INFO part of info.
        Header = info;
        inner.ReadInt(SampleType);
        Data = ReadOctets<_com_allocator>(outer);
      },
      [&] { Clear(); });
}

// The array owns each wrapper; if the copy or push_back throws, the new wrapper is deleted so it
// does not leak.
void CVLObjectArray<VL_BIO_SAMPLE, CVLBioSample>::Add(const VL_BIO_SAMPLE& item) {
  auto* w = new CVLBioSample();
  try {
    w->Header = item.Header;
    w->SampleType = item.SampleType;
    w->Data = CopyBlob<_com_allocator>(item.Data.cbData, item.Data.pbData);
    m_items.push_back(w);
  } catch (...) {
    delete w;
    throw;
  }
}

void CVLObjectArray<VL_BIO_SAMPLE, CVLBioSample>::Clear() noexcept {
  for (CVLBioSample* w : m_items) delete w;
  m_items.clear();
}

// ---- VL_FINGERPRINT_SAMPLE ----

void CVLFPSample::Zero() noexcept { std::memset(static_cast<VL_FINGERPRINT_SAMPLE*>(this), 0, sizeof(VL_FINGERPRINT_SAMPLE)); }

// Uses the heap allocator, unlike CVLBioSample, so Clear frees with that same allocator.
CVLFPSample::CVLFPSample(int32_t sampleType, const CRYPTOAPI_BLOB& data) {
  Zero();
  SampleType = sampleType;
  Data = CopyBlob<_heap_allocator>(data.cbData, data.pbData);
}

CVLFPSample::CVLFPSample(const CVLFPSample& other) : VL_FINGERPRINT_SAMPLE() {
  Zero();
  *this = other;
}

CVLFPSample& CVLFPSample::operator=(const CVLFPSample& other) {
  if (this == &other) return *this;
  // As in CVLBioSample, the copy is made before Clear so a throw leaves this object unchanged.
  CRYPTOAPI_BLOB d = CopyBlob<_heap_allocator>(other.Data.cbData, other.Data.pbData);
  Clear();
  SampleType = other.SampleType;
  Data = d;
  return *this;
}

void CVLFPSample::Clear() noexcept {
  FreeBlob<_heap_allocator>(Data);
  Zero();
}

void CVLFPSample::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  // SampleType is stored through uint32_t and cast back on decode, so -1 travels as 0xFFFFFFFF and
  // comes back as -1.
  seq.AddULong(static_cast<uint32_t>(SampleType)).AddBlob(Data);
  EncodeOrThrow(seq, out);
}

HRESULT CVLFPSample::Decode(const CRYPTOAPI_BLOB* encoded) {
  Clear();
  return GuardedDecode(
      [&] {
        CVLAsnSequence seq;
        DecodeOrThrow(seq, encoded);
        uint32_t type = 0;
        seq.ReadULong(type);
        SampleType = static_cast<int32_t>(type);
        Data = ReadOctets<_heap_allocator>(seq);
      },
      [&] { Clear(); });
}

// ---- VL_CREDENTIAL ----

void CVLCredential::Zero() noexcept { std::memset(static_cast<VL_CREDENTIAL*>(this), 0, sizeof(VL_CREDENTIAL)); }

// If the string duplicate or the blob copy throws, Clear frees what was already allocated before
// the exception is rethrown.
CVLCredential::CVLCredential(const WCHAR* user, DWORD value1, DWORD value2, const CRYPTOAPI_BLOB& secret) {
  Zero();
  try {
    dwCredentialType = VL_CREDENTIAL_VERIFIED_USER;
    pwszUser = VlHeapStrDup(user);
    dwValue1 = value1;
    dwValue2 = value2;
    Secret = CopyBlob<_heap_allocator>(secret.cbData, secret.pbData);
  } catch (...) {
    Clear();
    throw;
  }
}

void CVLCredential::Clear() noexcept {
  VlHeapStrFree(pwszUser, true);
  FreeBlob<_heap_allocator>(Secret);
  Zero();
}

// The new copy is made before the old secret is freed, so a throw keeps the old secret, and p may
// point into the current Secret.
void CVLCredential::SetSecret(DWORD cb, const void* p) {
  CRYPTOAPI_BLOB s = CopyBlob<_heap_allocator>(cb, p);
  FreeBlob<_heap_allocator>(Secret);
  Secret = s;
}

void CVLCredential::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddULong(dwCredentialType).AddString(pwszUser).AddULong(dwValue1).AddULong(dwValue2).AddBlob(Secret);
  EncodeOrThrow(seq, out);
}

HRESULT CVLCredential::Decode(const CRYPTOAPI_BLOB* encoded) {
  VL_TRACE_SCOPE("CVLCredential::Decode");
  Clear();
  return GuardedDecode(
      [&] {
        CVLAsnSequence seq;
        DecodeOrThrow(seq, encoded);
        // Read in the same order Encode writes: type, user, value1, value2, then the secret
        // octets.
        seq.ReadULong(dwCredentialType).ReadStringTo(pwszUser).ReadULong(dwValue1).ReadULong(dwValue2);
        Secret = ReadOctets<_heap_allocator>(seq);
      },
      [&] { Clear(); });
}

// ---- AI_OBJECT_INFO ----

CVLAIObjectInfo::CVLAIObjectInfo(const CRYPTOAPI_BLOB* encoded) noexcept {
  Clear();
  if (encoded) (void)Decode(encoded);
}

void CVLAIObjectInfo::Clear() noexcept { std::memset(static_cast<AI_OBJECT_INFO*>(this), 0, sizeof(AI_OBJECT_INFO)); }

void CVLAIObjectInfo::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddGuid(ObjectId).AddULong(dwValue).AddFileTime(ftTime);
  EncodeOrThrow(seq, out);
}

HRESULT CVLAIObjectInfo::Decode(const CRYPTOAPI_BLOB* encoded) {
  Clear();
  return GuardedDecode(
      [&] {
        CVLAsnSequence seq;
        DecodeOrThrow(seq, encoded);
        seq.ReadGUID(ObjectId).ReadULong(dwValue).ReadFileTime(ftTime);
      },
      [&] { Clear(); });
}

// ---- VL_SECRET_INFO ----

CSecretInfo::CSecretInfo(const WCHAR* name, const GUID& owner, DWORD value) noexcept {
  // Clear leaves szName all zero, so copying at most VL_SECRET_NAME_CHARS - 1 characters always
  // leaves a terminator.
  Clear();
  dwValue = value;
  Owner = owner;
  if (name) {
    size_t n = vl::WcsLen(name);
    if (n > VL_SECRET_NAME_CHARS - 1) n = VL_SECRET_NAME_CHARS - 1;
    std::memcpy(szName, name, n * sizeof(WCHAR));
  }
}

void CSecretInfo::Clear() noexcept { std::memset(static_cast<VL_SECRET_INFO*>(this), 0, sizeof(VL_SECRET_INFO)); }
void CSecretInfo::Encode(CHeapBlob& out) const { EncodeSecretInfo(*this, out); }
bool CSecretInfo::Decode(const CRYPTOAPI_BLOB* encoded) { return DecodeSecretInfo(*this, encoded); }

void EncodeSecretInfo(const VL_SECRET_INFO& info, CHeapBlob& out) {
  // The local copy has its last character forced to 0, so a full, unterminated szName is still
  // bounded when it is encoded.
  WCHAR name[VL_SECRET_NAME_CHARS];
  std::memcpy(name, info.szName, sizeof name);
  name[VL_SECRET_NAME_CHARS - 1] = 0;
  CVLAsnSequence seq;
  seq.AddString(name).AddGuid(info.Owner).AddULong(info.dwValue);
  EncodeOrThrow(seq, out);
}

// Reports failure with false instead of an HRESULT. Every failing path leaves info zeroed, and an
// empty sequence counts as a failure. The name is truncated like in the CSecretInfo constructor.
bool DecodeSecretInfo(VL_SECRET_INFO& info, const CRYPTOAPI_BLOB* encoded) {
  std::memset(&info, 0, sizeof info);
  if (!encoded) return false;
  try {
    CVLAsnSequence seq;
    if (!seq.Decode(encoded) || seq.Count() == 0) return false;
    std::u16string name;
    seq.ReadString(name).ReadGUID(info.Owner).ReadULong(info.dwValue);
    size_t n = name.size() < VL_SECRET_NAME_CHARS - 1 ? name.size() : VL_SECRET_NAME_CHARS - 1;
    std::memcpy(info.szName, name.data(), n * sizeof(WCHAR));
    info.szName[n] = 0;
    return true;
  } catch (...) {
    std::memset(&info, 0, sizeof info);
    return false;
  }
}

// ---- VL_DATABASE_DATA ----

void CPersistentBlob::Zero() noexcept { std::memset(static_cast<VL_DATABASE_DATA*>(this), 0, sizeof(VL_DATABASE_DATA)); }

void CPersistentBlob::Clear() noexcept {
  VlHeapStrFree(pwszOwner);
  VlHeapStrFree(pwszName);
  FreeBlob<_heap_allocator>(Data);
  Zero();
}

// The new string is duplicated before the old one is freed, so a throw keeps the current owner.
void CPersistentBlob::SetOwner(const WCHAR* owner) {
  WCHAR* n = VlHeapStrDup(owner);
  VlHeapStrFree(pwszOwner);
  pwszOwner = n;
}

void CPersistentBlob::SetName(const WCHAR* name) {
  WCHAR* n = VlHeapStrDup(name);
  VlHeapStrFree(pwszName);
  pwszName = n;
}

void CPersistentBlob::SetData(DWORD cb, const void* p) {
  CRYPTOAPI_BLOB d = CopyBlob<_heap_allocator>(cb, p);
  FreeBlob<_heap_allocator>(Data);
  Data = d;
}

void CPersistentBlob::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddULong(dwVersion).AddFileTime(ftTime).AddString(pwszOwner).AddULong(dwOwnerNameType).AddString(pwszName).AddBlob(Data);
  EncodeOrThrow(seq, out);
}

namespace {

// The AI_OBJECT_INFO of the next item; a malformed one fails the whole record.
FILETIME ReadObjectInfoTime(CVLAsnSequence& seq) {
  // Only the time is kept. A missing item yields a zero time, while a present but malformed one
  // throws its HRESULT.
  const CRYPTOAPI_BLOB* item = seq.Next();
  if (!item) return FILETIME{0, 0};
  CVLAIObjectInfo ai;
  HRESULT hr = ai.Decode(item);
  if (FAILED(hr)) ThrowHr(hr);
  return ai.ftTime;
}

// Returns a heap copy of the GUID text, which the caller owns.
WCHAR* GuidText(const GUID& g) {
  std::u16string s = GuidToWString(g);
  return VlHeapStrDup(s.c_str(), s.size());
}

}  // namespace

// Six items in order: version, time, owner, owner name type, name, data.
void CPersistentBlob::DecodeCurrent(CVLAsnSequence& seq) {
  seq.ReadULong(dwVersion).ReadFileTime(ftTime).ReadStringTo(pwszOwner).ReadULong(dwOwnerNameType).ReadStringTo(pwszName);
  Data = ReadOctets<_heap_allocator>(seq);
}

// Items: object info, an optional owner GUID stored as text, name, data. The version and owner
// name type are fixed because this layout does not carry them. The GUID is read only while items
// remain before the name.
void CPersistentBlob::DecodeEncoding4(CVLAsnSequence& seq) {
  dwVersion = VL_DATABASE_DATA_OLD_VERSION;
  dwOwnerNameType = 5;
  ftTime = ReadObjectInfoTime(seq);
  if (seq.Cursor() < seq.Count()) {
    GUID owner = GUID_NULL;
    seq.ReadGUID(owner);
    pwszOwner = GuidText(owner);
  }
  seq.ReadStringTo(pwszName);
  Data = ReadOctets<_heap_allocator>(seq);
}

// A single nested sequence holds the object info, an encoded secret info, one unread item and the
// data. The data is read only when there are at least four items.
void CPersistentBlob::DecodeEncoding3(CVLAsnSequence& seq) {
  dwVersion = VL_DATABASE_DATA_OLD_VERSION;
  dwOwnerNameType = 5;
  CVLAsnSequence inner;
  if (!seq.ReadSequence(inner)) ThrowHr(NTE_BAD_DATA);
  ftTime = ReadObjectInfoTime(inner);
  if (const CRYPTOAPI_BLOB* item = inner.Next()) {
    CVLAsnSequence check;
    // DecodeSecretInfo only returns false, so this separate decode is what turns an item that is
    // not a sequence into NTE_BAD_DATA.
    if (!check.Decode(item)) ThrowHr(NTE_BAD_DATA);
    VL_SECRET_INFO info;
    DecodeSecretInfo(info, item);
    pwszOwner = GuidText(info.Owner);
    pwszName = VlHeapStrDup(info.szName);
  }
  if (inner.Count() >= 4) {
    inner.Next();  // the third item is carried by writers but not read
    Data = ReadOctets<_heap_allocator>(inner);
  }
}

HRESULT CPersistentBlob::Decode(const CRYPTOAPI_BLOB* encoded) {
  VL_TRACE_SCOPE("CPersistentBlob::Decode");
  Clear();
  HRESULT hr = GuardedDecode(
      [&] {
        CVLAsnSequence seq;
        DecodeOrThrow(seq, encoded);
        _vlScope.Trace(0, "Number of arguments is %d", static_cast<int>(seq.Count()));
        // One item selects the nested layout, six or more the current layout, and two to five the
        // GUID-owner layout; a current record has exactly six.
        if (seq.Count() == 1) {
          _vlScope.Trace(0, "this is 3.x secret");
          DecodeEncoding3(seq);
        } else if (seq.Count() > 5) {
          _vlScope.Trace(0, "this is 5.x secret");
          DecodeCurrent(seq);
        } else {
          _vlScope.Trace(0, "this is 4.x secret");
          DecodeEncoding4(seq);
        }
        _vlScope.TraceW(0, "Name %ls, Owner = %ls, Size = %lu", pwszName, pwszOwner,
                        static_cast<unsigned long>(Data.cbData));
      },
      [&] { Clear(); });
  // The failure is traced here because the record is already cleared and only the HRESULT reaches
  // the caller.
  if (FAILED(hr)) _vlScope.TraceResult("decoding failed", hr);
  return hr;
}
