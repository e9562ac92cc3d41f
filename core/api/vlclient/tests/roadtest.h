// The fixture of the road tests: a fresh VL_ROOT configured as scripts/run.sh configures
// it (scripts/road-config.reg, vlhostproc -RegServer, every module registered by vlregsvr
// in the host's load order), an active unlocked console session (kSession) of the client
// account, a simulated reader recorded for the driver's start, and vlhostproc -Foreground
// as a child. Clients are separate processes: the road client (vlclient_road) and client
// peers (vlclient_peer), as nobody when the tests run as root. The host runs on the
// platform's test clock (vlplatform/clock.h), which the test advances.
#pragma once
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vlhostproc/tests/hostchild.h"
#include "vlplatform/desktop.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace roadtest {

inline constexpr DWORD kSession = 1;
inline const std::string kSerial = "{5C0FFEE0-0001-4ABC-8DEF-0123456789AB}";
// The synthetic person: the enrolled finger and another finger.
inline constexpr unsigned kEnrolled = 101, kOther = 102;

inline std::string Bin(const std::string& tool) { return std::string(getenv("VL_BIN_DIR")) + "/" + tool; }
inline std::string Module(const std::string& name) { return vl::paths::ModuleDir() + "/" + name; }

inline vltest::PeerResult Tool(const std::string& program, const std::vector<std::string>& args) {
  vltest::PeerOptions o;
  o.pipeStderr = true;
  vltest::PeerProcess p(program, args, o);
  return p.Communicate("", 60000);
}
inline vltest::PeerResult Sim(const std::string& words) {
  std::vector<std::string> args;
  std::istringstream in(words);
  for (std::string w; in >> w;) args.push_back(w);
  return Tool(Bin("vlsimreader"), args);
}

