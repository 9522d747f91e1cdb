// Preloaded into the service under test: every relative sleep lasts a
// hundredth of what was asked, so that the 2- and 10-second waits cost 20 and
// 100 ms. With FASTCLOCK_TRACE set, each request is also written to standard
// error as "#sleep <seconds>", in order with the console lines when both
// streams go to one pipe.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr long kScale = 100;

timespec scaled(const timespec& requested) {
  long long nanos =
      (static_cast<long long>(requested.tv_sec) * 1000000000LL + requested.tv_nsec) / kScale;
  return timespec{static_cast<time_t>(nanos / 1000000000LL),
                  static_cast<long>(nanos % 1000000000LL)};
}

void trace(const timespec& requested) {
  if (std::getenv("FASTCLOCK_TRACE") == nullptr) return;
  char line[64];
  int length = std::snprintf(line, sizeof line, "#sleep %lld.%03ld\n",
                             static_cast<long long>(requested.tv_sec), requested.tv_nsec / 1000000);
  if (length > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int nanosleep(const timespec* requested, timespec* remaining) {
  static auto real = next<int (*)(const timespec*, timespec*)>("nanosleep");
  trace(*requested);
  timespec shorter = scaled(*requested);
  int result = real(&shorter, remaining);
  if (remaining != nullptr && result != 0) *remaining = timespec{};
  return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* requested,
                               timespec* remaining) {
  static auto real = next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
  if (flags & TIMER_ABSTIME) return real(clock, flags, requested, remaining);
  trace(*requested);
  timespec shorter = scaled(*requested);
  int result = real(clock, flags, &shorter, remaining);
  if (remaining != nullptr && result != 0) *remaining = timespec{};
  return result;
}
