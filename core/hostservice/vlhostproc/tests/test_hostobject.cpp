// The host object with real component modules loaded by path from a fresh registry.
#include <sys/stat.h>

#include <cstring>

#include "hosttest.h"
#include "vlcommon/hostinterfaces.h"

using vl::ComPtr;
using vltest::HostTest;

namespace {

// Fixture for the host object; the registry, the component list and the journal come from
// HostTest, which each test fills through AddSystem or AddRegular before RegisterHost.
class HostObjectTest : public HostTest {
 protected:
  // Registers the class object, creates the host, fetches IVLComponentInit and runs Init. EXPECT
  // is used rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void, so a failure is recorded and the host is still returned.
  ComPtr<IUnknown> InitHost() {
    RegisterHost();
    ComPtr<IUnknown> host;
    EXPECT_EQ(CreateHost(host), S_OK);
    ComPtr<IVLComponentInit> init;
    EXPECT_EQ(host->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
    init_ = init;
    EXPECT_EQ(init->Init(), S_OK);
    return host;
  }
  // Set by InitHost so that a test can later call Term on the same interface.
  ComPtr<IVLComponentInit> init_;
};

// Returns the id reported by whichever object answers IVLTestHostComp through host, or 0 when
// nothing answers. The WhoAmI result is not checked, so id stays 0 if that call fails. The tests
// expect 1 from CompA and 2 from CompB.
DWORD WhoAnswers(IUnknown* host) {
  ComPtr<IVLTestHostComp> comp;
  if (FAILED(host->QueryInterface(IID_PPV_ARGS(&comp)))) return 0;
  DWORD id = 0;
  comp->WhoAmI(&id);
  return id;
}

TEST_F(HostObjectTest, InterfaceOrderIdentityAndMissingModule) {
  AddSystem(u"CompA", CLSID_TestHostCompA, vltest::kCompA);
  // Registered between A and B with a module path that does not exist; Init must still succeed and
  // B must still load after it.
  AddSystem(u"Missing", vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-0000000000DD"), vltest::kModDir + "/libnothere.so");
  AddSystem(u"CompB", CLSID_TestHostCompB, vltest::kCompB);
  RegisterHost();
  ComPtr<IUnknown> host;
  ASSERT_EQ(CreateHost(host), S_OK);

  // Before Init only the host and its own aggregates answer.
  EXPECT_EQ(WhoAnswers(host.Get()), 0u);
  // IVLSecurity belongs to the host itself, so it answers even before Init.
  ComPtr<IVLSecurity> security;
  EXPECT_EQ(host->QueryInterface(IID_PPV_ARGS(&security)), S_OK);

  ComPtr<IVLComponentInit> init;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
  ASSERT_EQ(init->Init(), S_OK);
  // Only the two real modules write to the journal, in registration order; the missing module adds
  // no line.
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Init event=0", "B Init event=0"}));

  // Both answer IVLTestHostComp: the one loaded first wins; the module that is not there
  // is left out and B still answers its own interface.
  EXPECT_EQ(WhoAnswers(host.Get()), 1u);
  ComPtr<IVLTestHostOnlyB> onlyB;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&onlyB)), S_OK);
  EXPECT_EQ(onlyB->Ping(), S_OK);
  // Preset to a non-null value so the next check proves that a failed QueryInterface clears the
  // out pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(host->QueryInterface(vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-1000000000EE"), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // Every interface, whoever answers it, has the host's identity.
  ComPtr<Ivlhostproc> own;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&own)), S_OK);
  // COM identity: asking any of these interfaces for IID_IUnknown, including the one served by
  // CompB, must give back the host's own pointer.
  for (IUnknown* itf : {static_cast<IUnknown*>(onlyB.Get()), static_cast<IUnknown*>(security.Get()),
                        static_cast<IUnknown*>(own.Get()), static_cast<IUnknown*>(init.Get())}) {
    ComPtr<IUnknown> id;
    ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(id.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(id.Get(), host.Get());
  }
  // The class object hands out the same object again.
  ComPtr<IUnknown> again;
  // A second creation returns the very same object, so the class object hands out one shared host.
  ASSERT_EQ(CreateHost(again), S_OK);
  EXPECT_EQ(again.Get(), host.Get());

  // Interfaces of a component must be let go before Term unloads its module.
  onlyB.Reset();
  // Term still terminates the components even though it reports E_POINTER, which is why nothing
  // answers IVLTestHostComp afterwards.
  EXPECT_EQ(init->Term(), E_POINTER);  // no RPC listener is registered
  EXPECT_EQ(WhoAnswers(host.Get()), 0u);
}

