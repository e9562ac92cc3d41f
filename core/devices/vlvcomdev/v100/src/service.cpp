/*
 * Finds the service's Unix sockets under the run directory and accepts a folder or socket file
 * only when the service account owns it and it has no group or other write bit. NamedPipe wraps
 * one client socket, and its ReadPipe and WritePipe move a whole buffer within a deadline or fail.
 * V100DeviceHandler is one instance shared through a use count. It asks the main socket for the
 * reader count and for each reader's record, and falls back to the USB count when that socket
 * cannot be opened. A reader of service kind 3 or more takes a second request for its description
 * and pipe name, and that pipe must open as a probe before the entry is returned.
 */
#include "vlv100/service.h"

#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "vlcommon/trace.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vl::v100 {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a passed deadline gives poll a zero timeout; a negative value would make
// poll wait with no limit.
long RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? long(left) : 0;
}

void Pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Little-endian read: bytes 01 02 03 04 give 0x04030201. The top byte is widened to uint32_t
// before its shift so it is not shifted into an int's sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// Inverse of Get32: 0x04030201 is stored as 01 02 03 04.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Text of a fixed field, cut to 259 characters so that the entry's field stays terminated.
std::string FieldText(const uint8_t* p, size_t field) {
  // strnlen stops at `field`, so a field with no terminator counts as full length before the cut;
  // an earlier terminator gives the shorter text.
  const size_t n = strnlen(reinterpret_cast<const char*>(p), field);
  return std::string(reinterpret_cast<const char*>(p), std::min(n, kTextField - 1));
}

void PrintLastError(int err) { std::printf("\nError %d: %s", err, std::strerror(err)); }

// Registry key of the machine-wide environment, read first by ServerName.
constexpr const char* kEnvKeyMachine = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

}  // namespace

std::string ServiceDir() { return paths::RunDir() + "/lumidigm"; }
std::string MainSocketPath() { return ServiceDir() + "/service.sock"; }
unsigned ServiceUid() { return unsigned(paths::SystemUid()); }

// The name becomes one path component under ServiceDir, so only letters, digits, '_', '.' and '-'
// pass and the bare names "." and ".." are refused. For example "reader_1" passes and "../x" fails
// on its '/'.
bool ValidPipeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPipeName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// The name is not checked here; each caller shown runs ValidPipeName on it first.
std::string ReaderSocketPath(const std::string& pipe_name) { return ServiceDir() + "/" + pipe_name; }

// lstat does not follow a link, so a symlink to a folder fails S_ISDIR. The mask 022 refuses group
// or other write: mode 0755 passes and 0775 fails.
bool TrustedServiceDir(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ServiceUid() &&
         (st.st_mode & 022) == 0;
}

// The parent folder is checked before the entry, and a path with no '/' is refused. The entry must
// itself be a socket of the service account.
bool TrustedSocketFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || !TrustedServiceDir(path.substr(0, slash))) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ServiceUid();
}

// Reads XDClientName from the machine environment, then from the user's when the caller is not the
// system account, and caps it at 256 UTF-16 units. A name other than "." or this machine's is only
// traced. Both return paths give ".", so the result is "." in every case.
std::string ServerName() {
  VL_TRACE_SCOPE("V100::ServerName");
  std::u16string value;
  LSTATUS r = RegGetString(HKEY_LOCAL_MACHINE, W(kEnvKeyMachine), u"XDClientName", value);
  // The system account's controller never takes the name from a user's environment.
  if (r != 0 && !paths::IsSystemAccount()) r = RegGetString(HKEY_CURRENT_USER, u"Environment", u"XDClientName", value);
  if (r != 0) return ".";
  if (value.size() > 256) value.resize(256);
  const std::string name = U8(value);
  if (!name.empty() && name != "." && !EqualsNoCase(name, paths::MachineName())) {
    _vlScope.Trace(0, "XDClientName names another machine (%s): refused, the local service is used", name.c_str());
  }
  return ".";
}

