/*
 * Keeps the state of the agent's single current action. Start numbers each action from a
 * process-wide atomic counter. Reset clears the fields only when given the matching id. The
 * authentication handle is closed through the callback only when it is owned and was not handed
 * over.
 */
#include "action.h"

#include <atomic>

#include "vlcommon/trace.h"

namespace vltray {

namespace {
std::atomic<DWORD> g_lastAction{0};
}

ActionContext::ActionContext(std::function<HRESULT(ULONG)> closeAuthentication)
    : close_(std::move(closeAuthentication)) {
  VL_TRACE_SCOPE("ActionContext::ActionContext");
  // actionId is still 0 at this point, so this Reset matches and clears the fields to their empty
  // values.
  Reset(actionId);
}

ActionContext::~ActionContext() {
  try {
    ReleaseAuthentication();
  } catch (...) {
  }
}

DWORD ActionContext::Start(const CCredential& c, int64_t now) {
  VL_TRACE_SCOPE("CvltrayMain::StartAction");
  // The atomic pre-increment gives each action in the process a distinct number, even across
  // ActionContext objects.
  actionId = ++g_lastAction;
  startTime = now;
  credential = c;
  quickAction = kQaNone;
  _vlScope.Trace(0, "action %lu", static_cast<unsigned long>(actionId));
  return actionId;
}

void ActionContext::Reset(DWORD id) {
  VL_TRACE_SCOPE("ActionContext::Reset");
  if (id != actionId) return;
  credential = CCredential{};
  keyboardState = 0;
  quickAction = kQaNone;
  startTime = 0;
}

void ActionContext::ReleaseAuthentication() {
  if (handedOver) {
    authentication = 0;
    ownsAuthentication = false;
    handedOver = false;
    return;
  }
  if (ownsAuthentication && authentication != 0 && close_) close_(authentication);
  authentication = 0;
  ownsAuthentication = false;
}

void ActionContext::SetAuthentication(ULONG handle, bool owns) {
  if (handle == authentication && owns == ownsAuthentication) return;
  ReleaseAuthentication();
  authentication = handle;
  ownsAuthentication = owns;
}

}  // namespace vltray
