/*
 * Keeps the tracing configuration in the HKLM Tracing key and prepares what tracing needs on disk.
 * ReadTraceSettings decodes the stored values into TraceSettings and keeps the struct's defaults
 * for any value that is missing or malformed. WriteTraceSettings queues every value in one batch
 * and commits them together. CreateTraceFolder builds the trace path one level at a time through
 * directory descriptors. SetAutoStart writes the login desktop entry only for a program that
 * passes CheckTrustedProgram.
 */
#include "tracesettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diaglog.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vldiag {

namespace {

// Limit in UTF-16 units including the terminator, so TracePath data may be at most 520 bytes.
constexpr size_t kMaxPathChars = 260;

bool ReadDwordValue(const vl::RegKey& key, std::u16string_view name, DWORD& out) {
  if (!key.IsOpen()) return false;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS || type != vl::REG_DWORD || data.size() != 4) return false;
  // Little-endian: the bytes 01 00 00 00 give 1. The top byte is widened to DWORD before the
  // 24-bit shift so the shift cannot overflow int.
  out = static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24);
  return true;
}

std::vector<uint8_t> DwordBytes(DWORD v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// UTF-16LE data with a two-byte terminator, as REG_SZ data: u"ab" becomes 61 00 62 00 00 00.
std::vector<uint8_t> StringBytes(const std::u16string& s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// Desktop-entry Exec= form of one argument: quoted, '"', '`', '$' and '\' escaped, then
// '\' escaped again for the string value and '%' doubled. Empty for a control character.
std::string DesktopExecArg(const std::string& arg) {
  std::string inner;
  for (char c : arg) {
    unsigned char u = static_cast<unsigned char>(c);
    // An empty result makes SetAutoStart fail with E_INVALIDARG.
    if (u < 0x20 || u == 0x7F) return {};
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
    inner += c;
  }
  std::string out = "\"";
  // Example: the path /opt/a b$c becomes /opt/a b\$c after the first pass and "/opt/a b\\$c" after
  // the second.
  for (char c : inner) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

std::u16string DefaultTraceFolder() { return vl::W(vl::paths::LogDir() + "/Tracing"); }

// Any type other than REG_SZ or REG_EXPAND_SZ, an odd or oversized byte count, or data not ending
// in a zero character gives an empty string, which ReadTraceSettings replaces with the default
// folder. The text stops at the first embedded zero, and REG_EXPAND_SZ data is taken as it is,
// without expansion.
std::u16string ReadTracePath(const vl::RegKey& key) {
  if (!key.IsOpen()) return {};
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(u"TracePath", &type, &data) != ERROR_SUCCESS) return {};
  if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) return {};
  if (data.empty()) return {};
  if (data.size() % 2 != 0 || data.size() > kMaxPathChars * 2) return {};
  if (data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return {};
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// True only when ZephTrace is 1 and every module in kZephModules has a nonzero value; a single
// missing module value turns it off.
bool ReadZephTrace(const vl::RegKey& key) {
  DWORD v = 0;
  if (!ReadDwordValue(key, u"ZephTrace", v) || v != 1) return false;
  for (const ZephModule& m : kZephModules)
    if (!ReadDwordValue(key, m.name, v) || v == 0) return false;
  return true;
}

TraceSettings ReadTraceSettings() {
  TraceSettings s;
  vl::RegKey key;
  // The result of Open is ignored: a key that is not open makes every read fail, so tracingOn
  // stays false and the other fields keep their defaults.
  vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, key);
  DWORD v = 0;
  s.tracingOn = ReadDwordValue(key, u"DoTrace", v) && v == 1;
  // Changed only when the value is present; any value other than 1 reads as false.
  if (ReadDwordValue(key, u"NewFileAlways", v)) s.newFileAlways = v == 1;
  s.zephTraces = ReadZephTrace(key);
  if (ReadDwordValue(key, u"Verbosity", v)) s.verbosity = v;
  // Forced on whatever is stored, and both paths get the same folder.
  s.traceToFile = true;
  std::u16string path = ReadTracePath(key);
  if (path.empty()) path = DefaultTraceFolder();
  s.tracePath32 = s.tracePath64 = path;
  return s;
}

HRESULT WriteTraceSettings(const TraceSettings& s) {
  vl::RegBatch b;
  auto dword = [&](std::u16string_view name, DWORD v) {
    b.SetValue(vl::HKEY_LOCAL_MACHINE, kTracingKey, name, vl::REG_DWORD, DwordBytes(v));
  };
  // The 32-bit path wins unless it is empty.
  const std::u16string& path = s.tracePath32.empty() ? s.tracePath64 : s.tracePath32;
  b.SetValue(vl::HKEY_LOCAL_MACHINE, kTracingKey, u"TracePath", vl::REG_SZ, StringBytes(path));
  dword(u"DoTrace", s.tracingOn ? 1 : 0);
  dword(u"ZephTrace", s.zephTraces ? 1 : 0);
  // A module gets its mask when tracing is on and 0 when off, which matches ReadZephTrace's test
  // for a nonzero value.
  for (const ZephModule& m : kZephModules) dword(m.name, s.zephTraces ? m.mask : 0);
  dword(u"TraceToFile", 1);
  dword(u"NewFileAlways", s.newFileAlways ? 1 : 0);
  dword(u"Verbosity", s.verbosity);
  dword(u"DeleteAtEnd", 1);
  // Nothing reaches the registry before Commit; its status is mapped to an HRESULT.
  LSTATUS rc = b.Commit();
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT CreateTraceFolder(const std::u16string& wpath) {
  if (wpath.empty()) return E_INVALIDARG;
  std::string path = vl::U8(wpath);
  // Only absolute paths are accepted. Trailing slashes are trimmed, so "/" stays "/", the loop
  // never runs and only IsSafeFolder("/") decides.
  if (path.front() != '/') return E_INVALIDARG;
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  VLTraceNS::FileSecurity sec;  // the group of TraceGroup, as the trace client reads it
  {
    vl::RegKey key;
    std::u16string group;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, key) == ERROR_SUCCESS &&
        key.QueryString(u"TraceGroup", group) == ERROR_SUCCESS && !group.empty()) {
      // The group is used only when TraceGroup names a group that exists.
      if (auto gid = vl::sec::GroupIdByName(vl::U8(group))) {
        sec.useGroup = true;
        sec.gid = *gid;
      }
    }
  }
  const uid_t sys = vl::paths::SystemUid();
  // Walked level by level on descriptors, following no link.
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return vl::HResultFromErrno(errno);
  size_t pos = 1;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string name = path.substr(pos, next - pos);
    pos = next + 1;
    // Empty components from "//" and "." components are skipped.
    if (name.empty() || name == ".") continue;
    // For "/var/T", the component T ends at the path's end, so pos passes the size and this is the
    // last level.
    const bool last = pos >= path.size();
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0 && errno == ENOENT) {
      // Created intermediate levels get 0755; the final folder gets 0750 with a group and 0700
      // without. Folders that already exist keep their owner and mode.
      mode_t mode = last ? (sec.useGroup ? 0750 : 0700) : 0755;
      // EEXIST is tolerated because the folder may have appeared after the failed open; the second
      // openat then decides.
      if (int e = vl::fs::MakeDirAt(fd, name, mode); e != 0 && e != EEXIST) {
        close(fd);
        return vl::HResultFromErrno(e);
      }
      child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        // Exactly the mode (not narrowed by the umask), of the system account.
        if (geteuid() == 0 && sys != 0 && fchown(child, sys, static_cast<gid_t>(-1)) != 0) {}
        // When the group cannot be set, the mode narrows to 0700 so no other group gets access.
        if (last && sec.useGroup && fchown(child, static_cast<uid_t>(-1), sec.gid) != 0) mode = 0700;
        fchmod(child, mode);
      }
    }
    // errno is saved before close can overwrite it.
    int e = errno;
    close(fd);
    if (child < 0) return vl::HResultFromErrno(e);
    fd = child;
  }
  close(fd);
  // What the trace client accepts: a folder that no one else can write.
  return vl::fs::IsSafeFolder(path) ? S_OK : E_ACCESSDENIED;
}

