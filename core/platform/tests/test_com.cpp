// The mini-COM inside one module: objects, QueryInterface rules, aggregation, class
// factories, the module lock, enumerators, BSTRs and the class-object table.
#include <gtest/gtest.h>

#include "vlplatform/alloc.h"
#include "vlplatform/bstr.h"
#include "vlplatform/com.h"
#include "vlplatform/comenum.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/text.h"

#include <cstring>

using vl::ComPtr;

namespace {

struct IVLOuterOwn : IUnknown {
  VL_INTERFACE_ID("10000000-0000-4000-8000-000000000001");
  virtual HRESULT Own(int* v) = 0;
};
struct IVLInnerA : IUnknown {
  VL_INTERFACE_ID("10000000-0000-4000-8000-000000000002");
  virtual HRESULT A(int* v) = 0;
};
struct IVLInnerB : IUnknown {
  VL_INTERFACE_ID("10000000-0000-4000-8000-000000000003");
  virtual HRESULT B(int* v) = 0;
};
// Answered by the outer and both inners: the outer's own wins.
struct IVLSharedAll : IUnknown {
  VL_INTERFACE_ID("10000000-0000-4000-8000-000000000004");
  virtual HRESULT Who(int* v) = 0;
};
// Answered by both inners: the first aggregated one wins.
struct IVLSharedInner : IUnknown {
  VL_INTERFACE_ID("10000000-0000-4000-8000-000000000005");
  virtual HRESULT Who(int* v) = 0;
};
struct IVLDerived : IVLInnerA {
  VL_INTERFACE_ID("10000000-0000-4000-8000-000000000006");
  VL_INTERFACE_BASE(IVLInnerA);
  virtual HRESULT D(int* v) = 0;
};
struct IVLNever : IUnknown {
  VL_INTERFACE_ID("10000000-0000-4000-8000-0000000000FF");
};

static_assert(vl::GuidEquals(vl::IidOf<IUnknown>(), vl::GuidLiteral("{00000000-0000-0000-C000-000000000046}")));

int g_innerAlive = 0;

class CInnerA : public vl::ComClass<CInnerA, IVLInnerA, IVLSharedAll, IVLSharedInner> {
 public:
  CInnerA() { ++g_innerAlive; }
  ~CInnerA() { --g_innerAlive; }
  HRESULT A(int* v) override { return *v = 1, S_OK; }
  HRESULT Who(int* v) override { return *v = 1, S_OK; }  // both shared interfaces
};

class CInnerB : public vl::ComClass<CInnerB, IVLInnerB, IVLSharedAll, IVLSharedInner> {
 public:
  CInnerB() { ++g_innerAlive; }
  ~CInnerB() { --g_innerAlive; }
  HRESULT B(int* v) override { return *v = 2, S_OK; }
  HRESULT Who(int* v) override { return *v = 2, S_OK; }
};

class CNoAgg : public vl::ComClass<CNoAgg, IVLInnerA> {
 public:
  static constexpr bool kAggregatable = false;
  HRESULT A(int* v) override { return *v = 3, S_OK; }
};

class CDerivedImpl : public vl::ComClass<CDerivedImpl, IVLDerived> {
 public:
  HRESULT A(int* v) override { return *v = 4, S_OK; }
  HRESULT D(int* v) override { return *v = 5, S_OK; }
};

// Aggregates A then B blindly: unknown interfaces go to each inner in order.
class COuter : public vl::ComClass<COuter, IVLOuterOwn, IVLSharedAll> {
 public:
  HRESULT FinalConstruct() {
    HRESULT hr = vl::CreateComInstance<CInnerA>(GetUnknown(), IID_IUnknown, reinterpret_cast<void**>(m_innerA.GetAddressOf()));
    if (SUCCEEDED(hr))
      hr = vl::CreateComInstance<CInnerB>(GetUnknown(), IID_IUnknown, reinterpret_cast<void**>(m_innerB.GetAddressOf()));
    return hr;
  }
  void FinalRelease() {
    m_innerA.Reset();
    m_innerB.Reset();
  }
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    for (IUnknown* inner : {m_innerA.Get(), m_innerB.Get()})
      if (inner && SUCCEEDED(inner->QueryInterface(iid, ppv))) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT Own(int* v) override { return *v = 0, S_OK; }
  HRESULT Who(int* v) override { return *v = 0, S_OK; }

