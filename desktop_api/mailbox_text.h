// Mailbox addresses and recipient lists as the facade's request functions
// show and read them: the class-word text of a serial number and class, the
// serial number of an address text, the normalised serial list of a
// recipients text and the short To or Cc list of a stored message. Pure text
// work on caller buffers; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

struct EmailRecord;

enum {
  MAILBOX_TEXT_MAX_SERIAL = 16777215,
  MAILBOX_TEXT_LIST_MAX = 50,     // recipients looked at or written
  MAILBOX_TEXT_SPLIT_MAX = 1023,  // characters of a recipients text read
};

// Recipient kinds of recipient_list_text.
enum : int { MAILBOX_LIST_TO = 0, MAILBOX_LIST_CC = 1 };

// The class-word form cut to the buffer: "s@word", "a.b@word" or "a.b.c@word"
// with the fewest groups; without "@word" for a class outside 0 to 5; empty
// above 16,777,215. Nothing for a missing buffer or size 0.
void mailbox_address_text(char* out, size_t size, uint32_t serial_number, int klass);
// 1 with *serial_out when the text is a mailbox address: a plain number from
// 1 to 16,777,215, or one to four dot-separated groups of 0 to 255 (most
// significant first) before an optional "@" whose rest is not examined.
// 0 otherwise, also for a missing text or output.
int mailbox_address_serial(const char* text, uint32_t* serial_out);
// The items of a comma-separated recipients text that are addresses, as
// "serial" or "serial:class" (when the text after "@" names a class), joined
// by ","; at most 50, and only while they fit.
void recipient_serials_text(const char* text, char* out, size_t size);
// The first two recipients of the kind in class-word form joined by ", ",
// then ", +N more" for the N further recipients of that kind.
void recipient_list_text(char* out, size_t size, const EmailRecord* message, int kind);
void recipient_list_to(char* out, size_t size, const EmailRecord* message);
void recipient_list_cc(char* out, size_t size, const EmailRecord* message);
