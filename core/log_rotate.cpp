// Log rotation into OldLogs and the exit trace line of main.log.
#include "core/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/telemetry.h"

namespace {

constexpr size_t kPathMax = 4096;  // paths of this length or more are refused

// Kind detection: how much of main.log is searched for the start marker, and
// the piece size in which skerro.log is searched for the migration marker.
constexpr size_t kMainMarkerWindow = 4096;
constexpr size_t kLinePiece = 4096;  // 4095 characters and the terminator
constexpr char kMainStartMarker[] = "VIVU Roda starting";
constexpr char kMigrationMarker[] = "migration:";

// Archive kinds; on disk as the first part of the archive name.
constexpr char kKindMain[] = "main";
constexpr char kKindElectronMain[] = "electron-main";
constexpr char kKindGui[] = "skerro";
constexpr char kKindMigration[] = "migration";
constexpr char kKindSend[] = "send";

constexpr int kMaxSequence = 999;  // archive sequence numbers 000..999

// Pruning families, in the order they are pruned.
struct PruneFamily {
  const char* prefixes[3];
  int count;
  int keep;
};
constexpr PruneFamily kFamilies[] = {
    {{"main-", "skerro-", "send-"}, 3, 10},
    {{"electron-main-", nullptr, nullptr}, 1, 1},
    {{"migration-", nullptr, nullptr}, 1, 1},
};

// log_archive_main_if_large: the size at which main.log is archived.
constexpr int64_t kLargeMainLog = 1048576;

// ---- Kind detection -------------------------------------------------------

// The file name: the text after the last '/' or '\\'.
const char* base_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

bool main_log_has_start_marker(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buffer[kMainMarkerWindow];
  size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  return memmem(buffer, n, kMainStartMarker, sizeof kMainStartMarker - 1) != nullptr;
}

bool gui_log_has_migration_line(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char piece[kLinePiece];
  bool found = false;
  while (!found && std::fgets(piece, sizeof piece, f)) found = std::strstr(piece, kMigrationMarker) != nullptr;
  std::fclose(f);
  return found;
}

// The archive kind of the log at `path`, or nullptr when it is none of the
// three logs.
const char* log_kind(const char* path) {
  const char* name = base_name(path);
  if (std::strcmp(name, LOG_ROTATE_MAIN_LOG) == 0) {
    return main_log_has_start_marker(path) ? kKindElectronMain : kKindMain;
  }
  if (std::strcmp(name, LOG_ROTATE_GUI_LOG) == 0) {
    return gui_log_has_migration_line(path) ? kKindMigration : kKindGui;
  }
  if (std::strcmp(name, LOG_ROTATE_SEND_LOG) == 0) return kKindSend;
  return nullptr;
}

// The log's folder: the text before the last separator, "/" for a log in the
// root, "." without a separator.
std::string folder_of(const char* path) {
  const char* name = base_name(path);
  if (name == path) return ".";
  size_t len = (size_t)(name - path) - 1;
  if (len == 0) return "/";
  return std::string(path, len);
}

// ---- Pruning --------------------------------------------------------------

const char* family_suffix(const PruneFamily& family, const char* name) {
  for (int i = 0; i < family.count; ++i) {
    size_t n = std::strlen(family.prefixes[i]);
    if (std::strncmp(name, family.prefixes[i], n) == 0) return name + n;
  }
  return nullptr;
}

// Removes the oldest regular archives of `family` until at most its keep
// count is left. The age is the text after the prefix (time stamp, then
// sequence), ties broken by the whole name. False when the folder cannot be
// listed or an archive cannot be removed.
bool prune_family(const std::string& archive_dir, const PruneFamily& family) {
  for (;;) {
    DIR* dir = opendir(archive_dir.c_str());
    if (!dir) return false;
    int count = 0;
    std::string oldest_name;
    std::string oldest_key;
    while (struct dirent* entry = readdir(dir)) {
      const char* suffix = family_suffix(family, entry->d_name);
      if (!suffix) continue;
      std::string full = archive_dir + "/" + entry->d_name;
      struct stat st;
      if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      ++count;
      int order = count == 1 ? -1 : std::strcmp(suffix, oldest_key.c_str());
      if (order < 0 || (order == 0 && std::strcmp(entry->d_name, oldest_name.c_str()) < 0)) {
        oldest_key = suffix;
        oldest_name = entry->d_name;
      }
    }
    closedir(dir);
    if (count <= family.keep) return true;
    if (os_unlink((archive_dir + "/" + oldest_name).c_str()) != 0) return false;
  }
}

// ---- Exit trace state -----------------------------------------------------

constexpr size_t kExitLineMax = 256;  // a line this long or longer is not written
constexpr char kExitFormat[] = "Ombrix exiting (%s)\n";
constexpr char kDefaultReason[] = "normal return";
constexpr char kAtExitReason[] = "normal return or startup failure";

std::atomic<int> g_exit_fd{-1};
char g_exit_path[kPathMax];  // set before g_exit_fd is published
std::atomic<const char*> g_exit_reason{nullptr};
std::atomic<bool> g_exit_written{false};
std::once_flag g_atexit_once;

void at_exit_handler() { exit_trace_atexit(); }

}  // namespace

