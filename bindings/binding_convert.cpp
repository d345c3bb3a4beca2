// Time labels, folder maps, unique download paths and transaction lines.
#include "bindings/binding_convert.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bindings/gui_helpers.h"

// ---------------------------------------------------------------------------
// Time labels

enum : int64_t {
  // This is two days less one second. A message from the previous calendar day is normally under
  // 48 hours old, so the limit matters when a clock change makes the two days longer; such a
  // message gets its weekday name instead.
  YESTERDAY_SPAN_MAX = 172799,  // seconds
  // Seven days less one second: an age of 604,799 gives the weekday name, 604,800 gives month and
  // day.
  WEEKDAY_SPAN_MAX = 604799,
};

// Indexed by tm_wday, which counts from Sunday as 0, so the order is fixed.
static const char* const WEEKDAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
static const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The buffer is emptied first, so each early return after that leaves "". The branches run from
// the narrowest label to the widest, and their order matters: a message from today also passes the
// weekday test.
void msg_time_label_format(int64_t time, int64_t now, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  if (time <= 0) return;
  time_t at = (time_t)time;
  time_t seen = (time_t)now;
  struct tm message_tm;
  struct tm now_tm;
  if (!localtime_r(&at, &message_tm) || !localtime_r(&seen, &now_tm)) return;
  bool same_year = message_tm.tm_year == now_tm.tm_year;
  int64_t age;
  if (__builtin_sub_overflow(now, time, &age)) age = INT64_MIN;  // far in the future: month and day
  // This compares calendar days and not ages, so a time later today still shows as a clock time.
  if (same_year && message_tm.tm_yday == now_tm.tm_yday) {
    // The day number restarts at new year, so 31 December seen on 1 January is not "Yesterday" but
    // falls through to the weekday name.
    snprintf(buffer, size, "%02d:%02d", message_tm.tm_hour, message_tm.tm_min);
  } else if (same_year && message_tm.tm_yday == now_tm.tm_yday - 1 && age <= YESTERDAY_SPAN_MAX) {
    str_copy_bounded(buffer, size, "Yesterday");
  } else if (age >= 0 && age <= WEEKDAY_SPAN_MAX) {
    str_copy_bounded(buffer, size, WEEKDAY_NAMES[message_tm.tm_wday]);
  } else {
    // Besides old messages this takes those from a later day, whose age is negative.
    snprintf(buffer, size, "%s %d", MONTH_NAMES[message_tm.tm_mon], message_tm.tm_mday);
  }
}

// ---------------------------------------------------------------------------
// Folder numberings

static const int32_t GUI_TO_CORE[GUI_FOLDER_COUNT] = {CORE_FOLDER_INBOX,  CORE_FOLDER_STARRED, CORE_FOLDER_SENT,
                                                      CORE_FOLDER_DRAFTS, CORE_FOLDER_ARCHIVE, CORE_FOLDER_TRASH};
// Indexed by core code and the inverse of GUI_TO_CORE: Starred is core code 4, and entry 4 here is
// GUI_FOLDER_STARRED. A change to one table needs the matching change in the other, or folders no
// longer survive the round trip.
static const int32_t CORE_TO_GUI[GUI_FOLDER_COUNT] = {GUI_FOLDER_INBOX, GUI_FOLDER_SENT,    GUI_FOLDER_DRAFTS,
                                                      GUI_FOLDER_TRASH, GUI_FOLDER_STARRED, GUI_FOLDER_ARCHIVE};
static const char* const GUI_FOLDER_NAMES[GUI_FOLDER_COUNT] = {"Inbox",  "Starred", "Sent",
                                                               "Drafts", "Archive", "Trash"};

int32_t gui_folder_to_core(int32_t gui_folder) {
  if (gui_folder < 0 || gui_folder >= GUI_FOLDER_COUNT) return CORE_FOLDER_INBOX;
  return GUI_TO_CORE[gui_folder];
}

int32_t gui_folder_from_core(int32_t core_folder) {
  if (core_folder < 0 || core_folder >= GUI_FOLDER_COUNT) return GUI_FOLDER_INBOX;
  return CORE_TO_GUI[core_folder];
}

const char* gui_folder_name(int32_t gui_folder) {
  if (gui_folder < 0 || gui_folder >= GUI_FOLDER_COUNT) return "";
  return GUI_FOLDER_NAMES[gui_folder];
}

// ---------------------------------------------------------------------------
// Download paths

enum : size_t {
  DOWNLOAD_STEM_MAX = 255,
  DOWNLOAD_EXTENSION_MAX = 63,  // the dot included
  DOWNLOAD_NAME_SIZE = 256,
};

static bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last non-empty component of `name` split on "/" and "\", or
// "attachment" when that is empty, ".", ".." or holds a control character.
static void reduce_name(const char* name, char out[DOWNLOAD_NAME_SIZE]) {
  const char* begin = nullptr;
  size_t length = 0;
  if (name) {
    const char* end = name + strlen(name);
    while (end > name && is_separator(end[-1])) end--;
    // For "a/b/" `end` has stepped back over the last slash, and `begin` then walks back to just
    // after the first one, leaving "b" with length 1.
    begin = end;
    while (begin > name && !is_separator(begin[-1])) begin--;
    length = (size_t)(end - begin);
  }
  // "." and ".." would name a folder instead of a file; longer names starting with a dot, such as
  // ".profile", pass.
  bool usable = length > 0 && !(length == 1 && begin[0] == '.') && !(length == 2 && begin[0] == '.' && begin[1] == '.');
  for (size_t i = 0; usable && i < length; i++) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // count as control characters, which would reject UTF-8 names.
    unsigned char c = (unsigned char)begin[i];
    if (c < 0x20 || c == 0x7F) usable = false;
  }
  if (!usable) {
    str_copy_bounded(out, DOWNLOAD_NAME_SIZE, DOWNLOAD_DEFAULT_NAME);
    return;
  }
  if (length > DOWNLOAD_NAME_SIZE - 1) length = DOWNLOAD_NAME_SIZE - 1;
  memcpy(out, begin, length);
  out[length] = '\0';
}

// Splits at the last dot when it is not the first character and the
// extension (dot included) has at most 63 characters.
static void split_extension(const char* name, char stem[DOWNLOAD_STEM_MAX + 1],
                            char extension[DOWNLOAD_EXTENSION_MAX + 1]) {
  const char* dot = strrchr(name, '.');
  extension[0] = '\0';
  size_t stem_length = strlen(name);
  // A leading dot starts no extension, so a taken ".profile" becomes ".profile (2)". An extension
  // that is too long stays in the stem, so no character is lost when the two are joined again.
  if (dot && dot != name && strlen(dot) <= DOWNLOAD_EXTENSION_MAX) {
    memcpy(extension, dot, strlen(dot) + 1);
    stem_length = (size_t)(dot - name);
  }
  if (stem_length > DOWNLOAD_STEM_MAX) stem_length = DOWNLOAD_STEM_MAX;
  memcpy(stem, name, stem_length);
  stem[stem_length] = '\0';
}

// Any entry counts as taken, a dangling symbolic link included.
static bool path_taken(const char* path) {
  // lstat looks at the link itself, where stat would report a dangling link as missing. Any
  // failure, such as a missing folder, reads as not taken.
  struct stat info;
  return lstat(path, &info) == 0;
}

void download_path_make_unique(const char* folder, const char* file_name, char* path, size_t size) {
  if (!path || size == 0) return;
  path[0] = '\0';
  char name[DOWNLOAD_NAME_SIZE];
  char stem[DOWNLOAD_STEM_MAX + 1];
  char extension[DOWNLOAD_EXTENSION_MAX + 1];
  reduce_name(file_name, name);
  split_extension(name, stem, extension);
  if (!folder) folder = "";
  // With an empty folder a slash would turn the bare name into a path at the root.
  const char* separator = folder[0] ? "/" : "";
  for (int number = 1; number <= DOWNLOAD_NAME_NUMBER_MAX; number++) {
    int length;
    if (number == 1)
      length = snprintf(path, size, "%s%s%s%s", folder, separator, stem, extension);
    else
      length = snprintf(path, size, "%s%s%s (%d)%s", folder, separator, stem, number, extension);
    // A cut path names another file, maybe in another folder: give none.
    if (length < 0 || (size_t)length >= size) break;
    // The free candidate is already in `path`, so returning here hands it over.
    if (!path_taken(path)) return;
  }
  // Reached when the numbers run out or a candidate did not fit; it clears the last text tried so
  // the caller cannot mistake it for a free path.
  path[0] = '\0';
}

// ---------------------------------------------------------------------------
// Transaction list lines

enum : size_t {
  TRANSACTION_FIELD_COUNT = 8,
  TRANSACTION_FIELD_SIZE = 256,
};

