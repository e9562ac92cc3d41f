// Wall-clock and tick time behind one process-wide clock that tests can replace.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstdint>

#include "vlplatform/types.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

namespace vl {

class Clock {
 public:
  virtual ~Clock() = default;
  // 100 ns intervals since 1601-01-01 UTC.
  virtual uint64_t FileTimeNow() = 0;
  // Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC for the real clock).
  virtual uint64_t TickCount64() = 0;
};

// The clock in use: the real one unless a test installed its own, or the test clock.
//
// The test clock lets a test advance the clock of the processes it starts (the host as a
// child): the real clock ahead by an offset in milliseconds (wall time by as much) that
// the test keeps in a file, a native uint64_t at offset 0 that the process maps shared and
// reads at every reading of the time, so an update is seen at once. The test adds to it
// atomically through its own shared mapping (__atomic_fetch_add) and never lowers it.
// VL_TEST_CLOCK names the file; it is honoured only with a private root (VL_ROOT), for a
// path below that root and a regular file of the root's owner, so a system installation
// never has one. The choice is made once, at the process's first reading of the time;
// a clock installed with SetClock still takes precedence.
Clock& CurrentClock();
// Installs clock (not owned) for the whole process; nullptr restores the real clock.
void SetClock(Clock* clock);
// A millisecond tick count good to a few milliseconds and much cheaper than TickCount64
// (CLOCK_MONOTONIC_COARSE), for hot paths that only test whether an interval has passed.
// With a test clock installed it is that clock's TickCount64. Compare its values only with
// one another.
uint64_t CoarseTickCount64();

// A settable clock for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t fileTime = 0, uint64_t ticks = 0) : ft_(fileTime), ticks_(ticks) {}
  uint64_t FileTimeNow() override { return ft_; }
  uint64_t TickCount64() override { return ticks_; }
  void SetFileTime(uint64_t ft) { ft_ = ft; }
  void SetTicks(uint64_t t) { ticks_ = t; }
  void AdvanceMs(uint64_t ms) {
    ticks_ += ms;
    ft_ += ms * 10000;
  }

 private:
  uint64_t ft_;
  uint64_t ticks_;
};

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 as FILETIME
inline uint64_t FileTimeToU64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
// Unix seconds plus nanoseconds to FILETIME ticks and back.
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanos = 0);
int64_t FileTimeToUnixSeconds(uint64_t ft);

// UTC calendar fields of a FILETIME and back; false for out-of-range input.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);
// Local calendar fields (the process time zone) of a FILETIME.
bool FileTimeToLocalSystemTime(const FILETIME& ft, SYSTEMTIME& st);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vl

void GetSystemTimeAsFileTime(FILETIME* ft);
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
void Sleep(DWORD ms);

VL_PLATFORM_API_END
