// The simulated reader driver. One object linked as each driver library (a library
// without vlreaderdrv_calibrate keeps that entry local); each library is its own driver
// with its own readers, and takes its name from its own file (libNAME.so...).
//
// Readers exist only by command. Commands come, one line each, from three places, all
// through the same interpreter:
//   - the start-up script <state>/simreader/<library>.script, read at the first call of
//     any entry point ('#' starts a comment line; failing lines are skipped);
//   - the Unix socket <run>/simreader/<library>.sock (folder 0700, socket 0600, only
//     peers of this process's uid; one line in, one reply line out, then closed);
//   - vlsimdrv_control in-process.
// Command language (values may be double-quoted; N is a reader number from attach, by
// default the first attached reader):
//   attach [name=T] [product=T] [serial=T] [vid=X] [pid=X] [rev=X] [size=WxH] [delay=MS]
//                                       -> "OK <N>"; listed after delay ms
//   detach [reader=N]                   a blocked capture returns VLREADERDRV_E_DEVICE_GONE
//   touch [reader=N] (file=PGM | gen=FINGER,IMPRESSION[,standard|hard] | bad=FLAGS)
//         [count=K] [report=WxH]        the next K captures take this image (or fail with
//                                       the quality flags); report= claims other dimensions
//   lift [reader=N]                     the finger leaves the reader
//   fail ENTRY [count=K] [code=X]       the entry point answers code (E_FAIL) K times
//   version [lib=A.B.C] [api=A.B.C]     what vlreaderdrv_version reports
//   wait-capture [reader=N] [timeout=MS]  until a capture blocks on the reader
//   history [clear]                     the calls so far, ';'-separated
//   list                                the readers
//   describe [reader=N]                 "OK reader=N vid=X pid=X rev=X serial=T product=T"
//                                       (product last: it may hold blanks)
//   touch-times [reader=N]              "OK touched=NS taken=NS": when the last touch lay
//                                       on the reader and when a capture last took a touch
//                                       (CLOCK_MONOTONIC nanoseconds, 0 for not yet)
// Numbers in hex (X, FLAGS, code) take an optional 0x. Replies: "OK ..." or "ERR <why>".
//
// Defaults of a reader: the library's maker VID and product (first VID with 0x000C for
// libvlreaderdrv5000, second VID with 0x010B for libvlreaderdrv7k), revision 1, a new
// braced GUID as serial, image size by product, and a device name that carries VID, PID
// and serial: "usb/vid_2f70&pid_000c&rev_0001/{serial in lower case}".
// Text fields of the enumeration are copied as strncpy does: a text that fills its field
// has no terminator.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fpsynth/fpsynth.h"
#include "vlinterfaces/makervids.h"
#include "vlplatform/guid.h"
#include "vlplatform/hex.h"
#include "vlplatform/paths.h"
#include "vlstandin/commandargs.h"
#include "vlstandin/controlserver.h"
#include "vlreaderdrv/simdefaults.h"
#include "vlreaderdrv/vlreaderdrv.h"

#define VLSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vl::standin::ParseUnsigned;

using Clock = std::chrono::steady_clock;

// This library's name: its file name without "lib" and from ".so" on.
const std::string& LibraryName() {
  static const std::string name = [] {
    Dl_info info{};
    std::string file;
    if (dladdr(reinterpret_cast<void*>(&LibraryName), &info) && info.dli_fname) file = info.dli_fname;
    file = file.substr(file.find_last_of('/') + 1);
    if (file.rfind("lib", 0) == 0) file.erase(0, 3);
    if (const size_t so = file.find(".so"); so != std::string::npos) file.erase(so);
    return file.empty() ? std::string("vlreaderdrv5000") : file;
  }();
  return name;
}

constexpr uint32_t kMaxImageSide = 4096;

struct Touch {
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;  // what the result reports
  uint32_t quality = 0;            // a bad touch: no image, these flags
  unsigned count = 1;
};

