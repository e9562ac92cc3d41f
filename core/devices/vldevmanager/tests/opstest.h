// Fixture of the operation and routing tests: the multiplexor over the test vendors, the
// real host object (class object in the table, Init run) for its component manager, the
// test operation registered under RegComponents, a manual clock, short answer waits and
// handles given out in creation order.
#pragma once
#include <unistd.h>

#include <atomic>
#include <memory>

#include "devtest.h"
#include "vlcommon/hostinterfaces.h"
#include "vldevmanager/tests/modules/testop.h"
#include "vlhostproc/src/host.h"
#include "vlplatform/clock.h"
#include "vlplatform/session.h"
#include "vlplatform/token.h"

namespace vltest {

constexpr HRESULT kUnknownHandle = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

inline std::atomic<ULONG> g_nextHandle{0x100};
inline ULONG SequentialHandle(IUnknown*) { return g_nextHandle++; }

// A token of uid in session (the session given, not resolved).
inline vl::sec::TokenPtr UserToken(uid_t uid, uint32_t session) {
  auto t = std::make_shared<vl::sec::Token>(*vl::sec::TokenForUnixIdentity(uid, uid, getpid()));
  t->sessionId = session;
  return t;
}

// The session table of the root: session 3 is the console, alice's (uid 1000), with the
// processes pids in it.
inline void ConsoleIsSessionThree(std::vector<pid_t> pids = {}) {
  vl::session::SessionInfo console;
  console.id = 3;
  console.console = console.connected = console.active = true;
  console.uid = 1000;
  console.user = "alice";
  console.pids = std::move(pids);
  ASSERT_EQ(vl::session::WriteSessionTable({console}), ERROR_SUCCESS);
}

// The test operation's three classes under RegComponents.
inline void RegisterTestOperations() {
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kRegComponentsKey, vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  int n = 0;
  for (const CLSID* c : {&VLTYPE_GetTemplateOp, &VLTYPE_RegisterOp, &VLTYPE_SecureRegisterOp})
    ASSERT_EQ(k.SetString(u"Op" + vl::W(std::to_string(++n)),
                          vl::GuidToWString(*c) + u":" + vl::W(std::string(VL_TEST_OP_MODULE))),
              ERROR_SUCCESS);
}

class OpsTest : public DevTest {
 protected:
  void SetUp() override {
    DevTest::SetUp();
    vl::SetClock(&clock_);
    CVLMultiplexor::Timings().desktopAnswerMs = 50;
    g_nextHandle = 0x100;
    CVLMultiplexor::SetHandleSeam(&SequentialHandle);

    opModule_ = dlopen(VL_TEST_OP_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(opModule_, nullptr) << dlerror();
    scriptOf_ = reinterpret_cast<PFN_VLTestOpScriptOf>(dlsym(opModule_, "VLTestOpScriptOf"));
    resetOps_ = reinterpret_cast<PFN_VLTestOpReset>(dlsym(opModule_, "VLTestOpReset"));
    setAnswerSink_ = reinterpret_cast<PFN_VLTestOpSetAnswerSink>(dlsym(opModule_, "VLTestOpSetAnswerSink"));
    resetOps_();
    RegisterTestOperations();
    IUnknown* factory = nullptr;
    ASSERT_EQ(vl::CreateClassFactoryFor<vlhost::CFPHost>(&factory), S_OK);
    hostFactory_.Attach(factory);
    ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, hostFactory_.Get(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &hostCookie_),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(host_.GetAddressOf())),
              S_OK);
    vl::ComPtr<IVLComponentInit> init;
    ASSERT_EQ(host_.As(&init), S_OK);
    ASSERT_EQ(init->Init(), S_OK);
  }

