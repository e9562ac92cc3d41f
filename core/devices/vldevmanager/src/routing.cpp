// Event routing: reader arrival and removal to the operations that care, reader events to
// the one active client, status events, the reader LED, the input-desktop answer.
#include <cstring>
#include <utility>
#include <vector>

#include "multiplexorobject.h"
#include "vlcommon/trace.h"
#include "vlcommon/wtsnotify.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

ULONG ResolveSession(LONG session) {
  return session == -1 ? static_cast<ULONG>(vlcore::GetActiveConsoleSessionId()) : static_cast<ULONG>(session);
}

}  // namespace

HRESULT CVLMultiplexor::VendorEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLMultiplexor::VendorEvent");
  if (!header) return E_INVALIDARG;
  if (count && !params) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    _vlScope.Trace(0, "uGroup=%d uType=%d", static_cast<int>(header->uGroup), static_cast<int>(header->uType));
    if (header->uGroup == EVGROUP_DEVICEMGR) {
      ULONG readers = 0;
      GetDeviceCount(static_cast<ULONG>(header->SessionID), &readers);
      _vlScope.Trace(0, "uNumConnectedDevices=%ld", static_cast<long>(readers));
      switch (header->uType) {
        case AD_DMEVENT_DEVICE_CONNECTED:
          NotifyAllClientsConnnectDisconnect(header->SessionID, header, header->DevUID, header->uType, readers);
          InternalSetDeviceLED(header->DevUID);
          break;
        case AD_DMEVENT_DEVICE_DISCONNECTED:
        case AD_DMEVENT_DEVICE_NOT_OPERATIONAL:
          NotifyAllClientsConnnectDisconnect(header->SessionID, header, header->DevUID, header->uType, readers);
          break;
        default:
          break;
      }
      _vlScope.Trace(0, "EVGROUP_DEVICEMGR Events fired");
    } else if (header->uGroup == EVGROUP_DEVICE) {
      Params client;
      ULONG handle = 0;
      if (FindActiveClient(header->SessionID, header->DevUID, &handle, client)) {
        _vlScope.Trace(0, "Notifying Client");
        NotifyOneClient(handle, client, header, count, params);
        _vlScope.Trace(0, "EVGROUP_DEVICE Notified.");
      } else {
        _vlScope.Trace(0, "*****No active client");
      }
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return FAILED(hr) ? E_UNEXPECTED : hr;
}

bool CVLMultiplexor::FindActiveClient(LONG session, const GUID& reader, ULONG* handle, Params& out) {
  VL_TRACE_SCOPE("CVLMultiplexor::FindActiveClient");
  if (m_operations.empty()) return false;
  const ULONG resolved = ResolveSession(session);
  const uint64_t now = vl::CurrentClock().TickCount64();
  auto c = m_activeClients.find(reader);
  if (c != m_activeClients.end()) {
    if (now - c->second.tick >= Timings().activeClientCacheMs) {
      m_activeClients.erase(c);
    } else {
      c->second.tick = now;
      if (c->second.handle == 0) return false;
      auto it = m_operations.find(c->second.handle);
      // A cached choice counts only within the event's session.
      if (it != m_operations.end() && it->second.Params.Subscribed && it->second.Params.SessionID == resolved) {
        *handle = c->second.handle;
        out = it->second.Params;
        return true;
      }
      m_activeClients.erase(c);
    }
  }
  return InternalFindActiveClient(resolved, reader, handle, out);
}

bool CVLMultiplexor::InternalFindActiveClient(ULONG session, const GUID& reader, ULONG* handle, Params& out) {
  VL_TRACE_SCOPE("CVLMultiplexor::InternalFindActiveClient");
  vldev::CInputDesktopInfo desktop(Timings().desktopAnswerMs);
  Params candidate;
  candidate.adClientLevel = 3;
  candidate.SessionID = session;
  ULONG chosen = 0;
  _vlScope.Trace(0, "Send to session %d", static_cast<int>(session));
  for (ULONG h : Handles()) {
    auto it = m_operations.find(h);
    if (it == m_operations.end()) continue;
    const Params& rec = it->second.Params;
    _vlScope.Trace(0, "Trying operation with PID: 0x%08x", rec.ProcessID);
    if (!rec.Subscribed || !Params::Compare(rec, candidate)) continue;
    _vlScope.Trace(0, "it->second > Oper");
    if (!(rec.SubscribeUID == GUID{}) && !(rec.SubscribeUID == reader)) continue;
    if (rec.adClientLevel == 2) {
      _vlScope.Trace(0, "it->second.Params.adClientLevel != eStdPriority");
      Params asked = rec;  // a copy: the store may change while the question is out
      if (desktop.GetActivePID2(session, asked, m_operations) != asked.ProcessID) continue;
      if (!m_operations.count(h)) continue;
    }
    candidate = m_operations.find(h)->second.Params;
    chosen = h;
  }
  if (chosen && candidate.adClientLevel != 1 && !desktop.IsAccessAllowed(session, candidate, m_operations)) {
    _vlScope.Trace(0, "User cannot access input desktop!!!!!");
    chosen = 0;
  }
  const uint64_t now = vl::CurrentClock().TickCount64();
  m_activeClients[reader] = CacheEntry{chosen, now};
  if (!chosen) return false;
  _vlScope.Trace(0, "Found client with priority %d", static_cast<int>(candidate.adClientLevel));
  *handle = chosen;
  out = candidate;
  return true;
}

