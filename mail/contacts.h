// Contacts: the mailbox owner's known mailboxes, one row of ombrix_contacts
// per identity-coin serial number. The contacts pane adds, lists, stars and
// deletes them; recipient resolution and the mail identity look them up; the
// inbox-fee lookup and payments read a contact's fee; the sent-intent
// bookkeeping counts every send to a recipient.
//
// Every operation runs on the shared mail database connection (mail_db.h);
// the ones that report "not found" from the change count read it under the
// connection mutex. Results are Result codes: RESULT_SUCCESS ok, RESULT_ERROR database error, 4
// invalid argument or database closed, RESULT_MEMORY_ERROR out of memory, RESULT_NOT_FOUND not found,
// RESULT_BUSY busy.
#pragma once

#include <cstdint>

#include "core/result.h"

enum {
  CONTACT_NAME_SIZE = 64,
  CONTACT_ADDRESS_SIZE = 256,
  CONTACT_DESCRIPTION_SIZE = 128,
  CONTACT_CLASS_NAME_SIZE = 32,
  CONTACT_NOTES_SIZE = 512,
  // Beacon pair of every contact: the stored columns are not read.
  CONTACT_BEACON_PRIMARY = 11,
  CONTACT_BEACON_SECONDARY = 14,
};

struct ContactRecord {
  uint32_t serial_number;
  int8_t denomination;
  uint32_t custom_sn;  // carried through unchanged
  char first_name[CONTACT_NAME_SIZE];
  char last_name[CONTACT_NAME_SIZE];
  char auto_address[CONTACT_ADDRESS_SIZE];  // the mailbox address text
  char description[CONTACT_DESCRIPTION_SIZE];
  char class_name[CONTACT_CLASS_NAME_SIZE];
  uint8_t beacon;            // always 11
  uint8_t secondary_beacon;  // always 14
  int64_t inbox_fee_units;
  bool is_favorite;
  uint8_t trust_level;
  char user_notes[CONTACT_NOTES_SIZE];
  uint32_t send_count;
  int64_t last_sent_at;  // Unix seconds
  bool suppress_name_prompt;
  int64_t created_at;
  int64_t updated_at;
};

// Write
// Inserts or replaces the row of the record's serial number. Send count,
// last send time and name-prompt flag keep their stored values. Replacing
// also removes another contact that held the same address.
CoreResult contact_add(const ContactRecord* record);
// Inserts a minimal contact with suppress_name_prompt 1, or sets that flag
// on the existing row. 4 for serial 0 or an empty address.
CoreResult contact_insert_if_new(uint32_t serial_number, int8_t denomination, const char* address);
// Directory data: updates denomination, custom_sn, address, class name and
// fee of an existing contact (names, notes and counters stay), or adds the
// record without names and description.
CoreResult contact_sync(const ContactRecord* record);
CoreResult contact_delete(uint32_t serial_number);  // RESULT_NOT_FOUND when none
CoreResult contact_set_favorite(uint32_t serial_number, int flag);
// Counts one send (at `sent_at`) to the contact, creating it when missing.
CoreResult contact_record_send(uint32_t serial_number, int8_t denomination, const char* address, int64_t sent_at);

// Read
CoreResult contact_get(uint32_t serial_number, ContactRecord* out);  // RESULT_NOT_FOUND absent, RESULT_BUSY busy
// Exact match on the stored address; 11 also on step errors.
CoreResult contact_get_by_address(const char* address, ContactRecord* out);
// All contacts by last name, first name. The list is allocated here and
// owned by the caller (contact_list_free); no list for an empty table.
CoreResult contact_list(ContactRecord** list_out, int* count_out);
// Favourites and most-used first, at most `maximum` (> 0).
CoreResult contact_list_popular(int maximum, ContactRecord** list_out, int* count_out);
void contact_list_free(ContactRecord* list);
int contact_count();  // 0 on any failure
