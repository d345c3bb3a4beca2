// Readers of the contact and directory replies, and the base64 forms of a
// directory description.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bindings/gui_helpers.h"
#include "bindings/rest_read_parts.h"
#include "bindings/rest_readers.h"
#include "core/wire_codec.h"

namespace {

// Going through uint32_t makes an oversized value wrap instead of clamp: 4294967301 becomes 5, and
// 4294967295 becomes -1.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Class index of a contact's class word: bit 0 .. epic 5; -1 otherwise.
int32_t contact_class_index(const char* word) {
  // The position in this table is the class index, so the order must not change, and the loop
  // bound of 6 has to follow its length. The comparison ignores case: "Giga" gives 4.
  static const char* const WORDS[] = {"bit", "byte", "kilo", "mega", "giga", "epic"};
  if (word == nullptr) return -1;
  for (int32_t i = 0; i < 6; i++) {
    if (strcasecmp(word, WORDS[i]) == 0) return i;
  }
  return -1;
}

// One contact object of the list; false when it names no one.
bool contact_row_read(const RestJsonValue* c, ContactRow* row) {
  // rest_rows_take offers the same slot again after a rejected contact, so the row is cleared
  // before its fields are read.
  std::memset(row, 0, sizeof *row);
  row->serial_number = contact_json_get_int(c, "serial_number");
  str_copy_bounded(row->first_name, sizeof row->first_name, rest_json_get_str(c, "first_name"));
  str_copy_bounded(row->last_name, sizeof row->last_name, rest_json_get_str(c, "last_name"));
  str_copy_bounded(row->description, sizeof row->description, rest_json_get_str(c, "description"));
  str_copy_bounded(row->class_text, sizeof row->class_text, rest_json_get_str(c, "class_name"));
  // The class is looked up from the copied text. An empty class_text matches no word and gives -1,
  // which sends the address below to its fallback.
  row->denomination = contact_class_index(row->class_text);
  row->favourite = low32(contact_json_get_int(c, "is_favorite"));
  row->trust_level = low32(contact_json_get_int(c, "trust_level"));
  row->send_count = low32(contact_json_get_int(c, "send_count"));
  row->name_prompt_suppressed = low32(contact_json_get_int(c, "suppress_name_prompt"));
  // The address is built from serial number and class when both are usable. A contact with serial
  // number 0 or an unknown class takes the reply's own auto_address instead.
  if (row->serial_number > 0 && row->denomination >= 0) {
    mailbox_address_format(static_cast<uint32_t>(row->serial_number), row->denomination, row->address,
                           sizeof row->address);
  } else {
    str_copy_bounded(row->address, sizeof row->address, rest_json_get_str(c, "auto_address"));
  }
  // Either a serial number or an address is enough. A contact with serial number 7 and an unknown
  // class is therefore kept, with denomination -1.
  return row->serial_number > 0 || row->address[0] != '\0';
}

}  // namespace

CoreCode rest_parse_contacts(const char* text, ContactRow* rows, int32_t max, int32_t* count) {
  auto failed = [](const RestJsonValue* root) { return mail_reply_failed(root, nullptr, 0); };
  return rest_rows_read(text, rows, max, count, failed, [&](const RestJsonValue* root) {
    return rest_rows_take(rest_json_obj_array(root, "contacts"), rows, max, contact_row_read);
  });
}

