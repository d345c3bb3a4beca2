/*
 * Edits a configuration's text key by key and swaps the file on disk for the new text. An update
 * reads the file into a document, plans one action for each line, builds the new text from that
 * plan and parses the result before anything is written. The replace step then takes the lock
 * file, reads the file again, compares its hash and only then writes a temporary file and renames
 * it over the old one. The default file skips the lock and relies on a rename that refuses to
 * replace.
 */
#include "hosting/config_edit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "core/unique_fd.h"
#include "hosting/vault.h"

namespace {

// Shared by all threads of the process. Each temporary name takes the next value, so two names
// made in one process differ even if their random parts are equal, until the counter wraps.
std::atomic<unsigned> g_temp_counter{0};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char kChangedMessage[] = "the configuration changed on disk since it was read; reload and try again";

// ---------------------------------------------------------------------------
// Edits

bool edit_writable(const ConfigEdit& edit) {
  // A key holding '=' could not be told from its value once written as "key = value", so it is
  // refused here along with null, empty and overlong keys.
  const char* key = edit.key;
  if (key == nullptr || key[0] == '\0' || strlen(key) > SERVER_CONFIG_KEY_MAX || strchr(key, '=') != nullptr)
    return false;
  const char* v = edit.value;
  // Null asks for the key to be commented out, so there is no value text to check.
  if (v == nullptr) return true;
  const size_t n = strlen(v);
  if (n == 0) return true;
  // A line break would end the setting early and turn the rest into a line of its own: "1\n2"
  // would leave a stray line "2".
  if (strpbrk(v, "\r\n") != nullptr) return false;
  // Values are written without quotes, so a blank at either end would merge with the blanks around
  // it. n is at least 1 here, which keeps v[n - 1] in range.
  if (is_blank(v[0]) || is_blank(v[n - 1])) return false;
  for (size_t i = 1; i < n; i++)
    if (v[i] == '#' && is_blank(v[i - 1])) return false;
  return true;
}

// The length of a line counts its line end, so the last byte decides, for "\r\n" as well. Only a
// final line can lack one.
bool has_line_end(const char* text, const ConfigLine& line) {
  return line.length > 0 && text[line.start + line.length - 1] == '\n';
}

// "# key =" with optional blanks around the key.
bool is_commented_setting(const ConfigDocument* doc, const ConfigLine& line, const char* key) {
  const char* c = doc->text + line.start;
  const uint32_t n = config_line_content_length(doc, &line);
  uint32_t i = 0;
  while (i < n && is_blank(c[i])) i++;
  if (i == n || c[i] != '#') return false;
  i++;
  while (i < n && is_blank(c[i])) i++;
  const size_t key_len = strlen(key);
  // The length test comes first, so a line shorter than the key is never compared past its
  // content.
  if (n - i < key_len || memcmp(c + i, key, key_len) != 0) return false;
  i += (uint32_t)key_len;
  while (i < n && is_blank(c[i])) i++;
  // Requiring '=' after the key stops prefix matches: for "port", both "#port=1" and "# port = 2"
  // match, while "# ports = 1" stops at the 's'.
  return i < n && c[i] == '=';
}

// Both markers are negative so that they can share an int with edit indexes, which start at 0.
enum : int { LINE_KEEP = -1, LINE_COMMENT_OUT = -2 };

// plan[i]: LINE_KEEP, LINE_COMMENT_OUT or the index of the edit the line takes.
void place_edits(const ConfigDocument* doc, const ConfigEdit* edits, size_t count, std::vector<int>* plan,
                 std::vector<size_t>* appended) {
  // An edit goes to a live setting if there is one, otherwise to a commented one, and to the end
  // of the text only when neither exists.
  for (size_t e = 0; e < count; e++) {
    const char* key = edits[e].key;
    int last = -1;
    // Searches from the end, as the last of several equal keys takes the edit. The
    // test-then-decrement form keeps the unsigned index from wrapping and makes no pass when there
    // are no lines.
    for (uint32_t i = doc->line_count; i-- > 0;) {
      if (doc->lines[i].is_setting && strcmp(doc->lines[i].key, key) == 0) {
        last = (int)i;
        break;
      }
    }
    if (last >= 0) {
      (*plan)[last] = (int)e;
      // Earlier duplicates are commented out so that one live line remains. With "port = 1", "#",
      // "port = 2 # b" and the edit port=3, last is 2 and the plan becomes comment out, keep, edit
      // 0.
      for (int i = 0; i < last; i++)
        if (doc->lines[i].is_setting && strcmp(doc->lines[i].key, key) == 0) (*plan)[i] = LINE_COMMENT_OUT;
      continue;
    }
    // Removing a key that has no live line changes nothing; a commented line for it stays as it
    // is.
    if (edits[e].value == nullptr) continue;
    int commented = -1;
    for (uint32_t i = 0; i < doc->line_count && commented < 0; i++)
      if (!doc->lines[i].is_setting && is_commented_setting(doc, doc->lines[i], key)) commented = (int)i;
    if (commented >= 0)
      (*plan)[commented] = (int)e;
    else
      appended->push_back(e);
  }
}

void build_text(const ConfigDocument* doc, const ConfigEdit* edits, const std::vector<int>& plan,
                const std::vector<size_t>& appended, std::string* out) {
  const char* newline = doc->crlf ? "\r\n" : "\n";
  const char* text = doc->text;
  // The three mark bytes lie outside the lines, so the loop below would not copy them.
  if (doc->bom) out->append(text, 3);
  for (uint32_t i = 0; i < doc->line_count; i++) {
    const ConfigLine& line = doc->lines[i];
    const int p = plan[i];
    const bool ends = has_line_end(text, line);
    if (p == LINE_KEEP) {
      out->append(text + line.start, line.length);
    } else if (p == LINE_COMMENT_OUT || edits[p].value == nullptr) {
      // Superseded duplicates and removed keys both come here. The old content stays readable
      // after "# ", and the line end is added separately because the content length leaves it out.
      // Removals only reach live lines, since place_edits skips them otherwise.
      out->append("# ").append(text + line.start, config_line_content_length(doc, &line));
      if (ends) out->append(newline);
    } else if (line.is_setting) {
      // Offsets count from the start of the text, not of the line. For "port = 1 # the port" as
      // the first line, value_start is 7 and value_end 8, so "port = " and " # the port" are
      // copied around the new value.
      const uint32_t value_end = line.value_start + line.value_length;
      out->append(text + line.start, line.value_start - line.start);
      out->append(edits[p].value);
      out->append(text + value_end, line.start + line.length - value_end);
    } else {
      // A commented line is rewritten whole, so whatever followed its old value goes too. It gains
      // no line end it did not have: a final "#port=1" becomes "port = 6" with nothing after it.
      out->append(edits[p].key).append(" = ").append(edits[p].value);
      if (ends) out->append(newline);
    }
  }
  if (appended.empty()) return;
  // A byte-order mark alone does not count as text: its size of 3 is not above 3, so no line break
  // goes between it and the first setting. A last line without '\n' is closed first, turning "#x"
  // into "#x\nport = 5\n".
  const size_t bom = doc->bom ? 3 : 0;
  if (out->size() > bom && out->back() != '\n') out->append(newline);
  for (size_t e : appended) out->append(edits[e].key).append(" = ").append(edits[e].value).append(newline);
}

// ---------------------------------------------------------------------------
// The lock

// The held lock's descriptor, or -1 after every attempt failed.
int lock_take(const char* path) {
  char lock_path[CONFIG_TEMP_NAME_SIZE];
  // server_config_replace_locked has already fitted the longer temporary name into a buffer of
  // this same size, so a path that gets here from there also fits with the lock suffix.
  const int n = snprintf(lock_path, sizeof lock_path, "%s" CONFIG_LOCK_SUFFIX, path);
  if (n < 0 || (size_t)n >= sizeof lock_path) return -1;
  // Forty attempts with 50 ms after each give up after about two seconds. An open that fails is
  // retried just like a lock that is held.
  for (int attempt = 0; attempt < CONFIG_LOCK_ATTEMPTS; attempt++) {
    // Close-on-exec matters for the lock itself: a program started meanwhile would otherwise
    // inherit the descriptor and keep the lock held after this process closed its own.
    UniqueFd fd(open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FILE_IO_FILE_MODE));
    if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd.release();
    fd.reset();  // not held through the wait
    platform_sleep_ms(CONFIG_LOCK_RETRY_MS);
  }
  return -1;
}

