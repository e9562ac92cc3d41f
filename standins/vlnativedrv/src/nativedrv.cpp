// The simulated native reader driver, control library (libvlDevCtlx64.so). Readers exist
// only by command; commands come, one line each, from the start-up script
// <state>/simreader/vlnativedrv.script (read at FD_OpenDeviceManager; '#' starts a
// comment line), from the Unix socket <run>/simreader/vlnativedrv.sock (folder 0700,
// socket 0600, peers of this uid only) and from vlnativedrv_control in-process.
//
// Notifications come from the driver's one event thread (started by FD_OpenDeviceManager,
// stopped by FD_CloseDeviceManager), never while the driver's lock is held: the
// device-manager callback gets arrivals (1, or 5 with again=1) and removals (2 to 4) with
// the reader's device identifier at offset 16 of the record and the record's size as the
// callback's 64-bit value; a reader callback gets the reader's notifications. A reader
// closed by FD_CloseDevice gets no call once it returned (a close from another thread
// waits for a running callback of that reader).
//
// Command language (N: a reader number from attach, by default the first attached one;
// X: hex with an optional 0x; values may be double-quoted):
//   attach [guid={...}] [braces=0|1] [guidtext=T] [vid=X] [pid=X] [rev=X] [serial=T]
//          [product=T] [size=WxH] [again=0|1] [short=N]           -> "OK N"
//          a GUID of an attached reader announces that reader again; without guid= a
//          serial in GUID form is the reader's GUID, else one is made; the record text is
//          the GUID without braces unless braces=1, or guidtext as given; short=N: the
//          arrival record claims N bytes
//   detach [reader=N] [type=2|3|4]
//   touch [reader=N] [gen=FINGER,IMPRESSION[,standard|hard]] [quality=27..33]
//         [report=WxH] [oversize=N] [count=K]
//                                    finger touched (10), the image (15), finger
//                                    removed (13); or one quality notification.
//                                    count=K: the image K times while the reader is
//                                    open (each repeat after what was queued since);
//                                    report: the header claims that size; oversize:
//                                    FD_GetData reports N bytes more than it wrote
//   event [reader=N] type=N [size=K]  one notification with K zero bytes of data
//   fail ENTRY [count=K] [code=X]    the entry point answers code (default 0x80004005) K times
//   wait-capture [reader=N] [timeout=MS]  until the reader is open
//   wait-idle [timeout=MS]           until every notification so far was delivered
//   touch-times [reader=N]           "OK touched=NS taken=NS" (CLOCK_MONOTONIC)
//   describe [reader=N]              "OK reader=N vid=X pid=X rev=X serial=T product=T"
//   list | history [clear]           history: the calls so far and the device-manager
//                                    callback's answers ("manager-callback type=T -> 0xR")
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fpsynth/fpsynth.h"
#include "vlinterfaces/devicecontract.h"
#include "vlnativedrv/fd.h"
#include "vlnativedrv/nativedefaults.h"
#include "vlplatform/guid.h"
#include "vlplatform/hex.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vlstandin/commandargs.h"
#include "vlstandin/controlserver.h"

#define FD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vl::standin::ParseUnsigned;

using Clock = std::chrono::steady_clock;
constexpr uint32_t kMaxSide = 1024;
constexpr uint64_t kDeviceIdBase = 0xFD00000000000000ull;

const char* const kEntryPoints[] = {"FD_OpenDeviceManager", "FD_CloseDeviceManager", "FD_EnumerateDevice",
                                    "FD_GetDeviceInfo",     "FD_GetDataFormat",      "FD_OpenDevice",
                                    "FD_CloseDevice",       "FD_GetParameter",       "FD_SetParameter",
                                    "FD_TestDevice"};

struct Reader {
  unsigned id = 0;
  uint64_t deviceId = 0;
  GUID guid{};
  std::optional<std::u16string> guidText;
  bool braces = false;
  uint16_t vid = 0, pid = 0, rev = 0;
  std::string serial, product;
  uint32_t width = 256, height = 360;
  bool attached = true;
  uint8_t streaming = 0;
  std::map<uint32_t, std::vector<uint8_t>> params;
  int64_t touched = 0, taken = 0;
};

