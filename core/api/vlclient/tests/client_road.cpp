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
// Every argument is checked before anything starts: a wrong one is named, the usage
// follows, exit code 2. A client that cannot set itself up (library, session, account)
// exits with 3.
//
// Output lines: "step <export> 0x<hr> <NAME> ...", "event WN_<name> ...", "touch ...",
// "time ..." (milliseconds, from the simulated driver's own stamp of the touch, by stage),
// "result ok|failed <why>". Exit code 0 when every step did what the road expects (S_OK
// for the enrolled finger, S_FALSE for the other), 1 when one did not.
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
#include "vlplatform/errortext.h"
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

// "0x00000000 S_OK": the code in hex, then its name, or its message for a code without one.
std::string Hr(HRESULT hr) {
  static const struct {
    HRESULT hr;
    const char* name;
  } kNames[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_FAIL, "E_FAIL"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {E_HANDLE, "E_HANDLE"},
      {E_POINTER, "E_POINTER"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_ABORT, "E_ABORT"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {HRESULT_FROM_WIN32(ERROR_IO_PENDING), "ERROR_IO_PENDING"},
      {HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER), "ERROR_NO_SUCH_USER"},
      {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "ERROR_TIMEOUT"},
      {HRESULT_FROM_WIN32(ERROR_CANCELLED), "ERROR_CANCELLED"},
      {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "RPC_S_SERVER_UNAVAILABLE"},
  };
  const std::string hex = vl::Format("0x%08X", static_cast<unsigned>(hr));
  for (const auto& n : kNames)
    if (n.hr == hr) return hex + " " + n.name;
  const std::string text = vl::ErrorMessage(hr);
  return text.empty() ? hex : hex + " (" + text + ")";
}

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