// RESULT of a rename helper that moved the file (a folder sync that could
// not be confirmed still leaves the new file in place).
bool renamed(CoreResult rc) { return rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN; }

}  // namespace

// ---------------------------------------------------------------------------
// Documents in memory

int config_doc_apply_edits(const ConfigDocument* doc, const ConfigEdit* edits, size_t count, char** out_text,
                           size_t* out_length, char* err, size_t err_size) {
  // Cleared before any check, so a caller may free the text whatever the result;
  // server_config_update relies on this.
  if (out_text != nullptr) *out_text = nullptr;
  if (out_length != nullptr) *out_length = 0;
  if (doc == nullptr || doc->text == nullptr || out_text == nullptr || out_length == nullptr ||
      (edits == nullptr && count > 0)) {
    str_format_trunc(err, err_size, "internal: null argument");
    return -1;
  }
  // Every edit is checked before one is placed, so a single bad edit refuses the whole list.
  for (size_t e = 0; e < count; e++) {
    if (!edit_writable(edits[e])) {
      str_format_trunc(err, err_size, "%s: value cannot be written literally",
                       edits[e].key != nullptr ? edits[e].key : "?");
      return -1;
    }
  }
  std::vector<int> plan(doc->line_count, LINE_KEEP);
  std::vector<size_t> appended;
  std::string text;
  try {
    text.reserve(doc->length + 4096);
    place_edits(doc, edits, count, &plan, &appended);
    build_text(doc, edits, plan, appended, &text);
  } catch (const std::bad_alloc&) {
    str_format_trunc(err, err_size, "out of memory");
    return -1;
  }
  // The caller releases the text with free(), so it cannot be handed the string's own buffer.
  char* copy = str_dup_bytes(text.data(), text.size());
  if (copy == nullptr) {
    str_format_trunc(err, err_size, "out of memory");
    return -1;
  }
  *out_text = copy;
  *out_length = text.size();
  return 0;
}

