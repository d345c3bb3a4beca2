// Bounded copy, byte arena, sleep, amount and address printers, help texts.
#include "bindings/gui_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/amount_text.h"
#include "core/units.h"  // UNITS_PER_TK

// The result depends on where the terminator lies within the first size bytes. For "abc", size 4
// copies all four bytes, while size 3 writes "ab" plus a terminator and reports the cut. The copy
// uses memcpy, so source and destination must not overlap.
int str_copy_bounded(char* destination, size_t size, const char* source) {
  if (!destination || size == 0) return STR_COPY_NO_ROOM;
  if (!source) source = "";
  // The scan stops after size bytes, so a very long source is not read to its end. A result equal
  // to size means that no terminator was found in that range.
  size_t length = strnlen(source, size);
  if (length < size) {
    memcpy(destination, source, length + 1);
    return STR_COPY_DONE;
  }
  // With size 1 this copies nothing and the text becomes empty.
  memcpy(destination, source, size - 1);
  destination[size - 1] = '\0';
  return STR_COPY_CUT;
}

// ---------------------------------------------------------------------------
// Arena

enum : size_t { ARENA_ALIGN = 8 };

// The arena is two heap blocks, the record and its data. If the second allocation fails the first
// is released, so a null result leaves nothing to free. The data is not zeroed.
ByteArena* arena_create(size_t capacity) {
  if (capacity == 0) return nullptr;
  ByteArena* arena = static_cast<ByteArena*>(malloc(sizeof(ByteArena)));
  if (!arena) return nullptr;
  arena->data = static_cast<uint8_t*>(malloc(capacity));
  if (!arena->data) {
    free(arena);
    return nullptr;
  }
  arena->capacity = capacity;
  arena->used = 0;
  return arena;
}

void* arena_alloc(ByteArena* arena, size_t count) {
  // The upper bound on count keeps the rounding below from wrapping: a count within 7 of SIZE_MAX
  // would otherwise turn into a tiny block.
  if (!arena || count == 0 || count > SIZE_MAX - (ARENA_ALIGN - 1)) return nullptr;
  // Adds 7 and clears the low three bits: 1 becomes 8, 8 stays 8, 9 becomes 16. As malloc's start
  // address is suitably aligned, offsets in steps of 8 keep the blocks aligned too.
  size_t rounded = (count + ARENA_ALIGN - 1) & ~(size_t)(ARENA_ALIGN - 1);
  // Since used stays at or below capacity, the subtraction cannot wrap, whereas used + rounded
  // could. The rounded size must fit: an arena of 12 bytes serves one block of 8 and then refuses
  // even a single byte.
  if (rounded > arena->capacity - arena->used) return nullptr;
  void* block = arena->data + arena->used;
  arena->used += rounded;
  return block;
}

// Blocks handed out earlier become invalid here although their memory stays allocated: the next
// arena_alloc starts at the same address again. The old bytes are not cleared.
void arena_reset(ByteArena* arena) {
  if (arena) arena->used = 0;
}

void arena_destroy(ByteArena* arena) {
  if (!arena) return;
  // The data goes first because its pointer is read from the record freed next.
  free(arena->data);
  free(arena);
}

// ---------------------------------------------------------------------------
// Sleep

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  struct timespec span;
  span.tv_sec = ms / 1000;
  // The remainder keeps tv_nsec below one billion, as nanosleep requires: 1500 ms becomes 1 second
  // and 500,000,000 nanoseconds.
  span.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&span, nullptr);
}

// ---------------------------------------------------------------------------
// Amounts

enum : size_t { GROUPED_TEXT_MAX = 31 };

// "%llu" of `whole` with a comma before every group of three digits from the
// right, limited to 31 characters.
static void format_grouped(uint64_t whole, char out[GROUPED_TEXT_MAX + 1]) {
  // The largest 64-bit value has 20 digits, and 26 characters once grouped, so neither this array
  // nor the 31-character limit cuts a number.
  char digits[32];
  snprintf(digits, sizeof digits, "%llu", (unsigned long long)whole);
  amount_text_group_digits(digits, out, GROUPED_TEXT_MAX);
}

