/*
 * Turns typed recipient text into mailbox numbers and classes. One text is tried in turn as a
 * stored contact's address, as the serial number of a stored contact and as an address that can be
 * parsed. The list parser sends each trimmed token through that resolver and has its own fallback
 * for all-digit tokens. Parsing leaves duplicates in, so a caller that wants one entry per mailbox
 * runs the unique pass over the filled array afterwards. Nothing is kept between calls; results go
 * to the caller's buffers.
 */
#include "mail/recipient_list.h"

#include <cstring>
#include <string>

#include "core/coin_status.h"
#include "core/log.h"
#include "core/mail_address.h"
#include "core/platform.h"

namespace {

constexpr uint8_t kBareNumberClass = 1;  // byte

// The value of an all-digit text that names a mailbox serial number
// (1 to 16,777,215), else 0.
uint32_t bare_serial(const char* text) {
  if (!text || !text[0]) return 0;
  uint64_t value = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    // Testing after every digit keeps the next multiplication from overflowing, so twenty nines
    // give 0 instead of wrapping round to a valid number. Leading zeros are accepted: "007" gives
    // 7.
    if (value > MAIL_ADDRESS_MAX_SERIAL) return 0;
  }
  return static_cast<uint32_t>(value);
}

void set_beacons(ContactRecord* record) {
  record->beacon = CONTACT_BEACON_PRIMARY;
  record->secondary_beacon = CONTACT_BEACON_SECONDARY;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

CoreResult recipient_resolve_contact(const char* text, ContactRecord* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  if (!text) return RESULT_NOT_FOUND;
  if (contact_get_by_address(text, out) == RESULT_SUCCESS) {
    set_beacons(out);
    return RESULT_SUCCESS;
  }
  memset(out, 0, sizeof *out);
  uint32_t serial = bare_serial(text);
  if (serial != 0) {
    if (contact_get(serial, out) == RESULT_SUCCESS) {
      set_beacons(out);
      return RESULT_SUCCESS;
    }
    memset(out, 0, sizeof *out);
  }
  // An all-digit text that no contact has, such as "77", ends here as not found;
  // recipient_list_parse has its own fallback for it.
  if (!strchr(text, '.') && !strchr(text, '@')) return RESULT_NOT_FOUND;
  if (text[0] == '@') return RESULT_NOT_FOUND;
  uint8_t denomination = 0;
  if (mail_address_parse(text, &serial, &denomination, nullptr) != RESULT_SUCCESS) return RESULT_NOT_FOUND;
  if (contact_get(serial, out) != RESULT_SUCCESS) memset(out, 0, sizeof *out);
  // The parsed serial number and class override those of the stored contact, while its names and
  // any stored address stay.
  out->serial_number = serial;
  out->custom_sn = serial;
  out->denomination = static_cast<int8_t>(denomination);
  str_copy_trunc(out->class_name, coin_class_name(denomination), sizeof out->class_name);
  if (!out->auto_address[0]) mail_address_format(serial, denomination, out->auto_address);
  set_beacons(out);
  return RESULT_SUCCESS;
}

CoreResult recipient_resolve_contact_checked(const char* text, ContactRecord* out) {
  if (!text || !out || !text[0]) return RESULT_INVALID_PARAM;
  return recipient_resolve_contact(text, out);
}

int recipient_list_parse(const char* list, int kind, RecipientEntry* entries, int capacity) {
  if (!list || !entries || capacity <= 0) return 0;
  std::string copy(list, strnlen(list, RECIPIENT_LIST_MAX_LENGTH));
  int filled = 0;
  size_t pos = 0;
  while (pos <= copy.size() && filled < capacity) {
    size_t end = copy.find_first_of(",;", pos);
    if (end == std::string::npos) end = copy.size();
    size_t start = pos;
    size_t stop = end;
    while (start < stop && is_blank(copy[start])) start++;
    while (stop > start && is_blank(copy[stop - 1])) stop--;
    // Moves past the separator before the blank test, so an empty token still advances. For the
    // last token this gives size + 1, which ends the loop.
    pos = end + 1;
    if (start == stop) continue;
    std::string token = copy.substr(start, stop - start);

    RecipientEntry& entry = entries[filled];
    memset(&entry, 0, sizeof entry);
    ContactRecord contact;
    if (recipient_resolve_contact(token.c_str(), &contact) == RESULT_SUCCESS) {
      entry.serial_number = contact.serial_number;
      entry.denomination = static_cast<uint8_t>(contact.denomination);
      entry.kind = static_cast<uint8_t>(kind);
      entry.beacon_pair = RECIPIENT_BEACON_PAIR;
      str_copy_trunc(entry.text, contact.auto_address[0] ? contact.auto_address : token.c_str(), sizeof entry.text);
      filled++;
      continue;
    }
    // A token that failed to resolve has left filled unchanged, so either this fallback uses the
    // same slot or the next token does.
    uint32_t serial = bare_serial(token.c_str());
    if (serial == 0) {
      log_warn(LOG_CMD, "Ombrix: cannot resolve a recipient token");
      continue;
    }
    entry.serial_number = serial;
    entry.denomination = kBareNumberClass;
    entry.kind = static_cast<uint8_t>(kind);
    entry.beacon_pair = RECIPIENT_BEACON_PAIR;
    str_copy_trunc(entry.text, token.c_str(), sizeof entry.text);
    filled++;
  }
  return filled;
}

int recipient_entries_unique(RecipientEntry* entries, int count) {
  if (!entries || count <= 0) return 0;
  int kept = 0;
  for (int i = 0; i < count; i++) {
    bool seen = false;
    // The entries before kept are already distinct, so comparing with them is enough. Since kept
    // is at most i, compacting in place overwrites no entry still to be read.
    for (int j = 0; j < kept && !seen; j++)
      seen = entries[j].serial_number == entries[i].serial_number && entries[j].denomination == entries[i].denomination;
    if (seen) continue;
    if (kept != i) entries[kept] = entries[i];
    kept++;
  }
  return kept;
}
