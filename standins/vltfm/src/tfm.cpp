// The simulated TouchChip sensor library. Sensors exist only by command; commands come,
// one line each, from the start-up script <state>/simreader/libtfm.script (read at
// PTInitializeEx; '#' starts a comment line), from the Unix socket
// <run>/simreader/libtfm.sock (folder 0700, socket 0600, peers of this uid only; one line
// in, one reply out) and from vltfm_control in-process.
// Command language (N: a sensor number from attach, by default the first attached one;
// X: hex with an optional 0x; values may be double-quoted):
//   attach [name=T] [pid=X] [fw=X] [flags=X] [key=N keydata=HEX] [nvm=ok|bad|stuck]
//          [extinfo=0|1] [strong=0|1] [calibrated=0|1] [size=WxH] [guid={...}]  -> "OK N"
//          nvm=bad: PTInfo answers -1118 until PTFormatInternalNVM; stuck: always
//   detach [reader=N]                a blocked grab returns PT_STATUS_COMM_ERROR
//   touch [reader=N] [gen=FINGER,IMPRESSION[,standard|hard] | file=PGM] [quality=N]
//         [count=K] [short=N] [hold=1]
//                                    the next K grabs take this finger (file: a binary
//                                    PGM, read once, cut or padded to the grab's window); quality=N reports
//                                    quality message N first (no gen=: no image, -1062);
//                                    short=N: the data length claims N bytes more than
//                                    written; hold=1: the finger stays until lift
//   lift [reader=N]
//   fail ENTRY [count=K] [code=N]    the entry point answers code (decimal) K times
//   wait-capture [reader=N] [timeout=MS]   until a grab waits on the sensor
//   history [clear]                  the calls so far, ';'-separated
//   list                             the sensors
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "fpsynth/views.h"
#include "vlplatform/guid.h"
#include "vlplatform/hex.h"
#include "vlplatform/paths.h"
#include "vlstandin/commandargs.h"
#include "vlstandin/controlserver.h"
#include "vltfm/tfm.h"

// Gives each exported entry point C linkage and default visibility, so dlsym finds it under its
// plain name.
#define VLTFM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vl::standin::ParseUnsigned;

using Clock = std::chrono::steady_clock;
// Largest side allowed by attach size=; with the lower bound of 4 checked there, a window runs
// from 4x4 to 1024x1024, so width and height always fit the 16-bit fields PTInfo writes.
constexpr uint32_t kMaxSide = 1024;
// The same slice also bounds each wait of a grab that has no deadline, so such a grab rechecks the
// sensor and asks again about ten times a second.
constexpr auto kSlice = std::chrono::milliseconds(100);  // how often a waiting grab asks its callback

// One queued touch command, shared by its next count grabs. image is set by gen= or file=; a touch
// with only quality= makes the grab report the message and then fail with
// PT_STATUS_BIO_OPERATION_FAILED.
struct Touch {
  bool image = false;
  uint64_t finger = 0, impression = 0;
  fpsynth::Preset preset = fpsynth::Preset::Standard;
  std::shared_ptr<const fpsynth::Image> file;  // instead of a generated finger
  bool hasQuality = false;
  uint32_t quality = 0;
  // Added to the reported Length only; the pixels written stay the real size.
  uint32_t shortBy = 0;
  // Copied into Sensor::fingerDown by the grab, so PTDetectFingerEx waits until lift or detach.
  bool hold = false;
  unsigned count = 1;
};

// One simulated reader, shared through shared_ptr by m_sensors and every connection opened on it,
// so a detach (attached = false) reaches open connections and running grabs. Sensors are never
// removed from m_sensors, and ids keep rising.
struct Sensor {
  unsigned id = 0;
  std::string name;
  uint8_t guid[16] = {};
  uint32_t fw = 0x05000000, flags = 0, key = 0;
  std::vector<uint8_t> keyData;
  int nvm = 0;  // 0 good, 1 bad until formatted, 2 always bad
  bool extInfo = true, strong = true, calibrated = true, attached = true;
  uint32_t width = 256, height = 360;
  // First in, first out: each grab takes the front entry.
  std::deque<Touch> touches;
  bool fingerDown = false;
  // Number of grabs now waiting on this sensor; wait-capture returns once it is above zero.
  int blocked = 0;
};

// State behind one PTOpen handle. authenticated is set by any successful PTAuthentify call and
// read by PTSecureChannel; state and context come from PTSetGUICallbacks and are asked by grabs.
struct Connection {
  std::shared_ptr<Sensor> sensor;
  bool authenticated = false;
  PT_GUI_STATE_CALLBACK state = nullptr;
  void* context = nullptr;
};

// count is the number of calls still to fail; code defaults to PT_STATUS_COMM_ERROR when fail has
// no code=.
struct Failure {
  unsigned count = 0;
  PT_STATUS code = PT_STATUS_COMM_ERROR;
};

// Handed to ParseCommand; the test expects fail with a name outside this list to answer "ERR
// unknown entry point".
const char* const kEntryPoints[] = {"PTFree", "PTInitializeEx", "PTTerminate", "PTOpen", "PTClose",
                                    "PTEnumerateDevices", "PTGrab", "PTSleepThenGrab", "PTDetectFingerEx",
                                    "PTGlobalInfo", "PTInfo", "PTExtendedInfo", "PTCalibrate",
                                    "PTSetGUICallbacks", "PTAuthentifyAdv", "PTAuthentifyEx", "PTAuthentify",
                                    "PTSecureChannel", "PTFormatInternalNVM", "PTFirmwareRequestReboot",
                                    "PTFirmwareGetCfg"};

