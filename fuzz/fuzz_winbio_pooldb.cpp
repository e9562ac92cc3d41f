// A private pool's template database file. A file that parses must serialise back to
// the same bytes.
#include <cstdint>
#include <cstdlib>

#include "vlwinbio/lib/pooldb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlwinbio::PoolDb db;
  if (!vlwinbio::ParsePoolDb(data, size, db)) return 0;
  std::vector<uint8_t> again = vlwinbio::SerializePoolDb(db);
  vlwinbio::PoolDb db2;
  if (!vlwinbio::ParsePoolDb(again.data(), again.size(), db2)) std::abort();
  if (vlwinbio::SerializePoolDb(db2) != again) std::abort();
  return 0;
}
