// The remote-session device manager; see tsmanager.h.
#include "tsmanager.h"

#include <cstring>
#include <string>
#include <vector>

#include "vlcommon/datacallback.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/kiosk.h"
#include "vlplatform/clock.h"
#include "vlplatform/comenum.h"
#include "vlplatform/error.h"

namespace {
// Guards the slot table both for SetEngineFactory and for the copy made in FinalConstruct.
std::mutex g_factoryLock;
// Set by another file's static initialiser: made on first use, never before.
VlChnlEngineFactory* Factories() {
  // There are three slots, indexed by the VlChnlEngineSlot value. An empty slot means a manager
  // gets no engine there.
  static VlChnlEngineFactory factories[3];
  return factories;
}

// Reader events of group 2 a remote client may send as they are.
bool ForwardedReaderEvent(ULONG code) { return code == 4 || code == 7 || code == 14; }
}  // namespace

void CVLTSDeviceManager::SetEngineFactory(VlChnlEngineSlot slot, VlChnlEngineFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryLock);
  // A later call for the same slot replaces the factory. It only affects managers constructed
  // afterwards.
  Factories()[static_cast<int>(slot)] = std::move(factory);
}

CVLTSDeviceManager::CVLTSDeviceManager() = default;

CVLTSDeviceManager::~CVLTSDeviceManager() {
  // ReleaseAll also runs from FinalRelease. A second pass finds the mux, readers and engines
  // already empty.
  Unregister();
  ReleaseAll();
}

HRESULT CVLTSDeviceManager::FinalConstruct() {
  VL_TRACE_SCOPE("CVLTSDeviceManager::FinalConstruct");
  return vl::Guard([&]() -> HRESULT {
    // The factories are copied under the lock and called without it, so no engine constructor runs
    // under the factory lock. Each engine gets this manager as its event sink.
    VlChnlEngineFactory factories[3];
    {
      std::lock_guard<std::mutex> g(g_factoryLock);
      for (int i = 0; i < 3; ++i) factories[i] = Factories()[i];
    }
    for (int i = 0; i < 3; ++i)
      if (factories[i]) m_engines[i] = factories[i](this);
    return S_OK;
  });
}

void CVLTSDeviceManager::FinalRelease() {
  VL_TRACE_SCOPE("CVLTSDeviceManager::FinalRelease");
  ReleaseAll();
}

void CVLTSDeviceManager::ReleaseAll() {
  // No session change reaches the manager from here on: the flag refuses one that has
  // not yet started, and Unregister waits for one that runs.
  m_stopping.store(true);
  Unregister();
  {
    std::lock_guard<std::mutex> g(m_muxLock);
    // With the mux gone, events raised while the engines shut down are dropped in
    // NotifyMultiplexor.
    m_pMux.Reset();
  }
  {
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    m_readers.clear();
  }
  // Without the manager lock: an engine's delivery thread may be waiting for it.
  for (auto& engine : m_engines) engine.reset();
  CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
  // Readers are cleared again once every engine is gone and no engine thread can reach the map.
  m_readers.clear();
}

// ---- IADDeviceManager2 ----

HRESULT CVLTSDeviceManager::Init(IUnknown* sink) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::Init");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    {
      std::lock_guard<std::mutex> g(m_muxLock);
      // The sink is stored even when null, and then E_FAIL is returned. A failure to register for
      // session notifications is only traced and still gives S_OK.
      m_pMux = sink;
    }
    _vlScope.Trace(0, "m_pMux=0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(sink)));
    if (!sink) return E_FAIL;
    HRESULT r = Register();
    if (FAILED(r)) _vlScope.TraceResult("Session notifications", r);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLTSDeviceManager::GetInfo(VL_DEVICE_MANAGER_INFO* info) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::GetInfo");
  return vl::Guard([&]() -> HRESULT {
    if (!info) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    info->VendorUID = CLSID_VLTSDeviceManager;
    // copy writes at most 63 characters and no terminator, so the zeroed structure supplies it.
    std::u16string(u"Veltrane, Inc.").copy(info->szCompany, 63);
    std::u16string(u"Trillo. Virtual Device").copy(info->szBrand, 63);
    return S_OK;
  });
}

HRESULT CVLTSDeviceManager::GetDeviceCount(ULONG session, ULONG* count) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::GetDeviceCount");
  return vl::Guard([&]() -> HRESULT {
    if (!count) return E_INVALIDARG;
    *count = 0;
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    *count = static_cast<ULONG>(Readers(session).size());
    _vlScope.Trace(0, "Session %d, Device count = %d", static_cast<int>(session), static_cast<int>(*count));
    return S_OK;
  });
}