// ---- NamedPipe ----

bool NamedPipe::TryOpen(const std::string& path, int* err) {
  *err = 0;
  // One socket per pipe: EISCONN keeps an open descriptor from being replaced and lets Connect
  // stop at once.
  if (fd_ >= 0) {
    *err = EISCONN;
    return false;
  }
  sockaddr_un addr{};
  // sun_path must keep a terminating zero, so a path exactly its size is refused too.
  if (path.size() >= sizeof addr.sun_path) {
    *err = ENAMETOOLONG;
    return false;
  }
  struct stat st;
  // Any lstat failure is reported as ENOENT, which Connect treats as a socket not yet created and
  // retries.
  if (::lstat(path.c_str(), &st) != 0) {
    *err = ENOENT;
    return false;
  }
  if (!TrustedSocketFile(path)) {
    *err = EACCES;
    return false;
  }
  // Message pipes use SOCK_SEQPACKET so each send stays one record; Stream pipes use SOCK_STREAM.
  // The socket is non-blocking, so connect to a Unix socket with a full backlog fails with EAGAIN,
  // the case OpenOnce and Connect wait on.
  const int fd = ::socket(AF_UNIX, (kind_ == Kind::Message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  addr.sun_family = AF_UNIX;
  // addr was zero-filled and the path is shorter than sun_path, so the copy stays terminated.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // A refused connection means nothing listens on the file, so it is reported like a missing file.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = errno == ECONNREFUSED ? ENOENT : errno;
    ::close(fd);
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the uid of the process serving the socket. The owner of the socket file does
  // not show who is listening, so the connection is kept only when that uid is the service
  // account's.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ServiceUid()) {
    *err = EACCES;
    ::close(fd);
    return false;
  }
  // The descriptor is stored only after every check passed; each earlier failure closed it.
  fd_ = fd;
  return true;
}

// A single attempt with no retry. On EAGAIN it waits 200 ms before returning false, so a caller's
// retries do not spin.
bool NamedPipe::OpenOnce(const std::string& path) {
  int err;
  if (TryOpen(path, &err)) return true;
  if (err == EAGAIN) Pause(200);
  return false;
}

// Each attempt ends one of three ways. EAGAIN is retried every 10 ms for up to one second. ENOENT
// prints, waits 20 ms and uses up the attempt. EISCONN or any other error returns false at once.
// With attempts 3 and no socket file, it prints three times and gives up after about 60 ms.
bool NamedPipe::Connect(const std::string& path, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    int err;
    if (TryOpen(path, &err)) return true;
    if (err == EISCONN) return false;
    if (err == EAGAIN) {
      const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
      while (err == EAGAIN && RemainingMs(deadline) > 0) {
        Pause(10);
        if (TryOpen(path, &err)) return true;
      }
      if (err == EAGAIN) std::printf("Could not connect to pipe in timeout period! Error: %d\n", err);
      continue;
    }
    if (err == ENOENT) {
      std::printf("Could not connect to pipe in timeout period! Pipe not created yet\n");
      Pause(20);
      continue;
    }
    std::printf("\nError occurred while creating the pipe: err = %d, pipe name = %s", err, path.c_str());
    return false;
  }
  return false;
}

// One recv with no wait. On the non-blocking socket, no data yet fails with got 0, while a closed
// peer returns true with got 0.
bool NamedPipe::Read(void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (fd_ < 0) return false;
  const ssize_t r = ::recv(fd_, buffer, n, 0);
  if (r < 0) return false;
  *got = size_t(r);
  return true;
}

// True only when one send takes all n bytes. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
bool NamedPipe::Write(const void* buffer, size_t n) {
  return fd_ >= 0 && ::send(fd_, buffer, n, MSG_NOSIGNAL) == ssize_t(n);
}

