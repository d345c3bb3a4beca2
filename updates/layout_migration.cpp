/*
 * Moves an existing installation to the current folder layout: an old settings file is copied to
 * its place in the data folder, and helper programs beside the main program go to the server
 * folder. A run checks its paths for links, takes a lock, reads the journal and then does each
 * step that the journal does not mark as done. Files are copied to a staging name, verified and
 * renamed into place, and the journal line follows the change it records, so a killed run can be
 * repeated. The Run structure carries request, outcome and journal through the steps. A separate
 * entry point archives two legacy files into a dated folder.
 */
#include "updates/layout_migration.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "updates/migration_journal.h"
#include "updates/platform_file.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// Set by layout_migration_test_set_failpoint; while it is null the failpoints do nothing.
void (*g_failpoint)(const char* point) = nullptr;
void failpoint(const char* point) {
  if (g_failpoint != nullptr) g_failpoint(point);
}
#define MIGRATION_FAILPOINT(point) failpoint(point)
#else
// Without the build switch the argument is dropped, so call sites need no #ifdef of their own.
#define MIGRATION_FAILPOINT(point) ((void)0)
#endif

// Staged copies move through a buffer of this size.
constexpr size_t kCopyBlock = 64 * 1024;

// As a parameter this array type decays to a pointer and sizeof gives the pointer's size, which is
// why join and append_suffix use MIGRATION_PATH_SIZE instead.
typedef char Path[MIGRATION_PATH_SIZE];

// One run: the request, its outcome and the journal as read and appended.
struct Run {
  const MigrationRequest* request;
  MigrationOutcome* outcome;
  // Filled by check_paths, which therefore has to run before anything is read from or appended to
  // the journal.
  Path journal_path;
  MigrationJournal journal;
};

// Writes the first failure's message; always answers -1.
int fail(MigrationOutcome* outcome, const char* reason, const char* path) {
  // An outer caller may report again without hiding the cause, because a message that is already
  // set stays.
  if (outcome->message[0] == '\0') {
    if (path != nullptr) {
      const std::string text = std::string(reason) + ": " + path;  // a long path is cut at the end
      str_copy_trunc(outcome->message, text.c_str(), sizeof outcome->message);
    } else {
      str_copy_trunc(outcome->message, reason, sizeof outcome->message);
    }
  }
  return -1;
}

bool join(Path out, const char* folder, const char* name) {
  return path_join(out, MIGRATION_PATH_SIZE, folder, name) == 0;
}