  void TearDown() override {
    if (setAnswerSink_) setAnswerSink_(nullptr);
    ops_.Reset();
    itf_.Reset();
    control_.Reset();
    mux_.Reset();
    if (host_) {
      vl::ComPtr<IVLComponentInit> init;
      if (SUCCEEDED(host_.As(&init))) init->Term();
      host_.Reset();
    }
    if (hostCookie_) CoRevokeClassObject(std::exchange(hostCookie_, 0));
    hostFactory_.Reset();
    if (resetOps_) resetOps_();
    if (opModule_) dlclose(std::exchange(opModule_, nullptr));
    CVLMultiplexor::SetHandleSeam(nullptr);
    CVLMultiplexor::Timings() = CVLMultiplexorTimings{};
    vl::SetClock(nullptr);
    DevTest::TearDown();
  }

 public:
  // The multiplexor with vendors 1..3 loaded; questions are answered through it.
  void StartMux(int vendors = 3) {
    for (int n = 1; n <= vendors; ++n) RegisterVendor(n);
    CreateMux(vendors);
    vl::ComPtr<IVLTestDesktop> desktop;
    ASSERT_EQ(mux_.As(&desktop), S_OK);
    setAnswerSink_(desktop.Get());
  }
  CVLMultiplexor* Impl() { return static_cast<CVLMultiplexor*>(Mux()); }
  IVLOperationStorage* Ops() {
    mux_.As(&ops_);
    return ops_.Get();
  }
  VLTestOpScript* Script(ULONG pid) { return scriptOf_(pid); }
  // Questions to pid's operations are answered at once with result and process id.
  void Answers(ULONG pid, LONG result, ULONG namedPid) {
    VLTestOpScript* s = Script(pid);
    s->answer = TRUE;
    s->answerResult = result;
    s->answerPid = namedPid;
  }

  ULONG Create(ULONG level, ULONG pid, const GUID& reader = GUID{}, REFCLSID cls = VLTYPE_GetTemplateOp) {
    OP_PARAMS_SUBSCRIBE p{level, pid, reader};
    ULONG h = 0;
    EXPECT_EQ(Ops()->CreateOperation(cls, nullptr, &p, nullptr, 0, 0, 0, &h), S_OK);
    return h;
  }
  ULONG Started(ULONG level, ULONG pid, const GUID& reader = GUID{}) {
    ULONG h = Create(level, pid, reader);
    EXPECT_EQ(Ops()->StartOperation(h), S_OK);
    return h;
  }

  // The journal lines of pid's operations without the "P<pid> " prefix.
  std::vector<std::string> Events(ULONG pid) const {
    std::string prefix = "P" + std::to_string(pid) + " ";
    std::vector<std::string> out;
    for (const std::string& l : Journal())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  // The vendor lines containing part.
  std::vector<std::string> VendorLines(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : Journal())
      if (l.rfind("V", 0) == 0 && l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  void ClearJournal() { std::remove(journal_.c_str()); }

  // A reader event (group, type) from vendor 1 for reader in session, routed at once.
  HRESULT Event(LONG session, const GUID& reader, ULONG group = EVGROUP_DEVICE, ULONG type = AD_FPEVENT_FINGER_TOUCHED,
                ULONG count = 0, const VL_EVPARAM* params = nullptr) {
    VL_OPER_EVENT h{};
    h.VendorUID = CLSID_TestVendor1;
    h.uGroup = group;
    h.uType = type;
    h.SessionID = session;
    h.DevUID = reader;
    return Impl()->VendorEvent(&h, count, params);
  }

  vl::ManualClock clock_{vl::kFileTimeUnixEpoch, 1000000};
  void* opModule_ = nullptr;
  PFN_VLTestOpScriptOf scriptOf_ = nullptr;
  PFN_VLTestOpReset resetOps_ = nullptr;
  PFN_VLTestOpSetAnswerSink setAnswerSink_ = nullptr;
  vl::ComPtr<IUnknown> hostFactory_;
  DWORD hostCookie_ = 0;
  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLOperationStorage> ops_;
};

}  // namespace vltest
