// The core logger. A record goes through four steps: the diagnostic formatter
// (string arguments masked), redaction of messages that name content fields,
// normalisation of the network name and time units, and delivery to the sink,
// the log file or standard output.
//
// Formatting, redaction and normalisation work on the caller's stack and need
// no lock; delivery runs under the logger mutex so whole lines never
// interleave. Nothing on the logging path allocates.
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>

#include "core/log_detail.h"
#include "core/log_rotate.h"
#include "core/platform.h"
#include "core/telemetry.h"
#include "core/unique_fd.h"

namespace {

// Texts written into the log in place of what they stand for.
constexpr char kMaskedText[] = "[TEXT]";
constexpr char kUnsupportedFormat[] = "[Unsupported diagnostic format]";
constexpr char kRedactedSubject[] = "[SUBJECT]";
constexpr char kRedactedContent[] = "[CONTENT]";

constexpr size_t kFormatBufferSize = 2048;     // formatted message, with terminator
constexpr size_t kNormalizeBufferSize = 4096;  // normalised message, with terminator
constexpr size_t kConversionTextMax = 80;      // a conversion text this long is refused
constexpr size_t kTagSize = 16;                // tag of at most 15 characters
constexpr size_t kPathSize = 512;              // remembered log path, at most 511 characters

constexpr char kNormalizeEnv[] = "VIVURODA_LOG_NORMALIZE";

// ---- Process-wide state --------------------------------------------------
// The mutex is a plain static so it exists from the first record to process
// exit: records from any thread are serialised even before log_init and after
// log_shutdown. Everything below except g_level is read and written under it;
// g_level is also read without it for the cheap first threshold test. It is
// recursive so a report can hold it across its own records (log_report_begin).

using LogMutex = std::recursive_mutex;
using LogLock = std::lock_guard<LogMutex>;
LogMutex g_mutex;
std::atomic<int> g_level{LOG_INFO};
bool g_categories = true;
bool g_timestamps = false;
LogSinkFn g_sink = nullptr;
void* g_sink_context = nullptr;
FILE* g_file = nullptr;  // nullptr: lines go to standard output
char g_path[kPathSize];

// ---- Per-thread state (no lock needed) -----------------------------------

thread_local bool t_has_level = false;
thread_local int t_level = LOG_INFO;
thread_local char t_tag[kTagSize];  // empty: no tag
thread_local uint8_t t_mark = 0;

inline int effective_level() { return t_has_level ? t_level : g_level.load(std::memory_order_relaxed); }

// ---- Character classes (ASCII only; the log is not locale dependent) -----

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// True when `text` begins with `word` (lower case), ignoring the case of `text`.
bool starts_with_nocase(const char* text, const char* word) {
  for (; *word; ++text, ++word) {
    if (lower(*text) != *word) return false;
  }
  return true;
}

// ---- The diagnostic formatter --------------------------------------------

enum class LengthMod { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kLongDouble };

// One parsed conversion, pointing into the format text.
struct Conversion {
  const char* flags;
  size_t flags_len;
  bool width_star;
  const char* width;  // digits
  size_t width_len;
  bool has_precision;
  bool precision_star;
  const char* precision;  // digits, may be empty
  size_t precision_len;
  LengthMod length;
  char conversion;  // '\0' when the format ended first
};

// The length modifiers the formatter reads, longer spellings before their
// prefixes; "I64" and "I32" (another platform's spellings) read as ll and none.
struct LengthSpelling {
  const char* text;
  size_t size;
  LengthMod mod;
};
constexpr LengthSpelling kLengthSpellings[] = {
    {"hh", 2, LengthMod::kHH},    {"h", 1, LengthMod::kH},          {"ll", 2, LengthMod::kLL},
    {"l", 1, LengthMod::kL},      {"j", 1, LengthMod::kJ},          {"z", 1, LengthMod::kZ},
    {"t", 1, LengthMod::kT},      {"L", 1, LengthMod::kLongDouble}, {"I64", 3, LengthMod::kLL},
    {"I32", 3, LengthMod::kNone},
};

// Reads a width or precision at `p`: '*' (taken from the arguments) or a run
// of digits, maybe empty. Answers the character after it.
const char* read_count(const char* p, bool* star, const char** digits, size_t* digits_len) {
  if (*p == '*') {
    *star = true;
    return p + 1;
  }
  *digits = p;
  while (is_digit(*p)) ++p;
  *digits_len = (size_t)(p - *digits);
  return p;
}

// Parses the conversion that starts after '%' at `p`; answers the character
// after the conversion character (or the terminator).
const char* parse_conversion(const char* p, Conversion* c) {
  *c = Conversion{};
  c->flags = p;
  while (*p && std::strchr("-+ #0'", *p)) ++p;
  c->flags_len = (size_t)(p - c->flags);

  p = read_count(p, &c->width_star, &c->width, &c->width_len);
  if (*p == '.') {
    c->has_precision = true;
    p = read_count(p + 1, &c->precision_star, &c->precision, &c->precision_len);
  }

  for (const LengthSpelling& l : kLengthSpellings) {
    if (std::strncmp(p, l.text, l.size) == 0) {
      c->length = l.mod;
      p += l.size;
      break;
    }
  }

  c->conversion = *p;
  return *p ? p + 1 : p;
}

// Bounded output of the formatter: copies stop once the buffer is full and the
// text stays terminated.
struct Output {
  char* buffer;
  size_t size;
  size_t length;