TEST_F(HostObjectTest, FailingInitStopsTheSequenceAndTerminatesEarlierComponents) {
  AddSystem(u"CompA", CLSID_TestHostCompA, vltest::kCompA);
  AddSystem(u"CompB", CLSID_TestHostCompB, vltest::kCompB);
  AddSystem(u"Listener", CLSID_TestHostListener, vltest::kListener);
  // Makes component A fail its Init; the component reads this variable and reports E_ACCESSDENIED.
  setenv("VL_TEST_FAIL_INIT", "A", 1);
  {
    RegisterHost();
    ComPtr<IUnknown> host;
    ASSERT_EQ(CreateHost(host), S_OK);
    ComPtr<IVLComponentInit> init;
    ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
    EXPECT_EQ(init->Init(), E_ACCESSDENIED);
    // A fails first, so B is never initialised and nothing is terminated.
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Init-failed event=0"}));
  }
  // The host from the block above is already released; revoking the class object and clearing the
  // journal lets the second round start from scratch.
  RevokeHost();
  std::remove(journal_.c_str());

  setenv("VL_TEST_FAIL_INIT", "B", 1);
  RegisterHost();
  ComPtr<IUnknown> host;
  ASSERT_EQ(CreateHost(host), S_OK);
  ComPtr<IVLComponentInit> init;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
  EXPECT_EQ(init->Init(), E_ACCESSDENIED);
  // B fails after A succeeded, so Init terminates A, and only A, before returning B's error.
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Init event=0", "B Init-failed event=0", "A Term event=0"}));
}

TEST_F(HostObjectTest, RegularComponentsAndTermOrder) {
  AddSystem(u"CompA", CLSID_TestHostCompA, vltest::kCompA);
  AddSystem(u"CompB", CLSID_TestHostCompB, vltest::kCompB);
  AddSystem(u"Listener", CLSID_TestHostListener, vltest::kListener);
  // CompB is also listed as a regular component; GetComponent only serves classes from this
  // regular list.
  AddRegular(u"CompB", CLSID_TestHostCompB, vltest::kCompB);
  RegisterHost();
  ComPtr<IUnknown> host;
  ASSERT_EQ(CreateHost(host), S_OK);
  ComPtr<ICIComponentManager2> manager;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&manager)), S_OK);
  ComPtr<IUnknown> comp;
  const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(manager->GetComponent(CLSID_TestHostCompB, comp.ReleaseAndGetAddressOf()), kNotFound);  // before Init

  ComPtr<IVLComponentInit> init;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
  ASSERT_EQ(init->Init(), S_OK);
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(manager->GetComponent(CLSID_TestHostCompB, first.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(manager->GetComponent(CLSID_TestHostCompB, second.ReleaseAndGetAddressOf()), S_OK);
  // Each GetComponent call creates a fresh, non-aggregated instance rather than reusing one.
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_NE(first.Get(), host.Get());  // not aggregated: its own identity
  EXPECT_EQ(WhoAnswers(first.Get()), 2u);
  EXPECT_EQ(manager->GetComponent(CLSID_TestHostCompA, comp.ReleaseAndGetAddressOf()), kNotFound);  // a system component only

  VL_COMPONENT_INFO* infos = nullptr;
  DWORD count = 0;
  ASSERT_EQ(manager->EnumComponents(&infos, &count), S_OK);
  // EnumComponents lists only the regular components, so the three system entries are not counted.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(infos[0].clsid, CLSID_TestHostCompB);
  EXPECT_EQ(std::u16string(infos[0].name), u"CompB");
  EXPECT_EQ(std::u16string(infos[0].module), vl::W(vltest::kCompB));
  EXPECT_EQ(infos[0].loadResult, S_OK);
  // The caller owns the returned array and frees it with CoTaskMemFree.
  CoTaskMemFree(infos);
  first.Reset();
  second.Reset();

  // The journal is cleared so that only the lines written by Term are compared.
  std::remove(journal_.c_str());
  EXPECT_EQ(init->Term(), S_OK);
  // With a listener registered, Term returns S_OK; the components are terminated in load order and
  // the listener last.
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{"A Term event=0", "B Term event=0",
                                                      "listener WaitAndUnregister event=0"}));
  EXPECT_EQ(manager->GetComponent(CLSID_TestHostCompB, comp.ReleaseAndGetAddressOf()), kNotFound);
}

