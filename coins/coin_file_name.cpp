/*
 * Builds coin file names from an amount, a count, a serial number and a tag, and reads serial
 * numbers and tags back out of names. Formatting runs from the amount text through tag cleaning to
 * a single snprintf, and an output that does not fit is emptied rather than left cut short.
 * Reading accepts two shapes: the one written here, with "#" before the serial number and quotes
 * around the tag, and an older dotted one. The functions share no mutable state and never touch
 * the disk.
 */
#include "coins/coin_file_name.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/coin_status.h"

namespace {

// Characters a tag may not carry into a file name.
const char kTagForbidden[] = "\\/:%*?\"'<>|";

// snprintf returns the length it wanted to write, without the terminator, so a result equal to
// size already means truncation.
bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

CoreResult fail_empty(char* out, size_t size) {
  if (size > 0) out[0] = '\0';
  return RESULT_ERROR;
}

// Reads decimal digits at p into *value; false when there are none or the
// number does not fit 32 bits. *end gets the first character after them.
bool parse_u32(const char* p, uint32_t* value, const char** end) {
  uint64_t v = 0;
  const char* q = p;
  while (isdigit(static_cast<unsigned char>(*q))) {
    v = v * 10 + static_cast<uint64_t>(*q - '0');
    // Checked after every digit, so v stays far below the 64-bit limit however long the digit run
    // is.
    if (v > UINT32_MAX) return false;
    ++q;
  }
  if (q == p) return false;
  *value = static_cast<uint32_t>(v);
  *end = q;
  return true;
}

// Copies at most COIN_FILE_TAG_MAX characters of [begin, end) into out.
void copy_tag(const char* begin, const char* end, char out[COIN_FILE_TAG_MAX + 1]) {
  // Needs end >= begin; a negative difference would turn into a huge size and be clamped to a
  // full-length copy.
  size_t n = static_cast<size_t>(end - begin);
  if (n > COIN_FILE_TAG_MAX) n = COIN_FILE_TAG_MAX;
  memcpy(out, begin, n);
  out[n] = '\0';
}

// The tag of a dotted name; false when the name does not begin with a
// number followed by ".".
bool legacy_tag(const char* name, char out[COIN_FILE_TAG_MAX + 1]) {
  out[0] = '\0';
  const char* p = name;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p != '.') return false;
  ++p;
  if (strncmp(p, "Tavisk.", 7) == 0) p += 7;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  // A dotted name without this further "." still counts as a valid name, with an empty tag.
  if (*p != '.') return true;
  ++p;
  // Starting at the dot before p guarantees a match. For "1.Tavisk.123.abc.bin" the last dot
  // follows "abc", which becomes the tag; for "1.Tavisk.123.bin" it is the dot at p - 1, so the
  // tag stays empty.
  const char* last = strrchr(p - 1, '.');
  if (last > p - 1) copy_tag(p, last, out);
  return true;
}

}  // namespace

CoreResult coin_file_amount_text(char* out, size_t size, uint64_t value_units) {
  if (out == nullptr || size == 0) return RESULT_INVALID_PARAM;
  unsigned long long whole = value_units / UNITS_PER_TK;
  unsigned long long fraction = value_units % UNITS_PER_TK;
  char whole_text[40];
  int n;
  if (whole < 1000ull)
    n = snprintf(whole_text, sizeof whole_text, "%llu", whole);
  else if (whole < 1000000ull)
    n = snprintf(whole_text, sizeof whole_text, "%llu,%03llu", whole / 1000, whole % 1000);
  else if (whole < 1000000000ull)
    n = snprintf(whole_text, sizeof whole_text, "%llu,%03llu,%03llu", whole / 1000000, (whole / 1000) % 1000,
                 whole % 1000);
  else
    n = snprintf(whole_text, sizeof whole_text, "%llu,%03llu,%03llu,%03llu", whole / 1000000000,
                 (whole / 1000000) % 1000, (whole / 1000) % 1000, whole % 1000);
  if (!fits(n, sizeof whole_text)) return fail_empty(out, size);
  if (fraction == 0) {
    if (!fits(snprintf(out, size, "%s", whole_text), size)) return fail_empty(out, size);
    return RESULT_SUCCESS;
  }
  char digits[24];  // room for any 64-bit value, though the fraction has 8 digits
  // Zero padding keeps the place value before trailing zeros are dropped: a fraction of 250000
  // becomes "00250000", then "0025".
  snprintf(digits, sizeof digits, "%08llu", fraction);
  size_t length = strlen(digits);
  while (length > 0 && digits[length - 1] == '0') digits[--length] = '\0';
  char fraction_text[32];
  // More than four digits are split by a hyphen: 12345 gives "0001-2345".
  if (length > 4)
    snprintf(fraction_text, sizeof fraction_text, "%.4s-%s", digits, digits + 4);
  else
    snprintf(fraction_text, sizeof fraction_text, "%s", digits);
  if (!fits(snprintf(out, size, "%s.%s", whole_text, fraction_text), size)) return fail_empty(out, size);
  return RESULT_SUCCESS;
}

