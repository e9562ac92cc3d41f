// Hive files: parsing, serialization, the per-process cache and crash-safe rewrites.
#include "registry_store.h"

#include <sys/inotify.h>

#include "changewatch.h"
#include "vlplatform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <unordered_map>
#include <algorithm>
#include <cstdio>

#include "vlplatform/guid.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/regtext.h"
#include "vlplatform/text.h"

namespace vl::reg {

namespace {

constexpr char kHiveHeader[] = "VLREG HIVE 1";
// A system reader that finds the protected file of another generation than the hive file
// names (a writer is between its two renames) reads again this many times.
constexpr int kConsistencyRetries = 50;

struct FileIdent {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdent&) const = default;
};

FileIdent IdentOf(const struct stat& st) {
  FileIdent id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// stat: ERROR_SUCCESS with exists=false when absent.
LSTATUS StatIdent(const std::string& path, FileIdent& id) {
  struct stat st{};
  id = FileIdent{};
  if (stat(path.c_str(), &st) == 0) {
    id = IdentOf(st);
    return ERROR_SUCCESS;
  }
  if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
  return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
}

// Reads a hive file. A user hive (owner non-null) must be owned by its user or by the
// system account and have one link: its folder is the user's, and a file linked in from
// elsewhere is not that hive.
LSTATUS ReadWhole(const std::string& path, std::string& text, FileIdent& id, const uid_t* owner = nullptr) {
  id = FileIdent{};
  vl::fs::OwnedFileOptions opts;
  opts.anyOwner = owner == nullptr;
  if (owner) opts.owner = *owner;
  opts.alsoOwner = paths::SystemUid();
  opts.maxSize = SIZE_MAX;
  struct stat st{};
  int e = vl::fs::ReadOwnedFile(path, text, opts, &st);
  if (e == ENOENT || e == ENOTDIR) return ERROR_SUCCESS;
  if (e == EACCES || e == ELOOP || e == EPERM) return ERROR_ACCESS_DENIED;
  if (e != 0) return ERROR_REGISTRY_IO_FAILED;
  if (owner && st.st_nlink != 1) {
    text.clear();
    return ERROR_ACCESS_DENIED;
  }
  id = IdentOf(st);
  return ERROR_SUCCESS;
}

bool NoSync() {
  const char* v = std::getenv("VL_REG_NOSYNC");
  return v && *v == '1';
}

// Replaces path with text: temp file, fsync, rename, fsync of the folder.
LSTATUS ReplaceFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner, FileIdent& id) {
  vl::fs::AtomicWriteOptions opts;
  opts.mode = mode;
  if (geteuid() == 0 && owner != 0) opts.owner = owner;
  opts.sync = !NoSync();
  struct stat st{};
  int e = vl::fs::WriteFileAtomic(path, text.data(), text.size(), opts, &st);
  if (e != 0) return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  id = IdentOf(st);
  return ERROR_SUCCESS;
}

// Removes the temporary files that rewrites of path by processes no longer alive left
// (".<name>.tmp.<pid>.<random>"). Called under the hive's lock.
void RemoveDeadTemps(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string prefix = "." + path.substr(slash + 1) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.substr(0, prefix.size()) != prefix) continue;
    n.remove_prefix(prefix.size());
    const size_t dot = n.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 9 ||
        n.substr(0, dot).find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(std::string(n.substr(0, dot)).c_str(), nullptr, 10));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

bool MakeDir(const std::string& dir, mode_t mode) {
  if (mkdir(dir.c_str(), mode) == 0) {
    chmod(dir.c_str(), mode);  // not narrowed by the umask
    return true;
  }
  return errno == EEXIST;
}

// Creates the registry folders (only the system account can). users/ holds one folder
// per user and is the system account's alone (0755); one of an older, shared mode is
// narrowed.
LSTATUS EnsureLayout() {
  const std::string reg = RegistryDir();
  const std::string users = reg + "/users";
  struct stat st{};
  if (stat((reg + "/protected").c_str(), &st) == 0 && lstat(users.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & 07777) == 0755)
    return ERROR_SUCCESS;
  if (!paths::MakeDirs(paths::StateDir(), 0755)) return ERROR_ACCESS_DENIED;
  if (!MakeDir(reg, 0755) || !MakeDir(users, 0755) || !MakeDir(reg + "/protected", 0700))
    return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  if (lstat(users.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 07777) != 0755 && chmod(users.c_str(), 0755) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Who a user hive's folder belongs to: its user when the system account is root, else the
// system account.
uid_t UserDirOwner(const HiveRef& h) { return paths::SystemUid() == 0 ? HiveOwner(h) : paths::SystemUid(); }

// A user hive's folder is used only as the system account made it: a folder (no link) of
// UserDirOwner that no one else may write.
bool UserDirOk(const HiveRef& h) {
  struct stat st{};
  return lstat(UserDir(h).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == UserDirOwner(h) &&
         (st.st_mode & 022) == 0;
}

// The folder of a user hive, made by the system account (0700, given to the user when the
// system account is root). One that is no folder or of another owner was not made so: it
// is moved aside.
LSTATUS EnsureUserDir(const HiveRef& h) {
  const std::string dir = UserDir(h);
  const uid_t want = UserDirOwner(h);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st{};
    if (lstat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode) && st.st_uid == want) {
        if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
      }
      uint8_t rnd[8];
      RandomBytes(rnd, sizeof rnd);
      char aside[40];
      std::snprintf(aside, sizeof aside, "/.planted.%02x%02x%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3],
                    rnd[4], rnd[5], rnd[6], rnd[7]);
      if (rename(dir.c_str(), (RegistryDir() + "/users" + aside).c_str()) != 0) return ERROR_ACCESS_DENIED;
      continue;
    }
    if (errno != ENOENT) return ERROR_REGISTRY_IO_FAILED;
    if (mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    }
    if (chmod(dir.c_str(), 0700) != 0 || (want != geteuid() && lchown(dir.c_str(), want, static_cast<gid_t>(-1)) != 0)) {
      rmdir(dir.c_str());
      return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
  }
  return ERROR_ACCESS_DENIED;
}

void AppendU64(std::string& out, const char* attr, uint64_t v) {
  out += '!';
  out += attr;
  out += ' ';
  out += std::to_string(v);
  out += '\n';
}

std::u16string JoinPath(const std::u16string& parent, const std::u16string& name) {
  return parent.empty() ? name : parent + u"\\" + name;
}

void EmitKey(const Key& k, const std::u16string& path, bool stub, std::string& out) {
  out += '\n';
  out += FormatRegSection(path);
  out += '\n';
  if (k.id) AppendU64(out, "id", k.id);
  if (k.lastWrite) AppendU64(out, "time", k.lastWrite);
  if (k.isVolatile) out += "!volatile\n";
  if (k.isProtected) out += "!protected\n";
  if (stub) return;
  for (const auto& v : k.values) {
    out += FormatRegValue(v.name, v.type, v.data);
    out += '\n';
  }
}

void EmitProtected(const Key& k, const std::u16string& path, std::string& out) {
  EmitKey(k, path, false, out);
  for (const auto& [n, c] : k.subkeys) EmitProtected(*c, JoinPath(path, c->name), out);
}

void EmitPublic(const Key& k, const std::u16string& path, std::string& pub, std::string& prot, bool& hasProt,
                const Key* skip = nullptr) {
  if (&k == skip) return;
  if (k.isProtected) {
    hasProt = true;
    EmitKey(k, path, true, pub);
    if (!k.sealed) EmitProtected(k, path, prot);
    return;
  }
  EmitKey(k, path, false, pub);
  for (const auto& [n, c] : k.subkeys) EmitPublic(*c, JoinPath(path, c->name), pub, prot, hasProt, skip);
}

// SOFTWARE\Policies of a hive, or null.
Key* PoliciesKey(const Key& root) {
  Key* sw = root.Child(u"SOFTWARE");
  return sw ? sw->Child(u"Policies") : nullptr;
}

bool ParseU64(const std::string& s, uint64_t& v) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  v = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0;
}