// Process-wide state, all under m_lock, which both the exported entry points and the command paths
// (script, socket, vltfm_control) take. m_changed is notified on each change a waiter watches:
// attach, detach, lift, touch, the start and end of a grab, and PTTerminate.
class Library {
 public:
  void EnsureStarted();
  std::string Execute(const std::string& line);

  std::mutex m_lock;
  std::condition_variable m_changed;
  // Set by PTInitializeEx, cleared by PTTerminate; every other PT entry point except PTFree
  // answers PT_STATUS_NOT_INITIALIZED while it is false.
  bool m_initialised = false;
  std::vector<std::shared_ptr<Sensor>> m_sensors;
  // Handles come from m_nextConnection, which starts at 1 and is never reset, so a closed handle
  // is not handed out again in this process.
  std::map<PT_CONNECTION, Connection> m_connections;
  PT_CONNECTION m_nextConnection = 1;
  // Keyed by entry point name; a second fail for the same entry replaces the first.
  std::map<std::string, Failure> m_failures;
  // Gets one entry for each Enter call, including calls that later fail their checks; it grows
  // until "history clear".
  std::vector<std::string> m_history;
  unsigned m_nextSensor = 1;

  // Under m_lock: the history entry and the injected failure, if one is due.
  PT_STATUS Enter(const char* entry, const std::string& detail = {}) {
    // Recorded before the failure check, so an injected failure still shows in the history.
    m_history.push_back(detail.empty() ? std::string(entry) : std::string(entry) + " " + detail);
    auto it = m_failures.find(entry);
    // An entry whose count has reached 0 stays in the map but no longer has any effect.
    if (it == m_failures.end() || it->second.count == 0) return PT_STATUS_OK;
    --it->second.count;
    return it->second.code;
  }
  // The pointer goes into the map and is valid only while m_lock is held and until PTClose or
  // PTTerminate erases the entry.
  Connection* Find(PT_CONNECTION c) {
    auto it = m_connections.find(c);
    return it == m_connections.end() ? nullptr : &it->second;
  }

 private:
  // Receives the held lock so wait-capture can release it while waiting.
  std::string Command(const std::string& verb, vl::standin::CommandArgs& args,
                      std::unique_lock<std::mutex>& lock);
  std::shared_ptr<Sensor> Select(vl::standin::CommandArgs& args, std::string* error);
  std::once_flag m_started;
  vl::standin::ControlServer m_server;  // last: stopped first when the library is unloaded
};

Library& TheLibrary() {
  // Function-local static: built on first use, with the construction made thread-safe by the
  // language.
  static Library l;
  return l;
}

// Decimal with an optional leading '-', in the range -2147483648 to 2147483647. "-2147483648"
// parses as 0x80000000 and is negated through int64_t, so there is no overflow; "2147483648"
// passes the first bound and is rejected by the second.
bool ParseSigned(const std::string& s, int32_t* out) {
  bool negative = !s.empty() && s[0] == '-';
  uint64_t v;
  if (!ParseUnsigned(negative ? s.substr(1) : s, 10, 0x80000000u, &v) || (!negative && v > 0x7FFFFFFF)) return false;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

// An even number of hex digits, at most 160 digits (80 bytes); each pair is parsed alone. A
// failure partway leaves *out holding the bytes read so far.
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>* out) {
  if (s.empty() || s.size() % 2 || s.size() > 160) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    uint64_t b;
    if (!ParseUnsigned(s.substr(i, 2), 16, 0xFF, &b)) return false;
    out->push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// Byte-wise, case-insensitive comparison with std::tolower, so PTOpen matches names whatever their
// case ("USB,VID=147E" against "usb,vid=147e").
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// calloc zero-fills, so every field an entry point does not write reads as 0. Such blocks are
// unknown to GrabBlocks, so PTFree hands them to free().
template <class T>
T* Block(size_t size) {
  return static_cast<T*>(calloc(1, size));
}
// Grabbed data blocks come from a small pool, as a library that grabs without pause
// keeps its buffers: PTFree of such a block keeps it for the next grab of that size.
class GrabBlocks {
 public:
  // A block of size bytes the caller fills whole.
  void* Take(size_t size) {
    {
      // The first spare block of exactly this size is reused as it is, old contents included; that
      // is why the caller must fill it whole.
      std::lock_guard<std::mutex> g(m_lock);
      for (auto it = m_spare.begin(); it != m_spare.end(); ++it) {
        if (it->second != size) continue;
        void* p = it->first;
        m_spare.erase(it);
        m_out[p] = size;
        return p;
      }
    }
    // Allocated outside the pool lock; only the bookkeeping is locked.
    void* p = malloc(size);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    m_out[p] = size;
    return p;
  }
  // False when p is no grab block.
  bool Give(void* p) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_out.find(p);
    if (it == m_out.end()) return false;
    // At most two blocks are kept spare; any further returned block is freed.
    if (m_spare.size() < 2)
      m_spare.emplace_back(p, it->second);
    else
      free(p);
    m_out.erase(it);
    return true;
  }

  ~GrabBlocks() {
    for (auto& [p, size] : m_spare) free(p);
  }

 private:
  std::mutex m_lock;
  // Blocks now handed out, with their sizes; Give uses it to tell pool blocks from calloc blocks.
  std::map<void*, size_t> m_out;
  std::vector<std::pair<void*, size_t>> m_spare;
};

