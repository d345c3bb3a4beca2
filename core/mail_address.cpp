/*
 * Converts between mailbox addresses and their serial number plus denomination, and between 32-bit
 * values and short symbol codes. The address parsers share one internal routine that returns a
 * fixed failure text or null; the public functions around it differ in whether they clear the
 * outputs first and how they hand over the message. Formatting writes the class-word form, which
 * the parser reads back together with the purely numeric form. The symbol code functions stand
 * apart and share only their alphabet.
 */
#include "core/mail_address.h"

#include <cstdio>
#include <cstring>

#include "core/coin_status.h"

namespace {

// Follows the messages that should show the user what a valid address looks
// like: the same mailbox in the class-word, numeric and zero-led numeric forms.
#define MAIL_ADDRESS_SAMPLE "; a valid address looks like 1.10@bit, 1.10.0 or 0.1.10.0"

// These texts have static storage, so mail_address_parse can hand out the pointer itself and the
// caller never frees it.
constexpr const char* kTooLong = "Address is too long" MAIL_ADDRESS_SAMPLE;
constexpr const char* kTwoAts = "Address has more than one '@'" MAIL_ADDRESS_SAMPLE;
constexpr const char* kNoWord = "Missing denomination after '@'" MAIL_ADDRESS_SAMPLE;
constexpr const char* kEmptyGroup = "Address has an empty number group" MAIL_ADDRESS_SAMPLE;
constexpr const char* kGroupRange = "Each number in the address must be 0-255" MAIL_ADDRESS_SAMPLE;
constexpr const char* kNotDigit = "Address numbers may only contain digits" MAIL_ADDRESS_SAMPLE;
constexpr const char* kTooManyGroups = "Address has too many number groups" MAIL_ADDRESS_SAMPLE;
constexpr const char* kTrailingDot = "Address must not end with '.'" MAIL_ADDRESS_SAMPLE;
constexpr const char* kTooManyBeforeAt = "Address has too many number groups before '@'" MAIL_ADDRESS_SAMPLE;
constexpr const char* kBadWord = "Denomination after '@' must be bit, byte, kilo, mega, giga or epic";
constexpr const char* kNeedsClass = "Address needs a serial number and a denomination" MAIL_ADDRESS_SAMPLE;
constexpr const char* kBadCode = "Denomination code must be 0-5 (bit, byte, kilo, mega, giga, epic)";
constexpr const char* kSerialZero = "Serial number 0 is reserved and not a valid address";
constexpr const char* kEmpty = "Address is empty";
constexpr const char* kLeadingAt = "Address must not start with '@'" MAIL_ADDRESS_SAMPLE;

// Exactly 32 symbols, so a position in the string is a 5-bit value. I, O, 0 and 1 are left out,
// and reordering the string would change every code.
constexpr char kSymbols[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Cuts the text to the buffer and terminates it; a null or zero-sized buffer is skipped.
void put_message(const char* failure, char* message, size_t size) {
  if (!message || size == 0) return;
  snprintf(message, size, "%s", failure);
}

// Parses `text` (not null). On failure returns the failure, else nullptr with
// the outputs set.
const char* parse(const char* text, uint8_t* denomination, uint32_t* serial) {
  // Looks at no more than one byte beyond the limit, so overlong input is refused without being
  // scanned to its end.
  size_t length = strnlen(text, MAIL_ADDRESS_MAX_LENGTH + 1);
  if (length > MAIL_ADDRESS_MAX_LENGTH) return kTooLong;

  const char* at = static_cast<const char*>(memchr(text, '@', length));
  size_t groups_length = length;
  if (at) {
    if (memchr(at + 1, '@', length - static_cast<size_t>(at + 1 - text))) return kTwoAts;
    if (at[1] == '\0') return kNoWord;
    // With an '@', only the part before it is split into number groups; the word after it is
    // looked up later.
    groups_length = static_cast<size_t>(at - text);
  }

  uint32_t groups[4] = {};
  int count = 0;
  size_t pos = 0;
  for (;;) {
    size_t start = pos;
    while (pos < groups_length && text[pos] != '.') pos++;
    size_t width = pos - start;
    if (width == 0) return kEmptyGroup;
    // Checked before the digits, which keeps the value at 999 or less. It also means that "abcd"
    // is reported as out of range and not as a non-digit.
    if (width > 3) return kGroupRange;
    uint32_t value = 0;
    for (size_t i = start; i < pos; i++) {
      if (text[i] < '0' || text[i] > '9') return kNotDigit;
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value > 255) return kGroupRange;
    // Must precede the store, because the array has four places.
    if (count == 4) return kTooManyGroups;
    groups[count++] = value;
    if (pos >= groups_length) break;
    pos++;  // the dot
    // Catches "1.10." here; otherwise the next round would report an empty group, the message
    // meant for "1..10".
    if (pos == groups_length) return kTrailingDot;
  }

  uint32_t value = 0;
  int denom = 0;
  if (at) {
    if (count == 4) return kTooManyBeforeAt;
    if (!coin_class_parse(at + 1, &denom)) return kBadWord;
    // The groups are base-256 digits with the highest first: 1.10 gives 1 * 256 + 10 = 266.
    for (int i = 0; i < count; i++) value = value * 256 + groups[i];
  } else {
    if (count == 1) return kNeedsClass;
    if (groups[count - 1] > 5) return kBadCode;
    denom = static_cast<int>(groups[count - 1]);
    for (int i = 0; i < count - 1; i++) value = value * 256 + groups[i];
  }
  // Catches every spelling of zero, such as 0.0@bit. The outputs are written only after this last
  // check.
  if (value == 0) return kSerialZero;
  *denomination = static_cast<uint8_t>(denom);
  *serial = value;
  return nullptr;
}

}  // namespace

CoreResult mail_address_format(uint32_t serial_number, int denomination, char out[MAIL_ADDRESS_SIZE]) {
  if (!out) return RESULT_INVALID_PARAM;
  // Any later failure leaves an empty string in the buffer, never a partial address.
  out[0] = '\0';
  if (serial_number == 0 || serial_number > MAIL_ADDRESS_MAX_SERIAL) return RESULT_INVALID_PARAM;
  const char* word = coin_class_name(denomination);
  if (!word) return RESULT_ERROR;
  int n;
  // Picks the shortest form without leading zero groups: 10 becomes "10", 266 becomes "1.10" and
  // 65536 becomes "1.0.0".
  if (serial_number < 256) {
    n = snprintf(out, MAIL_ADDRESS_SIZE, "%u@%s", serial_number, word);
  } else if (serial_number < 65536) {
    n = snprintf(out, MAIL_ADDRESS_SIZE, "%u.%u@%s", serial_number >> 8, serial_number & 0xFF, word);
  } else {
    n = snprintf(out, MAIL_ADDRESS_SIZE, "%u.%u.%u@%s", serial_number >> 16, (serial_number >> 8) & 0xFF,
                 serial_number & 0xFF, word);
  }
  if (n < 0 || n >= MAIL_ADDRESS_SIZE) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// Clears the outputs first, so a failure leaves zeros plus the message and a success leaves the
// message empty. The denomination comes before the serial here, the reverse of the other two parse
// functions.
CoreResult mail_address_parse_message(const char* text, uint8_t* denomination_out, uint32_t* serial_out, char* message,
                                      size_t message_size) {
  if (denomination_out) *denomination_out = 0;
  if (serial_out) *serial_out = 0;
  if (message && message_size > 0) message[0] = '\0';

  const char* failure = nullptr;
  uint8_t denom = 0;
  uint32_t serial = 0;
  if (!text || text[0] == '\0') {
    failure = kEmpty;
  } else if (text[0] == '@') {
    // The shared routine would call "@bit" an empty number group; this check gives a clearer
    // message.
    failure = kLeadingAt;
  } else {
    failure = parse(text, &denom, &serial);
  }
  if (failure) {
    put_message(failure, message, message_size);
    return RESULT_INVALID_PARAM;
  }
  if (denomination_out) *denomination_out = denom;
  if (serial_out) *serial_out = serial;
  return RESULT_SUCCESS;
}

// On failure the outputs keep their previous values, and the message pointer is set only then.
CoreResult mail_address_parse(const char* text, uint32_t* serial_out, uint8_t* denomination_out, const char** message) {
  uint8_t denom = 0;
  uint32_t serial = 0;
  // A missing text reads as empty: the parse then stops at the empty group.
  const char* failure = parse(text ? text : "", &denom, &serial);
  if (failure) {
    if (message) *message = failure;
    return RESULT_INVALID_PARAM;
  }
  if (serial_out) *serial_out = serial;
  if (denomination_out) *denomination_out = denom;
  return RESULT_SUCCESS;
}

// Unlike mail_address_parse, it zeroes both outputs before looking at the text.
CoreResult mail_address_parse_quiet(const char* text, uint32_t* serial_out, uint8_t* denomination_out) {
  if (serial_out) *serial_out = 0;
  if (denomination_out) *denomination_out = 0;
  if (!text || text[0] == '\0' || text[0] == '@') return RESULT_INVALID_PARAM;
  return mail_address_parse(text, serial_out, denomination_out, nullptr);
}

CoreResult symbol_code_encode(uint32_t value, char* out, size_t size) {
  if (!out || size < 2) return RESULT_INVALID_PARAM;
  // A 32-bit value needs at most seven 5-bit digits.
  char digits[8];
  size_t n = 0;
  // Runs at least once, so 0 is encoded as "A" and not as an empty string.
  do {
    digits[n++] = kSymbols[value & 31u];
    value >>= 5;
  } while (value != 0);
  if (n + 1 > size) return RESULT_INVALID_PARAM;
  // The digits were collected lowest first and are reversed here: 32 yields A, then B, and is
  // written as "BA".
  for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return RESULT_SUCCESS;
}

// Accepts either letter case. Leading A symbols count as zeros, so "AB" and "B" both decode to 1.
CoreResult symbol_code_decode(const char* text, uint32_t* value_out) {
  if (!text || text[0] == '\0' || !value_out) return RESULT_INVALID_PARAM;
  uint64_t value = 0;
  *value_out = 0;
  for (const char* c = text; *c; c++) {
    char upper = (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
    const char* hit = upper ? strchr(kSymbols, upper) : nullptr;
    if (!hit) return RESULT_INVALID_PARAM;
    // The 64-bit product cannot overflow, because value never exceeds 32 bits before the
    // multiplication; the range check can therefore follow it.
    uint64_t next = value * 32 + static_cast<uint64_t>(hit - kSymbols);
    if (next > UINT32_MAX) return RESULT_INVALID_PARAM;
    value = next;
    *value_out = static_cast<uint32_t>(value);
  }
  return RESULT_SUCCESS;
}
