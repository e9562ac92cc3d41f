// The agent's per-session locks: flocks on files in the user's own runtime folder
// ($XDG_RUNTIME_DIR/veltrane, 0700), so no other account can take or squat them. A lock
// is released when its holder ends, however it ends.
#pragma once
#include <string>
#include <string_view>
#include "vlplatform/fileio.h"
#include "vlplatform/types.h"

namespace vltray {

// $XDG_RUNTIME_DIR/veltrane, made 0700 when missing; empty when there is no runtime folder
// or when it or the folder is not a real folder of this user that only this user reaches.
std::string AgentRuntimeDir();

enum class LockResult { Held, Busy, NoRuntime, Failed };

class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // Takes "<name>-<session>.lock" without waiting.
  LockResult Acquire(std::string_view name, DWORD session);
  // Whether another process holds the lock (false when it cannot be told).
  static bool IsHeld(std::string_view name, DWORD session);
  void Release() { lock_.Unlock(); }
  bool Held() const { return lock_.Held(); }

 private:
  vl::fs::FileLock lock_;
};

inline constexpr char kAgentLock[] = "agent";
inline constexpr char kCommandLock[] = "command";

}  // namespace vltray