GrabBlocks& TheGrabBlocks() {
  static GrabBlocks blocks;
  return blocks;
}

// memcpy stores in native byte order at any alignment, as the info blocks are raw bytes.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// ---- the library ----

void Library::EnsureStarted() {
  // call_once runs the script and starts the server once per process, even when PTInitializeEx and
  // vltfm_control race. The script goes through Execute, which takes m_lock, so callers must not
  // hold m_lock here; its sensors exist before the socket accepts commands.
  std::call_once(m_started, [this] {
    vl::standin::RunScript(vl::paths::StateDir() + "/simreader/libtfm.script",
                           [this](const std::string& line) { return Execute(line); });
    std::string folder = vl::paths::RunDir() + "/simreader";
    m_server.Start(folder, folder + "/libtfm.sock", [this](const std::string& line) { return Execute(line); });
  });
}

std::shared_ptr<Sensor> Library::Select(vl::standin::CommandArgs& args, std::string* error) {
  // Picks the sensor named by reader=N, or the default reader described at the top of the file.
  return vl::standin::SelectReader(m_sensors, args, error);
}

std::string Library::Execute(const std::string& line) {
  std::string verb;
  vl::standin::CommandArgs args;
  // Parsing happens without the lock; a parse error goes straight back as the reply.
  if (std::string e = vl::standin::ParseCommand(line, kEntryPoints, &verb, &args); !e.empty()) return e;
  std::unique_lock<std::mutex> lock(m_lock);
  return Command(verb, args, lock);
}

