/*
 * Contact requests are checked and bounded here, then passed to the mail database, whose results
 * are reduced to InprocResult codes. Adding a contact builds a zeroed record, forms its address
 * from serial and class, and stores it only if that worked. The two list calls hand the caller an
 * array that goes back through the free function here.
 */
#include "desktop_api/inproc_contacts.h"

#include <cstring>
#include <ctime>

#include "core/mail_address.h"
#include "core/platform.h"
#include "mail/contacts.h"

namespace {

constexpr int8_t kDefaultClass = 1;  // byte

InprocResult store_answer(CoreResult rc) {
  if (rc == RESULT_SUCCESS) return INPROC_OK;
  return rc == RESULT_NOT_FOUND ? INPROC_NOT_FOUND : INPROC_STORAGE_FAILED;
}

// A null text leaves the field as it was, which is empty in the zeroed record. The limit handed on
// includes the NUL: 63 kept bytes mean 64, or the field's size if that is smaller.
void text_in(char* out, size_t size, size_t kept, const char* text) {
  if (text == nullptr) return;
  str_copy_trunc(out, text, kept + 1 < size ? kept + 1 : size);
}

}  // namespace

InprocResult inproc_contact_list_load(ContactList* out) {
  if (out == nullptr) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  int count = 0;
  if (contact_list(&out->entries, &count) != RESULT_SUCCESS) {
    // Whatever the failed call left in entries is cleared, so the caller sees an empty list.
    memset(out, 0, sizeof *out);
    return INPROC_STORAGE_FAILED;
  }
  out->count = count;
  return INPROC_OK;
}

InprocResult inproc_contact_list_popular(const int32_t* limit, ContactList* out) {
  if (out == nullptr) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  int32_t maximum = limit != nullptr ? *limit : 0;
  // A null limit was read as 0 and takes the default too. A limit of -5 becomes 20 and 250 becomes
  // 100.
  if (maximum <= 0) maximum = INPROC_POPULAR_DEFAULT;
  if (maximum > INPROC_POPULAR_MAX) maximum = INPROC_POPULAR_MAX;
  int count = 0;
  if (contact_list_popular(maximum, &out->entries, &count) != RESULT_SUCCESS) {
    memset(out, 0, sizeof *out);
    return INPROC_STORAGE_FAILED;
  }
  out->count = count;
  return INPROC_OK;
}

void inproc_contact_list_free(ContactList* list) {
  if (list == nullptr) return;
  contact_list_free(list->entries);
  // Cleared after the release so the caller's list keeps no pointer to freed entries.
  memset(list, 0, sizeof *list);
}

InprocResult inproc_contact_add(const ContactAddRequest* request, ContactAddResult* result) {
  if (request == nullptr || result == nullptr || request->serial == 0) return INPROC_BAD_ARGUMENT;
  memset(result, 0, sizeof *result);
  // This range is wider than what an address can be formed for. Class -3 passes here and is
  // refused by the address step below, with the same code and before anything is stored.
  if (request->class_given != 0 && (request->klass < -7 || request->klass > 6)) return INPROC_BAD_ARGUMENT;
  if (request->trust_given != 0 && (request->trust_level < -1 || request->trust_level > 1)) return INPROC_BAD_ARGUMENT;
  ContactRecord record{};
  record.serial_number = request->serial;
  record.denomination = request->class_given != 0 ? request->klass : kDefaultClass;
  // A level of -1 is converted to 255. Without a given level the field stays 0.
  if (request->trust_given != 0) record.trust_level = uint8_t(request->trust_level);
  text_in(record.first_name, sizeof record.first_name, 63, request->first_name);
  text_in(record.last_name, sizeof record.last_name, 63, request->last_name);
  text_in(record.description, sizeof record.description, 127, request->description);
  text_in(record.class_name, sizeof record.class_name, 31, request->class_name);
  text_in(record.user_notes, sizeof record.user_notes, 511, request->user_notes);
  record.created_at = record.updated_at = int64_t(time(nullptr));
  char address[MAIL_ADDRESS_SIZE];
  // Must come before contact_add, so that a contact without a valid address never reaches the
  // database.
  if (mail_address_format(record.serial_number, record.denomination, address) != RESULT_SUCCESS) {
    return INPROC_BAD_ARGUMENT;
  }
  str_copy_trunc(record.auto_address, address, sizeof record.auto_address);
  if (contact_add(&record) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  result->serial = record.serial_number;
  str_copy_trunc(result->address, address, sizeof result->address);
  return INPROC_OK;
}

InprocResult inproc_contact_delete(uint32_t serial) {
  if (serial == 0) return INPROC_BAD_ARGUMENT;
  return store_answer(contact_delete(serial));
}

InprocResult inproc_contact_set_favorite(uint32_t serial, int favourite) {
  if (serial == 0) return INPROC_BAD_ARGUMENT;
  // Any nonzero value is passed on as 1.
  return store_answer(contact_set_favorite(serial, favourite != 0 ? 1 : 0));
}
