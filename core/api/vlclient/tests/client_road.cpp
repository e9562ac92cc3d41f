// The road client: one application's whole fingerprint road through the host, printing
// each step and each WN_* message its window receives. When it waits for a finger it has
// the simulated reader touched (vlsimreader wait-capture, then touch gen=SEED,N).
//
//   vlclient_road LIBRARY [--as UID:GID] [--session ID] [--user NAME] [--type T]
//                 [--finger F] [--enrol SEED] [--other SEED] [--simreader PATH]
//                 [--priority P] [--no-enrol | --enrol-only | --capture-only]
//
// Road: VLFPInit, VLFPEnumerateDevices; a window of its own, published in its session and
// made the session's foreground window; a registration of finger F of NAME (type T, by
// default the account it runs as in its SAM form, type 3) through its WN_FEATURE_SET_ADDED messages to
// WN_REGISTRATION_COMPLETED, then committed (--no-enrol: skipped); an acquisition for the
// window (priority P, default 2, verification features) whose WN_COMPLETED carries a
// credential handle, VLFPIdentifyUser and VLFPIdentify on it, for an impression of the
// enrolled finger (seed --enrol) and then of another finger (seed --other); destroy and
// VLFPTerm. --capture-only: one acquisition of the enrolled finger, no identification;
// --enrol-only: the registration only.
//
// Started as root with --as, it loads the client API and the callback transport, joins
// the session and leaves a helper of the starting account behind for the reader's tool
// (whose socket only that account may use) before it drops to UID:GID.
//
// Output lines: "step <export> 0x<hr> ...", "event WN_<name> ...", "touch ...",
// "time ..." (milliseconds), "result ok|failed <why>". Exit code 0 when every step did
// what the road expects (S_OK for the enrolled finger, S_FALSE for the other).
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlclient/auth.h"
#include "vlclient/devices.h"
#include "vlclient/operations.h"
#include "vlclient/vlclient.h"
#include "vlclient/windownotify.h"
#include "vlcommon/records.h"
#include "vlplatform/desktop.h"
#include "vlplatform/guid.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hr(HRESULT hr) { return vl::Format("0x%08X", static_cast<unsigned>(hr)); }

// ---- the client API, loaded by path ----

struct Api {
  void* lib = nullptr;
  decltype(&VLFPInit) init = nullptr;
  decltype(&VLFPTerm) term = nullptr;
  decltype(&VLFPBufferFree) bufferFree = nullptr;
  decltype(&VLFPEnumerateDevices) enumerate = nullptr;
  decltype(&VLFPCreateAcquisition) createAcq = nullptr;
  decltype(&VLFPStartAcquisition) startAcq = nullptr;
  decltype(&VLFPStopAcquisition) stopAcq = nullptr;
  decltype(&VLFPDestroyAcquisition) destroyAcq = nullptr;
  decltype(&VLFPCreateRegistration) createReg = nullptr;
  decltype(&VLFPStartRegistration) startReg = nullptr;
  decltype(&VLFPDestroyRegistration) destroyReg = nullptr;
  decltype(&VLFPCommitRegistrationChanges) commit = nullptr;
  decltype(&VLFPIdentify) identify = nullptr;
  decltype(&VLFPIdentifyUser) identifyUser = nullptr;
  decltype(&VLFPTranslateName) translate = nullptr;

  template <class F>
  bool Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) std::fprintf(stderr, "vlclient_road: no %s\n", name);
    return f != nullptr;
  }
  bool Load(const char* path) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    return Bind(init, "VLFPInit") && Bind(term, "VLFPTerm") && Bind(bufferFree, "VLFPBufferFree") &&
           Bind(enumerate, "VLFPEnumerateDevices") && Bind(createAcq, "VLFPCreateAcquisition") &&
           Bind(startAcq, "VLFPStartAcquisition") && Bind(stopAcq, "VLFPStopAcquisition") &&
           Bind(destroyAcq, "VLFPDestroyAcquisition") && Bind(createReg, "VLFPCreateRegistration") &&
           Bind(startReg, "VLFPStartRegistration") && Bind(destroyReg, "VLFPDestroyRegistration") &&
           Bind(commit, "VLFPCommitRegistrationChanges") && Bind(identify, "VLFPIdentify") &&
           Bind(identifyUser, "VLFPIdentifyUser") && Bind(translate, "VLFPTranslateName");
  }
};

