// Implementing COM classes: reference-counted objects, aggregation with a controlling
// outer unknown, class factories (normal and singleton), the per-module object map and
// lock count behind DllGetClassObject and DllCanUnloadNow. See com.h for an example.
//
// Everything here is compiled into the module that uses it; the module state (object
// map, lock count) has hidden visibility, so each shared object keeps its own, while
// the class-object table and activation (com.h) are one per process.
//
// Objects:
//   ComObject<T>       a stand-alone object; its IUnknown is its own.
//   ComAggObject<T>    an aggregated object: it is the outer's inner, non-delegating
//                      IUnknown; the interfaces it hands out delegate QueryInterface,
//                      AddRef and Release to the controlling outer unknown.
//   ComObjectCached<T> a module-held object (class factories, singletons): locks the
//                      module only while references beyond the module's own exist.
// Each stand-alone or aggregated object holds one module lock for its lifetime.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <type_traits>

#include "vlplatform/com.h"
#include "vlplatform/comptr.h"

#define VL_MODULE_LOCAL __attribute__((visibility("hidden")))

namespace vl {

// ---- Module state (one per shared object) -------------------------------------------

struct ObjectMapEntry {
  const CLSID* clsid;
  HRESULT (*createFactory)(IUnknown** ppFactory);
  HRESULT (*updateRegistry)(bool bRegister);
  const char* className;
  IUnknown* factory;  // cached class object, created at first request
  ObjectMapEntry* next;
};

namespace detail {
VL_MODULE_LOCAL inline std::atomic<long> g_moduleLocks{0};
VL_MODULE_LOCAL inline ObjectMapEntry* g_objectMapHead = nullptr;
VL_MODULE_LOCAL inline ObjectMapEntry** g_objectMapTail = &g_objectMapHead;
VL_MODULE_LOCAL inline std::recursive_mutex& ModuleMutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace detail

VL_MODULE_LOCAL inline long ModuleLock() { return ++detail::g_moduleLocks; }
VL_MODULE_LOCAL inline long ModuleUnlock() { return --detail::g_moduleLocks; }
VL_MODULE_LOCAL inline long ModuleLockCount() { return detail::g_moduleLocks.load(); }
// The module's object map in declaration order.
VL_MODULE_LOCAL inline ObjectMapEntry* ObjectMap() { return detail::g_objectMapHead; }

struct ObjectMapAutoAdd {
  explicit ObjectMapAutoAdd(ObjectMapEntry* e) {
    *detail::g_objectMapTail = e;
    detail::g_objectMapTail = &e->next;
  }
};

// ---- Implementation base -------------------------------------------------------------

// State every implementation carries: the reference count, the controlling unknown when
// aggregated, and the object's critical section (Lock/Unlock, recursive).
class ComObjectRoot {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void Lock() { m_critsec.lock(); }
  void Unlock() { m_critsec.unlock(); }
  // For std::lock_guard and friends.
  void lock() { m_critsec.lock(); }
  void unlock() { m_critsec.unlock(); }
  // The controlling outer unknown while aggregated, else null.
  IUnknown* GetControllingUnknownOuter() const { return m_pOuterUnknown; }

 protected:
  ComObjectRoot() = default;
  ~ComObjectRoot() = default;
  std::atomic<long> m_dwRef{0};
  IUnknown* m_pOuterUnknown = nullptr;
  std::recursive_mutex m_critsec;

  template <class>
  friend class ComObject;
  template <class>
  friend class ComContainedObject;
  template <class>
  friend class ComAggObject;
  template <class>
  friend class ComObjectCached;
};

namespace detail {
template <class I>
concept HasBaseInterface = requires { typename I::VlBaseInterface; };

// True when iid names I or one of its declared base interfaces.
template <class I>
constexpr bool MatchesInterface(REFIID iid) {
  if (GuidEquals(iid, IidOf<I>())) return true;
  if constexpr (HasBaseInterface<I>) return MatchesInterface<typename I::VlBaseInterface>(iid);
  return false;
}

template <class T>
concept HasFallback = requires(T& t, const IID& iid, void** ppv) {
  { t.QueryInterfaceFallback(iid, ppv) } -> std::same_as<HRESULT>;
};
template <class T>
concept HasUpdateRegistry = requires(bool b) {
  { T::UpdateRegistry(b) } -> std::same_as<HRESULT>;
};
template <class T>
concept HasClassFactoryType = requires { typename T::ClassFactoryType; };

template <class T>
constexpr bool IsAggregatable() {
  if constexpr (requires { T::kAggregatable; })
    return T::kAggregatable;
  else
    return true;
}
}  // namespace detail

// Inside an interface declaration that derives from another interface: lets objects
// answer the base IID too.  struct IVLFoo2 : IVLFoo { VL_INTERFACE_ID(...);
// VL_INTERFACE_BASE(IVLFoo); ... };
#define VL_INTERFACE_BASE(base) using VlBaseInterface = base

// Derive implementations from ComClass<Self, Itf...>. QueryInterface answers IUnknown
// (the first interface's), then each listed interface (and its declared bases) in list
// order, then Self::QueryInterfaceFallback when Self has one; otherwise E_NOINTERFACE.
template <class Derived, class First, class... Rest>
class ComClass : public ComObjectRoot, public First, public Rest... {
 public:
  using ComClassFirstInterface = First;

