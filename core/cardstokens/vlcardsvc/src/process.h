// The card engine process: command line, single instance, stop event, hidden window and
// message loop.
//
// Linux choices: the single instance is an flock on "<base name>_Mutex.lock" in the engine's
// own folder (<run>/rpc/ for the system account, <run>/rpc/u<uid>/ for a user engine,
// made beforehand by the system account with vl::rpc::MakeUserEndpointFolder and owned
// by that user; one of another owner is refused), so no other process of the session can
// pre-create it; "<base name>.lock" there is the RPC endpoint's own, held by the listener.
// The global stop event is made by the system account (others may wait on it), reset by a system
// engine; user engines open it to wait, and one that another account made is not used.
// SIGTERM and SIGINT (read through a signalfd on a thread of their own) post WM_CLOSE;
// the log-off of the engine's own session is WM_ENDSESSION with wParam 1.
#pragma once
#include <sys/types.h>

#include <string>

#include "vlcommon/commodule.h"

namespace vlcardsvc {

constexpr char16_t kStopEventName[] = u"Global\\vlcardsvcSTOP";

// The engine's own folder for this process; "" when it is missing or not the caller's.
std::string EngineFolder(bool system);

// The entry point: the exit code.
int RunCardEngine(CVLComModule& module, int argc, char** argv);

}  // namespace vlcardsvc
