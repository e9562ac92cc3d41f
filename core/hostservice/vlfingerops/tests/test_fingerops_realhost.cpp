// The fingerprint components in a real host: vlhostproc -Foreground as a child process in
// a fresh root, with the engine, the fingerprint operations, the credential store, the
// policy provider and the fake outside services registered by their own
// DllRegisterServer, the test RPC listener, and the scenario component that plays the
// road through the host's interfaces once the host has started.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vlcommon/regkeys.h"
#include "vlfingerops/tests/scenario/scenarioitf.h"
#include "vlhostproc/tests/hostchild.h"
#include "vlhostproc/tests/modules/testitf.h"
#include "vlplatform/guid.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

const std::string kBin = std::string(getenv("VL_BIN_DIR") ? getenv("VL_BIN_DIR") : ".");

std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class RealHost : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    journal_ = root_ + "/journal.txt";
    setenv("VL_TEST_JOURNAL", journal_.c_str(), 1);
    setenv("VLMATCHX_FEATURE_SETS", "2", 1);  // two impressions make a template
    vl::RegKey trace;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, trace),
              ERROR_SUCCESS);
    ASSERT_EQ(trace.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
    ASSERT_EQ(trace.SetString(u"TracePath", vl::W(root_ + "/var/log/veltrane")), ERROR_SUCCESS);
    // A standalone installation: enrolment and verification stay on this machine.
    vl::RegKey policies;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Policies", vl::KEY_ALL_ACCESS, policies),
              ERROR_SUCCESS);
    ASSERT_EQ(policies.SetDword(u"StandaloneMode", 1), ERROR_SUCCESS);
  }
  void TearDown() override {
    host_.reset();
    unsetenv("VL_TEST_JOURNAL");
    unsetenv("VLMATCHX_FEATURE_SETS");
    RootTest::TearDown();
  }
  static void Register(const std::string& module) {
    int rc = -1;
    std::string out = Shell("'" + kBin + "/vlregsvr' '" + module + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    vl::RegResetCache();
  }
  static void AddSystem(std::u16string_view name, REFCLSID clsid, const std::string& path) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kSysComponentsKey, vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(name, vl::GuidToWString(clsid) + u":" + vl::W(path)), ERROR_SUCCESS);
  }
  std::vector<std::string> Scenario() const {
    std::vector<std::string> out;
    std::istringstream in(vltest::ReadFile(journal_));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("scenario ", 0) == 0) out.push_back(line.substr(9));
    return out;
  }
  bool Journaled(const std::string& line) const {
    auto lines = Scenario();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string TraceText() const {
    std::string files;
    for (const std::string& f : vltest::ListDir(root_ + "/var/log/veltrane"))
      if (f.size() > 5 && f.substr(f.size() - 5) == ".trc3") files += " '" + root_ + "/var/log/veltrane/" + f + "'";
    return files.empty() ? std::string() : Shell("'" + kBin + "/vltrace'" + files);
  }

  std::string journal_;
  std::optional<vltest::HostChild> host_;
};

TEST_F(RealHost, EnrolsVerifiesIdentifiesAndRefusesAnImpostorThroughTheHost) {
  const std::string lib = std::filesystem::path(VL_FINGEROPS_MODULE).parent_path().string();
  for (const std::string& m : {lib + "/libvlmatcher.so", std::string(VL_FINGEROPS_MODULE), std::string(VL_CREDSTORE_MODULE),
                               std::string(VL_SERVERINFO_MODULE), std::string(VL_OUTSIDE_FAKE)})
    Register(m);
  AddSystem(u"Listener", CLSID_TestHostListener, VL_HOST_LISTENER_MODULE);
  AddSystem(u"Scenario", CLSID_TestFpScenario, VL_SCENARIO_MODULE);

  host_.emplace(root_ + "/stderr.txt");
  ASSERT_TRUE(host_->Start());
  int status = 0;
  ASSERT_TRUE(vltest::WaitFor([&] { return Journaled("end") || host_->Exited(&status); }, std::chrono::seconds(120)))
      << host_->Stderr();
  ASSERT_TRUE(Journaled("done")) << host_->Stderr() << testing::PrintToString(Scenario());

  const std::vector<std::string> lines = Scenario();
  auto line = [&](const std::string& prefix, int nth = 0) {
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0 && nth-- == 0) return l;
    return std::string();
  };
  EXPECT_EQ(line("bind"), "bind 0x00000000");
  EXPECT_EQ(line("enrol"), "enrol 0x00000000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(line("capture", i), "capture 0x00000000") << i;
  // The genuine credential verifies once, with the user's payload; it is consumed.
  EXPECT_EQ(line("verify ").rfind("verify 0x00000000 matched=", 0), 0u) << line("verify ");
  EXPECT_EQ(line("verify ").find("payload=0"), std::string::npos) << line("verify ");
  EXPECT_NE(line("verify-again"), "verify-again 0x00000000");
  EXPECT_EQ(line("identify").rfind("identify 0x00000000 user=same", 0), 0u) << line("identify");
  EXPECT_NE(line("impostor").rfind("impostor 0x00000000", 0), 0u) << line("impostor");
  EXPECT_NE(line("impostor").find("payload=0"), std::string::npos) << line("impostor");

  host_->Terminate();
  ASSERT_TRUE(vltest::WaitFor([&] { return host_->Exited(&status); }, std::chrono::seconds(60))) << host_->Stderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_->Stderr();
  EXPECT_TRUE(Journaled("Term"));

  // The trace shows the path: the verification operation aggregated by the host, which
  // then initialises and terminates its components, the regular operations created
  // through the component manager, the verification and identification calls.
  const std::string trace = TraceText();
  for (const char* text : {"> CFPHost::Init", "Added Agg: CVLAuthenticateOp", "> CVLAuthenticateOp::Init", "Got CVLRegisterOp",
                           "> CVLRegisterOp::Save", "Got CVLGetTemplateOp", "> CVLAuthenticateOp::Authenticate",
                           "> CVLAuthenticateOp::Identify", "> CFPHost::Term",
                           "> CVLAuthenticateOp::Term"}) {
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  }
}

}  // namespace