struct Reader {
  unsigned id = 0;
  std::string name, product, serial;
  uint16_t vid = 0, pid = 0, rev = 1;
  uint32_t width = 0, height = 0;
  bool attached = true;
  Clock::time_point listedAt;
  std::deque<Touch> touches;
  Clock::time_point touchedAt{}, takenAt{};
  bool fingerDown = false;
  bool streaming = false;
  int blocked = 0;  // captures waiting for a finger
  std::map<uint32_t, uint32_t> leds, ledConfig;
  uint32_t fakeFinger = 0;
};

struct Device {
  std::shared_ptr<Reader> reader;
  bool cancel = false;
  bool closed = false;
};

struct Failure {
  unsigned count = 0;
  uint32_t code = VLREADERDRV_E_FAIL;
};

const char* const kEntryPoints[] = {"version", "init", "exit", "query_devices", "open", "close",
                                    "get_device_status", "get_device_capabilities", "capture", "cancel",
                                    "start_stream", "stop_stream", "get_stream_image", "reset", "calibrate",
                                    "led_config", "led_ctrl", "set_parameter", "get_parameter"};

class Driver;
Driver& TheDriver();

class Driver {
 public:
  // Reads the script and opens the socket, once.
  void EnsureStarted();
  std::string Execute(const std::string& line);

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_initialised = false;
  std::vector<std::shared_ptr<Reader>> m_readers;
  std::map<const void*, std::shared_ptr<Device>> m_devices;
  VLREADERDRV_VER_INFO m_version = DefaultVersion();
  std::map<std::string, Failure> m_failures;
  std::vector<std::string> m_history;
  unsigned m_nextReader = 1;

  // Under m_lock: a history entry and the injected failure, if one is due.
  uint32_t Enter(const char* entry, const std::string& detail = {}) {
    m_history.push_back(detail.empty() ? std::string(entry) : std::string(entry) + " " + detail);
    auto it = m_failures.find(entry);
    if (it == m_failures.end() || it->second.count == 0) return VLREADERDRV_OK;
    --it->second.count;
    return it->second.code;
  }
  std::shared_ptr<Device> Find(VLREADERDRV_HANDLE h) {
    auto it = m_devices.find(h);
    return it == m_devices.end() ? nullptr : it->second;
  }
  static std::string Id(const std::shared_ptr<Device>& d) { return d ? std::to_string(d->reader->id) : "?"; }

 private:
  static VLREADERDRV_VER_INFO DefaultVersion();
  std::string Command(const std::string& verb, vl::standin::CommandArgs& args,
                      std::unique_lock<std::mutex>& lock);
  std::shared_ptr<Reader> Select(vl::standin::CommandArgs& args, std::string* error);

  std::once_flag m_started;
  vl::standin::ControlServer m_server;  // last: stopped first when the library is unloaded
};

Driver& TheDriver() {
  static Driver d;
  return d;
}

// ---- small parsers ----

bool ParseSize(const std::string& s, uint32_t* w, uint32_t* h) {
  size_t x = s.find('x');
  uint64_t a, b;
  if (x == std::string::npos || !ParseUnsigned(s.substr(0, x), 10, kMaxImageSide, &a) ||
      !ParseUnsigned(s.substr(x + 1), 10, kMaxImageSide, &b) || a == 0 || b == 0)
    return false;
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

bool ParseVersion(const std::string& s, uint32_t* out) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
  if (parts.empty() || parts.size() > 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    uint64_t v = 0;
    if (i < parts.size() && !ParseUnsigned(parts[i], 10, 0xFFFFFFFFu, &v)) return false;
    out[i] = static_cast<uint32_t>(v);
  }
  return true;
}