struct Device {
  std::shared_ptr<Reader> reader;
  FD_DEVICE_CALLBACK callback = nullptr;
  void* context = nullptr;
};

struct Notification {
  bool manager = false;
  uint32_t type = 0;
  uint64_t deviceId = 0;
  uint64_t recordSize = sizeof(FD_MANAGER_EVENT);
  std::shared_ptr<Reader> reader;  // reader notifications
  std::vector<uint8_t> data;
  bool stampTaken = false;
  uint64_t repeat = 1;  // deliveries of a reader notification
};

struct Failure {
  unsigned count = 0;
  FD_RESULT code = FD_E_FAIL;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool Size(const std::string& v, uint32_t* w, uint32_t* h) {
  size_t x = v.find('x');
  uint64_t a, b;
  if (x == std::string::npos || !ParseUnsigned(v.substr(0, x), 10, kMaxSide, &a) || !ParseUnsigned(v.substr(x + 1), 10, kMaxSide, &b) ||
      a < 4 || b < 4)
    return false;
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

class Driver {
 public:
  ~Driver() { StopThread(); }
  std::string Execute(const std::string& line);
  void EnsureScript();
  void StartServer();
  void StartThread();
  void StopThread();
  // Under m_lock: the history entry and an injected failure, if one is due.
  FD_RESULT Enter(const char* entry, const std::string& detail = {});
  std::shared_ptr<Reader> ByDeviceId(uint64_t id) {
    for (auto& r : m_readers)
      if (r->attached && r->deviceId == id) return r;
    return nullptr;
  }
  void Post(Notification n) {
    m_queue.push_back(std::move(n));
    m_changed.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::shared_ptr<Reader>> m_readers;
  std::map<uint64_t, Device> m_devices;
  uint64_t m_nextDevice = 0x5000;
  uint64_t m_manager = 0;
  FD_DEVICE_MANAGER_CALLBACK m_managerCallback = nullptr;
  void* m_managerContext = nullptr;
  std::deque<Notification> m_queue;
  std::thread m_thread;
  std::thread::id m_threadId;
  bool m_stop = false;
  uint64_t m_inCallback = 0;  // the device handle whose callback runs (0: none)
  bool m_busy = false;        // a notification is being delivered
  std::map<std::string, Failure> m_failures;
  std::vector<std::string> m_history;
  unsigned m_nextReader = 1;

 private:
  std::string Command(const std::string& verb, vl::standin::CommandArgs& args,
                      std::unique_lock<std::mutex>& lock);
  std::shared_ptr<Reader> Select(vl::standin::CommandArgs& args, std::string* error);
  void Run();
  std::once_flag m_scriptRead, m_serverStarted;
  vl::standin::ControlServer m_server;  // last: stopped first when the library is unloaded
};

Driver& TheDriver() {
  static Driver d;
  return d;
}

FD_RESULT Driver::Enter(const char* entry, const std::string& detail) {
  m_history.push_back(detail.empty() ? std::string(entry) : std::string(entry) + " " + detail);
  auto it = m_failures.find(entry);
  if (it == m_failures.end() || it->second.count == 0) return FD_OK;
  --it->second.count;
  return it->second.code;
}

void Driver::EnsureScript() {
  std::call_once(m_scriptRead, [this] {
    vl::standin::RunScript(vl::paths::StateDir() + "/simreader/vlnativedrv.script",
                           [this](const std::string& line) { return Execute(line); });
  });
}

void Driver::StartServer() {
  std::call_once(m_serverStarted, [this] {
    std::string folder = vl::paths::RunDir() + "/simreader";
    m_server.Start(folder, folder + "/vlnativedrv.sock", [this](const std::string& line) { return Execute(line); });
  });
}

void Driver::StartThread() {
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
  m_threadId = m_thread.get_id();
}

void Driver::StopThread() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
    m_changed.notify_all();
    t.swap(m_thread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();  // closed from its own callback: it ends after the callback returns
  else
    t.join();
}

void Driver::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_busy = false;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    Notification n = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    if (n.manager) {
      if (!m_managerCallback) continue;
      FD_MANAGER_EVENT ev{};
      ev.deviceId = n.deviceId;
      ev.deviceType = 0x11;
      auto cb = m_managerCallback;
      void* ctx = m_managerContext;
      lock.unlock();
      const int32_t result = cb(ctx, n.recordSize, n.type, &ev);
      lock.lock();
      char entry[64];
      std::snprintf(entry, sizeof entry, "manager-callback type=%u -> 0x%X", n.type, static_cast<unsigned>(result));
      m_history.push_back(entry);
      m_changed.notify_all();
      continue;
    }
    // Every open device of the reader, one at a time (a closing one gets nothing).
    std::vector<uint64_t> handles;
    for (auto& [h, d] : m_devices)
      if (d.reader == n.reader && d.callback) handles.push_back(h);
    if (n.stampTaken && !handles.empty()) n.reader->taken = Now();
    // Delivered again while the reader is open, after what came since.
    auto again = [&] {
      if (--n.repeat && !handles.empty()) m_queue.push_back(std::move(n));
    };
    for (uint64_t h : handles) {
      auto it = m_devices.find(h);
      if (it == m_devices.end() || !it->second.callback) continue;
      Device d = it->second;
      m_inCallback = h;
      lock.unlock();
      d.callback(d.context, 0, n.type, n.data.empty() ? nullptr : n.data.data(), static_cast<uint32_t>(n.data.size()));
      lock.lock();
      m_inCallback = 0;
      m_changed.notify_all();
    }
    again();
  }
}

std::shared_ptr<Reader> Driver::Select(vl::standin::CommandArgs& args, std::string* error) {
  return vl::standin::SelectReader(m_readers, args, error);
}

std::string Driver::Execute(const std::string& line) {
  std::string verb;
  vl::standin::CommandArgs args;
  if (std::string e = vl::standin::ParseCommand(line, kEntryPoints, &verb, &args); !e.empty()) return e;
  std::unique_lock<std::mutex> lock(m_lock);
  return Command(verb, args, lock);
}

std::string Driver::Command(const std::string& verb, vl::standin::CommandArgs& args,
                            std::unique_lock<std::mutex>& lock) {
  std::string error, v;
  uint64_t n;
  auto take = [&](const char* key, std::string* out) { return vl::standin::TakeArg(args, key, out); };
  auto leftover = [&] { return vl::standin::LeftoverArg(args); };
  auto hex16 = [&](const char* key, uint16_t* out) {
    if (!take(key, &v)) return true;
    if (!ParseUnsigned(v, 16, 0xFFFF, &n)) return false;
    *out = static_cast<uint16_t>(n);
    return true;
  };

  if (verb == "attach") {
    auto r = std::make_shared<Reader>();
    const VLNativeReaderDefaults d = NativeReaderDefaults();
    r->vid = d.vid;
    r->pid = d.pid;
    r->rev = d.rev;
    r->product = d.product;
    if (!hex16("vid", &r->vid) || !hex16("pid", &r->pid) || !hex16("rev", &r->rev)) return "ERR bad vid, pid or rev";
    bool hasGuid = take("guid", &v);
    if (hasGuid) {
      std::optional<GUID> g = vl::GuidFromString(v, true);
      if (!g) return "ERR bad guid";
      r->guid = *g;
    }
    if (take("braces", &v)) {
      if (v != "0" && v != "1") return "ERR braces wants 0 or 1";
      r->braces = v == "1";
    }
    if (take("guidtext", &v)) {
      if (v.size() > 63) return "ERR guidtext too long";
      r->guidText = vl::W(v);
    }
    take("product", &r->product);
    if (take("serial", &v)) r->serial = v;
    if (take("size", &v) && !Size(v, &r->width, &r->height)) return "ERR bad size";
    bool again = false;
    if (take("again", &v)) {
      if (v != "0" && v != "1") return "ERR again wants 0 or 1";
      again = v == "1";
    }
    uint64_t recordSize = sizeof(FD_MANAGER_EVENT);
    if (take("short", &v)) {
      if (!ParseUnsigned(v, 10, sizeof(FD_MANAGER_EVENT), &recordSize)) return "ERR bad short";
    }
    if (std::string l = leftover(); !l.empty()) return l;
    // A GUID of an attached reader: that reader arrives again.
    if (hasGuid) {
      for (auto& known : m_readers) {
        if (!known->attached || std::memcmp(&known->guid, &r->guid, sizeof(GUID)) != 0) continue;
        Notification a{true, again ? FD_DM_ARRIVAL_AGAIN : FD_DM_ARRIVAL, known->deviceId, recordSize};
        Post(std::move(a));
        return "OK " + std::to_string(known->id);
      }
    } else if (std::optional<GUID> g = vl::GuidFromString(r->serial)) {
      r->guid = *g;  // a serial in GUID form is the reader's GUID
    } else {
      r->guid = vl::NewGuid();
    }
    if (r->serial.empty()) r->serial = vl::GuidToString(r->guid);
    r->id = m_nextReader++;
    r->deviceId = kDeviceIdBase | r->id;
    m_readers.push_back(r);
    Notification a{true, again ? FD_DM_ARRIVAL_AGAIN : FD_DM_ARRIVAL, r->deviceId, recordSize};
    Post(std::move(a));
    return "OK " + std::to_string(r->id);
  }
  if (verb == "detach") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    uint64_t type = FD_DM_REMOVAL;
    if (take("type", &v) && (!ParseUnsigned(v, 10, 4, &type) || type < 2)) return "ERR type wants 2, 3 or 4";
    if (std::string l = leftover(); !l.empty()) return l;
    r->attached = false;
    Notification gone{true, static_cast<uint32_t>(type), r->deviceId};
    Post(std::move(gone));
    return "OK";
  }
  if (verb == "touch" || verb == "event") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    Notification t;
    t.reader = r;
    if (verb == "event") {
      if (!take("type", &v) || !ParseUnsigned(v, 10, 0xFFFFFFFFu, &n)) return "ERR event wants type=N";
      t.type = static_cast<uint32_t>(n);
      uint64_t size = 0;
      if (take("size", &v) && !ParseUnsigned(v, 10, 1u << 20, &size)) return "ERR bad size";
      t.data.assign(size, 0);
      if (std::string l = leftover(); !l.empty()) return l;
      Post(std::move(t));
      return "OK";
    }
    uint64_t finger = 1, impression = 1;
    fpsynth::Preset preset = fpsynth::Preset::Standard;
    if (take("gen", &v)) {
      size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
      if (c1 == std::string::npos || !ParseUnsigned(v.substr(0, c1), 10, UINT64_MAX, &finger) ||
          !ParseUnsigned(v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), 10, UINT64_MAX, &impression) ||
          (c2 != std::string::npos && !fpsynth::ParsePreset(v.substr(c2 + 1), &preset)))
        return "ERR gen wants FINGER,IMPRESSION[,standard|hard]";
    }
    if (take("quality", &v)) {
      if (!ParseUnsigned(v, 10, 0xFFFF, &n) || n < FD_EVENT_QUALITY_FIRST || n > FD_EVENT_QUALITY_LAST)
        return "ERR quality wants 27 to 33";
      if (std::string l = leftover(); !l.empty()) return l;
      t.type = static_cast<uint32_t>(n);
      t.data.assign(4, 0);
      Post(std::move(t));
      return "OK";
    }
    uint32_t reportW = 0, reportH = 0;
    if (take("report", &v) && !Size(v, &reportW, &reportH)) return "ERR bad report";
    uint64_t oversize = 0;
    if (take("oversize", &v) && !ParseUnsigned(v, 10, 0x7FFFFFFF, &oversize)) return "ERR bad oversize";
    if (take("count", &v) && (!ParseUnsigned(v, 10, 100000000, &t.repeat) || t.repeat == 0)) return "ERR bad count";
    if (std::string l = leftover(); !l.empty()) return l;
    std::vector<uint8_t> raw = fpsynth::MakeRawImage(finger, impression, preset, r->width, r->height, {});
    if (raw.size() < FD_IMAGE_HEADER_SIZE) return "ERR no image";
    for (size_t i = FD_IMAGE_HEADER_SIZE; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(255 - raw[i]);
    auto word = [&](size_t w, uint32_t value) { std::memcpy(raw.data() + 4 * w, &value, 4); };
    if (reportW) {
      word(16, reportW);
      word(17, reportH);
    }
    word(27, static_cast<uint32_t>(oversize));
    // The finger lies down, the image, the finger leaves.
    Notification down{false, FD_EVENT_FINGER_TOUCHED, 0, 0, r, std::vector<uint8_t>(4, 0)};
    Notification up{false, FD_EVENT_FINGER_REMOVED, 0, 0, r, std::vector<uint8_t>(4, 0)};
    t.type = FD_EVENT_DATA_TRANSFERRED;
    t.data = std::move(raw);
    t.stampTaken = true;
    r->touched = Now();
    Post(std::move(down));
    Post(std::move(t));
    Post(std::move(up));
    return "OK";
  }
  if (verb == "fail") {
    Failure f{1, FD_E_FAIL};
    std::string entry;
    take("entry", &entry);
    if (take("count", &v)) {
      if (!ParseUnsigned(v, 10, 1000000, &n)) return "ERR bad count";
      f.count = static_cast<unsigned>(n);
    }
    if (take("code", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFFFFFFu, &n)) return "ERR bad code";
      f.code = static_cast<FD_RESULT>(static_cast<uint32_t>(n));
    }
    if (std::string l = leftover(); !l.empty()) return l;
    m_failures[entry] = f;
    return "OK";
  }
  if (verb == "wait-capture") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    uint64_t ms = 10000;
    if (take("timeout", &v) && !ParseUnsigned(v, 10, 600000, &ms)) return "ERR bad timeout";
    if (std::string l = leftover(); !l.empty()) return l;
    auto open = [&] {
      return !r->attached || std::any_of(m_devices.begin(), m_devices.end(), [&](auto& d) { return d.second.reader == r; });
    };
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(ms), open)) return "ERR timeout";
    return r->attached ? "OK" : "ERR detached";
  }
  if (verb == "wait-idle") {
    uint64_t ms = 10000;
    if (take("timeout", &v) && !ParseUnsigned(v, 10, 600000, &ms)) return "ERR bad timeout";
    if (std::string l = leftover(); !l.empty()) return l;
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return !m_thread.joinable() || (m_queue.empty() && !m_busy); }))
      return "ERR timeout";
    return "OK";
  }
  if (verb == "touch-times" || verb == "describe") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    if (std::string l = leftover(); !l.empty()) return l;
    if (verb == "touch-times")
      return "OK touched=" + std::to_string(r->touched) + " taken=" + std::to_string(r->taken);
    char ids[64];
    std::snprintf(ids, sizeof ids, " vid=%04x pid=%04x rev=%04x", r->vid, r->pid, r->rev);
    return "OK reader=" + std::to_string(r->id) + ids + " serial=" + r->serial + " product=" + r->product;
  }
  if (verb == "history") {
    if (take("clear", &v)) {
      m_history.clear();
      return "OK";
    }
    if (std::string l = leftover(); !l.empty()) return l;
    std::string out = "OK ";
    for (size_t i = 0; i < m_history.size(); ++i) out += (i ? ";" : "") + m_history[i];
    return out;
  }
  if (verb == "list") {
    if (std::string l = leftover(); !l.empty()) return l;
    std::string out = "OK";
    for (auto& r : m_readers)
      if (r->attached) out += " " + std::to_string(r->id) + ":" + vl::GuidToString(r->guid);
    return out;
  }
  return "ERR unknown command: " + verb;
}

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

