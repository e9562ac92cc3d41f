// Fixtures of the client API's tests against a real host:
//   ClientPeer      a client process (client_peer.cpp), optionally as another account
//                   and placed in a session of the session table;
//   ChildHostTest   vlhostproc -Foreground as a child, for start-up and stop;
//   HostProcessTest the host object in this process with CVLRpcHost listening and the
//                   fake outside services aggregated, so tests script the fake directly.
// Modules are registered under a fresh VL_ROOT (mode 0755) by their own DllRegisterServer.
#pragma once
#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vlhostproc/tests/hosttest.h"
#include "vloutside/fake.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/sync.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace cltest {

inline std::string ClientLibrary() { return vl::paths::ModuleDir() + "/libvlclient.so"; }
inline const std::string kFakeModule = VL_OUTSIDE_FAKE;
inline const std::string kHostExe = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".") + "/vlhostproc";
inline constexpr char16_t kHostStartedEvent[] = u"Global\\{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}";

// DllRegisterServer of a module, loaded by path into this process.
inline HRESULT RegisterModule(const std::string& path) {
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
  return reg ? reg() : E_FAIL;
}

class ClientPeer : public vltest::PeerProcess {
 public:
  // uid -1: the test's own account. session -1: none. env: set in the child only (a
  // setenv here would race the threads of the host in this process).
  explicit ClientPeer(uid_t uid = static_cast<uid_t>(-1), long session = -1,
                      std::vector<std::pair<std::string, std::string>> env = {})
      : PeerProcess(VL_CLIENT_PEER, Args(uid, session), Options(std::move(env))) {
    ready_ = Expect("ready ", 20000) != "<none>";
  }
  bool Ready() const { return ready_; }
  // Sends one command and returns its answer line.
  std::string Do(const std::string& cmd) {
    if (!Say(cmd)) return "<gone>";
    return Line(30000);
  }

 private:
  static std::vector<std::string> Args(uid_t uid, long session) {
    std::vector<std::string> a = {ClientLibrary()};
    if (uid != static_cast<uid_t>(-1)) a.insert(a.end(), {"--as", std::to_string(uid) + ":" + std::to_string(uid)});
    if (session >= 0) a.insert(a.end(), {"--session", std::to_string(session)});
    return a;
  }
  static vltest::PeerOptions Options(std::vector<std::pair<std::string, std::string>> env) {
    vltest::PeerOptions o;
    o.env = std::move(env);
    return o;
  }
  bool ready_ = false;
};

// The answers of one client run from start to end of its input.
inline std::vector<std::string> RunClient(const std::vector<std::string>& cmds, uid_t uid = static_cast<uid_t>(-1)) {
  ClientPeer c(uid);
  std::vector<std::string> out;
  for (auto& cmd : cmds) out.push_back(c.Do(cmd));
  c.Say("quit");
  EXPECT_EQ(c.Wait(30000), 0);
  return out;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of a file that start with prefix.
inline std::vector<std::string> LinesStartingWith(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  for (std::string& l : ReadLines(path))
    if (l.rfind(prefix, 0) == 0) out.push_back(std::move(l));
  return out;
}

class ChildHostTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    journal_ = root_ + "/outside.txt";
    {
      vltest::PeerProcess reg(kHostExe, {"-RegServer"});
      ASSERT_EQ(reg.Wait(30000), 0);
    }
    ASSERT_EQ(RegisterModule(ClientLibrary()), S_OK);
    ASSERT_EQ(RegisterModule(kFakeModule), S_OK);
  }
  void TearDown() override {
    host_.reset();
    RootTest::TearDown();
  }

  // Starts vlhostproc -Foreground and waits for its host-started event.
  void StartHost() {
    auto started = vl::NamedEvent::Create(kHostStartedEvent, true, false, vl::ObjectAccess::OthersMayWait);
    ASSERT_TRUE(started);
    vltest::PeerOptions opts;
    opts.env = {{"VL_OUTSIDE_JOURNAL", journal_}};
    host_ = std::make_unique<vltest::PeerProcess>(kHostExe, std::vector<std::string>{"-Foreground"}, opts);
    ASSERT_TRUE(host_->Started());
    ASSERT_EQ(vl::WaitForSingleObject(started.get(), 60000), WAIT_OBJECT_0) << "host did not start";
  }
  // SIGTERM, then the exit code.
  int StopHost() {
    kill(host_->Pid(), SIGTERM);
    int rc = host_->Wait(60000);
    host_.reset();
    return rc;
  }
  std::vector<std::string> Journal() const { return ReadLines(journal_); }

  std::string journal_;
  std::unique_ptr<vltest::PeerProcess> host_;
};

class HostProcessTest : public vltest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(RegisterModule(ClientLibrary()), S_OK);
    ASSERT_EQ(RegisterModule(kFakeModule), S_OK);
    AddComponents();
    if (HasFatalFailure()) return;
    RegisterHost();
    ASSERT_EQ(CreateHost(host_), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&init_)), S_OK);
    ASSERT_EQ(init_->Init(), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&listener_)), S_OK);
    ASSERT_EQ(listener_->StartListening(), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&fake_)), S_OK);
  }
  void TearDown() override {
    if (fake_) fake_->Unhold();
    if (listener_) listener_->StopListening();
    // The components' interfaces go before Term releases the components.
    fake_.Reset();
    listener_.Reset();
    if (init_) init_->Term();
    init_.Reset();
    host_.Reset();
    HostTest::TearDown();
  }
  // Further components of the host, registered before it is created.
  virtual void AddComponents() {}
  std::vector<OutsideCall> History() {
    std::vector<OutsideCall> calls;
    fake_->History(calls);
    return calls;
  }

  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLComponentInit> init_;
  vl::ComPtr<IVLRpcListener> listener_;
  vl::ComPtr<IVLOutsideFake> fake_;
};

}  // namespace cltest
