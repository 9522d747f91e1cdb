// Preloaded into the program under test to shorten and trace its sleeps:
// every relative sleep lasts a hundredth of what was asked, so that the 2- and
// 10-second waits cost 20 and 100 ms. Environment:
//   FASTCLOCK_SCALE  divide by this instead of 100;
//   FASTCLOCK_TRACE  when set, each request is written to standard error as
//                    "#sleep <seconds>", in order with the console lines when
//                    both streams go to one pipe;
//   FASTCLOCK_EPOCH  when set, time() starts from these Unix seconds and runs on;
//   FASTCLOCK_ADVANCE=S  each relative sleep also moves time() on by S
//                    seconds, so that a long run spans years of the calendar;
//   FASTCLOCK_EXIT_AFTER=K  the process ends (exit status 0) on its K-th
//                    relative sleep, instead of sleeping: K=1 ends it right
//                    after the service's first status line.
//
// Built with the program's own time_t, this file defines the functions under
// whatever names the C library's headers give them (nanosleep, or
// __nanosleep64 where 64-bit time is asked for on a 32-bit target), and does
// the work with system calls rather than with the functions it replaces.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr long long kNanos = 1000000000LL;

#ifdef SYS_clock_nanosleep_time64
constexpr long kSleepCall = SYS_clock_nanosleep_time64;
#else
constexpr long kSleepCall = SYS_clock_nanosleep;
#endif
static_assert(sizeof(time_t) == 8, "the shim needs the same 64-bit time as the kernel calls");

void trace(const timespec& requested) {
  static const bool tracing = std::getenv("FASTCLOCK_TRACE") != nullptr;
  if (!tracing) return;
  char line[64];
  int length = std::snprintf(line, sizeof line, "#sleep %lld.%03ld\n",
                             static_cast<long long>(requested.tv_sec), requested.tv_nsec / 1000000);
  if (length > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
}

// The number in the environment variable `name`, or 0 when it is not set.
long long setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : 0;
}

long long scale() {
  static const long long chosen = setting("FASTCLOCK_SCALE") > 0 ? setting("FASTCLOCK_SCALE") : 100;
  return chosen;
}

// The relative sleeps taken so far.
long long sleeps = 0;

void exitOnCue() {
  static const long long cue = setting("FASTCLOCK_EXIT_AFTER");
  if (cue > 0 && sleeps >= cue) _exit(0);
}

int shortSleep(clockid_t clock, const timespec& requested) {
  trace(requested);
  ++sleeps;
  exitOnCue();
  long long nanos =
      (static_cast<long long>(requested.tv_sec) * kNanos + requested.tv_nsec) / scale();
  timespec shorter{static_cast<time_t>(nanos / kNanos), static_cast<long>(nanos % kNanos)};
  // Returns the error number, as clock_nanosleep does; no time is left over.
  return syscall(kSleepCall, clock, 0, &shorter, nullptr) == 0 ? 0 : errno;
}

}  // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* requested,
                               timespec* remaining) {
  if (flags & TIMER_ABSTIME) {
    return syscall(kSleepCall, clock, flags, requested, remaining) == 0 ? 0 : errno;
  }
  const timespec asked = *requested;  // callers may pass one struct for both
  if (remaining != nullptr) *remaining = timespec{};
  return shortSleep(clock, asked);
}

extern "C" int nanosleep(const timespec* requested, timespec* remaining) {
  const timespec asked = *requested;  // callers may pass one struct for both
  if (remaining != nullptr) *remaining = timespec{};
  int error = shortSleep(CLOCK_REALTIME, asked);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

extern "C" time_t time(time_t* result) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // not replaced here; no system call where the vDSO has it
  static const long long epoch = setting("FASTCLOCK_EPOCH");
  static const long long offset = epoch != 0 ? epoch - now.tv_sec : 0;
  static const long long advance = setting("FASTCLOCK_ADVANCE");
  time_t seconds = static_cast<time_t>(now.tv_sec + offset + sleeps * advance);
  if (result != nullptr) *result = seconds;
  return seconds;
}

#if __TIMESIZE == 32
// The 32-bit time() of a 32-bit target, for code built without 64-bit time:
// like the C library's, it fails past 2038-01-19 03:14:07 UTC.
extern "C" int32_t time32(int32_t* result) __asm__("time");
extern "C" int32_t time32(int32_t* result) {
  time_t seconds = time(nullptr);
  int32_t narrow = static_cast<int32_t>(seconds);
  if (narrow != seconds) {
    errno = EOVERFLOW;
    narrow = -1;
  }
  if (result != nullptr) *result = narrow;
  return narrow;
}
#endif
