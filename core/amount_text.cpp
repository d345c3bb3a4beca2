/*
 * Converts between decimal TK text and a signed count of units, and puts commas into runs of
 * digits. The reader collects the whole and the fraction separately in unsigned arithmetic, scales
 * the fraction to eight digits and joins the two only after a range check. The writer splits the
 * magnitude the same way, so its text reads back to the same count, except for INT64_MIN.
 */
#include "core/amount_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kFractionDigits = 8;  // UNITS_PER_TK == 10^8
// The whole part read so far may not exceed this before another digit is
// added, so the running value never leaves the signed 64-bit range.
constexpr uint64_t kWholeDigitGuard = 922337203685477579ull;
}  // namespace

CoreResult tk_units_from_text(const char* text, int64_t* units_out) {
  if (!text || !units_out) return RESULT_INVALID_PARAM;
  const char* c = text;
  bool negative = false;
  if (*c == '-') {
    negative = true;
    c++;
  }
  uint64_t whole = 0;
  int whole_digits = 0;
  for (; *c >= '0' && *c <= '9'; c++, whole_digits++) {
    // Starting from the guard value itself, one more digit gives at most 9223372036854775799,
    // still below INT64_MAX. Nothing valid is refused here, since the range check further down
    // allows only 92233720368 whole TK.
    if (whole > kWholeDigitGuard) return RESULT_INVALID_PARAM;
    whole = whole * 10 + static_cast<uint64_t>(*c - '0');
  }
  uint64_t fraction = 0;
  int fraction_digits = 0;
  if (*c == '.') {
    c++;
    for (; *c >= '0' && *c <= '9'; c++, fraction_digits++) {
      // Tested before a ninth digit is added, so trailing zeros count too: "1.000000000" is
      // refused.
      if (fraction_digits == kFractionDigits) return RESULT_INVALID_PARAM;
      fraction = fraction * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (fraction_digits == 0) return RESULT_INVALID_PARAM;
    // Scales by place: ".5" has one digit, so 5 is multiplied by ten seven times and becomes
    // 50000000 units.
    for (int i = fraction_digits; i < kFractionDigits; i++) fraction *= 10;
  }
  if (*c != '\0' || whole_digits + fraction_digits == 0) return RESULT_INVALID_PARAM;
  // The most units that fit beside this fraction, in whole TK.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  // Dividing the remaining room avoids a multiplication that could overflow. Beside fraction
  // 54775807 the quotient is 92233720368; beside 54775808 it drops to 92233720367, so that whole
  // part no longer fits.
  if (whole > (limit - fraction) / UNITS_PER_TK) return RESULT_INVALID_PARAM;
  const uint64_t units = whole * UNITS_PER_TK + fraction;
  *units_out = negative ? -static_cast<int64_t>(units) : static_cast<int64_t>(units);
  return RESULT_SUCCESS;
}

void tk_units_to_text(int64_t units, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  // The magnitude of INT64_MIN fits only unsigned.
  uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  uint64_t whole = magnitude / UNITS_PER_TK;
  uint64_t fraction = magnitude % UNITS_PER_TK;
  const char* sign = units < 0 ? "-" : "";
  if (fraction == 0) {
    snprintf(buffer, static_cast<size_t>(size), "%s%" PRIu64, sign, whole);
    return;
  }
  char digits[kFractionDigits + 1];
  // The zero padding keeps each digit in its place: 5000000 units become "05000000", then "05"
  // after trimming, not "5". The fraction is not zero here, so the trimming leaves at least one
  // digit.
  snprintf(digits, sizeof digits, "%08" PRIu64, fraction);
  int end = kFractionDigits;
  while (end > 0 && digits[end - 1] == '0') end--;
  digits[end] = '\0';
  snprintf(buffer, static_cast<size_t>(size), "%s%" PRIu64 ".%s", sign, whole, digits);
}

void amount_text_group_digits(const char* digits, char* out, size_t limit) {
  if (!digits || !out) return;
  const size_t count = strlen(digits);
  size_t at = 0;
  for (size_t i = 0; i < count && at < limit; i++) {
    // A comma is due when the digits still to copy are a multiple of three: with seven digits,
    // before index 1 and index 4.
    if (i > 0 && (count - i) % 3 == 0) {
      out[at++] = ',';
      // The comma used up one character of the limit, so the limit is tested again before the
      // digit; the terminator then lands at out[limit] at the latest.
      if (at >= limit) break;
    }
    out[at++] = digits[i];
  }
  out[at] = '\0';
}