std::string Library::Command(const std::string& verb, vl::standin::CommandArgs& args,
                             std::unique_lock<std::mutex>& lock) {
  std::string error, v;
  // take removes the key from args, so leftover later sees only keys that no branch consumed.
  auto take = [&](const char* key, std::string* out) { return vl::standin::TakeArg(args, key, out); };
  auto leftover = [&] { return vl::standin::LeftoverArg(args); };
  // An absent key leaves *out at its default and succeeds; a present key must be exactly "0" or
  // "1".
  auto flag = [&](const char* key, bool* out) {
    if (!take(key, &v)) return true;
    if (v != "0" && v != "1") return false;
    *out = v == "1";
    return true;
  };
  uint64_t n;

  // Every argument is checked before the sensor is stored. An error returns with m_nextSensor and
  // m_sensors untouched, so ids stay consecutive across successful attaches.
  if (verb == "attach") {
    auto s = std::make_shared<Sensor>();
    uint16_t pid = 0x2016;
    if (take("pid", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFF, &n)) return "ERR bad pid";
      pid = static_cast<uint16_t>(n);
    }
    if (take("fw", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFFFFFFu, &n)) return "ERR bad fw";
      s->fw = static_cast<uint32_t>(n);
    }
    if (take("flags", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFFFFFFu, &n)) return "ERR bad flags";
      s->flags = static_cast<uint32_t>(n);
    }
    if (take("key", &v)) {
      if (!ParseUnsigned(v, 10, 0xFFFFFFFFu, &n)) return "ERR bad key";
      s->key = static_cast<uint32_t>(n);
    }
    if (take("keydata", &v) && !ParseHexBytes(v, &s->keyData)) return "ERR bad keydata";
    // A non-zero key needs keydata; keydata without key is accepted, and the key id stays 0.
    if (s->key != 0 && s->keyData.empty()) return "ERR key wants keydata";
    if (take("nvm", &v)) {
      if (v == "ok") s->nvm = 0;
      else if (v == "bad") s->nvm = 1;
      else if (v == "stuck") s->nvm = 2;
      else return "ERR nvm wants ok, bad or stuck";
    }
    // The || stops at the first bad flag, so later flags are not taken.
    if (!flag("extinfo", &s->extInfo) || !flag("strong", &s->strong) || !flag("calibrated", &s->calibrated))
      return "ERR a flag wants 0 or 1";
    if (take("size", &v)) {
      // "200x240": width before the 'x', height after, each from 4 to kMaxSide.
      size_t x = v.find('x');
      uint64_t w, h;
      if (x == std::string::npos || !ParseUnsigned(v.substr(0, x), 10, kMaxSide, &w) ||
          !ParseUnsigned(v.substr(x + 1), 10, kMaxSide, &h) || w < 4 || h < 4)
        return "ERR bad size";
      s->width = static_cast<uint32_t>(w);
      s->height = static_cast<uint32_t>(h);
    }
    GUID g{};
    if (take("guid", &v)) {
      std::optional<GUID> parsed = vl::GuidFromString(v);
      if (!parsed) return "ERR bad guid";
      g = *parsed;
    } else {
      g = vl::NewGuid();
    }
    // The GUID's 16 bytes are copied as they lie in memory; PTExtendedInfo returns them the same
    // way.
    std::memcpy(s->guid, &g, 16);
    s->id = m_nextSensor;
    char name[96];
    // The default name puts pid as four hex digits and the id in decimal: the first sensor with
    // the default pid becomes "usb,vid=147e,pid=2016,sn=1". name= is taken afterwards, so when it
    // is given it wins.
    std::snprintf(name, sizeof name, "usb,vid=147e,pid=%04x,sn=%u", pid, s->id);
    s->name = name;
    take("name", &s->name);
    // Checked after every take, so an unknown key rejects the whole command.
    if (std::string l = leftover(); !l.empty()) return l;
    ++m_nextSensor;
    m_sensors.push_back(s);
    m_changed.notify_all();
    return "OK " + std::to_string(s->id);
  }
  // detach is permanent for that sensor, as nothing sets attached back; lift only clears
  // fingerDown. The notify wakes blocked grabs, which then return PT_STATUS_COMM_ERROR on detach,
  // and also wakes PTDetectFingerEx waiters.
  if (verb == "detach" || verb == "lift") {
    auto s = Select(args, &error);
    if (!s) return "ERR " + error;
    if (std::string l = leftover(); !l.empty()) return l;
    if (verb == "detach") s->attached = false;
    s->fingerDown = false;
    m_changed.notify_all();
    return "OK";
  }
  if (verb == "touch") {
    auto s = Select(args, &error);
    if (!s) return "ERR " + error;
    Touch t;
    if (take("gen", &v)) {
      // c1 is the first comma and c2 the second. "3,1" gives c1=1 and c2=npos, so finger 3 and
      // impression substr(2) = "1"; "3,1,hard" gives c2=3, so impression substr(2,1) = "1" and
      // preset "hard".
      size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
      if (c1 == std::string::npos || !ParseUnsigned(v.substr(0, c1), 10, UINT64_MAX, &t.finger) ||
          !ParseUnsigned(v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), 10, UINT64_MAX,
                         &t.impression) ||
          (c2 != std::string::npos && !fpsynth::ParsePreset(v.substr(c2 + 1), &t.preset)))
        return "ERR gen wants FINGER,IMPRESSION[,standard|hard]";
      t.image = true;
    }
    if (take("file", &v)) {
      if (t.image) return "ERR touch wants gen= or file=, not both";
      auto image = std::make_shared<fpsynth::Image>();
      std::string bytes, why;
      const int fd = open(v.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return "ERR file: cannot open " + v;
      char buf[65536];
      // The file is read in 64 KiB chunks and reading stops once 64 MiB have gathered. It is
      // parsed only here, and the touch's count grabs share the image through shared_ptr.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && bytes.size() < (64u << 20);) bytes.append(buf, size_t(n));
      close(fd);
      if (!fpsynth::ParsePgm(bytes, image.get(), &why)) return "ERR file: " + why;
      t.file = std::move(image);
      t.image = true;
    }
    if (take("quality", &v)) {
      if (!ParseUnsigned(v, 10, 0x0FFFFFFF, &n)) return "ERR bad quality";
      t.hasQuality = true;
      t.quality = static_cast<uint32_t>(n);
    }
    // quality= alone is allowed; it yields a message but no image.
    if (!t.image && !t.hasQuality) return "ERR touch wants gen=, file= or quality=";
    if (take("count", &v)) {
      // count runs from 1 to 100000; the bound also keeps the cast to unsigned exact.
      if (!ParseUnsigned(v, 10, 100000, &n) || n == 0) return "ERR bad count";
      t.count = static_cast<unsigned>(n);
    }
    if (take("short", &v)) {
      if (!ParseUnsigned(v, 10, 0x7FFFFFFF, &n)) return "ERR bad short";
      t.shortBy = static_cast<uint32_t>(n);
    }
    if (!flag("hold", &t.hold)) return "ERR hold wants 0 or 1";
    if (std::string l = leftover(); !l.empty()) return l;
    // Appended at the back, so touches are used in the order the commands arrived.
    s->touches.push_back(t);
    m_changed.notify_all();
    return "OK";
  }
  if (verb == "fail") {
    Failure f;
    std::string entry;
    take("entry", &entry);
    if (take("count", &v)) {
      // count=0 is accepted; it stores an entry that never fires, which cancels an earlier
      // injection.
      if (!ParseUnsigned(v, 10, 1000000, &n)) return "ERR bad count";
      f.count = static_cast<unsigned>(n);
    } else {
      f.count = 1;
    }
    if (take("code", &v) && !ParseSigned(v, &f.code)) return "ERR bad code";
    if (std::string l = leftover(); !l.empty()) return l;
    // Replaces any earlier injection for this entry, with its remaining count.
    m_failures[entry] = f;
    return "OK";
  }
  if (verb == "wait-capture") {
    auto s = Select(args, &error);
    if (!s) return "ERR " + error;
    uint64_t ms = 10000;
    if (take("timeout", &v) && !ParseUnsigned(v, 10, 600000, &ms)) return "ERR bad timeout";
    if (std::string l = leftover(); !l.empty()) return l;
    // wait_for releases m_lock while waiting, so grabs and entry points keep running. The
    // predicate is checked first, so a grab already blocked answers at once. Default 10 s, at most
    // 600 s.
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s->blocked > 0 || !s->attached; }))
      return "ERR timeout";
    // A detach before any grab blocks ends the wait as "ERR detached".
    return s->attached ? "OK" : "ERR detached";
  }
  if (verb == "history") {
    if (take("clear", &v)) {
      m_history.clear();
      return "OK";
    }
    if (std::string l = leftover(); !l.empty()) return l;
    std::string out = "OK ";
    // Entries are joined with ';' and have no trailing separator; an empty history answers "OK ".
    for (size_t i = 0; i < m_history.size(); ++i) out += (i ? ";" : "") + m_history[i];
    return out;
  }
  if (verb == "list") {
    if (std::string l = leftover(); !l.empty()) return l;
    std::string out = "OK";
    for (auto& s : m_sensors)
      if (s->attached) out += " " + std::to_string(s->id) + ":" + s->name;
    return out;
  }
  return "ERR unknown command: " + verb;
}

