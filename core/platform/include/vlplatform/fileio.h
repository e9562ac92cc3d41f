// Crash-safe file writes: the data goes to a new temporary file beside the target, with
// exactly the requested mode from its creation on, is synced, and then either replaces
// the target (rename) or is linked into place only when the target does not exist yet.
// The folder is synced afterwards, so the change survives a crash once this returns.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vl::fs {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  uid_t owner = static_cast<uid_t>(-1);  // -1: the caller's
  gid_t group = static_cast<gid_t>(-1);  // -1: the caller's
  bool replace = true;                    // false: EEXIST when the target exists
  bool sync = true;                       // false: skip the fsyncs (load tests only)
};

// 0 on success, else the errno value of the step that failed (the target is then
// unchanged). `written`, when given, receives the new file's status.
int WriteFileAtomic(const std::string& path, const void* data, size_t size, const AtomicWriteOptions& opts = {},
                    struct stat* written = nullptr);

}  // namespace vl::fs