bool append_suffix(Path out, const char* path, const char* suffix) {
  const int n = snprintf(out, MIGRATION_PATH_SIZE, "%s%s", path, suffix);
  // snprintf returns the length it wanted to write, so a result equal to the buffer size already
  // means a cut path. The output is emptied so that no shortened name can be used.
  if (n < 0 || n >= MIGRATION_PATH_SIZE) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Anything at the path, a link included (not followed).
bool present(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The walk of a path for links, prefix by prefix. 0 with `linked` empty when
// no prefix is a link; 1 with the first linked prefix in `linked`; -1 when
// the path is too long to walk.
int find_linked_prefix(const char* path, Path linked) {
  linked[0] = '\0';
  const size_t length = strlen(path);
  if (length >= MIGRATION_PATH_SIZE) return -1;
  size_t start = 0;
  if (length >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // A network share: the server and share names are no folders to test.
    int separators = 0;
    // For "//srv/share/dir" the loop passes the separators at 5 and 11 and leaves `start` at 12,
    // so the first prefix tested is the whole path.
    for (start = 2; start < length && separators < 2; start++) {
      if (is_separator(path[start])) separators++;
    }
  } else if (length >= 3 && path[1] == ':' && is_separator(path[2])) {
    start = 3;
  } else if (length >= 1 && path[0] == '/') {
    start = 1;
  }
  Path prefix;
  // Runs up to and including `length`, so the last name is tested even without a separator after
  // it: "/a/b" gives "/a" at 2 and "/a/b" at 4.
  for (size_t i = start; i <= length; i++) {
    if (i < length && !is_separator(path[i])) continue;
    // A run of separators counts as one: test only after a name.
    if (i == 0 || is_separator(path[i - 1]) || i <= start) continue;
    memcpy(prefix, path, i);
    prefix[i] = '\0';
    if (os_is_symlink(prefix)) {
      memcpy(linked, prefix, i + 1);
      return 1;
    }
  }
  return 0;
}

// Fails with `reason` naming the linked prefix of `path`.
int refuse_linked_path(MigrationOutcome* outcome, const char* path, const char* reason) {
  Path linked;
  const int found = find_linked_prefix(path, linked);
  if (found < 0) return -1;  // too long to walk: a failure without a message
  if (found > 0) return fail(outcome, reason, linked);
  return 0;
}

// A rename or removal is durable once the folders above the name are synced.
bool sync_parents(const char* path) { return fs_fsync_parents(path) == RESULT_SUCCESS; }

// False can also mean that the rename worked and the folder sync failed; the new file then stands
// at `to` although the caller reports an error.
bool rename_replacing(const char* from, const char* to) { return os_rename(from, to) == 0 && sync_parents(to); }

// True when the file now stands under `to` (a failed folder sync after the
// rename still counts: the file moved).
bool rename_no_replace(const char* from, const char* to) {
  if (os_rename_noreplace(from, to) != 0) return false;
  sync_parents(to);
  return true;
}

// ---------------------------------------------------------------------------
// Verified staged copy

// Copies `source` into the fresh staging file `staging` (owner permission bits
// of the source kept, so a program stays runnable) and checks the copy's
// digest against the source's, handed back in `digest`.
int staged_copy(MigrationOutcome* outcome, const char* source, const char* staging,
                char digest[MIGRATION_SHA256_HEX + 1]) {
  // Emptied first, so every failure leaves an empty digest and not an earlier one.
  digest[0] = '\0';
  // The file is created with O_EXCL below, which would fail on a leftover from an interrupted run.
  if (present(staging) && os_unlink(staging) != 0) {
    return fail(outcome, "could not clear a stale staging file", staging);
  }
  char source_digest[MIGRATION_SHA256_HEX + 1];
  // The source is hashed in a separate read before the copy. A source that changes between the two
  // reads therefore shows up as a digest mismatch at the end.
  if (platform_file_sha256_hex(source, source_digest, sizeof source_digest) != PLATFORM_FILE_OK) {
    return fail(outcome, "could not hash the source file", source);
  }
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0) {
    in.reset();
    return fail(outcome, "could not read the source file", source);
  }
  // Group and other bits are dropped, and the owner can always read and write: 0755 becomes 0700
  // and 0444 becomes 0600.
  const mode_t mode = (st.st_mode & S_IRWXU) | S_IRUSR | S_IWUSR;
  UniqueFd out(open(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) {
    in.reset();
    return fail(outcome, "could not create the staging file", staging);
  }
  std::vector<uint8_t> block(kCopyBlock);
  bool ok = true;
  for (;;) {
    const ssize_t n = file_io_read_upto(in.get(), block.data(), block.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!file_io_write_all(out.get(), block.data(), (size_t)n)) {
      ok = false;
      break;
    }
    // A block that is not full is taken as the end of the file. A source of exactly 64 KiB needs a
    // second round, which reads 0 bytes and stops above.
    if ((size_t)n < block.size()) break;
  }
  in.reset();
  // The mode given to open is reduced by the umask, so it is set again here. The sync comes before
  // the caller's rename, so the final name does not become durable ahead of the contents.
  ok = ok && fchmod(out.get(), mode) == 0 && fs_fsync_retry(out.get()) == 0;
  // close_checked stands first in the expression so that the file is closed even when `ok` is
  // already false.
  ok = out.close_checked() == 0 && ok;
  char copy_digest[MIGRATION_SHA256_HEX + 1];
  // Hashes the file by path after closing it, so the check covers what was stored and not the
  // buffer in memory.
  ok = ok && platform_file_sha256_hex(staging, copy_digest, sizeof copy_digest) == PLATFORM_FILE_OK &&
       strcmp(copy_digest, source_digest) == 0;
  if (!ok) {
    os_unlink(staging);
    return fail(outcome, "the staged copy does not match its source", staging);
  }
  memcpy(digest, copy_digest, sizeof copy_digest);
  return 0;
}

int append_line(Run* run, const char* key, const char* value) {
  if (migration_journal_append(run->journal_path, &run->journal, key, value) != 0) {
    return fail(run->outcome, "could not write migration.txt", run->journal_path);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Settings step

// Canonical `inner` lies strictly inside canonical `outer`.
bool strictly_inside(const char* inner, const char* outer) {
  // The character after the prefix must be a separator: "/data/x" lies in "/data", but "/database"
  // and "/data" itself do not. An `outer` of "/" never matches a normal path, since inner[1] is
  // then a letter of a name.
  const size_t n = strlen(outer);
  return strncmp(inner, outer, n) == 0 && is_separator(inner[n]);
}

// Returning 0 without copying still counts as success: run_steps then journals the step as done
// and later runs skip it.
int settings_step(Run* run) {
  const MigrationRequest* request = run->request;
  MigrationOutcome* outcome = run->outcome;
  Path settings, staging;
  if (!join(settings, request->data_dir, PATHS_SETTINGS_FILE_NAME) ||
      !append_suffix(staging, settings, MIGRATION_STAGING_SUFFIX)) {
    return fail(outcome, "settings path too long", nullptr);
  }
  os_unlink(staging);  // a leftover of a killed run; failing that, the copy below says so

  const char* old_path = request->old_settings_path;
  // Settings already in place win over the old file, whatever either of them contains.
  if (present(settings) || old_path == nullptr || !present(old_path)) return 0;
  Path old_real, data_real;
  if (os_realpath(old_path, old_real, sizeof old_real) != 0 ||
      os_realpath(request->data_dir, data_real, sizeof data_real) != 0) {
    return 0;
  }
  // An old settings file outside the data folder is left where it is, and the step ends without an
  // error.
  if (!strictly_inside(old_real, data_real)) return 0;
  // The resolved path above has its links already followed, so the path as given is walked
  // separately.
  if (refuse_linked_path(outcome, old_path, "the old settings path is a link") != 0) return -1;

  char digest[MIGRATION_SHA256_HEX + 1];
  if (staged_copy(outcome, old_path, staging, digest) != 0) return -1;
  // Does not replace an existing file, so settings created by another program since the check
  // above survive.
  if (rename_no_replace(staging, settings)) {
    outcome->settings_copied = 1;
    return 0;
  }
  os_unlink(staging);
  if (present(settings)) return 0;  // another writer got there first: the file is in place
  return fail(outcome, "could not publish the settings file", settings);
}

// ---------------------------------------------------------------------------
// Helpers step

struct Helper {
  Path old_path;  // beside the program
  Path new_path;  // in Server
  bool old_present;
  // Also true when the old file is gone but the journal knows the helper, so a resumed run still
  // verifies it and lists it in the component record.
  bool needs_work;
  char digest[MIGRATION_SHA256_HEX + 1];  // working slot: journalled, then the fresh copy's
};

// True when the running program lies in `program_dir` or below it; also when
// either cannot be resolved (the originals then stay).
bool program_runs_from(const char* program_dir) {
  Path exe, folder;
  // /proc/self/exe leads to the running program's own file, whatever name or working folder it was
  // started with.
  if (os_realpath("/proc/self/exe", exe, sizeof exe) != 0 || os_realpath(program_dir, folder, sizeof folder) != 0) {
    return true;
  }
  // The root folder needs its own case because strictly_inside cannot match a prefix that ends in
  // a separator.
  return strictly_inside(exe, folder) || (strcmp(folder, "/") == 0 && exe[0] == '/');
}

int helpers_prepare(Run* run, const Path server_dir, Helper helpers[MIGRATION_HELPER_COUNT], bool* any) {
  *any = false;
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    Helper& helper = helpers[h];
    if (!join(helper.old_path, run->request->program_dir, kMigrationHelperNames[h]) ||
        !join(helper.new_path, server_dir, kMigrationHelperNames[h])) {
      return fail(run->outcome, "helper path too long", nullptr);
    }
    helper.old_present = present(helper.old_path);
    if (helper.old_present && os_is_symlink(helper.old_path)) {
      return fail(run->outcome, "a helper beside Ombrix.exe is a link", helper.old_path);
    }
    helper.needs_work = helper.old_present || run->journal.helper_state[h] != MIGRATION_HELPER_NONE;
    // On a resumed run helpers_publish may skip an intact copy; the digest from the journal then
    // goes into the component record.
    memcpy(helper.digest, run->journal.helper_sha256[h], sizeof helper.digest);
    *any = *any || helper.needs_work;
  }
  return 0;
}

int helpers_stop(Run* run, Helper helpers[MIGRATION_HELPER_COUNT]) {
  const MigrationRequest* request = run->request;
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    if (!helpers[h].old_present || request->stop_helper == nullptr) continue;
    // The callback answers a negative number for failure, otherwise how many processes to add to
    // the count.
    const int stopped = request->stop_helper(helpers[h].old_path, request->stop_context);
    if (stopped < 0) return fail(run->outcome, "could not stop a running helper", helpers[h].old_path);
    run->outcome->helpers_stopped += stopped;
  }
  return 0;
}

// The journal line alone is not enough: the file must still hash to the journalled digest, or
// helpers_publish copies it again from the old place.
bool published_copy_intact(const Run* run, int h, const Helper& helper) {
  if (run->journal.helper_state[h] != MIGRATION_HELPER_PUBLISHED || !present(helper.new_path)) return false;
  char digest[MIGRATION_SHA256_HEX + 1];
  return platform_file_sha256_hex(helper.new_path, digest, sizeof digest) == PLATFORM_FILE_OK &&
         strcmp(digest, run->journal.helper_sha256[h]) == 0;
}

int helpers_publish(Run* run, Helper helpers[MIGRATION_HELPER_COUNT]) {
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    Helper& helper = helpers[h];
    if (!helper.needs_work || run->journal.helper_state[h] == MIGRATION_HELPER_REMOVED) continue;
    if (published_copy_intact(run, h, helper)) continue;
    // A new copy can be made only while the original exists, so a missing or altered published
    // file without it ends the run.
    if (!present(helper.old_path)) {
      return fail(run->outcome, "a published helper is missing and its source is gone", helper.new_path);
    }
    Path staging;
    if (!append_suffix(staging, helper.new_path, MIGRATION_STAGING_SUFFIX)) {
      return fail(run->outcome, "helper path too long", nullptr);
    }
    if (staged_copy(run->outcome, helper.old_path, staging, helper.digest) != 0) return -1;
    // Replaces whatever stands at the destination, unlike the settings step, because a damaged or
    // half-finished earlier copy has to give way.
    if (!rename_replacing(staging, helper.new_path)) {
      os_unlink(staging);
      return fail(run->outcome, "could not publish the helper", helper.new_path);
    }
    const std::string key = std::string(MIGRATION_KEY_HELPER_PREFIX) + kMigrationHelperNames[h];
    const std::string value = std::string(MIGRATION_VALUE_PUBLISHED) + helper.digest;
    // Written after the rename. A run killed between the two leaves a copy without its line, and
    // the next run simply publishes it again from the original.
    if (append_line(run, key.c_str(), value.c_str()) != 0) return -1;
    MIGRATION_FAILPOINT(MIGRATION_FAILPOINT_AFTER_PUBLISHED);
    run->outcome->helpers_published++;
  }
  return 0;
}

// The older text form of the server component record: the component reader
// turns it into a JSON record ("legacy", "ready") the first time it reads it.
std::string component_text(const Helper helpers[MIGRATION_HELPER_COUNT]) {
  char stamp[32];
  migration_journal_utc_now(stamp, sizeof stamp);
  std::string text = std::string("component=server\nversion=legacy\ninstalled=") + stamp + "\nsource=migration\n";
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    // Helpers that never existed here get no line. The others are written as
    // "file=name;size;digest", with the size taken from the copy in the server folder.
    if (!helpers[h].needs_work) continue;
    text += std::string("file=") + kMigrationHelperNames[h] + ";" +
            std::to_string(fs_file_size_or_neg(helpers[h].new_path)) + ";" + helpers[h].digest + "\n";
  }
  return text;
}

