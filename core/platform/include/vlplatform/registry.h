// The registry: one persistent, multi-process store with the Windows data model.
//
// Hives: HKEY_LOCAL_MACHINE (machine), HKEY_USERS\<SID> (per user; HKEY_CURRENT_USER is
// the hive of the process's effective user), HKEY_CLASSES_ROOT (HKLM\SOFTWARE\Classes).
// Key and value names are case-insensitive and case-preserving. Subkeys enumerate in
// case-insensitive name order, values in the order they were first set. Results are
// Win32 codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ...). 32- and 64-bit views are one view (KEY_WOW64_* are ignored).
//
// Machine keys are written only by the system account (paths.h); keys created with
// REG_OPTION_PROTECTED (and their subkeys) are readable only by it. Volatile keys vanish
// at reboot (when the boot id changes: /proc/sys/kernel/random/boot_id, or VL_BOOT_ID).
//
// Storage, under paths::StateDir()/registry (text in the form of regtext.h):
//   machine.reg            HKLM, owned by the system account, 0644 (folder 0755)
//   users/<SID>/<SID>.reg  HKU\<SID>, owned by that user, 0600. users/ is the system
//                          account's (0755); each user's folder (0700, given to the user)
//                          is made by the system account, as a profile is: by its first
//                          write to HKU\<SID> (RegKey::Create of HKU\<SID> will do). So no
//                          one else can plant, hold or redirect a user's hive; until its
//                          folder exists the user's own writes give ERROR_ACCESS_DENIED.
//   protected/<hive>.reg   the protected subtrees of a hive (folder and files 0700/0600,
//                          system account); the hive file keeps a "!protected" stub.
//                          A writer keeps the file it replaces as <hive>.reg.prev until
//                          the hive file names the new one; a writer killed in between
//                          leaves what the next system reader or writer puts back.
//   policies/<SID>.reg     SOFTWARE\Policies of HKU\<SID> (system account, 0644, folder
//                          0755): only the system account writes below that key, and what
//                          the user's own file holds there is ignored
//   *.lock                 (0600, the hive's writers only) writers hold an exclusive flock
//                          on the hive's lock file (waiting at most fs::LockTimeoutMs(),
//                          else ERROR_TIMEOUT), re-read
//                          the newest file, apply the change and replace the file
//                          (temp file, fsync, rename, fsync folder); readers need no lock
//                          and parse a hive again only when its file changed.
// The system account reads and writes every user's hive when it is root (it gives the
// folder and files to their user). For a private root owned by a normal user, the folder
// and hive it creates for another user belong to the system account (it cannot give them
// away), so that user has no hive of their own there.
// Missing keys above a created key are created without its options (volatile only below
// a volatile key). VL_REG_NOSYNC=1 skips the fsyncs (tests of locking, not durability).
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/types.h"

namespace vl {

using REGSAM = DWORD;

enum RegHive : uint32_t {
  HKEY_CLASSES_ROOT = 0x80000000u,
  HKEY_CURRENT_USER = 0x80000001u,
  HKEY_LOCAL_MACHINE = 0x80000002u,
  HKEY_USERS = 0x80000003u,
};

// Limits: key names up to 255 characters, value names up to 16,383, keys nested at most
// 512 deep below their hive; beyond is ERROR_INVALID_PARAMETER. A hive file with deeper
// keys is corrupt. No allocation failure escapes a call (ERROR_OUTOFMEMORY).
constexpr size_t kRegMaxKeyName = 255;
constexpr size_t kRegMaxValueName = 16383;
constexpr size_t kRegMaxKeyDepth = 512;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Create options.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_OPTION_PROTECTED = 0x100;  // readable and writable by the system account only

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Change filter.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;

struct RegKeyInfo {
  DWORD subKeys = 0;
  DWORD values = 0;
  DWORD maxSubKeyLen = 0;    // characters
  DWORD maxValueNameLen = 0; // characters
  DWORD maxValueLen = 0;     // bytes
  FILETIME lastWriteTime{};
};

class RegWatch;

// An open key. Movable, not copyable; closing is the destructor or Close().
class RegKey {
 public:
  RegKey();
  ~RegKey();
  RegKey(RegKey&&) noexcept;
  RegKey& operator=(RegKey&&) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  bool IsOpen() const;
  void Close();
  // Full path as "HKEY_LOCAL_MACHINE\SOFTWARE\...".
  std::u16string Path() const;

  // Opens an existing key below a hive or below this key. An empty subkey opens the
  // same key again (with the new access).
  static LSTATUS Open(RegHive hive, std::u16string_view subkey, REGSAM sam, RegKey& out);
  LSTATUS OpenSubKey(std::u16string_view subkey, REGSAM sam, RegKey& out) const;
  // Opens or creates the key and its missing parents.
  static LSTATUS Create(RegHive hive, std::u16string_view subkey, REGSAM sam, RegKey& out,
                        DWORD options = REG_OPTION_NON_VOLATILE, DWORD* disposition = nullptr);
  LSTATUS CreateSubKey(std::u16string_view subkey, REGSAM sam, RegKey& out,
                       DWORD options = REG_OPTION_NON_VOLATILE, DWORD* disposition = nullptr) const;

  // Raw value: data in the stored form (UTF-16LE with terminator for strings,
  // little-endian for numbers). ERROR_FILE_NOT_FOUND when absent.
  LSTATUS QueryValue(std::u16string_view name, DWORD* type, std::vector<uint8_t>* data) const;
  // Windows-style buffer query: *cb in/out; ERROR_MORE_DATA with *cb set when too small;
  // data may be null to learn the size.
  LSTATUS QueryValue(std::u16string_view name, DWORD* type, void* data, DWORD* cb) const;
  LSTATUS SetValue(std::u16string_view name, DWORD type, const void* data, size_t cb);
  // Stores the value only when the key has none of that name, decided under the hive's
  // writer lock: of writers racing to store a first value, in one process or several,
  // exactly one wins. currentType/current receive what the key holds afterwards (the value
  // stored now or the one found); *stored tells which.
  LSTATUS SetValueIfAbsent(std::u16string_view name, DWORD type, const void* data, size_t cb,
                           DWORD* currentType = nullptr, std::vector<uint8_t>* current = nullptr,
                           bool* stored = nullptr);
  LSTATUS DeleteValue(std::u16string_view name);

