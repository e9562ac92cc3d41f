// Local events, the last-error slot and the poll-based waits.
#include "vlplatform/sync.h"

#include <pthread.h>

#include <atomic>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "vlplatform/error.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD err) { t_lastError = err; }

namespace vl {

void Waitable::EndWait(Token& t) {
  if (t.owned && t.fd >= 0) close(t.fd);
  t = Token{};
}

Event::Event(bool manualReset, bool initialState) : manual_(manualReset) {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) ThrowHr(HResultFromErrno(errno));
  if (initialState) SetLocked();
}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

void Event::SetLocked() {
  if (state_) return;
  state_ = true;
  uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;
}

void Event::ResetLocked() {
  if (!state_) return;
  state_ = false;
  uint64_t v = 0;
  ssize_t n = read(fd_, &v, sizeof v);
  (void)n;
}

void Event::Set() {
  std::lock_guard<std::mutex> g(m_);
  SetLocked();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(m_);
  ResetLocked();
}

DWORD Event::TryAcquire() {
  std::lock_guard<std::mutex> g(m_);
  if (!state_) return WAIT_TIMEOUT;
  if (!manual_) ResetLocked();
  return WAIT_OBJECT_0;
}

bool Event::IsSignalled() {
  std::lock_guard<std::mutex> g(m_);
  return state_;
}

SharedEvent::SharedEvent() {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) ThrowHr(HResultFromErrno(errno));
}

SharedEvent::~SharedEvent() {
  if (fd_ >= 0) close(fd_);
}

void SharedEvent::Set() {
  uint64_t one = 1;
  // A full counter (EAGAIN) is still signalled.
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;
}

DWORD SharedEvent::TryAcquire() {
  uint64_t v = 0;
  if (read(fd_, &v, sizeof v) == sizeof v) return WAIT_OBJECT_0;
  if (errno == EAGAIN || errno == EINTR) return WAIT_TIMEOUT;
  SetLastError(Win32FromErrno(errno));
  return WAIT_FAILED;
}

bool SharedEvent::IsSignalled() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool SharedEvent::IsEventDescriptor(int fd) {
  if (fd < 0) return false;
  char link[64];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  static constexpr char kEventFd[] = "anon_inode:[eventfd]";
  return static_cast<size_t>(n) == sizeof kEventFd - 1 && std::memcmp(link, kEventFd, sizeof kEventFd - 1) == 0;
}

namespace {
constexpr size_t kMaxBlockHooks = 64;
std::atomic<BlockHook> g_blockHooks[kMaxBlockHooks];
std::atomic<size_t> g_blockHookCount{0};
pthread_rwlock_t g_blockHookLock = PTHREAD_RWLOCK_INITIALIZER;
// The child of a fork has one thread: no hook runs there.
const int g_blockHookAtFork = pthread_atfork(nullptr, nullptr, [] {
  g_blockHookLock = PTHREAD_RWLOCK_INITIALIZER;
});
}  // namespace

bool AddBlockHook(BlockHook hook) {
  if (!hook) return false;
  pthread_rwlock_wrlock(&g_blockHookLock);
  bool added = false;
  for (auto& h : g_blockHooks) {
    if (h.load() == nullptr) {
      h.store(hook);
      g_blockHookCount.fetch_add(1);
      added = true;
      break;
    }
  }
  pthread_rwlock_unlock(&g_blockHookLock);
  return added;
}

void RemoveBlockHook(BlockHook hook) {
  pthread_rwlock_wrlock(&g_blockHookLock);
  for (auto& h : g_blockHooks) {
    if (h.load() == hook) {
      h.store(nullptr);
      g_blockHookCount.fetch_sub(1);
      break;
    }
  }
  pthread_rwlock_unlock(&g_blockHookLock);
}

