/*
 * Formats a line for each event of a send and appends it to a file that can be switched on and off
 * while the program runs. A writer passes a quick check of the switch, formats and redacts its
 * text without the lock, then takes g_mutex, checks again and writes. Functions ending in _locked
 * expect that mutex to be held. send_log_init must come first, since it stores the path that later
 * enabling depends on.
 */
#include "mail/send_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/file_io.h"
#include "core/log.h"
#include "core/log_rotate.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"

namespace {

Mutex g_mutex;

// The switch is atomic because send_log_writev reads it once without the mutex; the other members
// are touched only with the mutex held.
struct SendLogState {
  char folder[SEND_LOG_PATH_SIZE] OMBRIX_GUARDED_BY(g_mutex) = "";
  char path[SEND_LOG_PATH_SIZE] OMBRIX_GUARDED_BY(g_mutex) = "";
  std::atomic<bool> enabled{false};
  FILE* file OMBRIX_GUARDED_BY(g_mutex) = nullptr;
};
SendLogState g_log;

// Field names whose values never reach the log, and what stands in for them.
struct RedactedWord {
  const char* word;
  const char* placeholder;
};
constexpr RedactedWord kRedacted[] = {
    {"subject", "[SUBJECT]"}, {"body", "[CONTENT]"},    {"filename", "[CONTENT]"},
    {"attachment_name", "[CONTENT]"}, {"preview", "[CONTENT]"},
};

// Letters, digits and underscores continue a word, so "body" inside "somebody=" is not taken for a
// field name.
bool is_word_byte(unsigned char c) { return isalnum(c) || c == '_'; }

// True when `word` starts at `p` (any letter case) and is followed by at most
// one quote, blanks or tabs, and a colon or an equals sign.
bool names_field(const char* p, const char* word) {
  const size_t n = strlen(word);
  if (strncasecmp(p, word, n) != 0) return false;
  p += n;
  // Steps over the closing quote of a JSON key, so both "body": and body = are recognised.
  if (*p == '"' || *p == '\'') p++;
  while (*p == ' ' || *p == '\t') p++;
  return *p == ':' || *p == '=';
}

// The extra members as the line carries them: the text itself, or the
// redacted member at the first field name found at a word start.
void redact(const char* extra, char* out, size_t size) {
  for (const char* p = extra; *p; p++) {
    if (p != extra && is_word_byte((unsigned char)p[-1])) continue;
    for (const RedactedWord& r : kRedacted)
      if (names_field(p, r.word)) {
        // One hit replaces the whole text, harmless members included: "parts":3,"body":"x" becomes
        // "redacted":"[CONTENT]".
        snprintf(out, size, "\"redacted\":\"%s\"", r.placeholder);
        return;
      }
  }
  snprintf(out, size, "%s", extra);
}

// Moves an oversized log through its generations: .4 -> .5 (dropping the
// old .5), ..., the log itself -> .1. Missing generations are skipped.
void rotate_by_size_locked() OMBRIX_REQUIRES(g_mutex) {
  struct stat st;
  if (stat(g_log.path, &st) != 0 || (uint64_t)st.st_size < SEND_LOG_ROTATE_BYTES) return;
  char from[SEND_LOG_PATH_SIZE + 8], to[SEND_LOG_PATH_SIZE + 8];
  snprintf(to, sizeof to, "%s.%d", g_log.path, SEND_LOG_GENERATIONS);
  unlink(to);
  // Works from the oldest down, so each target name has just been vacated; the other direction
  // would overwrite generations.
  for (int n = SEND_LOG_GENERATIONS - 1; n >= 1; n--) {
    snprintf(from, sizeof from, "%s.%d", g_log.path, n);
    snprintf(to, sizeof to, "%s.%d", g_log.path, n + 1);
    rename(from, to);
  }
  snprintf(to, sizeof to, "%s.1", g_log.path);
  rename(g_log.path, to);
}

// Opens the log for appending (0600 when created), after the size rotation.
bool open_locked() OMBRIX_REQUIRES(g_mutex) {
  // An open file is kept as it is, so the size is checked only when the log is opened and not
  // while it grows.
  if (g_log.file) return true;
  rotate_by_size_locked();
  UniqueFd fd(open(g_log.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, FILE_IO_FILE_MODE));
  if (!fd) return false;
  g_log.file = fdopen(fd.get(), "a");
  if (!g_log.file) return false;
  fd.release();  // the stream closes it
  return true;
}

void close_locked() OMBRIX_REQUIRES(g_mutex) {
  if (g_log.file) fclose(g_log.file);
  // Without the reset, open_locked would take the closed stream for an open one.
  g_log.file = nullptr;
}

// Opens the file and switches the log on, or logs why not and leaves it off.
CoreResult enable_locked() OMBRIX_REQUIRES(g_mutex) {
  if (!open_locked()) {
    log_warn(LOG_GEN, "Ombrix send log: cannot open %s", g_log.path);
    g_log.enabled = false;
    return RESULT_FILE_ERROR;
  }
  g_log.enabled = true;
  return RESULT_SUCCESS;
}

void utc_stamp(char* out, size_t size) {
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm);
}

}  // namespace

