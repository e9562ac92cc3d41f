/*
 * Keeps the multiplexor's per-operation records and runs the input-desktop question.
 * CVLSubscribeParams copies take their own reference on the operation and share the token. Compare
 * ranks two records for one reader event by level, then by reader GUID. GetData files an entry
 * under the asking thread and sends an event to the asked operation's callback. It then blocks
 * until SetData fills and signals that entry, the wait times out, or Clear drops it.
 * CInputDesktopInfo sits in front of GetData and caches, per logon, whether the answer allowed
 * access, together with the active process id.
 */
#include "operationrecords.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/clock.h"

namespace vldev {

namespace {

// Rank of a level in the order 1, 4, 2, 5, 3 (higher is better); 0 for 3 and unknown
// values, which rank above nothing.
int Rank(ULONG level) {
  // Example: level 1 ranks 4 and level 5 ranks 1, so a level-1 record beats a level-5 one. A
  // level-3 record ranks 0 and so never wins against a different level.
  switch (level) {
    case 1: return 4;
    case 4: return 3;
    case 2: return 2;
    case 5: return 1;
    default: return 0;
  }
}

}  // namespace

// ---- CVLSubscribeParams ----

CVLSubscribeParams::CVLSubscribeParams() = default;

// The base is default-built first, so CopyFrom sees a null Operation and releases nothing.
CVLSubscribeParams::CVLSubscribeParams(const CVLSubscribeParams& other) : ::CVLSubscribeParams() {
  CopyFrom(other);
}

CVLSubscribeParams& CVLSubscribeParams::operator=(const CVLSubscribeParams& other) {
  // The self check keeps a self-assignment from doing needless AddRef/Release work on its own
  // operation.
  if (this != &other) CopyFrom(other);
  return *this;
}

// Reset releases the record's one reference on the operation.
CVLSubscribeParams::~CVLSubscribeParams() { Reset(); }

void CVLSubscribeParams::Reset() {
  adClientLevel = 0;
  ProcessID = 0;
  SubscribeUID = GUID{};
  VendorUID = GUID{};
  // Operation is nulled before Release, so anything Release sets off sees no dangling pointer in
  // this record.
  if (IUnknown* op = std::exchange(Operation, nullptr)) op->Release();
  Subscribed = FALSE;
  SessionID = 0;
  Token.reset();
  ReaderPresent = FALSE;
  LEDStatus = 0;
}

void CVLSubscribeParams::CopyFrom(const CVLSubscribeParams& other) {
  // AddRef comes before the old reference is released. When both records hold the same operation,
  // its count therefore never passes through zero.
  if (other.Operation) other.Operation->AddRef();
  IUnknown* old = std::exchange(Operation, other.Operation);
  // Copies the OP_PARAMS_SUBSCRIBE slice (level, process, reader wanted); the fields below are
  // copied one by one.
  static_cast<OP_PARAMS_SUBSCRIBE&>(*this) = static_cast<const OP_PARAMS_SUBSCRIBE&>(other);
  VendorUID = other.VendorUID;
  Subscribed = other.Subscribed;
  SessionID = other.SessionID;
  Token = other.Token;
  ReaderPresent = other.ReaderPresent;
  LEDStatus = other.LEDStatus;
  if (old) old->Release();
}

bool CVLSubscribeParams::IsEqual(const CVLSubscribeParams& other) const {
  if (SessionID != other.SessionID || adClientLevel != other.adClientLevel) return false;
  if (!(SubscribeUID == other.SubscribeUID)) return false;
  // The process only matters at level 2. At other levels, two records from different processes
  // with the same session, level and reader count as equal.
  return adClientLevel != 2 || ProcessID == other.ProcessID;
}

bool CVLSubscribeParams::Compare(const CVLSubscribeParams& record, const CVLSubscribeParams& candidate) {
  if (record.SessionID != candidate.SessionID) return false;
  if (record.adClientLevel != candidate.adClientLevel) {
    int r = Rank(record.adClientLevel);
    // When the levels differ, only the rank decides. A record whose rank is 0 never ranks above
    // anything.
    return r > 0 && r > Rank(candidate.adClientLevel);
  }
  // At the same level, a record wanting any reader (null GUID) loses to one naming a reader. Two
  // null GUIDs also give true, since the candidate is tested first.
  if (candidate.SubscribeUID == GUID{}) return true;
  if (record.SubscribeUID == GUID{}) return false;
  const auto* a = reinterpret_cast<const unsigned char*>(&record.SubscribeUID);
  const auto* b = reinterpret_cast<const unsigned char*>(&candidate.SubscribeUID);
  // Byte-wise GUID order: the record ranks above when its first differing byte is larger. Equal
  // GUIDs give false.
  for (size_t i = 0; i < sizeof(GUID); ++i)
    if (a[i] != b[i]) return b[i] < a[i];
  return false;
}

LogonId LogonIdOf(const CVLSubscribeParams& record) {
  if (!record.Token) return {0, 0};
  // The +1 keeps a real token with uid 0, giving {session, 1}, apart from the no-token id {0, 0}.
  return {record.Token->sessionId, static_cast<uint64_t>(record.Token->uid) + 1};
}

// ---- CVLSyncDataExchange ----

CVLSyncDataExchange& SyncDataExchange() {
  static CVLSyncDataExchange exchange;
  return exchange;
}

HRESULT CVLSyncDataExchange::GetData(ULONG timeoutMs, const CVLSubscribeParams* asked, const COperationStore& store,
                                     ULONG* processId) {
  VL_TRACE_SCOPE("CVLSyncDataExchange::GetData");
  if (processId) *processId = 0;
  if (!asked) return E_INVALIDARG;
  const ULONG threadId = GetCurrentThreadId();
  // The entry is filed before the event is sent, so an answer arriving during OnEvent already
  // finds it.
  auto entry = std::make_shared<Entry>();
  if (asked->Token) {
    entry->hasUser = true;
    entry->user = asked->Token->user;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries[threadId] = entry;
  }
  // Erases only this call's own entry; a newer entry filed under the same thread id is left alone.
  auto drop = [&] {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_entries.find(threadId);
    if (it != m_entries.end() && it->second == entry) m_entries.erase(it);
  };

  // The question: the asking thread, then the processes of the level-2 subscriptions.
  std::vector<ULONG> pids;
  for (const auto& [handle, rec] : store)
    if (rec.Params.Subscribed && rec.Params.adClientLevel == 2 && rec.Params.ProcessID != 0)
      pids.push_back(rec.Params.ProcessID);
  // Sorted pids are packed as 4 little-endian bytes each. Example: pid 0x1234 gives 34 12 00 00.
  std::sort(pids.begin(), pids.end());
  std::vector<BYTE> list(pids.size() * 4);
  for (size_t i = 0; i < pids.size(); ++i)
    for (int b = 0; b < 4; ++b) list[i * 4 + b] = static_cast<BYTE>(pids[i] >> (8 * b));

  VL_OPER_EVENT header{};
  GetSystemTimeAsFileTime(&header.TimeStamp);
  header.uGroup = EVGROUP_OPSTATUS;
  header.uType = 500;
  VL_EVPARAM params[2];
  params[0].EvParamID = 0;
  params[0].EvValue.SetULong(threadId);
  ULONG count = 1;
  // The pid blob is sent only when some level-2 subscription exists; otherwise the event carries
  // the thread id alone.
  if (!pids.empty()) {
    params[1].EvParamID = 0;
    params[1].EvValue.SetBlob(static_cast<DWORD>(list.size()), list.data());
    count = 2;
  }
  _vlScope.Trace(0, "ThreadID %d, Oper priority %d, PID %d", static_cast<int>(threadId),
                 static_cast<int>(asked->adClientLevel), static_cast<int>(asked->ProcessID));

  // No operation to ask: the delivery fails with E_POINTER and the entry is dropped below.
  HRESULT hr = E_POINTER;
  if (asked->Operation) {
    hr = vl::Guard([&]() -> HRESULT {
      vl::ComPtr<IVLDataCallback> cb;
      VLCHECK_RET(asked->Operation->QueryInterface(IID_PPV_ARGS(&cb)));
      return cb->OnEvent(&header, count, params);
    });
  }
  if (FAILED(hr)) {
    _vlScope.Trace(0, "Failed notify client...");
    drop();
    return hr;
  }

  // A timeout still falls through: the entry is taken out of the map under the lock, and its
  // result stays 0, giving S_FALSE.
  DWORD wait = vl::WaitForSingleObject(&entry->event, timeoutMs);
  _vlScope.Trace(0, "Data returns with error %d", static_cast<int>(wait == WAIT_OBJECT_0 ? 0 : 258));

  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_entries.find(threadId);
  // Clear swapped the map out, so there is no answer to read.
  if (it == m_entries.end() || it->second != entry) {
    _vlScope.Trace(0, "Cannot find data in the map.");
    return S_FALSE;
  }
  if (processId) *processId = entry->processId;
  // The entry is erased here, not in SetData, so a late SetData after this finds nothing.
  hr = entry->result != 0 ? S_OK : S_FALSE;
  m_entries.erase(it);
  return hr;
}

void CVLSyncDataExchange::SetData(ULONG threadId, LONG result, ULONG processId, const vl::sec::TokenPtr& caller) {
  VL_TRACE_SCOPE("CVLSyncDataExchange::SetData");
  _vlScope.Trace(0, "ThreadID %d, Res %d, PID %d", static_cast<int>(threadId), static_cast<int>(result),
                 static_cast<int>(processId));
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_entries.find(threadId);
  // Only a non-system caller token is checked; it must match the entry's user. An entry without a
  // user can be answered only by the system account or a call without a caller.
  if (it != m_entries.end() && caller && !caller->IsSystem() &&
      !(it->second->hasUser && caller->user == it->second->user)) {
    _vlScope.Trace(0, "Answer from another user, ignored");
    it = m_entries.end();
  }
  if (it == m_entries.end()) {
    _vlScope.Trace(0, "Cannot find data!!!");
    return;
  }
  // Fills the entry and signals it but leaves it in the map; GetData reads and erases it.
  it->second->result = result;
  it->second->processId = processId;
  it->second->event.Set();
}

void CVLSyncDataExchange::Clear() {
  VL_TRACE_SCOPE("CVLSyncDataExchange::Clear");
  // The local map is declared before the guard, so it is destroyed after the lock is released and
  // the entries' last references drop outside it.
  std::map<ULONG, std::shared_ptr<Entry>> entries;
  std::lock_guard<std::mutex> g(m_lock);
  entries.swap(m_entries);
  for (auto& [id, entry] : entries) entry->event.Set();
}

// ---- CInputDesktopInfo ----

HRESULT CInputDesktopInfo::GetActivePID(ULONG, const CVLSubscribeParams& asked, const COperationStore& store,
                                        ULONG* processId) {
  *processId = 0;
  // The session argument is unused; the question goes to the module's one exchange.
  return SyncDataExchange().GetData(m_timeoutMs, &asked, store, processId);
}

ULONG CInputDesktopInfo::GetActivePID2(ULONG session, const CVLSubscribeParams& record,
                                       const COperationStore& store) {
  // Once any question has produced a non-zero pid, that pid is reused for every logon.
  if (m_activePid != 0) return m_activePid;
  LogonId logon = LogonIdOf(record);
  if (m_access.find(logon) == m_access.end()) {
    HRESULT hr = GetActivePID(session, record, store, &m_activePid);
    // Only a real answer, timeout or Clear is remembered. A failed delivery is not stored, so the
    // next call asks again.
    if (hr == S_OK || hr == S_FALSE) m_access[logon] = hr == S_OK;
  }
  return m_activePid;
}

BOOL CInputDesktopInfo::IsAccessAllowed(ULONG session, const CVLSubscribeParams& record,
                                        const COperationStore& store) {
  LogonId logon = LogonIdOf(record);
  auto it = m_access.find(logon);
  // A cached answer avoids a second question for the same logon.
  if (it != m_access.end()) return it->second;
  HRESULT hr = GetActivePID(session, record, store, &m_activePid);
  // Access needs an answer with a non-zero result; a timeout or a result of 0 denies it and is
  // cached as such.
  BOOL allowed = hr == S_OK;
  if (hr == S_OK || hr == S_FALSE) m_access[logon] = static_cast<BOOLEAN>(allowed);
  return allowed;
}

}  // namespace vldev
