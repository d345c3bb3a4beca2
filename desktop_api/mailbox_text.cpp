/*
 * Converts between mailbox serial numbers and their dotted text, and builds recipient lists on top
 * of those conversions. Reading goes through mailbox_address_serial, which takes either a plain
 * number or dotted groups; recipient_serials_text runs it over each comma-separated item. Writing
 * goes through mailbox_address_text, which recipient_list_text calls for the contacts of a stored
 * message. The writers empty the output before looking at their input, so an early return leaves
 * an empty string. No state is kept between calls.
 */
#include "desktop_api/mailbox_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/coin_status.h"
#include "core/mail_address.h"
#include "core/platform.h"
#include "mail/emails.h"

namespace {

// Line breaks are not blanks here, so "5\n" is not trimmed to "5" and is refused as an address.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text between the first and last non-blank characters.
std::string trimmed(const char* begin, const char* end) {
  while (begin < end && is_blank(*begin)) begin++;
  while (end > begin && is_blank(end[-1])) end--;
  return std::string(begin, end);
}

// One to four groups of 0..255 separated by single dots, nothing else.
bool groups_value(const std::string& text, uint32_t* value_out) {
  // Each group shifts the earlier ones up by eight bits: "1.2.3" gives 1, then 258, then 66051.
  uint64_t value = 0;
  int groups = 0;
  size_t i = 0;
  while (true) {
    if (i >= text.size() || !is_digit(text[i])) return false;  // empty group or trailing dot
    uint32_t group = 0;
    while (i < text.size() && is_digit(text[i])) {
      group = group * 10 + uint32_t(text[i] - '0');
      // Checking after each digit keeps a long run of digits from overflowing the group; leading
      // zeros still pass, so "007" is 7.
      if (group > 255) return false;
      i++;
    }
    if (++groups > 4) return false;
    value = (value << 8) | group;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    i++;
  }
  *value_out = value > MAILBOX_TEXT_MAX_SERIAL ? 0 : uint32_t(value);
  return value >= 1 && value <= MAILBOX_TEXT_MAX_SERIAL;
}

}  // namespace

void mailbox_address_text(char* out, size_t size, uint32_t serial_number, int klass) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (serial_number > MAILBOX_TEXT_MAX_SERIAL) return;
  char text[MAIL_ADDRESS_SIZE];
  // A failed format is not an error here; it falls through to the forms built below.
  if (serial_number != 0 && mail_address_format(serial_number, klass, text) == RESULT_SUCCESS) {
    str_copy_trunc(out, text, size);
    return;
  }
  // The forms the canonical formatter does not write: serial 0, or no class word.
  const char* word = coin_class_name(klass);
  const uint32_t s = serial_number;
  int n;
  if (s < 256) {
    n = snprintf(text, sizeof text, "%u", s);
  } else if (s < 65536) {
    // Serial 258 becomes "1.2", which groups_value reads back as 258.
    n = snprintf(text, sizeof text, "%u.%u", s >> 8, s & 0xff);
  } else {
    n = snprintf(text, sizeof text, "%u.%u.%u", s >> 16, (s >> 8) & 0xff, s & 0xff);
  }
  if (word != nullptr && n > 0) snprintf(text + n, sizeof text - size_t(n), "@%s", word);
  str_copy_trunc(out, text, size);
}

int mailbox_address_serial(const char* text, uint32_t* serial_out) {
  if (text == nullptr || serial_out == nullptr) return 0;
  const std::string t = trimmed(text, text + strlen(text));
  if (t.empty()) return 0;
  // Digits alone are one decimal number, not a group, so "256" is valid although "256@" fails the
  // group limit.
  if (t.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t value = 0;
    for (char c : t) {
      value = value * 10 + uint64_t(c - '0');
      // Tested inside the loop so that no length of digits can overflow the value.
      if (value > MAILBOX_TEXT_MAX_SERIAL) return 0;
    }
    if (value < 1) return 0;
    *serial_out = uint32_t(value);
    return 1;
  }
  const size_t at = t.find('@');
  if (at == 0) return 0;
  uint32_t value = 0;
  // Without an "@", at is npos and substr takes the whole text. Blanks just before an "@" are not
  // trimmed, so "5 @" fails.
  if (!groups_value(t.substr(0, at), &value)) return 0;
  *serial_out = value;
  return 1;
}

void recipient_serials_text(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (text == nullptr || text[0] == '\0') return;
  const std::string copy(text, strnlen(text, MAILBOX_TEXT_SPLIT_MAX));
  size_t used = 0;
  int written = 0;
  size_t start = 0;
  // After the last item start is one past the size, which ends the loop; a trailing comma yields
  // one more, empty item that is refused.
  while (start <= copy.size() && written < MAILBOX_TEXT_LIST_MAX) {
    size_t end = copy.find(',', start);
    if (end == std::string::npos) end = copy.size();
    const std::string item = copy.substr(start, end - start);
    // Advanced before the checks, so that skipping a bad item still moves on: "7,x,1.2" gives
    // "7,258".
    start = end + 1;
    uint32_t serial = 0;
    if (mailbox_address_serial(item.c_str(), &serial) != 1) continue;
    char piece[48];
    const char* separator = written == 0 ? "" : ",";
    const size_t at = item.find('@');
    int klass = -1;
    if (at != std::string::npos) {
      const std::string word = trimmed(item.c_str() + at + 1, item.c_str() + item.size());
      // An unknown class word drops only the class; the serial is still written.
      if (word.size() < 1 || word.size() > 15 || !coin_class_parse(word.c_str(), &klass)) klass = -1;
    }
    if (klass >= 0) {
      snprintf(piece, sizeof piece, "%s%u:%d", separator, serial, klass);
    } else {
      snprintf(piece, sizeof piece, "%s%u", separator, serial);
    }
    const size_t length = strlen(piece);
    // The extra byte is the terminator. Stopping here leaves the output ending in a whole item,
    // never a cut number.
    if (used + length + 1 > size) break;
    memcpy(out + used, piece, length + 1);
    used += length;
    written++;
  }
}

void recipient_list_text(char* out, size_t size, const EmailRecord* message, int kind) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (message == nullptr) return;
  const int count = message->contact_count < MAILBOX_TEXT_LIST_MAX ? message->contact_count : MAILBOX_TEXT_LIST_MAX;
  int shown = 0;
  int more = 0;
  for (int i = 0; i < count; i++) {
    const EmailContactEntry& c = message->contacts[i];
    if (c.user_type != kind) continue;
    // With five recipients of the kind, two are written and more reaches 3, giving ", +3 more".
    if (shown == 2) {
      more++;
      continue;
    }
    char address[MAIL_ADDRESS_SIZE];
    mailbox_address_text(address, sizeof address, c.serial_number, c.denomination);
    const size_t used = strlen(out);
    const size_t need = (shown > 0 ? 2 : 0) + strlen(address);
    if (used + need + 1 <= size) snprintf(out + used, size - used, "%s%s", shown > 0 ? ", " : "", address);
    shown++;
  }
  if (more > 0) {
    const size_t used = strlen(out);
    char tail[32];
    snprintf(tail, sizeof tail, ", +%d more", more);
    // The tail is added whole or left out, so a cut count is never shown.
    if (used + strlen(tail) + 1 <= size) memcpy(out + used, tail, strlen(tail) + 1);
  }
}

void recipient_list_to(char* out, size_t size, const EmailRecord* message) {
  recipient_list_text(out, size, message, MAILBOX_LIST_TO);
}

void recipient_list_cc(char* out, size_t size, const EmailRecord* message) {
  recipient_list_text(out, size, message, MAILBOX_LIST_CC);
}
