#include "servervalue.h"

#include <cstring>
#include <string>

#include "vlcommon/asn.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"

namespace vlclient {

namespace {

void* CoAlloc(size_t cb) {
  void* p = CoTaskMemAlloc(cb ? cb : 1);
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memset(p, 0, cb ? cb : 1);
  return p;
}

WCHAR* CoString(const WCHAR* s) {
  size_t n = s ? std::char_traits<char16_t>::length(s) : 0;
  auto* p = static_cast<WCHAR*>(CoAlloc((n + 1) * sizeof(WCHAR)));
  if (n) std::memcpy(p, s, n * sizeof(WCHAR));
  return p;
}

}  // namespace

void VariantFromServerValue(const VL_SERVER_VALUE& v, CVLVariant& out) {
  out.Clear();
  switch (v.type) {
    case VLVAR_STRING:
      out.SetString(v.pwszValue);
      break;
    case VLVAR_BLOB:
      out.SetBlob(v.blob.pbData ? v.blob.cbData : 0, v.blob.pbData);
      break;
    case VLVAR_ARRAY:
      for (DWORD i = 0; v.array.items && i < v.array.count; ++i) {
        CVLVariant item;
        VariantFromServerValue(v.array.items[i], item);
        if (!out.Append(item)) vl::ThrowHr(E_OUTOFMEMORY);
      }
      break;
    case VLVAR_EMPTY:
      break;
    default:
      // Plain payloads: the 16 bytes as they are.
      std::memcpy(static_cast<void*>(&out.blob), &v.blob, 16);
      out.VarType = v.type;
      break;
  }
}

void CoTaskValueFromVariant(const CVLVariant& v, VL_SERVER_VALUE& out) {
  out = VL_SERVER_VALUE{};
  try {
    switch (v.VarType) {
      case VLVAR_STRING:
        out.pwszValue = CoString(v.pwszVal);
        break;
      case VLVAR_BLOB:
        out.blob.cbData = v.blob.pbData ? v.blob.cbData : 0;
        out.blob.pbData = static_cast<BYTE*>(CoAlloc(out.blob.cbData));
        if (out.blob.cbData) std::memcpy(out.blob.pbData, v.blob.pbData, out.blob.cbData);
        break;
      case VLVAR_ARRAY: {
        DWORD n = v.array.pItems ? v.array.cItems : 0;
        out.array.items = static_cast<VL_SERVER_VALUE*>(CoAlloc(size_t{n} * sizeof(VL_SERVER_VALUE)));
        out.type = VLVAR_ARRAY;
        for (DWORD i = 0; i < n; ++i) {
          CoTaskValueFromVariant(v.array.pItems[i], out.array.items[i]);
          out.array.count = i + 1;
        }
        break;
      }
      default:
        std::memcpy(&out.blob, static_cast<const void*>(&v.blob), 16);
        break;
    }
    out.type = v.VarType;
  } catch (...) {
    ClearCoTaskValue(out);
    throw;
  }
}

void ClearCoTaskValue(VL_SERVER_VALUE& v) noexcept {
  switch (v.type) {
    case VLVAR_STRING:
      CoTaskMemFree(v.pwszValue);
      break;
    case VLVAR_BLOB:
      CoTaskMemFree(v.blob.pbData);
      break;
    case VLVAR_ARRAY:
      for (DWORD i = 0; v.array.items && i < v.array.count; ++i) ClearCoTaskValue(v.array.items[i]);
      CoTaskMemFree(v.array.items);
      break;
    default:
      break;
  }
  v = VL_SERVER_VALUE{};
}

void EncodeServerItems(DWORD count, const VL_SERVER_INFO_EX* items, CHeapBlob& out) {
  CVLAsnSequence list;
  for (DWORD i = 0; i < count; ++i) {
    CVLAsnSequence item, value;
    CVLVariant v;
    VariantFromServerValue(items[i].value, v);
    v.EncodeInto(value);
    item.AddString(items[i].name ? items[i].name : u"").AddULong(static_cast<uint32_t>(items[i].hr)).AddSequence(value);
    list.AddSequence(item);
  }
  if (!list.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

bool DecodeServerItem(CVLAsnSequence& list, std::u16string& name, HRESULT& status, CVLVariant& value) {
  CVLAsnSequence item, v;
  if (!list.ReadSequence(item) || item.Count() != 3) return false;
  const CRYPTOAPI_BLOB* first = item.Item(0);
  vl::der::Tlv t;
  if (!vl::der::ParseSingle(first->pbData, first->cbData, t) || t.ident != vl::der::kBmpString) return false;
  uint32_t s = 0;
  name.clear();
  item.ReadString(name).ReadULong(s);
  if (!item.ReadSequence(v) || v.Count() == 0) return false;
  try {
    value.DecodeFrom(v, 0);
  } catch (const vl::com_error& e) {
    value.Clear();
    if (e.Error() == E_OUTOFMEMORY) throw;
    return false;
  }
  status = static_cast<HRESULT>(s);
  return true;
}

ServerItemList::~ServerItemList() { Clear(); }

void ServerItemList::Clear() noexcept {
  for (VL_SERVER_INFO_EX& item : m_items) {
    CoTaskMemFree(const_cast<WCHAR*>(item.name));
    ClearCoTaskValue(item.value);
  }
  m_items.clear();
}

bool ServerItemList::Decode(const BYTE* p, DWORD cb) {
  Clear();
  CVLAsnSequence list;
  if (!p || !list.Decode(p, cb)) return false;
  m_items.reserve(list.Count());
  while (list.Cursor() < list.Count()) {
    std::u16string name;
    HRESULT status = S_OK;
    CVLVariant value;
    if (!DecodeServerItem(list, name, status, value)) {
      Clear();
      return false;
    }
    VL_SERVER_INFO_EX item{nullptr, status, {}};
    m_items.push_back(item);
    VL_SERVER_INFO_EX& added = m_items.back();
    // An empty name arrives as no name.
    if (!name.empty()) added.name = CoString(name.c_str());
    CoTaskValueFromVariant(value, added.value);
  }
  return true;
}

}  // namespace vlclient