// Fills exactly n bytes within timeout_ms or fails. On a stream the partial reads are summed. On a
// message pipe one record must arrive and be exactly n bytes long: with n 8, a 12-byte or a 4-byte
// record ends with EMSGSIZE.
bool NamedPipe::ReadPipe(void* buffer, size_t n, unsigned timeout_ms) {
  auto* p = static_cast<uint8_t*>(buffer);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t have = 0;
  int err = fd_ < 0 ? EBADF : 0;
  // Data already there is taken at once; poll waits only when there is none.
  while (!err && (have < n || (kind_ == Kind::Message && have == 0))) {
    // MSG_TRUNC on a message: its whole length, so one of another size is seen.
    const ssize_t r = kind_ == Kind::Message ? ::recv(fd_, p, n, MSG_TRUNC | MSG_DONTWAIT)
                                             : ::recv(fd_, p + have, n - have, MSG_DONTWAIT);
    if (r > 0) {
      if (kind_ == Kind::Message && size_t(r) != n) err = EMSGSIZE;
      have = kind_ == Kind::Message ? n : have + size_t(r);
      continue;
    }
    // A zero return is taken as the peer having closed.
    if (r == 0) {
      err = EPIPE;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = errno;
      break;
    }
    // The wait comes only after EAGAIN, and every poll gets the time left to one deadline, so the
    // retries share timeout_ms. A poll interrupted by a signal just loops.
    pollfd pf{fd_, POLLIN, 0};
    const int ready = ::poll(&pf, 1, int(RemainingMs(deadline)));
    if (ready == 0) err = ETIMEDOUT;
    else if (ready < 0 && errno != EINTR) err = errno;
  }
  if (!err) return true;
  PrintLastError(err);
  std::printf("\n NamedPipe::WritePipe (VCOMCore)- Error reading file: %d", err);
  return false;
}

// Sends all n bytes within a fixed five seconds, polling for room whenever the socket is full. On
// a message pipe a send that carries only part of the record ends with EMSGSIZE.
bool NamedPipe::WritePipe(const void* buffer, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  const auto deadline = Clock::now() + std::chrono::milliseconds(5000);
  size_t done = 0;
  int err = fd_ < 0 ? EBADF : 0;
  while (!err && done < n) {
    const ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      done += size_t(r);
      if (kind_ == Kind::Message && done != n) err = EMSGSIZE;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = errno;
      break;
    }
    pollfd pf{fd_, POLLOUT, 0};
    if (::poll(&pf, 1, int(RemainingMs(deadline))) == 0) err = ETIMEDOUT;
  }
  if (!err) return true;
  PrintLastError(err);
  std::printf("\n NamedPipe::WritePipe (VCOMCore)- Error writing file: %d", err);
  return false;
}

// The descriptor is reset to -1, so a second Close does nothing and later reads fail with EBADF.
void NamedPipe::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- the device handler ----

V100DeviceEntry V100DeviceEntry::Make() {
  // Starts with the server name from ServerName, which returns "." on every path.
  V100DeviceEntry e;
  e.server_name = ServerName();
  return e;
}

namespace {
// The shared handler and its user count, guarded by g_handler_lock; only GetInstance and
// ReleaseInstance touch them.
std::mutex g_handler_lock;
V100DeviceHandler* g_handler = nullptr;
unsigned g_handler_users = 0;

// Code goes in bytes 0–3 and index in bytes 4–7, little-endian. The caller's name starts at byte
// 8, up to 255 characters, in an otherwise zeroed buffer. The request is sent as a single record.
bool SendRequest(NamedPipe& pipe, uint32_t code, uint32_t index, const char* caller) {
  uint8_t req[kMainRequestSize] = {};
  Put32(req, code);
  Put32(req + 4, index);
  std::strncpy(reinterpret_cast<char*>(req + 8), caller, 255);
  return pipe.WritePipe(req, sizeof req);
}

// Wait for each reply on the main socket.
constexpr unsigned kMainReadMs = 5000;
}  // namespace