// ---- the window and the messages it receives ----

constexpr UINT kRoadMessage = WM_APP + 7;
constexpr GUID kAnyReader{};  // GUID_NULL: whichever reader the multiplexor assigns

const char* CodeName(WPARAM code) {
  switch (code) {
    case WN_COMPLETED: return "WN_COMPLETED";
    case WN_ERROR: return "WN_ERROR";
    case WN_DISCONNECT: return "WN_DISCONNECT";
    case WN_RECONNECT: return "WN_RECONNECT";
    case WN_SAMPLE_QUALITY: return "WN_SAMPLE_QUALITY";
    case WN_FINGER_TOUCHED: return "WN_FINGER_TOUCHED";
    case WN_FINGER_GONE: return "WN_FINGER_GONE";
    case WN_IMAGE_READY: return "WN_IMAGE_READY";
    case WN_FEATURE_SET_ADDED: return "WN_FEATURE_SET_ADDED";
    case WN_REGISTRATION_COMPLETED: return "WN_REGISTRATION_COMPLETED";
    case WN_OPERATION_STOPPED: return "WN_OPERATION_STOPPED";
    case WN_SERVICE_STOPPED: return "WN_SERVICE_STOPPED";
    case WN_IMAGE_TRANSFERRED: return "WN_IMAGE_TRANSFERRED";
    default: return nullptr;
  }
}

struct Message {
  WPARAM code = 0;
  LPARAM value = 0;  // WN_COMPLETED, WN_ERROR, WN_SAMPLE_QUALITY: lParam as it came
  Clock::time_point at;
};

std::mutex g_lock;
std::condition_variable g_cv;
std::deque<Message> g_messages;

// Runs on the window's thread while the delivering thread waits in SendMessageW: the
// pointers in lParam are valid only here.
LRESULT RoadProc(HWND, UINT msg, WPARAM code, LPARAM l) {
  if (msg != kRoadMessage) return 0;
  Message m{code, l, Clock::now()};
  const char* name = CodeName(code);
  std::string line = "event " + std::string(name ? name : "WN_" + std::to_string(code));
  switch (code) {
    case WN_RECONNECT:
    case WN_DISCONNECT:
    case WN_FINGER_TOUCHED:
    case WN_FINGER_GONE:
      if (l) line += " " + vl::GuidToString(*reinterpret_cast<const GUID*>(l));
      break;
    case WN_COMPLETED: line += " " + std::to_string(static_cast<ULONG>(l)); break;
    case WN_ERROR: line += " " + Hr(static_cast<HRESULT>(l)); break;
    case WN_SAMPLE_QUALITY: line += " " + std::to_string(static_cast<LONG>(l)); break;
    default: break;
  }
  Say(line);
  std::lock_guard g(g_lock);
  g_messages.push_back(m);
  g_cv.notify_all();
  return 0;
}

// The window lives on a thread of its own that runs the messages sent to it.
HWND MakeWindow() {
  std::promise<HWND> made;
  auto f = made.get_future();
  std::thread([&made] {
    made.set_value(vl::CreateMessageWindow(&RoadProc));
    for (;;) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE)) {
      }
    }
  }).detach();
  return f.get();
}

// The next message with one of codes (others are dropped), within ms.
bool NextOf(std::initializer_list<WPARAM> codes, Message& out, int ms = 30000) {
  std::unique_lock g(g_lock);
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    while (!g_messages.empty()) {
      Message m = g_messages.front();
      g_messages.pop_front();
      for (WPARAM c : codes)
        if (m.code == c) {
          out = m;
          return true;
        }
    }
    if (g_cv.wait_until(g, until) == std::cv_status::timeout && g_messages.empty()) return false;
  }
}

void DropMessages() {
  std::lock_guard g(g_lock);
  g_messages.clear();
}

// ---- the simulated reader's tool ----

std::string g_simreader;
int g_toucherIn = -1, g_toucherOut = -1;  // pipes to the helper of the starting account

