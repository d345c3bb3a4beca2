/*
 * Converts amounts between text and units, prices stripe storage and reads amounts digit by digit,
 * all in integer arithmetic. A storage quote reduces each file to the bytes of one stripe, adds
 * those up and prices the sum once. The fee and the running total use helpers that report
 * overflow, so an overflow there ends in UNITS_SATURATED or an error code instead of a wrapped
 * number.
 */
#include "core/units.h"

#include <strings.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "core/amount_text.h"

namespace {

constexpr uint64_t kMaxStripeInput = uint64_t{1} << 61;  // 8 * size must fit 64 bits

// True means the result did not fit; the output then holds the wrapped value.
bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }
bool mul_overflows(uint64_t a, uint64_t b, uint64_t* product) { return __builtin_mul_overflow(a, b, product); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

CoreResult units_parse(const char* text, uint64_t* out) {
  if (!text || !out) return RESULT_INVALID_PARAM;
  int64_t units = 0;
  if (tk_units_from_text(text, &units) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  // The reader answers signed units; amounts are unsigned.
  if (units < 0) return RESULT_INVALID_PARAM;
  uint64_t amount = static_cast<uint64_t>(units);
  // 1.2345 TK is 123,450,000 units, a multiple of 10,000, and passes; 0.00001 TK is 1,000 units
  // and is refused.
  if (amount > UNITS_MAX_AMOUNT || amount % UNITS_TEXT_STEP != 0) return RESULT_INVALID_PARAM;
  *out = amount;
  return RESULT_SUCCESS;
}

void units_format(uint64_t amount, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Above INT64_MAX the cast below would turn the amount negative, so it is printed as a plain
  // number.
  if (amount > static_cast<uint64_t>(INT64_MAX)) {
    snprintf(buffer, size, "%" PRIu64, amount);
    return;
  }
  tk_units_to_text(static_cast<int64_t>(amount), buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size));
}

uint64_t units_storage_fee(uint64_t bytes, uint64_t fee_per_mib, uint64_t free_bytes) {
  if (fee_per_mib == 0 || bytes <= free_bytes) return 0;
  // bytes * fee / 2^20 split so that no bit is lost:
  // (bytes_hi * 2^20 + r) * fee / 2^20 = bytes_hi * fee + r * fee_hi + r * fee_lo / 2^20.
  const uint64_t bytes_hi = bytes >> 20, r = bytes & (UNITS_MIB - 1);
  const uint64_t fee_hi = fee_per_mib >> 20, fee_lo = fee_per_mib & (UNITS_MIB - 1);
  uint64_t a, b, sum;
  if (mul_overflows(bytes_hi, fee_per_mib, &a)) return UNITS_SATURATED;
  if (mul_overflows(r, fee_hi, &b)) return UNITS_SATURATED;
  // The other two terms are whole numbers, so rounding up only this one rounds up the exact total.
  // One byte at a fee of 1,000,000 gives (1,000,000 + 1,048,575) >> 20 = 1, which the step
  // rounding then lifts to 1,000,000.
  const uint64_t c = (r * fee_lo + UNITS_MIB - 1) >> 20;  // both below 2^20: no overflow
  if (add_overflows(a, b, &sum) || add_overflows(sum, c, &sum)) return UNITS_SATURATED;
  const uint64_t rest = sum % UNITS_FEE_STEP;
  if (rest != 0 && add_overflows(sum, UNITS_FEE_STEP - rest, &sum)) return UNITS_SATURATED;
  return sum;
}

uint64_t units_stripe_bytes(uint64_t size, int stripe_count) {
  if (size >= kMaxStripeInput || stripe_count < 1) return UNITS_SATURATED;
  const uint64_t n = static_cast<uint64_t>(stripe_count);
  // Rounds up to whole bits and then to whole bytes: 10 bytes in 3 stripes are 80 bits, 27 per
  // stripe, so 4 bytes.
  const uint64_t bits = (size * 8 + n - 1) / n;
  return (bits + 7) / 8;
}

CoreResult units_storage_quote(const uint64_t* file_sizes, int count, int servers, uint64_t fee_per_mib,
                               uint64_t free_bytes, uint64_t* fees_out) {
  if (!file_sizes || !fees_out || count < 1 || servers < 1 || servers > UNITS_MAX_SERVERS) {
    return RESULT_INVALID_PARAM;
  }
  const int data_stripes = servers == 1 ? 1 : servers - 1;
  uint64_t total = 0;
  for (int i = 0; i < count; i++) {
    // Checked first, because units_stripe_bytes would answer UNITS_SATURATED, a marker that must
    // not be added as a size.
    if (file_sizes[i] >= kMaxStripeInput) return RESULT_ERROR;
    if (add_overflows(total, units_stripe_bytes(file_sizes[i], data_stripes), &total)) return RESULT_ERROR;
  }
  const uint64_t fee = units_storage_fee(total, fee_per_mib, free_bytes);
  for (int i = 0; i < servers; i++) fees_out[i] = fee;
  return RESULT_SUCCESS;
}

int units_digit_sum(uint64_t amount) {
  int sum = 0;
  for (; amount; amount /= 10) sum += static_cast<int>(amount % 10);
  return sum;
}

bool units_digits(uint64_t amount, int32_t digits[UNITS_DIGIT_COUNT]) {
  if (!digits) return false;
  for (int k = 0; k < UNITS_DIGIT_COUNT; k++) digits[k] = 0;
  for (int k = 0; amount && k < UNITS_DIGIT_COUNT; k++, amount /= 10) digits[k] = static_cast<int32_t>(amount % 10);
  return true;
}

int units_lowest_denomination(uint64_t amount) {
  // Zero must leave here: 0 % 10 stays 0, and the loop would never end.
  if (amount == 0) return UNITS_NO_DENOMINATION;
  int dn = -8;
  for (; amount % 10 == 0; amount /= 10) dn++;
  return dn;
}

int units_lockers_per_digit_sum(uint64_t amount, int coin_budget) {
  if (coin_budget < 1) return 0;
  // The digit sum of 0 is 0, which must not reach the division.
  if (amount == 0) return coin_budget;
  return coin_budget / units_digit_sum(amount);  // 0 when the digit sum exceeds the budget
}

int32_t units_to_whole_coins(uint64_t amount) {
  // Below this limit the quotient is at most 2^31 - 1, so the cast cannot overflow.
  const uint64_t limit = (uint64_t{1} << 31) * UNITS_PER_TK;
  if (amount >= limit) return INT32_MAX;
  return static_cast<int32_t>(amount / UNITS_PER_TK);
}

// Values are stored as they are read, so a failure part way leaves earlier items in values_out;
// count_out is written only on success.
CoreResult units_parse_int_list(const char* text, uint64_t* values_out, int capacity, int* count_out) {
  if (!text || !values_out || !count_out || capacity < 1) return RESULT_INVALID_PARAM;
  int count = 0;
  const char* c = text;
  for (;;) {
    while (is_blank(*c)) c++;
    if (*c < '0' || *c > '9') return RESULT_INVALID_PARAM;  // empty item, sign, comma, other
    uint64_t value = 0;
    for (; *c >= '0' && *c <= '9'; c++) {
      if (mul_overflows(value, 10, &value) || add_overflows(value, static_cast<uint64_t>(*c - '0'), &value)) {
        return RESULT_INVALID_PARAM;
      }
    }
    if (count == capacity) return RESULT_INVALID_PARAM;
    values_out[count++] = value;
    while (is_blank(*c)) c++;
    if (*c == '\0') break;
    if (*c != ',') return RESULT_INVALID_PARAM;
    // After a comma the loop starts again and demands a digit, which is how a trailing comma is
    // refused.
    c++;
  }
  *count_out = count;
  return RESULT_SUCCESS;
}

int parse_on_off(const char* text) {
  if (!text) return 2;
  if (strcasecmp(text, "off") == 0) return 0;
  if (strcasecmp(text, "on") == 0) return 1;
  return 2;
}
