/*
 * Runs one background thread that waits for the host's started event and then initialises the
 * client API once. It reports the outcome to the owning window by posting WM_USER+301. Start
 * launches Run on that thread. Stop signals stop_ and joins the thread. The destructor calls Stop
 * before releasing api_, so Run can no longer be storing the API when it is dropped. api_ is
 * shared between threads under apiLock_, while result_ is atomic and can be read at any time
 * through InitResult.
 */
#include "hostwait.h"

#include <string>

#include "vlcommon/trace.h"
#include "vlplatform/paths.h"

namespace vltray {

CVLFPInitDlg::CVLFPInitDlg() = default;

// Stop joins the thread first, so no Run can publish api_ after the reset. result_ returns to
// kNotInitialised for any later InitResult.
CVLFPInitDlg::~CVLFPInitDlg() {
  Stop();
  std::lock_guard<std::mutex> g(apiLock_);
  api_.reset();  // VLFPTerm when VLFPInit succeeded
  result_ = kNotInitialised;
}

void CVLFPInitDlg::Start(HWND window) {
  // A second Start while the thread is joinable does nothing, so window_ never changes under a
  // running wait.
  if (thread_.joinable()) return;
  window_ = window;
  thread_ = std::thread([this] { Run(); });
}

void CVLFPInitDlg::Stop() {
  // Setting stop_ before the join wakes whichever of Run's two waits is in progress.
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<CVLFPApiWr> CVLFPInitDlg::Api() const {
  std::lock_guard<std::mutex> g(apiLock_);
  return api_;
}

std::unique_ptr<vl::NamedEvent> CVLFPInitDlg::OpenEvent() {
  VL_TRACE_SCOPE("CVLFPInitDlg::OpenEvent");
  auto ev = vl::NamedEvent::Open(kHostStartedEvent, vl::NamedAccess::Wait);
  // An event owned by any other uid is dropped and treated as absent, so only an event made by the
  // system account lets the API start.
  if (ev && ev->OwnerUid() != vl::paths::SystemUid()) {
    _vlScope.Trace(0, "host-started event of uid %ld ignored", static_cast<long>(ev->OwnerUid()));
    ev.reset();
  }
  return ev;
}

void CVLFPInitDlg::Run() {
  VL_TRACE_SCOPE("CVLFPInitDlg::Run");
  // Made before the first look, so an event made after it wakes the wait.
  std::unique_ptr<vl::NamedObjectWatch> watch = vl::NamedObjectWatch::Create(kHostStartedEvent);
  // A missing watch is only traced; the loop then looks again every kMissingEventRetryMs.
  if (!watch) _vlScope.TraceResult("Cannot watch for the host", HRESULT_FROM_WIN32(GetLastError()));
  for (;;) {
    if (stop_.IsSignalled()) return;
    std::unique_ptr<vl::NamedEvent> ev = OpenEvent();
    if (!ev) {
      // Until something appears in the object folder (or, without a watch, a second).
      vl::Waitable* until[2] = {&stop_, watch.get()};
      // stop_ is first in this array, so WAIT_OBJECT_0 means stop. Any other result, including the
      // timeout, loops back to look for the event.
      DWORD r = vl::WaitForMultipleObjects(watch ? 2 : 1, until, FALSE, watch ? INFINITE : kMissingEventRetryMs);
      if (r == WAIT_OBJECT_0) return;
      continue;
    }
    vl::Waitable* objs[2] = {ev.get(), &stop_};
    // Here stop_ is second, so WAIT_OBJECT_0 is the host event and WAIT_OBJECT_0 + 1 is stop.
    DWORD r = vl::WaitForMultipleObjects(2, objs, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return;
    // Any other outcome is a failed wait. It is reported once with wParam 1 and the thread ends
    // without retrying.
    if (r != WAIT_OBJECT_0) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      result_ = hr;
      _vlScope.TraceResult("Cannot wait for the host", hr);
      PostMessageW(window_, WM_USER + 301, 1, static_cast<LPARAM>(hr));
      return;
    }
    // Only a successful initialisation is published through api_, under the same lock that Api
    // readers take.
    auto api = std::make_shared<CVLFPApiWr>();
    HRESULT hr = api->InitResult();
    {
      std::lock_guard<std::mutex> g(apiLock_);
      if (SUCCEEDED(hr)) api_ = api;
    }
    result_ = hr;
    _vlScope.TraceResult("VLFPInit", hr);
    // Success is wParam 0 with lParam 0. A failure is wParam 1 with hr in lParam, which OnReady
    // sees as a negative LPARAM.
    PostMessageW(window_, WM_USER + 301, FAILED(hr) ? 1 : 0, FAILED(hr) ? static_cast<LPARAM>(hr) : 0);
    return;
  }
}

}  // namespace vltray
