/*
 * Pins the process's TZ for a scope, and converts UTC calendar fields to epoch seconds.
 */
#include "testing/zone_test_support.h"

#include <cstdlib>
#include <ctime>

TestTimeZone::TestTimeZone(const char* zone) {
  const char* old = getenv("TZ");
  had_zone_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer getenv returned.
  if (had_zone_) old_zone_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

TestTimeZone::~TestTimeZone() {
  if (had_zone_)
    setenv("TZ", old_zone_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

int64_t test_utc_time(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // timegm ignores TZ, unlike mktime.
  return (int64_t)timegm(&t);
}