  ComPtr<IUnknown> m_innerA, m_innerB;  // the inners' non-delegating unknowns
};

ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST(ComObjects, QueryInterfaceRulesAndDerivedInterfaces) {
  long locks = vl::ModuleLockCount();
  ComPtr<IVLDerived> d;
  ASSERT_EQ(vl::CreateComInstance<CDerivedImpl>(d.GetAddressOf()), S_OK);
  EXPECT_EQ(vl::ModuleLockCount(), locks + 1);
  ComPtr<IVLInnerA> a;
  ASSERT_EQ(d.As(&a), S_OK);  // base interface through VL_INTERFACE_BASE
  ComPtr<IUnknown> u1, u2;
  ASSERT_EQ(d->QueryInterface(IID_PPV_ARGS(&u1)), S_OK);
  ASSERT_EQ(a->QueryInterface(IID_PPV_ARGS(&u2)), S_OK);
  EXPECT_EQ(u1.Get(), u2.Get());
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(d->QueryInterface(vl::IidOf<IVLNever>(), &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(d->QueryInterface(vl::IidOf<IVLNever>(), nullptr), E_POINTER);
  d.Reset();
  a.Reset();
  u1.Reset();
  u2.Reset();
  EXPECT_EQ(vl::ModuleLockCount(), locks);
  EXPECT_EQ(vl::ModuleCanUnloadNow(), locks == 0 ? S_OK : S_FALSE);
}

TEST(ComAggregation, OuterIdentityRefCountsAndQueryOrder) {
  long locks = vl::ModuleLockCount();
  ComPtr<IVLOuterOwn> outer;
  ASSERT_EQ(vl::CreateComInstance<COuter>(outer.GetAddressOf()), S_OK);
  EXPECT_EQ(g_innerAlive, 2);
  EXPECT_EQ(vl::ModuleLockCount(), locks + 3);  // outer and two inners
  ComPtr<IUnknown> outerUnk;
  ASSERT_EQ(outer.As(&outerUnk), S_OK);
  EXPECT_EQ(RefCount(outer.Get()), 2u);

  // Interfaces of the inners are reached through the outer and answer the outer's IUnknown.
  ComPtr<IVLInnerA> a;
  ComPtr<IVLInnerB> b;
  ASSERT_EQ(outer.As(&a), S_OK);
  ASSERT_EQ(outer.As(&b), S_OK);
  EXPECT_EQ(RefCount(outer.Get()), 4u);  // the inner interfaces hold references on the outer
  for (IUnknown* itf : {static_cast<IUnknown*>(a.Get()), static_cast<IUnknown*>(b.Get())}) {
    ComPtr<IUnknown> id;
    ASSERT_EQ(itf->QueryInterface(IID_PPV_ARGS(&id)), S_OK);
    EXPECT_EQ(id.Get(), outerUnk.Get());
    ComPtr<IVLOuterOwn> back;  // from an inner interface back to the outer's own
    ASSERT_EQ(itf->QueryInterface(IID_PPV_ARGS(&back)), S_OK);
    EXPECT_EQ(back.Get(), outer.Get());
  }
  // AddRef and Release through an inner interface move the outer's count only.
  ULONG before = RefCount(outer.Get());
  EXPECT_EQ(a->AddRef(), before + 1);
  EXPECT_EQ(RefCount(outer.Get()), before + 1);
  EXPECT_EQ(a->Release(), before);
  // The inners' own unknowns are held once, by the outer.
  auto* impl = static_cast<vl::ComObject<COuter>*>(outer.Get());
  EXPECT_EQ(RefCount(impl->m_innerA.Get()), 1u);
  EXPECT_NE(impl->m_innerA.Get(), outerUnk.Get());

  // Order: the outer's own interfaces first, then inner A, then inner B.
  int who = -1;
  ComPtr<IVLSharedAll> all;
  ASSERT_EQ(outer.As(&all), S_OK);
  all->Who(&who);
  EXPECT_EQ(who, 0);
  ComPtr<IVLSharedInner> inner;
  ASSERT_EQ(outer.As(&inner), S_OK);
  inner->Who(&who);
  EXPECT_EQ(who, 1);
  ComPtr<IVLNever> never;
  EXPECT_EQ(outer.As(&never), E_NOINTERFACE);

  a.Reset();
  b.Reset();
  all.Reset();
  inner.Reset();
  outerUnk.Reset();
  EXPECT_EQ(RefCount(outer.Get()), 1u);
  outer.Reset();
  EXPECT_EQ(g_innerAlive, 0);
  EXPECT_EQ(vl::ModuleLockCount(), locks);
}

TEST(ComAggregation, RefusedCases) {
  ComPtr<IVLOuterOwn> outer;
  ASSERT_EQ(vl::CreateComInstance<COuter>(outer.GetAddressOf()), S_OK);
  void* p = nullptr;
  // An outer asking for anything but IUnknown, or a class that refuses aggregation.
  EXPECT_EQ(vl::CreateComInstance<CInnerA>(outer.Get(), vl::IidOf<IVLInnerA>(), &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(vl::CreateComInstance<CNoAgg>(outer.Get(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vl::CreateComInstance<CNoAgg>(nullptr, vl::IidOf<IVLInnerA>(), &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
}

// Classes of this test program's own object map.
constexpr CLSID CLSID_LocalA = vl::GuidLiteral("20000000-0000-4000-8000-000000000001");
constexpr CLSID CLSID_LocalSingleton = vl::GuidLiteral("20000000-0000-4000-8000-000000000002");
constexpr CLSID CLSID_Unknown = vl::GuidLiteral("20000000-0000-4000-8000-0000000000FF");
int g_localRegistrations = 0;

class CLocalA : public vl::ComClass<CLocalA, IVLInnerA> {
 public:
  HRESULT A(int* v) override { return *v = 7, S_OK; }
  static HRESULT UpdateRegistry(bool reg) {
    g_localRegistrations += reg ? 1 : -1;
    return S_OK;
  }
};
class CLocalSingleton : public vl::ComClass<CLocalSingleton, IVLInnerB> {
 public:
  using ClassFactoryType = vl::SingletonClassFactory<CLocalSingleton>;
  HRESULT B(int* v) override { return *v = 8, S_OK; }
};
}  // namespace
VL_OBJECT_ENTRY_AUTO(CLSID_LocalA, CLocalA)
VL_OBJECT_ENTRY_AUTO(CLSID_LocalSingleton, CLocalSingleton)
namespace {

TEST(ComModule, ObjectMapFactoriesAndLockCount) {
  vl::ModuleTerm();
  long locks = vl::ModuleLockCount();
  ComPtr<IClassFactory> f;
  ASSERT_EQ(vl::ModuleGetClassObject(CLSID_LocalA, IID_PPV_ARGS(&f)), S_OK);
  EXPECT_EQ(vl::ModuleLockCount(), locks + 1);  // a handed-out class object keeps the module
  ComPtr<IClassFactory> f2;
  ASSERT_EQ(vl::ModuleGetClassObject(CLSID_LocalA, IID_PPV_ARGS(&f2)), S_OK);
  EXPECT_EQ(f.Get(), f2.Get());
  f2.Reset();
  ComPtr<IVLInnerA> a;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_PPV_ARGS(&a)), S_OK);
  f.Reset();
  EXPECT_EQ(vl::ModuleLockCount(), locks + 1);  // the object
  a.Reset();
  EXPECT_EQ(vl::ModuleLockCount(), locks);
  ASSERT_EQ(vl::ModuleGetClassObject(CLSID_LocalA, IID_PPV_ARGS(&f)), S_OK);
  f->LockServer(TRUE);
  f.Reset();
  EXPECT_EQ(vl::ModuleCanUnloadNow(), S_FALSE);
  ASSERT_EQ(vl::ModuleGetClassObject(CLSID_LocalA, IID_PPV_ARGS(&f)), S_OK);
  f->LockServer(FALSE);
  f.Reset();
  EXPECT_EQ(vl::ModuleLockCount(), locks);

  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(vl::ModuleGetClassObject(CLSID_Unknown, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);

  // Registration functions run per class; the class without one is skipped.
  EXPECT_EQ(vl::ModuleUpdateRegistry(true, nullptr), S_OK);
  EXPECT_EQ(g_localRegistrations, 1);
  EXPECT_EQ(vl::ModuleUpdateRegistry(false, &CLSID_LocalSingleton), S_OK);
  EXPECT_EQ(g_localRegistrations, 1);
  EXPECT_EQ(vl::ModuleUpdateRegistry(false, nullptr), S_OK);
  EXPECT_EQ(g_localRegistrations, 0);
}

TEST(ComModule, SingletonFactoryHandsOutOneObject) {
  long locks = vl::ModuleLockCount();
  ComPtr<IClassFactory> f;
  ASSERT_EQ(vl::ModuleGetClassObject(CLSID_LocalSingleton, IID_PPV_ARGS(&f)), S_OK);
  ComPtr<IVLInnerB> b1, b2;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_PPV_ARGS(&b1)), S_OK);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_PPV_ARGS(&b2)), S_OK);
  EXPECT_EQ(b1.Get(), b2.Get());
  ComPtr<IUnknown> outer;
  ASSERT_EQ(vl::CreateComInstance<CInnerA>(outer.GetAddressOf()), S_OK);
  void* p = nullptr;
  EXPECT_EQ(f->CreateInstance(outer.Get(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  outer.Reset();
  f.Reset();
  b1.Reset();
  EXPECT_EQ(vl::ModuleCanUnloadNow(), S_FALSE);  // b2 is still out
  b2.Reset();
  EXPECT_EQ(vl::ModuleLockCount(), locks);  // the singleton itself does not hold the module
  vl::ModuleTerm();
}

TEST(ComEnum, GuidStringAndUnknownEnumerators) {
  const GUID g1 = vl::GuidLiteral("30000000-0000-4000-8000-000000000001");
  const GUID g2 = vl::GuidLiteral("30000000-0000-4000-8000-000000000002");
  const GUID g3 = vl::GuidLiteral("30000000-0000-4000-8000-000000000003");
  ComPtr<IEnumGUID> eg;
  ASSERT_EQ(vl::CreateEnumGUID({g1, g2, g3}, eg.GetAddressOf()), S_OK);
  GUID out[4] = {};
  ULONG n = 99;
  EXPECT_EQ(eg->Next(2, out, nullptr), E_INVALIDARG);
  EXPECT_EQ(eg->Next(1, out, nullptr), S_OK);
  EXPECT_EQ(out[0], g1);
  ComPtr<IEnumGUID> clone;
  ASSERT_EQ(eg->Clone(clone.GetAddressOf()), S_OK);
  EXPECT_EQ(eg->Next(4, out, &n), S_FALSE);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[0], g2);
  EXPECT_EQ(out[1], g3);
  EXPECT_EQ(clone->Next(1, out, &n), S_OK);  // the clone kept its own position
  EXPECT_EQ(out[0], g2);
  EXPECT_EQ(clone->Skip(5), S_FALSE);
  EXPECT_EQ(clone->Next(1, out, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Skip(3), S_OK);

  ComPtr<IEnumString> es;
  ASSERT_EQ(vl::CreateEnumString({u"alpha", u"", u"gamma"}, es.GetAddressOf()), S_OK);
  LPOLESTR strs[3] = {};
  ASSERT_EQ(es->Next(3, strs, &n), S_OK);
  EXPECT_EQ(std::u16string(strs[0]), u"alpha");
  EXPECT_EQ(std::u16string(strs[1]), u"");
  EXPECT_EQ(std::u16string(strs[2]), u"gamma");
  for (LPOLESTR s : strs) {
    EXPECT_EQ(vl::TaggedTagOf(s), vl::AllocTag::CoTaskMem);
    CoTaskMemFree(s);
  }

  ComPtr<IUnknown> obj;
  ASSERT_EQ(vl::CreateComInstance<CInnerA>(obj.GetAddressOf()), S_OK);
  ComPtr<IEnumUnknown> eu;
  ASSERT_EQ(vl::CreateEnumUnknown({obj, obj}, eu.GetAddressOf()), S_OK);
  EXPECT_EQ(RefCount(obj.Get()), 3u);
  IUnknown* got[2] = {};
  ASSERT_EQ(eu->Next(2, got, &n), S_OK);
  EXPECT_EQ(RefCount(obj.Get()), 5u);
  got[0]->Release();
  got[1]->Release();
  eu.Reset();
  EXPECT_EQ(RefCount(obj.Get()), 1u);
}

TEST(Bstr, LengthPrefixEmbeddedNulsAndAllocator) {
  const char16_t text[] = u"ab\0cd";
  BSTR b = SysAllocStringLen(text, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<uint8_t*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(b[5], u'\0');
  EXPECT_EQ(std::u16string(b, 5), std::u16string(text, 5));
  // Reallocation from its own characters.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 3, 2));
  EXPECT_EQ(std::u16string(b), u"cd");
  SysFreeString(b);

  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(reinterpret_cast<const char*>(odd)[3], '\0');
  SysFreeString(odd);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);

  vl::Bstr owned(u"hello");
  vl::Bstr copy = owned;
  EXPECT_EQ(copy.View(), u"hello");
  EXPECT_NE(copy.Get(), owned.Get());
  BSTR out = nullptr;
  ASSERT_EQ(owned.CopyTo(&out), S_OK);
  EXPECT_EQ(SysStringLen(out), 5u);
  SysFreeString(out);
}

TEST(BstrDeath, FreedByTheWrongAllocator) {
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = CoTaskMemAlloc(16);
        SysFreeString(static_cast<BSTR>(p) + 2);
      },
      "");
  EXPECT_DEATH(CoTaskMemFree(reinterpret_cast<uint8_t*>(SysAllocString(u"x")) - 4), "wrong allocator");
#endif
}

TEST(ClassTable, RegisterRevokeAndLaterRegistrationWins) {
  constexpr CLSID clsid = vl::GuidLiteral("40000000-0000-4000-8000-000000000001");
  ComPtr<IClassFactory> f1, f2;
  ASSERT_EQ((vl::ComObject<vl::ClassFactory<CInnerA>>::CreateInstance(
                reinterpret_cast<vl::ComObject<vl::ClassFactory<CInnerA>>**>(f1.GetAddressOf()))),
            S_OK);
  f1->AddRef();
  ASSERT_EQ((vl::ComObject<vl::ClassFactory<CInnerB>>::CreateInstance(
                reinterpret_cast<vl::ComObject<vl::ClassFactory<CInnerB>>**>(f2.GetAddressOf()))),
            S_OK);
  f2->AddRef();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(CoRegisterClassObject(clsid, f1.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c1), S_OK);
  EXPECT_EQ(RefCount(f1.Get()), 2u);
  ComPtr<IVLInnerA> a;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&a)), S_OK);
  ASSERT_EQ(CoRegisterClassObject(clsid, f2.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c2), S_OK);
  ComPtr<IVLInnerB> b;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&b)), S_OK);
  EXPECT_EQ(CoRevokeClassObject(c2), S_OK);
  EXPECT_EQ(CoRevokeClassObject(c2), E_INVALIDARG);
  ComPtr<IClassFactory> got;
  ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&got)), S_OK);
  EXPECT_EQ(got.Get(), f1.Get());
  got.Reset();
  EXPECT_EQ(CoRevokeClassObject(c1), S_OK);
  EXPECT_EQ(RefCount(f1.Get()), 1u);
}