HRESULT CVLTSDeviceManager::EnumerateDevices(ULONG session, IUnknown** devices) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::EnumerateDevices");
  return vl::Guard([&]() -> HRESULT {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    std::vector<GUID> ids;
    {
      CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
      // The ids come from each reader's own GetInfoEx rather than from the map keys.
      for (auto& [guid, reader] : Readers(session)) {
        VL_DEVICE_INFO_EX info{};
        if (SUCCEEDED(reader->GetInfoEx(&info))) ids.push_back(info.DevUID);
      }
    }
    // The enumerator is made outside the lock. S_FALSE is returned with and without readers, and
    // devices stays null when the session has none.
    if (!ids.empty()) {
      vl::ComPtr<IEnumGUID> e;
      HRESULT r = vl::CreateEnumGUID(std::move(ids), e.GetAddressOf());
      if (FAILED(r)) return r;
      *devices = e.Detach();
    }
    return S_FALSE;
  });
}

HRESULT CVLTSDeviceManager::GetDevice(ULONG session, const GUID* devUID, IUnknown** device) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::GetDevice");
  return vl::Guard([&]() -> HRESULT {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (!devUID) return E_INVALIDARG;
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    ReaderMap& readers = Readers(session);
    auto it = readers.find(*devUID);
    // An unknown GUID gives ERROR_FILE_NOT_FOUND. QueryInterface adds the reference that the
    // caller then owns.
    if (it == readers.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return it->second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(device));
  });
}

// ---- readers ----

