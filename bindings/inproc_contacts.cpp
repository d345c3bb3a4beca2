// The address book slots of the in-process binding: the contact list and its
// compact index, creating, deleting and starring a contact, and the choice
// never to be asked again to save an address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_account_parts.h"
#include "bindings/inproc_state.h"
#include "desktop_api/contact_requests.h"
#include "desktop_api/inproc_contacts.h"
#include "mail/contacts.h"
#include "mail/mail_db.h"

namespace {

// The four "failed" texts are fallbacks handed to inproc_fail along with the core's result.
constexpr const char* kListFailed = "list contacts failed";
constexpr const char* kAddFailed = "add contact failed";
constexpr const char* kDeleteFailed = "delete contact failed";
constexpr const char* kFavoriteFailed = "favorite contact failed";
constexpr const char* kNeverAskSaved = "Won't ask again for this address";
constexpr const char* kNeverAskFailed = "Could not save this preference";
constexpr const char* kSerialOutOfRange = "serial number out of range";

// Classes an address can be remembered for: bit to giga.
constexpr int32_t kNeverAskClassLimit = 5;
// A mailbox address holds a 24-bit serial number (one to three dotted bytes).
constexpr int64_t kAddressSerialMax = 0xFFFFFF;


// "first last" when both are set, else whichever is set, else `fallback`.
void display_name(const char* first, const char* last, const char* fallback, char* out, size_t size) {
  // Both names must be non-null, since their first character is read without a check. An empty
  // string means "not set".
  const bool has_first = first[0] != '\0';
  const bool has_last = last[0] != '\0';
  if (has_first && has_last) {
    snprintf(out, size, "%s %s", first, last);
  } else {
    str_copy_bounded(out, size, has_first ? first : has_last ? last : fallback);
  }
}

// The strings are cut to the row's fields. A contact without a name shows its address here,
// whereas the index leaves the name empty.
void contact_row_fill(const ApiContact& contact, ContactRow* row) {
  row->serial_number = contact.serial_number;
  row->denomination = contact.coin_class;
  str_copy_bounded(row->first_name, sizeof row->first_name, contact.first_name);
  str_copy_bounded(row->last_name, sizeof row->last_name, contact.last_name);
  str_copy_bounded(row->address, sizeof row->address, contact.address);
  str_copy_bounded(row->description, sizeof row->description, contact.description);
  str_copy_bounded(row->class_text, sizeof row->class_text, contact.class_name);
  row->favourite = contact.favorite;
  row->trust_level = contact.trust_level;
  row->send_count = contact.send_count;
  row->name_prompt_suppressed = contact.suppress_name_prompt;
  display_name(contact.first_name, contact.last_name, contact.address, row->display_name, sizeof row->display_name);
}

CoreCode contacts_list(void* state, int32_t popular, ContactRow* rows, int32_t max, int32_t* count) {
  InprocState* st = inproc_list_state(state, rows, max, count);
  if (!st) return CORE_CODE_REFUSED;
  // The caller's room is capped as well, so asking for 1000 rows still lists at most
  // CORE_CONTACT_ROWS_MAX.
  const int limit = max < CORE_CONTACT_ROWS_MAX ? max : CORE_CONTACT_ROWS_MAX;
  ApiContact* contacts = static_cast<ApiContact*>(calloc((size_t)limit, sizeof(ApiContact)));
  if (!contacts) return CORE_CODE_NO_MEMORY;
  DesktopApiResult result{};
  int listed = 0;
  if (desktop_api_list_contacts(st->desktop, popular, contacts, limit, &listed, &result) != DESKTOP_API_OK) {
    free(contacts);
    return inproc_fail(st, result, kListFailed, nullptr, 0, CORE_CODE_FAILED);
  }
  // The loop and the count are both held to `limit`, so a larger number reported by the core
  // cannot run past either array.
  for (int i = 0; i < listed && i < limit; i++) contact_row_fill(contacts[i], &rows[i]);
  *count = listed < limit ? listed : limit;
  free(contacts);
  return CORE_CODE_DONE;
}

// A load failure answers CORE_CODE_FAILED without a text: the address
// suggestions simply stay as they were.
CoreCode contacts_index(void*, ContactIndexEntry** entries, int32_t* count) {
  // Each output is cleared on its own before the check, so even a refused call with one null
  // pointer leaves the other output empty.
  if (entries) *entries = nullptr;
  if (count) *count = 0;
  if (!entries || !count) return CORE_CODE_REFUSED;
  // A closed database counts as an empty address book: the answer is CORE_CODE_DONE with null and
  // 0.
  if (!ombrix_db_is_open()) return CORE_CODE_DONE;
  ContactList list{};
  if (inproc_contact_list_load(&list) != INPROC_OK) return CORE_CODE_FAILED;
  if (list.count <= 0) {
    inproc_contact_list_free(&list);
    return CORE_CODE_DONE;
  }
  // On success this array goes to the caller, who releases it with free(). It has no row cap: 260
  // contacts give 260 entries.
  auto* index = static_cast<ContactIndexEntry*>(calloc((size_t)list.count, sizeof(ContactIndexEntry)));
  if (!index) {
    inproc_contact_list_free(&list);
    return CORE_CODE_NO_MEMORY;
  }
  for (int32_t i = 0; i < list.count; i++) {
    const ContactRecord& contact = list.entries[i];
    index[i].serial_number = contact.serial_number;
    index[i].denomination = contact.denomination;
    index[i].name_prompt_suppressed = contact.suppress_name_prompt ? 1 : 0;
    // The fallback is empty instead of the address, so a reader of the index can tell that the
    // contact has no name.
    display_name(contact.first_name, contact.last_name, "", index[i].display_name, sizeof index[i].display_name);
  }
  *entries = index;
  *count = list.count;
  // The names were copied into the index above, so the loaded list can go while the index lives
  // on.
  inproc_contact_list_free(&list);
  return CORE_CODE_DONE;
}

CoreCode contact_create(void* state, const ContactInput* input, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st || !input) return CORE_CODE_REFUSED;
  // The core keys contacts by a 32-bit serial number: a wider one would name
  // another contact once cut.
  if (input->serial_number < 0 || input->serial_number > (int64_t)UINT32_MAX) {
    inproc_set_last_error(st, kSerialOutOfRange);
    core_text_set(text, text_size, kSerialOutOfRange);
    return CORE_CODE_REFUSED;
  }
  // The request points into `input` and does not copy its texts, so `input` must stay unchanged
  // until the call returns.
  ApiContactInput request{};
  request.serial_number = (uint32_t)input->serial_number;
  // Class 0 is a real class, so a missing one needs its own flag. Denomination -1 becomes
  // class_given 0 with coin_class 0 and leaves the choice to the core, while denomination 0
  // becomes class_given 1 with the same coin_class.
  request.class_given = input->denomination >= 0 ? 1 : 0;
  request.coin_class = input->denomination >= 0 ? input->denomination : 0;
  request.first_name = input->first_name;
  request.last_name = input->last_name;
  request.description = input->description;
  // An empty class text is passed as null, which marks it as not given.
  request.class_name = input->class_text[0] != '\0' ? input->class_text : nullptr;
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_add_contact(st->desktop, &request, nullptr, text, text_size, &result);
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  // The two flags choose which core answers keep their own code: here a refusal stays
  // CORE_CODE_REFUSED, but "not found" is not passed on, as nothing is looked up when adding.
  return inproc_fail(st, result, kAddFailed, text, text_size, inproc_code_of(code, true, false));
}