  void put(const char* text, size_t n) {
    size_t room = size - 1 - length;
    if (n > room) n = room;
    std::memcpy(buffer + length, text, n);
    length += n;
    buffer[length] = '\0';
  }
  void put_char(char c) { put(&c, 1); }
};

inline void append_text(char* directive, size_t* len, const char* text, size_t n) {
  std::memcpy(directive + *len, text, n);
  *len += n;
}

inline void append_int(char* directive, size_t* len, int value) {
  *len += (size_t)std::snprintf(directive + *len, 16, "%d", value);
}

// Formats one numeric, character or pointer conversion with the argument of
// the stated size straight into `out`. The conversion text is rebuilt with
// '*' values written out and the length in the C library's own spelling, so
// the library reads exactly the type taken from `args`. False on failure.
bool format_one(Output* out, const Conversion& c, int star_width, int star_precision, va_list* args) {
  char directive[128];  // '%' + flags (< 80) + width + precision + length + conversion
  size_t n = 0;
  directive[n++] = '%';
  append_text(directive, &n, c.flags, c.flags_len);
  if (c.width_star) {
    append_int(directive, &n, star_width);  // a negative value reads as the '-' flag
  } else {
    append_text(directive, &n, c.width, c.width_len);
  }
  if (c.has_precision) {
    if (!c.precision_star) {
      directive[n++] = '.';
      append_text(directive, &n, c.precision, c.precision_len);
    } else if (star_precision >= 0) {  // a negative one counts as none
      directive[n++] = '.';
      append_int(directive, &n, star_precision);
    }
  }

  char* dst = out->buffer + out->length;
  size_t room = out->size - out->length;  // at least 1: the terminator
  int written = -1;
  const char conv = c.conversion;

  if (std::strchr("diouxX", conv)) {
    static const char* const kSpelling[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "ll"};
    const char* length_text = kSpelling[(int)c.length];
    append_text(directive, &n, length_text, std::strlen(length_text));
    directive[n++] = conv;
    directive[n] = '\0';
    switch (c.length) {
      case LengthMod::kNone:
      case LengthMod::kHH:
      case LengthMod::kH:
        written = std::snprintf(dst, room, directive, va_arg(*args, int));
        break;
      case LengthMod::kL:
        written = std::snprintf(dst, room, directive, va_arg(*args, long));
        break;
      case LengthMod::kLL:
      case LengthMod::kLongDouble:
        written = std::snprintf(dst, room, directive, va_arg(*args, long long));
        break;
      case LengthMod::kJ:
        written = std::snprintf(dst, room, directive, va_arg(*args, intmax_t));
        break;
      case LengthMod::kZ:
        written = std::snprintf(dst, room, directive, va_arg(*args, size_t));
        break;
      case LengthMod::kT:
        written = std::snprintf(dst, room, directive, va_arg(*args, ptrdiff_t));
        break;
    }
  } else if (std::strchr("fFeEgGaA", conv)) {
    if (c.length == LengthMod::kLongDouble) {
      directive[n++] = 'L';
      directive[n++] = conv;
      directive[n] = '\0';
      written = std::snprintf(dst, room, directive, va_arg(*args, long double));
    } else {
      directive[n++] = conv;
      directive[n] = '\0';
      written = std::snprintf(dst, room, directive, va_arg(*args, double));
    }
  } else if (conv == 'c') {
    if (c.length == LengthMod::kL) {
      directive[n++] = 'l';
      directive[n++] = 'c';
      directive[n] = '\0';
      written = std::snprintf(dst, room, directive, va_arg(*args, wint_t));
    } else {
      directive[n++] = 'c';
      directive[n] = '\0';
      written = std::snprintf(dst, room, directive, va_arg(*args, int));
    }
  } else if (conv == 'p') {
    directive[n++] = 'p';
    directive[n] = '\0';
    written = std::snprintf(dst, room, directive, va_arg(*args, void*));
  } else {
    return false;
  }

  if (written < 0) {
    dst[0] = '\0';
    return false;
  }
  out->length += ((size_t)written < room) ? (size_t)written : room - 1;
  return true;
}

int format_masked(char* buffer, size_t size, const char* format, va_list* args) {
  Output out{buffer, size, 0};
  buffer[0] = '\0';
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      while (*p && *p != '%') ++p;
      out.put(run, (size_t)(p - run));
      continue;
    }
    if (p[1] == '%') {
      out.put_char('%');
      p += 2;
      continue;
    }

