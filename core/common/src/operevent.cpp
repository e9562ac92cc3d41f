#include "vlcommon/operevent.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

using vl::ThrowHr;

namespace {

// Item blocks are raw memory holding constructed variants, so growing never copies an
// object bitwise: the items are swapped into the new block.
CVLVariant* NewBlock(ULONG n) noexcept {
  void* raw = std::calloc(n, sizeof(CVLVariant));
  if (!raw) return nullptr;
  auto* items = static_cast<CVLVariant*>(raw);
  for (ULONG i = 0; i < n; ++i) new (&items[i]) CVLVariant();
  return items;
}

void FreeBlock(CVLVariant* items, ULONG n) noexcept {
  if (!items) return;
  for (ULONG i = 0; i < n; ++i) items[i].~CVLVariant();
  std::free(items);
}

}  // namespace

// ---- CVLVariant ----

void CVLVariant::Zero() noexcept {
  VarType = VLVAR_EMPTY;
  std::memset(static_cast<void*>(&array), 0, 16);
}

void CVLVariant::Swap(CVLVariant& other) noexcept {
  unsigned char tmp[sizeof(CVLVariant)];
  std::memcpy(tmp, static_cast<void*>(this), sizeof tmp);
  std::memcpy(static_cast<void*>(this), static_cast<void*>(&other), sizeof tmp);
  std::memcpy(static_cast<void*>(&other), tmp, sizeof tmp);
}

void CVLVariant::Clear() noexcept {
  switch (VarType) {
    case VLVAR_STRING:
      VlHeapStrFree(pwszVal);
      break;
    case VLVAR_BLOB:
      _heap_allocator::Free(blob.pbData);
      break;
    case VLVAR_ARRAY:
      FreeBlock(array.pItems, array.cItems);
      break;
    default:
      break;
  }
  Zero();
}

void CVLVariant::Copy(CVLVariant& dst, const CVLVariant& src) {
  if (&dst == &src) return;
  dst.Clear();
  switch (src.VarType) {
    case VLVAR_LONG:
    case VLVAR_ULONG:
    case VLVAR_DWORD:
      dst.ulVal = src.ulVal;
      dst.VarType = src.VarType;
      break;
    case VLVAR_STRING:
      dst.SetString(src.pwszVal);
      break;
    case VLVAR_GUID:
      dst.guidVal = src.guidVal;
      dst.VarType = src.VarType;
      break;
    case VLVAR_DOUBLE:
    case VLVAR_FILETIME:
    case VLVAR_LONGLONG:
    case VLVAR_ULONGLONG:
      dst.ullVal = src.ullVal;
      dst.VarType = src.VarType;
      break;
    case VLVAR_BLOB:
      dst.SetBlob(src.blob.cbData, src.blob.pbData);
      break;
    case VLVAR_ARRAY:
      if (src.array.cItems && src.array.pItems) {
        dst.ReserveArray(src.array.cItems);
        for (ULONG i = 0; i < src.array.cItems; ++i) Copy(dst.array.pItems[i], src.array.pItems[i]);
      }
      break;
    default:
      break;
  }
}

void CVLVariant::ReserveArray(ULONG n) {
  CVLVariant* items = NewBlock(n);
  if (!items) ThrowHr(E_OUTOFMEMORY);
  VarType = VLVAR_ARRAY;
  array.cItems = n;
  array.pItems = items;
}

void CVLVariant::SetString(const WCHAR* text) {
  Clear();
  WCHAR* copy = VlHeapStrDup(text ? text : u"");
  pwszVal = copy;
  VarType = VLVAR_STRING;
}

void CVLVariant::SetLong(LONG v) {
  Clear();
  lVal = v;
  VarType = VLVAR_LONG;
}

void CVLVariant::SetULong(ULONG v, ULONG type) {
  Clear();
  ulVal = v;
  VarType = type;
}

void CVLVariant::SetGuid(const GUID& g) {
  Clear();
  guidVal = g;
  VarType = VLVAR_GUID;
}

void CVLVariant::SetDouble(double v) {
  Clear();
  dblVal = v;
  VarType = VLVAR_DOUBLE;
}

void CVLVariant::SetFileTime(const FILETIME& ft) {
  Clear();
  ftVal = ft;
  VarType = VLVAR_FILETIME;
}

void CVLVariant::SetBlob(DWORD cb, const void* p) {
  Clear();
  if (cb && p) {
    void* n = _heap_allocator::Alloc(cb);
    if (!n) ThrowHr(E_OUTOFMEMORY);
    std::memcpy(n, p, cb);
    blob.pbData = static_cast<BYTE*>(n);
    blob.cbData = cb;
  }
  VarType = VLVAR_BLOB;
}