CoreResult coin_file_name_format(char* out, size_t size, uint64_t value_units, uint32_t count, uint32_t serial_number,
                                 const char* tag) {
  if (out == nullptr) return RESULT_INVALID_PARAM;
  if (size == 0) return RESULT_ERROR;
  char amount[64];
  if (coin_file_amount_text(amount, sizeof amount, value_units) != RESULT_SUCCESS) return fail_empty(out, size);
  char clean[COIN_FILE_TAG_LIMIT + 1] = "";
  if (tag != nullptr) {
    // The tag is cut to the limit before cleaning, so removed characters still count towards it. A
    // tag with nothing left is treated as no tag.
    snprintf(clean, sizeof clean, "%s", tag);
    coin_file_tag_sanitize(clean, COIN_FILE_TAG_LIMIT);
  }
  int n;
  // Only a count of 1 puts the serial number in the name. The quotes can delimit the tag because
  // cleaning strips both quote characters from it.
  if (clean[0] != '\0')
    n = count == 1
            ? snprintf(out, size, "%s" COIN_FILE_NAME_WORD " #%u %c%s%c" COIN_FILE_EXTENSION, amount, serial_number,
                       '\'', clean, '\'')
            : snprintf(out, size, "%s" COIN_FILE_NAME_WORD " %c%s%c" COIN_FILE_EXTENSION, amount, '\'', clean, '\'');
  else
    n = count == 1 ? snprintf(out, size, "%s" COIN_FILE_NAME_WORD " #%u" COIN_FILE_EXTENSION, amount, serial_number)
                   : snprintf(out, size, "%s" COIN_FILE_NAME_WORD COIN_FILE_EXTENSION, amount);
  if (!fits(n, size)) return fail_empty(out, size);
  return RESULT_SUCCESS;
}

CoreResult coin_file_name_for_coin(char* out, size_t size, int denomination, uint32_t serial_number, const char* tag) {
  return coin_file_name_format(out, size, denom_units(denomination), 1, serial_number, tag);
}

// Filters in place, which works because kept never passes i. Text beyond limit is dropped, and a
// tag that long needs room for limit + 1 characters.
void coin_file_tag_sanitize(char* tag, size_t limit) {
  if (tag == nullptr) return;
  if (limit == 0) limit = COIN_FILE_TAG_LIMIT;
  size_t kept = 0;
  for (size_t i = 0; i < limit && tag[i] != '\0'; ++i)
    if (strchr(kTagForbidden, tag[i]) == nullptr) tag[kept++] = tag[i];
  tag[kept] = '\0';
}

CoreResult coin_file_name_parse_sn(const char* name, uint32_t* serial_out) {
  if (name == nullptr || serial_out == nullptr) return RESULT_INVALID_PARAM;
  // A "#" followed by no digits, zero or a number too large is skipped and the next one tried.
  for (const char* hash = strchr(name, '#'); hash != nullptr; hash = strchr(hash + 1, '#')) {
    uint32_t value;
    const char* end;
    if (parse_u32(hash + 1, &value, &end) && value != 0) {
      *serial_out = value;
      return RESULT_SUCCESS;
    }
  }
  // Dotted names: the number after the second ".", ended by "." or the end.
  const char* first = strchr(name, '.');
  const char* second = first != nullptr ? strchr(first + 1, '.') : nullptr;
  if (second != nullptr) {
    uint32_t value;
    const char* end;
    if (parse_u32(second + 1, &value, &end) && value != 0 && (*end == '.' || *end == '\0')) {
      *serial_out = value;
      return RESULT_SUCCESS;
    }
  }
  return RESULT_ERROR;
}

bool coin_file_name_is_bin(const char* name) {
  if (name == nullptr) return false;
  size_t length = strlen(name);
  // The length test keeps name + length - 4 from pointing before the string.
  return length > 3 && strcasecmp(name + length - 4, COIN_FILE_EXTENSION) == 0;
}

bool coin_file_name_has_tag(const char* name, const char* tag) {
  if (name == nullptr) return false;
  // Only the part after the last separator counts, so quotes or words in a folder name cannot
  // match.
  const char* base = name;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  char found[COIN_FILE_TAG_MAX + 1] = "";
  const char* word = strstr(base, COIN_FILE_NAME_WORD);
  if (word != nullptr) {
    // Either quote character may open the tag, but the same one must close it; otherwise the tag
    // counts as empty.
    const char* open = strpbrk(word, "'\"");
    if (open != nullptr) {
      const char* close = strchr(open + 1, *open);
      if (close != nullptr) copy_tag(open + 1, close, found);
    }
  } else if (!legacy_tag(base, found)) {
    return false;
  }
  // A null or empty tag therefore matches only names without one.
  return strcmp(found, tag != nullptr ? tag : "") == 0;
}