  HRESULT InternalQueryInterface(REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Derived* self = static_cast<Derived*>(this);
    if (GuidEquals(iid, IID_IUnknown)) {
      IUnknown* unk = static_cast<First*>(self);
      unk->AddRef();
      *ppv = unk;
      return S_OK;
    }
    if (TryOne<First>(self, iid, ppv) || (TryOne<Rest>(self, iid, ppv) || ...)) return S_OK;
    if constexpr (detail::HasFallback<Derived>) return self->QueryInterfaceFallback(iid, ppv);
    return E_NOINTERFACE;
  }

  // This object's own IUnknown as the implementation sees it (the outer when
  // aggregated, since every listed interface delegates).
  IUnknown* GetUnknown() { return static_cast<First*>(static_cast<Derived*>(this)); }

 protected:
  ComClass() = default;
  ~ComClass() = default;

 private:
  template <class I>
  static bool TryOne(Derived* self, REFIID iid, void** ppv) {
    if (!detail::MatchesInterface<I>(iid)) return false;
    I* p = static_cast<I*>(self);
    p->AddRef();
    *ppv = p;
    return true;
  }
};

// ---- Concrete objects -----------------------------------------------------------------

template <class T>
class ComObject final : public T {
 public:
  template <class... Args>
  explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {
    ModuleLock();
  }
  ~ComObject() {
    this->m_dwRef = LONG_MAX / 2;  // a FinalRelease that hands out and drops references cannot re-enter delete
    this->FinalRelease();
    ModuleUnlock();
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->InternalQueryInterface(iid, ppv); }
  ULONG AddRef() override { return static_cast<ULONG>(++this->m_dwRef); }
  ULONG Release() override {
    long r = --this->m_dwRef;
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }

  // A new object with reference count 0 after a successful FinalConstruct.
  template <class... Args>
  static HRESULT CreateInstance(ComObject** pp, Args&&... args) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) ComObject(std::forward<Args>(args)...);
    if (!p) return E_OUTOFMEMORY;
    ++p->m_dwRef;  // keeps the object alive through FinalConstruct
    HRESULT hr = p->FinalConstruct();
    --p->m_dwRef;
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

// The implementation part of an aggregated object: everything delegates to the outer.
template <class T>
class ComContainedObject final : public T {
 public:
  explicit ComContainedObject(IUnknown* outer) { this->m_pOuterUnknown = outer; }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->m_pOuterUnknown->QueryInterface(iid, ppv); }
  ULONG AddRef() override { return this->m_pOuterUnknown->AddRef(); }
  ULONG Release() override { return this->m_pOuterUnknown->Release(); }
};

// The inner, non-delegating IUnknown of an aggregated object, held by the outer.
template <class T>
class ComAggObject final : public IUnknown {
 public:
  explicit ComAggObject(IUnknown* outer) : m_contained(outer) { ModuleLock(); }
  ~ComAggObject() {
    m_dwRef = LONG_MAX / 2;
    m_contained.FinalRelease();
    ModuleUnlock();
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (GuidEquals(iid, IID_IUnknown)) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    return m_contained.InternalQueryInterface(iid, ppv);
  }
  ULONG AddRef() override { return static_cast<ULONG>(++m_dwRef); }
  ULONG Release() override {
    long r = --m_dwRef;
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }
  T* Inner() { return &m_contained; }

  static HRESULT CreateInstance(IUnknown* outer, ComAggObject** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) ComAggObject(outer);
    if (!p) return E_OUTOFMEMORY;
    ++p->m_dwRef;
    HRESULT hr = p->m_contained.FinalConstruct();
    --p->m_dwRef;
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }

 private:
  std::atomic<long> m_dwRef{0};
  ComContainedObject<T> m_contained;
};