CoreResult send_log_init(const char* data_folder, bool enabled) {
  if (!data_folder || !data_folder[0] || strlen(data_folder) >= SEND_LOG_PATH_SIZE) return RESULT_INVALID_PARAM;
  MutexLock guard(g_mutex);
  char path[SEND_LOG_PATH_SIZE];
  // Built in a local buffer first, so a path that does not fit leaves the current log untouched.
  // With the 9 bytes of "/send.log", a folder of 502 bytes fits and one of 503 does not.
  const int n = snprintf(path, sizeof path, "%s%s%s", data_folder, "/", SEND_LOG_FILE_NAME);
  if (n < 0 || (size_t)n >= sizeof path) return RESULT_INVALID_PARAM;
  // The stream is closed before log_rotate moves the file; left open, it would go on writing to
  // the moved one.
  close_locked();
  g_log.enabled = false;
  str_copy_trunc(g_log.folder, data_folder, sizeof g_log.folder);
  // Stored even when the log starts disabled, so send_log_set_enabled can open it later.
  memcpy(g_log.path, path, (size_t)n + 1);
  if (log_rotate(g_log.path) != 1) return RESULT_FILE_ERROR;
  if (!enabled) {
    log_info(LOG_GEN, "Ombrix send log: disabled");
    return RESULT_SUCCESS;
  }
  const CoreResult rc = enable_locked();
  if (rc == RESULT_SUCCESS) log_info(LOG_GEN, "Ombrix send log: active at %s", g_log.path);
  return rc;
}

void send_log_close() {
  MutexLock guard(g_mutex);
  close_locked();
  g_log.enabled = false;
}

CoreResult send_log_set_enabled(bool on) {
  MutexLock guard(g_mutex);
  if (!on) {
    close_locked();
    g_log.enabled = false;
    log_info(LOG_GEN, "Ombrix send log: disabled");
    return RESULT_SUCCESS;
  }
  if (!g_log.path[0]) {
    log_info(LOG_GEN, "Ombrix send log: enable FAILED");
    return RESULT_INVALID_PARAM;
  }
  const CoreResult rc = enable_locked();
  if (rc == RESULT_SUCCESS)
    log_info(LOG_GEN, "Ombrix send log: enabled");
  else
    log_info(LOG_GEN, "Ombrix send log: enable FAILED");
  return rc;
}

bool send_log_is_active() {
  MutexLock guard(g_mutex);
  return g_log.enabled && g_log.file != nullptr;
}

bool send_log_enabled_at_start(bool config_enabled) {
  const char* env = getenv("OMBRIX_SEND_LOG");
  if (!env || !env[0]) return config_enabled;
  // Only the first character counts, so "0" or "no" turns the log off even when the configuration
  // has it on. The empty case is handled above because strchr would match the terminator.
  return strchr("1TtYy", env[0]) != nullptr;
}

void send_log_writev(const char* send_id, const char* phase, const char* format, va_list args) {
  if (!g_log.enabled) return;
  char extra[SEND_LOG_EXTRA_SIZE] = "";
  // When formatting fails, the extra text is dropped and the line is still written without it.
  if (format && format[0] && log_format_masked(extra, sizeof extra, format, args) < 0) extra[0] = '\0';
  char members[SEND_LOG_EXTRA_SIZE] = "";
  if (extra[0]) redact(extra, members, sizeof members);
  char stamp[32];
  utc_stamp(stamp, sizeof stamp);
  MutexLock guard(g_mutex);
  // Checked again because another thread may have closed the log while this one was formatting.
  if (!g_log.enabled || !g_log.file) return;
  fprintf(g_log.file, "{\"ts\":\"%s\",\"send_id\":\"%s\",\"phase\":\"%s\"%s%s}\n", stamp, send_id ? send_id : "",
          phase && phase[0] ? phase : "UNKNOWN", members[0] ? "," : "", members);
  fflush(g_log.file);
}

void send_log_write(const char* send_id, const char* phase, const char* format, ...) {
  va_list args;
  va_start(args, format);
  send_log_writev(send_id, phase, format, args);
  va_end(args);
}

void send_log_json_escape(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t at = 0;
  // The longest escape takes 6 bytes and the terminator 1, so 8 free bytes are enough for any step
  // and size - at cannot wrap. With a size of 10, three plain characters are copied.
  for (const char* p = text ? text : ""; *p && size - at >= 8; p++) {
    // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not seen as negative and
    // escaped as control bytes.
    const unsigned char c = (unsigned char)*p;
    const char* pair = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '"' ? "\\\"" : c == '\\' ? "\\\\" : nullptr;
    if (pair) {
      memcpy(out + at, pair, 2);
      at += 2;
    } else if (c < 32) {
      at += (size_t)snprintf(out + at, size - at, "\\u%04x", c);
    } else {
      out[at++] = (char)c;
    }
  }
  out[at] = '\0';
}

void send_log_new_send_id(char out[SEND_LOG_SEND_ID_SIZE]) {
  uint8_t random[8];
  platform_random_bytes(random, sizeof random);
  const uint64_t now = (uint64_t)platform_wall_ms();
  out[0] = 's';
  // Each pass writes two digits and a terminator that the next pass overwrites. The last one, for
  // k = 7, puts its terminator at index 17, the final byte of the buffer.
  for (int k = 0; k < 8; k++) snprintf(out + 1 + 2 * k, 3, "%02x", (unsigned)(random[k] ^ (uint8_t)(now >> (8 * k))));
}

void send_id_short(const char* text, char out[SEND_ID_SHORT_SIZE]) {
  str_copy_trunc(out, text ? text : "", SEND_ID_SHORT_SIZE);
}
