// The wait for the host service: the client API starts once the host has set its global
// host-started event, and the window hears of it as WM_USER+301 (wParam 0, or 1 with the
// failing HRESULT in lParam).
//
// The event is opened, never created, and used only when the system account made it.
// While there is none, the wait watches the global object folder (vl::NamedObjectWatch)
// and looks again at each change, so a host that starts later still makes the agent ready
// without any polling; once it is open, the wait is on the event alone.
#pragma once
#include <atomic>
#include <memory>
#include <thread>

#include "vlplatform/msgqueue.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/sync.h"
#include "vltraycore/settings.h"

namespace vltray {

inline constexpr char16_t kHostStartedEvent[] = u"Global\\{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}";
inline constexpr HRESULT kNotInitialised = static_cast<HRESULT>(0x800706B3);

class CVLFPInitDlg {
 public:
  CVLFPInitDlg();
  // Ends the wait (a running initialisation completes first), then terminates the client
  // API when it was initialised.
  ~CVLFPInitDlg();
  CVLFPInitDlg(const CVLFPInitDlg&) = delete;
  CVLFPInitDlg& operator=(const CVLFPInitDlg&) = delete;

  // Starts waiting for the host on behalf of window (once).
  void Start(HWND window);
  void Stop();
  HRESULT InitResult() const { return result_.load(); }
  // The bound client API once the initialisation succeeded; null before.
  std::shared_ptr<CVLFPApiWr> Api() const;

 private:
  void Run();
  // The host's event when it exists and the system account made it.
  static std::unique_ptr<vl::NamedEvent> OpenEvent();
  // Only when no folder watch can be made: the time between two looks.
  static constexpr DWORD kMissingEventRetryMs = 1000;

  HWND window_ = nullptr;
  std::atomic<HRESULT> result_{kNotInitialised};
  vl::Event stop_{true, false};
  std::shared_ptr<CVLFPApiWr> api_;
  mutable std::mutex apiLock_;
  std::thread thread_;
};

}  // namespace vltray