// Runs the tool with words; its exit code, its reply (stdout, one line) in *reply.
int RunTool(const std::string& words, std::string* reply) {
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
  // The tool's replies come back here; its errors go to stderr.
  reply->clear();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 127;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, g_simreader.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  char buf[512];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) > 0;)
    if (reply->size() < 4096) reply->append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return 127;
  while (!reply->empty() && (reply->back() == '\n' || reply->back() == '\0')) reply->pop_back();
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The helper: one line of tool words in; the exit code, then the reply and a '\0' out.
[[noreturn]] void Toucher(int in, int out) {
  std::string line, reply;
  char c;
  while (read(in, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::string answer(1, static_cast<char>(RunTool(line, &reply)));
    answer += reply;
    answer += '\0';
    if (write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
    line.clear();
  }
  _exit(0);
}

int Sim(const std::string& words, std::string* reply = nullptr) {
  std::string ignored;
  if (!reply) reply = &ignored;
  if (g_toucherIn < 0) return RunTool(words, reply);
  std::string line = words + "\n";
  if (write(g_toucherIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 126;
  unsigned char rc = 126;
  if (read(g_toucherOut, &rc, 1) != 1) return 126;
  reply->clear();
  for (char ch; read(g_toucherOut, &ch, 1) == 1 && ch != '\0';) reply->push_back(ch);
  return rc;
}

// Waits until a capture blocks on the reader, then touches it with impression n of seed.
bool Touch(unsigned seed, unsigned n) {
  if (int rc = Sim("wait-capture timeout=20000"); rc != 0) {
    Say("touch failed: no capture is waiting (vlsimreader exit " + std::to_string(rc) + ")");
    return false;
  }
  DropMessages();
  const std::string gen = "gen=" + std::to_string(seed) + "," + std::to_string(n);
  // Said first: the touch's messages come on the window's thread as soon as it lies there.
  Say("touch " + gen + " (the tool makes the impression and lays it on the reader)");
  std::string reply;
  int rc = Sim("touch " + gen, &reply);
  if (rc != 0) Say("touch failed: vlsimreader exit " + std::to_string(rc) + (reply.empty() ? "" : ", " + reply));
  return rc == 0;
}

// The driver's own stamps of the last touch and of the capture that took it, on the
// monotonic clock this process shares with the host; false when it has none.
bool TouchTimes(Clock::time_point* touched, Clock::time_point* taken) {
  std::string reply;
  long long a = 0, b = 0;
  if (Sim("touch-times", &reply) != 0 || std::sscanf(reply.c_str(), "OK touched=%lld taken=%lld", &a, &b) != 2 ||
      a <= 0)
    return false;
  *touched = Clock::time_point(std::chrono::nanoseconds(a));
  *taken = b > 0 ? Clock::time_point(std::chrono::nanoseconds(b)) : Clock::time_point{};
  return true;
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
    if (FAILED(hr)) return Fail("VLFPInit answered " + Hr(hr) + " (is the host running?)");
    ULONG count = 0;
    GUID* devices = nullptr;
    hr = api_.enumerate(&count, &devices);
    std::string list;
    for (ULONG i = 0; i < count && devices; ++i) list += " " + vl::GuidToString(devices[i]);
    Say("step VLFPEnumerateDevices " + Hr(hr) + " " + std::to_string(count) + list);
    if (devices) api_.bufferFree(devices);
    if (FAILED(hr) || count == 0)
      return Fail(FAILED(hr) ? "VLFPEnumerateDevices answered " + Hr(hr) : std::string("the host knows no reader"));

    // A bare account name becomes the machine's SAM form (DOMAIN\\user).
    if (o_.type == 3 && user_.find(u'\\') == std::u16string::npos) {
      WCHAR* sam = nullptr;
      hr = api_.translate(user_.c_str(), 0, 3, &sam);
      // S_FALSE: translated by this machine's own accounts, without a directory.
      Say("step VLFPTranslateName " + Hr(hr) + " " + (sam ? vl::Utf16ToUtf8(sam) : std::string("null")) +
          (hr == S_FALSE ? " (a local account, named by this machine)" : ""));
      if (sam) {
        user_ = sam;
        api_.bufferFree(sam);
      }
    }

    window_ = MakeWindow();
    DWORD session = vl::desktop::CurrentSession();
    DWORD err = vl::desktop::PublishWindows({vl::desktop::Window{window_, GetWindowThreadProcessId(window_, nullptr)}});
    if (err == ERROR_SUCCESS) err = vl::desktop::SetForegroundWindow(session, window_);
    Say(vl::Format("window 0x%llx in session %u; made the session's foreground window: %s",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window_)), session,
                   err == ERROR_SUCCESS ? "yes"
                                        : ("no, " + vl::ErrorText(HRESULT_FROM_WIN32(err))).c_str()));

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
    if (FAILED(hr)) return Fail("VLFPCreateRegistration answered " + Hr(hr));
    hr = api_.startReg(h, o_.finger);
    Say("step VLFPStartRegistration " + Hr(hr) + " finger=" + std::to_string(o_.finger));
    bool done = false;
    for (unsigned n = 1; SUCCEEDED(hr) && !done && n <= 12; ++n) {
      if (!Touch(o_.enrol, n)) break;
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
    Destroyed("VLFPDestroyRegistration", api_.destroyReg(h));
    return done || Fail("the enrolment did not complete");
  }

  // One acquisition and one touch; the credential of its WN_COMPLETED.
  bool Capture(unsigned seed, unsigned impression, ULONG& credential) {
    ULONG h = 0;
    HRESULT hr = api_.createAcq(o_.priority, &kAnyReader, VL_SAMPLE_TYPE_VERIFY, window_, kRoadMessage, &h);
    Say("step VLFPCreateAcquisition " + Hr(hr) + " " + std::to_string(h));
    if (FAILED(hr)) return Fail("VLFPCreateAcquisition answered " + Hr(hr));
    hr = api_.startAcq(h);
    Say("step VLFPStartAcquisition " + Hr(hr));
    bool ok = false;
    if (SUCCEEDED(hr) && Touch(seed, impression)) {
      Message first, image, done;
      bool got = NextOf({WN_FINGER_TOUCHED}, first) && NextOf({WN_IMAGE_READY}, image) &&
                 NextOf({WN_COMPLETED, WN_ERROR}, done);
      if (got && done.code == WN_COMPLETED) {
        credential = static_cast<ULONG>(done.value);
        ok = credential != 0;
        SayTimes(first.at, image.at, done.at);
      } else {
        Say("no credential from the capture");
      }
    }
    Destroyed("VLFPDestroyAcquisition", api_.destroyAcq(h));
    return ok || Fail("the capture gave no credential");
  }

  // A destroy answers ERROR_IO_PENDING: the operation's stop notification follows from a
  // pool thread, after the call has returned.
  void Destroyed(const char* call, HRESULT hr) {
    const bool pending = hr == HRESULT_FROM_WIN32(ERROR_IO_PENDING);
    Say("step " + std::string(call) + " " + Hr(hr) +
        (pending ? " (expected: the stop notification follows from a pool thread)" : ""));
  }

  // The stages of one capture, from the driver's stamp of the touch: the capture's return
  // in the driver, then each message's arrival at the window.
  void SayTimes(Clock::time_point touchedMsg, Clock::time_point imageMsg, Clock::time_point completed) {
    Clock::time_point touched, taken;
    if (!TouchTimes(&touched, &taken)) {
      Say("time touch->WN_COMPLETED unknown (the driver reports no stamp of the touch)");
      return;
    }
    std::string stages;
    Clock::time_point last = touched;
    auto stage = [&](const char* name, Clock::time_point at) {
      stages += vl::Format(", %s +%.1f", name, Ms(last, at));
      last = at;
    };
    if (taken >= touched && taken <= touchedMsg) stage("driver capture returned", taken);
    stage("WN_FINGER_TOUCHED", touchedMsg);
    stage("WN_IMAGE_READY", imageMsg);
    stage("WN_COMPLETED", completed);
    Say(vl::Format("time touch->WN_COMPLETED %.1f ms (from the driver's stamp of the touch%s)", Ms(touched, completed),
                   stages.c_str()));
  }

  bool Verify(unsigned seed, HRESULT expected) {
    ULONG credential = 0;
    if (!Capture(seed, 1000, credential)) return false;
    const std::string finger = expected == S_OK ? "the enrolled finger" : "another finger";
    // "as expected for another finger", or what was expected instead.
    auto verdict = [&](HRESULT got) {
      return got == expected ? ", as expected for " + finger : ", expected " + Hr(expected) + " for " + finger;
    };
    auto t0 = Clock::now();
    HRESULT hr = api_.identifyUser(credential, user_.c_str(), o_.type);
    auto t1 = Clock::now();
    Say(vl::Format("step VLFPIdentifyUser %s credential=%u user=%s (%.1f ms%s)", Hr(hr).c_str(), credential,
                   vl::Utf16ToUtf8(user_).c_str(), Ms(t0, t1), verdict(hr).c_str()));
    WCHAR* who = nullptr;
    ULONG type = 0;
    HRESULT hr2 = api_.identify(credential, &who, &type);
    auto t2 = Clock::now();
    Say(vl::Format("step VLFPIdentify %s credential=%u user=%s type=%u (%.1f ms%s)", Hr(hr2).c_str(), credential,
                   who ? vl::Utf16ToUtf8(who).c_str() : "null", type, Ms(t1, t2), verdict(hr2).c_str()));
    const bool named = who && vl::Utf16ToUtf8(who).size() > 0;
    if (who) api_.bufferFree(who);
    if (hr != expected)
      return Fail("VLFPIdentifyUser answered " + Hr(hr) + " for " + finger + ", expected " + Hr(expected) +
                  (o_.noEnrol && hr == S_FALSE ? " (--no-enrol: was the finger enrolled on this root?)" : ""));
    if (hr2 != expected)
      return Fail("VLFPIdentify answered " + Hr(hr2) + " for " + finger + ", expected " + Hr(expected));
    if (named != (expected == S_OK))
      return Fail(std::string("VLFPIdentify ") + (named ? "named a user for " : "named nobody for ") + finger);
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

const char kUsage[] =
    "usage: vlclient_road LIBRARY [--as UID:GID] [--session ID] [--user NAME] [--type T] [--finger F]\n"
    "                     [--enrol SEED] [--other SEED] [--simreader PATH] [--priority P]\n"
    "                     [--no-enrol | --enrol-only | --capture-only]\n"
    "  LIBRARY      the client API library (libvlclient.so)\n"
    "  --as         run as UID:GID (started as root)\n"
    "  --session    join session ID of the session table\n"
    "  --user       the account to enrol and verify (default: the account it runs as)\n"
    "  --type       its name type (default 3, the SAM form)\n"
    "  --finger     the finger to enrol (default 2)\n"
    "  --enrol      seed of the synthetic enrolled finger (default 101)\n"
    "  --other      seed of another finger, which must not match (default 102)\n"
    "  --simreader  the simulated reader's tool (default: vlsimreader beside this program)\n"
    "  --priority   the acquisitions' priority (default 2)\n"
    "  --no-enrol   verify an enrolment made earlier; --enrol-only: enrol only;\n"
    "  --capture-only: one capture of the enrolled finger, no identification\n";

// A decimal number of 32 bits, nothing else.
bool Number(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

// Fills o from the arguments; "" when they are all right, else what is wrong.
std::string ParseArgs(int argc, char** argv, Options& o) {
  if (argc < 2) return "no LIBRARY given";
  o.library = argv[1];
  if (o.library.empty() || o.library[0] == '-') return "the first argument is the client API library, not " + o.library;
  std::string mode;  // the first of --no-enrol, --enrol-only, --capture-only
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    const bool takesValue = a == "--as" || a == "--session" || a == "--user" || a == "--type" || a == "--finger" ||
                            a == "--enrol" || a == "--other" || a == "--simreader" || a == "--priority";
    if (takesValue) {
      if (i + 1 >= argc) return a + " needs a value";
      v = argv[++i];
    }
    unsigned long n = 0;
    auto number = [&](unsigned long max, unsigned long* to) {
      return Number(v, max, to) ? std::string()
                                : a + " wants a decimal number up to " + std::to_string(max) + ", not '" + v + "'";
    };
    std::string bad;
    if (a == "--as") {
      const size_t colon = v.find(':');
      unsigned long u = 0, g = 0;
      if (colon == std::string::npos || !Number(v.substr(0, colon), 0xFFFFFFFEul, &u) ||
          !Number(v.substr(colon + 1), 0xFFFFFFFEul, &g))
        return "--as wants UID:GID (two decimal numbers), not '" + v + "'";
      o.uid = static_cast<uid_t>(u);
      o.gid = static_cast<gid_t>(g);
    } else if (a == "--session") {
      bad = number(0xFFFFFFFEul, &n);
      o.session = static_cast<long>(n);
    } else if (a == "--user") {
      if (v.empty() || v[0] == '-') return "--user wants an account name, not '" + v + "'";
      o.user = v;
    } else if (a == "--type") {
      bad = number(0xFFFFFFFFul, &n);
      o.type = static_cast<ULONG>(n);
    } else if (a == "--finger") {
      bad = number(0xFFFFFFFFul, &n);
      o.finger = static_cast<ULONG>(n);
    } else if (a == "--enrol") {
      bad = number(0xFFFFFFFFul, &n);
      o.enrol = static_cast<unsigned>(n);
    } else if (a == "--other") {
      bad = number(0xFFFFFFFFul, &n);
      o.other = static_cast<unsigned>(n);
    } else if (a == "--simreader") {
      if (v.empty()) return "--simreader wants the tool's path";
      g_simreader = v;
    } else if (a == "--priority") {
      bad = number(0xFFFFFFFFul, &n);
      o.priority = static_cast<ULONG>(n);
    } else if (a == "--no-enrol" || a == "--capture-only" || a == "--enrol-only") {
      if (!mode.empty() && mode != a) return mode + " and " + a + " exclude each other";
      mode = a;
      o.noEnrol = o.noEnrol || a == "--no-enrol";
      o.captureOnly = o.captureOnly || a == "--capture-only";
      o.enrolOnly = o.enrolOnly || a == "--enrol-only";
    } else {
      return "unknown option " + a;
    }
    if (!bad.empty()) return bad;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  g_simreader = DefaultSimreader(argv[0]);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Nothing starts before every argument is known to be right.
  if (const std::string wrong = ParseArgs(argc, argv, o); !wrong.empty()) {
    std::fprintf(stderr, "vlclient_road: %s\n%s", wrong.c_str(), kUsage);
    return 2;
  }
  // The helper of the starting account, forked while this process has one thread.
  if (o.uid != static_cast<uid_t>(-1)) {
    int toHelper[2], fromHelper[2];
    if (pipe2(toHelper, O_CLOEXEC) != 0 || pipe2(fromHelper, O_CLOEXEC) != 0) return 3;
    std::fflush(stdout);
    pid_t helper = fork();
    if (helper < 0) return 3;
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
    return 3;
  }
  // The callback transport, loaded while the module folder is still readable.
  if (!dlopen((vl::paths::ModuleDir() + "/libvlcallback.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    std::fprintf(stderr, "cannot load the callback transport: %s\n", dlerror());
    return 3;
  }
  const uid_t runAs = o.uid == static_cast<uid_t>(-1) ? getuid() : o.uid;
  if (o.session >= 0 && !JoinSession(static_cast<DWORD>(o.session), runAs)) {
    std::fprintf(stderr, "cannot join session %ld\n", o.session);
    return 3;
  }
  if (o.uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(o.gid) != 0 || setuid(o.uid) != 0)) {
    std::perror("drop");
    return 3;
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
