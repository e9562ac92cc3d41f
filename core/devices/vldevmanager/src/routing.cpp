// Event routing: the subscription flows, reader arrival and removal to the operations that
// care, reader events to the one active client, status events, the reader LED, the
// input-desktop answer.
#include "routing.h"

#include <cstring>
#include <utility>
#include <vector>

#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vlcommon/wtsnotify.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"

namespace vldev {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// Sample types of a secure reader's reports.
constexpr int32_t kReportIdentified = 7;
constexpr int32_t kReportFailed = 10;

// A secure reader's report (an encoded sample of an identification result or of the
// enrolment's progress) carries no image: a vendor's image conversion would replace it
// with an empty image and the operation would lose the report.
bool IsSecureReport(const CRYPTOAPI_BLOB& blob) {
  CVLFPSample sample;
  if (FAILED(sample.Decode(&blob))) return false;
  return sample.SampleType >= kReportIdentified && sample.SampleType <= kReportFailed;
}

ULONG ResolveSession(LONG session) {
  return session == -1 ? static_cast<ULONG>(vlcore::GetActiveConsoleSessionId()) : static_cast<ULONG>(session);
}

}  // namespace

// ---- the cached choices ----

std::optional<ULONG> CVLEventRouting::CachedChoice(const GUID& reader, uint64_t now) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto c = m_activeClients.find(reader);
  if (c == m_activeClients.end()) return std::nullopt;
  if (now - c->second.tick >= m_timings.activeClientCacheMs) {
    m_activeClients.erase(c);
    return std::nullopt;
  }
  c->second.tick = now;
  return c->second.handle;
}

void CVLEventRouting::CacheChoice(const GUID& reader, ULONG handle, uint64_t now) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_activeClients[reader] = CacheEntry{handle, now};
}

void CVLEventRouting::ForgetReader(const GUID& reader) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_activeClients.erase(reader);
}

void CVLEventRouting::ForgetHandle(ULONG handle) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_activeClients.begin(); it != m_activeClients.end();)
    it = it->second.handle == handle ? m_activeClients.erase(it) : std::next(it);
}

void CVLEventRouting::Shutdown(COperationStore& out) {
  CVLOperationStore::Hold hold = m_store.Lock();
  NotifyAllClients(EVGROUP_DEVICEMGR, AD_DMEVENT_DEVICE_DISCONNECTED);
  NotifyAllClients(EVGROUP_OPSTATUS, AD_OPEVENT_SHUTDOWN);
  m_store.TakeAll(out);
  std::lock_guard<std::mutex> lock(m_lock);
  m_activeClients.clear();
}

// ---- IVLOperationStorage ----

HRESULT CVLEventRouting::InternalDeleteOperation(ULONG handle) {
  if (!m_store.Contains(handle)) {
    Unsubscribe(handle);
    return S_FALSE;
  }
  m_store.BeginDelete(handle);
  Unsubscribe(handle);
  m_store.EndDelete(handle);
  if (!m_store.Contains(handle)) return S_FALSE;
  m_store.EraseOperation(handle);
  ForgetHandle(handle);
  return S_OK;
}

