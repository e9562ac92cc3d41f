/*
 * Reads and writes one database's pool file, the byte-level record of its enrolled prints and
 * per-user payloads. The layout is an 8-byte magic, a little-endian count of records, then a count
 * of payloads. ParsePoolDb reads it through Reader, which checks every length against the bytes
 * left, and SerializePoolDb writes the same layout. LoadPoolDb treats a missing file as an empty
 * database. SavePoolDb creates the directory first and then replaces the whole file in one atomic
 * write.
 */
#include "pooldb.h"

#include <cstring>

#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"

namespace vlwinbio {
namespace {

// Eight bytes that open every file; any other opening makes ParsePoolDb fail.
constexpr char kMagic[8] = {'V', 'L', 'W', 'B', 'D', 'B', '1', 0};
// Caps a print at 1 MiB and a user name at 256 code units, so a damaged length prefix cannot force
// a huge allocation.
constexpr size_t kMaxPrint = 1 << 20;
constexpr size_t kMaxUser = 256;

class Reader {
 public:
  // at_ never passes n_, because every read checks the bytes left before advancing, so n_ - at_
  // cannot wrap around.
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool U32(uint32_t& v) {
    if (n_ - at_ < 4) return false;
    // Little-endian: the bytes 04 03 02 01 read as 0x01020304.
    v = uint32_t(d_[at_]) | uint32_t(d_[at_ + 1]) << 8 | uint32_t(d_[at_ + 2]) << 16 | uint32_t(d_[at_ + 3]) << 24;
    at_ += 4;
    return true;
  }
  bool Bytes(void* out, size_t n) {
    if (n_ - at_ < n) return false;
    // A zero count skips memcpy, so out may be null when nothing is read.
    if (n) std::memcpy(out, d_ + at_, n);
    at_ += n;
    return true;
  }
  bool Blob(std::vector<uint8_t>& out, size_t limit) {
    uint32_t n;
    // The length prefix must fit both the caller's limit and the bytes that remain.
    if (!U32(n) || n > limit || n_ - at_ < n) return false;
    out.assign(d_ + at_, d_ + at_ + n);
    at_ += n;
    return true;
  }
  bool Text(std::u16string& out) {
    uint32_t n;
    // Comparing against half the remaining bytes avoids computing 2 * n. Each code unit is two
    // little-endian bytes.
    if (!U32(n) || n > kMaxUser || (n_ - at_) / 2 < n) return false;
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = char16_t(d_[at_ + 2 * i] | d_[at_ + 2 * i + 1] << 8);
    at_ += 2 * size_t(n);
    return true;
  }
  bool AtEnd() const { return at_ == n_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// Writes the low byte first, matching Reader::U32: 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& o, const std::u16string& s) {
  PutU32(o, uint32_t(s.size()));
  for (char16_t c : s) {
    o.push_back(uint8_t(c));
    o.push_back(uint8_t(c >> 8));
  }
}

}  // namespace

// GUIDs compare by value. SIDs compare only their first Size bytes, and a Size over 68 never
// matches, so memcmp stays inside Data. Any other type compares the whole union.
bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) {
  if (a.Type != b.Type) return false;
  switch (a.Type) {
    case WINBIO_ID_TYPE_GUID:
      return a.Value.TemplateGuid == b.Value.TemplateGuid;
    case WINBIO_ID_TYPE_SID:
      return a.Value.AccountSid.Size == b.Value.AccountSid.Size && a.Value.AccountSid.Size <= WINBIO_SID_MAX &&
             std::memcmp(a.Value.AccountSid.Data, b.Value.AccountSid.Data, a.Value.AccountSid.Size) == 0;
    default:
      return std::memcmp(&a.Value, &b.Value, sizeof a.Value) == 0;
  }
}

// For example <StateDir>/winbio/<guid text>.db, one file per database.
std::string PoolDbPath(const GUID& database) {
  return vl::paths::StateDir() + "/winbio/" + vl::GuidToString(database) + ".db";
}

// Each record is a length-prefixed print, the identity's raw bytes, one subfactor byte and the
// user as text. Each payload is a user and a length-prefixed blob. If a user appears twice, the
// later payload replaces the earlier one.
bool ParsePoolDb(const uint8_t* data, size_t size, PoolDb& out) {
  out = {};
  Reader r(data, size);
  char magic[8];
  uint32_t count;
  if (!r.Bytes(magic, 8) || std::memcmp(magic, kMagic, 8) != 0 || !r.U32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    PoolRecord rec;
    if (!r.Blob(rec.print, kMaxPrint) || !r.Bytes(&rec.identity, sizeof rec.identity) ||
        !r.Bytes(&rec.subFactor, 1) || !r.Text(rec.user))
      return false;
    out.records.push_back(std::move(rec));
  }
  if (!r.U32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string user;
    std::vector<uint8_t> payload;
    if (!r.Text(user) || !r.Blob(payload, kMaxPayload)) return false;
    out.payloads[user] = std::move(payload);
  }
  // Bytes left over after the last payload make the whole file invalid.
  return r.AtEnd();
}

std::vector<uint8_t> SerializePoolDb(const PoolDb& db) {
  std::vector<uint8_t> o(kMagic, kMagic + 8);
  PutU32(o, uint32_t(db.records.size()));
  for (const PoolRecord& rec : db.records) {
    PutU32(o, uint32_t(rec.print.size()));
    o.insert(o.end(), rec.print.begin(), rec.print.end());
    // The identity is written as its raw in-memory bytes, which ParsePoolDb copies straight back.
    const auto* id = reinterpret_cast<const uint8_t*>(&rec.identity);
    o.insert(o.end(), id, id + sizeof rec.identity);
    o.push_back(rec.subFactor);
    PutText(o, rec.user);
  }
  PutU32(o, uint32_t(db.payloads.size()));
  for (const auto& [user, payload] : db.payloads) {
    PutText(o, user);
    PutU32(o, uint32_t(payload.size()));
    o.insert(o.end(), payload.begin(), payload.end());
  }
  return o;
}

HRESULT LoadPoolDb(const GUID& database, PoolDb& out) {
  out = {};
  std::string bytes;
  vl::fs::OwnedFileOptions opts;
  opts.forbiddenMode = 0077;
  // Files over 64 MiB are not read.
  opts.maxSize = 64u << 20;
  int err = vl::fs::ReadOwnedFile(PoolDbPath(database), bytes, opts);
  // A file that does not exist yet counts as an empty database, not as an error.
  if (err == ENOENT) return S_OK;
  if (err != 0) return WINBIO_E_DATABASE_READ_ERROR;
  return ParsePoolDb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out) ? S_OK
                                                                                        : WINBIO_E_DATABASE_READ_ERROR;
}

HRESULT SavePoolDb(const GUID& database, const PoolDb& db) {
  // The whole database is serialized and rewritten on every save.
  if (vl::fs::MakePrivateDirs(vl::paths::StateDir() + "/winbio") != 0) return WINBIO_E_DATABASE_WRITE_ERROR;
  std::vector<uint8_t> bytes = SerializePoolDb(db);
  return vl::fs::WriteFileAtomic(PoolDbPath(database), bytes.data(), bytes.size()) == 0 ? S_OK
                                                                                       : WINBIO_E_DATABASE_WRITE_ERROR;
}

}  // namespace vlwinbio
