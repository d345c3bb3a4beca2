/*
 * Keeps the migration's progress as an append-only text file of key=value lines and mirrors it in
 * a MigrationJournal. Reading replays the file from top to bottom through
 * migration_journal_apply_line, so a later line for a key can update an earlier one. Appending
 * syncs the new line to disk first and then applies it through the same function, which keeps the
 * record in memory equal to what a later read would give.
 */
#include "updates/migration_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "updates/component_record.h"

const char* const kMigrationHelperNames[MIGRATION_HELPER_COUNT] = {COMPONENT_SERVER_PROGRAM,
                                                                   COMPONENT_SUPERVISOR_PROGRAM};

namespace {

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A published value counts only with a full-length digest after the prefix; a shorter one leaves
// the state unchanged. Removal keeps the digest stored earlier.
void apply_helper(MigrationJournal* journal, int helper, const char* value) {
  const size_t prefix = strlen(MIGRATION_VALUE_PUBLISHED);
  if (starts_with(value, MIGRATION_VALUE_PUBLISHED) && strlen(value + prefix) >= MIGRATION_SHA256_HEX) {
    journal->helper_state[helper] = MIGRATION_HELPER_PUBLISHED;
    memcpy(journal->helper_sha256[helper], value + prefix, MIGRATION_SHA256_HEX);
    journal->helper_sha256[helper][MIGRATION_SHA256_HEX] = '\0';
  } else if (starts_with(value, MIGRATION_VALUE_REMOVED)) {
    journal->helper_state[helper] = MIGRATION_HELPER_REMOVED;
  }
}

}  // namespace

// Lines without '=' and unknown keys are ignored. A settings or helpers mark, once set, is never
// cleared, while the registry and component marks follow their last line and drop to 0 on a value
// other than done.
void migration_journal_apply_line(MigrationJournal* journal, const char* line, size_t length) {
  if (journal == nullptr || line == nullptr) return;
  std::string text(line, strnlen(line, length));
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::string key = text.substr(0, equals);
  const char* value = text.c_str() + equals + 1;
  if (key == MIGRATION_KEY_SETTINGS) {
    if (starts_with(value, MIGRATION_VALUE_DONE)) journal->settings_done = 1;
  } else if (key == MIGRATION_KEY_HELPERS) {
    if (starts_with(value, MIGRATION_VALUE_DONE)) journal->helpers_done = 1;
  } else if (key == MIGRATION_KEY_REGISTRY) {
    journal->registry_done = starts_with(value, MIGRATION_VALUE_DONE) ? 1 : 0;
  } else if (key == MIGRATION_KEY_COMPONENT) {
    journal->component_done = starts_with(value, MIGRATION_VALUE_DONE) ? 1 : 0;
  } else {
    for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
      if (key == std::string(MIGRATION_KEY_HELPER_PREFIX) + kMigrationHelperNames[h]) apply_helper(journal, h, value);
    }
  }
}

int migration_journal_read(const char* path, MigrationJournal* journal) {
  if (path == nullptr || journal == nullptr) return -1;
  *journal = MigrationJournal{};
  FILE* f = fopen(path, "re");
  // A missing file is an empty journal, as at a first start. Any other error must fail, or
  // finished steps would run again.
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  // A line longer than MIGRATION_LINE_MAX is skipped whole: a piece of it
  // must not pass for a line of its own.
  char line[MIGRATION_LINE_MAX + 1];
  size_t length = 0;
  bool too_long = false;
  for (;;) {
    const int c = getc(f);
    if (c == EOF || c == '\n') {
      if (!too_long && (c == '\n' || length > 0)) migration_journal_apply_line(journal, line, length);
      if (c == EOF) break;
      length = 0;
      too_long = false;
      continue;
    }
    if (length < MIGRATION_LINE_MAX) {
      line[length++] = (char)c;
    } else if (c != '\r') {
      // A '\r' just past the limit is dropped, so a line of exactly MIGRATION_LINE_MAX characters
      // still counts when it ends in "\r\n".
      too_long = true;
    }
  }
  const bool failed = ferror(f) != 0;
  fclose(f);
  return failed ? -1 : 0;
}

int migration_journal_append(const char* path, MigrationJournal* journal, const char* key, const char* value) {
  if (path == nullptr || key == nullptr || value == nullptr) return -1;
  const std::string line = std::string(key) + "=" + value + "\n";
  // The extra 1 is the newline. A longer line would be skipped by the reader, so it is refused
  // here.
  if (line.size() > MIGRATION_LINE_MAX + 1) return -1;
  // Must be asked before open, which creates the file. A new file also needs its parent folders
  // synced, or a crash could lose its name.
  const bool existed = file_io_exists(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (fd < 0) return -1;
  bool ok = file_io_write_all(fd, line.data(), line.size()) && fs_fsync_retry(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && !existed) ok = fs_fsync_parents(path) == RESULT_SUCCESS;
  if (!ok) return -1;
  // Applied only after the sync succeeded. A null journal is ignored there, so the line is still
  // written.
  migration_journal_apply_line(journal, line.data(), line.size());
  return 0;
}

void migration_journal_utc_now(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  const time_t now = time(nullptr);
  struct tm utc;
  // strftime answers 0 when the text does not fit and leaves the buffer undefined, so it is
  // emptied again.
  if (gmtime_r(&now, &utc) == nullptr || strftime(out, size, MIGRATION_TIME_FORMAT, &utc) == 0) out[0] = '\0';
}

void migration_journal_done_now(char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  char stamp[32];
  migration_journal_utc_now(stamp, sizeof stamp);
  snprintf(out, size, "%s %s", MIGRATION_VALUE_DONE, stamp);
}
