// Mailbox address text: the one place where the name of a mailbox's identity
// coin (serial number and denomination class) becomes text and back. Pure
// text work: re-entrant, no allocation, no state; any thread may call.
//
// Forms read (at most 255 characters):
//   class-word form  "groups@word": one to three dot-separated numbers 0-255
//                    and a class word bit, byte, kilo, mega, giga or epic in
//                    any letter case (5@bit, 1.0@byte, 1.0.0@kilo);
//   numeric form     two to four groups whose last group is the class 0-5
//                    (5.0, 1.0.1, 1.0.0.2).
// The groups before the class are the serial number, most significant byte
// first; a leading 0 group changes nothing (0.5@bit, 5@bit, 5.0 and 0.5.0 name
// one mailbox). Class words and numbers are those of coin_status.h.
// Canonical form written: the fewest groups, no leading zeros, lower-case
// word. Contacts store their address in this form.
//
// Also here: the compact symbol code of 32-bit numbers (base 32 over
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789").
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum {
  MAIL_ADDRESS_SIZE = 256,             // buffer of a formatted address
  MAIL_ADDRESS_MAX_LENGTH = 255,       // longest text the parser reads
  MAIL_ADDRESS_MAX_SERIAL = 16777215,  // 24-bit serial numbers; 0 is reserved
  MAIL_ADDRESS_MAX_CLASS = 5,
};

// Formatting
// Writes the canonical address of (serial, class) into out[256], emptied first.
// RESULT_INVALID_PARAM for a missing buffer or a serial of 0 or above
// 16,777,215; RESULT_ERROR for a class without a class word (6 or more);
// RESULT_SUCCESS otherwise.
CoreResult mail_address_format(uint32_t serial_number, int denomination, char out[MAIL_ADDRESS_SIZE]);

// Parsing
// Parses either form. RESULT_SUCCESS with the outputs (each optional) set;
// RESULT_INVALID_PARAM on failure,
// the outputs untouched and *message (when given) pointing at a constant
// text that explains the first failed check.
CoreResult mail_address_parse(const char* text, uint32_t* serial_out, uint8_t* denomination_out, const char** message);
// Validity only: clears both outputs first; RESULT_INVALID_PARAM for a
// missing or empty text or one beginning with '@'; otherwise as
// mail_address_parse.
CoreResult mail_address_parse_quiet(const char* text, uint32_t* serial_out, uint8_t* denomination_out);
// Parses `text`. Both outputs (optional) are cleared first and set on success
// (RESULT_SUCCESS). On failure answers RESULT_INVALID_PARAM and copies the
// reason into `message` (at most
// size - 1 characters, always terminated; nothing when message is null or
// size is 0). Empty text and a leading '@' get their own reasons.
CoreResult mail_address_parse_message(const char* text, uint8_t* denomination_out, uint32_t* serial_out, char* message,
                                      size_t message_size);

// Symbol code
// 0 is "A"; other values in base 32, most significant symbol first, no
// leading zero symbols (at most seven). RESULT_INVALID_PARAM, nothing
// written, for a missing buffer, a size below 2 or one too small for the
// symbols and the NUL.
CoreResult symbol_code_encode(uint32_t value, char* out, size_t size);
// Letter case ignored. RESULT_INVALID_PARAM for a missing or empty text, a
// character outside the alphabet or a value past 32 bits (*value_out then
// holds the value read so far); RESULT_SUCCESS otherwise.
CoreResult symbol_code_decode(const char* text, uint32_t* value_out);
