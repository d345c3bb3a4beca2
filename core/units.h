// Units and amounts: the arithmetic every piece of money code shares. An
// amount is an unsigned 64-bit count of units, 100,000,000 units to one TK;
// a coin of denomination dn (-8..11) is worth 10^(dn + 8) units. Reading and
// printing amounts, the storage fee of stripe data, the decimal-digit view of
// an amount that decides which coins pay it, and a few small parsers.
//
// Pure functions of their arguments: no state, no lock, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum : uint64_t {
  UNITS_PER_TK = 100000000,
  UNITS_MAX_AMOUNT = 100000000000000,  // 1,000,000 TK: the largest amount read from text
  UNITS_TEXT_STEP = 10000,             // amounts read from text carry at most 4 decimals
  UNITS_FEE_STEP = 1000000,            // storage fees round up to 0.01 TK
  UNITS_MIB = 1048576,                 // storage fees are per MiB
  UNITS_SATURATED = UINT64_MAX,        // an overflowing fee or size
};

enum : int {
  UNITS_DIGIT_COUNT = 20,      // decimal digits of any 64-bit amount
  UNITS_NO_DENOMINATION = -9,  // units_lowest_denomination of 0
  UNITS_MAX_SERVERS = 25,      // units_storage_quote
};

// Text
// Reads a decimal TK text (see tk_units_from_text): 0 and *out for an amount
// of 0 to 1,000,000 TK with at most four decimals; 4 for a missing argument
// or any other text (negative, too large, finer than 0.0001 TK). *out is
// written only on success.
CoreResult units_parse(const char* text, uint64_t* out);
// Writes the TK text of `amount` ("1.5", "0.00000001"); an amount of 2^63
// units or more is written as its plain count of units. Truncates to
// size - 1 characters; nothing for a null buffer or a size of 0.
void units_format(uint64_t amount, char* buffer, size_t size);

// Storage fees
// ceil(bytes * fee_per_mib / 2^20), rounded up to a multiple of 0.01 TK;
// 0 when the fee is 0 or bytes <= free_bytes (the allowance is a threshold,
// not a deduction); UNITS_SATURATED when the result does not fit.
uint64_t units_storage_fee(uint64_t bytes, uint64_t fee_per_mib, uint64_t free_bytes);
// Bytes of one of `stripe_count` stripes of `size` bytes, rounded up;
// UNITS_SATURATED for a size of 2^61 or more or a count below 1.
uint64_t units_stripe_bytes(uint64_t size, int stripe_count);
// The fee of sending `count` files to `servers` (1..25) servers, each file cut
// into servers - 1 data stripes (one for a single server): the storage fee of
// the stripe bytes one server holds, written into fees_out[0..servers-1].
// 0 done; 4 bad arguments; 1 a file of 2^61 bytes or more, or a total that
// overflows.
CoreResult units_storage_quote(const uint64_t* file_sizes, int count, int servers, uint64_t fee_per_mib,
                               uint64_t free_bytes, uint64_t* fees_out);

// Digit view: digit k (0..19) is the count of coins of denomination k - 8
// that pay the amount one denomination per digit.
int units_digit_sum(uint64_t amount);
// Fills digits[UNITS_DIGIT_COUNT], lowest first; false for a null array.
bool units_digits(uint64_t amount, int32_t digits[UNITS_DIGIT_COUNT]);
// Denomination of the lowest non-zero digit; UNITS_NO_DENOMINATION for 0.
int units_lowest_denomination(uint64_t amount);
// How many lockers of `amount` fit a budget of `coin_budget` coins.
int units_lockers_per_digit_sum(uint64_t amount, int coin_budget);
// Whole TK, saturated at INT32_MAX.
int32_t units_to_whole_coins(uint64_t amount);

// Small parsers
// "1, 2,3" -> {1, 2, 3}: unsigned decimals separated by single commas, blanks
// around each allowed. 0, or 4 for a null argument, a capacity below 1, an
// empty text or item, a trailing comma, a sign, a number beyond 64 bits, more
// items than `capacity` or any other character.
CoreResult units_parse_int_list(const char* text, uint64_t* values_out, int capacity, int* count_out);
// 0 for "off", 1 for "on" (any letter case), 2 for anything else or null.
int parse_on_off(const char* text);