bool FolderExists(const std::u16string& path) {
  if (path.empty()) return false;
  // O_NOFOLLOW applies only to the last component, so a link there counts as missing.
  int fd = open(vl::U8(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::u16string QuotedModulePath() { return u"\"" + vl::W(vl::paths::ExecutablePath()) + u"\""; }

// The program must be a regular file, and both it and its parent folder must be owned by root or
// the system account and not writable by group or others. lstat means a link fails the check.
// "/usr/bin/tool" checks "/usr/bin", and "/tool" checks "/".
HRESULT CheckTrustedProgram(const std::string& program) {
  if (program.empty() || program.front() != '/') return E_INVALIDARG;
  auto trusted = [](const struct stat& st) {
    return (st.st_uid == 0 || vl::paths::IsSystemAccount(st.st_uid)) && (st.st_mode & 022) == 0;
  };
  struct stat st{};
  if (lstat(program.c_str(), &st) != 0) return vl::HResultFromErrno(errno);
  if (!S_ISREG(st.st_mode) || !trusted(st)) return E_ACCESSDENIED;
  size_t slash = program.rfind('/');
  std::string folder = slash == 0 ? std::string(1, '/') : program.substr(0, slash);
  if (lstat(folder.c_str(), &st) != 0) return vl::HResultFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || !trusted(st)) return E_ACCESSDENIED;
  return S_OK;
}

std::string AutoStartFile() { return vl::paths::Root() + "/etc/xdg/autostart/veltrane-trace-utility.desktop"; }

HRESULT SetAutoStart() { return SetAutoStart(vl::paths::ExecutablePath()); }

HRESULT SetAutoStart(const std::string& program) {
  HRESULT hr = CheckTrustedProgram(program);
  if (FAILED(hr)) {
    LogPair(u"Autostart not registered, untrusted program", vl::W(program));
    return hr;
  }
  std::string exec = DesktopExecArg(program);
  if (exec.empty()) return E_INVALIDARG;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Veltrane Trace Utility\n"
      "Exec=" + exec + " /Auto\n"
      "NoDisplay=true\n";
  std::string file = AutoStartFile();
  // The autostart folder is created with mode 0755 when missing; on failure errno gives the code.
  if (!vl::paths::MakeDirs(file.substr(0, file.rfind('/')), 0755)) return vl::HResultFromErrno(errno);
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  // WriteFileAtomic returns 0 on success and an errno value otherwise.
  if (int e = vl::fs::WriteFileAtomic(file, text.data(), text.size(), opts)) return vl::HResultFromErrno(e);
  return S_OK;
}

void RemoveAutoStart() { vl::fs::RemoveFile(AutoStartFile()); }

// The outcome is only logged: a failed open logs the open's status, otherwise the status of the
// delete is logged.
void DeleteTracingKey() {
  vl::RegKey key;
  LSTATUS rc = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kVeltraneKey, vl::KEY_WRITE, key);
  if (rc == ERROR_SUCCESS) rc = key.DeleteSubKey(u"Tracing");
  LogCount(u"Deleted", u"Tracing", static_cast<int>(rc));
}

}  // namespace vldiag