void Put16(char16_t* field, size_t chars, const std::u16string& text) {
  size_t n = std::min(chars - 1, text.size());
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

// The open device of a handle, under the lock; null when none.
Device* Open(Driver& d, uint64_t handle) {
  auto it = d.m_devices.find(handle);
  return it == d.m_devices.end() || !it->second.reader->attached ? nullptr : &it->second;
}

}  // namespace

FD_EXPORT FD_RESULT FD_OpenDeviceManager(FD_DEVICE_MANAGER_CALLBACK callback, void* context, uint64_t* manager) {
  Driver& d = TheDriver();
  d.EnsureScript();
  d.StartServer();
  std::lock_guard<std::mutex> g(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_OpenDeviceManager")) return f;
  if (!callback || !manager) return FD_E_INVALIDARG;
  if (d.m_manager) return FD_E_FAIL;
  d.m_manager = 0x4D000001;
  d.m_managerCallback = callback;
  d.m_managerContext = context;
  // Notifications of readers attached before the manager opened are not sent: the
  // caller enumerates them.
  d.m_queue.clear();
  d.StartThread();
  *manager = d.m_manager;
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_CloseDeviceManager(uint64_t manager) {
  Driver& d = TheDriver();
  {
    std::lock_guard<std::mutex> g(d.m_lock);
    if (FD_RESULT f = d.Enter("FD_CloseDeviceManager")) return f;
    if (!manager || manager != d.m_manager) return FD_E_HANDLE;
  }
  d.StopThread();
  std::lock_guard<std::mutex> g(d.m_lock);
  d.m_manager = 0;
  d.m_managerCallback = nullptr;
  d.m_managerContext = nullptr;
  d.m_queue.clear();
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_EnumerateDevice(uint64_t manager, uint32_t kind, uint64_t* ids, uint32_t* capacity,
                                       uint32_t* count) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_EnumerateDevice", "kind=" + std::to_string(kind))) return f;
  if (!manager || manager != d.m_manager) return FD_E_HANDLE;
  if (!capacity || !count) return FD_E_INVALIDARG;
  std::vector<uint64_t> found;
  for (auto& r : d.m_readers)
    if (r->attached) found.push_back(r->deviceId);
  *count = static_cast<uint32_t>(found.size());
  if (!ids || *capacity < found.size()) return FD_E_MORE_DATA;
  std::copy(found.begin(), found.end(), ids);
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_GetDeviceInfo(uint64_t deviceId, void* info) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_GetDeviceInfo", Hex(deviceId))) return f;
  auto r = d.ByDeviceId(deviceId);
  if (!r) return FD_E_NOT_FOUND;
  if (!info) return FD_E_INVALIDARG;
  VL_DEVICE_INFO rec;
  std::memset(&rec, 0, sizeof rec);
  rec.cbSize = sizeof rec;
  rec.ullReaderId = r->deviceId;
  rec.ullIdentity = VlPackReaderIdentity(r->vid, r->pid, r->rev);
  rec.dwReserved1[3] = 0x00020001;
  Put16(rec.szVendor, 64, u"Veltrane, Inc.");
  Put16(rec.szProduct, 64, vl::W(r->product));
  std::u16string text;
  if (r->guidText) {
    text = *r->guidText;
  } else {
    text = vl::W(vl::GuidToString(r->guid));
    if (!r->braces) text = text.substr(1, 36);
  }
  Put16(rec.szDevUID, 64, text);
  for (int i = 0; i < 24; ++i) rec.reserved2[i] = static_cast<uint8_t>(0xA0 + i);
  rec.dwDeviceKind = 1;
  std::memcpy(info, &rec, sizeof rec);
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_GetDataFormat(uint64_t deviceId, void* buffer, uint32_t bufferSize, uint32_t* size) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_GetDataFormat", Hex(deviceId))) return f;
  auto r = d.ByDeviceId(deviceId);
  if (!r) return FD_E_NOT_FOUND;
  if (!buffer || bufferSize < FD_DATA_FORMAT_SIZE) return FD_E_INVALIDARG;
  const uint32_t words[12] = {FD_DATA_FORMAT_SIZE, 2, r->width, r->height, 500, 500, 8, 2, 8, 2, 0, 1};
  std::memcpy(buffer, words, sizeof words);
  if (size) *size = FD_DATA_FORMAT_SIZE;
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_OpenDevice(uint64_t deviceId, FD_DEVICE_CALLBACK callback, void* context, uint64_t* device) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_OpenDevice", Hex(deviceId))) return f;
  auto r = d.ByDeviceId(deviceId);
  if (!r) return FD_E_NOT_FOUND;
  if (!device) return FD_E_INVALIDARG;
  uint64_t h = ++d.m_nextDevice;
  d.m_devices[h] = Device{r, callback, context};
  d.m_changed.notify_all();
  *device = h;
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_CloseDevice(uint64_t device) {
  Driver& d = TheDriver();
  std::unique_lock<std::mutex> lock(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_CloseDevice", std::to_string(device))) return f;
  auto it = d.m_devices.find(device);
  if (it == d.m_devices.end()) return FD_E_HANDLE;
  it->second.callback = nullptr;
  // No callback of this device once the close returned (its own thread cannot wait).
  if (std::this_thread::get_id() != d.m_threadId)
    d.m_changed.wait(lock, [&] { return d.m_inCallback != device; });
  d.m_devices.erase(device);
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_SetParameter(uint64_t device, void* record) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  uint32_t head[2] = {};
  if (record) std::memcpy(head, record, sizeof head);
  std::string detail = std::to_string(device) + " id=" + Hex(head[1]) + " size=" + std::to_string(head[0]);
  if (record && head[1] == FD_PARAM_STREAMING && head[0] == FD_STREAMING_RECORD_SIZE) {
    const uint8_t* value = nullptr;
    std::memcpy(&value, static_cast<uint8_t*>(record) + 16, sizeof value);
    detail += " value=" + std::to_string(value ? *value : 255);
  }
  if (FD_RESULT f = d.Enter("FD_SetParameter", detail)) return f;
  Device* dev = Open(d, device);
  if (!dev) return FD_E_HANDLE;
  if (!record) return FD_E_INVALIDARG;
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  if (head[1] == FD_PARAM_STREAMING) {
    if (head[0] != FD_STREAMING_RECORD_SIZE) return FD_E_INVALIDARG;
    const uint8_t* value = nullptr;
    std::memcpy(&value, bytes + 16, sizeof value);
    if (value != bytes + 32) return FD_E_INVALIDARG;
    dev->reader->streaming = *value;
    return FD_OK;
  }
  const uint32_t want = NativeParameterSize(head[1]);
  if (!want || head[0] != 8 + want) return FD_E_INVALIDARG;
  dev->reader->params[head[1]].assign(bytes + 8, bytes + 8 + want);
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_GetParameter(uint64_t device, void* record) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  uint32_t head[2] = {};
  if (record) std::memcpy(head, record, sizeof head);
  if (FD_RESULT f = d.Enter("FD_GetParameter",
                            std::to_string(device) + " id=" + Hex(head[1]) + " size=" + std::to_string(head[0])))
    return f;
  Device* dev = Open(d, device);
  if (!dev) return FD_E_HANDLE;
  if (!record) return FD_E_INVALIDARG;
  const uint32_t want = NativeParameterSize(head[1]);
  if (!want || head[0] != 8 + want) return FD_E_INVALIDARG;
  std::vector<uint8_t>& value = dev->reader->params[head[1]];
  value.resize(want);
  std::memcpy(static_cast<uint8_t*>(record) + 8, value.data(), want);
  return FD_OK;
}

FD_EXPORT FD_RESULT FD_TestDevice(uint64_t device, uint32_t testId) {
  Driver& d = TheDriver();
  std::lock_guard<std::mutex> g(d.m_lock);
  if (FD_RESULT f = d.Enter("FD_TestDevice", std::to_string(device) + " test=" + std::to_string(testId))) return f;
  if (!Open(d, device)) return FD_E_HANDLE;
  return testId <= 3 ? FD_OK : FD_E_INVALIDARG;
}

FD_EXPORT int vlnativedrv_control(const char* command, char* reply, uint32_t replySize) {
  Driver& d = TheDriver();
  return vl::standin::AnswerControl(command ? d.Execute(command) : "ERR no command", reply, replySize);
}