int RunTool(const std::string& words) {
  std::vector<std::string> args = {g_simreader};
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    if (end > at) args.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The tool's "OK" replies stay out of the road's output; its errors go to stderr.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, g_simreader.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The helper: one line of tool words in, the exit code out.
[[noreturn]] void Toucher(int in, int out) {
  std::string line;
  char c;
  while (read(in, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    unsigned char rc = static_cast<unsigned char>(RunTool(line));
    if (write(out, &rc, 1) != 1) break;
    line.clear();
  }
  _exit(0);
}

int Sim(const std::string& words) {
  if (g_toucherIn < 0) return RunTool(words);
  std::string line = words + "\n";
  if (write(g_toucherIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 126;
  unsigned char rc = 126;
  if (read(g_toucherOut, &rc, 1) != 1) return 126;
  return rc;
}

// Waits until a capture blocks on the reader, then touches it with impression n of seed.
bool Touch(unsigned seed, unsigned n, Clock::time_point* touched) {
  if (int rc = Sim("wait-capture timeout=20000"); rc != 0) {
    Say("touch failed: no capture is waiting (" + std::to_string(rc) + ")");
    return false;
  }
  DropMessages();
  const std::string gen = "gen=" + std::to_string(seed) + "," + std::to_string(n);
  auto asked = Clock::now();
  int rc = Sim("touch " + gen);
  // The driver replies once the impression lies on the reader: the touch itself.
  *touched = Clock::now();
  Say(vl::Format("touch %s rc=%d (the tool made the impression in %.1f ms)", gen.c_str(), rc, Ms(asked, *touched)));
  return rc == 0;
}

// ---- the session ----

bool JoinSession(DWORD id, uid_t uid) {
  vl::session::SessionInfo s;
  if (!vl::session::QuerySession(id, s)) {
    s = {};
    s.id = id;
    s.console = s.connected = s.active = true;
    s.uid = uid;
    s.user = "u" + std::to_string(uid);
    s.name = "Console";
  }
  s.pids.push_back(getpid());
  return vl::session::UpdateSession(s) == ERROR_SUCCESS;
}

struct Options {
  std::string library;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  long session = -1;
  std::string user;
  ULONG type = 3;  // VL_USER_NAME_SAM
  ULONG finger = 2;
  unsigned enrol = 101, other = 102;
  ULONG priority = 2;
  bool noEnrol = false, captureOnly = false, enrolOnly = false;
};

class Road {
 public:
  Road(Api& api, const Options& o) : api_(api), o_(o) {}

  bool Run() {
    HRESULT hr = api_.init();
    Say("step VLFPInit " + Hr(hr));
    if (FAILED(hr)) return Fail("VLFPInit");
    ULONG count = 0;
    GUID* devices = nullptr;
    hr = api_.enumerate(&count, &devices);
    std::string list;
    for (ULONG i = 0; i < count && devices; ++i) list += " " + vl::GuidToString(devices[i]);
    Say("step VLFPEnumerateDevices " + Hr(hr) + " " + std::to_string(count) + list);
    if (devices) api_.bufferFree(devices);
    if (FAILED(hr) || count == 0) return Fail("no reader");

    // A bare account name becomes the machine's SAM form (DOMAIN\\user).
    if (o_.type == 3 && user_.find(u'\\') == std::u16string::npos) {
      WCHAR* sam = nullptr;
      hr = api_.translate(user_.c_str(), 0, 3, &sam);
      Say("step VLFPTranslateName " + Hr(hr) + " " + (sam ? vl::Utf16ToUtf8(sam) : std::string("null")));
      if (sam) {
        user_ = sam;
        api_.bufferFree(sam);
      }
    }

    window_ = MakeWindow();
    DWORD session = vl::desktop::CurrentSession();
    DWORD err = vl::desktop::PublishWindows({vl::desktop::Window{window_, GetWindowThreadProcessId(window_, nullptr)}});
    if (err == ERROR_SUCCESS) err = vl::desktop::SetForegroundWindow(session, window_);
    Say(vl::Format("window 0x%llx session %u foreground %u", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window_)),
                   session, err));

    bool ok = true;
    if (!o_.noEnrol && !o_.captureOnly) ok = Enrol();
    if (ok && o_.captureOnly) {
      ULONG credential = 0;
      ok = Capture(o_.enrol, 1000, credential);
    } else if (ok && !o_.enrolOnly) {
      ok = Verify(o_.enrol, S_OK) && Verify(o_.other, S_FALSE);
    }
    api_.term();
    Say("step VLFPTerm");
    return ok;
  }

 private:
  bool Fail(const std::string& why) {
    Say("result failed " + why);
    return false;
  }

  bool Enrol() {
    ULONG h = 0;
    HRESULT hr = api_.createReg(&kAnyReader, window_, kRoadMessage, user_.c_str(), o_.type, 0, &h);
    Say("step VLFPCreateRegistration " + Hr(hr) + " " + std::to_string(h) + " user=" + vl::Utf16ToUtf8(user_) +
        " type=" + std::to_string(o_.type));
    if (FAILED(hr)) return Fail("registration not created");
    hr = api_.startReg(h, o_.finger);
    Say("step VLFPStartRegistration " + Hr(hr) + " finger=" + std::to_string(o_.finger));
    bool done = false;
    for (unsigned n = 1; SUCCEEDED(hr) && !done && n <= 12; ++n) {
      Clock::time_point touched;
      if (!Touch(o_.enrol, n, &touched)) break;
      Message m;
      if (!NextOf({WN_FEATURE_SET_ADDED, WN_REGISTRATION_COMPLETED, WN_ERROR}, m)) {
        Say("no answer to the touch");
        break;
      }
      if (m.code == WN_ERROR) continue;  // a capture that did not do: the next touch
      done = m.code == WN_REGISTRATION_COMPLETED;
    }
    if (done) {
      hr = api_.commit(h);
      Say("step VLFPCommitRegistrationChanges " + Hr(hr));
      done = SUCCEEDED(hr);
    }
    Say("step VLFPDestroyRegistration " + Hr(api_.destroyReg(h)));
    return done || Fail("enrolment");
  }

  // One acquisition and one touch; the credential of its WN_COMPLETED.
  bool Capture(unsigned seed, unsigned impression, ULONG& credential) {
    ULONG h = 0;
    HRESULT hr = api_.createAcq(o_.priority, &kAnyReader, VL_SAMPLE_TYPE_VERIFY, window_, kRoadMessage, &h);
    Say("step VLFPCreateAcquisition " + Hr(hr) + " " + std::to_string(h));
    if (FAILED(hr)) return Fail("acquisition not created");
    hr = api_.startAcq(h);
    Say("step VLFPStartAcquisition " + Hr(hr));
    bool ok = false;
    Clock::time_point touched;
    if (SUCCEEDED(hr) && Touch(seed, impression, &touched)) {
      Message first, image, done;
      // The messages after the touch, each timed from it.
      bool got = NextOf({WN_FINGER_TOUCHED}, first) && NextOf({WN_IMAGE_READY}, image) &&
                 NextOf({WN_COMPLETED, WN_ERROR}, done);
      if (got && done.code == WN_COMPLETED) {
        credential = static_cast<ULONG>(done.value);
        ok = credential != 0;
        Say(vl::Format("time touch->WN_COMPLETED %.1f ms (WN_FINGER_TOUCHED %.1f, WN_IMAGE_READY %.1f)",
                       Ms(touched, done.at), Ms(touched, first.at), Ms(touched, image.at)));
      } else {
        Say("no credential from the capture");
      }
    }
    Say("step VLFPDestroyAcquisition " + Hr(api_.destroyAcq(h)));
    return ok || Fail("capture");
  }

  bool Verify(unsigned seed, HRESULT expected) {
    ULONG credential = 0;
    if (!Capture(seed, 1000, credential)) return false;
    auto t0 = Clock::now();
    HRESULT hr = api_.identifyUser(credential, user_.c_str(), o_.type);
    auto t1 = Clock::now();
    Say(vl::Format("step VLFPIdentifyUser %s credential=%u user=%s (%.1f ms)", Hr(hr).c_str(), credential,
                   vl::Utf16ToUtf8(user_).c_str(), Ms(t0, t1)));
    WCHAR* who = nullptr;
    ULONG type = 0;
    HRESULT hr2 = api_.identify(credential, &who, &type);
    auto t2 = Clock::now();
    Say(vl::Format("step VLFPIdentify %s credential=%u user=%s type=%u (%.1f ms)", Hr(hr2).c_str(), credential,
                   who ? vl::Utf16ToUtf8(who).c_str() : "null", type, Ms(t1, t2)));
    const bool named = who && vl::Utf16ToUtf8(who).size() > 0;
    if (who) api_.bufferFree(who);
    if (hr != expected) return Fail("VLFPIdentifyUser");
    if (hr2 != expected || named != (expected == S_OK)) return Fail("VLFPIdentify");
    return true;
  }

 public:
  std::u16string user_;

 private:
  Api& api_;
  const Options& o_;
  HWND window_ = nullptr;
};

std::string DefaultSimreader(const char* argv0) {
  if (const char* bin = getenv("VL_BIN_DIR")) return std::string(bin) + "/vlsimreader";
  std::string self = argv0;
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../bin/vlsimreader";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s LIBRARY [--as UID:GID] [--session ID] [--user NAME] [--type T] [--finger F] [--enrol SEED]\n"
                 "       [--other SEED] [--simreader PATH] [--priority P] [--no-enrol | --enrol-only | --capture-only]\n",
                 argv[0]);
    return 2;
  }
  Options o;
  o.library = argv[1];
  g_simreader = DefaultSimreader(argv[0]);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--as") {
      unsigned u = 0, g = 0;
      if (std::sscanf(value().c_str(), "%u:%u", &u, &g) != 2) return 2;
      o.uid = u;
      o.gid = g;
    } else if (a == "--session") {
      o.session = std::atol(value().c_str());
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--type") {
      o.type = static_cast<ULONG>(std::stoul(value()));
    } else if (a == "--finger") {
      o.finger = static_cast<ULONG>(std::stoul(value()));
    } else if (a == "--enrol") {
      o.enrol = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--other") {
      o.other = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--simreader") {
      g_simreader = value();
    } else if (a == "--priority") {
      o.priority = static_cast<ULONG>(std::stoul(value()));
    } else if (a == "--no-enrol") {
      o.noEnrol = true;
    } else if (a == "--capture-only") {
      o.captureOnly = true;
    } else if (a == "--enrol-only") {
      o.enrolOnly = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // The helper of the starting account, forked while this process has one thread.
  if (o.uid != static_cast<uid_t>(-1)) {
    int toHelper[2], fromHelper[2];
    if (pipe2(toHelper, O_CLOEXEC) != 0 || pipe2(fromHelper, O_CLOEXEC) != 0) return 2;
    std::fflush(stdout);
    pid_t helper = fork();
    if (helper < 0) return 2;
    if (helper == 0) {
      close(toHelper[1]);
      close(fromHelper[0]);
      Toucher(toHelper[0], fromHelper[1]);
    }
    close(toHelper[0]);
    close(fromHelper[1]);
    g_toucherIn = toHelper[1];
    g_toucherOut = fromHelper[0];
  }
  Api api;
  if (!api.Load(o.library.c_str())) {
    std::fprintf(stderr, "cannot load %s: %s\n", o.library.c_str(), dlerror());
    return 2;
  }
  // The callback transport, loaded while the module folder is still readable.
  if (!dlopen((vl::paths::ModuleDir() + "/libvlcallback.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    std::fprintf(stderr, "cannot load the callback transport: %s\n", dlerror());
    return 2;
  }
  const uid_t runAs = o.uid == static_cast<uid_t>(-1) ? getuid() : o.uid;
  if (o.session >= 0 && !JoinSession(static_cast<DWORD>(o.session), runAs)) {
    std::fprintf(stderr, "cannot join session %ld\n", o.session);
    return 2;
  }
  if (o.uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(o.gid) != 0 || setuid(o.uid) != 0)) {
    std::perror("drop");
    return 2;
  }
  Road road(api, o);
  if (o.user.empty()) {
    const passwd* pw = getpwuid(geteuid());
    o.user = pw ? pw->pw_name : "u" + std::to_string(geteuid());
  }
  road.user_ = vl::Utf8ToUtf16(o.user);
  Say("road pid " + std::to_string(getpid()) + " uid " + std::to_string(geteuid()) + " user " + o.user);
  const bool ok = road.Run();
  if (ok) Say("result ok");
  return ok ? 0 : 1;
}
