/*
 * Turns typed text into a mailbox serial and class code. mailbox_address_parse clears its outputs,
 * trims blanks, then picks a form by the first '@', else the first '.', else a bare number. The
 * first two forms share address_numbers_parse and join_serial, while the bare number is summed
 * digit by digit under a limit. A failure leaves through a reason text and 0, and results are
 * stored only after the last check passes.
 */
#include "gui/mailbox_address.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"

namespace {

// The index is the class code, so the order matters. The words must stay in lower case, because
// class_word_index folds only the typed side.
const char* const CLASS_WORDS[MAILBOX_CLASS_COUNT] = {"bit", "byte", "kilo", "mega", "giga", "epic"};
constexpr int32_t DOTTED_CLASS_LIMIT = 5;  // epic has no dotted form

// The example mailbox of the hint (serial 775) written three ways.
const char* const ADDRESS_HINT = "a valid address looks like 3.7@bit, 3.7.0 or 0.3.7.0";

const char* const TEXT_EMPTY = "Address is empty";
const char* const TEXT_LEADING_AT = "Address must not start with '@'";
const char* const TEXT_UNKNOWN_WORD = "Unknown denomination word after '@'";
const char* const TEXT_SERIAL_PART = "Serial part must be 1 to 3 numbers 0-255";
const char* const TEXT_WRONG_SHAPE = "Address has the wrong shape";
const char* const TEXT_CLASS_CODE = "Denomination code must be 0-4";
const char* const TEXT_SERIAL_ZERO = "Serial number 0 is reserved";
const char* const TEXT_OUT_OF_RANGE = "Serial number is out of range";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns 0 so that a caller can write the reason and leave in one statement. A null or empty
// buffer is allowed.
int32_t fail(const char* reason, char* error_text, size_t size) {
  if (error_text && size > 0) std::snprintf(error_text, size, "%s; %s", reason, ADDRESS_HINT);
  return 0;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The lengths must match first, so "bits" does not pass as "bit". Only ASCII capitals are folded;
// other bytes must match exactly.
int32_t class_word_index(const char* word, size_t length) {
  for (int32_t i = 0; i < MAILBOX_CLASS_COUNT; i++) {
    if (std::strlen(CLASS_WORDS[i]) != length) continue;
    size_t k = 0;
    while (k < length && fold(word[k]) == CLASS_WORDS[i][k]) k++;
    if (k == length) return i;
  }
  return -1;
}

// The first number is the highest byte: 3, 7 gives 3 * 256 + 7 = 775. Up to three values stay
// within 24 bits.
uint32_t join_serial(const int32_t* values, int32_t count) {
  uint32_t serial = 0;
  for (int32_t i = 0; i < count; i++) serial = (serial << 8) | static_cast<uint32_t>(values[i]);
  return serial;
}

}  // namespace

const char* mailbox_class_word(int32_t class_code) {
  return class_code >= 0 && class_code < MAILBOX_CLASS_COUNT ? CLASS_WORDS[class_code] : "";
}

int32_t address_numbers_parse(const char* text, size_t length, int32_t values[4]) {
  if (!text || !values || length == 0) return -1;
  int32_t count = 0;
  int32_t value = 0;
  bool digits = false;
  for (size_t i = 0; i < length; i++) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow value. Leading zeros
      // pass.
      if (value > 255) return -1;
      digits = true;
    } else if (c == '.') {
      // Rejects a leading or doubled dot, and a third stored number followed by another dot is the
      // last one allowed, which keeps values within four entries.
      if (!digits || count == 3) return -1;
      values[count++] = value;
      value = 0;
      digits = false;
    } else {
      return -1;
    }
  }
  if (!digits) return -1;  // empty text or a trailing dot
  values[count++] = value;
  return count;
}

int32_t mailbox_address_parse(const char* text, uint32_t* serial, int32_t* class_code, char* class_word,
                              size_t class_word_size, char* error_text, size_t error_text_size) {
  if (serial) *serial = 0;
  if (class_code) *class_code = -1;
  if (class_word && class_word_size > 0) class_word[0] = '\0';
  if (error_text && error_text_size > 0) error_text[0] = '\0';

  const char* start = text ? text : "";
  while (*start == ' ' || *start == '\t') start++;
  size_t length = std::strlen(start);
  while (length > 0 && is_blank(start[length - 1])) length--;
  if (length == 0) {
    // The one failure that comes without the example hint.
    str_copy_bounded(error_text, error_text_size, TEXT_EMPTY);
    return 0;
  }
  if (start[0] == '@') return fail(TEXT_LEADING_AT, error_text, error_text_size);

  // The search stops at the trimmed length, so blanks at the end are not part of the class word.
  const char* at = static_cast<const char*>(std::memchr(start, '@', length));
  const char* dot = static_cast<const char*>(std::memchr(start, '.', length));
  int32_t values[4] = {};
  int32_t count = 0;
  int32_t code = -1;
  if (at) {
    code = class_word_index(at + 1, length - static_cast<size_t>(at + 1 - start));
    if (code < 0) return fail(TEXT_UNKNOWN_WORD, error_text, error_text_size);
    count = address_numbers_parse(start, static_cast<size_t>(at - start), values);
    if (count < 1 || count > 3) return fail(TEXT_SERIAL_PART, error_text, error_text_size);
  } else if (dot) {
    count = address_numbers_parse(start, length, values);
    if (count < 2) return fail(TEXT_WRONG_SHAPE, error_text, error_text_size);
    code = values[count - 1];
    if (code >= DOTTED_CLASS_LIMIT) return fail(TEXT_CLASS_CODE, error_text, error_text_size);
    count--;
  }

  uint32_t value = 0;
  if (at || dot) {
    value = join_serial(values, count);
  } else {
    for (size_t i = 0; i < length; i++) {
      if (start[i] < '0' || start[i] > '9') return fail(TEXT_WRONG_SHAPE, error_text, error_text_size);
      value = value * 10 + static_cast<uint32_t>(start[i] - '0');
      // Tested per digit: the largest value carried on is 16777215, and ten times that plus 9
      // still fits in 32 bits.
      if (value > MAILBOX_SERIAL_MAX) return fail(TEXT_OUT_OF_RANGE, error_text, error_text_size);
    }
  }
  if (value == 0) return fail(TEXT_SERIAL_ZERO, error_text, error_text_size);

  if (serial) *serial = value;
  // A bare number has no class, so the -1 and the empty word set at the start remain.
  if (code >= 0) {
    if (class_code) *class_code = code;
    str_copy_bounded(class_word, class_word_size, CLASS_WORDS[code]);
  }
  return 1;
}