TEST(GuidText, StringFromClsidAndBack) {
  constexpr CLSID clsid = vl::GuidLiteral("{32B2A7BF-86FB-4194-90F9-0DDB6CC25581}");
  LPOLESTR s = nullptr;
  ASSERT_EQ(StringFromCLSID(clsid, &s), S_OK);
  EXPECT_EQ(std::u16string(s), u"{32B2A7BF-86FB-4194-90F9-0DDB6CC25581}");
  CLSID back;
  EXPECT_EQ(CLSIDFromString(s, &back), S_OK);
  EXPECT_EQ(back, clsid);
  CoTaskMemFree(s);
  for (const char16_t* bad : {u"32B2A7BF-86FB-4194-90F9-0DDB6CC25581", u"{32B2A7BF-86FB-4194-90F9-0DDB6CC2558}", u"", u"{nope}"})
    EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << vl::U8(bad);
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(clsid, buf, 38), 0);
  EXPECT_EQ(StringFromGUID2(clsid, buf, 39), 39);
  // Every digit position and both ends of each field, against the GUID library's text.
  for (const GUID& g : {GUID_NULL, vl::GuidLiteral("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"),
                        vl::GuidLiteral("{0123ABCD-4567-89EF-FEDC-BA9876543210}"), clsid}) {
    ASSERT_EQ(StringFromGUID2(g, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), vl::GuidToWString(g));
  }
}

}  // namespace