// Binary PGM, 8 bits: the pixels exactly as stored.
bool ReadPgm(const std::string& path, Touch* t, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  auto token = [&](std::string* tok) {
    for (;;) {
      while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos])) && data[pos] != '#') ++pos;
    *tok = data.substr(start, pos - start);
    return !tok->empty();
  };
  std::string magic, ws, hs, ms;
  uint64_t w, h, maxval;
  if (!token(&magic) || magic != "P5" || !token(&ws) || !token(&hs) || !token(&ms) ||
      !ParseUnsigned(ws, 10, kMaxImageSide, &w) || !ParseUnsigned(hs, 10, kMaxImageSide, &h) ||
      !ParseUnsigned(ms, 10, 65535, &maxval) || w == 0 || h == 0 || maxval == 0 || maxval > 255 ||
      pos >= data.size()) {
    *error = "not an 8-bit binary PGM file";
    return false;
  }
  ++pos;  // the one blank after the maximum value
  if (data.size() - pos < w * h) {
    *error = "PGM file is truncated";
    return false;
  }
  t->pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + w * h));
  t->width = static_cast<uint32_t>(w);
  t->height = static_cast<uint32_t>(h);
  return true;
}

bool Generate(const std::string& spec, uint32_t width, uint32_t height, Touch* t, std::string* error) {
  std::vector<std::string> parts;
  std::stringstream ss(spec);
  for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
  uint64_t finger, impression;
  fpsynth::Preset preset = fpsynth::Preset::Standard;
  if (parts.size() < 2 || parts.size() > 3 || !ParseUnsigned(parts[0], 10, UINT64_MAX, &finger) ||
      !ParseUnsigned(parts[1], 10, UINT64_MAX, &impression) ||
      (parts.size() == 3 && !fpsynth::ParsePreset(parts[2], &preset))) {
    *error = "gen wants FINGER,IMPRESSION[,standard|hard]";
    return false;
  }
  std::vector<uint8_t> raw = fpsynth::MakeRawImage(finger, impression, preset, width, height, fpsynth::ReaderWords{});
  if (raw.size() != vlimage::RawImageSize(width, height)) {
    *error = "the generator made no image";
    return false;
  }
  t->pixels.assign(raw.begin() + vlimage::kHeaderSize, raw.end());
  t->width = width;
  t->height = height;
  return true;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SizeByProduct(uint16_t pid, uint32_t* w, uint32_t* h) {
  switch (pid) {
    case 0x000B: *w = 252, *h = 324; break;
    case 0x000D: *w = 300, *h = 400; break;
    case 0x000E: *w = 400, *h = 500; break;
    default: *w = 316, *h = 472; break;
  }
}

// ---- the driver ----

VLREADERDRV_VER_INFO Driver::DefaultVersion() {
  VLREADERDRV_VER_INFO v{};
  v.size = sizeof v;
  if (LibraryName() == "vlreaderdrv7k") {
    v.lib_major = 7, v.lib_minor = 0, v.lib_maintenance = 1;
  } else {
    v.lib_major = 5, v.lib_minor = 0, v.lib_maintenance = 2;
  }
  v.api_major = 1, v.api_minor = 9, v.api_maintenance = 0;
  return v;
}

void Driver::EnsureStarted() {
  std::call_once(m_started, [this] {
    vl::standin::RunScript(vl::paths::StateDir() + "/simreader/" + LibraryName() + ".script",
                           [this](const std::string& line) { return Execute(line); });
    std::string folder = vl::paths::RunDir() + "/simreader";
    m_server.Start(folder, folder + "/" + LibraryName() + ".sock",
                   [this](const std::string& line) { return Execute(line); });
  });
}

std::shared_ptr<Reader> Driver::Select(vl::standin::CommandArgs& args, std::string* error) {
  return vl::standin::SelectReader(m_readers, args, error);
}

std::string Driver::Execute(const std::string& line) {
  std::string verb;
  vl::standin::CommandArgs args;
  if (std::string e = vl::standin::ParseCommand(line, kEntryPoints, &verb, &args, "vlreaderdrv_"); !e.empty()) return e;
  std::unique_lock<std::mutex> lock(m_lock);
  return Command(verb, args, lock);
}

std::string Driver::Command(const std::string& verb, vl::standin::CommandArgs& args,
                            std::unique_lock<std::mutex>& lock) {
  std::string error;
  auto take = [&](const char* key, std::string* out) { return vl::standin::TakeArg(args, key, out); };
  auto leftover = [&] { return vl::standin::LeftoverArg(args); };
  std::string v;

  if (verb == "attach") {
    auto r = std::make_shared<Reader>();
    const VLSimReaderDefaults defaults = SimReaderDefaults(LibraryName().c_str());
    r->vid = defaults.vid;
    r->pid = defaults.pid;
    r->rev = defaults.rev;
    uint64_t n;
    if (take("vid", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFF, &n)) return "ERR bad vid";
      r->vid = static_cast<uint16_t>(n);
    }
    if (take("pid", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFF, &n)) return "ERR bad pid";
      r->pid = static_cast<uint16_t>(n);
    }
    if (take("rev", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFF, &n)) return "ERR bad rev";
      r->rev = static_cast<uint16_t>(n);
    }
    SizeByProduct(r->pid, &r->width, &r->height);
    if (take("size", &v) && !ParseSize(v, &r->width, &r->height)) return "ERR bad size";
    uint64_t delay = 0;
    if (take("delay", &v) && !ParseUnsigned(v, 10, 3600000, &delay)) return "ERR bad delay";
    if (!take("serial", &r->serial)) r->serial = vl::GuidToString(vl::NewGuid());
    if (!take("product", &r->product)) r->product = defaults.product;
    if (!take("name", &r->name))
      r->name = "usb/vid_" + Hex4(r->vid) + "&pid_" + Hex4(r->pid) + "&rev_" + Hex4(r->rev) + "/" + Lower(r->serial);
    if (auto e = leftover(); !e.empty()) return e;
    if (r->name.empty()) return "ERR empty name";
    for (auto& o : m_readers)
      if (o->attached && o->name == r->name) return "ERR a reader of that name is attached";
    r->id = m_nextReader++;
    r->listedAt = Clock::now() + std::chrono::milliseconds(delay);
    m_readers.push_back(r);
    m_changed.notify_all();
    return "OK " + std::to_string(r->id);
  }
  if (verb == "detach" || verb == "lift") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    if (auto e = leftover(); !e.empty()) return e;
    if (verb == "detach") {
      r->attached = false;
      m_readers.erase(std::remove(m_readers.begin(), m_readers.end(), r), m_readers.end());
    } else {
      r->fingerDown = false;
    }
    m_changed.notify_all();
    return "OK";
  }
  if (verb == "touch") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    Touch t;
    uint64_t n;
    std::string file, gen, bad, report, count;
    int sources = take("file", &file) + take("gen", &gen) + take("bad", &bad);
    if (sources != 1) return "ERR touch wants one of file=, gen=, bad=";
    if (take("count", &count)) {
      if (!ParseUnsigned(count, 10, 1000000, &n) || n == 0) return "ERR bad count";
      t.count = static_cast<unsigned>(n);
    }
    bool hasReport = take("report", &report);
    if (auto e = leftover(); !e.empty()) return e;
    uint32_t rw = 0, rh = 0;
    if (hasReport && !ParseSize(report, &rw, &rh)) return "ERR bad report";
    if (!bad.empty()) {
      if (!ParseUnsigned(bad, 16, 0xFFFFFFFFu, &n) || n == 0) return "ERR bad quality flags";
      t.quality = static_cast<uint32_t>(n);
    } else {
      uint32_t w = r->width, h = r->height;
      // Reading or generating the image takes a while: not under the lock.
      lock.unlock();
      bool ok = file.empty() ? Generate(gen, w, h, &t, &error) : ReadPgm(file, &t, &error);
      lock.lock();
      if (!ok) return "ERR " + error;
      if (!r->attached) return "ERR no such reader";
      if (hasReport) t.width = rw, t.height = rh;
    }
    r->touches.push_back(std::move(t));
    r->touchedAt = Clock::now();
    r->takenAt = {};
    m_changed.notify_all();
    return "OK";
  }
  if (verb == "fail") {
    Failure f;
    uint64_t n = 1;
    std::string entry;
    take("entry", &entry);
    if (take("count", &v) && !ParseUnsigned(v, 10, 1000000, &n)) return "ERR bad count";
    f.count = static_cast<unsigned>(n);
    if (take("code", &v)) {
      if (!ParseUnsigned(v, 16, 0xFFFFFFFFu, &n) || n == 0) return "ERR bad code";
      f.code = static_cast<uint32_t>(n);
    }
    if (auto e = leftover(); !e.empty()) return e;
    m_failures[entry] = f;
    return "OK";
  }
  if (verb == "version") {
    VLREADERDRV_VER_INFO ver = m_version;
    if (take("lib", &v) && !ParseVersion(v, &ver.lib_major)) return "ERR bad lib version";
    if (take("api", &v) && !ParseVersion(v, &ver.api_major)) return "ERR bad api version";
    if (auto e = leftover(); !e.empty()) return e;
    m_version = ver;
    return "OK";
  }
  if (verb == "wait-capture") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    uint64_t ms = 10000;
    if (take("timeout", &v) && !ParseUnsigned(v, 10, 600000, &ms)) return "ERR bad timeout";
    if (auto e = leftover(); !e.empty()) return e;
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return r->blocked > 0 || !r->attached; }) ||
        !r->attached)
      return "ERR no capture is waiting";
    return "OK";
  }
  if (verb == "history") {
    bool clear = take("clear", &v);
    if (auto e = leftover(); !e.empty()) return e;
    if (clear) {
      m_history.clear();
      return "OK";
    }
    std::string out = "OK";
    for (size_t i = 0; i < m_history.size(); ++i) out += (i ? ";" : " ") + m_history[i];
    return out;
  }
  if (verb == "touch-times") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    if (auto e = leftover(); !e.empty()) return e;
    auto ns = [](Clock::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    return "OK touched=" + ns(r->touchedAt) + " taken=" + ns(r->takenAt);
  }
  if (verb == "describe") {
    auto r = Select(args, &error);
    if (!r) return "ERR " + error;
    if (auto e = leftover(); !e.empty()) return e;
    return "OK reader=" + std::to_string(r->id) + " vid=" + Hex4(r->vid) + " pid=" + Hex4(r->pid) +
           " rev=" + Hex4(r->rev) + " serial=" + r->serial + " product=" + r->product;
  }
  if (verb == "list") {
    if (auto e = leftover(); !e.empty()) return e;
    std::string out = "OK";
    for (auto& r : m_readers) {
      out += " " + std::to_string(r->id) + ":" + r->name + ":" + Hex4(r->vid) + ":" + Hex4(r->pid) +
             ":touches=" + std::to_string(r->touches.size()) + ":finger=" + (r->fingerDown ? "1" : "0") +
             ":streaming=" + (r->streaming ? "1" : "0") + ":blocked=" + std::to_string(r->blocked);
    }
    return out;
  }
  return "ERR unknown command";
}

