// Mailbox address text: the name of a mailbox's identity coin (serial number
// and denomination class). The core needs the two forms the server endpoints
// use: formatting the canonical address of an identity, and parsing an address
// typed by a user with a message that explains what is wrong. Pure text work,
// re-entrant, no allocation.
//
// Forms read: "groups@word" (one to three dot-separated numbers 0-255 and a
// class word bit, byte, kilo, mega, giga or epic, any letter case) and the
// numeric form of two to four groups whose last group is the class 0-5.
// Class words and numbers are those of coin_status.h.
// Canonical form written: the fewest groups, no leading zeros, lower-case word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum {
  MAIL_ADDRESS_SIZE = 256,            // buffer of a formatted address
  MAIL_ADDRESS_MAX_LENGTH = 255,      // longest text the parser reads
  MAIL_ADDRESS_MAX_SERIAL = 16777215, // 24-bit serial numbers; 0 is reserved
};

// Writes the canonical address of (serial, class) into out[256], emptied first.
// 4 for a missing buffer or a serial of 0 or above 16,777,215; 1 for a class
// without a class word (6 or more); 0 otherwise.
CoreResult mail_address_format(uint32_t serial_number, int denomination, char out[MAIL_ADDRESS_SIZE]);

// Parses `text`. Both outputs (optional) are cleared first and set on success
// (0). On failure answers 4 and copies the reason into `message` (at most
// size - 1 characters, always terminated; nothing when message is null or
// size is 0).
CoreResult mail_address_parse_message(const char* text, uint8_t* denomination_out, uint32_t* serial_out,
                                      char* message, size_t message_size);
