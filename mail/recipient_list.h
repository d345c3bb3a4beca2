// Recipients as the user typed them: one recipient text becomes a contact
// record (looked up in the mail database's contacts, else built from the
// address), and a whole recipient list becomes recipient entries for a send.
// The address forms themselves are core/mail_address.h.
//
// Reads contacts through contacts.h; a failing read counts as not found.
// Any thread may call.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/contacts.h"

enum {
  RECIPIENT_TEXT_SIZE = 256,
  RECIPIENT_LIST_MAX_LENGTH = 12849,  // longer list texts are cut here
  // Beacon pair of every recipient: low byte primary node, high byte secondary.
  RECIPIENT_BEACON_PAIR = CONTACT_BEACON_PRIMARY | (CONTACT_BEACON_SECONDARY << 8),
};

// One recipient of a send (shared with the send side).
struct RecipientEntry {
  uint32_t serial_number;
  uint8_t denomination;
  uint8_t kind;                    // the caller's list number (0, 1, 2)
  uint16_t beacon_pair;            // always 11 and 14
  char text[RECIPIENT_TEXT_SIZE];  // the contact's stored address, else the token as typed
};

// Fills a contact record for one recipient text: a stored address, a bare
// serial number of a stored contact, or a parsed address (merged with the
// contact of that serial number when there is one, taking the parsed class).
// 0 when resolved, 11 when not.
CoreResult recipient_resolve_contact(const char* text, ContactRecord* out);
// RESULT_INVALID_PARAM for a missing text or record or an empty text, else as above.
CoreResult recipient_resolve_contact_checked(const char* text, ContactRecord* out);
// Splits a list at commas and semicolons into at most `capacity` entries,
// in token order. A token that resolves to nothing is taken as a bare
// mailbox number (class byte) only when it is all digits with a value of 1
// to 16,777,215; any other token is skipped with a warning. Returns the
// number of entries filled (0 for a missing text or array, or capacity <= 0).
int recipient_list_parse(const char* list, int kind, RecipientEntry* entries, int capacity);
// Keeps one entry per mailbox (serial number and class): a later entry that
// names a mailbox already listed goes, so the first one's kind and text stay.
// Entries keep their order; returns the new count (0 for a missing array).
int recipient_entries_unique(RecipientEntry* entries, int count);
