// Users' own endpoint folders below <run>/rpc/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vlplatform/paths.h"
#include "vlplatform/rpc.h"

namespace vl::rpc {

DWORD MakeUserEndpointFolder(uid_t uid, std::string* dir) {
  if (!paths::IsSystemAccount()) return ERROR_ACCESS_DENIED;
  const std::string rpc = paths::RunDir() + "/rpc";
  if (!paths::MakeDirs(paths::RunDir(), 0755) || !paths::MakeSharedDir(rpc, true)) return ERROR_ACCESS_DENIED;
  const std::string path = rpc + "/u" + std::to_string(uid);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ERROR_PATH_NOT_FOUND;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  struct stat st {};
  DWORD rc = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0)
    rc = ERROR_ACCESS_DENIED;
  else if (st.st_uid != uid && (st.st_uid != geteuid() || fchown(fd, uid, static_cast<gid_t>(-1)) != 0))
    rc = ERROR_ACCESS_DENIED;  // a fresh folder is handed over; one of another account is not
  if (rc == ERROR_SUCCESS && fchmod(fd, 0755) != 0) rc = ERROR_ACCESS_DENIED;
  close(fd);
  if (rc == ERROR_SUCCESS && dir) *dir = path;
  return rc;
}

}  // namespace vl::rpc