void FillResult(VLREADERDRV_CAPTURE_RESULT* r, uint32_t success, uint32_t quality) {
  uint32_t size = r->size;
  std::memset(r, 0, sizeof *r);
  r->size = size;
  r->success = success;
  r->quality = quality;
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// One image or failed touch for the device, waiting as capture does (forever when
// wait is false and the call is a stream image: no waiting, a blank image).
VLREADERDRV_RESULT Take(Driver& d, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Device>& dev,
                        uint32_t timeoutMs, bool stream, VLREADERDRV_CAPTURE_RESULT* result, uint32_t* imageSize,
                        uint8_t* image) {
  Reader& r = *dev->reader;
  if (!r.attached) return VLREADERDRV_E_DEVICE_GONE;
  const uint32_t needed = r.width * r.height;
  if (!image || *imageSize < needed) {
    *imageSize = needed;
    return VLREADERDRV_E_MORE_DATA;
  }
  if (stream) {
    if (r.touches.empty()) {
      std::memset(image, 0xFF, needed);
      *imageSize = needed;
      FillResult(result, 1, VLREADERDRV_QUALITY_NOFINGER);
      result->image_size = needed;
      result->image_width = r.width;
      result->image_height = r.height;
      return VLREADERDRV_OK;
    }
  } else {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    ++r.blocked;
    d.m_changed.notify_all();
    for (;;) {
      if (dev->closed || !r.attached || dev->cancel || !r.touches.empty()) break;
      if (timeoutMs == VLREADERDRV_WAIT_FOREVER) {
        d.m_changed.wait(lock);
      } else if (d.m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (!(dev->closed || !r.attached || dev->cancel || !r.touches.empty())) break;
      }
    }
    --r.blocked;
    if (dev->closed) return VLREADERDRV_E_INVALID_HANDLE;
    if (!r.attached) return VLREADERDRV_E_DEVICE_GONE;
    if (dev->cancel) {
      dev->cancel = false;
      FillResult(result, 0, VLREADERDRV_QUALITY_CANCELLED);
      d.m_history.push_back("capture " + std::to_string(r.id) + " cancelled");
      return VLREADERDRV_OK;
    }
    if (r.touches.empty()) return VLREADERDRV_E_TIMEOUT;
  }
  Touch& t = r.touches.front();
  if (t.quality) {
    FillResult(result, 0, t.quality);
  } else {
    if (t.pixels.size() > *imageSize) {
      *imageSize = static_cast<uint32_t>(t.pixels.size());
      return VLREADERDRV_E_MORE_DATA;
    }
    std::memcpy(image, t.pixels.data(), t.pixels.size());
    *imageSize = static_cast<uint32_t>(t.pixels.size());
    FillResult(result, 1, 0);
    result->score = 100;
    result->image_size = *imageSize;
    result->image_width = t.width;
    result->image_height = t.height;
    r.fingerDown = true;
  }
  r.takenAt = Clock::now();
  if (--t.count == 0) r.touches.pop_front();
  d.m_changed.notify_all();
  return VLREADERDRV_OK;
}

// The common start of every call on a handle: history, injected failure, state checks.
#define VLSIM_ENTER(entry, handle)                                    \
  Driver& d = TheDriver();                                            \
  d.EnsureStarted();                                                  \
  std::unique_lock<std::mutex> lock(d.m_lock);                        \
  std::shared_ptr<Device> dev = d.Find(handle);                       \
  if (uint32_t f = d.Enter(entry, Driver::Id(dev))) return f;         \
  if (!d.m_initialised) return VLREADERDRV_E_NOT_INITIALIZED;         \
  if (!dev || dev->closed) return VLREADERDRV_E_INVALID_HANDLE;       \
  if (!dev->reader->attached) return VLREADERDRV_E_DEVICE_GONE

}  // namespace

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_version(VLREADERDRV_VER_INFO* info) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  std::lock_guard<std::mutex> lock(d.m_lock);
  if (uint32_t f = d.Enter("version")) return f;
  if (!info || info->size != sizeof *info) return VLREADERDRV_E_INVALID_PARAM;
  *info = d.m_version;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_init(void) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  std::lock_guard<std::mutex> lock(d.m_lock);
  if (uint32_t f = d.Enter("init")) return f;
  d.m_initialised = true;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_exit(void) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  std::lock_guard<std::mutex> lock(d.m_lock);
  if (uint32_t f = d.Enter("exit")) return f;
  d.m_initialised = false;
  for (auto& [h, dev] : d.m_devices) dev->closed = true;
  d.m_devices.clear();
  for (auto& r : d.m_readers) r->streaming = false;
  d.m_changed.notify_all();
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_query_devices(uint32_t* count, VLREADERDRV_DEV_INFO* infos) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  std::lock_guard<std::mutex> lock(d.m_lock);
  if (uint32_t f = d.Enter("query_devices")) return f;
  if (!d.m_initialised) return VLREADERDRV_E_NOT_INITIALIZED;
  if (!count) return VLREADERDRV_E_INVALID_PARAM;
  std::vector<Reader*> listed;
  auto now = Clock::now();
  for (auto& r : d.m_readers)
    if (r->attached && now >= r->listedAt) listed.push_back(r.get());
  const uint32_t n = static_cast<uint32_t>(listed.size());
  if (!infos || *count < n) {
    *count = n;
    return n ? VLREADERDRV_E_MORE_DATA : VLREADERDRV_OK;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (infos[i].size != sizeof(VLREADERDRV_DEV_INFO)) return VLREADERDRV_E_INVALID_PARAM;
  for (uint32_t i = 0; i < n; ++i) {
    VLREADERDRV_DEV_INFO& e = infos[i];
    std::memset(&e, 0, sizeof e);
    e.size = sizeof e;
    CopyField(e.dev_name, listed[i]->name);
    CopyField(e.product_name, listed[i]->product);
    CopyField(e.serial_number, listed[i]->serial);
    e.usb_vid = listed[i]->vid;
    e.usb_pid = listed[i]->pid;
    e.usb_rev = listed[i]->rev;
  }
  *count = n;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_open(const char* dev_name, VLREADERDRV_HANDLE* handle) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  std::lock_guard<std::mutex> lock(d.m_lock);
  std::shared_ptr<Reader> reader;
  if (dev_name)
    for (auto& r : d.m_readers)
      if (r->attached && r->name == dev_name) reader = r;
  if (uint32_t f = d.Enter("open", reader ? std::to_string(reader->id) : "?")) return f;
  if (!d.m_initialised) return VLREADERDRV_E_NOT_INITIALIZED;
  if (!dev_name || !handle) return VLREADERDRV_E_INVALID_PARAM;
  *handle = nullptr;
  if (!reader) return VLREADERDRV_E_NO_DEVICE;
  auto dev = std::make_shared<Device>();
  dev->reader = reader;
  *handle = reinterpret_cast<VLREADERDRV_HANDLE>(dev.get());
  d.m_devices[dev.get()] = dev;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_close(VLREADERDRV_HANDLE handle) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  std::lock_guard<std::mutex> lock(d.m_lock);
  std::shared_ptr<Device> dev = d.Find(handle);
  if (uint32_t f = d.Enter("close", Driver::Id(dev))) return f;
  if (!dev) return VLREADERDRV_E_INVALID_HANDLE;
  dev->closed = true;
  d.m_devices.erase(handle);
  d.m_changed.notify_all();
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_get_device_status(VLREADERDRV_HANDLE handle, VLREADERDRV_DEV_STATUS* status) {
  VLSIM_ENTER("get_device_status", handle);
  if (!status || status->size != sizeof *status) return VLREADERDRV_E_INVALID_PARAM;
  status->status = dev->reader->streaming ? 1 : 0;
  status->finger_detected = dev->reader->fingerDown || !dev->reader->touches.empty();
  status->reserved = 0;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_get_device_capabilities(VLREADERDRV_HANDLE handle, VLREADERDRV_DEV_CAPS* caps) {
  VLSIM_ENTER("get_device_capabilities", handle);
  if (!caps || caps->size != sizeof *caps) return VLREADERDRV_E_INVALID_PARAM;
  caps->image_width = dev->reader->width;
  caps->image_height = dev->reader->height;
  caps->flags = 3;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_capture(VLREADERDRV_HANDLE handle, const VLREADERDRV_CAPTURE_PARAM* param,
                                                    uint32_t timeout_ms, VLREADERDRV_CAPTURE_RESULT* result,
                                                    uint32_t* image_size, uint8_t* image_data) {
  VLSIM_ENTER("capture", handle);
  if (!param || param->size != sizeof *param || !result || result->size != sizeof *result || !image_size)
    return VLREADERDRV_E_INVALID_PARAM;
  return Take(d, lock, dev, timeout_ms, false, result, image_size, image_data);
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_cancel(VLREADERDRV_HANDLE handle) {
  VLSIM_ENTER("cancel", handle);
  dev->cancel = true;
  d.m_changed.notify_all();
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_start_stream(VLREADERDRV_HANDLE handle) {
  VLSIM_ENTER("start_stream", handle);
  dev->reader->streaming = true;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_stop_stream(VLREADERDRV_HANDLE handle) {
  VLSIM_ENTER("stop_stream", handle);
  dev->reader->streaming = false;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_get_stream_image(VLREADERDRV_HANDLE handle,
                                                             const VLREADERDRV_CAPTURE_PARAM* param,
                                                             VLREADERDRV_CAPTURE_RESULT* result, uint32_t* image_size,
                                                             uint8_t* image_data) {
  VLSIM_ENTER("get_stream_image", handle);
  if (!param || param->size != sizeof *param || !result || result->size != sizeof *result || !image_size)
    return VLREADERDRV_E_INVALID_PARAM;
  if (!dev->reader->streaming) return VLREADERDRV_E_INVALID_STATE;
  return Take(d, lock, dev, 0, true, result, image_size, image_data);
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_reset(VLREADERDRV_HANDLE handle) {
  VLSIM_ENTER("reset", handle);
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_calibrate(VLREADERDRV_HANDLE handle) {
  VLSIM_ENTER("calibrate", handle);
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_led_config(VLREADERDRV_HANDLE handle, uint32_t led_id, uint32_t mode,
                                                       void* reserved) {
  VLSIM_ENTER("led_config", handle);
  dev->reader->ledConfig[led_id] = mode;
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_led_ctrl(VLREADERDRV_HANDLE handle, uint32_t led_id, uint32_t mode) {
  VLSIM_ENTER("led_ctrl", handle);
  dev->reader->leds[led_id] = mode;
  d.m_history.back() += " " + std::to_string(led_id) + "=" + std::to_string(mode);
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_set_parameter(VLREADERDRV_HANDLE handle, uint32_t parm_id, uint32_t size,
                                                          void* buffer) {
  VLSIM_ENTER("set_parameter", handle);
  if (parm_id != VLREADERDRV_PARAM_FAKE_FINGER || size < 4 || !buffer) return VLREADERDRV_E_INVALID_PARAM;
  std::memcpy(&dev->reader->fakeFinger, buffer, 4);
  return VLREADERDRV_OK;
}

VLSIM_EXPORT VLREADERDRV_RESULT vlreaderdrv_get_parameter(VLREADERDRV_HANDLE handle, uint32_t parm_id, uint32_t size,
                                                          void* buffer) {
  VLSIM_ENTER("get_parameter", handle);
  if (parm_id != VLREADERDRV_PARAM_FAKE_FINGER || size < 4 || !buffer) return VLREADERDRV_E_INVALID_PARAM;
  std::memcpy(buffer, &dev->reader->fakeFinger, 4);
  return VLREADERDRV_OK;
}

VLSIM_EXPORT int vlsimdrv_control(const char* command, char* reply, uint32_t reply_size) {
  Driver& d = TheDriver();
  d.EnsureStarted();
  return vl::standin::AnswerControl(command ? d.Execute(command) : "ERR no command", reply, reply_size);
}
