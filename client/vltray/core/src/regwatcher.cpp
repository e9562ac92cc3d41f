// Registry-key watcher and the agent's environment checks.
#include "vltraycore/regwatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/broadcast.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltraycore/branding.h"
#include "vltraycore/instance.h"
#include "vltraycore/settings.h"

namespace vltray {

namespace {
// Watches one registry key on a worker thread and runs a callback on each change, and holds
// environment checks of the agent: rescue boot, choosing and signalling a companion, the cached
// self-enrollment policy and per-session logon values. Watch subscribes to the key before the
// thread starts; the thread polls the subscription's descriptor together with an eventfd that Stop
// writes to, so Stop can wake it and join it. The self-enrollment answer stays cached under
// g_enrolLock until ResetCache.
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000E);
}

CRegKeyWatcher::CRegKeyWatcher(vl::RegKey key, bool watchSubtree, std::function<void()> callback)
    : key_(std::move(key)), subtree_(watchSubtree), callback_(std::move(callback)) {}

std::unique_ptr<CRegKeyWatcher> CRegKeyWatcher::Watch(vl::RegKey key, bool watchSubtree,
                                                      std::function<void()> callback) {
  // On failure the partly built watcher is destroyed, which closes its eventfd.
  std::unique_ptr<CRegKeyWatcher> w(new CRegKeyWatcher(std::move(key), watchSubtree, std::move(callback)));
  if (FAILED(w->Start())) return nullptr;
  return w;
}

CRegKeyWatcher::~CRegKeyWatcher() {
  // The thread is joined before the eventfd it polls is closed.
  Stop();
  if (wake_ >= 0) close(wake_);
}

