// Session broadcasts of window messages over one datagram socket per receiving window.
#include "vlplatform/broadcast.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/datagram.h"
#include "vlplatform/error.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/sync.h"

namespace vl {
namespace {

constexpr uint32_t kMagic = 0x43424C56;  // "VLBC"
constexpr uint16_t kVersion = 1;
constexpr uint16_t kNamed = 1, kText = 2;
constexpr size_t kHeadSize = 4 + 2 + 2 + 4 + 8 + 8;

std::string SessionFolder(DWORD session) {
  return paths::RunDir() + "/broadcast/session-" + std::to_string(session);
}

DWORD MakeFolder(const std::string& folder) {
  const std::string run = paths::RunDir();
  if (!paths::MakeDirs(run, 0755)) return ERROR_PATH_NOT_FOUND;
  if (!paths::MakeSharedDir(run + "/broadcast") || !paths::MakeSharedDir(folder)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

template <typename T>
void Put(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
}

template <typename T>
bool Get(const unsigned char*& p, const unsigned char* end, T& v) {
  if (static_cast<size_t>(end - p) < sizeof(T)) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<uint64_t>(p[i]) << (8 * i);
  v = static_cast<T>(x);
  p += sizeof(T);
  return true;
}

void PutUnits(std::string& out, std::u16string_view s) {
  for (char16_t c : s) Put<uint16_t>(out, c);
}

bool GetUnits(const unsigned char*& p, const unsigned char* end, size_t n, std::u16string& s) {
  if (static_cast<size_t>(end - p) / 2 < n) return false;
  s.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint16_t u = 0;
    Get(p, end, u);
    s[i] = static_cast<char16_t>(u);
  }
  return true;
}

struct Decoded {
  bool named = false, hasText = false;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::u16string name, text;
};

bool Decode(const unsigned char* data, size_t size, Decoded& d) {
  const unsigned char* p = data;
  const unsigned char* end = data + size;
  uint32_t magic = 0, msg = 0;
  uint16_t version = 0, flags = 0;
  uint64_t w = 0, l = 0;
  if (!Get(p, end, magic) || magic != kMagic || !Get(p, end, version) || version != kVersion || !Get(p, end, flags) ||
      (flags & ~(kNamed | kText)) != 0 || !Get(p, end, msg) || !Get(p, end, w) || !Get(p, end, l))
    return false;
  d.named = flags & kNamed;
  d.hasText = flags & kText;
  d.msg = msg;
  d.wParam = static_cast<WPARAM>(w);
  d.lParam = static_cast<LPARAM>(l);
  if (d.named) {
    uint16_t n = 0;
    if (!Get(p, end, n) || n == 0 || !GetUnits(p, end, n, d.name)) return false;
  } else if (msg >= 0xC000) {
    return false;
  }
  if (d.hasText) {
    uint32_t n = 0;
    if (!Get(p, end, n) || !GetUnits(p, end, n, d.text)) return false;
  }
  return p == end;
}

DWORD Encode(bool named, UINT msg, std::u16string_view name, WPARAM w, LPARAM l, const std::u16string_view* text,
             std::string& out) {
  if (named ? (name.empty() || name.size() > 0xFFFF) : msg >= 0xC000) return ERROR_INVALID_PARAMETER;
  Put<uint32_t>(out, kMagic);
  Put<uint16_t>(out, kVersion);
  Put<uint16_t>(out, static_cast<uint16_t>((named ? kNamed : 0) | (text ? kText : 0)));
  Put<uint32_t>(out, named ? 0 : msg);
  Put<uint64_t>(out, static_cast<uint64_t>(w));
  Put<uint64_t>(out, static_cast<uint64_t>(l));
  if (named) {
    Put<uint16_t>(out, static_cast<uint16_t>(name.size()));
    PutUnits(out, name);
  }
  if (text) {
    Put<uint32_t>(out, static_cast<uint32_t>(text->size()));
    PutUnits(out, *text);
  }
  return out.size() > kMaxBroadcastSize ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

bool FillAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxSocketPath) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// The receivers' socket files of the folder.
std::vector<std::string> Receivers(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back(std::move(path));
  }
  closedir(d);
  return out;
}

DWORD Send(const std::string& datagram, size_t* delivered) {
  if (delivered) *delivered = 0;
  const std::string folder = SessionFolder(CurrentSessionId());
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Win32FromErrno(errno);
  for (const std::string& path : Receivers(folder)) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!FillAddress(path, addr, len)) continue;
    ssize_t n;
    do {
      n = sendto(s, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                 len);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && delivered) ++*delivered;
  }
  close(s);
  return ERROR_SUCCESS;
}