// Each get is matched by one release; the handler goes with the last release, so a thread
// never keeps a handler that another thread's release destroyed.
V100DeviceHandler* V100DeviceHandler::GetInstance() {
  std::lock_guard<std::mutex> l(g_handler_lock);
  // Created under the lock, so two first callers get the same handler.
  if (!g_handler) g_handler = new V100DeviceHandler();
  ++g_handler_users;
  return g_handler;
}

void V100DeviceHandler::ReleaseInstance() {
  std::lock_guard<std::mutex> l(g_handler_lock);
  // Returns while users remain after the decrement. At zero, or when nothing was counted, the
  // handler is deleted. Two gets then two releases: the first release leaves 1 and the second
  // deletes.
  if (g_handler_users && --g_handler_users) return;
  delete g_handler;
  g_handler = nullptr;
}

// A copy taken under name_lock_, since GetNumDevices may rewrite the name on another thread.
std::string V100DeviceHandler::server_name() const {
  std::lock_guard<std::mutex> l(name_lock_);
  return server_name_;
}

int V100DeviceHandler::GetNumDevices(uint32_t* count) {
  VL_TRACE_SCOPE("V100DeviceHandler::GetNumDevices");
  *count = 0;
  {
    // The name is read before name_lock_ is taken; the lock is held only for the assignment.
    const std::string name = ServerName();
    std::lock_guard<std::mutex> l(name_lock_);
    server_name_ = name;
  }
  NamedPipe pipe(NamedPipe::Kind::Message);
  // Without the main socket the USB scan's count is used, ~0u if that scan failed, and the call
  // still returns 0.
  if (!pipe.OpenOnce(MainSocketPath())) {
    *count = CountUsbDevices();
    return 0;
  }
  if (!SendRequest(pipe, kRequestCount, 0, "V100DeviceHandler::GetNumDevices")) return kRequestNotSent;
  uint8_t reply[kCountReplySize];
  if (!pipe.ReadPipe(reply, sizeof reply, kMainReadMs)) return kReplyNotRead;
  *count = Get32(reply + 4);
  return 0;
}

int V100DeviceHandler::GetDevice(uint32_t index, V100DeviceEntry* entry) {
  VL_TRACE_SCOPE("V100DeviceHandler::GetDevice");
  NamedPipe pipe(NamedPipe::Kind::Message);
  // Only the USB count is known here. An index at or past it, or a failed scan (~0u), gives
  // kNoSuchReader; otherwise both ids are the index, the kinds are 0 and there is no pipe name.
  if (!pipe.OpenOnce(MainSocketPath())) {
    const uint32_t n = CountUsbDevices();
    if (n == ~0u || index >= n) return kNoSuchReader;
    entry->device_index = entry->service_id = index;
    entry->access_kind = 0;
    entry->service_kind = 0;
    entry->pipe_name.clear();
    entry->description.clear();
    return 0;
  }
  if (!SendRequest(pipe, kRequestReader, index, "V100DeviceHandler::GetDevice")) return kRequestNotSent;
  std::vector<uint8_t> reply(kReaderReplySize);
  if (!pipe.ReadPipe(reply.data(), reply.size(), kMainReadMs)) return kReplyNotRead;
  // Decoding goes into a copy, so a failure at any later step leaves *entry as it was.
  V100DeviceEntry out = *entry;
  int rc = DecodeReaderReply(reply.data(), reply.size(), &out);
  if (rc != 0) return rc;
  // Kinds below 3 end here. Higher kinds send a second request, keyed by service_id, on the same
  // connection.
  if (out.service_kind < 3) {
    *entry = out;
    return 0;
  }
  if (!SendRequest(pipe, kRequestDetails, out.service_id, "V100DeviceHandler::GetDevice")) return kRequestNotSent;
  uint8_t details[kDetailsReplySize];
  if (!pipe.ReadPipe(details, sizeof details, kMainReadMs)) return kReplyNotRead;
  if ((rc = DecodeDetailsReply(details, sizeof details, &out)) != 0) {
    _vlScope.Trace(0, "pipe name of reader %u refused", index);
    return rc;
  }
  // The pipe must be a socket of the service account in its folder, served by
  // that account; nothing is sent to any other.
  NamedPipe probe(NamedPipe::Kind::Stream);
  // Only whether the probe opens matters; failure is reported as kRequestNotSent.
  if (!probe.OpenOnce(ReaderSocketPath(out.pipe_name))) {
    _vlScope.Trace(0, "pipe %s of reader %u is not the service's", out.pipe_name.c_str(), index);
    return kRequestNotSent;
  }
  *entry = out;
  return 0;
}

