#include "core/fs_durable.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/failpoint.h"
#include "core/file_io.h"
#include "core/fork_local.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/log_report.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

// Scratch size for resolved and joined paths; results handed out are still
// bounded by FS_PATH_SIZE.
constexpr size_t kLongPath = 4096;
constexpr size_t kCopyBufferSmall = 8 * 1024;     // fs_copy_file
constexpr size_t kCopyBufferLarge = 1024 * 1024;  // fs_copy_file_noreplace
constexpr unsigned kTmpNameCounterMax = 1000;
constexpr mode_t kNewFileMode = 0600;
// Files and folders a batch syncs one by one; more are synced by one syncfs
// per device, which costs about one sync whatever the number.
constexpr size_t kBatchSyncOneByOne = 8;

#ifdef OMBRIX_FAILPOINTS
Failpoint g_failpoint(FS_FAILPOINT_EXIT_CODE);
std::atomic<int64_t> g_tmp_clock{0};
// Free-space override: 0 off, 1 reports g_free_space_bytes, 2 cannot measure.
std::atomic<int> g_free_space_mode{0};
std::atomic<uint64_t> g_free_space_bytes{0};
std::atomic<void (*)(const char*, void*)> g_sync_observer{nullptr};
std::atomic<void*> g_sync_observer_context{nullptr};
std::atomic<int> g_failing_syncs{0};  // syncs still to fail with EIO

#define FS_FAILPOINT(name) failpoint_pass(&g_failpoint, name)
#else
#define FS_FAILPOINT(name) ((void)0)
#endif

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool copy_fits(const char* src, char* out, size_t size) {
  size_t n = strlen(src);
  if (n >= size) return false;
  memcpy(out, src, n + 1);
  return true;
}

bool path_exists_nofollow(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 || errno != ENOENT;  // unknown counts as taken
}

// Closes `fd` keeping the errno of what went before.
void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Opens a file or folder read-only and syncs it. 0 or -1.
int sync_path(const char* path) {
#ifdef OMBRIX_FAILPOINTS
  if (auto observer = g_sync_observer.load()) observer(path, g_sync_observer_context.load());
  for (int left = g_failing_syncs.load(); left > 0;)
    if (g_failing_syncs.compare_exchange_weak(left, left - 1)) {
      errno = EIO;
      return -1;
    }
#endif
  int fd = file_io_open_read(path);
  if (fd < 0) return -1;
  int r = fs_fsync_retry(fd);
  close_keeping_errno(fd);
  return r;
}

// Copies the next buffer's worth from `in` to `out`: the bytes copied, 0 at
// the end of the input, -1 on an error. Reads count toward the upload
// timing's disk bytes.
ssize_t copy_chunk(int in, int out, uint8_t* buffer, size_t size) {
  ssize_t r = file_io_read_upto(in, buffer, size);
  if (r > 0) upload_timing_add_disk_bytes((uint64_t)r);
  if (r <= 0) return r;
  return file_io_write_all(out, buffer, (size_t)r) ? r : -1;
}

// Copies from `in` to `out` through `buffer` until the input ends; false on
// an error. `each_chunk` names a failpoint passed after every chunk (null:
// none).
bool copy_to_end(int in, int out, uint8_t* buffer, size_t size, const char* each_chunk) {
  for (;;) {
    ssize_t r = copy_chunk(in, out, buffer, size);
    if (r == 0) return true;
    if (r < 0) return false;
    if (each_chunk) FS_FAILPOINT(each_chunk);
  }
}

// copy_to_end telling `watch` after each chunk; *stopped when it said stop.
bool copy_to_end_watched(int in, int out, uint8_t* buffer, size_t size, const char* each_chunk,
                         const FsCopyWatch* watch, uint64_t total, bool* stopped) {
  *stopped = false;
  uint64_t done = 0;
  for (;;) {
    ssize_t r = copy_chunk(in, out, buffer, size);
    if (r == 0) return true;
    if (r < 0) return false;
    done += uint64_t(r);
    if (each_chunk) FS_FAILPOINT(each_chunk);
    if (watch && watch->chunk && !watch->chunk(watch->context, done, total)) {
      *stopped = true;
      return false;
    }
  }
}

// Cuts the last component off a normalised path ("/a/b" to "/a", "/a" to
// "/"); false when it has no separator left to cut at.
bool cut_last_component(char* path) {
  char* s = strrchr(path, '/');
  if (!s) return false;
  if (s == path)
    path[1] = 0;
  else
    *s = 0;
  return true;
}

// The next component of a path walk at `*p`, skipping empty and "."
// components: its start and length, with `*p` moved past it. False at the
// end of the path.
bool next_component(const char** p, const char** part, size_t* len) {
  for (;;) {
    while (**p == '/') (*p)++;
    if (!**p) return false;
    const char* end = *p;
    while (*end && *end != '/') end++;
    *part = *p;
    *len = (size_t)(end - *p);
    *p = end;
    if (*len != 1 || (*part)[0] != '.') return true;
  }
}

bool is_dot_dot(const char* part, size_t len) { return len == 2 && part[0] == '.' && part[1] == '.'; }

// Both paths in normal form (fs_path_normalize); false when either fails.
bool normalize_both(const char* from, const char* to, char nfrom[FS_PATH_SIZE], char nto[FS_PATH_SIZE]) {
  return fs_path_normalize(from, nfrom, FS_PATH_SIZE) == RESULT_SUCCESS &&
         fs_path_normalize(to, nto, FS_PATH_SIZE) == RESULT_SUCCESS;
}

