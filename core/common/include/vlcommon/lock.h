// CSimpleLockObject: the recursive lock that workers, FIFOs and managers derive from,
// and CSimpleLockScope, the scope object that takes it.
#pragma once
#include <atomic>

#include "vlplatform/sync.h"
#include "vlplatform/types.h"

class CSimpleLockObject {
 public:
  CSimpleLockObject() = default;
  virtual ~CSimpleLockObject() { Term(); }
  CSimpleLockObject(const CSimpleLockObject&) = delete;
  CSimpleLockObject& operator=(const CSimpleLockObject&) = delete;

  // The section exists from construction, so a lock taken before Init or after Term is
  // still sound; Init and Term keep their contract (Term acts once).
  HRESULT Init() {
    m_term.store(false);
    return S_OK;
  }
  void Term() { m_term.store(true); }

  void Lock() { m_cs.Enter(); }
  void Unlock() { m_cs.Leave(); }
  vl::CriticalSection& Section() { return m_cs; }

 private:
  vl::CriticalSection m_cs;
  std::atomic<bool> m_term{false};
};

// Enters the lock at construction; Enter/Leave may be repeated and the destructor
// leaves as many times as it entered.
class CSimpleLockScope {
 public:
  explicit CSimpleLockScope(CSimpleLockObject& obj) : m_scope(obj.Section()) {}
  explicit CSimpleLockScope(CSimpleLockObject* obj) : m_scope(obj->Section()) {}
  void Enter() { m_scope.Enter(); }
  void Leave() { m_scope.Leave(); }

 private:
  vl::ScopeLock m_scope;
};
