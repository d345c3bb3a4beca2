// The GUI's reading of a typed mailbox address.
//
// Every field where the user types a mailbox address (recipients examined
// for new contacts, the contact form, profile and directory lookups, the
// allow and block lists) turns the text into a serial number (24 bits) and a
// class code with this parser. Three forms are read, with blanks around them
// ignored: "3.7@bit" (serial bytes, '@', class word in any case), "3.7.0"
// (serial bytes and the class code 0..4 as the last dotted number) and
// "775" (a bare serial without class). The reverse is mailbox_address_format
// (bindings/gui_helpers.h). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  MAILBOX_CLASS_COUNT = 6,  // bit, byte, kilo, mega, giga, epic
  MAILBOX_SERIAL_MAX = 16777215,
};

// The class word of a code 0..5, or "" outside.
const char* mailbox_class_word(int32_t class_code);

// 1 when `text` is an address, else 0 with the reason in error_text. Every
// output may be null. Serial starts at 0 and class at -1 (kept by the bare
// number form), both texts empty; the class word comes back in lower case.
int32_t mailbox_address_parse(const char* text, uint32_t* serial, int32_t* class_code, char* class_word,
                              size_t class_word_size, char* error_text, size_t error_text_size);

// Reads up to four dot-separated decimal numbers below 256 from `length`
// bytes; the count read (1..4), or -1 for anything else.
int32_t address_numbers_parse(const char* text, size_t length, int32_t values[4]);
