// TK amount text: the decimal form of an amount of money as people type and
// read it ("12", "0.5", "-3.25"), converted to and from a signed count of
// units, 100,000,000 units to one TK. This is the raw reader and writer; money
// code reads and prints amounts through units_parse and units_format
// (units.h), which add the limits of an amount.
//
// Pure functions: re-entrant, no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/units.h"  // UNITS_PER_TK

// Reads an optional '-', decimal digits and optionally '.' with one to eight
// digits, nothing else (no blanks). A point must be followed by a digit
// ("5." is refused); a leading point reads (".5" is half a TK).
// RESULT_SUCCESS and *units_out; RESULT_INVALID_PARAM for a missing argument,
// any other text, or a value beyond the signed 64-bit range. *units_out is
// written only on success.
CoreResult tk_units_from_text(const char* text, int64_t* units_out);

// Writes "-" for a negative value, the whole TK and, when there is a
// fraction, "." and its eight digits without trailing zeros ("1.5", "1",
// "0.00000001"). Truncates to size - 1 characters; writes nothing for a
// missing buffer or a size of 0 or less.
void tk_units_to_text(int64_t units, char* buffer, int size);

// Copies a run of decimal digits with a comma before every group of three
// from the right ("1234567" to "1,234,567"), cut short after `limit`
// characters; out holds limit + 1. Nothing for a null argument.
void amount_text_group_digits(const char* digits, char* out, size_t limit);