// The words of a line.
inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class RoadTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    asOther_ = getuid() == 0;
    clientUid_ = asOther_ ? vltest::kNobody : getuid();
    auto r = Tool(Bin("vlreg"), {"import", VL_ROAD_CONFIG});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    r = Tool(Bin("vlreg"), {"set", "HKLM\\SOFTWARE\\Veltrane\\Tracing", "/v", "TracePath", "/t", "REG_SZ", "/d",
                            TraceDir()});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = Tool(Bin("vlhostproc"), {"-RegServer"});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    for (const char* m : {"libvlclient.so", "libvldevmanager.so", "libvlserverinfo.so", "libvlfingerops.so",
                          "libvlmatcher.so", "libvlcredstore.so", "libvloutside.so", "libvlcallback.so",
                          controllerModule_.c_str()}) {
      r = Tool(Bin("vlregsvr"), {Module(m)});
      ASSERT_EQ(r.rc, 0) << m << ": " << r.out << r.err;
    }
    vl::session::SessionInfo console;
    console.id = kSession;
    console.console = console.connected = console.active = true;
    console.uid = clientUid_;
    console.user = "u" + std::to_string(clientUid_);
    console.name = "Console";
    ASSERT_EQ(vl::session::WriteSessionTable({console}), ERROR_SUCCESS);
    // The session's window table, open to its processes as a session start leaves it
    // (unless the fixture leaves that to the host).
    if (makeWindowTable_) {
      ASSERT_TRUE(vl::paths::MakeDirs(vl::paths::RunDir(), 0755));
      for (const std::string& d : {vl::paths::RunDir() + "/desktop", vl::desktop::TableDir(kSession)}) {
        ASSERT_TRUE(mkdir(d.c_str(), 01777) == 0 || errno == EEXIST) << d;
        ASSERT_EQ(chmod(d.c_str(), 01777), 0) << d;
      }
    }
    r = Sim("attach serial=" + kSerial);
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    ASSERT_NO_FATAL_FAILURE(MakeHostClock());
    StartHost();
  }
  void TearDown() override {
    if (host_ && host_->Pid() > 0) StopHost();
    host_.reset();
    if (clockOffset_) munmap(clockOffset_, sizeof(uint64_t));
    clockOffset_ = nullptr;
    RootTest::TearDown();
  }

  std::string TraceDir() const { return root_ + "/var/log/veltrane"; }

  // The reader controller registered for the road; a derived fixture may set another
  // before SetUp (with VL_SIMREADER_LIBRARY naming its simulated driver for vlsimreader).
  std::string controllerModule_ = "libvlsdkdev.so";

  // Starts the host and waits until it serves and the controller has loaded the driver.
  void StartHost() {
    host_.emplace(root_ + "/host-stderr." + std::to_string(++starts_) + ".txt");
    // Only the host runs on the test clock.
    setenv("VL_TEST_CLOCK", ClockFile().c_str(), 1);
    const bool started = host_->Start();
    unsetenv("VL_TEST_CLOCK");
    ASSERT_TRUE(started);
    int status = 0;
    ASSERT_TRUE(vltest::WaitFor([&] { return vltest::HostChild::Serving() || host_->Exited(&status); },
                                std::chrono::seconds(60)));
    ASSERT_NE(host_->Pid(), 0) << host_->Stderr();
    ASSERT_TRUE(vltest::WaitFor([] { return Sim("describe").rc == 0; }, std::chrono::seconds(60)))
        << "the controller did not load the simulated driver: " << host_->Stderr();
    // A serving host has read the time, so it has mapped its clock's offset by now.
    std::ifstream maps("/proc/" + std::to_string(host_->Pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_NE(mapped.find(ClockFile()), std::string::npos) << "the host does not run on the test clock";
  }
  // SIGTERM; the exit status.
  int StopHost() {
    host_->Terminate();
    int status = -1;
    EXPECT_TRUE(vltest::WaitFor([&] { return host_->Exited(&status); }, std::chrono::seconds(60)));
    return status;
  }

  // A client peer of the client account in the console session.
  std::unique_ptr<vltest::PeerProcess> Peer(uid_t uid = static_cast<uid_t>(-1), DWORD session = kSession) {
    if (uid == static_cast<uid_t>(-1)) uid = clientUid_;
    std::vector<std::string> args = {Module("libvlclient.so"), "--session", std::to_string(session)};
    if (asOther_) args.insert(args.end(), {"--as", std::to_string(uid) + ":" + std::to_string(uid)});
    auto p = std::make_unique<vltest::PeerProcess>(VL_CLIENT_PEER, args);
    EXPECT_NE(p->Expect("ready ", 20000), "<none>");
    return p;
  }
  static std::string Do(vltest::PeerProcess& p, const std::string& cmd) {
    if (!p.Say(cmd)) return "<gone>";
    return p.Line(30000);
  }
  // A peer with window W in front of its session and a priority-2 acquisition of
  // verification features for it, started; its handle.
  static ULONG WindowCapture(vltest::PeerProcess& p, const std::string& w, bool front = true) {
    EXPECT_EQ(Do(p, "init"), "VLFPInit 0x00000000");
    EXPECT_EQ(Do(p, "win " + w).rfind("win " + w + " 0x", 0), 0u);
    if (front) {
      EXPECT_EQ(Do(p, "fg " + w), "fg 0");
    }
    auto a = Words(Do(p, "wacq " + w + " 2 zero 2"));
    EXPECT_EQ(a.size(), 3u);
    if (a.size() != 3 || a[1] != "0x00000000") return 0;
    ULONG h = std::stoul(a[2]);
    EXPECT_EQ(Do(p, "start " + std::to_string(h)), "start 0x00000000");
    return h;
  }
  // The window's messages (wParam codes) so far, waiting for n of them or for code.
  static std::vector<int> Messages(vltest::PeerProcess& p, const std::string& w, long n, bool untilCode = false) {
    auto words = Words(Do(p, (untilCode ? "msguntil " : "msgs ") + w + " " + std::to_string(n)));
    std::vector<int> out;
    for (size_t i = 2; i < words.size(); ++i) out.push_back(std::stoi(words[i]));
    return out;
  }
  // Waits until a capture blocks on the reader, then touches it.
  static void Touch(unsigned seed, unsigned impression) {
    auto r = Sim("wait-capture timeout=30000");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    r = Sim("touch gen=" + std::to_string(seed) + "," + std::to_string(impression));
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
  }
  // The host's test clock: the milliseconds it runs ahead of the real clock, in a file of
  // the root mapped here as the host maps it.
  std::string ClockFile() const { return root_ + "/testclock"; }
  void MakeHostClock() {
    const int fd = open(ClockFile().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << ClockFile();
    void* map = MAP_FAILED;
    if (ftruncate(fd, sizeof(uint64_t)) == 0)
      map = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED) << ClockFile();
    clockOffset_ = static_cast<uint64_t*>(map);
  }
  void AdvanceHostClock(uint64_t ms) { __atomic_fetch_add(clockOffset_, ms, __ATOMIC_RELEASE); }
  // The multiplexor keeps its choice of a reader's active client while the reader's events
  // come less than 250 ms apart. A touch that must be routed afresh (after the foreground or
  // the lock changed) comes after the host's clock has moved past that choice: every event
  // the host routed was routed before the client received it, so advancing the clock once
  // the client has its last message puts all of them longer ago than 250 ms.
  void LetTheClientChoiceLapse() { AdvanceHostClock(300); }
  // How often the host's multiplexor trace says text.
  size_t TraceCount(const std::string& text) {
    const std::string file = TraceDir() + "/vlhostproc.vldevmanager.so.x64.0.trc3";
    auto r = Tool(Bin("vltrace"), {file});
    size_t n = 0;
    for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++n;
    return n;
  }

  // The account name the road client enrols.
  std::string ClientName() const {
    const passwd* pw = getpwuid(clientUid_);
    return pw ? pw->pw_name : "u" + std::to_string(clientUid_);
  }
  // How many matches the engine's trace records.
  size_t MatcherCount() {
    auto r = Tool(Bin("vltrace"), {TraceDir() + "/vlhostproc.vlmatcher.so.x64.0.trc3"});
    size_t n = 0;
    for (const char* match : {"> CVLFPMatcherVL::Match\n", "> CVLFPMatcherVL::MatchEx\n", "> CVLFPMatcherVL::MultiMatch\n"})
      for (size_t at = r.out.find(match); at != std::string::npos; at = r.out.find(match, at + 1)) ++n;
    return n;
  }

  // The road client as the client account in the console session; its output lines. With
  // rc the caller judges the exit code; without, anything but 0 fails the test.
  std::vector<std::string> Road(const std::vector<std::string>& extra, int* rc = nullptr) {
    std::vector<std::string> args = {Module("libvlclient.so"), "--session", std::to_string(kSession), "--enrol",
                                     std::to_string(kEnrolled), "--other", std::to_string(kOther)};
    if (asOther_) args.insert(args.end(), {"--as", std::to_string(clientUid_) + ":" + std::to_string(clientUid_)});
    args.insert(args.end(), extra.begin(), extra.end());
    vltest::PeerOptions o;
    o.pipeStderr = true;
    vltest::PeerProcess p(VL_CLIENT_ROAD, args, o);
    auto r = p.Communicate("", 240000);
    if (rc) *rc = r.rc;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (r.rc != 0 && !rc) ADD_FAILURE() << "road client: " << r.rc << "\n" << r.out << r.err;
    return lines;
  }

  bool makeWindowTable_ = true;
  bool asOther_ = false;
  uid_t clientUid_ = 0;
  int starts_ = 0;
  std::optional<vltest::HostChild> host_;
  uint64_t* clockOffset_ = nullptr;
};

// The event names of the road output, in order ("event WN_X ..." lines).
inline std::vector<std::string> Events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.rfind("event ", 0) == 0) out.push_back(Words(l)[1]);
  return out;
}
// The first line starting with prefix, "" when none.
inline std::string LineWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}
// Whether wanted appears in seq in that order (other items may come between).
template <class T>
bool InOrder(const std::vector<T>& seq, const std::vector<T>& wanted) {
  size_t at = 0;
  for (const T& x : seq)
    if (at < wanted.size() && x == wanted[at]) ++at;
  return at == wanted.size();
}

}  // namespace roadtest
