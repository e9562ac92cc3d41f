// Helper process of the RPC interface tests and the benchmark, driven by its arguments,
// its stdin and its stdout:
//   server [maxCalls [minThreads [maxBody [hold]]]] [frame_ms=n] [per_uid=n] [idle_ms=n]
//          [buffered=n] [nofile=n] [policy=n]   the server half with test managers
//          (key=value: the server's frame time-out, connections per uid, idle time of a
//          worker, request bytes held per uid, a descriptor limit set before the endpoint
//          is made, and the prepared reply of procedure 23: n items "BenchValue<i>",
//          each the DWORD i with S_FALSE, as the provider answers a local machine value);
//          prints "ready <status>", "arrived <n>" when hold calls of procedure 9 are
//          held; stdin: "stop", "wait", "release", "quit"
//   fake-server <uid>    binds the endpoint, then listens as uid (no RPC behind it)
//   load <calls> <base>  <calls> concurrent calls of procedure 9 on one binding;
//                        prints "done ok=<n> bad=<m>"
//   ident [nobody]       procedure 15 (caller's identity), optionally as nobody
//   roundtrip            a few calls with large arguments; prints "roundtrip ok"
//   echo <path>          bare stream ping-pong: for each 4-byte request n, n bytes back
//   enum <calls> [uid]   procedure 26 calls one after another, optionally as uid; prints
//                        "enum ok=<n> bad=<m> max_ms=<slowest call>"
//   attack <kind> <conns> <pace_ms> [uid]   hostile connections to the endpoint:
//          idle   connect and send nothing
//          slow   one byte of a request every pace_ms on each connection
//          big    a header claiming 64 MiB (procedure 24), 4 KiB of it, then one byte
//                 every pace_ms
//          prints "opened <n>"; stdin: "drained" answers "drained <open>" once the
//          server has read everything sent; "open<= <n>" answers "open <k>" once at most
//          n connections are still open; "quit"
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vlclient/rpcvlclient.h"
#include "vlclient/src/servervalue.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/paths.h"
#include "vlplatform/security.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace rpc = vlclient::rpc;

