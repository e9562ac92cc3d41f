// A scripted biometric library for the WBF controller's tests. The test sets the units
// WinBio lists and the results of enumeration and of opening a session per database; a
// started capture waits until the test completes it (VlWbfShimComplete, which runs the
// callback on the caller's thread); WinBioCancel and WinBioCloseSession complete a
// waiting capture with WINBIO_E_CANCELED. The history records "O" opens, "C" closes,
// "S<purpose>/<flags>" capture starts and "X" cancels, separated by spaces.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vlwinbio/winbio.h"

namespace {

// One capture that was started and has not completed. It holds the caller's callback and context,
// the unit its session was opened on, and the session handle that WinBioCancel and
// WinBioCloseSession match against.
struct Pending {
  PWINBIO_CAPTURE_CALLBACK cb = nullptr;
  void* ctx = nullptr;
  WINBIO_UNIT_ID unit = 0;
  WINBIO_SESSION_HANDLE session = 0;
};

// Guards every global below. Callbacks run only after it is released, because std::mutex is not
// recursive and a callback that starts another capture locks it again.
std::mutex g_lock;
std::vector<WINBIO_UNIT_SCHEMA> g_units;
HRESULT g_enumResult = S_OK;
// Consulted only when a session names a database. A stored success code is ignored, so only
// failures change the outcome.
std::map<ULONG, HRESULT> g_openResults;  // by the database's first 32 bits
// Maps each open handle to the first unit it was opened with. Closing erases the entry, which
// makes later captures on that handle fail.
std::map<WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID> g_sessions;
std::vector<Pending> g_pending;
// Starts at 1, so 0 never names a session and TakePending can use it to mean any session. Reset
// leaves it alone, so handles stay distinct across tests.
WINBIO_SESSION_HANDLE g_next = 1;
std::string g_history;
int g_started = 0;

// Callers hold g_lock.
void Note(const std::string& s) {
  if (!g_history.empty()) g_history += ' ';
  g_history += s;
}

// The oldest waiting capture (of that session, unless 0).
bool TakePending(Pending& out, WINBIO_SESSION_HANDLE session = 0) {
  // The entry is erased and the function returns at once, so the invalidated iterator is never
  // used again.
  std::lock_guard<std::mutex> g(g_lock);
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (session && it->session != session) continue;
    out = *it;
    g_pending.erase(it);
    return true;
  }
  return false;
}

}  // namespace

// Waiting captures are dropped without running their callbacks.
VL_WINBIO_API void VlWbfShimReset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_units.clear();
  g_enumResult = S_OK;
  g_openResults.clear();
  g_sessions.clear();
  g_pending.clear();
  g_history.clear();
  g_started = 0;
}
VL_WINBIO_API void VlWbfShimSetUnits(const WINBIO_UNIT_SCHEMA* units, size_t n) {
  std::lock_guard<std::mutex> g(g_lock);
  g_units.assign(units, units + n);
}
VL_WINBIO_API void VlWbfShimSetEnumResult(HRESULT hr) {
  std::lock_guard<std::mutex> g(g_lock);
  g_enumResult = hr;
}
VL_WINBIO_API void VlWbfShimSetOpenResult(ULONG databaseData1, HRESULT hr) {
  std::lock_guard<std::mutex> g(g_lock);
  g_openResults[databaseData1] = hr;
}
VL_WINBIO_API const char* VlWbfShimHistory() {
  // The history is copied into a static so the returned pointer outlives the lock. It stays valid
  // until the next call replaces it.
  static std::string copy;
  std::lock_guard<std::mutex> g(g_lock);
  copy = g_history;
  return copy.c_str();
}
VL_WINBIO_API int VlWbfShimCapturesStarted() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_started;
}
VL_WINBIO_API int VlWbfShimPending() {
  std::lock_guard<std::mutex> g(g_lock);
  return int(g_pending.size());
}
// Completes the oldest waiting capture with a copy of the sample; 0 when none waits.
VL_WINBIO_API int VlWbfShimComplete(HRESULT status, const void* sample, size_t size, WINBIO_REJECT_DETAIL reject) {
  Pending p;
  if (!TakePending(p)) return 0;
  // The copy is made with malloc because WinBioFree releases it with free. A null sample or a zero
  // size passes a null record.
  WINBIO_BIR* copy = nullptr;
  if (sample && size) {
    copy = static_cast<WINBIO_BIR*>(malloc(size));
    std::memcpy(copy, sample, size);
  }
  // TakePending has already released the lock, so the callback may start another capture.
  p.cb(p.ctx, status, p.unit, copy, size, reject);
  return 1;
}