// The status word picks the result. 0 goes on, 2 and 3 give kServiceBusy, 6 gives kReplyNotRead
// and 7 kRequestNotSent, and any other value gives kNoSuchReader. On success, words 0, 1 and 2 are
// service id, device index and service kind, and the pipe fields are cleared for
// DecodeDetailsReply.
int DecodeReaderReply(const uint8_t* reply, size_t size, V100DeviceEntry* out) {
  if (size != kReaderReplySize) return kReplyNotRead;
  switch (Get32(reply + kReaderReplyStatus)) {
    case 0: break;
    case 2: case 3: return kServiceBusy;
    case 6: return kReplyNotRead;
    case 7: return kRequestNotSent;
    default: return kNoSuchReader;
  }
  out->service_id = Get32(reply);
  out->device_index = Get32(reply + 4);
  out->service_kind = Get32(reply + 8);
  out->access_kind = 0;
  out->pipe_name.clear();
  out->description.clear();
  return 0;
}

// Two text fields of kTextField bytes each: description at offset 0 and the pipe name right after
// it.
int DecodeDetailsReply(const uint8_t* reply, size_t size, V100DeviceEntry* out) {
  if (size != kDetailsReplySize) return kReplyNotRead;
  // A name that fills its field without a terminator is not taken, cut or not.
  if (!memchr(reply + kTextField, 0, kTextField)) return kRequestNotSent;
  const std::string pipe = FieldText(reply + kTextField, kTextField);
  // The name becomes a path under ServiceDir, so it must pass ValidPipeName.
  if (!ValidPipeName(pipe)) return kRequestNotSent;
  out->access_kind = 1;
  out->pipe_name = pipe;
  out->description = FieldText(reply, kTextField);
  return 0;
}

// ---- USB readers through udev ----

std::vector<std::string> UsbReaderPaths(bool* ok) {
  // ok turns true only once enumeration ran. An empty list with ok true means no matching device;
  // with ok false the scan failed.
  if (ok) *ok = false;
  std::vector<std::pair<std::string, std::string>> found;  // syspath, device path
  udev* u = udev_new();
  if (!u) return {};
  udev_enumerate* e = udev_enumerate_new(u);
  bool scanned = false;
  if (e && udev_enumerate_add_match_subsystem(e, "usb") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
    scanned = true;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(e)) {
      udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(item));
      if (!d) continue;
      const char* type = udev_device_get_devtype(d);
      const char* vid = udev_device_get_sysattr_value(d, "idVendor");
      // Keeps only whole USB devices (devtype usb_device) whose idVendor matches one of two IDs,
      // compared without case.
      if (type && std::strcmp(type, "usb_device") == 0 && vid &&
          (strcasecmp(vid, "0525") == 0 || strcasecmp(vid, "1fae") == 0)) {
        const char* node = udev_device_get_devnode(d);
        const char* sys = udev_device_get_syspath(d);
        // The device node is preferred and the syspath stands in without one; missing strings
        // become empty.
        found.emplace_back(sys ? sys : "", node ? node : sys ? sys : "");
      }
      // Each device is released in the loop whether or not it matched.
      udev_device_unref(d);
    }
  }
  if (e) udev_enumerate_unref(e);
  udev_unref(u);
  // Sorting by syspath gives the same order on every call, so an index picks the same reader while
  // the set of devices is unchanged.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  if (ok) *ok = scanned;
  return out;
}

}  // namespace vl::v100
