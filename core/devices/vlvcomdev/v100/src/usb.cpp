/*
 * Carries the same length-prefixed exchange to a USB reader through a backend that SetUsbBackend
 * can replace. The backend lists device paths and opens bulk pipes. UsbPipeIo moves data in
 * kPiece-byte pieces with per-piece waits, and a flock on a per-reader file under the service
 * folder keeps other processes from interleaving. Open maps the entry's index onto the backend's
 * path list and opens one write and one read pipe. Transact takes a thread mutex and the file lock
 * within one time budget before Exchange runs.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "vlplatform/paths.h"
#include "vlv100/transport.h"

namespace vl::v100 {
namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::mutex g_backend_lock;
std::shared_ptr<IUsbBackend> g_backend;

}  // namespace

// Bytes 0–7 are zero and the length is little-endian in bytes 8–11; 300 gives 2C 01 00 00. Only
// bytes 0–11 are written.
void PutPrefix(uint8_t prefix[kPrefixSize], uint32_t length) {
  std::memset(prefix, 0, 8);
  for (int i = 0; i < 4; ++i) prefix[8 + i] = uint8_t(length >> (8 * i));
}

uint32_t PrefixLength(const uint8_t prefix[kPrefixSize]) {
  return prefix[8] | prefix[9] << 8 | prefix[10] << 16 | uint32_t(prefix[11]) << 24;
}

// The libusb backend is made on first use unless SetUsbBackend set one first.
IUsbBackend& UsbBackend() {
  std::lock_guard<std::mutex> l(g_backend_lock);
  if (!g_backend) g_backend = MakeLibusbBackend();
  return *g_backend;
}

void SetUsbBackend(std::shared_ptr<IUsbBackend> backend) {
  std::lock_guard<std::mutex> l(g_backend_lock);
  g_backend = std::move(backend);
}

// ~0u marks a failed scan, apart from zero readers.
uint32_t CountUsbDevices() {
  bool ok = false;
  const auto paths = UsbBackend().DevicePaths(&ok);
  return ok ? uint32_t(paths.size()) : ~0u;
}

// ---- the socket stand-in of a bulk pipe ----

SeqPacketUsbPipe::~SeqPacketUsbPipe() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits up to timeout_ms for room, then sends once without blocking. A send that still finds no
// room is a Timeout, and done may be less than n.
IUsbPipe::Status SeqPacketUsbPipe::Write(const uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) {
  *done = 0;
  pollfd p{fd_, POLLOUT, 0};
  const int r = ::poll(&p, 1, int(timeout_ms));
  if (r == 0) return Status::Timeout;
  if (r < 0 || !(p.revents & POLLOUT)) return Status::Error;
  const ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0) return errno == EAGAIN ? Status::Timeout : Status::Error;
  *done = size_t(w);
  return Status::Ok;
}

// MSG_TRUNC returns the record's full length, so a record longer than n is an Error instead of
// being cut: with n 64, a 100-byte record gives Error with done 0.
IUsbPipe::Status SeqPacketUsbPipe::Read(uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) {
  *done = 0;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, int(timeout_ms));
  if (r == 0) return Status::Timeout;
  if (r < 0) return Status::Error;
  const ssize_t got = ::recv(fd_, data, n, MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0 && errno == EAGAIN) return Status::Timeout;
  if (got <= 0 || size_t(got) > n) return Status::Error;  // gone, or an overflow
  *done = size_t(got);
  return Status::Ok;
}

// ---- pieces ----

bool UsbPipeIo::Write(IUsbPipe& pipe, const uint8_t* data, size_t n) {
  // Splits n into full pieces and a remainder: n = 2*kPiece + 10 writes kPiece, kPiece and 10
  // bytes. An error or timeout cancels the pipe; a short write fails without cancel.
  const size_t full = n / kPiece, rest = n % kPiece;
  for (size_t i = 0; i < full + (rest ? 1 : 0); ++i) {
    const size_t len = i < full ? kPiece : rest;
    size_t done = 0;
    const IUsbPipe::Status st = pipe.Write(data + i * kPiece, len, timings_.piece_wait_ms, &done);
    if (st != IUsbPipe::Status::Ok) {
      pipe.Cancel();
      return false;
    }
    if (done != len) return false;  // "more data": the reader took less than the piece
    // Pauses after each full piece except a final one with no remainder; the pause hook, when set,
    // is called instead of sleeping.
    const bool last = i + 1 == full && !rest;
    if (i < full && !last) {
      if (pause) pause(timings_.pause_ms);
      else std::this_thread::sleep_for(std::chrono::milliseconds(timings_.pause_ms));
    }
  }
  return true;
}

// Each piece has its own read_limit_ms, counted from its start. Within it, timeouts with nothing
// read are retried each piece_wait_ms. A short piece fails without cancel; any other failure
// cancels.
bool UsbPipeIo::Read(IUsbPipe& pipe, uint8_t* data, size_t n) {
  const size_t full = n / kPiece, rest = n % kPiece;
  for (size_t i = 0; i < full + (rest ? 1 : 0); ++i) {
    const size_t len = i < full ? kPiece : rest;
    const auto began = Clock::now();
    for (;;) {
      size_t done = 0;
      const IUsbPipe::Status st = pipe.Read(data + i * kPiece, len, timings_.piece_wait_ms, &done);
      if (st == IUsbPipe::Status::Ok) {
        if (done != len) return false;
        break;
      }
      if (st == IUsbPipe::Status::Timeout && done == 0 && ElapsedMs(began) < long(timings_.read_limit_ms)) continue;
      pipe.Cancel();
      return false;
    }
  }
  return true;
}

// ---- the reader's lock ----

UsbLock::~UsbLock() {
  Release();
  if (fd_ >= 0) ::close(fd_);
}

std::string UsbLock::LockDir() { return ServiceDir() + "/locks"; }

// FNV-1a over the name gives 16 hex digits, so any name, slashes included, maps to one file in
// LockDir and equal names share it across processes.
std::string UsbLock::FileFor(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return LockDir() + "/" + hex;
}

bool UsbLock::OpenFile() {
  const std::string dir = LockDir();
  // Only the system account makes the folders and creates the file; other accounts can open only a
  // file already made.
  if (paths::IsSystemAccount()) {
    paths::MakeDirs(paths::RunDir(), 0755);
    if (!paths::MakeSharedDir(ServiceDir(), true) || !paths::MakeSharedDir(dir, true)) return false;
  }
  if (!TrustedServiceDir(ServiceDir()) || !TrustedServiceDir(dir)) return false;
  // O_NOFOLLOW refuses a symlink as the file itself.
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (paths::IsSystemAccount() ? O_CREAT : 0);
  const int fd = ::open(FileFor(name_).c_str(), flags, 0600);
  if (fd < 0) return false;
  struct stat st;
  // The file must be a regular file of the system uid with no group or other bits: 0600 passes and
  // 0640 fails.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != paths::SystemUid() || (st.st_mode & 077)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// Retries a non-blocking flock every 5 ms until ms has passed; ms 0 tries once. flock binds to the
// open file, so two UsbLock objects in one process also exclude each other. A held lock returns
// true at once.
bool UsbLock::Acquire(unsigned ms) {
  if (held_) return true;
  if (fd_ < 0 && !OpenFile()) return false;
  const auto began = Clock::now();
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return true;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || ElapsedMs(began) >= long(ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void UsbLock::Release() {
  if (held_ && fd_ >= 0) ::flock(fd_, LOCK_UN);
  held_ = false;
}

// ---- TransportUSB ----

TransportUSB::~TransportUSB() = default;

// "/dev/bus/usb/001/004" gives "LUMI/bus/usb/001/004"; a path of four characters or fewer gives
// just "LUMI".
std::string TransportUSB::LockName(const std::string& device_path) {
  return "LUMI" + (device_path.size() > 4 ? device_path.substr(4) : std::string());
}

// The count must neither fail nor be zero. The index is then looked up again in the backend's own
// path list, whose length is checked separately. The pipes' addresses are stored in the handle as
// integers.
int TransportUSB::Open(V100DeviceHandle* h) {
  uint32_t count = 0;
  const int rc = V100DeviceHandler::GetInstance()->GetNumDevices(&count);
  V100DeviceHandler::ReleaseInstance();
  if (rc != 0 || count == ~0u) return kOpenNoSlot;
  if (count == 0) return kOpenNoReader;
  if (!h->entry || h->entry->device_index >= count) return kOpenNoSlot;
  bool ok = false;
  IUsbBackend& backend = UsbBackend();
  const auto paths = backend.DevicePaths(&ok);
  if (!ok || h->entry->device_index >= paths.size()) return kOpenNoReader;
  device_path_ = paths[h->entry->device_index];
  write_pipe_ = backend.OpenPipe(device_path_, "PIPE_0x01");
  if (!write_pipe_) return kOpenWritePipe;
  h->write_pipe = reinterpret_cast<uintptr_t>(write_pipe_.get());
  read_pipe_ = backend.OpenPipe(device_path_, "PIPE_0x00");
  if (!read_pipe_) return kOpenReadPipe;
  h->selector = reinterpret_cast<uintptr_t>(read_pipe_.get());
  lock_name_ = LockName(device_path_);
  return 0;
}

// Resets both pipes and the lock, and zeroes the handle's copies of the pipe addresses.
int TransportUSB::Close(V100DeviceHandle* h) {
  write_pipe_.reset();
  read_pipe_.reset();
  lock_.reset();
  if (h) h->write_pipe = h->selector = 0;
  return 0;
}

// Prefix and request go out on the write pipe, then a prefix and the reply body come back on the
// read pipe. A length past the buffer or kMaxReply fails before any body is read.
bool TransportUSB::Exchange(const uint8_t* request, uint32_t size, uint8_t* reply, uint32_t* reply_size) {
  const uint32_t capacity = *reply_size;
  *reply_size = 0;
  uint8_t prefix[kPrefixSize];
  PutPrefix(prefix, size);
  if (!io_.Write(*write_pipe_, prefix, kPrefixSize) || !io_.Write(*write_pipe_, request, size)) return false;
  if (!io_.Read(*read_pipe_, prefix, kPrefixSize)) return false;
  const uint32_t n = PrefixLength(prefix);
  if (n > capacity || n > kMaxReply) return false;
  if (!io_.Read(*read_pipe_, reply, n)) return false;
  *reply_size = n;
  return true;
}

bool TransportUSB::Transact(V100DeviceHandle*, const uint8_t* request, uint32_t size, uint8_t* reply,
                            uint32_t* reply_size) {
  if (!write_pipe_ || !read_pipe_) {
    *reply_size = 0;
    return false;
  }
  const auto began = Clock::now();
  // The mutex and the file lock share lock_ms: time spent on the mutex is taken off the flock
  // wait. lock_ms 1000 with 300 ms on the mutex leaves 700 ms.
  std::unique_lock<std::timed_mutex> mine(threads_, std::chrono::milliseconds(timings_.lock_ms));
  // Made lazily, so it is made again after Close reset it.
  if (!lock_) lock_ = std::make_unique<UsbLock>(lock_name_);
  const long left = long(timings_.lock_ms) - ElapsedMs(began);
  if (!mine.owns_lock() || !lock_->Acquire(unsigned(left > 0 ? left : 0))) {
    std::printf("\nMutex timed-out");
    std::fflush(stdout);
    *reply_size = 0;
    return false;
  }
  const bool ok = Exchange(request, size, reply, reply_size);
  // The file lock is dropped after each exchange, so other processes can take the reader between
  // exchanges.
  lock_->Release();
  return ok;
}

// Copies the lock name with its terminator, which "LUMI/bus" needs 9 bytes for. A zero length on
// entry skips the size check.
bool TransportUSB::GetName(char* buffer, uint32_t* length) {
  const uint32_t n = uint32_t(lock_name_.size() + 1);
  if (*length && *length < n) return false;
  std::memcpy(buffer, lock_name_.c_str(), n);
  *length = n;
  return true;
}

}  // namespace vl::v100
