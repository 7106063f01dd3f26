// Test helper, preloaded into one keelhaven-server of a cluster test: moves the wall clock
// (CLOCK_REALTIME and gettimeofday) by KHV_TEST_CLOCK_SKEW_MS, as a badly set machine would.
// The program itself has no such hook.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long skew_us(void) {
  static long long us = -1;
  if (us == -1) {
    const char* text = getenv("KHV_TEST_CLOCK_SKEW_MS");
    us = text ? strtoll(text, NULL, 10) * 1000 : 0;
  }
  return us;
}

static void shift(struct timespec* ts) {
  long long ns = ts->tv_nsec + (skew_us() % 1000000) * 1000;
  ts->tv_sec += skew_us() / 1000000 + ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000;
    ts->tv_sec -= 1;
  }
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  (void)tz;
  return rc;
}
