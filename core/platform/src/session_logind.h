// The logind backend of the session layer (session_logind.cpp, over sd-login).
#pragma once
#include <sys/types.h>

#include <vector>

#include "vlplatform/session.h"

struct sd_login_monitor;

namespace vl::session::logind {

bool Runs();
std::vector<SessionInfo> Enumerate();
// 0 (the services session) for a process outside any logind session.
DWORD SessionOfPid(pid_t pid);
// org.freedesktop.login1.Manager.LockSession of the session with this id.
DWORD Lock(DWORD id);

// A change monitor: a descriptor to poll, its events and time-out, and the flush after
// it was readable.
class Monitor {
 public:
  Monitor();
  ~Monitor();
  bool Ok() const { return m_ != nullptr; }
  int Fd() const;
  short Events() const;
  int TimeoutMs() const;
  void Flush();

 private:
  ::sd_login_monitor* m_ = nullptr;
};

}  // namespace vl::session::logind
