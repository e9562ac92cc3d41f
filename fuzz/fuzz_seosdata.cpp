// The Seos exchange record and the card data value on outside bytes: whatever decodes
// encodes again, and the re-encoded record reads back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cardstokens/vlactivid/seosdata.h"
#include "vlplatform/text.h"

namespace {

bool SameText(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return (!a || !*a) && (!b || !*b);
  return vl::WcsLen(a) == vl::WcsLen(b) && std::memcmp(a, b, vl::WcsLen(a) * sizeof(WCHAR)) == 0;
}
bool SameBlob(const CHeapBlob& a, const CHeapBlob& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  CRYPTOAPI_BLOB in{static_cast<DWORD>(size), const_cast<uint8_t*>(data)};
  try {
    SeosData d;
    d.Read(&in);
    CHeapBlob e;
    d.Write(e);
    SeosData r;
    r.Read(&e);
    if (r.m_bVersion != d.m_bVersion || !SameText(r.m_bsCardReader, d.m_bsCardReader) ||
        !SameText(r.m_bsUser, d.m_bsUser) || !SameText(r.m_bsDomain, d.m_bsDomain) ||
        !SameText(r.m_bsCode, d.m_bsCode) || !SameBlob(r.m_dbCardID, d.m_dbCardID) ||
        !SameBlob(r.m_dbUserRecord, d.m_dbUserRecord))
      std::abort();

    SeosData c;
    c.ReadCardValue(data, static_cast<DWORD>(size));
    CHeapBlob v;
    c.WriteCardValue(v);
    SeosData cr;
    cr.ReadCardValue(v.pbData, v.cbData);
    if (!SameBlob(cr.m_dbCardID, c.m_dbCardID) || !SameBlob(cr.m_dbUserRecord, c.m_dbUserRecord)) std::abort();
  } catch (...) {
    // An item too large to encode again is a COM error, not a crash.
  }
  return 0;
}