HRESULT CVLMultiplexor::NotifyClient(IUnknown* operation, const VL_OPER_EVENT* header, ULONG count,
                                     const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyClient");
  return vl::Guard([&]() -> HRESULT {
    if (!operation) return E_POINTER;
    vl::ComPtr<IVLDataCallback> cb;
    if (FAILED(operation->QueryInterface(IID_PPV_ARGS(&cb))) || !cb) return E_POINTER;
    if (header->uGroup == EVGROUP_DEVICE && header->uType == AD_FPEVENT_FINGERPRINT_TRANSFERRED && params &&
        count > 0 && params[0].EvValue.VarType == VLVAR_BLOB && params[0].EvValue.blob.cbData > 0) {
      ULONG cbSample = 0;
      BYTE* sample = nullptr;
      HRESULT c = ConvertImage(&header->VendorUID, params[0].EvValue.blob.cbData, params[0].EvValue.blob.pbData,
                               &cbSample, &sample);
      CComBlob converted;
      converted.Attach(sample ? cbSample : 0, sample);
      if (SUCCEEDED(c)) {
        // A shallow copy: parameter 0 points at the converted bytes, the others at the
        // caller's; nothing of it is freed here.
        std::vector<VL_EVPARAM> copy(count);
        for (ULONG i = 0; i < count; ++i) std::memcpy(static_cast<void*>(&copy[i]), &params[i], sizeof(VL_EVPARAM));
        copy[0].EvValue.blob.cbData = converted.cbData;
        copy[0].EvValue.blob.pbData = converted.pbData;
        HRESULT r = cb->OnEvent(header, count, copy.data());
        for (VL_EVPARAM& p : copy) std::memset(static_cast<void*>(&p), 0, sizeof p);
        if (SUCCEEDED(r)) _vlScope.Trace(0, "Fired");
        return r;
      }
    }
    HRESULT r = cb->OnEvent(header, count, params);
    if (SUCCEEDED(r)) _vlScope.Trace(0, "Fired");
    return r;
  });
}

void CVLMultiplexor::NotifyOneClient(ULONG handle, const Params& params, const VL_OPER_EVENT* header, ULONG count,
                                     const VL_EVPARAM* evParams) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyOneClient");
  HRESULT r = NotifyClient(params.Operation, header, count, evParams);
  if (SUCCEEDED(r)) return;
  _vlScope.TraceResult("Delivery failed", r);
  if (m_deleting.count(handle)) return;  // the deletion in progress erases it
  InternalDeleteOperation(handle);
}

void CVLMultiplexor::NotifyAllClients(ULONG group, ULONG type) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyAllClients");
  if (m_operations.empty()) {
    _vlScope.Trace(0, "No clients");
    return;
  }
  VL_OPER_EVENT h{};
  GetSystemTimeAsFileTime(&h.TimeStamp);
  h.uGroup = group;
  h.uType = type;
  h.SessionID = -1;
  for (ULONG handle : Handles()) {
    auto it = m_operations.find(handle);
    if (it == m_operations.end()) continue;
    vl::ComPtr<IUnknown> op(it->second.Params.Operation);
    NotifyClient(op.Get(), &h, 0, nullptr);
  }
  _vlScope.Trace(0, "All Notified");
}

