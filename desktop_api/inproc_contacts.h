// The contact storage under the facade's contact requests: bounds and checks
// the values, forms the contact's mailbox address and calls the mail
// database. Answers are InprocResult codes (INPROC_OK, INPROC_BAD_ARGUMENT,
// INPROC_NOT_FOUND, INPROC_STORAGE_FAILED).
#pragma once

#include <cstdint>

#include "desktop_api/inproc_context.h"

struct ContactRecord;

enum { INPROC_CONTACT_ADDRESS_SIZE = 256, INPROC_POPULAR_DEFAULT = 20, INPROC_POPULAR_MAX = 100 };

struct ContactAddRequest {
  uint32_t serial;  // required, not 0
  int8_t klass;
  uint8_t class_given;
  const char* first_name;   // 63 bytes kept
  const char* last_name;    // 63
  const char* description;  // 127
  const char* class_name;   // 31
  int8_t trust_level;
  uint8_t trust_given;
  const char* user_notes;  // 511
};

struct ContactAddResult {
  uint32_t serial;
  char address[INPROC_CONTACT_ADDRESS_SIZE];
};

struct ContactList {
  ContactRecord* entries;  // inproc_contact_list_free
  int32_t count;
};

InprocResult inproc_contact_list_load(ContactList* out);
// Most sent-to first; the limit is 20 when not above 0, at most 100.
InprocResult inproc_contact_list_popular(const int32_t* limit, ContactList* out);
void inproc_contact_list_free(ContactList* list);
// Class 1 (byte) when none is given; a given class must be -7 to 6 and a
// given trust level -1 to 1; an address that cannot be formed (class outside
// 0 to 5, serial above 16,777,215) is refused.
InprocResult inproc_contact_add(const ContactAddRequest* request, ContactAddResult* result);
InprocResult inproc_contact_delete(uint32_t serial);
InprocResult inproc_contact_set_favorite(uint32_t serial, int favourite);