    const char* start = p;
    Conversion c;
    p = parse_conversion(p + 1, &c);
    if (c.conversion == '\0' || (size_t)(p - start) >= kConversionTextMax) goto unsupported;

    {
      int star_width = 0;
      int star_precision = -1;
      if (c.width_star) star_width = va_arg(*args, int);
      if (c.precision_star) star_precision = va_arg(*args, int);

      if (c.conversion == 's' || c.conversion == 'S') {
        (void)va_arg(*args, const void*);  // never read: strings stay out of the log
        out.put(kMaskedText, sizeof(kMaskedText) - 1);
        continue;
      }
      if (!format_one(&out, c, star_width, star_precision, args)) goto unsupported;
    }
  }
  return (int)out.length;

unsupported:
  out.length = 0;
  buffer[0] = '\0';
  out.put(kUnsupportedFormat, sizeof(kUnsupportedFormat) - 1);
  return (int)out.length;
}

// ---- Redaction ------------------------------------------------------------

struct RedactRule {
  const char* word;
  const char* replacement;
};
// Checked in this order at every word start.
constexpr RedactRule kRedactRules[] = {
    {"subject", kRedactedSubject},         {"body", kRedactedContent},    {"filename", kRedactedContent},
    {"attachment_name", kRedactedContent}, {"preview", kRedactedContent},
};

// The replacement for a message that names a content field (the word at a word
// start, an optional quote, blanks, then ':' or '='), or nullptr.
const char* redaction_for(const char* message) {
  for (const char* p = message; *p; ++p) {
    if (p != message && is_word_char(p[-1])) continue;
    for (const RedactRule& rule : kRedactRules) {
      if (!starts_with_nocase(p, rule.word)) continue;
      const char* q = p + std::strlen(rule.word);
      if (*q == '"' || *q == '\'') ++q;
      while (*q == ' ' || *q == '\t') ++q;
      if (*q == ':' || *q == '=') return rule.replacement;
    }
  }
  return nullptr;
}

// ---- Normalisation --------------------------------------------------------

bool normalize_enabled() {
  // Read once, at the first record that passes the threshold; exactly "0" is off.
  static const bool enabled = [] {
    const char* value = std::getenv(kNormalizeEnv);
    return !(value && std::strcmp(value, "0") == 0);
  }();
  return enabled;
}

// Copies `in` into `out` (capacity `size`, terminated), writing a standalone
// "kaldu" as "KALDU" and putting a blank between a number and "ms" or "s".
void normalize(const char* in, char* out, size_t size) {
  Output o{out, size, 0};
  out[0] = '\0';
  const char* p = in;
  while (*p && o.length < size - 1) {
    bool word_start = (p == in) || !is_word_char(p[-1]);
    bool after_digit = (p != in) && is_digit(p[-1]);
    if (word_start && starts_with_nocase(p, "kaldu") && !is_word_char(p[5])) {
      o.put("KALDU", 5);
      p += 5;
    } else if (after_digit && p[0] == 'm' && p[1] == 's' && !is_letter(p[2])) {
      o.put(" ms", 3);
      p += 2;
    } else if (after_digit && p[0] == 's' && !is_letter(p[1])) {
      o.put(" s", 2);
      p += 1;
    } else {
      o.put_char(*p);
      ++p;
    }
  }
}

