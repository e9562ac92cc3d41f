// What the remote-session tests over the relay share: the session table of a console
// session (1, alice) and a remote one (3, bob), and the device manager with its
// remote-desktop engine over the relay socket and a recording multiplexor sink.
#pragma once
#include <sys/types.h>

#include <vector>

#include "recordingsink.h"
#include "remote/vlremotedev/src/rdpengine.h"
#include "remote/vlremotedev/src/tsmanager.h"
#include "vlplatform/session.h"

namespace vlchnltest {

inline constexpr ULONG kConsoleSession = 1, kRemoteSession = 3;

// The remote session lists remotePids.
inline DWORD WriteConsoleAndRemote(std::vector<pid_t> remotePids = {}) {
  vl::session::SessionInfo console, remote;
  console.id = kConsoleSession;
  console.console = console.connected = console.active = true;
  console.uid = 1000;
  console.user = "alice";
  remote.id = kRemoteSession;
  remote.remote = remote.connected = remote.active = true;
  remote.uid = 1001;
  remote.user = "bob";
  remote.pids = std::move(remotePids);
  return vl::session::WriteSessionTable({console, remote});
}

struct RelayManager {
  vl::ComPtr<vl::ComObject<RecordingSink>> sink;
  vl::ComPtr<vl::ComObject<CVLTSDeviceManager>> mgr;
  CVLServerVCEngine* engine = nullptr;

  // True when the manager is initialised with the sink and its engine listens.
  bool Start() {
    CVLTSDeviceManager::SetEngineFactory(VlChnlEngineSlot::RemoteDesktop, [](IVLChnlEventSink* s) {
      return std::unique_ptr<CVLServerVCEngineBase>(new CVLServerVCEngine(s));
    });
    vl::ComObject<RecordingSink>* rawSink = nullptr;
    vl::ComObject<CVLTSDeviceManager>* raw = nullptr;
    if (FAILED(vl::ComObject<RecordingSink>::CreateInstance(&rawSink))) return false;
    sink = rawSink;
    if (FAILED(vl::ComObject<CVLTSDeviceManager>::CreateInstance(&raw))) return false;
    mgr = raw;
    if (mgr->Init(static_cast<IVLDataCallback*>(sink.Get())) != S_OK) return false;
    engine = static_cast<CVLServerVCEngine*>(mgr->Engine(VlChnlEngineSlot::RemoteDesktop));
    return engine && engine->ListenStatus() == S_OK;
  }
  ~RelayManager() {
    mgr.Reset();
    CVLTSDeviceManager::SetEngineFactory(VlChnlEngineSlot::RemoteDesktop, nullptr);
  }
};

}  // namespace vlchnltest
