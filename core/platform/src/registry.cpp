// The registry API (registry.h) over the hive store (registry_store.h).
#include "vlplatform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "registry_store.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/regtext.h"
#include "vlplatform/text.h"

namespace vl {

using reg::HiveData;
using reg::HiveRef;
using reg::Key;
using reg::Value;
using reg::WriteCtx;

namespace {

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | 0x00040000 /*WRITE_DAC*/ |
                                0x00080000 /*WRITE_OWNER*/;
constexpr size_t kMaxKeyName = kRegMaxKeyName;
constexpr size_t kMaxValueName = kRegMaxValueName;

bool IsSystem() { return reg::IsSystemProcess(); }

std::string OwnSid() { return UserSidString(geteuid()); }

bool ValidName(std::u16string_view n, size_t maxLen) {
  if (n.size() > maxLen) return false;
  for (char16_t c : n)
    if (c < 0x20) return false;
  return IsValidUtf16(n);
}

// Where an open key lives.
struct Target {
  HiveRef hive;
  bool usersRoot = false;
  std::vector<std::u16string> path;  // from the hive root
  RegHive root = HKEY_LOCAL_MACHINE;  // shown before the path
  std::u16string user;                // below HKEY_USERS: the hive's name as given, shown after root
  size_t skip = 0;                    // leading components not shown (HKCR)
};

LSTATUS SplitSubkey(std::u16string_view s, std::vector<std::u16string>& out) {
  out.clear();
  while (!s.empty() && s.front() == u'\\') s.remove_prefix(1);
  while (!s.empty() && s.back() == u'\\') s.remove_suffix(1);
  if (s.empty()) return ERROR_SUCCESS;
  out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), u'\\')) + 1);
  for (size_t start = 0;;) {
    size_t end = s.find(u'\\', start);
    std::u16string_view part = s.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (part.empty() || !ValidName(part, kMaxKeyName)) return ERROR_INVALID_PARAMETER;
    out.emplace_back(part);
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

LSTATUS HiveTarget(RegHive hive, Target& t) {
  t = Target{};
  t.root = hive;
  switch (hive) {
    case HKEY_LOCAL_MACHINE:
      return ERROR_SUCCESS;
    case HKEY_CLASSES_ROOT:
      t.path = {u"SOFTWARE", u"Classes"};
      t.skip = 2;
      return ERROR_SUCCESS;
    case HKEY_CURRENT_USER:
      t.hive = HiveRef{false, OwnSid()};
      return ERROR_SUCCESS;
    case HKEY_USERS:
      t.usersRoot = true;
      return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

// Appends components; below HKEY_USERS the first one names the user hive.
LSTATUS Append(Target& t, std::vector<std::u16string> comps) {
  size_t i = 0;
  if (t.usersRoot && !comps.empty()) {
    std::string sid = Utf16ToUtf8(comps[0]);
    uid_t uid;
    if (!UidFromSidString(sid, uid)) return ERROR_FILE_NOT_FOUND;
    t.usersRoot = false;
    t.hive = HiveRef{false, sid};
    t.user = comps[0];
    i = 1;
  }
  if (t.path.size() + (comps.size() - i) > kRegMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  if (t.path.empty() && i == 0) {
    t.path = std::move(comps);
    return ERROR_SUCCESS;
  }
  t.path.reserve(t.path.size() + (comps.size() - i));
  for (; i < comps.size(); ++i) t.path.push_back(std::move(comps[i]));
  return ERROR_SUCCESS;
}

bool UserHiveExists(const HiveRef& h) {
  if (h.machine || h.sid == OwnSid() || h.sid == "S-1-5-18") return true;
  return access(reg::UserDir(h).c_str(), F_OK) == 0 || access(reg::PolicyPath(h).c_str(), F_OK) == 0;
}

// SOFTWARE\Policies of a user hive: written by the system account only.
bool IsUserPolicyTarget(const Target& t) { return !t.usersRoot && !t.hive.machine && reg::IsPolicyPath(t.path); }

// Walks path from root. prot: a protected key lies on the way (or is the key).
template <class K>
K* Walk(K* root, const std::vector<std::u16string>& path, bool& prot) {
  K* k = root;
  prot = root->isProtected;
  for (const auto& p : path) {
    Key* c = k->Child(p);
    if (!c) return nullptr;
    k = c;
    prot = prot || k->isProtected;
  }
  return k;
}

// Walk, and each component of path takes the stored key's name where it differs.
const Key* WalkTakingNames(const Key* root, std::vector<std::u16string>& path, bool& prot) {
  const Key* k = root;
  prot = root->isProtected;
  for (auto& p : path) {
    const Key* c = k->Child(p);
    if (!c) return nullptr;
    if (p != c->name) p = c->name;
    k = c;
    prot = prot || k->isProtected;
  }
  return k;
}

bool HasProtected(const Key& k) {
  if (k.isProtected) return true;
  for (const auto& [n, c] : k.subkeys)
    if (HasProtected(*c)) return true;
  return false;
}

LSTATUS CheckOpenAccess(const Target& t, REGSAM sam, bool prot) {
  bool system = IsSystem();
  if (prot && !system) return ERROR_ACCESS_DENIED;
  if (t.usersRoot) return (sam & kWriteRights) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  if (t.hive.machine) return ((sam & kWriteRights) && !system) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  if (IsUserPolicyTarget(t)) return ((sam & kWriteRights) && !system) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  if (!system && geteuid() != reg::HiveOwner(t.hive)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool CanWrite(const Target& t) {
  if (t.usersRoot) return false;
  if (IsSystem()) return true;
  if (IsUserPolicyTarget(t)) return false;
  return !t.hive.machine && geteuid() == reg::HiveOwner(t.hive);
}

std::vector<std::u16string> ListUserSids() {
  std::vector<std::u16string> out;
  std::string own = OwnSid();
  out.push_back(W(own));
  if (DIR* d = opendir((reg::RegistryDir() + "/users").c_str())) {
    // One folder per user hive.
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      uid_t uid;
      if (n == own || !UidFromSidString(n, uid)) continue;
      struct stat st{};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) out.push_back(W(n));
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end(), LessNoCase());
  return out;
}

// ---- Mutations on a hive copy (shared by RegKey and RegBatch) ----

LSTATUS MCreate(WriteCtx& c, const Target& t, DWORD options, Key*& out, bool* created,
                std::vector<std::u16string>* actual) {
  Key* k = &c.data->root;
  bool prot = k->isProtected;
  if (created) *created = false;
  if (actual) actual->clear();
  for (size_t i = 0; i < t.path.size(); ++i) {
    // Only the named key takes the options; missing keys above it are created plain (a
    // volatile or protected SOFTWARE would otherwise follow from one call), volatile only
    // below a volatile key.
    DWORD opt = i + 1 == t.path.size() ? options : (k->isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE);
    Key* ch = k->Child(t.path[i]);
    if (!ch) {
      if (prot && !c.system) return ERROR_ACCESS_DENIED;
      if ((opt & REG_OPTION_PROTECTED) && !c.system) return ERROR_ACCESS_DENIED;
      // The policy file of a user hive is readable by everyone: no protected keys there.
      if ((opt & REG_OPTION_PROTECTED) && IsUserPolicyTarget(t)) return ERROR_INVALID_PARAMETER;
      if (k->isVolatile && !(opt & REG_OPTION_VOLATILE)) return ERROR_CHILD_MUST_BE_VOLATILE;
      auto nk = std::make_unique<Key>();
      nk->name = t.path[i];
      nk->id = c.NewId();
      nk->lastWrite = c.now;
      nk->isVolatile = (opt & REG_OPTION_VOLATILE) != 0;
      nk->isProtected = (opt & REG_OPTION_PROTECTED) && !prot;
      ch = nk.get();
      k->subkeys.emplace(nk->name, std::move(nk));
      c.Touch(*k);
      if (created) *created = true;
    }
    if (actual) actual->push_back(ch->name);
    k = ch;
    prot = prot || k->isProtected;
  }
  if (prot && !c.system) return ERROR_ACCESS_DENIED;
  out = k;
  return ERROR_SUCCESS;
}

bool Holds(const Value* v, DWORD type, const uint8_t* data, size_t cb) {
  return v && v->type == type && v->data.size() == cb && (cb == 0 || std::memcmp(v->data.data(), data, cb) == 0);
}

// Sets the value; v is the key's value of that name or null.
LSTATUS MSetFound(WriteCtx& c, Key& k, Value* v, std::u16string_view name, DWORD type, const uint8_t* data,
                  size_t cb) {
  if (v) {
    if (Holds(v, type, data, cb)) return ERROR_SUCCESS;  // unchanged: no rewrite, no notification
    v->type = type;
    v->data.assign(data, data + cb);
  } else {
    k.values.Append(Value{std::u16string(name), type, std::vector<uint8_t>(data, data + cb)});
  }
  c.TouchValue(k, name);
  return ERROR_SUCCESS;
}

LSTATUS MSetValue(WriteCtx& c, Key& k, std::u16string_view name, DWORD type, const uint8_t* data, size_t cb) {
  return MSetFound(c, k, k.FindValue(name), name, type, data, cb);
}

LSTATUS MDeleteValue(WriteCtx& c, Key& k, std::u16string_view name) {
  if (!k.values.Erase(name)) return ERROR_FILE_NOT_FOUND;
  c.TouchValue(k, name);
  return ERROR_SUCCESS;
}

// Deletes the key at path (keepKey: only its values and subkeys). onlyLeaf: fail with
// ERROR_ACCESS_DENIED when it has subkeys.
LSTATUS MDelete(WriteCtx& c, const std::vector<std::u16string>& path, bool keepKey, bool onlyLeaf) {
  bool prot = false;
  Key* k = Walk(&c.data->root, path, prot);
  if (!k) return prot && !c.system ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if (!c.system && (prot || HasProtected(*k))) return ERROR_ACCESS_DENIED;
  if (keepKey) {
    if (k->values.empty() && k->subkeys.empty()) return ERROR_SUCCESS;
    k->values.Clear();
    k->subkeys.clear();
    c.Touch(*k);
    return ERROR_SUCCESS;
  }
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a hive root stays
  if (onlyLeaf && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
  Key* parent = Walk(&c.data->root, parentPath, prot);
  parent->subkeys.erase(path.back());
  c.Touch(*parent);
  return ERROR_SUCCESS;
}

std::u16string DisplayPath(const Target& t) {
  std::u16string s = HiveName(t.root);
  if (!t.user.empty()) s += u"\\" + t.user;
  for (size_t i = t.skip; i < t.path.size(); ++i) s += u"\\" + t.path[i];
  return s;
}

}  // namespace

struct RegKey::Impl {
  Target t;
  uint64_t id = 0;
  REGSAM sam = 0;
};

namespace {

// The key of an open handle in a snapshot: ERROR_KEY_DELETED when it is gone.
LSTATUS ReadKey(const RegKey::Impl* impl, REGSAM need, std::shared_ptr<const HiveData>& snap, const Key*& key) {
  if (!impl) return ERROR_INVALID_HANDLE;
  if (need && !(impl->sam & need)) return ERROR_ACCESS_DENIED;
  LSTATUS st = reg::LoadHive(impl->t.hive, snap);
  if (st != ERROR_SUCCESS) return st;
  bool prot = false;
  key = Walk(&snap->root, impl->t.path, prot);
  if (prot && !IsSystem()) return ERROR_ACCESS_DENIED;
  if (!key || (impl->id && key->id && key->id != impl->id)) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

template <class F>
LSTATUS WriteKey(const RegKey::Impl* impl, REGSAM need, F&& f) {
  if (!impl) return ERROR_INVALID_HANDLE;
  if (need && !(impl->sam & need)) return ERROR_ACCESS_DENIED;
  if (!CanWrite(impl->t)) return ERROR_ACCESS_DENIED;
  return reg::WriteHive(impl->t.hive, [&](WriteCtx& c) -> LSTATUS {
    bool prot = false;
    Key* k = Walk(&c.data->root, impl->t.path, prot);
    if (prot && !c.system) return ERROR_ACCESS_DENIED;
    if (!k || (impl->id && k->id && k->id != impl->id)) return ERROR_KEY_DELETED;
    return f(*k, c);
  });
}

// The handle may set values and its key already holds this one: setting it changes nothing,
// so it needs neither the writer's lock nor its re-read of the hive.
bool AlreadyHeld(const RegKey::Impl* impl, std::u16string_view name, DWORD type, const uint8_t* data, size_t cb) {
  if (!impl || !(impl->sam & KEY_SET_VALUE) || !CanWrite(impl->t)) return false;
  std::shared_ptr<const HiveData> snap;
  const Key* k = nullptr;
  return ReadKey(impl, 0, snap, k) == ERROR_SUCCESS && Holds(k->FindValue(name), type, data, cb);
}

LSTATUS OpenTarget(Target t, REGSAM sam, RegKey::Impl& out) {
  if (!t.usersRoot && !t.hive.machine && !UserHiveExists(t.hive)) return ERROR_FILE_NOT_FOUND;
  if (t.usersRoot) {
    LSTATUS st = CheckOpenAccess(t, sam, false);
    if (st != ERROR_SUCCESS) return st;
    out.t = std::move(t);
    out.id = 0;
    out.sam = sam;
    return ERROR_SUCCESS;
  }
  std::shared_ptr<const HiveData> snap;
  LSTATUS st = reg::LoadHive(t.hive, snap);
  if (st != ERROR_SUCCESS) return st;
  bool prot = false;
  const Key* k = WalkTakingNames(&snap->root, t.path, prot);
  if (!k) return prot && !IsSystem() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  st = CheckOpenAccess(t, sam, prot);
  if (st != ERROR_SUCCESS) return st;
  out.t = std::move(t);
  out.id = k->id;
  out.sam = sam;
  return ERROR_SUCCESS;
}

LSTATUS CreateTarget(Target t, REGSAM sam, RegKey::Impl& out, DWORD options, DWORD* disposition,
                     bool parentMayCreate = true) {
  if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_PROTECTED)) return ERROR_INVALID_PARAMETER;
  RegKey::Impl tmp;
  LSTATUS st = OpenTarget(t, sam, tmp);
  if (st == ERROR_SUCCESS) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    out = std::move(tmp);
    return st;
  }
  if (st != ERROR_FILE_NOT_FOUND) return st;
  if (t.usersRoot && t.path.empty()) return ERROR_ACCESS_DENIED;
  if (!parentMayCreate || !CanWrite(t)) return ERROR_ACCESS_DENIED;
  st = CheckOpenAccess(t, sam, false);
  if (st != ERROR_SUCCESS) return st;
  bool created = false;
  std::vector<std::u16string> actual;
  uint64_t id = 0;
  st = reg::WriteHive(t.hive, [&](WriteCtx& c) -> LSTATUS {
    Key* k = nullptr;
    LSTATUS s = MCreate(c, t, options, k, &created, &actual);
    if (s == ERROR_SUCCESS) id = k->id;
    return s;
  });
  if (st != ERROR_SUCCESS) return st;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  t.path = std::move(actual);
  out.t = std::move(t);
  out.id = id;
  out.sam = sam;
  return ERROR_SUCCESS;
}

LSTATUS SubTarget(const RegKey::Impl* impl, std::u16string_view subkey, Target& t) {
  if (!impl) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> comps;
  LSTATUS st = SplitSubkey(subkey, comps);
  if (st != ERROR_SUCCESS) return st;
  t = impl->t;
  return Append(t, std::move(comps));
}

LSTATUS RootTarget(RegHive hive, std::u16string_view subkey, Target& t) {
  LSTATUS st = HiveTarget(hive, t);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::u16string> comps;
  st = SplitSubkey(subkey, comps);
  if (st != ERROR_SUCCESS) return st;
  return Append(t, std::move(comps));
}

}  // namespace

RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey&&) noexcept = default;
RegKey& RegKey::operator=(RegKey&&) noexcept = default;

bool RegKey::IsOpen() const { return impl_ != nullptr; }
void RegKey::Close() { impl_.reset(); }
std::u16string RegKey::Path() const { return impl_ ? DisplayPath(impl_->t) : std::u16string(); }

LSTATUS RegKey::Open(RegHive hive, std::u16string_view subkey, REGSAM sam, RegKey& out) {
  Target t;
  LSTATUS st = RootTarget(hive, subkey, t);
  auto impl = std::make_unique<Impl>();
  if (st == ERROR_SUCCESS) st = OpenTarget(std::move(t), sam, *impl);
  out.impl_ = st == ERROR_SUCCESS ? std::move(impl) : nullptr;
  return st;
}

LSTATUS RegKey::OpenSubKey(std::u16string_view subkey, REGSAM sam, RegKey& out) const {
  Target t;
  LSTATUS st = SubTarget(impl_.get(), subkey, t);
  auto impl = std::make_unique<Impl>();
  if (st == ERROR_SUCCESS) {
    // The key itself must still exist.
    if (!impl_->t.usersRoot) {
      std::shared_ptr<const HiveData> snap;
      const Key* k = nullptr;
      st = ReadKey(impl_.get(), 0, snap, k);
    }
    if (st == ERROR_SUCCESS) st = OpenTarget(std::move(t), sam, *impl);
  }
  out.impl_ = st == ERROR_SUCCESS ? std::move(impl) : nullptr;
  return st;
}

LSTATUS RegKey::Create(RegHive hive, std::u16string_view subkey, REGSAM sam, RegKey& out, DWORD options,
                       DWORD* disposition) {
  Target t;
  LSTATUS st = RootTarget(hive, subkey, t);
  auto impl = std::make_unique<Impl>();
  if (st == ERROR_SUCCESS) st = CreateTarget(std::move(t), sam, *impl, options, disposition);
  out.impl_ = st == ERROR_SUCCESS ? std::move(impl) : nullptr;
  return st;
}

LSTATUS RegKey::CreateSubKey(std::u16string_view subkey, REGSAM sam, RegKey& out, DWORD options,
                             DWORD* disposition) const {
  Target t;
  LSTATUS st = SubTarget(impl_.get(), subkey, t);
  auto impl = std::make_unique<Impl>();
  if (st == ERROR_SUCCESS && !impl_->t.usersRoot) {
    std::shared_ptr<const HiveData> snap;
    const Key* k = nullptr;
    st = ReadKey(impl_.get(), 0, snap, k);
  }
  if (st == ERROR_SUCCESS)
    st = CreateTarget(std::move(t), sam, *impl, options, disposition, (impl_->sam & KEY_CREATE_SUB_KEY) != 0);
  out.impl_ = st == ERROR_SUCCESS ? std::move(impl) : nullptr;
  return st;
}

namespace {

// The value of that name in a snapshot of the handle's key; snap keeps it alive.
LSTATUS FindValue(const RegKey::Impl* impl, std::u16string_view name, std::shared_ptr<const HiveData>& snap,
                  const Value*& v) {
  if (impl && impl->t.usersRoot) return ERROR_FILE_NOT_FOUND;
  const Key* k = nullptr;
  LSTATUS st = ReadKey(impl, KEY_QUERY_VALUE, snap, k);
  if (st != ERROR_SUCCESS) return st;
  v = k->FindValue(name);
  return v ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

LSTATUS RegKey::QueryValue(std::u16string_view name, DWORD* type, std::vector<uint8_t>* data) const {
  std::shared_ptr<const HiveData> snap;
  const Value* v = nullptr;
  LSTATUS st = FindValue(impl_.get(), name, snap, v);
  if (st != ERROR_SUCCESS) return st;
  if (type) *type = v->type;
  if (data) *data = v->data;
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryValue(std::u16string_view name, DWORD* type, void* data, DWORD* cb) const {
  if (data && !cb) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const HiveData> snap;
  const Value* found = nullptr;
  LSTATUS st = FindValue(impl_.get(), name, snap, found);
  if (st != ERROR_SUCCESS) return st;
  const std::vector<uint8_t>& v = found->data;
  if (type) *type = found->type;
  if (!cb) return ERROR_SUCCESS;
  DWORD have = *cb;
  *cb = static_cast<DWORD>(v.size());
  if (!data) return ERROR_SUCCESS;
  if (have < v.size()) return ERROR_MORE_DATA;
  if (!v.empty()) std::memcpy(data, v.data(), v.size());
  return ERROR_SUCCESS;
}

LSTATUS RegKey::SetValue(std::u16string_view name, DWORD type, const void* data, size_t cb) {
  if (!impl_) return ERROR_INVALID_HANDLE;
  if ((cb && !data) || !ValidName(name, kMaxValueName) || cb > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (AlreadyHeld(impl_.get(), name, type, bytes, cb)) return ERROR_SUCCESS;
  return WriteKey(impl_.get(), KEY_SET_VALUE,
                  [&](Key& k, WriteCtx& c) { return MSetValue(c, k, name, type, bytes, cb); });
}

LSTATUS RegKey::SetValueIfAbsent(std::u16string_view name, DWORD type, const void* data, size_t cb, DWORD* currentType,
                                 std::vector<uint8_t>* current, bool* stored) {
  if (stored) *stored = false;
  if (!impl_) return ERROR_INVALID_HANDLE;
  if ((cb && !data) || !ValidName(name, kMaxValueName) || cb > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return WriteKey(impl_.get(), KEY_SET_VALUE, [&](Key& k, WriteCtx& c) -> LSTATUS {
    const Value* v = k.FindValue(name);
    const bool absent = v == nullptr;
    if (absent) {
      LSTATUS st = MSetValue(c, k, name, type, bytes, cb);
      if (st != ERROR_SUCCESS) return st;
    }
    if (stored) *stored = absent;
    if (currentType) *currentType = absent ? type : v->type;
    if (current) {
      if (absent)
        current->assign(bytes, bytes + cb);
      else
        *current = v->data;
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegKey::DeleteValue(std::u16string_view name) {
  return WriteKey(impl_.get(), KEY_SET_VALUE, [&](Key& k, WriteCtx& c) { return MDeleteValue(c, k, name); });
}

LSTATUS RegKey::QueryDword(std::u16string_view name, DWORD& out) const {
  std::shared_ptr<const HiveData> snap;
  const Value* v = nullptr;
  LSTATUS st = FindValue(impl_.get(), name, snap, v);
  if (st != ERROR_SUCCESS) return st;
  const std::vector<uint8_t>& d = v->data;
  if (v->type != REG_DWORD || d.size() != 4) return ERROR_INVALID_DATA;
  out = DWORD{d[0]} | (DWORD{d[1]} << 8) | (DWORD{d[2]} << 16) | (DWORD{d[3]} << 24);
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryQword(std::u16string_view name, uint64_t& out) const {
  DWORD t;
  std::vector<uint8_t> d;
  LSTATUS st = QueryValue(name, &t, &d);
  if (st != ERROR_SUCCESS) return st;
  if (t != REG_QWORD || d.size() != 8) return ERROR_INVALID_DATA;
  out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | d[static_cast<size_t>(i)];
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryString(std::u16string_view name, std::u16string& out) const {
  std::shared_ptr<const HiveData> snap;
  const Value* v = nullptr;
  LSTATUS st = FindValue(impl_.get(), name, snap, v);
  if (st != ERROR_SUCCESS) return st;
  const DWORD t = v->type;
  const std::vector<uint8_t>& d = v->data;
  if (t != REG_SZ && t != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  out = RegBytesToString(d.data(), d.size());
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryMultiString(std::u16string_view name, std::vector<std::u16string>& out) const {
  DWORD t;
  std::vector<uint8_t> d;
  LSTATUS st = QueryValue(name, &t, &d);
  if (st != ERROR_SUCCESS) return st;
  if (t != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  out = RegBytesToMultiString(d.data(), d.size());
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryBinary(std::u16string_view name, std::vector<uint8_t>& out) const {
  DWORD t;
  LSTATUS st = QueryValue(name, &t, &out);
  if (st == ERROR_SUCCESS && t != REG_BINARY) {
    out.clear();
    return ERROR_INVALID_DATA;
  }
  return st;
}

LSTATUS RegKey::SetDword(std::u16string_view name, DWORD v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  return SetValue(name, REG_DWORD, b, 4);
}

LSTATUS RegKey::SetQword(std::u16string_view name, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return SetValue(name, REG_QWORD, b, 8);
}

LSTATUS RegKey::SetString(std::u16string_view name, std::u16string_view v, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  auto b = RegStringBytes(v);
  return SetValue(name, type, b.data(), b.size());
}

LSTATUS RegKey::SetMultiString(std::u16string_view name, const std::vector<std::u16string>& v) {
  for (const auto& s : v)
    if (s.empty() || s.find(u'\0') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
  auto b = RegMultiStringBytes(v);
  return SetValue(name, REG_MULTI_SZ, b.data(), b.size());
}

LSTATUS RegKey::SetBinary(std::u16string_view name, const void* data, size_t cb) {
  return SetValue(name, REG_BINARY, data, cb);
}

LSTATUS RegKey::EnumKey(DWORD index, std::u16string& name) const {
  if (impl_ && impl_->t.usersRoot) {
    if (!(impl_->sam & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    auto sids = ListUserSids();
    if (index >= sids.size()) return ERROR_NO_MORE_ITEMS;
    name = sids[index];
    return ERROR_SUCCESS;
  }
  std::shared_ptr<const HiveData> snap;
  const Key* k = nullptr;
  LSTATUS st = ReadKey(impl_.get(), KEY_ENUMERATE_SUB_KEYS, snap, k);
  if (st != ERROR_SUCCESS) return st;
  if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = k->subkeys.begin();
  std::advance(it, index);
  name = it->second->name;
  return ERROR_SUCCESS;
}

LSTATUS RegKey::EnumValue(DWORD index, std::u16string& name, DWORD* type, std::vector<uint8_t>* data) const {
  if (impl_ && impl_->t.usersRoot) return ERROR_NO_MORE_ITEMS;
  std::shared_ptr<const HiveData> snap;
  const Key* k = nullptr;
  LSTATUS st = ReadKey(impl_.get(), KEY_QUERY_VALUE, snap, k);
  if (st != ERROR_SUCCESS) return st;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = k->values[index];
  name = v.name;
  if (type) *type = v.type;
  if (data) *data = v.data;
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryInfo(RegKeyInfo& info) const {
  info = RegKeyInfo{};
  if (impl_ && impl_->t.usersRoot) {
    auto sids = ListUserSids();
    info.subKeys = static_cast<DWORD>(sids.size());
    for (const auto& s : sids) info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<DWORD>(s.size()));
    return ERROR_SUCCESS;
  }
  std::shared_ptr<const HiveData> snap;
  const Key* k = nullptr;
  LSTATUS st = ReadKey(impl_.get(), KEY_QUERY_VALUE, snap, k);
  if (st != ERROR_SUCCESS) return st;
  info.subKeys = static_cast<DWORD>(k->subkeys.size());
  info.values = static_cast<DWORD>(k->values.size());
  for (const auto& [n, c] : k->subkeys) info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<DWORD>(n.size()));
  for (const auto& v : k->values) {
    info.maxValueNameLen = std::max(info.maxValueNameLen, static_cast<DWORD>(v.name.size()));
    info.maxValueLen = std::max(info.maxValueLen, static_cast<DWORD>(v.data.size()));
  }
  info.lastWriteTime = U64ToFileTime(k->lastWrite);
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryOptions(DWORD& options) const {
  options = 0;
  if (impl_ && impl_->t.usersRoot) return ERROR_SUCCESS;
  std::shared_ptr<const HiveData> snap;
  const Key* k = nullptr;
  LSTATUS st = ReadKey(impl_.get(), 0, snap, k);
  if (st != ERROR_SUCCESS) return st;
  bool prot = false;
  Walk(&snap->root, impl_->t.path, prot);
  if (k->isVolatile) options |= REG_OPTION_VOLATILE;
  if (prot) options |= REG_OPTION_PROTECTED;
  return ERROR_SUCCESS;
}

LSTATUS RegKey::DeleteSubKey(std::u16string_view subkey) {
  if (!impl_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> comps;
  LSTATUS st = SplitSubkey(subkey, comps);
  if (st != ERROR_SUCCESS) return st;
  if (impl_->t.usersRoot) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string> path = impl_->t.path;
  path.insert(path.end(), comps.begin(), comps.end());
  return WriteKey(impl_.get(), 0, [&](Key&, WriteCtx& c) { return MDelete(c, path, false, true); });
}

LSTATUS RegKey::DeleteTree(std::u16string_view subkey) {
  if (!impl_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> comps;
  LSTATUS st = SplitSubkey(subkey, comps);
  if (st != ERROR_SUCCESS) return st;
  if (impl_->t.usersRoot) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string> path = impl_->t.path;
  path.insert(path.end(), comps.begin(), comps.end());
  return WriteKey(impl_.get(), 0, [&](Key&, WriteCtx& c) { return MDelete(c, path, comps.empty(), false); });
}

// ---- Change notification ----

namespace {

uint64_t HashKey(uint64_t h, const Key& k, bool subtree, DWORD filter) {
  if (filter & REG_NOTIFY_CHANGE_NAME) {
    for (const auto& [n, c] : k.subkeys) {
      std::u16string up = ToUpper(c->name);
      h = reg::Hash64(h, up.data(), up.size() * 2);
      h = reg::Hash64(h, "/", 1);
    }
  }
  if (filter & REG_NOTIFY_CHANGE_LAST_SET) {
    for (const auto& v : k.values) {
      h = reg::Hash64(h, v.name.data(), v.name.size() * 2);
      h = reg::Hash64(h, &v.type, sizeof v.type);
      uint64_t n = v.data.size();
      h = reg::Hash64(h, &n, sizeof n);
      h = reg::Hash64(h, v.data.data(), v.data.size());
    }
  }
  if (subtree) {
    for (const auto& [n, c] : k.subkeys) {
      h = reg::Hash64(h, "{", 1);
      h = reg::Hash64(h, &c->id, sizeof c->id);
      h = HashKey(h, *c, true, filter);
      h = reg::Hash64(h, "}", 1);
    }
  }
  return h;
}

class InotifyWatch final : public RegWatch {
 public:
  InotifyWatch(RegKey::Impl key, bool subtree, DWORD filter, int fd, std::string file)
      : key_(std::move(key)), subtree_(subtree), filter_(filter), fd_(fd), file_(std::move(file)) {
    sig_ = Signature();
  }
  ~InotifyWatch() override { close(fd_); }
  int Fd() const override { return fd_; }

  bool Wait(DWORD timeoutMs) override {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (Drain()) {
        uint64_t s = Signature();
        if (s != sig_) {
          sig_ = s;
          return true;
        }
      }
      int wait = -1;
      if (timeoutMs != INFINITE) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= timeoutMs) return false;
        wait = static_cast<int>(std::min<int64_t>(timeoutMs - spent, 0x7FFFFFFF));
      }
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, wait);
    }
  }

 private:
  // Reads every queued event; true when one concerns the hive file.
  bool Drain() {
    bool relevant = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) relevant = true;
        if (ev->len) {
          std::string name(ev->name);
          if (file_.empty() ? name[0] != '.' : name == file_ || name == file_ + reg::kJournalSuffix)
            relevant = true;
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return relevant;
  }

  uint64_t Signature() {
    uint64_t h = 1469598103934665603ull;
    if (key_.t.usersRoot) {
      for (const auto& s : ListUserSids()) h = reg::Hash64(h, s.data(), s.size() * 2);
      return h;
    }
    std::shared_ptr<const HiveData> snap;
    const Key* k = nullptr;
    LSTATUS st = ReadKey(&key_, 0, snap, k);
    if (st != ERROR_SUCCESS) return reg::Hash64(h, &st, sizeof st);
    h = reg::Hash64(h, &k->id, sizeof k->id);
    return HashKey(h, *k, subtree_, filter_);
  }

  RegKey::Impl key_;
  bool subtree_;
  DWORD filter_;
  int fd_;
  std::string file_;  // the hive file's name in the watched folder ("" for every hive)
  uint64_t sig_ = 0;
};

}  // namespace

LSTATUS RegKey::Watch(bool watchSubtree, DWORD filter, std::unique_ptr<RegWatch>& out) const {
  if (!impl_) return ERROR_INVALID_HANDLE;
  if (!(impl_->sam & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  if (filter == 0) filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
  if (!impl_->t.usersRoot) {
    std::shared_ptr<const HiveData> snap;
    const Key* k = nullptr;
    LSTATUS st = ReadKey(impl_.get(), 0, snap, k);
    if (st != ERROR_SUCCESS) return st;
  }
  std::string dir, file;
  if (impl_->t.usersRoot) {
    dir = reg::RegistryDir() + "/users";  // a folder per user hive
  } else {
    std::string path = reg::HivePath(impl_->t.hive);
    dir = path.substr(0, path.rfind('/'));
    file = path.substr(path.rfind('/') + 1);
  }
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0) {
    int e = errno;
    close(fd);
    return e == EACCES ? ERROR_ACCESS_DENIED : e == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_GEN_FAILURE;
  }
  // A user hive's policy file has the hive file's name in its own folder.
  if (!impl_->t.usersRoot && !impl_->t.hive.machine) {
    std::string polDir = reg::RegistryDir() + "/policies";
    if (IsSystem() && mkdir(polDir.c_str(), 0755) == 0) chmod(polDir.c_str(), 0755);
    inotify_add_watch(fd, polDir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE);
  }
  out = std::make_unique<InotifyWatch>(*impl_, watchSubtree, filter, fd, file);
  return ERROR_SUCCESS;
}

// ---- Batches ----

struct RegBatch::Op {
  enum Kind { kCreate, kDeleteTree, kSet, kDeleteValue } kind;
  RegHive hive;
  std::u16string subkey, name;
  DWORD type = 0;
  DWORD options = 0;
  std::vector<uint8_t> data;
};

RegBatch::RegBatch() = default;
RegBatch::~RegBatch() = default;

void RegBatch::CreateKey(RegHive hive, std::u16string_view subkey, DWORD options) {
  ops_.push_back(Op{Op::kCreate, hive, std::u16string(subkey), {}, 0, options, {}});
}
void RegBatch::DeleteTree(RegHive hive, std::u16string_view subkey) {
  ops_.push_back(Op{Op::kDeleteTree, hive, std::u16string(subkey), {}, 0, 0, {}});
}
void RegBatch::SetValue(RegHive hive, std::u16string_view subkey, std::u16string_view name, DWORD type,
                        std::vector<uint8_t> data) {
  ops_.push_back(Op{Op::kSet, hive, std::u16string(subkey), std::u16string(name), type, 0, std::move(data)});
}
void RegBatch::DeleteValue(RegHive hive, std::u16string_view subkey, std::u16string_view name) {
  ops_.push_back(Op{Op::kDeleteValue, hive, std::u16string(subkey), std::u16string(name), 0, 0, {}});
}
bool RegBatch::Empty() const { return ops_.empty(); }

LSTATUS RegBatch::Commit() {
  struct Resolved {
    const Op* op;
    Target t;
  };
  std::vector<Resolved> all;
  for (const auto& op : ops_) {
    Target t;
    LSTATUS st = RootTarget(op.hive, op.subkey, t);
    if (st != ERROR_SUCCESS) return st;
    if (t.usersRoot) {
      if (op.kind == Op::kCreate) continue;  // HKEY_USERS itself always exists
      return ERROR_ACCESS_DENIED;
    }
    if ((op.kind == Op::kSet || op.kind == Op::kDeleteValue) && !ValidName(op.name, kMaxValueName))
      return ERROR_INVALID_PARAMETER;
    if (op.kind == Op::kCreate && (op.options & ~(REG_OPTION_VOLATILE | REG_OPTION_PROTECTED)))
      return ERROR_INVALID_PARAMETER;
    if (!CanWrite(t)) return ERROR_ACCESS_DENIED;
    all.push_back(Resolved{&op, std::move(t)});
  }
  std::vector<bool> done(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    if (done[i]) continue;
    HiveRef hive = all[i].t.hive;
    LSTATUS st = reg::WriteHive(hive, [&](WriteCtx& c) -> LSTATUS {
      for (size_t j = i; j < all.size(); ++j) {
        if (!(all[j].t.hive == hive)) continue;
        const Op& op = *all[j].op;
        const Target& t = all[j].t;
        Key* k = nullptr;
        LSTATUS s = ERROR_SUCCESS;
        switch (op.kind) {
          case Op::kCreate:
            s = MCreate(c, t, op.options, k, nullptr, nullptr);
            break;
          case Op::kSet:
            s = MCreate(c, t, REG_OPTION_NON_VOLATILE, k, nullptr, nullptr);
            if (s == ERROR_SUCCESS) s = MSetValue(c, *k, op.name, op.type, op.data.data(), op.data.size());
            break;
          case Op::kDeleteTree:
            s = MDelete(c, t.path, t.path.empty(), false);
            if (s == ERROR_FILE_NOT_FOUND) s = ERROR_SUCCESS;
            break;
          case Op::kDeleteValue: {
            bool prot = false;
            k = Walk(&c.data->root, t.path, prot);
            if (prot && !c.system) return ERROR_ACCESS_DENIED;
            if (k) s = MDeleteValue(c, *k, op.name);
            if (s == ERROR_FILE_NOT_FOUND) s = ERROR_SUCCESS;
            break;
          }
        }
        if (s != ERROR_SUCCESS) return s;
      }
      return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) return st;
    for (size_t j = i; j < all.size(); ++j)
      if (all[j].t.hive == hive) done[j] = true;
  }
  ops_.clear();
  return ERROR_SUCCESS;
}

// ---- One-shot helpers ----

LSTATUS RegGetDword(RegHive hive, std::u16string_view key, std::u16string_view name, DWORD& out) {
  RegKey k;
  LSTATUS st = RegKey::Open(hive, key, KEY_QUERY_VALUE, k);
  return st == ERROR_SUCCESS ? k.QueryDword(name, out) : st;
}

LSTATUS RegGetString(RegHive hive, std::u16string_view key, std::u16string_view name, std::u16string& out) {
  RegKey k;
  LSTATUS st = RegKey::Open(hive, key, KEY_QUERY_VALUE, k);
  return st == ERROR_SUCCESS ? k.QueryString(name, out) : st;
}

LSTATUS RegSetDword(RegHive hive, std::u16string_view key, std::u16string_view name, DWORD v) {
  RegKey k;
  LSTATUS st = RegKey::Create(hive, key, KEY_SET_VALUE, k);
  return st == ERROR_SUCCESS ? k.SetDword(name, v) : st;
}

LSTATUS RegSetString(RegHive hive, std::u16string_view key, std::u16string_view name, std::u16string_view v) {
  RegKey k;
  LSTATUS st = RegKey::Create(hive, key, KEY_SET_VALUE, k);
  return st == ERROR_SUCCESS ? k.SetString(name, v) : st;
}

bool ParseRegPath(std::u16string_view full, RegHive& hive, std::u16string& subkey) {
  size_t bs = full.find(u'\\');
  std::u16string_view head = full.substr(0, bs);
  static const struct {
    const char16_t* a;
    const char16_t* b;
    RegHive h;
  } kHives[] = {{u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                {u"HKU", u"HKEY_USERS", HKEY_USERS},
                {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  for (const auto& e : kHives) {
    if (EqualsNoCase(head, e.a) || EqualsNoCase(head, e.b)) {
      hive = e.h;
      subkey = bs == std::u16string_view::npos ? std::u16string() : std::u16string(full.substr(bs + 1));
      return true;
    }
  }
  return false;
}

std::u16string HiveName(RegHive hive) {
  switch (hive) {
    case HKEY_LOCAL_MACHINE:
      return u"HKEY_LOCAL_MACHINE";
    case HKEY_CURRENT_USER:
      return u"HKEY_CURRENT_USER";
    case HKEY_USERS:
      return u"HKEY_USERS";
    case HKEY_CLASSES_ROOT:
      return u"HKEY_CLASSES_ROOT";
  }
  return u"";
}

void RegResetCache() {
  if (reg::ReadScopeData* scope = reg::ThreadReadScope()) *scope = reg::ReadScopeData{};
  reg::ResetCaches();
}

struct RegReadScope::State : reg::ReadScopeData {};

RegReadScope::RegReadScope() : state_(nullptr), outer_(reg::ThreadReadScope() == nullptr) {
  if (!outer_) return;
  state_ = new (std::nothrow) State;
  if (state_) reg::ThreadReadScope() = state_;
}

RegReadScope::~RegReadScope() {
  if (!state_) return;
  reg::ThreadReadScope() = nullptr;
  delete state_;
}

}  // namespace vl