// Applies a section's attributes and values to k (the section's values are moved).
bool ApplySection(RegTextSection& sec, Key& k, uint64_t& maxId) {
  for (const auto& [a, v] : sec.attrs) {
    if (a == "id") {
      if (!ParseU64(v, k.id)) return false;
      if (k.id > maxId) maxId = k.id;
    } else if (a == "time") {
      if (!ParseU64(v, k.lastWrite)) return false;
    } else if (a == "volatile") {
      k.isVolatile = true;
    } else if (a == "protected") {
      k.isProtected = true;
    }  // unknown attributes are ignored (newer writers)
  }
  k.values.reserve(k.values.size() + sec.values.size());
  for (auto& tv : sec.values) {
    if (Value* v = k.values.Find(tv.name)) {
      v->type = tv.type;
      v->data = std::move(tv.data);
    } else {
      k.values.Append(Value{std::move(tv.name), tv.type, std::move(tv.data)});
    }
  }
  return true;
}

std::vector<std::u16string> SplitPath(const std::u16string& p) {
  if (p.empty()) return {};
  return Split(p, u'\\');
}

bool ReadFileAttrs(const RegTextFile& f, HiveData& d, uint64_t& gen) {
  for (const auto& [a, v] : f.attrs) {
    if (a == "gen") {
      if (!ParseU64(v, gen)) return false;
    } else if (a == "pgen") {
      if (!ParseU64(v, d.pgen)) return false;
    } else if (a == "next") {
      if (!ParseU64(v, d.nextId)) return false;
    } else if (a == "boot") {
      d.bootId = v;
    }
  }
  return true;
}

// The per-process cache.
struct HiveCache {
  std::mutex mu;       // guards the fields below
  std::mutex writeMu;  // serializes this process's writers of the hive
  FileIdent pub, prot, pol, jnl;
  bool withProtected = false;
  std::string bootId;
  std::shared_ptr<const HiveData> snap;
  uint64_t fileGen = 0;     // the generation the hive file names
  size_t jnlValid = 0;      // bytes of whole records in the journal
  bool jnlStale = false;    // every record is already in the hive file
  // The folders of the hive's files, and their change count when the files last matched
  // pub, prot, pol and jnl: while it stands, nothing needs a stat.
  std::shared_ptr<vl::internal::ChangeWatch> watch;
  bool watchSystem = false;  // whether the watch covers the protected folder
  uint64_t watchGen = 0;
  bool watchValid = false;
};

std::mutex g_cacheMu;
std::map<std::string, std::shared_ptr<HiveCache>> g_cache;

std::shared_ptr<HiveCache> CacheFor(const HiveRef& h) {
  std::string k = HivePath(h);
  std::lock_guard g(g_cacheMu);
  auto& e = g_cache[k];
  if (!e) e = std::make_shared<HiveCache>();
  return e;
}

// Replaces SOFTWARE\Policies of a user hive by the subtree of its policy file: what the
// user's own file holds there is ignored.
LSTATUS GraftPolicies(const HiveRef& h, HiveData& d, FileIdent& polId) {
  if (Key* sw = d.root.Child(u"SOFTWARE")) sw->subkeys.erase(u"Policies");
  std::string text;
  uid_t system = paths::SystemUid();
  LSTATUS st = ReadWhole(PolicyPath(h), text, polId, &system);
  if (st != ERROR_SUCCESS || !polId.exists) return st;
  HiveData pol;
  st = ParseHive(text, pol);
  if (st != ERROR_SUCCESS) return st;
  Key* from = pol.root.Child(u"SOFTWARE");
  if (!from || !from->Child(u"Policies")) return ERROR_SUCCESS;
  Key* sw = d.root.Child(u"SOFTWARE");
  if (!sw) {
    auto nk = std::make_unique<Key>();
    nk->name = from->name;
    sw = nk.get();
    d.root.subkeys.emplace(nk->name, std::move(nk));
  }
  auto it = from->subkeys.find(u"Policies");
  sw->subkeys.emplace(it->second->name, std::move(it->second));
  if (d.nextId < pol.nextId) d.nextId = pol.nextId;
  return ERROR_SUCCESS;
}