int helpers_write_component(Run* run, const Path server_dir, const Helper helpers[MIGRATION_HELPER_COUNT]) {
  Path record, staging;
  if (!join(record, server_dir, MIGRATION_COMPONENT_FILE_NAME) ||
      !append_suffix(staging, record, MIGRATION_STAGING_SUFFIX)) {
    return fail(run->outcome, "component path too long", nullptr);
  }
  // Checked before the rename, which would otherwise replace a link with a plain file instead of
  // reporting it.
  if (os_is_symlink(record)) return fail(run->outcome, "component.txt is a link", record);
  os_unlink(staging);
  const int fd = open(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (fd < 0) return fail(run->outcome, "could not create component.txt", staging);
  const std::string text = component_text(helpers);
  bool ok = file_io_write_all(fd, text.data(), text.size()) && fs_fsync_retry(fd) == 0;
  // close comes first so that the descriptor is released even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || !rename_replacing(staging, record)) {
    os_unlink(staging);
    return fail(run->outcome, "could not write component.txt", record);
  }
  // The record is in place before the journal says so; a run killed in between writes the record
  // again.
  if (append_line(run, MIGRATION_KEY_COMPONENT, MIGRATION_VALUE_DONE) != 0) return -1;
  MIGRATION_FAILPOINT(MIGRATION_FAILPOINT_AFTER_COMPONENT);
  return 0;
}