// ---- grabbing ----

// Asks the state callback, without the library lock; false: the caller cancelled.
bool AskCallback(std::unique_lock<std::mutex>& lock, PT_GUI_STATE_CALLBACK cb, void* ctx, bool hasMessage,
                 uint32_t message) {
  // With no callback set, the grab goes on as if the answer were "continue".
  if (!cb) return true;
  // Unlocked so the callback can take time or call into the library without deadlocking; callers
  // must recheck the sensor afterwards.
  lock.unlock();
  // Preset to 1, so a callback that does not write the response lets the grab go on.
  uint8_t response = 1;
  cb(ctx, hasMessage ? PT_GUI_STATE_MESSAGE : 0u, &response, hasMessage ? message : 0u, 0, nullptr, nullptr);
  lock.lock();
  return response != 0;
}

// The grab of one touch: waits until one lies on the sensor, the callback cancels, the
// sensor goes or the time-out passes (idle: called between waits instead of the state
// callback; timeout < 0: no limit).
PT_STATUS Grab(const char* entry, PT_CONNECTION conn, uint8_t type, int32_t timeout, PT_DATA** grabbed,
               PT_IDLE_CALLBACK idle, void* idleContext) {
  Library& l = TheLibrary();
  std::unique_lock<std::mutex> lock(l.m_lock);
  // The order matters: initialisation, then history and the injected failure, then the handle,
  // then the output pointer. An injected failure therefore fires even for a bad handle.
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;
  // Cleared early, so *grabbed stays null on every failure below.
  if (grabbed) *grabbed = nullptr;
  if (PT_STATUS f = l.Enter(entry, std::to_string(conn) + " type=" + std::to_string(type))) return f;
  Connection* c = l.Find(conn);
  if (!c) return PT_STATUS_INVALID_HANDLE;
  if (!grabbed) return PT_STATUS_INVALID_PARAMETER;
  std::shared_ptr<Sensor> s = c->sensor;
  PT_GUI_STATE_CALLBACK cb = c->state;
  void* ctx = c->context;
  // A negative timeout yields a deadline of now, but the deadline is only read when timeout >= 0
  // and there is no idle callback. With an idle callback no time-out applies at all.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  // Counted and announced so wait-capture can see the grab is waiting.
  ++s->blocked;
  l.m_changed.notify_all();
  PT_STATUS status = PT_STATUS_OK;
  for (;;) {
    if (!s->attached) {
      status = PT_STATUS_COMM_ERROR;
      break;
    }
    if (!s->touches.empty()) break;
    if (idle) {
      lock.unlock();
      uint8_t response = 1;
      idle(idleContext, &response);
      lock.lock();
      if (!response) {
        status = PT_STATUS_GO_TO_SLEEP;
        break;
      }
    } else if (!AskCallback(lock, cb, ctx, false, 0)) {
      status = PT_STATUS_GO_TO_SLEEP;
      break;
    }
    // The lock was dropped during the callback, so the sensor may have changed; the loop head
    // rechecks it.
    if (!s->attached || !s->touches.empty()) continue;
    auto until = Clock::now() + kSlice;
    // timeout=0 makes until equal the start time: the wait returns at once, the check below
    // reports PT_STATUS_TIMEOUT, and the callback has still been asked once.
    if (timeout >= 0 && !idle && deadline < until) until = deadline;
    l.m_changed.wait_until(lock, until, [&] { return !s->attached || !s->touches.empty(); });
    // A touch or detach that arrived at the deadline wins over the time-out.
    if (timeout >= 0 && !idle && Clock::now() >= deadline && s->touches.empty() && s->attached) {
      status = PT_STATUS_TIMEOUT;
      break;
    }
  }
  // Reached on every exit from the loop, so blocked stays balanced.
  --s->blocked;
  if (status != PT_STATUS_OK) return status;
  // The touch is copied before its count drops; with count=3, three grabs receive the same touch
  // and the third removes it.
  Touch t = s->touches.front();
  if (--s->touches.front().count == 0) s->touches.pop_front();
  // A touch without hold leaves fingerDown false, so PTDetectFingerEx returns at once.
  s->fingerDown = t.hold;
  l.m_changed.notify_all();
  // The message is 0x30000000 | quality, so quality=5 gives 0x30000005. The callback's answer is
  // ignored here.
  if (t.hasQuality) AskCallback(lock, cb, ctx, true, 0x30000000u | t.quality);
  if (!t.image) return PT_STATUS_BIO_OPERATION_FAILED;
  // Grab type 34 delivers the full window, the others three quarters of each side.
  const uint32_t w = type == 34 ? s->width : s->width * 3 / 4, h = type == 34 ? s->height : s->height * 3 / 4;
  PT_DATA* d = nullptr;
  size_t pixels = 0;
  if (t.file) {
    // The file's pixels in the window: cut, or padded with white.
    pixels = size_t{w} * h;
    // The block holds a 4-byte Length followed by the pixels, and is at least sizeof(PT_DATA). It
    // comes from the pool, so repeated file grabs of one window size reuse blocks.
    d = static_cast<PT_DATA*>(TheGrabBlocks().Take(std::max(sizeof(PT_DATA), sizeof(uint32_t) + pixels)));
    if (!d) return PT_STATUS_BIO_OPERATION_FAILED;
    const fpsynth::Image& f = *t.file;
    // cw file columns are copied per row and the rest is filled with 0xFF; rows past the file's
    // height are all 0xFF. A 100x100 file in a 150x180 window gives 100 rows of 100 file bytes
    // plus 50 white ones, then 80 white rows.
    const size_t cw = std::min<size_t>(w, static_cast<size_t>(f.width));
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = d->Data + size_t{y} * w;
      if (y < static_cast<uint32_t>(f.height)) {
        std::memcpy(row, f.pixels.data() + size_t{y} * static_cast<size_t>(f.width), cw);
        std::memset(row + cw, 0xFF, w - cw);
      } else {
        std::memset(row, 0xFF, w);
      }
    }
  } else {
    // The generated image starts with a vlimage header; only the bytes after it are delivered, and
    // Length counts them.
    std::vector<uint8_t> raw = fpsynth::MakeRawImage(t.finger, t.impression, t.preset, w, h, fpsynth::ReaderWords{});
    if (raw.size() < vlimage::kHeaderSize) return PT_STATUS_BIO_OPERATION_FAILED;
    pixels = raw.size() - vlimage::kHeaderSize;
    // A calloc block, not from the pool; PTFree frees it outright.
    d = Block<PT_DATA>(sizeof(uint32_t) + pixels);
    if (!d) return PT_STATUS_BIO_OPERATION_FAILED;
    std::memcpy(d->Data, raw.data() + vlimage::kHeaderSize, pixels);
  }
  // Length is the pixel count plus shortBy, capped at 32 bits: 200x240 with short=100 gives 48100
  // while only 48000 bytes follow.
  d->Length = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(pixels) + t.shortBy, 0xFFFFFFFFu));
  *grabbed = d;
  return PT_STATUS_OK;
}

