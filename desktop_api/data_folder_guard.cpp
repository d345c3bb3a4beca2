/*
 * Takes and gives back a process's hold on one data folder, and answers the folder questions asked
 * around that. Acquire goes from cheap path checks to folder creation, a write probe, the file
 * lock and last the path-service claim; each failure after the lock file is opened undoes the lock
 * before returning. The context carries the descriptor and two held flags from acquire to release,
 * so release undoes just what that context took. The scan, path and migration helpers below keep
 * no state of their own.
 */
#include "desktop_api/data_folder_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/platform.h"

namespace {

// Path bounds of the guard's own buffers (characters, terminator excluded).
constexpr size_t kWriteTestPathLimit = 1200;
// Also bounds the window settings path, which lies in the data root and not below Wallets.
constexpr size_t kWalletsPathLimit = 1150;
constexpr size_t kScanPathLimit = 1250;
constexpr size_t kScanNameLimit = 259;

// Entries must be lower case, because skipped_name lowers the directory entry before comparing.
const char* const kScanSkipped[] = {".", "..", "thumbs.db", "desktop.ini", ".ds_store", ".gitkeep"};

// folder + "/" + name when the result is shorter than `limit` characters.
bool join_below(char* out, size_t limit, const char* folder, const char* name) {
  // snprintf returns the length the whole text needs, even when it cuts it. With a limit of 8,
  // "ab" and "file" need 7 and fit; "ab" and "files" need 8 and are refused, since the terminator
  // takes the last byte.
  const int n = snprintf(out, limit, "%s/%s", folder, name);
  return n >= 0 && (size_t)n < limit;
}

// Creates the write-test file and removes it again. `created` tells whether
// the file could be made (the guard cares only about that).
bool write_test(const char* folder, bool* created) {
  *created = false;
  char path[kWriteTestPathLimit];
  if (folder == nullptr || !join_below(path, sizeof path, folder, DATA_FOLDER_WRITE_TEST_FILE)) return false;
  // O_TRUNC lets a test file left by an earlier run be reused. O_NOFOLLOW makes the open fail when
  // that name is a symbolic link, so the link's target is never emptied.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (fd < 0) return false;
  *created = true;
  // The close result is kept until after unlink, so the file is removed even when close reports an
  // error.
  const bool closed = close(fd) == 0;
  return unlink(path) == 0 && closed;
}

// Resets fields and closes nothing: a context that holds the lock has to go through
// data_folder_guard_release before it is acquired again, or its descriptor is lost.
void clear_guard_fields(DesktopApiContext* context) {
  context->data_root[0] = '\0';
  context->data_root_in_use[0] = '\0';
  context->client_data_path[0] = '\0';
  context->lock_path[0] = '\0';
  context->identity_coin_present = 0;
  context->window_settings_present = 0;
  context->reserved_flag = 0;
  context->lock_fd = -1;
  context->lock_held = 0;
  context->folder_claim_held = 0;
}

// Serves both the refused acquire and the release. When flock was refused, lock_held is still 0
// and the descriptor is just closed. Resetting both fields makes a second call do nothing.
void close_lock(DesktopApiContext* context) {
  if (context->lock_fd >= 0) {
    if (context->lock_held) flock(context->lock_fd, LOCK_UN);
    close(context->lock_fd);
  }
  context->lock_fd = -1;
  context->lock_held = 0;
}

bool skipped_name(const char* name) {
  char lower[kScanNameLimit + 1];
  size_t n = 0;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined. A
  // name cut at the limit cannot match, as the skipped names are far shorter.
  for (; name[n] != '\0' && n < kScanNameLimit; n++) lower[n] = (char)tolower((unsigned char)name[n]);
  lower[n] = '\0';
  for (const char* skip : kScanSkipped) {
    if (strcmp(lower, skip) == 0) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Take and release

DataFolderGuardCode data_folder_guard_acquire(DesktopApiContext* context, const char* data_root, int reserved) {
  if (context == nullptr) return DATA_FOLDER_GUARD_NO_CONTEXT;
  // Done before the first path check, so even an early refusal leaves lock_fd at -1 and both held
  // flags at 0.
  clear_guard_fields(context);
  context->reserved_flag = reserved ? 1 : 0;
  if (data_root == nullptr || data_root[0] == '\0' || strlen(data_root) >= DESKTOP_DATA_ROOT_SIZE) {
    return DATA_FOLDER_GUARD_BAD_PATH;
  }
  str_copy_trunc(context->data_root, data_root, sizeof context->data_root);
  str_copy_trunc(context->data_root_in_use, data_root, sizeof context->data_root_in_use);

  // The path service forms Client_Data within the width of the data-root
  // fields, so a root of 1012 characters or more has no Client_Data path.
  char client_data[DESKTOP_DATA_ROOT_SIZE];
  if (paths_data_dir_of(context->data_root_in_use, client_data, sizeof client_data) != 0 ||
      strlen(client_data) >= DESKTOP_CLIENT_DATA_SIZE) {
    return DATA_FOLDER_GUARD_BAD_PATH;
  }
  str_copy_trunc(context->client_data_path, client_data, sizeof context->client_data_path);

  if (file_io_make_dir(client_data, false) != RESULT_SUCCESS) return DATA_FOLDER_GUARD_NOT_WRITABLE;
  bool created = false;
  // The result is ignored on purpose: a file that could be created but not removed still proves
  // the folder writable.
  write_test(client_data, &created);
  if (!created) return DATA_FOLDER_GUARD_NOT_WRITABLE;

  char tasks[DESKTOP_LOCK_PATH_SIZE];
  if (!join_below(tasks, sizeof tasks, client_data, DATA_FOLDER_TASKS_DIR) ||
      file_io_make_dir(tasks, false) != RESULT_SUCCESS ||
      !join_below(context->lock_path, sizeof context->lock_path, client_data, DATA_FOLDER_LOCK_FILE)) {
    // A join that did not fit leaves cut text in lock_path, so it is emptied.
    context->lock_path[0] = '\0';
    return DATA_FOLDER_GUARD_BAD_PATH;
  }

  context->lock_fd = open(context->lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (context->lock_fd < 0) {
    context->lock_fd = -1;
    return DATA_FOLDER_GUARD_LOCK_OPEN;
  }
  // LOCK_NB answers at once instead of waiting for the holder. A flock belongs to the open file,
  // not the process, so a second context in this process on the same root also ends here, before
  // the claim is tried.
  if (flock(context->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close_lock(context);
    return DATA_FOLDER_GUARD_IN_USE;
  }
  // Set before the claim, so that close_lock unlocks if the claim is refused.
  context->lock_held = 1;
  if (paths_overrides_set_frozen(context->data_root_in_use, nullptr) != 0) {
    close_lock(context);
    return DATA_FOLDER_GUARD_OTHER_ROOT;
  }
  // Nothing after this point can fail, so acquire itself never has to undo the claim.
  context->folder_claim_held = 1;

  // A path too long for the buffer counts as no settings file and does not fail the acquire.
  char window_settings[kWalletsPathLimit];
  context->window_settings_present = join_below(window_settings, sizeof window_settings, context->data_root_in_use,
                                                DATA_FOLDER_WINDOW_SETTINGS_FILE) &&
                                             path_is_file(window_settings)
                                         ? 1
                                         : 0;
  context->identity_coin_present = identity_coin_present(client_data) ? 1 : 0;
  return DATA_FOLDER_GUARD_OK;
}

void data_folder_guard_release(DesktopApiContext* context) {
  if (context == nullptr) return;
  if (context->lock_held || context->lock_fd >= 0) close_lock(context);
  // The flag keeps a context whose acquire was refused from unfreezing the claim of another
  // context in this process.
  if (context->folder_claim_held) {
    context->folder_claim_held = 0;
    paths_unfreeze();
  }
}

const char* data_folder_guard_text(DataFolderGuardCode code) {
  switch (code) {
    case DATA_FOLDER_GUARD_OK:
      return "ok";
    case DATA_FOLDER_GUARD_BAD_PATH:
      return "the data folder path could not be resolved";
    case DATA_FOLDER_GUARD_IN_USE:
      return "Client_Data is already in use";
    case DATA_FOLDER_GUARD_NOT_WRITABLE:
      return "Ombrix cannot write next to Ombrix.exe. Move Ombrix.exe to a folder you can write to (for example "
             "Documents\\Ombrix) and start it again.";
    case DATA_FOLDER_GUARD_OTHER_ROOT:
      return "another data folder is already active in this process";
    // Reached by DATA_FOLDER_GUARD_NO_CONTEXT and DATA_FOLDER_GUARD_LOCK_OPEN as well as by
    // unknown codes.
    default:
      return "desktop startup failed";
  }
}

DesktopApiCode data_folder_guard_api_code(DataFolderGuardCode code) {
  switch (code) {
    case DATA_FOLDER_GUARD_OK:
      return DESKTOP_API_OK;
    case DATA_FOLDER_GUARD_IN_USE:
      return DESKTOP_API_CONFLICT;
    case DATA_FOLDER_GUARD_NO_CONTEXT:
    case DATA_FOLDER_GUARD_OTHER_ROOT:
      return DESKTOP_API_BAD_ARGUMENTS;
    // A bad path, an unwritable folder and a lock file that cannot be opened all end here.
    default:
      return DESKTOP_API_FAILED;
  }
}

// ---------------------------------------------------------------------------
// Identity and folder checks

bool folder_has_file(const char* folder) {
  // Searches depth first and stops at the first match. A folder that cannot be opened counts as
  // holding no file.
  if (folder == nullptr || folder[0] == '\0') return false;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  bool found = false;
  // Each level of the recursion has its own buffer and open directory. The path limit bounds the
  // depth, since every level adds at least two characters.
  char path[kScanPathLimit];
  while (!found) {
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '\0' || skipped_name(entry->d_name)) continue;
    if (!join_below(path, sizeof path, folder, entry->d_name)) continue;
    struct stat st;
    // lstat reports the link itself, which is what lets the next branch tell a linked folder from
    // a real one. An entry that vanished since readdir is passed over.
    if (lstat(path, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link to a file counts; a folder behind a link is not searched.
      found = stat(path, &st) == 0 && S_ISREG(st.st_mode);
    } else if (S_ISDIR(st.st_mode)) {
      found = folder_has_file(path);
    } else {
      // Sockets, pipes and devices do not count.
      found = S_ISREG(st.st_mode);
    }
  }
  closedir(dir);
  return found;
}

bool identity_coin_present(const char* client_data) {
  if (client_data == nullptr || client_data[0] == '\0') return false;
  char wallets[kWalletsPathLimit];
  if (!join_below(wallets, sizeof wallets, client_data, "Wallets")) return false;
  char folder[kScanPathLimit];
  for (const char* grade : {"Mail/Bank", "Mail/Fracked"}) {
    if (join_below(folder, sizeof folder, wallets, grade) && folder_has_file(folder)) return true;
  }
  return false;
}

// Stricter than the probe in data_folder_guard_acquire: here a failed removal also gives false.
bool folder_write_test(const char* folder) {
  bool created = false;
  return write_test(folder, &created);
}

// Not the opposite of path_is_dir: a missing or null path gives false from both.
bool path_is_file(const char* path) {
  bool is_dir = false;
  return path != nullptr && os_stat_exists(path, &is_dir) && !is_dir;
}

bool path_is_dir(const char* path) {
  bool is_dir = false;
  return path != nullptr && os_stat_exists(path, &is_dir) && is_dir;
}

// ---------------------------------------------------------------------------
// Layout migration at start

int desktop_run_migration(const char* data_root, MigrationOutcome* outcome) {
  MigrationOutcome own;
  // Lets the rest write its message without testing for null.
  if (outcome == nullptr) outcome = &own;
  *outcome = MigrationOutcome{};
  char program_dir[DESKTOP_DATA_ROOT_SIZE];
  // Needed even when a data root is given, because the request names the program folder
  // separately.
  if (paths_install_dir_of_exe(program_dir, sizeof program_dir) != 0) {
    str_copy_trunc(outcome->message, "the program folder could not be resolved", sizeof outcome->message);
    return -1;
  }
  const char* root = data_root != nullptr && data_root[0] != '\0' ? data_root : program_dir;
  char client_data[DESKTOP_CLIENT_DATA_SIZE];
  if (paths_data_dir_of(root, client_data, sizeof client_data) != 0) {
    str_copy_trunc(outcome->message, "the data folder path is too long", sizeof outcome->message);
    return -1;
  }
  MigrationRequest request{};
  // The request points into this function's buffers, so they must stay alive until the run
  // returns.
  request.program_dir = program_dir;
  request.data_dir = client_data;
  return layout_migration_run(&request, outcome);
}
