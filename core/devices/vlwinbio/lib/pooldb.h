// The template database of a private pool: <state>/winbio/<braced database GUID>.db
// (folder 0700, file 0600, the system account's). Each record ties one serialised
// libfprint print to the identity and sub-factor it was enrolled under and to the user
// whose payload it releases; payloads are kept per user.
//
// File: "VLWBDB1\0", u32 record count, records, u32 payload count, payloads; all numbers
// little-endian. Record: u32 print length, print bytes, 76-byte identity, u8 sub-factor,
// u32 user length (UTF-16 units), user. Payload: u32 user length, user, u32 length, bytes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vlwinbio/winbio.h"

namespace vlwinbio {

struct PoolRecord {
  std::vector<uint8_t> print;
  WINBIO_IDENTITY identity{};
  UCHAR subFactor = 0;
  std::u16string user;
};

struct PoolDb {
  std::vector<PoolRecord> records;
  std::map<std::u16string, std::vector<uint8_t>> payloads;
};

// Largest payload the pool keeps for one user.
constexpr size_t kMaxPayload = 2048;

std::string PoolDbPath(const GUID& database);
// S_OK (an absent file is an empty database) or WINBIO_E_DATABASE_READ_ERROR.
HRESULT LoadPoolDb(const GUID& database, PoolDb& out);
// S_OK or WINBIO_E_DATABASE_WRITE_ERROR.
HRESULT SavePoolDb(const GUID& database, const PoolDb& db);
// Parse and build of the file bytes (exposed for the parser's fuzzer).
bool ParsePoolDb(const uint8_t* data, size_t size, PoolDb& out);
std::vector<uint8_t> SerializePoolDb(const PoolDb& db);

bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b);

}  // namespace vlwinbio