// Both paths, neither missing nor empty, in normal form: RESULT_SUCCESS,
// RESULT_INVALID_PARAM for a missing or empty one, RESULT_FILE_ERROR when
// either cannot be normalised.
CoreResult normalize_pair(const char* from, const char* to, char nfrom[FS_PATH_SIZE], char nto[FS_PATH_SIZE]) {
  if (!from || !to || !from[0] || !to[0]) return RESULT_INVALID_PARAM;
  return normalize_both(from, to, nfrom, nto) ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

// True when `path` equals `root` or continues it after a separator ('/' and
// '\\' count as the same character). Trailing separators of root are ignored.
bool continues_root(const char* path, const char* root) {
  size_t n = strlen(root);
  while (n > 1 && is_sep(root[n - 1])) n--;
  if (n == 1 && is_sep(root[0])) return is_sep(path[0]);
  for (size_t i = 0; i < n; i++) {
    if (path[i] == 0) return false;
    if (path[i] != root[i] && !(is_sep(path[i]) && is_sep(root[i]))) return false;
  }
  return path[n] == 0 || is_sep(path[n]);
}

bool make_absolute(const char* path, char* out, size_t size) {
  if (path[0] == '/') return copy_fits(path, out, size);
  char cwd[kLongPath];
  if (!getcwd(cwd, sizeof cwd)) return false;
  int n = snprintf(out, size, "%s/%s", cwd, path);
  return n > 0 && (size_t)n < size;
}

// Appends one component to an absolute path held in out.
bool append_component(char* out, size_t size, const char* comp, size_t comp_len) {
  size_t n = strlen(out);
  bool need_sep = !(n == 1 && out[0] == '/');
  if (n + (need_sep ? 1 : 0) + comp_len >= size) return false;
  if (need_sep) out[n++] = '/';
  memcpy(out + n, comp, comp_len);
  out[n + comp_len] = 0;
  return true;
}

// The resolved form of a path that need not exist: the real path of its
// parent plus its last component, so a final link is not followed. When the
// parent is missing too, the real path of the longest existing leading part
// plus the missing components; a ".." among those fails (the kernel could
// resolve it through a link that lexical joining would not see).
bool resolve_tested(const char* path, char* out, size_t size) {
  if (!path || !path[0]) return false;
  char abs[kLongPath];
  if (!make_absolute(path, abs, sizeof abs)) return false;
  size_t n = strlen(abs);
  bool trailing = false;
  while (n > 1 && abs[n - 1] == '/') {
    abs[--n] = 0;
    trailing = true;
  }
  if (n == 1) return os_realpath("/", out, size) == 0;
  const char* last = strrchr(abs, '/') + 1;
  // A trailing separator, "." or ".." names a folder: resolve all of it.
  if ((trailing || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) && os_realpath(abs, out, size) == 0) return true;

  char prefix[kLongPath];
  size_t parent_len = (size_t)(last - abs) - 1;
  if (parent_len == 0) parent_len = 1;  // parent of "/x" is "/"
  memcpy(prefix, abs, parent_len);
  prefix[parent_len] = 0;
  char resolved[kLongPath];
  while (os_realpath(prefix, resolved, sizeof resolved) != 0) {
    if (strcmp(prefix, "/") == 0 || !cut_last_component(prefix)) return false;
  }
  if (!copy_fits(resolved, out, size)) return false;
  const char* rest = abs + strlen(prefix);
  const char* part;
  size_t len;
  while (next_component(&rest, &part, &len)) {
    if (is_dot_dot(part, len) || !append_component(out, size, part, len)) return false;
  }
  return true;
}

// Entry to the gate for an operation when one of its paths is guarded.
class GateScope {
 public:
  GateScope(const char* a, const char* b) {
    if ((a && fs_path_is_guarded(a)) || (b && fs_path_is_guarded(b))) {
      result_ = wallet_gate_enter_shared(nullptr);
      entered_ = result_ == RESULT_SUCCESS;
    }
  }
  ~GateScope() {
    if (entered_) {
      int saved = errno;
      wallet_gate_leave();
      errno = saved;
    }
  }
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;
  bool refused() const { return result_ != RESULT_SUCCESS; }
  CoreResult result() const { return result_; }

 private:
  CoreResult result_ = RESULT_SUCCESS;
  bool entered_ = false;
};

bool is_gate_refusal(CoreResult r) { return r == RESULT_LOCKED || r == RESULT_CANCELLED; }

// Runs `op` on two paths, inside the gate when either is guarded.
CoreResult run_gated(CoreResult (*op)(const char*, const char*), const char* a, const char* b) {
  GateScope gate(a, b);
  if (gate.refused()) return gate.result();
  return op(a, b);
}

// Markers and staging files this process is writing right now. A leftover of
// a killed run is removed before its step is redone; one that a running call
// still writes is not touched (the second caller answers 6).
class MarkerClaim {
 public:
  explicit MarkerClaim(const char* path) : path_(path) {
    std::lock_guard<std::mutex> lock(mutex());
    for (const std::string& p : claims())
      if (p == path_) return;
    claims().push_back(path_);
    held_ = true;
  }
  ~MarkerClaim() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(mutex());
    auto& v = claims();
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == path_) {
        v.erase(v.begin() + (long)i);
        break;
      }
    }
  }
  MarkerClaim(const MarkerClaim&) = delete;
  MarkerClaim& operator=(const MarkerClaim&) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& claims() {
    static std::vector<std::string>* v = new std::vector<std::string>();  // never destroyed: used until exit
    return *v;
  }
  std::string path_;
  bool held_ = false;
};

// Removes a leftover marker or staging file of a killed run. 0 when none is
// left, 6 when it cannot be removed, or the gate's refusal.
enum class Leftover { kPublishMarker, kMoveStaging };
CoreResult remove_leftover(const char* path, Leftover what) {
  if (!path_exists_nofollow(path)) return RESULT_SUCCESS;
  GateScope gate(path, nullptr);
  if (gate.refused()) return gate.result();
  if (what == Leftover::kPublishMarker)
    log_warn(LOG_GEN, "fs_publish_file: removing the marker '%s' of an interrupted run", path);
  else
    log_warn(LOG_GEN, "fs_move_file: removing the staging file '%s' of an interrupted run", path);
  if (os_unlink(path) != 0 && errno != ENOENT) return RESULT_FILE_ERROR;
  return RESULT_SUCCESS;
}

