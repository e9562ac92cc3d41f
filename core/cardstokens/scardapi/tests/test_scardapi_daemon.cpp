// The access classes while the daemon goes and comes back, and the service questions.
#include <gtest/gtest.h>

#include <string>

#include "cardstokens/include/scardapih.h"
#include "vlplatform/registry.h"
#include "vltest/pcscd.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

class DaemonTest : public vltest::RootTest {
 protected:
  // Each test starts a daemon of its own in a sub-root before it loads the API, so the function
  // table it takes belongs to a running service.
  void SetUp() override {
    RootTest::SetUp();
    pcscd_.emplace(root->Sub("pcscd"));
    ASSERT_TRUE(pcscd_->Start());
    ASSERT_TRUE(CSCardAPIHelper::LoadAPI());
    api_ = CSCardAPIHelper::GetAPI();
    ASSERT_NE(api_, nullptr);
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the API is unloaded, then the daemon, then the
    // root.
    CSCardAPIHelper::UnloadAPI();
    pcscd_.reset();
    RootTest::TearDown();
  }
  std::optional<vltest::Pcscd> pcscd_;
  SCARD_API_FUNCTIONS_LIST* api_ = nullptr;
};

TEST_F(DaemonTest, StartedEventFollowsTheDaemon) {
  vl::Waitable* started = api_->pfnSCardAccessStartedEvent();
  ASSERT_NE(started, nullptr);
  // A running daemon must signal the started event within 30 seconds.
  EXPECT_EQ(WaitForSingleObject(started, 30000), WAIT_OBJECT_0);
  // A second use hands out the same event.
  EXPECT_EQ(api_->pfnSCardAccessStartedEvent(), started);
  // The event was handed out twice; this release and the one at the end balance that, and started
  // is still waited on in between.
  api_->pfnSCardReleaseStartedEvent();

  // Because the socket file is left behind, the event has to clear because the daemon is gone, not
  // because the file vanished; WaitFor polls until then.
  pcscd_->Kill();  // the socket file stays behind
  EXPECT_TRUE(vltest::WaitFor([&] { return !started->IsSignalled(); }));
  SCARDCONTEXT c = 0;
  // A new context made while no daemon runs gets SCARD_E_NO_SERVICE, unlike the stale context in
  // the next test.
  EXPECT_EQ(api_->pfnSCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_E_NO_SERVICE);

  ASSERT_TRUE(pcscd_->Start());
  // The same event object is signalled again after the restart, without being acquired anew.
  EXPECT_EQ(WaitForSingleObject(started, 30000), WAIT_OBJECT_0);
  api_->pfnSCardReleaseStartedEvent();
}

TEST_F(DaemonTest, AContextWhoseDaemonWentAnswersServiceStopped) {
  SCARDCONTEXT c = 0;
  ASSERT_EQ(api_->pfnSCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), 0);
  SCARD_READERSTATEW pnp{};
  pnp.szReader = SCARD_PNP_NOTIFICATION;
  // A zero-timeout query of the PnP pseudo-reader learns its current state; timeout is also
  // accepted because nothing may have changed yet.
  LONG first = api_->pfnSCardGetStatusChangeW(c, 0, &pnp, 1);
  ASSERT_TRUE(first == 0 || first == SCARD_E_TIMEOUT) << std::hex << first;
  // Taking the reported state, minus the changed bit, as current makes the infinite wait below
  // block until something really changes.
  pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;

  // A wait blocked on the reader list, then the daemon killed under it.
  LONG blocked = 0;
  // With INFINITE and nothing changing, only the daemon's death can end this wait.
  std::thread waiter([&] { blocked = api_->pfnSCardGetStatusChangeW(c, INFINITE, &pnp, 1); });
  pcscd_->Kill();
  waiter.join();
  // A context that outlived its daemon answers SCARD_E_SERVICE_STOPPED, both for the interrupted
  // wait and for a later call.
  EXPECT_EQ(blocked, SCARD_E_SERVICE_STOPPED);
  DWORD n = 0;
  EXPECT_EQ(api_->pfnSCardListReadersW(c, nullptr, nullptr, &n), SCARD_E_SERVICE_STOPPED);
  api_->pfnSCardReleaseContext(c);
}

// Records the last service name it was asked about and returns scripted values; Start also counts
// its calls.
class ScriptedService : public vlscard::ServiceBackend {
 public:
  DWORD Status(const std::u16string& s) override {
    asked = s;
    return status;
  }
  DWORD StartType(const std::u16string& s) override {
    asked = s;
    return startType;
  }
  DWORD Start(const std::u16string& s) override {
    asked = s;
    ++starts;
    return startResult;
  }
  DWORD status = 1, startType = 3, startResult = 0;
  int starts = 0;
  std::u16string asked;
};

TEST(ServiceQuestions, RegistryFirstThenTheBackend) {
  vltest::PrivateRoot root;
  ScriptedService svc;
  // The backend is installed globally and reset to null at the end of the test.
  vlscard::SetServiceBackend(&svc);
  const struct {
    DWORD status;
    DWORD startType;
  } states[] = {{4, 2}, {2, 3}, {1, 4}};
  for (const auto& s : states) {
    svc.status = s.status;
    svc.startType = s.startType;
    // With no registry value yet, status and start type come from the backend, and the default
    // service name asked for is SCardSvr.
    EXPECT_EQ(CSCardAPIHelper::GetServiceStatus(), s.status);
    EXPECT_EQ(svc.asked, u"SCardSvr");
    EXPECT_EQ(CSCardAPIHelper::GetServiceStartOption(), s.startType);
  }
  // Our registry's start type wins when present.
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\SCardSvr", u"Start", 2),
            ERROR_SUCCESS);
  // With Start=2 in the registry for SCardSvr, that value wins over the backend's last scripted
  // start type of 4.
  EXPECT_EQ(CSCardAPIHelper::GetServiceStartOption(), 2u);
  // Another name has no registry entry, so the backend's 4 comes back and the backend saw that
  // name.
  EXPECT_EQ(CSCardAPIHelper::GetServiceStartOption(u"Other"), 4u);
  EXPECT_EQ(svc.asked, u"Other");

  EXPECT_EQ(CSCardAPIHelper::StartService(), 0u);
  svc.startResult = ERROR_SERVICE_ALREADY_RUNNING;
  // Already-running counts as success and access denied is passed through; all three calls reached
  // the backend.
  EXPECT_EQ(CSCardAPIHelper::StartService(), 0u);
  svc.startResult = ERROR_ACCESS_DENIED;
  EXPECT_EQ(CSCardAPIHelper::StartService(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(svc.starts, 3);
  vlscard::SetServiceBackend(nullptr);
}

}  // namespace
