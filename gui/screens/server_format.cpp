/*
 * Turns raw counts, rates, dates and durations into short display texts. Each public function
 * writes into the caller's buffer and returns that same pointer; a null or zero-sized buffer is
 * returned untouched. Values flagged as unknown become an en dash or "Not reported", depending on
 * the function. Bit rates and byte sizes share one scaling helper, which relies on its callers
 * having checked the buffer.
 */
#include "gui/screens/server_format.h"

#include <cstdio>

namespace {

constexpr char kDash[] = "\xE2\x80\x93";  // en dash

// The dash takes three bytes in UTF-8, so the buffer needs four with the terminator.
const char* dash(char* buffer, size_t size) {
  if (buffer && size > 0) snprintf(buffer, size, "%s", kDash);
  return buffer;
}

// The value in the largest unit it reaches (one decimal), else whole units.
const char* scaled(char* buffer, size_t size, uint64_t value, const char* const units[4], const char* base) {
  static const double kPowers[4] = {1e12, 1e9, 1e6, 1e3};
  // Goes from the largest power down, so the first match is the largest unit reached: 1500 bytes
  // gives "1.5 KB", while 999 falls through to the base unit.
  for (int i = 0; i < 4; i++)
    if (static_cast<double>(value) >= kPowers[i]) {
      snprintf(buffer, size, "%.1f %s", static_cast<double>(value) / kPowers[i], units[i]);
      return buffer;
    }
  snprintf(buffer, size, "%llu %s", static_cast<unsigned long long>(value), base);
  return buffer;
}

}  // namespace

const char* format_speed_mbps(char* buffer, size_t size, uint64_t first_bps, uint64_t second_bps,
                              uint64_t combined_bps, uint32_t measured) {
  if (!buffer || size == 0) return buffer;
  const uint32_t pair = SERVER_MEASURED_FIRST_SPEED | SERVER_MEASURED_SECOND_SPEED;
  // Both bits must be set; with only one of the pair measured, the combined speed is tried next.
  if ((measured & pair) == pair) {
    snprintf(buffer, size, "%llu/%llu", static_cast<unsigned long long>((first_bps + 500000) / 1000000),
             static_cast<unsigned long long>((second_bps + 500000) / 1000000));
    return buffer;
  }
  if (measured & SERVER_MEASURED_COMBINED_SPEED) {
    uint64_t mbps = combined_bps / 1000000;
    // Rounds half up like the pair above: 1,500,000 gives 2.
    if (combined_bps % 1000000 > 499999) mbps++;
    snprintf(buffer, size, "%llu", static_cast<unsigned long long>(mbps));
    return buffer;
  }
  return dash(buffer, size);
}

const char* format_storage_size(char* buffer, size_t size, uint64_t bytes, int32_t known) {
  if (!buffer || size == 0) return buffer;
  if (!known) return dash(buffer, size);
  // From this value on, rounding to whole gigabytes would give 1000 GB, so it is written as "1.0
  // TB"; one byte less still gives "999 GB".
  if (bytes >= 999500000000ull)
    snprintf(buffer, size, "%.1f TB", static_cast<double>(bytes) / 1e12);
  else
    snprintf(buffer, size, "%llu GB", static_cast<unsigned long long>((bytes + 500000000ull) / 1000000000ull));
  return buffer;
}

const char* format_date_dotted(char* buffer, size_t size, uint32_t date, int32_t known) {
  if (!buffer || size == 0) return buffer;
  // The date is one decimal number, year first: 20260110 splits into 2026, 1 and 10.
  const uint32_t year = date / 10000, month = date / 100 % 100, day = date % 100;
  if (!known || date < 20000101u || date > 99991231u || month < 1 || month > 12 || day < 1 || day > 31)
    return dash(buffer, size);
  snprintf(buffer, size, "%04u.%02u.%02u", year, month, day);
  return buffer;
}

const char* format_uptime(char* buffer, size_t size, uint64_t seconds) {
  if (!buffer || size == 0) return buffer;
  // Hours wrap at 24 because days are printed separately: 90061 seconds reads "1 d 1 h 1 min", the
  // last second being dropped.
  const unsigned long long hours = seconds / 3600 % 24;
  const unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
  if (seconds < 86400)
    snprintf(buffer, size, "Running for %llu h %u min", hours, minutes);
  else
    snprintf(buffer, size, "Running for %llu d %llu h %u min", static_cast<unsigned long long>(seconds / 86400),
             hours, minutes);
  return buffer;
}

const char* format_bit_rate(char* buffer, size_t size, uint64_t bits_per_second, int32_t known) {
  if (!buffer || size == 0) return buffer;
  if (!known) {
    snprintf(buffer, size, "%s", "Not reported");
    return buffer;
  }
  if (bits_per_second >= 1000000000000ull) {  // no Tbit/s unit: stays in Gbit/s
    snprintf(buffer, size, "%.1f %s", static_cast<double>(bits_per_second) / 1e9, "Gbit/s");
    return buffer;
  }
  // The first entry is never used, as rates from 1e12 upwards have already returned above.
  static const char* const kUnits[4] = {"", "Gbit/s", "Mbit/s", "kbit/s"};
  return scaled(buffer, size, bits_per_second, kUnits, "bit/s");
}

const char* format_byte_size(char* buffer, size_t size, uint64_t bytes, int32_t known) {
  if (!buffer || size == 0) return buffer;
  if (!known) {
    snprintf(buffer, size, "%s", "Not reported");
    return buffer;
  }
  static const char* const kUnits[4] = {"TB", "GB", "MB", "KB"};
  return scaled(buffer, size, bytes, kUnits, "bytes");
}
