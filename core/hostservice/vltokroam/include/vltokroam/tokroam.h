// Server synchronisation of a token's records: a domain user's token data lives on the
// authentication server and, as a cache, in the user's local data items.
//
// Every server call goes through the user's server object (the host's
// IvlhostprocConnections2::GetServerByUserName): IVLServerCredentials Save (entry 7, the
// record map blob as its list) and FetchRecords (entry 10), IVLServerTokenManager
// DeleteTokenEx (entry 12). Users are SID strings, always passed with VL_USER_NAME_SID.
//
// The record-name blob: the UTF-16LE bytes of the name prefix when it is not empty, else
// of the record name, and a two-byte zero.
//
// Where this differs from the plain algorithm, for safety:
// - the caller's impersonation for a store or a deletion is reverted on every path, and
//   the thread's own impersonation token (if any) is put back;
// - a store whose user credentials cannot be built from a non-empty payload fails with
//   that result and sends nothing (an empty payload sends empty credentials);
// - a refresh in prefix mode stores only the server's entries whose names begin with the
//   prefix, and with neither a record name nor a prefix it is refused (E_INVALIDARG)
//   rather than wiping every item of the user;
// - local item names are compared with a prefix without regard to case, as the user
//   store names its items.
//
// CVLServerSync refreshes the local items of the users queued to it on a work item, one
// at a time: its pending list is shared by the object and its work item, so destroying
// it while a worker is still busy (after both bounded waits, kWaitMs) frees nothing the
// worker uses; such a worker finishes its current user and takes no further one.
#pragma once
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/threads.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/clock.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// storeTokenOnServer's answer for a local user (a success: callers test with < 0).
constexpr HRESULT VL_TOKROAM_LOCAL_USER = 3;

// The record-name blob.
void VlRecordNameBlob(const WCHAR* recordName, const WCHAR* prefix, CHeapBlob& out);

// Deletes every item whose name begins with prefix (an empty prefix: every item); a
// failing deletion is traced and the rest go on. S_OK; S_FALSE when the store hands out no
// enumerator; the enumeration's failure.
HRESULT removeMultipleLocalUserData(const WCHAR* prefix, IVLUserData2* data, bool quiet);

// Stores data (a record map blob) on the user's server: the server's result; 3 for a
// local user (nothing sent). Raises the host's creation error and the impersonation's.
HRESULT storeTokenOnServer(const GUID& serverTokenId, const WCHAR* user, const CRYPTOAPI_BLOB& data,
                           const CRYPTOAPI_BLOB& purePayload);

// Deletes the records of the record-name blob from the server: S_OK or the failure;
// E_NOINTERFACE without a server object or its token manager.
HRESULT deleteRecordFromServer(const GUID& serverTokenId, const WCHAR* user, const CRYPTOAPI_BLOB& recordNames,
                               const CRYPTOAPI_BLOB& purePayload, IUnknown* server, const FILETIME& serverTime);

// Refreshes the local items from the server: S_OK, 1 (nothing on the server, or no
// server), or the failure. Mode 2 asks by time stamp first and by name when that fails.
// out (may be null) receives the server's payload.
HRESULT updateLocalCache(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* user,
                         const CVLNameResult* names, CComBlob* out, const WCHAR* prefix);
HRESULT updateLocalCache2(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* prefix,
                          const WCHAR* user, IVLServerCredentials* credentials, CComBlob* out);
HRESULT updateLocalCache3(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* prefix,
                          const WCHAR* user, IVLServerCredentials* credentials, CComBlob* out);

class CVLServerSync {
 public:
  // Each of the destructor's two waits for a running worker.
  static inline std::atomic<DWORD> kWaitMs{10000};

  CVLServerSync(const GUID& serverTokenId, DWORD refreshMode, const WCHAR* recordName, const WCHAR* prefix);
  ~CVLServerSync();
  CVLServerSync(const CVLServerSync&) = delete;
  CVLServerSync& operator=(const CVLServerSync&) = delete;

  // Queues the user; a worker starts when none runs (a failure to start is not reported:
  // the next add tries again).
  void add(const WCHAR* sid);
  // Whether no worker runs, and the shared state (expired once no worker holds it):
  // for tests.
  bool IsIdle() { return m_queue.IsIdle(); }
  std::weak_ptr<const void> Watch() const { return m_state; }

  struct State {
    std::mutex lock;
    std::u16string prefix;
    std::deque<std::u16string> pending;
    std::u16string recordName;
    GUID serverTokenId{};
    DWORD refreshMode = 1;
    bool running = false;  // under lock: a worker will take what is pending
    std::atomic<bool> abandoned{false};
    void UserWorkItemCallback();
  };

 private:
  std::shared_ptr<State> m_state;
  CVLUserWorkItemQueue<State> m_queue;
};