// ---------------------------------------------------------------------------
// Files

int config_temp_name(const char* target, char out[CONFIG_TEMP_NAME_SIZE]) {
  if (target == nullptr || out == nullptr) return -1;
  uint8_t r[8];
  // A failed fill leaves zeros; the process id and the counter still keep
  // the name unique among the writers running now.
  (void)vault_random_fill(r, sizeof r);
  const unsigned counter = ++g_temp_counter;
  const int n = snprintf(out, CONFIG_TEMP_NAME_SIZE, "%s.%lu.%02x%02x%02x%02x%02x%02x%02x%02x.%u.tmp", target,
                         (unsigned long)getpid(), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], counter);
  // snprintf returns the length it wanted, and the terminator needs a byte too, so n equal to the
  // size already means a cut name. The buffer is emptied so that a cut name is not used by
  // mistake.
  if (n < 0 || n >= CONFIG_TEMP_NAME_SIZE) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int config_file_write_all(const char* path, const void* data, size_t length, char* err, size_t err_size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, FILE_IO_FILE_MODE);
  if (fd < 0) {
    str_format_trunc(err, err_size, "%s: cannot be written", path);
    return -1;
  }
  // The sync comes before the callers' rename, so the final name does not point at data that has
  // yet to reach the disk.
  const bool ok = file_io_write_all(fd, data, length) && fs_fsync_retry(fd) == 0;
  // Closes whether or not the write worked, so the descriptor is not leaked, and checks the result
  // because close can still report a write error.
  const bool closed = close(fd) == 0;
  if (!ok || !closed) {
    unlink(path);
    str_format_trunc(err, err_size, "%s: write failed", path);
    return -1;
  }
  return 0;
}

namespace {

// Hash check, hook, write and rename, with the lock held.
int replace_under_lock(const char* path, const char* temp, const char* expected_hash, const char* text, size_t length,
                       ConfigPreWriteHook hook, void* hook_arg, char* out_hash, char* err, size_t err_size) {
  ConfigDocument* current = static_cast<ConfigDocument*>(calloc(1, sizeof(ConfigDocument)));
  if (current == nullptr) {
    str_format_trunc(err, err_size, "out of memory");
    return CONFIG_WRITE_FAILED;
  }
  if (config_doc_read(path, current, err, err_size) != 0) {
    free(current);
    return CONFIG_WRITE_FAILED;
  }
  const bool expected = expected_hash != nullptr && expected_hash[0] != '\0';
  // With a hash given the file must exist and match it; without one it must not exist. Testing
  // existed as well catches a file deleted since the read, even when the expected hash is that of
  // empty text.
  const bool same = expected ? current->existed && strcmp(current->hash, expected_hash) == 0 : !current->existed;
  config_doc_free(current);
  free(current);
  if (!same) {
    str_format_trunc(err, err_size, "%s", kChangedMessage);
    return CONFIG_WRITE_CHANGED;
  }
  // Runs before the temporary file is made, so a refusal leaves nothing to clean up.
  if (hook != nullptr && hook(hook_arg, err, err_size) != 0) return CONFIG_WRITE_CHANGED;
  if (config_file_write_all(temp, text, length, err, err_size) != 0) return CONFIG_WRITE_FAILED;
  // The temporary name is the path plus a suffix, so both lie in one folder and the rename stays
  // within one file system. Readers take no lock and see either the old file or the new one.
  if (!renamed(fs_rename_durable(temp, path))) {
    unlink(temp);
    str_format_trunc(err, err_size, "%s: could not replace the configuration", path);
    return CONFIG_WRITE_FAILED;
  }
  // This is the hash to pass as expected_hash for the caller's next change.
  if (out_hash != nullptr) server_config_sha256_hex(text, length, out_hash);
  return CONFIG_WRITE_OK;
}

}  // namespace

