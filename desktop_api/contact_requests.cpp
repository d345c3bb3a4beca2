/*
 * Puts the contacts of the mail database behind the facade's request form. A request passes
 * through admit first, then checks its serial number where it has one, calls one inproc_contact
 * function and lets desktop_api_result_from_inproc turn a failure into the facade's code.
 * Admission comes before the serial check, so a locked core is reported ahead of a zero serial
 * number. Results are copied into the caller's fixed-size structs, so nothing handed out points
 * into the contact layer's memory.
 */
#include "desktop_api/contact_requests.h"

#include <cstring>

#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/inproc_contacts.h"
#include "desktop_api/mailbox_text.h"
#include "mail/contacts.h"

namespace {

constexpr int32_t kDefaultClass = 1;  // byte

// False means stop and return `code` as admission set it. List passes no text buffer, since it has
// none to fill; the changes pass theirs on so that admission has it too.
bool admit(const DesktopApiContext* context, DesktopApiResult* result, const char* args, uint32_t needs, bool args_ok,
           DesktopApiCode* code, char* text = nullptr, size_t text_size = 0) {
  DesktopRequestRule rule = {args, needs, nullptr, text, text_size};
  return desktop_request_admit(context, &rule, args_ok, result, code);
}

// Clears the row first, so a reused array keeps nothing of an earlier list. Texts longer than
// their field are cut to fit, and a contact without a stored address gets one built from its
// serial number and class.
void fill_contact(const ContactRecord& record, ApiContact* row) {
  memset(row, 0, sizeof *row);
  row->serial_number = record.serial_number;
  row->coin_class = record.denomination;
  str_copy_trunc(row->first_name, record.first_name, sizeof row->first_name);
  str_copy_trunc(row->last_name, record.last_name, sizeof row->last_name);
  if (record.auto_address[0] != '\0')
    str_copy_trunc(row->address, record.auto_address, sizeof row->address);
  else
    mailbox_address_text(row->address, sizeof row->address, record.serial_number, record.denomination);
  str_copy_trunc(row->description, record.description, sizeof row->description);
  str_copy_trunc(row->class_name, record.class_name, sizeof row->class_name);
  row->favorite = record.is_favorite ? 1 : 0;
  row->trust_level = record.trust_level;
  row->send_count = static_cast<int32_t>(record.send_count);
  row->suppress_name_prompt = record.suppress_name_prompt ? 1 : 0;
}

// The text buffer is optional: a null pointer or a zero size skips the copy and the request still
// succeeds.
void set_text(char* text, size_t size, const char* value) {
  if (text != nullptr && size > 0) str_copy_trunc(text, value, size);
}

}  // namespace

DesktopApiCode desktop_api_list_contacts(DesktopApiContext* context, int popular, ApiContact* rows, int capacity,
                                         int* count_out, DesktopApiResult* result) {
  // Zeroed before admission, so a refused or failed list leaves 0 and not the caller's old count.
  // The null check is needed here because the arguments have not been judged yet.
  if (count_out != nullptr) *count_out = 0;
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "list contacts args", DESKTOP_REQUEST_LIST,
             rows != nullptr && count_out != nullptr && capacity > 0, &code))
    return code;
  // Clears the full capacity, not just the rows filled later, so `rows` must really hold that
  // many. Admission has already refused a capacity of 0 or less, which keeps the cast sound.
  memset(rows, 0, sizeof *rows * static_cast<size_t>(capacity));
  ContactList list = {};
  InprocResult rc;
  if (popular) {
    // A capacity of 200 asks for 100 contacts, a capacity of 2 asks for 2.
    int32_t limit = capacity < API_CONTACT_POPULAR_MAX ? capacity : API_CONTACT_POPULAR_MAX;
    rc = inproc_contact_list_popular(&limit, &list);
  } else {
    rc = inproc_contact_list_load(&list);
  }
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "list contacts failed");
  // The full load takes no limit, so it is cut here: 105 contacts with a capacity of 50 give 50.
  // The count tells the rows copied, not the contacts stored.
  int count = list.count < capacity ? list.count : capacity;
  for (int i = 0; i < count; ++i) fill_contact(list.entries[i], &rows[i]);
  inproc_contact_list_free(&list);
  *count_out = count;
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_add_contact(DesktopApiContext* context, const ApiContactInput* input, ApiContact* out,
                                       char* text, size_t text_size, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "add contact args", DESKTOP_REQUEST_NEEDS_DB, input != nullptr, &code, text, text_size))
    return code;
  if (input->serial_number == 0) return desktop_api_result_set(result, 1, "serial_number required");
  ContactAddRequest request = {};
  request.serial = input->serial_number;
  request.klass = static_cast<int8_t>(input->class_given ? input->coin_class : kDefaultClass);
  request.class_given = input->class_given ? 1 : 0;
  // The request borrows the caller's pointers, null where a text is not given; they must stay
  // valid until inproc_contact_add returns.
  request.first_name = input->first_name;
  request.last_name = input->last_name;
  request.description = input->description;
  request.class_name = input->class_name;
  request.trust_level = static_cast<int8_t>(input->trust_level);
  request.trust_given = input->trust_given ? 1 : 0;
  ContactAddResult added = {};
  InprocResult rc = inproc_contact_add(&request, &added);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "add contact failed");
  // Built from the input and the add result, not read back from the database: description, trust
  // level, favourite and send count stay zero here whatever was given.
  if (out != nullptr) {
    memset(out, 0, sizeof *out);
    out->serial_number = added.serial;
    out->coin_class = input->class_given ? input->coin_class : kDefaultClass;
    str_copy_trunc(out->first_name, input->first_name != nullptr ? input->first_name : "", sizeof out->first_name);
    str_copy_trunc(out->last_name, input->last_name != nullptr ? input->last_name : "", sizeof out->last_name);
    str_copy_trunc(out->address, added.address, sizeof out->address);
    str_copy_trunc(out->class_name, input->class_name != nullptr ? input->class_name : "", sizeof out->class_name);
  }
  set_text(text, text_size, "Contact added");
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_delete_contact(DesktopApiContext* context, uint32_t serial_number, char* text,
                                          size_t text_size, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "delete contact args", DESKTOP_REQUEST_NEEDS_DB, true, &code, text, text_size))
    return code;
  if (serial_number == 0) return desktop_api_result_set(result, 1, "serial_number required");
  InprocResult rc = inproc_contact_delete(serial_number);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "delete contact failed");
  set_text(text, text_size, "Contact deleted");
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_favorite_contact(DesktopApiContext* context, uint32_t serial_number, int favorite,
                                            char* text, size_t text_size, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "favorite contact args", DESKTOP_REQUEST_NEEDS_DB, true, &code, text, text_size))
    return code;
  if (serial_number == 0) return desktop_api_result_set(result, 1, "serial_number required");
  // Any non-zero value counts as a favourite and is passed on as 1.
  InprocResult rc = inproc_contact_set_favorite(serial_number, favorite ? 1 : 0);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "favorite contact failed");
  set_text(text, text_size, favorite ? "Favorited" : "Unfavorited");
  return DESKTOP_API_OK;
}
