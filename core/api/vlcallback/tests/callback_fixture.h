// Shared pieces of the callback transport's tests: a fresh VL_ROOT per test, a callback
// object that records what reaches it, events, and a second process driven through
// its stdin and stdout.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sendevent.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/clock.h"
#include "vlplatform/registry.h"
#include "vlplatform/sync.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace cbtest {

// A fresh VL_ROOT (mode 0755: other users reach the mailslot folder, as under /run).
class RootFixture : public vltest::RootTest {};

// Set by a recorder's destructor, on whichever thread drops the last reference.
struct Destroyed {
  std::atomic<bool> done{false};
  vl::Event ev{true, false};
  void Set() {
    done = true;
    ev.Set();
  }
  bool Wait(DWORD ms = 5000) { return vl::WaitForSingleObject(&ev, ms) == WAIT_OBJECT_0; }
  explicit operator bool() const { return done; }
};

struct Delivery {
  ULONG group, type, p0;
  DWORD thread;
};

// Records InternalOnEvent calls; optionally holds the first call of a group until
// released.
class CRecorder : public CVLDataCallback {
 public:
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    std::unique_lock<std::mutex> g(m);
    calls.push_back({h ? h->uGroup : 0, h ? h->uType : 0, count && params ? params[0].EvValue.ulVal : 0,
                     GetCurrentThreadId()});
    cv.notify_all();
    if (onEvent) {
      auto fn = onEvent;
      g.unlock();
      fn(calls.back());
    }
    return S_OK;
  }
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
  ~CRecorder() override {
    vlcallback::UnregisterCallback(this);
    if (destroyed) destroyed->Set();
  }

  bool WaitCalls(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
  }
  std::vector<Delivery> Calls() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivery> calls;
  std::function<void(const Delivery&)> onEvent;
  Destroyed* destroyed = nullptr;
};

inline vl::ComPtr<IVLDataCallback> NewRecorder(CRecorder** raw) {
  vl::ComPtr<IVLDataCallback> cb;
  EXPECT_EQ(vl::CreateComInstance<CRecorder>(cb.ReleaseAndGetAddressOf()), S_OK);
  *raw = static_cast<CRecorder*>(cb.Get());
  return cb;
}

inline IVLCallbackStub* Stub(CRecorder* r) { return static_cast<IVLCallbackStub*>(r); }

// A child process of the peer program with piped stdin and stdout.
class Peer : public vltest::PeerProcess {
 public:
  explicit Peer(std::vector<std::string> args, vltest::PeerOptions opts = {})
      : PeerProcess(VL_CALLBACK_PEER, args, std::move(opts)) {}
  void Say(const std::string& line) { ASSERT_TRUE(PeerProcess::Say(line)); }
};

}  // namespace cbtest
