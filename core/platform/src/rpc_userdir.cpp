// Users' own endpoint folders below <run>/rpc/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "rpc_io.h"
#include "vlplatform/paths.h"
#include "vlplatform/rpc.h"

namespace vl::rpc {

// Creates <run>/rpc/u<uid> for the given account and hands it over. It is refused unless the
// process runs as the system account. On success, and only when dir is non-null, *dir receives the
// folder path.
DWORD MakeUserEndpointFolder(uid_t uid, std::string* dir) {
  if (!paths::IsSystemAccount()) return ERROR_ACCESS_DENIED;
  const std::string rpc = paths::RunDir() + "/rpc";
  if (!paths::MakeDirs(paths::RunDir(), 0755) || !paths::MakeSharedDir(rpc, true)) return ERROR_ACCESS_DENIED;
  const std::string path = rpc + "/u" + std::to_string(uid);
  // An existing folder is accepted at this point; who owns it is checked below through the opened
  // descriptor, not the path.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ERROR_PATH_NOT_FOUND;
  // O_NOFOLLOW refuses a symlink standing in for the folder, and fstat, fchown and fchmod then act
  // on this descriptor so the path is not resolved again.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  struct stat st {};
  DWORD rc = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0)
    rc = ERROR_ACCESS_DENIED;
  else if (st.st_uid != uid && (st.st_uid != geteuid() || fchown(fd, uid, static_cast<gid_t>(-1)) != 0))
    rc = ERROR_ACCESS_DENIED;  // a fresh folder is handed over; one of another account is not
  // Mode 0755 lets others enter and list the folder while only its owner writes, which
  // UserEndpointFolder requires by rejecting group or other write bits.
  if (rc == ERROR_SUCCESS && fchmod(fd, 0755) != 0) rc = ERROR_ACCESS_DENIED;
  close(fd);
  if (rc == ERROR_SUCCESS && dir) *dir = path;
  return rc;
}

// Accepts "u<decimal uid>/<leaf>", e.g. "u1000/svc" gives uid 1000. The uid has no leading zero
// except "u0" itself. The leaf must be non-empty, not "." or "..", and free of further slashes.
bool UserEndpointForm(const std::string& endpoint, uid_t* uid) {
  const size_t slash = endpoint.find('/');
  // A slash at index 2..11 allows 1 to 10 digits, so the 64-bit accumulator below cannot overflow.
  if (slash == std::string::npos || slash < 2 || slash > 11 || endpoint[0] != 'u') return false;
  if (endpoint[1] == '0' && slash > 2) return false;
  uint64_t n = 0;
  for (size_t i = 1; i < slash; ++i) {
    if (endpoint[i] < '0' || endpoint[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(endpoint[i] - '0');
  }
  const std::string leaf = endpoint.substr(slash + 1);
  // The largest uid accepted is UINT32_MAX - 1, so the all-ones value is never produced.
  if (n > UINT32_MAX - 1 || leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos)
    return false;
  if (uid) *uid = static_cast<uid_t>(n);
  return true;
}

// dir comes in as the base folder and is replaced by <base>/u<uid> only on success. Only the
// folder of the process's own effective uid is accepted.
DWORD UserEndpointFolder(const std::string& endpoint, std::string& dir) {
  uid_t uid = 0;
  if (!UserEndpointForm(endpoint, &uid)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const std::string folder = endpoint.substr(0, endpoint.find('/'));
  if (uid != geteuid()) return ERROR_ACCESS_DENIED;
  const std::string path = dir + "/" + folder;
  struct stat st {};
  // lstat does not follow a final symlink, so a link in the folder's place fails the S_ISDIR test
  // below.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022)) return ERROR_ACCESS_DENIED;
  dir = path;
  return ERROR_SUCCESS;
}

}  // namespace vl::rpc
