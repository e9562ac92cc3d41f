// The policy cache file (cache.cpp): the entry list (DER SEQUENCE OF ANY of one OCTET
// STRING per entry of type 2, 4, 10 or 11) followed by the MD5 digest of the list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "values.h"

namespace vlsi {

std::string CacheFilePath();
// The whole file for map; empty when no entry can be written.
std::vector<uint8_t> EncodeCacheFile(const ValueMap& map);
// Replaces map by the entries of a whole file: NTE_BAD_SIGNATURE for a digest mismatch,
// 0x8007000D for a file of 16 bytes or fewer (map unchanged either way); a list that does
// not decode empties map.
HRESULT DecodeCacheFile(const std::vector<uint8_t>& file, ValueMap& map);
// Writes map to path (the previous file is replaced only by a complete new one); S_FALSE
// when the map is empty and the file was deleted.
HRESULT SaveCacheFile(const ValueMap& map, const std::string& path);

}  // namespace vlsi