// The generation a protected file names in its header (0 when it names none).
uint64_t HeaderGen(const std::string& text) {
  const size_t end = text.find("\n[");
  const std::string_view head = std::string_view(text).substr(0, end);
  const size_t at = head.find("\n!gen ");
  if (at == std::string_view::npos) return 0;
  const size_t from = at + 6;
  uint64_t gen = 0;
  ParseU64(std::string(head.substr(from, head.find('\n', from) - from)), gen);
  return gen;
}

// What follows a file's header: the form SerializeHive gives.
std::string Body(const std::string& file) {
  const size_t at = file.find("\n[");
  return at == std::string::npos ? std::string() : file.substr(at);
}

void SyncDir(const std::string& dir) {
  if (NoSync()) return;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// ---- The journal ----
//
// A write that only sets or deletes values of keys that are neither protected nor
// volatile appends a record to the journal instead of rewriting the hive file. A record
// is a header line and a body in the hive file's text form:
//   @<gen> <body bytes> <checksum: 16 hex digits>
//   [SOFTWARE\Key]
//   !time <last write>
//   "Set"=dword:00000001
//   "Deleted"=-
// where gen is the hive's generation after the write. Replay applies, in order, each
// record newer than the generation reached so far (the hive file's, then the last
// record's), so records that a rewrite of the hive file already holds are skipped. A
// record cut short or not matching its checksum ends the journal: a writer killed while
// appending, before the write was acknowledged. A rewrite of the hive file removes the
// journal after the new file is in place; readers read the journal before the hive file.

constexpr size_t kJournalMinBound = 256 * 1024;
constexpr size_t kMaxRecordBody = size_t{64} << 20;

uint64_t RecordSum(uint64_t gen, std::string_view body) {
  return Hash64(Hash64(1469598103934665603ull, &gen, sizeof gen), body.data(), body.size());
}

std::string MakeRecord(uint64_t gen, const std::string& body) {
  char head[80];
  std::snprintf(head, sizeof head, "@%llu %zu %016llx\n", static_cast<unsigned long long>(gen), body.size(),
                static_cast<unsigned long long>(RecordSum(gen, body)));
  return head + body;
}

// The record at text[at]: false when no whole record that checks starts there.
bool NextRecord(std::string_view text, size_t at, uint64_t& gen, std::string_view& body, size_t& end) {
  if (at >= text.size() || text[at] != '@') return false;
  const size_t nl = text.find('\n', at);
  if (nl == std::string_view::npos || nl - at > 64) return false;
  const std::string head(text.substr(at + 1, nl - at - 1));
  unsigned long long g = 0, sum = 0;
  size_t len = 0;
  char extra = 0;
  if (std::sscanf(head.c_str(), "%llu %zu %llx%c", &g, &len, &sum, &extra) != 3) return false;
  if (len > kMaxRecordBody || text.size() - (nl + 1) < len) return false;
  body = text.substr(nl + 1, len);
  if (RecordSum(g, body) != sum) return false;
  gen = g;
  end = nl + 1 + len;
  return true;
}

// Applies the journal's records newer than d.gen to d. valid: the bytes of whole records;
// lastGen: the newest record's generation (0: none).
void ReplayJournal(std::string_view text, HiveData& d, bool userHive, size_t& valid, uint64_t& lastGen) {
  valid = 0;
  lastGen = 0;
  uint64_t gen = 0;
  std::string_view body;
  size_t end = 0;
  while (NextRecord(text, valid, gen, body, end)) {
    if (gen > d.gen) {
      RegTextFile f;
      std::string err;
      if (!ParseRegText(std::string(kHiveHeader) + "\n" + std::string(body), kHiveHeader, true, f, err)) break;
      for (auto& sec : f.sections) {
        const auto parts = SplitPath(sec.path);
        if (parts.empty() || sec.remove || (userHive && IsPolicyPath(parts))) continue;
        Key* k = &d.root;
        bool prot = k->isProtected;
        for (const auto& part : parts) {
          k = part.empty() ? nullptr : k->Child(part);
          if (!k) break;
          prot = prot || k->isProtected;
        }
        if (!k || prot) continue;  // only the hive file changes these
        for (const auto& [a, v] : sec.attrs)
          if (a == "time") ParseU64(v, k->lastWrite);
        for (auto& tv : sec.values) {
          if (tv.remove) {
            k->values.Erase(tv.name);
          } else if (Value* v = k->values.Find(tv.name)) {
            v->type = tv.type;
            v->data = std::move(tv.data);
          } else {
            k->values.Append(Value{std::move(tv.name), tv.type, std::move(tv.data)});
          }
        }
      }
      d.gen = gen;
    }
    if (gen > lastGen) lastGen = gen;
    valid = end;
  }
}

// The journal body of a write's value changes; false when one of them must go to the hive
// file (a value of the root, of a protected or volatile key, or a user hive's policies).
bool JournalBody(const HiveData& d, const WriteCtx& c, std::string& body) {
  std::unordered_map<const Key*, std::u16string> paths;
  for (const auto& op : c.valueOps) paths.emplace(op.first, std::u16string());
  if (paths.count(&d.root)) return false;
  size_t found = 0;
  struct Item {
    const Key* k;
    std::u16string path;
    bool prot;
  };
  std::vector<Item> stack{{&d.root, u"", d.root.isProtected}};
  while (!stack.empty() && found < paths.size()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    for (const auto& [n, ch] : it.k->subkeys) {
      const bool prot = it.prot || ch->isProtected;
      std::u16string path = JoinPath(it.path, ch->name);
      if (auto at = paths.find(ch.get()); at != paths.end()) {
        if (prot || ch->isVolatile || (d.userHive && IsPolicyPath(SplitPath(path)))) return false;
        at->second = path;
        ++found;
      }
      if (!prot) stack.push_back(Item{ch.get(), std::move(path), false});
    }
  }
  if (found < paths.size()) return false;
  body.clear();
  const Key* last = nullptr;
  for (const auto& [k, name] : c.valueOps) {
    if (k != last) {
      body += FormatRegSection(paths[k]);
      body += '\n';
      AppendU64(body, "time", k->lastWrite);
      last = k;
    }
    if (const Value* v = k->FindValue(name)) {
      body += FormatRegValue(v->name, v->type, v->data);
    } else {
      std::string line = FormatRegValue(name, REG_DWORD, {0, 0, 0, 0});
      line.resize(line.size() - std::string_view("=dword:00000000").size());
      body += line + "=-";
    }
    body += '\n';
  }
  return true;
}

// The journal's size past which a write rewrites the hive file instead: at least the
// hive file's, so that rewrites cost each write a constant share.
size_t JournalBound(const HiveCache& c) {
  if (paths::IsPrivateRoot())
    if (const char* v = std::getenv("VL_TEST_REG_JOURNAL_LIMIT"); v && *v) return std::strtoull(v, nullptr, 10);
  return std::max(kJournalMinBound, static_cast<size_t>(c.pub.size));
}

bool WriteAllAt(int fd, off_t at, const std::string& s) {
  if (lseek(fd, at, SEEK_SET) != at) return false;
  for (size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends rec to the journal and syncs it, the cache describing the journal as it is
// (the caller holds the hive's lock); a record past the whole ones, or records the hive
// file already holds, are cut off first. On failure the journal is as it was (less a
// record cut short). retry: the journal is not as the cache says.
LSTATUS AppendJournal(const HiveRef& h, HiveCache& c, const std::string& rec, bool& retry) {
  const std::string path = JournalPath(h);
  const mode_t mode = h.machine ? 0644 : 0600;
  const uid_t owner = HiveOwner(h);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode & 0600);
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return ERROR_REGISTRY_IO_FAILED;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != geteuid() && st.st_uid != owner && st.st_uid != paths::SystemUid())) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  const bool created = !c.jnl.exists;
  if (created ? st.st_size != 0 : (st.st_ino != c.jnl.ino || st.st_size != c.jnl.size)) {
    close(fd);
    retry = true;
    return ERROR_REGISTRY_IO_FAILED;
  }
  const off_t base = c.jnlStale ? 0 : static_cast<off_t>(c.jnlValid);
  bool ok = true;
  if (created) {
    if (geteuid() == 0 && owner != 0 && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) ok = false;
    if (ok && fchmod(fd, mode) != 0) ok = false;
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  if (ok && base != st.st_size) {
    if (c.jnlStale) SyncDir(dir);  // the hive file that holds those records stays
    ok = ftruncate(fd, base) == 0;
  }
  ok = ok && WriteAllAt(fd, base, rec) && (NoSync() || fsync(fd) == 0);
  if (ok && created) SyncDir(dir);
  if (ok) ok = fstat(fd, &st) == 0;
  if (!ok) {
    if (created)
      unlink(path.c_str());
    else
      (void)!ftruncate(fd, base);
    close(fd);
    return ERROR_REGISTRY_IO_FAILED;
  }
  close(fd);
  c.jnl = IdentOf(st);
  c.jnlValid = static_cast<size_t>(base) + rec.size();
  c.jnlStale = false;
  return ERROR_SUCCESS;
}

// Reads and parses both files of a hive. Caller holds c.mu.
//
// A writer that changes protected keys keeps the protected file it replaces as
// PrevProtectedPath until the hive file names the new one. A system reader that finds
// the protected file newer than the hive file names reads that previous one, the state
// before the unfinished write; when no writer holds the hive's lock (the writer was
// killed between its renames) it puts the previous file back, so the state is repaired
// on disk once.
LSTATUS ParseFromDisk(const HiveRef& h, bool system, bool underLock, HiveCache& c) {
  vl::fs::FileLock repairLock;
  for (int attempt = 0;; ++attempt) {
    std::string pubText, protText, jnlText;
    FileIdent pubId, protId, jnlId;
    uid_t owner = HiveOwner(h);
    LSTATUS st = ERROR_SUCCESS;
    const bool dirOk = h.machine || UserDirOk(h);
    // The journal first: a rewrite of the hive file that comes between holds its records.
    if (dirOk) st = ReadWhole(JournalPath(h), jnlText, jnlId, h.machine ? nullptr : &owner);
    if (st != ERROR_SUCCESS) return st;
    if (dirOk) st = ReadWhole(HivePath(h), pubText, pubId, h.machine ? nullptr : &owner);
    if (st != ERROR_SUCCESS) return st;
    auto d = std::make_shared<HiveData>();
    if (pubId.exists) {
      st = ParseHive(pubText, *d);
      if (st != ERROR_SUCCESS) return st;
    }
    const uint64_t fileGen = d->gen;
    size_t jnlValid = 0;
    uint64_t jnlLast = 0;
    if (jnlId.exists) ReplayJournal(jnlText, *d, !h.machine, jnlValid, jnlLast);
    FileIdent polId;
    if (!h.machine) {
      d->userHive = true;
      st = GraftPolicies(h, *d, polId);
      if (st != ERROR_SUCCESS) return st;
    }
    if (system) {
      st = ReadWhole(ProtectedPath(h), protText, protId);
      if (st != ERROR_SUCCESS && d->pgen) return st;
      if (protId.exists && d->pgen && HeaderGen(protText) != d->pgen) {
        std::string prevText;
        FileIdent prevId;
        const bool prevFits = ReadWhole(PrevProtectedPath(h), prevText, prevId) == ERROR_SUCCESS && prevId.exists &&
                              HeaderGen(prevText) == d->pgen;
        const bool locked = underLock || repairLock.Held() ||
                            repairLock.Lock(LockPath(h), {.timeoutMs = 0, .create = false}) == 0;
        if (prevFits && locked) {
          if (rename(PrevProtectedPath(h).c_str(), ProtectedPath(h).c_str()) != 0) return ERROR_REGISTRY_IO_FAILED;
          SyncDir(RegistryDir() + "/protected");
          continue;
        }
        if (prevFits) {
          protText = std::move(prevText);  // a writer is between its renames
        } else if (!locked && attempt < kConsistencyRetries) {
          usleep(1000);  // the writer renamed the hive file after it was read
          continue;
        }
      }
      if (protId.exists && d->pgen) {
        uint64_t protGen = 0;
        st = GraftProtected(protText, *d, protGen);
        if (st != ERROR_SUCCESS) return st;
        d->protectedText = Body(protText);
      }
      d->withProtected = true;
    }
    std::string boot = CurrentBootId();
    if (d->bootId != boot) DropVolatile(d->root);
    c.pub = pubId;
    c.prot = protId;
    c.pol = polId;
    c.jnl = jnlId;
    c.fileGen = fileGen;
    c.jnlValid = jnlValid;
    c.jnlStale = jnlValid > 0 && jnlLast <= fileGen;
    c.withProtected = system;
    c.bootId = boot;
    c.snap = std::move(d);
    return ERROR_SUCCESS;
  }
}

LSTATUS RefreshFromFiles(const HiveRef& h, HiveCache& c, bool underLock, bool system);

constexpr uint32_t kHiveFolderEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The change count of the hive's folders before its files are looked at; false when they
// cannot be watched (every refresh then looks at the files).
bool ArmWatch(const HiveRef& h, bool system, HiveCache& c, uint64_t& gen) {
  if (!c.watch || !c.watch->Alive() || c.watchSystem != system) {
    std::vector<std::string> folders = {h.machine ? RegistryDir() : UserDir(h)};
    if (system) folders.push_back(RegistryDir() + "/protected");
    if (!h.machine) folders.push_back(RegistryDir() + "/policies");
    c.watch = vl::internal::ChangeWatch::For(folders, kHiveFolderEvents);
    c.watchSystem = system;
    if (!c.watch) return false;
  }
  gen = c.watch->Generation();
  return true;
}

// Refreshes c.snap when a file changed. Caller holds c.mu.
LSTATUS Refresh(const HiveRef& h, HiveCache& c, bool underLock) {
  bool system = IsSystemProcess();
  if (c.watchValid && c.snap && c.withProtected == system && c.watchSystem == system && c.watch->Alive() &&
      c.bootId == CurrentBootId() && c.watch->Generation() == c.watchGen)
    return ERROR_SUCCESS;
  c.watchValid = false;
  uint64_t gen = 0;
  const bool watched = ArmWatch(h, system, c, gen);
  LSTATUS st = RefreshFromFiles(h, c, underLock, system);
  if (st == ERROR_SUCCESS && watched) {
    c.watchGen = gen;
    c.watchValid = true;
  }
  return st;
}

// Looks at the hive's files and reads them again when one changed. Caller holds c.mu.
LSTATUS RefreshFromFiles(const HiveRef& h, HiveCache& c, bool underLock, bool system) {
  FileIdent pubId, protId;
  LSTATUS st = StatIdent(HivePath(h), pubId);
  if (st != ERROR_SUCCESS) return st;
  if (system) StatIdent(ProtectedPath(h), protId);
  FileIdent polId, jnlId;
  if (!h.machine) StatIdent(PolicyPath(h), polId);
  StatIdent(JournalPath(h), jnlId);
  if (c.snap && c.withProtected == system && c.pub == pubId && (!system || c.prot == protId) && c.pol == polId &&
      c.jnl == jnlId) {
    // Volatile keys of an earlier boot are dropped even from an unchanged file.
    if (c.bootId == CurrentBootId()) return ERROR_SUCCESS;
  }
  return ParseFromDisk(h, system, underLock, c);
}

}  // namespace

