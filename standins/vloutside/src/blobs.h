// Byte blobs of the stand-in's interfaces: their bytes, CoTaskMem copies handed out, and
// their text in the history of calls.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlplatform/alloc.h"

namespace vloutside {

// The bytes of a blob (none for a null blob or pointer).
inline std::string BlobBytes(const CRYPTOAPI_BLOB* b) {
  return b && b->pbData && b->cbData ? std::string(reinterpret_cast<const char*>(b->pbData), b->cbData)
                                     : std::string();
}

// Hands out CoTaskMem bytes (an empty blob for no bytes).
inline HRESULT Hand(const std::string& data, CRYPTOAPI_BLOB* out) {
  out->cbData = 0;
  out->pbData = nullptr;
  if (data.empty()) return S_OK;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(data.size()));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, data.data(), data.size());
  out->cbData = static_cast<DWORD>(data.size());
  out->pbData = p;
  return S_OK;
}

// The bytes in upper-case hexadecimal, "-" for none.
inline std::string HexBytes(const CRYPTOAPI_BLOB* b) {
  std::string out;
  char two[3];
  for (DWORD i = 0; b && b->pbData && i < b->cbData; ++i) {
    std::snprintf(two, sizeof two, "%02X", b->pbData[i]);
    out += two;
  }
  return out.empty() ? "-" : out;
}

}  // namespace vloutside
