/*
 * Holds one Seos exchange record and one card data value, decoding both from ASN.1 sequences and
 * encoding them back, with the code and both blobs wiped when freed. Read fills all seven items
 * from an exchange record, while ReadCardValue replaces only the card ID and user record. Write
 * and WriteCardValue build the matching sequences and throw on an encoding failure. CardIdMissing
 * treats an all-zero ID as absent, and for that reason GenerateCardId never keeps an all-zero
 * draw.
 */
#include "seosdata.h"

#include <algorithm>

#include "vlcommon/asn.h"
#include "vlplatform/guid.h"

SeosData::~SeosData() {
  VlHeapStrFree(m_bsCardReader);
  VlHeapStrFree(m_bsUser);
  VlHeapStrFree(m_bsDomain);
  FreeCode();
  m_dbCardID.FreeSecure();
  m_dbUserRecord.FreeSecure();
}

// The true argument wipes the code's buffer before freeing it, unlike the other strings released
// in the destructor.
void SeosData::FreeCode() noexcept { VlHeapStrFree(m_bsCode, true); }

void SeosData::SetCode(const WCHAR* code, size_t len) {
  // The old code is freed and wiped first, so reassigning never leaves the previous secret behind;
  // at most len characters are copied.
  FreeCode();
  m_bsCode = VlHeapStrDup(code, len);
}

namespace {

// The string of the next item straight from the decoded bytes, so that no unwiped copy of
// a code is left behind. Missing or undecodable: out unchanged.
void ReadSecretString(CVLAsnSequence& seq, WCHAR*& out) {
  const CRYPTOAPI_BLOB* item = seq.Next();
  if (!item) return;
  CVLWStrBlob b;
  if (!b.DecodeFrom(item, X509_ANY_STRING)) return;
  const WCHAR* p = reinterpret_cast<const WCHAR*>(b.pbData);
  size_t n = 0;
  // The length stops at the first NUL or at cbData / 2 characters, whichever comes first: 10 bytes
  // with no NUL give 5 characters, and an odd trailing byte is ignored.
  const size_t max = b.pbData ? b.cbData / sizeof(WCHAR) : 0;
  while (n < max && p[n]) ++n;
  // Null decoded data yields an empty string, not null, so a present but empty item still replaces
  // out.
  WCHAR* copy = VlHeapStrDup(p ? p : u"", n);
  // The decoded buffer is wiped before out is touched, and the old value is freed with a wipe, so
  // no plain copy of either code survives.
  b.FreeSecure();
  VlHeapStrFree(out, true);
  out = copy;
}

}  // namespace

void SeosData::Read(const CRYPTOAPI_BLOB* in) {
  if (!in || !in->cbData || !in->pbData) return;
  // Decoding works on a private copy, so the caller's bytes are never altered; the copy is wiped
  // on both the failure and the success path.
  CHeapBlob copy(in->cbData, in->pbData);
  CVLAsnSequence seq;
  if (!seq.Decode(&copy)) {
    copy.FreeSecure();
    return;
  }
  copy.FreeSecure();
  // The version starts from its current value, so a missing item keeps it; anything above 0xFF
  // becomes 0, for example 256 gives 0.
  uint32_t version = m_bVersion;
  seq.ReadULong(version);
  m_bVersion = version <= 0xFF ? BYTE(version) : 0;
  seq.ReadStringTo(m_bsCardReader).ReadStringTo(m_bsUser).ReadStringTo(m_bsDomain);
  ReadSecretString(seq, m_bsCode);
  seq.ReadBlob(m_dbCardID).ReadBlob(m_dbUserRecord);
  seq.Clear();
}

void SeosData::Write(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddULong(m_bVersion)
      .AddString(m_bsCardReader)
      .AddString(m_bsUser)
      .AddString(m_bsDomain)
      .AddString(m_bsCode)
      .AddBlob(m_dbCardID)
      .AddBlob(m_dbUserRecord);
  if (!seq.Encode(out)) vl::ThrowHr(vl::kCryptBadEncode);
}

void SeosData::WriteCardValue(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddBlob(m_dbCardID).AddBlob(m_dbUserRecord);
  if (!seq.Encode(out)) vl::ThrowHr(vl::kCryptBadEncode);
  seq.Clear();
}

void SeosData::ReadCardValue(const BYTE* p, DWORD cb) {
  // Both blobs are emptied before decoding, so null, empty or undecodable input leaves them empty
  // rather than holding stale values.
  m_dbCardID.FreeSecure();
  m_dbUserRecord.FreeSecure();
  CVLAsnSequence seq;
  if (!p || !cb || !seq.Decode(p, cb)) return;
  seq.ReadBlob(m_dbCardID).ReadBlob(m_dbUserRecord);
  seq.Clear();
}

bool SeosData::CardIdMissing() const {
  // An all-zero ID counts as missing: eight zero bytes give true, while {0, 7} gives false.
  if (!m_dbCardID.cbData || !m_dbCardID.pbData) return true;
  for (DWORD i = 0; i < m_dbCardID.cbData; ++i)
    if (m_dbCardID.pbData[i]) return false;
  return true;
}

void SeosData::GenerateCardId() {
  BYTE id[kSeosCardIdBytes];
  // All zero would read as "no ID" again.
  do {
    vl::RandomBytes(id, sizeof id);
  } while (std::all_of(id, id + sizeof id, [](BYTE b) { return b == 0; }));
  m_dbCardID.Set(sizeof id, id);
}