std::unique_ptr<Key> Key::Clone() const {
  auto k = std::make_unique<Key>();
  k->name = name;
  k->id = id;
  k->lastWrite = lastWrite;
  k->isVolatile = isVolatile;
  k->isProtected = isProtected;
  k->sealed = sealed;
  k->values = values;
  for (const auto& [n, c] : subkeys) k->subkeys.emplace(n, c->Clone());
  return k;
}

Key* Key::Child(std::u16string_view n) const {
  auto it = subkeys.find(n);
  return it == subkeys.end() ? nullptr : it->second.get();
}

const Value* Key::FindValue(std::u16string_view n) const { return values.Find(n); }

Value* Key::FindValue(std::u16string_view n) { return values.Find(n); }

void ValueList::reserve(size_t n) {
  items_.reserve(n);
  index_.reserve(n);
}

namespace {
constexpr uint64_t kFnvBasis = 1469598103934665603ull, kFnvPrime = 1099511628211ull;
inline uint64_t HashUnit(uint64_t h, char16_t c) { return (h ^ c) * kFnvPrime; }
}  // namespace

size_t ValueList::UpperHash::operator()(const std::u16string& upper) const {
  uint64_t h = kFnvBasis;
  for (char16_t c : upper) h = HashUnit(h, c);
  return static_cast<size_t>(h);
}