HRESULT CVLEventRouting::DeleteOperation(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::DeleteOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLOperationStore::Hold hold = m_store.Lock();
    if (!m_store.CallerMayUse(handle, "DeleteOperation")) return S_FALSE;
    return InternalDeleteOperation(handle);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLEventRouting::StartOperation(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::StartOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLOperationStore::Hold hold = m_store.Lock();
    if (!m_store.CallerMayUse(handle, "StartOperation")) return kNotFound;
    return Subscribe(handle);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLEventRouting::StopOperation(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::StopOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLOperationStore::Hold hold = m_store.Lock();
    if (!m_store.CallerMayUse(handle, "StopOperation")) return kNotFound;
    return Unsubscribe(handle);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// ---- Subscriptions ----

void CVLEventRouting::StartDevices(ULONG session) {
  VL_TRACE_SCOPE("CVLMultiplexor::StartDevices");
  m_readers.ControlCapture(session, true, _vlScope);
}

void CVLEventRouting::StopDevices(ULONG session) {
  VL_TRACE_SCOPE("CVLMultiplexor::StopDevices");
  if (m_store.AnySubscribed(session)) return;
  m_readers.ControlCapture(session, false, _vlScope);
}

HRESULT CVLEventRouting::Subscribe(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::Subscribe");
  _vlScope.Trace(0, "Starting acquisition on op handle 0x%X", handle);
  Params* live = m_store.Find(handle);
  if (!live) return kNotFound;
  HRESULT result = S_OK;
  if (live->Subscribed) {
    _vlScope.Trace(0, "Already subscribed!");
    result = S_FALSE;
  } else {
    Params candidate = *live;
    if (!m_store.IsSubscriptionAllowed(candidate)) return E_INVALIDARG;
    _vlScope.Trace(0, "Subscription allowed!");
    live = m_store.Find(handle);  // the check may have erased others
    if (!live) return kNotFound;
  }
  live->Subscribed = TRUE;
  const ULONG session = live->SessionID;
  const GUID reader = live->SubscribeUID;

  GUID vendor{};
  bool present = false;
  m_readers.WakeReaders(session, reader, &vendor, &present);
  _vlScope.Trace(0, "Added Client OK");
  live = m_store.Find(handle);
  if (!live) return kNotFound;
  live->ReaderPresent = present;
  Params snapshot = *live;

  VL_OPER_EVENT status = StatusHeader(vendor, EVGROUP_DEVICEMGR,
                                      present ? AD_DMEVENT_DEVICE_CONNECTED : AD_DMEVENT_DEVICE_DISCONNECTED,
                                      session, reader);
  NotifyOneClient(handle, snapshot, &status, 0, nullptr);
  _vlScope.Trace(0, "Sent Device status event=%s", present ? "CONNECTED" : "DISCONNECTED");
  if (!m_store.Contains(handle)) return kNotFound;  // the client is gone; the record too

  VL_OPER_EVENT accepted = status;
  accepted.uGroup = EVGROUP_OPSTATUS;
  accepted.uType = AD_OPEVENT_SUBSCRIPTION_ACCEPTED;
  NotifyOneClient(handle, snapshot, &accepted, 0, nullptr);
  if (!m_store.Contains(handle)) return kNotFound;

  InternalSetDeviceLED(reader);
  StartDevices(session);
  return result;
}

HRESULT CVLEventRouting::Unsubscribe(ULONG handle) {
  VL_TRACE_SCOPE("CVLMultiplexor::Unsubscribe");
  _vlScope.Trace(0, "Stopping acquisition on op handle 0x%X", handle);
  Params* rec = m_store.Find(handle);
  if (!rec) return kNotFound;
  rec->Subscribed = FALSE;
  const ULONG session = rec->SessionID;
  const GUID reader = rec->SubscribeUID;
  Params snapshot = *rec;
  VL_OPER_EVENT ended = StatusHeader(GUID{}, EVGROUP_OPSTATUS, AD_OPEVENT_SUBSCRIPTION_ENDED, session, reader);
  NotifyOneClient(handle, snapshot, &ended, 0, nullptr);
  InternalSetDeviceLED(reader);
  StopDevices(session);
  return S_OK;
}

// ---- vendor events ----

HRESULT CVLEventRouting::VendorEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLMultiplexor::VendorEvent");
  if (!header) return E_INVALIDARG;
  if (count && !params) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLOperationStore::Hold hold = m_store.Lock();
    _vlScope.Trace(0, "uGroup=%d uType=%d", static_cast<int>(header->uGroup), static_cast<int>(header->uType));
    if (header->uGroup == EVGROUP_DEVICEMGR) {
      ULONG readers = 0;
      m_readers.GetDeviceCount(static_cast<ULONG>(header->SessionID), &readers);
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

bool CVLEventRouting::FindActiveClient(LONG session, const GUID& reader, ULONG* handle, Params& out) {
  VL_TRACE_SCOPE("CVLMultiplexor::FindActiveClient");
  if (m_store.Empty()) return false;
  const ULONG resolved = ResolveSession(session);
  const uint64_t now = vl::CurrentClock().TickCount64();
  if (std::optional<ULONG> cached = CachedChoice(reader, now)) {
    if (*cached == 0) return false;
    const Params* rec = m_store.Find(*cached);
    // A cached choice counts only within the event's session.
    if (rec && rec->Subscribed && rec->SessionID == resolved) {
      *handle = *cached;
      out = *rec;
      return true;
    }
    ForgetReader(reader);
  }
  return InternalFindActiveClient(resolved, reader, handle, out);
}

bool CVLEventRouting::InternalFindActiveClient(ULONG session, const GUID& reader, ULONG* handle, Params& out) {
  VL_TRACE_SCOPE("CVLMultiplexor::InternalFindActiveClient");
  CInputDesktopInfo desktop(m_timings.desktopAnswerMs);
  Params candidate;
  candidate.adClientLevel = 3;
  candidate.SessionID = session;
  ULONG chosen = 0;
  _vlScope.Trace(0, "Send to session %d", static_cast<int>(session));
  for (ULONG h : m_store.Handles()) {
    const Params* rec = m_store.Find(h);
    if (!rec) continue;
    _vlScope.Trace(0, "Trying operation with PID: 0x%08x", rec->ProcessID);
    if (!rec->Subscribed || !Params::Compare(*rec, candidate)) continue;
    _vlScope.Trace(0, "it->second > Oper");
    if (!(rec->SubscribeUID == GUID{}) && !(rec->SubscribeUID == reader)) continue;
    if (rec->adClientLevel == 2) {
      _vlScope.Trace(0, "it->second.Params.adClientLevel != eStdPriority");
      Params asked = *rec;  // a copy: the store may change while the question is out
      if (desktop.GetActivePID2(session, asked, m_store.Records()) != asked.ProcessID) continue;
      if (!m_store.Contains(h)) continue;
    }
    candidate = *m_store.Find(h);
    chosen = h;
  }
  if (chosen && candidate.adClientLevel != 1 && !desktop.IsAccessAllowed(session, candidate, m_store.Records())) {
    _vlScope.Trace(0, "User cannot access input desktop!!!!!");
    chosen = 0;
  }
  CacheChoice(reader, chosen, vl::CurrentClock().TickCount64());
  if (!chosen) return false;
  _vlScope.Trace(0, "Found client with priority %d", static_cast<int>(candidate.adClientLevel));
  *handle = chosen;
  out = candidate;
  return true;
}

HRESULT CVLEventRouting::NotifyClient(IUnknown* operation, const VL_OPER_EVENT* header, ULONG count,
                                      const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyClient");
  return vl::Guard([&]() -> HRESULT {
    if (!operation) return E_POINTER;
    vl::ComPtr<IVLDataCallback> cb;
    if (FAILED(operation->QueryInterface(IID_PPV_ARGS(&cb))) || !cb) return E_POINTER;
    if (header->uGroup == EVGROUP_DEVICE && header->uType == AD_FPEVENT_FINGERPRINT_TRANSFERRED && params &&
        count > 0 && params[0].EvValue.VarType == VLVAR_BLOB && params[0].EvValue.blob.cbData > 0 &&
        !IsSecureReport(CRYPTOAPI_BLOB{params[0].EvValue.blob.cbData, params[0].EvValue.blob.pbData})) {
      ULONG cbSample = 0;
      BYTE* sample = nullptr;
      HRESULT c = m_readers.ConvertImage(&header->VendorUID, params[0].EvValue.blob.cbData,
                                         params[0].EvValue.blob.pbData, &cbSample, &sample);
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

void CVLEventRouting::NotifyOneClient(ULONG handle, const Params& params, const VL_OPER_EVENT* header, ULONG count,
                                      const VL_EVPARAM* evParams) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyOneClient");
  HRESULT r = NotifyClient(params.Operation, header, count, evParams);
  if (SUCCEEDED(r)) return;
  _vlScope.TraceResult("Delivery failed", r);
  if (m_store.Deleting(handle)) return;  // the deletion in progress erases it
  InternalDeleteOperation(handle);
}

void CVLEventRouting::NotifyAllClients(ULONG group, ULONG type) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyAllClients");
  if (m_store.Empty()) {
    _vlScope.Trace(0, "No clients");
    return;
  }
  VL_OPER_EVENT h{};
  GetSystemTimeAsFileTime(&h.TimeStamp);
  h.uGroup = group;
  h.uType = type;
  h.SessionID = -1;
  for (ULONG handle : m_store.Handles()) {
    const Params* rec = m_store.Find(handle);
    if (!rec) continue;
    vl::ComPtr<IUnknown> op(rec->Operation);
    NotifyClient(op.Get(), &h, 0, nullptr);
  }
  _vlScope.Trace(0, "All Notified");
}

void CVLEventRouting::NotifyAllClientsConnnectDisconnect(LONG session, const VL_OPER_EVENT* vendorHeader,
                                                         const GUID& reader, ULONG type, ULONG readerCount) {
  VL_TRACE_SCOPE("CVLMultiplexor::NotifyAllClientsConnnectDisconnect");
  if (m_store.Empty()) {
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
  for (ULONG handle : m_store.Handles()) {
    Params* found = m_store.Find(handle);
    if (!found) continue;
    Params& rec = *found;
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
      m_store.EraseOperation(handle);
      _vlScope.Trace(0, "Bad Client, deleted from container");
      break;
    }
  }
  _vlScope.Trace(0, "All Notified");
}

void CVLEventRouting::InternalSetDeviceLED(const GUID& reader) {
  VL_TRACE_SCOPE("CVLMultiplexor::InternalSetDeviceLED");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    const ULONG session = static_cast<ULONG>(vlcore::GetActiveConsoleSessionId());
    std::vector<GUID> readers;
    if (reader == GUID{}) {
      vl::ComPtr<IEnumGUID> e;
      m_readers.EnumerateDevices(session, e.GetAddressOf());
      GUID g;
      ULONG fetched = 0;
      while (e && e->Next(1, &g, &fetched) == S_OK && fetched == 1) readers.push_back(g);
    } else {
      readers.push_back(reader);
    }
    for (const GUID& r : readers) {
      vl::ComPtr<IUnknown> dev;
      if (FAILED(m_readers.GetDevice(session, &r, dev.GetAddressOf())) || !dev) continue;
      vl::ComPtr<IADDeviceLEDControl> led;
      if (FAILED(dev->QueryInterface(IID_PPV_ARGS(&led))) || !led) continue;
      Params candidate;
      candidate.adClientLevel = 3;
      candidate.SessionID = session;
      bool found = false;
      for (const auto& [h, rec] : m_store.Records()) {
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

HRESULT CVLEventRouting::SetDeviceLED(ULONG handle, LONG status) {
  VL_TRACE_SCOPE("CVLMultiplexor::SetDeviceLED");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLOperationStore::Hold hold = m_store.Lock();
    _vlScope.Trace(0, "oper: 0x%x, new LED status: %d", handle, static_cast<int>(status));
    if (!m_store.CallerMayUse(handle, "SetDeviceLED")) return kNotFound;
    Params* rec = m_store.Find(handle);
    if (!rec) return kNotFound;
    if (rec->LEDStatus == status) {
      _vlScope.Trace(0, "status is the same as current, ignoring");
      return S_OK;
    }
    rec->LEDStatus = status;
    if (rec->Subscribed) {
      GUID reader = rec->SubscribeUID;
      InternalSetDeviceLED(reader);
    } else {
      _vlScope.Trace(0, "operation is not subscribed, ignoring");
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLEventRouting::SetTestDesktop(ULONG threadId, LONG result, ULONG processId) {
  VL_TRACE_SCOPE("CVLMultiplexor::SetTestDesktop");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    SyncDataExchange().SetData(threadId, result, processId, vl::sec::CurrentCaller());
    return S_OK;
  });
  return FAILED(hr) ? E_UNEXPECTED : S_OK;
}

}  // namespace vldev