// The common start of a connection's call: initialised, history, failure, known connection.
#define VLTFM_ENTER(entry, conn, detail)                          \
  Library& l = TheLibrary();                                      \
  std::unique_lock<std::mutex> lock(l.m_lock);                    \
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;         \
  if (PT_STATUS f = l.Enter(entry, std::to_string(conn) + detail)) return f; \
  Connection* c = l.Find(conn);                                   \
  if (!c) return PT_STATUS_INVALID_HANDLE;                        \
  Sensor& s = *c->sensor;                                         \
  if (!s.attached) return PT_STATUS_COMM_ERROR

// Fails for a null key, for a sensor with no keydata and for a length mismatch, so a sensor
// attached without keydata never authenticates.
bool KeyMatches(const Sensor& s, const PT_DATA* key) {
  return key && !s.keyData.empty() && key->Length == s.keyData.size() &&
         std::memcmp(key->Data, s.keyData.data(), s.keyData.size()) == 0;
}

}  // namespace

VLTFM_EXPORT void PTFree(void* memblock) {
  // Pool blocks go back to the pool and anything else goes to free(); null is ignored. No
  // initialisation is needed.
  if (memblock && !TheGrabBlocks().Give(memblock)) free(memblock);
}

VLTFM_EXPORT PT_STATUS PTInitializeEx(void* memoryFuncs, uint32_t flags) {
  Library& l = TheLibrary();
  // Called before m_lock is taken, because the start-up script runs its commands through Execute,
  // which locks m_lock.
  l.EnsureStarted();
  std::lock_guard<std::mutex> g(l.m_lock);
  if (PT_STATUS f = l.Enter("PTInitializeEx", std::to_string(flags))) return f;
  // Only a null memoryFuncs is accepted. flags are just recorded, and repeated initialisation
  // succeeds.
  if (memoryFuncs) return PT_STATUS_INVALID_PARAMETER;
  l.m_initialised = true;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTTerminate(void) {
  Library& l = TheLibrary();
  std::lock_guard<std::mutex> g(l.m_lock);
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;
  // The result of Enter is ignored here, so no injected failure can stop termination.
  l.Enter("PTTerminate");
  l.m_initialised = false;
  // Only the handles are dropped; sensors, failures and history remain. A running grab holds its
  // own shared_ptr to the sensor.
  l.m_connections.clear();
  l.m_changed.notify_all();
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTOpen(const char* dsn, PT_CONNECTION* connection) {
  Library& l = TheLibrary();
  std::lock_guard<std::mutex> g(l.m_lock);
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;
  if (PT_STATUS f = l.Enter("PTOpen", dsn ? dsn : "(null)")) return f;
  if (!dsn || !connection) return PT_STATUS_INVALID_PARAMETER;
  // The first attached sensor whose name matches without case wins. Each call returns a new
  // handle, so several handles can share one sensor.
  for (auto& s : l.m_sensors) {
    if (!s->attached || !SameText(s->name, dsn)) continue;
    *connection = l.m_nextConnection++;
    l.m_connections[*connection].sensor = s;
    return PT_STATUS_OK;
  }
  return PT_STATUS_DEVICE_NOT_FOUND;
}

VLTFM_EXPORT PT_STATUS PTClose(PT_CONNECTION connection) {
  Library& l = TheLibrary();
  std::lock_guard<std::mutex> g(l.m_lock);
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;
  if (PT_STATUS f = l.Enter("PTClose", std::to_string(connection))) return f;
  // Erasing an unknown handle removes nothing and answers PT_STATUS_INVALID_HANDLE.
  return l.m_connections.erase(connection) ? PT_STATUS_OK : PT_STATUS_INVALID_HANDLE;
}

VLTFM_EXPORT PT_STATUS PTEnumerateDevices(const char* dsn, void** list) {
  Library& l = TheLibrary();
  std::lock_guard<std::mutex> g(l.m_lock);
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;
  if (PT_STATUS f = l.Enter("PTEnumerateDevices", dsn ? dsn : "(null)")) return f;
  // The prefix test is case-sensitive, unlike the name match in PTOpen.
  if (!dsn || !list || std::strncmp(dsn, "usb", 3) != 0) return PT_STATUS_INVALID_PARAMETER;
  std::vector<const Sensor*> listed;
  for (auto& s : l.m_sensors)
    if (s->attached) listed.push_back(s.get());
  // The layout is a header starting with a 32-bit count, then one fixed-size entry per attached
  // sensor with the name at PT_DEVICE_ENTRY_DSN_OFFSET. Zero-filling terminates any shorter name.
  uint8_t* out = Block<uint8_t>(PT_DEVICE_LIST_HEADER + PT_DEVICE_ENTRY_SIZE * listed.size());
  if (!out) return PT_STATUS_COMM_ERROR;
  Put32(out, static_cast<uint32_t>(listed.size()));
  // As strncpy copies: a name that fills the field has no terminator.
  constexpr size_t field = PT_DEVICE_ENTRY_SIZE - PT_DEVICE_ENTRY_DSN_OFFSET;
  for (size_t i = 0; i < listed.size(); ++i)
    std::memcpy(out + PT_DEVICE_LIST_HEADER + PT_DEVICE_ENTRY_SIZE * i + PT_DEVICE_ENTRY_DSN_OFFSET,
                listed[i]->name.data(), std::min(field, listed[i]->name.size()));
  *list = out;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTGrab(PT_CONNECTION connection, uint8_t type, int32_t timeout, uint8_t, PT_DATA** grabbed,
                              void*, void*) {
  return Grab("PTGrab", connection, type, timeout, grabbed, nullptr, nullptr);
}

VLTFM_EXPORT PT_STATUS PTSleepThenGrab(PT_CONNECTION connection, PT_IDLE_CALLBACK callback, void* context,
                                       uint8_t type, int32_t, uint8_t, uint32_t*, uint32_t*, PT_DATA** grabbed,
                                       void*, void*) {
  if (!callback) return PT_STATUS_INVALID_PARAMETER;
  return Grab("PTSleepThenGrab", connection, type, -1, grabbed, callback, context);
}

VLTFM_EXPORT PT_STATUS PTDetectFingerEx(PT_CONNECTION connection, int32_t timeout, uint32_t flags) {
  // This waits for the finger to be lifted, not for one to arrive: with fingerDown false it
  // returns PT_STATUS_OK at once, and after a hold=1 grab it waits for lift. A negative timeout
  // means no wait.
  VLTFM_ENTER("PTDetectFingerEx", connection, " flags=" + std::to_string(flags));
  auto sensor = c->sensor;
  bool lifted = l.m_changed.wait_for(lock, std::chrono::milliseconds(timeout < 0 ? 0 : timeout),
                                     [&] { return !sensor->fingerDown || !sensor->attached; });
  if (!sensor->attached) return PT_STATUS_COMM_ERROR;
  return lifted ? PT_STATUS_OK : PT_STATUS_TIMEOUT;
}

VLTFM_EXPORT PT_STATUS PTGlobalInfo(void** info) {
  Library& l = TheLibrary();
  std::lock_guard<std::mutex> g(l.m_lock);
  if (!l.m_initialised) return PT_STATUS_NOT_INITIALIZED;
  if (PT_STATUS f = l.Enter("PTGlobalInfo")) return f;
  if (!info) return PT_STATUS_INVALID_PARAMETER;
  // The zero-filled block has only byte 8 set, to 1.
  uint8_t* b = Block<uint8_t>(PT_GLOBAL_INFO_SIZE);
  if (!b) return PT_STATUS_COMM_ERROR;
  b[8] = 1;
  *info = b;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTInfo(PT_CONNECTION connection, void** info) {
  VLTFM_ENTER("PTInfo", connection, "");
  if (!info) return PT_STATUS_INVALID_PARAMETER;
  // Both bad (1) and stuck (2) fail here; only PTFormatInternalNVM changes bad to good.
  if (s.nvm) return PT_STATUS_NVM_CANNOT_READ;
  uint8_t* b = Block<uint8_t>(PT_INFO_SIZE);
  if (!b) return PT_STATUS_COMM_ERROR;
  // Fixed offsets: fw at 0, flags at 12, key id at 24, calibration status at 32, width at 36 and
  // height at 38; every other byte stays zero.
  Put32(b, s.fw);
  Put32(b + 12, s.flags);
  Put32(b + 24, s.key);
  Put32(b + 32, s.calibrated ? PT_INFO_STATUS_CALIBRATED : 0u);
  Put16(b + 36, static_cast<uint16_t>(s.width));
  Put16(b + 38, static_cast<uint16_t>(s.height));
  *info = b;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTExtendedInfo(PT_CONNECTION connection, void** info) {
  VLTFM_ENTER("PTExtendedInfo", connection, "");
  if (!info) return PT_STATUS_INVALID_PARAMETER;
  // extinfo=0 is answered with PT_STATUS_INVALID_PARAMETER rather than with an empty block.
  if (!s.extInfo) return PT_STATUS_INVALID_PARAMETER;
  uint8_t* b = Block<uint8_t>(PT_EXTENDED_INFO_SIZE);
  if (!b) return PT_STATUS_COMM_ERROR;
  // The block starts with its own size, followed by the 16 GUID bytes at offset 4.
  Put32(b, PT_EXTENDED_INFO_SIZE);
  std::memcpy(b + 4, s.guid, 16);
  *info = b;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTCalibrate(PT_CONNECTION connection, uint32_t type) {
  VLTFM_ENTER("PTCalibrate", connection, " type=" + std::to_string(type));
  // Only the flag that PTInfo reports at offset 32 changes.
  s.calibrated = true;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTSetGUICallbacks(PT_CONNECTION connection, PT_GUI_STREAMING_CALLBACK, void*,
                                         PT_GUI_STATE_CALLBACK state, void* stateContext) {
  VLTFM_ENTER("PTSetGUICallbacks", connection, "");
  // Stored per connection; the streaming callback is ignored. A null state callback clears it, and
  // grabs then run without asking anyone.
  c->state = state;
  c->context = stateContext;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTAuthentifyAdv(PT_CONNECTION connection, uint32_t, void*, PT_DATA* key, void*, uint32_t,
                                       uint32_t keyBits, uint32_t, uint32_t) {
  VLTFM_ENTER("PTAuthentifyAdv", connection, " bits=" + std::to_string(keyBits));
  if (!KeyMatches(s, key)) return PT_STATUS_AUTHENTICATION_FAILED;
  // authenticated stays set for the life of the handle; nothing clears it apart from closing the
  // connection.
  c->authenticated = true;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTAuthentifyEx(PT_CONNECTION connection, uint32_t, PT_DATA* key) {
  VLTFM_ENTER("PTAuthentifyEx", connection, "");
  if (!KeyMatches(s, key)) return PT_STATUS_AUTHENTICATION_FAILED;
  c->authenticated = true;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTAuthentify(PT_CONNECTION connection, uint32_t keyId, PT_DATA* key) {
  VLTFM_ENTER("PTAuthentify", connection, " key=" + std::to_string(keyId));
  // Besides the key bytes, keyId must equal the sensor's key= value, so key 8 fails against a
  // sensor attached with key=7.
  if (keyId != s.key || !KeyMatches(s, key)) return PT_STATUS_AUTHENTICATION_FAILED;
  c->authenticated = true;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTSecureChannel(PT_CONNECTION connection, uint32_t, uint32_t keyBits, uint32_t) {
  VLTFM_ENTER("PTSecureChannel", connection, " bits=" + std::to_string(keyBits));
  // Only a prior successful authentication on this same handle is checked.
  return c->authenticated ? PT_STATUS_OK : PT_STATUS_AUTHENTICATION_FAILED;
}

VLTFM_EXPORT PT_STATUS PTFormatInternalNVM(PT_CONNECTION connection, uint32_t, uint32_t, uint32_t) {
  VLTFM_ENTER("PTFormatInternalNVM", connection, "");
  // bad (1) becomes good; stuck (2) stays, yet the call still answers PT_STATUS_OK.
  if (s.nvm == 1) s.nvm = 0;
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTFirmwareRequestReboot(PT_CONNECTION connection) {
  // No effect apart from the history entry and any injected failure.
  VLTFM_ENTER("PTFirmwareRequestReboot", connection, "");
  return PT_STATUS_OK;
}

VLTFM_EXPORT PT_STATUS PTFirmwareGetCfg(PT_CONNECTION connection, uint32_t id, void** cfg) {
  VLTFM_ENTER("PTFirmwareGetCfg", connection, " id=" + std::to_string(id));
  // Only id 10 is answered.
  if (id != 10 || !cfg) return PT_STATUS_INVALID_PARAMETER;
  uint8_t* b = Block<uint8_t>(PT_FIRMWARE_CFG_SIZE);
  if (!b) return PT_STATUS_COMM_ERROR;
  // Byte 4 carries strong=; the rest of the block stays zero.
  b[4] = s.strong ? 1 : 0;
  *cfg = b;
  return PT_STATUS_OK;
}

VLTFM_EXPORT int vltfm_control(const char* command, char* reply, uint32_t replySize) {
  Library& l = TheLibrary();
  // This starts the script and socket too, so control commands work before PTInitializeEx and do
  // not need it.
  l.EnsureStarted();
  return vl::standin::AnswerControl(command ? l.Execute(command) : "ERR no command", reply, replySize);
}