void CVLVariant::SetLongLong(LONGLONG v) {
  Clear();
  llVal = v;
  VarType = VLVAR_LONGLONG;
}

void CVLVariant::SetULongLong(ULONGLONG v) {
  Clear();
  ullVal = v;
  VarType = VLVAR_ULONGLONG;
}

bool CVLVariant::GrowArray() noexcept {
  ULONG n = array.cItems;
  if (n >= 0x7FFFFFFFu) return false;
  CVLVariant* items = NewBlock(n + 1);
  if (!items) return false;
  for (ULONG i = 0; i < n; ++i) items[i].Swap(array.pItems[i]);
  FreeBlock(array.pItems, n);
  array.pItems = items;
  array.cItems = n + 1;
  return true;
}

BOOL CVLVariant::Append(const CVLVariant& item) {
  if (VarType != VLVAR_EMPTY && VarType != VLVAR_ARRAY) return FALSE;
  // The copy is made first, so appending an array to itself copies the old items.
  CVLVariant copy;
  try {
    Copy(copy, item);
  } catch (...) {
    return FALSE;
  }
  if (VarType == VLVAR_EMPTY) {
    VarType = VLVAR_ARRAY;
    array.cItems = 0;
    array.pItems = nullptr;
  }
  if (!GrowArray()) {
    if (array.cItems == 0) Zero();
    return FALSE;
  }
  array.pItems[array.cItems - 1].Swap(copy);
  return TRUE;
}

void CVLVariant::EncodeInto(CVLAsnSequence& seq) const {
  seq.AddULong(VarType);
  switch (VarType) {
    case VLVAR_LONG:
      seq.AddInt(lVal);
      break;
    case VLVAR_STRING:
      seq.AddString(pwszVal);
      break;
    case VLVAR_ULONG:
    case VLVAR_DWORD:
      seq.AddULong(ulVal);
      break;
    case VLVAR_GUID:
      seq.AddGuid(guidVal);
      break;
    case VLVAR_DOUBLE:
      seq.AddDouble(dblVal);
      break;
    case VLVAR_FILETIME:
      seq.AddFileTime(ftVal);
      break;
    case VLVAR_BLOB:
      seq.AddBlob(blob.cbData, blob.pbData);
      break;
    case VLVAR_LONGLONG:
    case VLVAR_ULONGLONG:
      seq.AddULongLong(ullVal);
      break;
    case VLVAR_ARRAY: {
      ULONG n = array.pItems ? array.cItems : 0;
      seq.AddULong(n);
      for (ULONG i = 0; i < n; ++i) {
        CVLAsnSequence inner;
        array.pItems[i].EncodeInto(inner);
        seq.AddSequence(inner);
      }
      break;
    }
    default:
      break;
  }
}

void CVLVariant::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  EncodeInto(seq);
  if (!seq.Encode(out)) ThrowHr(vl::kCryptBadEncode);
}

void CVLVariant::DecodeFrom(CVLAsnSequence& seq, int depth) {
  Clear();
  ULONG type = 0;
  seq.ReadULong(type);
  switch (type) {
    case VLVAR_LONG: {
      int32_t v = 0;
      seq.ReadInt(v);
      SetLong(v);
      break;
    }
    case VLVAR_STRING: {
      std::u16string s;
      seq.ReadString(s);
      SetString(s.c_str());
      break;
    }
    case VLVAR_ULONG:
    case VLVAR_DWORD: {
      uint32_t v = 0;
      seq.ReadULong(v);
      SetULong(v, type);
      break;
    }
    case VLVAR_GUID: {
      GUID g = GUID_NULL;
      seq.ReadGUID(g);
      SetGuid(g);
      break;
    }
    case VLVAR_DOUBLE: {
      double d = 0;
      seq.ReadDouble(d);
      SetDouble(d);
      break;
    }
    case VLVAR_FILETIME: {
      FILETIME ft{};
      seq.ReadFileTime(ft);
      SetFileTime(ft);
      break;
    }
    case VLVAR_BLOB: {
      CHeapBlob b;
      seq.ReadBlob(b);
      SetBlob(b.cbData, b.pbData);
      break;
    }
    case VLVAR_LONGLONG:
    case VLVAR_ULONGLONG:
      ullVal = 0;
      seq.ReadULongLong(ullVal);
      VarType = type;
      break;
    case VLVAR_ARRAY: {
      if (depth >= kMaxVariantDepth) ThrowHr(NTE_BAD_DATA);
      uint32_t announced = 0;
      seq.ReadULong(announced);
      // No more items than the input holds after the count.
      DWORD present = seq.Count() - seq.Cursor();
      ULONG n = std::min<ULONG>(announced, present);
      if (n == 0) break;  // an array without items is the empty value
      ReserveArray(n);
      for (ULONG i = 0; i < n; ++i) {
        CVLAsnSequence inner;
        // An item that is not a variant sequence stays empty.
        if (seq.ReadSequence(inner)) array.pItems[i].DecodeFrom(inner, depth + 1);
      }
      break;
    }
    default:
      // Unknown kinds keep their number with a zero value.
      VarType = type;
      break;
  }
}