VL_WINBIO_API HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE, WINBIO_UNIT_SCHEMA** out, size_t* n) {
  std::lock_guard<std::mutex> g(g_lock);
  *out = nullptr;
  *n = 0;
  // The outputs were cleared first, so a scripted failure leaves null and 0. With no units the
  // call returns S_OK and a null array.
  if (FAILED(g_enumResult)) return g_enumResult;
  if (g_units.empty()) return S_OK;
  *out = static_cast<WINBIO_UNIT_SCHEMA*>(malloc(g_units.size() * sizeof(WINBIO_UNIT_SCHEMA)));
  std::memcpy(*out, g_units.data(), g_units.size() * sizeof(WINBIO_UNIT_SCHEMA));
  *n = g_units.size();
  return S_OK;
}
// Reports no databases every time.
VL_WINBIO_API HRESULT WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE, WINBIO_STORAGE_SCHEMA** out, size_t* n) {
  *out = nullptr;
  *n = 0;
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE, WINBIO_POOL_TYPE, WINBIO_SESSION_FLAGS, WINBIO_UNIT_ID* units,
                                        size_t count, GUID* database, WINBIO_SESSION_HANDLE* handle) {
  std::lock_guard<std::mutex> g(g_lock);
  // Every attempt is noted before any check, failed ones included.
  Note("O");
  auto it = database ? g_openResults.find(database->Data1) : g_openResults.end();
  // A scripted failure is checked before the units, so a failing database fails even with an empty
  // unit list.
  if (it != g_openResults.end() && FAILED(it->second)) return it->second;
  if (!units || !count || units[0] == 0) return WINBIO_E_INVALID_UNIT;
  *handle = g_next++;
  g_sessions[*handle] = units[0];
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioCancel(WINBIO_SESSION_HANDLE h) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Noted even when no capture is waiting.
    Note("X");
  }
  // Only the captures waiting now: one the callback starts again waits for the next call.
  std::vector<Pending> now;
  for (Pending p; TakePending(p, h);) now.push_back(p);
  for (Pending& p : now) p.cb(p.ctx, WINBIO_E_CANCELED, p.unit, nullptr, 0, 0);
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE h) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    Note("C");
    // The session is erased before the drain, so a callback that restarts a capture on this handle
    // gets E_HANDLE instead of being queued again.
    g_sessions.erase(h);
  }
  // Unlike in WinBioCancel, each callback runs as soon as its capture is taken.
  for (Pending p; TakePending(p, h);) p.cb(p.ctx, WINBIO_E_CANCELED, p.unit, nullptr, 0, 0);
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioCaptureSampleWithCallback(WINBIO_SESSION_HANDLE h, WINBIO_BIR_PURPOSE purpose,
                                                      WINBIO_BIR_DATA_FLAGS flags, PWINBIO_CAPTURE_CALLBACK cb,
                                                      void* ctx) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_sessions.find(h);
  // An unknown or closed handle is neither noted nor counted.
  if (it == g_sessions.end()) return E_HANDLE;
  // Purpose and flags are printed as numbers: purpose 1 with WINBIO_DATA_FLAG_RAW records "S1/32".
  Note("S" + std::to_string(purpose) + "/" + std::to_string(flags));
  ++g_started;
  g_pending.push_back(Pending{cb, ctx, it->second, h});
  return S_OK;
}
// Identify, enrollment, template deletion and unit control return E_NOTIMPL. Locking and unlocking
// succeed without effect.
VL_WINBIO_API HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID*, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*,
                                     WINBIO_REJECT_DETAIL*) {
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioEnrollBegin(WINBIO_SESSION_HANDLE, WINBIO_BIOMETRIC_SUBTYPE, WINBIO_UNIT_ID) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioEnrollCapture(WINBIO_SESSION_HANDLE, WINBIO_REJECT_DETAIL*) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioEnrollCommit(WINBIO_SESSION_HANDLE, WINBIO_IDENTITY*, BOOLEAN*) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioEnrollDiscard(WINBIO_SESSION_HANDLE) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioDeleteTemplate(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE) {
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioLockUnit(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID) { return S_OK; }
VL_WINBIO_API HRESULT WinBioUnlockUnit(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID) { return S_OK; }
VL_WINBIO_API HRESULT WinBioControlUnit(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_COMPONENT, ULONG, UCHAR*, size_t,
                                        UCHAR*, size_t, size_t*, ULONG*) {
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioFree(void* p) {
  // Releases the unit arrays from WinBioEnumBiometricUnits and the samples from VlWbfShimComplete,
  // both of which are malloc'd.
  free(p);
  return S_OK;
}