HRESULT CVLTSDeviceManager::AddDevice(ULONG session, const GUID* devUID, const CRYPTOAPI_BLOB* record) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::AddDevice");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    _vlScope.Trace(0, "Adding device to session %d.", static_cast<int>(session));
    if (!devUID) return E_INVALIDARG;
    vl::ComObject<CVLTSDevice>* created = nullptr;
    // The reader is made and initialised before the lock is taken, so a bad record fails without
    // holding it.
    VLCHECK(vl::ComObject<CVLTSDevice>::CreateInstance(&created));
    ReaderPtr reader(created);
    VLCHECK(reader->Init(record));
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    // Checked under the lock that ReleaseAll clears readers under, so no reader is added after the
    // map has been cleared for the last time.
    if (m_stopping.load()) return E_ABORT;
    // A duplicate still returns S_OK, so NotifyDeviceManger announces the connection again.
    Readers(session).emplace(*devUID, reader);  // a listed GUID keeps its reader
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLTSDeviceManager::RemoveDevice(ULONG session, const GUID* devUID) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::RemoveDevice");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    _vlScope.Trace(0, "Removing device from session %d.", static_cast<int>(session));
    if (!devUID) return E_INVALIDARG;
    ReaderPtr gone;
    // gone is declared before the lock scope, so the lock is released first and the reader's last
    // reference is dropped outside it.
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    ReaderMap& readers = Readers(session);
    auto it = readers.find(*devUID);
    if (it == readers.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    gone = std::move(it->second);
    readers.erase(it);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLTSDeviceManager::NotifyMultiplexor(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::NotifyMultiplexor");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> mux;
    {
      std::lock_guard<std::mutex> g(m_muxLock);
      // The pointer is copied under m_muxLock and called outside it. A slow callback therefore
      // never holds the lock, and ReleaseAll's Reset only waits for the copy.
      mux = m_pMux;
    }
    // With no sink, the event is dropped and the call still succeeds.
    if (!mux) {
      _vlScope.Trace(0, "m_pMux == NULL");
      return S_OK;
    }
    _vlScope.Trace(0, "Notifying...");
    vl::ComPtr<IVLDataCallback> sink;
    VLCHECK(mux->QueryInterface(IID_IVLDataCallback, reinterpret_cast<void**>(sink.GetAddressOf())));
    return sink->OnEvent(header, count, params);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- events from the engines ----

HRESULT CVLTSDeviceManager::NotifyDeviceManger(const VL_OPER_EVENT* in, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::NotifyDeviceManger");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!in) return S_FALSE;
    // A count with null params is treated as 0, so every later params check sees no parameters.
    if (count && !params) count = 0;
    VL_OPER_EVENT header = *in;
    _vlScope.Trace(0, "Event Group %d, Event type %d", static_cast<int>(header.uGroup), static_cast<int>(header.uType));
    // The header is a copy stamped with this manager's class id before it is forwarded.
    header.VendorUID = CLSID_VLTSDeviceManager;
    const ULONG session = static_cast<ULONG>(header.SessionID);

    if (header.uGroup == EVGROUP_DEVICEMGR && header.uType == 204) {
      // A connect needs a blob as its first parameter. The blob goes to AddDevice as the reader's
      // description.
      if (count == 0 || params[0].EvValue.VarType != VLVAR_BLOB) {
        _vlScope.Trace(0, "Device connect without a record dropped");
        return S_OK;
      }
      _vlScope.Trace(0, "New device is connected to remote session...");
      CRYPTOAPI_BLOB record{params[0].EvValue.blob.cbData, params[0].EvValue.blob.pbData};
      // When the reader cannot be added, nothing is announced and the event still reports S_OK.
      if (FAILED(AddDevice(session, &header.DevUID, &record))) return S_OK;
      header.uType = AD_DMEVENT_DEVICE_CONNECTED;
      return NotifyMultiplexor(&header, 0, nullptr);
    }
    if (header.uGroup == EVGROUP_DEVICEMGR && header.uType == 205) {
      _vlScope.Trace(0, "New device is disconnected from remote session...");
      if (FAILED(RemoveDevice(session, &header.DevUID))) return S_OK;
      header.uType = AD_DMEVENT_DEVICE_DISCONNECTED;
      return NotifyMultiplexor(&header, 0, nullptr);
    }
    if (header.uGroup == EVGROUP_OPERATION) {
      // Exactly two parameters are required, with the sample blob second. For example, with count
      // 2 and a 500-byte blob in params[1], out[0] carries id 1 and those 500 bytes. When the
      // reader is found, out[1] carries id 0 and its info, and outCount is 2.
      if (count != 2 || params[1].EvValue.VarType != VLVAR_BLOB) {
        _vlScope.Trace(0, "Sample event without a sample blob dropped");
        return S_FALSE;
      }
      VL_EVPARAM out[2];
      out[0].EvParamID = 1;
      out[0].EvValue.SetBlob(params[1].EvValue.blob.cbData, params[1].EvValue.blob.pbData);
      ULONG outCount = 1;
      header.uGroup = EVGROUP_DEVICE;
      header.uType = 9;
      vl::ComPtr<IUnknown> unk;
      vl::ComPtr<IADDevice2> reader;
      VL_DEVICE_INFO_EX info{};
      // The reader's info is added only when the reader is still listed for the session. Otherwise
      // the sample is forwarded alone.
      if (SUCCEEDED(GetDevice(session, &header.DevUID, unk.GetAddressOf())) &&
          SUCCEEDED(unk->QueryInterface(IID_IADDevice2, reinterpret_cast<void**>(reader.GetAddressOf()))) &&
          SUCCEEDED(reader->GetInfoEx(&info))) {
        out[1].EvParamID = 0;
        out[1].EvValue.SetBlob(sizeof info, &info);
        outCount = 2;
      }
      return NotifyMultiplexor(&header, outCount, out);
    }
    // Only the group-2 types accepted by ForwardedReaderEvent pass through unchanged, with their
    // parameters.
    if (header.uGroup == EVGROUP_DEVICE && ForwardedReaderEvent(header.uType)) {
      _vlScope.Trace(0, "Notifying...");
      return NotifyMultiplexor(&header, count, params);
    }
    _vlScope.Trace(0, "Event outside the remote-reader events dropped");
    // Dropped events give S_OK only for group EVGROUP_DEVICE type 9, and S_FALSE otherwise.
    return header.uGroup == EVGROUP_DEVICE && header.uType == 9 ? S_OK : S_FALSE;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

// ---- session changes ----

void CVLTSDeviceManager::StartEngine(VlChnlEngineSlot slot, ULONG session) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::StartEngine");
  CVLServerVCEngineBase* engine = Engine(slot);
  if (!engine) return;
  try {
    // Runs under the manager lock held by WTSessionChange. A session already present is deleted
    // first, and its readers are dropped without disconnect events before the fresh session is
    // added. Exceptions from the engine are swallowed.
    if (engine->HasSession(session)) {
      engine->DeleteSession(session);
      m_readers.erase(session);
    }
    HRESULT hr = engine->AddSession(session);
    if (FAILED(hr)) _vlScope.TraceResult("AddSession", hr);
  } catch (...) {
  }
}

void CVLTSDeviceManager::StopEngine(VlChnlEngineSlot slot, ULONG session) {
  CVLServerVCEngineBase* engine = Engine(slot);
  if (!engine) return;
  bool had = false;
  try {
    had = engine->DeleteSession(session);
  } catch (...) {
  }
  // Readers are reported gone only when DeleteSession says the session existed.
  if (had) ReportReadersGone(session);
}

void CVLTSDeviceManager::ChannelLost(ULONG session) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::ChannelLost");
  vl::Guard([&]() -> HRESULT {
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    // Arrives from an engine's pool thread. Once stopping has begun, nothing is reported.
    if (!m_stopping.load()) ReportReadersGone(session);
    return S_OK;
  });
}

void CVLTSDeviceManager::ReportReadersGone(ULONG session) {
  // The caller holds m_lock. The readers are swapped out, which leaves an empty entry for the
  // session. One disconnect event goes out per reader with the current time, and the readers are
  // released when the function returns.
  auto it = m_readers.find(session);
  if (it == m_readers.end()) return;
  ReaderMap gone;
  gone.swap(it->second);
  for (auto& [guid, reader] : gone) {
    VL_OPER_EVENT ev{};
    ev.VendorUID = CLSID_VLTSDeviceManager;
    GetSystemTimeAsFileTime(&ev.TimeStamp);
    ev.uGroup = EVGROUP_DEVICEMGR;
    ev.uType = AD_DMEVENT_DEVICE_DISCONNECTED;
    ev.SessionID = static_cast<LONG>(session);
    ev.DevUID = guid;
    NotifyMultiplexor(&ev, 0, nullptr);
  }
}

void CVLTSDeviceManager::ClearKioskAccount(ULONG session) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::ClearKioskAccount");
  // The host object is created on every call, and a failure is only traced.
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IUnknown> host;
    VLCHECK(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(host.GetAddressOf())));
    vl::ComPtr<IVLKioskAccountControl> kiosk;
    VLCHECK(host->QueryInterface(IID_IVLKioskAccountControl, reinterpret_cast<void**>(kiosk.GetAddressOf())));
    return kiosk->ClearKioskAccount(session);
  });
  _vlScope.TraceResult("", hr);
}

