// Host service entry point.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "vlhostproc/src/host.h"
#include "vlhostproc/src/servicemodule.h"
#include "vlhostproc/src/usage.h"

vlhost::CServiceModule _Module;
// The object map: the host object is the one class of this server.
VL_OBJECT_ENTRY_AUTO(CLSID_FPHost, vlhost::CFPHost)

int main(int argc, char** argv) {
  // The control signals are read by the dispatcher thread from a signalfd: block them
  // before any thread exists so that every thread inherits the mask.
  const sigset_t set = vlhost::ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (int rc = vlhost::CheckCommandLine(argc, argv); rc >= 0) return rc;
  // Every descriptor the system allows: each account's share of connections is limited
  // by the RPC server, far below this.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  HRESULT hr = _Module.WinMain(argc, argv);
  if (FAILED(hr)) vlhost::PrintFailure(hr);
  return FAILED(hr) ? 1 : 0;
}