void tk_format_units(char* buffer, size_t size, int64_t units) {
  if (!buffer || size == 0) return;
  // The sign is kept apart from the digits because -5 units have a whole part of 0, which could
  // not carry the minus by itself.
  const char* sign = units < 0 ? "-" : "";
  // The magnitude of INT64_MIN does not fit a signed value.
  uint64_t magnitude = units < 0 ? 0 - (uint64_t)units : (uint64_t)units;
  char whole[GROUPED_TEXT_MAX + 1];
  format_grouped(magnitude / UNITS_PER_TK, whole);
  // For 150,000,000 units the whole part is 1 and this remainder is 50,000,000, which ends up as
  // "1.5".
  uint64_t fraction = magnitude % UNITS_PER_TK;
  if (fraction == 0) {
    snprintf(buffer, size, "%s%s", sign, whole);
    return;
  }
  char digits[16];
  // The padding to eight digits holds the decimal place: 5 units must read "00000005", not "5".
  // The loop below then drops trailing zeros, and stops before the text is empty because the
  // fraction is not 0 here.
  snprintf(digits, sizeof digits, "%08llu", (unsigned long long)fraction);
  size_t length = strlen(digits);
  while (length > 0 && digits[length - 1] == '0') digits[--length] = '\0';
  snprintf(buffer, size, "%s%s.%s", sign, whole, digits);
}

// Kept a little below the int64_t limit of about 9.22e18, because converting a double outside the
// integer range is undefined. The next constant is the same bound as an integer.
static const double UNITS_SATURATION = 9e18;
static const int64_t UNITS_SATURATED_UNITS = 9000000000000000000LL;
static const char EN_DASH[] = "\xE2\x80\x93";

void tk_format_amount(char* buffer, size_t size, double tk) {
  if (!buffer || size == 0) return;
  // NaN has to be caught first: its comparisons are all false, so it would reach the last branch
  // and an undefined integer conversion.
  if (std::isnan(tk)) {
    str_copy_bounded(buffer, size, EN_DASH);
    return;
  }
  // The conversions below cut toward zero, so half a unit is added or subtracted first:
  // 0.000000025 TK is 2.5 units, becomes 3.0 and gives 3. An amount of -0.4 units becomes -0.9 and
  // gives 0, printed without a minus.
  double product = tk * (double)UNITS_PER_TK;
  int64_t units;
  if (product >= UNITS_SATURATION)
    units = UNITS_SATURATED_UNITS;
  else if (product <= -UNITS_SATURATION)
    units = -UNITS_SATURATED_UNITS;
  else if (product >= 0)
    units = (int64_t)(product + 0.5);
  else
    units = (int64_t)(product - 0.5);
  tk_format_units(buffer, size, units);
}

// ---------------------------------------------------------------------------
// Mailbox address

static const char* const CLASS_WORDS[] = {"bit", "byte", "kilo", "mega", "giga", "epic"};
// Bounds the index into CLASS_WORDS and has to match its number of entries.
enum : int32_t { CLASS_WORD_COUNT = 6 };

// Appends `piece` when the text stays at most size - 2 characters long.
static bool append_piece(char* buffer, size_t size, size_t* length, const char* piece) {
  size_t piece_length = strlen(piece);
  // Sizes below 2 are refused first, since size - 2 would wrap to a huge limit. At size 7 the
  // limit is 5 characters: "1.2.3" fits and a following "@mega" is refused.
  if (size < 2 || *length + piece_length > size - 2) return false;
  // The terminator is copied along, so the buffer is a complete text after each piece, even if the
  // next one is refused.
  memcpy(buffer + *length, piece, piece_length + 1);
  *length += piece_length;
  return true;
}