size_t ValueList::UpperHash::operator()(AnyCase k) const {
  uint64_t h = kFnvBasis;
  for (char16_t c : k.name) h = HashUnit(h, ToUpper(c));
  return static_cast<size_t>(h);
}

bool ValueList::UpperEqual::operator()(const std::u16string& upper, AnyCase k) const {
  if (upper.size() != k.name.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i)
    if (upper[i] != ToUpper(k.name[i])) return false;
  return true;
}

const Value* ValueList::Find(std::u16string_view name) const {
  auto it = index_.find(AnyCase{name});
  return it == index_.end() ? nullptr : &items_[it->second];
}

Value* ValueList::Find(std::u16string_view name) {
  auto it = index_.find(AnyCase{name});
  return it == index_.end() ? nullptr : &items_[it->second];
}

Value& ValueList::Append(Value v) {
  index_.emplace(ToUpper(v.name), items_.size());
  items_.push_back(std::move(v));
  return items_.back();
}

bool ValueList::Erase(std::u16string_view name) {
  auto it = index_.find(AnyCase{name});
  if (it == index_.end()) return false;
  const size_t at = it->second;
  index_.erase(it);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
  for (size_t i = at; i < items_.size(); ++i) index_[ToUpper(items_[i].name)] = i;
  return true;
}

void ValueList::Clear() {
  items_.clear();
  index_.clear();
}

std::string RegistryDir() { return paths::StateDir() + "/registry"; }

std::string UserDir(const HiveRef& h) { return h.machine ? std::string() : RegistryDir() + "/users/" + h.sid; }

std::string HivePath(const HiveRef& h) {
  return h.machine ? RegistryDir() + "/machine.reg" : UserDir(h) + "/" + h.sid + ".reg";
}

std::string ProtectedPath(const HiveRef& h) {
  return RegistryDir() + "/protected/" + (h.machine ? std::string("machine") : h.sid) + ".reg";
}

