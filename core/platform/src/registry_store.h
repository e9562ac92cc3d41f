// Internal: the hive model, its files and the per-process cache behind registry.h.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vl::reg {

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

// A key's values in first-set order, indexed by their upper-case names: finding one by
// name is O(1). The index changes only through the members below, so it stays in step.
class ValueList {
 public:
  using const_iterator = std::vector<Value>::const_iterator;
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Value& operator[](size_t i) const { return items_[i]; }
  void reserve(size_t n);

  const Value* Find(std::u16string_view name) const;
  Value* Find(std::u16string_view name);
  // Appends v, whose name the list does not hold yet.
  Value& Append(Value v);
  // Removes the value of that name; false when there is none.
  bool Erase(std::u16string_view name);
  void Clear();

 private:
  // A name to look up as it was given: hashed and compared through its upper-case form
  // without building that form.
  struct AnyCase {
    std::u16string_view name;
  };
  struct UpperHash {
    using is_transparent = void;
    size_t operator()(const std::u16string& upper) const;
    size_t operator()(AnyCase k) const;
  };
  struct UpperEqual {
    using is_transparent = void;
    bool operator()(const std::u16string& a, const std::u16string& b) const { return a == b; }
    bool operator()(const std::u16string& upper, AnyCase k) const;
    bool operator()(AnyCase k, const std::u16string& upper) const { return (*this)(upper, k); }
  };

  std::vector<Value> items_;
  std::unordered_map<std::u16string, size_t, UpperHash, UpperEqual> index_;  // upper-case name -> position
};

struct Key {
  std::u16string name;
  uint64_t id = 0;  // unique within the hive; 0 for keys read without one (matches any)
  uint64_t lastWrite = 0;
  bool isVolatile = false;
  bool isProtected = false;  // created protected: this key and its subtree
  bool sealed = false;       // a protected stub whose contents this process cannot read
  ValueList values;  // in first-set order
  std::map<std::u16string, std::unique_ptr<Key>, LessNoCase> subkeys;

  std::unique_ptr<Key> Clone() const;
  Key* Child(std::u16string_view n) const;
  const Value* FindValue(std::u16string_view n) const;
  Value* FindValue(std::u16string_view n);
};

struct HiveData {
  Key root;
  uint64_t gen = 0;   // bumped by every write
  uint64_t pgen = 0;  // gen of the protected file this file goes with (0: none)
  uint64_t nextId = 1;
  std::string bootId;
  std::string protectedText;  // serialized protected part as read (system readers)
  bool withProtected = false;  // parsed with the protected part
  bool userHive = false;       // SOFTWARE\Policies lives in the hive's policy file
};

// Which hive file: the machine hive or a user hive.
struct HiveRef {
  bool machine = true;
  std::string sid;  // user hives
  bool operator==(const HiveRef&) const = default;
};

std::string RegistryDir();
// The folder of a user hive (registry/users/<SID>); "" for the machine hive.
std::string UserDir(const HiveRef& h);
std::string HivePath(const HiveRef& h);
std::string ProtectedPath(const HiveRef& h);
// The protected file a writer replaces, kept until its hive file names the new one.
std::string PrevProtectedPath(const HiveRef& h);
std::string LockPath(const HiveRef& h);
// The append-only journal beside a hive file: value changes since the file was written.
inline constexpr char kJournalSuffix[] = ".journal";
std::string JournalPath(const HiveRef& h);
// The policy file of a user hive: its SOFTWARE\Policies subtree, written by the system
// account only (registry/policies/<SID>.reg, 0644, folder 0755).
std::string PolicyPath(const HiveRef& h);
// True for SOFTWARE\Policies and the keys below it (a path from a hive root).
bool IsPolicyPath(const std::vector<std::u16string>& path);
uid_t HiveOwner(const HiveRef& h);
std::string CurrentBootId();

// Serialized forms.
// A user hive's file leaves out SOFTWARE\Policies: SerializePolicies gives that subtree.
void SerializeHive(const HiveData& d, std::string& pub, std::string& prot, bool& hasProtected);
void SerializePolicies(const HiveData& d, std::string& out);
// Parses the public file; then, when prot is non-null, grafts the protected file into it.
LSTATUS ParseHive(const std::string& pub, HiveData& d);
LSTATUS GraftProtected(const std::string& prot, HiveData& d, uint64_t& protGen);
void DropVolatile(Key& k);

// Snapshot of a hive as this process may see it (cached).
LSTATUS LoadHive(const HiveRef& h, std::shared_ptr<const HiveData>& out);
// What the thread's read scope holds (null outside one): hives as first read, and whether
// this process is the system account. A write of the thread drops the hives.
struct ScopedHive {
  HiveRef ref;
  std::shared_ptr<const HiveData> snap;
};
struct ReadScopeData {
  std::vector<ScopedHive> hives;
  int system = -1;
};
ReadScopeData*& ThreadReadScope();
// paths::IsSystemAccount(geteuid()), asked once per read scope.
bool IsSystemProcess();

// Runs mutate on the newest copy of the hive under the hive's write lock and replaces the
// files when it reports a change.
// A change made only through TouchValue can go to the hive's journal; any other (Touch)
// rewrites the hive file.
struct WriteCtx {
  bool changed = false;
  bool structural = false;
  bool system = false;
  uint64_t now = 0;
  HiveData* data = nullptr;
  std::vector<std::pair<Key*, std::u16string>> valueOps;  // keys and names set or deleted
  uint64_t NewId() { return data->nextId++; }
  void Touch(Key& k) {
    Stamp(k);
    structural = true;
  }
  void TouchValue(Key& k, std::u16string_view name) {
    Stamp(k);
    valueOps.emplace_back(&k, std::u16string(name));
  }

 private:
  void Stamp(Key& k) {
    k.lastWrite = now > k.lastWrite ? now : k.lastWrite + 1;
    changed = true;
  }
};
template <class F>
LSTATUS WriteHive(const HiveRef& h, F&& mutate);
LSTATUS WriteHiveFn(const HiveRef& h, LSTATUS (*fn)(void*, WriteCtx&), void* arg);

template <class F>
LSTATUS WriteHive(const HiveRef& h, F&& mutate) {
  return WriteHiveFn(
      h, [](void* a, WriteCtx& c) -> LSTATUS { return (*static_cast<F*>(a))(c); }, &mutate);
}

uint64_t Hash64(uint64_t h, const void* p, size_t n);
void ResetCaches();

}  // namespace vl::reg