void byte_size_format(int64_t bytes, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // The unit is chosen before rounding, so 1,048,575 bytes still count as KiB and print "1024
  // KiB"; one byte more prints "1.0 MiB".
  if (bytes < 1024)
    std::snprintf(buffer, size, "%lld B", static_cast<long long>(bytes));
  else if (bytes <= 1048575)
    std::snprintf(buffer, size, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(buffer, size, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
}

void mailbox_address_format(uint32_t serial_number, int32_t class_index, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Leaves an empty text if even the first number does not fit.
  buffer[0] = '\0';
  size_t length = 0;
  uint32_t serial = serial_number & 0xFFFFFFu;
  // Finds the highest byte to print, so leading zero bytes are dropped while inner ones stay: 258
  // gives "1.2", 65536 gives "1.0.0" and 0 gives "0".
  int top = serial > 0xFFFF ? 2 : serial > 0xFF ? 1 : 0;
  for (int byte = top; byte >= 0; byte--) {
    char piece[8];
    snprintf(piece, sizeof piece, "%s%d", byte == top ? "" : ".", (int)((serial >> (8 * byte)) & 0xFF));
    // Stops at the first piece that does not fit; the shorter address written so far remains,
    // without a class word.
    if (!append_piece(buffer, size, &length, piece)) return;
  }
  if (class_index >= 0 && class_index < CLASS_WORD_COUNT) {
    char piece[8];
    snprintf(piece, sizeof piece, "@%s", CLASS_WORDS[class_index]);
    // The result is not needed: a class word that does not fit leaves the number part as it is.
    append_piece(buffer, size, &length, piece);
  }
}

// ---------------------------------------------------------------------------
// Help texts

// The middle paragraph is the warranty sentence, which is empty.
static const char ABOUT_TEXT[] =
    "Ombrix Desktop, Linux edition\n"
    "\n"
    "\n"
    "\n"
    "Made by the Ombrix developers.";

// Sections are parted by one blank line, and the first line of each is its heading. The tests
// split the text by this layout and compare the headings, so changes here must keep both in step.
static const char PRIVACY_TEXT[] =
    "No tracking\n"
    "Ombrix has no analytics, no advertising and no usage reports. The app does not count your clicks, "
    "does not record which screens you open and does not send crash reports on its own. Data leaves your "
    "computer only to deliver and receive your mail, to run your wallet and your directory record, or to "
    "check for updates.\n\n"
    "Your messages and files\n"
    "Every hop is encrypted: from your computer to the KALDU servers, and again from them to your "
    "recipient. This is not end-to-end encryption, because the servers take part in each hop. Messages "
    "and attachments are cut into stripes, and the stripes are stored on several servers, so no single "
    "server holds a whole message. A direct layer between sender and recipient, which would leave the "
    "servers out of the content entirely, is planned.\n\n"
    "Your directory (HYL) record\n"
    "Your public record holds only what you choose to publish: your first and last name, a short "
    "description, your inbox fee, your allow and block settings and your address. Every Ombrix app keeps "
    "a copy of the directory, so anything you publish can be read by every user. You can edit or clear "
    "your record at any time under Profile > Edit Profile; to have it deleted, ask through the Ombrix "
    "API. A server that you publish has a separate record of its own, with its address and port, which "
    "you withdraw in the Server Control Panel.\n\n"
    "What your Beacon server sees\n"
    "Your app keeps one request open at your Beacon for up to ten minutes at a time, so that new mail is "
    "announced at once. From these checks the owners of the Beacon learn when your app is online. From "
    "notifications they learn when a message for you arrives, who sent it and how large it is, and from "
    "your sends they learn when you send and to whom. A second, fallback Beacon may receive a "
    "notification for you when the first one cannot be reached, and then learns the same about that "
    "message.\n\n"
    "Servers that store stripes\n"
    "The mail servers that store the stripes of a message see encrypted pieces, their size, and when they "
    "are uploaded and downloaded. They are paid for the storage from your coins. They cannot read a "
    "message from the stripes they hold, and after the retention time you chose they delete them.\n\n"
    "Other connections\n"
    "The app checks for updates of itself and of the server components, and it may download the theme "
    "catalogue when you open the Themes section. When you host a server, the connectivity test asks a "
    "test service to reach your server from outside, which tells that service your public address and "
    "port.\n\n"
    "Your address\n"
    "An Ombrix address is pseudo-anonymous: it names a coin, not a person. It reveals who you are only "
    "when you publish your name in the directory, write it in your messages or tell people yourself. "
    "Anyone who learns your address can send you mail, subject to your inbox fee and your block list.";

const char* app_about_text() { return ABOUT_TEXT; }
const char* app_privacy_text() { return PRIVACY_TEXT; }
