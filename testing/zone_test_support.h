// Test support: local time in a fixed zone. Code that prints local time
// (labels, receipts) is tested with the zone pinned, whatever the machine's.
#pragma once

#include <cstdint>
#include <string>

// Sets TZ for its scope (tzset applied) and restores the previous value, or
// its absence, at the end. Not thread-safe: the environment is process-wide.
class TestTimeZone {
 public:
  explicit TestTimeZone(const char* zone = "UTC0");
  ~TestTimeZone();
  TestTimeZone(const TestTimeZone&) = delete;
  TestTimeZone& operator=(const TestTimeZone&) = delete;

 private:
  bool had_zone_ = false;
  std::string old_zone_;
};

// Seconds since 1970 of a UTC calendar time (month 1..12).
int64_t test_utc_time(int year, int month, int day, int hour, int minute);
