#include "vlplatform/clock.h"
#include "vlplatform/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "vlplatform/paths.h"

namespace vl {

namespace {

class RealClock final : public Clock {
 public:
  uint64_t FileTimeNow() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToFileTime(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
  }
  uint64_t TickCount64() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
};

RealClock g_real;
std::atomic<Clock*> g_clock{nullptr};

// The real clock ahead by the milliseconds that a test keeps in a shared file.
class OffsetFileClock final : public Clock {
 public:
  explicit OffsetFileClock(const uint64_t* offsetMs) : offset_(offsetMs) {}
  uint64_t FileTimeNow() override { return g_real.FileTimeNow() + Offset() * 10000u; }
  uint64_t TickCount64() override { return g_real.TickCount64() + Offset(); }

 private:
  uint64_t Offset() const { return __atomic_load_n(offset_, __ATOMIC_ACQUIRE); }
  const uint64_t* offset_;
};

// The offset file named by VL_TEST_CLOCK, mapped; nullptr without a private root, for a
// path outside it, or for a file that is not a regular file of the root's owner holding
// at least the offset.
const uint64_t* MapTestClockOffset() {
  const char* v = std::getenv("VL_TEST_CLOCK");
  if (!v || !*v || !paths::IsPrivateRoot()) return nullptr;
  const std::string file = v;
  if (file.rfind(paths::Root() + "/", 0) != 0 || file.find("/../") != std::string::npos) return nullptr;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st{};
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == paths::SystemUid() &&
      st.st_size >= static_cast<off_t>(sizeof(uint64_t)))
    map = mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<const uint64_t*>(map);
}

// The clock without an installed one: the test clock of VL_TEST_CLOCK, else the real one.
// Chosen at the process's first reading of the time.
Clock* BaseClock() {
  static Clock* const base = []() -> Clock* {
    if (const uint64_t* offset = MapTestClockOffset()) return new OffsetFileClock(offset);
    return nullptr;
  }();
  return base;
}


}  // namespace

// Days from civil date (proleptic Gregorian), after H. Hinnant's algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Clock& CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  if (!c) c = BaseClock();
  return c ? *c : g_real;
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

uint64_t CoarseTickCount64() {
  if (Clock* c = g_clock.load(std::memory_order_acquire)) return c->TickCount64();
  if (Clock* c = BaseClock()) return c->TickCount64();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t UnixToFileTime(int64_t seconds, uint32_t nanos) {
  return static_cast<uint64_t>(seconds * 10000000 + nanos / 100 + static_cast<int64_t>(kFileTimeUnixEpoch));
}

int64_t FileTimeToUnixSeconds(uint64_t ft) {
  return (static_cast<int64_t>(ft) - static_cast<int64_t>(kFileTimeUnixEpoch)) / 10000000;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
  uint64_t v = FileTimeToU64(ft);
  if (v > 0x7FFFFFFFFFFFFFFFull) return false;
  uint64_t ms = v / 10000;
  uint64_t days = ms / 86400000u;
  uint64_t rem = ms % 86400000u;
  // Day 0 is 1601-01-01, which is 134774 days before 1970-01-01.
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(days) - 134774, y, m, d);
  if (y > 30827) return false;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rem / 3600000u);
  st.wMinute = static_cast<WORD>(rem / 60000u % 60);
  st.wSecond = static_cast<WORD>(rem / 1000u % 60);
  st.wMilliseconds = static_cast<WORD>(rem % 1000u);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 ||
      st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  unsigned maxDay = kDays[st.wMonth - 1] + (st.wMonth == 2 && leap ? 1 : 0);
  if (st.wDay > maxDay) return false;
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + 134774;
  uint64_t ms = static_cast<uint64_t>(days) * 86400000u + st.wHour * 3600000u + st.wMinute * 60000u +
                st.wSecond * 1000u + st.wMilliseconds;
  ft = U64ToFileTime(ms * 10000);
  return true;
}

bool FileTimeToLocalSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
  uint64_t v = FileTimeToU64(ft);
  time_t secs = static_cast<time_t>(FileTimeToUnixSeconds(v));
  tm lt{};
  if (!localtime_r(&secs, &lt)) return false;
  uint64_t local = v + static_cast<uint64_t>(static_cast<int64_t>(lt.tm_gmtoff) * 10000000);
  return FileTimeToSystemTime(U64ToFileTime(local), st);
}

}  // namespace vl

void GetSystemTimeAsFileTime(FILETIME* ft) { *ft = vl::U64ToFileTime(vl::CurrentClock().FileTimeNow()); }

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  vl::FileTimeToSystemTime(ft, *st);
}

void GetLocalTime(SYSTEMTIME* st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  if (!vl::FileTimeToLocalSystemTime(ft, *st)) vl::FileTimeToSystemTime(ft, *st);
}

DWORD GetTickCount() { return static_cast<DWORD>(vl::CurrentClock().TickCount64()); }
ULONGLONG GetTickCount64() { return vl::CurrentClock().TickCount64(); }
namespace {
thread_local DWORD t_tid = 0;
// The forking thread keeps its thread_local in the child but gets a new id.
const int g_atfork = pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
}  // namespace

DWORD GetCurrentThreadId() {
  if (t_tid == 0) t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return t_tid;
}
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
void Sleep(DWORD ms) {
  if (ms != 0) vl::RunBlockHooks();
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
