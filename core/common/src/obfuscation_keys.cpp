// Per-installation obfuscation keys kept in machine settings.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "vlcommon/obfuscate.h"
#include "vlcommon/trace.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"

namespace vl {

namespace {

bool IsProtected(ObfuscationRole role) { return role != ObfuscationRole::FeatureSet; }
const char16_t* KeyPath(ObfuscationRole role) {
  return IsProtected(role) ? kObfuscationProtectedKeyPath : kObfuscationKeyPath;
}

LSTATUS ReadKey(ObfuscationRole role, GUID& out) {
  RegKey k;
  LSTATUS st = RegKey::Open(HKEY_LOCAL_MACHINE, KeyPath(role), KEY_QUERY_VALUE, k);
  if (st != ERROR_SUCCESS) return st;
  DWORD type = 0;
  std::vector<uint8_t> data;
  st = k.QueryValue(ObfuscationKeyValueName(role), &type, &data);
  if (st != ERROR_SUCCESS) return st;
  if (type != REG_BINARY || data.size() != 16) return ERROR_INVALID_DATA;
  out = GuidFromMemoryBytes(data.data());
  SecureWipe(data.data(), data.size());
  return ERROR_SUCCESS;
}

class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) ThrowHr(HResultFromErrno(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int e = errno;
        ::close(fd_);
        ThrowHr(HResultFromErrno(e));
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

GUID ObfuscationKey(ObfuscationRole role) {
  VL_TRACE_SCOPE("ObfuscationKey");
  GUID g{};
  LSTATUS st = ReadKey(role, g);
  if (st == ERROR_SUCCESS) return g;
  if (st != ERROR_FILE_NOT_FOUND || !paths::IsSystemAccount()) ThrowHr(HRESULT_FROM_WIN32(st));

  std::string dir = paths::StateDir();
  if (!paths::MakeDirs(dir, 0755)) ThrowHr(HResultFromErrno(errno));
  FileLock lock(dir + "/obfuscation-keys.lock");
  st = ReadKey(role, g);
  if (st == ERROR_SUCCESS) return g;
  if (st != ERROR_FILE_NOT_FOUND) ThrowHr(HRESULT_FROM_WIN32(st));

  uint8_t bytes[16];
  RandomBytes(bytes, sizeof bytes);
  RegKey parent, k;
  st = RegKey::Create(HKEY_LOCAL_MACHINE, kObfuscationKeyPath, KEY_READ | KEY_WRITE, parent);
  if (st == ERROR_SUCCESS && IsProtected(role))
    st = parent.CreateSubKey(u"Protected", KEY_READ | KEY_WRITE, k, REG_OPTION_PROTECTED);
  RegKey& target = IsProtected(role) ? k : parent;
  if (st == ERROR_SUCCESS) st = target.SetBinary(ObfuscationKeyValueName(role), bytes, sizeof bytes);
  g = GuidFromMemoryBytes(bytes);
  SecureWipe(bytes, sizeof bytes);
  if (st != ERROR_SUCCESS) {
    _vlScope.Trace(0, "cannot store the obfuscation key: %d", static_cast<int>(st));
    ThrowHr(HRESULT_FROM_WIN32(st));
  }
  return g;
}

}  // namespace vl
