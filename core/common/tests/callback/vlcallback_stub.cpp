// A small stand-in for the callback transport, built as libvlcallback.so in a test
// folder: the exports the core library binds, an in-process thread for queued events,
// and a fixed mailslot name with callback numbers the test chooses.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vlcommon/datacallback.h"
#include "vlcommon/threads.h"
#include "vlplatform/alloc.h"

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_lock;
std::unique_ptr<CVLThreadPool> g_inproc;
// Init and Term calls are counted: only the first Init starts the pool and only the last Term
// stops it.
int g_inprocCount = 0;
int g_outprocCount = 0;
ULONG g_nextNumber = 1;
std::map<IVLCallbackStub*, ULONG> g_registered;
const char16_t kMailslot[] = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
}  // namespace

VL_EXPORT HRESULT InitInprocCallback() {
  std::lock_guard<std::mutex> g(g_lock);
  // Later calls only count up and return S_FALSE.
  if (g_inprocCount++ > 0) return S_FALSE;
  return vl::Guard([] { g_inproc = std::make_unique<CVLThreadPool>(1, u"VLTestCallbackInproc"); });
}

VL_EXPORT void TermInprocCallback() {
  std::unique_ptr<CVLThreadPool> pool;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Extra Term calls made when the count is already zero are ignored.
    if (g_inprocCount == 0 || --g_inprocCount > 0) return;
    // The pool is moved out under the lock and destroyed after the lock is released, when pool
    // leaves scope.
    pool = std::move(g_inproc);
  }
}

VL_EXPORT HRESULT SendCallbackMessage(IUnknown* item) {
  std::lock_guard<std::mutex> g(g_lock);
  // Posting before the first Init or after the last Term fails with CO_E_NOTINITIALIZED.
  if (!g_inproc) return CO_E_NOTINITIALIZED;
  return g_inproc->Post(item) ? S_OK : E_FAIL;
}

VL_EXPORT HRESULT InitOutprocCallback() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_outprocCount++ > 0 ? S_FALSE : S_OK;
}

VL_EXPORT void TermOutprocCallback() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_outprocCount > 0) --g_outprocCount;
}

VL_EXPORT HRESULT RegisterCallback(IVLCallbackStub* object) {
  std::lock_guard<std::mutex> g(g_lock);
  // Each registration takes the next number, so registering an object again gives it a new one.
  g_registered[object] = g_nextNumber++;
  return S_OK;
}

VL_EXPORT HRESULT UnregisterCallback(IVLCallbackStub* object) {
  std::lock_guard<std::mutex> g(g_lock);
  g_registered.erase(object);
  return S_OK;
}

VL_EXPORT HRESULT GetCallbackIdentifier(IVLCallbackStub* object, ULONG* number) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_registered.find(object);
  *number = it == g_registered.end() ? 0 : it->second;
  // An unknown object gets 0 and ERROR_FILE_NOT_FOUND.
  return it == g_registered.end() ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK;
}

// Bound through the "W" fallback: only the name with W exists.
VL_EXPORT HRESULT GetMailslotNameW(WCHAR** name) {
  std::lock_guard<std::mutex> g(g_lock);
  // The name is given only while an out-of-process Init is active.
  if (g_outprocCount == 0) return CO_E_NOTINITIALIZED;
  *name = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof kMailslot));
  // The caller owns the copy and frees it with CoTaskMemFree.
  if (!*name) return E_OUTOFMEMORY;
  // sizeof includes the terminating null, and halving it gives the count in 16-bit units.
  std::char_traits<char16_t>::copy(*name, kMailslot, sizeof kMailslot / 2);
  return S_OK;
}

// Subscriptions are accepted and do nothing.
VL_EXPORT HRESULT SubscribeToOutprocEvents(IVLCallbackStub*) { return S_OK; }
VL_EXPORT HRESULT UnsubscribeFromOutprocEvents(IVLCallbackStub*) { return S_OK; }

// Test control.
VL_EXPORT void VLTestSetNextCallbackNumber(ULONG n) {
  std::lock_guard<std::mutex> g(g_lock);
  // Lets a test choose the number that the next RegisterCallback hands out.
  g_nextNumber = n;
}
