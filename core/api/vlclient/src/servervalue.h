// The wire form of VL_SERVER_INFO_EX lists (policy and server settings), shared by the
// client exports, their managers and the outside-services stand-in.
//   list:  SEQUENCE OF ANY, one element per item in order;
//   item:  SEQUENCE OF ANY {name BMPString (a null name as ""), status as a 4-byte
//          unsigned INTEGER, value};
//   value: the DER form of CVLVariant (SEQUENCE OF ANY {type, payload}).
// Decoding is bounded as CVLVariant's is (nesting, array counts by what follows).
#pragma once
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlcommon/operevent.h"
#include "vlinterfaces/serverinfo.h"

namespace vlclient {

static_assert(sizeof(VL_SERVER_VALUE) == sizeof(CVLVariant));
static_assert(offsetof(VL_SERVER_VALUE, blob) == offsetof(CVLVariant, blob));

// Deep copy of a value into a CVLVariant (types 5 to 7 and 1 by their payload bytes).
// Throws E_OUTOFMEMORY.
void VariantFromServerValue(const VL_SERVER_VALUE& v, CVLVariant& out);
// Deep copy into CoTaskMem memory: strings, blob bytes and arrays each a block of their
// own. Throws E_OUTOFMEMORY; out is then empty.
void CoTaskValueFromVariant(const CVLVariant& v, VL_SERVER_VALUE& out);
// Frees what CoTaskValueFromVariant (or a provider) handed out, blobs included, and
// zeroes the value.
void ClearCoTaskValue(VL_SERVER_VALUE& v) noexcept;

// Encodes count items into out (replaced). Throws E_OUTOFMEMORY or the value's encoding
// error.
void EncodeServerItems(DWORD count, const VL_SERVER_INFO_EX* items, CHeapBlob& out);

// One item element as decoded: false when it is not an item.
bool DecodeServerItem(CVLAsnSequence& list, std::u16string& name, HRESULT& status, CVLVariant& value);

// Decoded items in CoTaskMem memory, as the managers hand them to a provider; every
// name and value is freed with the list.
class ServerItemList {
 public:
  ServerItemList() = default;
  ~ServerItemList();
  ServerItemList(const ServerItemList&) = delete;
  ServerItemList& operator=(const ServerItemList&) = delete;

  // Replaces the list by the decoded request; false when the bytes are not a list or
  // one of its elements is not an item. Throws E_OUTOFMEMORY.
  bool Decode(const BYTE* p, DWORD cb);
  DWORD Count() const { return static_cast<DWORD>(m_items.size()); }
  VL_SERVER_INFO_EX* Items() { return m_items.empty() ? nullptr : m_items.data(); }
  void Clear() noexcept;

 private:
  std::vector<VL_SERVER_INFO_EX> m_items;
};

}  // namespace vlclient