TEST_F(HostObjectTest, HostInfoAndVersion) {
  RegisterHost();
  ComPtr<IUnknown> host;
  ASSERT_EQ(CreateHost(host), S_OK);
  ComPtr<Ivlhostproc> hp;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&hp)), S_OK);
  VL_HOST_INFO info{};
  ASSERT_EQ(hp->GetInfo(&info), S_OK);
  EXPECT_EQ(info.hostId, vlhost::ReadHostId());
  EXPECT_EQ(info.dwFlags & VL_HOST_FLAG_NT_PLATFORM, VL_HOST_FLAG_NT_PLATFORM);
  ASSERT_NE(info.computerName, nullptr);
  EXPECT_FALSE(std::u16string(info.computerName).empty());
  ComPtr<IVLSecurity> security;
  ASSERT_EQ(host->QueryInterface(IID_PPV_ARGS(&security)), S_OK);
  CRYPTOAPI_BLOB key{};
  // GetPublicKey answers S_FALSE yet still fills the blob, whose bytes must match the key in the
  // host info.
  ASSERT_EQ(security->GetPublicKey(&key), S_FALSE);
  ASSERT_EQ(key.cbData, info.publicKey.cbData);
  EXPECT_EQ(std::memcmp(key.pbData, info.publicKey.pbData, key.cbData), 0);
  CoTaskMemFree(key.pbData);
  vlhost::FreeHostInfo(info);

  VL_HOST_VERSION ver{};
  ASSERT_EQ(hp->GetVersion(&ver), S_OK);
  ASSERT_NE(ver.version, nullptr);
  EXPECT_NE(std::u16string(ver.version).find(u'.'), std::u16string::npos);
  vlhost::FreeHostVersion(ver);
}

TEST_F(HostObjectTest, ClassObjectRefusesAggregationAndKeepsACreationFailure) {
  RegisterHost();
  ComPtr<IClassFactory> cf;
  ASSERT_EQ(factory_->QueryInterface(IID_PPV_ARGS(&cf)), S_OK);
  ComPtr<IUnknown> p;
  // A non-null outer object makes CreateInstance refuse with CLASS_E_NOAGGREGATION.
  EXPECT_EQ(cf->CreateInstance(factory_.Get(), IID_IUnknown, reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())), CLASS_E_NOAGGREGATION);

  // The host key cannot be made while the key folder's name is taken by a file; the
  // failure stays even after the cause is gone.
  std::string keys = root_ + "/var/lib/veltrane/keys";
  vltest::fs::create_directories(root_ + "/var/lib/veltrane");
  { std::ofstream(keys) << "x"; }
  HRESULT first = CreateHost(p);
  EXPECT_TRUE(FAILED(first));
  std::remove(keys.c_str());
  // Even with the file gone, this class object returns the same stored error instead of trying
  // again.
  EXPECT_EQ(CreateHost(p), first);
  RegisterHost();  // a new class object starts afresh
  EXPECT_EQ(CreateHost(p), S_OK);
}

}  // namespace