// Removes the sockets of the caller's account that nobody receives on any more.
void RemoveStale(const std::string& folder) {
  for (const std::string& path : Receivers(folder)) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!FillAddress(path, addr, len)) continue;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno == ECONNREFUSED) unlink(path.c_str());
    close(s);
  }
}

std::atomic<unsigned> g_counter{0};

}  // namespace

struct BroadcastReceiver::Impl {
  HWND hwnd = nullptr;
  DWORD ownerThread = 0;
  std::string path;
  int fd = -1;
  int stop = -1;
  Event done{true, false};
  std::thread reader;

  ~Impl() {
    if (reader.joinable()) {
      uint64_t one = 1;
      (void)!write(stop, &one, sizeof one);
      // The reader may be sending to the window: on its thread, run those sends.
      if (GetCurrentThreadId() == ownerThread)
        WaitRunningSentMessages(&done, INFINITE);
      reader.join();
    }
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
    if (stop >= 0) close(stop);
  }

  void Deliver(const Decoded& d) {
    UINT msg = d.msg;
    if (d.named && (msg = RegisterWindowMessageW(d.name.c_str())) == 0) return;
    if (d.hasText)
      SendMessageW(hwnd, msg, d.wParam, reinterpret_cast<LPARAM>(d.text.c_str()));
    else
      PostMessageW(hwnd, msg, d.wParam, d.lParam);
  }

  void Run() {
    std::vector<unsigned char> buf(kMaxBroadcastSize + 1);
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      for (;;) {
        DatagramInfo info;
        if (ReceiveDatagramWithSender(fd, buf.data(), buf.size(), MSG_DONTWAIT, info) != 0) break;
        // Only this account and the system account may speak to the window.
        if (!info.senderKnown || info.truncated || (info.uid != geteuid() && !paths::IsSystemAccount(info.uid)))
          continue;
        Decoded d;
        if (Decode(buf.data(), info.size, d)) Deliver(d);
      }
    }
    done.Set();
  }
};

BroadcastReceiver::BroadcastReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BroadcastReceiver::~BroadcastReceiver() = default;
const std::string& BroadcastReceiver::Path() const { return impl_->path; }

std::unique_ptr<BroadcastReceiver> ReceiveBroadcasts(HWND hwnd, DWORD& error) {
  DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  if (!IsWindow(hwnd) || thread == 0) {
    error = ERROR_INVALID_WINDOW_HANDLE;
    return nullptr;
  }
  const std::string folder = SessionFolder(CurrentSessionId());
  if ((error = MakeFolder(folder)) != ERROR_SUCCESS) return nullptr;
  RemoveStale(folder);
  auto impl = std::make_unique<BroadcastReceiver::Impl>();
  impl->hwnd = hwnd;
  impl->ownerThread = thread;
  impl->stop = eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  int e = EADDRINUSE;
  for (int attempt = 0; attempt < 8 && e == EADDRINUSE; ++attempt) {
    impl->path = folder + "/" + std::to_string(geteuid()) + "-" + std::to_string(getpid()) + "-" +
                 std::to_string(g_counter.fetch_add(1));
    e = BindDatagramReceiver(impl->path, 0600, 256 * 1024, impl->fd);
  }
  if (e != 0) {
    error = Win32FromErrno(e);
    return nullptr;
  }
  BroadcastReceiver::Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->Run(); });
  error = ERROR_SUCCESS;
  return std::unique_ptr<BroadcastReceiver>(new BroadcastReceiver(std::move(impl)));
}

DWORD BroadcastMessage(UINT msg, WPARAM wParam, LPARAM lParam, size_t* delivered) {
  std::string d;
  if (DWORD e = Encode(false, msg, {}, wParam, lParam, nullptr, d)) return e;
  return Send(d, delivered);
}

DWORD BroadcastMessage(std::u16string_view name, WPARAM wParam, LPARAM lParam, size_t* delivered) {
  std::string d;
  if (DWORD e = Encode(true, 0, name, wParam, lParam, nullptr, d)) return e;
  return Send(d, delivered);
}

DWORD BroadcastText(UINT msg, WPARAM wParam, std::u16string_view text, size_t* delivered) {
  std::string d;
  if (DWORD e = Encode(false, msg, {}, wParam, 0, &text, d)) return e;
  return Send(d, delivered);
}

}  // namespace vl
