// Record map blobs, "Behavior" items and behaviour record blobs from outside bytes (a
// server's payload, a user store's item): failures are results, never crashes; a map
// that decodes encodes and decodes again to the same entries.
#include <cstdint>
#include <cstdlib>

#include "vlcommon/behaviorjs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CRYPTOAPI_BLOB in{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
  smDataMap map;
  if (_map_from_Blob(nullptr, in, map) == S_OK && !map.empty()) {
    CHeapBlob again;
    if (_blob_from_Map(u"", map, again) != S_OK) std::abort();
    smDataMap back;
    if (_map_from_Blob(nullptr, again, back) != S_OK || back.size() != map.size()) std::abort();
  }
  _map_from_Blob(u"Tok.", in, map);
  CComBlob record, hash;
  if (VlDecodeBehaviorItem(in, record, hash) == S_OK) {
    BSDataRecord r(record);
    std::u16string user;
    r.GetUserRecord(user);
  }
  BSDataRecord r(in);
  r.GetScore();
  CComBlob out;
  r.ToRecordBlob(out);
  return 0;
}
