// The sensor authentication table, shipped with the sensors as <state>/upek/authtable: a
// regular file of the account the controller runs as, mode 0600 or narrower, holding
// entries {u32 key identifier, u32 length, bytes} (little-endian, lengths 16 or 40, at
// most 28; an entry of length 0 ends the table). A missing file is an empty table; a file
// of another owner, a wider mode or a malformed entry refuses the whole table.
//
// MapUpekQuality: the reader quality value of event 14 for a library message of the
// quality group (the group bits are masked off before the lookup).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct UpekAuthEntry {
  uint32_t keyId = 0;
  std::vector<uint8_t> data;
};

constexpr size_t VL_UPEK_AUTH_MAX_ENTRIES = 28;

// True with the table (empty for a missing file); false with an empty table and the
// reason in *why when the file is refused.
bool LoadUpekAuthTable(const std::string& path, std::vector<UpekAuthEntry>* table, std::string* why);
std::string UpekAuthTablePath();
// The entry for a key identifier, or null.
const UpekAuthEntry* FindUpekAuthEntry(const std::vector<UpekAuthEntry>& table, uint32_t keyId);

uint8_t MapUpekQuality(uint32_t message);