// Builds an array of the contacts that have both a serial number and a known class. On success the
// caller owns *entries, which comes from calloc. An empty list is also a success, with *entries
// null and *count 0.
CoreCode rest_parse_contact_index(const char* text, ContactIndexEntry** entries, int32_t* count) {
  // Both outputs are reset before the arguments are checked, so a refused or failed call leaves
  // null and 0 and no stale pointer.
  if (entries != nullptr) *entries = nullptr;
  if (count != nullptr) *count = 0;
  if (text == nullptr || entries == nullptr || count == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* list = rest_json_obj_array(hold.root(), "contacts");
  if (list == nullptr) return CORE_CODE_FAILED;
  // The count is handed out as int32_t and is cast to it below; 2147483648 or more would turn
  // negative there.
  if (list->count >= 0x80000000u) return CORE_CODE_NO_MEMORY;
  // calloc of zero elements may return null, which the next check would report as lack of memory,
  // so an empty list leaves here.
  if (list->count == 0) return CORE_CODE_DONE;
  auto* out = static_cast<ContactIndexEntry*>(std::calloc(list->count, sizeof(ContactIndexEntry)));
  if (out == nullptr) return CORE_CODE_NO_MEMORY;
  int32_t n = 0;
  for (const RestJsonValue* c = rest_json_first(list); c != nullptr; c = rest_json_next(list, c)) {
    // Accepted entries are packed from the front. n moves on only for an accepted contact, so a
    // rejected one is overwritten by its successor, and n cannot pass the allocated count.
    ContactIndexEntry* e = &out[n];
    std::memset(e, 0, sizeof *e);
    e->serial_number = contact_json_get_int(c, "serial_number");
    e->denomination = contact_class_index(rest_json_get_str(c, "class_name"));
    e->name_prompt_suppressed = low32(contact_json_get_int(c, "suppress_name_prompt"));
    const char* first = rest_json_get_str(c, "first_name");
    const char* last = rest_json_get_str(c, "last_name");
    // The space is added only between two non-empty names: "Ann" and "Lee" give "Ann Lee", while
    // "Lee" alone gives "Lee" without a leading space.
    bool both = first != nullptr && first[0] != '\0' && last != nullptr && last[0] != '\0';
    std::snprintf(e->display_name, sizeof e->display_name, "%s%s%s", first != nullptr ? first : "", both ? " " : "",
                  last != nullptr ? last : "");
    // This is stricter than contact_row_read: an address alone is not enough here, because the
    // entry has to carry a class and serial number.
    if (e->serial_number > 0 && e->denomination >= 0) n++;
  }
  // Slot n may still hold a rejected contact. With three contacts and two kept, slot 2 is cleared;
  // with three kept there is no slot 3 to touch, hence the test.
  if (n < static_cast<int32_t>(list->count)) std::memset(&out[n], 0, sizeof(ContactIndexEntry));
  *entries = out;
  *count = n;
  // When no contact was accepted, *count is 0 but *entries is not null, so whether to free the
  // array depends on the pointer and not on the count.
  return CORE_CODE_DONE;
}

// Shared by the single-user reader and the search reader, so both treat fallback keys, fee and
// description alike. It does not judge the record: a missing serial number stays 0, and the caller
// decides what that means.
void directory_record_read(const RestJsonValue* user, DirectorySearchRow* row) {
  if (row == nullptr) return;
  std::memset(row, 0, sizeof *row);
  // Presence decides, not value: a "serial_number" of 0 is used as it is, and "sn" is read only
  // when the longer key is absent.
  row->serial_number = rest_json_obj_get(user, "serial_number") != nullptr
                           ? directory_json_get_int(user, "serial_number", 0)
                           : directory_json_get_int(user, "sn", 0);
  row->denomination = low32(directory_json_get_int(user, "denomination", 0));
  str_copy_bounded(row->first_name, sizeof row->first_name, rest_json_get_str(user, "first_name"));
  str_copy_bounded(row->last_name, sizeof row->last_name, rest_json_get_str(user, "last_name"));
  const char* fee = rest_json_get_str(user, "inbox_fee");
  str_copy_bounded(row->inbox_fee, sizeof row->inbox_fee, fee != nullptr ? fee : "0");
  const char* description = rest_json_get_str(user, "description");
  // The description is tried as base64 first. If decoding fails, the text itself is copied over
  // whatever was decoded: "Hello world" stops at the space, so it is kept as plain text.
  if (description != nullptr && description[0] != '\0' &&
      base64_decode_any(description, row->description, sizeof row->description) == 0)
    str_copy_bounded(row->description, sizeof row->description, description);
  // Classes run from 0 to 5. Outside that range, or without a serial number, the address stays
  // empty from the memset above.
  if (row->serial_number > 0 && row->denomination >= 0 && row->denomination <= 5)
    mailbox_address_format(static_cast<uint32_t>(row->serial_number), row->denomination, row->address,
                           sizeof row->address);
}

// Reads a one-user reply. CORE_CODE_NOT_FOUND is kept apart from CORE_CODE_FAILED, and then out
// still carries the class and serial number that the reply gives at its root.
CoreCode rest_parse_directory_user(const char* text, DirectoryUser* out, char* message, size_t message_size) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  std::memset(out, 0, sizeof *out);
  bool has_message = message != nullptr && message_size > 0;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  // Text that does not parse is handled before rest_reply_failed, so it gets its own message.
  if (hold.doc == nullptr) {
    if (has_message) str_copy_bounded(message, message_size, REST_TEXT_NOT_OBJECT);
    return CORE_CODE_FAILED;
  }
  if (rest_reply_failed(root, message, message_size)) {
    // The unregistered case is recognised by the text rest_reply_failed has put in message.
    // Without a message buffer the same reply gives CORE_CODE_FAILED.
    if (has_message && rest_json_is_object(root) && std::strstr(message, "not registered") != nullptr) {
      out->denomination = low32(directory_json_get_int(root, "denomination", 0));
      out->serial_number = directory_json_get_int(root, "serial_number", 0);
      return CORE_CODE_NOT_FOUND;
    }
    return CORE_CODE_FAILED;
  }
  const RestJsonValue* user = rest_json_obj_object(root, "user");
  if (user == nullptr) {
    if (has_message) str_copy_bounded(message, message_size, REST_TEXT_NO_USER);
    return CORE_CODE_FAILED;
  }
  // A scratch row lets directory_record_read do the shared work; its results are then carried over
  // into out.
  DirectorySearchRow row;
  directory_record_read(user, &row);
  core_directory_user_found(out, row.denomination, row.serial_number, row.first_name, row.last_name, row.description);
  str_copy_bounded(out->inbox_fee, sizeof out->inbox_fee, row.inbox_fee);
  out->first_symbol = low32(directory_json_get_int(user, "first_symbol", 0));
  out->second_symbol = low32(directory_json_get_int(user, "second_symbol", 0));
  out->class_rejection = low32(directory_json_get_int(user, "class_rejection", 0));
  out->created_time = directory_json_get_int(user, "created_at", 0);
  // pass_count and message belong to the root of the reply, while the fields above come from its
  // "user" object.
  out->pass_count = low32(directory_json_get_int(root, "pass_count", 0));
  if (has_message) str_copy_bounded(message, message_size, rest_json_get_str(root, "message"));
  return CORE_CODE_DONE;
}