namespace {

std::mutex g_out;
void Say(const std::string& s) {
  std::lock_guard<std::mutex> g(g_out);
  std::cout << s << std::endl;
}

// -- test managers -------------------------------------------------------------------------
template <class T>
T* RpcBlock(size_t n) {
  return static_cast<T*>(_rpc_allocator::Alloc(n * sizeof(T)));
}

// 6: the strings joined with '|' as UTF-8, after p1 as decimal text.
error_status_t ReadSecret(handle_t, ULONG p1, ULONG p2, const WCHAR* const* p3, ULONG* p4, BYTE** p5) {
  std::string s = std::to_string(p1);
  for (ULONG i = 0; i < p2; ++i) s += "|" + vl::U8(p3[i]);
  *p5 = RpcBlock<BYTE>(s.size());
  std::memcpy(*p5, s.data(), s.size());
  *p4 = static_cast<ULONG>(s.size());
  return rpc::WireFromHResult(S_OK);
}
// 32: every byte of p4 xor p2; S_FALSE when p1 is the null GUID.
error_status_t GetDeviceParameter(handle_t, GUID p1, ULONG p2, ULONG p3, BYTE* p4) {
  for (ULONG i = 0; i < p3; ++i) p4[i] ^= static_cast<BYTE>(p2);
  return rpc::WireFromHResult(p1 == GUID_NULL ? S_FALSE : S_OK);
}
// 74: its length as the success code.
error_status_t InstallFirefoxCert(handle_t, const char* p1) {
  return rpc::WireFromHResult(static_cast<HRESULT>(std::strlen(p1)));
}
constexpr GUID kDev[3] = {{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, {0xFFFFFFFF, 0, 0xFFFF, {0}}, {7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}}};
// 26: three GUIDs.
error_status_t EnumerateDevices(handle_t, ULONG* p1, GUID** p2) {
  *p2 = RpcBlock<GUID>(3);
  std::memcpy(*p2, kDev, sizeof kDev);
  *p1 = 3;
  return rpc::WireFromHResult(S_OK);
}
// 39: a block with a count of 0 (it travels as null).
error_status_t AuthTokenEnum(handle_t, ULONG* p1, GUID** p2) {
  *p2 = RpcBlock<GUID>(1);
  *p1 = 0;
  return rpc::WireFromHResult(S_OK);
}
// 33: a count without a block (it travels as 0 and null).
error_status_t DomainsEnum(handle_t, ULONG* p1, BYTE** p2) {
  *p1 = 5;
  *p2 = nullptr;
  return rpc::WireFromHResult(E_POINTER);
}
// 62: a name.
error_status_t GetOTPApplicationName(handle_t, WCHAR** p1) {
  std::u16string n = u"Veltrane OTP";
  *p1 = RpcBlock<WCHAR>(n.size() + 1);
  std::memcpy(*p1, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
  return rpc::WireFromHResult(S_OK);
}
// 15: the caller's SID, uid and pid.
error_status_t GetOSLInfo(handle_t, WCHAR** p1, ULONG* p2, ULONG* p3) {
  vl::sec::TokenPtr t = vl::sec::CurrentCaller();
  if (!t) return rpc::WireFromHResult(E_UNEXPECTED);
  std::u16string s = vl::W(t->user.ToString());
  *p1 = RpcBlock<WCHAR>(s.size() + 1);
  std::memcpy(*p1, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  *p2 = t->uid;
  *p3 = static_cast<ULONG>(t->pid);
  return rpc::WireFromHResult(S_OK);
}
// 12: p1 1 impersonates the caller and throws; p1 2 reports whether the thread is
// clean: no impersonation, a caller of its own.
error_status_t AuthenticateOSL(handle_t h, ULONG p1, ULONG p2) {
  if (p1 == 1) {
    if (RpcImpersonateClient(h) != RPC_S_OK) return rpc::WireFromHResult(E_FAIL);
    throw std::runtime_error("manager failure");
  }
  vl::sec::TokenPtr t = vl::sec::CurrentCaller();
  bool clean = !vl::sec::ThreadToken() && t && static_cast<ULONG>(t->pid) == p2;
  return rpc::WireFromHResult(clean ? S_OK : E_FAIL);
}

// 9: held until released (or until hold calls arrived, without a target: at once);
// p3 = p2 xor 0x5A5A5A5A when p1 is "c<p2>".
std::mutex g_holdM;
std::condition_variable g_holdCv;
unsigned g_held = 0, g_holdTarget = 0;
bool g_released = false;
error_status_t CreateAuthentication(handle_t, const WCHAR* p1, ULONG p2, ULONG* p3) {
  if (g_holdTarget) {
    std::unique_lock<std::mutex> g(g_holdM);
    if (++g_held == g_holdTarget) Say("arrived " + std::to_string(g_held));
    g_holdCv.wait(g, [] { return g_released; });
  }
  if (vl::U8(p1) != "c" + std::to_string(p2)) return rpc::WireFromHResult(E_INVALIDARG);
  *p3 = p2 ^ 0x5A5A5A5Au;
  return rpc::WireFromHResult(S_OK);
}
// 78: echoes p3 into p5 (the benchmark's call shape when p3 is empty: p1 in, p2 sized out).
std::vector<BYTE> g_payload;
error_status_t AuthenticateContinuously(handle_t, ULONG p1, ULONG p2, const BYTE* p3, ULONG* p4, BYTE** p5) {
  size_t n = p2 ? p2 : p1;
  *p5 = RpcBlock<BYTE>(n);
  if (p2) {
    std::memcpy(*p5, p3, n);
  } else {
    std::memset(*p5, 0x5A, n);
  }
  *p4 = static_cast<ULONG>(n);
  return rpc::WireFromHResult(S_OK);
}

// 23: the prepared reply, whatever was asked.
CHeapBlob g_policyReply;
error_status_t GetServerInfo(handle_t, ULONG, const BYTE*, ULONG* p3, BYTE** p4) {
  *p4 = RpcBlock<BYTE>(g_policyReply.cbData);
  std::memcpy(*p4, g_policyReply.pbData, g_policyReply.cbData);
  *p3 = g_policyReply.cbData;
  return rpc::WireFromHResult(S_OK);
}

void PreparePolicyReply(unsigned long count) {
  std::vector<std::u16string> names(count);
  std::vector<VL_SERVER_INFO_EX> items(count);
  for (unsigned long i = 0; i < count; ++i) {
    names[i] = u"BenchValue" + vl::W(std::to_string(i));
    items[i].name = names[i].c_str();
    items[i].hr = S_FALSE;
    items[i].value.type = VL_VALUE_DWORD;
    items[i].value.dwValue = static_cast<DWORD>(i);
  }
  vlclient::EncodeServerItems(static_cast<DWORD>(count), items.data(), g_policyReply);
}

int Server(int argc, char** argv) {
  vl::rpc::ServerOptions o;
  std::vector<std::string> pos;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      pos.push_back(a);
      continue;
    }
    std::string k = a.substr(0, eq);
    unsigned long v = std::stoul(a.substr(eq + 1));
    if (k == "frame_ms") o.frameTimeoutMs = static_cast<unsigned>(v);
    if (k == "per_uid") o.maxConnectionsPerUid = static_cast<unsigned>(v);
    if (k == "idle_ms") o.workerIdleMs = static_cast<unsigned>(v);
    if (k == "buffered") o.maxBufferedPerUid = v;
    if (k == "policy") PreparePolicyReply(v);
    if (k == "nofile") {
      rlimit rl{v, v};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  if (pos.size() > 0) o.maxCalls = static_cast<unsigned>(std::stoul(pos[0]));
  if (pos.size() > 1) o.minThreads = static_cast<unsigned>(std::stoul(pos[1]));
  if (pos.size() > 2) o.maxBody = static_cast<uint32_t>(std::stoul(pos[2]));
  if (pos.size() > 3) g_holdTarget = static_cast<unsigned>(std::stoul(pos[3]));
  auto& m = rpc::ServerManagers();
  m.ReadSecret = &ReadSecret;
  m.GetDeviceParameter = &GetDeviceParameter;
  m.InstallFirefoxCert = &InstallFirefoxCert;
  m.EnumerateDevices = &EnumerateDevices;
  m.AuthTokenEnum = &AuthTokenEnum;
  m.DomainsEnum = &DomainsEnum;
  m.GetOTPApplicationName = &GetOTPApplicationName;
  m.GetOSLInfo = &GetOSLInfo;
  m.AuthenticateOSL = &AuthenticateOSL;
  m.CreateAuthentication = &CreateAuthentication;
  m.AuthenticateContinuously = &AuthenticateContinuously;
  if (g_policyReply.cbData) m.GetServerInfo = &GetServerInfo;
  vl::rpc::Server server(o);
  DWORD st = server.UseEndpoint(rpc::kEndpoint);
  if (st == ERROR_SUCCESS) st = server.RegisterInterface(rpc::Dispatch());
  if (st == ERROR_SUCCESS) st = server.Listen();
  Say("ready " + std::to_string(st));
  if (st != ERROR_SUCCESS) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      server.StopListening();
      Say("stopped");
    } else if (line == "wait") {
      server.WaitListen();
      Say("waited");
    } else if (line == "release") {
      std::lock_guard<std::mutex> g(g_holdM);
      g_released = true;
      g_holdCv.notify_all();
    } else if (line == "quit") {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> g(g_holdM);
    g_released = true;
    g_holdCv.notify_all();
  }
  return 0;
}

int FakeServer(int argc, char** argv) {
  uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
  std::string dir = vl::paths::RunDir() + "/rpc";
  vl::paths::MakeDirs(dir, 0755);
  std::string path = dir + "/" + rpc::kEndpoint;
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || chmod(path.c_str(), 0666) != 0 ||
      setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || listen(fd, 16) != 0) {
    Say("ready error");
    return 1;
  }
  Say("ready 0");
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

RPC_BINDING_HANDLE Bind() {
  WCHAR* s = nullptr;
  std::u16string ep = vl::W(rpc::kEndpoint);
  RPC_BINDING_HANDLE h = nullptr;
  if (RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, ep.c_str(), nullptr, &s) != RPC_S_OK ||
      RpcBindingFromStringBindingW(s, &h) != RPC_S_OK)
    return nullptr;
  RpcStringFreeW(&s);
  RpcBindingSetAuthInfoW(h, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0);
  vl::rpc::BindingRequireServerUid(h, vl::paths::SystemUid());
  return h;
}

int Load(int argc, char** argv) {
  unsigned calls = static_cast<unsigned>(std::stoul(argv[2]));
  ULONG base = static_cast<ULONG>(std::stoul(argv[3]));
  RPC_BINDING_HANDLE h = Bind();
  std::atomic<unsigned> ok{0}, bad{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      ULONG v = base + i, out = 0;
      std::u16string name = vl::W("c" + std::to_string(v));
      try {
        error_status_t st = rpc::CreateAuthentication(h, name.c_str(), v, &out);
        (st == rpc::WireFromHResult(S_OK) && out == (v ^ 0x5A5A5A5Au) ? ok : bad)++;
      } catch (const vl::rpc::RpcException& e) {
        Say("error " + std::to_string(e.Code()));
        bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  Say("done ok=" + std::to_string(ok.load()) + " bad=" + std::to_string(bad.load()));
  RpcBindingFree(&h);
  return 0;
}

bool BecomeUser(uid_t uid) {
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
    Say("error setuid");
    return false;
  }
  return true;
}

int Ident(int argc, char** argv) {
  if (argc > 2 && std::string(argv[2]) == "nobody" && !BecomeUser(65534)) return 1;
  RPC_BINDING_HANDLE h = Bind();
  WCHAR* sid = nullptr;
  ULONG uid = 0, pid = 0;
  try {
    error_status_t st = rpc::GetOSLInfo(h, &sid, &uid, &pid);
    Say("ident " + std::to_string(rpc::HResultFromWire(st)) + " " + std::to_string(uid) + " " + std::to_string(pid) +
        " " + std::to_string(getpid()) + " " + (sid ? vl::U8(sid) : "-"));
  } catch (const vl::rpc::RpcException& e) {
    Say("ident error " + std::to_string(e.Code()));
  }
  _vlfp_allocator::Free(sid);
  RpcBindingFree(&h);
  return 0;
}

int Enum(int argc, char** argv) {
  unsigned calls = static_cast<unsigned>(std::stoul(argv[2]));
  if (argc > 3 && !BecomeUser(static_cast<uid_t>(std::stoul(argv[3])))) return 1;
  RPC_BINDING_HANDLE h = Bind();
  unsigned ok = 0, bad = 0;
  long long maxMs = 0;
  for (unsigned i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ULONG n = 0;
    GUID* g = nullptr;
    try {
      (rpc::EnumerateDevices(h, &n, &g) == rpc::WireFromHResult(S_OK) && n == 3 ? ok : bad)++;
    } catch (const vl::rpc::RpcException& e) {
      Say("error " + std::to_string(e.Code()));
      bad++;
    }
    _vlfp_allocator::Free(g);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    maxMs = std::max(maxMs, static_cast<long long>(ms));
  }
  Say("enum ok=" + std::to_string(ok) + " bad=" + std::to_string(bad) + " max_ms=" + std::to_string(maxMs));
  RpcBindingFree(&h);
  return 0;
}

// A request frame of procedure 24 (p1, bytes[p1]) whose header claims bodyLength.
std::vector<uint8_t> AttackFrame(uint32_t bodyLength, size_t bodyBytes) {
  vl::rpc::wire::FrameHeader h{};
  h.magic = vl::rpc::wire::kMagic;
  h.version = vl::rpc::wire::kProtocolVersion;
  h.kind = static_cast<uint8_t>(vl::rpc::wire::Kind::Request);
  auto id = vl::GuidToMemoryBytes(rpc::kInterfaceId);
  std::memcpy(h.iface, id.data(), 16);
  h.ifMajor = 1;
  h.opnum = 24;
  h.bodyLength = bodyLength;
  std::vector<uint8_t> f(sizeof h + bodyBytes, 0x41);
  std::memcpy(f.data(), &h, sizeof h);
  return f;
}

int Attack(int argc, char** argv) {
  const std::string kind = argv[2];
  const unsigned count = static_cast<unsigned>(std::stoul(argv[3]));
  const int pace = std::stoi(argv[4]);
  rlimit rl{count + 64u, count + 64u};
  rlimit cur{};
  if (getrlimit(RLIMIT_NOFILE, &cur) == 0 && cur.rlim_max > rl.rlim_max) rl.rlim_max = cur.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (argc > 5 && !BecomeUser(static_cast<uid_t>(std::stoul(argv[5])))) return 1;
  const std::string path = vl::rpc::EndpointPath(rpc::kEndpoint);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const std::vector<uint8_t> frame = kind == "big" ? AttackFrame(64u << 20, 4096) : AttackFrame(1000, 1000);
  struct Conn {
    int fd;
    size_t sent;
  };
  std::vector<Conn> conns;
  unsigned refused = 0;
  for (unsigned i = 0; i < count && refused < 5; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // A full backlog makes connect wait; after a few waits in a row the server is taken
    // to accept no more.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      ++refused;
      continue;
    }
    refused = 0;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t first = kind == "big" ? frame.size() : kind == "slow" ? 1 : 0;
    ssize_t w = first ? send(fd, frame.data(), first, MSG_NOSIGNAL) : 0;
    conns.push_back({fd, w > 0 ? static_cast<size_t>(w) : 0});
  }
  Say("opened " + std::to_string(conns.size()));
  size_t open = conns.size();
  std::string pending, in;
  auto lastTick = std::chrono::steady_clock::now();
  std::vector<pollfd> p;
  for (;;) {
    p.assign(1, pollfd{0, POLLIN, 0});
    for (auto& c : conns) p.push_back({c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0});
    int wait = pending.empty() ? (kind == "idle" ? -1 : pace) : 5;
    if (poll(p.data(), p.size(), wait) < 0) continue;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].fd < 0 || !(p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[256];
      ssize_t r = recv(conns[i].fd, b, sizeof b, MSG_DONTWAIT);
      if (r <= 0 && !(r < 0 && errno == EAGAIN)) {
        close(conns[i].fd);
        conns[i].fd = -1;
        --open;
      }
    }
    if (kind != "idle" && std::chrono::steady_clock::now() - lastTick >= std::chrono::milliseconds(pace)) {
      lastTick = std::chrono::steady_clock::now();
      for (auto& c : conns) {
        if (c.fd < 0) continue;
        ssize_t w = send(c.fd, frame.data() + c.sent % frame.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) c.sent += 1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char b[256];
      ssize_t r = read(0, b, sizeof b);
      if (r <= 0) return 0;
      in.append(b, static_cast<size_t>(r));
      size_t nl;
      while ((nl = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (line == "quit") return 0;
        pending = line;
      }
    }
    if (pending == "drained") {
      bool all = true;
      for (auto& c : conns) {
        int q = 0;
        if (c.fd >= 0 && ioctl(c.fd, SIOCOUTQ, &q) == 0 && q > 0) all = false;
      }
      if (all) {
        Say("drained " + std::to_string(open));
        pending.clear();
      }
    } else if (pending.rfind("open<= ", 0) == 0) {
      if (open <= std::stoul(pending.substr(7))) {
        Say("open " + std::to_string(open));
        pending.clear();
      }
    }
  }
}

int RoundTrip() {
  RPC_BINDING_HANDLE h = Bind();
  bool good = true;
  try {
    // Large strings and buffers cross in many pieces.
    std::u16string big(70000, u'x');
    const WCHAR* strs[] = {big.c_str(), u"y"};
    ULONG n = 0;
    BYTE* out = nullptr;
    good &= rpc::ReadSecret(h, 7, 2, strs, &n, &out) == rpc::WireFromHResult(S_OK);
    good &= n == 1 + 1 + 70000 + 2 && out && out[0] == '7' && out[n - 1] == 'y';
    _vlfp_allocator::Free(out);
    std::vector<BYTE> buf(200000, 0x11);
    GUID g{1, 0, 0, {0}};
    good &= rpc::GetDeviceParameter(h, g, 0x22, static_cast<ULONG>(buf.size()), buf.data()) == rpc::WireFromHResult(S_OK);
    good &= buf.front() == 0x33 && buf.back() == 0x33;
    for (int i = 0; i < 20; ++i) {
      ULONG o = 0;
      std::u16string name = vl::W("c" + std::to_string(i));
      good &= rpc::CreateAuthentication(h, name.c_str(), i, &o) == rpc::WireFromHResult(S_OK) && o == (i ^ 0x5A5A5A5Au);
    }
  } catch (const vl::rpc::RpcException& e) {
    Say("error " + std::to_string(e.Code()));
    good = false;
  }
  Say(good ? "roundtrip ok" : "roundtrip bad");
  RpcBindingFree(&h);
  return 0;
}

int Echo(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    Say("ready error");
    return 1;
  }
  Say("ready 0");
  std::thread([] {
    std::string line;
    std::getline(std::cin, line);
    _exit(0);
  }).detach();
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      std::vector<uint8_t> buf;
      uint32_t n;
      while (recv(c, &n, 4, MSG_WAITALL) == 4) {
        buf.assign(n, 0x5A);
        if (send(c, buf.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
      close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "server") return Server(argc, argv);
  if (mode == "fake-server" && argc > 2) return FakeServer(argc, argv);
  if (mode == "load" && argc > 3) return Load(argc, argv);
  if (mode == "ident") return Ident(argc, argv);
  if (mode == "roundtrip") return RoundTrip();
  if (mode == "echo" && argc > 2) return Echo(argv[2]);
  if (mode == "enum" && argc > 2) return Enum(argc, argv);
  if (mode == "attack" && argc > 4) return Attack(argc, argv);
  return 2;
}