int helpers_remove(Run* run, Helper helpers[MIGRATION_HELPER_COUNT]) {
  // A build or install folder of the running program keeps its own programs.
  if (program_runs_from(run->request->program_dir)) return 0;
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    Helper& helper = helpers[h];
    if (!helper.needs_work || run->journal.helper_state[h] == MIGRATION_HELPER_REMOVED) continue;
    // A file already gone still gets its line: an earlier run may have been killed after the
    // unlink and before the append.
    if (present(helper.old_path)) {
      if (os_unlink(helper.old_path) != 0) {
        return fail(run->outcome, "could not remove the old helper beside Ombrix.exe", helper.old_path);
      }
      sync_parents(helper.old_path);
    }
    const std::string key = std::string(MIGRATION_KEY_HELPER_PREFIX) + kMigrationHelperNames[h];
    if (append_line(run, key.c_str(), MIGRATION_VALUE_REMOVED) != 0) return -1;
    MIGRATION_FAILPOINT(MIGRATION_FAILPOINT_AFTER_REMOVED);
    run->outcome->helpers_removed++;
  }
  return 0;
}

// The order protects the originals: copies are published and journalled first, then the component
// record is written, and the old files are removed last. A failure at any earlier point leaves the
// old helpers not yet removed in place.
int helpers_step(Run* run) {
  Path server_dir;
  if (!join(server_dir, run->request->data_dir, PATHS_SERVER_DIR_NAME)) {
    return fail(run->outcome, "server path too long", nullptr);
  }
  Helper helpers[MIGRATION_HELPER_COUNT];
  bool any = false;
  if (helpers_prepare(run, server_dir, helpers, &any) != 0) return -1;
  // Without old helpers or journal entries the step ends before it creates a server folder.
  if (!any) return 0;

  if (os_is_symlink(server_dir)) return fail(run->outcome, "Client_Data\\Server is a link", server_dir);
  if (file_io_make_dir(server_dir, true) != RESULT_SUCCESS) {
    return fail(run->outcome, "could not create the server folder", server_dir);
  }
  // Looks at every destination before the first helper is stopped, so a link at the second one
  // does not leave the first already replaced.
  for (const Helper& helper : helpers) {
    if (helper.needs_work && os_is_symlink(helper.new_path)) {
      return fail(run->outcome, "a server helper destination is a link", helper.new_path);
    }
  }
  if (helpers_stop(run, helpers) != 0 || helpers_publish(run, helpers) != 0) return -1;
  if (!run->journal.registry_done && append_line(run, MIGRATION_KEY_REGISTRY, MIGRATION_VALUE_DONE) != 0) {
    return -1;
  }
  // Needs the published files, since it takes their sizes and digests.
  if (!run->journal.component_done && helpers_write_component(run, server_dir, helpers) != 0) return -1;
  return helpers_remove(run, helpers);
}

