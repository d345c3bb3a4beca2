// Contact names, recipients lines and the not-downloaded message details.
#include "gui/view_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/mail_address.h"
#include "gui/app_state.h"
#include "gui/view_model.h"

namespace {

// The entry buffer in recipients_display is one byte larger for the terminator, and the memcpy
// there relies on the length being cut to this first.
constexpr size_t kEntryMax = 63;  // bytes of one address-list entry

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the longest prefix of text[0, length) that holds whole
// characters only (a character cut off by `length` is dropped). Looks at
// the given bytes only.
size_t utf8_whole_prefix(const char* text, size_t length) {
  // Walks back over at most four continuation bytes, then compares the size the byte before them
  // announces with the bytes at hand. For "abc" plus the first two bytes of a three-byte
  // character, length is 5, lead ends at 4, need is 3 and only 2 bytes are there, so 3 is
  // returned.
  size_t lead = length;
  int continuation = 0;
  while (lead > 0 && continuation < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    lead--;
    continuation++;
  }
  // With no lead byte to judge by, the length stays as given.
  if (lead == 0) return length;
  unsigned char first = static_cast<unsigned char>(text[lead - 1]);
  size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  return length - (lead - 1) < need ? lead - 1 : length;
}

}  // namespace

const char* contact_display_name(const AppState* state, const char* address) {
  if (!state || !address) return "";
  uint32_t serial = 0;
  uint8_t denomination = 0;
  if (mail_address_parse_quiet(address, &serial, &denomination) != RESULT_SUCCESS) return "";
  const ContactIndexEntry* entry = contacts_index_find(state, serial, denomination);
  if (entry && entry->display_name[0] != '\0') return entry->display_name;
  int32_t count = state->contact_count < 0 ? 0 : state->contact_count > APP_CONTACT_ROWS ? APP_CONTACT_ROWS
                                                                                        : state->contact_count;
  for (int32_t i = 0; i < count; i++) {
    const ContactRow& row = state->contacts[i];
    // Widening to 64 bits turns a negative row number into a value above any 32-bit serial, so it
    // cannot match.
    if (static_cast<uint64_t>(row.serial_number) != serial || row.denomination != denomination) continue;
    if (row.first_name[0] == '\0' && row.last_name[0] == '\0') continue;
    return row.display_name;
  }
  return "";
}

void recipients_display(const AppState* state, const char* list, char out[RECIPIENTS_DISPLAY_SIZE]) {
  if (!out) return;
  out[0] = '\0';
  if (!list) return;
  size_t used = 0;
  const char* cursor = list;
  while (*cursor != '\0') {
    const char* end = std::strchr(cursor, ',');
    if (!end) end = cursor + std::strlen(cursor);
    const char* start = cursor;
    cursor = *end == ',' ? end + 1 : end;
    while (start < end && is_blank(*start)) start++;
    size_t length = static_cast<size_t>(end - start);
    if (length > kEntryMax) length = utf8_whole_prefix(start, kEntryMax);
    char entry[kEntryMax + 1];
    std::memcpy(entry, start, length);
    while (length > 0 && is_blank(entry[length - 1])) length--;
    entry[length] = '\0';
    if (length == 0) continue;

    const char* name = contact_display_name(state, entry);
    // Twice the line size, so a piece that snprintf had to cut is 255 bytes long and fails the
    // 127-byte test below instead of being written in part.
    char piece[RECIPIENTS_DISPLAY_SIZE * 2];
    if (name[0] != '\0')
      std::snprintf(piece, sizeof piece, "%s%s <%s>", used ? ", " : "", name, entry);
    else
      std::snprintf(piece, sizeof piece, "%s%s", used ? ", " : "", entry);
    size_t piece_length = std::strlen(piece);
    // Ends the whole list, so a later, shorter entry is not tried. With 100 bytes used, a piece of
    // 27 still fits and one of 28 stops here.
    if (used + piece_length > RECIPIENTS_DISPLAY_SIZE - 1) break;
    std::memcpy(out + used, piece, piece_length + 1);
    used += piece_length;
  }
}

void detail_line_add(ViewModel* view, const char* label, const char* format, ...) {
  if (!view || !label || !format) return;
  if (view->detail_count < 0 || view->detail_count >= VIEW_DETAIL_ROWS) return;
  char* value = view->detail_values[view->detail_count];
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(value, VIEW_DETAIL_VALUE_SIZE, format, args);
  va_end(args);
  if (written < 0) value[0] = '\0';
  // vsnprintf returns the length the full text needs, so a result at or above the size means the
  // value was cut, possibly inside a character.
  if (written >= VIEW_DETAIL_VALUE_SIZE) value[utf8_whole_prefix(value, VIEW_DETAIL_VALUE_SIZE - 1)] = '\0';
  view->detail_labels[view->detail_count] = label;
  view->detail_count++;
}
