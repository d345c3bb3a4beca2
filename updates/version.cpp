#include "updates/version.h"

#include <cstddef>

namespace {

// A number stops growing once its value passes this and another digit follows.
constexpr uint64_t kNumberCap = 100000000;
constexpr int kMaxNumbers = 4;

struct Numbers {
  uint64_t value[kMaxNumbers];
  int digits[kMaxNumbers];
  char separator[kMaxNumbers];  // after each number but the last
  int count;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The numbers and separators of a version text; false when the text breaks
// the shape (not a digit first, a dangling separator, a fifth number,
// trailing characters, fewer than three numbers).
bool read_numbers(const char* text, Numbers* n) {
  const char* p = text;
  n->count = 0;
  if (!is_digit(*p)) return false;
  for (;;) {
    if (n->count == kMaxNumbers) return false;
    uint64_t value = 0;
    int digits = 0;
    while (is_digit(*p)) {
      if (value > kNumberCap) return false;
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      digits++;
      p++;
    }
    n->value[n->count] = value;
    n->digits[n->count] = digits;
    n->separator[n->count] = 0;
    n->count++;
    if ((*p == '.' || *p == '-') && is_digit(p[1])) {
      n->separator[n->count - 1] = *p;
      p++;
      continue;
    }
    if (*p == '.' || *p == '-') return false;  // a separator without a digit after it
    break;
  }
  return n->count >= 3 && *p == '\0';
}

bool is_leap(uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool real_date(uint64_t year, uint64_t month, uint64_t day) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < VERSION_YEAR_MIN || year > VERSION_YEAR_MAX) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  uint64_t last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  return day <= last;
}

// Picks year, month, day and build by the separators and digit counts.
bool select_form(const Numbers& n, uint64_t out[4]) {
  if (n.count == 4) {
    if (n.separator[0] != '.' || n.separator[1] != '.' || n.separator[2] != '.') return false;
    if (n.digits[0] != 4 || n.value[3] > VERSION_BUILD_MAX) return false;
    for (int i = 0; i < 4; i++) out[i] = n.value[i];
    return true;
  }
  if (n.separator[0] != n.separator[1]) return false;
  out[3] = 0;
  if (n.digits[0] == 4) {
    out[0] = n.value[0], out[1] = n.value[1], out[2] = n.value[2];
    return true;
  }
  if (n.separator[0] == '.' && n.digits[2] == 4) {  // month first
    out[0] = n.value[2], out[1] = n.value[0], out[2] = n.value[1];
    return true;
  }
  return false;
}

// The next run of digits at or after *p (0 once the text has run out);
// *p moves past it. Sets *ended when no run was left.
uint64_t next_run(const char** p, bool* ended) {
  while (**p != '\0' && !is_digit(**p)) (*p)++;
  *ended = **p == '\0';
  uint64_t value = 0;
  while (is_digit(**p)) {
    value = value * 10 + static_cast<uint64_t>(**p - '0');  // wraps on absurd runs, as unsigned
    (*p)++;
  }
  return value;
}

int compare_digit_runs(const char* a, const char* b) {
  for (;;) {
    bool a_ended = false, b_ended = false;
    uint64_t x = next_run(&a, &a_ended);
    uint64_t y = next_run(&b, &b_ended);
    if (x != y) return x > y ? 1 : -1;
    if (a_ended && b_ended) return 0;
  }
}

}  // namespace

int version_parse(const char* text, Version* out) {
  if (text == nullptr) return 0;
  Numbers n;
  uint64_t v[4];
  if (!read_numbers(text, &n) || !select_form(n, v) || !real_date(v[0], v[1], v[2])) return 0;
  if (out) {
    out->year = static_cast<uint32_t>(v[0]);
    out->month = static_cast<uint32_t>(v[1]);
    out->day = static_cast<uint32_t>(v[2]);
    out->build = static_cast<uint32_t>(v[3]);
  }
  return 1;
}

int version_compare(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  Version va, vb;
  const bool a_ok = version_parse(a, &va) == 1;
  const bool b_ok = version_parse(b, &vb) == 1;
  if (a_ok && b_ok) {
    const uint32_t x[4] = {va.year, va.month, va.day, va.build};
    const uint32_t y[4] = {vb.year, vb.month, vb.day, vb.build};
    for (int i = 0; i < 4; i++)
      if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
    return 0;
  }
  if (a_ok) return 1;
  if (b_ok) return -1;
  return compare_digit_runs(a, b);
}