// A module-held object: the module owns one reference, which does not lock the module.
template <class T>
class ComObjectCached final : public T {
 public:
  ComObjectCached() = default;
  // A new object holding the module's one reference, after a successful FinalConstruct.
  static HRESULT CreateHeld(ComObjectCached** pp) {
    *pp = nullptr;
    auto* p = new (std::nothrow) ComObjectCached();
    if (!p) return E_OUTOFMEMORY;
    p->m_dwRef = 1;
    HRESULT hr = p->FinalConstruct();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
  ~ComObjectCached() {
    this->m_dwRef = LONG_MAX / 2;
    this->FinalRelease();
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->InternalQueryInterface(iid, ppv); }
  ULONG AddRef() override {
    long r = ++this->m_dwRef;
    if (r == 2) ModuleLock();
    return static_cast<ULONG>(r);
  }
  ULONG Release() override {
    long r = --this->m_dwRef;
    if (r == 1) ModuleUnlock();
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }
};

// Creates T stand-alone, or aggregated when outer is given (then riid must be IUnknown,
// else CLASS_E_NOAGGREGATION, as for a class that sets kAggregatable = false).
template <class T>
HRESULT CreateComInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) {
    if (!detail::IsAggregatable<T>() || !GuidEquals(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    ComAggObject<T>* p = nullptr;
    HRESULT hr = ComAggObject<T>::CreateInstance(outer, &p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
  ComObject<T>* p = nullptr;
  HRESULT hr = ComObject<T>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  p->AddRef();
  hr = p->QueryInterface(riid, ppv);
  p->Release();
  return hr;
}

template <class T, class Q>
HRESULT CreateComInstance(Q** pp) {
  return CreateComInstance<T>(nullptr, IidOf<Q>(), reinterpret_cast<void**>(pp));
}

// ---- Class factories ------------------------------------------------------------------

template <class T>
class ClassFactory : public ComClass<ClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return CreateComInstance<T>(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }
};

// One instance of T for every CreateInstance, made at the first; no aggregation.
template <class T>
class SingletonClassFactory : public ComClass<SingletonClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    std::lock_guard<std::recursive_mutex> g(this->m_critsec);
    if (!m_instance) {
      HRESULT hr = ComObjectCached<T>::CreateHeld(&m_instance);
      if (FAILED(hr)) return hr;
    }
    return m_instance->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }
  void FinalRelease() {
    if (m_instance) std::exchange(m_instance, nullptr)->Release();
  }

 private:
  ComObjectCached<T>* m_instance = nullptr;
};

namespace detail {
template <class T>
struct FactoryOf {
  using type = ClassFactory<T>;
};
template <HasClassFactoryType T>
struct FactoryOf<T> {
  using type = typename T::ClassFactoryType;
};
}  // namespace detail

template <class T>
HRESULT CreateClassFactoryFor(IUnknown** pp) {
  using F = typename detail::FactoryOf<T>::type;
  *pp = nullptr;
  ComObjectCached<F>* f = nullptr;
  HRESULT hr = ComObjectCached<F>::CreateHeld(&f);
  if (SUCCEEDED(hr)) *pp = static_cast<IClassFactory*>(f);
  return hr;
}

template <class T>
HRESULT UpdateRegistryFor(bool bRegister) {
  if constexpr (detail::HasUpdateRegistry<T>)
    return T::UpdateRegistry(bRegister);
  else
    return S_OK;
}

// ---- Module entry points ----------------------------------------------------------------

// The class object of a class in this module's object map (CLASS_E_CLASSNOTAVAILABLE
// for any other).
VL_MODULE_LOCAL inline HRESULT ModuleGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv,
                                                    ObjectMapEntry* map = ObjectMap()) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::lock_guard<std::recursive_mutex> g(detail::ModuleMutex());
  for (ObjectMapEntry* e = map; e; e = e->next) {
    if (!GuidEquals(*e->clsid, rclsid)) continue;
    if (!e->factory) {
      HRESULT hr = e->createFactory(&e->factory);
      if (FAILED(hr)) return hr;
    }
    return e->factory->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

VL_MODULE_LOCAL inline HRESULT ModuleCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

// Runs each class's registration function (all of them, or the one named by only).
// Registration stops at the first failure; unregistration runs every function and
// returns the first failure.
VL_MODULE_LOCAL inline HRESULT ModuleUpdateRegistry(bool bRegister, const CLSID* only,
                                                    ObjectMapEntry* map = ObjectMap()) {
  HRESULT first = S_OK;
  for (ObjectMapEntry* e = map; e; e = e->next) {
    if (only && !GuidEquals(*only, *e->clsid)) continue;
    HRESULT hr = e->updateRegistry(bRegister);
    if (FAILED(hr)) {
      if (bRegister) return hr;
      if (SUCCEEDED(first)) first = hr;
    }
  }
  return first;
}

// Drops the cached class objects (module end).
VL_MODULE_LOCAL inline void ModuleTerm(ObjectMapEntry* map = ObjectMap()) {
  std::lock_guard<std::recursive_mutex> g(detail::ModuleMutex());
  for (ObjectMapEntry* e = map; e; e = e->next)
    if (e->factory) std::exchange(e->factory, nullptr)->Release();
}

}  // namespace vl

#define VL_OBJMAP_CAT2(a, b) a##b
#define VL_OBJMAP_CAT(a, b) VL_OBJMAP_CAT2(a, b)

// Adds a class to the module's object map: its class identifier (an object with static
// storage), the class.
#define VL_OBJECT_ENTRY_AUTO(clsid, cls)                                                        \
  namespace {                                                                                   \
  ::vl::ObjectMapEntry VL_OBJMAP_CAT(vlObjectEntry_, __LINE__){                                 \
      &(clsid), &::vl::CreateClassFactoryFor<cls>, &::vl::UpdateRegistryFor<cls>, #cls, nullptr, nullptr}; \
  ::vl::ObjectMapAutoAdd VL_OBJMAP_CAT(vlObjectEntryAdd_, __LINE__){&VL_OBJMAP_CAT(vlObjectEntry_, __LINE__)}; \
  }

VL_PLATFORM_API_END