void CVLMultiplexor::NotifyAllClientsConnnectDisconnect(LONG session, const VL_OPER_EVENT* vendorHeader,
                                                        const GUID& reader, ULONG type, ULONG readerCount) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyAllClientsConnnectDisconnect");
  if (m_operations.empty()) {
    _vlScope.Trace(0, "No clients");
    return;
  }
  const ULONG resolved = ResolveSession(session);
  VL_OPER_EVENT h{};
  h.VendorUID = vendorHeader->VendorUID;
  GetSystemTimeAsFileTime(&h.TimeStamp);
  h.uGroup = EVGROUP_DEVICEMGR;
  h.SessionID = static_cast<LONG>(resolved);
  h.DevUID = reader;
  for (ULONG handle : Handles()) {
    auto it = m_operations.find(handle);
    if (it == m_operations.end()) continue;
    Params& rec = it->second.Params;
    if (!rec.Subscribed || rec.SessionID != resolved) continue;
    vl::ComPtr<IUnknown> op(rec.Operation);
    std::vector<ULONG> types;
    if (rec.SubscribeUID == reader) {
      types.push_back(type);
    } else if (rec.SubscribeUID == GUID{}) {
      if (type == AD_DMEVENT_DEVICE_CONNECTED) {
        if (!rec.ReaderPresent) {
          types.push_back(AD_DMEVENT_DEVICE_CONNECTED);
          rec.ReaderPresent = TRUE;
        }
        types.push_back(AD_DMEVENT_ANY_DEVICE_CONNECTED);
      } else if (type == AD_DMEVENT_DEVICE_DISCONNECTED || type == AD_DMEVENT_DEVICE_NOT_OPERATIONAL) {
        if (readerCount == 0 && rec.ReaderPresent) {
          types.push_back(type);
          rec.ReaderPresent = FALSE;
        }
        types.push_back(AD_DMEVENT_ANY_DEVICE_DISCONNECTED);
      }
    }
    for (ULONG t : types) {
      h.uType = t;
      if (SUCCEEDED(NotifyClient(op.Get(), &h, 0, nullptr))) continue;
      EraseOperation(handle);
      _vlScope.Trace(0, "Bad Client, deleted from container");
      break;
    }
  }
  _vlScope.Trace(0, "All Notified");
}

void CVLMultiplexor::InternalSetDeviceLED(const GUID& reader) {
  VL_TRACE_SCOPE("CVLMultiplexor::InternalSetDeviceLED");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    const ULONG session = static_cast<ULONG>(vlcore::GetActiveConsoleSessionId());
    std::vector<GUID> readers;
    if (reader == GUID{}) {
      vl::ComPtr<IEnumGUID> e;
      EnumerateDevices(session, e.GetAddressOf());
      GUID g;
      ULONG fetched = 0;
      while (e && e->Next(1, &g, &fetched) == S_OK && fetched == 1) readers.push_back(g);
    } else {
      readers.push_back(reader);
    }
    for (const GUID& r : readers) {
      vl::ComPtr<IUnknown> dev;
      if (FAILED(GetDevice(session, &r, dev.GetAddressOf())) || !dev) continue;
      vl::ComPtr<IADDeviceLEDControl> led;
      if (FAILED(dev->QueryInterface(IID_PPV_ARGS(&led))) || !led) continue;
      Params candidate;
      candidate.adClientLevel = 3;
      candidate.SessionID = session;
      bool found = false;
      for (const auto& [h, rec] : m_operations) {
        const Params& p = rec.Params;
        if (!p.Subscribed || !Params::Compare(p, candidate)) continue;
        if (!(p.SubscribeUID == GUID{}) && !(p.SubscribeUID == r)) continue;
        candidate = p;
        found = true;
      }
      VLCHECK_RET(led->SetLEDStatus(found ? candidate.LEDStatus : 0));
    }
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
}

HRESULT CVLMultiplexor::SetDeviceLED(ULONG handle, LONG status) {
  VL_TRACE_SCOPE("CVLMultiplexor::SetDeviceLED");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(this);
    _vlScope.Trace(0, "oper: 0x%x, new LED status: %d", handle, static_cast<int>(status));
    if (!CallerMayUse(handle, "SetDeviceLED")) return kNotFound;
    auto it = m_operations.find(handle);
    if (it == m_operations.end()) return kNotFound;
    Params& rec = it->second.Params;
    if (rec.LEDStatus == status) {
      _vlScope.Trace(0, "status is the same as current, ignoring");
      return S_OK;
    }
    rec.LEDStatus = status;
    if (rec.Subscribed) {
      GUID reader = rec.SubscribeUID;
      InternalSetDeviceLED(reader);
    } else {
      _vlScope.Trace(0, "operation is not subscribed, ignoring");
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLMultiplexor::SetTestDesktop(ULONG threadId, LONG result, ULONG processId) {
  VL_TRACE_SCOPE("CVLMultiplexor::SetTestDesktop");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vldev::SyncDataExchange().SetData(threadId, result, processId, vl::sec::CurrentCaller());
    return S_OK;
  });
  return FAILED(hr) ? E_UNEXPECTED : S_OK;
}