std::string LockPath(const HiveRef& h) {
  return h.machine ? RegistryDir() + "/machine.lock" : UserDir(h) + "/" + h.sid + ".lock";
}

std::string PrevProtectedPath(const HiveRef& h) { return ProtectedPath(h) + ".prev"; }

std::string JournalPath(const HiveRef& h) { return HivePath(h) + kJournalSuffix; }

std::string PolicyPath(const HiveRef& h) { return RegistryDir() + "/policies/" + h.sid + ".reg"; }

bool IsPolicyPath(const std::vector<std::u16string>& path) {
  return path.size() >= 2 && EqualsNoCase(path[0], u"SOFTWARE") && EqualsNoCase(path[1], u"Policies");
}

uid_t HiveOwner(const HiveRef& h) {
  uid_t uid = paths::SystemUid();
  if (!h.machine && !UidFromSidString(h.sid, uid)) uid = paths::SystemUid();
  return uid;
}

std::string CurrentBootId() {
  if (const char* v = std::getenv("VL_BOOT_ID"); v && *v) return v;
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::getline(f, id);
  });
  return id;
}

void DropVolatile(Key& k) {
  for (auto it = k.subkeys.begin(); it != k.subkeys.end();) {
    if (it->second->isVolatile) {
      it = k.subkeys.erase(it);
    } else {
      DropVolatile(*it->second);
      ++it;
    }
  }
}

void SerializeHive(const HiveData& d, std::string& pub, std::string& prot, bool& hasProtected) {
  std::string body;
  hasProtected = false;
  prot.clear();
  EmitPublic(d.root, u"", body, prot, hasProtected, d.userHive ? PoliciesKey(d.root) : nullptr);
  pub = std::string(kHiveHeader) + "\n";
  AppendU64(pub, "gen", d.gen);
  if (d.pgen) AppendU64(pub, "pgen", d.pgen);
  AppendU64(pub, "next", d.nextId);
  pub += "!boot " + d.bootId + "\n";
  pub += body;
}

void SerializePolicies(const HiveData& d, std::string& out) {
  out.clear();
  const Key* pol = PoliciesKey(d.root);
  if (!pol) return;
  std::u16string path = d.root.Child(u"SOFTWARE")->name + u"\\" + pol->name;
  EmitProtected(*pol, path, out);
}

LSTATUS ParseHive(const std::string& pub, HiveData& d) {
  RegTextFile f;
  std::string err;
  if (!ParseRegText(pub, kHiveHeader, false, f, err)) return ERROR_REGISTRY_CORRUPT;
  if (!ReadFileAttrs(f, d, d.gen)) return ERROR_REGISTRY_CORRUPT;
  uint64_t maxId = 0;
  for (auto& sec : f.sections) {
    Key* k = &d.root;
    auto parts = SplitPath(sec.path);
    if (parts.size() > kRegMaxKeyDepth) return ERROR_REGISTRY_CORRUPT;
    for (const auto& part : parts) {
      if (part.empty()) return ERROR_REGISTRY_CORRUPT;
      Key* c = k->Child(part);
      if (!c) {
        auto nk = std::make_unique<Key>();
        nk->name = part;
        c = nk.get();
        k->subkeys.emplace(part, std::move(nk));
      }
      k = c;
    }
    if (!ApplySection(sec, *k, maxId)) return ERROR_REGISTRY_CORRUPT;
    if (k->isProtected) k->sealed = true;
  }
  if (d.nextId <= maxId) d.nextId = maxId + 1;
  return ERROR_SUCCESS;
}

namespace {
void Unseal(Key& k) {
  k.sealed = false;
  for (auto& [n, c] : k.subkeys) Unseal(*c);
}
}  // namespace

LSTATUS GraftProtected(const std::string& prot, HiveData& d, uint64_t& protGen) {
  RegTextFile f;
  std::string err;
  if (!ParseRegText(prot, kHiveHeader, false, f, err)) return ERROR_REGISTRY_CORRUPT;
  HiveData tmp;
  if (!ReadFileAttrs(f, tmp, protGen)) return ERROR_REGISTRY_CORRUPT;
  uint64_t maxId = 0;
  for (auto& sec : f.sections) {
    Key* k = &d.root;
    bool inProtected = false;
    bool orphan = false;
    for (const auto& part : SplitPath(sec.path)) {
      if (part.empty()) return ERROR_REGISTRY_CORRUPT;
      inProtected = inProtected || k->isProtected;
      Key* c = k->Child(part);
      if (!c) {
        if (!inProtected) {  // no stub in the hive file: a subtree deleted since
          orphan = true;
          break;
        }
        auto nk = std::make_unique<Key>();
        nk->name = part;
        c = nk.get();
        k->subkeys.emplace(part, std::move(nk));
      }
      k = c;
    }
    if (orphan || !(inProtected || k->isProtected)) continue;
    if (!ApplySection(sec, *k, maxId)) return ERROR_REGISTRY_CORRUPT;
  }
  if (d.nextId <= maxId) d.nextId = maxId + 1;
  Unseal(d.root);
  return ERROR_SUCCESS;
}

ReadScopeData*& ThreadReadScope() {
  thread_local ReadScopeData* scope = nullptr;
  return scope;
}

bool IsSystemProcess() {
  ReadScopeData* scope = ThreadReadScope();
  if (scope && scope->system >= 0) return scope->system != 0;
  const bool system = paths::IsSystemAccount(geteuid());
  if (scope) scope->system = system ? 1 : 0;
  return system;
}

namespace {
LSTATUS LoadHiveImpl(const HiveRef& h, std::shared_ptr<const HiveData>& out) {
  ReadScopeData* scope = ThreadReadScope();
  if (scope) {
    for (const ScopedHive& e : scope->hives) {
      if (e.ref == h) {
        out = e.snap;
        return ERROR_SUCCESS;
      }
    }
  }
  auto c = CacheFor(h);
  std::lock_guard g(c->mu);
  LSTATUS st = Refresh(h, *c, false);
  if (st != ERROR_SUCCESS) return st;
  out = c->snap;
  if (scope) scope->hives.push_back({h, out});
  return ERROR_SUCCESS;
}
}  // namespace