int server_config_replace_locked(const char* path, const char* expected_hash, const char* text, size_t length,
                                 ConfigPreWriteHook hook, void* hook_arg, char* out_hash, char* err, size_t err_size) {
  if (path == nullptr || (text == nullptr && length > 0)) {
    str_format_trunc(err, err_size, "internal: null argument");
    return CONFIG_WRITE_FAILED;
  }
  char temp[CONFIG_TEMP_NAME_SIZE];
  // Built before the lock is taken, so a path that is too long fails without creating a lock file.
  if (config_temp_name(path, temp) != 0) {
    str_format_trunc(err, err_size, "configuration path is too long");
    return CONFIG_WRITE_FAILED;
  }
  // One hold of the lock covers the hash check, the hook, the write and the rename. Releasing it
  // between the check and the rename would let another writer's change be lost.
  UniqueFd lock(lock_take(path));
  if (!lock) {
    str_format_trunc(err, err_size, "another program is writing this configuration; try again");
    return CONFIG_WRITE_BUSY;
  }
  const int rc = replace_under_lock(path, temp, expected_hash, text != nullptr ? text : "", length, hook, hook_arg,
                                    out_hash, err, err_size);
  lock.reset();
  return rc;
}

int server_config_replace(const char* path, const char* expected_hash, const char* text, size_t length, char* out_hash,
                          char* err, size_t err_size) {
  return server_config_replace_locked(path, expected_hash, text, length, nullptr, nullptr, out_hash, err, err_size);
}

int server_config_update(const char* path, const char* expected_hash, const ConfigEdit* edits, size_t count,
                         char* out_hash, char* err, size_t err_size) {
  // Zeroed because the cleanup below frees both documents on every path, including those that
  // never fill the second.
  ConfigDocument* docs = static_cast<ConfigDocument*>(calloc(2, sizeof(ConfigDocument)));
  if (docs == nullptr) {
    str_format_trunc(err, err_size, "out of memory");
    return CONFIG_WRITE_FAILED;
  }
  ConfigDocument* read = &docs[0];
  ConfigDocument* edited = &docs[1];
  char* text = nullptr;
  size_t length = 0;
  // Only the changed-hash branch and the final replace set another result. Any call that fails in
  // the chain below leaves this value and its own message.
  int rc = CONFIG_WRITE_FAILED;
  if (config_doc_read(path, read, err, err_size) != 0) {
    // RESULT_FILE_ERROR: the message stands.
  } else if (expected_hash != nullptr && expected_hash[0] != '\0' && strcmp(expected_hash, read->hash) != 0) {
    str_format_trunc(err, err_size, "%s", kChangedMessage);
    rc = CONFIG_WRITE_CHANGED;
  } else if (config_doc_apply_edits(read, edits, count, &text, &length, err, err_size) == 0 &&
             config_doc_from_text(edited, path, text, length, err, err_size) == 0 &&
             server_config_parse_doc(edited, nullptr, nullptr, err, err_size) == 0) {
    // Guarded by the hash of this read, not the caller's, so a change made
    // since this read is caught too.
    rc = server_config_replace_locked(path, read->existed ? read->hash : "", text, length, nullptr, nullptr, out_hash,
                                      err, err_size);
  }
  free(text);
  config_doc_free(read);
  config_doc_free(edited);
  free(docs);
  return rc;
}

int server_config_write_default(const char* path, char* err, size_t err_size) {
  if (path == nullptr) {
    str_format_trunc(err, err_size, "internal: null argument");
    return -1;
  }
  char temp[CONFIG_TEMP_NAME_SIZE];
  if (config_temp_name(path, temp) != 0) {
    str_format_trunc(err, err_size, "configuration path is too long");
    return -1;
  }
  // Answers early, before anything is written. A file that appears after this check is still kept,
  // because the rename below refuses to replace one.
  if (file_io_exists(path)) {
    str_format_trunc(err, err_size, "%s already exists; not overwriting", path);
    return -1;
  }
  const char* text = server_config_default_text();
  if (config_file_write_all(temp, text, strlen(text), err, err_size) != 0) return -1;
  if (!renamed(fs_rename_noreplace_guarded(temp, path))) {
    unlink(temp);
    str_format_trunc(err, err_size, "%s already exists; not overwriting", path);
    return -1;
  }
  return 0;
}