namespace {

// The list under `key`, or under `other` only when the reply has no `key`.
const RestJsonValue* list_of(const RestJsonValue* root, const char* key, const char* other) {
  // A "key" member that is present but not an array still blocks the fallback to `other`.
  return rest_json_obj_get(root, key) != nullptr ? rest_json_obj_array(root, key) : rest_json_obj_array(root, other);
}

// One entry of a list reply; false without a class and serial number.
bool hyl_entry_read(const RestJsonValue* e, CoreHylListEntry* row) {
  std::memset(row, 0, sizeof *row);
  // The default is -1 because 0 is a valid class; a missing denomination must fail the check
  // below.
  row->denomination = low32(directory_json_get_int(e, "denomination", -1));
  row->serial_number = rest_json_obj_get(e, "serial_number") != nullptr
                           ? directory_json_get_int(e, "serial_number", 0)
                           : directory_json_get_int(e, "serialNumber", 0);
  const char* type = rest_json_get_str(e, "list_type");
  if (type == nullptr) type = rest_json_get_str(e, "listType");
  str_copy_bounded(row->list_type, sizeof row->list_type, type);
  // This check has to come before the cast to uint32_t, which would turn a serial number of -1
  // into 4294967295.
  if (row->denomination < 0 || row->serial_number <= 0) return false;
  mailbox_address_format(static_cast<uint32_t>(row->serial_number), row->denomination, row->address,
                         sizeof row->address);
  return true;
}

}  // namespace

CoreCode rest_parse_directory_search(const char* text, DirectorySearchRow* rows, int32_t max, int32_t* count,
                                     char* message, size_t message_size) {
  auto failed = [&](const RestJsonValue* root) { return rest_reply_failed(root, message, message_size); };
  return rest_rows_read(text, rows, max, count, failed, [&](const RestJsonValue* root) {
    // directory_record_read returns nothing, so the lambda adds the rule for keeping a row: a
    // positive serial number. Rejected users do not use up any of the max rows.
    return rest_rows_take(list_of(root, "users", "results"), rows, max,
                          [](const RestJsonValue* u, DirectorySearchRow* row) {
                            directory_record_read(u, row);
                            return row->serial_number > 0;
                          });
  });
}

CoreCode rest_parse_hyl_list(const char* text, CoreHylListEntry* rows, int32_t max, int32_t* count, char* message,
                             size_t message_size) {
  auto failed = [&](const RestJsonValue* root) { return rest_reply_failed(root, message, message_size); };
  return rest_rows_read(text, rows, max, count, failed, [&](const RestJsonValue* root) {
    return rest_rows_take(list_of(root, "entries", "lists"), rows, max, hyl_entry_read);
  });
}

// ---------------------------------------------------------------------------

int base64_decode_any(const char* text, char* out, size_t size) {
  // Decodes the standard and the URL alphabet, even mixed, and returns 1 on success or 0 on
  // failure. Except in this first case, out is terminated on return, also after a failure.
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (text == nullptr) return 1;
  size_t at = 0;
  uint32_t bits = 0;
  int held = 0;
  // The first '=' ends the input; what follows it is not looked at.
  for (const char* p = text; *p != '\0' && *p != '='; p++) {
    char c = *p;
    uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<uint32_t>(c - 'a') + 26;
    else if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0') + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else {
      // A space or line break counts as a foreign character too. The bytes decoded so far remain
      // in out.
      out[at] = '\0';
      return 0;
    }
    // Each character adds six bits, and a byte leaves from the top once eight are held. For "SGk":
    // after 'G' twelve bits are held, 72 ('H') goes out and four stay; 'k' makes ten, 105 ('i')
    // goes out and two stay.
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      // One byte is reserved for the terminator: with size 4, three bytes fit and a fourth makes
      // the call fail.
      if (at + 1 >= size) {
        out[at] = '\0';
        return 0;
      }
      out[at++] = static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // Fewer than eight leftover bits are dropped without a check. Empty text succeeds with an empty
  // result, as null does.
  out[at] = '\0';
  return 1;
}

int base64url_encode_text(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (text == nullptr) return 1;
  size_t length = std::strlen(text);
  // Room is checked a whole group at a time: four characters and the terminator.
  size_t needed = (length + 2) / 3 * 4 + 1;
  // Length 4 needs (4 + 2) / 3 * 4 + 1 = 9 bytes, so a buffer of 8 is refused and out stays empty.
  if (needed > size) return 0;
  // A failing encoder may have written part of its output, so out is emptied again.
  if (base64url_encode(text, length, out, size) < 0) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}