CoreCode contact_delete(void* state, uint32_t serial_number, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st) return CORE_CODE_REFUSED;
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_delete_contact(st->desktop, serial_number, text, text_size, &result);
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  // The flags are the reverse of those for adding: an unknown serial number answers
  // CORE_CODE_NOT_FOUND, and a refusal by the core becomes a plain failure.
  return inproc_fail(st, result, kDeleteFailed, text, text_size, inproc_code_of(code, false, true));
}

CoreCode contact_favorite(void* state, uint32_t serial_number, int32_t favourite, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st) return CORE_CODE_REFUSED;
  DesktopApiResult result{};
  const DesktopApiCode code =
      desktop_api_favorite_contact(st->desktop, serial_number, favourite ? 1 : 0, text, text_size, &result);
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  return inproc_fail(st, result, kFavoriteFailed, text, text_size, inproc_code_of(code, false, true));
}

// Stores a minimal contact for the address (or marks the one there), which
// keeps the GUI from offering to save it again. The failure goes only into
// the text: it is a preference, not an operation the status line reports.
CoreCode address_never_ask(void*, const AddressRef* address, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  if (!address) return CORE_CODE_REFUSED;
  // Serial numbers 1 to 0xFFFFFF and classes 0 to 4 pass. These bounds also make the casts below
  // lossless, the one to int8_t included. A refusal leaves the text empty.
  if (address->serial_number <= 0 || address->serial_number > kAddressSerialMax || address->class_index < 0 ||
      address->class_index >= kNeverAskClassLimit)
    return CORE_CODE_REFUSED;
  char formatted[64];
  // The serial number is written as dotted bytes without leading zero bytes: 0x10203 in class 0
  // gives "1.2.3@bit", and 7 in class 4 gives "7@giga".
  mailbox_address_format((uint32_t)address->serial_number, address->class_index, formatted, sizeof formatted);
  if (contact_insert_if_new((uint32_t)address->serial_number, (int8_t)address->class_index, formatted) !=
      RESULT_SUCCESS) {
    core_text_set(text, text_size, kNeverAskFailed);
    return CORE_CODE_FAILED;
  }
  core_text_set(text, text_size, kNeverAskSaved);
  return CORE_CODE_DONE;
}

}  // namespace

// The adapters are local to this translation unit, so the table is the only way to reach them.
// `ops` must not be null.
void inproc_fill_contact_ops(CoreOps* ops) {
  ops->contacts_list = contacts_list;
  ops->contacts_index = contacts_index;
  ops->contact_create = contact_create;
  ops->contact_delete = contact_delete;
  ops->contact_favorite = contact_favorite;
  ops->address_never_ask = address_never_ask;
}
