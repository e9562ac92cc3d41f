// The multiplexor's operation records and the input-desktop question.
//
// vldev::CVLSubscribeParams is one stored operation: the client's subscription record
// and what the multiplexor keeps with it. Copies share the token (tokens are immutable)
// and take their own reference on the operation.
//
// CVLSyncDataExchange pairs an input-desktop question with its answer by the asking
// thread's id; there is one per module. An entry is shared between the waiter and the
// map, so Clear can signal and drop it while its thread still waits. An entry keeps the
// user of the asked operation: only that user (or the system account, or a call without
// a caller) can answer it; any other answer is treated like one that finds no entry.
//
// CInputDesktopInfo asks at most once per logon ({session, uid}) during one choice of
// the active client and remembers the answers for that choice.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "vlcommon/datacallback.h"
#include "vlplatform/comptr.h"
#include "vlplatform/security.h"
#include "vlplatform/sync.h"
#include "vlplatform/threadpool.h"
#include "vlplatform/token.h"

namespace vldev {

class CVLSubscribeParams : public ::CVLSubscribeParams {
 public:
  GUID VendorUID{};
  IUnknown* Operation = nullptr;  // one reference
  BOOLEAN Subscribed = FALSE;
  ULONG SessionID = 0;
  vl::sec::TokenPtr Token;         // the creating caller's token; null for calls from inside the host
  BOOLEAN ReaderPresent = FALSE;
  LONG LEDStatus = 0;

  CVLSubscribeParams();
  CVLSubscribeParams(const CVLSubscribeParams& other);
  CVLSubscribeParams& operator=(const CVLSubscribeParams& other);
  ~CVLSubscribeParams() override;

  void Reset();
  void CopyFrom(const CVLSubscribeParams& other);
  // The same live subscription: session, level, reader wanted, and at level 2 the process.
  bool IsEqual(const CVLSubscribeParams& other) const;
  // True when record ranks above candidate for one reader event.
  static bool Compare(const CVLSubscribeParams& record, const CVLSubscribeParams& candidate);
};

struct COperationRecord {
  CVLSubscribeParams Params;
};
// Handle -> record, in ascending handle order.
using COperationStore = std::map<ULONG, COperationRecord>;

// The logon of a record: {session, uid + 1}; {0, 0} without a token.
using LogonId = std::pair<uint32_t, uint64_t>;
LogonId LogonIdOf(const CVLSubscribeParams& record);

class CVLSyncDataExchange {
 public:
  // Asks asked's operation and waits up to timeoutMs for the answer. S_OK (answer with a
  // non-zero result), S_FALSE (result 0, timeout, entry dropped by Clear), or the
  // delivery's failure. *processId: the answered process id, else 0.
  HRESULT GetData(ULONG timeoutMs, const CVLSubscribeParams* asked, const COperationStore& store,
                  ULONG* processId);
  // The answer for threadId, from caller (null: no caller token).
  void SetData(ULONG threadId, LONG result, ULONG processId, const vl::sec::TokenPtr& caller);
  // Signals every waiter and drops every entry.
  void Clear();

 private:
  struct Entry {
    LONG result = 0;
    ULONG processId = 0;
    bool hasUser = false;
    vl::sec::Sid user;
    vl::Event event{true, false};
  };
  std::mutex m_lock;
  std::map<ULONG, std::shared_ptr<Entry>> m_entries;
};

// The module's exchange.
CVLSyncDataExchange& SyncDataExchange();

class CInputDesktopInfo {
 public:
  explicit CInputDesktopInfo(ULONG answerTimeoutMs) : m_timeoutMs(answerTimeoutMs) {}
  HRESULT GetActivePID(ULONG session, const CVLSubscribeParams& asked, const COperationStore& store,
                       ULONG* processId);
  ULONG GetActivePID2(ULONG session, const CVLSubscribeParams& record, const COperationStore& store);
  BOOL IsAccessAllowed(ULONG session, const CVLSubscribeParams& record, const COperationStore& store);

 private:
  ULONG m_timeoutMs;
  ULONG m_activePid = 0;
  std::map<LogonId, BOOLEAN> m_access;
};

}  // namespace vldev