// ---------------------------------------------------------------------------
// The run

int refuse_link_at(MigrationOutcome* outcome, const char* folder, const char* name, const char* reason) {
  Path path;
  if (!join(path, folder, name)) return fail(outcome, "Client_Data path too long", folder);
  if (os_is_symlink(path)) return fail(outcome, reason, path);
  return 0;
}

// Runs before the data folder is created and before the lock is taken, so a refused path leaves
// nothing behind on disk.
int check_paths(Run* run) {
  const MigrationRequest* request = run->request;
  MigrationOutcome* outcome = run->outcome;
  if (!join(run->journal_path, request->data_dir, PATHS_MIGRATION_FILE_NAME)) {
    return fail(outcome, "Client_Data path too long", request->data_dir);
  }
  if (refuse_linked_path(outcome, request->program_dir, "a folder on the way to the program folder is a link") != 0 ||
      refuse_linked_path(outcome, request->data_dir, "a folder on the way to Client_Data is a link") != 0) {
    return -1;
  }
  const char* data_dir = request->data_dir;
  if (refuse_link_at(outcome, data_dir, PATHS_MIGRATION_FILE_NAME, "migration.txt is a link") != 0 ||
      refuse_link_at(outcome, data_dir, MIGRATION_LOCK_FILE_NAME, "migration.lock is a link") != 0 ||
      refuse_link_at(outcome, data_dir, PATHS_SETTINGS_FILE_NAME, "settings.txt is a link") != 0 ||
      refuse_link_at(outcome, data_dir, PATHS_SETTINGS_FILE_NAME MIGRATION_STAGING_SUFFIX,
                     "the settings staging file is a link") != 0) {
    return -1;
  }
  return 0;
}