void RunBlockHooks() {
  if (g_blockHookCount.load(std::memory_order_relaxed) == 0) return;
  pthread_rwlock_rdlock(&g_blockHookLock);
  for (auto& h : g_blockHooks)
    if (BlockHook f = h.load(std::memory_order_relaxed)) f();
  pthread_rwlock_unlock(&g_blockHookLock);
}

DWORD WaitForSingleObject(Waitable* obj, DWORD ms) { return WaitForMultipleObjects(1, &obj, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, Waitable* const* objs, BOOL waitAll, DWORD ms) {
  using clock = std::chrono::steady_clock;
  if (ms != 0) RunBlockHooks();
  if (objs == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (objs[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objs[j] == objs[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }

  // Descriptors first, then the state checks: a change after BeginWait is always seen.
  std::vector<Waitable::Token> tokens(count);
  int retry = -1;
  for (DWORD i = 0; i < count; ++i) {
    tokens[i] = objs[i]->BeginWait();
    int r = objs[i]->RetryMs();
    if (r > 0 && (retry < 0 || r < retry)) retry = r;
  }
  const bool infinite = ms == INFINITE;
  const auto deadline = clock::now() + std::chrono::milliseconds(infinite ? 0 : ms);

  DWORD result = WAIT_TIMEOUT;
  std::vector<pollfd> fds;
  std::vector<DWORD> which;
  std::vector<char> signalled(count, 0);
  for (;;) {
    bool done = false;
    if (!waitAll) {
      for (DWORD i = 0; i < count && !done; ++i) {
        DWORD r = objs[i]->TryAcquire();
        if (r == WAIT_OBJECT_0) {
          result = WAIT_OBJECT_0 + i;
          done = true;
        } else if (r == WAIT_ABANDONED) {
          result = WAIT_ABANDONED_0 + i;
          done = true;
        } else if (r == WAIT_FAILED) {
          result = WAIT_FAILED;
          done = true;
        }
      }
    } else {
      bool all = true;
      for (DWORD i = 0; i < count; ++i) {
        signalled[i] = objs[i]->IsSignalled() ? 1 : 0;
        all = all && signalled[i];
      }
      if (all) {
        DWORD abandoned = MAXIMUM_WAIT_OBJECTS;
        DWORD taken = 0;
        bool failed = false;
        for (; taken < count; ++taken) {
          DWORD r = objs[taken]->TryAcquire();
          if (r == WAIT_ABANDONED && abandoned == MAXIMUM_WAIT_OBJECTS) abandoned = taken;
          if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
            failed = r == WAIT_FAILED;
            signalled[taken] = 0;
            break;
          }
        }
        if (taken == count) {
          result = abandoned == MAXIMUM_WAIT_OBJECTS ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
          done = true;
        } else {
          for (DWORD j = 0; j < taken; ++j) objs[j]->Undo();
          if (failed) {
            result = WAIT_FAILED;
            done = true;
          }
        }
      }
    }
    if (done) break;

    int timeout = -1;
    if (!infinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        result = WAIT_TIMEOUT;
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (retry > 0 && (timeout < 0 || retry < timeout)) timeout = retry;

    fds.clear();
    which.clear();
    for (DWORD i = 0; i < count; ++i) {
      // With wait-all a signalled object's descriptor stays readable; only the others
      // are watched (each wake-up re-checks all of them).
      if (tokens[i].fd < 0 || (waitAll && signalled[i])) continue;
      fds.push_back(pollfd{tokens[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty() && timeout < 0) timeout = waitAll ? 1 : -1;
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      SetLastError(Win32FromErrno(errno));
      result = WAIT_FAILED;
      break;
    }
    for (size_t k = 0; n > 0 && k < fds.size(); ++k)
      if (fds[k].revents & (POLLIN | POLLERR | POLLHUP)) objs[which[k]]->Drain(tokens[which[k]]);
  }
  for (DWORD i = 0; i < count; ++i) objs[i]->EndWait(tokens[i]);
  return result;
}

}  // namespace vl