// Plain rename with its errno; 0 or 6 (logged), or the gate's refusal.
CoreResult atomic_rename(const char* from, const char* to, int* err_out) {
  *err_out = 0;
  GateScope gate(from, to);
  if (gate.refused()) return gate.result();
  if (os_rename(from, to) != 0) {
    int err = errno;
    *err_out = err;
    log_warn(LOG_GEN, "fs_atomic_rename failed (errno=%d: %s): %s -> %s", err, strerror(err), from, to);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// Is `dir` (a normalised folder) an ancestor-or-self folder of normalised `path`?
bool is_ancestor(const char* dir, const char* path) {
  if (strcmp(dir, "/") == 0) return path[0] == '/';
  size_t n = strlen(dir);
  return strncmp(dir, path, n) == 0 && (path[n] == '/' || path[n] == 0);
}

// Syncs the parent folders of two normalised paths, each folder once.
int sync_parents_of_both(const char* a, const char* b) {
  if (fs_fsync_parents(a) != RESULT_SUCCESS) return -1;
  char dir[FS_PATH_SIZE];
  if (!copy_fits(b, dir, sizeof dir)) return -1;
  for (;;) {
    if (!cut_last_component(dir)) return 0;
    // This folder and all above it are parents of `a`: synced already.
    if (is_ancestor(dir, a) && strcmp(dir, a) != 0) return 0;
    if (sync_path(dir) != 0) return -1;
    if (strcmp(dir, "/") == 0) return 0;
  }
}

// True when `a` and `b` are two different directory entries of one file:
// the leftover of a link-then-unlink move killed between its two steps. The
// kernel's rename between them does nothing and reports success. Two
// spellings of one entry (a folder reached through a link) are not that.
bool two_names_of_one_file(const char* a, const char* b) {
  struct stat sa, sb;
  if (lstat(a, &sa) != 0 || lstat(b, &sb) != 0 || !S_ISREG(sa.st_mode)) return false;
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
  if (strcmp(fs_basename(a), fs_basename(b)) != 0) return true;
  std::string pa(a, (size_t)(fs_basename(a) - a)), pb(b, (size_t)(fs_basename(b) - b));
  if (pa.empty()) pa.assign(1, '.');
  if (pb.empty()) pb.assign(1, '.');
  struct stat da, db;
  if (stat(pa.c_str(), &da) != 0 || stat(pb.c_str(), &db) != 0) return false;
  return da.st_dev != db.st_dev || da.st_ino != db.st_ino;
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
void fs_failpoint_arm(const char* name, int hit) { failpoint_arm(&g_failpoint, name, hit); }

void fs_test_fix_tmp_clock(int64_t wall_ms) { g_tmp_clock.store(wall_ms); }

void fs_test_set_free_space(bool measurable, uint64_t bytes) {
  g_free_space_bytes.store(bytes);
  g_free_space_mode.store(measurable ? 1 : 2);
}

void fs_test_clear_free_space() { g_free_space_mode.store(0); }

void fs_test_observe_syncs(void (*observer)(const char* path, void* context), void* context) {
  g_sync_observer_context.store(context);
  g_sync_observer.store(observer);
}

void fs_test_fail_syncs(int count) { g_failing_syncs.store(count > 0 ? count : 0); }
#endif

// ---------------------------------------------------------------- Copies

CoreResult fs_copy_file(const char* source, const char* destination) {
  if (!source || !destination) return RESULT_INVALID_PARAM;
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in) {
    int err = errno;
    log_error(LOG_CMD, "fs_copy_file: cannot open source '%s' (errno=%d: %s)", source, err, strerror(err));
    return RESULT_FILE_ERROR;
  }
  // Copying a file onto itself would truncate the only copy.
  struct stat s_in, s_out;
  if (fstat(in.get(), &s_in) == 0 && stat(destination, &s_out) == 0 && s_in.st_dev == s_out.st_dev &&
      s_in.st_ino == s_out.st_ino)
    return RESULT_INVALID_PARAM;
  UniqueFd out(open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (!out) {
    int err = errno;
    log_error(LOG_CMD, "fs_copy_file: cannot open dest '%s' (errno=%d: %s)", destination, err, strerror(err));
    return RESULT_FILE_ERROR;
  }
  uint8_t buffer[kCopyBufferSmall];
  bool ok = copy_to_end(in.get(), out.get(), buffer, sizeof buffer, nullptr);
  in.reset();
  if (out.close_checked() != 0) ok = false;
  if (!ok) {
    os_unlink(destination);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult fs_copy_file_guarded(const char* source, const char* destination) {
  return run_gated(fs_copy_file, source, destination);
}

CoreResult fs_copy_file_noreplace(const char* source, const char* destination, bool* existed_out) {
  return fs_copy_file_noreplace_watched(source, destination, existed_out, nullptr);
}

CoreResult fs_copy_file_noreplace_watched(const char* source, const char* destination, bool* existed_out,
                                          const FsCopyWatch* watch) {
  if (existed_out) *existed_out = false;
  if (!source || !destination || !source[0] || !destination[0]) return RESULT_INVALID_PARAM;
  GateScope gate(source, destination);
  if (gate.refused()) return gate.result();

  UniqueFd out(open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!out) {
    if (errno == EEXIST) {
      if (existed_out) *existed_out = true;
      return RESULT_SUCCESS;
    }
    log_error(LOG_CMD, "fs_copy_file_noreplace: cannot create dest '%s' (errno=%d)", destination, errno);
    return RESULT_FILE_ERROR;
  }
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in) {
    log_error(LOG_CMD, "fs_copy_file_noreplace: cannot open source '%s' (errno=%d)", source, errno);
    out.reset();
    os_unlink(destination);
    return RESULT_FILE_ERROR;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferLarge]);
  if (!buffer) {
    out.reset();
    os_unlink(destination);
    return RESULT_MEMORY_ERROR;
  }
  struct stat st;
  const uint64_t total = fstat(in.get(), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  bool stopped = false;
  bool ok = copy_to_end_watched(in.get(), out.get(), buffer.get(), kCopyBufferLarge, "copy_noreplace.partial", watch,
                                total, &stopped);
  if (ok && fs_fsync_retry(out.get()) != 0) ok = false;
  if (in.close_checked() != 0) ok = false;
  if (out.close_checked() != 0) ok = false;
  if (!ok) {
    os_unlink(destination);
    return stopped ? RESULT_CANCELLED : RESULT_FILE_ERROR;
  }
  FS_FAILPOINT("copy_noreplace.done");
  return RESULT_SUCCESS;
}

// ------------------------------------------------------ Renames and moves

CoreResult fs_atomic_rename(const char* from, const char* to) {
  if (!from || !to) return RESULT_INVALID_PARAM;
  int err;
  return atomic_rename(from, to, &err);
}

CoreResult fs_rename_durable(const char* from, const char* to) {
  char nfrom[FS_PATH_SIZE], nto[FS_PATH_SIZE];
  const CoreResult checked = normalize_pair(from, to, nfrom, nto);
  if (checked != RESULT_SUCCESS) return checked;
  if (sync_path(nfrom) != 0) return RESULT_FILE_ERROR;
  if (sync_parents_of_both(nfrom, nto) != 0) return RESULT_FILE_ERROR;

  FS_FAILPOINT("rename_durable.before_rename");
  if (two_names_of_one_file(nfrom, nto)) {
    // The target already is this file: the move ends by dropping the
    // source's name, or the file would stay under both.
    GateScope gate(nfrom, nto);
    if (gate.refused()) return gate.result();
    if (os_unlink(nfrom) != 0) return errno == ENOENT ? RESULT_SUCCESS : RESULT_FILE_ERROR;
    if (sync_parents_of_both(nto, nfrom) != 0) return RESULT_DURABILITY_UNCERTAIN;
    return RESULT_SUCCESS;
  }
  int err;
  CoreResult r = atomic_rename(nfrom, nto, &err);
  if (is_gate_refusal(r)) return r;
  if (r != RESULT_SUCCESS) {
    if (err == EXDEV) return RESULT_NOT_SUPPORTED;
    // A refused rename changed nothing; only an I/O error leaves it unknown.
    return err == EIO ? RESULT_DURABILITY_UNCERTAIN : RESULT_FILE_ERROR;
  }
  FS_FAILPOINT("rename_durable.after_rename");
  if (sync_parents_of_both(nto, nfrom) != 0) return RESULT_DURABILITY_UNCERTAIN;
  return RESULT_SUCCESS;
}

CoreResult fs_move_file(const char* from, const char* to) {
  if (!from || !to || !from[0] || !to[0]) return RESULT_INVALID_PARAM;
  CoreResult r;
  {
    GateScope gate(from, to);
    if (gate.refused()) return gate.result();
    r = fs_rename_durable(from, to);
  }
  if (r != RESULT_NOT_SUPPORTED) return r;

  // Different file systems: stage a synced copy beside the target.
  char staging[FS_PATH_SIZE];
  int n = snprintf(staging, sizeof staging, "%s" FS_MOVE_STAGING_SUFFIX, to);
  if (n < 0 || (size_t)n >= sizeof staging) return RESULT_FILE_ERROR;
  MarkerClaim claim(staging);
  if (!claim.held()) return RESULT_FILE_ERROR;
  r = remove_leftover(staging, Leftover::kMoveStaging);
  if (r != RESULT_SUCCESS) return r;
  bool existed = false;
  r = fs_copy_file_noreplace(from, staging, &existed);
  if (is_gate_refusal(r)) return r;
  if (r != RESULT_SUCCESS || existed) return RESULT_FILE_ERROR;
  {
    GateScope gate(staging, to);
    if (gate.refused()) {
      os_unlink(staging);
      return gate.result();
    }
    r = fs_rename_durable(staging, to);
  }
  if (r == RESULT_DURABILITY_UNCERTAIN) return r;
  if (r != RESULT_SUCCESS) {
    os_unlink(staging);
    return r;
  }
  FS_FAILPOINT("move.before_remove_source");
  if (fs_remove_guarded(from) != 0) return RESULT_DURABILITY_UNCERTAIN;
  FS_FAILPOINT("move.after_remove_source");
  char nfrom[FS_PATH_SIZE];
  if (fs_path_normalize(from, nfrom, sizeof nfrom) != RESULT_SUCCESS || fs_fsync_parents(nfrom) != RESULT_SUCCESS)
    return RESULT_DURABILITY_UNCERTAIN;
  return RESULT_SUCCESS;
}

CoreResult fs_link_move_durable(const char* from, const char* to) {
  char nfrom[FS_PATH_SIZE], nto[FS_PATH_SIZE];
  const CoreResult checked = normalize_pair(from, to, nfrom, nto);
  if (checked != RESULT_SUCCESS) return checked;
  if (strcmp(nfrom, nto) == 0) return RESULT_INVALID_PARAM;
  struct stat s_from, s_to;
  if (lstat(nfrom, &s_from) != 0 || !S_ISREG(s_from.st_mode)) return RESULT_FILE_ERROR;
  if (lstat(nto, &s_to) == 0 && !S_ISREG(s_to.st_mode)) return RESULT_FILE_ERROR;
  if (sync_path(nfrom) != 0) return RESULT_FILE_ERROR;
  if (link(nfrom, nto) != 0) {
    // An earlier attempt that got as far as the link left the same file there.
    if (errno != EEXIST || lstat(nto, &s_to) != 0 || s_to.st_dev != s_from.st_dev || s_to.st_ino != s_from.st_ino)
      return RESULT_FILE_ERROR;
  }
  FS_FAILPOINT("link_move.after_link");
  // The source goes only once the new name is known to be on disk.
  if (fs_fsync_parents(nto) != RESULT_SUCCESS) return RESULT_DURABILITY_UNCERTAIN;
  if (os_unlink(nfrom) != 0) return RESULT_DURABILITY_UNCERTAIN;
  FS_FAILPOINT("link_move.after_unlink");
  if (fs_fsync_parents(nfrom) != RESULT_SUCCESS) return RESULT_DURABILITY_UNCERTAIN;
  return RESULT_SUCCESS;
}

CoreResult fs_confirm_move_durable(const char* from, const char* to) {
  char nfrom[FS_PATH_SIZE], nto[FS_PATH_SIZE];
  const CoreResult checked = normalize_pair(from, to, nfrom, nto);
  if (checked != RESULT_SUCCESS) return checked;
  struct stat st;
  if (lstat(nfrom, &st) == 0 || errno != ENOENT) return RESULT_FILE_ERROR;
  if (lstat(nto, &st) != 0 || !S_ISREG(st.st_mode)) return RESULT_FILE_ERROR;
  if (sync_path(nto) != 0) return RESULT_FILE_ERROR;
  if (sync_parents_of_both(nto, nfrom) != 0) return RESULT_FILE_ERROR;
  return RESULT_SUCCESS;
}

// The guarded forms enter the wallet gate when either path is guarded.
CoreResult fs_rename_durable_guarded(const char* from, const char* to) {
  return run_gated(fs_rename_durable, from, to);
}

CoreResult fs_move_file_guarded(const char* from, const char* to) { return run_gated(fs_move_file, from, to); }

CoreResult fs_link_move_guarded(const char* from, const char* to) { return run_gated(fs_link_move_durable, from, to); }

CoreResult fs_confirm_move_guarded(const char* from, const char* to) {
  return run_gated(fs_confirm_move_durable, from, to);
}

CoreResult fs_rename_noreplace_guarded(const char* from, const char* to) {
  if (!from || !to || !from[0] || !to[0]) return RESULT_INVALID_PARAM;
  GateScope gate(from, to);
  if (gate.refused()) return gate.result();
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return RESULT_FILE_ERROR;
  char nfrom[FS_PATH_SIZE], nto[FS_PATH_SIZE];
  if (strlen(to) >= FS_PATH_SIZE || fs_path_normalize(to, nto, sizeof nto) != RESULT_SUCCESS ||
      fs_path_normalize(from, nfrom, sizeof nfrom) != RESULT_SUCCESS)
    return RESULT_DURABILITY_UNCERTAIN;
  if (sync_parents_of_both(nto, nfrom) != 0) return RESULT_DURABILITY_UNCERTAIN;
  return RESULT_SUCCESS;
}

// ----------------------------------------------------------------- Batches

namespace {

// Adds every parent folder of the normalised path, up to the root.
void add_parents(const char* path, std::set<std::string>* folders) {
  std::string dir(path);
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir.resize(slash == 0 ? 1 : slash);
    if (!folders->insert(dir).second) return;  // this one and all above it are in already
    if (dir == "/") return;
  }
}

// One syncfs for each device the paths lie on. 0 or -1.
int sync_devices(const std::vector<std::string>& paths) {
  std::vector<dev_t> done;
  for (const std::string& p : paths) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return -1;
    bool seen = false;
    for (dev_t d : done) seen = seen || d == st.st_dev;
    if (seen) continue;
    int fd = file_io_open_read(p.c_str());
    if (fd < 0) return -1;
    int r = syncfs(fd);
    close_keeping_errno(fd);
    if (r != 0) return -1;
    done.push_back(st.st_dev);
  }
  return 0;
}

// Whether the path is guarded, asked once per parent folder: the answer
// depends on the resolved parent, and every batch path is a regular file or
// a free name in it.
bool guarded_cached(const char* path, std::vector<std::pair<std::string, bool>>* cache) {
  const char* base = fs_basename(path);
  std::string parent(path, (size_t)(base - path));
  for (const auto& entry : *cache)
    if (entry.first == parent) return entry.second;
  bool guarded = fs_path_is_guarded(path);
  cache->emplace_back(parent, guarded);
  return guarded;
}

// The folder of a normalised path ("/" for a file at the root).
std::string folder_of(const char* normalised) {
  std::string folder(normalised, (size_t)(fs_basename(normalised) - normalised));
  if (folder.size() > 1) folder.pop_back();  // the trailing '/'
  return folder;
}

// Enters the gate once for a batch when any of its paths is guarded. A
// refusal answers every entry of `results` with it.
class BatchGate {
 public:
  BatchGate(const char* const* from, const char* const* to, size_t count, CoreResult* results) {
    std::vector<std::pair<std::string, bool>> cache;
    bool guarded = false;
    for (size_t i = 0; i < count && !guarded; i++)
      guarded = (from[i] && guarded_cached(from[i], &cache)) || (to[i] && guarded_cached(to[i], &cache));
    if (!guarded) return;
    result_ = wallet_gate_enter_shared(nullptr);
    entered_ = result_ == RESULT_SUCCESS;
    if (!entered_)
      for (size_t i = 0; i < count; i++) results[i] = result_;
  }
  ~BatchGate() {
    if (entered_) wallet_gate_leave();
  }
  BatchGate(const BatchGate&) = delete;
  BatchGate& operator=(const BatchGate&) = delete;
  bool refused() const { return result_ != RESULT_SUCCESS; }

 private:
  CoreResult result_ = RESULT_SUCCESS;
  bool entered_ = false;
};

}  // namespace

CoreResult fs_sync_batch(const char* const* paths, size_t count) {
  if (count == 0) return RESULT_SUCCESS;
  if (!paths) return RESULT_INVALID_PARAM;
  std::vector<std::string> targets;
  std::set<std::string> folders;
  for (size_t i = 0; i < count; i++) {
    char n[FS_PATH_SIZE];
    if (!paths[i] || fs_path_normalize(paths[i], n, sizeof n) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
    targets.emplace_back(n);
    add_parents(n, &folders);
  }
  targets.insert(targets.end(), folders.begin(), folders.end());
  if (targets.size() <= kBatchSyncOneByOne) {
    for (const std::string& t : targets)
      if (sync_path(t.c_str()) != 0) return RESULT_FILE_ERROR;
    return RESULT_SUCCESS;
  }
  return sync_devices(targets) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

CoreResult fs_link_move_batch(const char* const* from, const char* const* to, size_t count, CoreResult* results) {
  if (count == 0) return RESULT_SUCCESS;
  if (!from || !to || !results) return RESULT_INVALID_PARAM;
  BatchGate gate(from, to, count, results);
  if (gate.refused()) return RESULT_SUCCESS;

  // Link every file under its target name.
  std::vector<std::string> nfroms(count), ntos(count);
  std::vector<const char*> linked;
  std::vector<size_t> linked_index;
  for (size_t i = 0; i < count; i++) {
    results[i] = RESULT_FILE_ERROR;
    char nfrom[FS_PATH_SIZE], nto[FS_PATH_SIZE];
    if (!from[i] || !to[i] || !from[i][0] || !to[i][0]) {
      results[i] = RESULT_INVALID_PARAM;
      continue;
    }
    if (!normalize_both(from[i], to[i], nfrom, nto)) continue;
    if (strcmp(nfrom, nto) == 0) {
      results[i] = RESULT_INVALID_PARAM;
      continue;
    }
    struct stat s_from, s_to;
    if (lstat(nfrom, &s_from) != 0 || !S_ISREG(s_from.st_mode)) continue;
    if (lstat(nto, &s_to) == 0 && !S_ISREG(s_to.st_mode)) continue;
    if (link(nfrom, nto) != 0) {
      if (errno != EEXIST || lstat(nto, &s_to) != 0 || s_to.st_dev != s_from.st_dev || s_to.st_ino != s_from.st_ino)
        continue;
    }
    nfroms[i] = nfrom;
    ntos[i] = nto;
    linked_index.push_back(i);
    FS_FAILPOINT("link_move.after_link");
  }
  for (size_t i : linked_index) linked.push_back(ntos[i].c_str());

  // The sources go only once every new name, with its file, is on disk.
  CoreResult overall = RESULT_SUCCESS;
  if (fs_sync_batch(linked.data(), linked.size()) != RESULT_SUCCESS) {
    for (size_t i : linked_index) results[i] = RESULT_DURABILITY_UNCERTAIN;
    overall = linked_index.empty() ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
  } else {
    // Every file of the batch is under both names here, durably.
    if (!linked_index.empty()) FS_FAILPOINT(FS_FAILPOINT_LINK_MOVE_ALL_LINKED);
    std::vector<std::string> source_folders;
    std::vector<size_t> unlinked;
    for (size_t k = 0; k < linked_index.size(); k++) {
      size_t i = linked_index[k];
      if (os_unlink(nfroms[i].c_str()) != 0) {
        results[i] = RESULT_DURABILITY_UNCERTAIN;
        overall = RESULT_DURABILITY_UNCERTAIN;
        continue;
      }
      FS_FAILPOINT("link_move.after_unlink");
      const std::string folder = folder_of(nfroms[i].c_str());
      bool seen = false;
      for (const std::string& f : source_folders) seen = seen || f == folder;
      if (!seen) source_folders.push_back(folder);
      unlinked.push_back(i);
    }
    std::vector<const char*> folders;
    for (const std::string& f : source_folders) folders.push_back(f.c_str());
    const bool synced = fs_sync_batch(folders.data(), folders.size()) == RESULT_SUCCESS;
    for (size_t i : unlinked) results[i] = synced ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
    if (!synced && !unlinked.empty()) overall = RESULT_DURABILITY_UNCERTAIN;
  }
  return overall;
}

CoreResult fs_rename_noreplace_batch(const char* const* from, const char* const* to, size_t count,
                                     CoreResult* results) {
  if (count == 0) return RESULT_SUCCESS;
  if (!from || !to || !results) return RESULT_INVALID_PARAM;
  BatchGate gate(from, to, count, results);
  if (gate.refused()) return RESULT_SUCCESS;
  std::set<std::string> folders;
  std::vector<size_t> renamed;
  for (size_t i = 0; i < count; i++) {
    results[i] = RESULT_INVALID_PARAM;
    char nfrom[FS_PATH_SIZE], nto[FS_PATH_SIZE];
    if (!from[i] || !to[i] || !from[i][0] || !to[i][0] || !normalize_both(from[i], to[i], nfrom, nto)) continue;
    results[i] = RESULT_FILE_ERROR;
    if (renameat2(AT_FDCWD, from[i], AT_FDCWD, to[i], RENAME_NOREPLACE) != 0) continue;
    folders.insert(folder_of(nfrom));
    folders.insert(folder_of(nto));
    renamed.push_back(i);
  }
  std::vector<const char*> folder_ptrs;
  for (const std::string& f : folders) folder_ptrs.push_back(f.c_str());
  const bool synced = fs_sync_batch(folder_ptrs.data(), folder_ptrs.size()) == RESULT_SUCCESS;
  for (size_t i : renamed) results[i] = synced ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
  return synced || renamed.empty() ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
}

// -------------------------------------------------------------- Publishing

CoreResult fs_publish_file(const char* source, const char* destination) {
  if (!source || !destination || !source[0] || !destination[0]) return RESULT_INVALID_PARAM;
  char marker[FS_PATH_SIZE];
  int n = snprintf(marker, sizeof marker, "%s" FS_PUBLISH_MARKER_SUFFIX, source);
  if (n < 0 || (size_t)n >= sizeof marker) return RESULT_FILE_ERROR;
  MarkerClaim claim(marker);
  if (!claim.held()) return RESULT_FILE_ERROR;
  // A marker of a killed run is only a copy of the source; without the
  // source it may be the last copy, so it stays.
  if (path_exists_nofollow(marker)) {
    struct stat st;
    if (lstat(source, &st) != 0) return RESULT_FILE_ERROR;
    CoreResult r = remove_leftover(marker, Leftover::kPublishMarker);
    if (r != RESULT_SUCCESS) return r;
  }
  bool existed = false;
  CoreResult r = fs_copy_file_noreplace(source, marker, &existed);
  if (is_gate_refusal(r)) return r;
  if (r != RESULT_SUCCESS || existed) return RESULT_FILE_ERROR;

  r = fs_rename_durable_guarded(marker, destination);
  if (r == RESULT_SUCCESS) {
    FS_FAILPOINT("publish.before_remove_source");
    if (fs_remove_guarded(source) != 0 && path_exists_nofollow(source)) return RESULT_DURABILITY_UNCERTAIN;
    return RESULT_SUCCESS;
  }
  if (r == RESULT_DURABILITY_UNCERTAIN) return r;
  os_unlink(marker);
  return r;
}

CoreResult fs_unique_tmp_name(const char* path, char out[FS_PATH_SIZE]) {
  if (!path || !out) return RESULT_INVALID_PARAM;
  int64_t ms = platform_wall_ms();
#ifdef OMBRIX_FAILPOINTS
  if (g_tmp_clock.load() != 0) ms = g_tmp_clock.load();
#endif
  int pid = (int)getpid();
  unsigned long long stamp = (unsigned long long)ms;
  int n = snprintf(out, FS_PATH_SIZE, "%s.%d.%llu.tmp", path, pid, stamp);
  if (n < 0 || n >= FS_PATH_SIZE) {
    out[0] = 0;
    return RESULT_FILE_ERROR;
  }
  if (!path_exists_nofollow(out)) return RESULT_SUCCESS;
  for (unsigned counter = 1; counter <= kTmpNameCounterMax; counter++) {
    n = snprintf(out, FS_PATH_SIZE, "%s.%d.%llu.%u.tmp", path, pid, stamp, counter);
    if (n < 0 || n >= FS_PATH_SIZE) break;
    if (!path_exists_nofollow(out)) return RESULT_SUCCESS;
  }
  out[0] = 0;
  return RESULT_FILE_ERROR;
}

// ----------------------------------------------------------------- Removal

int fs_remove_guarded(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  GateScope gate(path, nullptr);
  if (gate.refused()) {
    errno = EACCES;
    return -1;
  }
  return remove(path);
}

bool fs_path_in_wallet(const char* path) { return fs_path_is_guarded(path); }

bool fs_path_is_guarded(const char* path) {
  if (!path) return false;
  int count = wallet_gate_registry_count();
  if (count == 0) return false;

  // Every form the operation may act on: the path as given (parent resolved,
  // and fully resolved when it exists, for writes that follow a final link),
  // its lexical normal form (what the durable operations act on) and that
  // form resolved. A path that cannot be resolved fails closed.
  char forms[4][kLongPath];
  int nforms = 0;
  if (!resolve_tested(path, forms[nforms], kLongPath)) return true;
  nforms++;
  if (os_realpath(path, forms[nforms], kLongPath) == 0) nforms++;
  if (fs_path_normalize(path, forms[nforms], kLongPath) != RESULT_SUCCESS) return true;
  nforms++;
  if (!resolve_tested(forms[nforms - 1], forms[nforms], kLongPath)) return true;
  nforms++;

  char wallet[kLongPath];
  for (int i = 0; i < count; i++) {
    if (!wallet_gate_registry_path_at(i, wallet, sizeof wallet)) return true;
    if (!wallet[0]) continue;
    for (int f = 0; f < nforms; f++)
      if (continues_root(forms[f], wallet)) return true;
  }
  return false;
}

// ---------------------------------------------- Synchronisation and sizes

int fs_fsync_retry(int fd) {
  int r;
  do {
    r = fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

CoreResult fs_fflush_fsync(FILE* stream) {
  if (!stream) return RESULT_INVALID_PARAM;
  if (fflush(stream) != 0) return RESULT_FILE_ERROR;
  int fd = fileno(stream);
  if (fd < 0 || fs_fsync_retry(fd) != 0) return RESULT_FILE_ERROR;
  return RESULT_SUCCESS;
}

CoreResult fs_fsync_parents(const char* path) {
  if (!path) return RESULT_INVALID_PARAM;
  char dir[kLongPath];
  if (!copy_fits(path, dir, sizeof dir)) return RESULT_INVALID_PARAM;
  for (;;) {
    if (!cut_last_component(dir)) return RESULT_SUCCESS;
    if (sync_path(dir) != 0) return RESULT_FILE_ERROR;
    if (strcmp(dir, "/") == 0) return RESULT_SUCCESS;
  }
}

namespace {

// The sync rounds of one folder: `started` counts rounds begun, `finished`
// the last round ended (with `ok` its outcome); at most one runs at a time.
struct FolderRounds {
  std::condition_variable cv;
  uint64_t started = 0;
  uint64_t finished = 0;
  bool running = false;
  bool ok = true;
  int waiting = 0;  // callers waiting for a round that another caller runs
};

struct SharedSyncs {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<FolderRounds>> folders;  // few: one per data folder
};

// A forked child starts afresh: its parent's syncing threads do not exist there.
SharedSyncs* shared_syncs() { return ForkLocal<SharedSyncs>::get(); }

}  // namespace

CoreResult fs_fsync_folder_shared(const char* folder) {
  if (!folder || !folder[0]) return RESULT_INVALID_PARAM;
  SharedSyncs* s = shared_syncs();
  if (!s) return sync_path(folder) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  std::unique_lock<std::mutex> lock(s->mutex);
  std::unique_ptr<FolderRounds>& slot = s->folders[folder];
  if (!slot) slot.reset(new (std::nothrow) FolderRounds);
  if (!slot) {
    lock.unlock();
    return sync_path(folder) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  }
  FolderRounds* f = slot.get();
  // A round running now may have begun before the caller's rename: only the
  // next one covers it.
  const uint64_t need = f->started + 1;
  while (f->finished < need) {
    if (f->running) {
      f->waiting++;
      f->cv.wait(lock);
      f->waiting--;
      continue;
    }
    f->running = true;
    const uint64_t round = ++f->started;
    lock.unlock();
    const bool ok = sync_path(folder) == 0;
    lock.lock();
    f->running = false;
    f->finished = round;
    f->ok = ok;
    f->cv.notify_all();
  }
  // The last round ended began after the call: its outcome covers the caller.
  return f->ok ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

#ifdef OMBRIX_FAILPOINTS
int fs_test_shared_sync_waiting(const char* folder) {
  SharedSyncs* s = shared_syncs();
  if (!s || !folder) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  auto it = s->folders.find(folder);
  return it == s->folders.end() || !it->second ? 0 : it->second->waiting;
}
#endif

CoreResult fs_replace_file_shared_sync(const char* path, const void* data, size_t length, int mode) {
  if (!path || !path[0] || (!data && length > 0)) return RESULT_INVALID_PARAM;
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  // "<target>.<pid>.<n>.tmp": unique within the process; O_EXCL keeps clear
  // of another process's leftover.
  static std::atomic<uint64_t> serial{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    temp = target + "." + std::to_string((long)getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, (mode_t)(mode & 07777));
    if (fd < 0 && errno != EEXIST) return RESULT_FILE_ERROR;
  }
  if (fd < 0) return RESULT_FILE_ERROR;
  // The umask may have narrowed the mode given to open.
  bool ok = fchmod(fd, (mode_t)(mode & 07777)) == 0 && file_io_write_all(fd, data, length) && fs_fsync_retry(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    os_unlink(temp.c_str());
    return RESULT_FILE_ERROR;
  }
  FS_FAILPOINT(FS_FAILPOINT_SHARED_BEFORE_RENAME);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    os_unlink(temp.c_str());
    return RESULT_FILE_ERROR;
  }
  FS_FAILPOINT(FS_FAILPOINT_SHARED_BEFORE_FOLDER_SYNC);
  return fs_fsync_folder_shared(folder.c_str()) == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
}

CoreResult fs_create_exclusive(const char* path, const void* data, size_t length) {
  if (!path || !path[0] || (!data && length > 0)) return RESULT_INVALID_PARAM;
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RESULT_FILE_ERROR;
  bool ok = file_io_write_all(fd, data, length) && fs_fsync_retry(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    os_unlink(path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult fs_mkdir_p(const char* path, int mode) {
  (void)mode;  // coin folders are private whatever the caller asks
  return file_io_make_dir(path, true);
}

bool fs_file_size(const char* path, uint64_t* size_out) {
  if (!path) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  close(fd);
  if (!ok) return false;
  if (size_out) *size_out = (uint64_t)st.st_size;
  return true;
}

int64_t fs_file_size_or_neg(const char* path) {
  uint64_t size = 0;
  return fs_file_size(path, &size) ? (int64_t)size : -1;
}

bool fs_free_space(const char* path, uint64_t* bytes_out) {
  if (!path || !path[0]) return false;
#ifdef OMBRIX_FAILPOINTS
  int mode = g_free_space_mode.load();
  if (mode == 2) return false;
  if (mode == 1) {
    if (bytes_out) *bytes_out = g_free_space_bytes.load();
    return true;
  }
#endif
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return false;
  if (bytes_out) *bytes_out = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
  return true;
}

// -------------------------------------------------------------- Path texts

CoreResult fs_path_normalize(const char* path, char* out, size_t size) {
  if (out && size > 0) out[0] = 0;
  if (!path || !path[0] || !out || size < 2) return RESULT_INVALID_PARAM;
  char joined[kLongPath];
  if (path[0] == '/') {
    if (!copy_fits(path, joined, sizeof joined)) return RESULT_INVALID_PARAM;
  } else {
    char cwd[kLongPath];
    if (!getcwd(cwd, sizeof cwd)) return RESULT_FILE_ERROR;
    int n = snprintf(joined, sizeof joined, "%s/%s", cwd, path);
    if (n < 0 || (size_t)n >= sizeof joined) return RESULT_INVALID_PARAM;
  }
  out[0] = '/';
  out[1] = 0;
  size_t len = 1;
  const char* p = joined;
  const char* part;
  size_t clen;
  while (next_component(&p, &part, &clen)) {
    if (is_dot_dot(part, clen)) {
      while (len > 1 && out[len - 1] != '/') len--;
      if (len > 1) len--;  // drop the separator too
      out[len] = 0;
      continue;
    }
    if (!append_component(out, size, part, clen)) {
      out[0] = 0;
      return RESULT_INVALID_PARAM;
    }
    len = strlen(out);
  }
  return RESULT_SUCCESS;
}

const char* fs_basename(const char* path) {
  if (!path) return "";
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}

CoreResult fs_last_component(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return RESULT_INVALID_PARAM;
  out[0] = 0;
  size_t end = strlen(path);
  while (end > 0 && is_sep(path[end - 1])) end--;
  if (end == 0) return RESULT_INVALID_PARAM;
  size_t start = end;
  while (start > 0 && !is_sep(path[start - 1])) start--;
  size_t n = end - start;
  if (n > size - 1) n = size - 1;
  memcpy(out, path + start, n);
  out[n] = 0;
  return RESULT_SUCCESS;
}

bool fs_realpath_into(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return false;
  return os_realpath(path, out, size) == 0;
}

bool fs_realpath_bounded(const char* path, char* out, size_t size) {
  if (size < 2) return false;
  return fs_realpath_into(path, out, size);
}

CoreResult fs_realpath_existing(const char* path, char out[FS_PATH_SIZE]) {
  if (!path || !out) return RESULT_INVALID_PARAM;
  out[0] = 0;
  char part[FS_PATH_SIZE];
  if (!copy_fits(path, part, sizeof part)) return RESULT_INVALID_PARAM;
  for (;;) {
    if (part[0] && os_realpath(part, out, FS_PATH_SIZE) == 0) return RESULT_SUCCESS;
    size_t n = strlen(part);
    while (n > 0 && !is_sep(part[n - 1])) n--;
    if (n == 0) return RESULT_FILE_ERROR;
    if (n == 1) {
      if (part[1] == 0) return RESULT_FILE_ERROR;  // not even the root resolves
      part[1] = 0;                                 // keep the leading separator: the root
    } else {
      part[n - 1] = 0;
    }
  }
}

namespace {

// Normalised and real data root. 4 or 6 as fs_path_check_in_data_root says.
CoreResult data_root_forms(char normal[FS_PATH_SIZE], char* real, size_t real_size) {
  char root[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(root);
  CoreResult r = fs_path_normalize(root, normal, FS_PATH_SIZE);
  if (r != RESULT_SUCCESS) return r;
  if (os_realpath(normal, real, real_size) != 0) return RESULT_FILE_ERROR;
  return RESULT_SUCCESS;
}

// Resolved test against the data root's real path. The data root itself
// may be reached through a link: a path whose full real path is the root
// counts as inside although its final link is otherwise not followed.
// -1 when the path cannot be resolved.
int resolved_inside(const char* path, const char* root_real) {
  char resolved[kLongPath];
  if (!resolve_tested(path, resolved, sizeof resolved)) return -1;
  if (continues_root(resolved, root_real)) return 1;
  return os_realpath(path, resolved, sizeof resolved) == 0 && strcmp(resolved, root_real) == 0 ? 1 : 0;
}

}  // namespace

CoreResult fs_path_check_in_data_root(const char* normalised_path, int* kind_out) {
  if (!normalised_path || !kind_out) return RESULT_INVALID_PARAM;
  char root_normal[FS_PATH_SIZE], root_real[kLongPath];
  CoreResult r = data_root_forms(root_normal, root_real, sizeof root_real);
  if (r != RESULT_SUCCESS) return r;
  if (strlen(normalised_path) >= FS_PATH_SIZE) return RESULT_INVALID_PARAM;
  int resolved = resolved_inside(normalised_path, root_real);
  if (resolved < 0) return RESULT_FILE_ERROR;
  *kind_out = continues_root(normalised_path, root_normal) && resolved == 1 ? 1 : 2;
  return RESULT_SUCCESS;
}

CoreResult fs_normalize_in_data_root(const char* path, char* out, size_t size, int* kind_out) {
  if (!out || !kind_out) return RESULT_INVALID_PARAM;
  CoreResult r = fs_path_normalize(path, out, size);
  if (r != RESULT_SUCCESS) return r;
  return fs_path_check_in_data_root(out, kind_out);
}

bool fs_path_in_data_root(const char* path) {
  if (!path || !path[0]) return false;
  char root_normal[FS_PATH_SIZE], root_real[kLongPath];
  if (data_root_forms(root_normal, root_real, sizeof root_real) != RESULT_SUCCESS) return false;
  return resolved_inside(path, root_real) == 1;
}

CoreResult fs_path_to_stored(const char* path, int kind, char* out, size_t size) {
  if (!path || !out || size == 0) return RESULT_INVALID_PARAM;
  out[0] = 0;
  switch (kind) {
    case FS_STORED_VERBATIM:
      return copy_fits(path, out, size) ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
    case FS_STORED_ABSOLUTE:
      return fs_path_normalize(path, out, size);
    case FS_STORED_DATA_RELATIVE:
      break;
    default:
      return RESULT_INVALID_PARAM;
  }
  char normal[FS_PATH_SIZE];
  CoreResult r = fs_path_normalize(path, normal, sizeof normal);
  if (r != RESULT_SUCCESS) return r;
  int where = 2;
  if (fs_path_check_in_data_root(normal, &where) != RESULT_SUCCESS || where != 1) return RESULT_PERMISSION_DENIED;
  char root_normal[FS_PATH_SIZE];
  char root[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(root);
  if (fs_path_normalize(root, root_normal, sizeof root_normal) != RESULT_SUCCESS) return RESULT_PERMISSION_DENIED;
  size_t root_len = strlen(root_normal);
  const char* rel = normal + (strcmp(root_normal, "/") == 0 ? 0 : root_len);
  while (is_sep(*rel)) rel++;
  if (!rel[0] || strchr(rel, ':')) return RESULT_INVALID_PARAM;
  if (!copy_fits(rel, out, size)) return RESULT_INVALID_PARAM;
  for (char* c = out; *c; c++)
    if (*c == '\\') *c = '/';
  return RESULT_SUCCESS;
}

CoreResult fs_path_from_stored(const char* stored, int kind, char* out, size_t size) {
  if (!stored || !stored[0] || !out || size == 0) return RESULT_INVALID_PARAM;
  out[0] = 0;
  bool drive = isalpha((unsigned char)stored[0]) && stored[1] == ':';
  switch (kind) {
    case FS_STORED_VERBATIM:
      return copy_fits(stored, out, size) ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
    case FS_STORED_ABSOLUTE:
      if (!is_sep(stored[0]) && !drive) return RESULT_INVALID_PARAM;
      return copy_fits(stored, out, size) ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
    case FS_STORED_DATA_RELATIVE:
      break;
    default:
      return RESULT_INVALID_PARAM;
  }
  if (is_sep(stored[0]) || drive || strchr(stored, ':')) return RESULT_INVALID_PARAM;
  char rel[FS_PATH_SIZE];
  if (!copy_fits(stored, rel, sizeof rel)) return RESULT_INVALID_PARAM;
  for (char* c = rel; *c; c++)
    if (*c == '\\') *c = '/';
  for (const char* p = rel; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return RESULT_PERMISSION_DENIED;
    p += len;
    if (*p == '/') p++;
  }
  char root[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(root);
  if (!root[0]) return RESULT_PERMISSION_DENIED;
  char joined[kLongPath];
  int n = snprintf(joined, sizeof joined, "%s/%s", root, rel);
  if (n < 0 || (size_t)n >= sizeof joined) return RESULT_INVALID_PARAM;
  CoreResult r = fs_path_normalize(joined, out, size);
  if (r != RESULT_SUCCESS) return r;
  int where = 2;
  if (fs_path_check_in_data_root(out, &where) != RESULT_SUCCESS || where != 1) {
    out[0] = 0;
    return RESULT_PERMISSION_DENIED;
  }
  return RESULT_SUCCESS;
}