LSTATUS LoadHive(const HiveRef& h, std::shared_ptr<const HiveData>& out) {
  try {
    return LoadHiveImpl(h, out);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

namespace {
void AssignIds(Key& k, HiveData& d) {
  if (!k.id) k.id = d.nextId++;
  for (auto& [n, c] : k.subkeys) AssignIds(*c, d);
}
}  // namespace

namespace {
// True when the cache holds what the hive's files hold now (a writer, under the hive's
// lock): the files are those last read or written, and the hive file names the same
// generation.
bool CacheCurrent(const HiveRef& h, bool system, const HiveCache& c) {
  if (!c.snap || c.withProtected != system || c.bootId != CurrentBootId()) return false;
  FileIdent id;
  if (StatIdent(HivePath(h), id) != ERROR_SUCCESS || !(id == c.pub)) return false;
  if (system && (StatIdent(ProtectedPath(h), id) != ERROR_SUCCESS || !(id == c.prot))) return false;
  if (!h.machine && (StatIdent(PolicyPath(h), id) != ERROR_SUCCESS || !(id == c.pol))) return false;
  if (StatIdent(JournalPath(h), id) != ERROR_SUCCESS || !(id == c.jnl)) return false;
  if (!c.pub.exists) return true;
  int fd = open(HivePath(h).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[512];
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return n > 0 && HeaderGen(std::string(head, static_cast<size_t>(n))) == c.fileGen;
}

// A write into the cached hive itself when no reader holds it, its changes going to the
// journal. retry: the change needs the whole hive file rewritten, or the cache is no
// longer current (the cached hive is dropped).
LSTATUS WriteInPlace(const HiveRef& h, HiveCache& c, bool system, LSTATUS (*fn)(void*, WriteCtx&), void* arg,
                     bool& retry) {
  std::lock_guard g(c.mu);
  if (!c.snap || c.snap.use_count() != 1) {
    retry = true;
    return ERROR_SUCCESS;
  }
  // Made by ParseFromDisk or a writer as a HiveData that no one else holds.
  auto& d = const_cast<HiveData&>(*c.snap);
  const uint64_t next = d.nextId;
  AssignIds(d.root, d);
  const bool idsAssigned = d.nextId != next;
  WriteCtx ctx;
  ctx.system = system;
  ctx.now = CurrentClock().FileTimeNow();
  ctx.data = &d;
  LSTATUS st = fn(arg, ctx);
  if (st != ERROR_SUCCESS || !ctx.changed) {
    if (ctx.changed || idsAssigned) c.snap.reset();  // read again from the files
    return st;
  }
  std::string body;
  if (idsAssigned || ctx.structural || d.bootId != CurrentBootId() || !JournalBody(d, ctx, body)) {
    c.snap.reset();
    retry = true;
    return ERROR_SUCCESS;
  }
  const std::string rec = MakeRecord(d.gen + 1, body);
  if ((c.jnlStale ? 0 : c.jnlValid) + rec.size() > JournalBound(c)) {
    c.snap.reset();  // the hive file is rewritten with the journal's records
    retry = true;
    return ERROR_SUCCESS;
  }
  st = AppendJournal(h, c, rec, retry);
  if (st != ERROR_SUCCESS) {
    c.snap.reset();
    return st;
  }
  d.gen++;
  return ERROR_SUCCESS;
}

LSTATUS WriteHiveImpl(const HiveRef& h, LSTATUS (*fn)(void*, WriteCtx&), void* arg) {
  bool system = paths::IsSystemAccount(geteuid());
  uid_t owner = HiveOwner(h);
  if (h.machine ? !system : (!system && geteuid() != owner)) return ERROR_ACCESS_DENIED;
  auto c = CacheFor(h);
  std::lock_guard w(c->writeMu);
  if (system) {
    LSTATUS st = EnsureLayout();
    if (st == ERROR_SUCCESS && !h.machine) st = EnsureUserDir(h);
    if (st != ERROR_SUCCESS) return st;
  }
  std::string lockPath = LockPath(h);
  vl::fs::FileLock lock;
  // A lock file that is a link or belongs to someone else was planted: the system account
  // removes it, anyone else is refused.
  if (struct stat ls{}; lstat(lockPath.c_str(), &ls) == 0 &&
                        (!S_ISREG(ls.st_mode) || ls.st_nlink != 1 ||
                         (ls.st_uid != geteuid() && ls.st_uid != owner && ls.st_uid != paths::SystemUid()))) {
    if (!system || unlink(lockPath.c_str()) != 0) return ERROR_ACCESS_DENIED;
  }
  // Only the hive's writers may open its lock file: one others can read, they could hold.
  if (int e = lock.Lock(lockPath, {.timeoutMs = vl::fs::LockTimeoutMs(), .createMode = 0600})) {
    if (e == EWOULDBLOCK) return ERROR_TIMEOUT;
    return e == EACCES || e == EPERM || e == ENOENT ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  }
  {
    struct stat st{};
    if (fstat(lock.Fd(), &st) != 0) return ERROR_REGISTRY_IO_FAILED;
    if (st.st_nlink != 1) return ERROR_ACCESS_DENIED;  // linked in from elsewhere
    if (geteuid() == 0 && owner != 0 && st.st_uid == 0) {
      (void)!fchown(lock.Fd(), owner, static_cast<gid_t>(-1));
    } else if (st.st_uid != geteuid() && st.st_uid != owner && st.st_uid != paths::SystemUid()) {
      return ERROR_ACCESS_DENIED;  // planted by another user
    }
    if ((st.st_mode & 077) != 0 && fchmod(lock.Fd(), 0600) != 0) return ERROR_ACCESS_DENIED;
  }
  RemoveDeadTemps(HivePath(h));
  if (system) RemoveDeadTemps(ProtectedPath(h));
  LSTATUS st = ERROR_SUCCESS;
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard g(c->mu);
      if (!CacheCurrent(h, system, *c)) st = ParseFromDisk(h, system, true, *c);
    }
    if (st != ERROR_SUCCESS) return st;
    if (pass == 0) {
      bool retry = false;
      st = WriteInPlace(h, *c, system, fn, arg, retry);
      if (!retry) return st;
      continue;
    }
    std::shared_ptr<const HiveData> base;
    {
      std::lock_guard g(c->mu);
      base = c->snap;
    }
    auto d = std::make_shared<HiveData>();
    d->gen = base->gen;
    d->pgen = base->pgen;
    d->nextId = base->nextId;
    d->protectedText = base->protectedText;
    d->withProtected = base->withProtected;
    d->userHive = base->userHive;
    auto root = base->root.Clone();
    d->root = std::move(*root);
    const uint64_t next = d->nextId;
    AssignIds(d->root, *d);
    const bool idsAssigned = d->nextId != next;
    // What the two files of a user hive hold before the change.
    // (The file header is left out: it changes with every write.)
    auto body = Body;
    std::string basePub, baseProt, basePol;
    bool baseHasProt = false;
    if (d->userHive) {
      SerializeHive(*d, basePub, baseProt, baseHasProt);
      basePub = body(basePub);
      SerializePolicies(*d, basePol);
    }
    WriteCtx ctx;
    ctx.system = system;
    ctx.now = CurrentClock().FileTimeNow();
    ctx.data = d.get();
    st = fn(arg, ctx);
    if (st == ERROR_SUCCESS && ctx.changed) {
      std::string jbody;
      if (!idsAssigned && !ctx.structural && base->bootId == CurrentBootId() && JournalBody(*d, ctx, jbody)) {
        const std::string rec = MakeRecord(d->gen + 1, jbody);
        std::lock_guard g(c->mu);
        if ((c->jnlStale ? 0 : c->jnlValid) + rec.size() <= JournalBound(*c)) {
          bool retry = false;
          st = AppendJournal(h, *c, rec, retry);
          if (st == ERROR_SUCCESS) {
            d->gen++;
            d->bootId = base->bootId;
            c->snap = d;
          } else {
            c->snap.reset();
          }
          return st;
        }
      }
      d->gen++;
      d->bootId = CurrentBootId();
      std::string pub, prot;
      bool hasProt = false;
      // The protected part is known only to the system account; others keep the stubs.
      SerializeHive(*d, pub, prot, hasProt);
      FileIdent pubId, protId, polId, cachedPubId;
      {
        // Readers refresh these under c->mu; writers hold only writeMu.
        std::lock_guard g(c->mu);
        protId = c->prot;
        polId = c->pol;
        cachedPubId = c->pub;
      }
      bool writePub = true;
      // The protected file goes first, the one it replaces kept as PrevProtectedPath until
      // the hive file names the new one: if the hive file then cannot be written, the old
      // protected file is put back, so a failed write changes nothing on disk, and a
      // writer killed in between leaves what the next reader or writer puts back.
      bool protReplaced = false, hadProt = false;
      const std::string protPath = ProtectedPath(h), prevPath = PrevProtectedPath(h);
      if (d->userHive) {
        // SOFTWARE\Policies goes to the policy file, which only the system account writes.
        std::string pol;
        SerializePolicies(*d, pol);
        if (pol != basePol) {
          if (!system) {
            st = ERROR_ACCESS_DENIED;
          } else {
            std::string polFile = std::string(kHiveHeader) + "\n";
            AppendU64(polFile, "gen", d->gen);
            AppendU64(polFile, "next", d->nextId);
            polFile += pol;
            MakeDir(RegistryDir() + "/policies", 0755);
            st = ReplaceFile(PolicyPath(h), polFile, 0644, paths::SystemUid(), polId);
          }
        }
        writePub = body(pub) != basePub;
      }
      if (st != ERROR_SUCCESS) {
        // nothing more is written
      } else if (system && (hasProt || d->pgen) && prot != d->protectedText) {
        unlink(prevPath.c_str());
        hadProt = link(protPath.c_str(), prevPath.c_str()) == 0;
        if (!hadProt && errno != ENOENT) st = ERROR_REGISTRY_IO_FAILED;
        std::string protFile = std::string(kHiveHeader) + "\n";
        AppendU64(protFile, "gen", d->gen);
        protFile += prot;
        if (st == ERROR_SUCCESS) st = ReplaceFile(protPath, protFile, 0600, paths::SystemUid(), protId);
        if (st == ERROR_SUCCESS) {
          protReplaced = true;
          d->pgen = d->gen;
          d->protectedText = prot;
          SerializeHive(*d, pub, prot, hasProt);
          writePub = true;  // the hive file names the protected file's generation
        }
      }
      if (st == ERROR_SUCCESS && writePub)
        st = ReplaceFile(HivePath(h), pub, h.machine ? 0644 : 0600, owner, pubId);
      else if (st == ERROR_SUCCESS)
        pubId = cachedPubId;
      // The new hive file holds the journal's records: it goes (a writer killed first
      // leaves records that replay skips and the next append cuts off).
      FileIdent jnlId;
      if (st == ERROR_SUCCESS && writePub) {
        unlink(JournalPath(h).c_str());
        StatIdent(JournalPath(h), jnlId);
      }
      if (st != ERROR_SUCCESS && protReplaced) {
        if (hadProt)
          rename(prevPath.c_str(), protPath.c_str());
        else
          unlink(protPath.c_str());
        SyncDir(RegistryDir() + "/protected");
      } else if (hadProt) {
        unlink(prevPath.c_str());
      }
      std::lock_guard g(c->mu);
      if (st == ERROR_SUCCESS) {
        if (writePub) {
          c->fileGen = d->gen;
          c->jnl = jnlId;
          c->jnlValid = jnlId.exists ? static_cast<size_t>(jnlId.size) : 0;
          c->jnlStale = jnlId.exists;
        }
        c->pub = pubId;
        c->prot = protId;
        c->pol = polId;
        c->withProtected = system;
        c->bootId = d->bootId;
        c->snap = d;
      } else {
        c->snap.reset();
      }
    }
  }
  return st;
}
}  // namespace

LSTATUS WriteHiveFn(const HiveRef& h, LSTATUS (*fn)(void*, WriteCtx&), void* arg) {
  if (ReadScopeData* scope = ThreadReadScope()) scope->hives.clear();
  try {
    return WriteHiveImpl(h, fn, arg);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

uint64_t Hash64(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h;
}

void ResetCaches() {
  std::lock_guard g(g_cacheMu);
  g_cache.clear();
}

}  // namespace vl::reg