HRESULT CRegKeyWatcher::Start() {
  // A running thread makes Start answer S_FALSE without doing anything.
  if (thread_.joinable()) return S_FALSE;
  if (!key_.IsOpen()) return E_INVALIDARG;
  // Non-blocking so the drain loop in Stop ends once the counter is empty; the same eventfd is
  // reused after Stop and Start.
  if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return E_FAIL;
  // Subscribed before Start returns, so no change made after it is missed.
  VL_TRACE_SCOPE("CRegKeyWatcher::Start");
  _vlScope.Trace(0, "Subscribing...");
  // Value changes are always watched; name changes only when the subtree is.
  DWORD filter = vl::REG_NOTIFY_CHANGE_LAST_SET | (subtree_ ? vl::REG_NOTIFY_CHANGE_NAME : 0);
  watch_.reset();
  if (key_.Watch(subtree_, filter, watch_) != ERROR_SUCCESS || !watch_) {
    _vlScope.Trace(0, "Failed to subscribe");
    return E_FAIL;
  }
  // Cleared before the thread starts so a restart after Stop runs.
  stop_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CRegKeyWatcher::Stop() {
  VL_TRACE_SCOPE("CRegKeyWatcher::Stop");
  if (!thread_.joinable()) return S_FALSE;
  // Joining from the watcher thread, e.g. from inside the callback, would wait on itself, so it is
  // refused.
  if (thread_.get_id() == std::this_thread::get_id()) return kIllegalMethodCall;
  _vlScope.Trace(0, "Stopping");
  stop_ = true;
  uint64_t one = 1;
  while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  uint64_t drained = 0;
  // Empties the counter so a later Start does not wake at once.
  while (read(wake_, &drained, sizeof drained) > 0) {
  }
  _vlScope.Trace(0, "Stopped");
  return S_OK;
}

void CRegKeyWatcher::Run() {
  VL_TRACE_SCOPE("[registryWatcher]()");
  vl::RegWatch* watch = watch_.get();
  while (!stop_) {
    _vlScope.Trace(0, "Waiting for changes...");
    pollfd fds[2] = {{watch->Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      _vlScope.Trace(0, "Failed to wait");
      return;
    }
    // Checked right after waking, so a Stop that coincides with a change skips the callback.
    if (stop_) break;
    if ((fds[0].revents & POLLIN) && watch->Wait(0)) {
      _vlScope.Trace(0, "Registry key changed");
      if (!stop_ && callback_) {
        try {
          // Exceptions from the callback are swallowed so one failure does not end the watch.
          callback_();
        } catch (...) {
          _vlScope.Trace(0, "Callback failed");
        }
      }
    }
  }
}

// Matches only the whole word among space, tab or newline separated words: quiet
// systemd.unit=rescue.target matches, a longer word containing it does not.
bool IsRescueCommandLine(std::string_view cmdline) {
  size_t at = 0;
  while (at < cmdline.size()) {
    size_t end = cmdline.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) end = cmdline.size();
    if (cmdline.substr(at, end - at) == "systemd.unit=rescue.target") return true;
    at = end + 1;
  }
  return false;
}

bool CheckSafeMode() {
  VL_TRACE_SCOPE("CheckSafeMode");
  bool res = false;
  try {
    // An unreadable file gives an empty string and so false.
    std::ifstream in("/proc/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res = IsRescueCommandLine(line);
  } catch (...) {
    res = false;
  }
  _vlScope.Trace(0, "bRes=%lu", static_cast<unsigned long>(res));
  return res;
}

std::u16string CompanionIdentifier() {
  vlcore::VLTriState cache = vlcore::VLTriState::Unknown;
  // The mobile-enrollment companion wins when both apply; an empty result means no companion.
  if (LibHelper::IsProductInstalled(u"SOFTWARE\\Veltrane\\Products\\Ostrel Mobile Enrollment", cache))
    return kMobileEnrollmentCompanion;
  if (IsOstrelProductInstalled() || IsADProductInstalled()) return kConsoleCompanion;
  return {};
}

bool SignalCompanion(const std::u16string& identifier) {
  VL_TRACE_SCOPE("SignalCompanion");
  if (identifier.empty()) return false;
  RegisterWindowMessageW(identifier.c_str());
  // The companion counts as running only while it holds its lock in this process's session.
  if (!SessionLock::IsHeld(vl::U8(identifier), vl::session::ProcessSessionId())) {
    _vlScope.TraceW(0, "%ls is not running", identifier.c_str());
    return false;
  }
  // Posted to every window of the session, never waited for.
  DWORD e = vl::BroadcastMessage(identifier, 0, 0);
  // A failed broadcast is traced but the answer stays true, as the companion was found running.
  if (e != ERROR_SUCCESS) _vlScope.TraceResult("BroadcastMessage", HRESULT_FROM_WIN32(e));
  return true;
}

namespace {
std::mutex g_enrolLock;
bool g_enrolAnswer = true;
bool g_enrolReadAgain = true;
}  // namespace

bool CEnvironmentUtils::IsCredentialsSelfEnrollmentAllowed() {
  VL_TRACE_SCOPE("CEnvironmentUtils::IsCredentialsSelfEnrollmentAllowed");
  std::lock_guard<std::mutex> g(g_enrolLock);
  // The answer starts true and only a DWORD-typed value replaces it; once the call succeeds with a
  // non-negative item result it is kept until ResetCache, while failed reads are retried on every
  // call.
  if (g_enrolReadAgain) {
    try {
      GPO::CPolicySettings p({u"CredentialsSelfEnrollment"});
      if (SUCCEEDED(p.GetEx()) && p[0].hr >= 0) {
        const VL_SERVER_INFO_EX& item = p[0];
        if (item.value.type == VL_VALUE_DWORD_ALT || item.value.type == VL_VALUE_DWORD) {
          g_enrolAnswer = item.value.dwValue != 0;
          _vlScope.TraceW(0, "%ls = %d", item.name, g_enrolAnswer ? 1 : 0);
        }
        g_enrolReadAgain = false;
      }
    } catch (...) {
      _vlScope.Trace(0, "Policy read failed");
    }
  }
  return g_enrolAnswer;
}

void CEnvironmentUtils::ResetCache() {
  std::lock_guard<std::mutex> g(g_enrolLock);
  g_enrolAnswer = true;
  g_enrolReadAgain = true;
}

DWORD LogonSettings::GetUlong(DWORD sessionId, std::u16string_view name) {
  VL_TRACE_SCOPE("LogonSettings::GetUlong");
  // Session 3 reads the Logon\3 subkey under the applications key; a missing key or value gives 0.
  std::u16string path = vl::FormatW(u"%ls\\%ls\\%d", kApplicationsKey, u"Logon", static_cast<int>(sessionId));
  vl::RegKey key;
  DWORD value = 0;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ | vl::KEY_WOW64_32KEY, key) == ERROR_SUCCESS) {
    if (key.QueryDword(name, value) != ERROR_SUCCESS) value = 0;
    std::u16string n(name);
    _vlScope.TraceW(0, "%ls: %08X", n.c_str(), static_cast<unsigned>(value));
  }
  return value;
}

}  // namespace vltray