// ---- Rotation -------------------------------------------------------------

int log_rotate(const char* path) {
  if (!path || !path[0] || std::strlen(path) >= kPathMax) return 0;

  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : 0;
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return 0;
  if (st.st_size == 0) return 1;

  const char* kind = log_kind(path);
  if (!kind) return 0;

  std::string archive_dir = folder_of(path);
  if (archive_dir != "/") archive_dir += "/";
  archive_dir += LOG_ROTATE_ARCHIVE_DIR;
  if (os_is_symlink(archive_dir.c_str()) || os_mkdir_p(archive_dir.c_str()) != 0) return 0;

  time_t now = std::time(nullptr);
  struct tm utc;
  char stamp[32];
  if (!gmtime_r(&now, &utc) || std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc) == 0) return 0;

  char target[kPathMax];
  bool found = false;
  for (int seq = 0; seq <= kMaxSequence && !found; ++seq) {
    int n = std::snprintf(target, sizeof target, "%s/%s-%s-%03d.log", archive_dir.c_str(), kind, stamp, seq);
    if (n < 0 || (size_t)n >= sizeof target) return 0;
    struct stat existing;
    found = lstat(target, &existing) != 0 && errno == ENOENT;
  }
  if (!found) return 0;

  if (os_rename_noreplace(path, target) != 0) return 0;

  for (const PruneFamily& family : kFamilies) {
    if (!prune_family(archive_dir, family)) return 0;
  }
  return 1;
}

bool log_archive_main_if_large(const char* folder) {
  if (!folder || !folder[0]) return false;
  std::string log_path = std::string(folder) + "/" + LOG_ROTATE_MAIN_LOG;
  struct stat st;
  if (stat(log_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLargeMainLog) return true;

  std::string archive_dir = std::string(folder) + "/" + LOG_ROTATE_ARCHIVE_DIR;
  if (os_mkdir_p(archive_dir.c_str()) != 0) return false;

  time_t now = std::time(nullptr);
  struct tm local;
  char stamp[32];
  if (!platform_localtime(&now, &local) || std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local) == 0) {
    return false;
  }
  std::string archive = archive_dir + "/main_" + stamp + ".log";
  std::string compressed = archive + ".gz";

  if (gzip_file(log_path.c_str(), compressed.c_str())) {
    if (os_unlink(log_path.c_str()) == 0) return true;
    // Keep exactly one copy: the log itself.
    os_unlink(compressed.c_str());
    std::fprintf(stderr, "log rotation: archived but could not remove %s; keeping it\n", log_path.c_str());
    return false;
  }
  // The move replaces its target: an archive of the same second stays put.
  if (platform_path_exists(archive.c_str()) || os_is_symlink(archive.c_str())) return false;
  CoreResult rc = fs_move_file_guarded(log_path.c_str(), archive.c_str());
  return rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN;  // 28: moved, sync unconfirmed
}

bool gzip_file_checked(const char* source, const char* destination) {
  if (!source || !destination) return false;
  return gzip_file(source, destination);
}

// ---- Exit trace -----------------------------------------------------------

int exit_trace_open(const char* folder) {
  if (!folder) return -1;
  char path[kPathMax];
  int n = std::snprintf(path, sizeof path, "%s/%s", folder, LOG_ROTATE_MAIN_LOG);
  if (n < 0 || (size_t)n >= sizeof path) return -1;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::memcpy(g_exit_path, path, (size_t)n + 1);
  int previous = g_exit_fd.exchange(fd);
  if (previous >= 0) ::close(previous);
  std::call_once(g_atexit_once, [] { std::atexit(at_exit_handler); });
  return 0;
}

void exit_trace_set_reason(const char* text) { g_exit_reason.store(text); }

void exit_trace_write(const char* reason) {
  int fd = g_exit_fd.load();
  if (fd < 0) return;
  if (g_exit_written.exchange(true)) return;

  const char* recorded = g_exit_reason.load();
  const char* text = recorded ? recorded : (reason ? reason : kDefaultReason);
  char line[kExitLineMax];
  int n = std::snprintf(line, sizeof line, kExitFormat, text);
  if (n < 0 || (size_t)n >= sizeof line) return;
  // The logger rotates main.log when it opens it, which may happen after the
  // trace was opened: then the descriptor names the archive, and the line
  // belongs in the new main.log at the same path.
  int target = fd;
  struct stat held, current;
  if (fstat(fd, &held) == 0 && stat(g_exit_path, &current) == 0 &&
      (held.st_dev != current.st_dev || held.st_ino != current.st_ino)) {
    int reopened = ::open(g_exit_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (reopened >= 0) target = reopened;
  }
  // Write errors are ignored: there is no one left to tell.
  if (::write(target, line, (size_t)n) == n) (void)::fsync(target);
  if (target != fd) ::close(target);
}

void exit_trace_atexit() { exit_trace_write(kAtExitReason); }
