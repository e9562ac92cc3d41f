/*
 * Keeps a map of user records and a map of server users in memory, and stores both together in one
 * checksummed binary file. Load checks the folder, reads the file with a size cap and hands it to
 * Parse. A failed check or parse empties both maps and sets m_refusal, which every mutator and
 * SaveLocked test first. Mutators change a copy of a map, write the whole file through SaveLocked,
 * and swap the copy in only after the write succeeds, so memory never runs ahead of disk. Public
 * members take m_lock, and SaveLocked expects it to be held already.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/text.h"

namespace vloutside {

namespace {

// Serialize writes only this version-3 magic. Parse still accepts the V2 and V1 magics so older
// files stay readable.
constexpr char kMagic[8] = {'V', 'L', 'O', 'U', 'T', 'D', 'B', '3'};
constexpr char kMagicV2[8] = {'V', 'L', 'O', 'U', 'T', 'D', 'B', '2'};
constexpr char kMagicV1[8] = {'V', 'L', 'O', 'U', 'T', 'D', 'B', '1'};
// The header is the 8-byte magic, a 4-byte body length and an 8-byte checksum, 20 bytes in all.
constexpr size_t kHead = sizeof kMagic + 4 + 8;
// The cap is 256 MiB and holds both for the stat size and for the bytes actually read.
constexpr size_t kMaxFile = 256u << 20;

// A 64-bit FNV-1a hash of the body; Parse compares it with the sum stored in the header.
uint64_t Fnv1a(const char* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 0x100000001B3ull;
  }
  return h;
}

// Writes little-endian, so U32(0x01020304) appends 04 03 02 01. Data and Text each start with a
// u32 count: bytes for Data, UTF-16 code units for Text, each unit low byte first.
class Writer {
 public:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Data(const Bytes& b) {
    U32(static_cast<uint32_t>(b.size()));
    out += b;
  }
  void Text(const std::u16string& s) {
    U32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
  }
  Bytes out;
};

// Every read is bounded by the bytes left; a short read fails the whole parse.
class Reader {
 public:
  Reader(const char* p, size_t n) : m_p(p), m_left(n) {}
  bool U32(uint32_t& v) {
    if (m_left < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(m_p[i])) << (8 * i);
    Skip(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (!U32(lo) || !U32(hi)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool Data(Bytes& b) {
    uint32_t n = 0;
    // The length prefix has already been consumed, so n is checked against only the bytes that
    // follow it.
    if (!U32(n) || n > m_left) return false;
    b.assign(m_p, n);
    Skip(n);
    return true;
  }
  bool Text(std::u16string& s) {
    uint32_t n = 0;
    // Comparing n with m_left / 2 ensures 2 * n bytes remain; Skip widens n to size_t so that
    // doubling cannot wrap at 32 bits.
    if (!U32(n) || n > m_left / 2) return false;
    s.resize(n);
    for (uint32_t i = 0; i < n; ++i)
      s[i] = static_cast<char16_t>(static_cast<unsigned char>(m_p[2 * i]) |
                                   (static_cast<unsigned char>(m_p[2 * i + 1]) << 8));
    Skip(2 * size_t{n});
    return true;
  }
  bool Key(std::string& k) { return Data(k); }
  // Parse requires this at the end, so trailing bytes after the last server user fail the whole
  // parse.
  bool End() const { return m_left == 0; }

 private:
  void Skip(size_t n) {
    m_p += n;
    m_left -= n;
  }
  const char* m_p;
  size_t m_left;
};

// Each finger entry is its index as a u32 followed by its length-prefixed template, in map order.
void WriteFingers(Writer& w, const std::map<LONG, Bytes>& fingers) {
  w.U32(static_cast<uint32_t>(fingers.size()));
  for (auto& [f, t] : fingers) {
    w.U32(static_cast<uint32_t>(f));
    w.Data(t);
  }
}

void WriteNamed(Writer& w, const std::map<std::string, Bytes>& named) {
  w.U32(static_cast<uint32_t>(named.size()));
  for (auto& [name, value] : named) {
    w.Data(name);
    w.Data(value);
  }
}

// If a name appears twice in the file, the later value overwrites the earlier one; the same holds
// in ReadFingers.
bool ReadNamed(Reader& r, std::map<std::string, Bytes>& named) {
  uint32_t n = 0;
  if (!r.U32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    Bytes name, value;
    if (!r.Data(name) || !r.Data(value)) return false;
    named[std::move(name)] = std::move(value);
  }
  return true;
}

bool ReadFingers(Reader& r, std::map<LONG, Bytes>& fingers) {
  uint32_t n = 0;
  if (!r.U32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t f = 0;
    Bytes t;
    // Only finger indices 0 through 9 are accepted. Any other index fails the parse.
    if (!r.U32(f) || f > 9 || !r.Data(t)) return false;
    fingers[static_cast<LONG>(f)] = std::move(t);
  }
  return true;
}

}  // namespace

// The field order here must match Parse exactly, or files written by one will not read with the
// other. Empty maps give an 8-byte body of two zero counts, which makes a 28-byte file.
Bytes Store::Serialize(const std::map<std::string, UserRecord>& users, const std::map<std::string, ServerUser>& server) {
  Writer w;
  w.U32(static_cast<uint32_t>(users.size()));
  for (auto& [key, u] : users) {
    w.Data(key);
    w.Text(u.name);
    w.U32(u.nameType);
    w.U32(static_cast<uint32_t>(u.items.size()));
    for (auto& [name, item] : u.items) {
      w.Text(name);
      w.U32(item.flags);
      w.Data(item.data);
    }
    WriteFingers(w, u.fingers);
    w.Data(u.payload);
    w.U64(u.templateVersion);
    w.Data(u.publicKey);
    WriteNamed(w, u.attributes);
    WriteNamed(w, u.secrets);
    WriteNamed(w, u.otp);
  }
  w.U32(static_cast<uint32_t>(server.size()));
  for (auto& [key, s] : server) {
    w.Data(key);
    w.Text(s.name);
    w.U32(s.nameType);
    w.Data(s.sidKey);
    w.U32(s.userKind);
    w.U64(s.templateVersion);
    WriteFingers(w, s.templates);
    w.Data(s.payload);
    w.Data(s.publicKey);
    w.Data(s.data);
    w.U32(s.fingerMask);
    w.U32(static_cast<uint32_t>(s.mayEnroll));
  }
  // The header goes in front of the body but is built last, because it carries the body's length
  // and checksum.
  Bytes file(kMagic, sizeof kMagic);
  Writer head;
  head.U32(static_cast<uint32_t>(w.out.size()));
  head.U64(Fnv1a(w.out.data(), w.out.size()));
  return file + head.out + w.out;
}

// Users already decoded stay in the output maps when a later record fails. Load clears them again
// on any failure.
bool Store::Parse(const Bytes& file, std::map<std::string, UserRecord>& users, std::map<std::string, ServerUser>& server) {
  users.clear();
  server.clear();
  if (file.size() < kHead) return false;
  // V1 records lack attributes, secrets and otp, and V2 records lack otp. Those maps stay empty
  // when read.
  const bool v1 = std::memcmp(file.data(), kMagicV1, sizeof kMagicV1) == 0;
  const bool v2 = std::memcmp(file.data(), kMagicV2, sizeof kMagicV2) == 0;
  if (!v1 && !v2 && std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return false;
  // These 12 bytes are known to exist because of the kHead check, so the two unchecked reads below
  // cannot fail.
  Reader head(file.data() + sizeof kMagic, 12);
  uint32_t len = 0;
  uint64_t sum = 0;
  head.U32(len);
  head.U64(sum);
  // The length must match the rest of the file exactly, so a truncated or extended file fails
  // before any decoding. A 28-byte file needs len 8.
  if (len != file.size() - kHead || Fnv1a(file.data() + kHead, len) != sum) return false;
  Reader r(file.data() + kHead, len);
  uint32_t n = 0;
  if (!r.U32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string key;
    UserRecord u;
    uint32_t items = 0;
    if (!r.Key(key) || !r.Text(u.name) || !r.U32(u.nameType) || !r.U32(items)) return false;
    for (uint32_t j = 0; j < items; ++j) {
      std::u16string name;
      DataItem item;
      if (!r.Text(name) || !r.U32(item.flags) || !r.Data(item.data)) return false;
      // A duplicate item name keeps the last item read.
      u.items[name] = std::move(item);
    }
    if (!ReadFingers(r, u.fingers) || !r.Data(u.payload) || !r.U64(u.templateVersion) || !r.Data(u.publicKey))
      return false;
    if (!v1 && (!ReadNamed(r, u.attributes) || !ReadNamed(r, u.secrets))) return false;
    if (!v1 && !v2 && !ReadNamed(r, u.otp)) return false;
    users[key] = std::move(u);
  }
  if (!r.U32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string key;
    ServerUser s;
    uint32_t mayEnroll = 0;
    if (!r.Key(key) || !r.Text(s.name) || !r.U32(s.nameType) || !r.Data(s.sidKey) || !r.U32(s.userKind) ||
        !r.U64(s.templateVersion) || !ReadFingers(r, s.templates) || !r.Data(s.payload) || !r.Data(s.publicKey) ||
        !r.Data(s.data) || !r.U32(s.fingerMask) || !r.U32(mayEnroll))
      return false;
    // mayEnroll is stored as its raw 32 bits and cast back to HRESULT here.
    s.mayEnroll = static_cast<HRESULT>(mayEnroll);
    server[key] = std::move(s);
  }
  return r.End();
}

HRESULT Store::Load() {
  VL_TRACE_SCOPE("vloutside::Store::Load");
  std::lock_guard g(m_lock);
  m_users.clear();
  m_server.clear();
  // State is reset first, so a later successful Load lifts an earlier refusal.
  m_refusal = S_OK;
  // A folder that is a link, or that another account owns or may write, could put the
  // file anywhere or hand in one of its own: neither read nor written.
  const std::string dir = m_path.substr(0, m_path.rfind('/'));
  // Any nonzero result refuses the folder with kUnsafeFolder. Nothing is read, and every later
  // save is blocked.
  if (int err = vl::fs::MakePrivateDirs(dir, {.mode = 0700})) {
    m_refusal = kUnsafeFolder;
    _vlScope.Trace(0, "unsafe folder %s: %s", dir.c_str(), std::strerror(err));
    std::fprintf(stderr, "vloutside: the user database folder %s is refused (%s): a link, another account's, or "
                 "writable by others; nothing is read or stored\n", dir.c_str(), std::strerror(err));
    return m_refusal;
  }
  // O_NOFOLLOW makes a symlink at the file path fail to open, and that failure takes the damaged
  // path below.
  int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file means an empty store. The refusal stays S_OK, so the first save creates the
    // file.
    if (errno == ENOENT) return S_OK;
    int err = errno;
    // Other open errors block saves with kDamagedStore but return the HRESULT for the errno.
    m_refusal = kDamagedStore;
    _vlScope.Trace(0, "cannot open %s: %s", m_path.c_str(), std::strerror(err));
    std::fprintf(stderr, "vloutside: cannot open the user database %s: %s\n", m_path.c_str(), std::strerror(err));
    return vl::HResultFromErrno(err);
  }
  Bytes file;
  struct stat st {};
  // The file must be a regular file within the cap. The cap is checked again while reading,
  // because the file can grow after fstat.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFile;
  if (ok) {
    char buf[65536];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      file.append(buf, static_cast<size_t>(got));
      if (file.size() > kMaxFile) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  // The file on disk is left untouched, because kDamagedStore makes SaveLocked refuse every write.
  if (!ok || !Parse(file, m_users, m_server)) {
    m_users.clear();
    m_server.clear();
    m_refusal = kDamagedStore;
    _vlScope.Trace(0, "the user database %s is damaged; kept as it is, no change is stored", m_path.c_str());
    std::fprintf(stderr, "vloutside: the user database %s is damaged; it is kept as it is and no change is stored\n",
                 m_path.c_str());
    return kDamagedStore;
  }
  _vlScope.Trace(0, "%zu users, %zu server users", m_users.size(), m_server.size());
  return S_OK;
}

// True for any failed refusal, the unsafe-folder one included, not only for a damaged file.
bool Store::Damaged() const { return FAILED(Refusal()); }

HRESULT Store::Refusal() const {
  std::lock_guard g(m_lock);
  return m_refusal;
}

// The caller must hold m_lock. The full file is rewritten from the given maps, not from the
// members.
HRESULT Store::SaveLocked(const std::map<std::string, UserRecord>& users, const std::map<std::string, ServerUser>& server) {
  if (FAILED(m_refusal)) return m_refusal;
  Bytes file = Serialize(users, server);
  int err = vl::fs::WriteFileAtomic(m_path, file.data(), file.size());
  if (err != 0) {
    VL_TRACE_SCOPE("vloutside::Store::Save");
    _vlScope.Trace(0, "cannot write %s: %s", m_path.c_str(), std::strerror(err));
    return vl::HResultFromErrno(err);
  }
  return S_OK;
}

// fn gets a copy of the stored record, or a default one for an unknown key. A failing fn, or one
// that leaves the record equal, writes nothing and returns fn's result. So an unknown key whose
// default record stays unchanged is never added.
HRESULT Store::Update(const std::string& key, const std::function<HRESULT(UserRecord&)>& fn) {
  std::lock_guard g(m_lock);
  if (FAILED(m_refusal)) return m_refusal;
  auto it = m_users.find(key);
  UserRecord before = it == m_users.end() ? UserRecord{} : it->second;
  UserRecord rec = before;
  HRESULT hr = fn(rec);
  if (FAILED(hr) || rec == before) return hr;
  auto next = m_users;
  next[key] = std::move(rec);
  HRESULT saved = SaveLocked(next, m_server);
  // When the save fails, its error is returned and m_users keeps its old contents.
  if (FAILED(saved)) return saved;
  m_users.swap(next);
  return hr;
}

// Copies the record under the lock and leaves out untouched when the key is absent.
bool Store::Get(const std::string& key, UserRecord& out) const {
  std::lock_guard g(m_lock);
  auto it = m_users.find(key);
  if (it == m_users.end()) return false;
  out = it->second;
  return true;
}

// Returns a copy taken under the lock, so callers can iterate without holding m_lock.
std::vector<std::pair<std::string, UserRecord>> Store::Users() const {
  std::lock_guard g(m_lock);
  return {m_users.begin(), m_users.end()};
}

HRESULT Store::RemoveUser(const std::string& key) {
  std::lock_guard g(m_lock);
  if (FAILED(m_refusal)) return m_refusal;
  // An absent key returns S_FALSE without writing.
  if (!m_users.count(key)) return S_FALSE;
  auto next = m_users;
  next.erase(key);
  HRESULT hr = SaveLocked(next, m_server);
  if (SUCCEEDED(hr)) m_users.swap(next);
  return hr;
}

HRESULT Store::SetServerUser(const std::string& key, const ServerUser& user) {
  std::lock_guard g(m_lock);
  if (FAILED(m_refusal)) return m_refusal;
  auto next = m_server;
  // The file is rewritten even when the new user equals the stored one.
  next[key] = user;
  HRESULT hr = SaveLocked(m_users, next);
  if (SUCCEEDED(hr)) m_server.swap(next);
  return hr;
}

HRESULT Store::RemoveServerUser(const std::string& key) {
  std::lock_guard g(m_lock);
  if (FAILED(m_refusal)) return m_refusal;
  auto next = m_server;
  // Erasing from the copy doubles as the existence check. An absent key returns S_FALSE with no
  // write.
  if (!next.erase(key)) return S_FALSE;
  HRESULT hr = SaveLocked(m_users, next);
  if (SUCCEEDED(hr)) m_server.swap(next);
  return hr;
}

bool Store::GetServerUser(const std::string& key, ServerUser& out) const {
  std::lock_guard g(m_lock);
  auto it = m_server.find(key);
  if (it == m_server.end()) return false;
  out = it->second;
  return true;
}

std::vector<std::pair<std::string, ServerUser>> Store::ServerUsers() const {
  std::lock_guard g(m_lock);
  return {m_server.begin(), m_server.end()};
}

}  // namespace vloutside