bool CVLVariant::Decode(const CRYPTOAPI_BLOB* encoded) {
  Clear();
  CVLAsnSequence seq;
  if (!encoded || !seq.Decode(encoded)) return false;
  try {
    DecodeFrom(seq, 0);
  } catch (const vl::com_error& e) {
    Clear();
    if (e.Error() == E_OUTOFMEMORY) throw;
    return false;
  }
  return true;
}

// ---- records ----

bool ReadOperEventHeader(CVLAsnSequence& seq, VL_OPER_EVENT& out) {
  CVLAsnSequence h;
  if (!seq.ReadSequence(h)) return false;
  VL_OPER_EVENT e{};
  uint32_t session = 0;
  h.ReadGUID(e.VendorUID).ReadFileTime(e.TimeStamp).ReadULong(e.uGroup).ReadULong(e.uType).ReadULong(session);
  h.ReadGUID(e.DevUID);
  e.SessionID = static_cast<LONG>(session);
  out = e;
  return true;
}

bool ReadEventParam(CVLAsnSequence& seq, VL_EVPARAM& out) {
  CVLAsnSequence p;
  if (!seq.ReadSequence(p)) return false;
  uint32_t id = 0;
  p.ReadULong(id);
  CVLVariant value;
  CVLAsnSequence v;
  if (p.ReadSequence(v)) value.DecodeFrom(v, 0);
  out.EvParamID = id;
  out.EvValue = std::move(value);
  return true;
}

void AddOperEventHeader(CVLAsnSequence& seq, const VL_OPER_EVENT& e) {
  CVLAsnSequence h;
  h.AddGuid(e.VendorUID)
      .AddFileTime(e.TimeStamp)
      .AddULong(e.uGroup)
      .AddULong(e.uType)
      .AddULong(static_cast<uint32_t>(e.SessionID))
      .AddGuid(e.DevUID);
  seq.AddSequence(h);
}

void AddEventParam(CVLAsnSequence& seq, const VL_EVPARAM& prm) {
  CVLAsnSequence p, v;
  p.AddULong(prm.EvParamID);
  prm.EvValue.EncodeInto(v);
  p.AddSequence(v);
  seq.AddSequence(p);
}

// ---- CVLOperEvent ----

CVLOperEvent::CVLOperEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params)
    : m_header{}, m_count(0), m_params(nullptr) {
  if (header) m_header = *header;
  if (count == 0) return;
  if (!params) ThrowHr(E_POINTER);
  m_params = new (std::nothrow) VL_EVPARAM[count]();
  if (!m_params) ThrowHr(E_OUTOFMEMORY);
  m_count = count;
  try {
    for (ULONG i = 0; i < count; ++i) {
      m_params[i].EvParamID = params[i].EvParamID;
      CVLVariant::Copy(m_params[i].EvValue, params[i].EvValue);
    }
  } catch (...) {
    Clear();
    throw;
  }
}

void CVLOperEvent::Clear() noexcept {
  m_header = VL_OPER_EVENT{};
  delete[] m_params;
  m_params = nullptr;
  m_count = 0;
}

CRYPTOAPI_BLOB* CVLOperEvent::Encode(CHeapBlob* out) const {
  if (!out) return nullptr;
  CVLAsnSequence seq;
  AddOperEventHeader(seq, m_header);
  for (ULONG i = 0; i < m_count; ++i) AddEventParam(seq, m_params[i]);
  if (!seq.Encode(*out)) ThrowHr(vl::kCryptBadEncode);
  return out;
}

HRESULT CVLOperEvent::Decode(const CRYPTOAPI_BLOB* encoded) noexcept {
  Clear();
  if (!encoded) return S_FALSE;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLAsnSequence seq;
    if (!seq.Decode(encoded) || seq.Count() == 0) return NTE_BAD_DATA;
    if (!ReadOperEventHeader(seq, m_header)) return NTE_BAD_DATA;
    ULONG n = seq.Count() - 1;
    if (n == 0) return S_OK;
    m_params = new (std::nothrow) VL_EVPARAM[n]();
    if (!m_params) return E_OUTOFMEMORY;
    m_count = n;
    for (ULONG i = 0; i < n; ++i)
      if (!ReadEventParam(seq, m_params[i])) return NTE_BAD_DATA;
    return S_OK;
  });
  if (FAILED(hr)) Clear();
  return hr;
}