// The locked descriptor, or -1 with the reason in the outcome.
int take_lock(Run* run) {
  Path lock_path;
  if (!join(lock_path, run->request->data_dir, MIGRATION_LOCK_FILE_NAME)) {
    fail(run->outcome, "Client_Data path too long", run->request->data_dir);
    return -1;
  }
  UniqueFd fd(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE));
  if (!fd) {
    fail(run->outcome, "another migration is running", run->request->data_dir);
    return -1;
  }
  // LOCK_NB makes a second run fail at once instead of waiting for the first. The kernel drops the
  // lock when its holder dies, so a lock file left behind does not block later runs.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    fd.reset();
    fail(run->outcome, "another migration is running for this Client_Data", run->request->data_dir);
    return -1;
  }
  // Hands the descriptor to the caller, who must pass it to release_lock.
  return fd.release();
}

// The lock file stays on disk. Deleting it could let one process lock the old file while another
// creates and locks a new one.
void release_lock(int fd) {
  flock(fd, LOCK_UN);
  close(fd);
}

int run_steps(Run* run) {
  struct Step {
    const char* key;
    // A pointer to the journal's own flag for this step, which lets one loop serve steps with
    // different flags.
    uint8_t MigrationJournal::*done;
    int (*body)(Run*);
  };
  const Step steps[] = {
      {MIGRATION_KEY_SETTINGS, &MigrationJournal::settings_done, settings_step},
      {MIGRATION_KEY_HELPERS, &MigrationJournal::helpers_done, helpers_step},
  };
  for (const Step& step : steps) {
    // A finished step is counted and skipped without looking at the disk again.
    if (run->journal.*step.done) {
      run->outcome->steps_already_done++;
      continue;
    }
    if (step.body(run) != 0) return -1;
    char done[40];
    migration_journal_done_now(done, sizeof done);
    // The line follows the body, so a run killed in between repeats the whole body; each step must
    // therefore cope with work that is already done.
    if (append_line(run, step.key, done) != 0) return -1;
    run->outcome->steps_completed++;
  }
  return 0;
}

}  // namespace

int layout_migration_run(const MigrationRequest* request, MigrationOutcome* outcome) {
  MigrationOutcome own;
  // Callers may pass null when they do not want the details; the steps can then write to the
  // outcome without testing it.
  if (outcome == nullptr) outcome = &own;
  *outcome = MigrationOutcome{};
  if (request == nullptr || request->program_dir == nullptr || request->program_dir[0] == '\0' ||
      request->data_dir == nullptr || request->data_dir[0] == '\0') {
    return fail(outcome, "migration: install folder and Client_Data are required", nullptr);
  }
  Run run{};
  run.request = request;
  run.outcome = outcome;
  if (check_paths(&run) != 0) return -1;
  // The lock file lies in this folder, so the folder has to exist before take_lock.
  if (file_io_make_dir(request->data_dir, true) != RESULT_SUCCESS) {
    return fail(outcome, "cannot create Client_Data", request->data_dir);
  }
  const int lock = take_lock(&run);
  if (lock < 0) return -1;
  int rc;
  // Read under the lock, so that another run cannot append between the reading and the steps that
  // rely on it.
  if (migration_journal_read(run.journal_path, &run.journal) != 0) {
    rc = fail(outcome, "could not read migration.txt", run.journal_path);
  } else {
    rc = run_steps(&run);
  }
  release_lock(lock);
  return rc;
}

// ---------------------------------------------------------------------------
// Archive of the earlier desktop build's files