HRESULT CVLTSDeviceManager::WTSessionChange(ULONG session, ULONG code) {
  VL_TRACE_SCOPE("CVLTSDeviceManager::WTSessionChange");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    _vlScope.Trace(0, "Session ID = %d, Message = %d", static_cast<int>(session), static_cast<int>(code));
    // Checked before the lock is taken; ReleaseAll's Unregister covers a change that is already
    // running.
    if (m_stopping.load()) return S_FALSE;
    constexpr const char* kConsole =
        "XenDesktop potentially connected on unlock. Try to connect with XenDesktop client.";
    // Every engine change happens under the manager lock, so two session changes never interleave
    // their stops and starts.
    CVLChnlLockScope l(m_lock, VlChnlLockLevel::Manager);
    switch (code) {
      // Code 1 stops the RemoteDesktop slot and starts the other two. Code 2 stops those two. Code
      // 3 stops one of them and starts RemoteDesktop. Code 4 stops RemoteDesktop and clears the
      // kiosk account.
      case 1:
        _vlScope.Trace(0, "%s", kConsole);
        StopEngine(VlChnlEngineSlot::RemoteDesktop, session);
        StartEngine(VlChnlEngineSlot::Citrix, session);
        StartEngine(VlChnlEngineSlot::Blast, session);
        break;
      case 2:
        _vlScope.Trace(0, "XenDesktop potentially disconnected on logoff. Try to disconnect with XenDesktop client.");
        StopEngine(VlChnlEngineSlot::Citrix, session);
        StopEngine(VlChnlEngineSlot::Blast, session);
        break;
      case 3:
        _vlScope.Trace(0, "Remote session is connected. Try to connect with remote session client.");
        StopEngine(VlChnlEngineSlot::Citrix, session);
        StartEngine(VlChnlEngineSlot::RemoteDesktop, session);
        break;
      case 4:
        _vlScope.Trace(0, "Remote session is disconnected. Send disconnect to every device...");
        StopEngine(VlChnlEngineSlot::RemoteDesktop, session);
        ClearKioskAccount(session);
        break;
      case 5:
      case 6:
      case 7:
      case 8:
        _vlScope.Trace(0, "%s", kConsole);
        // Codes 5 to 8 act only for session 0xFFFFFFFF or the active console session. For any
        // other session they are only traced.
        if (session == 0xFFFFFFFFu || session == vlcore::GetActiveConsoleSessionId()) {
          StopEngine(VlChnlEngineSlot::RemoteDesktop, session);
          StartEngine(VlChnlEngineSlot::Citrix, session);
        }
        break;
      default:
        break;
    }
    return S_OK;
  });
  return hr;
}