  // Typed helpers. Strings accept REG_SZ and REG_EXPAND_SZ (not expanded) and drop the
  // terminator; a value of another type or size gives ERROR_INVALID_DATA.
  LSTATUS QueryDword(std::u16string_view name, DWORD& out) const;
  LSTATUS QueryQword(std::u16string_view name, uint64_t& out) const;
  LSTATUS QueryString(std::u16string_view name, std::u16string& out) const;
  LSTATUS QueryMultiString(std::u16string_view name, std::vector<std::u16string>& out) const;
  LSTATUS QueryBinary(std::u16string_view name, std::vector<uint8_t>& out) const;
  LSTATUS SetDword(std::u16string_view name, DWORD v);
  LSTATUS SetQword(std::u16string_view name, uint64_t v);
  LSTATUS SetString(std::u16string_view name, std::u16string_view v, DWORD type = REG_SZ);
  LSTATUS SetMultiString(std::u16string_view name, const std::vector<std::u16string>& v);
  LSTATUS SetBinary(std::u16string_view name, const void* data, size_t cb);

  // Enumeration by index in the stable order; ERROR_NO_MORE_ITEMS past the end.
  LSTATUS EnumKey(DWORD index, std::u16string& name) const;
  LSTATUS EnumValue(DWORD index, std::u16string& name, DWORD* type = nullptr,
                    std::vector<uint8_t>* data = nullptr) const;
  LSTATUS QueryInfo(RegKeyInfo& info) const;
  // REG_OPTION_VOLATILE and REG_OPTION_PROTECTED as the key was created (protected also
  // for keys below a protected key).
  LSTATUS QueryOptions(DWORD& options) const;

  // Deletes a subkey that has no subkeys (ERROR_ACCESS_DENIED when it has, as Windows).
  LSTATUS DeleteSubKey(std::u16string_view subkey);
  // Deletes subkey and everything below it; an empty subkey deletes all subkeys and
  // values of this key but keeps the key.
  LSTATUS DeleteTree(std::u16string_view subkey);

  // A watch on this key (and its subtree when watchSubtree) for the given changes.
  LSTATUS Watch(bool watchSubtree, DWORD filter, std::unique_ptr<RegWatch>& out) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class RegWatch;
};

// Change notification over inotify. Signalled once per change after it was armed.
class RegWatch {
 public:
  virtual ~RegWatch() = default;
  // Waits up to timeoutMs (INFINITE for no limit) for a change: true when one happened.
  // The watch re-arms itself for the next change.
  virtual bool Wait(DWORD timeoutMs) = 0;
  // A file descriptor that becomes readable when a change may have happened (for poll
  // loops); Wait(0) then tells whether it really did.
  virtual int Fd() const = 0;
};

// Changes applied together: Commit applies them in order, and all changes that go to one
// hive file land in one atomic rewrite of it (readers see all or none of them). The first
// failing change stops the commit and nothing of its hive is applied. Keys named by
// SetValue are created when missing; deleting a missing key or value is no error.
class RegBatch {
 public:
  RegBatch();
  ~RegBatch();
  RegBatch(const RegBatch&) = delete;
  RegBatch& operator=(const RegBatch&) = delete;
  void CreateKey(RegHive hive, std::u16string_view subkey, DWORD options = REG_OPTION_NON_VOLATILE);
  void DeleteTree(RegHive hive, std::u16string_view subkey);
  void SetValue(RegHive hive, std::u16string_view subkey, std::u16string_view name, DWORD type,
                std::vector<uint8_t> data);
  void DeleteValue(RegHive hive, std::u16string_view subkey, std::u16string_view name);
  bool Empty() const;
  LSTATUS Commit();

  struct Op;

 private:
  std::vector<Op> ops_;
};

// Convenience one-shot reads (open, query, close).
LSTATUS RegGetDword(RegHive hive, std::u16string_view key, std::u16string_view name, DWORD& out);
LSTATUS RegGetString(RegHive hive, std::u16string_view key, std::u16string_view name, std::u16string& out);
LSTATUS RegSetDword(RegHive hive, std::u16string_view key, std::u16string_view name, DWORD v);
LSTATUS RegSetString(RegHive hive, std::u16string_view key, std::u16string_view name, std::u16string_view v);

// Parses "HKLM\...", "HKEY_LOCAL_MACHINE\...", "HKCU", "HKU", "HKCR" prefixes.
bool ParseRegPath(std::u16string_view full, RegHive& hive, std::u16string& subkey);
std::u16string HiveName(RegHive hive);

// Drops every cached hive of this process (tests that switch VL_ROOT).
void RegResetCache();

// While one lives on a thread, that thread's reads see each hive as the scope's first read
// of it found it: its files are looked at once per scope, not once per call. The thread's
// own writes end what the scope holds, so it reads them at once. Scopes nest; the
// outermost one counts. For a batch of reads that may share one view of the registry.
class RegReadScope {
 public:
  RegReadScope();
  ~RegReadScope();
  RegReadScope(const RegReadScope&) = delete;
  RegReadScope& operator=(const RegReadScope&) = delete;

  struct State;

 private:
  State* state_;
  bool outer_;
};

}  // namespace vl

VL_PLATFORM_API_END