// Positions of the columns in a line, used as indexes into the parsed fields.
enum {
  FIELD_SYMBOL = 0,
  FIELD_TASK_ID = 1,
  FIELD_DATE = 2,
  FIELD_DESCRIPTION = 3,
  FIELD_DEPOSIT = 4,
  FIELD_WITHDRAW = 5,
  FIELD_MEMO = 6,
  FIELD_BALANCE = 7,
};

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_trailing_space(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// Keeps at most 255 characters; further ones are read and dropped.
static void field_put(char* field, size_t* length, char c) {
  // The last byte stays free for the terminator that field_trim writes. The caller moves on even
  // when a character is dropped, so the next field is still found.
  if (*length < TRANSACTION_FIELD_SIZE - 1) field[(*length)++] = c;
}

static void field_trim(char* field, size_t length) {
  while (length > 0 && is_trailing_space(field[length - 1])) length--;
  field[length] = '\0';
  size_t start = 0;
  while (start < length && is_blank(field[start])) start++;
  // The extra byte moves the terminator along with the text.
  if (start > 0) memmove(field, field + start, length - start + 1);
}

// Reads one field at *cursor into `field` and consumes the comma that ends it.
static void read_field(const char** cursor, char field[TRANSACTION_FIELD_SIZE]) {
  const char* p = *cursor;
  size_t length = 0;
  // A quote opens a quoted field only as its first character. Inside, commas are plain text and a
  // doubled quote stands for one; an unclosed quote runs to the end of the line.
  if (*p == '"') {
    p++;
    while (*p) {
      if (*p == '"') {
        if (p[1] == '"') {
          field_put(field, &length, '"');
          p += 2;
          continue;
        }
        p++;
        break;  // the rest up to the comma is unquoted
      }
      field_put(field, &length, *p++);
    }
  }
  while (*p && *p != ',') field_put(field, &length, *p++);
  // At the end of the line the cursor stays on the terminator, so further reads give empty fields
  // and a short line needs no special case.
  if (*p == ',') p++;
  field_trim(field, length);
  *cursor = p;
}

// strtod takes the leading number and ignores the rest: "4abc" gives 4 and "x" gives 0.
static double amount_read(const char* text) { return text[0] ? strtod(text, nullptr) : 0.0; }

int transaction_csv_row_read(const char* line, const WalletRow* wallet, TransactionRow* row) {
  while (is_blank(*line)) line++;
  if (*line == '\0') return 0;
  char fields[TRANSACTION_FIELD_COUNT][TRANSACTION_FIELD_SIZE];
  const char* cursor = line;
  for (size_t i = 0; i < TRANSACTION_FIELD_COUNT; i++) read_field(&cursor, fields[i]);

  // The comparison comes after unquoting and trimming, so a quoted header is recognised too.
  if (strcmp(fields[FIELD_SYMBOL], TRANSACTION_HEADER_SYMBOL) == 0 &&
      strcmp(fields[FIELD_TASK_ID], TRANSACTION_HEADER_TASK_ID) == 0)
    return 0;
  // This also drops a line holding just a line break, which the blank check above lets through. It
  // must stay ahead of the clearing of `row`, since a rejected line leaves the row untouched.
  if (fields[FIELD_DATE][0] == '\0' && fields[FIELD_DESCRIPTION][0] == '\0') return 0;

  *row = TransactionRow{};
  if (wallet) {
    str_copy_bounded(row->wallet_name, sizeof row->wallet_name, wallet->name);
    str_copy_bounded(row->wallet_path, sizeof row->wallet_path, wallet->path);
  }
  str_copy_bounded(row->symbol, sizeof row->symbol, fields[FIELD_SYMBOL]);
  str_copy_bounded(row->task_id, sizeof row->task_id, fields[FIELD_TASK_ID]);
  str_copy_bounded(row->date, sizeof row->date, fields[FIELD_DATE]);
  const char* description = fields[FIELD_DESCRIPTION][0] ? fields[FIELD_DESCRIPTION] : TRANSACTION_DEFAULT_DESCRIPTION;
  str_copy_bounded(row->description, sizeof row->description, description);
  row->deposit = amount_read(fields[FIELD_DEPOSIT]);
  row->withdraw = amount_read(fields[FIELD_WITHDRAW]);
  str_copy_bounded(row->memo, sizeof row->memo, fields[FIELD_MEMO]);
  row->balance = amount_read(fields[FIELD_BALANCE]);
  row->time = transaction_date_key(row->date);
  return 1;
}

int wallet_transaction_row_parse(const char* line, const WalletRow* wallet, TransactionRow* row) {
  if (!line || !row) return 0;
  return transaction_csv_row_read(line, wallet, row);
}

enum : int { HOURS_HALF_DAY = 12 };

int64_t transaction_date_key(const char* date) {
  if (!date) return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  char marker[3] = "";
  // Five conversions are enough, as the AM/PM marker is optional; without it the hour is taken as
  // written, so 17:05 stays 17:05.
  int read = sscanf(date, "%d/%d/%d, %d:%d %2s", &month, &day, &year, &hour, &minute, marker);
  if (read >= 5) {
    // 1 PM becomes 13 while 12 PM stays 12; 12 AM becomes 0.
    if ((marker[0] == 'P' || marker[0] == 'p') && hour < HOURS_HALF_DAY) hour += HOURS_HALF_DAY;
    if ((marker[0] == 'A' || marker[0] == 'a') && hour == HOURS_HALF_DAY) hour = 0;
  } else {
    // The failed first attempt may have stored a number already: "2024-03-04" puts 2024 into
    // `month`.
    year = month = day = hour = minute = 0;
    read = sscanf(date, "%d-%d-%d %d:%d", &year, &month, &day, &hour, &minute);
    if (read < 3) return 0;
    if (read < 4) hour = 0;
    if (read < 5) minute = 0;
  }
  // Months stay below 13, days below 32 and minutes of the day below 1440, so a larger unit
  // outweighs the smaller ones. "2024-03-04 09:07" gives (26315 * 32 + 4) * 1440 + 547 =
  // 1,212,601,507. The cast keeps a large year from overflowing int.
  return (((int64_t)year * 13 + month) * 32 + day) * 1440 + (int64_t)hour * 60 + minute;
}