// ---- Delivery -------------------------------------------------------------

const char* current_tag() { return t_tag[0] ? t_tag : nullptr; }

// Writes one finished message. Caller holds g_mutex.
void deliver_locked(int level, int category, const char* message) {
  if (g_sink) {
    LogRecord record{level, category, message, current_tag(), platform_wall_ms()};
    g_sink(&record, g_sink_context);
    return;
  }

  FILE* stream = g_file ? g_file : stdout;
  char prefix[96];
  size_t n = 0;
  if (g_timestamps) {
    time_t now = (time_t)(platform_wall_ms() / 1000);
    struct tm local;
    char stamp[32];
    if (!platform_localtime(&now, &local) || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
      str_copy_trunc(stamp, "0000-00-00 00:00:00", sizeof stamp);
    }
    n += (size_t)std::snprintf(prefix, sizeof prefix, "[%s] ", stamp);
  }
  const char* level_name = log_level_name(level);
  const char* tag = current_tag();
  int w;
  if (g_categories) {
    const char* category_name = log_category_name(category);
    w = tag ? std::snprintf(prefix + n, sizeof prefix - n, "[%s/%-5s/%s] ", level_name, category_name, tag)
            : std::snprintf(prefix + n, sizeof prefix - n, "[%s/%-5s] ", level_name, category_name);
  } else {
    w = tag ? std::snprintf(prefix + n, sizeof prefix - n, "[%s/%s] ", level_name, tag)
            : std::snprintf(prefix + n, sizeof prefix - n, "[%-5s] ", level_name);
  }
  if (w > 0) n += ((size_t)w < sizeof prefix - n) ? (size_t)w : sizeof prefix - n - 1;

  // Write errors are not reported: logging never fails its caller.
  std::fwrite(prefix, 1, n, stream);
  std::fwrite(message, 1, std::strlen(message), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

constexpr size_t kDetailMax = 255;  // bytes of a plain detail that reach the record

// Formats the record (string arguments masked), appends the caller's plain
// detail when there is one, then redacts, normalises and delivers it.
void emit_detail(int level, int category, const char* detail, const char* format, va_list args) {
  char formatted[kFormatBufferSize];
  va_list copy;
  va_copy(copy, args);
  format_masked(formatted, sizeof formatted, format, &copy);
  va_end(copy);
  if (detail) {
    Output o{formatted, sizeof formatted, std::strlen(formatted)};
    for (size_t i = 0; detail[i] && i < kDetailMax; i++) {
      const char c = detail[i];
      o.put_char(c >= 0x20 && c < 0x7F ? c : '?');
    }
  }

  const char* message = redaction_for(formatted);
  if (!message) message = formatted;

  char normalized[kNormalizeBufferSize];
  if (normalize_enabled()) {
    normalize(message, normalized, sizeof normalized);
    message = normalized;
  }

  LogLock lock(g_mutex);
  if (level < effective_level()) return;  // the threshold may have risen meanwhile
  deliver_locked(level, category, message);
}

void emit(int level, int category, const char* format, va_list args) {
  emit_detail(level, category, nullptr, format, args);
}

// Where the previous log will be rotated away before the file is opened again.
// Answers false when the file must not be opened (lines stay on standard
// output). Caller holds g_mutex with no file open.
bool prepare_log_path(const char* path) { return log_rotate(path) == 1; }

void close_file_locked() {
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  g_path[0] = '\0';
}

}  // namespace

// ---- Set-up and tear-down -------------------------------------------------

// The mutex needs no set-up (see g_mutex); log_init stays the first step of
// the start so the order of calls reads the same everywhere.
void log_init() {}

bool log_open_file(const char* path) {
  LogLock lock(g_mutex);
  close_file_locked();
  if (!path) return true;
  if (!prepare_log_path(path)) return false;

  // 0600: the log stays private to the user even though its content is masked.
  UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  FILE* file = fd ? ::fdopen(fd.get(), "a") : nullptr;
  if (!file) {
    std::fprintf(stderr, "[LOG] Error: Failed to open log file: %s\n", path);
    return false;
  }
  fd.release();  // the stream closes it
  g_file = file;
  str_copy_trunc(g_path, path, sizeof g_path);
  return true;
}

void log_shutdown() {
  LogLock lock(g_mutex);
  close_file_locked();
  g_sink = nullptr;
  g_sink_context = nullptr;
  g_level.store(LOG_INFO, std::memory_order_relaxed);
  g_timestamps = false;
  g_categories = true;
}

// ---- Writing records ------------------------------------------------------

void log_writev(int level, int category, const char* format, va_list args) {
  if (!format || level < effective_level()) return;
  emit(level, category, format, args);
}

void log_write(int level, int category, const char* format, ...) {
  if (!format || level < effective_level()) return;
  va_list args;
  va_start(args, format);
  emit(level, category, format, args);
  va_end(args);
}

void log_write_detail(int level, int category, const char* detail, const char* format, ...) {
  if (!format || level < effective_level()) return;
  va_list args;
  va_start(args, format);
  emit_detail(level, category, detail, format, args);
  va_end(args);
}

#define LOG_SHORTHAND(name, level)                      \
  void name(int category, const char* format, ...) {    \
    if (!format || (level) < effective_level()) return; \
    va_list args;                                       \
    va_start(args, format);                             \
    emit((level), category, format, args);              \
    va_end(args);                                       \
  }
LOG_SHORTHAND(log_debug, LOG_DEBUG)
LOG_SHORTHAND(log_info, LOG_INFO)
LOG_SHORTHAND(log_warn, LOG_WARN)
LOG_SHORTHAND(log_error, LOG_ERROR)
#undef LOG_SHORTHAND

// ---- Reports and dumps ----------------------------------------------------

FILE* log_report_begin() {
  g_mutex.lock();
  return g_file ? g_file : stdout;
}

void log_report_end() {
  FILE* stream = g_file ? g_file : stdout;
  std::fflush(stream);
  g_mutex.unlock();
}

void log_hexdump(const void* data, size_t size, const char* title) {
  if (!data || size == 0) return;
  LogLock lock(g_mutex);
  log_hexdump_to(g_file ? g_file : stdout, data, size, title);
}

void log_hexdump_debug(const void* data, size_t size, const char* title) {
  if (effective_level() > LOG_DEBUG) return;
  log_hexdump(data, size, title);
}

// ---- Thresholds and per-thread state --------------------------------------

void log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

int log_get_level() { return effective_level(); }

void log_set_thread_level(int level) {
  t_level = level;
  t_has_level = true;
}

void log_clear_thread_level() { t_has_level = false; }

bool log_set_thread_tag(const char* tag) {
  if (!tag || !tag[0]) {
    t_tag[0] = '\0';
    return false;
  }
  str_copy_trunc(t_tag, tag, sizeof t_tag);
  return true;
}

void log_clear_thread_tag() { t_tag[0] = '\0'; }

void log_thread_mark_set(uint8_t mark) { t_mark = mark; }
uint8_t log_thread_mark_get() { return t_mark; }
void log_thread_mark_clear() { t_mark = 0; }

// ---- Output shape ---------------------------------------------------------

void log_set_sink(LogSinkFn callback, void* context) {
  LogLock lock(g_mutex);
  g_sink = callback;
  g_sink_context = callback ? context : nullptr;
}

void log_set_timestamps(bool on) {
  LogLock lock(g_mutex);
  g_timestamps = on;
}

void log_set_categories(bool on) {
  LogLock lock(g_mutex);
  g_categories = on;
}

// ---- Names ----------------------------------------------------------------

const char* log_level_name(int level) {
  static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  return (level >= LOG_DEBUG && level <= LOG_ERROR) ? kNames[level] : "UNKNOWN";
}

const char* log_category_name(int category) {
  static const char* const kNames[] = {"NET", "PROTO", "CMD", "CRYPT", "GEN", "HTTP"};
  return (category >= LOG_NET && category <= LOG_HTTP) ? kNames[category] : "???";
}

// ---- The diagnostic formatter ---------------------------------------------

int log_format_masked(char* out, size_t size, const char* format, va_list args) {
  if (!out || !format || size == 0) return -1;
  va_list copy;
  va_copy(copy, args);
  int length = format_masked(out, size, format, &copy);
  va_end(copy);
  return length;
}

const char* log_redaction_for(const char* message) { return message ? redaction_for(message) : nullptr; }
