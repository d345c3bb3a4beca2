// Readers of the setup, update, support, status and task replies, and the
// form of a message to send.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "bindings/gui_helpers.h"
#include "bindings/rest_readers.h"

namespace {

// Copies a member's text only when the reply has it.
void copy_if_present(const RestJsonValue* object, const char* key, char* field, size_t size) {
  const char* s = rest_json_get_str(object, key);
  // An empty string counts as present and overwrites the field. Only a null result keeps the old
  // text.
  if (s != nullptr) str_copy_bounded(field, size, s);
}

void set32(int32_t* out, int64_t v) {
  // A null target is accepted, which makes the count outputs of the status readers optional.
  // Larger values keep their low 32 bits.
  if (out != nullptr) *out = static_cast<int32_t>(static_cast<uint32_t>(v));
}

// The version members a version check reply carries, into a setup snapshot
// or an update offer.
template <typename Out>
void version_members_read(const RestJsonValue* root, Out* out) {
  // A missing text leaves what the record already held, but update_available falls back to 0. The
  // template serves SetupStatus and UpdateInfo, which share these member names.
  copy_if_present(root, "program", out->program, sizeof out->program);
  copy_if_present(root, "current_version", out->current_version, sizeof out->current_version);
  copy_if_present(root, "latest_version", out->latest_version, sizeof out->latest_version);
  out->update_available = setup_json_get_flag(root, "update_available", 0);
}

// Zeroes the counts, then runs `fill` on the root of a status reply:
// CORE_CODE_REFUSED without text, CORE_CODE_FAILED for a failed reply.
template <typename Fill>
CoreCode status_read(const char* text, std::initializer_list<int32_t*> counts, Fill fill) {
  // The counts are zeroed before the first return, so a refused or failed call shows zeros and not
  // numbers from an earlier reply.
  for (int32_t* c : counts) set32(c, 0);
  if (text == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (mail_reply_failed(root, nullptr, 0)) return CORE_CODE_FAILED;
  // By now the reply is known to be good, so the fill functions need only deal with missing
  // members.
  fill(root);
  return CORE_CODE_DONE;
}

// Runs `fill` on the root of a setup reply; the snapshot is left as it was
// when there is none.
template <typename Fill>
CoreCode setup_read(const char* text, SetupStatus* out, Fill fill) {
  if (out == nullptr) return CORE_CODE_REFUSED;
  RestJsonDoc* doc = nullptr;
  const RestJsonValue* root = setup_reply_root(text, &doc);
  // The document is put into the hold before the root is tested, so the early return below is
  // covered as well.
  RestJsonHold hold(doc);
  if (root == nullptr) return CORE_CODE_FAILED;
  fill(root);
  return CORE_CODE_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Setup snapshot

CoreCode rest_parse_disclaimer(const char* text, SetupStatus* out) {
  // Takes the reply as the full truth: a missing flag becomes 0, even if the snapshot held 1.
  // rest_parse_usb_config refines these fields, so it belongs after this reader and not before it.
  return setup_read(text, out, [out](const RestJsonValue* root) {
    str_copy_bounded(out->disclaimer, sizeof out->disclaimer, rest_json_get_str(root, "disclaimer"));
    str_copy_bounded(out->program, sizeof out->program, rest_json_get_str(root, "program"));
    str_copy_bounded(out->current_version, sizeof out->current_version, rest_json_get_str(root, "current_version"));
    str_copy_bounded(out->latest_version, sizeof out->latest_version, rest_json_get_str(root, "latest_version"));
    out->update_available = setup_json_get_flag(root, "update_available", 0);
    out->update_required = setup_json_get_flag(root, "required", 0);
    out->on_usb = setup_json_get_flag(root, "on_usb", 0);
    str_copy_bounded(out->root_path, sizeof out->root_path, rest_json_get_str(root, "root_path"));
  });
}

CoreCode rest_parse_usb_config(const char* text, SetupStatus* out) {
  return setup_read(text, out, [out](const RestJsonValue* root) {
    // The current value serves as the default. If on_usb is 1 and the reply does not mention it,
    // it stays 1.
    out->update_required = setup_json_get_flag(root, "required", out->update_required);
    out->on_usb = setup_json_get_flag(root, "on_usb", out->on_usb);
    copy_if_present(root, "root_path", out->root_path, sizeof out->root_path);
  });
}

CoreCode rest_parse_setup_encryption(const char* text, SetupStatus* out) {
  return setup_read(text, out, [out](const RestJsonValue* root) {
    // Missing members read as 0 here, so an incomplete reply resets these fields instead of
    // keeping their earlier values.
    out->login_required = setup_json_get_flag(root, "login_required", 0);
    out->key_set = setup_json_get_flag(root, "key_set", 0);
    out->encrypted_file_count = setup_json_get_flag(root, "encrypted_count", 0);
    out->plaintext_file_count = setup_json_get_flag(root, "plaintext_count", 0);
    str_copy_bounded(out->key_state, sizeof out->key_state, rest_json_get_str(root, "key_state"));
  });
}

CoreCode rest_parse_provision_status(const char* text, SetupStatus* out) {
  return setup_read(text, out, [out](const RestJsonValue* root) {
    out->can_finish = setup_json_get_flag(root, "can_finish", 0);
    out->identity_exists = setup_json_get_flag(root, "identity_exists", 0);
  });
}

CoreCode rest_parse_version_check(const char* text, SetupStatus* out) {
  // Only the version members are touched; the disclaimer, paths and encryption fields already in
  // the snapshot stay as they were.
  return setup_read(text, out, [out](const RestJsonValue* root) {
    version_members_read(root, out);
  });
}

// Merges two replies into one offer: the version check says what is available, the staged reply
// says what is already on disk. Either may be missing, and its part of out then stays zero.
CoreCode rest_parse_update_info(const char* version_text, const char* staged_text, UpdateInfo* out) {
  if (out == nullptr) return CORE_CODE_REFUSED;
  std::memset(out, 0, sizeof *out);
  RestJsonDoc* doc = nullptr;
  const RestJsonValue* root = setup_reply_root(version_text, &doc);
  RestJsonHold version(doc);
  if (root != nullptr) {
    out->success = setup_json_get_flag(root, "success", 0);
    version_members_read(root, out);
    copy_if_present(root, "message", out->message, sizeof out->message);
  }
  RestJsonHold staged(rest_json_parse_text(staged_text));
  const RestJsonValue* s = staged.root();
  // The staged reply only has to be an object; a "success" member in it is not looked at.
  if (rest_json_is_object(s)) {
    out->staged_available = setup_json_get_flag(s, "staged_update_available", 0);
    copy_if_present(s, "staged_version", out->staged_version, sizeof out->staged_version);
    copy_if_present(s, "package_path", out->package_path, sizeof out->package_path);
    copy_if_present(s, "sha256", out->sha256, sizeof out->sha256);
    const RestJsonValue* size = rest_json_obj_get(s, "size_bytes");
    if (rest_json_is_number(size)) {
      // The parser stores integers in one signed field and marks those that are unsigned.
      // 9223372036854775808 would read as negative there, so it is cast to uint64_t before it
      // becomes a double.
      double d = size->type == REST_JSON_REAL ? size->real
                 : size->unsigned_int        ? static_cast<double>(static_cast<uint64_t>(size->integer))
                                             : static_cast<double>(size->integer);
      // The limits are tested before the cast, because converting a double outside the int64_t
      // range is undefined. As a double the upper limit rounds up to 2^63, hence >= and not >. A
      // size of 1e20 becomes INT64_MAX.
      out->staged_size = d >= 9223372036854775807.0 ? INT64_MAX : d <= -9223372036854775808.0 ? INT64_MIN
                                                                                              : static_cast<int64_t>(d);
    }
    // The version reply has priority. The staged reply fills current_version only if it is still
    // empty, so the two parts cannot be swapped.
    if (out->current_version[0] == '\0') copy_if_present(s, "current_version", out->current_version, sizeof out->current_version);
  }
  // CORE_CODE_DONE does not mean that either reply was usable: two unreadable texts give it too.
  // The caller has to look at success and staged_available.
  return version_text == nullptr && staged_text == nullptr ? CORE_CODE_REFUSED : CORE_CODE_DONE;
}

// Reads the outcome of building a support archive. Success takes three things together: a good
// status, a path and at least one file added.
CoreCode rest_parse_support_zip(const char* text, char* path, size_t path_size, char* message,
                                size_t message_size) {
  bool has_path = path != nullptr && path_size > 0;
  bool has_message = message != nullptr && message_size > 0;
  // Both buffers are emptied before anything can fail, so they are valid strings after a refusal
  // too.
  if (has_path) path[0] = '\0';
  if (has_message) message[0] = '\0';
  if (text == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (!rest_json_is_object(root)) {
    if (has_message) str_copy_bounded(message, message_size, REST_TEXT_SUPPORT_INVALID);
    return CORE_CODE_FAILED;
  }
  int32_t success = setup_json_get_flag(root, "success", 0);
  const char* status = rest_json_get_str(root, "status");
  // A known status word overrides the flag in both directions: success 1 with status "error"
  // counts as failed. Another word leaves the flag's answer standing.
  if (status != nullptr && std::strcmp(status, "success") == 0) success = 1;
  else if (status != nullptr && std::strcmp(status, "error") == 0) success = 0;
  const char* zip = rest_json_get_str(root, "full_path");
  if (zip == nullptr) zip = rest_json_get_str(root, "zip_path");
  // The path is copied before the outcome is known, so a non-empty path is no proof of success;
  // the return code is.
  if (has_path && zip != nullptr) str_copy_bounded(path, path_size, zip);
  int32_t files = setup_json_get_flag(root, "files_added", 0);
  const char* reply_message = rest_json_get_str(root, "message");
  if (has_message && reply_message != nullptr) str_copy_bounded(message, message_size, reply_message);
  if (success != 0) {
    // A reply can claim success and still name no archive or have added no file. It is then
    // reported as failed, and the fixed text replaces the reply's own message.
    if (zip != nullptr && zip[0] != '\0' && files >= 1) return CORE_CODE_DONE;
    if (has_message) str_copy_bounded(message, message_size, REST_TEXT_SUPPORT_EMPTY);
    return CORE_CODE_FAILED;
  }
  // The reply's own message was copied above and is better than the general text, which is used
  // only when there was none.
  if (has_message && reply_message == nullptr) str_copy_bounded(message, message_size, REST_TEXT_SUPPORT_FAILED);
  return CORE_CODE_FAILED;
}

// ---------------------------------------------------------------------------
// Status bar

CoreCode rest_parse_echo(const char* text, int32_t* ready, int32_t* total) {
  return status_read(text, {ready, total}, [&](const RestJsonValue* root) {
    // Two forms of reply are understood. With a "kaldus" array the entries are counted one by one;
    // without it the totals in the root are used.
    const RestJsonValue* kaldus = rest_json_obj_array(root, "kaldus");
    if (kaldus != nullptr) {
      int64_t n = 0;
      for (const RestJsonValue* k = rest_json_first(kaldus); k != nullptr; k = rest_json_next(kaldus, k)) {
        const char* status = rest_json_get_str(k, "status");
        // The match is exact, including case. Of three entries with two at "Ready", the result is
        // 2 of 3.
        if (status != nullptr && std::strcmp(status, "Ready") == 0) n++;
      }
      set32(total, kaldus->count);
      set32(ready, n);
    } else {
      int64_t available = rest_json_get_int_or(root, "total_available", 0);
      set32(ready, available);
      // The total is a sum of the three outcomes: 20 available, 3 timed out and 2 in error give
      // 25.
      set32(total,
            available + rest_json_get_int_or(root, "total_timeout", 0) + rest_json_get_int_or(root, "total_error", 0));
    }
  });
}

CoreCode rest_parse_local_status(const char* text, int32_t* healthy_beacons, int32_t* beacon_total,
                                 int32_t* server_count) {
  return status_read(text, {healthy_beacons, beacon_total, server_count}, [&](const RestJsonValue* root) {
    // The list sits two levels down, in "beacons" inside the "beacon" object. When it is missing,
    // both beacon counts keep the zeros from status_read.
    const RestJsonValue* beacons = rest_json_obj_array(rest_json_obj_object(root, "beacon"), "beacons");
    if (beacons != nullptr) {
      int64_t healthy = 0;
      for (const RestJsonValue* b = rest_json_first(beacons); b != nullptr; b = rest_json_next(beacons, b)) {
        // An entry without "healthy" raises the total but not the healthy count.
        if (rest_json_get_bool(b, "healthy", false)) healthy++;
      }
      set32(beacon_total, beacons->count);
      set32(healthy_beacons, healthy);
    }
    // This stands outside the beacon branch, so the servers are counted even when the reply has no
    // beacon list.
    set32(server_count, rest_json_get_int_or(rest_json_obj_object(root, "servers"), "count", 0));
  });
}

CoreCode rest_parse_encryption_status(const char* text, int32_t* encrypted, int32_t* plaintext,
                                      int32_t* login_required) {
  return status_read(text, {encrypted, plaintext, login_required}, [&](const RestJsonValue* root) {
    set32(encrypted, rest_json_get_int_or(root, "encrypted_count", 0));
    set32(plaintext, rest_json_get_int_or(root, "plaintext_count", 0));
    // The flag is handed out as 0 or 1 in an int32_t, so it fits the same list of zeroed counts.
    set32(login_required, rest_json_get_bool(root, "login_required", false) ? 1 : 0);
  });
}

// ---------------------------------------------------------------------------
// Tasks

CoreCode rest_parse_task_started(const char* text, char* task_id, size_t task_id_size, char* message,
                                 size_t message_size) {
  bool has_message = message != nullptr && message_size > 0;
  if (task_id != nullptr && task_id_size > 0) task_id[0] = '\0';
  if (has_message) message[0] = '\0';
  if (text == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  // Text that does not parse gets its own message here; a reply that parsed but failed leaves its
  // reason through mail_reply_failed.
  if (hold.doc == nullptr) {
    if (has_message) str_copy_bounded(message, message_size, REST_TEXT_NOT_OBJECT);
    return CORE_CODE_FAILED;
  }
  if (mail_reply_failed(root, message, message_size)) return CORE_CODE_FAILED;
  // A good reply without a task_id still ends in CORE_CODE_DONE with an empty task_id, so a caller
  // has to check for that before asking for the task's status.
  if (task_id != nullptr && task_id_size > 0) copy_if_present(root, "task_id", task_id, task_id_size);
  if (has_message) copy_if_present(root, "message", message, message_size);
  return CORE_CODE_DONE;
}

// State 1 means the task succeeded and 2 that it failed; 0 stands for everything else, such as
// "running". The return code is about the reply, not the task: a failed task in a good reply gives
// CORE_CODE_DONE with state 2.
CoreCode rest_parse_task_status(const char* text, TaskStatus* out) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  std::memset(out, 0, sizeof *out);
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (hold.doc == nullptr) {
    str_copy_bounded(out->message, sizeof out->message, REST_TEXT_NOT_OBJECT);
    // An unusable reply also sets state 2, so a caller that looks only at the state sees an end
    // and not a task still at work.
    out->state = 2;
    return CORE_CODE_FAILED;
  }
  if (mail_reply_failed(root, out->message, sizeof out->message)) {
    out->state = 2;
    return CORE_CODE_FAILED;
  }
  // The task's members may be wrapped in "payload" or stand directly in the root; the reads below
  // work on whichever was found.
  const RestJsonValue* task = rest_json_obj_object(root, "payload");
  if (task == nullptr) task = root;
  const char* status = rest_json_get_str(task, "status");
  if (status != nullptr) {
    for (const char* word : {"success", "completed", "complete"}) {
      if (std::strcmp(status, word) == 0) out->state = 1;
    }
    for (const char* word : {"failed", "error", "cancelled"}) {
      if (std::strcmp(status, word) == 0) out->state = 2;
    }
  }
  out->progress = static_cast<int32_t>(rest_json_get_int_or(task, "progress", 0));
  str_copy_bounded(out->message, sizeof out->message, rest_json_get_str(task, "message"));
  const RestJsonValue* data = rest_json_obj_get(task, "data");
  // Structured data is written back as JSON text into result. A plain string, a number or a
  // missing member leaves result empty.
  if (rest_json_is_array(data) || rest_json_is_object(data)) {
    std::string written;
    rest_json_write(data, false, sizeof out->result, &written);
    str_copy_bounded(out->result, sizeof out->result, written.c_str());
  }
  return CORE_CODE_DONE;
}

int rest_parse_success(const char* text, char* message, size_t message_size) {
  bool has_message = message != nullptr && message_size > 0;
  if (has_message) message[0] = '\0';
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  // Anything but an object counts as failure, and message stays the empty string set above.
  if (!rest_json_is_object(root)) return 0;
  if (has_message) {
    const char* m = rest_json_get_str(root, "message");
    // "error" is read only when "message" yields no text.
    if (m == nullptr) m = rest_json_get_str(root, "error");
    str_copy_bounded(message, message_size, m);
  }
  return rest_json_get_bool(root, "success", false) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Compose form

void recipient_list_normalize(const char* text, char* out) {
  // out has no size argument: it must have room for RECIPIENT_LIST_SIZE bytes. The result
  // separates entries with single semicolons, without spaces around them: "ann , ;bob; " becomes
  // "ann;bob".
  if (out == nullptr) return;
  size_t at = 0;
  out[0] = '\0';
  // Stopping one short of the size keeps room for the terminator; a longer list is cut there. Null
  // text is treated as an empty list.
  for (const char* p = text != nullptr ? text : ""; *p != '\0' && at < RECIPIENT_LIST_SIZE - 1; p++) {
    char c = *p;
    if (c == ',' || c == ';') {
      while (at > 0 && out[at - 1] == ' ') at--;
      // No separator is written at the start or after another one, so empty entries disappear.
      if (at > 0 && out[at - 1] != ';') out[at++] = ';';
    } else if (c == ' ' && (at == 0 || out[at - 1] == ';')) {
      // Spaces are dropped at the start of an entry only. Those inside a name are kept, and those
      // at its end are removed when the next separator or the end of the text is reached.
      continue;
    } else {
      out[at++] = c;
    }
  }
  while (at > 0 && (out[at - 1] == ' ' || out[at - 1] == ';')) at--;
  // The loop above removes trailing separators. A text such as " ; , " ends up empty, and
  // form_field_append then leaves the field out.
  out[at] = '\0';
}

// Appends one name=value pair, encoded for a form. *position is the length so far and must be 0
// for the first field. It moves only on success; after a return of 0 the bytes behind it may have
// been overwritten.
int form_field_append(char* buffer, size_t size, size_t* position, const char* name, const char* value) {
  static const char HEX[] = "0123456789ABCDEF";
  if (buffer == nullptr || position == nullptr || size == 0) return 0;
  // An empty value counts as done, and neither the name nor a separator is written.
  if (value == nullptr || value[0] == '\0') return 1;
  size_t at = *position;
  auto put = [&](char c) {
    // The last byte is never used by put, so the terminator at the end has a place.
    if (at + 1 >= size) return false;
    buffer[at++] = c;
    return true;
  };
  if (at > 0 && !put('&')) return 0;
  // The name is copied without encoding, so callers must pass names that need none.
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; p++) {
    if (!put(*p)) return 0;
  }
  if (!put('=')) return 0;
  for (const char* p = value; *p != '\0'; p++) {
    // The byte has to be unsigned: as a negative char, values from 0x80 up would give a negative
    // index into HEX. The two bytes C3 A9 become "%C3%A9".
    auto c = static_cast<unsigned char>(*p);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      if (!put(static_cast<char>(c))) return 0;
    } else if (c == ' ') {
      // A space becomes '+', while a real '+' falls to the branch below and becomes "%2B", so the
      // two stay distinct.
      if (!put('+')) return 0;
    } else {
      // Three characters and the terminator are checked at once, so an escape is not cut in the
      // middle: with size 10, position 6 still fits and 7 does not.
      if (at + 4 > size) return 0;
      buffer[at++] = '%';
      buffer[at++] = HEX[c >> 4];
      buffer[at++] = HEX[c & 15];
    }
  }
  buffer[at] = '\0';
  *position = at;
  return 1;
}

// Builds the form text in a fixed order of fields. It checks only the attachment count and the
// room, not whether there is a recipient. A return of 0 may leave a partly built form in buffer,
// which is not for use.
int compose_form_encode(const ComposeRecord* record, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || record == nullptr) return 0;
  // The cast covers both ends in one test: a count of -1 becomes 4294967295 and is refused like
  // one that is too large.
  if (static_cast<uint32_t>(record->attachment_count) > CORE_MAX_ATTACHMENTS) return 0;
  buffer[0] = '\0';
  size_t at = 0;
  // Fields are read only up to their width, terminated or not.
  auto bounded = [](const char* field, size_t width) { return std::string(field, strnlen(field, width)); };
  // One buffer serves "to" and "cc" in turn, which works because form_field_append has copied the
  // first list before the second overwrites it.
  char list[RECIPIENT_LIST_SIZE];
  // The temporary string lives until the end of this statement, so its c_str() stays valid during
  // the call.
  recipient_list_normalize(bounded(record->to, sizeof record->to).c_str(), list);
  if (!form_field_append(buffer, size, &at, "to", list)) return 0;
  recipient_list_normalize(bounded(record->cc, sizeof record->cc).c_str(), list);
  if (!form_field_append(buffer, size, &at, "cc", list)) return 0;
  if (!form_field_append(buffer, size, &at, "subject", bounded(record->subject, sizeof record->subject).c_str()))
    return 0;
  if (!form_field_append(buffer, size, &at, "body", bounded(record->body, sizeof record->body).c_str())) return 0;
  // The retention the form carries is the record's weeks field.
  if (record->retention_weeks > 0) {
    char duration[16];
    std::snprintf(duration, sizeof duration, "%d", record->retention_weeks);
    // Zero or fewer weeks leave the field out; 4 weeks give "duration=4".
    if (!form_field_append(buffer, size, &at, "duration", duration)) return 0;
  }
  for (int32_t i = 0; i < record->attachment_count; i++) {
    const char* path = record->attachment_paths[i];
    // Several attachments repeat the same name, one pair per path in record order. An empty path
    // adds nothing and does not stop the loop.
    if (!form_field_append(buffer, size, &at, "attachment_file_path", bounded(path, sizeof record->attachment_paths[i]).c_str()))
      return 0;
  }
  // With recipient "ann", subject "Hi you" and nothing else set, the result is
  // "to=ann&subject=Hi+you". An entirely empty record gives an empty string and still returns 1.
  buffer[at] = '\0';
  return 1;
}