namespace {

// The order matters to layout_migration_archive_legacy, whose `sources` and `exists` arrays use
// the same indexes.
const char* const kLegacyFiles[] = {MIGRATION_LEGACY_PORT_FILE, MIGRATION_LEGACY_BACKUP_FILE};

// Chooses the archive folder of `date` in `legacy_dir`: the first candidate
// that holds none of the legacy files. False when a candidate is a link, all
// are taken, or a path does not fit.
bool choose_archive(const char* legacy_dir, const char* date, Path archive, std::string* name) {
  // Tries the plain name first and then the suffixes -001 to -999, which makes 1000 candidates for
  // one date.
  for (int n = 0; n <= 999; n++) {
    char candidate[64];
    if (n == 0) {
      snprintf(candidate, sizeof candidate, "electron-%s", date);
    } else {
      snprintf(candidate, sizeof candidate, "electron-%s-%03d", date, n);
    }
    if (!join(archive, legacy_dir, candidate) || os_is_symlink(archive)) return false;
    bool taken = false;
    for (const char* file : kLegacyFiles) {
      Path inside;
      if (!join(inside, archive, file)) return false;
      // One of the two files is enough to make a folder taken. An existing folder with neither is
      // used again, for example one created by a call that failed before its first move.
      taken = taken || present(inside);
    }
    if (!taken) {
      *name = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

// Answers how many files were moved, 0 to 2, or -1. The output names the archive as soon as it is
// chosen, so a later failure can return -1 with the folder filled in and one file already moved.
int layout_migration_archive_legacy(const char* data_dir, char* archive_dir_out, size_t size) {
  if (archive_dir_out == nullptr || size == 0) return -1;
  archive_dir_out[0] = '\0';
  if (data_dir == nullptr || data_dir[0] == '\0') return -1;
  Path legacy_dir, journal_path;
  if (!join(legacy_dir, data_dir, MIGRATION_LEGACY_DIR_NAME) ||
      !join(journal_path, data_dir, PATHS_MIGRATION_FILE_NAME)) {
    return -1;
  }
  Path sources[2];
  bool exists[2];
  for (int i = 0; i < 2; i++) {
    if (!join(sources[i], data_dir, kLegacyFiles[i])) return -1;
    struct stat st;
    exists[i] = lstat(sources[i], &st) == 0;
    // Both sources are examined before anything is created or moved, so a folder or link in second
    // place stops the call while the first file is untouched.
    if (exists[i] && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return -1;
  }
  // With nothing to archive, no legacy folder is created and the output stays empty.
  if (!exists[0] && !exists[1]) return 0;

  if (os_is_symlink(legacy_dir)) return -1;
  const time_t now = time(nullptr);
  struct tm utc;
  char date[16];
  if (gmtime_r(&now, &utc) == nullptr || strftime(date, sizeof date, "%Y%m%d", &utc) == 0) return -1;
  if (file_io_make_dir(legacy_dir, true) != RESULT_SUCCESS) return -1;
  Path archive;
  std::string archive_name;
  if (!choose_archive(legacy_dir, date, archive, &archive_name)) return -1;
  // Refuses a short buffer before the archive folder is made, so the copy below is not cut.
  if (strlen(archive) >= size) return -1;
  str_copy_trunc(archive_dir_out, archive, size);
  if (file_io_make_dir(archive, true) != RESULT_SUCCESS) return -1;

  int moved = 0;
  for (int i = 0; i < 2; i++) {
    if (!exists[i]) continue;
    Path target;
    if (!join(target, archive, kLegacyFiles[i])) return -1;
    if (os_is_symlink(sources[i]) || os_is_symlink(target)) return -1;
    // Never overwrites an archived file, even if one appeared after choose_archive looked.
    if (!rename_no_replace(sources[i], target)) return -1;
    const std::string key = std::string(MIGRATION_KEY_LEGACY_PREFIX) + kLegacyFiles[i];
    const std::string value = "archived " MIGRATION_LEGACY_DIR_NAME "/" + archive_name + "/" + kLegacyFiles[i];
    // The journal argument is null because no Run is open here; the line names the archive
    // relative to the data folder.
    if (migration_journal_append(journal_path, nullptr, key.c_str(), value.c_str()) != 0) return -1;
    moved++;
  }
  return moved;
}

#ifdef OMBRIX_FAILPOINTS
void layout_migration_test_set_failpoint(void (*hook)(const char* point)) { g_failpoint = hook; }
#endif
