// The smart-card reader list; see readerlist.h.
#include "readerlist.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cardstokens/include/scardapih.h"
#include "vlcommon/trace.h"
#include "vlplatform/devices.h"

namespace vlcardsvc {

namespace {

// Process-wide PC/SC reader list that feeds the device layer's reader interface source. Start and
// Stop are counted by owner: the first distinct owner starts the watcher thread, a repeated owner
// changes nothing, and only the last owner's Stop ends it. The thread opens a PC/SC context, lists
// readers at each change and publishes the sorted list.
class ReaderList : public CSCardAPIHelper {
 public:
  void Start(const void* owner) {
    std::lock_guard<std::mutex> g(lock_);
    if (!owners_.insert(owner).second || owners_.size() != 1) return;
    stop_ = false;
    stopEvent_.Reset();
    LoadAPI();
    vl::devices::SetInterfaceSource(GUID_DEVINTERFACE_SMARTCARD_READER, &ReaderList::Names);
    thread_ = std::thread([this] { Run(); });
  }

  // The thread is moved out and joined after lock_ is released, because Run and Follow take lock_
  // in Stopping. SCardCancel wakes a pending status wait so the join need not wait up to kWaitMs.
  // The list is cleared after the source is removed.
  void Stop(const void* owner) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!owners_.erase(owner) || !owners_.empty()) return;
      stop_ = true;
      stopEvent_.Set();
      if (SCARD_API_FUNCTIONS_LIST* api = GetAPI(); api && context_) api->pfnSCardCancel(context_);
      t = std::move(thread_);
    }
    t.join();
    vl::devices::SetInterfaceSource(GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
    Publish({});
    UnloadAPI();
  }

  static std::vector<std::u16string> Names() {
    ReaderList& self = Instance();
    std::lock_guard<std::mutex> g(self.namesLock_);
    return self.names_;
  }

  // Never deleted, so the list outlives static destruction and Names stays callable.
  static ReaderList& Instance() {
    static auto* list = new ReaderList;
    return *list;
  }

 private:
  ReaderList() = default;

  // Sorting makes the comparison ignore the daemon's order. Listeners are told only when the list
  // really changed, outside namesLock_.
  void Publish(std::vector<std::u16string> now) {
    std::sort(now.begin(), now.end());
    {
      std::lock_guard<std::mutex> g(namesLock_);
      if (now == names_) return;
      names_ = std::move(now);
    }
    vl::devices::InterfacesChanged(GUID_DEVINTERFACE_SMARTCARD_READER);
  }

  // With SCARD_AUTOALLOCATE the daemon allocates the block and n gets its length. No readers
  // counts as success with an empty list.
  std::vector<std::u16string> List(SCARD_API_FUNCTIONS_LIST* api, SCARDCONTEXT c, LONG& rv) {
    WCHAR* block = nullptr;
    DWORD n = SCARD_AUTOALLOCATE;
    rv = api->pfnSCardListReadersW(c, nullptr, reinterpret_cast<WCHAR*>(&block), &n);
    std::vector<std::u16string> out;
    if (rv == 0) {
      out = vlscard::SplitMulti(block, n);
      api->pfnSCardFreeMemory(c, block);
    } else if (rv == SCARD_E_NO_READERS_AVAILABLE) {
      rv = 0;
    }
    return out;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> g(lock_);
    return stop_;
  }

  void Run() {
    VL_TRACE_SCOPE("CReaderList::Run");
    SCARD_API_FUNCTIONS_LIST* api = GetAPI();
    if (!api) {
      _vlScope.Trace(0, "PC/SC is not available");
      return;
    }
    while (!Stopping()) {
      SCARDCONTEXT c = 0;
      LONG rv = api->pfnSCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
      if (rv == 0) {
        {
          std::lock_guard<std::mutex> g(lock_);
          context_ = c;
        }
        Follow(api, c);
        {
          std::lock_guard<std::mutex> g(lock_);
          context_ = 0;
        }
        api->pfnSCardReleaseContext(c);
      } else {
        Publish({});  // no daemon: no readers
      }
      // A failed context or a lost daemon waits kRetryMs, or until Stop sets the event, before
      // trying again.
      if (WaitForSingleObject(&stopEvent_, kRetryMs) == WAIT_OBJECT_0) break;
    }
  }

  // Lists the readers at every change of the list, until the daemon goes or we stop.
  void Follow(SCARD_API_FUNCTIONS_LIST* api, SCARDCONTEXT c) {
    VL_TRACE_SCOPE("CReaderList::Follow");
    // The PnP pseudo-reader changes whenever readers come or go. After a change its event state,
    // minus the changed bit, becomes the current state, so the next wait blocks until a new
    // change. Timeouts and cancels just recheck Stopping; any other error clears the list and
    // returns to Run.
    SCARD_READERSTATEW pnp{};
    pnp.szReader = SCARD_PNP_NOTIFICATION;
    bool list = true;
    while (!Stopping()) {
      if (list) {
        LONG rv = 0;
        std::vector<std::u16string> now = List(api, c, rv);
        if (rv != 0) {
          _vlScope.Trace(0, "SCardListReaders: 0x%08X", static_cast<unsigned>(rv));
          Publish({});
          return;
        }
        Publish(std::move(now));
        list = false;
      }
      const LONG rv = api->pfnSCardGetStatusChangeW(c, kWaitMs, &pnp, 1);
      if (rv == 0) {
        pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;
        list = true;
      } else if (rv != SCARD_E_TIMEOUT && rv != SCARD_E_CANCELLED) {
        _vlScope.Trace(0, "SCardGetStatusChange: 0x%08X", static_cast<unsigned>(rv));
        Publish({});
        return;
      }
    }
  }

  static constexpr DWORD kRetryMs = 100;
  static constexpr DWORD kWaitMs = 1000;
  std::mutex lock_;
  std::set<const void*> owners_;
  bool stop_ = false;
  SCARDCONTEXT context_ = 0;
  std::thread thread_;
  vl::Event stopEvent_{true, false};
  std::mutex namesLock_;
  std::vector<std::u16string> names_;
};

}  // namespace

void StartReaderListSource(const void* owner) { ReaderList::Instance().Start(owner); }
void StopReaderListSource(const void* owner) { ReaderList::Instance().Stop(owner); }

}  // namespace vlcardsvc
