/*
 * Turns a status snapshot into key=value text and swaps it into place on disk, reads single values
 * back out of such a file, keeps a random control token in a private file, and guards a folder
 * with an flock. The three parts share no data, and the only lasting state is one process-wide
 * lock record. A status write formats into a stack buffer first, so the disk is touched only once
 * the whole text is known to fit. The token path either checks an existing file or creates one,
 * and wipes its local copies before returning. A lock lasts from a successful acquire until
 * release closes the descriptor held in the record.
 */
#include "server/server_status.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "hosting/vault.h"

// ---------------------------------------------------------------------------
// Status

const char* server_state_name(int32_t state) {
  // The parameter is a plain int32_t rather than the enum, so a snapshot holding a value such as 9
  // still yields a printable word.
  switch (state) {
    case SERVER_STATE_STARTING: return "starting";
    case SERVER_STATE_RUNNING: return "running";
    case SERVER_STATE_STOPPING: return "stopping";
    case SERVER_STATE_STOPPED: return "stopped";
    case SERVER_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

void server_status_set_error(StatusSnapshot* snapshot, const char* text) {
  if (!snapshot) return;
  // Passing the text through "%s" keeps a percent sign in an error message from being taken as a
  // conversion.
  snprintf(snapshot->last_error, sizeof snapshot->last_error, "%s", text ? text : "");
}

int server_status_format(const StatusSnapshot* s, char* buffer, size_t size) {
  if (!s || !buffer || size == 0) return -1;
  // One status line per value: a line break inside the error would split it.
  char error[SERVER_STATUS_ERROR_MAX + 1];
  // The snapshot is const, so the line breaks are replaced in a local copy: "a\nb" is printed as
  // "a b".
  snprintf(error, sizeof error, "%s", s->last_error);
  for (char* p = error; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';
  char bind[SERVER_STATUS_BIND_MAX + 1];
  snprintf(bind, sizeof bind, "%s", s->bind_address);
  // The arguments must stay in the order of the conversions. The casts to unsigned long long make
  // the 64-bit fields match %llu whatever type uint64_t is on the platform.
  int n = snprintf(buffer, size,
                   "status_version=%d\n"
                   "state=%s\n"
                   "pid=%u\n"
                   "bind_address=%s\n"
                   "port=%u\n"
                   "started_at_unix=%llu\n"
                   "uptime_sec=%llu\n"
                   "active_sessions=%u\n"
                   "connections_accepted=%llu\n"
                   "frames_rejected=%llu\n"
                   "payment_active=%s\n"
                   "identity_active=%s\n"
                   "last_error=%s\n"
                   "software_version=%u\n",
                   SERVER_STATUS_VERSION, server_state_name(s->state), s->pid, bind, (unsigned)s->port,
                   (unsigned long long)s->started_at, (unsigned long long)s->uptime, s->active_sessions,
                   (unsigned long long)s->connections_accepted, (unsigned long long)s->frames_rejected,
                   s->payment_active ? "true" : "false", s->identity_active ? "true" : "false", error,
                   SERVER_SOFTWARE_VERSION);
  // snprintf returns the length the full text would have had, so n equal to size already means the
  // last character was cut off for the NUL.
  if (n < 0 || (size_t)n >= size) return -1;
  return n;
}

int server_status_file_write(const StatusSnapshot* snapshot, const char* status_path) {
  if (!snapshot || !status_path || !*status_path) return -1;
  char text[SERVER_STATUS_MAX_BYTES];
  int length = server_status_format(snapshot, text, sizeof text);
  if (length < 0) return -1;
  // The temporary name sits in the same directory, which keeps the rename within one file system
  // under ordinary conditions. With the limit of 519, the status path itself may have up to 515
  // characters.
  std::string tmp = std::string(status_path) + ".tmp";
  if (tmp.size() > SERVER_STATUS_TMP_PATH_MAX) return -1;
  // The rename runs only after a complete write, so a short write never replaces the previous
  // status file. Either failure removes the temporary file.
  if (file_io_write_file(tmp.c_str(), text, (size_t)length) != RESULT_SUCCESS ||
      rename(tmp.c_str(), status_path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

static void strip_line_end(char* line) {
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
}

int status_file_read_value(const char* path, const char* key, char* out, size_t size) {
  if (!path || !key || !*key || !out || size == 0) return -1;
  FILE* f = fopen(path, "rbe");
  if (!f) return -1;
  size_t key_length = strlen(key);
  char line[STATUS_FILE_LINE_MAX + 2];
  int result = -1;
  while (fgets(line, sizeof line, f)) {
    // A match of key_length characters proves the line is at least that long, so indexing the next
    // one stays inside the string. Requiring '=' there stops the key "port" from matching a line
    // such as "port_range=5".
    if (strncmp(line, key, key_length) != 0 || line[key_length] != '=') continue;
    strip_line_end(line);
    const char* value = line + key_length + 1;
    // The NUL needs room too: "running" has 7 characters and needs a size of 8. When the value
    // does not fit, out is left untouched.
    if (strlen(value) < size) {
      memcpy(out, value, strlen(value) + 1);
      result = 0;
    }
    // The first matching line decides, even when its value was too long; later duplicates are not
    // looked at.
    break;
  }
  fclose(f);
  return result;
}

// ---------------------------------------------------------------------------
// Control token

static void set_error(char* error, size_t size, const char* format, const char* path, unsigned number = 0) {
  // Formats without a second conversion simply ignore number, so one helper serves both kinds of
  // message. Each format must take the path first.
  if (error && size) snprintf(error, size, format, path, number);
}

// Takes over fd and closes it on every path.
static int token_load(int fd, const char* path, char token_out[CONTROL_TOKEN_HEX + 1], char* error,
                      size_t error_size) {
  char line[CONTROL_TOKEN_LINE_MAX + 1] = {};
  ssize_t got = file_io_read_upto(fd, line, CONTROL_TOKEN_LINE_MAX);
  struct stat st;
  // fstat looks at the open descriptor, so the mode belongs to the very file that was read. Any
  // group or other bit fails the test: 0600 & 077 is 0, while 0640 & 077 is 040.
  bool private_mode = fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
  close(fd);
  // A read error is treated as an empty line, which then fails the length check and is reported as
  // malformed.
  if (got < 0) got = 0;
  line[got] = '\0';
  // Cuts off everything after the first line. Even a newline at the last readable index, 70,
  // leaves index 71 for the NUL in the 72-byte buffer.
  if (char* end = strchr(line, '\n')) end[1] = '\0';
  strip_line_end(line);
  int result = -1;
  if (!private_mode) {
    set_error(error, error_size,
              "%s: control token is readable by other users (or its permissions could not be determined); "
              "delete it and restart to issue a new one",
              path);
  } else if (strlen(line) == CONTROL_TOKEN_HEX) {
    memcpy(token_out, line, CONTROL_TOKEN_HEX + 1);
    result = 0;
  } else {
    set_error(error, error_size, "%s: control token file is malformed (expected %u hex characters); delete it and restart",
              path, (unsigned)CONTROL_TOKEN_HEX);
  }
  vault_wipe(line, sizeof line);
  return result;
}

static int token_create(const char* path, char token_out[CONTROL_TOKEN_HEX + 1], char* error, size_t error_size) {
  uint8_t random[CONTROL_TOKEN_BYTES];
  char text[CONTROL_TOKEN_HEX + 1];
  int result = -1;
  if (vault_random_fill(random, sizeof random) == 0) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < CONTROL_TOKEN_BYTES; i++) {
      // Each byte gives two digits, high half first: 0x3f becomes '3' then 'f', so 32 bytes fill
      // 64 characters.
      text[2 * i] = digits[random[i] >> 4];
      text[2 * i + 1] = digits[random[i] & 15];
    }
    // The newline takes the slot a NUL would use, so text is not a C string; it is written by
    // length and token_out gets its own NUL below.
    text[CONTROL_TOKEN_HEX] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool written = file_io_write_all(fd, text, CONTROL_TOKEN_HEX + 1);
      close(fd);
      if (written) {
        memcpy(token_out, text, CONTROL_TOKEN_HEX);
        token_out[CONTROL_TOKEN_HEX] = '\0';
        result = 0;
      } else {
        // A partly written token left behind would be found by the next start and rejected as
        // malformed instead of being created anew.
        unlink(path);
      }
    }
  }
  vault_wipe(random, sizeof random);
  vault_wipe(text, sizeof text);
  if (result != 0) set_error(error, error_size, "%s: could not be created with owner-only permissions", path);
  return result;
}

int control_token_load_or_create(const char* path, char token_out[CONTROL_TOKEN_HEX + 1], char* error,
                                 size_t error_size) {
  if (!path || !token_out) {
    if (error && error_size) snprintf(error, error_size, "internal: null argument");
    return -1;
  }
  vault_wipe(token_out, CONTROL_TOKEN_HEX + 1);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return token_load(fd, path, token_out, error, error_size);
  // Only a missing file leads to creation. Any other open error, such as denied permission, must
  // not replace a token that may exist. errno is tested before another call can change it.
  if (errno == ENOENT) return token_create(path, token_out, error, error_size);
  set_error(error, error_size, "%s: cannot be read", path);
  return -1;
}

// ---------------------------------------------------------------------------
// Instance lock

void instance_lock_init(InstanceLock* lock) {
  if (!lock) return;
  lock->held = false;
  lock->fd = -1;
  lock->path[0] = '\0';
}

CoreResult instance_lock_acquire(InstanceLock* lock, const char* folder) {
  if (!lock || !folder || !*folder) return RESULT_INVALID_PARAM;
  // Acquiring again would overwrite the stored descriptor and lose the only handle to the lock
  // already held.
  if (lock->held) return RESULT_ERROR;
  lock->fd = -1;
  int n = snprintf(lock->path, sizeof lock->path, "%s/%s", folder, INSTANCE_LOCK_FILE_NAME);
  if (n < 0 || (size_t)n > INSTANCE_LOCK_PATH_MAX) {
    lock->path[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  // UniqueFd closes the file on the early returns below. O_CLOEXEC matters because a program
  // started by exec would otherwise inherit the descriptor and could keep the flock alive after
  // this process ends.
  UniqueFd fd(open(lock->path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return RESULT_FILE_ERROR;
  // LOCK_NB makes a second instance fail at once instead of waiting. The path stays in the record
  // after this failure, so the caller can still name the contested file.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? RESULT_BUSY : RESULT_FILE_ERROR;
  lock->fd = fd.release();  // instance_lock_release closes it
  lock->held = true;
  // The content only helps a person looking; the flock is what counts.
  char text[32];
  int length = snprintf(text, sizeof text, "pid=%ld\n", (long)getpid());
  // Truncation comes after the flock, since opening with O_TRUNC would erase the current holder's
  // pid line. A failure here is ignored and the lock stays held.
  if (ftruncate(lock->fd, 0) == 0 && lseek(lock->fd, 0, SEEK_SET) == 0)
    (void)file_io_write_all(lock->fd, text, (size_t)length);
  return RESULT_SUCCESS;
}

void instance_lock_release(InstanceLock* lock) {
  if (!lock || !lock->held) return;
  // The explicit unlock frees the lock even if a forked child still has a copy of the descriptor,
  // where close alone would not. The path is kept, and a repeated release returns early because
  // held is false.
  flock(lock->fd, LOCK_UN);
  close(lock->fd);
  lock->fd = -1;
  lock->held = false;
}

const char* instance_lock_path(const InstanceLock* lock) { return lock ? lock->path : ""; }

// The member defaults already describe an unheld lock, so this record works without a call to
// instance_lock_init.
static InstanceLock g_instance_lock;

CoreResult instance_lock_acquire_global(const char* folder) { return instance_lock_acquire(&g_instance_lock, folder); }
void instance_lock_release_global() { instance_lock_release(&g_instance_lock); }
const char* instance_lock_path_global() { return instance_lock_path(&g_instance_lock); }
